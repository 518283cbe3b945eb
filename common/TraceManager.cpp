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

// Never destroyed: threads may trace while the process ends, after static destructors.
const CTraceClock& SystemClock() {
    static const auto* clock = new CTraceClock();
    return *clock;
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

// The line as it goes into the file, made with no lock held: the time is taken here, so lines
// of different threads may reach a shared file a moment out of order, never mixed.
std::string FormatLine(const char* tag, const char* format, va_list args, bool isError) {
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
    if (ms < 0) {
        ms += 1000;
        seconds -= 1;
    }
    struct tm local {};
    Clock().ToLocal(seconds, local);
    char head[64];
    snprintf(head, sizeof(head), "(%02d:%02d:%02d.%03d) ", local.tm_hour, local.tm_min, local.tm_sec, ms);
    std::string text;
    text.reserve(strlen(head) + (tag ? strlen(tag) : 0) + strlen(message) + 12);
    text += head;
    text += tag ? tag : "";
    text += isError ? " <ERROR> " : " ";
    text += message;
    text += "\r\n";
    return text;
}

std::string TaggedName(const char* tag, int line) {
    XStringA shortTag = TraceShortTag(tag);
    std::string tagged(shortTag.GetString(), static_cast<size_t>(shortTag.GetLength()));
    tagged += '(';
    tagged += std::to_string(line);
    tagged += ')';
    return tagged;
}

// The channel's record, held by the caller from here on; null when the channel is missing or
// below minLevel.
std::shared_ptr<_TRACE_INFO_> FindChannel(int id, int minLevel) {
    if (!ManagerAlive().load(std::memory_order_acquire)) return nullptr;
    std::shared_ptr<_TRACE_INFO_> info;
    {
        std::shared_lock<std::shared_mutex> guard(CTraceManager::Lock());
        CTraceManager* manager = InstanceSlot();
        if (manager == nullptr) return nullptr;
        info = manager->Find(id);
    }
    if (info == nullptr || info->level < minLevel) return nullptr;
    return info;
}

void WriteIfLevel(int id, int minLevel, const char* tag, int line, bool isError, const char* format,
                  va_list args) {
    std::shared_ptr<_TRACE_INFO_> info = FindChannel(id, minLevel);
    if (info == nullptr) return;
    CTraceManager::WriteLine(*info, TaggedName(tag, line).c_str(), format, args, isError);
}

XStringA MakeFileName(const XStringA& name, bool isDump, int64_t& namedAt) {
    namedAt = NowSeconds();
    struct tm local {};
    Clock().ToLocal(static_cast<time_t>(namedAt), local);
    char buffer[512];
    snprintf(buffer, sizeof(buffer), "%s_%02d%02d_%02d%02d.%s", name.GetString(), local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, isDump ? "bin" : "log");
    return XStringA(buffer);
}

XStringA FilePath(const _TRACE_INFO_& info) { return info.folder + "/" + info.fileName; }

void CloseFile(_TRACE_INFO_& info) {
    if (info.fd >= 0) ::close(info.fd);
    info.fd = -1;
    info.device = 0;
    info.inode = 0;
    info.createdAt = 0;
}

// Opens folder/fileName for appending and notes which file that is; false when it cannot.
bool OpenFile(_TRACE_INFO_& info, struct stat& st) {
    CloseFile(info);
    if (info.folder.IsEmpty() || info.fileName.IsEmpty()) return false;
    ::mkdir(info.folder.GetString(), 0755);  // an existing folder is fine
    // No symlink is followed at the file: a planted link must not redirect our appends.
    int fd = ::open(FilePath(info).GetString(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    info.fd = fd;
    info.device = static_cast<uint64_t>(st.st_dev);
    info.inode = static_cast<uint64_t>(st.st_ino);
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &stx) == 0 && (stx.stx_mask & STATX_BTIME) &&
        stx.stx_btime.tv_sec > 0)
        info.createdAt = stx.stx_btime.tv_sec;
    return true;
}

}  // namespace

_TRACE_INFO_::~_TRACE_INFO_() { CloseFile(*this); }

std::chrono::system_clock::time_point CTraceClock::Now() const { return std::chrono::system_clock::now(); }

void CTraceClock::ToLocal(time_t seconds, struct tm& out) const { localtime_r(&seconds, &out); }

CTraceManager::CTraceManager() { m_Channels.reserve(64); }

std::shared_mutex& CTraceManager::Lock() {
    // Never destroyed: threads and static destructors may still trace while the process ends.
    static std::shared_mutex* lock = new std::shared_mutex;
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
    std::shared_lock<std::shared_mutex> guard(Lock());
    return InstanceSlot() != nullptr;
}

XStringA CTraceManager::GetLogDirectory() {
    std::shared_lock<std::shared_mutex> guard(Lock());
    CTraceManager* instance = InstanceSlot();
    return instance ? instance->m_LogDirectory : XStringA();
}

int CTraceManager::GetChannelLevel(int id) {
    std::shared_ptr<_TRACE_INFO_> info = FindChannel(id, TRACE_LEVEL_NORMAL);
    return info ? info->level : 0;
}

XStringA CTraceManager::GetChannelFileName(int id) {
    std::shared_ptr<_TRACE_INFO_> info = FindChannel(id, TRACE_LEVEL_NORMAL);
    if (info == nullptr) return XStringA();
    std::lock_guard<std::mutex> guard(info->fileLock);
    return info->fileName;
}

void CTraceManager::SetClock(const CTraceClock* clock) { ClockSlot().store(clock); }

std::shared_ptr<_TRACE_INFO_> CTraceManager::Find(int id) const {
    auto it = m_Channels.find(id);
    return it == m_Channels.end() ? nullptr : it->second;
}

