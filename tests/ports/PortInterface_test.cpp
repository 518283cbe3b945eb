/*
 * Exercises the port base class through a fake port: writes split into chunks of the output buffer
 * size, reads served from the parser's per-device buffer with or without a read thread, the probe
 * for an interface box during open, and how a close stops, waits for or leaves its read thread.
 * Most tests open their own fake port through OpenFake and close it at the end. The timing tests
 * check both lower and upper bounds, so a read that returns too early fails as well as one that
 * hangs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "FakePort.h"
#include "VdockParser.h"

namespace {

using Bytes = CFakePort::Bytes;
using Clock = std::chrono::steady_clock;

// Whole milliseconds elapsed on the steady clock since the given point, used for the timing bounds
// below.
long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Opens a fake port with id 9001 and marks device 0 of its parser as used, so bytes for device 0
// are kept for Read. The parser exists only after OpenPort succeeds, so the mark must follow the
// open.
std::shared_ptr<CFakePort> OpenFake(bool readThread = true, int interval = 5) {
    auto port = std::make_shared<CFakePort>();
    port->SetUseReadThread(readThread);
    port->SetReadInterval(interval);
    port->SetPortId(9001);
    EXPECT_TRUE(port->OpenPort());
    port->GetParser()->SetUseDevice(0, true);  // as the manager does for its opener
    return port;
}

// With the default buffer size of 4096, 10000 bytes go out as 4096 + 4096 + 1808, and the whole
// count is returned.
TEST(PortInterfaceTest, WritesGoOutInChunksOfTheBufferSize) {
    auto port = OpenFake();
    Bytes data(10000, 'x');
    EXPECT_EQ(port->Write(data.data(), 10000, 0), 10000);
    std::vector<size_t> sizes;
    for (const auto& c : port->Chunks()) sizes.push_back(c.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{4096, 4096, 1808}));
    port->ClosePort();
}

// The chunk at index 1 accepts only 100 of its 4096 bytes, so the write stops there and returns
// 4096 + 100; no third chunk is tried.
TEST(PortInterfaceTest, ShortChunkEndsTheWrite) {
    auto port = OpenFake();
    port->ShortWriteFrom(1, 100);
    Bytes data(10000, 'x');
    EXPECT_EQ(port->Write(data.data(), 10000, 0), 4096 + 100);
    EXPECT_EQ(port->Chunks().size(), 2u);
    port->ClosePort();
}

// A zero or negative length, a null buffer and a closed port each return 0, and none of them sends
// a chunk.
TEST(PortInterfaceTest, InvalidWritesAreRefused) {
    auto port = OpenFake();
    const unsigned char byte = 'a';
    EXPECT_EQ(port->Write(&byte, 0, 0), 0);
    EXPECT_EQ(port->Write(&byte, -5, 0), 0);
    EXPECT_EQ(port->Write(nullptr, 1, 0), 0);
    port->ClosePort();
    EXPECT_EQ(port->Write(&byte, 1, 0), 0);  // closed
    EXPECT_TRUE(port->Chunks().empty());
}

// The accepted range is 1 to 1<<20 inclusive; 0, -1 and 1<<20 plus one each fall back to 4096,
// while 1, 512 and 1<<20 are kept as given.
TEST(PortInterfaceTest, OutputBufferSizeOutsideItsRangeGivesTheDefault) {
    const struct {
        int asked, taken;
    } cases[] = {{0, 4096}, {-1, 4096}, {(1 << 20) + 1, 4096}, {1, 1}, {1 << 20, 1 << 20}, {512, 512}};
    CFakePort port;
    for (const auto& c : cases) {
        port.SetOutputBufferSize(c.asked);
        EXPECT_EQ(port.GetOutputBufferSize(), c.taken) << c.asked;
    }
}

// A read of 4 from 6 queued bytes returns the first 4 and leaves the other 2 in device 0's parser
// buffer, where the next read finds them.
TEST(PortInterfaceTest, QueuedReadDeliversExactCountsAndKeepsTheRest) {
    auto port = OpenFake();
    port->QueueRead({1, 2, 3, 4, 5, 6});
    unsigned char buffer[8] = {};
    EXPECT_EQ(port->Read(buffer, 4, 1000, 0), 4);
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(port->GetParser()->GetDataLength(0), 2);
    EXPECT_EQ(port->Read(buffer, 2, 1000, 0), 2);
    EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{5, 6}));
    port->ClosePort();
}

// The read of 5 first gets 2 bytes and keeps waiting within its 3000 ms. The 3 bytes queued 80 ms
// later complete it, joined in arrival order.
TEST(PortInterfaceTest, ChunksArrivingDuringOneReadAreJoinedInOrder) {
    auto port = OpenFake();
    std::thread feeder([&] {
        port->QueueRead({'a', 'b'});
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        port->QueueRead({'c', 'd', 'e'});
    });
    unsigned char buffer[5] = {};
    EXPECT_EQ(port->Read(buffer, 5, 3000, 0), 5);
    feeder.join();
    EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{'a', 'b', 'c', 'd', 'e'}));
    port->ClosePort();
}

// Only 2 of the 10 bytes arrive, so the read waits out its 200 ms time-out (at least 150 ms is
// measured) and then returns the 2 it has.
TEST(PortInterfaceTest, ShortReadGivesWhatCame) {
    auto port = OpenFake();
    port->QueueRead({'a', 'b'});
    unsigned char buffer[10] = {};
    const auto start = Clock::now();
    EXPECT_EQ(port->Read(buffer, 10, 200, 0), 2);
    EXPECT_GE(ElapsedMs(start), 150);
    EXPECT_LT(ElapsedMs(start), 2000);
    port->ClosePort();
}

// Without a read thread the read polls the device itself. A time-out of 0 returns 0 at once even
// with 3 bytes queued, and a later read with 500 ms fetches them.
TEST(PortInterfaceTest, ReadWithoutThreadPollsOnTheCallersThread) {
    auto port = OpenFake(false);
    EXPECT_FALSE(port->HasThread());
    port->QueueRead({'x', 'y', 'z'});
    unsigned char buffer[4] = {};
    const auto start = Clock::now();
    EXPECT_EQ(port->Read(buffer, 3, 0, 0), 0);  // time-out 0: at once
    EXPECT_LT(ElapsedMs(start), 50);
    EXPECT_EQ(port->Read(buffer, 2, 500, 0), 2);
    EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{'x', 'y'}));
    port->ClosePort();
}

// The probe's three bytes are always the first chunk sent. Only the answer with first byte 0x5F
// and fifth byte 0x10 switches to CONNECT_MODE_VDOCK with 256 devices; any other answer, or none,
// leaves the probe mode and one device.
TEST(PortInterfaceTest, InterfaceBoxAnswerSwitchesToConnectMode1) {
    struct Case {
        const char* name;
        Bytes answer;  // empty: no answer
        bool box;
    };
    const Case cases[] = {{"box answers", {0x5F, 0, 0, 0, 0x10, 0}, true},
                          {"fifth byte lacks 0x10", {0x5F, 0, 0, 0, 0x01, 0}, false},
                          {"another first byte", {0x5E, 0, 0, 0, 0x10, 0}, false},
                          {"no answer", {}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto port = std::make_shared<CFakePort>();
        port->SetReadInterval(5);
        port->SetConnectMode(CONNECT_MODE_PROBE);
        if (!c.answer.empty()) port->ReplyTo({0x1D, 0x49, 0x04}, c.answer);
        ASSERT_TRUE(port->OpenPort());
        EXPECT_EQ(port->Chunks().at(0), (Bytes{0x1D, 0x49, 0x04}));
        EXPECT_EQ(port->GetConnectMode(), c.box ? CONNECT_MODE_VDOCK : CONNECT_MODE_PROBE);
        auto parser = port->GetParser();
        EXPECT_EQ(parser->IsInterfaceBox(), c.box);
        EXPECT_EQ(parser->GetDeviceCount(), c.box ? 256 : 1);
        port->ClosePort();
        // Closing releases the parser, so options that go through the parser need an open port.
        EXPECT_EQ(port->GetParser(), nullptr);
    }
}

// With a 1000 ms poll interval and reads blocking, the close has to wake the read thread rather
// than wait out the interval. It ends in under 400 ms with the thread gone, and the device is
// closed once, only after the thread ended.
TEST(PortInterfaceTest, StopWakesABlockedReadAndClosesAfterTheJoin) {
    auto port = OpenFake(true, 1000);
    port->BlockReads(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto start = Clock::now();
    port->ClosePort();
    EXPECT_LT(ElapsedMs(start), 400);
    EXPECT_FALSE(port->HasThread());
    EXPECT_EQ(port->DeviceCloses(), 1);
    EXPECT_TRUE(port->LastCloseAfterThreadEnd());
    // It opens again with a new thread.
    port->BlockReads(false);
    // A reopen after a clean close starts a new read thread.
    ASSERT_TRUE(port->OpenPort());
    EXPECT_TRUE(port->HasThread());
    port->ClosePort();
}

// The read thread ignores the stop for 2500 ms, longer than the close's wait of 10 x 50 + 1000 =
// 1500 ms. The close returns after 1400 to 2400 ms, still reports the thread, and leaves the
// device open.
TEST(PortInterfaceTest, ThreadThatOutlivesTheBoundsIsLeftAndKeepsItsPort) {
    std::weak_ptr<CFakePort> weak;
    {
        auto port = OpenFake(true, 5);
        weak = port;
        port->HangReadsFor(2500);  // ignores the stop request for longer than 10 x 50 + 1000 ms
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto start = Clock::now();
        port->ClosePort();
        const long took = ElapsedMs(start);
        EXPECT_GE(took, 1400);
        EXPECT_LT(took, 2400);
        EXPECT_TRUE(port->HasThread());       // reported, not killed
        EXPECT_EQ(port->DeviceCloses(), 0);   // its descriptor is not closed under it
    }
    // The thread's share keeps the port until the thread has ended by itself.
    EXPECT_FALSE(weak.expired());
    // Polls up to 300 x 10 ms for the thread's own shared reference to drop once it ends by
    // itself.
    for (int i = 0; i < 300 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(weak.expired());
}

// After a close that stopped a read thread, the signalled stop must not carry over into a
// thread-less reopen. WaitFd on an idle pipe times out, and SleepUnlessStopped(40) sleeps the full
// 40 ms and returns false.
TEST(PortInterfaceTest, PortReopenedWithoutAThreadWaitsAndSleepsInFull) {
    auto port = OpenFake(true);
    port->ClosePort();  // the stop of the read thread signals the wake-up
    port->SetUseReadThread(false);
    ASSERT_TRUE(port->OpenPort());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(port->WaitFd(fds[0], POLLIN, 30), CZRKThread::WAIT_TIMEOUT);
    auto start = Clock::now();
    EXPECT_FALSE(port->SleepUnlessStopped(40));
    EXPECT_GE(ElapsedMs(start), 40);
    // A close still ends a caller's sleep on the port at once.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        port->ClosePort();
    });
    start = Clock::now();
    // True means the sleep was cut short by the close from the other thread, about 50 ms in,
    // instead of lasting 60000 ms.
    EXPECT_TRUE(port->SleepUnlessStopped(60000));
    EXPECT_LT(ElapsedMs(start), 20000);
    closer.join();
    // And the next thread-less open is quiet again.
    ASSERT_TRUE(port->OpenPort());
    EXPECT_EQ(port->WaitFd(fds[0], POLLIN, 20), CZRKThread::WAIT_TIMEOUT);
    port->ClosePort();
    ::close(fds[0]);
    ::close(fds[1]);
}

// The bound is 5000 ms plus 10 ms per byte. For example, 100 bytes give 5000 + 1000 = 6000, 4096
// bytes give 45960, and 1<<20 bytes give 10490760.
TEST(PortInterfaceTest, AChunksWriteIsBoundedByItsLength) {
    const struct {
        int length;
        long long boundMs;
    } cases[] = {{0, 5000}, {1, 5010}, {100, 6000}, {4096, 45960}, {1 << 20, 10490760}};
    for (const auto& c : cases) EXPECT_EQ(CPortInterface::ChunkWriteBound(c.length).count(), c.boundMs) << c.length;
}

}  // namespace
