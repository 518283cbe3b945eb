#pragma once
// Pictures for the imaging and label raster tests, made here: our own bitmaps, and files of
// each format encoded by GraphicsMagick.

#include <Magick++.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

}  // namespace imaging_test
