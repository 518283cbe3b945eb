// The bytes of a label picture: resampled, reduced to black and white by each method and
// packed into rows, both a row at a time (as the label converter makes them) and over the
// whole picture, against a reference that works on the whole picture straight from the
// definitions of the filters and the methods.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ImageOps.h"
#include "ImagingTestSupport.h"

namespace {

using namespace imaging_test;

// A value per pixel, the whole picture.
struct Plane {
    int width = 0, height = 0;
    std::vector<int> values;

    Plane(int w, int h) : width(w), height(h), values(static_cast<size_t>(w) * h) {}
    int& At(int x, int y) { return values[static_cast<size_t>(y) * width + x]; }
    int At(int x, int y) const { return values[static_cast<size_t>(y) * width + x]; }
};

// n / d rounded half up, for n >= 0 and d > 0.
int64_t RoundedQuotient(int64_t n, int64_t d) { return (2 * n + d) / (2 * d); }

// Where one new pixel of a side comes from. Shrinking: the mean of the old pixels
// [first, last). Growing: between the old pixels first and second, at the weight
// numerator / denominator of the second, the new pixel's centre placed among the old ones.
struct Source {
    int first, last;
    int64_t numerator, denominator;
};

std::vector<Source> Sources(int from, int to) {
    std::vector<Source> out;
    for (int i = 0; i < to; ++i) {
        if (to <= from) {
            const int first = i * from / to;
            out.push_back({first, std::max((i + 1) * from / to, first + 1), 0, 1});
            continue;
        }
        // The centre of new pixel i at ((i + 0.5) * from / to - 0.5) old pixels, at least 0.
        const int64_t denominator = 2 * to;
        const int64_t position = std::max<int64_t>(0, int64_t(2 * i + 1) * from - to);
        const int first = std::min(static_cast<int>(position / denominator), from - 1);
        out.push_back({first, std::min(first + 1, from - 1), position - first * denominator, denominator});
    }
    return out;
}

// One channel resampled: across first, into 1/256ths of a level rounded half up, then down,
// rounded half up to a level.
Plane ResampleChannel(const Plane& in, int width, int height) {
    const std::vector<Source> across = Sources(in.width, width), down = Sources(in.height, height);
    Plane wide(width, in.height);
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < width; ++x) {
            const Source& s = across[x];
            if (width <= in.width) {
                int64_t sum = 0;
                for (int k = s.first; k < s.last; ++k) sum += in.At(k, y);
                wide.At(x, y) = static_cast<int>(RoundedQuotient(256 * sum, s.last - s.first));
            } else {
                const int64_t mixed =
                    in.At(s.first, y) * (s.denominator - s.numerator) + in.At(s.last, y) * s.numerator;
                wide.At(x, y) = static_cast<int>(RoundedQuotient(256 * mixed, s.denominator));
            }
        }
    Plane out(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Source& s = down[y];
            if (height <= in.height) {
                int64_t sum = 0;
                for (int k = s.first; k < s.last; ++k) sum += wide.At(x, k);
                out.At(x, y) = static_cast<int>(RoundedQuotient(sum, 256 * (s.last - s.first)));
            } else {
                const int64_t mixed =
                    wide.At(x, s.first) * (s.denominator - s.numerator) + wide.At(x, s.last) * s.numerator;
                out.At(x, y) = static_cast<int>(RoundedQuotient(mixed, 256 * s.denominator));
            }
        }
    return out;
}

