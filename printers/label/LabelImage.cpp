#include "LabelImage.h"

#include <algorithm>
#include <cstring>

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

}  // namespace

CLabelImage::~CLabelImage() {
    FreeImage();
    FreeQueue();
}

namespace {

// The raster command of a packed picture; nothing when a field does not fit or the result
// would not fit the queue's int length.
bool AppendRaster(CZRKData& queue, const CRgbaImage& image, int x, int y, int level, bool compressed) {
    const int bytesPerRow = (image.GetWidth() + 7) / 8, rows = image.GetHeight();
    if (!FieldFits(x) || !FieldFits(y) || !FieldFits(bytesPerRow) || !FieldFits(rows)) return false;
    std::vector<uint8_t> bits = imageops::Pack(image, level);
    std::vector<uint8_t> encoded;
    if (compressed) imageops::RunLengthEncode(bits.data(), bits.size(), encoded);
    const std::vector<uint8_t>& body = compressed ? encoded : bits;
    if (body.size() > static_cast<size_t>(INT32_MAX - queue.GetLength() - 12)) return false;
    if (compressed)
        queue.Append("LCR\0", 4);
    else
        queue.Append("LD", 2);
    PutField(queue, x);
    PutField(queue, y);
    PutField(queue, bytesPerRow);
    PutField(queue, rows);
    queue.Append(reinterpret_cast<const char*>(body.data()), static_cast<unsigned>(body.size()));
    // The rows are print data: wipe them before the memory goes back.
    std::fill(bits.begin(), bits.end(), 0);
    std::fill(encoded.begin(), encoded.end(), 0);
    return true;
}

void Reduce(CRgbaImage& image, int method) {
    if (image.GetBpp() <= 1 || image.HasAlpha()) return;
    if (method < 0)
        imageops::DecreaseBpp(image);
    else
        imageops::Dither(image, std::min(method, 7));
}

}  // namespace

bool CLabelImage::ImageToRaster(int width, int method, int x, int y) {
    if (!IsLoaded() || !ResampleWidth(width)) return false;
    Reduce(*m_pImage, method);
    return AppendRaster(*EnsureQueue(), *m_pImage, x, y, 255, false);
}

bool CLabelImage::ImageToCompressedRaster(int width, int method, int x, int y, int level) {
    if (!IsLoaded() || !ResampleWidth(width)) return false;
    Reduce(*m_pImage, method);
    if (level == -1) {
        if (m_pImage->HasAlpha()) {
            level = imageops::OptimalThreshold(*m_pImage);
        } else {
            // A picture the threshold cannot process prints nothing rather than a blank label.
            if (!imageops::AdaptiveThreshold(*m_pImage, 64, 0.5)) return false;
            level = 1;
        }
    }
    return AppendRaster(*EnsureQueue(), *m_pImage, x, y, std::clamp(level, 0, 255), true);
}

bool CLabelImage::TextToRaster(int rotation, int x, int y, bool compressed) {
    if (!IsLoaded()) return false;
    Rotate(rotation);
    if (m_pImage->IsGrayScale()) imageops::GrayScale(*m_pImage);
    return AppendRaster(*EnsureQueue(), *m_pImage, x, y, 255, compressed);
}
