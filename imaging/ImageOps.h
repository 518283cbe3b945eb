#pragma once
// The steps between a decoded picture and the printer's bits: quarter turns, resampling,
// reduction to black and white, the thresholds, packing into rows and the run-length code.

#include <cstdint>
#include <vector>

#include "RgbaImage.h"

namespace imageops {

// The luminance weights of broadcast television, in integers.
inline int Gray(const uint8_t* p) { return (p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000; }

// quarters of a turn clockwise (0-3). False when the pixels cannot be had.
bool RotateClockwise(CRgbaImage& image, int quarters);
// Box average where a side shrinks, bilinear where it grows. The result counts as a 24-bit
// picture (32 with alpha). False for a size that is not positive or past the limits.
bool Resample(CRgbaImage& image, int width, int height);
// Every pixel its own grey.
void GrayScale(CRgbaImage& image);

// To black and white at mid grey, no error spread; the image becomes 1-bit.
void DecreaseBpp(CRgbaImage& image);
// To black and white by a dithering method (0-7, others clamp); the image becomes 1-bit.
void Dither(CRgbaImage& image, int method);
// Otsu's level over a grey histogram: grey values at or above it are the light class. Of
// equal best levels the middle one is taken (rounded down). A histogram of one value gives mid
// grey.
int OtsuLevel(const uint32_t histogram[256]);
// Otsu's level of the whole picture; a transparent pixel counts as white.
int OptimalThreshold(const CRgbaImage& image);
// Binarises by Otsu levels of square tiles (boxSize) blended with the global level
// (balance: the global level's share), interpolated between the tiles' centres. False when
// there is nothing to threshold or no memory for it.
bool AdaptiveThreshold(CRgbaImage& image, int boxSize, double balance);

// Rows of 1-bit pixels (1 black), the leftmost pixel in the top bit, at level t.
std::vector<uint8_t> Pack(const CRgbaImage& image, int level);
// 0x00 and 0xFF runs as (byte, count) pairs of at most 255; other bytes as they are.
void RunLengthEncode(const uint8_t* data, size_t length, std::vector<uint8_t>& out);

}  // namespace imageops
