// The USB port over a fixture sysfs tree whose nodes are raw pseudo-terminals: the test plays
// the printer on the master side. Unplugging renames the device's sysfs folder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PortListing.h"
#include "PortListingSourceImpl.h"
#include "PortUsb.h"
#include "TextUtils.h"
#include "UsbFixture.h"
#include "UsbObserver.h"
#include "UsbSysfs.h"
#include "ZRKDeviceTable.h"

using usbtest::UsbFixture;
using Clock = std::chrono::steady_clock;

namespace {

// A printer behind a pseudo-terminal in raw mode. The slave stays open here too, so the
// master sees no hang-up while the port closes and reopens.
class PtyPrinter {
public:
    PtyPrinter() {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) return;
        m_slavePath = ::ptsname(m_master);
        m_slave = ::open(m_slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        ::tcgetattr(m_slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(m_slave, TCSANOW, &tio);
        ::fcntl(m_master, F_SETFL, O_NONBLOCK);
    }
    ~PtyPrinter() {
        if (m_slave >= 0) ::close(m_slave);
        if (m_master >= 0) ::close(m_master);
    }
    const std::string& SlavePath() const { return m_slavePath; }
    void Send(const std::string& bytes) {
        ASSERT_EQ(::write(m_master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // What the port wrote, waiting (bounded) until count bytes came.
    std::string Received(size_t count, int timeoutMs = 3000) {
        const auto limit = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_received.size() < count && Clock::now() < limit) {
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(m_master, chunk, sizeof chunk);
            if (n > 0) m_received.append(chunk, static_cast<size_t>(n));
        }
        return m_received;
    }
    // Hangs the printer up for good: the slave cannot be opened again.
    void HangUp() {
        ::close(m_slave);
        m_slave = -1;
        ::close(m_master);
        m_master = -1;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
    std::string m_received;
};

// Power-status receivers are plain functions: one counter pair per port slot.
struct PowerLog {
    std::atomic<int> online{0};
    std::atomic<int> offline{0};
};
PowerLog g_power[2];
void PowerA(bool on) { (on ? g_power[0].online : g_power[0].offline)++; }
void PowerB(bool on) { (on ? g_power[1].online : g_power[1].offline)++; }

template <typename Predicate>
bool WaitFor(Predicate done, int timeoutMs) {
    const auto limit = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() >= limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class PortUsbTest : public testing::Test {
protected:
    void SetUp() override {
        for (PowerLog& log : g_power) log.online = log.offline = 0;
        SetPortListingSource(std::make_unique<CPortListingSourceImpl>());
        usb.AddDevice("1-1", kMakerUsbVendorId, "0b11", "A1");  // TL-400 on usblp
        usb.AddUsblp("1-1", 0, printerA.SlavePath());
        usb.AddDevice("1-2", kMakerUsbVendorId, "0a21", "B2");  // QR-210 on HID
        usb.AddHidraw("1-2", 3, printerB.SlavePath());
    }
    void TearDown() override {
        for (auto& port : ports)
            if (port->IsOpen()) port->ClosePort();
        ports.clear();
        usbsysfs::SetAccessCheck(nullptr);
        SetPortListingSource(nullptr);
    }

    std::shared_ptr<CPortUsb> Port(const char16_t* name, int id) {
        auto port = std::make_shared<CPortUsb>();
        port->SetPortId(id);
        port->SetPortType(PORT_TYPE_USB);
        EXPECT_TRUE(port->CreateDeviceOption(name, PORT_TYPE_USB));
        ports.push_back(port);
        return port;
    }
    // The manager marks a device id used when it opens it; these tests open ports directly.
    static void UseDevice(CPortUsb& port) {
        ASSERT_TRUE(port.GetParser());
        port.GetParser()->SetUseDevice(0, true);
    }
    static void SetPowerReceiver(CPortUsb& port, PortPowerStatusReceiver receiver) {
        ASSERT_TRUE(port.GetParser());
        port.GetParser()->SetPowerStatusReceiver(0, receiver);
    }

    UsbFixture usb;
    PtyPrinter printerA;
    PtyPrinter printerB;
    std::vector<std::shared_ptr<CPortUsb>> ports;
};

TEST_F(PortUsbTest, WritesAndReadsThroughTheNodeTheNameResolvesTo) {
    auto label = Port(u"TL-400", 900);
    ASSERT_TRUE(label->OpenPort());
    EXPECT_EQ(label->GetConnectState(), CONNECT_STATE_ONLINE);
    EXPECT_EQ(label->GetOpenNode(), XStringA((usb.Dev() + "/usb/lp0").c_str()));

    std::string job(10000, '\0');
    for (size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>('A' + i % 26);
    EXPECT_EQ(label->Write(reinterpret_cast<const unsigned char*>(job.data()), int(job.size()), -1), 10000);
    EXPECT_EQ(printerA.Received(job.size()), job);

    UseDevice(*label);
    printerA.Send("OK\r\n");
    unsigned char answer[8] = {};
    EXPECT_EQ(label->Read(answer, 4, 2000, 0), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer), 4), "OK\r\n");

    // A HID printer without report ids: each input report comes with id 0 in front, as the
    // port's callers know it.
    auto receipt = Port(u"USB01:", 901);
    ASSERT_TRUE(receipt->OpenPort());
    EXPECT_EQ(receipt->GetOpenNode(), XStringA((usb.Dev() + "/hidraw3").c_str()));
    UseDevice(*receipt);
    printerB.Send(std::string("\x12\x34", 2));
    EXPECT_EQ(receipt->Read(answer, 3, 2000, 0), 3);
    EXPECT_EQ(answer[0], 0x00);
    EXPECT_EQ(answer[1], 0x12);
    EXPECT_EQ(answer[2], 0x34);
}

TEST_F(PortUsbTest, ANameOfSeveralPrintersOpensTheFirstListed) {
    PtyPrinter second;
    usb.AddDevice("1-3", kMakerUsbVendorId, "0b11", "A3");  // another TL-400
    usb.AddUsblp("1-3", 1, second.SlavePath());
    auto label = Port(u"TL-400", 902);
    std::string name = WideToUtf8(label->GetDeviceName()).GetString();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(name.find("#a1#"), std::string::npos) << name;
    EXPECT_EQ(name.find('|'), std::string::npos) << name;
    ASSERT_TRUE(label->OpenPort());
    EXPECT_EQ(label->GetOpenNode(), XStringA((usb.Dev() + "/usb/lp0").c_str()));
}

TEST_F(PortUsbTest, OnlyNodesOfTheTwoPrinterClassesAreOpened) {
    const std::string unattached = UsbFixture::UsbPath(kMakerUsbVendorId, "0b12", "x", "1-9");
    const std::u16string raw = u"/dev/null";
    const char16_t* names[] = {u"TL-300", u"usb:", u"pid_0c0c", raw.c_str()};
    std::vector<std::u16string> owned(std::begin(names), std::end(names));
    owned.emplace_back(unattached.begin(), unattached.end());
    int id = 910;
    for (const std::u16string& name : owned) {
        auto port = Port(name.c_str(), id++);
        EXPECT_FALSE(port->OpenPort());
        port->ClosePort();
        EXPECT_EQ(port->GetOpenNode(), XStringA());
    }
    EXPECT_EQ(CUsbObserver::GetInstance().GetWatchCount(), 0);
}

TEST_F(PortUsbTest, UnplugAndReplugAreSeenAndOnlyTheirPortIsTold) {
    auto label = Port(u"TL-400", 920);
    auto receipt = Port(u"QR-210", 921);
    ASSERT_TRUE(label->OpenPort());
    ASSERT_TRUE(receipt->OpenPort());
    SetPowerReceiver(*label, PowerA);
    SetPowerReceiver(*receipt, PowerB);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the watch's first passes

    auto start = Clock::now();
    usb.Unplug("1-1");
    ASSERT_TRUE(WaitFor([&] { return label->GetConnectState() == CONNECT_STATE_OFFLINE; }, 1000));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_TRUE(WaitFor([&] { return g_power[0].offline == 1; }, 500));
    EXPECT_EQ(label->GetOpenNode(), XStringA());
    unsigned char byte = 'x';
    EXPECT_EQ(label->Write(&byte, 1, -1), 0);  // nothing to write to

    start = Clock::now();
    usb.Replug("1-1");
    ASSERT_TRUE(WaitFor([&] { return label->GetConnectState() == CONNECT_STATE_ONLINE; }, 1000));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_TRUE(WaitFor([&] { return g_power[0].online == 1; }, 500));
    EXPECT_EQ(label->Write(reinterpret_cast<const unsigned char*>("after"), 5, -1), 5);
    EXPECT_EQ(printerA.Received(5), "after");

    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(g_power[0].offline, 1);
    EXPECT_EQ(g_power[0].online, 1);
    EXPECT_EQ(g_power[1].online + g_power[1].offline, 0);
    EXPECT_EQ(receipt->GetConnectState(), CONNECT_STATE_ONLINE);
}

TEST_F(PortUsbTest, APrinterBackInSysfsIsReportedOnceItsNodeMayBeOpened) {
    auto label = Port(u"TL-400", 930);
    ASSERT_TRUE(label->OpenPort());
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    usb.Unplug("1-1");
    ASSERT_TRUE(WaitFor([&] { return label->GetConnectState() == CONNECT_STATE_OFFLINE; }, 1000));

    // udev has not given the node its rights yet.
    std::atomic<bool> ready{false};
    usbsysfs::SetAccessCheck([&ready](const XStringA&) { return ready.load(); });
    usb.Replug("1-1");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(label->GetConnectState(), CONNECT_STATE_OFFLINE);
    ready = true;
    EXPECT_TRUE(WaitFor([&] { return label->GetConnectState() == CONNECT_STATE_ONLINE; }, 300));
    EXPECT_NE(label->GetOpenNode(), XStringA());
}

TEST_F(PortUsbTest, TheWatchOutlivesAFailedOpenAndTheCloseOfOneOfTwoPorts) {
    auto byName = Port(u"USB02:", 940);   // the usblp printer: HID comes first
    auto byPid = Port(u"pid_0b11", 941);  // the same printer under another name
    ASSERT_EQ(byName->GetDevicePath(), byPid->GetDevicePath());
    ASSERT_TRUE(byName->OpenPort());
    ASSERT_TRUE(byPid->OpenPort());
    SetPowerReceiver(*byPid, PowerB);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));

    auto missing = Port(u"TL-300", 942);
    EXPECT_FALSE(missing->OpenPort());
    missing->ClosePort();  // as the manager does after a failed open
    byName->ClosePort();
    EXPECT_EQ(CUsbObserver::GetInstance().GetWatchCount(), 1);

    usb.Unplug("1-1");
    EXPECT_TRUE(WaitFor([&] { return g_power[1].offline == 1; }, 1000));
    EXPECT_EQ(byPid->GetConnectState(), CONNECT_STATE_OFFLINE);

    const auto start = Clock::now();
    byPid->ClosePort();
    EXPECT_TRUE(WaitFor([] { return !CUsbObserver::GetInstance().IsWatching(); }, 1000));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(CUsbObserver::GetInstance().GetWatchCount(), 0);
}

// A power-status receiver that closes its own port runs on the watch's thread: the close
// must neither wait for itself nor leave the watch running for nobody.
std::shared_ptr<CPortUsb> g_closeOnUnplug;
void CloseOnUnplug(bool on) {
    if (!on && g_closeOnUnplug) g_closeOnUnplug->ClosePort();
}

TEST_F(PortUsbTest, AReceiverMayCloseItsPortFromTheWatch) {
    g_closeOnUnplug = Port(u"TL-400", 950);
    ASSERT_TRUE(g_closeOnUnplug->OpenPort());
    SetPowerReceiver(*g_closeOnUnplug, CloseOnUnplug);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    usb.Unplug("1-1");
    EXPECT_TRUE(WaitFor([] { return !g_closeOnUnplug->IsOpen(); }, 1000));
    EXPECT_TRUE(WaitFor([] { return !CUsbObserver::GetInstance().IsWatching(); }, 1000));
    EXPECT_EQ(g_closeOnUnplug->GetOpenNode(), XStringA());
    g_closeOnUnplug.reset();

    // The next port starts the watch again.
    usb.Replug("1-1");
    auto label = Port(u"TL-400", 951);
    ASSERT_TRUE(label->OpenPort());
    EXPECT_TRUE(WaitFor([] { return CUsbObserver::GetInstance().IsWatching(); }, 500));
}

TEST_F(PortUsbTest, AWriteThatFindsTheDeviceGoneReopensOrGoesOffLine) {
    auto label = Port(u"TL-400", 960);
    ASSERT_TRUE(label->OpenPort());
    printerA.HangUp();  // the node's other side is gone: writes fail with EIO
    // and so is the node. Left in place it would name a pseudo-terminal number that any
    // other process may be given next, and the reopen would find that one.
    std::filesystem::remove(usb.Dev() + "/usb/lp0");
    const unsigned char data[3] = {1, 2, 3};
    EXPECT_EQ(label->WritePort(data, 3, -1), 0);
    EXPECT_EQ(label->GetConnectState(), CONNECT_STATE_OFFLINE);
}

// A data receiver that holds the read thread in its first call until the test lets it go
// (or, as a safety bound, 10 s), and keeps every byte it is given.
std::atomic<bool> g_holdArmed{false};
std::atomic<bool> g_holding{false};
std::atomic<bool> g_release{false};
std::mutex g_heardLock;
std::string g_heard;
void HoldFirstDelivery(const unsigned char* data, int length) {
    {
        std::lock_guard<std::mutex> guard(g_heardLock);
        g_heard.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    }
    if (!g_holdArmed.exchange(false)) return;
    g_holding = true;
    for (int i = 0; i < 1000 && !g_release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    g_holding = false;
}
bool Heard(const std::string& text) {
    std::lock_guard<std::mutex> guard(g_heardLock);
    return g_heard.find(text) != std::string::npos;
}

// The read thread is busy in a receiver while its printer is unplugged and plugged in again:
// the unplug still closes the node, and once the receiver returns the port reads from the
// reopened node.
TEST_F(PortUsbTest, APortReopenedAtReplugReadsAgainAfterABusyReceiver) {
    {
        std::lock_guard<std::mutex> guard(g_heardLock);
        g_heard.clear();
    }
    g_release = false;
    g_holdArmed = true;
    struct ReleaseAtEnd {
        ~ReleaseAtEnd() { g_release = true; }
    } releaseAtEnd;
    auto label = Port(u"TL-400", 970);
    ASSERT_TRUE(label->OpenPort());
    UseDevice(*label);
    ASSERT_TRUE(label->GetParser()->SetDataReceiver(0, HoldFirstDelivery));
    SetPowerReceiver(*label, PowerA);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the watch's first passes

    printerA.Send("1");
    ASSERT_TRUE(WaitFor([] { return g_holding.load(); }, 3000));

    usb.Unplug("1-1");
    ASSERT_TRUE(WaitFor([&] { return label->GetConnectState() == CONNECT_STATE_OFFLINE; }, 5000));
    EXPECT_TRUE(g_holding);
    EXPECT_TRUE(label->GetOpenNode().IsEmpty()) << label->GetOpenNode().c_str();  // closed, busy reader or not
    EXPECT_TRUE(WaitFor([] { return g_power[0].offline == 1; }, 1000));

    usb.Replug("1-1");
    ASSERT_TRUE(WaitFor([&] { return label->GetConnectState() == CONNECT_STATE_ONLINE; }, 5000));
    EXPECT_NE(label->GetOpenNode(), XStringA());
    EXPECT_TRUE(WaitFor([] { return g_power[0].online == 1; }, 1000));
    g_release = true;
    ASSERT_TRUE(WaitFor([] { return !g_holding.load(); }, 3000));

    printerA.Send("2");
    EXPECT_TRUE(WaitFor([] { return Heard("2"); }, 3000)) << "nothing reads the reopened node";
    EXPECT_TRUE(Heard("1"));
    EXPECT_EQ(label->Write(reinterpret_cast<const unsigned char*>("back"), 4, -1), 4);
    EXPECT_EQ(printerA.Received(4), "back");
}

}  // namespace
