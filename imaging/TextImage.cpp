#include "TextImage.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_SYNTHESIS_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <tuple>

#include "ImageDecoder.h"
#include "TextUtils.h"

namespace {

// The largest text height in pixels, and more than enough points for it.
constexpr int kMaxTextPixels = 4096;
constexpr int kMaxPoints = 1 << 20;

// One FreeType library and one fontconfig set-up for the process. FreeType's objects are not
// shared between threads, and both the request thread and the user-interface thread draw
// text: every use of them holds this lock.
std::mutex g_lock;
FT_Library g_library = nullptr;
FcConfig* g_config = nullptr;

bool InitFonts() {
    if (!g_library && FT_Init_FreeType(&g_library) != 0) g_library = nullptr;
    if (!g_config) g_config = FcInitLoadConfigAndFonts();
    return g_library && g_config;
}

// A face file opened by FreeType, with the styles FreeType has to synthesise because the face
// lacks the one asked for.
struct OpenedFace {
    FT_Face face = nullptr;
    bool embolden = false;
    bool oblique = false;
    ~OpenedFace() {
        if (face) FT_Done_Face(face);
    }
};

// fontconfig's faces for a name and style, best first.
struct SortedFaces {
    FcFontSet* set = nullptr;
    ~SortedFaces() {
        if (set) FcFontSetDestroy(set);
    }
};

// The most recently used values of a few keys: finding each item's faces again (sorting
// fontconfig's whole set, opening the files) costs far more than drawing it. Bounded, so
// that requests naming many fonts cannot grow it; an entry dropped lives on while a drawing
// still holds it. Used under g_lock only.
template <class Key, class Value>
class RecentlyUsed {
public:
    static constexpr size_t kCapacity = 16;

    std::shared_ptr<Value> Find(const Key& key) {
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
            if (it->first == key) {
                m_entries.splice(m_entries.begin(), m_entries, it);
                return it->second;
            }
        return nullptr;
    }
    void Add(const Key& key, std::shared_ptr<Value> value) {
        m_entries.emplace_front(key, std::move(value));
        if (m_entries.size() > kCapacity) m_entries.pop_back();
    }

private:
    std::list<std::pair<Key, std::shared_ptr<Value>>> m_entries;
};

// Keyed by the family asked for, bold, italic and the pixel size.
RecentlyUsed<std::tuple<std::string, bool, bool, int>, SortedFaces> g_sorted;
// Keyed by the matched file, its face index, and the weight and slant asked for.
RecentlyUsed<std::tuple<std::string, int, bool, bool>, OpenedFace> g_opened;

// A face of one drawing: the opened face set to this drawing's size.
struct Face {
    std::shared_ptr<OpenedFace> opened;
    FT_Face face = nullptr;
    FcCharSet* charset = nullptr;  // owned by the font set
    bool embolden = false;
    bool oblique = false;
    int em = 0;  // pixels of the em square the face is set to
};

// The face's cell (ascent and descent) in font units: the OS/2 table's Windows values, as GDI
// takes them (FreeType's own ascender and descender differ from them), else the face's.
bool CellUnits(FT_Face face, int* ascent, int* descent) {
    const TT_OS2* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    if (os2 && os2->version != 0xFFFF && (os2->usWinAscent || os2->usWinDescent)) {
        *ascent = os2->usWinAscent;
        *descent = os2->usWinDescent;
        return true;
    }
    if (!FT_IS_SCALABLE(face) || face->ascender - face->descender <= 0) return false;
    *ascent = face->ascender;
    *descent = -face->descender;
    return true;
}

// The size asked for: the em square's height, or (for a negative point size, as GDI takes a
// positive font height) the height of the whole cell.
struct TextSize {
    int pixels = 0;
    bool cell = false;
};

// The em in pixels that gives the face the size asked for.
int EmPixels(FT_Face face, const TextSize& size) {
    int ascent = 0, descent = 0;
    if (!size.cell || !face->units_per_EM || !CellUnits(face, &ascent, &descent)) return size.pixels;
    const double em = static_cast<double>(size.pixels) * face->units_per_EM / (ascent + descent);
    return std::max(1, static_cast<int>(std::lround(em)));
}

class FaceSet {
public:
    // The faces for the name and style, best first.
    bool Find(const std::string& family, bool bold, bool italic, const TextSize& size) {
        const auto key = std::make_tuple(family, bold, italic, size.pixels);
        m_sorted = g_sorted.Find(key);
        if (!m_sorted) {
            m_sorted = std::make_shared<SortedFaces>();
            m_sorted->set = Sort(family, bold, italic, size);
            g_sorted.Add(key, m_sorted);
        }
        m_set = m_sorted->set;
        if (!m_set || m_set->nfont == 0) return false;
        m_faces.resize(static_cast<size_t>(m_set->nfont));
        for (int i = 0; i < m_set->nfont; ++i) {
            FcCharSet* cs = nullptr;
            if (FcPatternGetCharSet(m_set->fonts[i], FC_CHARSET, 0, &cs) == FcResultMatch)
                m_faces[i].charset = cs;
        }
        m_bold = bold;
        m_italic = italic;
        m_size = size;
        return Open(0) != nullptr;
    }

