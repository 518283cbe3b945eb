#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DevicePorts.h"
#include "DiscoveryNet.h"
#include "IcmpHelper.h"
#include "PortFactory.h"
#include "PortHost.h"
#include "PortListMng.h"
#include "PortListing.h"
#include "PortNet.h"
#include "TempFolder.h"
#include "TestNet.h"
#include "TraceManager.h"
#include "UdpSocket.h"
#include "ZRKUdpScanner.h"

namespace {

using Bytes = std::vector<uint8_t>;
using discovery_test::FakeReply;

// A printer on 127.0.0.1: accepts one connection at a time (a new one replaces the old),
// records every byte, and closes or resets its connection, sends, or reads slowly on request.
// Every socket is handled on its own thread, which alone closes them.
class LoopbackPrinter {
public:
    LoopbackPrinter() {
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_listen = testnet::ListenOn(m_port);
        if (m_listen >= 0) m_thread = std::thread([this] { Run(); });
    }
    ~LoopbackPrinter() {
        m_stop = true;
        Wake();
        if (m_thread.joinable()) m_thread.join();
        if (m_listen >= 0) ::close(m_listen);
        ::close(m_wake);
    }
    int Port() const { return m_port; }
    std::u16string Name() const {
        std::string text = "127.0.0.1:" + std::to_string(m_port);
        return std::u16string(text.begin(), text.end());
    }
    Bytes Received() {
        std::lock_guard<std::mutex> guard(m_lock);
        Bytes all;
        all.reserve(m_receivedSize);
        for (const Bytes& piece : m_received) all.insert(all.end(), piece.begin(), piece.end());
        return all;
    }
    size_t ReceivedSize() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_receivedSize;
    }
    int LastByte() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_received.empty() ? -1 : m_received.back().back();
    }
    int Accepts() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_accepts;
    }
    void CloseConnection(bool reset) { Request(reset ? kReset : kClose); }
    void Send(const std::string& text) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_outgoing += text;
        }
        Wake();
    }
    // Bytes per read and pause after each: a slow printer.
    void SetReadPace(int bytes, int pauseMs) {
        m_readBytes = bytes;
        m_pauseMs = pauseMs;
    }
    // A printer paced by the clock: over any span it takes at most bytesPerSecond, plus a
    // quarter second's worth it may have saved up and one receive buffer, however quick the
    // machine; a slow machine that wakes it late lets it catch up that far. Each time the pace
    // lets it read, it takes everything that has arrived by then and rests until the clock has
    // paid for it: its socket is emptied, so the sender always hears of the room at once,
    // however late the printer was woken. It holds at most receiveBuffer bytes unread. Set
    // before the port connects (the connection takes its buffer from the listener).
    void SetReadRate(int bytesPerSecond, int receiveBuffer) {
        ::setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        m_rate = bytesPerSecond;
    }
    static constexpr int kSavedUpMs = 250;
    // What the kernel gave the listener (and so each connection) for unread bytes.
    int ReceiveBuffer() const {
        int size = 0;
        socklen_t length = sizeof(size);
        ::getsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &size, &length);
        return size;
    }
    template <class F>
    static bool WaitFor(F condition, int timeoutMs) {
        const int64_t end = testnet::NowMs() + timeoutMs;
        while (!condition()) {
            if (testnet::NowMs() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    enum Action { kNone, kClose, kReset };
    void Request(Action action) {
        m_action = action;
        Wake();
    }
    void Wake() {
        const uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof(one));
    }
    void Run() {
        int client = -1;
        std::vector<uint8_t> buffer(1 << 16);
        double allowance = 0;  // bytes the pace lets the printer take now
        int64_t paced = testnet::NowMs();
        const int64_t end = testnet::NowMs() + 60000;
        while (!m_stop && testnet::NowMs() < end) {
            pollfd fds[3] = {{m_listen, POLLIN, 0}, {m_wake, POLLIN, 0}, {client, POLLIN, 0}};
            ::poll(fds, client >= 0 ? 3 : 2, 100);
            uint64_t drained = 0;
            (void)!::read(m_wake, &drained, sizeof(drained));
            const Action action = m_action.exchange(kNone);
            if (action != kNone && client >= 0) {
                if (action == kReset) {
                    linger l{1, 0};
                    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
                }
                ::close(client);
                client = -1;
                continue;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                const int accepted = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (accepted >= 0) {
                    if (client >= 0) ::close(client);
                    client = accepted;
                    std::lock_guard<std::mutex> guard(m_lock);
                    ++m_accepts;
                }
            }
            if (client < 0) continue;
            std::string out;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                out.swap(m_outgoing);
            }
            if (!out.empty()) testnet::SendAll(client, out, 1000);
            if ((fds[2].revents & (POLLIN | POLLHUP)) != 0) {
                if (m_rate > 0) {
                    const double rate = m_rate.load();
                    const int64_t now = testnet::NowMs();
                    allowance = std::min(allowance + rate * (now - paced) / 1000, rate * kSavedUpMs / 1000);
                    paced = now;
                    if (allowance <= 0) {
                        // Rests until the bytes taken are paid for (a few tens of ms at most).
                        const int64_t owedMs = static_cast<int64_t>(-allowance * 1000 / rate) + 1;
                        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(owedMs, 100)));
                        continue;
                    }
                    if (!TakeArrived(client, buffer, allowance)) {
                        ::close(client);
                        client = -1;
                    }
                    continue;
                }
                size_t want = std::min<size_t>(buffer.size(), static_cast<size_t>(m_readBytes.load()));
                const ssize_t n = ::recv(client, buffer.data(), want, MSG_DONTWAIT);
                if (n > 0) {
                    Record(buffer.data(), static_cast<size_t>(n));
                } else if (n == 0) {
                    ::close(client);
                    client = -1;
                }
                if (m_pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_pauseMs.load()));
            }
        }
        if (client >= 0) ::close(client);
    }
    // Reads all that has arrived on the client by now (never what comes while it reads) and
    // charges it to the allowance; false when the peer closed the connection.
    bool TakeArrived(int client, std::vector<uint8_t>& buffer, double& allowance) {
        int queued = 0;
        if (::ioctl(client, FIONREAD, &queued) != 0 || queued <= 0) queued = 1;  // 1: sees an end
        const size_t limit = static_cast<size_t>(queued);
        size_t taken = 0;
        bool open = true;
        while (taken < limit) {
            const ssize_t n = ::recv(client, buffer.data(), std::min(buffer.size(), limit - taken), MSG_DONTWAIT);
            if (n == 0) open = false;
            if (n <= 0) break;
            taken += static_cast<size_t>(n);
            Record(buffer.data(), static_cast<size_t>(n));
        }
        allowance -= static_cast<double>(taken);
        return open;
    }

    // Kept piece by piece: a long stream is never copied whole while the printer reads, which
    // on a loaded machine would keep it from reading for long.
    void Record(const uint8_t* data, size_t length) {
        Bytes piece(data, data + length);
        std::lock_guard<std::mutex> guard(m_lock);
        m_received.push_back(std::move(piece));
        m_receivedSize += length;
    }

    int m_port = 0;
    int m_listen = -1;
    int m_wake = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<Action> m_action{kNone};
    std::atomic<int> m_readBytes{1 << 16};
    std::atomic<int> m_pauseMs{0};
    std::atomic<int> m_rate{0};
    std::mutex m_lock;
    std::vector<Bytes> m_received;
    size_t m_receivedSize = 0;
    std::string m_outgoing;
    int m_accepts = 0;
};

