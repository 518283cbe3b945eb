#pragma once
// The steps between a decoded picture and the printer's bits: quarter turns, resampling,
// reduction to black and white, the thresholds, packing into rows and the run-length code.
//
// A label picture is converted row by row (RowSource, Reducer, PackRow, RunLengthSink), so
// that a picture made large costs a few rows of memory, not a copy of itself at each step;
// the whole-picture functions below run the same row steps.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "RgbaImage.h"

namespace imageops {

// The luminance weights of broadcast television, in integers.
inline int Gray(const uint8_t* p) { return (p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000; }
// The same of three values; the division by 1000 as a multiplication that gives the same
// quotient for every sum up to 255,000 (a division by 8, then one by 125).
inline int Gray(unsigned r, unsigned g, unsigned b) {
    return static_cast<int>((((r * 299 + g * 587 + b * 114) >> 3) * 33555u) >> 22);
}

// quarters of a turn clockwise (0-3). False when the pixels cannot be had.
bool RotateClockwise(CRgbaImage& image, int quarters);
// Whether Resample takes the size: positive, rows and bytes a row that a raster command's
// 16-bit fields carry, and no more pixels than a decoded picture may have.
bool ResampleSizeAllowed(int width, int height);
// ResampleSizeAllowed, and the new width by the picture's height (the rows taken across before
// they are taken down) within the same pixel bound.
bool ResampleAllowed(const CRgbaImage& image, int width, int height);
// Box average where a side shrinks, bilinear where it grows. The result counts as a 24-bit
// picture (32 with alpha). False for a size ResampleAllowed refuses, or no memory.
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
// The same over a plane of greys, which become 0 and 255.
bool AdaptiveThreshold(uint8_t* grey, int width, int height, int boxSize, double balance);

// Rows of 1-bit pixels (1 black), the leftmost pixel in the top bit, at level t.
std::vector<uint8_t> Pack(const CRgbaImage& image, int level);
// 0x00 and 0xFF runs as (byte, count) pairs of at most 255; other bytes as they are.
void RunLengthEncode(const uint8_t* data, size_t length, std::vector<uint8_t>& out);

// What a pixel packs by: it is white at level t when its key is at least the key level of t.
// Without alpha the key is the smallest of red, green and blue and the key level t itself;
// with alpha a transparent pixel has the key 255, any other the smallest of its colours, and
// the key level is t but at least 1 (an opaque pixel with a colour of 0 is never paper).
inline uint8_t PackKey(uint8_t r, uint8_t g, uint8_t b, uint8_t a, bool alpha) {
    const unsigned low = std::min(std::min(r, g), b);
    const unsigned clear = alpha & (a == 0);
    return static_cast<uint8_t>(low | (0u - clear));
}
inline int KeyLevel(int level, bool alpha) { return alpha && level < 1 ? 1 : level; }

// The rows of a picture, or of the picture resampled to a new size (with Resample's
// arithmetic), one at a time from the top, each as planes of red, green, blue and alpha.
class RowSource {
public:
    // resample false: the picture's own rows (width and height must be its own). alpha:
    // whether the alpha plane is wanted. False when there is no memory for the rows.
    bool Init(const CRgbaImage& image, int width, int height, bool resample, bool alpha);
    int Width() const { return m_nWidth; }
    int Height() const { return m_nHeight; }
    // Makes the next row (Height() rows in all), as planes.
    void Next();
    const uint8_t* Plane(int channel) const { return m_out.data() + static_cast<size_t>(channel) * m_nWidth; }
    // Makes the next row as its grey only, into out (Width() bytes); the planes stay as they were.
    void NextGrey(uint8_t* out);

private:
    struct Tap {
        int first, last;  // shrink: [first, last); grow: first and last = first + 1 (clamped)
        float weight;
    };
    static std::vector<Tap> Taps(int from, int to);
    // Source row sy across to the new width, in 8.8 fixed point.
    void Across(int sy, uint16_t* planes[4]);
    const float* AcrossRow(int sy, int otherNeeded);
    void Make(uint8_t* grey);
    template <class Channel>
    void Emit(uint8_t* grey, Channel&& channel);

    const CRgbaImage* m_pImage = nullptr;
    int m_nWidth = 0, m_nHeight = 0, m_nChannels = 3, m_nRow = 0;
    bool m_bResample = false, m_bShrinkX = false, m_bShrinkY = false;
    std::vector<Tap> m_tx, m_ty;
    // A source row across; when the picture grows, the two source rows a new row lies
    // between, and when it shrinks the sums of the rows of one span.
    std::vector<uint16_t> m_across;
    std::vector<float> m_between[2];
    int m_acrossRow[2] = {-1, -1};
    std::vector<uint32_t> m_sums;
    std::vector<uint8_t> m_out;  // the row made, a plane of each channel after the other
};

// Black and white from grey, a row at a time: a plain threshold (method below 0) or a dithering
// method (0-7, larger values are 7), with Dither's arithmetic.
class Reducer {
public:
    // False when there is no memory for the rows the method carries its error in.
    bool Init(int width, int method);
    // black[x] becomes 1 where the pixel is black, else 0. Rows in order from the top.
    void Row(const uint8_t* grey, uint8_t* black);

private:
    int m_nWidth = 0, m_nMethod = -1, m_nRow = 0;
    std::vector<int> m_levels;        // ordered: the threshold of each cell
    std::vector<int32_t> m_error[4];  // diffusion: the error owed to the next rows
};

// One row of 0/1 marks (1 black) into bytes, the leftmost pixel in the top bit.
void PackRow(const uint8_t* black, int width, uint8_t* bytes);

// RunLengthEncode over bytes given piece by piece, as if they came at once.
class RunLengthSink {
public:
    explicit RunLengthSink(std::vector<uint8_t>& out) : m_out(out) {}
    void Put(const uint8_t* data, size_t length);
    // Writes the run still open; call once after the last bytes.
    void Finish();

private:
    std::vector<uint8_t>& m_out;
    int m_runByte = -1;
    int m_runLength = 0;
};

}  // namespace imageops
