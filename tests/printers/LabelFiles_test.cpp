// Files and pictures a label request names or carries: which reach the printer and which are
// refused before anything is written, and what the trace keeps of a request's secrets.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "LabelTestSupport.h"
#include "PosTestSupport.h"

using namespace label_test;

namespace {

namespace fs = std::filesystem;

class LabelFileTest : public LabelFixture {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_folder.Path().empty());
        LabelFixture::SetUp();
        ASSERT_TRUE(pos_test::WriteFile(m_folder.File("label.bmp"), pos_test::TinyBmp()));
        ASSERT_TRUE(pos_test::WriteFile(m_folder.File("data.bin"), std::string("\x1b@A\0B", 5)));
        ASSERT_EQ(0, ::mkfifo(m_folder.File("fifo").c_str(), 0600));
        fs::create_directory(m_folder.File("folder"));
        // 17 MiB without taking the disk space.
        ASSERT_EQ(0, ::truncate(MakeEmpty("big.bmp").c_str(), 17 * 1024 * 1024));
        ASSERT_EQ(0, ::truncate(MakeEmpty("big.bin").c_str(), 17 * 1024 * 1024));
        MakeEmpty("empty.bin");
        m_outside = std::make_unique<testfs::TempFolder>("quillet-outside-");
        ASSERT_TRUE(pos_test::WriteFile(m_outside->File("secret.key"), "KEY"));
        fs::create_symlink(m_outside->File("secret.key"), m_folder.File("link.bin"));
    }

    std::string MakeEmpty(const std::string& name) {
        pos_test::WriteFile(m_folder.File(name), "");
        return m_folder.File(name);
    }

    pos_test::ProgramFolder m_folder{false};
    std::unique_ptr<testfs::TempFolder> m_outside;
};

struct FileCase {
    const char* name;
    std::string params;  // "%f" stands for the program folder
    bool printed;
};

std::string InFolder(std::string text, const std::string& folder) {
    for (size_t at = text.find("%f"); at != std::string::npos; at = text.find("%f"))
        text.replace(at, 2, folder);
    return text;
}

TEST_F(LabelFileTest, PictureFilesMustBeSmallRegularFiles) {
    const bool pictures = ImagingWorks();
    const FileCase cases[] = {
        {"PrintImageLib", "1|2|label.bmp|0|0", pictures},
        {"PrintImageLib", "1|2|%f/label.bmp|-1|1", pictures},
        {"PrintImageLibWithSize", "1|2|-11|5|label.bmp|0|1", pictures},
        {"PrintImageLibWithSize", "1|2|8|4|label.bmp|0|1", pictures},
        {"PrintImageLib", "1|2|fifo|0|0", false},
        {"PrintImageLib", "1|2|/dev/zero|0|0", false},
        {"PrintImageLib", "1|2|folder|0|0", false},
        {"PrintImageLib", "1|2|big.bmp|0|0", false},
        {"PrintImageLib", "1|2|data.bin|0|0", false},  // no picture
        {"PrintImageLib", "1|2|missing.bmp|0|0", false},
        // Sizes a page may ask for.
        {"PrintImageLibWithSize", "1|2|0|4|label.bmp|0|1", false},
        {"PrintImageLibWithSize", "1|2|-5|4|label.bmp|0|1", false},
        // The picture's own width keeps its size: the height is not used.
        {"PrintImageLibWithSize", "1|2|2|0|label.bmp|0|1", pictures},
        {"PrintImageLibWithSize", "1|2|2|-7|label.bmp|0|0", pictures},
        {"PrintImageLibWithSize", "1|2|3|0|label.bmp|0|1", false},
        // As wide and as high as the raster command's fields carry.
        {"PrintImageLibWithSize", "1|2|65536|4|label.bmp|0|1", pictures},
        {"PrintImageLibWithSize", "1|2|524280|1|label.bmp|0|1", pictures},
        {"PrintImageLibWithSize", "1|2|524281|1|label.bmp|0|1", false},
        {"PrintImageLibWithSize", "1|2|8|65535|label.bmp|0|1", pictures},
        {"PrintImageLibWithSize", "1|2|8|65536|label.bmp|0|1", false},
        {"PrintImageLibWithSize", "1|2|8|70000|label.bmp|0|1", false},
        {"PrintImageLibWithSize", "1|2|9000|9000|label.bmp|0|1", false},
    };
    for (const FileCase& c : cases) {
        const std::string params = InFolder(c.params, m_folder.Path());
        SCOPED_TRACE(params);
        m_link.ClearWritten();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.printed ? RESULT_SUCCESS : RESULT_ERROR, Old(c.name, params));
        // A file that never ends or never opens (a fifo without writer, /dev/zero) is refused
        // without waiting for it: reading one would not end at all, so the bound only has to
        // be far beyond a refusal on a busy machine. Building a large picture takes what the
        // machine needs.
        if (!c.printed) {
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        }
        const std::string written = m_link.Written();
        if (c.printed) {
            EXPECT_TRUE(written.rfind("LD", 0) == 0 || written.rfind(std::string("LCR\0", 4), 0) == 0);
        } else {
            EXPECT_EQ("", written);
        }
    }
}

