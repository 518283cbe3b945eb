/*
 * Keeps the pause records as a text file with one line per record: pid, start time, escaped server
 * and escaped queue, separated by tabs. Load reads and parses the file without a lock. Add and
 * Remove go through Change, which takes the lock file beside the records, reads the file again,
 * applies the edit, and writes the whole set to a ".new" file that is then renamed over the old
 * one; when no record is left, the file is deleted instead. A process is known by its id and its
 * start time from /proc, so IsAlive holds only for the process that wrote the record.
 */
#include "CupsPauseRecords.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "TraceManager.h"

namespace {

// Fields are separated by tabs; a tab, line end or "%" inside one is written as %XX.
std::string Escape(const std::string& text) {
    // Every byte that would break the line or field layout becomes "%" and two hex digits; a tab
    // becomes "%09". "%" is escaped too, so Unescape can reverse every escape without mistaking a
    // literal "%" for one.
    std::string out;
    for (char c : text) {
        if (c == '\t' || c == '\n' || c == '\r' || c == '%') {
            char buffer[4];
            // Four bytes hold "%XX" and the terminator. The unsigned char cast stops a byte above
            // 0x7F from being sign-extended into more than two hex digits.
            snprintf(buffer, sizeof(buffer), "%%%02X", static_cast<unsigned char>(c));
            out += buffer;
        } else {
            out += c;
        }
    }
    return out;
}

std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Decodes only a "%" followed by two hex digits; "%09" (size 3, i = 0) passes because 2 <
        // 3. A lone or short "%" is copied as it is.
        if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        // Every tab starts a new field, empty or not: "a\t\tb" gives three fields and a trailing
        // tab gives an empty last one. Parse's count check therefore rejects a line with any extra
        // tab.
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

std::vector<CupsPauseRecord> Parse(const std::string& text) {
    std::vector<CupsPauseRecord> records;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields = SplitTabs(line);
        // A line that does not have exactly four fields is skipped, so it is dropped for good the
        // next time Change rewrites the file.
        if (fields.size() != 4) continue;
        char* end = nullptr;
        CupsPauseRecord record;
        record.pid = strtol(fields[0].c_str(), &end, 10);
        // end must reach the string's end, so "12x" is rejected. An empty pid parses as 0 and is
        // rejected by the pid <= 0 test.
        if (*end != '\0' || record.pid <= 0) continue;
        record.startTime = strtoull(fields[1].c_str(), &end, 10);
        // An empty start-time field is accepted as 0. Such a record never counts as alive, because
        // IsAlive needs a nonzero start time.
        if (*end != '\0') continue;
        record.server = Unescape(fields[2]);
        record.queue = Unescape(fields[3]);
        // The server may be empty but the queue may not.
        if (record.queue.empty()) continue;
        records.push_back(record);
    }
    return records;
}

// A missing or unreadable file gives an empty string, which Parse turns into no records.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// All four fields must match, so one process pausing queues of the same name on two servers keeps
// two records.
bool SameKey(const CupsPauseRecord& a, const CupsPauseRecord& b) {
    return a.pid == b.pid && a.startTime == b.startTime && a.server == b.server && a.queue == b.queue;
}

// Makes every missing folder of path's parent, private to the user.
bool MakeParentFolders(const std::string& path) {
    // The search starts at index 1 so a leading "/" does not make an empty folder name. The last
    // path part is never made, because no "/" follows it. For
    // "/h/u/.local/state/quillet/paused-queues", the folders "/h" up to ".../quillet" are made.
    // Mode 0700 applies only to folders this call creates.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// An exclusive lock on the file beside the records; the records file itself is replaced on
// every change, so it cannot carry the lock.
class CLockFile {
public:
    explicit CLockFile(const std::string& path) {
        // O_NOFOLLOW makes the open fail when the lock path is a symlink. A new lock file gets
        // mode 0600.
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd < 0) return;
        // Polls a non-blocking flock every 10 ms until kLockWaitMs (1000 ms, about 100 tries) has
        // passed. Any error other than would-block or an interrupt gives up at once, leaving
        // Locked() false for the caller to check.
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(CCupsPauseRecords::kLockWaitMs);
        for (;;) {
            if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
                m_locked = true;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) return;
            if (std::chrono::steady_clock::now() >= deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~CLockFile() {
        if (m_fd >= 0) ::close(m_fd);  // closing drops the lock
    }
    CLockFile(const CLockFile&) = delete;
    CLockFile& operator=(const CLockFile&) = delete;
    bool Locked() const { return m_locked; }

private:
    int m_fd = -1;
    bool m_locked = false;
};

}  // namespace

CCupsPauseRecords::CCupsPauseRecords(const std::string& path) : m_path(path.empty() ? DefaultPath() : path) {}

// XDG_STATE_HOME wins when it is absolute. Otherwise HOME is used when absolute, else the password
// entry's home. With HOME=/home/a and no XDG value, the result is
// "/home/a/.local/state/quillet/paused-queues".
std::string CCupsPauseRecords::DefaultPath() {
    std::string base;
    const char* state = getenv("XDG_STATE_HOME");
    // The base-directory rules ignore a relative value.
    if (state != nullptr && state[0] == '/') {
        base = state;
    } else {
        const char* home = getenv("HOME");
        std::string homeText = home != nullptr ? home : "";
        if (homeText.empty() || homeText[0] != '/') {
            struct passwd entry {};
            struct passwd* found = nullptr;
            // If getpwuid_r fails, for example because 4096 bytes are too few, homeText keeps its
            // value and the path comes back empty. With an empty path, Load returns nothing and
            // Change fails.
            char buffer[4096];
            if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr &&
                found->pw_dir != nullptr)
                homeText = found->pw_dir;
        }
        if (homeText.empty() || homeText[0] != '/') return std::string();
        base = homeText + "/.local/state";
    }
    return base + "/quillet/paused-queues";
}

