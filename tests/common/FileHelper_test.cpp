/*
 * Tests the file helpers on files in a temporary folder for each test. FileOpen records the size
 * and leaves the file at its start, FileClose clears the handle and can be called twice, and
 * failures leave a null handle and size 0. ReadFileData and FileRead never write past the count
 * they are given, and FileRead starts at the beginning on every call. FileExists resolves a name
 * against the program folder when its flag is set, and against the current folder when it is not.
 * The fixture puts back any current folder that EnterFolder changed.
 */
#include "FileHelper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "TempFolder.h"
#include "WinHelper.h"

namespace {

class FileHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = m_temp.Path();
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override {
        // The folder is put back only when EnterFolder changed it; the first saved folder is kept,
        // so several calls still restore the original.
        if (!m_cwd.empty()) {
            EXPECT_EQ(chdir(m_cwd.c_str()), 0);
        }
    }
    std::string Write(const std::string& name, const std::string& content) {
        const std::string path = m_temp.File(name);
        EXPECT_TRUE(testfs::WriteFile(path, content)) << path;
        return path;
    }
    // The folder in use before the first call is saved before changing folders, and a failed
    // getcwd or chdir stops the test.
    void EnterFolder(const std::string& dir) {
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof(buf)), nullptr);
        if (m_cwd.empty()) m_cwd = buf;
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    testfs::TempFolder m_temp{"quillet-files-"};
    std::string m_dir;
    std::string m_cwd;
};

TEST_F(FileHelperTest, OpenMeasuresTheSizeAndCloseClears) {
    const std::string path = Write("data.bin", std::string("ab\0cd", 5));
    _ZRK_FILE_INFO_ info;
    ASSERT_TRUE(FileOpen(XStringA("rb"), XStringA(path.c_str()), info));
    EXPECT_NE(info.pFile, nullptr);
    EXPECT_EQ(info.nSize, 5);
    EXPECT_EQ(ftello(info.pFile), 0);  // back at the start
    FileClose(info);
    EXPECT_EQ(info.pFile, nullptr);
    FileClose(info);  // closing twice is harmless

    // "w+" creates the file; the size is taken at open.
    const std::string created = m_dir + "/new.txt";
    ASSERT_TRUE(FileOpen(XStringA("w+"), XStringA(created.c_str()), info));
    EXPECT_EQ(info.nSize, 0);
    FileClose(info);

    const struct {
        const char* mode;
        std::string path;
    } failures[] = {
        {"rb", m_dir + "/missing"},
        {"rb", m_dir},  // a folder is no file
        {"rb", ""},
        {"", path},
    };
    for (const auto& f : failures) {
        _ZRK_FILE_INFO_ bad;
        // The size starts at 77, so each case shows that a failed open resets it to 0.
        bad.nSize = 77;
        EXPECT_FALSE(FileOpen(XStringA(f.mode), XStringA(f.path.c_str()), bad)) << f.path;
        EXPECT_EQ(bad.pFile, nullptr);
        EXPECT_EQ(bad.nSize, 0);
    }
}

TEST_F(FileHelperTest, ReadFileDataStaysInsideTheBuffer) {
    const std::string path = Write("ten.bin", "0123456789");
    const XStringA p(path.c_str());
    // With a null buffer and no room, it returns the file's size, 10 here.
    EXPECT_EQ(ReadFileData(nullptr, 0, p), 10);

    char whole[12];
    memset(whole, '#', sizeof(whole));
    EXPECT_EQ(ReadFileData(whole, sizeof(whole), p), 10);
    EXPECT_EQ(std::string(whole, 12), "0123456789##");

    char small[6];
    memset(small, '#', sizeof(small));
    // Only 4 bytes are written into the 6-byte buffer; the last two stay '#'.
    EXPECT_EQ(ReadFileData(small, 4, p), 4);
    EXPECT_EQ(std::string(small, 6), "0123##");

    EXPECT_EQ(ReadFileData(whole, sizeof(whole), XStringA((m_dir + "/none").c_str())), 0);
    EXPECT_EQ(ReadFileData(nullptr, 0, XStringA((m_dir + "/none").c_str())), 0);
}

TEST_F(FileHelperTest, FileReadFromTheStart) {
    const std::string path = Write("five.bin", "abcde");
    _ZRK_FILE_INFO_ info;
    ASSERT_TRUE(FileOpen(XStringA("rb"), XStringA(path.c_str()), info));

    char buf[16];
    memset(buf, '#', sizeof(buf));
    // A request of 100 is cut to the file's 5 bytes, and buf[5] is left unchanged.
    EXPECT_EQ(FileRead(buf, info, 100), 5);  // more than the file: the whole file
    EXPECT_EQ(std::string(buf, 6), "abcde#");
    EXPECT_EQ(FileRead(buf, info, 2), 2);  // always from the start again
    EXPECT_EQ(std::string(buf, 2), "ab");
    // With a null buffer it still returns the smaller of the request and the file size: 3, then 5.
    EXPECT_EQ(FileRead(nullptr, info, 3), 3);
    EXPECT_EQ(FileRead(nullptr, info, 30), 5);
    EXPECT_EQ(FileRead(buf, info, 0), 0);
    FileClose(info);

    // After FileClose there is no file, so the read returns 0.
    EXPECT_EQ(FileRead(buf, info, 5), 0);  // no open file
}

TEST_F(FileHelperTest, FileExistsBelowTheProgramFolderIgnoresTheCurrentDirectory) {
    const std::string program = m_dir + "/program";
    const std::string elsewhere = m_dir + "/elsewhere";
    ASSERT_EQ(mkdir(program.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    Write("elsewhere/trace.txt", "");
    // For the scope's lifetime the program folder is the "program" directory, while EnterFolder
    // makes "elsewhere" current, so the two kinds of lookup point to different folders.
    testfs::ProgramFolderScope programFolder(program);
    EnterFolder(elsewhere);

    EXPECT_TRUE(FileExists(XStringA("trace.txt"), false));  // relative to the current folder
    EXPECT_FALSE(FileExists(XStringA("trace.txt"), true));

    Write("program/trace.txt", "");
    EXPECT_TRUE(FileExists(XStringA("trace.txt"), true));
    EXPECT_FALSE(FileExists(XStringA("trace.bin"), true));

    // Neither a folder nor an empty name counts as an existing file.
    EXPECT_FALSE(FileExists(XStringA(program.c_str()), false));  // a folder
    EXPECT_FALSE(FileExists(XStringA(""), false));
}

}  // namespace
