// The parallel port over a fake lp device: a status register the test sets and every write
// recorded.

#include "PortLpt.h"

#include <gtest/gtest.h>
#include <linux/lp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The fake device starts at kReady, and tests switch between these two readings by storing into
// reg while the port is running.
constexpr int kReady = LP_PBUSY | LP_PACK | LP_PSELECD | LP_PERRORP;  // 0xD8: idle, selected, no fault
constexpr int kFault = LP_PBUSY | LP_PACK;                            // 0xC0: not selected, fault

// Stands in for the lp device so that the port's status polls read a register the test controls.
// Each write the port makes is kept as a separate entry, which lets the tests see chunk boundaries
// and where probe bytes fall.
class FakeLpDevice : public CPortLptDevice {
public:
    // Atomic because the read thread polls it while the test thread stores new readings.
    std::atomic<int> reg{kReady};
    std::atomic<bool> opened{false};
    std::string path;
    std::mutex lock;
    // Holds one entry per successful Write call, in arrival order. It is guarded by lock because
    // the port may write from another thread while the test reads the record.
    std::vector<std::vector<unsigned char>> writes;

    // Opening always succeeds and leaves the error out-parameter untouched. The path is kept so a
    // test can check which device node the port picked.
    bool Open(const std::string& p, int&) override {
        path = p;
        opened = true;
        return true;
    }
    bool IsOpen() const override { return opened.load(); }
    void Close() override { opened = false; }
    bool QueryStatus(int& out) override {
        out = reg.load();
        return true;
    }
    int Read(unsigned char*, int) override { return 0; }
    // While busyWrites is above zero, each call uses up one and returns 0 without recording
    // anything, like a printer that accepts no bytes. Otherwise the whole buffer is recorded and
    // reported as fully written.
    int Write(const unsigned char* data, int length) override {
        std::lock_guard<std::mutex> guard(lock);
        if (busyWrites > 0) {
            --busyWrites;
            return 0;
        }
        writes.emplace_back(data, data + length);
        return length;
    }
    int PollFd() const override { return pollFd; }
    // Writes that take nothing (a busy printer) before the next one is taken.
    std::atomic<int> busyWrites{0};
    // The descriptor the port waits on for room (-1: none, it retries by the clock).
    int pollFd = -1;
    std::vector<std::vector<unsigned char>> Writes() {
        std::lock_guard<std::mutex> guard(lock);
        return writes;
    }
    // Empties the record and returns what was in it, so a later check sees only the writes made
    // after this point.
    std::vector<std::vector<unsigned char>> TakeWrites() {
        std::lock_guard<std::mutex> guard(lock);
        return std::exchange(writes, {});
    }
};

// Shared across tests. It holds each power report from the parser in order, and a test that uses
// it must clear it first.
std::mutex g_powerLock;
std::condition_variable g_powerChanged;
std::vector<bool> g_power;

// Appends under the lock, then notifies after releasing it so a woken waiter can take the lock at
// once.
void OnPower(bool online) {
    {
        std::lock_guard<std::mutex> guard(g_powerLock);
        g_power.push_back(online);
    }
    g_powerChanged.notify_all();
}

// Returns false if fewer than count reports arrive within 5 seconds, so an ASSERT ends the test
// instead of letting it hang.
bool WaitForPower(size_t count) {
    std::unique_lock<std::mutex> guard(g_powerLock);
    return g_powerChanged.wait_for(guard, std::chrono::seconds(5), [&] { return g_power.size() >= count; });
}

// Builds a port over the fake device, named "lpt1", with a 10 ms read interval. The caller chooses
// whether the port uses a read thread.
std::shared_ptr<CPortLpt> MakePort(const std::shared_ptr<FakeLpDevice>& device, bool readThread) {
    auto port = std::make_shared<CPortLpt>(device);
    port->SetPortId(100);
    port->SetPortType(64);
    EXPECT_TRUE(port->CreateDeviceOption(u"lpt1", 64));
    port->SetUseReadThread(readThread);
    port->SetReadInterval(10);
    return port;
}

