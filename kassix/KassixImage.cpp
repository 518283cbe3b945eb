/*
 * Turns picture bytes into GS v 0 raster commands in steps that callers run in order. DecodeImage
 * makes an 8-bit grey image with transparency laid over white paper. MakeRaster scales that image
 * to the printer width with Resample and reduces it to one bit per dot, either by a threshold or
 * by error diffusion. PutBand then cuts the bit rows into commands of at most kRasterBandRows
 * rows. ReadImageFile only fetches the file bytes that DecodeImage takes.
 */
#include "KassixImage.h"

#include "kassix.h"

#include "ImageDecoder.h"

#include <algorithm>

#pragma GCC visibility push(hidden)

namespace kassix {

int32_t DecodeImage(const uint8_t* data, size_t length, _GRAY_IMAGE_& out) {
    // Reset first, so every failure below leaves out empty rather than holding an earlier picture.
    out = _GRAY_IMAGE_{};
    if (!data || length == 0) return KASSIX_ERR_IMAGE;
    CRgbaImage image;
    if (!CImageDecoder::Decode(data, length, image)) return KASSIX_ERR_IMAGE;
    out.width = image.GetWidth();
    out.height = image.GetHeight();
    out.pixels.resize(static_cast<size_t>(out.width) * out.height);
    // Paper shows through wherever the picture is transparent, a GIF's transparent colour
    // included.
    const uint8_t* p = image.Pixels().data();
    for (size_t i = 0; i < out.pixels.size(); ++i, p += 4) {
        // Integer luma with weights that sum to 1000, so pure white (255,255,255) gives exactly
        // 255.
        unsigned luma = (299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u;
        unsigned alpha = p[3];
        // Blends over white: alpha 255 keeps the luma and alpha 0 gives 255; luma 0 at alpha 128
        // gives (0 + 255*127)/255 = 127.
        out.pixels[i] = static_cast<uint8_t>((luma * alpha + 255u * (255u - alpha)) / 255u);
    }
    return KASSIX_SUCCESS;
}

int32_t ReadImageFile(const std::string& path, std::vector<uint8_t>& out) {
    return CImageDecoder::ReadFile(path, out, KASSIX_MAX_IMAGE_FILE_BYTES) ? KASSIX_SUCCESS : KASSIX_ERR_FILE;
}

namespace {

// Area average when shrinking, nearest pixel when growing.
_GRAY_IMAGE_ Resample(const _GRAY_IMAGE_& in, int width, int height) {
    if (width == in.width && height == in.height) return in;
    _GRAY_IMAGE_ out;
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        int y0 = static_cast<int>(int64_t(y) * in.height / height);
        int y1 = static_cast<int>(int64_t(y + 1) * in.height / height);
        if (y1 <= y0) y1 = y0 + 1;
        for (int x = 0; x < width; ++x) {
            // Each output pixel covers source columns x0 to x1-1; shrinking 4 columns to 2, x=1
            // covers columns 2 and 3 and averages them.
            int x0 = static_cast<int>(int64_t(x) * in.width / width);
            int x1 = static_cast<int>(int64_t(x + 1) * in.width / width);
            // Growing leaves an empty span (2 columns to 4: x=1 gives 0..0), so the span is
            // widened to the one source pixel x0.
            if (x1 <= x0) x1 = x0 + 1;
            uint64_t sum = 0;
            for (int sy = y0; sy < y1; ++sy)
                for (int sx = x0; sx < x1; ++sx) sum += in.pixels[size_t(sy) * in.width + sx];
            out.pixels[size_t(y) * width + x] =
                static_cast<uint8_t>(sum / (uint64_t(y1 - y0) * uint64_t(x1 - x0)));
        }
    }
    return out;
}

void PutBand(std::string& out, const std::vector<uint8_t>& bits, int bytesPerRow, int firstRow, int rows) {
    out += '\x1D';
    out += 'v';
    out += '0';
    out += '\0';
    // Width in bytes and row count follow as little-endian 16-bit pairs.
    out += static_cast<char>(bytesPerRow & 0xFF);
    out += static_cast<char>(bytesPerRow >> 8);
    out += static_cast<char>(rows & 0xFF);
    out += static_cast<char>(rows >> 8);
    out.append(reinterpret_cast<const char*>(bits.data()) + size_t(firstRow) * bytesPerRow,
               size_t(rows) * bytesPerRow);
}

}  // namespace

int32_t MakeRaster(const _GRAY_IMAGE_& image, int width, int level, bool dither, std::string& out) {
    out.clear();
    if (image.width <= 0 || image.height <= 0) return KASSIX_ERR_IMAGE;
    if (level < 0 || level > 100 || width < -2) return KASSIX_ERR_ARG;
    // -1 asks for the full printer width, 0 and -2 keep the picture's own width, and a positive
    // value is used as given; all are capped at KASSIX_PRINTER_WIDTH_DOTS.
    int target = width == -1 ? KASSIX_PRINTER_WIDTH_DOTS : width > 0 ? width : image.width;
    if (target > KASSIX_PRINTER_WIDTH_DOTS) target = KASSIX_PRINTER_WIDTH_DOTS;
    // Height is scaled in proportion and rounded: a 400 by 300 picture at 200 dots gives (300*200
    // + 200)/400 = 150 rows.
    int64_t rows = (int64_t(image.height) * target + image.width / 2) / image.width;
    if (rows < 1) rows = 1;
    if (rows > kMaxRasterRows) return KASSIX_ERR_IMAGE;
    _GRAY_IMAGE_ scaled = Resample(image, target, static_cast<int>(rows));

    // Level 0 counts as 100. Grey below the threshold prints black, so level 50 gives 64 and only
    // darker pixels print.
    int threshold = 128 * (level == 0 ? 100 : level) / 100;
    int bytesPerRow = (scaled.width + 7) / 8;
    std::vector<uint8_t> bits(size_t(bytesPerRow) * scaled.height, 0);
    if (dither) {
        // Floyd-Steinberg: the rounding error of each pixel is spread over its neighbours.
        std::vector<int> row(scaled.width + 2, 0), next(scaled.width + 2, 0);
        for (int y = 0; y < scaled.height; ++y) {
            std::fill(next.begin(), next.end(), 0);
            for (int x = 0; x < scaled.width; ++x) {
                int v = scaled.pixels[size_t(y) * scaled.width + x] + row[x + 1];
                bool black = v < threshold;
                int err = v - (black ? 0 : 255);
                // Bits run most significant first: x=9 sets 0x40 in byte 1 of its row.
                if (black) bits[size_t(y) * bytesPerRow + x / 8] |= uint8_t(0x80 >> (x % 8));
                row[x + 2] += err * 7 / 16;
                next[x] += err * 3 / 16;
                next[x + 1] += err * 5 / 16;
                next[x + 2] += err / 16;
            }
            // The error collected for the next row becomes the current one; next is cleared at the
            // top of each row.
            row.swap(next);
        }
    } else {
        for (int y = 0; y < scaled.height; ++y)
            for (int x = 0; x < scaled.width; ++x)
                if (scaled.pixels[size_t(y) * scaled.width + x] < threshold)
                    bits[size_t(y) * bytesPerRow + x / 8] |= uint8_t(0x80 >> (x % 8));
    }
    // Bands keep each command's row count within 16 bits; 600 rows give bands of 256, 256 and 88.
    for (int y = 0; y < scaled.height; y += kRasterBandRows) {
        int band = scaled.height - y < kRasterBandRows ? scaled.height - y : kRasterBandRows;
        PutBand(out, bits, bytesPerRow, y, band);
    }
    return KASSIX_SUCCESS;
}

}  // namespace kassix

#pragma GCC visibility pop
