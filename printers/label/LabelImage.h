#pragma once
// A label item's picture turned into the printer's 1-bit raster commands: "LD" (plain rows)
// and "LCR" (rows run-length encoded), appended to the output queue.

#include "ZRKDeviceLanguage.h"
#include "ZRKImage.h"

class CLabelImage : public CLabelEmul, public CZRKImage {
public:
    CLabelImage() = default;

    // Each appends one raster command and returns true, or appends nothing and returns false
    // (no picture, a level that could not be found, a size the 16-bit header fields cannot
    // carry).
    // width: the width to resample to (-11 or the present width keeps it); method: below 0
    // a plain threshold, 0-7 a dithering method (larger values are 7).
    bool ImageToRaster(int width, int method, int x, int y);
    // level 0-255, or -1 for a level found from the picture.
    bool ImageToCompressedRaster(int width, int method, int x, int y, int level);
    bool TextToRaster(int rotation, int x, int y, bool compressed);

    // The header fields are 16 bits.
    static constexpr int kMaxField = 65535;

private:
    // The picture at its present size as one raster command, made row by row; level -1 is
    // the automatic level. reduce: pictures of more than 1 bit without alpha are reduced by
    // the method first.
    bool Convert(int method, int x, int y, int level, bool compressed, bool reduce);
};
