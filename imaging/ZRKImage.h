#pragma once
// A label item's picture: loaded once from a file, from bytes or from TrueType text, then
// turned and resized before it is converted.

#include <cstdint>
#include <memory>

#include "RgbaImage.h"
#include "TextImage.h"
#include "XString.h"

// How LoadText sizes the bitmap: the tight width (the rightmost ink) or the text's extent.
enum class TextWidthRule { Tight, Extent };

class CZRKImage {
public:
    CZRKImage() = default;
    CZRKImage(const CZRKImage&) = delete;
    CZRKImage& operator=(const CZRKImage&) = delete;
    virtual ~CZRKImage() = default;

    // The path is used as given (the file system's bytes). False when it is no regular file of
    // at most CImageDecoder::kMaxFileBytes or does not decode.
    bool LoadFile(const XStringA& path);
    bool LoadMemory(const unsigned char* bytes, int count);
    bool LoadBitmap(const _TEXT_BITMAP_& bitmap);
    // text and face in codePage (the ANSI code page unless said otherwise). An empty text
    // gives false.
    bool LoadText(const XStringA& text, const XStringA& face, int points, bool bold, bool italic,
                  bool underline, TextWidthRule rule, int codePage = CODE_PAGE_ANSI);

    // 1, 2, 3: a quarter, a half and three quarters of a turn clockwise; other codes nothing.
    void Rotate(int code);
    // To width w, the height in proportion (truncated); -11 keeps the present width. False
    // for a width that is not positive or a size past the decoding limits.
    bool ResampleWidth(int width);
    // To exactly width x height; false for a size that is not positive or too large. The new
    // size counts at once; the pixels are made when the picture is converted, row by row, so
    // that a large result never stands in memory whole.
    bool Resample(int width, int height);

    bool IsLoaded() const { return m_pImage != nullptr && m_pImage->IsValid(); }
    int GetWidth() const { return m_nWidth; }
    int GetHeight() const { return m_nHeight; }
    // The picture at its present size (a resampling asked for is made now). Null when none
    // is loaded or the resampled picture cannot be had.
    const CRgbaImage* GetImage();

protected:
    bool Take(CRgbaImage&& image);
    void FreeImage();
    // Makes the resampling asked for; false when its pixels cannot be had.
    bool MakeResampled();

    int m_nWidth = 0;
    int m_nHeight = 0;
    // The loaded picture; while m_bResampled is set it still has its loaded size and
    // m_nWidth x m_nHeight is the size it is to be converted at.
    std::unique_ptr<CRgbaImage> m_pImage;
    bool m_bResampled = false;
};
