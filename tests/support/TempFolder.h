#pragma once
// Scaffolding the test folders share: a temporary folder removed with everything in it,
// whole-file reads and writes, a scope that makes a folder the program folder, and a test
// base whose program folder holds the quillet.ini under test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "WinHelper.h"

namespace testfs {

// A fresh folder /tmp/<prefix>XXXXXX, removed with its contents when the object ends.
// Path() is empty when the folder could not be made.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "quillet-test-") {
        std::string pattern = "/tmp/" + prefix + "XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    ~TempFolder() { Remove(); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

    // Removes the folder and its contents now (the path stays known); false on an error.
    bool Remove() const {
        if (m_path.empty()) return true;
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
        return !ec;
    }

private:
    std::string m_path;
};

// The program takes folder as its own until the object ends.
class ProgramFolderScope {
public:
    explicit ProgramFolderScope(const std::string& folder) {
        CWinHelper::SetProgramFolderForTest(XStringA(folder.c_str()));
    }
    ~ProgramFolderScope() { CWinHelper::SetProgramFolderForTest(XStringA()); }
    ProgramFolderScope(const ProgramFolderScope&) = delete;
    ProgramFolderScope& operator=(const ProgramFolderScope&) = delete;
};

// A temporary folder that is the program folder while the object lives; the program folder
// is given back before the folder goes.
class TempProgramFolder : public TempFolder {
public:
    explicit TempProgramFolder(const std::string& prefix = "quillet-prog-")
        : TempFolder(prefix), m_scope(Path()) {}

private:
    ProgramFolderScope m_scope;
};

// The whole file as bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Replaces the file's contents with bytes; false when it cannot be written.
inline bool WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out.flush());
}

// A test whose program folder is a fresh temporary folder; Path() is its quillet.ini.
class ProgramFolderTest : public ::testing::Test {
protected:
    explicit ProgramFolderTest(const std::string& prefix) : m_folder(prefix) {}
    void SetUp() override { ASSERT_FALSE(m_folder.Path().empty()); }

    std::string Path() const { return m_folder.File("quillet.ini"); }
    void Write(const std::string& bytes) const { WriteFile(Path(), bytes); }
    std::string Read() const { return ReadFile(Path()); }

    TempProgramFolder m_folder;
};

}  // namespace testfs
