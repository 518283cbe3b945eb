#pragma once
// One worker thread owned by an object, with only the standard library and an eventfd
// beneath it: the ports' read threads, the USB presence watch, the discovery scanner's
// sending thread and the discovery sockets' receive threads derive from it, and so does the
// service's request thread (the request controller's shared state). The HTTP server keeps a
// CZRKFunctionThread for its server thread, and a connection that waits for an inquiry one
// for its inquiry thread.
//
// A thread is never killed. Stopping it sets the stop flag (m_bTerminateThread) and signals
// the wake-up eventfd; every wait the thread makes must also poll that eventfd (WaitFd,
// SleepUnlessStopped, or GetWakeFd() added to the thread's own poll set), so the thread sees
// the request at once and returns from ThreadLoop. A thread that sleeps on a condition
// variable instead checks IsStopRequested() in the wait's condition, and its owner notifies
// that variable under its lock after RequestStop. The owner then waits, bounded, for the
// end and joins. A thread that does not end in time is reported and left to end by itself:
// StopThread returns false, the thread object stays joinable, no new thread starts on this
// object until the old one has ended, and whatever the thread holds (the keep-alive share
// given to StartThread) stays alive until then. An owner that cannot go on before the end
// (the HTTP server, whose thread uses the sockets it closes next) waits on without limit
// after the bound (JoinThread).
//
// The eventfd stays signalled from the stop request until the next StartThread or
// ClearStop, so every later wait of a stopping thread returns at once too. The stop flag and
// the eventfd change together, under one lock: a flag cleared over a signalled eventfd would
// make every later wait report "stopped" and every sleep spin. The eventfd is made by the
// first wait (or GetWakeFd) that needs it, signalled at once when the stop is already set: a
// short-lived thread that never waits (an inquiry answered at once) costs no descriptor and
// no wake-up writes.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class CZRKThread {
public:
    // Results of WaitFd.
    enum EWait {
        WAIT_READY = 1,     // the descriptor has one of the events asked for (or an error/hang-up)
        WAIT_TIMEOUT = 0,   // nothing within the time-out
        WAIT_STOPPED = -1,  // the stop flag is set (the wake-up eventfd was signalled)
        WAIT_FAILED = -2,   // poll itself failed or the descriptor is not valid
    };
    static constexpr int kMaxWaitMs = 600000;

    CZRKThread();
    // afterEnd (may be empty) runs on the thread after each ThreadLoop, once the thread counts
    // as ended (IsThreadEnded, JoinThread no longer waits for the end mark): an owner woken
    // from there joins at once. A join waits for it to return, so it must not call this
    // object's members that take its lock (only IsThreadEnded and IsStopRequested).
    explicit CZRKThread(std::function<void()> afterEnd);
    virtual ~CZRKThread();
    CZRKThread(const CZRKThread&) = delete;
    CZRKThread& operator=(const CZRKThread&) = delete;

    // Starts ThreadLoop on a new thread with a cleared stop flag and a drained eventfd.
    // keepAlive (may be empty) is held by the thread until ThreadLoop has returned, so the
    // object (or whatever the caller ties to it) outlives the thread. False when a previous
    // thread has not ended yet or the thread cannot be started.
    bool StartThread(std::shared_ptr<void> keepAlive = {});
    // Sets the stop flag and wakes the thread; returns at once.
    void RequestStop();
    // RequestStop, then up to pollCount waits of pollMs for the end (each traced as waitText
    // when it is given), then up to lastWaitMs more; joins when the thread has ended. The stop
    // is raised under the thread lock, so a StartThread on another thread comes wholly before
    // it or after it; a thread that such a start puts in place of the stopped one, before this
    // wait sees the end, is told to stop as well and is the one waited for.
    // True when no thread runs any more (also when none ran, or when another caller waiting
    // for the same end joined it first). False when the thread is still running ("wait
    // Terminate count over." and the report are traced) or when the caller is the thread
    // itself, which cannot wait for its own end.
    bool StopThread(int pollCount = 10, int pollMs = 50, int lastWaitMs = 1000,
                    const char* waitText = nullptr);
    // Waits up to timeoutMs (clamped as WaitFd's; negative: without limit) for the thread's
    // end and joins it. Requests no stop and traces nothing: for an owner that stops the
    // thread its own way and reports a late end in its own words. True when no thread runs any
    // more (also when none ran, or when another caller joined it first); false while it still
    // runs, or when the caller is the thread.
    bool JoinThread(int timeoutMs = -1);

    // Clears the stop flag and drains the eventfd, for an owner that works without a thread
    // (its waits on the caller's thread heed the next stop). False, and nothing changes,
    // while a thread of this object still runs.
    bool ClearStop();

    bool IsStopRequested() const { return m_bTerminateThread.load(); }
    // A thread was started and has not been joined (it may have ended already).
    bool HasThread() const;
    bool IsThreadEnded() const { return m_bThreadEnded.load(); }
    // The caller runs on this object's thread.
    bool IsOnThread() const;

    // The wake-up eventfd (readable once a stop is requested), made on the first call; -1 when
    // it could not be made.
    int GetWakeFd() const;
    // Waits up to timeoutMs (clamped to 0..kMaxWaitMs) for events on fd or for the stop
    // request. revents receives the descriptor's returned events when given.
    int WaitFd(int fd, short events, int timeoutMs, short* revents = nullptr) const;
    // Sleeps ms (clamped as above); true as soon as the stop flag is set, false when the time
    // has passed.
    bool SleepUnlessStopped(int ms) const;

    // Channel of this object's trace lines (the port id for a port).
    void SetTraceId(int id) { m_nTraceId.store(id); }

