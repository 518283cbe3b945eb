/*
 * Holds one decoded RGBA picture together with the size it is to be used at. Every loader frees
 * the old picture first and ends in Take, so a failed load leaves nothing loaded. Text goes
 * through CTextImage and then LoadBitmap, and files go through LoadFile and then LoadMemory.
 * Resample only records a new size and sets m_bResampled; MakeResampled builds those pixels on
 * demand, before GetImage hands the picture out or Rotate turns it.
 */
#include "ZRKImage.h"

#include <cmath>
#include <new>

#include "ImageDecoder.h"
#include "ImageOps.h"

void CZRKImage::FreeImage() {
    m_pImage.reset();
    m_nWidth = m_nHeight = 0;
    m_bResampled = false;
}

// With nothing pending there is nothing to do. On failure the flag stays set, so the picture keeps
// its loaded pixels and a later call tries again.
bool CZRKImage::MakeResampled() {
    if (!m_bResampled) return true;
    if (!imageops::Resample(*m_pImage, m_nWidth, m_nHeight)) return false;
    m_bResampled = false;
    return true;
}

const CRgbaImage* CZRKImage::GetImage() {
    if (!IsLoaded() || !MakeResampled()) return nullptr;
    return m_pImage.get();
}

bool CZRKImage::Take(CRgbaImage&& image) {
    FreeImage();
    if (!image.IsValid()) return false;
    // With nothrow new, a failed allocation becomes a false return instead of an exception.
    m_pImage.reset(new (std::nothrow) CRgbaImage(std::move(image)));
    if (!m_pImage) return false;
    m_nWidth = m_pImage->GetWidth();
    m_nHeight = m_pImage->GetHeight();
    return true;
}

bool CZRKImage::LoadFile(const XStringA& path) {
    std::vector<uint8_t> bytes;
    if (!CImageDecoder::ReadFile(std::string(path.GetString(), static_cast<size_t>(path.GetLength())), bytes))
        return false;
    return LoadMemory(bytes.data(), static_cast<int>(bytes.size()));
}

bool CZRKImage::LoadMemory(const unsigned char* bytes, int count) {
    FreeImage();
    if (!bytes || count <= 0) return false;
    CRgbaImage image;
    if (!CImageDecoder::Decode(bytes, static_cast<size_t>(count), image)) return false;
    return Take(std::move(image));
}

bool CZRKImage::LoadBitmap(const _TEXT_BITMAP_& bitmap) {
    FreeImage();
    if (bitmap.width <= 0 || bitmap.height <= 0 ||
        bitmap.pixels.size() != static_cast<size_t>(bitmap.width) * bitmap.height)
        return false;
    CRgbaImage image;
    if (!image.Create(bitmap.width, bitmap.height)) return false;
    uint8_t* p = image.Pixels().data();
    for (uint8_t v : bitmap.pixels) {
        // The pixel count was checked against width x height above, so the loop fills the image
        // exactly. Only red, green and blue get the grey value; the fourth byte keeps what Create
        // gave it.
        p[0] = p[1] = p[2] = v;
        p += 4;
    }
    return Take(std::move(image));
}

bool CZRKImage::LoadText(const XStringA& text, const XStringA& face, int points, bool bold, bool italic,
                         bool underline, TextWidthRule rule, int codePage) {
    FreeImage();
    if (text.IsEmpty()) return false;
    CTextImage renderer(text, face, points, italic, bold, underline, codePage);
    std::unique_ptr<_TEXT_BITMAP_> bitmap =
        rule == TextWidthRule::Extent ? renderer.CreateBitmapByExtent() : renderer.CreateBitmap();
    return bitmap && LoadBitmap(*bitmap);
}

void CZRKImage::Rotate(int code) {
    if (!IsLoaded() || code < 1 || code > 3 || !MakeResampled()) return;
    if (imageops::RotateClockwise(*m_pImage, code)) {
        m_nWidth = m_pImage->GetWidth();
        m_nHeight = m_pImage->GetHeight();
    }
}

bool CZRKImage::ResampleWidth(int width) {
    if (!IsLoaded()) return false;
    // -11 gives a factor of 1, so the new width equals the old and the early true below follows. A
    // 200x100 picture asked for width 50 gets a factor of 0.25 and becomes 50x25.
    if (width == -11) width = m_nWidth;
    if (width <= 0) return false;
    const double factor = static_cast<double>(width) / m_nWidth;
    const double newWidth = std::trunc(m_nWidth * factor), newHeight = std::trunc(m_nHeight * factor);
    if (newWidth == m_nWidth) return true;
    // A 1000x1 picture asked for width 1 gets a height of 0.001, truncated to 0, so it fails. The
    // 1e9 bound keeps both doubles within int before the casts.
    if (newWidth < 1 || newHeight < 1 || newWidth > 1e9 || newHeight > 1e9) return false;
    return Resample(static_cast<int>(newWidth), static_cast<int>(newHeight));
}

bool CZRKImage::Resample(int width, int height) {
    // A second size is taken from the first one's pixels, as two resamplings one after the
    // other would.
    if (!IsLoaded() || !imageops::ResampleSizeAllowed(width, height) || !MakeResampled() ||
        !imageops::ResampleAllowed(*m_pImage, width, height))
        return false;
    m_nWidth = width;
    m_nHeight = height;
    m_bResampled = true;
    return true;
}
