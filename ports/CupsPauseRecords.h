#pragma once
// The queues this user's processes paused, kept in a small file so that a queue is given back
// even when the process that paused it ended without resuming it (a crash, a kill, a host
// program that never closed its port). Each record names the process by its id and its start
// time, so a process id used again by a later process does not keep a record alive.
//
// The file is shared by every process of the user: each change is made under an exclusive
// lock (waited for only briefly) and written to a new file that then replaces the old one.

#include <functional>
#include <string>
#include <vector>

struct CupsPauseRecord {
    long pid = 0;
    unsigned long long startTime = 0;  // clock ticks after boot, as /proc gives it
    std::string server;
    std::string queue;
};

class CCupsPauseRecords {
public:
    static constexpr int kLockWaitMs = 1000;

    // path: the record file; empty takes DefaultPath().
    explicit CCupsPauseRecords(const std::string& path = std::string());

    // $XDG_STATE_HOME/quillet/paused-queues, else ~/.local/state/quillet/paused-queues
    // (a host program's own folder may not be writable); empty when there is no home.
    static std::string DefaultPath();
    // A record for the calling process.
    static CupsPauseRecord ForThisProcess(const std::string& server, const std::string& queue);
    // The start time of a running process; 0 when no process has that id.
    static unsigned long long ProcessStartTime(long pid);
    // The process that made the record still runs.
    static bool IsAlive(const CupsPauseRecord& record);

    const std::string& Path() const { return m_path; }
    std::vector<CupsPauseRecord> Load() const;
    // Adds record, replacing one of the same process, server and queue. False when the file
    // cannot be written.
    bool Add(const CupsPauseRecord& record);
    // Drops the records of that process, server and queue.
    bool Remove(const CupsPauseRecord& record);

private:
    bool Change(const std::function<void(std::vector<CupsPauseRecord>&)>& change);

    std::string m_path;
};
