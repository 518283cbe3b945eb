#include "ZRKThread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "TraceManager.h"

namespace {

int ClampWait(int ms) {
    if (ms < 0) return 0;
    return ms > CZRKThread::kMaxWaitMs ? CZRKThread::kMaxWaitMs : ms;
}

}  // namespace

CZRKThread::CZRKThread() : CZRKThread(std::function<void()>()) {}

CZRKThread::CZRKThread(std::function<void()> afterEnd)
    : m_nTraceId(TRACE_ID_APP), m_afterEnd(std::move(afterEnd)) {}

CZRKThread::~CZRKThread() {
    StopThreadForDestruction();
    const int fd = m_nWakeFd.load();
    if (fd >= 0) ::close(fd);
}

int CZRKThread::GetWakeFd() const {
    const int fd = m_nWakeFd.load();
    if (fd >= 0) return fd;
    std::lock_guard<std::mutex> stop(m_stopLock);
    return WakeFdLocked();
}

int CZRKThread::WakeFdLocked() const {
    int fd = m_nWakeFd.load();
    if (fd >= 0 || m_bWakeFailed) return fd;
    fd = ::eventfd(m_bTerminateThread.load() ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        m_bWakeFailed = true;
        TRACE_ERR("eventfd failed (errno %d)", errno);
        return -1;
    }
    m_bWakeSignalled = m_bTerminateThread.load();
    m_nWakeFd.store(fd);
    return fd;
}

bool CZRKThread::HasThread() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_thread.joinable();
}

bool CZRKThread::IsOnThread() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id();
}

bool CZRKThread::StartThread(std::shared_ptr<void> keepAlive) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_thread.joinable()) {
        if (!m_bThreadEnded.load() || m_thread.get_id() == std::this_thread::get_id()) {
            TraceErrorId(m_nTraceId.load(), "CZRKThread::StartThread", __LINE__,
                         "the previous thread has not ended; no new thread");
            return false;
        }
        m_thread.join();  // it has left ThreadLoop already
    }
    ClearStopLocked();
    m_bThreadEnded.store(false);
    try {
        m_thread = std::thread(&CZRKThread::Run, this, std::move(keepAlive));
    } catch (const std::system_error& e) {
        m_bThreadEnded.store(true);
        TraceErrorId(m_nTraceId.load(), "CZRKThread::StartThread", __LINE__, "thread start failed: %s",
                     e.what());
        return false;
    }
    return true;
}

void CZRKThread::Run(std::shared_ptr<void> keepAlive) {
    ThreadLoop();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bThreadEnded.store(true);
        m_endSignal.notify_all();
    }
    // Outside the lock: the owner it wakes takes the lock to join.
    if (m_afterEnd) m_afterEnd();
    // keepAlive goes last: it may hold the last share of this very object, whose destructor
    // then runs here and lets the thread go (see StopThreadForDestruction).
    keepAlive.reset();
}

void CZRKThread::RequestStop() {
    std::lock_guard<std::mutex> stop(m_stopLock);
    m_bTerminateThread.store(true);
    Wake();
}

bool CZRKThread::ClearStop() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_thread.joinable()) {
        if (!m_bThreadEnded.load()) return false;
        m_thread.join();
    }
    ClearStopLocked();
    return true;
}

void CZRKThread::ClearStopLocked() {
    std::lock_guard<std::mutex> stop(m_stopLock);
    m_bTerminateThread.store(false);
    DrainWake();
}

bool CZRKThread::StopThread(int pollCount, int pollMs, int lastWaitMs, const char* waitText) {
    std::unique_lock<std::mutex> lock(m_lock);
    RequestStop();
    if (!m_thread.joinable()) return true;
    if (m_thread.get_id() == std::this_thread::get_id()) {
        TraceErrorId(m_nTraceId.load(), "CZRKThread::StopThread", __LINE__,
                     "a thread cannot wait for its own end; stop requested only");
        return false;
    }
    const int id = m_nTraceId.load();
    bool ended = m_bThreadEnded.load();
    for (int i = 0; !ended && i < pollCount; ++i) {
        if (waitText) TraceLogId(id, "CZRKThread::StopThread", __LINE__, "%s", waitText);
        ended = WaitStoppedEnd(lock, pollMs);
    }
    if (!ended && pollCount > 0) TraceLogId(id, "CZRKThread::StopThread", __LINE__, "wait Terminate count over.");
    if (!ended) ended = WaitStoppedEnd(lock, lastWaitMs);
    if (!ended) {
        TraceErrorId(id, "CZRKThread::StopThread", __LINE__,
                     "thread did not end in time; it is left to end by itself");
        return false;
    }
    JoinEndedLocked();
    return true;
}

