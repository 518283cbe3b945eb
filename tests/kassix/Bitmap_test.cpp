// Pictures to GS v 0 raster: decoding, scaling, thresholds, dithering, bands, and the
// files and data that are refused.

#include "KassixApi.h"

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace kassix_test {
namespace {

// A 24-bit BMP of grey values (bottom-up rows padded to 4 bytes).
Bytes MakeBmp(int width, int height, const std::function<uint8_t(int, int)>& grey) {
    // Each row of 3-byte pixels is padded to a multiple of 4 bytes: width 5 gives 15 bytes,
    // rounded up to 16, while width 8 gives 24 and needs no padding.
    int rowBytes = (width * 3 + 3) / 4 * 4;
    // 54 is the 14-byte file header plus the 40-byte info header, so pixel data starts right after
    // them; an 8 x 8 picture gives 192 data bytes and a 246-byte file.
    uint32_t dataSize = static_cast<uint32_t>(rowBytes * height), fileSize = 54 + dataSize;
    // Appends v least significant byte first, as every BMP header field here is little-endian.
    auto le32 = [](Bytes& b, uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    Bytes b = {'B', 'M'};
    le32(b, fileSize);
    le32(b, 0);
    le32(b, 54);
    // The info header's own size, then width and height; a positive height makes the rows
    // bottom-up, which the loop below relies on.
    le32(b, 40);
    le32(b, static_cast<uint32_t>(width));
    le32(b, static_cast<uint32_t>(height));
    // One colour plane and 24 bits per pixel, each a two-byte field.
    b.push_back(1), b.push_back(0), b.push_back(24), b.push_back(0);
    // Compression 0 keeps the rows uncompressed; 2835 pixels per metre is 72 dots per inch (2835 x
    // 0.0254 = 72.0), and the last two zeros leave the palette counts unset.
    le32(b, 0);
    le32(b, dataSize);
    le32(b, 2835);
    le32(b, 2835);
    le32(b, 0);
    le32(b, 0);
    // Rows are written last to first, so grey(x, 0) is the top row of the picture the decoder
    // sees.
    for (int y = height - 1; y >= 0; --y) {
        for (int x = 0; x < width; ++x) {
            uint8_t g = grey(x, y);
            // Equal blue, green and red bytes make each pixel the requested grey.
            b.push_back(g), b.push_back(g), b.push_back(g);
        }
        for (int p = width * 3; p < rowBytes; ++p) b.push_back(0);
    }
    return b;
}

// One raster band as the printer receives it.
struct Band {
    // Bytes of dots per row, 8 dots to a byte, read from the xL xH pair of the band header.
    int bytesPerRow = 0;
    int rows = 0;
    Bytes data;
};

// Splits received bytes into the optional alignment around them and the GS v 0 bands.
bool ParseRaster(const Bytes& in, int* alignment, std::vector<Band>* bands) {
    // The optional ESC a n before the first band sets the alignment, which stays 0 when it is
    // absent.
    size_t i = 0;
    *alignment = 0;
    if (in.size() >= 3 && in[0] == 0x1B && in[1] == 'a') {
        *alignment = in[2];
        i = 3;
    }
    // Each band header is 8 bytes: GS v 0, a mode byte that is not checked, then the width in
    // bytes and the height in rows, each low byte first.
    while (i + 8 <= in.size() && in[i] == 0x1D && in[i + 1] == 'v' && in[i + 2] == '0') {
        Band band;
        // For example, bytes 1E 00 give 30 bytes per row, which is 240 dots.
        band.bytesPerRow = in[i + 4] | (in[i + 5] << 8);
        band.rows = in[i + 6] | (in[i + 7] << 8);
        size_t size = static_cast<size_t>(band.bytesPerRow) * band.rows;
        // A band that claims more data than was received makes the whole parse fail.
        if (in.size() < i + 8 + size) return false;
        band.data.assign(in.begin() + static_cast<long>(i + 8), in.begin() + static_cast<long>(i + 8 + size));
        bands->push_back(band);
        i += 8 + size;
    }
    // A non-zero alignment must be put back by a closing ESC a 0 that ends the stream exactly.
    if (*alignment != 0) {
        if (in.size() != i + 3 || in[i] != 0x1B || in[i + 1] != 'a' || in[i + 2] != 0) return false;
        i += 3;
    }
    // Any unparsed trailing byte, or no band at all, counts as a failure.
    return i == in.size() && !bands->empty();
}

// Counts printed dots: each set bit in a raster byte is one black dot.
int BlackPixels(const Bytes& bits) {
    int n = 0;
    for (uint8_t b : bits) n += __builtin_popcount(b);
    return n;
}

class BitmapTest : public KassixPrinterTest {
protected:
    // Passes the image's byte count and pointer straight to printBitmap and returns the bytes
    // BytesOf collects for that call, with the call's return code left in *result.
    Bytes PrintMemory(const Bytes& image, int32_t width, int32_t alignment, int32_t level, int32_t dither,
                      int32_t* result) {
        return BytesOf(
            [&] {
                return api.printBitmap(h, static_cast<int32_t>(image.size()), image.data(), width, alignment,
                                       level, dither, 0);
            },
            result);
    }
};

TEST_F(BitmapTest, TheSampleLogoPrintsCentredAtItsOwnWidth) {
    const std::u16string logo = U16(QUILLET_TEST_SOURCE_DIR "/../resources/logo.bmp");
    int32_t result = -99;
    // Width -2 keeps the picture's own width, alignment 1 asks for centring, and level and dither
    // are 0.
    Bytes sent = BytesOf([&] { return api.printBitmapFile(h, logo.c_str(), -2, 1, 0, 0, 1); }, &result);
    ASSERT_EQ(result, 0);
    int alignment = 0;
    std::vector<Band> bands;
    ASSERT_TRUE(ParseRaster(sent, &alignment, &bands));
    // Centring shows up as the leading ESC a 1.
    EXPECT_EQ(alignment, 1);
    ASSERT_EQ(bands.size(), 1u);
    EXPECT_EQ(bands[0].bytesPerRow, 30);  // 240 dots
    EXPECT_EQ(bands[0].rows, 72);
    // The frame: the top row is black throughout, a middle row only at its edges.
    EXPECT_EQ(quillet_test::ToHex(Bytes(bands[0].data.begin(), bands[0].data.begin() + 30)),
              std::string(60, 'F'));
    const uint8_t* row5 = &bands[0].data[5 * 30];
    // 0xE0 sets the three leftmost dots and 0x07 the three rightmost, so the frame is three dots
    // wide on each side.
    EXPECT_EQ(row5[0], 0xE0);
    EXPECT_EQ(row5[29], 0x07);
    EXPECT_EQ(BlackPixels(Bytes(row5 + 1, row5 + 29)), 0);
}

// width is the argument passed to printBitmap; bytesPerRow and rows are the band size it must
// produce.
struct ScaleCase {
    const char* name;
    int imageWidth, imageHeight;
    int32_t width;
    int bytesPerRow, rows;
};

// Height scales with width: at the printer's 576 dots (72 bytes) a 16-dot picture grows 36 times,
// so 2 rows become 72, while 1200 x 10 squeezed to 576 gives 4.8 rows, expected as 5.
TEST_F(BitmapTest, WidthsAndScaling) {
    // Left half black, right half white, at every size.
    const std::vector<ScaleCase> cases = {
        {"own width (-2)", 16, 2, -2, 2, 2},
        {"own width (0)", 16, 2, 0, 2, 2},
        {"doubled", 16, 2, 32, 4, 4},
        {"printer width (-1)", 16, 2, -1, 72, 72},
        {"wider than the printer", 1200, 10, -2, 72, 5},
        {"asked wider than the printer", 16, 2, 1000, 72, 72},
        {"halved", 32, 10, 16, 2, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image =
            MakeBmp(c.imageWidth, c.imageHeight, [&](int x, int) { return x < c.imageWidth / 2 ? 0 : 255; });
        int32_t result = -99;
        Bytes sent = PrintMemory(image, c.width, 0, 0, 0, &result);
        ASSERT_EQ(result, 0);
        int alignment = -1;
        std::vector<Band> bands;
        ASSERT_TRUE(ParseRaster(sent, &alignment, &bands));
        EXPECT_EQ(alignment, 0);
        ASSERT_EQ(bands.size(), 1u);
        EXPECT_EQ(bands[0].bytesPerRow, c.bytesPerRow);
        EXPECT_EQ(bands[0].rows, c.rows);
        // The printer's 576 dots apply when they are asked for, when more is asked, or when the
        // picture is wider; otherwise the asked width applies, else the picture's own. For
        // example, "doubled" gives 32 dots, so 16 x 4 = 64 black dots.
        int dots = c.width == -1 || c.width > 576 || c.imageWidth > 576 ? 576
                   : c.width > 0                                        ? c.width
                                                                        : c.imageWidth;
        // Every row is black on its left half only.
        EXPECT_EQ(BlackPixels(bands[0].data), dots / 2 * c.rows);
        // The leftmost dot is the top bit of the first byte and must be black; the rightmost is
        // the low bit of the last byte and must stay white.
        EXPECT_EQ(bands[0].data[0] & 0x80, 0x80);
        EXPECT_EQ(bands[0].data[c.bytesPerRow - 1] & 0x01, 0);
    }
}

// Level 0 and level 100 give the same threshold, while level 50 halves it; dither 1 turns a flat
// grey into a mix of dots.
TEST_F(BitmapTest, LevelMovesTheThresholdAndDitherSpreadsGrey) {
    struct Case {
        uint8_t grey;
        int32_t level, dither;
        // 4096 is 64 x 64, an all-black picture; dithered mid grey only has to land roughly around
        // half, which is 2048.
        int minBlack, maxBlack;  // of 64 x 64
    };
    const std::vector<Case> cases = {
        {100, 0, 0, 4096, 4096},                             // standard threshold: 100 is dark
        {100, 100, 0, 4096, 4096},                           // 100 is the standard
        {100, 50, 0, 0, 0},                                  // half the threshold: 100 is light
        {200, 0, 0, 0, 0},         {128, 0, 1, 1400, 2700},  // mid grey dithers to about half black
        {0, 0, 1, 4096, 4096},     {255, 0, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.grey) << " level " << c.level << " dither " << c.dither);
        Bytes image = MakeBmp(64, 64, [&](int, int) { return c.grey; });
        int32_t result = -99;
        Bytes sent = PrintMemory(image, -2, 0, c.level, c.dither, &result);
        ASSERT_EQ(result, 0);
        int alignment = 0;
        std::vector<Band> bands;
        ASSERT_TRUE(ParseRaster(sent, &alignment, &bands));
        int black = BlackPixels(bands[0].data);
        EXPECT_GE(black, c.minBlack);
        EXPECT_LE(black, c.maxBlack);
    }
}

TEST_F(BitmapTest, TransparentPartsArePaper) {
    // 1 x 1 GIF whose one pixel is black in the palette but marked transparent.
    const Bytes gif =
        B({0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00,
           0x00, 0xFF, 0xFF, 0xFF, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00,
           0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B});
    Bytes opaque = gif;
    opaque[22] = 0x00;  // the same picture without its transparency flag
    int32_t result = -99;
    Bytes sent = PrintMemory(gif, -2, 0, 0, 0, &result);
    ASSERT_EQ(result, 0);
    // With the transparency flag set, the single dot comes out white: one band of 1 byte per row
    // and 1 row, data 00, with no alignment bytes since alignment is 0.
    EXPECT_EQ(quillet_test::ToHex(sent),
              "1D76300001000100"
              "00");
    sent = PrintMemory(opaque, -2, 0, 0, 0, &result);
    ASSERT_EQ(result, 0);
    // Without the flag, the palette's black shows: 80 sets the one dot, the top bit.
    EXPECT_EQ(quillet_test::ToHex(sent),
              "1D76300001000100"
              "80");
}

TEST_F(BitmapTest, TallPicturesGoOutInBands) {
    // At 8 dots wide, each row is exactly one raster byte.
    Bytes image = MakeBmp(8, 600, [](int, int y) { return y % 2 ? 255 : 0; });
    int32_t result = -99;
    // Alignment 2 must come back as the leading ESC a 2 and a closing ESC a 0.
    Bytes sent = PrintMemory(image, -2, 2, 0, 0, &result);
    ASSERT_EQ(result, 0);
    int alignment = 0;
    std::vector<Band> bands;
    ASSERT_TRUE(ParseRaster(sent, &alignment, &bands));
    EXPECT_EQ(alignment, 2);
    // The 600 rows go out in bands of at most 256 rows: 256 + 256 + 88.
    ASSERT_EQ(bands.size(), 3u);
    EXPECT_EQ(bands[0].rows, 256);
    EXPECT_EQ(bands[1].rows, 256);
    EXPECT_EQ(bands[2].rows, 88);
    // Rows stay in order across bands: even rows black.
    EXPECT_EQ(bands[1].data[0], 0xFF);
    EXPECT_EQ(bands[1].data[1], 0x00);
}

TEST_F(BitmapTest, RefusedFilesNeverHang) {
    TempDir dir;
    // Writes the bytes to a new file in the temporary directory and returns its path.
    auto write = [&](const std::string& name, const Bytes& bytes) {
        std::string path = dir.File(name);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    };
    std::string good = write("good.bmp", MakeBmp(8, 8, [](int, int) { return 0; }));
    std::string empty = write("empty.bmp", {});
    std::string garbage = write("garbage.bmp", quillet_test::ToBytes("this is no picture at all"));
    std::string fifo = dir.File("fifo.bmp");
    // A blocking open of a FIFO for reading waits for a writer, so a reader that opened this
    // blindly would stall.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string large = dir.File("large.bmp");
    {
        // Sparse: a valid header and a size past the limit.
        std::string path = write("large.bmp", MakeBmp(8, 8, [](int, int) { return 0; }));
        // truncate pads the file with zeros to one byte past KASSIX_MAX_IMAGE_FILE_BYTES and keeps
        // the valid header at its start.
        ASSERT_EQ(::truncate(path.c_str(), KASSIX_MAX_IMAGE_FILE_BYTES + 1), 0);
    }
    std::string limit = write("limit.bmp", MakeBmp(8, 8, [](int, int) { return 0; }));
    // The same padded picture, exactly at the limit, must still print.
    ASSERT_EQ(::truncate(limit.c_str(), KASSIX_MAX_IMAGE_FILE_BYTES), 0);
    std::string link = dir.File("link.bmp");
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);

    struct Case {
        std::string file;
        int32_t width, alignment, level, dither, result;
    };
    // Each refused argument sits just past a value accepted elsewhere in these tests: width -3
    // next to -2, alignment 3 next to 2, level 101 next to 100, and dither 2 next to 1.
    const std::vector<Case> cases = {
        {good, -2, 0, 0, 0, 0},
        {link, -2, 0, 0, 0, 0},   // a link to a regular file is that file
        {limit, -2, 0, 0, 0, 0},  // exactly at the limit: padding after the picture is fine
        {dir.File("missing.bmp"), -2, 0, 0, 0, KASSIX_ERR_FILE},
        {dir.Path(), -2, 0, 0, 0, KASSIX_ERR_FILE},
        {fifo, -2, 0, 0, 0, KASSIX_ERR_FILE},
        {"/dev/zero", -2, 0, 0, 0, KASSIX_ERR_FILE},
        {large, -2, 0, 0, 0, KASSIX_ERR_FILE},
        {empty, -2, 0, 0, 0, KASSIX_ERR_FILE},
        {"", -2, 0, 0, 0, KASSIX_ERR_FILE},
        {garbage, -2, 0, 0, 0, KASSIX_ERR_IMAGE},
        {good, -3, 0, 0, 0, KASSIX_ERR_ARG},
        {good, -2, 3, 0, 0, KASSIX_ERR_ARG},
        {good, -2, 0, 101, 0, KASSIX_ERR_ARG},
        {good, -2, 0, 0, 2, KASSIX_ERR_ARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::u16string name = U16(c.file);
        int32_t result = -99;
        Bytes sent = BytesOf(
            [&] { return api.printBitmapFile(h, name.c_str(), c.width, c.alignment, c.level, c.dither, 0); },
            &result);
        EXPECT_EQ(result, c.result);
        // Failing calls send nothing, and succeeding ones send something.
        EXPECT_EQ(sent.empty(), c.result != 0);
    }
    // A null file name is an argument error, not a file error.
    EXPECT_EQ(api.printBitmapFile(h, nullptr, -2, 0, 0, 0, 0), KASSIX_ERR_ARG);
}

TEST_F(BitmapTest, RefusedImageData) {
    Bytes good = MakeBmp(8, 8, [](int, int) { return 0; });
    // A header that claims 100000 x 100000 pixels over a few bytes of data.
    Bytes huge = good;
    for (int i = 0; i < 4; ++i) {
        // Offsets 18 and 22 are the width and height fields: 14 bytes of file header plus the
        // 4-byte info header size, then 4 more. Both are overwritten with 100000, low byte first.
        huge[18 + i] = static_cast<uint8_t>(100000 >> (8 * i));
        huge[22 + i] = static_cast<uint8_t>(100000 >> (8 * i));
    }
    Bytes garbage = quillet_test::ToBytes("GIF89a but not really");
    // A zero or negative size and a null pointer are refused as arguments.
    EXPECT_EQ(api.printBitmap(h, 0, good.data(), -2, 0, 0, 0, 0), KASSIX_ERR_ARG);
    EXPECT_EQ(api.printBitmap(h, -5, good.data(), -2, 0, 0, 0, 0), KASSIX_ERR_ARG);
    EXPECT_EQ(api.printBitmap(h, 10, nullptr, -2, 0, 0, 0, 0), KASSIX_ERR_ARG);
    EXPECT_EQ(api.printBitmap(h, static_cast<int32_t>(garbage.size()), garbage.data(), -2, 0, 0, 0, 0),
              KASSIX_ERR_IMAGE);
    EXPECT_EQ(api.printBitmap(h, static_cast<int32_t>(huge.size()), huge.data(), -2, 0, 0, 0, 0),
              KASSIX_ERR_IMAGE);
    // A cut-off picture is refused too.
    EXPECT_NE(api.printBitmap(h, 30, good.data(), -2, 0, 0, 0, 0), 0);
    // The untouched picture still prints, so the refusals above come from the damaged inputs
    // alone.
    EXPECT_EQ(api.printBitmap(h, static_cast<int32_t>(good.size()), good.data(), -2, 0, 0, 0, 0), 0);
}

TEST(KassixBitmap, NeedsAnOpenService) {
    KassixApi& api = KassixApi::Get();
    ASSERT_NE(api.module, nullptr);
    // The handle is selected, but openService is never called on it.
    int32_t h = api.selectInterface(2, u"127.0.0.1:1");
    Bytes good = MakeBmp(8, 8, [](int, int) { return 0; });
    EXPECT_EQ(api.printBitmap(h, static_cast<int32_t>(good.size()), good.data(), -2, 0, 0, 0, 0),
              KASSIX_ERR_NOT_OPEN);
    // /dev/zero, a file error on an open handle, yields KASSIX_ERR_NOT_OPEN here, so the open
    // check comes before the file checks.
    EXPECT_EQ(api.printBitmapFile(h, u"/dev/zero", -2, 0, 0, 0, 0), KASSIX_ERR_NOT_OPEN);
    api.closeService(h, 0);
}

}  // namespace
}  // namespace kassix_test
