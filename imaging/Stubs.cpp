// First cut: every load and conversion fails cleanly until the converter lands.
#include "ImageDecoder.h"
#include "LabelImage.h"
#include "TextImage.h"

// Every decode, load, text and raster entry point here returns failure or nothing, emptying any
// output it is given, so a caller always sees a consistent empty state. Only the text image's
// constructor, destructor and PixelHeight and the ZRK image's FreeImage do real work.
ImageFormat CImageDecoder::Sniff(const uint8_t*, size_t) { return ImageFormat::Unknown; }
bool CImageDecoder::Decode(const uint8_t*, size_t, CRgbaImage& out) {
    // The output is destroyed before failing, so it is invalid afterwards rather than holding a
    // previous picture.
    out.Destroy();
    return false;
}
bool CImageDecoder::ReadFile(const std::string&, std::vector<uint8_t>& out, int64_t) {
    // Clearing first means a caller never reads bytes left from an earlier file.
    out.clear();
    return false;
}

CTextImage::CTextImage(const XStringA& text, const XStringA& face, int points, bool italic, bool bold,
                       bool underline, int codePage)
    : m_strText(text),
      m_strFace(face),
      m_nSize(points),
      m_bItalic(italic),
      m_bBold(bold),
      m_bUnderline(underline),
      m_nCodePage(codePage) {}
CTextImage::~CTextImage() = default;
std::unique_ptr<_TEXT_BITMAP_> CTextImage::CreateBitmap() { return nullptr; }
std::unique_ptr<_TEXT_BITMAP_> CTextImage::CreateBitmapByExtent() { return nullptr; }
// Points to pixels at 96 pixels an inch over 72 points, the +36 rounding to nearest: 11 points
// gives 1056+36=1092, divided by 72 is 15.
int CTextImage::PixelHeight(int points) { return static_cast<int>((points * 96LL + 36) / 72); }

CZRKImage::~CZRKImage() { FreeImage(); }
bool CZRKImage::LoadFile(const XStringA&) { return false; }
bool CZRKImage::LoadMemory(const unsigned char*, int) { return false; }
bool CZRKImage::LoadBitmap(const _TEXT_BITMAP_&) { return false; }
bool CZRKImage::LoadText(const XStringA&, const XStringA&, int, bool, bool, bool, TextWidthRule, int) {
    return false;
}
void CZRKImage::Rotate(int) {}
void CZRKImage::ResampleWidth(int) {}
bool CZRKImage::Resample(int, int) { return false; }
bool CZRKImage::Take(CRgbaImage&&) { return false; }
// Nulling the pointer makes the destructor's later call delete null, which does nothing.
void CZRKImage::FreeImage() {
    delete m_pImage;
    m_pImage = nullptr;
    m_nWidth = m_nHeight = 0;
}

CLabelImage::~CLabelImage() = default;
bool CLabelImage::ImageToRaster(int, int, int, int) { return false; }
bool CLabelImage::ImageToCompressedRaster(int, int, int, int, int) { return false; }
bool CLabelImage::TextToRaster(int, int, int, bool) { return false; }