TEST_F(LabelFileTest, BitmapFilesAndBitmapDataFollowTheSameRules) {
    const bool pictures = ImagingWorks();
    const std::string bmp = pos_test::Base64(pos_test::TinyBmp());
    const FileCase cases[] = {
        {"drawBitmapFile", "label.bmp|1|2|8|true", pictures},
        {"drawBitmapFile", "fifo|1|2|8|true", false},
        {"drawBitmapFile", "/dev/zero|1|2|8|false", false},
        {"drawBitmapFile", "big.bmp|1|2|8|false", false},
        {"drawBitmapFile", "label.bmp|1|2|65536|false", false},
        {"drawBitmap", "data:image/bmp;base64," + bmp + "|1|2|8|true", pictures},
        {"drawBitmap", bmp + "|1|2|8|false", pictures},  // no comma: the whole text is base64
        {"drawBitmap", bmp + "|1|2|65536|false", false},
        // A 2 x 2 picture made 40000 wide would be 40000 high: 1.6 Gpixel.
        {"drawBitmap", bmp + "|1|2|40000|false", false},
        {"drawBitmap", "bm90IGEgcGljdHVyZQ==|1|2|8|false", false},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.params.substr(0, 60));
        m_link.ClearWritten();
        EXPECT_EQ(c.printed ? RESULT_SUCCESS : RESULT_ERROR, New(c.name, c.params));
        const std::string written = m_link.Written();
        if (c.printed) {
            EXPECT_EQ(0u, written.rfind(std::string("LCR\0", 4), 0));
        } else {
            EXPECT_EQ("", written);
        }
    }
}

TEST_F(LabelFileTest, BinaryFilesComeOnlyFromTheProgramFolder) {
    const std::string data("\x1b@A\0B", 5);
    const struct {
        std::string params;
        std::string written;
    } cases[] = {
        {"data.bin", data},
        {m_folder.File("data.bin"), data},
        {"folder/../data.bin", data},
        {"../" + fs::path(m_outside->Path()).filename().string() + "/secret.key", ""},
        {m_outside->File("secret.key"), ""},
        {"link.bin", ""},  // inside by name, outside in fact
        {"fifo", ""},
        {"folder", ""},
        {"big.bin", ""},
        {"empty.bin", ""},
        {"missing.bin", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        m_link.ClearWritten();
        EXPECT_EQ(c.written.empty() ? RESULT_ERROR : RESULT_SUCCESS, Old("PrintBinaryFile", c.params));
        EXPECT_EQ(c.written, m_link.Written());
    }
}

TEST_F(LabelFileTest, RfidPasswordsStayOutOfTheTrace) {
    pos_test::TraceCapture trace(m_folder.Path());
    CWebPrintData request;
    ASSERT_TRUE(request.Parse("Label", R"({"id":5,"mode":1,"functions":{"RFIDPassword":"s3cr3t|b|c|d"}})"));
    EXPECT_EQ(RESULT_SUCCESS, m_controller->ProcessQuilletRequest(request));
    EXPECT_EQ(">RFZ,'s3cr3t,b,c,d'\r\n", m_link.Written());
    EXPECT_TRUE(trace.Has("RFIDPassword")) << trace.Text();
    EXPECT_FALSE(trace.Has("s3cr3t")) << trace.Text();
}

}  // namespace
