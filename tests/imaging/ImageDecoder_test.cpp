// Decoding: the formats we take, what counts as alpha, and the pictures that are refused. What
// the label converter makes of the same pictures, and the files it reads, are the label
// printer's tests (tests/printers/LabelImageSources_test.cpp).

#include <gtest/gtest.h>

#include "ImageDecoder.h"
#include "ImagingTestSupport.h"

namespace {

using namespace imaging_test;

// Each sample is an 8 x 4 picture whose left pixel has full red and no blue and whose right pixel
// has the reverse. Sniff must name its format, and Decode must keep its size and alpha. Formats
// without exact colours are only held to a strong red on the left and a strong blue on the right.
TEST(ImageDecoder, EachFormatDecodes) {
    for (const auto& c : FormatSamples()) {
        SCOPED_TRACE(SampleName(c));
        const Bytes bytes = EncodeSample(c);
        EXPECT_EQ(CImageDecoder::Sniff(bytes.data(), bytes.size()), c.format);
        CRgbaImage image;
        ASSERT_TRUE(CImageDecoder::Decode(bytes.data(), bytes.size(), image));
        EXPECT_EQ(image.GetWidth(), 8);
        EXPECT_EQ(image.GetHeight(), 4);
        EXPECT_EQ(image.HasAlpha(), c.alpha);
        const uint8_t* left = image.Pixel(0, 0);
        const uint8_t* right = image.Pixel(7, 0);
        if (c.exactColours) {
            EXPECT_EQ(left[0], 255);
            EXPECT_EQ(left[2], 0);
            EXPECT_EQ(right[0], 0);
            EXPECT_EQ(right[2], 255);
        } else {
            EXPECT_GT(left[0], 200);
            EXPECT_GT(right[2], 200);
        }
        // JPEG cannot store alpha, so its withAlpha sample is skipped. The others must keep pixel
        // (7, 3) fully transparent beside an opaque (6, 3).
        if (c.withAlpha && c.format != ImageFormat::Jpeg) {
            // The see-through pixel keeps its alpha for painting on paper, GIF included.
            EXPECT_EQ(image.Pixel(7, 3)[3], 0);
            EXPECT_EQ(image.Pixel(6, 3)[3], 255);
        }
    }
}

// The 24-bit decode of the same greys is the reference. Each plain 32-bit variant, whatever its
// fourth byte holds, must match it pixel for pixel at 32 bpp without alpha.
TEST(ImageDecoder, APlain32BitBmpHasNoAlpha) {
    const Bytes rgb24 = Bmp(BmpKind::Rgb24, 12, 3, FourGreys);
    CRgbaImage reference;
    ASSERT_TRUE(CImageDecoder::Decode(rgb24.data(), rgb24.size(), reference));
    EXPECT_FALSE(reference.HasAlpha());
    for (const auto& c : PlainBmp32s()) {
        SCOPED_TRACE(c.name);
        const Bytes bmp = Bmp(c.kind, 12, 3, FourGreys, c.fourth);
        CRgbaImage image;
        ASSERT_TRUE(CImageDecoder::Decode(bmp.data(), bmp.size(), image));
        EXPECT_FALSE(image.HasAlpha());
        EXPECT_EQ(image.GetBpp(), 32);
        EXPECT_EQ(image.Pixels(), reference.Pixels());
    }
    // With an alpha mask and alpha that says something, alpha counts.
    const Bytes withAlpha =
        Bmp(BmpKind::BitFields32, 12, 3, FourGreys, [](int x, int) { return x < 6 ? 0xFF : 0; });
    CRgbaImage image;
    ASSERT_TRUE(CImageDecoder::Decode(withAlpha.data(), withAlpha.size(), image));
    EXPECT_TRUE(image.HasAlpha());
    EXPECT_EQ(image.Pixel(0, 0)[3], 0xFF);
    EXPECT_EQ(image.Pixel(11, 0)[3], 0);
}

// Eight-by-two pictures of alternating white and black columns are encoded in each format. The
// bilevel cases are re-encoded as two-colour pictures and must decode at 1 bpp; the others must
// decode at any other depth.
TEST(ImageDecoder, SourceBitsPerPixel) {
    auto twoColours = [](int x, int, uint8_t* p) {
        p[0] = p[1] = p[2] = x % 2 ? 0 : 255;
        p[3] = 255;
    };
    InitMagick();
    struct Case {
        const char* magick;
        bool bilevel;
        int bpp;
    };
    const std::vector<Case> cases = {
        {"PNG", true, 1},     {"BMP3", true, 1},   {"GIF", true, 1},   {"TIFF", true, 1},
        {"PNG24", false, 24}, {"BMP3", false, 24}, {"JPEG", false, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.magick);
        Bytes bytes = Encode(c.magick, 8, 2, twoColours);
        if (c.bilevel) {
            // Re-encoded as a two-colour picture.
            Magick::Blob in(bytes.data(), bytes.size());
            Magick::Image image(in);
            image.type(Magick::BilevelType);
            // Sets the encoder to the case's format name before writing, so the blob comes out in
            // that format.
            image.magick(c.magick);
            Magick::Blob out;
            image.write(&out);
            const uint8_t* p = static_cast<const uint8_t*>(out.data());
            bytes.assign(p, p + out.length());
        } else if (std::string(c.magick) == "JPEG") {
            Magick::Blob in(bytes.data(), bytes.size());
            Magick::Image image(in);
            // No format is set here, so the grey picture is written as JPEG, the format it was
            // read in.
            image.type(Magick::GrayscaleType);
            Magick::Blob out;
            image.write(&out);
            const uint8_t* p = static_cast<const uint8_t*>(out.data());
            bytes.assign(p, p + out.length());
        }
        CRgbaImage image;
        ASSERT_TRUE(CImageDecoder::Decode(bytes.data(), bytes.size(), image));
        // Only whether the depth is 1 is compared; the table's 24 and 8 are not checked exactly.
        EXPECT_EQ(image.GetBpp() == 1, c.bpp == 1) << image.GetBpp();
    }
}

TEST(ImageDecoder, TruncatedAndHostileDataIsRefused) {
    for (const auto& c : RefusedSamples()) {
        SCOPED_TRACE(c.name);
        CRgbaImage image;
        // Every refused sample must fail Decode and leave the image not valid rather than partly
        // filled.
        EXPECT_FALSE(CImageDecoder::Decode(c.bytes.data(), c.bytes.size(), image));
        EXPECT_FALSE(image.IsValid());
    }
}

}  // namespace
