#pragma once
// Pictures for the printer: decoding (the imaging library's, with its limits), scaling to the
// printer's width, reduction to one bit and the GS v 0 raster commands.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kassix {

// 8-bit grey, 0 black to 255 white, row by row.
struct _GRAY_IMAGE_ {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

// Tallest raster we send.
constexpr int kMaxRasterRows = 16384;
// Rows per GS v 0 command.
constexpr int kRasterBandRows = 256;

// Decodes PNG, JPEG, GIF, BMP, TIFF (found from the content) to grey, transparent parts
// on white paper. A KASSIX result code.
int32_t DecodeImage(const uint8_t* data, size_t length, _GRAY_IMAGE_& out);

// Reads a regular file of at most KASSIX_MAX_IMAGE_FILE_BYTES; anything else (a device, a
// pipe, a folder, a larger file) fails with KASSIX_ERR_FILE without blocking.
int32_t ReadImageFile(const std::string& path, std::vector<uint8_t>& out);

// The raster commands for the picture: width as printBitmap takes it (-1, -2, 0, 1..),
// level 0..100, dither on or off. A KASSIX result code.
int32_t MakeRaster(const _GRAY_IMAGE_& image, int width, int level, bool dither, std::string& out);

}  // namespace kassix
