#include "LabelImage.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "ImageOps.h"

namespace {

// Each field goes out as the remainder of the value by 256, then the quotient, each cut to
// 8 bits: little-endian for 0-65535, and what the printer has always been sent for a
// negative position (-1 as FF 00). Past +-65535 the quotient no longer fits a byte.
bool FieldFits(int value) { return value >= -CLabelImage::kMaxField && value <= CLabelImage::kMaxField; }

void PutField(CZRKData& queue, int value) {
    const char bytes[2] = {static_cast<char>(static_cast<uint8_t>(value % 256)),
                           static_cast<char>(static_cast<uint8_t>(value / 256))};
    queue.Append(bytes, 2);
}

// Wipes print data before its memory goes back.
void Wipe(std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) std::memset(bytes.data(), 0, bytes.size());
}

// The raster command of a picture whose rows marks gives, one at a time from the top
// (marks(y, black) sets black[x] to 1 where pixel x of row y is black). Nothing when a field
// does not fit, the memory cannot be had or the result would not fit the queue's int length.
template <class Marks>
bool AppendRaster(CZRKData& queue, int width, int height, int x, int y, bool compressed, Marks&& marks) {
    const int bytesPerRow = (width + 7) / 8;
    if (!FieldFits(x) || !FieldFits(y) || !FieldFits(bytesPerRow) || !FieldFits(height)) return false;
    std::vector<uint8_t> black, row, body;
    bool built = false;
    try {
        black.resize(static_cast<size_t>(width));
        if (compressed) {
            row.resize(static_cast<size_t>(bytesPerRow));
            imageops::RunLengthSink sink(body);
            for (int r = 0; r < height; ++r) {
                marks(r, black.data());
                imageops::PackRow(black.data(), width, row.data());
                sink.Put(row.data(), row.size());
            }
            sink.Finish();
        } else {
            body.resize(static_cast<size_t>(bytesPerRow) * height);
            for (int r = 0; r < height; ++r) {
                marks(r, black.data());
                imageops::PackRow(black.data(), width, &body[static_cast<size_t>(bytesPerRow) * r]);
            }
        }
        built = body.size() <= static_cast<size_t>(INT32_MAX - queue.GetLength() - 12);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    if (built) {
        if (compressed)
            queue.Append("LCR\0", 4);
        else
            queue.Append("LD", 2);
        PutField(queue, x);
        PutField(queue, y);
        PutField(queue, bytesPerRow);
        PutField(queue, height);
        queue.Append(reinterpret_cast<const char*>(body.data()), static_cast<unsigned>(body.size()));
    }
    Wipe(row);
    Wipe(body);
    return built;
}

}  // namespace

