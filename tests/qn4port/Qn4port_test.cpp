// qn4port seen as a host sees it: the library is loaded by path with dlopen and reached only
// through qn4port.h's pointer types; nothing of the port layer is linked in.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FakePrinter.h"
#include "TestNet.h"
#include "qn4port.h"

namespace {

const std::vector<std::string> kExports = {
    "SetTrace", "CreatePortW", "CreatePortA", "RemovePort", "SetOutputBufferSize", "SetConnectMode",
    "SetReadThreadInterval", "SetUseReadThread", "SetUseOverlappedIO", "SetUseWriteNullByte",
    "SetNetworkTimeout", "SetComPortDevCtrl", "SetCheckModemStatus", "SetSleepAfterWriting", "OpenPort",
    "ClosePort", "Write", "WriteWithSleep", "Read", "ReadAvailable", "Clear", "SetWrite", "IsPowerState",
    "SetDataReceiver", "SetPowerStatusReceiver", "SetAsbMode", "GetAsbMode", "SetPnPMode", "GetPnPMode",
    "SetVdockAlarmReceiver", "GetPortListW", "GetPortListA", "GetUsbPidListW", "GetUsbPidListA",
    "GetUSBDevicePathW", "GetUSBDevicePathA", "GetUSBDevicePathWBySN", "GetUSBDevicePathABySN",
    "ConvertUSBDevicePathW", "ConvertUSBDevicePathA", "GetDeviceNameW", "GetDeviceNameA", "GetDevicePidW",
    "GetDevicePidA", "GetDeviceTypeW", "GetDeviceTypeA"};

// The library, loaded once for the whole test program (it is never unmapped anyway).
struct Library {
    void* handle = nullptr;
    template <class T>
    T Get(const char* name) const {
        return reinterpret_cast<T>(dlsym(handle, name));
    }
};

Library& Lib() {
    static Library lib = [] {
        Library l;
        l.handle = dlopen(QN4PORT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        return l;
    }();
    return lib;
}

#define FN(name) Lib().Get<PFN_##name>(#name)

std::string RunCommand(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char chunk[512];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    const int rc = ::pclose(pipe);
    if (status) *status = rc;
    return out;
}

// A fresh folder under /tmp, removed with its contents at the end.
struct TempDir {
    std::string path;
    TempDir() {
        std::string pattern = "/tmp/qn4port-prefix-XXXXXX";
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
};

// A network port to the fake printer, or a skip when no network port class is there.
#define CREATE_NET_PORT(id, printer)                                                      \
    ASSERT_TRUE((printer).IsListening());                                                 \
    const int id = FN(CreatePortA)(QN4PORT_TYPE_ETHERNET, (printer).PortString().c_str(), 0); \
    if (id == 0) GTEST_SKIP() << "no network port class in this build yet";

TEST(Qn4portTest, EveryExportResolves) {
    ASSERT_NE(Lib().handle, nullptr) << dlerror();
    for (const auto& name : kExports) EXPECT_NE(dlsym(Lib().handle, name.c_str()), nullptr) << name;
    EXPECT_EQ(kExports.size(), 46u);
}

TEST(Qn4portTest, ExportsExactlyTheFunctionsOfTheHeader) {
    int status = -1;
    const std::string out = RunCommand(std::string("nm -D --defined-only ") + QN4PORT_LIBRARY, &status);
    ASSERT_EQ(status, 0) << out;
    std::set<std::string> names;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        start = end + 1;
        const size_t space = line.rfind(' ');
        if (space == std::string::npos) continue;
        std::string name = line.substr(space + 1);
        name = name.substr(0, name.find('@'));
        if (name == "QN4PORT_1") continue;  // the version node
        names.insert(name);
    }
    EXPECT_EQ(names, std::set<std::string>(kExports.begin(), kExports.end()));
}

TEST(Qn4portTest, PortListsOfAMask) {
    // COM201 and COM203 stand present through the program folder's device links.
    const std::filesystem::path dev = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "dev";
    std::filesystem::create_directories(dev);
    std::error_code ec;
    std::filesystem::create_symlink("/dev/null", dev / "COM201", ec);
    std::filesystem::create_symlink("/dev/null", dev / "COM203", ec);

    std::vector<char16_t> wide(QN4PORT_LIST_MAX, u'x');
    std::vector<char> narrow(QN4PORT_LIST_MAX, 'x');
    EXPECT_EQ(FN(GetPortListW)(0, wide.data(), 0), 0);
    EXPECT_EQ(wide[0], 0);
    EXPECT_EQ(FN(GetPortListA)(0, narrow.data(), 0), 0);
    EXPECT_EQ(narrow[0], 0);

    const int countW = FN(GetPortListW)(0x24, wide.data(), 0);
    const std::u16string listW(wide.data());
    const int countA = FN(GetPortListA)(0x24, narrow.data(), 0);
    const std::string listA(narrow.data());
    // The Bluetooth kind alone lists the COM names too.
    FN(GetPortListA)(QN4PORT_TYPE_BLUETOOTH, narrow.data(), 0);
    const std::string bluetoothA(narrow.data());
    std::filesystem::remove(dev / "COM201", ec);
    std::filesystem::remove(dev / "COM203", ec);
    std::filesystem::remove(dev, ec);

    // Every entry is followed by "|", COM names come once although both COM kinds are asked.
    EXPECT_EQ(countA, static_cast<int>(std::count(listA.begin(), listA.end(), '|')));
    EXPECT_EQ(countW, static_cast<int>(std::count(listW.begin(), listW.end(), u'|')));
    EXPECT_EQ(countA, countW);
    EXPECT_NE(listA.find("COM201|COM203|"), std::string::npos) << listA;
    EXPECT_NE(bluetoothA.find("COM201|COM203|"), std::string::npos) << bluetoothA;
    EXPECT_NE(listW.find(u"COM201|COM203|"), std::u16string::npos);
    ASSERT_FALSE(listA.empty());
    EXPECT_EQ(listA.back(), '|');
    EXPECT_EQ(narrow[listA.size()], 0);  // the zero byte right after the last "|"
    EXPECT_EQ(listA.find("COM201|", listA.find("COM201|") + 1), std::string::npos);
}

TEST(Qn4portTest, LookupsThatFindNothing) {
    std::vector<char16_t> wide(QN4PORT_TEXT_MAX, u'x');
    std::vector<char> narrow(QN4PORT_TEXT_MAX, 'x');
    EXPECT_EQ(FN(GetDeviceTypeW)(u"No Such Model 9", true), 0);
    EXPECT_EQ(FN(GetDeviceTypeA)("No Such Model 9", false), 0);
    EXPECT_FALSE(FN(GetDeviceNameW)(u"No Such Model 9", wide.data()));
    EXPECT_EQ(wide[0], 0);
    EXPECT_FALSE(FN(GetDevicePidA)("No Such Model 9", narrow.data()));
    EXPECT_EQ(narrow[0], 0);
    narrow[0] = 'x';
    EXPECT_FALSE(FN(GetUSBDevicePathA)("fffe", narrow.data()));
    EXPECT_EQ(narrow[0], 0);
    EXPECT_FALSE(FN(GetUSBDevicePathWBySN)(u"NO-SUCH-SERIAL", wide.data()));
    EXPECT_FALSE(FN(ConvertUSBDevicePathA)("USB99:", narrow.data()));
    EXPECT_FALSE(FN(ConvertUSBDevicePathW)(nullptr, wide.data()));
    EXPECT_FALSE(FN(GetDeviceNameA)("x", nullptr));
}

TEST(Qn4portTest, UnknownIdsAndBadArgumentsGiveFailureValues) {
    unsigned char byte = 0;
    EXPECT_EQ(FN(OpenPort)(99999, 0), 0);
    EXPECT_EQ(FN(ClosePort)(99999, 0), -1);
    EXPECT_EQ(FN(RemovePort)(99999, 0), 0);
    EXPECT_EQ(FN(Write)(&byte, 1, 99999), 0);
    EXPECT_EQ(FN(Read)(&byte, 1, 10, 99999, 0), 0);
    EXPECT_FALSE(FN(IsPowerState)(99999));
    EXPECT_FALSE(FN(GetPnPMode)(99999));
    EXPECT_EQ(FN(CreatePortA)(QN4PORT_TYPE_COM, "com3", 0), 0);
    EXPECT_EQ(FN(CreatePortW)(QN4PORT_TYPE_BLE, u"anything", 0), 0);
    EXPECT_EQ(FN(CreatePortA)(QN4PORT_TYPE_COM, nullptr, 0), 0);
}

std::atomic<int> g_dataBytes{0};
std::atomic<bool> g_dataOnOtherThread{false};
std::thread::id g_mainThread;
std::atomic<int> g_statuses{0};
std::atomic<int> g_receiverPort{0};
std::atomic<int> g_receiverCalls{0};

void QN4PORT_CALL OnData(const unsigned char*, int length) {
    g_dataBytes += length;
    if (std::this_thread::get_id() != g_mainThread) g_dataOnOtherThread = true;
}
void QN4PORT_CALL OnStatus(const unsigned char* status) {
    if (status[0] == 0x14 && status[3] == 0x0F) ++g_statuses;
}
void QN4PORT_CALL IgnorePnp(const unsigned char*, int) {}

TEST(Qn4portTest, NetworkPortRoundTrip) {
    quillet_test::FakeTcpPrinter printer;
    CREATE_NET_PORT(id, printer);
    ASSERT_EQ(FN(OpenPort)(id, 0), 1);
    EXPECT_TRUE(FN(IsPowerState)(id));

    std::vector<unsigned char> data(10000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>('a' + i % 26);
    EXPECT_EQ(FN(Write)(data.data(), 10000, id), 10000);
    ASSERT_TRUE(printer.WaitForBytes(10000, 5000));
    EXPECT_TRUE(quillet_test::Contains(printer.Received(), data));

    // The printer answers a status query.
    const unsigned char query[] = {0x10, 0x04, 0x01};
    EXPECT_EQ(FN(WriteWithSleep)(query, 3, 0, id), 3);
    unsigned char answer = 0;
    EXPECT_EQ(FN(Read)(&answer, 1, 3000, id, 0), 1);
    EXPECT_EQ(answer, quillet_test::FakePrinterCore::kReadyStatus);

    // Receivers run on the read thread; plug-and-play needs connect mode 1.
    g_mainThread = std::this_thread::get_id();
    g_dataBytes = 0;
    g_statuses = 0;
    EXPECT_TRUE(FN(SetDataReceiver)(id, 0, OnData));
    FN(SetAsbMode)(true, id, 0, OnStatus);
    EXPECT_TRUE(FN(GetAsbMode)(id, 0));
    printer.SetUnsolicited({0x14, 0x00, 0x00, 0x0F, 'o', 'k'});
    EXPECT_EQ(FN(Write)(query, 3, id), 3);
    for (int i = 0; i < 300 && (g_dataBytes < 3 || g_statuses == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_statuses, 1);
    EXPECT_GE(g_dataBytes, 2);
    EXPECT_TRUE(g_dataOnOtherThread);
    FN(SetPnPMode)(true, id, IgnorePnp);
    EXPECT_FALSE(FN(GetPnPMode)(id));

    EXPECT_EQ(FN(ClosePort)(id, 0), 0);
    EXPECT_EQ(FN(RemovePort)(id, 0), 0);
}

// A receiver may call other exports; closing its own port from there is refused.
void QN4PORT_CALL CallOtherExports(const unsigned char*, int) {
    const int id = g_receiverPort.load();
    const unsigned char ping[] = {'p'};
    int ok = 0;
    ok += FN(ReadAvailable)(id, 0) >= 0;
    ok += FN(Write)(ping, 1, id) == 1;
    ok += FN(ClosePort)(id, 0) == -1;  // refused: the opener is still counted
    ok += FN(RemovePort)(id, 0) == -1;  // refused too: the port stays listed
    ok += FN(IsPowerState)(id);
    g_receiverCalls += ok;
}

TEST(Qn4portTest, ReceiverCallsOtherExports) {
    quillet_test::FakeTcpPrinter printer;
    CREATE_NET_PORT(id, printer);
    ASSERT_EQ(FN(OpenPort)(id, 0), 1);
    g_receiverPort = id;
    g_receiverCalls = 0;
    ASSERT_TRUE(FN(SetDataReceiver)(id, 0, CallOtherExports));
    const unsigned char query[] = {0x10, 0x04, 0x01};
    FN(Write)(query, 3, id);
    for (int i = 0; i < 300 && g_receiverCalls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_receiverCalls, 5);
    EXPECT_EQ(FN(ClosePort)(id, 0), 0);
    EXPECT_EQ(FN(RemovePort)(id, 0), 0);
}

TEST(Qn4portTest, UnloadWithAPortLeftKeepsTheManager) {
    quillet_test::FakeTcpPrinter printer;
    CREATE_NET_PORT(id, printer);
    void* again = dlopen(QN4PORT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(dlclose(again), 0);
    ASSERT_EQ(dlclose(Lib().handle), 0);  // the last reference: the library stays mapped all the same
    Lib().handle = dlopen(QN4PORT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(Lib().handle, nullptr);
    // The old id still answers and the next id follows it.
    EXPECT_EQ(FN(CreatePortA)(QN4PORT_TYPE_ETHERNET, printer.PortString().c_str(), 0), id);
    const int next = FN(CreatePortA)(QN4PORT_TYPE_ETHERNET, "127.0.0.1:1", 0);
    EXPECT_EQ(next, id + 1);
    EXPECT_EQ(FN(RemovePort)(id, 0), 1);
    EXPECT_EQ(FN(RemovePort)(id, 0), 0);
    EXPECT_EQ(FN(RemovePort)(next, 0), 0);
}

// A host returns from main with two ports open, each read thread inside a busy receiver and
// another answer waiting behind it: the library's exit stops both threads before it goes, so
// it waits for each call under way and lets none begin after the exit began.
TEST(Qn4portTest, HostExitsCleanlyWithPortsOpenAndTheirReceiversBusy) {
    quillet_test::FakeTcpPrinter first;
    quillet_test::FakeTcpPrinter second;
    ASSERT_TRUE(first.IsListening());
    ASSERT_TRUE(second.IsListening());
    int status = -1;
    const std::string out = RunCommand(std::string("timeout -k 5 120 ") + QN4PORT_EXIT_HOST + " " +
                                           first.PortString() + " " + second.PortString() + " 2>&1",
                                       &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no network port class in this build yet";
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    const size_t leaving = out.find("leaving with port");
    ASSERT_NE(leaving, std::string::npos) << out;
    for (const char* k : {"0", "1"}) {
        SCOPED_TRACE(k);
        const size_t returned = out.find(std::string("busy receiver ") + k + " returned");
        EXPECT_NE(returned, std::string::npos) << "the exit did not wait for the read thread\n" << out;
        if (returned != std::string::npos) {
            EXPECT_GT(returned, leaving) << out;
        }
        EXPECT_EQ(out.find(std::string("receiver ") + k + " called after the exit began"), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
}

// The pause after writing, on each port kind that can be reached here (a serial printer
// behind a pseudo-terminal at the program folder's dev link, a network printer on loopback):
// WriteWithSleep's -1 writes without any pause, 0 takes the port's own, a positive value its
// own length. Where the port's own pause must not be taken it is 30 s, so that taking it shows
// far beyond anything a busy machine adds to a short write.
TEST(Qn4portTest, WriteWithSleepPausesAsTheCallerAsks) {
    int master = -1;
    int slave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    struct termios raw {};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    ::close(slave);
    const std::filesystem::path dev = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "dev";
    const std::filesystem::path link = dev / "COM230";
    std::error_code ec;
    // Another test may remove the folder when it finds it empty: try again then.
    for (int i = 0; i < 5 && !std::filesystem::is_symlink(link, ec); ++i) {
        std::filesystem::create_directories(dev, ec);
        std::filesystem::create_symlink(name, link, ec);
    }
    ASSERT_TRUE(std::filesystem::is_symlink(link, ec));
    quillet_test::FakeTcpPrinter network;
    ASSERT_TRUE(network.IsListening());

    const struct {
        const char* kind;
        int type;
        std::string name;
    } ports[] = {
        {"serial", QN4PORT_TYPE_COM, "COM230:9600:8:0:0:2"},
        {"network", QN4PORT_TYPE_ETHERNET, network.PortString()},
    };
    const struct {
        int afterSleep;
        int portSleep;  // the port's own
        long atLeastMs, lessThanMs;
    } cases[] = {{-1, 30000, 0, 15000}, {0, 2000, 2000, 60000}, {100, 30000, 100, 15000}};
    const unsigned char job[] = {'j', 'o', 'b', '\n'};
    for (const auto& port : ports) {
        SCOPED_TRACE(port.kind);
        const int id = FN(CreatePortA)(port.type, port.name.c_str(), 0);
        ASSERT_GT(id, 0);
        ASSERT_EQ(FN(OpenPort)(id, 0), 1);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.afterSleep);
            FN(SetSleepAfterWriting)(id, c.portSleep);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(FN(WriteWithSleep)(job, 4, c.afterSleep, id), 4);
            const long took = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
            EXPECT_GE(took, c.atLeastMs);
            EXPECT_LT(took, c.lessThanMs);
        }
        EXPECT_EQ(FN(ClosePort)(id, 0), 0);
        EXPECT_EQ(FN(RemovePort)(id, 0), 0);
    }
    std::filesystem::remove(link, ec);
    std::filesystem::remove(dev, ec);  // only when empty
    ::close(master);
}

// Several threads on one shared port, reopens with and without read thread, and an exit()
// while a receiver keeps calling exports: each run ends cleanly, sanitizers or not.
TEST(Qn4portTest, ThreadedHostRacesReopensAndExitsWhileReceiversCallExports) {
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        int status = -1;
        const std::string out = RunCommand(std::string(QN4PORT_THREADS_HOST) + " 2>&1", &status);
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), 0) << out;
        EXPECT_NE(out.find("exiting with a receiver calling exports"), std::string::npos) << out;
        EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
    }
}

TEST(Qn4portTest, ExampleBuildsAgainstTheInstalledTreeAndRuns) {
#ifdef QN4PORT_SANITIZED
    GTEST_SKIP() << "a sanitized library needs a sanitized host";
#endif
    TempDir prefix;
    ASSERT_FALSE(prefix.path.empty());
    int status = -1;
    std::string out = RunCommand(std::string("'") + QN4PORT_CMAKE + "' --install '" + QN4PORT_BUILD_DIR +
                              "' --component qn4port --prefix '" + prefix.path + "' 2>&1",
                          &status);
    ASSERT_EQ(status, 0) << out;
    std::string pcDir;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(prefix.path))
        if (entry.path().filename() == "qn4port.pc") pcDir = entry.path().parent_path().string();
    ASSERT_FALSE(pcDir.empty());
    // Moved after installing: the .pc file finds the tree wherever it lies.
    const std::string moved = prefix.path + "/moved";
    std::filesystem::create_directory(moved);
    for (const char* part : {"include", "lib"}) {
        std::error_code ec;
        std::filesystem::rename(prefix.path + "/" + part, moved + "/" + part, ec);
    }
    pcDir.replace(0, prefix.path.size(), moved);
    const std::string env = "PKG_CONFIG_PATH='" + pcDir + "' ";
    out = RunCommand(env + "cc -Wall -Wextra -Werror -o '" + prefix.File("example") + "' '" + QN4PORT_EXAMPLE_SOURCE +
                  "' $(" + env + "pkg-config --cflags --libs qn4port) 2>&1",
              &status);
    ASSERT_EQ(status, 0) << out;

    // The flags carry the library's run path: no LD_LIBRARY_PATH is needed.
    quillet_test::FakeTcpPrinter printer;
    ASSERT_TRUE(printer.IsListening());
    out = RunCommand("env -u LD_LIBRARY_PATH '" + prefix.File("example") + "' 0 " + printer.PortString() +
                         " 'label one' 2>&1",
                     &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_NE(out.find("ports (0): "), std::string::npos) << out;
    if (out.find("cannot create a port") != std::string::npos) GTEST_SKIP() << "no network port class yet";
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_TRUE(printer.WaitForSequence(quillet_test::ToBytes("label one\r\n"), 3000));
}

}  // namespace
