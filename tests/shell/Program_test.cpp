// The real quillet program, copied with a quillet.ini into a folder of its own: one instance,
// the refused port, and SIGTERM / SIGINT ending it like "Exit".

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ListenerOwner.h"
#include "NetHelper.h"
#include "ShellTestSupport.h"
#include "SingleInstanceLock.h"
#include "TempFolder.h"
#include "TestNet.h"
#include "WinHelper.h"

// Runs copies of the built quillet program as separate processes and watches them from outside:
// through the listening port and its owner, the exit code, and the Log folder. Program spawns one
// copy from the inherited environ with an offscreen Qt platform and XDG_RUNTIME_DIR set to the
// test folder, so the instance lock lives there. WaitFor and Program::Wait poll until a condition
// holds or the process ends. ProgramTest gives each test a fresh folder with a uniquely named
// copy. The last test drives CSingleInstanceLock directly through XDG_RUNTIME_DIR.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// One started program; killed and reaped if the test leaves it running.
class Program {
public:
    Program(const std::string& path, const std::string& runtimeDir) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            // Existing QT_QPA_PLATFORM and XDG_RUNTIME_DIR entries are dropped, so each appears
            // once, with the values added below.
            if (entry.rfind("QT_QPA_PLATFORM=", 0) == 0 || entry.rfind("XDG_RUNTIME_DIR=", 0) == 0) continue;
            env.push_back(entry);
        }
        env.push_back("QT_QPA_PLATFORM=offscreen");
        env.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
        // envp points into the strings of env, which stay alive until posix_spawn has returned.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string arg0 = path;
        char* argv[] = {arg0.data(), nullptr};
        if (posix_spawn(&m_pid, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) m_pid = -1;
    }
    ~Program() {
        // Only an unreaped child is killed; once Wait has collected it, its pid may already belong
        // to another process.
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }
    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

    // The exit code once the program ended within timeoutMs; -1 while it still runs, -2 when
    // a signal ended it.
    int Wait(int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG makes waitpid return 0 while the child runs, so the loop polls every 20 ms
            // until the deadline.
            const pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_reaped = true;
                // WIFEXITED separates a normal exit, whose status byte is returned, from an ending
                // by signal, reported as -2.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
};

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // One last check after the deadline, so a condition met during the final sleep still counts.
    return done();
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = m_temp.Path();
        ASSERT_FALSE(m_folder.empty());
        // A file name of its own: the instance lock is per program name, so parallel tests
        // (and a Quillet the user runs) never meet.
        static int counter = 0;
        // The pid and a per-process counter keep the name unique across parallel test processes
        // and repeated SetUps.
        m_program = m_folder + "/quillet_t" + std::to_string(getpid()) + "_" + std::to_string(++counter);
        const std::string built = std::string(QUILLET_PROGRAM_DIR) + "/quillet";
        if (!fs::exists(built)) GTEST_SKIP() << "the quillet program is not built";
        fs::copy_file(built, m_program);
    }
    void WriteIni(int port, int deviceLog) {
        std::ofstream out(m_folder + "/quillet.ini", std::ios::binary);
        out << "[Quillet]\r\nListenPort=" << port << "\r\nShowWindow=1\r\nDeviceLog=" << deviceLog
            << "\r\nRestrictPublic=1\r\n";
    }
    std::string AppLog() const {
        std::string all;
        std::error_code ec;
        // The error_code overload yields an empty range when Log does not exist yet. Polling
        // callers then get an empty string instead of an exception.
        for (const auto& entry : fs::directory_iterator(m_folder + "/Log", ec)) {
            if (entry.path().filename().string().rfind("Quillet_", 0) != 0) continue;
            all += testfs::ReadFile(entry.path());
        }
        return all;
    }

    testfs::TempFolder m_temp{"quillet_prog_"};
    std::string m_folder;
    std::string m_program;
};