bool CLabelImage::Convert(int method, int x, int y, int level, bool compressed, bool reduce) {
    const CRgbaImage& source = *m_pImage;
    const int width = m_nWidth, height = m_nHeight;
    if (!FieldFits(x) || !FieldFits(y) || !FieldFits((width + 7) / 8) || !FieldFits(height)) return false;
    const bool alpha = source.HasAlpha();
    // A resampled picture counts as 24 bits (32 with alpha), whatever its source had.
    const int bpp = m_bResampled ? (alpha ? 32 : 24) : source.GetBpp();
    imageops::RowSource rows;
    if (!rows.Init(source, width, height, m_bResampled, alpha)) return false;
    CZRKData& queue = *EnsureQueue();

    if (reduce && !alpha && bpp > 1) {
        // In grey, a row at a time. The picture is then black and white: the automatic level
        // (the adaptive threshold over two greys) and every level from 1 up keep each pixel as
        // it is, and level 0 makes every pixel white.
        imageops::Reducer reducer;
        std::vector<uint8_t> grey;
        try {
            grey.resize(static_cast<size_t>(width));
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (!reducer.Init(width, method)) return false;
        const bool blank = level != -1 && level <= 0;
        return AppendRaster(queue, width, height, x, y, compressed, [&](int, uint8_t* black) {
            rows.NextGrey(grey.data());
            reducer.Row(grey.data(), black);
            if (blank) std::memset(black, 0, static_cast<size_t>(width));
        });
    }

    if (level == -1 && alpha) {
        // Otsu's level of the whole picture's greys, a transparent pixel counted as white:
        // the rows are made twice, once for the level and once to pack them, which costs less
        // than the memory a key for every pixel would take. Four histograms, one for every
        // fourth pixel, so that the counts of a run of equal greys do not wait on each other.
        uint32_t counts[4][256] = {};
        std::vector<uint8_t> grey;
        try {
            grey.resize(static_cast<size_t>(width));
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (int r = 0; r < height; ++r) {
            rows.Next();
            const uint8_t *red = rows.Plane(0), *green = rows.Plane(1), *blue = rows.Plane(2),
                          *a = rows.Plane(3);
            uint8_t* g = grey.data();
            for (int i = 0; i < width; ++i) {
                const unsigned clear = a[i] == 0;
                g[i] = static_cast<uint8_t>(imageops::Gray(red[i], green[i], blue[i]) | (0u - clear));
            }
            for (int i = 0; i < width; ++i) ++counts[i & 3][grey[i]];
        }
        uint32_t histogram[256];
        for (int v = 0; v < 256; ++v)
            histogram[v] = counts[0][v] + counts[1][v] + counts[2][v] + counts[3][v];
        level = imageops::OtsuLevel(histogram);
        if (!rows.Init(source, width, height, m_bResampled, alpha)) return false;
    } else if (level == -1) {
        // A two-colour picture at its own size: the adaptive threshold of its greys, which
        // needs them all.
        std::unique_ptr<uint8_t[]> plane(new (std::nothrow) uint8_t[static_cast<size_t>(width) * height]);
        if (!plane) return false;
        for (int r = 0; r < height; ++r) rows.NextGrey(plane.get() + static_cast<size_t>(r) * width);
        // A picture the threshold cannot process prints nothing rather than a blank label.
        if (!imageops::AdaptiveThreshold(plane.get(), width, height, 64, 0.5)) return false;
        return AppendRaster(queue, width, height, x, y, compressed, [&](int r, uint8_t* black) {
            const uint8_t* keys = plane.get() + static_cast<size_t>(r) * width;
            for (int i = 0; i < width; ++i) black[i] = keys[i] == 0;
        });
    }

    // Packed as it is, by each pixel's key.
    const int keyLevel = imageops::KeyLevel(std::clamp(level, 0, 255), alpha);
    return AppendRaster(queue, width, height, x, y, compressed, [&](int, uint8_t* black) {
        rows.Next();
        const uint8_t *red = rows.Plane(0), *green = rows.Plane(1), *blue = rows.Plane(2);
        const uint8_t* a = alpha ? rows.Plane(3) : red;
        for (int i = 0; i < width; ++i)
            black[i] = imageops::PackKey(red[i], green[i], blue[i], a[i], alpha) < keyLevel;
    });
}

bool CLabelImage::ImageToRaster(int width, int method, int x, int y) {
    if (!IsLoaded() || !ResampleWidth(width)) return false;
    return Convert(method, x, y, 255, false, true);
}

bool CLabelImage::ImageToCompressedRaster(int width, int method, int x, int y, int level) {
    if (!IsLoaded() || !ResampleWidth(width)) return false;
    return Convert(method, x, y, level, true, true);
}

bool CLabelImage::TextToRaster(int rotation, int x, int y, bool compressed) {
    if (!IsLoaded()) return false;
    Rotate(rotation);
    // Packed at level 255 by the smallest of red, green and blue: a grey picture packs the same
    // whether or not its pixels are first made grey, so they are not.
    return Convert(-1, x, y, 255, compressed, false);
}
