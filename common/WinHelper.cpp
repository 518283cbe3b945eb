/*
 * Answers process and system questions on Linux. The program's path comes from /proc/self/exe,
 * read once, unless a test seam has stored an override under SeamLock; the folder and name
 * functions all derive from GetModuleFileName. RunProgram starts a helper with posix_spawn and
 * waits for it with WaitForExit, which polls a process descriptor or calls waitid, without reaping
 * the child. Past the deadline it kills the child, then reaps it and turns the wait status into an
 * exit code. GetProcessName reads another process's /proc entries, and MonotonicMs supplies the
 * steady-clock milliseconds used for deadlines.
 */
#include "WinHelper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "TraceManager.h"

extern char** environ;

namespace {

// Guards PathOverride only; RealProgramPath is protected by its own once_flag.
std::mutex& SeamLock() {
    static std::mutex lock;
    return lock;
}

// Never destroyed: port threads and a library's receivers may trace (and so ask for the
// program folder) while the process ends, after static destructors have run.
XStringA& PathOverride() {
    static auto* path = new XStringA();
    return *path;
}

// readlink does not terminate its text, so only the n bytes it returns are kept. A failed read
// leaves the path empty for the rest of the process, and like PathOverride the string is never
// destroyed.
XStringA RealProgramPath() {
    static std::once_flag once;
    static auto* path = new std::string();
    std::call_once(once, [] {
        char buffer[PATH_MAX + 1];
        ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
        if (n > 0) path->assign(buffer, static_cast<size_t>(n));
    });
    return XStringA(path->c_str());
}

// The text after the last "/", or the whole text when there is none: "/opt/a/b" gives "b".
XStringA AfterLastSlash(const XStringA& path) {
    const char* text = path.GetString();
    const char* slash = strrchr(text, '/');
    return XStringA(slash ? slash + 1 : text);
}

// True when the child ended within timeoutMs (it is not reaped yet).
bool WaitForExit(pid_t pid, int timeoutMs) {
    // A negative timeout counts as 0, which means one check and no waiting.
    int64_t deadline = MonotonicMs() + (timeoutMs < 0 ? 0 : timeoutMs);
#ifdef SYS_pidfd_open
    // A pidfd becomes readable when the process ends. Polling it does not reap the child, so the
    // caller's waitpid still gets the status.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        bool ended = false;
        for (;;) {
            int64_t left = deadline - MonotonicMs();
            if (left < 0) left = 0;
            struct pollfd pfd = {pidfd, POLLIN, 0};
            int rc = ::poll(&pfd, 1, static_cast<int>(left));
            if (rc > 0) {
                ended = true;
                break;
            }
            // rc 0 means the deadline passed. An interrupted poll is retried with the time that is
            // left, and any other error gives up and reports the child as still running.
            if (rc == 0 || (rc < 0 && errno != EINTR)) break;
        }
        ::close(pidfd);
        return ended;
    }
#endif
    // Kernels without process descriptors: look again every few milliseconds.
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the child waitable. ECHILD, meaning there is no such child, also counts
        // as ended.
        int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc == 0 && info.si_pid == pid) return true;
        if (rc < 0 && errno == ECHILD) return true;
        if (MonotonicMs() >= deadline) return false;
        // The pause between checks is 5 ms.
        struct timespec pause = {0, 5 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

// Gives the exit code for a normal end and 128 + signal for a killed child (SIGKILL, 9, gives
// 137); anything else gives -1.
int StatusCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

// --- Program file ----------------------------------------------------------------------

XStringA CWinHelper::GetModuleFileName(bool withFolder) {
    XStringA path;
    {
        std::lock_guard<std::mutex> guard(SeamLock());
        path = PathOverride();
    }
    // A non-empty override wins over the real path.
    if (path.IsEmpty()) path = RealProgramPath();
    return withFolder ? path : AfterLastSlash(path);
}

XStringA CWinHelper::GetModuleDirectory() {
    XStringA path = GetModuleFileName(true);
    int slash = -1;
    // Searches from the end for the last "/": "/opt/app/prog" gives "/opt/app", "/prog" gives
    // empty text, and a path without any "/" also gives empty text.
    for (int i = path.GetLength() - 1; i >= 0; --i) {
        if (path[i] == '/') {
            slash = i;
            break;
        }
    }
    return slash < 0 ? XStringA() : path.Left(slash);
}

XStringA CWinHelper::GetModuleFolder() { return GetModuleDirectory(); }

XStringA CWinHelper::GetModuleName(bool withFolder, bool withExtension) {
    XStringA name = GetModuleFileName(withFolder);
    if (withExtension) return name;
    int slash = -1;
    int dot = -1;
    // One pass records the position of the last "/" and of the last ".". For "/opt/v1.2/prog" the
    // dot is at 7 and the slash at 9, so the name stays whole.
    for (int i = 0; i < name.GetLength(); ++i) {
        if (name[i] == '/')
            slash = i;
        else if (name[i] == '.')
            dot = i;
    }
    // A dot in a folder name is no extension.
    if (dot > slash) return name.Left(dot);
    return name;
}

XStringA CWinHelper::GetProgramName() { return GetModuleName(false, false); }

void CWinHelper::SetModulePathForTest(const XStringA& path) {
    std::lock_guard<std::mutex> guard(SeamLock());
    PathOverride() = path;
}

void CWinHelper::SetProgramFolderForTest(const XStringA& folder) {
    XStringA path;
    // Only the folder moves; the file name stays the real program's. An empty folder clears the
    // override.
    if (folder.IsNotEmpty()) path = folder + "/" + AfterLastSlash(RealProgramPath());
    SetModulePathForTest(path);
}

// --- System version --------------------------------------------------------------------

int CWinHelper::CheckOS() { return OS_CODE_WIN10; }

int CWinHelper::GetOSVersion() {
    const int code = CheckOS();
    // Every call writes this line to the application channel.
    TraceLog("CWinHelper::GetOSVersion", __LINE__, "- GetOSVersion: %d", code);
    return code;
}

XStringA CWinHelper::MakeVersionText(int v1, int v2, int v3, int v4) {
    char buffer[64];
    if (v4 == 0)
        snprintf(buffer, sizeof(buffer), "%d.%d.%d", v1, v2, v3);
    else
        snprintf(buffer, sizeof(buffer), "%d.%d.%d.%d", v1, v2, v3, v4);
    return XStringA(buffer);
}

// --- Rights and processes --------------------------------------------------------------

bool CWinHelper::IsUserAdmin() { return ::geteuid() == 0; }

int CWinHelper::RunProgram(const XStringA& folder, const XStringA& program, const std::vector<XStringA>& args,
                           int timeoutMs, int* exitStatus) {
    // The -1 stays in place on every path that never obtains a status.
    if (exitStatus) *exitStatus = -1;
    if (program.IsEmpty()) return ENOENT;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return ENOMEM;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return ENOMEM;
    }
    // The child reads /dev/null instead of the parent's input; its output streams are inherited.
    // The chdir runs in the child before the exec, so a relative program path is resolved from
    // folder.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (folder.IsNotEmpty()) posix_spawn_file_actions_addchdir_np(&actions, folder.GetString());
    // Our threads may block signals or ignore SIGPIPE; the helper starts with a clean slate.
    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    // The child starts with an empty signal mask and the default handling for every signal.
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    // argv[0] is the program path as given. The vector only points into the strings, which outlive
    // the spawn.
    argv.push_back(const_cast<char*>(program.GetString()));
    for (const XStringA& arg : args) argv.push_back(const_cast<char*>(arg.GetString()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, which is why rc is passed
    // straight back.
    int rc = posix_spawn(&pid, program.GetString(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        TraceError("CWinHelper::RunProgram", __LINE__, "cannot start %s (errno %d)", program.GetString(), rc);
        return rc;
    }

    // The child is not reaped yet, so its pid cannot have been reused when the kill below is sent.
    bool ended = WaitForExit(pid, timeoutMs);
    int status = 0;
    if (!ended) {
        ::kill(pid, SIGKILL);
        // SIGKILL cannot be caught: this wait ends as soon as the kernel has torn it down.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // The status is normally the signal's (137), unless the child ended on its own just before
        // the kill.
        if (exitStatus) *exitStatus = StatusCode(status);
        TraceError("CWinHelper::RunProgram", __LINE__, "%s did not end within %d ms", program.GetString(),
                   timeoutMs);
        return ETIMEDOUT;
    }
    pid_t got;
    // The wait is retried on EINTR. If waitpid fails otherwise, for example with ECHILD after
    // WaitForExit counted a missing child as ended, exitStatus keeps -1 and 0 is still returned.
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got == pid && exitStatus) *exitStatus = StatusCode(status);
    return 0;
}

int CWinHelper::RunElevated(const XStringA& folder, const XStringA& program,
                            const std::vector<XStringA>& args, int timeoutMs, int* exitStatus) {
    // No elevation takes place: the arguments are passed on unchanged.
    return RunProgram(folder, program, args, timeoutMs, exitStatus);
}

XStringA CWinHelper::GetProcessName(pid_t pid) {
    // Zero and negative values name no single process.
    if (pid <= 0) return XStringA();
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/exe", static_cast<int>(pid));
    char buffer[PATH_MAX + 1];
    // The exe link of another user's process may not be readable; the comm file is then the
    // fallback.
    ssize_t n = ::readlink(path, buffer, PATH_MAX);
    if (n > 0) {
        std::string target(buffer, static_cast<size_t>(n));
        // The kernel appends " (deleted)" to the link of a program file that was replaced or
        // removed while it runs. It is cut off so that only the file name remains.
        const std::string deleted = " (deleted)";
        if (target.size() > deleted.size() &&
            target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
            target.resize(target.size() - deleted.size());
        return AfterLastSlash(XStringA(target.c_str()));
    }
    snprintf(path, sizeof(path), "/proc/%d/comm", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return XStringA();
    // comm holds the kernel's short command name followed by a newline, and the newline is
    // stripped below.
    ssize_t got = ::read(fd, buffer, 255);
    ::close(fd);
    if (got <= 0) return XStringA();
    std::string comm(buffer, static_cast<size_t>(got));
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
    return XStringA(comm.c_str());
}

void CloseHandleAndClear(int* fd) {
    // A null pointer is ignored. Otherwise *fd becomes -1 whether or not close succeeds.
    if (fd == nullptr) return;
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
}

// The steady clock never jumps when the date is changed, so a deadline computed from it holds.
int64_t MonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
