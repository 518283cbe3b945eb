// TrueType text: sizes and metrics as the label printer's pictures had them, styles,
// fallback faces, the tight width and the extent, over a font set pinned by this test.

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "TempFolder.h"
#include "TextImage.h"

namespace {

// A family of the test's own: its upright face, and an italic face that draws other glyphs
// (DejaVu Serif's upright ones), so that text from it is told from the upright face slanted by
// FreeType; it has no bold face, so FreeType makes bold text bolder.
const char* const kStyledFamily = "Quillet Styled Sans";

// The faces the tests see: the two font packages the project installs, with the Latin one
// standing in for a face that does not exist, and kStyledFamily: copies of DejaVu Sans and
// DejaVu Serif that fontconfig is told to take as that family. Set before anything in the
// process asks fontconfig.
class PinnedFonts {
public:
    PinnedFonts() : m_dir("quillet-fonts-") {
        const std::string faces = m_dir.File("faces");
        // A copy that fails leaves the family out, and the test of its styles fails.
        std::error_code ignored;
        std::filesystem::create_directory(faces, ignored);
        std::filesystem::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", faces + "/upright.ttf",
                                   ignored);
        std::filesystem::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf", faces + "/italic.ttf",
                                   ignored);
        auto styled = [&](const char* file, const char* more) {
            return std::string(
                       "  <match target=\"scan\">\n"
                       "    <test name=\"file\"><string>") +
                   faces + "/" + file +
                   "</string></test>\n"
                   "    <edit name=\"family\" mode=\"assign_replace\"><string>" +
                   kStyledFamily + "</string></edit>\n" + more + "  </match>\n";
        };
        std::ofstream(m_dir.File("fonts.conf"))
            << "<?xml version=\"1.0\"?>\n"
               "<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
               "<fontconfig>\n"
               "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n"
               "  <dir>/usr/share/fonts/truetype/nanum</dir>\n"
               "  <dir>"
            << faces << "</dir>\n  <cachedir>" << m_dir.File("cache")
            << "</cachedir>\n"
               "  <match target=\"pattern\">\n"
               "    <edit name=\"family\" mode=\"append_last\">"
               "<string>DejaVu Sans</string></edit>\n"
               "  </match>\n"
            << styled("upright.ttf", "")
            << styled("italic.ttf",
                      "    <edit name=\"slant\" mode=\"assign\"><const>italic</const></edit>\n"
                      "    <edit name=\"style\" mode=\"assign_replace\"><string>Italic</string></edit>\n")
            << "</fontconfig>\n";
        ::setenv("FONTCONFIG_FILE", m_dir.File("fonts.conf").c_str(), 1);
    }

private:
    testfs::TempFolder m_dir;
};
const PinnedFonts g_fonts;

const char* const kKoreanFace = "\xB5\xB8\xBF\xF2\xC3\xBC";  // the test label's face, code page 949
const char* const kKoreanText = "\xC7\xD1\xB1\xDB";          // two Hangul syllables
const char* const kOtherKorean = "\xB0\xA1\xB3\xAA";         // two others

struct Style {
    bool italic = false, bold = false, underline = false;
};

std::unique_ptr<_TEXT_BITMAP_> Draw(const char* text, const char* face, int points, Style style = {},
                                    bool extent = false, int codePage = CODE_PAGE_ANSI) {
    CTextImage image(text, face, points, style.italic, style.bold, style.underline, codePage);
    return extent ? image.CreateBitmapByExtent() : image.CreateBitmap();
}

int Ink(const _TEXT_BITMAP_& b) {
    int n = 0;
    for (uint8_t v : b.pixels) {
        EXPECT_TRUE(v == 0 || v == 255) << "a grey pixel";
        n += v == 0;
    }
    return n;
}

TEST(TextImage, PointsToPixels) {
    struct Case {
        int points, pixels;
    };
    for (const auto& c :
         std::vector<Case>{{12, 16}, {9, 12}, {10, 13}, {11, 15}, {24, 32}, {0, 0}, {-12, -16}})
        EXPECT_EQ(CTextImage::PixelHeight(c.points), c.pixels) << c.points;
}

TEST(TextImage, CellHeightFromTheFacesWindowsMetrics) {
    // 16 pixels of em; the face's Windows ascent and descent (1901 and 483 of 2048) make a
    // cell of 15 + 4 pixels, taller than the em.
    auto tight = Draw("Quillet", "DejaVu Sans", 12);
    ASSERT_TRUE(tight);
    EXPECT_EQ(tight->height, 19);
    auto extent = Draw("Quillet", "DejaVu Sans", 12, {}, true);
    ASSERT_TRUE(extent);
    EXPECT_EQ(extent->height, 19 + 16);
    EXPECT_GE(extent->width + 2, tight->width);
    EXPECT_EQ(Ink(*extent), Ink(*tight));
}

