#include "TraceManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "FileHelper.h"
#include "WinHelper.h"

namespace {

const CTraceClock& SystemClock() {
    static const CTraceClock clock;
    return clock;
}

std::atomic<const CTraceClock*>& ClockSlot() {
    static std::atomic<const CTraceClock*> slot{nullptr};
    return slot;
}

const CTraceClock& Clock() {
    const CTraceClock* clock = ClockSlot().load();
    return clock ? *clock : SystemClock();
}

CTraceManager*& InstanceSlot() {
    static CTraceManager* instance = nullptr;
    return instance;
}

// Mirrors InstanceSlot() != nullptr so that a write with tracing off costs one load instead
// of the table lock, which every thread of the service would otherwise queue on. Changed
// only with the table lock held; a write racing a registration may miss that first line.
std::atomic<bool>& ManagerAlive() {
    static std::atomic<bool> alive{false};
    return alive;
}

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock().Now().time_since_epoch()).count();
}

bool WriteAll(int fd, const char* data, size_t size) {
    // One write call keeps a line whole against other writers; the loop only covers a short
    // write on a full disk.
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void WriteIfLevel(int id, int minLevel, const char* tag, int line, bool isError, const char* format,
                  va_list args) {
    if (!ManagerAlive().load(std::memory_order_acquire)) return;
    std::lock_guard<std::recursive_mutex> guard(CTraceManager::Lock());
    if (!CTraceManager::Exists()) return;
    CTraceManager* manager = CTraceManager::GetInstance();
    _TRACE_INFO_* info = manager->Find(id);
    if (info == nullptr || info->level < minLevel) return;
    XStringA fullTag = TraceShortTag(tag);
    std::string tagged = std::string(fullTag.GetString()) + "(" + std::to_string(line) + ")";
    manager->WriteLine(*info, tagged.c_str(), format, args, isError);
}

}  // namespace

std::chrono::system_clock::time_point CTraceClock::Now() const { return std::chrono::system_clock::now(); }

void CTraceClock::ToLocal(time_t seconds, struct tm& out) const { localtime_r(&seconds, &out); }

CTraceManager::CTraceManager() { m_Channels.reserve(64); }

std::recursive_mutex& CTraceManager::Lock() {
    // Never destroyed: threads and static destructors may still trace while the process ends.
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}

CTraceManager* CTraceManager::GetInstance() {
    CTraceManager*& instance = InstanceSlot();
    if (instance == nullptr) {
        instance = new CTraceManager();
        ManagerAlive().store(true, std::memory_order_release);
    }
    return instance;
}

void CTraceManager::DeleteInstance() {
    CTraceManager*& instance = InstanceSlot();
    ManagerAlive().store(false, std::memory_order_release);
    delete instance;
    instance = nullptr;
}

bool CTraceManager::Exists() {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    return InstanceSlot() != nullptr;
}

XStringA CTraceManager::GetLogDirectory() {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    CTraceManager* instance = InstanceSlot();
    return instance ? instance->m_LogDirectory : XStringA();
}

int CTraceManager::GetChannelLevel(int id) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    CTraceManager* instance = InstanceSlot();
    _TRACE_INFO_* info = instance ? instance->Find(id) : nullptr;
    return info ? info->level : 0;
}

XStringA CTraceManager::GetChannelFileName(int id) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    CTraceManager* instance = InstanceSlot();
    _TRACE_INFO_* info = instance ? instance->Find(id) : nullptr;
    return info ? info->fileName : XStringA();
}

void CTraceManager::SetClock(const CTraceClock* clock) { ClockSlot().store(clock); }

_TRACE_INFO_* CTraceManager::Find(int id) {
    auto it = m_Channels.find(id);
    return it == m_Channels.end() ? nullptr : it->second.get();
}

bool CTraceManager::Remove(int id) {
    m_Channels.erase(id);
    return m_Channels.empty();
}

void CTraceManager::AddChannel(int id, int level, const XStringA& name, const XStringA& folder) {
    SetLogDirectory(folder);
    if (Find(id) != nullptr) return;
    auto info = std::make_unique<_TRACE_INFO_>();
    info->level = level;
    info->name = name;
    if (name.GetLength() >= 4 && name.Right(4) == ".exe") info->name = name.Left(name.GetLength() - 4);
    m_Channels.emplace(id, std::move(info));
}

void CTraceManager::SetLogDirectory(const XStringA& folder) {
    if (m_LogDirectory.IsNotEmpty()) return;
    XStringA programFolder = CWinHelper::GetModuleFolder();
    if (folder.IsEmpty()) {
        m_LogDirectory = programFolder + "/" + TRACE_FOLDER_NAME;
        return;
    }
    XStringA dir = folder;
    if (dir.GetLength() > 1 && (dir.EndsWith("/") || dir.EndsWith("\\"))) dir = dir.Left(dir.GetLength() - 1);
    if (!dir.StartsWith("/")) dir = programFolder + "/" + dir;
    m_LogDirectory = dir;
}

