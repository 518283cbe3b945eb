#pragma once
// What the label command builder includes to turn a picture or a TrueType text into raster
// commands. One object per item, on the stack:
//
//   CLabelImageFacade image;
//   if (!image.LoadMemory(bytes, count)) return false;
//   if (!image.ImageToCompressedRaster(image.GetWidth(), 0, x, y, -1)) return false;
//   write image.GetData(), image.GetLength()

#include "LabelImage.h"

// The type the builder makes; it adds nothing.
using CLabelImageFacade = CLabelImage;
