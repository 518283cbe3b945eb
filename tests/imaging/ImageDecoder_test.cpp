// Decoding: the formats we take, from memory and from files, what counts as alpha, and the
// pictures and files that are refused.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "ImageDecoder.h"
#include "ImagingTestSupport.h"
#include "LabelImageFacade.h"
#include "TempFolder.h"

namespace {

using namespace imaging_test;

// Left half red, right half blue, the bottom row's right pixel see-through.
void Picture(int x, int y, uint8_t* p) {
    p[0] = x < 4 ? 255 : 0;
    p[1] = 0;
    p[2] = x < 4 ? 0 : 255;
    p[3] = (x == 7 && y == 3) ? 0 : 255;
}

uint32_t Crc(const uint8_t* data, size_t length) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return crc ^ 0xFFFFFFFF;
}

void PutBe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// An RGB PNG with a tRNS chunk after its header that makes pure blue transparent.
Bytes WithColourKey(const Bytes& png) {
    Bytes chunk = {0, 0, 0, 6, 't', 'R', 'N', 'S', 0, 0, 0, 0, 0, 255, 0, 0, 0, 0};
    PutBe32(chunk, 14, Crc(chunk.data() + 4, 10));
    Bytes out(png.begin(), png.begin() + 33);
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + 33, png.end());
    return out;
}

std::string WriteFile(const testfs::TempFolder& dir, const std::string& name, const Bytes& bytes) {
    const std::string path = dir.File(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

TEST(ImageDecoder, EachFormatFromMemoryAndFromAFile) {
    struct Case {
        const char* magick;
        bool withAlpha;  // written with the alpha of the picture
        ImageFormat format;
        bool alpha;  // what the decoded picture says
        bool exactColours;
    };
    const std::vector<Case> cases = {
        {"PNG24", false, ImageFormat::Png, false, true},
        {"PNG32", true, ImageFormat::Png, true, true},
        {"PNG24+tRNS", false, ImageFormat::Png, true, true},  // blue as the transparent colour
        {"JPEG", false, ImageFormat::Jpeg, false, false},
        {"GIF", true, ImageFormat::Gif, false, true},  // a transparent colour is no alpha
        {"BMP3", false, ImageFormat::Bmp, false, true},
        {"BMP", true, ImageFormat::Bmp, true, true},  // 32 bits with an alpha mask
        {"TIFF", false, ImageFormat::Tiff, false, true},
        {"TIFF", true, ImageFormat::Tiff, true, true},
    };
    testfs::TempFolder dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.magick) + (c.withAlpha ? " with alpha" : ""));
        const Bytes bytes = std::string(c.magick) == "PNG24+tRNS"
                                ? WithColourKey(Encode("PNG24", 8, 4, Picture))
                                : Encode(c.magick, 8, 4, Picture, c.withAlpha);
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
        if (c.withAlpha && c.format != ImageFormat::Jpeg) {
            // The see-through pixel keeps its alpha for painting on paper, GIF included.
            EXPECT_EQ(image.Pixel(7, 3)[3], 0);
            EXPECT_EQ(image.Pixel(6, 3)[3], 255);
        }
        // The same through the converter, from memory and from a file.
        CLabelImageFacade fromMemory, fromFile;
        EXPECT_TRUE(fromMemory.LoadMemory(bytes.data(), static_cast<int>(bytes.size())));
        EXPECT_TRUE(fromFile.LoadFile(WriteFile(dir, "picture", bytes).c_str()));
        EXPECT_EQ(fromFile.GetWidth(), 8);
        EXPECT_EQ(fromFile.GetHeight(), 4);
        EXPECT_EQ(fromFile.GetImage()->Pixels(), fromMemory.GetImage()->Pixels());
    }
}

