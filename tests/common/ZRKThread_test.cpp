#include "ZRKThread.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
    CStopWaiter thread;
    std::atomic<bool> done{false};
    std::thread starter([&] {
        while (!done.load()) {
            if (!thread.HasThread() || thread.IsThreadEnded()) thread.StartThread();
        }
    });
    const auto until = Clock::now() + std::chrono::seconds(10);
    int stops = 0;
    bool allEnded = true;
    for (; allEnded && stops < 200000 && Clock::now() < until; ++stops)
        allEnded = thread.StopThread(10, 50, 1000);
    done.store(true);
    starter.join();
    EXPECT_TRUE(allEnded) << "stop " << stops << " was lost";
    EXPECT_TRUE(thread.StopThread());
    EXPECT_FALSE(thread.HasThread());
}

}  // namespace