TEST_F(ProgramTest, ASecondInstanceEndsAtOnceAndTheFirstEndsOnEachStopSignal) {
    // Each signal gets a fresh port, ini and pair of programs; both Program objects are destroyed
    // at the end of each pass.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        const int port = testnet::FreeLoopbackPort();
        WriteIni(port, 0);
        Program first(m_program, m_folder);
        ASSERT_TRUE(first.Started());
        ASSERT_TRUE(WaitFor([&] { return CListenerOwner::IsListenPortUsed(port); }, 20000))
            << "the first instance serves its port";

        Program second(m_program, m_folder);
        ASSERT_TRUE(second.Started());
        EXPECT_EQ(second.Wait(10000), 0) << "the second instance ends by itself, at once";
        XStringA owner;
        EXPECT_TRUE(CListenerOwner::GetListenPortOwner(port, owner));
        // The port owner is reported by process name, which is the copied file's name.
        EXPECT_EQ(owner, XStringA(fs::path(m_program).filename().c_str())) << "the first still serves";
        EXPECT_EQ(first.Wait(0), -1);

        ASSERT_EQ(kill(first.Pid(), sig), 0);
        // A stop signal must end the first instance with exit code 0, not a signal status, and
        // then its port must be free.
        EXPECT_EQ(first.Wait(15000), 0);
        EXPECT_FALSE(CListenerOwner::IsListenPortUsed(port));
    }
}

TEST_F(ProgramTest, APortInUseIsNamedAndTheProgramEndsWithoutListening) {
    int port = 0;
    // The test process itself holds the port, so the program's message is expected to name this
    // test binary's process name.
    const int listener = shelltest::ListenOn(port);
    ASSERT_GE(listener, 0);
    WriteIni(port, 1);
    Program program(m_program, m_folder);
    ASSERT_TRUE(program.Started());
    const std::string self = CWinHelper::GetProcessName(getpid()).c_str();
    const std::string expected = "Another application(" + self + ") is already using the listening port.";
    ASSERT_TRUE(WaitFor([&] { return AppLog().find(expected) != std::string::npos; }, 20000)) << AppLog();
    XStringA owner;
    ASSERT_TRUE(CListenerOwner::GetListenPortOwner(port, owner));
    EXPECT_EQ(owner, XStringA(self.c_str()));

    // The message waits for OK; a stop signal closes it and the program shuts down in order.
    ASSERT_EQ(kill(program.Pid(), SIGTERM), 0);
    EXPECT_EQ(program.Wait(15000), 0);
    ::close(listener);
    EXPECT_FALSE(CListenerOwner::IsListenPortUsed(port));
    const std::string log = AppLog();
    // The service destructor's name in the log shows that the shutdown ran in order rather than
    // the process just dying.
    EXPECT_NE(log.find("CQuilletService::~CQuilletService"), std::string::npos) << log;
}

TEST(SingleInstanceLock, OneHolderPerNameAndNoFollowedLinks) {
    const testfs::TempFolder lockFolder("quillet_lock_");
    const std::string folder = lockFolder.Path();
    ASSERT_FALSE(folder.empty());
    const char* saved = getenv("XDG_RUNTIME_DIR");
    const std::string savedValue = saved ? saved : "";
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);

    EXPECT_EQ(CSingleInstanceLock::LockPath("quillet"), folder + "/quillet.lock");
    {
        CSingleInstanceLock first, second, other;
        EXPECT_EQ(first.Acquire("quillet"), CSingleInstanceLock::Result::Acquired);
        EXPECT_EQ(second.Acquire("quillet"), CSingleInstanceLock::Result::HeldElsewhere);
        EXPECT_EQ(other.Acquire("quillet-copy"), CSingleInstanceLock::Result::Acquired);
        first.Release();
        EXPECT_EQ(second.Acquire("quillet"), CSingleInstanceLock::Result::Acquired);
    }

    // A link planted at the lock's place is not followed (its target is never created).
    fs::create_symlink(folder + "/target", folder + "/planted.lock");
    CSingleInstanceLock planted;
    // planted.lock is the lock path for the name "planted", so Acquire meets the link and refuses.
    EXPECT_EQ(planted.Acquire("planted"), CSingleInstanceLock::Result::Unavailable);
    EXPECT_FALSE(fs::exists(folder + "/target"));

    unsetenv("XDG_RUNTIME_DIR");
    // Without the variable, the path falls back to /tmp with the user id in the name.
    EXPECT_EQ(CSingleInstanceLock::LockPath("quillet"), "/tmp/quillet-" + std::to_string(getuid()) + ".lock");
    if (saved) setenv("XDG_RUNTIME_DIR", savedValue.c_str(), 1);
}

}  // namespace