// Checks how raw register readings map to status bytes. For example, kFault lacks the select line
// and maps to OFF_LINE alone.
TEST(LptStatus, RegisterToStatusByteAndOnLineRule) {
    const struct {
        int reg;
        unsigned char status;
    } registers[] = {
        {kReady, LPT_STATUS_SELECTED},
        {LP_PACK | LP_PSELECD | LP_PERRORP, LPT_STATUS_SELECTED | LPT_STATUS_BUSY},  // busy line up
        {kFault, LPT_STATUS_OFF_LINE},
        {LP_PBUSY | LP_PACK | LP_POUTPA, LPT_STATUS_PAPER_EMPTY | LPT_STATUS_OFF_LINE},
        {0xF8, LPT_STATUS_NOT_CONNECTED | LPT_STATUS_OFF_LINE},  // every line high: nothing there
        {0xFF, LPT_STATUS_NOT_CONNECTED | LPT_STATUS_OFF_LINE},  // the unused low bits do not count
        {0x00, LPT_STATUS_POWER_OFF | LPT_STATUS_OFF_LINE},      // every line low: no power
    };
    for (const auto& r : registers) EXPECT_EQ(LptStatusFromRegister(r.reg), r.status) << std::hex << r.reg;

    // Checks the online rule on status bytes directly, apart from any register reading.
    const struct {
        unsigned char status;
        bool online;
    } rule[] = {
        {0x80, true}, {0x90, false}, {0x04, true}, {0x00, false}, {0x08, false}, {0xC0, true}, {0x28, false},
    };
    for (const auto& r : rule) EXPECT_EQ(LptStatusIsOnline(r.status), r.online) << std::hex << int(r.status);
}

// A lowercase name with a trailing colon is normalised to "LPT2", the output buffer defaults to
// 4096 bytes, and a serial-port name is refused.
TEST(PortLpt, NameIsAnLptName) {
    CPortLpt port;
    EXPECT_TRUE(port.CreateDeviceOption(u"lpt2:", 64));
    EXPECT_TRUE(port.GetDeviceName() == u"LPT2");
    EXPECT_EQ(port.GetOutputBufferSize(), 4096);
    CPortLpt other;
    EXPECT_FALSE(other.CreateDeviceOption(u"COM1", 64));
}

// With the fault reading, OpenPort fails but leaves the device open, and only ClosePort closes it.
// With the ready reading, "lpt1" is expected to open "/dev/lp0".
TEST(PortLpt, OpensOnlyAnOnLinePrinter) {
    auto device = std::make_shared<FakeLpDevice>();
    device->reg = kFault;
    auto port = MakePort(device, true);
    EXPECT_FALSE(port->OpenPort());
    EXPECT_TRUE(device->IsOpen());  // until the manager's close
    port->ClosePort();
    EXPECT_FALSE(device->IsOpen());

    device->reg = kReady;
    ASSERT_TRUE(port->OpenPort());
    EXPECT_EQ(device->path, "/dev/lp0");
    EXPECT_EQ(port->GetConnectState(), CONNECT_STATE_ONLINE);
    port->ClosePort();
    EXPECT_FALSE(device->IsOpen());
}