std::atomic<int> g_OnlineReports{0};
std::atomic<int> g_OfflineReports{0};
void OnPower(bool online) { (online ? g_OnlineReports : g_OfflineReports)++; }

std::atomic<int> g_PingAnswer{1};
int FakePing(const XStringA&, int) { return g_PingAnswer.load(); }

// Each test runs inside a network namespace of its own (loopback only): the port's discovery
// then has no interface to broadcast on, and nothing leaves the test.
class NetPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_OnlineReports = 0;
        g_OfflineReports = 0;
        g_PingAnswer = 1;
        CPortNet::SetPingerForTest(FakePing);
        SetPortHost(EPortHost::Quillet);
        ClearPortClasses();
        RegisterDevicePorts();
    }
    void TearDown() override {
        CPortListMng::DeleteInstance();
        CPortNet::SetPingerForTest({});
        SetPortHost(EPortHost::Quillet);
        ClearPortClasses();
    }
    static void InOwnNamespace(const std::function<void()>& body) {
        const bool ran = discovery_test::RunInOwnNetNamespace([&] {
            testnet::RunIp("link set lo up");
            body();
        });
        if (!ran) GTEST_SKIP() << "cannot make a network namespace here";
    }
    // Creates and opens a network port to the printer through the manager; 0 on failure.
    static int OpenPrinterPort(LoopbackPrinter& printer) {
        CPortListMng* manager = CPortListMng::GetInstance();
        const int id = manager->Create(PORT_TYPE_ETHERNET, XStringW(printer.Name().c_str()), 0);
        if (id == 0) return 0;
        if (manager->OpenPort(id, 0) == 0) return 0;
        manager->SetPowerStatusReceiver(id, 0, OnPower);
        return id;
    }
};

Bytes Pattern(size_t size) {
    Bytes data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(1 + (i * 7) % 255);  // never 0
    return data;
}

// The stream without the probes around it: the run of non-zero bytes must be the data,
// unbroken.
Bytes WithoutOuterProbes(const Bytes& stream) {
    size_t first = 0;
    while (first < stream.size() && stream[first] == 0) ++first;
    size_t last = stream.size();
    while (last > first && stream[last - 1] == 0) --last;
    return Bytes(stream.begin() + static_cast<long>(first), stream.begin() + static_cast<long>(last));
}