// A BMP written byte by byte: 24 bits a pixel, or 32 with the fourth byte of every pixel given
// by fourth (x, y); for 32 bits either a plain 40-byte header or a V4 header with bit fields
// and an alpha mask.
enum class BmpKind { Rgb24, Rgb32, BitFields32 };
Bytes Bmp(
    BmpKind kind, int width, int height, const PixelFn& pixel,
    const std::function<uint8_t(int, int)>& fourth = [](int, int) { return 0; }) {
    const int bpp = kind == BmpKind::Rgb24 ? 24 : 32;
    const int rowBytes = (width * bpp / 8 + 3) / 4 * 4;
    const int headerSize = kind == BmpKind::BitFields32 ? 108 : 40;
    const int offset = 14 + headerSize;
    Bytes b(static_cast<size_t>(offset + rowBytes * height), 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, static_cast<uint32_t>(b.size()));
    put32(10, static_cast<uint32_t>(offset));
    put32(14, static_cast<uint32_t>(headerSize));
    put32(18, static_cast<uint32_t>(width));
    put32(22, static_cast<uint32_t>(height));
    b[26] = 1;
    b[28] = static_cast<uint8_t>(bpp);
    put32(34, static_cast<uint32_t>(rowBytes * height));
    if (kind == BmpKind::BitFields32) {
        put32(30, 3);
        put32(54, 0x00FF0000);
        put32(58, 0x0000FF00);
        put32(62, 0x000000FF);
        put32(66, 0xFF000000);
        put32(70, 0x73524742);  // sRGB
    }
    for (int y = 0; y < height; ++y) {
        uint8_t* row = &b[static_cast<size_t>(offset + (height - 1 - y) * rowBytes)];
        for (int x = 0; x < width; ++x) {
            uint8_t rgba[4];
            pixel(x, y, rgba);
            uint8_t* p = row + x * bpp / 8;
            p[0] = rgba[2];
            p[1] = rgba[1];
            p[2] = rgba[0];
            if (bpp == 32) p[3] = fourth(x, y);
        }
    }
    return b;
}

TEST(ImageDecoder, APlain32BitBmpHasNoAlpha) {
    // Black, dark grey, light grey and white: every reduction leaves ink.
    auto picture = [](int x, int y, uint8_t* p) {
        static const uint8_t greys[4] = {0, 90, 170, 255};
        p[0] = p[1] = p[2] = greys[(x + y) % 4];
        p[3] = 255;
    };
    // The raster bytes of each way of printing a picture.
    auto rasters = [](const Bytes& bmp) {
        std::vector<std::string> out;
        for (int method : {-1, 0, 1}) {
            CLabelImageFacade plain, compressed, automatic;
            EXPECT_TRUE(plain.LoadMemory(bmp.data(), static_cast<int>(bmp.size())));
            EXPECT_TRUE(compressed.LoadMemory(bmp.data(), static_cast<int>(bmp.size())));
            EXPECT_TRUE(automatic.LoadMemory(bmp.data(), static_cast<int>(bmp.size())));
            EXPECT_TRUE(plain.ImageToRaster(-11, method, 0, 0));
            EXPECT_TRUE(compressed.ImageToCompressedRaster(-11, method, 0, 0, 255));
            EXPECT_TRUE(automatic.ImageToCompressedRaster(-11, method, 0, 0, -1));
            for (const CLabelImageFacade* i : {&plain, &compressed, &automatic})
                out.push_back(Hex(i->GetData(), i->GetLength()));
        }
        return out;
    };
    const Bytes rgb24 = Bmp(BmpKind::Rgb24, 12, 3, picture);
    CRgbaImage reference;
    ASSERT_TRUE(CImageDecoder::Decode(rgb24.data(), rgb24.size(), reference));
    EXPECT_FALSE(reference.HasAlpha());
    const std::vector<std::string> expected = rasters(rgb24);
    // Ink, not a blank label: the rows after the 10-byte header are not all 00.
    ASSERT_NE(expected[0].substr(30), "00 00 00 00 00 00");
    struct Case {
        const char* name;
        BmpKind kind;
        std::function<uint8_t(int, int)> fourth;
    };
    const std::vector<Case> cases = {
        {"fourth bytes 0", BmpKind::Rgb32, [](int, int) { return 0; }},
        {"fourth bytes 0xFF", BmpKind::Rgb32, [](int, int) { return 0xFF; }},
        {"fourth bytes of every value", BmpKind::Rgb32, [](int x, int y) { return uint8_t(x * 20 + y); }},
        // An alpha mask over nothing but zeros: a writer that left the byte empty.
        {"an alpha mask, every alpha 0", BmpKind::BitFields32, [](int, int) { return 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bmp = Bmp(c.kind, 12, 3, picture, c.fourth);
        CRgbaImage image;
        ASSERT_TRUE(CImageDecoder::Decode(bmp.data(), bmp.size(), image));
        EXPECT_FALSE(image.HasAlpha());
        EXPECT_EQ(image.GetBpp(), 32);
        EXPECT_EQ(image.Pixels(), reference.Pixels());
        EXPECT_EQ(rasters(bmp), expected);
    }
    // With an alpha mask and alpha that says something, alpha counts.
    const Bytes withAlpha =
        Bmp(BmpKind::BitFields32, 12, 3, picture, [](int x, int) { return x < 6 ? 0xFF : 0; });
    CRgbaImage image;
    ASSERT_TRUE(CImageDecoder::Decode(withAlpha.data(), withAlpha.size(), image));
    EXPECT_TRUE(image.HasAlpha());
    EXPECT_EQ(image.Pixel(0, 0)[3], 0xFF);
    EXPECT_EQ(image.Pixel(11, 0)[3], 0);
}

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
            image.magick(c.magick);
            Magick::Blob out;
            image.write(&out);
            const uint8_t* p = static_cast<const uint8_t*>(out.data());
            bytes.assign(p, p + out.length());
        } else if (std::string(c.magick) == "JPEG") {
            Magick::Blob in(bytes.data(), bytes.size());
            Magick::Image image(in);
            image.type(Magick::GrayscaleType);
            Magick::Blob out;
            image.write(&out);
            const uint8_t* p = static_cast<const uint8_t*>(out.data());
            bytes.assign(p, p + out.length());
        }
        CRgbaImage image;
        ASSERT_TRUE(CImageDecoder::Decode(bytes.data(), bytes.size(), image));
        EXPECT_EQ(image.GetBpp() == 1, c.bpp == 1) << image.GetBpp();
    }
}

