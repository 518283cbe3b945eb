// Operating-system helpers: program file names, version code and block, starting a helper
// program with a bounded wait, other processes' names, and the null registry.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "BuildInfo.h"
#include "RegHelper.h"
#include "TempFolder.h"
#include "VersionBlock.h"
#include "WinHelper.h"

namespace {

// Sets a module path override for as long as the seam lives, and passes an empty path when it is
// destroyed, so the override covers only the scope holding the seam and the next loop pass starts
// from its own path.
class ModulePathSeam {
public:
    explicit ModulePathSeam(const char* path) { CWinHelper::SetModulePathForTest(XStringA(path)); }
    ~ModulePathSeam() { CWinHelper::SetModulePathForTest(XStringA()); }
};

// readlink writes no terminator, so the string is built from the returned byte count n; a failed
// read (n of -1) or an empty link gives an empty string, which the caller rejects with
// ASSERT_FALSE.
std::string RealExe() {
    char buffer[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The kernel's link for the running process is the reference: the full name must match it, the
// folder is everything before its last '/', and the bare file name is the test binary's own name.
TEST(WinHelperTest, ProgramFileIsTheRunningExecutable) {
    std::string exe = RealExe();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(std::string(CWinHelper::GetModuleFileName(true).GetString()), exe);
    EXPECT_EQ(std::string(CWinHelper::GetModuleFileName(false).GetString()), "test_common");
    EXPECT_EQ(std::string(CWinHelper::GetModuleFolder().GetString()), exe.substr(0, exe.rfind('/')));
    EXPECT_EQ(CWinHelper::GetModuleDirectory(), CWinHelper::GetModuleFolder());
    EXPECT_EQ(CWinHelper::GetProgramName(), XStringA("test_common"));
}

// Only the last dot of the file name starts an extension: "/opt/my.app/tool.bin.exe" keeps
// "tool.bin" without extension, and a program at the root ("/quillet.exe") has an empty folder
// rather than "/".
TEST(WinHelperTest, NamesWithAndWithoutFolderAndExtension) {
    struct Case {
        const char* path;
        const char* folder;
        const char* fileName;   // GetModuleFileName(false)
        const char* pathNoExt;  // GetModuleName(true, false)
        const char* nameNoExt;  // GetModuleName(false, false) == GetProgramName()
    } cases[] = {
        {"/opt/quillet/quillet", "/opt/quillet", "quillet", "/opt/quillet/quillet", "quillet"},
        // A dot in the folder is no extension.
        {"/opt/my.app/quillet", "/opt/my.app", "quillet", "/opt/my.app/quillet", "quillet"},
        {"/opt/my.app/tool.bin.exe", "/opt/my.app", "tool.bin.exe", "/opt/my.app/tool.bin", "tool.bin"},
        {"/quillet.exe", "", "quillet.exe", "/quillet", "quillet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ModulePathSeam seam(c.path);
        EXPECT_EQ(CWinHelper::GetModuleFileName(true), XStringA(c.path));
        EXPECT_EQ(CWinHelper::GetModuleFolder(), XStringA(c.folder));
        EXPECT_EQ(CWinHelper::GetModuleFileName(false), XStringA(c.fileName));
        EXPECT_EQ(CWinHelper::GetModuleName(true, true), XStringA(c.path));
        EXPECT_EQ(CWinHelper::GetModuleName(false, true), XStringA(c.fileName));
        EXPECT_EQ(CWinHelper::GetModuleName(true, false), XStringA(c.pathNoExt));
        EXPECT_EQ(CWinHelper::GetModuleName(false, false), XStringA(c.nameNoExt));
        EXPECT_EQ(CWinHelper::GetProgramName(), XStringA(c.nameNoExt));
    }
}

// The folder override replaces only the folder, and the real file name is joined onto it; passing
// an empty path brings back the real executable, and the test must do so itself or later tests
// would see "/tmp/elsewhere".
TEST(WinHelperTest, ProgramFolderSeamKeepsRealFileName) {
    CWinHelper::SetProgramFolderForTest(XStringA("/tmp/elsewhere"));
    EXPECT_EQ(CWinHelper::GetModuleFolder(), XStringA("/tmp/elsewhere"));
    EXPECT_EQ(CWinHelper::GetModuleFileName(true), XStringA("/tmp/elsewhere/test_common"));
    CWinHelper::SetProgramFolderForTest(XStringA());
    EXPECT_EQ(std::string(CWinHelper::GetModuleFileName(true).GetString()), RealExe());
}

TEST(WinHelperTest, VersionCodeIsFixedAndNeverAsksVersionTest) {
    EXPECT_EQ(CWinHelper::GetOSVersion(), OS_CODE_WIN10);
    EXPECT_EQ(CWinHelper::CheckOS(), OS_CODE_WIN10);
}

// Only a zero fourth number is dropped: {0,0,0,0} still gives three numbers "0.0.0", and zeros
// inside {10,0,0,1} are kept.
TEST(WinHelperTest, VersionTextDropsZeroFourthNumber) {
    struct Case {
        int v[4];
        const char* text;
    } cases[] = {
        {{1, 2, 3, 0}, "1.2.3"},
        {{1, 2, 3, 4}, "1.2.3.4"},
        {{0, 0, 0, 0}, "0.0.0"},
        {{10, 0, 0, 1}, "10.0.0.1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CWinHelper::MakeVersionText(c.v[0], c.v[1], c.v[2], c.v[3]), XStringA(c.text));
}

TEST(WinHelperTest, OwnVersionBlockComesFromBuildVersion) {
    _VERSION_INFO_ info;
    ASSERT_TRUE(CVersionBlock::GetModuleVersionInfo(info));
    EXPECT_EQ(info.ProductName, XStringA("Quillet"));
    EXPECT_TRUE(info.CompanyName.IsNotEmpty());
    EXPECT_TRUE(info.LegalCopyright.IsNotEmpty());
    std::string expected =
        CWinHelper::MakeVersionText(QUILLET_VERSION_MAJOR, QUILLET_VERSION_MINOR, QUILLET_VERSION_PATCH, 0)
            .GetString();
    EXPECT_EQ(std::string(info.ProductVersion.GetString()), expected);
    EXPECT_EQ(std::string(info.FileVersion.GetString()), expected + ".0");

    // The -1 presets show that GetProductVersionEx, given an empty path and so reading the
    // program's own block, writes all four outputs.
    int v1 = -1, v2 = -1, v3 = -1, v4 = -1;
    EXPECT_EQ(std::string(CVersionBlock::GetProductVersionEx(XStringA(), v1, v2, v3, v4).GetString()),
              expected);
    EXPECT_EQ(v1, QUILLET_VERSION_MAJOR);
    EXPECT_EQ(v2, QUILLET_VERSION_MINOR);
    EXPECT_EQ(v3, QUILLET_VERSION_PATCH);
    EXPECT_EQ(v4, 0);
}

// Files that are not this program, a missing path and an empty path all give false and leave the
// info fields empty.
TEST(WinHelperTest, OtherFilesHaveNoVersionBlock) {
    for (const char* path : {"/bin/true", "/nonexistent/quillet", ""}) {
        SCOPED_TRACE(path);
        _VERSION_INFO_ info;
        EXPECT_FALSE(CVersionBlock::GetFileVersionInfo(info, XStringA(path)));
        EXPECT_TRUE(info.ProductName.IsEmpty());
        EXPECT_TRUE(info.ProductVersion.IsEmpty());
    }
    int v1 = -1, v2 = -1, v3 = -1, v4 = -1;
    EXPECT_TRUE(CVersionBlock::GetProductVersionEx(XStringA("/bin/true"), v1, v2, v3, v4).IsEmpty());
    // Untouched -1 presets would sum to -4, so a sum of 0 shows the outputs were written over even
    // though no block was found.
    EXPECT_EQ(v1 + v2 + v3 + v4, 0);
}

TEST(WinHelperTest, AdministratorMeansSuperuser) { EXPECT_EQ(CWinHelper::IsUserAdmin(), geteuid() == 0); }

// Each test gets a fresh temporary folder; TearDown asserts that it is removed, so a test that
// leaves something that cannot be deleted fails.
class RunProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = m_temp.Path();
        ASSERT_FALSE(m_folder.empty());
    }
    void TearDown() override { ASSERT_TRUE(m_temp.Remove()); }
    testfs::TempFolder m_temp{"quillet_run_"};
    std::string m_folder;
};

// The return value reports only whether the program ran and ended within the bound; its own exit
// status goes to the out parameter, so /bin/false still returns 0 with status 1. The -7 preset
// proves the status is written.
TEST_F(RunProgramTest, ReturnsZeroOnceProgramHasEndedWhateverItsExitCode) {
    struct Case {
        const char* program;
        int exitStatus;
    } cases[] = {{"/bin/true", 0}, {"/bin/false", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        int status = -7;
        EXPECT_EQ(CWinHelper::RunElevated(XStringA(), XStringA(c.program), {}, 5000, &status), 0);
        EXPECT_EQ(status, c.exitStatus);
    }
}

// A start that fails returns the errno value straight away instead of waiting out the 5000 ms
// bound, which the under-2-seconds check confirms; a missing folder fails the same way as a
// missing program.
TEST_F(RunProgramTest, FailedStartReturnsErrnoAtOnce) {
    struct Case {
        const char* folder;
        const char* program;
        int error;
    } cases[] = {
        {"", "/nonexistent/Rukkel", ENOENT},
        {"", "", ENOENT},
        {"/nonexistent-folder", "/bin/true", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(CWinHelper::RunElevated(XStringA(c.folder), XStringA(c.program), {}, 5000), c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    // A file that is there but cannot be run.
    std::string plain = m_folder + "/plain.txt";
    // The temporary stream writes and closes the file within this statement, and a file created
    // this way has no execute bit, so starting it gives EACCES.
    std::ofstream(plain) << "not a program";
    EXPECT_EQ(CWinHelper::RunProgram(XStringA(), XStringA(plain.c_str()), {}, 5000), EACCES);
}

// A 200 ms bound against a 30 s sleep: the child is killed and reported as 128 plus the signal
// number (137 for SIGKILL, 9), and the whole call must end well before the sleep would.
TEST_F(RunProgramTest, ProgramOutlivingBoundIsKilledAndReaped) {
    auto start = std::chrono::steady_clock::now();
    int status = 0;
    EXPECT_EQ(CWinHelper::RunProgram(XStringA(), XStringA("/bin/sleep"), {XStringA("30")}, 200, &status),
              ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(status, 128 + SIGKILL);
    // Reaped: no child of ours is left waiting.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(RunProgramTest, ArgumentsReachProgramUnsplitAndUninterpreted) {
    // Each argument arrives whole: no shell splits at blanks or runs the ";" part.
    std::string marker = m_folder + "/ran";
    // test(1) with "s = s" exits 0 only if both strings arrive equal and whole; if a shell split
    // them, the ";" part would create "ran" in the working folder, which is m_folder.
    std::vector<XStringA> args = {XStringA("x y;touch ran"), XStringA("="), XStringA("x y;touch ran")};
    int status = -1;
    EXPECT_EQ(
        CWinHelper::RunProgram(XStringA(m_folder.c_str()), XStringA("/usr/bin/test"), args, 5000, &status),
        0);
    EXPECT_EQ(status, 0);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

// The program path "./helper.sh" is relative, so it is found only if it is resolved against the
// given folder, and the script's pwd shows which working folder the child really had.
TEST_F(RunProgramTest, FolderIsWorkingFolderAndBaseOfRelativeProgram) {
    std::string script = m_folder + "/helper.sh";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\npwd > where.txt\n";
    }
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    EXPECT_EQ(CWinHelper::RunProgram(XStringA(m_folder.c_str()), XStringA("./helper.sh"), {}, 5000), 0);
    std::ifstream in(m_folder + "/where.txt");
    std::string where;
    std::getline(in, where);
    char real[PATH_MAX];
    // The expected value is the folder with links resolved, so a temporary path that runs through
    // a link still matches what pwd prints.
    ASSERT_NE(realpath(m_folder.c_str(), real), nullptr);
    EXPECT_EQ(where, real);
}

// The child exits and is reaped before the lookup, so its pid belongs to no live process; 0 and -1
// are not real process ids and must also give an empty name.
TEST(WinHelperTest, ProcessNameOfLiveAndGoneProcesses) {
    EXPECT_EQ(CWinHelper::GetProcessName(getpid()), XStringA("test_common"));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit ends the forked copy without running exit handlers or the test framework's teardown
    // twice.
    if (child == 0) _exit(0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_TRUE(CWinHelper::GetProcessName(child).IsEmpty());
    EXPECT_TRUE(CWinHelper::GetProcessName(0).IsEmpty());
    EXPECT_TRUE(CWinHelper::GetProcessName(-1).IsEmpty());
}

TEST(WinHelperTest, CloseHandleAndClearClosesOnceAndClears) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int copy = fd;
    CloseHandleAndClear(&fd);
    EXPECT_EQ(fd, -1);
    // F_GETFD on the saved number fails only once the descriptor has really been closed.
    EXPECT_EQ(fcntl(copy, F_GETFD), -1);
    CloseHandleAndClear(&fd);  // already clear: nothing to close
    EXPECT_EQ(fd, -1);
    CloseHandleAndClear(nullptr);
}

// Every registry read finds nothing, whichever view is asked for: the type is REG_NONE, failed
// reads return false and leave the caller's int (77) and text ("kept") untouched, and string
// getters return empty text.
TEST(RegHelperTest, RegistryReadsFindNothing) {
    const XStringW key(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    for (bool view32 : {false, true}) {
        EXPECT_EQ(CRegHelper::GetValueType(key, XStringW(u"ProductName"), view32), REG_NONE);
        int result = 77;
        EXPECT_FALSE(CRegHelper::GetIntValue(view32, key, XStringW(u"CurrentMajorVersionNumber"), result));
        EXPECT_EQ(result, 77);
        EXPECT_TRUE(CRegHelper::GetStringValue(key, XStringW(u"ProductName"), view32).IsEmpty());
    }
    EXPECT_TRUE(CRegHelper::GetStringValue(key, XStringW(u"ProductName")).IsEmpty());
    XStringW text(u"kept");
    EXPECT_FALSE(CRegHelper::GetStringValue(text, key, XStringW(u"ProductName")));
    EXPECT_EQ(text, XStringW(u"kept"));
}

}  // namespace
