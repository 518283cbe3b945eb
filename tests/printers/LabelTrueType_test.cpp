// A TrueType text item goes through the label command builder and reaches the printer as a
// raster command whose rows carry the text's ink, with the fonts pinned so that every machine
// draws the same face.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "LabelImageFacade.h"
#include "LabelTestSupport.h"
#include "TempFolder.h"

using namespace label_test;

namespace {

// Set before the first font look-up of the binary so that fontconfig reads only this file.
class PinnedFonts {
public:
    PinnedFonts() : m_dir("quillet-label-fonts-") {
        std::ofstream(m_dir.File("fonts.conf")) << "<?xml version=\"1.0\"?>\n"
                                                   "<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                                                   "<fontconfig>\n"
                                                   "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n"
                                                   "  <cachedir>"
                                                << m_dir.File("cache")
                                                << "</cachedir>\n"
                                                   "</fontconfig>\n";
        ::setenv("FONTCONFIG_FILE", m_dir.File("fonts.conf").c_str(), 1);
    }

private:
    testfs::TempFolder m_dir;
};
const PinnedFonts g_fonts;

int Field(const std::string& bytes, size_t at) {
    return static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8;
}

TEST_F(LabelFixture, TrueTypeTextReachesThePrinterAsRasterWithInk) {
    ASSERT_TRUE(ImagingWorks());
    // Uncompressed, so that the rows arrive as they were drawn.
    ASSERT_EQ(2, New("drawTrueTypeFont", "Hi|15|25|DejaVu Sans|24|0|false|false|false|false"));

    const std::string sent = m_printer.Commands();
    ASSERT_GE(sent.size(), 10u);
    ASSERT_EQ("LD", sent.substr(0, 2));
    EXPECT_EQ(15, Field(sent, 2));
    EXPECT_EQ(25, Field(sent, 4));
    const int bytesPerRow = Field(sent, 6), rows = Field(sent, 8);
    EXPECT_GT(bytesPerRow, 0);
    EXPECT_GT(rows, 10);  // a 24-point line is well over ten dots high
    const std::string body = sent.substr(10);
    ASSERT_EQ(static_cast<size_t>(bytesPerRow) * static_cast<size_t>(rows), body.size());
    // Ink and paper both: a picture of one colour would mean nothing was drawn.
    EXPECT_NE(std::string::npos, body.find_first_not_of('\0'));
    EXPECT_NE(std::string::npos, body.find_first_not_of('\xff'));
    EXPECT_EQ(sent, m_link.Written());
}

TEST(LabelImage, TextItemsBecomeRasterCommands) {
    CLabelImageFacade plain, turned;
    ASSERT_TRUE(plain.LoadText("Quillet", "DejaVu Sans", 12, false, false, false, TextWidthRule::Tight));
    ASSERT_TRUE(turned.LoadText("Quillet", "DejaVu Sans", 12, false, false, false, TextWidthRule::Tight));
    const int width = plain.GetWidth();
    EXPECT_EQ(plain.GetHeight(), 19);
    ASSERT_TRUE(plain.TextToRaster(0, 10, 20, false));
    ASSERT_TRUE(turned.TextToRaster(1, 10, 20, true));
    EXPECT_EQ(plain.GetLength(), 10 + (width + 7) / 8 * 19);
    const uint8_t* head = reinterpret_cast<const uint8_t*>(turned.GetData());
    EXPECT_EQ(std::string(turned.GetData(), 3), "LCR");
    EXPECT_EQ(head[8], (19 + 7) / 8);
    EXPECT_EQ(head[10], width);
    CLabelImageFacade extent, empty;
    ASSERT_TRUE(extent.LoadText("Quillet", "DejaVu Sans", 12, false, true, false, TextWidthRule::Extent));
    EXPECT_EQ(extent.GetHeight(), 35);
    EXPECT_FALSE(empty.LoadText("", "DejaVu Sans", 12, false, false, false, TextWidthRule::Tight));
}

}  // namespace