CupsPauseRecord CCupsPauseRecords::ForThisProcess(const std::string& server, const std::string& queue) {
    CupsPauseRecord record;
    record.pid = static_cast<long>(getpid());
    record.startTime = ProcessStartTime(record.pid);
    record.server = server;
    record.queue = queue;
    return record;
}

unsigned long long CCupsPauseRecords::ProcessStartTime(long pid) {
    if (pid <= 0) return 0;
    std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may hold spaces and ")"; the fields after the last ")"
    // are plain: state is the third field of the line and start time the 22nd.
    size_t close = stat.rfind(')');
    // A missing /proc entry reads as an empty string, so no ")" is found and the result is 0. A
    // line shorter than 22 fields also gives 0.
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) return 0;
    }
    return strtoull(field.c_str(), nullptr, 10);
}

bool CCupsPauseRecords::IsAlive(const CupsPauseRecord& record) {
    unsigned long long started = ProcessStartTime(record.pid);
    // A record written while /proc gave no start time (0) is never alive, so recovery treats it as
    // abandoned.
    return started != 0 && started == record.startTime;
}

std::vector<CupsPauseRecord> CCupsPauseRecords::Load() const {
    // Change replaces the file only by rename, so this read without a lock sees either the old
    // file or the new one, each whole.
    if (m_path.empty()) return {};
    return Parse(ReadWhole(m_path));
}

bool CCupsPauseRecords::Add(const CupsPauseRecord& record) {
    return Change([&](std::vector<CupsPauseRecord>& records) {
        // The old record with the same key is erased first, so adding the same record twice leaves
        // one line.
        std::erase_if(records, [&](const CupsPauseRecord& r) { return SameKey(r, record); });
        records.push_back(record);
    });
}

bool CCupsPauseRecords::Remove(const CupsPauseRecord& record) {
    return Change([&](std::vector<CupsPauseRecord>& records) {
        std::erase_if(records, [&](const CupsPauseRecord& r) { return SameKey(r, record); });
    });
}

bool CCupsPauseRecords::Change(const std::function<void(std::vector<CupsPauseRecord>&)>& change) {
    // The folders must exist before the lock, because the lock file lives in the same folder.
    if (m_path.empty() || !MakeParentFolders(m_path)) {
        TRACE_ERR("no folder for the pause records <%s>", m_path.c_str());
        return false;
    }
    CLockFile lock(m_path + ".lock");
    if (!lock.Locked()) {
        TRACE_ERR("pause records are locked <%s>", m_path.c_str());
        return false;
    }
    // Reading again under the lock keeps edits that other processes made since this process last
    // loaded the file.
    std::vector<CupsPauseRecord> records = Parse(ReadWhole(m_path));
    change(records);
    // An empty set deletes the file rather than leaving it empty. ENOENT counts as success, since
    // the file is already gone.
    if (records.empty()) {
        if (::unlink(m_path.c_str()) != 0 && errno != ENOENT) return false;
        return true;
    }
    std::string text;
    for (const CupsPauseRecord& r : records)
        text += std::to_string(r.pid) + "\t" + std::to_string(r.startTime) + "\t" + Escape(r.server) + "\t" +
                Escape(r.queue) + "\n";
    std::string temporary = m_path + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        TRACE_ERR("cannot write the pause records <%s> errno=%d", temporary.c_str(), errno);
        return false;
    }
    // A short write counts as a failure. fsync and close still run after a failed write, so the
    // descriptor is always closed, and the data reaches disk before the rename makes it the
    // records.
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    written = ::fsync(fd) == 0 && written;
    written = ::close(fd) == 0 && written;
    // On any failure the ".new" file is deleted and the old records file stays as it was.
    if (!written || ::rename(temporary.c_str(), m_path.c_str()) != 0) {
        TRACE_ERR("cannot write the pause records <%s> errno=%d", m_path.c_str(), errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}