// The picture resampled, in grey: 0.299 red, 0.587 green, 0.114 blue, rounded down.
Plane ResampledGrey(const CRgbaImage& image, int width, int height) {
    std::vector<Plane> channels;
    for (int c = 0; c < 3; ++c) {
        Plane in(image.GetWidth(), image.GetHeight());
        for (int y = 0; y < in.height; ++y)
            for (int x = 0; x < in.width; ++x) in.At(x, y) = image.Pixel(x, y)[c];
        channels.push_back(ResampleChannel(in, width, height));
    }
    Plane grey(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            grey.At(x, y) =
                (299 * channels[0].At(x, y) + 587 * channels[1].At(x, y) + 114 * channels[2].At(x, y)) / 1000;
    return grey;
}

// An error-diffusion kernel: the weights around the pixel (at column 3 of the top row; the
// top row's weights before it are 0), over the divisor. Each share is rounded toward zero;
// shares that fall outside the picture are lost.
struct Kernel {
    int divisor;
    std::vector<std::vector<int>> rows;  // seven columns each, dx -3 to 3
};
const Kernel kFloydSteinberg = {16,
                                {{0, 0, 0, 0, 7, 0, 0},  //
                                 {0, 0, 3, 5, 1, 0, 0}}};
const Kernel kBurkes = {32,
                        {{0, 0, 0, 0, 8, 4, 0},  //
                         {0, 2, 4, 8, 4, 2, 0}}};
const Kernel kStucki = {42,
                        {{0, 0, 0, 0, 8, 4, 0},  //
                         {0, 2, 4, 8, 4, 2, 0},
                         {0, 1, 2, 4, 2, 1, 0}}};
const Kernel kJarvisJudiceNinke = {48,
                                   {{0, 0, 0, 0, 7, 5, 0},  //
                                    {0, 3, 5, 7, 5, 3, 0},
                                    {0, 1, 3, 5, 3, 1, 0}}};
const Kernel kSierra = {32,
                        {{0, 0, 0, 0, 5, 3, 0},  //
                         {0, 2, 4, 5, 4, 2, 0},
                         {0, 0, 2, 3, 2, 0, 0}}};
const Kernel kStevensonArce = {200,
                               {{0, 0, 0, 0, 0, 32, 0},  //
                                {12, 0, 26, 0, 30, 0, 16},
                                {0, 12, 0, 26, 0, 12, 0},
                                {5, 0, 12, 0, 12, 0, 5}}};

// Black (1) and white (0): each pixel's grey plus the error owed to it, black below mid grey.
Plane Diffuse(const Plane& grey, const Kernel& kernel) {
    Plane owed(grey.width, grey.height), black(grey.width, grey.height);
    for (int y = 0; y < grey.height; ++y)
        for (int x = 0; x < grey.width; ++x) {
            const int v = grey.At(x, y) + owed.At(x, y);
            black.At(x, y) = v < 128;
            const int error = v - (v < 128 ? 0 : 255);
            for (int dy = 0; dy < static_cast<int>(kernel.rows.size()); ++dy)
                for (int dx = -3; dx <= 3; ++dx) {
                    const int tx = x + dx, ty = y + dy;
                    if (tx >= 0 && tx < grey.width && ty < grey.height)
                        owed.At(tx, ty) += error * kernel.rows[dy][dx + 3] / kernel.divisor;
                }
        }
    return black;
}

// Bayer's matrix of side 2^bits at (x, y): each pair of bits of x and y, from the lowest, adds
// 0 (0, 0), 2 (1, 0), 3 (0, 1) or 1 (1, 1) to the value's two highest bits still free.
int Bayer(int bits, int x, int y) {
    int m = 0;
    for (int i = 0; i < bits; ++i) {
        const int bx = (x >> i) & 1, by = (y >> i) & 1;
        m |= (2 * (bx ^ by) + by) << (2 * (bits - 1 - i));
    }
    return m;
}

// Black where the grey lies below the middle of the cell's share of the range 0..255:
// 2 n^2 grey < (2 m + 1) 255, in whole numbers.
Plane Ordered(const Plane& grey, int bits) {
    const int n = 1 << bits;
    Plane black(grey.width, grey.height);
    for (int y = 0; y < grey.height; ++y)
        for (int x = 0; x < grey.width; ++x)
            black.At(x, y) = 2 * n * n * grey.At(x, y) < (2 * Bayer(bits, x % n, y % n) + 1) * 255;
    return black;
}

Plane Reduce(const Plane& grey, int method) {
    switch (method) {
        case 0:
            return Diffuse(grey, kFloydSteinberg);
        case 1:
            return Ordered(grey, 2);
        case 2:
            return Diffuse(grey, kBurkes);
        case 3:
            return Diffuse(grey, kStucki);
        case 4:
            return Diffuse(grey, kJarvisJudiceNinke);
        case 5:
            return Diffuse(grey, kSierra);
        case 6:
            return Diffuse(grey, kStevensonArce);
        case 7:
            return Ordered(grey, 4);
    }
    Plane black(grey.width, grey.height);
    for (size_t i = 0; i < grey.values.size(); ++i) black.values[i] = grey.values[i] < 128;
    return black;
}

// Rows of bytes, the leftmost pixel in the top bit, 1 black.
Bytes PackReference(const Plane& black) {
    const int bytesPerRow = (black.width + 7) / 8;
    Bytes out(static_cast<size_t>(bytesPerRow) * black.height);
    for (int y = 0; y < black.height; ++y)
        for (int x = 0; x < black.width; ++x)
            if (black.At(x, y)) out[static_cast<size_t>(y) * bytesPerRow + x / 8] |= 0x80 >> (x % 8);
    return out;
}

std::string HexOf(const Bytes& b) {
    return Hex(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()));
}

// 8 x 21 in colour, made 12 x 7: it grows across (between two pixels, at sixths) and shrinks
// down (the mean of three rows), so both filters round, in both passes. Its first column is
// grey, three rows alike, and comes through the resampling unchanged: 200 in row 1 and 49 in
// row 2, the thresholds of their cells in Bayer's 4 x 4 and 16 x 16 matrices. New pixel (2, 4)
// is the mean of three greys 1/6 of the way from 128 to 124, 125 and 126: 127.5 exactly, once
// the first of them (32682 2/3 in 1/256ths) is rounded up across.
constexpr int kWidth = 8, kHeight = 21, kNewWidth = 12, kNewHeight = 7;

