#pragma once
// Trace log: diagnostic lines and raw port-traffic dumps written to files in a log folder.
//
// Channels are integer ids: TRACE_ID_APP (1000) for the application, a port's id for that
// port, and the port's id + TRACE_ID_DUMP_OFFSET for its raw byte dump. A channel exists
// only while registered with a level above 0 (1 normal, 2 detailed); writes to a missing
// channel, or below its level, are dropped. Nothing is ever reported to the caller.
//
// Files: "<name>_MMDD_hhmm.log" (".bin" for dumps) in the log folder, which defaults to
// "Log" in the program folder. A channel keeps its file open between writes and opens it again
// when it was moved or deleted meanwhile; a new one starts when the current one reaches 3 MB
// or is more than an hour old.
// "trace.txt" in the program folder raises every registration that asks for it by one
// level (to at most 2), so the application channel appears at level 1.
//
// Use the macros below; they tag each line with "Class::Method(line)" taken from the
// enclosing function. Formats are checked at compile time: outside text always goes in as
// an argument ("%s"), never as the format.
//
//   TRACE_APP(level, fmt, ...)        application channel, level 1 (normal) or 2 (detailed)
//   TRACE_ERR(fmt, ...)               application channel, error line (" <ERROR> ")
//   TRACE_PORT(id, level, fmt, ...)   channel id (a port's own channel)
//   TRACE_PORT_ERR(id, fmt, ...)      error line on channel id
//   TRACE_FATAL(fmt, ...)             the "fatal" file, written whether or not anything is
//                                     registered
//   TRACE_DUMP(id, bytes, count)      raw bytes to the dump channel of port channel id
//   TRACE_ENTER() / TRACE_LEAVE()     "+" / "-" lines on the application channel
//   TRACE_ENTER_ID(id) / TRACE_LEAVE_ID(id)   the same on channel id
//   TRACE_SCOPE() / TRACE_SCOPE_ID(id)        "+" now and "-" when the scope ends
//
// The free functions (TraceLog, TraceErrorId, ...) may be called directly with an explicit
// tag such as "CNetHelper::GetIpAddressByName". CTraceManager's non-static members expect
// the caller to hold CTraceManager::Lock(); prefer the free functions and TraceAddChannel.
//
// Threads: a write looks its channel up under the shared table lock and lets go of it before
// it formats; only the channel's own file lock is held while its file is checked and written,
// so port threads tracing to their own channels never wait for one another.

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "XString.h"

constexpr int TRACE_ID_APP = 1000;
constexpr int TRACE_ID_DUMP_OFFSET = 10000;
constexpr int TRACE_LEVEL_OFF = 0;
constexpr int TRACE_LEVEL_NORMAL = 1;
constexpr int TRACE_LEVEL_DETAIL = 2;

#define TRACE_SWITCH_FILE "trace.txt"
#define TRACE_FOLDER_NAME "Log"
#define TRACE_FATAL_NAME "fatal"
constexpr int TRACE_MESSAGE_LIMIT = 2047;  // characters of one formatted message

#define TRACE_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

// One channel. level and name are fixed once registered; the rest is the channel's file and is
// read and changed only under fileLock. A writer holds the record by shared ownership, so
// removing the channel never frees it under a write; the last owner closes the file.
struct _TRACE_INFO_ {
    _TRACE_INFO_() = default;
    ~_TRACE_INFO_();
    _TRACE_INFO_(const _TRACE_INFO_&) = delete;
    _TRACE_INFO_& operator=(const _TRACE_INFO_&) = delete;

    int level = 0;    // 1 normal, 2 detailed (0 is never stored)
    XStringA name;    // first part of the file names
    XStringA folder;  // the log folder when the channel was registered

    std::mutex fileLock;
    XStringA fileName;    // current file (no folder); empty until the first write
    int64_t namedAt = 0;  // epoch seconds when fileName was chosen; age fallback where the
                          // file system keeps no creation time
    int fd = -1;          // open on folder/fileName between writes, -1 when none
    uint64_t device = 0;  // identity of the open file, to notice it was moved or deleted
    uint64_t inode = 0;
    int64_t createdAt = 0;  // birth time of the open file, 0 when the file system keeps none
};

// Source of time for the trace log. Tests replace it to check file names and roll-over
// without waiting; the default is the system clock and the local time zone.
class CTraceClock {
public:
    virtual ~CTraceClock() = default;
    virtual std::chrono::system_clock::time_point Now() const;
    virtual void ToLocal(time_t seconds, struct tm& out) const;  // localtime_r
};

class CTraceManager {
public:
    static constexpr int kSizeLimitMB = 3;
    static constexpr int kAgeLimitHours = 1;

    // --- Queries (each takes the table lock; safe from any thread) ---
    static bool Exists();                        // a manager object is alive
    static XStringA GetLogDirectory();           // empty when no manager or not set yet
    static int GetChannelLevel(int id);          // 0 when the channel is not registered
    static XStringA GetChannelFileName(int id);  // current file name, empty when none

    // Replaces the clock (not owned; nullptr restores the system clock).
    static void SetClock(const CTraceClock* clock);

    // --- Members called by the free functions with the table lock held (exclusively for
    // changes) ---
    // Registers id (see TraceRegister); an id already registered keeps its record.
    void AddChannel(int id, int level, const XStringA& name, const XStringA& folder);
    // Sets the folder once for the life of the manager.
    void SetLogDirectory(const XStringA& folder);

    std::shared_ptr<_TRACE_INFO_> Find(int id) const;
    bool Remove(int id);  // true when the table is empty afterwards
    bool IsEmpty() const { return m_Channels.empty(); }