protected:
    // The thread's body; it must return soon after m_bTerminateThread is set.
    virtual void ThreadLoop() {}
    // For destructors of classes whose ThreadLoop uses their own members: stops the thread
    // and, when it does not end within the bounds, waits for it without limit (its waits all
    // poll the wake-up, so it ends), since the members are about to go. Called on the thread
    // itself (its keep-alive share was the last one), it lets the thread go.
    void StopThreadForDestruction();

    std::atomic<bool> m_bTerminateThread{false};  // the stop request

private:
    void Run(std::shared_ptr<void> keepAlive);
    // Under m_stopLock: the eventfd, made (and signalled for a stop already set) when needed.
    int WakeFdLocked() const;
    void Wake();
    void DrainWake();
    void ClearStopLocked();
    // Under m_lock, for a stop's wait: the thread has ended; a thread that runs with a cleared
    // stop flag (started meanwhile) is told to stop.
    bool StoppedThreadEnded();
    bool WaitStoppedEnd(std::unique_lock<std::mutex>& lock, int ms);
    // Under m_lock, after a wait that saw the end: joins the thread unless another caller of
    // the same wait has joined it already.
    void JoinEndedLocked();

    mutable std::mutex m_lock;      // m_thread, and the end signal
    mutable std::mutex m_stopLock;  // the stop flag and the eventfd's state, changed together
    std::condition_variable m_endSignal;
    std::thread m_thread;
    std::atomic<bool> m_bThreadEnded{false};
    std::atomic<int> m_nTraceId;
    const std::function<void()> m_afterEnd;
    // -1 until first needed; set once, under m_stopLock, and read without it by the waits.
    mutable std::atomic<int> m_nWakeFd{-1};
    mutable bool m_bWakeFailed = false;  // making it failed (traced once); under m_stopLock
    mutable bool m_bWakeSignalled = false;  // its count is not zero; under m_stopLock
};

// A thread whose body is a function, for an owner that keeps its thread as a member rather
// than deriving from the base. The body must heed the member's stop as ThreadLoop would.
class CZRKFunctionThread : public CZRKThread {
public:
    // afterEnd as the base's: for an owner that waits for the thread's end to be marked.
    explicit CZRKFunctionThread(std::function<void()> body, std::function<void()> afterEnd = {})
        : CZRKThread(std::move(afterEnd)), m_body(std::move(body)) {}
    // The body is a member: a thread still running is ended before it goes.
    ~CZRKFunctionThread() override { StopThreadForDestruction(); }

protected:
    void ThreadLoop() override {
        if (m_body) m_body();
    }

private:
    std::function<void()> m_body;
};
