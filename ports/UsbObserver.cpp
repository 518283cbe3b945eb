/*
 * Keeps one process-wide watch that polls sysfs for every registered USB port's path and calls the
 * port when its printer's presence flips. AddDevice and RemoveDevice edit the lower-cased path map
 * under m_lock. Off the watch thread they also start or stop that thread, under m_lifeLock; on it
 * they only edit the map, since the thread cannot stop itself. Each pass collects presence changes
 * under m_lock and then makes the calls with the lock released, publishing the port in m_pCalling
 * so that a removal can wait for a call into its port.
 */
#include "UsbObserver.h"

#include "PortUsb.h"
#include "RegistUsb.h"
#include "TraceManager.h"
#include "UsbSysfs.h"

namespace {

XStringA LowerAscii(XStringA text) {
    text.MakeLower();
    return text;
}

}  // namespace

CUsbObserver& CUsbObserver::GetInstance() {
    // Never destroyed: port threads and a library's receivers may use it while the process
    // ends, after static destructors have run.
    static auto* observer = new CUsbObserver();
    return *observer;
}

CUsbObserver::~CUsbObserver() { StopThreadForDestruction(); }

void CUsbObserver::AddDevice(const XStringA& devicePath, const std::shared_ptr<CPortUsb>& port) {
    if (!port) return;
    Watcher watcher;
    watcher.port = port;
    // RemoveDevice and IsWatched match on this raw pointer, which stays comparable even after the
    // weak pointer has expired.
    watcher.key = port.get();
    if (IsOnThread()) {
        // A receiver opening a port: this thread is in a pass, so it runs on.
        std::lock_guard<std::mutex> guard(m_lock);
        m_watched[LowerAscii(devicePath)].push_back(watcher);
        return;
    }
    // Serializes start and stop, so this start cannot overlap a RemoveDevice that found the map
    // empty and is stopping the thread.
    std::lock_guard<std::mutex> life(m_lifeLock);
    bool start = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_watched[LowerAscii(devicePath)].push_back(watcher);
        if (!m_bActive) {
            m_bActive = true;
            start = true;
        }
    }
    if (!start) return;
    // A thread that decided to end (its last port went on its own thread) is ending now.
    StopThread(20, 50, 500);
    if (!StartThread()) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_bActive = false;
    }
}

void CUsbObserver::RemoveDevice(const XStringA& devicePath, const CPortUsb* port) {
    const bool onThread = IsOnThread();
    // The watch thread takes no life lock and stops nothing: once the map is empty, its next pass
    // ends the thread.
    std::unique_lock<std::mutex> life(m_lifeLock, std::defer_lock);
    if (!onThread) life.lock();
    bool empty = false;
    {
        std::unique_lock<std::mutex> guard(m_lock);
        const auto found = m_watched.find(LowerAscii(devicePath));
        if (found != m_watched.end()) {
            std::vector<Watcher>& watchers = found->second;
            // Only the first registration with this port's key goes; other ports on the path keep
            // theirs, and an emptied path leaves the map.
            for (auto it = watchers.begin(); it != watchers.end(); ++it) {
                if (it->key != port) continue;
                watchers.erase(it);
                break;
            }
            if (watchers.empty()) m_watched.erase(found);
        }
        // wait_for releases m_lock while waiting, so the thread can clear m_pCalling and notify;
        // after kCallWaitMs (3000 ms) the removal traces and goes on anyway.
        if (!onThread && m_pCalling == port) {
            if (!m_callDone.wait_for(guard, std::chrono::milliseconds(kCallWaitMs),
                                     [&] { return m_pCalling != port; }))
                TraceError("CUsbObserver::RemoveDevice", __LINE__,
                           "a presence call into the port has not returned");
        }
        empty = m_watched.empty();
    }
    // The stop runs after m_lock is released, because the thread takes m_lock every pass; the map
    // is checked again afterwards in case a port was added meanwhile.
    if (empty && !onThread) {
        StopThread(20, 50, 500);
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_watched.empty()) m_bActive = false;
    }
}

int CUsbObserver::GetWatchCount() const {
    std::lock_guard<std::mutex> guard(m_lock);
    int count = 0;
    for (const auto& [path, watchers] : m_watched) count += static_cast<int>(watchers.size());
    return count;
}

bool CUsbObserver::IsWatched(const CPortUsb* port) const {
    for (const auto& [path, watchers] : m_watched)
        for (const Watcher& watcher : watchers)
            if (watcher.key == port) return true;
    return false;
}

void CUsbObserver::ThreadLoop() {
    CRegistUsb usb(CRegistUsb::OpenTest::Skipped);
    while (!m_bTerminateThread.load()) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_watched.empty()) {
                // The last port went while a pass ran on this thread: end; the next port starts
                // a new thread.
                m_bActive = false;
                break;
            }
        }
        usb.EnumDeviceInterfaces(UsbInterfaceClass::Hid);
        usb.EnumDeviceInterfaces(UsbInterfaceClass::UsbDevice);

        std::vector<Call> calls;
        {
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard<std::mutex> guard(m_lock);
            // A port destroyed without its close left a registration nobody can remove.
            for (auto it = m_watched.begin(); it != m_watched.end();) {
                std::erase_if(it->second, [](const Watcher& w) { return w.port.expired(); });
                it = it->second.empty() ? m_watched.erase(it) : std::next(it);
            }
            for (auto& [path, watchers] : m_watched) {
                const _USB_DEVICE_INFO_* record = usb.FindByPath(path);
                const bool present = record != nullptr;
                // The node check runs at most once per path and pass, and its answer is shared by
                // every watcher of that path whose printer came back.
                int nodeReady = -1;  // asked once per path and pass, when needed
                for (Watcher& watcher : watchers) {
                    // Unchanged presence ends any wait for the node, so a printer that returns and
                    // leaves again within 2 s is never reported.
                    if (present == watcher.lastPresence) {
                        watcher.waitingForNode = false;
                        continue;
                    }
                    if (present) {
                        if (!watcher.waitingForNode) {
                            watcher.waitingForNode = true;
                            watcher.backSince = now;
                        }
                        // Example: a printer reappears at t=0 while its node is not yet writable;
                        // the passes up to 1.9 s skip it, and the first pass at or after 2 s
                        // reports it present anyway. A writable node is reported at once.
                        if (nodeReady < 0) nodeReady = usbsysfs::CanReadWrite(record->devNode) ? 1 : 0;
                        if (nodeReady == 0 &&
                            now - watcher.backSince < std::chrono::milliseconds(kNodeWaitMs))
                            continue;
                    }
                    watcher.waitingForNode = false;
                    watcher.lastPresence = present;
                    if (auto port = watcher.port.lock()) calls.push_back({std::move(port), present});
                }
            }
        }
        usb.RemoveAll();

        for (Call& call : calls) {
            if (m_bTerminateThread.load()) break;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                // Removed since the pass: it gets no more calls.
                if (!IsWatched(call.port.get())) continue;
                // Set under the lock RemoveDevice waits with: a removal either happened before
                // this check, so no call is made, or it waits until m_pCalling is cleared.
                m_pCalling = call.port.get();
            }
            call.port->ChangeConnectState(call.present);
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_pCalling = nullptr;
            }
            m_callDone.notify_all();
        }
        calls.clear();
        if (SleepUnlessStopped(kPassIntervalMs)) break;
    }
}
