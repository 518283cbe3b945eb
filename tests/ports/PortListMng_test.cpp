/*
 * Tests the port list manager over fake port classes: creating ports by type and name, counting
 * users and openers per device, passing options and receivers to the port and its parser, and
 * trace channels. It also covers moving the system's print queues for serial and parallel ports,
 * and the races between opens, closes, removes, thread stops and receivers that call back into the
 * manager. Each test gets a fresh temporary program folder, fake class registry and manager from
 * the fixture. The driver-port mover is a global, set by the fixture or by MoverScope and cleared
 * at their ends. Receivers are plain functions, so they share state with their tests through
 * file-level atomics and a latch, which each test resets first.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "DriverPortMover.h"
#include "FakePort.h"
#include "PortListMng.h"
#include "PortListing.h"
#include "TempFolder.h"
#include "TextUtils.h"
#include "TraceManager.h"

namespace {

using Bytes = CFakePort::Bytes;

// Converts a UTF-8 literal to the wide string type the manager takes for port names.
XStringW W(const char* text) { return Utf8ToWideString(text); }

// A manager of its own over fake ports, in a program folder of its own.
class ManagerTest : public ::testing::Test {
protected:
    // No print system is asked about the fake serial and parallel ports.
    ManagerTest() { SetDriverPortMover(MakeNullDriverPortMover()); }
    // Clears the global mover so that no test's mover outlives its fixture.
    ~ManagerTest() override { SetDriverPortMover(nullptr); }

    // Temporary program folder; LogText reads the trace files in its Log subfolder.
    testfs::TempProgramFolder folder;
    // Records each fake port the manager makes, which Last and Made report on.
    CFakePortClasses classes;
    // Held by unique_ptr so a test can replace or destroy the manager midway. Declared last, it is
    // destroyed before classes and folder.
    std::unique_ptr<CPortListMng> mng = std::make_unique<CPortListMng>();
};

// SetNextPortIdForTest seeds the counter at 100. The removed id 100 is not reused, and the counter
// outlives the manager, so a new manager's first id is 103.
TEST_F(ManagerTest, IdsCountUpAndNeverRepeat) {
    CPortListMng::SetNextPortIdForTest(100);
    EXPECT_EQ(mng->Create(PORT_TYPE_ETHERNET, W("127.0.0.1"), 0), 100);
    EXPECT_EQ(mng->Create(PORT_TYPE_ETHERNET, W("127.0.0.2"), 0), 101);
    EXPECT_EQ(mng->Remove(100, 0), 0);
    EXPECT_EQ(mng->Create(PORT_TYPE_ETHERNET, W("127.0.0.3"), 0), 102);
    // A manager made again carries on from the same counter.
    mng = std::make_unique<CPortListMng>();
    EXPECT_EQ(mng->Create(PORT_TYPE_ETHERNET, W("127.0.0.1"), 0), 103);
}

// Two opens of device 0 count 1 and 2, and the first close leaves 1. Only 3 bytes are queued in
// all, so the read of 3 gets 'a' together with 'b' and 'c', and only the close down to 0 closes
// the device.
TEST_F(ManagerTest, OpenersOfOneDeviceAreCountedEach) {
    const int id = mng->Create(PORT_TYPE_ETHERNET, W("127.0.0.1"), 0);
    ASSERT_GT(id, 0);
    EXPECT_EQ(mng->OpenPort(id, 0), 1);
    EXPECT_EQ(mng->OpenPort(id, 0), 2);
    auto port = classes.Last();
    port->QueueRead({'a'});
    EXPECT_EQ(mng->ClosePort(id, 0), 1);
    // The second opener of device 0 still receives.
    port->QueueRead({'b', 'c'});
    unsigned char buffer[8] = {};
    EXPECT_EQ(mng->Read(id, 0, buffer, 3, 2000), 3);
    EXPECT_EQ(mng->ClosePort(id, 0), 0);
    EXPECT_FALSE(port->DeviceOpen());
}

}  // namespace

namespace {

// Every call the manager makes to the print-queue mover.
class RecordingMover : public CDriverPortMover {
public:
    // A function-local static, so the list outlives every mover instance and can be read after the
    // manager is gone.
    static std::vector<std::string>& Calls() {
        static std::vector<std::string> calls;
        return calls;
    }
    // Records the move and returns true so the manager carries on with the open.
    bool MoveDriverPort(const XStringA& name) override {
        Calls().push_back(std::string("move ") + name.GetString());
        return true;
    }
    // Records the restore and returns true.
    bool RestoreDriverPort(const XStringA& name) override {
        Calls().push_back(std::string("restore ") + name.GetString());
        return true;
    }
    // Recorded too; the test below filters these out.
    void RecoverAbandoned() override { Calls().push_back("recover"); }
};

// Installs a new RecordingMover with an empty call list for its scope, and clears the global mover
// at its end.
class MoverScope {
public:
    MoverScope() {
        RecordingMover::Calls().clear();
        SetDriverPortMover(std::make_unique<RecordingMover>());
    }
    ~MoverScope() { SetDriverPortMover(nullptr); }
};

// Concatenates every file in the folder's Log directory. The error_code overload gives an empty
// result instead of throwing when the directory is missing.
std::string LogText(const testfs::TempFolder& folder) {
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder.File("Log"), ec))
        text += testfs::ReadFile(entry.path().string());
    return text;
}

// A second Create with the same name returns the first id and makes no new port, even with another
// type. Each Remove drops one user, the port leaves the list at 0, and a further Remove of the
// now-unlisted id still returns 0.
TEST_F(ManagerTest, SameNameSharesOnePortAndCountsUsers) {
    const int id = mng->Create(PORT_TYPE_COM, W("COM3"), 0);
    ASSERT_GT(id, 0);
    EXPECT_EQ(mng->Create(PORT_TYPE_ETHERNET, W("COM3"), 0), id);
    EXPECT_EQ(classes.Made(), 1);
    EXPECT_EQ(mng->Remove(id, 0), 1);
    EXPECT_EQ(mng->GetPortCount(), 1);
    EXPECT_EQ(mng->Remove(id, 0), 0);
    EXPECT_EQ(mng->GetPortCount(), 0);
    EXPECT_EQ(mng->Remove(id, 0), 0);  // unlisted now
}

// Lowercase com, a COM name for LPT, any name for BLE, an LPT name for Bluetooth, type 0 and type
// 128 are each refused with 0. No port is made, and the trace log gets the invalid-string message.
TEST_F(ManagerTest, NamesNotValidForTheirTypeAreRefused) {
    const struct {
        int type;
        const char* name;
    } refused[] = {{PORT_TYPE_COM, "com3"}, {PORT_TYPE_LPT, "COM1"}, {PORT_TYPE_BLE, "anything"},
                   {PORT_TYPE_BLUETOOTH, "LPT1"}, {0, "COM1"}, {128, "COM1"}};
    for (const auto& c : refused) EXPECT_EQ(mng->Create(c.type, W(c.name), 0), 0) << c.type << " " << c.name;
    EXPECT_EQ(classes.Made(), 0);
    EXPECT_NE(LogText(folder).find("strPort is empty or invalid string."), std::string::npos);
    // An empty network name is a port; opening it is the class's business.
    EXPECT_GT(mng->Create(PORT_TYPE_ETHERNET, W(""), 0), 0);
}

// Each call on an id that was never created gives its failure value: 0 for counts, -1 for
// ClosePort, and false for queries and SetDataReceiver.
TEST_F(ManagerTest, UnlistedIdsGiveTheirFailureValues) {
    unsigned char buffer[4] = {};
    EXPECT_EQ(mng->OpenPort(4242, 0), 0);
    EXPECT_EQ(mng->ClosePort(4242, 0), -1);
    EXPECT_EQ(mng->Write(4242, buffer, 4), 0);
    EXPECT_EQ(mng->Read(4242, 0, buffer, 4, 10), 0);
    EXPECT_EQ(mng->ReadAvailable(4242, 0), 0);
    EXPECT_FALSE(mng->IsConnected(4242));
    EXPECT_FALSE(mng->SetDataReceiver(4242, 0, nullptr));
    EXPECT_FALSE(mng->GetAsbMode(4242, 0));
    EXPECT_FALSE(mng->GetPnPMode(4242));
    mng->SetConnectMode(4242, 1);  // nothing happens
}

// Remove of an unlisted id returns 0 and writes its NULL message to that id's channel. The test
// adds the channel by hand and unregisters it after reading the file.
TEST_F(ManagerTest, RemoveOfAnUnlistedIdSaysSoOnThatIdsChannel) {
    // The channel is made by hand: an id no port has had has none of its own.
    TraceAddChannel(4243, TRACE_LEVEL_NORMAL, "Gone", "");
    EXPECT_EQ(mng->Remove(4243, 0), 0);
    const XStringA file = CTraceManager::GetChannelFileName(4243);
    ASSERT_FALSE(file.IsEmpty());
    const std::string text = testfs::ReadFile(folder.File(std::string("Log/") + file.GetString()));
    TraceUnregister(4243);
    EXPECT_NE(text.find("CPortListMng::Remove : pPortInterface is NULL"), std::string::npos) << text;
}

// With two devices, opens of device 0 and device 1 count 1 and 2 but open the fake device only
// once. Closing device 1 leaves the device open and stops device 1 receiving, closing device 0
// closes the device, and a further close returns 0.
TEST_F(ManagerTest, OpenersPerDeviceIdAndTheDeviceCloseOnlyAtTheLast) {
    const int id = mng->Create(PORT_TYPE_ETHERNET, W("127.0.0.1"), 0);
    mng->SetDeviceCount(id, 2);
    mng->SetReadThreadInterval(id, 5);
    EXPECT_EQ(mng->OpenPort(id, 0), 1);
    EXPECT_EQ(mng->OpenPort(id, 1), 2);
    auto port = classes.Last();
    EXPECT_EQ(port->OpenCalls(), 1);
    EXPECT_EQ(mng->ClosePort(id, 1), 1);
    EXPECT_TRUE(port->DeviceOpen());
    // Device 1 no longer receives; device 0 does.
    port->QueueRead({'q'});
    unsigned char byte = 0;
    EXPECT_EQ(mng->Read(id, 0, &byte, 1, 2000), 1);
    EXPECT_EQ(mng->ReadAvailable(id, 1), 0);
    EXPECT_EQ(mng->ClosePort(id, 0), 0);
    EXPECT_FALSE(port->DeviceOpen());
    EXPECT_EQ(mng->ClosePort(id, 0), 0);
}

// A device that fails to open and one that goes offline on open are both left uncounted, with no
// parser and no thread. After both are cleared, the next open counts 1.
TEST_F(ManagerTest, FailedOpensAreNotCounted) {
    const struct {
        const char* name;
        bool failOpen, offline;
    } cases[] = {{"device does not open", true, false}, {"device opens off-line", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int id = mng->Create(PORT_TYPE_ETHERNET, W(c.name), 0);
        auto port = classes.Last();
        port->FailOpen(c.failOpen);
        port->GoOfflineOnOpen(c.offline);
        EXPECT_EQ(mng->OpenPort(id, 0), 0);
        EXPECT_EQ(port->GetParser(), nullptr);
        EXPECT_FALSE(port->HasThread());
        port->FailOpen(false);
        port->GoOfflineOnOpen(false);
        EXPECT_EQ(mng->OpenPort(id, 0), 1);
        EXPECT_EQ(mng->ClosePort(id, 0), 0);
    }
}

// Options set before the open take effect when it happens. A buffer size of 100 splits 250 bytes
// into 3 chunks, a sleep of -3 after writing is taken as 0, and the second Write form also sends
// 250 bytes. A negative length sends nothing.
TEST_F(ManagerTest, OptionsSetBeforeOpenTakeEffect) {
    const int id = mng->Create(PORT_TYPE_ETHERNET, W("127.0.0.1"), 0);
    mng->SetOutputBufferSize(id, 100);
    mng->SetUseReadThread(id, false);
    mng->SetConnectMode(id, CONNECT_MODE_VDOCK);
    mng->SetSleepAfterWriting(id, -3);
    mng->SetUseWriteNullByte(id, false);
    mng->SetUseOverlappedIO(id, false);
    auto port = classes.Last();
    ASSERT_EQ(mng->OpenPort(id, 0), 1);
    EXPECT_FALSE(port->HasThread());
    EXPECT_TRUE(port->GetParser()->IsInterfaceBox());
    EXPECT_EQ(port->GetSleepAfterWriting(), 0);
    EXPECT_FALSE(port->GetUseWriteNullByte());
    EXPECT_FALSE(port->GetUseOverlappedIO());
    std::vector<unsigned char> data(250, 'd');
    EXPECT_EQ(mng->Write(id, data.data(), 250), 250);
    EXPECT_EQ(port->Chunks().size(), 3u);
    EXPECT_EQ(mng->Write(id, 250, data.data(), 0), 250);
    EXPECT_EQ(mng->Write(id, data.data(), -1), 0);
    // Without a read thread no data receiver is taken.
    EXPECT_FALSE(mng->SetDataReceiver(id, 0, nullptr));
    mng->ClosePort(id, 0);
}

// WriteLock on a closed port does nothing; after the open it sets the port's writing state.
TEST_F(ManagerTest, WriteLockOnlyOnAnOpenPort) {
    const int id = mng->Create(PORT_TYPE_ETHERNET, W("127.0.0.1"), 0);
    auto port = classes.Last();
    mng->WriteLock(id, true);
    EXPECT_FALSE(port->IsWriting());
    mng->OpenPort(id, 0);
    mng->WriteLock(id, true);
    EXPECT_TRUE(port->IsWriting());
    mng->ClosePort(id, 0);
}

// Counts data receiver calls; the read thread calls it, hence atomic.
std::atomic<int> g_dataCalls{0};
void CountData(const unsigned char*, int) { ++g_dataCalls; }
// Counts status receiver calls with ASB mode on.
std::atomic<int> g_statusCalls{0};
void CountStatus(const unsigned char*) { ++g_statusCalls; }
void IgnorePnp(const unsigned char*, int) {}

// Receivers and modes reach only an open port's parser. SetDataReceiver fails before the open and
// accepts an out-of-range device after it. With ASB mode on for device 0, the five queued bytes
// give exactly one data call and one status call, and PnP mode is refused until the port reopens
// in CONNECT_MODE_VDOCK.
TEST_F(ManagerTest, ReceiversAndModesGoToTheOpenPortsParser) {
    const int id = mng->Create(PORT_TYPE_ETHERNET, W("127.0.0.1"), 0);
    mng->SetReadThreadInterval(id, 5);
    EXPECT_FALSE(mng->SetDataReceiver(id, 0, CountData));  // not open: no parser
    ASSERT_EQ(mng->OpenPort(id, 0), 1);
    EXPECT_TRUE(mng->SetDataReceiver(id, 5, CountData));  // out of range: traced, still true
    g_dataCalls = 0;
    g_statusCalls = 0;
    EXPECT_TRUE(mng->SetDataReceiver(id, 0, CountData));
    mng->SetAsbMode(true, id, 0, CountStatus);
    EXPECT_TRUE(mng->GetAsbMode(id, 0));
    EXPECT_FALSE(mng->GetAsbMode(id, 1));
    classes.Last()->QueueRead({'a', 0x14, 0x00, 0x00, 0x0F});
    // Waits up to 200 x 10 ms for both receivers to have run.
    for (int i = 0; i < 200 && (g_dataCalls == 0 || g_statusCalls == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_dataCalls, 1);
    EXPECT_EQ(g_statusCalls, 1);
    mng->SetAsbMode(false, id, 0, CountStatus);
    EXPECT_FALSE(mng->GetAsbMode(id, 0));
    // Plug-and-play needs connect mode 1.
    mng->SetPnPMode(true, id, IgnorePnp);
    EXPECT_FALSE(mng->GetPnPMode(id));
    EXPECT_EQ(mng->ClosePort(id, 0), 0);

    mng->SetConnectMode(id, CONNECT_MODE_VDOCK);
    ASSERT_EQ(mng->OpenPort(id, 0), 1);
    mng->SetPnPMode(true, id, IgnorePnp);
    EXPECT_TRUE(mng->GetPnPMode(id));
    mng->SetPnPMode(false, id, IgnorePnp);
    EXPECT_FALSE(mng->GetPnPMode(id));
    mng->ClosePort(id, 0);
}

// Create gives each port a trace channel at level 1, named by type. The dump channel at id +
// TRACE_ID_DUMP_OFFSET is at level 1 only while the port is open, and Remove drops the main
// channel to 0. Wi-Fi shares the Net channel and Bluetooth the Com channel, but each has its own
// dump prefix.
TEST_F(ManagerTest, ChannelsAndTheDumpChannel) {
    {
        std::ofstream(folder.File("trace.bin")) << "";
    }
    mng->SetTrace(TRACE_LEVEL_NORMAL, false);
    const struct {
        int type;
        const char* name;
        const char* channel;
        const char* dump;
    } cases[] = {{PORT_TYPE_USB, "USB01:", "Usb", "UsbPRN"},
                 {PORT_TYPE_ETHERNET, "127.0.0.1", "Net", "NetPRN"},
                 {PORT_TYPE_WIFI, "127.0.0.2", "Net", "WiPRN"},
                 {PORT_TYPE_COM, "COM7", "Com", "ComPRN"},
                 {PORT_TYPE_BLUETOOTH, "COM8", "Com", "BtPRN"},
                 {PORT_TYPE_LPT, "LPT1", "Lpt", "LptPRN"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int id = mng->Create(c.type, W(c.name), 0);
        ASSERT_GT(id, 0);
        EXPECT_EQ(CTraceManager::GetChannelLevel(id), 1);
        EXPECT_EQ(CTraceManager::GetChannelLevel(id + TRACE_ID_DUMP_OFFSET), 0);
        ASSERT_EQ(mng->OpenPort(id, 0), 1);
        EXPECT_EQ(CTraceManager::GetChannelLevel(id + TRACE_ID_DUMP_OFFSET), 1);
        const unsigned char bytes[] = {1, 2, 3};
        TraceDump(bytes, id, 3);
        // rfind with position 0 returns 0 only when the file name starts with the expected prefix.
        EXPECT_EQ(std::string(CTraceManager::GetChannelFileName(id).GetString()).rfind(c.channel, 0), 0u);
        EXPECT_EQ(std::string(CTraceManager::GetChannelFileName(id + TRACE_ID_DUMP_OFFSET).GetString()).rfind(c.dump, 0), 0u);
        EXPECT_EQ(mng->ClosePort(id, 0), 0);
        EXPECT_EQ(CTraceManager::GetChannelLevel(id + TRACE_ID_DUMP_OFFSET), 0);
        EXPECT_EQ(mng->Remove(id, 0), 0);
        EXPECT_EQ(CTraceManager::GetChannelLevel(id), 0);
    }
}

// Only COM and LPT ports call the mover: one move at the first open and one restore at the last
// close; the network port makes no calls. The failed LPT open restores at once, so LPT1 appears
// twice, and destroying the manager gives COM3's final restore.
TEST_F(ManagerTest, SerialAndParallelPortsMoveTheSystemsQueues) {
    MoverScope mover;
    const int com = mng->Create(PORT_TYPE_COM, W("COM3"), 0);
    const int net = mng->Create(PORT_TYPE_ETHERNET, W("127.0.0.1"), 0);
    const int lpt = mng->Create(PORT_TYPE_LPT, W("LPT1"), 0);
    EXPECT_EQ(mng->OpenPort(net, 0), 1);
    EXPECT_EQ(mng->OpenPort(com, 0), 1);
    EXPECT_EQ(mng->OpenPort(com, 0), 2);
    EXPECT_EQ(mng->ClosePort(com, 0), 1);
    EXPECT_EQ(mng->ClosePort(com, 0), 0);
    // A failed first open gives back at once; Remove of an open port runs the whole close.
    std::static_pointer_cast<CFakePort>(mng->FindPort(lpt))->FailOpen(true);
    EXPECT_EQ(mng->OpenPort(lpt, 0), 0);
    std::static_pointer_cast<CFakePort>(mng->FindPort(lpt))->FailOpen(false);
    EXPECT_EQ(mng->OpenPort(lpt, 0), 1);
    EXPECT_EQ(mng->Remove(lpt, 0), 0);
    // The manager's end closes what is still open.
    EXPECT_EQ(mng->OpenPort(com, 0), 1);
    // Destroying the manager closes COM3, which is still open, and that gives the last restore in
    // the expected list.
    mng.reset();
    const std::vector<std::string> expected = {"move COM3", "restore COM3", "move LPT1", "restore LPT1",
                                               "move LPT1", "restore LPT1", "move COM3", "restore COM3"};
    // Recovery runs once per process, at the first open of whichever test opened first.
    std::vector<std::string> got;
    for (const auto& call : RecordingMover::Calls())
        if (call != "recover") got.push_back(call);
    EXPECT_EQ(got, expected);
}

// Remove of the only user of an open port closes the device, ends the read thread and unlists the
// id.
TEST_F(ManagerTest, RemoveWhileOpenClosesTheDevice) {
    const int id = mng->Create(PORT_TYPE_ETHERNET, W("127.0.0.1"), 0);
    mng->SetReadThreadInterval(id, 5);
    ASSERT_EQ(mng->OpenPort(id, 0), 1);
    auto port = classes.Last();
    EXPECT_EQ(mng->Remove(id, 0), 0);
    EXPECT_FALSE(port->DeviceOpen());
    EXPECT_FALSE(port->HasThread());
    EXPECT_EQ(mng->FindPort(id), nullptr);
}

// A receiver that holds the read thread past the close's bound on its first call.
std::atomic<int> g_slowCalls{0};
std::atomic<int> g_reopenHeard{0};
// Sleeps 2500 ms on its first call only, which keeps the read thread past the close's wait bound.
void SlowFirstReceiver(const unsigned char*, int) {
    if (g_slowCalls++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
}
// Adds up the bytes heard after the reopen.
void CountingReceiver(const unsigned char*, int length) { g_reopenHeard += length; }

// After a close that gave up on the slow receiver's thread, the reopen may come before or after
// that thread ends. Either it opens with a read thread that hears all 5 bytes, or it returns 0 and
// logs that the last open's read thread has not ended.
TEST_F(ManagerTest, ReopenAfterACloseThatGaveUpOnItsThreadReadsOrFails) {
    mng->SetTrace(TRACE_LEVEL_NORMAL, false);
    g_slowCalls = 0;
    g_reopenHeard = 0;
    const int id = mng->Create(PORT_TYPE_ETHERNET, W("127.0.0.1"), 0);
    mng->SetReadThreadInterval(id, 5);
    ASSERT_EQ(mng->OpenPort(id, 0), 1);
    auto port = classes.Last();
    ASSERT_TRUE(mng->SetDataReceiver(id, 0, SlowFirstReceiver));
    port->QueueRead({'x'});
    // Waits up to 400 x 5 ms for the receiver to be entered before closing.
    for (int i = 0; i < 400 && g_slowCalls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(g_slowCalls, 1);
    EXPECT_EQ(mng->ClosePort(id, 0), 0);

    // Either the reopen has a read thread that hears everything, or it says it has none.
    const int opened = mng->OpenPort(id, 0);
    if (opened == 1) {
        ASSERT_TRUE(mng->SetDataReceiver(id, 0, CountingReceiver));
        port->QueueRead({1, 2, 3, 4, 5});
        for (int i = 0; i < 1000 && g_reopenHeard < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(g_reopenHeard, 5);
        EXPECT_TRUE(port->HasThread());
        EXPECT_EQ(mng->ClosePort(id, 0), 0);
    } else {
        EXPECT_EQ(opened, 0);
        EXPECT_NE(LogText(folder).find("the read thread of the last open has not ended"), std::string::npos);
    }
}

// A receiver held on a latch until the test lets it go (bounded, so that a failing test ends).
struct ReceiverLatch {
    // Guards held and calls; changed signals both entry and release.
    std::mutex lock;
    std::condition_variable changed;
    // True while HeldReceiver must stay blocked.
    bool held = false;
    // Receiver entries since the last Hold, which AwaitCall waits to see above 0.
    int calls = 0;

    void Hold() {
        std::lock_guard<std::mutex> g(lock);
        held = true;
        calls = 0;
    }
    void Release() {
        std::lock_guard<std::mutex> g(lock);
        held = false;
        changed.notify_all();
    }
    // Waits up to 10 s for the receiver to be entered; false means it never was.
    bool AwaitCall() {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::seconds(10), [this] { return calls > 0; });
    }
};
ReceiverLatch g_latch;
// Runs on the read thread. It counts its call, wakes AwaitCall, then blocks until Release or 30 s,
// keeping the thread inside the receiver.
void HeldReceiver(const unsigned char*, int) {
    std::unique_lock<std::mutex> g(g_latch.lock);
    ++g_latch.calls;
    g_latch.changed.notify_all();
    g_latch.changed.wait_for(g, std::chrono::seconds(30), [] { return !g_latch.held; });
}

// While the previous read thread is held in its receiver, a reopen returns 0, logs the message and
// leaves the device at one open. Once the thread is released and has ended, the reopen succeeds as
// the second device open, and its new thread delivers all 3 bytes.
TEST_F(ManagerTest, ReopenWhileTheLastReadThreadStillRunsIsRefused) {
    mng->SetTrace(TRACE_LEVEL_NORMAL, false);
    g_latch.Hold();
    struct LetGo {
        ~LetGo() { g_latch.Release(); }
    } letGo;  // whatever fails, the held thread ends before the port goes
    g_reopenHeard = 0;
    const int id = mng->Create(PORT_TYPE_ETHERNET, W("127.0.0.1"), 0);
    mng->SetReadThreadInterval(id, 5);
    ASSERT_EQ(mng->OpenPort(id, 0), 1);
    auto port = classes.Last();
    ASSERT_TRUE(mng->SetDataReceiver(id, 0, HeldReceiver));
    port->QueueRead({'x'});
    ASSERT_TRUE(g_latch.AwaitCall());
    EXPECT_EQ(mng->ClosePort(id, 0), 0);  // gives up on the held thread
    ASSERT_TRUE(port->HasThread());

    // The old thread would go on reading beside a new open of the device: the port stays shut.
    EXPECT_EQ(mng->OpenPort(id, 0), 0);
    EXPECT_NE(LogText(folder).find("the read thread of the last open has not ended"), std::string::npos);
    EXPECT_EQ(port->DeviceOpens(), 1);
    EXPECT_FALSE(port->IsThreadEnded());

    // Once the receiver has let the thread go, the port opens and reads again.
    g_latch.Release();
    for (int i = 0; i < 1000 && !port->IsThreadEnded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(port->IsThreadEnded());
    ASSERT_EQ(mng->OpenPort(id, 0), 1);
    EXPECT_EQ(port->DeviceOpens(), 2);
    ASSERT_TRUE(mng->SetDataReceiver(id, 0, CountingReceiver));
    port->QueueRead({1, 2, 3});
    for (int i = 0; i < 1000 && g_reopenHeard < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(g_reopenHeard, 3);
    EXPECT_EQ(mng->ClosePort(id, 0), 0);
    EXPECT_FALSE(port->DeviceOpen());
}

// A receiver that calls back into the manager while its port is being closed: calls that
// need no close go through, a close or removal of its own port is refused, nothing hangs.
std::atomic<CPortListMng*> g_mng{nullptr};
std::atomic<int> g_callbackPort{0};
std::atomic<int> g_callbackResults{0};
std::atomic<bool> g_inCallback{false};
// Runs on the read thread and sleeps 100 ms so that the close has started. It then counts seven
// expected outcomes: the query, read and write calls return, its own port's close and open are
// refused, and creating and removing another port both work.
void CallBackIntoManager(const unsigned char*, int) {
    g_inCallback = true;
    CPortListMng* mng = g_mng.load();
    const int id = g_callbackPort.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the close starts meanwhile
    const unsigned char byte = 'r';
    int ok = 0;
    ok += mng->ReadAvailable(id, 0) >= 0;
    ok += mng->IsConnected(id) || true;
    ok += mng->Write(id, &byte, 1) >= 0;
    ok += mng->ClosePort(id, 0) != 0;  // refused on its own thread
    ok += mng->OpenPort(id, 0) == 0;   // refused too
    const int other = mng->Create(PORT_TYPE_ETHERNET, Utf8ToWideString("127.0.0.9"), 0);
    ok += other > 0;
    ok += mng->Remove(other, 0) == 0;
    g_callbackResults = ok;
}

// The close must finish within 1000 ms while its receiver calls back into the manager, and all
// seven callback outcomes must hold.
TEST_F(ManagerTest, ReceiverCallingBackDuringCloseDoesNotDeadlock) {
    const int id = mng->Create(PORT_TYPE_ETHERNET, W("127.0.0.1"), 0);
    mng->SetReadThreadInterval(id, 5);
    ASSERT_EQ(mng->OpenPort(id, 0), 1);
    g_mng = mng.get();
    g_callbackPort = id;
    g_callbackResults = 0;
    g_inCallback = false;
    ASSERT_TRUE(mng->SetDataReceiver(id, 0, CallBackIntoManager));
    const std::shared_ptr<CFakePort> port = classes.Last();
    ASSERT_TRUE(port);
    port->QueueRead({'x'});
    for (int i = 0; i < 200 && !g_inCallback; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(g_inCallback);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mng->ClosePort(id, 0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(g_callbackResults, 7);
    EXPECT_FALSE(port->DeviceOpen());
}

// Four threads open, write to and close one shared port, each on its own device id, while a fifth
// creates, opens and removes another port. Afterwards the device is closed, no openers remain, and
// device opens equal device closes.
TEST_F(ManagerTest, OpenAndCloseOfOneSharedPortFromManyThreads) {
    const int id = mng->Create(PORT_TYPE_ETHERNET, W("127.0.0.1"), 0);
    mng->SetReadThreadInterval(id, 1);
    auto port = classes.Last();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                if (mng->OpenPort(id, t) > 0) {
                    const unsigned char byte = 'z';
                    mng->Write(id, &byte, 1);
                    mng->ClosePort(id, t);
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
            const int other = mng->Create(PORT_TYPE_ETHERNET, W("127.0.0.5"), 0);
            mng->OpenPort(other, 0);
            mng->Remove(other, 0);
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(port->DeviceOpen());
    EXPECT_EQ(port->m_nOpenCount.load(), 0);
    EXPECT_EQ(port->OpenCalls(), port->DeviceCloses());
}

// The state letter of a thread of this process ('S' while it sleeps on a lock).
char ThreadState(pid_t tid) {
    // The state letter follows the ") " that ends the command name. rfind is used because the name
    // itself may contain parentheses.
    const std::string stat = testfs::ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t paren = stat.rfind(')');
    // '?' when the file is missing or too short to hold a state.
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

// Does nothing, so SIGUSR1 only interrupts the waiting opener instead of ending the process.
void IgnoreSignal(int) {}

// An open that looked its port up just before the last user removed it, and that takes the
// port's count lock only after the removal has: the open fails and nothing is left open.
// (A signal makes the waiting opener queue for the lock again, behind the remover.)
TEST_F(ManagerTest, AnOpenThatLosesTheRaceToTheLastRemoveLeavesNothingOpen) {
    // The previous SIGUSR1 action is kept and restored after all rounds.
    struct sigaction action {}, previous {};
    action.sa_handler = IgnoreSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const int id = mng->Create(PORT_TYPE_ETHERNET, W("127.0.0.1"), 0);
        mng->SetReadThreadInterval(id, 5);
        auto port = classes.Last();
        std::atomic<int> opened{-2};
        std::atomic<int> removed{-2};
        std::atomic<pid_t> openerTid{0};
        std::thread opener, remover;
        {
            // Holding the port's count lock makes the opener block inside OpenPort after it has
            // looked the port up.
            std::unique_lock<std::mutex> counts(port->CountLock());
            opener = std::thread([&] {
                openerTid = static_cast<pid_t>(::syscall(SYS_gettid));
                opened = mng->OpenPort(id, 0);
            });
            // Waits up to about 1000 ms for the opener's thread to be asleep ('S'), taken as
            // blocked on the count lock.
            for (int i = 0; i < 1000 && (openerTid == 0 || ThreadState(openerTid) != 'S'); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            remover = std::thread([&] { removed = mng->Remove(id, 0); });
            // The port leaves the list before the remover reaches the count lock; this loop waits
            // for that to happen.
            for (int i = 0; i < 1000 && mng->FindPort(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the remover waits for the lock
            ::pthread_kill(opener.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        opener.join();
        remover.join();
        // Whatever the opener returned, the port is unlisted, closed and without a thread. The id
        // now gives -1 on close and 0 on open.
        EXPECT_EQ(removed, 0);
        EXPECT_NE(opened, -2);
        EXPECT_EQ(mng->FindPort(id), nullptr);
        EXPECT_FALSE(port->DeviceOpen());
        EXPECT_FALSE(port->HasThread());
        EXPECT_EQ(mng->ClosePort(id, 0), -1);
        EXPECT_EQ(mng->OpenPort(id, 0), 0);
        // Closes the device directly if it was left open, so that the next round starts clean.
        if (port->DeviceOpen()) port->ClosePort();
    }
    sigaction(SIGUSR1, &previous, nullptr);
}

// The same race without any order forced, many times over (the thread-sanitizer pass reads
// the manager's lookups here too).
TEST_F(ManagerTest, OpensRacingTheLastRemoveLeaveNothingOpen) {
    // Counts rounds that left the device open or a thread running, closing those so later rounds
    // are unaffected.
    int leftOpen = 0;
    for (int round = 0; round < 200; ++round) {
        const int id = mng->Create(PORT_TYPE_ETHERNET, W("127.0.0.1"), 0);
        mng->SetReadThreadInterval(id, 5);
        auto port = classes.Last();
        std::atomic<int> ready{0};
        // Spins until both threads have arrived, for at most 100000000 iterations, so the open and
        // the remove start as close together as possible.
        auto together = [&] {
            ++ready;
            for (int spin = 0; ready < 2 && spin < 100000000; ++spin) {
            }
        };
        std::thread opener([&] {
            together();
            mng->OpenPort(id, 0);
        });
        std::thread remover([&] {
            together();
            mng->Remove(id, 0);
        });
        opener.join();
        remover.join();
        if (port->DeviceOpen() || port->HasThread()) {
            ++leftOpen;
            port->ClosePort();
        }
    }
    EXPECT_EQ(leftOpen, 0);
    EXPECT_EQ(mng->GetPortCount(), 0);
}

// A host's end stopping every read thread while a host thread closes its ports: both wait for
// the same threads to end, each device is closed once, and every close reports success.
TEST_F(ManagerTest, StoppingAllThreadsRacingClosesClosesEachDeviceOnce) {
    // Each of 30 rounds opens three ports whose reads block and linger 20 ms after the stop. It
    // then releases one thread calling StopAllThreads and one closing the ports together. Failures
    // are gathered as text, and the round count and first failure are reported at the end.
    constexpr int kPorts = 3;
    constexpr int kRounds = 30;
    const char* names[kPorts] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    int failedRounds = 0;
    std::string firstFailure;
    for (int round = 0; round < kRounds; ++round) {
        int ids[kPorts];
        std::shared_ptr<CFakePort> ports[kPorts];
        for (int p = 0; p < kPorts; ++p) {
            ids[p] = mng->Create(PORT_TYPE_ETHERNET, W(names[p]), 0);
            ports[p] = classes.Last();
            ASSERT_TRUE(ports[p]);
            // The read thread waits for its stop and lingers after it, so that both callers
            // meet it running.
            ports[p]->BlockReads(true);
            ports[p]->LingerAfterStop(20);
            ASSERT_EQ(mng->OpenPort(ids[p], 0), 1);
        }
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        // Each thread counts itself ready, then yields until go is set, for at most 10 s.
        const auto together = [&] {
            ++ready;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!go.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        };
        std::string stopThrew;
        std::string closeThrew[kPorts];
        // -2 marks a ClosePort that never returned a value.
        int closed[kPorts] = {-2, -2, -2};
        std::thread stopper([&] {
            together();
            try {
                mng->StopAllThreads();
            } catch (const std::exception& e) {
                stopThrew = e.what();
            }
        });
        std::thread closer([&] {
            together();
            for (int p = 0; p < kPorts; ++p) {
                try {
                    closed[p] = mng->ClosePort(ids[p], 0);
                } catch (const std::exception& e) {
                    closeThrew[p] = e.what();
                }
            }
        });
        // The main thread waits for both workers to be ready, for at most 10 s, before setting go.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ready.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        go.store(true);
        stopper.join();
        closer.join();

        std::string failure = stopThrew.empty() ? "" : "StopAllThreads threw \"" + stopThrew + "\"; ";
        for (int p = 0; p < kPorts; ++p) {
            const std::string what = "port " + std::to_string(p) + ": ";
            if (!closeThrew[p].empty()) failure += what + "ClosePort threw \"" + closeThrew[p] + "\"; ";
            else if (closed[p] != 0) failure += what + "ClosePort gave " + std::to_string(closed[p]) + "; ";
            // Each device must have been closed exactly once and must be closed now.
            if (ports[p]->DeviceCloses() != 1 || ports[p]->DeviceOpen())
                failure += what + std::to_string(ports[p]->DeviceCloses()) + " device closes, device " +
                           (ports[p]->DeviceOpen() ? "open" : "closed") + "; ";
            if (ports[p]->HasThread() || ports[p]->m_nOpenCount.load() != 0)
                failure += what + "thread or openers left; ";
        }
        if (!failure.empty() && failedRounds++ == 0) firstFailure = "round " + std::to_string(round) + ": " + failure;
        // Removes the three ports so the next round creates them anew.
        for (int p = 0; p < kPorts; ++p) EXPECT_EQ(mng->Remove(ids[p], 0), 0);
    }
    EXPECT_EQ(failedRounds, 0) << "of " << kRounds << " rounds; first " << firstFailure;
    EXPECT_EQ(mng->GetPortCount(), 0);
}

// A receiver may not close or remove its own port: both are refused with -1, which no
// partial close or remove gives, and the port stays as it was.
std::atomic<int> g_ownClose{0};
std::atomic<int> g_ownRemove{0};
// Runs on the read thread and records the results of closing and removing its own port. It sets
// the flag the test waits on only after both calls.
void CloseAndRemoveOwnPort(const unsigned char*, int) {
    CPortListMng* mng = g_mng.load();
    g_ownClose = mng->ClosePort(g_callbackPort, 0);
    g_ownRemove = mng->Remove(g_callbackPort, 0);
    g_inCallback = true;
}

// The cases are one user with one opener and two of each. The receiver's own close and remove both
// return -1 and leave the open and user counts, the listing and the open device unchanged. The
// test then detaches the receiver and unwinds opens and users, each call returning the count left.
TEST_F(ManagerTest, ReceiverClosingOrRemovingItsOwnPortIsRefused) {
    const struct {
        int users, opens;
    } cases[] = {{1, 1}, {2, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.users);
        int id = 0;
        // Repeated Create with the same name adds users to one port and returns the same id.
        for (int u = 0; u < c.users; ++u) id = mng->Create(PORT_TYPE_ETHERNET, W("127.0.0.1"), 0);
        mng->SetReadThreadInterval(id, 5);
        for (int o = 0; o < c.opens; ++o) ASSERT_EQ(mng->OpenPort(id, 0), o + 1);
        auto port = classes.Last();
        g_mng = mng.get();
        g_callbackPort = id;
        g_ownClose = 0;
        g_ownRemove = 0;
        g_inCallback = false;
        ASSERT_TRUE(mng->SetDataReceiver(id, 0, CloseAndRemoveOwnPort));
        port->QueueRead({'x'});
        for (int i = 0; i < 400 && !g_inCallback; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(g_inCallback);
        EXPECT_EQ(g_ownClose, -1);
        EXPECT_EQ(g_ownRemove, -1);
        EXPECT_EQ(port->m_nOpenCount.load(), c.opens);
        EXPECT_EQ(port->m_nUserCount.load(), c.users);
        EXPECT_EQ(mng->FindPort(id), port);
        EXPECT_TRUE(port->DeviceOpen());
        // Passing nullptr detaches the receiver, so the queued read cannot call it again during
        // the closes.
        ASSERT_TRUE(mng->SetDataReceiver(id, 0, nullptr));
        for (int o = c.opens - 1; o >= 0; --o) EXPECT_EQ(mng->ClosePort(id, 0), o);
        for (int u = c.users - 1; u >= 0; --u) EXPECT_EQ(mng->Remove(id, 0), u);
        EXPECT_FALSE(port->DeviceOpen());
    }
}

}  // namespace