bool CZRKThread::StoppedThreadEnded() {
    if (m_bThreadEnded.load()) return true;
    // The thread told to stop ended, and a StartThread took the lock before this wait woke up
    // again: the new thread runs with a cleared stop, and is told too.
    if (!m_bTerminateThread.load()) RequestStop();
    return false;
}

bool CZRKThread::WaitStoppedEnd(std::unique_lock<std::mutex>& lock, int ms) {
    return m_endSignal.wait_for(lock, std::chrono::milliseconds(ClampWait(ms)),
                                [this] { return StoppedThreadEnded(); });
}

bool CZRKThread::JoinThread(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_thread.joinable()) return true;
    if (m_thread.get_id() == std::this_thread::get_id()) return false;
    const auto ended = [this] { return m_bThreadEnded.load(); };
    if (timeoutMs < 0) {
        m_endSignal.wait(lock, ended);
    } else if (!m_endSignal.wait_for(lock, std::chrono::milliseconds(ClampWait(timeoutMs)), ended)) {
        return false;
    }
    JoinEndedLocked();
    return true;
}

void CZRKThread::StopThreadForDestruction() {
    std::unique_lock<std::mutex> lock(m_lock);
    RequestStop();
    if (!m_thread.joinable()) return;
    if (m_thread.get_id() == std::this_thread::get_id()) {
        // The thread dropped the last share of its own object after ThreadLoop returned.
        m_thread.detach();
        return;
    }
    if (!WaitStoppedEnd(lock, 1000)) {
        TraceErrorId(m_nTraceId.load(), "CZRKThread::StopThreadForDestruction", __LINE__,
                     "thread still running at destruction; waiting for its end");
        m_endSignal.wait(lock, [this] { return StoppedThreadEnded(); });
    }
    JoinEndedLocked();
}

void CZRKThread::JoinEndedLocked() {
    // The wait gives the lock up: another caller waiting for the same end may have joined the
    // thread meanwhile, and then there is nothing left to join.
    if (m_thread.joinable()) m_thread.join();
}

int CZRKThread::WaitFd(int fd, short events, int timeoutMs, short* revents) const {
    if (revents) *revents = 0;
    if (m_bTerminateThread.load()) return WAIT_STOPPED;
    if (fd < 0) return WAIT_FAILED;
    const int wakeFd = GetWakeFd();
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    const nfds_t count = wakeFd >= 0 ? 2 : 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ClampWait(timeoutMs));
    for (;;) {
        // Rounded up: a wait never ends before its time.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        const int rc = ::poll(fds, count, left > 0 ? static_cast<int>(left) : 0);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return WAIT_FAILED;
        }
        if (m_bTerminateThread.load() || (count == 2 && fds[1].revents != 0)) return WAIT_STOPPED;
        if (rc == 0) return WAIT_TIMEOUT;
        if (fds[0].revents & POLLNVAL) return WAIT_FAILED;
        if (revents) *revents = fds[0].revents;
        return WAIT_READY;
    }
}

bool CZRKThread::SleepUnlessStopped(int ms) const {
    if (m_bTerminateThread.load()) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ClampWait(ms));
    const int wakeFd = GetWakeFd();
    for (;;) {
        // Rounded up: a wait never ends before its time.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return m_bTerminateThread.load();
        if (wakeFd >= 0) {
            pollfd fd = {wakeFd, POLLIN, 0};
            const int rc = ::poll(&fd, 1, static_cast<int>(left));
            if (rc < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(left < 10 ? left : 10));
        }
        if (m_bTerminateThread.load()) return true;
    }
}

// Under m_stopLock. An eventfd not made yet is made signalled when it is first needed; one
// that is signalled already stays so until DrainWake.
void CZRKThread::Wake() {
    const int fd = m_nWakeFd.load();
    if (fd < 0 || m_bWakeSignalled) return;
    const uint64_t one = 1;
    ssize_t rc;
    do {
        rc = ::write(fd, &one, sizeof one);
    } while (rc < 0 && errno == EINTR);
    m_bWakeSignalled = true;
}

// Under m_stopLock.
void CZRKThread::DrainWake() {
    if (!m_bWakeSignalled) return;  // nothing was written since the last drain
    m_bWakeSignalled = false;
    const int fd = m_nWakeFd.load();
    if (fd < 0) return;
    uint64_t value = 0;
    while (::read(fd, &value, sizeof value) > 0) {
    }
}