TEST(NetPortName, AddressAndTcpPortFromTheName) {
    constexpr int kAny = -1;  // refused: the port number is not looked at
    const struct {
        const char16_t* name;
        bool ok;
        int tcpPort;
    } cases[] = {
        {u"192.168.0.20", true, 9100},
        {u"192.168.0.20:9200", true, 9200},
        {u"192.168.0.20:1", true, 1},
        {u"192.168.0.20:65535", true, 65535},
        {u"192.168.0.20:0000009200", true, 9200},  // a number of any length
        // Not a number: the default port.
        {u"192.168.0.20:abc", true, 9100},
        {u"192.168.0.20:+5", true, 9100},
        {u"192.168.0.20:92a", true, 9100},
        {u"192.168.0.20:", true, 9100},
        // A number outside 1 to 65535, however it is written, is refused.
        {u"192.168.0.20:0", false, 0},
        {u"192.168.0.20:65536", false, 65536},
        {u"192.168.0.20:70000", false, 70000},
        {u"192.168.0.20:-", false, kAny},
        {u"192.168.0.20:-5", false, kAny},
        {u"192.168.0.20:-0", false, kAny},
        {u"192.168.0.20:-9100", false, kAny},
        {u"192.168.0.20:99999999999", false, kAny},
        {u"192.168.0.20:4294976396", false, kAny},  // 9100 once wrapped to 32 bits
        {u"printer.local:9100", false, 9100},
        {u"192.168.0.300", false, 9100},
    };
    for (const auto& c : cases) {
        const std::string name(c.name, c.name + std::char_traits<char16_t>::length(c.name));
        CPortNet port;
        EXPECT_EQ(port.CreateDeviceOption(XStringW(c.name), PORT_TYPE_ETHERNET), c.ok) << name;
        if (c.tcpPort != kAny) {
            EXPECT_EQ(port.GetTcpPort(), c.tcpPort) << name;
        }
    }
}

TEST(NetPortOptions, TimeoutsAndTheDiscoveryReply) {
    CPortNet port;
    ASSERT_TRUE(port.CreateDeviceOption(XStringW(u"10.0.0.7"), PORT_TYPE_ETHERNET));
    port.SetNetworkTimeout(1500, 300, 2);
    EXPECT_EQ(port.GetConnectTimeout(), 1500);
    EXPECT_EQ(port.GetReceiveWait(), 1500);
    EXPECT_EQ(port.GetPingTimeout(), 300);
    EXPECT_EQ(port.GetPingCount(), 2);

    // Another printer's reply changes nothing; the port's own sets the reconnect value.
    FakeReply other{1, "10.0.0.8", 1, 0x0203, false, "", true};
    FakeReply own{1, "10.0.0.7", 2, 0x0000, false, "", true};
    _DISCOVERY_DEVICE_INFO_ record;
    Bytes bytes = discovery_test::BuildReply(other);
    ASSERT_EQ(ParseDiscoveryReply(bytes.data(), static_cast<int>(bytes.size()),
                                  discovery_test::Addr("10.0.0.8"), 0, record),
              DiscoveryReply::kAccepted);
    port.OnDiscovery(record);
    EXPECT_EQ(port.GetReconnectValue(), -1);
    bytes = discovery_test::BuildReply(own);
    ASSERT_EQ(ParseDiscoveryReply(bytes.data(), static_cast<int>(bytes.size()),
                                  discovery_test::Addr("10.0.0.7"), 0, record),
              DiscoveryReply::kAccepted);
    port.OnDiscovery(record);
    EXPECT_EQ(port.GetReconnectValue(), 0);
    // Time-outs set by the caller stay as they were.
    EXPECT_EQ(port.GetReceiveWait(), 1500);

    CPortNet fresh;
    ASSERT_TRUE(fresh.CreateDeviceOption(XStringW(u"10.0.0.7"), PORT_TYPE_ETHERNET));
    fresh.OnDiscovery(record);
    EXPECT_EQ(fresh.GetReconnectValue(), 0);
    EXPECT_EQ(fresh.GetReceiveWait(), 200);
    EXPECT_EQ(fresh.GetPingCount(), 3);
    EXPECT_FALSE(fresh.IsKeepAliveOn());
}

TEST_F(NetPortTest, WritesArriveUnchangedAndRepliesAreRead) {
    InOwnNamespace([] {
        LoopbackPrinter printer;
        const int id = OpenPrinterPort(printer);
        ASSERT_NE(id, 0);
        CPortListMng* manager = CPortListMng::GetInstance();
        EXPECT_TRUE(manager->IsConnected(id));
        const Bytes data = Pattern(10000);
        EXPECT_EQ(manager->Write(id, data.data(), static_cast<int>(data.size())), 10000);
        ASSERT_TRUE(LoopbackPrinter::WaitFor(
            [&] { return WithoutOuterProbes(printer.Received()).size() >= data.size(); }, 3000));
        EXPECT_EQ(WithoutOuterProbes(printer.Received()), data);

        printer.Send("\x10status");
        unsigned char buffer[7] = {};
        EXPECT_EQ(manager->Read(id, 0, buffer, 7, 2000), 7);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 7), "\x10status");

        // Idle, with no discovery reply: single 0x00 probes, at most one per 500 ms.
        const size_t before = printer.Received().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        const Bytes after = printer.Received();
        const size_t probes = after.size() - before;
        EXPECT_GE(probes, 1u);
        EXPECT_LE(probes, 3u);
        for (size_t i = before; i < after.size(); ++i) EXPECT_EQ(after[i], 0);
        EXPECT_EQ(manager->ClosePort(id, 0), 0);
    });
}