    Face* Primary() { return Open(0); }

    // The face that draws the character: the first with it, else the primary face.
    Face* For(char32_t c) {
        for (size_t i = 0; i < m_faces.size(); ++i) {
            if (!m_faces[i].charset || !FcCharSetHasChar(m_faces[i].charset, c)) continue;
            if (Face* f = Open(i)) return f;
        }
        return Primary();
    }

private:
    static FcFontSet* Sort(const std::string& family, bool bold, bool italic, const TextSize& size) {
        FcPattern* pattern = FcPatternCreate();
        if (!pattern) return nullptr;
        if (!family.empty())
            FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
        // GDI's weights 700 and 400 are fontconfig's bold and regular.
        FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
        FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
        FcPatternAddDouble(pattern, FC_PIXEL_SIZE, size.pixels);
        FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
        FcConfigSubstitute(g_config, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        // The sorted list stands in for GDI's font linking: a character the first face lacks
        // comes from the first face after it that has it.
        FcFontSet* set = FcFontSort(g_config, pattern, FcFalse, nullptr, &result);
        FcPatternDestroy(pattern);
        return set;
    }

    // The matched face, from the opened ones or opened now.
    std::shared_ptr<OpenedFace> Opened(const char* file, int index, int weight, int slant) {
        const auto key = std::make_tuple(std::string(file), index, m_bold, m_italic);
        if (auto found = g_opened.Find(key)) return found;
        auto opened = std::make_shared<OpenedFace>();
        if (FT_New_Face(g_library, file, index, &opened->face) != 0) {
            opened->face = nullptr;
            return nullptr;
        }
        const bool outline = FT_IS_SCALABLE(opened->face);
        opened->embolden = outline && m_bold && weight < FC_WEIGHT_DEMIBOLD;
        opened->oblique = outline && m_italic && slant == FC_SLANT_ROMAN;
        g_opened.Add(key, opened);
        return opened;
    }

    Face* Open(size_t i) {
        Face& f = m_faces[i];
        if (f.face) return &f;
        if (m_tried.count(i)) return nullptr;
        m_tried[i] = true;
        FcChar8* file = nullptr;
        int index = 0, weight = FC_WEIGHT_REGULAR, slant = FC_SLANT_ROMAN;
        FcPattern* p = m_set->fonts[i];
        if (FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch) return nullptr;
        FcPatternGetInteger(p, FC_INDEX, 0, &index);
        FcPatternGetInteger(p, FC_WEIGHT, 0, &weight);
        FcPatternGetInteger(p, FC_SLANT, 0, &slant);
        std::shared_ptr<OpenedFace> opened =
            Opened(reinterpret_cast<const char*>(file), index, weight, slant);
        if (!opened) return nullptr;
        // The face keeps the size of the drawing that set it last: set it for this one.
        const int em = EmPixels(opened->face, m_size);
        if (FT_Set_Pixel_Sizes(opened->face, 0, static_cast<FT_UInt>(em)) != 0) return nullptr;
        f.opened = std::move(opened);
        f.face = f.opened->face;
        f.em = em;
        f.embolden = f.opened->embolden;
        f.oblique = f.opened->oblique;
        return &f;
    }

    std::shared_ptr<SortedFaces> m_sorted;
    FcFontSet* m_set = nullptr;
    std::vector<Face> m_faces;
    std::map<size_t, bool> m_tried;
    bool m_bold = false;
    bool m_italic = false;
    TextSize m_size;
};

// GDI's cell: ascent and descent of the face scaled to its em; for a size given as the cell's
// height they add up to exactly that height.
void CellMetrics(const Face& f, const TextSize& size, int* ascent, int* descent) {
    FT_Face face = f.face;
    int unitsUp = 0, unitsDown = 0;
    if (face->units_per_EM && CellUnits(face, &unitsUp, &unitsDown)) {
        if (size.cell) {
            *ascent = static_cast<int>(
                std::lround(static_cast<double>(unitsUp) * size.pixels / (unitsUp + unitsDown)));
            *descent = size.pixels - *ascent;
        } else {
            const double scale = static_cast<double>(f.em) / face->units_per_EM;
            *ascent = static_cast<int>(std::lround(unitsUp * scale));
            *descent = static_cast<int>(std::lround(unitsDown * scale));
        }
    } else {
        *ascent = static_cast<int>((face->size->metrics.ascender + 63) >> 6);
        *descent = static_cast<int>((-face->size->metrics.descender + 63) >> 6);
    }
    if (*ascent + *descent <= 0) {
        *ascent = size.pixels;
        *descent = 0;
    }
}

// The glyph loaded, hinted for black-and-white, with the styles the face lacks.
bool LoadGlyph(Face& f, char32_t c, bool render) {
    const FT_UInt index = FT_Get_Char_Index(f.face, c);
    if (FT_Load_Glyph(f.face, index, FT_LOAD_TARGET_MONO) != 0) return false;
    FT_GlyphSlot slot = f.face->glyph;
    if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
        if (f.embolden) FT_GlyphSlot_Embolden(slot);
        if (f.oblique) FT_GlyphSlot_Oblique(slot);
    }
    if (render && slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_MONO) != 0)
        return false;
    return true;
}