// Clears the shared report log in case an earlier test left entries in it.
TEST(PortLpt, StatusChangesAreReportedOnce) {
    {
        std::lock_guard<std::mutex> guard(g_powerLock);
        g_power.clear();
    }
    auto device = std::make_shared<FakeLpDevice>();
    auto port = MakePort(device, true);
    // Turning probes off keeps idle passes from writing to the device.
    port->SetUseWriteNullByte(false);
    // The read thread starts once the receiver is in place, so it hears the first pass too.
    port->SetUseReadThread(false);
    ASSERT_TRUE(port->OpenPort());
    // The receiver is set before the thread starts, so the first pass's report is not lost.
    port->GetParser()->SetPowerStatusReceiver(0, OnPower);
    port->SetUseReadThread(true);
    port->StartReadThread();
    ASSERT_TRUE(WaitForPower(1));
    device->reg = kFault;
    ASSERT_TRUE(WaitForPower(2));
    EXPECT_EQ(port->GetConnectState(), CONNECT_STATE_OFFLINE);
    // Many passes with an unchanged status must add no further reports.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // many passes
    device->reg = kReady;
    ASSERT_TRUE(WaitForPower(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    port->ClosePort();
    std::lock_guard<std::mutex> guard(g_powerLock);
    // Exactly three entries are expected: each change, and the first reading, is reported once.
    EXPECT_EQ(g_power, (std::vector<bool>{true, false, true}));
}

// An idle read returns 0 and sends a single zero byte as a probe. SetWrite(true) or turning the
// null byte off suppresses the probe.
TEST(PortLpt, IdleReadProbesWithOneNullByteUnlessAWriteIsOn) {
    auto device = std::make_shared<FakeLpDevice>();
    auto port = MakePort(device, false);
    ASSERT_TRUE(port->OpenPort());
    unsigned char buffer[CPortInterface::kReadChunk];
    EXPECT_EQ(port->ReadPort(buffer, sizeof buffer), 0);
    EXPECT_EQ(device->Writes(), (std::vector<std::vector<unsigned char>>{{0x00}}));

    port->SetWrite(true);
    EXPECT_EQ(port->ReadPort(buffer, sizeof buffer), 0);
    EXPECT_EQ(device->Writes().size(), 1u);
    port->SetWrite(false);
    port->SetUseWriteNullByte(false);
    EXPECT_EQ(port->ReadPort(buffer, sizeof buffer), 0);
    EXPECT_EQ(device->Writes().size(), 1u);
    port->ClosePort();
}

// A prober thread calls ReadPort every 200 µs while Write sends 8 chunks of 64 bytes. Any probe
// must fall before or after the job, never between its chunks. The check runs for five rounds to
// catch timing-dependent slips.
TEST(PortLpt, ProbesNeverFallBetweenTheChunksOfAWrite) {
    auto device = std::make_shared<FakeLpDevice>();
    auto port = MakePort(device, false);
    ASSERT_TRUE(port->OpenPort());
    port->SetOutputBufferSize(64);
    constexpr size_t kChunks = 8;
    std::vector<unsigned char> job(64 * kChunks);
    // The bytes cycle through A–Z, so chunks that are reordered or dropped change the reassembled
    // job.
    for (size_t i = 0; i < job.size(); ++i) job[i] = static_cast<unsigned char>('A' + i % 26);
    const std::vector<unsigned char> probe{0x00};

    for (int round = 0; round < 5; ++round) {
        std::atomic<bool> done{false};
        std::atomic<int> passes{0};
        // Idle reads as fast as the read thread's shortest interval would make them.
        std::thread prober([&] {
            unsigned char buffer[CPortInterface::kReadChunk];
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!done.load() && std::chrono::steady_clock::now() < limit) {
                port->ReadPort(buffer, sizeof buffer);
                ++passes;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        // Waits, for at most 5 seconds, until the prober has made a pass, so probes are already
        // running when the write begins.
        const auto started = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (passes.load() == 0 && std::chrono::steady_clock::now() < started)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // 5 ms after every chunk leaves gaps wide enough for several idle passes each.
        EXPECT_EQ(port->Write(job.data(), static_cast<int>(job.size()), 5), static_cast<int>(job.size()));
        done = true;
        prober.join();

        auto writes = device->TakeWrites();
        // first starts at size as a "none found" marker, and last ends at the index of the final
        // non-probe entry.
        size_t first = writes.size(), last = 0;
        for (size_t i = 0; i < writes.size(); ++i) {
            if (writes[i] == probe) continue;
            if (first == writes.size()) first = i;
            last = i;
        }
        ASSERT_LT(first, writes.size()) << "round " << round;
        // Eight non-probe entries spanning exactly eight positions means no probe sat between
        // them.
        EXPECT_EQ(last - first + 1, kChunks) << "a probe fell inside the write, round " << round;
        std::vector<unsigned char> arrived;
        for (size_t i = first; i <= last; ++i)
            arrived.insert(arrived.end(), writes[i].begin(), writes[i].end());
        EXPECT_EQ(arrived, job);
        // There must be at least one probe before or after the job, which shows the prober
        // actually overlapped the write.
        EXPECT_LT(0, first + (writes.size() - 1 - last)) << "no probe at all around the write";
    }
    port->ClosePort();
}

// A 5000-byte job with the 4096-byte default buffer goes out as 4096 + 904. After ClosePort, Write
// returns 0.
TEST(PortLpt, WriteGoesInChunksOfTheBufferSize) {
    auto device = std::make_shared<FakeLpDevice>();
    auto port = MakePort(device, false);
    ASSERT_TRUE(port->OpenPort());
    std::vector<unsigned char> job(5000, 0x41);
    EXPECT_EQ(port->Write(job.data(), static_cast<int>(job.size()), 0), 5000);
    auto writes = device->Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].size(), 4096u);
    EXPECT_EQ(writes[1].size(), 904u);
    port->ClosePort();
    EXPECT_EQ(port->Write(job.data(), 10, 0), 0);
}

// The port is opened once with a read thread and then reopened without one. A busy first attempt
// must then make the port wait on PollFd and retry, which the pipe lets happen at once.
TEST(PortLpt, PortOpenedWithoutAThreadAfterOneWithItWaitsForABusyPrinter) {
    auto device = std::make_shared<FakeLpDevice>();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    device->pollFd = fds[1];  // a pipe's writing end always has room
    auto port = MakePort(device, true);
    ASSERT_TRUE(port->OpenPort());
    port->ClosePort();
    port->SetUseReadThread(false);
    ASSERT_TRUE(port->OpenPort());
    // Discards probe bytes left over from the two opens.
    device->TakeWrites();
    // The refused attempt is not recorded, so a single 10-byte entry proves the retry sent the
    // whole job once.
    device->busyWrites = 1;
    const unsigned char job[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(port->Write(job, 10, 0), 10);
    EXPECT_EQ(device->TakeWrites(), (std::vector<std::vector<unsigned char>>{{job, job + 10}}));
    port->ClosePort();
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
