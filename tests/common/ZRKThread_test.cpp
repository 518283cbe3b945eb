#include "ZRKThread.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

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

}  // namespace