int Advance(FT_GlyphSlot slot) { return static_cast<int>((slot->advance.x + 32) >> 6); }

// The text laid out: one face and pen position for each character.
struct Layout {
    std::vector<char32_t> chars;
    std::vector<Face*> faces;
    std::vector<int> pens;
    int width = 0;        // sum of the advances
    int lastAdvance = 0;  // of the last character
    int ascent = 0;
    int height = 0;
    Face* primary = nullptr;
};

std::vector<char32_t> CodePoints(const XStringW& text) {
    std::vector<char32_t> out;
    const char16_t* s = text.GetString();
    const int n = text.GetLength();
    for (int i = 0; i < n; ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        out.push_back(c);
    }
    return out;
}

bool Lay(FaceSet& faces, const std::vector<char32_t>& chars, const TextSize& size, Layout& out) {
    out.primary = faces.Primary();
    if (!out.primary) return false;
    int descent = 0;
    CellMetrics(*out.primary, size, &out.ascent, &descent);
    out.height = out.ascent + descent;
    out.chars = chars;
    int64_t pen = 0;
    for (char32_t c : chars) {
        Face* f = faces.For(c);
        int advance = 0;
        if (f && LoadGlyph(*f, c, false)) advance = Advance(f->face->glyph);
        out.faces.push_back(f);
        out.pens.push_back(static_cast<int>(pen));
        pen += advance;
        out.lastAdvance = advance;
        if (pen > CImageDecoder::kMaxPixels) return false;
    }
    out.width = static_cast<int>(pen);
    return true;
}

bool Allocate(_TEXT_BITMAP_& bitmap, int width, int height) {
    if (width <= 0 || height <= 0 || int64_t(width) * height > CImageDecoder::kMaxPixels) return false;
    try {
        bitmap.pixels.assign(static_cast<size_t>(width) * height, 255);
    } catch (const std::bad_alloc&) {
        return false;
    }
    bitmap.width = width;
    bitmap.height = height;
    return true;
}

