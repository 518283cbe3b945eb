#pragma once
// TrueType text drawn black on white into a bitmap of our own, sized as the label printer
// expects: the face found by fontconfig (with fallback faces for characters it lacks),
// rendered by FreeType without grey levels.

#include <cstdint>
#include <memory>
#include <vector>

#include "XString.h"

// 8 bits a pixel, 0 black to 255 white, rows top row first.
struct _TEXT_BITMAP_ {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;

    uint8_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

class CTextImage {
public:
    // text and face are 8-bit text of codePage (the ANSI code page unless said otherwise).
    CTextImage(const XStringA& text, const XStringA& face, int points, bool italic, bool bold, bool underline,
               int codePage = CODE_PAGE_ANSI);
    virtual ~CTextImage();

    // The text within its tight width: the rightmost column with ink + 2. Null for an empty
    // text or a text that cannot be drawn.
    std::unique_ptr<_TEXT_BITMAP_> CreateBitmap();
    // The text within its plain extent: the advance sum (+ its height when italic) by the
    // height + 16.
    std::unique_ptr<_TEXT_BITMAP_> CreateBitmapByExtent();

    // MulDiv(points, 96, 72).
    static int PixelHeight(int points);

private:
    std::unique_ptr<_TEXT_BITMAP_> Render(bool byExtent);

    XStringA m_strText;
    XStringA m_strFace;
    XStringW m_wstrText;
    XStringW m_wstrFace;
    int m_nSize;
    bool m_bItalic;
    bool m_bBold;
    bool m_bUnderline;
    int m_nCodePage;
};
