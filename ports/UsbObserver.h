#pragma once
// CUsbObserver: the process's one presence watch of open USB ports. While any port is
// watched, one thread reads sysfs every 100 ms and tells each port when its printer has gone
// or come back (CPortUsb::ChangeConnectState). Presence comes from sysfs only: usblp allows
// one opener, so opening the node to test it would hide the printers we hold.
//
// A printer that comes back is reported only once its /dev node may be opened (udev makes
// the node and gives it its rights a moment after sysfs shows the device), or after 2 s.
//
// Every port registers its path once and removes only its own registration; several ports
// may watch one path. Callbacks run on the watch's thread with no lock held. Removing a port
// waits until a callback into it in progress has returned, except on the watch's thread
// itself, where it only unlinks. The thread stops when the last port is removed.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "XString.h"
#include "ZRKThread.h"

class CPortUsb;

class CUsbObserver : public CZRKThread {
public:
    static constexpr int kPassIntervalMs = 100;
    static constexpr int kNodeWaitMs = 2000;
    // The longest a removal waits for a callback into its port to return.
    static constexpr int kCallWaitMs = 3000;

    static CUsbObserver& GetInstance();

    CUsbObserver() = default;
    ~CUsbObserver() override;

    // Watches devicePath for port (its last presence "absent", so the first pass reports a
    // present printer; an on-line port ignores that). Starts the thread for the first port.
    void AddDevice(const XStringA& devicePath, const std::shared_ptr<CPortUsb>& port);
    // Forgets port's registration of devicePath; a path or port not registered changes nothing.
    void RemoveDevice(const XStringA& devicePath, const CPortUsb* port);

    int GetWatchCount() const;
    // The watch's thread is running (it ends soon after its last port is gone).
    bool IsWatching() const { return HasThread() && !IsThreadEnded(); }

protected:
    void ThreadLoop() override;

private:
    struct Watcher {
        std::weak_ptr<CPortUsb> port;
        const CPortUsb* key = nullptr;
        bool lastPresence = false;
        bool waitingForNode = false;
        std::chrono::steady_clock::time_point backSince;
    };
    struct Call {
        std::shared_ptr<CPortUsb> port;
        bool present;
    };

    bool IsWatched(const CPortUsb* port) const;  // m_lock held

    mutable std::mutex m_lock;  // the map, the call in progress and m_bActive
    std::condition_variable m_callDone;
    std::map<XStringA, std::vector<Watcher>> m_watched;  // by lower-case path
    const CPortUsb* m_pCalling = nullptr;
    bool m_bActive = false;  // a thread runs and has not decided to end

    std::mutex m_lifeLock;  // start and stop of the thread, never taken by the thread itself
};
