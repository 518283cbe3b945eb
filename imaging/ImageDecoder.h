#pragma once
// The one decoding step for pictures from outside (label printing and the receipt stand-in):
// the bytes are read by us, their first bytes must be one of the formats we accept, and
// GraphicsMagick decodes them from memory, told that format and held to resource limits, so
// that a hostile picture cannot take the machine's memory or disk.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "RgbaImage.h"

enum class ImageFormat { Unknown, Png, Jpeg, Gif, Bmp, Tiff };

class CImageDecoder {
public:
    // Largest picture decoded, per side and in all; a resampled picture may be wider or
    // taller, up to what a raster header can carry, but not larger.
    static constexpr int kMaxSide = 16384;
    static constexpr int64_t kMaxPixels = 64LL * 1024 * 1024;
    // Largest picture file read.
    static constexpr int64_t kMaxFileBytes = 16LL * 1024 * 1024;

    // The format named by the first bytes; Unknown for anything else.
    static ImageFormat Sniff(const uint8_t* data, size_t length);

    // Decodes into out (emptied first). False for an unknown format, a picture past the
    // limits, or data that does not decode in full.
    static bool Decode(const uint8_t* data, size_t length, CRgbaImage& out);

    // Reads a regular file of 1 to maxBytes bytes. A device, a pipe, a folder, an empty or a
    // larger file gives false without blocking.
    static bool ReadFile(const std::string& path, std::vector<uint8_t>& out,
                         int64_t maxBytes = kMaxFileBytes);
};
