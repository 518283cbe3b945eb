/*
 * Creates, resets and checks the RGBA picture; Create calls Destroy first, so a refused or failed
 * Create leaves an empty, invalid image with default depth and no alpha.
 */
#include "RgbaImage.h"

#include <new>
#include <stdexcept>

bool CRgbaImage::Create(int width, int height) {
    Destroy();
    if (width <= 0 || height <= 0) return false;
    try {
        // Sizes are multiplied as size_t, so width times height times 4 cannot overflow int.
        m_pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0xFF);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    m_nWidth = width;
    m_nHeight = height;
    return true;
}

void CRgbaImage::Destroy() {
    // Swapping with an empty vector frees the memory, which clear would keep.
    std::vector<uint8_t>().swap(m_pixels);
    m_nWidth = m_nHeight = 0;
    m_nBpp = 24;
    m_bAlpha = false;
}

bool CRgbaImage::IsGrayScale() const {
    for (size_t i = 0; i + 3 < m_pixels.size(); i += 4)
        if (m_pixels[i] != m_pixels[i + 1] || m_pixels[i] != m_pixels[i + 2]) return false;
    // An empty image has no pixels to differ, so IsValid decides: it does not count as grey.
    return IsValid();
}
