#pragma once
// The picture every imaging step works on: 8 bits a channel in the order red, green, blue,
// alpha, rows top row first, no padding. It remembers whether its source carried an alpha
// channel (only then does alpha decide what is paper) and how many bits a pixel its source
// had (a 1-bit source is not reduced again).

#include <cstddef>
#include <cstdint>
#include <vector>

class CRgbaImage {
public:
    CRgbaImage() = default;

    // False (and an empty image) when the size is not positive or the pixels cannot be had.
    // New pixels are opaque white.
    bool Create(int width, int height);
    void Destroy();

    bool IsValid() const { return m_nWidth > 0 && m_nHeight > 0; }
    int GetWidth() const { return m_nWidth; }
    int GetHeight() const { return m_nHeight; }

    bool HasAlpha() const { return m_bAlpha; }
    void SetAlpha(bool alpha) { m_bAlpha = alpha; }
    // Bits a pixel of the source (1, 4, 8, 24, 32 ...); 24 for a picture made here.
    int GetBpp() const { return m_nBpp; }
    void SetBpp(int bpp) { m_nBpp = bpp; }

    uint8_t* Row(int y) { return m_pixels.data() + static_cast<size_t>(y) * m_nWidth * 4; }
    const uint8_t* Row(int y) const { return m_pixels.data() + static_cast<size_t>(y) * m_nWidth * 4; }
    uint8_t* Pixel(int x, int y) { return Row(y) + static_cast<size_t>(x) * 4; }
    const uint8_t* Pixel(int x, int y) const { return Row(y) + static_cast<size_t>(x) * 4; }
    std::vector<uint8_t>& Pixels() { return m_pixels; }
    const std::vector<uint8_t>& Pixels() const { return m_pixels; }

    // True when every pixel has equal red, green and blue.
    bool IsGrayScale() const;

private:
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nBpp = 24;
    bool m_bAlpha = false;
    std::vector<uint8_t> m_pixels;
};
