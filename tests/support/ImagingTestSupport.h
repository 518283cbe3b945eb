#pragma once
// Pictures for the imaging and label raster tests, made here: our own bitmaps, files of each
// format encoded by GraphicsMagick, and the decoder's samples.

#include <Magick++.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ImageDecoder.h"
#include "TextImage.h"

namespace imaging_test {

using Bytes = std::vector<uint8_t>;
// r, g, b, a of the pixel at (x, y).
using PixelFn = std::function<void(int x, int y, uint8_t* rgba)>;

inline std::string Hex(const char* data, int length) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < length; ++i) {
        const uint8_t b = static_cast<uint8_t>(data[i]);
        s += digits[b >> 4];
        s += digits[b & 15];
        s += ' ';
    }
    if (!s.empty()) s.pop_back();
    return s;
}

// 8-bit grey from a function of the position.
inline _TEXT_BITMAP_ Gray(int width, int height, const std::function<uint8_t(int, int)>& grey) {
    _TEXT_BITMAP_ b;
    b.width = width;
    b.height = height;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) b.pixels.push_back(grey(x, y));
    return b;
}

inline void InitMagick() {
    static bool done = false;
    if (!done) Magick::InitializeMagick(nullptr);
    done = true;
}

// A picture of the format GraphicsMagick names magick ("PNG32", "PNG24", "PNG8", "JPEG",
// "GIF", "BMP", "BMP3", "TIFF"); with alpha the pixels' alpha is kept.
inline Bytes Encode(const std::string& magick, int width, int height, const PixelFn& pixel,
                    bool alpha = false) {
    InitMagick();
    std::vector<uint8_t> raw(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) pixel(x, y, &raw[(static_cast<size_t>(y) * width + x) * 4]);
    Magick::Image image(static_cast<unsigned>(width), static_cast<unsigned>(height), "RGBA",
                        Magick::CharPixel, raw.data());
    image.quiet(true);  // the writers' remarks (a palette's background index) are no errors
    image.matte(alpha);
    image.magick(magick);
    Magick::Blob blob;
    image.write(&blob);
    const uint8_t* p = static_cast<const uint8_t*>(blob.data());
    return Bytes(p, p + blob.length());
}

inline PixelFn Solid(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    return [=](int, int, uint8_t* p) {
        p[0] = r;
        p[1] = g;
        p[2] = b;
        p[3] = a;
    };
}

// The decoder's samples, shared by its tests and the label converter's: each format it takes,
// BMPs written byte by byte, and data it refuses.

// Left half red, right half blue, the bottom row's right pixel see-through.
inline void RedBluePicture(int x, int y, uint8_t* p) {
    p[0] = x < 4 ? 255 : 0;
    p[1] = 0;
    p[2] = x < 4 ? 0 : 255;
    p[3] = (x == 7 && y == 3) ? 0 : 255;
}

inline uint32_t Crc(const uint8_t* data, size_t length) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return crc ^ 0xFFFFFFFF;
}

inline void PutBe32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// An RGB PNG with a tRNS chunk after its header that makes pure blue transparent.
inline Bytes WithColourKey(const Bytes& png) {
    Bytes chunk = {0, 0, 0, 6, 't', 'R', 'N', 'S', 0, 0, 0, 0, 0, 255, 0, 0, 0, 0};
    PutBe32(chunk, 14, Crc(chunk.data() + 4, 10));
    Bytes out;
    out.reserve(png.size() + chunk.size());
    out.insert(out.end(), png.begin(), png.begin() + 33);
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + 33, png.end());
    return out;
}

// RedBluePicture, 8 x 4, in each format the decoder takes.
struct FormatSample {
    const char* magick;
    bool withAlpha;  // written with the alpha of the picture
    ImageFormat format;
    bool alpha;  // what the decoded picture says
    bool exactColours;
};
inline const std::vector<FormatSample>& FormatSamples() {
    static const std::vector<FormatSample> samples = {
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
    return samples;
}
inline std::string SampleName(const FormatSample& s) {
    return std::string(s.magick) + (s.withAlpha ? " with alpha" : "");
}
inline Bytes EncodeSample(const FormatSample& s) {
    return std::string(s.magick) == "PNG24+tRNS" ? WithColourKey(Encode("PNG24", 8, 4, RedBluePicture))
                                                 : Encode(s.magick, 8, 4, RedBluePicture, s.withAlpha);
}

// A BMP written byte by byte: 24 bits a pixel, or 32 with the fourth byte of every pixel given
// by fourth (x, y); for 32 bits either a plain 40-byte header or a V4 header with bit fields
// and an alpha mask.
enum class BmpKind { Rgb24, Rgb32, BitFields32 };
inline Bytes Bmp(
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

// Black, dark grey, light grey and white: every reduction leaves ink.
inline void FourGreys(int x, int y, uint8_t* p) {
    static const uint8_t greys[4] = {0, 90, 170, 255};
    p[0] = p[1] = p[2] = greys[(x + y) % 4];
    p[3] = 255;
}

// 12 x 3 of FourGreys as 32-bit BMPs whose fourth bytes say nothing: each is the same picture as
// Bmp(BmpKind::Rgb24, 12, 3, FourGreys).
struct PlainBmp32 {
    const char* name;
    BmpKind kind;
    std::function<uint8_t(int, int)> fourth;
};
inline std::vector<PlainBmp32> PlainBmp32s() {
    return {
        {"fourth bytes 0", BmpKind::Rgb32, [](int, int) { return 0; }},
        {"fourth bytes 0xFF", BmpKind::Rgb32, [](int, int) { return 0xFF; }},
        {"fourth bytes of every value", BmpKind::Rgb32, [](int x, int y) { return uint8_t(x * 20 + y); }},
        // An alpha mask over nothing but zeros: a writer that left the byte empty.
        {"an alpha mask, every alpha 0", BmpKind::BitFields32, [](int, int) { return 0; }},
    };
}

// Data the decoder refuses: cut pictures, sizes past its limits or of nothing, formats it does
// not take.
struct RefusedSample {
    const char* name;
    Bytes bytes;
};
inline std::vector<RefusedSample> RefusedSamples() {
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

    return {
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
}

}  // namespace imaging_test
