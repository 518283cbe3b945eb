#include "ZRKThread.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(ZRKThreadTest, SleepAndWaitEndOnTheStopRequest) {
    CZRKThread thread;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(thread.WaitFd(fds[0], POLLIN, 20), CZRKThread::WAIT_TIMEOUT);
    EXPECT_FALSE(thread.SleepUnlessStopped(10));
    ASSERT_EQ(::write(fds[1], "a", 1), 1);
    EXPECT_EQ(thread.WaitFd(fds[0], POLLIN, 1000), CZRKThread::WAIT_READY);
    thread.RequestStop();
    const auto start = Clock::now();
    EXPECT_EQ(thread.WaitFd(fds[0], POLLIN, 5000), CZRKThread::WAIT_STOPPED);
    EXPECT_TRUE(thread.SleepUnlessStopped(5000));
    // Both end on the stop, not on their own bound: a busy machine may be slow, never 5 s slow.
    EXPECT_LT(ElapsedMs(start), 5000);
    ::close(fds[0]);
    ::close(fds[1]);
}

// A thread that does nothing but wait for its stop.
class CStopWaiter : public CZRKThread {
public:
    ~CStopWaiter() override { StopThreadForDestruction(); }

protected:
    void ThreadLoop() override { SleepUnlessStopped(30000); }
};

TEST(ZRKThreadTest, AStopRacingAStartIsNotLost) {
    // A start on another thread may land anywhere in a stop (an opener racing the end of the
    // program): whichever thread the object has then, the stop reaches it and sees its end.
    // The starter starts the next thread the moment the last one counts as ended, so that its
    // start often lands inside a stop's wait, between the end that wait sees and its wake-up;
    // the stopper stops only a thread that runs, so that every stop is such a meeting.
    CStopWaiter thread;
    ASSERT_TRUE(thread.StartThread());
    std::atomic<bool> done{false};
    std::thread starter([&] {
        while (!done.load()) {
            if (thread.IsThreadEnded()) thread.StartThread();
        }
    });
    const auto until = Clock::now() + std::chrono::seconds(5);
    constexpr int kMeetings = 5000;
    int meetings = 0;
    bool allEnded = true;
    while (allEnded && meetings < kMeetings && Clock::now() < until) {
        if (thread.IsThreadEnded()) {
            std::this_thread::yield();  // the next start has not come yet
            continue;
        }
        ++meetings;
        allEnded = thread.StopThread(10, 50, 1000);
    }
    done.store(true);
    starter.join();
    EXPECT_TRUE(allEnded) << "stop " << meetings << " (each met a running thread) was lost";
    EXPECT_TRUE(thread.StopThread());
    EXPECT_FALSE(thread.HasThread());
}

// A thread that waits for its stop and then lingers a little (a device slow to let go), so
// that callers let go at the stop's moment all find it running and wait for its end together.
class CLingeringThread : public CZRKThread {
public:
    ~CLingeringThread() override { StopThreadForDestruction(); }
    using CZRKThread::StopThreadForDestruction;

protected:
    void ThreadLoop() override {
        SleepUnlessStopped(30000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

enum class EEndCall { Stop, Join, StopForDestruction };

// One caller's wait for the end: true when the call reports the thread gone; what it threw
// goes to thrown.
bool AwaitEnd(CLingeringThread& thread, EEndCall call, std::string& thrown) {
    try {
        switch (call) {
            case EEndCall::Stop: return thread.StopThread();
            case EEndCall::Join: return thread.JoinThread(20000);
            case EEndCall::StopForDestruction: thread.StopThreadForDestruction(); return !thread.HasThread();
        }
    } catch (const std::exception& e) {
        thrown = e.what();
    }
    return false;
}

TEST(ZRKThreadTest, TwoCallersWaitingForOneEndBothSeeIt) {
    // Two owners waiting for the same end at once (a host's end stopping every port while a
    // host thread closes one): whoever joins, the other finds the thread gone and says so.
    const struct {
        const char* name;
        EEndCall first, second;
    } cases[] = {
        {"stop + stop", EEndCall::Stop, EEndCall::Stop},
        {"stop + join", EEndCall::Stop, EEndCall::Join},
        {"join + join", EEndCall::Join, EEndCall::Join},
        {"stop for destruction + stop", EEndCall::StopForDestruction, EEndCall::Stop},
    };
    constexpr int kRounds = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLingeringThread thread;
        int failedRounds = 0;
        std::string firstFailure;
        for (int round = 0; round < kRounds; ++round) {
            ASSERT_TRUE(thread.StartThread());
            std::atomic<int> ready{0};
            std::atomic<bool> go{false};
            bool ended[2] = {false, false};
            std::string thrown[2];
            const auto caller = [&](int i, EEndCall call) {
                ++ready;
                const auto until = Clock::now() + std::chrono::seconds(10);
                while (!go.load() && Clock::now() < until) std::this_thread::yield();
                ended[i] = AwaitEnd(thread, call, thrown[i]);
            };
            std::thread first(caller, 0, c.first);
            std::thread second(caller, 1, c.second);
            const auto until = Clock::now() + std::chrono::seconds(10);
            while (ready.load() < 2 && Clock::now() < until) std::this_thread::yield();
            // Both let go at the stop's moment (the joins request none of their own).
            thread.RequestStop();
            go.store(true);
            first.join();
            second.join();
            if (!ended[0] || !ended[1] || !thrown[0].empty() || !thrown[1].empty() || thread.HasThread()) {
                if (failedRounds++ == 0)
                    firstFailure = "round " + std::to_string(round) + ": " + (ended[0] ? "true" : "false") +
                                   (thrown[0].empty() ? "" : " (threw \"" + thrown[0] + "\")") + ", " +
                                   (ended[1] ? "true" : "false") +
                                   (thrown[1].empty() ? "" : " (threw \"" + thrown[1] + "\")");
                thread.JoinThread(20000);
            }
        }
        EXPECT_EQ(failedRounds, 0) << "of " << kRounds << " rounds; first " << firstFailure;
    }
}

// A thread held, whatever its stop says, until the test lets it go (as a receiver that does
// not return holds a port's read thread); it lets itself go after a bound of its own.
class CHeldThread : public CZRKThread {
public:
    ~CHeldThread() override {
        Release();
        StopThreadForDestruction();
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_heldLock);
        m_bReleased = true;
        m_released.notify_all();
    }
    int Runs() const { return m_nRuns.load(); }

protected:
    void ThreadLoop() override {
        ++m_nRuns;
        std::unique_lock<std::mutex> lock(m_heldLock);
        m_released.wait_for(lock, std::chrono::seconds(10), [this] { return m_bReleased; });
    }

private:
    std::mutex m_heldLock;
    std::condition_variable m_released;
    bool m_bReleased = false;
    std::atomic<int> m_nRuns{0};
};

bool WakeFdSignalled(const CZRKThread& thread) {
    pollfd fd = {thread.GetWakeFd(), POLLIN, 0};
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN);
}