TEST_F(NetPortTest, ClosedOrResetConnectionIsRebuilt) {
    for (const bool reset : {false, true}) {
        InOwnNamespace([&] {
            g_OnlineReports = 0;
            LoopbackPrinter printer;
            const int id = OpenPrinterPort(printer);
            ASSERT_NE(id, 0);
            ASSERT_TRUE(LoopbackPrinter::WaitFor([&] { return printer.Accepts() == 1; }, 1000));
            printer.CloseConnection(reset);
            // Seen on the next pass, then 2.5 s apart, a new connection and 0.3 s later on-line.
            const int64_t start = testnet::NowMs();
            ASSERT_TRUE(LoopbackPrinter::WaitFor([&] { return printer.Accepts() == 2; }, 5000)) << reset;
            ASSERT_TRUE(LoopbackPrinter::WaitFor([&] { return g_OnlineReports.load() >= 1; }, 2000)) << reset;
            EXPECT_GE(testnet::NowMs() - start, 2400) << reset;
            CPortListMng* manager = CPortListMng::GetInstance();
            EXPECT_TRUE(manager->IsConnected(id));
            const Bytes data = Pattern(3000);
            EXPECT_EQ(manager->Write(id, data.data(), 3000), 3000);
            ASSERT_TRUE(LoopbackPrinter::WaitFor(
                [&] { return WithoutOuterProbes(printer.Received()).size() >= data.size(); }, 3000));
            CPortListMng::DeleteInstance();
        });
    }
}

// How often text stands in the log of trace channel id.
int CountInTrace(int id, const std::string& text) {
    const XStringA file = CTraceManager::GetChannelFileName(id);
    if (file.IsEmpty()) return 0;
    const std::string log =
        testfs::ReadFile(std::string(CTraceManager::GetLogDirectory().GetString()) + "/" + file.GetString());
    int count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
}

TEST_F(NetPortTest, APrinterThatKeepsItsConnectionHasItsCloseToldOnce) {
    InOwnNamespace([] {
        testfs::TempProgramFolder folder{"quillet-net-"};
        constexpr int kId = 160;
        TraceAddChannel(kId, TRACE_LEVEL_NORMAL, "Net160", "");
        LoopbackPrinter printer;
        auto port = std::make_shared<CPortNet>();
        port->SetPortId(kId);
        ASSERT_TRUE(port->CreateDeviceOption(XStringW(printer.Name().c_str()), PORT_TYPE_ETHERNET));
        // The read thread starts once the receiver is in place and the printer has said it
        // keeps its connection (reconnect value 0).
        port->SetUseReadThread(false);
        ASSERT_TRUE(port->OpenPort());
        _DISCOVERY_DEVICE_INFO_ record;
        const Bytes reply = discovery_test::BuildReply(FakeReply{1, "127.0.0.1", 2, 0x0000, false, "", true});
        ASSERT_EQ(ParseDiscoveryReply(reply.data(), static_cast<int>(reply.size()), discovery_test::Addr("127.0.0.1"),
                                      0, record),
                  DiscoveryReply::kAccepted);
        port->OnDiscovery(record);
        ASSERT_EQ(port->GetReconnectValue(), 0);
        auto parser = port->GetParser();
        parser->SetUseDevice(0, true);
        parser->SetPowerStatusReceiver(0, OnPower);
        port->SetUseReadThread(true);
        port->StartReadThread();
        ASSERT_TRUE(LoopbackPrinter::WaitFor([&] { return printer.Accepts() == 1; }, 1000));

        printer.CloseConnection(false);
        ASSERT_TRUE(LoopbackPrinter::WaitFor([&] { return g_OnlineReports.load() >= 1; }, 5000));
        // Two seconds more of passes over the ended connection.
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        EXPECT_EQ(g_OnlineReports.load(), 1);
        EXPECT_EQ(g_OfflineReports.load(), 0);
        EXPECT_EQ(CountInTrace(kId, "Check to receive FIN packet"), 1);
        EXPECT_EQ(CountInTrace(kId, "power status on-line"), 1);
        EXPECT_EQ(printer.Accepts(), 1);  // kept as it is: no new connection
        port->ClosePort();
        port.reset();
        TraceUnregister(kId);
    });
}