CRgbaImage Picture() {
    CRgbaImage image;
    image.Create(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* p = image.Pixel(x, y);
            if (x == 0) {
                const int row = y / 3;
                p[0] = p[1] = p[2] = static_cast<uint8_t>(row == 1 ? 200 : row == 2 ? 49 : 60 + row * 29);
                continue;
            }
            if (y >= 12 && y < 15 && x <= 2) {
                p[0] = p[1] = p[2] = static_cast<uint8_t>(x == 1 ? 128 : 124 + y - 12);
                continue;
            }
            p[0] = static_cast<uint8_t>(x * 41 + y * 13);
            p[1] = static_cast<uint8_t>(40 + (x * x * 7 + y * 19) % 180);
            p[2] = static_cast<uint8_t>((x * y * 23 + 90) % 256);
        }
    return image;
}

// As the label converter makes them: each row resampled into grey, reduced and packed.
Bytes RowByRow(const CRgbaImage& image, int method) {
    imageops::RowSource rows;
    imageops::Reducer reducer;
    EXPECT_TRUE(rows.Init(image, kNewWidth, kNewHeight, true, false));
    EXPECT_TRUE(reducer.Init(kNewWidth, method));
    const int bytesPerRow = (kNewWidth + 7) / 8;
    Bytes out(static_cast<size_t>(bytesPerRow) * kNewHeight);
    std::vector<uint8_t> grey(kNewWidth), black(kNewWidth);
    for (int y = 0; y < kNewHeight; ++y) {
        rows.NextGrey(grey.data());
        reducer.Row(grey.data(), black.data());
        imageops::PackRow(black.data(), kNewWidth, &out[static_cast<size_t>(y) * bytesPerRow]);
    }
    return out;
}

// The same by the steps over the whole picture.
Bytes WholePicture(const CRgbaImage& image, int method) {
    CRgbaImage made = image;
    EXPECT_TRUE(imageops::Resample(made, kNewWidth, kNewHeight));
    if (method < 0)
        imageops::DecreaseBpp(made);
    else
        imageops::Dither(made, method);
    return imageops::Pack(made, 128);
}

TEST(ImageOps, ResampledPictureReducedByEachMethod) {
    struct Case {
        int method;
        const char* bytes;  // two bytes a row
    };
    const std::vector<Case> cases = {
        {-1, "F8 70 21 B0 C1 E0 3F C0 1F 80 0E 00 3C 30"}, {0, "EA B0 29 50 CA C0 2A A0 55 50 2A 80 5A 70"},
        {1, "51 50 2A B0 C5 50 AA E0 15 10 2A A0 54 50"},  {2, "F4 B0 0B 50 D1 60 5D 90 22 90 3D 40 52 70"},
        {3, "F4 B0 09 90 CA E0 75 40 16 90 1A 40 74 B0"},  {4, "F1 70 13 20 CD C0 69 50 2D 20 0E 40 70 D0"},
        {5, "F1 70 16 90 C4 C0 76 D0 12 10 1F 40 70 F0"},  {6, "F8 70 03 90 CE C0 39 90 31 90 1E 00 38 F0"},
        {7, "51 50 2A B0 45 50 AA A0 15 10 2A A0 54 50"},
    };
    const CRgbaImage image = Picture();
    const Plane grey = ResampledGrey(image, kNewWidth, kNewHeight);
    for (const Case& c : cases) {
        SCOPED_TRACE("method " + std::to_string(c.method));
        const std::string reference = HexOf(PackReference(Reduce(grey, c.method)));
        EXPECT_EQ(reference, c.bytes);
        EXPECT_EQ(HexOf(RowByRow(image, c.method)), reference);
        EXPECT_EQ(HexOf(WholePicture(image, c.method)), reference);
    }
}

}  // namespace

namespace {

// Solid black comes out wholly black and solid white wholly white, by every method, row by row
// and over the whole picture (a 16 x 16 ordered cell whose threshold fell to 0 left a white dot
// in every block of black).
TEST(ImageOps, SolidBlackAndWhiteStaySolidByEveryMethod) {
    constexpr int kSide = 32;
    for (const uint8_t grey : {uint8_t(0), uint8_t(255)}) {
        CRgbaImage image;
        image.Create(kSide, kSide);
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) {
                uint8_t* p = image.Pixel(x, y);
                p[0] = p[1] = p[2] = grey;
            }
        const std::string solid = HexOf(Bytes(static_cast<size_t>(kSide / 8) * kSide, grey == 0 ? 0xFF : 0x00));
        for (int method = -1; method <= 7; ++method) {
            SCOPED_TRACE("grey " + std::to_string(grey) + ", method " + std::to_string(method));
            imageops::Reducer reducer;
            ASSERT_TRUE(reducer.Init(kSide, method));
            Bytes rows(static_cast<size_t>(kSide / 8) * kSide);
            std::vector<uint8_t> line(kSide, grey), black(kSide);
            for (int y = 0; y < kSide; ++y) {
                reducer.Row(line.data(), black.data());
                imageops::PackRow(black.data(), kSide, &rows[static_cast<size_t>(y) * (kSide / 8)]);
            }
            EXPECT_EQ(HexOf(rows), solid);
            CRgbaImage made = image;
            if (method < 0)
                imageops::DecreaseBpp(made);
            else
                imageops::Dither(made, method);
            EXPECT_EQ(HexOf(imageops::Pack(made, 128)), solid);
        }
    }
}

}  // namespace