XStringA CTraceManager::MakeFileName(const XStringA& name, bool isDump, int64_t& namedAt) const {
    namedAt = NowSeconds();
    struct tm local {};
    Clock().ToLocal(static_cast<time_t>(namedAt), local);
    char buffer[512];
    snprintf(buffer, sizeof(buffer), "%s_%02d%02d_%02d%02d.%s", name.GetString(), local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, isDump ? "bin" : "log");
    return XStringA(buffer);
}

int CTraceManager::OpenInFolder(const XStringA& fileName) const {
    if (m_LogDirectory.IsEmpty() || fileName.IsEmpty()) return -1;
    ::mkdir(m_LogDirectory.GetString(), 0755);  // an existing folder is fine
    XStringA path = m_LogDirectory + "/" + fileName;
    // No symlink is followed at the file: a planted link must not redirect our appends.
    return ::open(path.GetString(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
}

bool CTraceManager::IsFileFresh(int fd, int64_t namedAt) const {
    int64_t created = 0;
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &stx) == 0 && (stx.stx_mask & STATX_BTIME) &&
        stx.stx_btime.tv_sec > 0) {
        created = stx.stx_btime.tv_sec;
    } else {
        // File systems without a birth time: the moment this channel chose the name is the
        // closest we know.
        created = namedAt;
    }
    if (created <= 0) return true;
    return created >= NowSeconds() - static_cast<int64_t>(kAgeLimitHours) * 3600;
}

int CTraceManager::OpenChannelFile(const XStringA& name, XStringA& fileName, int64_t& namedAt, bool isDump) {
    if (fileName.IsEmpty()) fileName = MakeFileName(name, isDump, namedAt);
    int fd = OpenInFolder(fileName);
    if (fd < 0) return -1;
    struct stat st {};
    bool full = ::fstat(fd, &st) == 0 && (static_cast<int64_t>(st.st_size) >> 20) >= kSizeLimitMB;
    if (full || !IsFileFresh(fd, namedAt)) {
        ::close(fd);
        fd = OpenNewFile(name, fileName, namedAt, isDump);
    }
    return fd;
}

int CTraceManager::OpenNewFile(const XStringA& name, XStringA& fileName, int64_t& namedAt, bool isDump) {
    int64_t newNamedAt = 0;
    XStringA newName = MakeFileName(name, isDump, newNamedAt);
    // Within the same minute the name cannot change: the same file takes the line unchecked.
    if (newName != fileName) {
        fileName = newName;
        namedAt = newNamedAt;
    }
    return OpenInFolder(fileName);
}

void CTraceManager::FormatLine(XStringA& line, const char* tag, const char* format, va_list args,
                               bool isError) const {
    char message[TRACE_MESSAGE_LIMIT + 1];
    message[0] = '\0';
    if (format != nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        vsnprintf(message, sizeof(message), format, args);
#pragma GCC diagnostic pop
    }
    auto now = Clock().Now();
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    time_t seconds = static_cast<time_t>(millis / 1000);
    int ms = static_cast<int>(millis % 1000);
    if (ms < 0) ms += 1000;
    struct tm local {};
    Clock().ToLocal(seconds, local);
    char head[64];
    snprintf(head, sizeof(head), "(%02d:%02d:%02d.%03d) ", local.tm_hour, local.tm_min, local.tm_sec, ms);
    std::string text = head;
    text += tag ? tag : "";
    text += isError ? " <ERROR> " : " ";
    text += message;
    text += "\r\n";
    line = text.c_str();
}

void CTraceManager::WriteLine(_TRACE_INFO_& info, const char* tag, const char* format, va_list args,
                              bool isError) {
    int fd = OpenChannelFile(info.name, info.fileName, info.namedAt, false);
    if (fd < 0) return;
    XStringA line;
    FormatLine(line, tag, format, args, isError);
    WriteAll(fd, line.GetString(), static_cast<size_t>(line.GetLength()));
    ::close(fd);
}

void CTraceManager::WriteFatal(const char* tag, const char* format, va_list args) {
    SetLogDirectory(XStringA());
    _TRACE_INFO_ fatal;
    fatal.level = TRACE_LEVEL_NORMAL;
    fatal.name = TRACE_FATAL_NAME;
    WriteLine(fatal, tag, format, args, true);
}

void CTraceManager::WriteBytes(_TRACE_INFO_& info, const void* bytes, int count) {
    int fd = OpenChannelFile(info.name, info.fileName, info.namedAt, true);
    if (fd < 0) return;
    WriteAll(fd, static_cast<const char*>(bytes), static_cast<size_t>(count));
    ::close(fd);
}

// ---------------------------------------------------------------------------------------