TEST(ImageDecoder, TruncatedAndHostileDataIsRefused) {
    const Bytes png = Encode("PNG24", 64, 64, [](int x, int y, uint8_t* p) {
        p[0] = static_cast<uint8_t>(x * 4);
        p[1] = static_cast<uint8_t>(y * 4);
        p[2] = static_cast<uint8_t>(x ^ y);
        p[3] = 255;
    });
    const Bytes bmp = Encode("BMP3", 64, 64, Solid(0, 0, 0));
    const Bytes jpeg = Encode("JPEG", 64, 64, Solid(10, 20, 30));
    const Bytes gif = Encode("GIF", 64, 64, Solid(10, 20, 30));
    const Bytes tiff = Encode("TIFF", 64, 64, Solid(10, 20, 30));
    auto cut = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); };
    // A BMP header that claims 100000 x 100000 pixels over a few bytes of data.
    Bytes hugeBmp = bmp;
    for (int i = 0; i < 4; ++i) {
        hugeBmp[18 + i] = static_cast<uint8_t>(100000 >> (8 * i));
        hugeBmp[22 + i] = static_cast<uint8_t>(100000 >> (8 * i));
    }
    // A PNG that claims 20000 x 20000 (past the side limit); its header's checksum fixed.
    Bytes widePng = png;
    for (int at : {16, 20}) {
        widePng[at] = 0;
        widePng[at + 1] = 0;
        widePng[at + 2] = 0x4E;
        widePng[at + 3] = 0x20;
    }
    // The same 16000 x 8000 within the side limit but past the pixel limit.
    Bytes manyPng = widePng;
    manyPng[18] = 0x3E, manyPng[19] = 0x80;  // 16000
    manyPng[22] = 0x1F, manyPng[23] = 0x40;  // 8000
    // Headers that say 0 x 0 over the data of one black pixel, and 0 x 1.
    Bytes nonePng = Encode("PNG24", 1, 1, Solid(0, 0, 0));
    for (int at = 16; at < 24; ++at) nonePng[at] = 0;
    Bytes flatPng = nonePng;
    flatPng[23] = 1;
    auto fixCrc = [](Bytes& b) { PutBe32(b, 29, Crc(b.data() + 12, 17)); };
    fixCrc(widePng);
    fixCrc(manyPng);
    fixCrc(nonePng);
    fixCrc(flatPng);
    const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>";
    const std::string mvg = "viewbox 0 0 10 10\nimage over 0,0 10,10 '/etc/passwd'\n";
    const std::string ppm = "P6\n1 1\n255\n\x01\x02\x03";
    Bytes bmpHeadedTiff = tiff;  // a TIFF body behind BMP's magic
    bmpHeadedTiff[0] = 'B', bmpHeadedTiff[1] = 'M';

    struct Case {
        const char* name;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"PNG magic only", cut(png, 8)},
        {"PNG cut in its data", cut(png, png.size() / 2)},
        {"PNG without its end", cut(png, png.size() - 12)},
        {"BMP cut", cut(bmp, 30)},
        {"BMP cut in its rows", cut(bmp, bmp.size() / 2)},
        {"JPEG cut", cut(jpeg, jpeg.size() / 2)},
        {"GIF cut", cut(gif, gif.size() / 2)},
        {"TIFF cut", cut(tiff, 16)},
        {"BMP claiming 100000 x 100000", hugeBmp},
        {"PNG claiming 20000 x 20000", widePng},
        {"PNG claiming 128 Mpixel", manyPng},
        {"PNG claiming 0 x 0", nonePng},
        {"PNG claiming 0 x 64", flatPng},
        {"SVG", Bytes(svg.begin(), svg.end())},
        {"MVG naming a file", Bytes(mvg.begin(), mvg.end())},
        {"PPM", Bytes(ppm.begin(), ppm.end())},
        {"a TIFF body behind BMP's magic", bmpHeadedTiff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRgbaImage image;
        EXPECT_FALSE(CImageDecoder::Decode(c.bytes.data(), c.bytes.size(), image));
        EXPECT_FALSE(image.IsValid());
        CLabelImageFacade label;
        EXPECT_FALSE(label.LoadMemory(c.bytes.data(), static_cast<int>(c.bytes.size())));
        EXPECT_FALSE(label.ImageToCompressedRaster(-11, 0, 0, 0, -1));
        EXPECT_EQ(label.GetLength(), 0);
    }
}