TEST(TextImage, NegativeSizesNameTheCellHeight) {
    // +12 points: an em of 16 pixels in a cell of 19. -12 points: the cell itself 16 pixels,
    // so the characters come out smaller.
    auto em = Draw("Quillet", "DejaVu Sans", 12);
    auto cell = Draw("Quillet", "DejaVu Sans", -12);
    ASSERT_TRUE(em && cell);
    EXPECT_EQ(em->height, 19);
    EXPECT_EQ(cell->height, 16);
    EXPECT_GT(Ink(*cell), 0);
    EXPECT_LT(Ink(*cell), Ink(*em));
    EXPECT_LT(cell->width, em->width);
    auto extent = Draw("Quillet", "DejaVu Sans", -12, {}, true);
    ASSERT_TRUE(extent);
    EXPECT_EQ(extent->height, 16 + 16);
    for (int points : {-9, -24, -50}) {
        auto b = Draw("Hg", "DejaVu Sans", points);
        ASSERT_TRUE(b) << points;
        EXPECT_EQ(b->height, CTextImage::PixelHeight(-points)) << points;
    }
    // The size bound holds for the magnitude; 0 stays refused.
    EXPECT_FALSE(Draw("x", "DejaVu Sans", -3073));
    EXPECT_FALSE(Draw("x", "DejaVu Sans", 3073));
    EXPECT_FALSE(Draw("x", "DejaVu Sans", INT_MIN));
    EXPECT_FALSE(Draw("x", "DejaVu Sans", INT_MAX));
    auto largest = Draw(".", "DejaVu Sans", -3072);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->height, 4096);
}

TEST(TextImage, TightWidth) {
    // Blanks have no ink: two columns.
    auto blanks = Draw("    ", "DejaVu Sans", 12);
    ASSERT_TRUE(blanks);
    EXPECT_EQ(blanks->width, 2);
    EXPECT_EQ(blanks->height, 19);
    EXPECT_EQ(Ink(*blanks), 0);
    // Ink ends one column before the last two.
    auto text = Draw("HH", "DejaVu Sans", 12);
    ASSERT_TRUE(text);
    bool inkInLast = false, inkBefore = false;
    for (int y = 0; y < text->height; ++y) {
        inkInLast |= text->At(text->width - 1, y) == 0;
        inkBefore |= text->At(text->width - 2, y) == 0;
    }
    EXPECT_FALSE(inkInLast);
    EXPECT_TRUE(inkBefore);
    // An italic f leans past its advance: the bitmap widens to hold it.
    auto upright = Draw("If", "DejaVu Sans", 24);
    auto italic = Draw("If", "DejaVu Sans", 24, {true, false, false});
    ASSERT_TRUE(upright && italic);
    EXPECT_GT(italic->width, upright->width);
    auto italicExtent = Draw("If", "DejaVu Sans", 24, {true, false, false}, true);
    auto uprightExtent = Draw("If", "DejaVu Sans", 24, {}, true);
    ASSERT_TRUE(italicExtent && uprightExtent);
    EXPECT_GE(italicExtent->width, uprightExtent->width + italicExtent->height - 16 - 2);
    // Nothing to draw, nothing drawn.
    EXPECT_FALSE(Draw("", "DejaVu Sans", 12));
    EXPECT_FALSE(Draw("x", "DejaVu Sans", 0));
}

TEST(TextImage, Styles) {
    auto regular = Draw("Quillet 123", "DejaVu Sans", 20);
    auto bold = Draw("Quillet 123", "DejaVu Sans", 20, {false, true, false});
    auto underlined = Draw("Quillet 123", "DejaVu Sans", 20, {false, false, true});
    ASSERT_TRUE(regular && bold && underlined);
    EXPECT_GT(Ink(*bold), Ink(*regular) * 5 / 4);
    EXPECT_GT(Ink(*underlined), Ink(*regular));
    // The underline runs under the whole text: a row black from the first column on.
    int fullRows = 0;
    for (int y = 0; y < underlined->height; ++y) {
        int black = 0;
        for (int x = 0; x < underlined->width - 2; ++x) black += underlined->At(x, y) == 0;
        fullRows += black == underlined->width - 2;
    }
    EXPECT_GE(fullRows, 1);
}

TEST(TextImage, FacesThatDoNotExistFallBack) {
    auto missing = Draw("Quillet", "No Such Face At All", 12);
    auto real = Draw("Quillet", "DejaVu Sans", 12);
    ASSERT_TRUE(missing && real);
    EXPECT_GT(Ink(*missing), 0);
    EXPECT_EQ(missing->pixels, real->pixels);
}

TEST(TextImage, KoreanTextDrawsFromAFaceWithHangul) {
    // The pinned set has a face with Hangul, and the label's face is not in it.
    FcPattern* pattern = FcPatternCreate();
    FcCharSet* hangul = FcCharSetCreate();
    FcCharSetAddChar(hangul, 0xD55C);
    FcPatternAddCharSet(pattern, FC_CHARSET, hangul);
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* withHangul = FcFontList(nullptr, pattern, objects);
    ASSERT_NE(withHangul, nullptr);
    EXPECT_GT(withHangul->nfont, 0);
    FcFontSetDestroy(withHangul);
    FcObjectSetDestroy(objects);
    FcCharSetDestroy(hangul);
    FcPatternDestroy(pattern);

    auto text = Draw(kKoreanText, kKoreanFace, 50, {false, true, false}, false, 949);
    auto other = Draw(kOtherKorean, kKoreanFace, 50, {false, true, false}, false, 949);
    ASSERT_TRUE(text && other);
    EXPECT_GT(Ink(*text), 0);
    // Real glyphs, not two empty boxes of a face without them.
    EXPECT_NE(text->pixels, other->pixels);
    // A 50-point syllable is about as wide as it is high.
    EXPECT_GT(text->width, 2 * 50);
}