// Black text on the white bitmap at (0, 0), cut at its edges, with the underline when asked.
void Draw(const Layout& layout, bool underline, _TEXT_BITMAP_& bitmap) {
    for (size_t i = 0; i < layout.chars.size(); ++i) {
        Face* f = layout.faces[i];
        if (!f || !LoadGlyph(*f, layout.chars[i], true)) continue;
        const FT_GlyphSlot slot = f->face->glyph;
        const FT_Bitmap& b = slot->bitmap;
        const int left = layout.pens[i] + slot->bitmap_left, top = layout.ascent - slot->bitmap_top;
        for (unsigned row = 0; row < b.rows; ++row) {
            const int y = top + static_cast<int>(row);
            if (y < 0 || y >= bitmap.height) continue;
            const unsigned char* src = b.buffer + static_cast<ptrdiff_t>(row) * b.pitch;
            for (unsigned col = 0; col < b.width; ++col) {
                const int x = left + static_cast<int>(col);
                if (x < 0 || x >= bitmap.width) continue;
                // A grey-level bitmap (an embedded one) counts as ink from half way.
                const bool ink = b.pixel_mode == FT_PIXEL_MODE_MONO
                                     ? (src[col >> 3] & (0x80 >> (col & 7))) != 0
                                 : b.pixel_mode == FT_PIXEL_MODE_GRAY ? src[col] >= 128
                                                                      : false;
                if (ink) bitmap.pixels[static_cast<size_t>(y) * bitmap.width + x] = 0;
            }
        }
    }
    if (!underline || !layout.primary) return;
    FT_Face face = layout.primary->face;
    const double scale =
        face->units_per_EM ? static_cast<double>(layout.primary->em) / face->units_per_EM : 0;
    const int thickness = std::max(1, static_cast<int>(std::lround(face->underline_thickness * scale)));
    const int top =
        layout.ascent - static_cast<int>(std::lround(face->underline_position * scale)) - thickness / 2;
    for (int y = std::max(0, top); y < std::min(bitmap.height, top + thickness); ++y)
        for (int x = 0; x < std::min(bitmap.width, layout.width); ++x)
            bitmap.pixels[static_cast<size_t>(y) * bitmap.width + x] = 0;
}

}  // namespace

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

int CTextImage::PixelHeight(int points) {
    const int64_t n = int64_t(points) * 96;
    return static_cast<int>(n >= 0 ? (n + 36) / 72 : (n - 36) / 72);
}

std::unique_ptr<_TEXT_BITMAP_> CTextImage::Render(bool byExtent) {
    if (m_strText.IsEmpty()) return nullptr;
    // A negative size names the cell's height, a positive one the em's; the bound holds for both.
    if (m_nSize == 0 || m_nSize < -kMaxPoints || m_nSize > kMaxPoints) return nullptr;
    TextSize size;
    size.pixels = std::abs(PixelHeight(m_nSize));
    size.cell = m_nSize < 0;
    if (size.pixels <= 0 || size.pixels > kMaxTextPixels) return nullptr;
    if (!CodePageToWide(m_nCodePage, m_strText, m_wstrText) ||
        !CodePageToWide(m_nCodePage, m_strFace, m_wstrFace))
        return nullptr;
    const std::vector<char32_t> chars = CodePoints(m_wstrText);
    const std::string family = WideToUtf8(m_wstrFace).GetString();

    std::lock_guard<std::mutex> lock(g_lock);
    if (!InitFonts()) return nullptr;
    FaceSet faces;
    Layout layout;
    if (!faces.Find(family, m_bBold, m_bItalic, size) || !Lay(faces, chars, size, layout)) return nullptr;

    auto bitmap = std::make_unique<_TEXT_BITMAP_>();
    if (byExtent) {
        const int width = layout.width + (m_bItalic ? layout.height : 0);
        if (!Allocate(*bitmap, width, layout.height + 16)) return nullptr;
        Draw(layout, m_bUnderline, *bitmap);
        return bitmap;
    }
    // Drawn once over the advances and the last character's advance again, for a last glyph
    // that leans or overhangs past its advance; the bitmap ends two columns after the
    // rightmost ink (two columns in all when there is none).
    _TEXT_BITMAP_ scan;
    if (!Allocate(scan, layout.width + layout.lastAdvance, layout.height)) return nullptr;
    Draw(layout, m_bUnderline, scan);
    int last = -1;
    for (int x = scan.width - 1; x >= 0 && last < 0; --x)
        for (int y = 0; y < scan.height; ++y)
            if (scan.At(x, y) != 255) {
                last = x;
                break;
            }
    const int width = last >= 0 ? last + 2 : 2;
    if (!Allocate(*bitmap, width, layout.height)) return nullptr;
    for (int y = 0; y < layout.height; ++y)
        std::copy_n(&scan.pixels[static_cast<size_t>(y) * scan.width], std::min(width, scan.width),
                    &bitmap->pixels[static_cast<size_t>(y) * width]);
    return bitmap;
}

std::unique_ptr<_TEXT_BITMAP_> CTextImage::CreateBitmap() { return Render(false); }

std::unique_ptr<_TEXT_BITMAP_> CTextImage::CreateBitmapByExtent() { return Render(true); }
