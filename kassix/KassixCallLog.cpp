#include "KassixCallLog.h"

#include "KassixText.h"
#include "WinHelper.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <mutex>
#include <string>
#include <utility>
#include <unistd.h>

#pragma GCC visibility push(hidden)

namespace kassix {

namespace {

std::mutex g_logLock;

// The hooks of this process as the file holds them now; no file, no hooks. The process id in
// the name keeps the test programs that share one folder apart.
struct Hooks {
    bool log = false;
    std::string fail;  // <name>=<code>[,<name>=<code>...]
    std::string logPath;
};

constexpr size_t kMaxHooksFile = 4096;

// This process's id, asked once (every call reads the hooks file, whose name holds it); a child
// made by fork asks again.
std::atomic<pid_t> g_processId{0};

void ForgetProcessId() { g_processId.store(0, std::memory_order_relaxed); }

[[maybe_unused]] const int g_forkHandler = ::pthread_atfork(nullptr, nullptr, ForgetProcessId);

pid_t ProcessId() {
    pid_t pid = g_processId.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = ::getpid();
        g_processId.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// "<program folder>/kassix-test-hooks.", made once: the folder is that of /proc/self/exe, which
// stays the same for the life of the process (and of a child made by fork). Empty when the
// folder is not known.
const std::string& HooksPathPrefix() {
    static const std::string prefix = [] {
        const XStringA folder = CWinHelper::GetModuleDirectory();
        if (folder.IsEmpty()) return std::string();
        return std::string(folder.GetString()) + "/" + KASSIX_TEST_HOOKS_FILE ".";
    }();
    return prefix;
}

Hooks ReadHooks() {
    Hooks hooks;
    const std::string& prefix = HooksPathPrefix();
    if (prefix.empty()) return hooks;
    const std::string path = prefix + std::to_string(ProcessId());
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return hooks;
    std::string text;
    char buffer[512];
    for (ssize_t n; text.size() < kMaxHooksFile && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line == "log") hooks.log = true;
        if (line.rfind("fail=", 0) == 0) hooks.fail = line.substr(5);
        at = end + 1;
    }
    hooks.logPath = path + ".log";
    return hooks;
}

// The hooks that the call this thread is in read when it logged itself, kept for that call's
// forced result: the file is read once a call. name is the call's own (__func__); a forced
// result asked under another name reads the file itself.
thread_local const char* t_callName = nullptr;
thread_local Hooks t_callHooks;

}  // namespace

CCallLine::CCallLine(const char* name) {
    Hooks hooks = ReadHooks();
    m_bEnabled = hooks.log;
    if (m_bEnabled) {
        m_logPath = hooks.logPath;
        m_line = name;
        m_line += '(';
    }
    t_callHooks = std::move(hooks);
    t_callName = name;
}

void CCallLine::Separator() {
    if (!m_bFirst) m_line += ',';
    m_bFirst = false;
}

CCallLine& CCallLine::Int(int64_t value) {
    if (!m_bEnabled) return *this;
    Separator();
    m_line += std::to_string(value);
    return *this;
}

CCallLine& CCallLine::Text(const char16_t* text) {
    if (!m_bEnabled) return *this;
    Separator();
    if (!text) {
        m_line += "null";
        return *this;
    }
    m_line += '"';
    for (char c : Utf16ToUtf8(text)) {
        unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                m_line += "\\\"";
                break;
            case '\\':
                m_line += "\\\\";
                break;
            case '\n':
                m_line += "\\n";
                break;
            case '\r':
                m_line += "\\r";
                break;
            case '\t':
                m_line += "\\t";
                break;
            default:
                if (u < 0x20) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02X", u);
                    m_line += hex;
                } else {
                    m_line += c;
                }
        }
    }
    m_line += '"';
    return *this;
}

CCallLine& CCallLine::Bytes(const uint8_t* data, int32_t length) {
    if (!m_bEnabled) return *this;
    Separator();
    if (!data) {
        m_line += "null";
        return *this;
    }
    static const char digits[] = "0123456789ABCDEF";
    m_line += '[';
    for (int32_t i = 0; i < length; ++i) {
        m_line += digits[data[i] >> 4];
        m_line += digits[data[i] & 15];
    }
    m_line += ']';
    return *this;
}

CCallLine& CCallLine::Attribute(const _TEXT_ATTRIBUTE_* a) {
    if (!m_bEnabled) return *this;
    Separator();
    if (!a) {
        m_line += "null";
        return *this;
    }
    char text[160];
    std::snprintf(text, sizeof text, "{%d,%d,%d,%d,%d,%d,%d}", a->alignment, a->characterSize, a->emphasis,
                  a->underline, a->reverse, a->font, a->codePage);
    m_line += text;
    return *this;
}

CCallLine& CCallLine::Buffer(const void* buffer) {
    if (!m_bEnabled) return *this;
    Separator();
    m_line += buffer ? "buf" : "null";
    return *this;
}

void CCallLine::Write() {
    if (!m_bEnabled) return;
    m_line += ")\n";
    std::lock_guard<std::mutex> lock(g_logLock);
    int fd = ::open(m_logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < m_line.size()) {
        ssize_t n = ::write(fd, m_line.data() + done, m_line.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

bool ForcedResult(const char* name, int32_t* code) {
    Hooks hooks;
    if (t_callName == name) {
        hooks = std::move(t_callHooks);
        t_callHooks = Hooks();
        t_callName = nullptr;
    } else {
        hooks = ReadHooks();
    }
    const char* entries = hooks.fail.c_str();
    if (!*entries) return false;
    size_t nameLength = std::strlen(name);
    for (const char* p = entries; *p;) {
        const char* end = std::strchr(p, ',');
        if (!end) end = p + std::strlen(p);
        const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(end - p)));
        if (eq && static_cast<size_t>(eq - p) == nameLength && std::strncmp(p, name, nameLength) == 0) {
            char* stop = nullptr;
            long value = std::strtol(eq + 1, &stop, 10);
            if (stop != eq + 1 && stop == end && value >= INT32_MIN && value <= INT32_MAX) {
                *code = static_cast<int32_t>(value);
                return true;
            }
        }
        p = *end ? end + 1 : end;
    }
    return false;
}

}  // namespace kassix

#pragma GCC visibility pop