TEST(ImageDecoder, OnlyRegularFilesAreRead) {
    testfs::TempFolder dir;
    const Bytes good = Encode("PNG24", 4, 4, Solid(0, 0, 0));
    const std::string goodPath = WriteFile(dir, "good.png", good);
    const std::string fifo = dir.File("fifo.png");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = dir.File("link.png");
    ASSERT_EQ(::symlink(goodPath.c_str(), link.c_str()), 0);
    const std::string large = WriteFile(dir, "large.png", good);
    ASSERT_EQ(::truncate(large.c_str(), CImageDecoder::kMaxFileBytes + 1), 0);
    const std::string limit = WriteFile(dir, "limit.png", good);
    ASSERT_EQ(::truncate(limit.c_str(), CImageDecoder::kMaxFileBytes), 0);
    const std::string empty = WriteFile(dir, "empty.png", {});
    struct Case {
        std::string path;
        bool ok;
    };
    const std::vector<Case> cases = {
        {goodPath, true},    {link, true},  {limit, true},        {dir.File("missing.png"), false},
        {dir.Path(), false}, {fifo, false}, {"/dev/zero", false}, {large, false},
        {empty, false},      {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        CLabelImageFacade image;
        EXPECT_EQ(image.LoadFile(c.path.c_str()), c.ok);
        EXPECT_EQ(image.IsLoaded(), c.ok);
    }
}

}  // namespace