TEST(TextImage, FacesFoundBeforeDrawTheSameAfterMany) {
    // More names, styles and sizes than the faces kept for them: each draws the same the
    // second time round, after the others pushed it out, and while two threads draw them.
    std::vector<std::tuple<std::string, int, Style>> items;
    for (int i = 0; i < 12; ++i)
        items.emplace_back(i % 3 == 0 ? "DejaVu Sans" : "No Such Face " + std::to_string(i), 10 + i,
                           Style{i % 2 == 1, i % 4 >= 2, false});
    items.emplace_back("DejaVu Sans Mono", 14, Style{});
    items.emplace_back("DejaVu Serif", 14, Style{true, true, true});
    items.emplace_back(kKoreanFace, 20, Style{});
    std::vector<std::vector<uint8_t>> first;
    for (const auto& [face, points, style] : items) {
        auto b = Draw("Quillet 42", face.c_str(), points, style);
        ASSERT_TRUE(b) << face;
        first.push_back(b->pixels);
    }
    int same[2] = {};
    auto work = [&](int slot) {
        for (int round = 0; round < 2; ++round)
            for (size_t i = 0; i < items.size(); ++i) {
                const size_t k = slot ? items.size() - 1 - i : i;
                const auto& [face, points, style] = items[k];
                auto b = Draw("Quillet 42", face.c_str(), points, style);
                same[slot] += b && b->pixels == first[k];
            }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_EQ(same[0], static_cast<int>(2 * items.size()));
    EXPECT_EQ(same[1], static_cast<int>(2 * items.size()));
}

// Draws more names and styles than the faces kept for them (16 of each kind), each with a face
// file of its own: nothing drawn before is kept after it.
void ForgetFaces() {
    int points = 8;
    for (const char* family : {"DejaVu Sans", "DejaVu Sans Mono", "DejaVu Serif", "NanumGothic",
                               "NanumMyeongjo", "NanumGothicCoding", "NanumBarunGothic", "NanumSquareRound"})
        for (bool bold : {false, true})
            for (bool italic : {false, true})
                EXPECT_TRUE(Draw("x", family, points++, Style{italic, bold, false}));
}

TEST(TextImage, StylesOfOneFamilyDrawnInTurnComeOutAsEachAlone) {
    // The faces found for a name and style, and the face files opened, are kept for the next
    // texts: upright, bold and italic text of one family, drawn one after the other in any
    // order, each come out as when nothing was kept. kStyledFamily has an italic face of its
    // own and a bold one FreeType makes; DejaVu Sans a bold face of its own.
    const Style styles[3] = {{}, {false, true, false}, {true, false, false}};
    const char* const names[3] = {"upright", "bold", "italic"};
    for (const char* family : {kStyledFamily, "DejaVu Sans"}) {
        SCOPED_TRACE(family);
        std::vector<uint8_t> alone[3];
        int width[3] = {};
        for (int i = 0; i < 3; ++i) {
            ForgetFaces();
            auto b = Draw("Quillet 42", family, 22, styles[i]);
            ASSERT_TRUE(b) << names[i];
            alone[i] = b->pixels;
            width[i] = b->width;
        }
        EXPECT_NE(alone[1], alone[0]);
        EXPECT_NE(alone[2], alone[0]);
        if (family == kStyledFamily) {
            // Its italic face draws as the face it was copied from, not slanted.
            auto serif = Draw("Quillet 42", "DejaVu Serif", 22);
            ASSERT_TRUE(serif);
            EXPECT_TRUE(serif->pixels == alone[2]);
        }
        for (const auto& order : {std::vector<int>{0, 1, 2}, {2, 1, 0}, {1, 2, 0}}) {
            std::string drawn;
            ForgetFaces();
            for (int i : order) {
                drawn += std::string(drawn.empty() ? "" : ", ") + names[i];
                SCOPED_TRACE(drawn);
                auto b = Draw("Quillet 42", family, 22, styles[i]);
                ASSERT_TRUE(b);
                EXPECT_EQ(b->width, width[i]);
                EXPECT_TRUE(b->pixels == alone[i]);
            }
        }
    }
}

TEST(TextImage, TwoThreadsDrawAtOnce) {
    const auto expected = Draw("Quillet", "DejaVu Sans", 16);
    ASSERT_TRUE(expected);
    int same[2] = {};
    auto work = [&](int slot) {
        for (int i = 0; i < 20; ++i) {
            auto b = Draw("Quillet", "DejaVu Sans", 16);
            same[slot] += b && b->pixels == expected->pixels;
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_EQ(same[0], 20);
    EXPECT_EQ(same[1], 20);
}

}  // namespace