    // --- Writing a channel's file: called with no lock held; each takes the channel's
    // fileLock itself ---
    static void WriteLine(_TRACE_INFO_& info, const char* tag, const char* format, va_list args,
                          bool isError);
    static void WriteBytes(_TRACE_INFO_& info, const void* bytes, int count);
    // The fatal file of this minute, opened for this line only. Sets the folder when it is
    // still empty; takes the table lock itself.
    static void WriteFatal(const char* tag, const char* format, va_list args);

    // With info.fileLock held: makes info.fd the file the next write appends to (named at the
    // first write, opened again when moved or deleted, a new one when full or old); false when
    // no file can be opened. Files are opened O_APPEND|O_NOFOLLOW|O_CLOEXEC.
    static bool OpenChannelFile(_TRACE_INFO_& info, bool isDump);
    static bool IsFileFresh(const _TRACE_INFO_& info);
    static bool OpenNewFile(_TRACE_INFO_& info, bool isDump);

    // The process-wide manager, created on first use. Only valid while the caller holds
    // Lock(); removal of the last channel deletes it.
    static CTraceManager* GetInstance();
    static void DeleteInstance();
    // The table lock: shared for lookups, exclusive for registration and removal. Never held
    // while a file is written.
    static std::shared_mutex& Lock();

private:
    CTraceManager();
    CTraceManager(const CTraceManager&) = delete;
    CTraceManager& operator=(const CTraceManager&) = delete;

    std::unordered_map<int, std::shared_ptr<_TRACE_INFO_>> m_Channels;
    XStringA m_LogDirectory;
};

// --- Registration ---
void TraceRegister(int level, int id, const XStringA& name, const XStringA& folder, bool useSwitchFile);
void TraceRegisterApp();
// Adds a channel at exactly this level (no "trace.txt" raise), as the port manager does
// for dump channels; level 0 adds nothing.
void TraceAddChannel(int id, int level, const XStringA& name, const XStringA& folder);
void TraceUnregister(int id);
void TraceUnregisterApp();
void TraceUnregisterDump(int id);

// --- Writers: tag is "Class::Method" (a __PRETTY_FUNCTION__ text is shortened to that) ---
void TraceLog(const char* tag, int line, const char* format, ...) TRACE_PRINTF(3, 4);
void TraceLogId(int id, const char* tag, int line, const char* format, ...) TRACE_PRINTF(4, 5);
void TraceDetail(const char* tag, int line, const char* format, ...) TRACE_PRINTF(3, 4);
void TraceDetailId(int id, const char* tag, int line, const char* format, ...) TRACE_PRINTF(4, 5);
void TraceError(const char* tag, int line, const char* format, ...) TRACE_PRINTF(3, 4);
void TraceErrorId(int id, const char* tag, int line, const char* format, ...) TRACE_PRINTF(4, 5);
void TraceFatal(const char* tag, int line, const char* format, ...) TRACE_PRINTF(3, 4);
void TraceDump(const void* bytes, int id, int count);

// "Class::Method" out of a __PRETTY_FUNCTION__ text ("void C::M(int)" -> "C::M"); a text
// without a parameter list is returned unchanged.
XStringA TraceShortTag(const char* prettyFunction);

// Writes "+" on construction and "-" on destruction to one channel.
class CTraceScope {
public:
    CTraceScope(int id, const char* tag, int line);
    ~CTraceScope();
    CTraceScope(const CTraceScope&) = delete;
    CTraceScope& operator=(const CTraceScope&) = delete;

private:
    int m_nId;
    const char* m_pTag;
    int m_nLine;
};

#define TRACE_APP(level, fmt, ...)                                                    \
    (((level) >= TRACE_LEVEL_DETAIL)                                                  \
         ? TraceDetail(__PRETTY_FUNCTION__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__) \
         : TraceLog(__PRETTY_FUNCTION__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__))
#define TRACE_ERR(fmt, ...) TraceError(__PRETTY_FUNCTION__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TRACE_PORT(id, level, fmt, ...)                                                       \
    (((level) >= TRACE_LEVEL_DETAIL)                                                          \
         ? TraceDetailId((id), __PRETTY_FUNCTION__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__) \
         : TraceLogId((id), __PRETTY_FUNCTION__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__))
#define TRACE_PORT_ERR(id, fmt, ...) \
    TraceErrorId((id), __PRETTY_FUNCTION__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TRACE_FATAL(fmt, ...) TraceFatal(__PRETTY_FUNCTION__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TRACE_DUMP(id, bytes, count) TraceDump((bytes), (id), (count))
#define TRACE_ENTER() TraceLog(__PRETTY_FUNCTION__, __LINE__, "+")
#define TRACE_LEAVE() TraceLog(__PRETTY_FUNCTION__, __LINE__, "-")
#define TRACE_ENTER_ID(id) TraceLogId((id), __PRETTY_FUNCTION__, __LINE__, "+")
#define TRACE_LEAVE_ID(id) TraceLogId((id), __PRETTY_FUNCTION__, __LINE__, "-")
#define TRACE_SCOPE_CAT2(a, b) a##b
#define TRACE_SCOPE_CAT(a, b) TRACE_SCOPE_CAT2(a, b)
#define TRACE_SCOPE() \
    CTraceScope TRACE_SCOPE_CAT(traceScope_, __LINE__)(TRACE_ID_APP, __PRETTY_FUNCTION__, __LINE__)
#define TRACE_SCOPE_ID(id) \
    CTraceScope TRACE_SCOPE_CAT(traceScope_, __LINE__)((id), __PRETTY_FUNCTION__, __LINE__)
