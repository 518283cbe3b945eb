// Raster commands from pictures: the exact bytes of both commands, the header fields, the
// levels, alpha, turns, sizes and the reduction methods.

#include <gtest/gtest.h>

#include "ImageOps.h"
#include "ImagingTestSupport.h"
#include "LabelImageFacade.h"

namespace {

using namespace imaging_test;

// Hex text of the produced command, so a mismatch shows the bytes.
std::string Output(const CLabelImageFacade& image) { return Hex(image.GetData(), image.GetLength()); }

TEST(LabelImage, NothingLoadedGivesNoOutput) {
    // Before any load, every conversion fails, the length stays 0 and there is no queue.
    CLabelImageFacade image;
    EXPECT_FALSE(image.ImageToRaster(10, -1, 0, 0));
    EXPECT_FALSE(image.ImageToCompressedRaster(10, 0, 0, 0, -1));
    EXPECT_FALSE(image.TextToRaster(0, 0, 0, true));
    EXPECT_EQ(image.GetLength(), 0);
    EXPECT_EQ(image.GetQueue(), nullptr);
}

TEST(LabelImage, RasterBytes) {
    struct Case {
        const char* name;
        int width, height;
        uint8_t grey;
        int x, y;
        bool compressed;
        std::string header, rows;  // rows: the start of the row bytes
    };
    // Uncompressed output is L, D, then x, y, bytes a row and rows, each 16-bit low byte first, so
    // x 300 is 2C 01. Compressed output starts L, C, R and a zero byte instead. In compressed
    // rows, 00 and FF start a run followed by its count, and other bytes are literal: the 10-wide
    // black row FF C0 becomes FF 01 C0. 2048 black pixels are 256 bytes a row (00 01), so two rows
    // are 512 FF bytes, written as runs of 255, 255 and 2.
    const std::vector<Case> cases = {
        {"10 x 2 black", 10, 2, 0, 0, 0, false, "4C 44 00 00 00 00 02 00 02 00", "FF C0 FF C0"},
        {"10 x 2 black compressed", 10, 2, 0, 0, 0, true, "4C 43 52 00 00 00 00 00 02 00 02 00",
         "FF 01 C0 FF 01 C0"},
        {"a white run goes on across rows", 10, 2, 255, 0, 0, true, "4C 43 52 00 00 00 00 00 02 00 02 00",
         "00 04"},
        {"600 white pixels: one run of 75", 600, 1, 255, 0, 0, true, "4C 43 52 00 00 00 00 00 4B 00 01 00",
         "00 4B"},
        {"300 zero bytes: runs of 255 and 45", 2400, 1, 255, 0, 0, true,
         "4C 43 52 00 00 00 00 00 2C 01 01 00", "00 FF 00 2D"},
        {"a black run past 255 across rows", 2048, 2, 0, 0, 0, true, "4C 43 52 00 00 00 00 00 00 01 02 00",
         "FF FF FF FF FF 02"},
        {"width 9 takes 2 bytes a row", 9, 1, 0, 0, 0, false, "4C 44 00 00 00 00 02 00 01 00", "FF 80"},
        {"x 300 and y 1", 8, 1, 0, 300, 1, false, "4C 44 2C 01 01 00 01 00 01 00", "FF"},
        {"x -1", 8, 1, 0, -1, 0, false, "4C 44 FF 00 00 00 01 00 01 00", "FF"},
        {"y 65535", 8, 1, 0, 0, 65535, true, "4C 43 52 00 00 00 FF FF 01 00 01 00", "FF 01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLabelImageFacade image;
        ASSERT_TRUE(image.LoadBitmap(Gray(c.width, c.height, [&](int, int) { return c.grey; })));
        ASSERT_TRUE(image.TextToRaster(0, c.x, c.y, c.compressed));
        const std::string out = Output(image);
        const std::string expected = c.header + " " + c.rows;
        // Only the start of the rows is given, so only that prefix is compared.
        EXPECT_EQ(out.substr(0, expected.size()), expected);
        if (!c.compressed) {
            // Ten header bytes plus whole bytes a row: width 9 takes (9 + 7) / 8 = 2.
            const int bytesPerRow = (c.width + 7) / 8;
            EXPECT_EQ(image.GetLength(), 10 + bytesPerRow * c.height);
        }
    }
}

TEST(LabelImage, FieldsPastSixteenBitsAreRefused) {
    struct Case {
        const char* name;
        int width, height, x, y;
    };
    // x and y past 16 bits either way, and 65536 rows, each make both conversions fail with no
    // output.
    const std::vector<Case> cases = {
        {"x 65536", 8, 1, 65536, 0},
        {"y 70000", 8, 1, 0, 70000},
        {"x -65536", 8, 1, -65536, 0},
        {"65536 rows", 1, 65536, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLabelImageFacade image;
        ASSERT_TRUE(image.LoadBitmap(Gray(c.width, c.height, [](int, int) { return 0; })));
        EXPECT_FALSE(image.TextToRaster(0, c.x, c.y, true));
        EXPECT_FALSE(image.ImageToRaster(-11, 0, c.x, c.y));
        EXPECT_EQ(image.GetLength(), 0);
    }
    // 65535 rows still fit.
    CLabelImageFacade image;
    ASSERT_TRUE(image.LoadBitmap(Gray(1, 65535, [](int, int) { return 0; })));
    EXPECT_TRUE(image.TextToRaster(0, 0, 0, true));
}

// Pixel (x, y) of the packed rows after the raster header: true when black.
bool Black(const CLabelImageFacade& image, int x, int y) {
    const uint8_t* rows = reinterpret_cast<const uint8_t*>(image.GetData()) + 10;
    const int bytesPerRow = (image.GetWidth() + 7) / 8;
    // Bits run from the most significant: pixel 9 of a row is in byte 1, under mask 0x80 >> 1 =
    // 0x40.
    return (rows[y * bytesPerRow + x / 8] & (0x80 >> (x % 8))) != 0;
}

TEST(LabelImage, LevelsAndAlpha) {
    struct Case {
        const char* name;
        PixelFn pixel;
        bool alpha;
        int level;
        bool black;
    };
    // Transparent pixels stay white at every level, and level 0 leaves even black white. The level
    // decides grey 210: black at 255, white at 200.
    const std::vector<Case> cases = {
        {"transparent black at 255", Solid(0, 0, 0, 0), true, 255, false},
        {"transparent black at 1", Solid(0, 0, 0, 0), true, 1, false},
        {"transparent black at 0", Solid(0, 0, 0, 0), true, 0, false},
        {"opaque red at 1", Solid(255, 0, 0), true, 1, true},
        {"opaque white at 255", Solid(255, 255, 255), true, 255, false},
        {"opaque light grey at 200", Solid(210, 210, 210), true, 200, false},
        {"opaque light grey at 255", Solid(210, 210, 210), true, 255, true},
        {"red without alpha at 1", Solid(255, 0, 0), false, 1, true},
        {"yellowish without alpha at 1", Solid(255, 255, 1), false, 1, false},
        {"black without alpha at 0", Solid(0, 0, 0), false, 0, false},
        {"grey without alpha at 128", Solid(127, 127, 127), false, 128, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With alpha nothing is reduced: the level alone decides. Without alpha the packing
        // is checked on its own, as a 1-bit source would be packed.
        CLabelImageFacade image;
        const Bytes png = Encode(c.alpha ? "PNG32" : "PNG24", 4, 1, c.pixel, c.alpha);
        ASSERT_TRUE(image.LoadMemory(png.data(), static_cast<int>(png.size())));
        ASSERT_EQ(image.GetImage()->HasAlpha(), c.alpha);
        if (c.alpha) {
            ASSERT_TRUE(image.ImageToCompressedRaster(-11, 0, 0, 0, c.level));
            // One run or one literal byte for a 4-pixel row.
            const uint8_t first = static_cast<uint8_t>(image.GetData()[12]);
            // Four pixels fill the high nibble, so 0xF0 is all four black and 0x00 all four white.
            EXPECT_EQ(first == 0xF0, c.black);
            if (!c.black) {
                EXPECT_EQ(first, 0x00);
            }
        } else {
            CRgbaImage pixels = *image.GetImage();
            pixels.SetBpp(1);  // as a two-colour source: packed as it is
            const std::vector<uint8_t> bits = imageops::Pack(pixels, c.level);
            EXPECT_EQ(bits[0] == 0xF0, c.black);
        }
    }
}

TEST(LabelImage, AutomaticLevel) {
    // Without alpha: the adaptive threshold; a uniform picture keeps its colour.
    struct Case {
        const char* name;
        uint8_t grey;
        bool black;
    };
    for (const auto& c :
         std::vector<Case>{{"white", 255, false}, {"black", 0, true}, {"light", 220, false}}) {
        SCOPED_TRACE(c.name);
        CLabelImageFacade image;
        const Bytes png = Encode("PNG24", 16, 16, Solid(c.grey, c.grey, c.grey));
        ASSERT_TRUE(image.LoadMemory(png.data(), static_cast<int>(png.size())));
        ASSERT_TRUE(image.ImageToCompressedRaster(-11, -1, 0, 0, -1));
        // 16 pixels are 2 bytes a row (02 00) over 16 rows (10 00): 32 equal bytes, written as one
        // run with count 20 hex.
        EXPECT_EQ(Output(image),
                  std::string("4C 43 52 00 00 00 00 00 02 00 10 00 ") + (c.black ? "FF" : "00") + " 20");
    }
    // Text on a light background: the text stays, the background goes.
    CLabelImageFacade image;
    const Bytes png = Encode("PNG24", 128, 64, [](int x, int y, uint8_t* p) {
        // A 40 x 20 square of grey 30 sits on a background running from 180 to 211, left to right.
        // The checks take one pixel in the square and two far corners of the background.
        const uint8_t v = (x >= 40 && x < 80 && y >= 20 && y < 40) ? 30 : static_cast<uint8_t>(180 + x / 4);
        p[0] = p[1] = p[2] = v;
        p[3] = 255;
    });
    ASSERT_TRUE(image.LoadMemory(png.data(), static_cast<int>(png.size())));
    CRgbaImage pixels = *image.GetImage();
    ASSERT_TRUE(imageops::AdaptiveThreshold(pixels, 64, 0.5));
    EXPECT_EQ(pixels.Pixel(60, 30)[0], 0);
    EXPECT_EQ(pixels.Pixel(5, 5)[0], 255);
    EXPECT_EQ(pixels.Pixel(120, 60)[0], 255);
    // With alpha: Otsu's level between the two greys. Every level from 41 to 200 splits them
    // alike; the middle one, rounded down, is taken.
    const Bytes halves = Encode(
        "PNG32", 8, 1,
        [](int x, int, uint8_t* p) {
            p[0] = p[1] = p[2] = x < 4 ? 40 : 200;
            p[3] = 255;
        },
        true);
    CLabelImageFacade withAlpha;
    ASSERT_TRUE(withAlpha.LoadMemory(halves.data(), static_cast<int>(halves.size())));
    EXPECT_EQ(imageops::OptimalThreshold(*withAlpha.GetImage()), 120);
    ASSERT_TRUE(withAlpha.ImageToCompressedRaster(-11, 0, 0, 0, -1));
    // At level 120 the four 40-grey pixels are black and the four 200-grey ones white, giving
    // 0xF0.
    EXPECT_EQ(static_cast<uint8_t>(withAlpha.GetData()[12]), 0xF0);
    // Nothing to threshold: a failure, never a blank label.
    CRgbaImage empty;
    EXPECT_FALSE(imageops::AdaptiveThreshold(empty, 64, 0.5));
}

TEST(LabelImage, OtsuLevelTakesTheMiddleOfEqualBestLevels) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, uint32_t>> counts;  // grey, pixels
        int level;
    };
    // Level L parts the greys below it from the rest, and the middle of the best levels is taken,
    // rounded down. 40 and 200 split alike from 41 to 200, and (41 + 200) / 2 gives 120. 0 and 255
    // split from 1 to 255, giving 128. 100 and 101 split only at 101. 0 and 2 split at 1 or 2,
    // giving 1. One grey or none has no split, and 128 is given.
    const std::vector<Case> cases = {
        {"40 and 200, four each", {{40, 4}, {200, 4}}, 120},
        {"0 and 255: a reduced picture", {{0, 10}, {255, 3}}, 128},
        {"neighbours 100 and 101", {{100, 1}, {101, 1}}, 101},
        {"0 and 2", {{0, 5}, {2, 5}}, 1},
        {"one grey", {{77, 9}}, 128},
        {"nothing", {}, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 256 counts indexed by grey; greys not listed stay 0.
        uint32_t histogram[256] = {};
        for (const auto& [grey, n] : c.counts) histogram[grey] = n;
        EXPECT_EQ(imageops::OtsuLevel(histogram), c.level);
    }
}

TEST(LabelImage, ALogoOnATransparentBackgroundPrintsWhereTheLogoIs) {
    // Transparent pixels stored as (0, 0, 0, 0), as most programs save them, around a logo
    // in grey or in brown: the automatic level prints the logo and nothing else.
    struct Case {
        const char* name;
        uint8_t r, g, b;
    };
    for (const Case& c : std::vector<Case>{{"grey", 80, 80, 80}, {"brown", 140, 90, 40}}) {
        SCOPED_TRACE(c.name);
        auto logo = [](int x, int y) { return x >= 2 && x < 6 && y >= 1 && y < 5; };
        const Bytes png = Encode(
            "PNG32", 8, 8,
            [&](int x, int y, uint8_t* p) {
                const bool in = logo(x, y);
                p[0] = in ? c.r : 0;
                p[1] = in ? c.g : 0;
                p[2] = in ? c.b : 0;
                p[3] = in ? 255 : 0;
            },
            true);
        CLabelImageFacade image;
        ASSERT_TRUE(image.LoadMemory(png.data(), static_cast<int>(png.size())));
        ASSERT_TRUE(image.GetImage()->HasAlpha());
        ASSERT_TRUE(image.ImageToCompressedRaster(-11, 0, 0, 0, -1));
        // The rows after the header, uncompressed again.
        const uint8_t* code = reinterpret_cast<const uint8_t*>(image.GetData()) + 12;
        const int length = image.GetLength() - 12;
        std::vector<uint8_t> rows;
        for (int i = 0; i < length; ++i) {
            // Undoes the run coding: 00 or FF followed by a count stands for that many copies, and
            // any other byte stands for itself.
            if (code[i] == 0x00 || code[i] == 0xFF) {
                rows.insert(rows.end(), code[i + 1], code[i]);
                ++i;
            } else {
                rows.push_back(code[i]);
            }
        }
        // 8 pixels a row fit one byte, so 8 rows give 8 bytes. The transparent (0, 0, 0, 0) border
        // must come out white and the 4 x 4 logo black.
        ASSERT_EQ(rows.size(), 8u);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) EXPECT_EQ((rows[y] & (0x80 >> x)) != 0, logo(x, y)) << x << ", " << y;
    }
}

TEST(LabelImage, EachReductionMethodsExactOutput) {
    // Mid grey sits on the edge of every threshold; a flat 100 shows each method's pattern.
    struct Case {
        int method;
        std::string midGrey;  // 1 x 1 of 128
        std::string flat100;  // 4 x 4 of 100, a byte a row
    };
    // Method -1 is a plain threshold, so flat 100 is all black: F0 a row, with four pixels in the
    // high nibble. Methods 0 to 7 each leave their own white dots. Mid grey 128 comes out white
    // (00) under every method.
    const std::vector<Case> cases = {
        {-1, "00", "F0 F0 F0 F0"}, {0, "00", "B0 A0 B0 D0"}, {1, "00", "50 B0 50 E0"},
        {2, "00", "D0 60 B0 A0"},  {3, "00", "D0 B0 50 E0"}, {4, "00", "E0 60 B0 90"},
        {5, "00", "E0 50 B0 D0"},  {6, "00", "F0 90 C0 D0"}, {7, "00", "50 A0 50 E0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        CLabelImageFacade one, flat;
        ASSERT_TRUE(one.LoadBitmap(Gray(1, 1, [](int, int) { return 128; })));
        ASSERT_TRUE(one.ImageToRaster(-11, c.method, 0, 0));
        EXPECT_EQ(Output(one), "4C 44 00 00 00 00 01 00 01 00 " + c.midGrey);
        ASSERT_TRUE(flat.LoadBitmap(Gray(4, 4, [](int, int) { return 100; })));
        ASSERT_TRUE(flat.ImageToRaster(-11, c.method, 0, 0));
        EXPECT_EQ(Output(flat), "4C 44 00 00 00 00 01 00 04 00 " + c.flat100);
    }
}

TEST(LabelImage, RowByRowConversionMatchesTheWholePictureSteps) {
    // A conversion makes the resampled picture a row at a time; the steps over a whole picture
    // (resample, reduce, threshold, pack) must give the same bytes, for pictures that grow and
    // shrink, with and without alpha, over every method and the automatic level.
    auto picture = [](int x, int y, uint8_t* p) {
        p[0] = static_cast<uint8_t>(x * 37 + y * 11);
        p[1] = static_cast<uint8_t>(x * 5 + y * 23);
        p[2] = static_cast<uint8_t>((x ^ y) * 9);
        p[3] = (x + y) % 5 == 0 ? 0 : 255;
    };
    struct Case {
        int width, height;
        bool alpha;
        int to;
    };
    const std::vector<Case> cases = {
        {23, 17, false, 61}, {23, 17, false, 9}, {23, 17, true, 61}, {40, 30, true, 13}};
    for (const Case& c : cases) {
        const Bytes png = Encode(c.alpha ? "PNG32" : "PNG24", c.width, c.height, picture, c.alpha);
        // Nine methods by four levels for each of the four pictures: 144 conversions compared byte
        // for byte.
        for (int method = -1; method <= 7; ++method)
            for (int level : {-1, 0, 90, 255}) {
                SCOPED_TRACE(std::to_string(c.to) + (c.alpha ? " alpha" : "") + " method " +
                             std::to_string(method) + " level " + std::to_string(level));
                CLabelImageFacade converted;
                ASSERT_TRUE(converted.LoadMemory(png.data(), static_cast<int>(png.size())));
                ASSERT_TRUE(converted.ImageToCompressedRaster(c.to, method, 0, 0, level));

                CLabelImageFacade loaded;
                ASSERT_TRUE(loaded.LoadMemory(png.data(), static_cast<int>(png.size())));
                CRgbaImage whole = *loaded.GetImage();
                // The size as the width's factor gave it (61 / 23 of 23 truncates to 60).
                const int width = converted.GetWidth(), height = converted.GetHeight();
                ASSERT_TRUE(imageops::Resample(whole, width, height));
                int packLevel = level;
                // Alpha pictures skip reduction. Others take DecreaseBpp for a negative method and
                // Dither otherwise.
                if (!c.alpha) {
                    if (method < 0)
                        imageops::DecreaseBpp(whole);
                    else
                        imageops::Dither(whole, method);
                }
                // Automatic level: with alpha, the Otsu level of the resampled picture. Without
                // alpha, the adaptive threshold makes the picture black and white, and it is
                // packed at level 1.
                if (level == -1) {
                    if (c.alpha) {
                        packLevel = imageops::OptimalThreshold(whole);
                    } else {
                        ASSERT_TRUE(imageops::AdaptiveThreshold(whole, 64, 0.5));
                        packLevel = 1;
                    }
                }
                const std::vector<uint8_t> bits = imageops::Pack(whole, packLevel);
                // The compressed header: L, C, R, a zero byte, x and y both 0, then bytes a row
                // and rows, low byte first. A width of 60 gives (60 + 7) / 8 = 8 bytes a row.
                std::vector<uint8_t> expected = {'L', 'C', 'R', 0, 0, 0, 0, 0};
                const int bytesPerRow = (width + 7) / 8;
                for (int field : {bytesPerRow, height}) {
                    expected.push_back(static_cast<uint8_t>(field % 256));
                    expected.push_back(static_cast<uint8_t>(field / 256));
                }
                imageops::RunLengthEncode(bits.data(), bits.size(), expected);
                EXPECT_EQ(Output(converted), Hex(reinterpret_cast<const char*>(expected.data()),
                                                 static_cast<int>(expected.size())));
            }
    }
    // A resampling asked for is made when the picture is wanted whole.
    CLabelImageFacade image;
    ASSERT_TRUE(image.LoadBitmap(Gray(4, 2, [](int x, int) { return static_cast<uint8_t>(x * 60); })));
    ASSERT_TRUE(image.Resample(8, 4));
    const CRgbaImage* made = image.GetImage();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetWidth(), 8);
    EXPECT_EQ(made->GetHeight(), 4);
    EXPECT_EQ(made->GetBpp(), 24);
}

TEST(LabelImage, RotationTurnsClockwise) {
    // 3 x 2 with only its top-left pixel black: a quarter turn clockwise takes the top-left
    // corner to the top right.
    auto picture = [](int x, int y) -> uint8_t { return x == 0 && y == 0 ? 0 : 255; };
    struct Case {
        int code;
        int width, height;
        int blackX, blackY;
    };
    // Codes 1, 2 and 3 turn by one, two and three quarters. The 3 x 2 picture becomes 2 x 3 with
    // its black pixel at (1, 0), stays 3 x 2 with it at (2, 1), or becomes 2 x 3 with it at (0,
    // 2). Codes 0, 4 and -1 leave it as it is.
    const std::vector<Case> cases = {
        {0, 3, 2, 0, 0}, {1, 2, 3, 1, 0}, {2, 3, 2, 2, 1}, {3, 2, 3, 0, 2}, {4, 3, 2, 0, 0}, {-1, 3, 2, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        CLabelImageFacade image;
        ASSERT_TRUE(image.LoadBitmap(Gray(3, 2, picture)));
        ASSERT_TRUE(image.TextToRaster(c.code, 0, 0, false));
        EXPECT_EQ(image.GetWidth(), c.width);
        EXPECT_EQ(image.GetHeight(), c.height);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) EXPECT_EQ(Black(image, x, y), x == c.blackX && y == c.blackY);
    }
}

TEST(LabelImage, ResamplingSizes) {
    struct Case {
        const char* name;
        int width, height, to;
        bool ok;
        int newWidth, newHeight;
    };
    // The height follows the width's factor, truncated: 50 * 33 / 100 = 16.5 gives 16, and 1 * 50
    // / 100 gives 0, which is refused. 9000 x 9000 is 81 Mpixel. A refused width leaves the size
    // as it was, and ImageToRaster with that width fails too.
    const std::vector<Case> cases = {
        {"halved", 100, 50, 50, true, 50, 25},
        {"height truncated", 100, 50, 33, true, 33, 16},
        {"doubled", 10, 3, 20, true, 20, 6},
        {"-11 keeps the size", 100, 50, -11, true, 100, 50},
        {"the present width keeps it", 100, 50, 100, true, 100, 50},
        {"zero", 100, 50, 0, false, 100, 50},
        {"negative", 100, 50, -5, false, 100, 50},
        {"a height that truncates to nothing", 100, 1, 50, false, 100, 1},
        {"past 64 Mpixel", 100, 100, 9000, false, 100, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLabelImageFacade image;
        ASSERT_TRUE(image.LoadBitmap(Gray(c.width, c.height, [](int x, int) { return x % 2 ? 0 : 255; })));
        EXPECT_EQ(image.ResampleWidth(c.to), c.ok);
        EXPECT_EQ(image.GetWidth(), c.newWidth);
        EXPECT_EQ(image.GetHeight(), c.newHeight);
        EXPECT_EQ(image.ImageToRaster(c.to, 0, 0, 0), c.ok);
    }
    CLabelImageFacade image;
    ASSERT_TRUE(image.LoadBitmap(Gray(10, 10, [](int, int) { return 0; })));
    EXPECT_TRUE(image.Resample(7, 3));
    EXPECT_EQ(image.GetWidth(), 7);
    EXPECT_EQ(image.GetHeight(), 3);
    EXPECT_FALSE(image.Resample(0, 3));
    // The caps are what a raster command's fields carry (65535 bytes a row, 65535 rows) and
    // the pixel bound.
    struct Size {
        int width, height;
        bool ok;
    };
    // 524281 pixels need (524281 + 7) / 8 = 65536 bytes a row, one past the field, while 524280
    // pixels take 65535. 8192 x 8193 fits both fields but is 67,117,056 pixels, past the pixel
    // bound. 70000 wide is only 8750 bytes a row.
    for (const Size& s : std::vector<Size>{{524281, 1, false},
                                           {8, 65536, false},
                                           {8192, 8193, false},
                                           {70000, 1, true},
                                           {524280, 2, true},
                                           {1, 65535, true}}) {
        SCOPED_TRACE(std::to_string(s.width) + " x " + std::to_string(s.height));
        CLabelImageFacade sized;
        ASSERT_TRUE(sized.LoadBitmap(Gray(10, 10, [](int, int) { return 0; })));
        EXPECT_EQ(sized.Resample(s.width, s.height), s.ok);
        EXPECT_EQ(sized.GetWidth(), s.ok ? s.width : 10);
        if (s.ok) {
            // Black all over, as wide as the command carries.
            ASSERT_TRUE(sized.ImageToRaster(-11, -1, 0, 0));
            const uint8_t* head = reinterpret_cast<const uint8_t*>(sized.GetData());
            // Header bytes 6 and 7 hold the bytes a row and bytes 8 and 9 the rows, low byte
            // first.
            EXPECT_EQ(head[6] | head[7] << 8, (s.width + 7) / 8);
            EXPECT_EQ(head[8] | head[9] << 8, s.height);
        }
    }
}

TEST(LabelImage, ReductionMethodsOnAGreyRamp) {
    // A ramp from black on the left to white on the right: about half of it black, and
    // black thinning out from left to right, whichever method.
    const int width = 256, height = 32;
    // Methods -3 and 8 are included: -3 goes through the method < 0 branch as a plain threshold,
    // and 8 is checked as a dither.
    for (int method : {-3, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8}) {
        SCOPED_TRACE(method);
        CLabelImageFacade image;
        ASSERT_TRUE(
            image.LoadBitmap(Gray(width, height, [](int x, int) { return static_cast<uint8_t>(x); })));
        ASSERT_TRUE(image.ImageToRaster(width, method, 0, 0));
        int quarters[4] = {};
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (Black(image, x, y)) ++quarters[x / 64];
        const int total = quarters[0] + quarters[1] + quarters[2] + quarters[3];
        EXPECT_GT(total, width * height * 4 / 10);
        EXPECT_LT(total, width * height * 6 / 10);
        EXPECT_GE(quarters[0], quarters[1]);
        EXPECT_GE(quarters[1], quarters[2]);
        EXPECT_GE(quarters[2], quarters[3]);
        EXPECT_GT(quarters[0], quarters[3]);
        if (method < 0) {
            // A plain threshold: one edge at mid grey.
            EXPECT_EQ(quarters[0] + quarters[1], total);
        } else {
            // Dithering leaves some black in the light half and some white in the dark.
            EXPECT_GT(quarters[2], 0);
            // 64 * height is every pixel of the second quarter, so some of it must be white.
            EXPECT_LT(quarters[1], 64 * height);
        }
    }
    // Methods past 7 are 7.
    auto bits = [](int method) {
        CLabelImageFacade image;
        // Greys 0 to 252 in steps of 4 across 64 columns; the same picture is used for each method
        // compared.
        image.LoadBitmap(Gray(64, 8, [](int x, int) { return static_cast<uint8_t>(x * 4); }));
        image.ImageToRaster(64, method, 0, 0);
        return Output(image);
    };
    EXPECT_EQ(bits(8), bits(7));
    // Method 7 must differ from 0, so the equality above cannot come from two identical outputs
    // that ignore the method.
    EXPECT_NE(bits(7), bits(0));
}

TEST(LabelImage, OneBitAndAlphaPicturesAreNotReduced) {
    // A two-colour picture in light grey and white: reduction would turn the grey white,
    // packing at level 255 keeps it black.
    const Bytes gif = Encode("GIF", 8, 1, [](int x, int, uint8_t* p) {
        p[0] = p[1] = p[2] = x < 4 ? 200 : 255;
        p[3] = 255;
    });
    CLabelImageFacade image;
    ASSERT_TRUE(image.LoadMemory(gif.data(), static_cast<int>(gif.size())));
    // The GIF decodes as a 1-bit picture, so ImageToRaster packs it without dithering.
    EXPECT_EQ(image.GetImage()->GetBpp(), 1);
    ASSERT_TRUE(image.ImageToRaster(-11, 0, 0, 0));
    // F0: the four grey-200 pixels print black, and the four white ones do not.
    EXPECT_EQ(Output(image), "4C 44 00 00 00 00 01 00 01 00 F0");
    // The same in a 24-bit picture is dithered: light grey is mostly white.
    const Bytes png = Encode("PNG24", 8, 1, [](int x, int, uint8_t* p) {
        p[0] = p[1] = p[2] = x < 4 ? 200 : 255;
        p[3] = 255;
    });
    CLabelImageFacade full;
    ASSERT_TRUE(full.LoadMemory(png.data(), static_cast<int>(png.size())));
    ASSERT_TRUE(full.ImageToRaster(-11, 0, 0, 0));
    EXPECT_NE(Output(full), "4C 44 00 00 00 00 01 00 01 00 F0");
}

TEST(LabelImage, RunLengthCode) {
    struct Case {
        Bytes in;
        Bytes out;
    };
    // 00 and FF are written as value and count, even a single one (00 01). Runs stop at 255, so
    // 256 FF bytes need FF FF FF 01 and 510 zeros take two full runs. Other bytes pass as they
    // are, and empty input gives nothing.
    const std::vector<Case> cases = {
        {{}, {}},
        {{0x12, 0x00, 0x34}, {0x12, 0x00, 0x01, 0x34}},
        {{0xFF, 0xFF, 0x00, 0x00, 0x00}, {0xFF, 0x02, 0x00, 0x03}},
        {Bytes(256, 0xFF), {0xFF, 0xFF, 0xFF, 0x01}},
        {Bytes(510, 0x00), {0x00, 0xFF, 0x00, 0xFF}},
    };
    for (const auto& c : cases) {
        Bytes out;
        imageops::RunLengthEncode(c.in.data(), c.in.size(), out);
        EXPECT_EQ(out, c.out);
    }
}

}  // namespace