void TraceRegister(int level, int id, const XStringA& name, const XStringA& folder, bool useSwitchFile) {
    if (useSwitchFile && FileExists(XStringA(TRACE_SWITCH_FILE), true)) {
        level += 1;
        if (level > TRACE_LEVEL_DETAIL) level = TRACE_LEVEL_DETAIL;
    }
    if (level <= 0) return;
    std::lock_guard<std::recursive_mutex> guard(CTraceManager::Lock());
    CTraceManager::GetInstance()->AddChannel(id, level, name, folder);
}

void TraceAddChannel(int id, int level, const XStringA& name, const XStringA& folder) {
    if (level <= 0) return;
    std::lock_guard<std::recursive_mutex> guard(CTraceManager::Lock());
    CTraceManager::GetInstance()->AddChannel(id, level, name, folder);
}

void TraceRegisterApp() {
    TraceRegister(TRACE_LEVEL_OFF, TRACE_ID_APP, CWinHelper::GetProgramName(), XStringA(), true);
}

void TraceUnregister(int id) {
    std::lock_guard<std::recursive_mutex> guard(CTraceManager::Lock());
    if (!CTraceManager::Exists()) return;
    if (CTraceManager::GetInstance()->Remove(id)) CTraceManager::DeleteInstance();
}

void TraceUnregisterApp() { TraceUnregister(TRACE_ID_APP); }

void TraceUnregisterDump(int id) { TraceUnregister(id + TRACE_ID_DUMP_OFFSET); }

void TraceLog(const char* tag, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteIfLevel(TRACE_ID_APP, TRACE_LEVEL_NORMAL, tag, line, false, format, args);
    va_end(args);
}

void TraceLogId(int id, const char* tag, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteIfLevel(id, TRACE_LEVEL_NORMAL, tag, line, false, format, args);
    va_end(args);
}

void TraceDetail(const char* tag, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteIfLevel(TRACE_ID_APP, TRACE_LEVEL_DETAIL, tag, line, false, format, args);
    va_end(args);
}

void TraceDetailId(int id, const char* tag, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteIfLevel(id, TRACE_LEVEL_DETAIL, tag, line, false, format, args);
    va_end(args);
}

void TraceError(const char* tag, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteIfLevel(TRACE_ID_APP, TRACE_LEVEL_NORMAL, tag, line, true, format, args);
    va_end(args);
}

void TraceErrorId(int id, const char* tag, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteIfLevel(id, TRACE_LEVEL_NORMAL, tag, line, true, format, args);
    va_end(args);
}

void TraceFatal(const char* tag, int line, const char* format, ...) {
    XStringA fullTag = TraceShortTag(tag);
    std::string tagged = std::string(fullTag.GetString()) + "(" + std::to_string(line) + ")";
    va_list args;
    va_start(args, format);
    {
        std::lock_guard<std::recursive_mutex> guard(CTraceManager::Lock());
        CTraceManager::GetInstance()->WriteFatal(tagged.c_str(), format, args);
    }
    va_end(args);
}

void TraceDump(const void* bytes, int id, int count) {
    if (bytes == nullptr || count <= 0) return;
    if (!ManagerAlive().load(std::memory_order_acquire)) return;
    std::lock_guard<std::recursive_mutex> guard(CTraceManager::Lock());
    if (!CTraceManager::Exists()) return;
    CTraceManager* manager = CTraceManager::GetInstance();
    _TRACE_INFO_* info = manager->Find(id + TRACE_ID_DUMP_OFFSET);
    if (info == nullptr || info->level < TRACE_LEVEL_NORMAL) return;
    manager->WriteBytes(*info, bytes, count);
}

XStringA TraceShortTag(const char* prettyFunction) {
    if (prettyFunction == nullptr) return XStringA();
    const char* text = prettyFunction;
    // The parameter list is the first "(" outside template brackets.
    int depth = 0;
    const char* open = nullptr;
    for (const char* p = text; *p; ++p) {
        if (*p == '<')
            ++depth;
        else if (*p == '>' && depth > 0)
            --depth;
        else if (*p == '(' && depth == 0) {
            open = p;
            break;
        }
    }
    if (open == nullptr) return XStringA(text);
    // The qualified name starts after the last blank outside template brackets (return type).
    const char* start = text;
    depth = 0;
    for (const char* p = open - 1; p >= text; --p) {
        if (*p == '>')
            ++depth;
        else if (*p == '<' && depth > 0)
            --depth;
        else if (*p == ' ' && depth == 0) {
            start = p + 1;
            break;
        }
    }
    while (start < open && (*start == '*' || *start == '&')) ++start;
    std::string name(start, static_cast<size_t>(open - start));
    return XStringA(name.c_str());
}

CTraceScope::CTraceScope(int id, const char* tag, int line) : m_nId(id), m_pTag(tag), m_nLine(line) {
    TraceLogId(m_nId, m_pTag, m_nLine, "+");
}

CTraceScope::~CTraceScope() { TraceLogId(m_nId, m_pTag, m_nLine, "-"); }