// The pause after a write: a negative afterSleep has none, and a close ends a long one.
TEST_F(NetPortTest, PauseAfterAWriteIsSkippedOnAskingAndEndsOnAClose) {
    InOwnNamespace([] {
        LoopbackPrinter printer;
        const int id = OpenPrinterPort(printer);
        ASSERT_NE(id, 0);
        CPortListMng* manager = CPortListMng::GetInstance();
        const Bytes data = Pattern(10);
        manager->SetSleepAfterWriting(id, 30000);
        int64_t start = testnet::NowMs();
        EXPECT_EQ(manager->Write(id, 10, data.data(), -1), 10);
        EXPECT_LT(testnet::NowMs() - start, 15000);

        std::atomic<int64_t> returned{0};
        std::thread writer([&] {
            EXPECT_EQ(manager->Write(id, data.data(), 10), 10);
            returned = testnet::NowMs();
        });
        ASSERT_TRUE(LoopbackPrinter::WaitFor(
            [&] { return WithoutOuterProbes(printer.Received()).size() >= 2 * data.size(); }, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer sleeps now
        start = testnet::NowMs();
        EXPECT_EQ(manager->ClosePort(id, 0), 0);
        writer.join();
        EXPECT_LT(returned - start, 15000);  // not the 30 s pause
    });
}

TEST(NetPortOptions, PingCountOutsideItsRangeFallsBackToThree) {
    const struct {
        int asked, taken;
    } cases[] = {{0, 3}, {-1, 3}, {101, 3}, {1, 1}, {100, 100}, {7, 7}};
    for (const auto& c : cases) {
        CPortNet port;
        port.SetNetworkTimeout(100, 100, c.asked);
        EXPECT_EQ(port.GetPingCount(), c.taken) << c.asked;
    }
}

// The printer's reconnect value reaches an opened port: 0 turns its keep-alive off, any other
// value leaves it on.
TEST_F(NetPortTest, ReconnectValueZeroTurnsKeepAliveOffOnAnOpenedPort) {
    for (const int reconnect : {0, 7}) {
        InOwnNamespace([&] {
            LoopbackPrinter printer;
            auto port = std::make_shared<CPortNet>();
            port->SetPortId(170);
            ASSERT_TRUE(port->CreateDeviceOption(XStringW(printer.Name().c_str()), PORT_TYPE_ETHERNET));
            port->SetUseReadThread(false);
            ASSERT_TRUE(port->OpenPort());
            EXPECT_TRUE(port->IsKeepAliveOn());
            const Bytes reply = discovery_test::BuildReply(
                FakeReply{1, "127.0.0.1", 2, reconnect, false, "", true});
            _DISCOVERY_DEVICE_INFO_ record;
            ASSERT_EQ(ParseDiscoveryReply(reply.data(), static_cast<int>(reply.size()), discovery_test::Addr("127.0.0.1"),
                                          0, record),
                      DiscoveryReply::kAccepted);
            port->OnDiscovery(record);
            EXPECT_EQ(port->GetReconnectValue(), reconnect);
            EXPECT_EQ(port->IsKeepAliveOn(), reconnect != 0) << reconnect;
            port->ClosePort();
        });
    }
}

std::mutex g_heardLock;
std::string g_heard;
void OnNetData(const unsigned char* data, int length) {
    std::lock_guard<std::mutex> guard(g_heardLock);
    g_heard.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
}

// The printer's last bytes come before its end of stream: they are read, not dropped with it.
TEST_F(NetPortTest, BytesBeforeTheEndOfStreamAreRead) {
    InOwnNamespace([] {
        {
            std::lock_guard<std::mutex> guard(g_heardLock);
            g_heard.clear();
        }
        LoopbackPrinter printer;
        const int id = OpenPrinterPort(printer);
        ASSERT_NE(id, 0);
        CPortListMng* manager = CPortListMng::GetInstance();
        ASSERT_TRUE(manager->SetDataReceiver(id, 0, OnNetData));
        manager->SetReadThreadInterval(id, 400);
        std::this_thread::sleep_for(std::chrono::milliseconds(450));  // the new pause is on
        printer.Send("last words");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        printer.CloseConnection(false);  // while the words wait unread at the port
        ASSERT_TRUE(LoopbackPrinter::WaitFor(
            [] {
                std::lock_guard<std::mutex> guard(g_heardLock);
                return g_heard.find("last words") != std::string::npos;
            },
            5000));
        EXPECT_EQ(manager->ClosePort(id, 0), 0);
    });
}

TEST_F(NetPortTest, UnansweredPingsTakeThePortOfflineUntilThePrinterAnswers) {
    InOwnNamespace([] {
        LoopbackPrinter printer;
        const int id = OpenPrinterPort(printer);
        ASSERT_NE(id, 0);
        CPortListMng* manager = CPortListMng::GetInstance();
        g_PingAnswer = CIcmpHelper::kNoReply;
        ASSERT_TRUE(LoopbackPrinter::WaitFor([&] { return g_OfflineReports.load() >= 3; }, 3000));
        EXPECT_FALSE(manager->IsConnected(id));
        const Bytes data = Pattern(100);
        EXPECT_EQ(manager->Write(id, data.data(), 100), 0);
        // A reply slower than the ping time-out counts as none.
        g_PingAnswer = 900;
        const int reports = g_OfflineReports.load();
        ASSERT_TRUE(LoopbackPrinter::WaitFor([&] { return g_OfflineReports.load() > reports + 1; }, 3000));
        g_PingAnswer = 1;
        ASSERT_TRUE(LoopbackPrinter::WaitFor([&] { return g_OnlineReports.load() >= 1; }, 5000));
        EXPECT_TRUE(manager->IsConnected(id));
        EXPECT_EQ(printer.Accepts(), 2);  // the printer came back: a new connection
        EXPECT_EQ(manager->Write(id, data.data(), 100), 100);
    });
}

TEST_F(NetPortTest, WithoutIcmpRightsThePortStaysUsable) {
    InOwnNamespace([] {
        g_PingAnswer = CIcmpHelper::kUnavailable;
        LoopbackPrinter printer;
        const int id = OpenPrinterPort(printer);
        ASSERT_NE(id, 0);
        CPortListMng* manager = CPortListMng::GetInstance();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_TRUE(manager->IsConnected(id));
        EXPECT_EQ(g_OfflineReports.load(), 0);
        const Bytes data = Pattern(500);
        EXPECT_EQ(manager->Write(id, data.data(), 500), 500);
    });
}

TEST_F(NetPortTest, RealEchoAgainstLoopbackKeepsThePortOnline) {
    InOwnNamespace([] {
        CPortNet::SetPingerForTest({});
        LoopbackPrinter printer;
        const int id = OpenPrinterPort(printer);
        ASSERT_NE(id, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_TRUE(CPortListMng::GetInstance()->IsConnected(id));
        EXPECT_EQ(g_OfflineReports.load(), 0);
    });
}

// The largest send buffer the kernel grows a socket to in this namespace.
size_t LargestSendBuffer() {
    std::ifstream file("/proc/sys/net/ipv4/tcp_wmem");
    size_t least = 0, initial = 0, largest = 0;
    file >> least >> initial >> largest;
    return largest > 0 ? largest : size_t{4} << 20;
}

TEST_F(NetPortTest, ProbesNeverFallInsideAWrite) {
    InOwnNamespace([] {
        // The printer takes 4 MiB a second; the data is what the two sockets, the printer's
        // savings and the receive buffer it may take ahead of its pace can hold plus two seconds
        // of that, so the write lasts more than three probe intervals on any machine.
        const int rate = 4 << 20;
        LoopbackPrinter printer;
        printer.SetReadRate(rate, 64 << 10);
        const size_t size = LargestSendBuffer() + 2 * static_cast<size_t>(printer.ReceiveBuffer()) +
                            static_cast<size_t>(rate) * LoopbackPrinter::kSavedUpMs / 1000 + 2 * rate;
        const int id = OpenPrinterPort(printer);
        ASSERT_NE(id, 0);
        CPortListMng* manager = CPortListMng::GetInstance();
        // An idle connection is probed.
        ASSERT_TRUE(LoopbackPrinter::WaitFor([&] { return printer.ReceivedSize() > 0; }, 5000));
        const size_t before = printer.ReceivedSize();

        const Bytes data = Pattern(size);
        const int64_t start = testnet::NowMs();
        EXPECT_EQ(manager->Write(id, data.data(), static_cast<int>(data.size())),
                  static_cast<int>(data.size()));
        const int64_t took = testnet::NowMs() - start;
        ASSERT_GE(took, 3 * CPortNet::kProbeIntervalMs) << "the printer's pace did not hold the write";
        ASSERT_TRUE(LoopbackPrinter::WaitFor(
            [&] { return printer.ReceivedSize() >= before + data.size(); }, 20000));
        // Probes go on once the write is done.
        ASSERT_TRUE(LoopbackPrinter::WaitFor([&] { return printer.LastByte() == 0; }, 5000));

        const Bytes stream = printer.Received();
        EXPECT_EQ(stream.front(), 0);
        // No probe inside, nothing lost or sent twice: the bytes between the probes are the data.
        EXPECT_TRUE(WithoutOuterProbes(stream) == data);
    });
}

TEST_F(NetPortTest, Qn4portHandsBackWhatTheSocketTook) {
    InOwnNamespace([] {
        SetPortHost(EPortHost::Qn4port);
        LoopbackPrinter printer;
        printer.SetReadPace(1, 1000);  // takes hardly anything
        const int id = OpenPrinterPort(printer);
        ASSERT_NE(id, 0);
        CPortListMng* manager = CPortListMng::GetInstance();
        manager->SetOutputBufferSize(id, 1 << 20);
        const Bytes data = Pattern(8 << 20);
        const int written = manager->Write(id, data.data(), static_cast<int>(data.size()));
        EXPECT_GT(written, 0);
        EXPECT_LT(written, static_cast<int>(data.size()));
    });
}

TEST_F(NetPortTest, RefusedConnectFailsTheOpen) {
    InOwnNamespace([] {
        const int port = testnet::FreeLoopbackPort();
        std::string text = "127.0.0.1:" + std::to_string(port);
        CPortListMng* manager = CPortListMng::GetInstance();
        const int id =
            manager->Create(PORT_TYPE_WIFI, XStringW(std::u16string(text.begin(), text.end()).c_str()), 0);
        ASSERT_NE(id, 0);
        const int64_t start = testnet::NowMs();
        EXPECT_EQ(manager->OpenPort(id, 0), 0);
        EXPECT_LT(testnet::NowMs() - start, 1500);
    });
}

// --- Discovery and the port's close ----------------------------------------------------------

// A read pass on an open port whose printer has not answered the discovery starts the
// discovery; once the caller has closed the port, a read pass (one that runs between the
// close's end of the discovery and the end of the read thread) starts none.
TEST_F(NetPortTest, AReadPassOnAClosedPortStartsNoDiscovery) {
    std::string skipped;
    InOwnNamespace([&] {
        // A link for the discovery to broadcast on; its far end answers no query.
        discovery_test::PrinterSide side({{"qn0", "qn1", "10.79.0.1/24", {"10.79.0.2/24"}, true, {}}}, {});
        if (!side.Ready()) {
            skipped = "cannot make the printers' namespace and links here";
            return;
        }
        LoopbackPrinter printer;
        auto port = std::make_shared<CPortNet>();
        port->SetPortId(180);
        ASSERT_TRUE(port->CreateDeviceOption(XStringW(printer.Name().c_str()), PORT_TYPE_ETHERNET));
        port->SetUseReadThread(false);  // the test makes the read passes
        ASSERT_TRUE(port->OpenPort());
        unsigned char buffer[64];
        port->ReadPort(buffer, sizeof buffer);
        EXPECT_GT(CUdpSocket::OpenSocketCount(), 0) << "an open port's read pass starts the discovery";
        ASSERT_TRUE(LoopbackPrinter::WaitFor([&] { return side.Queries(48781) > 0; }, 3000));

        port->ClosePort();
        ASSERT_EQ(CUdpSocket::OpenSocketCount(), 0);
        const int queries = side.Queries(48781);
        port->ReadPort(buffer, sizeof buffer);
        EXPECT_EQ(CUdpSocket::OpenSocketCount(), 0) << "a closed port's read pass started the discovery";
        // The first query of a scan goes out at its start.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(side.Queries(48781), queries);

        // Opened again, it discovers again.
        ASSERT_TRUE(port->OpenPort());
        port->ReadPort(buffer, sizeof buffer);
        EXPECT_GT(CUdpSocket::OpenSocketCount(), 0);
        port->ClosePort();
        port.reset();
        EXPECT_EQ(CUdpSocket::OpenSocketCount(), 0);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// --- A write's wait for room and its bound ----------------------------------------------------

// A printer on 127.0.0.1 that reads only when the test tells it to, on the test's own thread,
// so the test alone decides when the port's socket gets room again. It holds little unread
// (a small receive buffer, set before the port connects).
class HeldPrinter {
public:
    HeldPrinter() : m_buffer(1 << 16) {
        m_listen = testnet::ListenOn(m_port);
        const int size = 64 << 10;
        if (m_listen >= 0) ::setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    ~HeldPrinter() {
        if (m_client >= 0) ::close(m_client);
        if (m_listen >= 0) ::close(m_listen);
    }
    HeldPrinter(const HeldPrinter&) = delete;
    HeldPrinter& operator=(const HeldPrinter&) = delete;

    std::u16string Name() const {
        const std::string text = "127.0.0.1:" + std::to_string(m_port);
        return std::u16string(text.begin(), text.end());
    }
    // Takes the connection the port's open made; false when there is none within a second.
    bool Accept() {
        pollfd pfd{m_listen, POLLIN, 0};
        if (m_listen < 0 || ::poll(&pfd, 1, 1000) != 1) return false;
        m_client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        return m_client >= 0;
    }
    // Reads all that reaches it until nothing more has come for a while: the port's socket has
    // then handed on everything it held, and has its room back. Bounded.
    void ReadEverythingSent() {
        const int64_t end = testnet::NowMs() + 5000;
        pollfd pfd{m_client, POLLIN, 0};
        while (m_client >= 0 && testnet::NowMs() < end && ::poll(&pfd, 1, kQuietMs) == 1) {
            const ssize_t n = ::recv(m_client, m_buffer.data(), m_buffer.size(), MSG_DONTWAIT);
            if (n > 0) {
                m_received.insert(m_received.end(), m_buffer.begin(), m_buffer.begin() + n);
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                return;  // the port closed or the connection failed
            }
        }
    }
    const Bytes& Received() const { return m_received; }
    // What the kernel gave the listener (and so the connection) for unread bytes.
    int ReceiveBuffer() const {
        int size = 0;
        socklen_t length = sizeof(size);
        ::getsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &size, &length);
        return size;
    }

private:
    static constexpr int kQuietMs = 100;
    int m_port = 0;
    int m_listen = -1;
    int m_client = -1;
    Bytes m_buffer;
    Bytes m_received;
};

// A writer starved of the processor: every reading of its write clock finds it stepMs later
// than the one before. A printer given to it reads everything sent to it while the writer is
// away, that is before the reading returns.
class StarvedWriterClock {
public:
    StarvedWriterClock(int stepMs, HeldPrinter* readsMeanwhile) : m_stepMs(stepMs), m_printer(readsMeanwhile) {
        CPortNet::SetWriteClockForTest([this] {
            ++m_reads;
            if (m_printer) m_printer->ReadEverythingSent();
            m_now += m_stepMs;
            return m_now;
        });
    }
    ~StarvedWriterClock() { CPortNet::SetWriteClockForTest({}); }
    StarvedWriterClock(const StarvedWriterClock&) = delete;
    StarvedWriterClock& operator=(const StarvedWriterClock&) = delete;
    int Reads() const { return m_reads; }

private:
    const int m_stepMs;
    HeldPrinter* const m_printer;
    int64_t m_now = 1000000;
    int m_reads = 0;
};

class NetPortWriteWaitTest : public NetPortTest {
protected:
    void TearDown() override {
        CPortNet::SetWriteClockForTest({});
        NetPortTest::TearDown();
    }
    // A port to the printer with no read thread (no pings, no probes): the test's thread, the
    // writer, is the only one that reads the write clock.
    static std::shared_ptr<CPortNet> OpenPort(HeldPrinter& printer, int id) {
        auto port = std::make_shared<CPortNet>();
        port->SetPortId(id);
        port->SetUseReadThread(false);
        if (!port->CreateDeviceOption(XStringW(printer.Name().c_str()), PORT_TYPE_ETHERNET)) return nullptr;
        if (!port->OpenPort()) return nullptr;
        if (!printer.Accept()) {
            port->ClosePort();
            return nullptr;
        }
        return port;
    }
    // More than the port's socket and the printer's can hold: the write must wait for room.
    static size_t MoreThanTheSocketsHold(const HeldPrinter& printer) {
        return LargestSendBuffer() + 2 * static_cast<size_t>(printer.ReceiveBuffer()) + (size_t{1} << 20);
    }
};

// The socket is full when the wait begins; the writer is woken only past the wait's bound (and
// the chunk's), and by then the printer has read everything. The wait's look finds the room
// and the write goes on, to its end.
TEST_F(NetPortWriteWaitTest, AWriterWokenPastTheBoundTakesTheRoomMadeMeanwhile) {
    InOwnNamespace([] {
        HeldPrinter printer;
        auto port = OpenPort(printer, 190);
        ASSERT_TRUE(port);
        const Bytes data = Pattern(MoreThanTheSocketsHold(printer));
        int written = 0;
        int reads = 0;
        {
            StarvedWriterClock clock(CPortNet::kWriteWaitMs + 500, &printer);
            written = port->WritePort(data.data(), static_cast<int>(data.size()), -1);
            reads = clock.Reads();
        }
        EXPECT_GT(reads, 1) << "the write never waited for room";
        EXPECT_EQ(written, static_cast<int>(data.size()));
        printer.ReadEverythingSent();
        EXPECT_TRUE(printer.Received() == data) << printer.Received().size() << " of " << data.size();
        port->ClosePort();
    });
}

// A printer that never reads: the write still ends at the bound, whether the writer looks
// every step until the clock passes it or is woken past it at once.
TEST_F(NetPortWriteWaitTest, AWriteToAPrinterThatNeverReadsEndsAtTheBound) {
    const struct {
        int id;
        int stepMs;
    } cases[] = {{191, CPortNet::kWriteWaitMs / 4}, {192, CPortNet::kWriteWaitMs + 500}};
    for (const auto& c : cases) {
        InOwnNamespace([&] {
            testfs::TempProgramFolder folder{"quillet-net-"};
            TraceAddChannel(c.id, TRACE_LEVEL_NORMAL, ("Net" + std::to_string(c.id)).c_str(), "");
            HeldPrinter printer;
            auto port = OpenPort(printer, c.id);
            ASSERT_TRUE(port) << c.stepMs;
            const Bytes data = Pattern(MoreThanTheSocketsHold(printer));
            {
                StarvedWriterClock clock(c.stepMs, nullptr);
                EXPECT_EQ(port->WritePort(data.data(), static_cast<int>(data.size()), -1), 0) << c.stepMs;
            }
            port->ClosePort();
            port.reset();
            EXPECT_EQ(CountInTrace(c.id, "waitfor timeout"), 1) << c.stepMs;
            TraceUnregister(c.id);
        });
    }
}

}  // namespace