bool CTraceManager::Remove(int id) {
    m_Channels.erase(id);
    return m_Channels.empty();
}

void CTraceManager::AddChannel(int id, int level, const XStringA& name, const XStringA& folder) {
    SetLogDirectory(folder);
    if (m_Channels.count(id) != 0) return;
    auto info = std::make_shared<_TRACE_INFO_>();
    info->level = level;
    info->name = name;
    if (name.GetLength() >= 4 && name.Right(4) == ".exe") info->name = name.Left(name.GetLength() - 4);
    info->folder = m_LogDirectory;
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

bool CTraceManager::IsFileFresh(const _TRACE_INFO_& info) {
    // File systems without a birth time: the moment this channel chose the name is the closest
    // we know.
    const int64_t created = info.createdAt > 0 ? info.createdAt : info.namedAt;
    if (created <= 0) return true;
    return created >= NowSeconds() - static_cast<int64_t>(kAgeLimitHours) * 3600;
}

bool CTraceManager::OpenChannelFile(_TRACE_INFO_& info, bool isDump) {
    if (info.fileName.IsEmpty()) info.fileName = MakeFileName(info.name, isDump, info.namedAt);
    struct stat st {};
    // One lstat per write tells whether the open file is still the one under our name; a file
    // moved away or deleted (or replaced by a link) is opened afresh under the name.
    const bool same = info.fd >= 0 && ::lstat(FilePath(info).GetString(), &st) == 0 &&
                      static_cast<uint64_t>(st.st_dev) == info.device &&
                      static_cast<uint64_t>(st.st_ino) == info.inode;
    if (!same && !OpenFile(info, st)) return false;
    const bool full = (static_cast<int64_t>(st.st_size) >> 20) >= kSizeLimitMB;
    if (full || !IsFileFresh(info)) return OpenNewFile(info, isDump);
    return true;
}

bool CTraceManager::OpenNewFile(_TRACE_INFO_& info, bool isDump) {
    int64_t newNamedAt = 0;
    XStringA newName = MakeFileName(info.name, isDump, newNamedAt);
    // Within the same minute the name cannot change: the same file takes the line unchecked.
    if (newName == info.fileName && info.fd >= 0) return true;
    if (newName != info.fileName) {
        info.fileName = newName;
        info.namedAt = newNamedAt;
    }
    struct stat st {};
    return OpenFile(info, st);
}

void CTraceManager::WriteLine(_TRACE_INFO_& info, const char* tag, const char* format, va_list args,
                              bool isError) {
    const std::string line = FormatLine(tag, format, args, isError);
    std::lock_guard<std::mutex> guard(info.fileLock);
    if (!OpenChannelFile(info, false)) return;
    WriteAll(info.fd, line.data(), line.size());
}

void CTraceManager::WriteFatal(const char* tag, const char* format, va_list args) {
    _TRACE_INFO_ fatal;
    fatal.level = TRACE_LEVEL_NORMAL;
    fatal.name = TRACE_FATAL_NAME;
    {
        std::unique_lock<std::shared_mutex> guard(Lock());
        CTraceManager* manager = GetInstance();
        manager->SetLogDirectory(XStringA());
        fatal.folder = manager->m_LogDirectory;
    }
    // Its file name is empty at every call: each fatal line goes into the file of its minute.
    WriteLine(fatal, tag, format, args, true);
}

void CTraceManager::WriteBytes(_TRACE_INFO_& info, const void* bytes, int count) {
    std::lock_guard<std::mutex> guard(info.fileLock);
    if (!OpenChannelFile(info, true)) return;
    WriteAll(info.fd, static_cast<const char*>(bytes), static_cast<size_t>(count));
}

// ---------------------------------------------------------------------------------------

void TraceRegister(int level, int id, const XStringA& name, const XStringA& folder, bool useSwitchFile) {
    if (useSwitchFile && FileExists(XStringA(TRACE_SWITCH_FILE), true)) {
        level += 1;
        if (level > TRACE_LEVEL_DETAIL) level = TRACE_LEVEL_DETAIL;
    }
    if (level <= 0) return;
    std::unique_lock<std::shared_mutex> guard(CTraceManager::Lock());
    CTraceManager::GetInstance()->AddChannel(id, level, name, folder);
}

void TraceAddChannel(int id, int level, const XStringA& name, const XStringA& folder) {
    if (level <= 0) return;
    std::unique_lock<std::shared_mutex> guard(CTraceManager::Lock());
    CTraceManager::GetInstance()->AddChannel(id, level, name, folder);
}

void TraceRegisterApp() {
    TraceRegister(TRACE_LEVEL_OFF, TRACE_ID_APP, CWinHelper::GetProgramName(), XStringA(), true);
}

void TraceUnregister(int id) {
    std::shared_ptr<_TRACE_INFO_> removed;
    std::unique_lock<std::shared_mutex> guard(CTraceManager::Lock());
    if (InstanceSlot() == nullptr) return;
    CTraceManager* manager = CTraceManager::GetInstance();
    // The record is let go after the table lock: its file is closed outside it.
    removed = manager->Find(id);
    if (manager->Remove(id)) CTraceManager::DeleteInstance();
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
    const std::string tagged = TaggedName(tag, line);
    va_list args;
    va_start(args, format);
    CTraceManager::WriteFatal(tagged.c_str(), format, args);
    va_end(args);
}

void TraceDump(const void* bytes, int id, int count) {
    if (bytes == nullptr || count <= 0) return;
    std::shared_ptr<_TRACE_INFO_> info = FindChannel(id + TRACE_ID_DUMP_OFFSET, TRACE_LEVEL_NORMAL);
    if (info == nullptr) return;
    CTraceManager::WriteBytes(*info, bytes, count);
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