int OpenDescriptorCount() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST(ZRKThreadTest, AThreadThatNeverWaitsMakesNoWakeUpDescriptor) {
    // A short-lived thread (a connection's inquiry) that answers without waiting costs no
    // eventfd: the wake-up is made by the first wait that needs it.
    const int before = OpenDescriptorCount();
    {
        std::atomic<int> runs{0};
        CZRKFunctionThread thread([&runs] { ++runs; });
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(thread.StartThread());
            EXPECT_TRUE(thread.JoinThread(20000));
        }
        EXPECT_TRUE(thread.StopThread());
        EXPECT_EQ(runs.load(), 3);
        EXPECT_EQ(OpenDescriptorCount(), before);
    }
    // Asked for after the stop, the wake-up is made signalled, and a wait still sees the stop.
    CZRKThread stopped;
    stopped.RequestStop();
    EXPECT_TRUE(WakeFdSignalled(stopped));
    EXPECT_TRUE(stopped.SleepUnlessStopped(5000));
    ASSERT_TRUE(stopped.ClearStop());
    EXPECT_FALSE(WakeFdSignalled(stopped));
    EXPECT_FALSE(stopped.SleepUnlessStopped(1));
    EXPECT_EQ(OpenDescriptorCount(), before + 1);
}

TEST(ZRKThreadTest, TheEndHookRunsOnceTheThreadCountsAsEnded) {
    // Whoever the hook wakes finds the thread ended and joins it at once, without waiting for
    // the end mark.
    std::atomic<int> hookRuns{0};
    std::atomic<bool> endedInHook{false};
    std::unique_ptr<CZRKFunctionThread> thread;
    thread = std::make_unique<CZRKFunctionThread>([] {}, [&] {
        endedInHook = thread->IsThreadEnded();
        ++hookRuns;
    });
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(thread->StartThread());
        EXPECT_TRUE(thread->JoinThread(20000));
        EXPECT_EQ(hookRuns.load(), i + 1);
        EXPECT_TRUE(endedInHook.load());
    }
}

TEST(ZRKThreadTest, NothingStartsOverAThreadThatStillRuns) {
    auto owner = std::make_unique<CHeldThread>();
    CHeldThread& thread = *owner;
    ASSERT_TRUE(thread.StartThread());
    for (int i = 0; i < 1000 && thread.Runs() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(thread.Runs(), 1);
    EXPECT_FALSE(thread.StopThread(0, 0, 50));  // left to end by itself

    // The start runs on a thread of its own: one that waited for the running thread would
    // hang there for good (it would hold the lock the thread needs to end), and is reported.
    auto start = std::make_shared<std::promise<bool>>();
    std::future<bool> started = start->get_future();
    std::thread([&thread, start] { start->set_value(thread.StartThread()); }).detach();
    if (started.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "StartThread waits for the thread that still runs";
        (void)owner.release();  // stuck with its thread; leaving it is all that can be done
        return;
    }
    EXPECT_FALSE(started.get());
    // Neither the start nor a clear takes the stop away from the running thread.
    EXPECT_FALSE(thread.ClearStop());
    EXPECT_TRUE(thread.IsStopRequested());
    EXPECT_TRUE(WakeFdSignalled(thread));
    EXPECT_TRUE(thread.HasThread());
    EXPECT_FALSE(thread.IsThreadEnded());
    EXPECT_EQ(thread.Runs(), 1);

    // Once it has ended, the object starts its next thread with the stop cleared.
    thread.Release();
    EXPECT_TRUE(thread.JoinThread(20000));
    ASSERT_TRUE(thread.StartThread());
    EXPECT_FALSE(thread.IsStopRequested());
    EXPECT_FALSE(WakeFdSignalled(thread));
    EXPECT_TRUE(thread.JoinThread(20000));
    EXPECT_EQ(thread.Runs(), 2);
}

}  // namespace
