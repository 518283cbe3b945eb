/*
 * Checks the discovery reply parser on replies built in memory, then runs CZRKUdpScanner against
 * fake printers answering over veth links inside a network namespace of the test's own. OwnNetwork
 * builds those links and checks that the namespace holds only the test's interfaces. Each
 * namespaced test runs its body as a lambda through RunInOwnNetNamespace; a reason to skip leaves
 * the lambda in `skipped` and becomes GTEST_SKIP once the call returns. ResultsStopAtTheirLimit
 * needs no network: it feeds datagrams straight to the scanner through ZRKUdpScannerProbe. Checks
 * of CUdpSocket::OpenSocketCount after scans show that no socket stays registered.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DiscoveryNet.h"
#include "PortHost.h"
#include "PortListing.h"
#include "PortListingSourceImpl.h"
#include "TestNet.h"
#include "UdpSocket.h"
#include "ZRKUdpScanner.h"

// Calls HandleDatagram directly, so a test can put a datagram through the scanner's reply path as
// if a socket had received it, with no network or thread involved.
struct ZRKUdpScannerProbe {
    static void Hand(CZRKUdpScanner& scanner, const _UDP_DATAGRAM_& datagram) { scanner.HandleDatagram(datagram); }
};

using discovery_test::Addr;
using discovery_test::BuildReply;
using discovery_test::FakeReply;
using discovery_test::PrinterSide;

namespace {

// Copies each entry into a std::string so that a whole list compares with EXPECT_EQ against a
// vector; an empty list gives an empty vector.
std::vector<std::string> Texts(const XStringAList& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.GetCount(); ++i) out.push_back(list.GetAt(i).GetString());
    return out;
}

// Each case copies its bytes, parses them with a given sender address and interface index 3, and
// compares the outcome; only accepted records have their fields checked.
TEST(DiscoveryReplyParser, RepliesAreCheckedAndRead) {
    const uint32_t printer = Addr("10.77.0.2");
    FakeReply ethernet{1, "10.77.0.2", 5, 0x0102, false, "", true};
    FakeReply wifi{2, "10.77.0.2", 6, 0x0304, false, "", true};
    FakeReply wifiPlain = wifi;
    wifiPlain.extra = false;
    // Shorter copies probe the length limits of the ethernet kind: 30 bytes are still accepted but
    // leave fieldG at 0, while 20 bytes are kTooShort.
    const std::vector<uint8_t> eth31 = BuildReply(ethernet);  // 31 bytes: field g present
    const std::vector<uint8_t> eth30(eth31.begin(), eth31.begin() + 30);
    const std::vector<uint8_t> eth20(eth31.begin(), eth31.begin() + 20);
    const std::vector<uint8_t> wifi111 = BuildReply(wifi);
    // For the wifi kind, 110 bytes are accepted without the extra block, while 46 bytes are
    // kTooShort.
    const std::vector<uint8_t> wifi110(wifi111.begin(), wifi111.begin() + 110);
    std::vector<uint8_t> wifi111NoFlag = wifi111;
    // With byte 45 changed, the reply is still accepted but extra stays zero; fieldH[0] is later
    // compared with this same byte.
    wifi111NoFlag[45] = 0x7F;
    const std::vector<uint8_t> wifi46(wifi111.begin(), wifi111.begin() + 46);
    // Changing only the first four bytes to "SETC" still gives an accepted kind-1 record, so the
    // parser takes that header too.
    std::vector<uint8_t> setc = eth31;
    std::memcpy(setc.data(), "SETC", 4);
    // Both of these are rejected as kNotAReply rather than kTooShort, even the 2-byte one.
    const std::vector<uint8_t> garbage = {'I', 'M', 'I', 'X', 1, 2, 3};
    const std::vector<uint8_t> tiny = {'I', 'M'};

    const struct {
        const char* name;
        const std::vector<uint8_t>* bytes;
        uint32_t source;
        DiscoveryReply outcome;
        int kind;
        int fieldG;
        bool extra;
        int reconnect;
    } cases[] = {
        {"ethernet 31", &eth31, printer, DiscoveryReply::kAccepted, 1, 0x77, false, 0x0102},
        {"ethernet 30", &eth30, printer, DiscoveryReply::kAccepted, 1, 0, false, 0x0102},
        {"SETC 31", &setc, printer, DiscoveryReply::kAccepted, 1, 0x77, false, 0x0102},
        {"ethernet 20", &eth20, printer, DiscoveryReply::kTooShort, 0, 0, false, 0},
        {"wifi 111 flag", &wifi111, printer, DiscoveryReply::kAccepted, 2, 0x77, true, 0x0304},
        {"wifi 110", &wifi110, printer, DiscoveryReply::kAccepted, 2, 0x77, false, 0x0304},
        {"wifi 111 no flag", &wifi111NoFlag, printer, DiscoveryReply::kAccepted, 2, 0x77, false, 0x0304},
        {"wifi 46", &wifi46, printer, DiscoveryReply::kTooShort, 0, 0, false, 0},
        {"garbage", &garbage, printer, DiscoveryReply::kNotAReply, 0, 0, false, 0},
        {"two bytes", &tiny, printer, DiscoveryReply::kNotAReply, 0, 0, false, 0},
        {"other source", &eth31, Addr("10.77.0.66"), DiscoveryReply::kWrongSource, 1, 0x77, false, 0x0102},
    };
    for (const auto& c : cases) {
        _DISCOVERY_DEVICE_INFO_ record;
        // Copy into a buffer of exactly the datagram's size so a read past it shows under ASan.
        std::vector<uint8_t> exact(*c.bytes);
        // The 3 passed here is the interface index; it shows up in record.interfaceIndex and as
        // the last raw byte.
        EXPECT_EQ(ParseDiscoveryReply(exact.data(), static_cast<int>(exact.size()), c.source, 3, record),
                  c.outcome)
            << c.name;
        // Records from rejected replies are not inspected, since nothing is promised about their
        // contents.
        if (c.outcome != DiscoveryReply::kAccepted) continue;
        EXPECT_EQ(record.kind, c.kind) << c.name;
        EXPECT_EQ(record.fieldG, c.fieldG) << c.name;
        EXPECT_EQ(record.ReconnectValue(), c.reconnect) << c.name;
        EXPECT_EQ(record.interfaceIndex, 3) << c.name;
        EXPECT_EQ(std::string(MakeDiscoveryKey(record).GetString()),
                  c.kind == 1 ? "02:00:00:00:00:05^10.77.0.2" : "02:00:00:00:00:06^10.77.0.2")
            << c.name;
        EXPECT_EQ(record.fieldA[0], 0x10) << c.name;
        EXPECT_EQ(record.fieldF, 0x10 + 13) << c.name;
        EXPECT_EQ(record.extra[0], c.extra ? 0xA0 : 0) << c.name;
        EXPECT_EQ(record.extra[63], c.extra ? 0xAF : 0) << c.name;
        // For kind 1, rawLength 28 is the 26 bytes copied from offset 4, fieldG at index 26, and
        // the index 3 at index 27. For the wifi kind it is 94.
        EXPECT_EQ(record.rawLength, c.kind == 1 ? 28 : 94) << c.name;
        EXPECT_EQ(record.rawData[record.rawLength - 1], 3) << c.name;
        if (c.kind == 1) {
            EXPECT_EQ(0, std::memcmp(record.rawData, exact.data() + 4, 26)) << c.name;
            EXPECT_EQ(record.rawData[26], c.fieldG) << c.name;
            EXPECT_EQ(record.fieldH[0], 0) << c.name;
        } else {
            // For the wifi kind, raw data starts with 29 bytes from offset 18, and fieldH[0]
            // mirrors byte 45 of the reply.
            EXPECT_EQ(0, std::memcmp(record.rawData, exact.data() + 18, 29)) << c.name;
            EXPECT_EQ(record.fieldH[0], exact[45]) << c.name;
        }
    }
}

// The test's own network: one link 10.77.0.0/24 (and a second one 10.78.0.0/24 on request)
// to the printers' namespace. Skips when no namespace or veth pair can be made here, or when
// the namespace holds any interface the test did not make.
struct OwnNetwork {
    // Owns the printers' side of the links; it stays null when the test is not inside a private
    // namespace.
    std::unique_ptr<PrinterSide> printers;
    // Set only after all three checks pass; otherwise `why` holds the reason that the test reports
    // as its skip.
    bool usable = false;
    std::string why;

    OwnNetwork(std::vector<FakeReply> replies, bool twoLinks, bool nearBroadcast = true) {
        if (!testnet::InPrivateNetNamespace()) {
            why = "not inside a private network namespace";
            return;
        }
        std::vector<PrinterSide::Link> links = {
            {"qv0", "qv1", "10.77.0.1/24", {"10.77.0.2/24", "10.77.0.3/24"}, nearBroadcast, {}}};
        if (twoLinks) links.push_back({"qw0", "qw1", "10.78.0.1/24", {"10.78.0.2/24"}, true, {}});
        printers = std::make_unique<PrinterSide>(links, std::move(replies));
        if (!printers->Ready()) {
            why = "cannot make the printers' namespace and links here";
            return;
        }
        // The interface counts asserted later (1 or 2) hold only when nothing but lo and the
        // test's own ends is present.
        std::set<std::string> expected = {"lo", "qv0"};
        if (twoLinks) expected.insert("qw0");
        if (discovery_test::InterfaceNames() != expected) {
            why = "the namespace holds interfaces of another's making";
            return;
        }
        usable = true;
    }
};

// The body runs as a lambda, so a skip cannot end the test from inside it; this records the reason
// and returns, and the test turns it into GTEST_SKIP afterwards. It needs a `skipped` string in
// scope.
#define SKIP_UNLESS_USABLE(net) \
    if (!(net).usable) {        \
        skipped = (net).why;    \
        return;                 \
    }

TEST(Discovery, ScanHearsBroadcastAndUnicastRepliesAndDropsForgedOnes) {
    std::string skipped;
    const bool ran = discovery_test::RunInOwnNetNamespace([&] {
        OwnNetwork net({{1, "10.77.0.2", 0x21, 0x0001, false, "", true},
                        {2, "10.77.0.3", 0x22, 0x0000, true, "", true},
                        // Answers from 10.77.0.2 in the name of a printer that is not there.
                        {1, "10.77.0.2", 0x23, 0x0001, false, "10.77.0.9", true}},
                       false);
        SKIP_UNLESS_USABLE(net);
        CZRKUdpScanner scanner;
        // lo is not counted, which leaves qv0 as the only interface.
        ASSERT_EQ(scanner.GetInterfaceCount(), 1);
        const int64_t start = testnet::NowMs();
        EXPECT_EQ(scanner.Scan(DISCOVERY_KIND_ALL), 2);
        const int64_t elapsed = testnet::NowMs() - start;
        // 0.5 s after the first reply, well inside the 1.5 s wait.
        EXPECT_GE(elapsed, 450);
        // The bounds leave about 50 ms of slack below the 0.5 s settle time and stay below the
        // full 1.5 s wait, so the scan shows it ended early.
        EXPECT_LT(elapsed, 1300);
        EXPECT_EQ(Texts(scanner.GetIpAddressList(ETHERNET_PRINTER)), std::vector<std::string>{"10.77.0.2"});
        EXPECT_EQ(Texts(scanner.GetIpAddressList(WIFI_PRINTER)), std::vector<std::string>{"10.77.0.3"});
        EXPECT_EQ(scanner.GetIpAddressList(DISCOVERY_KIND_ALL).GetCount(), 2);
        // Both replies arrived on the only interface, so each result carries index 0.
        for (const _DISCOVERY_DEVICE_INFO_& r : scanner.GetResults()) {
            EXPECT_EQ(r.interfaceIndex, 0);
            if (r.kind == WIFI_PRINTER) {
                EXPECT_EQ(r.ReconnectValue(), 0);
                EXPECT_EQ(r.extra[0], 0xA0);
            }
        }
        // Scan has released every socket by the time it returns.
        EXPECT_EQ(CUdpSocket::OpenSocketCount(), 0);
    });
    if (!ran) GTEST_SKIP() << "cannot make a network namespace here";
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(Discovery, AnAddressAddedWithoutBroadcastAddressIsScannedThroughItsNetmask) {
    std::string skipped;
    const bool ran = discovery_test::RunInOwnNetNamespace([&] {
        OwnNetwork net({{1, "10.77.0.2", 0x21, 0x0001, false, "", true}}, false, false);
        SKIP_UNLESS_USABLE(net);
        CZRKUdpScanner scanner;
        ASSERT_EQ(scanner.GetInterfaceCount(), 1);
        EXPECT_EQ(scanner.Scan(ETHERNET_PRINTER), 1);
        EXPECT_EQ(Texts(scanner.GetIpAddressList(ETHERNET_PRINTER)), std::vector<std::string>{"10.77.0.2"});
        EXPECT_GE(net.printers->Queries(48781), 1);
    });
    if (!ran) GTEST_SKIP() << "cannot make a network namespace here";
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A receive thread held up in a delivery: the close of its socket waits only its bound, the
// thread keeps the socket until it ends, and then the socket is closed.
TEST(Discovery, ClosingASocketWhoseReceiverIsBusyWaitsOnlyItsBound) {
    std::string skipped;
    const bool ran = discovery_test::RunInOwnNetNamespace([&] {
        OwnNetwork net({{1, "10.77.0.2", 0x21, 0x0001, false, "", true}}, false);
        SKIP_UNLESS_USABLE(net);
        // These atomics are shared between the receive thread running the sink and the test
        // thread.
        std::atomic<bool> inDelivery{false};
        std::atomic<bool> release{false};
        std::atomic<bool> deliveryEnded{false};
        // The delivery ends when the test releases it (or, as a safety bound, after 60 s).
        auto sink = std::make_shared<CUdpReplySink>([&](const _UDP_DATAGRAM_&) {
            inDelivery = true;
            for (int i = 0; i < 6000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            deliveryEnded = true;
        });
        std::shared_ptr<CUdpSocket> socket = CUdpSocket::Acquire(Addr("10.77.0.1"), DISCOVERY_ETHERNET_LOCAL_PORT);
        ASSERT_TRUE(socket);
        socket->Attach(sink);
        ASSERT_TRUE(socket->Send("FIND", 4, Addr("10.77.0.1"), Addr("10.77.0.255"), DISCOVERY_ETHERNET_PEER_PORT));
        // Waits up to 300 × 10 ms (3 s) for the receive thread to enter the sink.
        for (int i = 0; i < 300 && !inDelivery; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(inDelivery);
        // The weak pointer expires only when the last owner, here the receive thread, lets the
        // socket go.
        std::weak_ptr<CUdpSocket> weak = socket;
        // Release returns while the sink still blocks, which the next check confirms.
        CUdpSocket::Release(socket);
        // The close gave up waiting while the delivery still runs: it did not wait for its end.
        EXPECT_FALSE(deliveryEnded);
        socket.reset();
        // With the test's share dropped and the registry already empty, only the blocked thread
        // keeps the object alive.
        EXPECT_FALSE(weak.expired());  // the busy thread holds it
        EXPECT_EQ(CUdpSocket::OpenSocketCount(), 0);
        // Freeing the sink lets the thread end and drop its share; the socket should then expire
        // within 3 s.
        release = true;
        for (int i = 0; i < 300 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(weak.expired());
    });
    if (!ran) GTEST_SKIP() << "cannot make a network namespace here";
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A receiver that closes its socket from within its own delivery (a scanner stopped from its
// callback): the datagrams already waiting reach it no more, and the receive thread ends and
// lets the socket go.
TEST(Discovery, ASocketClosedFromItsOwnReceiverDeliversNoMoreAndItsThreadEnds) {
    std::string skipped;
    const bool ran = discovery_test::RunInOwnNetNamespace([&] {
        // Only loopback is needed here, so the test brings lo up itself and waits until it runs.
        if (!testnet::InPrivateNetNamespace() || !testnet::RunIp("link set lo up") ||
            !discovery_test::WaitRunning({"lo"})) {
            skipped = "cannot bring up loopback in a namespace of the test's own";
            return;
        }
        constexpr int kPort = 48790;
        constexpr int kLater = 4;  // datagrams waiting behind the first when the receiver closes
        // Shared with the receiver: a receive thread that outlived the test must not reach
        // into its frame.
        struct Seen {
            std::atomic<int> calls{0};
            std::atomic<bool> laterSent{false};
            std::weak_ptr<CUdpSocket> socket;
        };
        auto seen = std::make_shared<Seen>();
        auto sink = std::make_shared<CUdpReplySink>([seen](const _UDP_DATAGRAM_&) {
            // fetch_add returns the old count, so only the first call goes on. Later calls only
            // count, which means any calls above 1 show that a queued datagram was delivered.
            if (seen->calls.fetch_add(1) != 0) return;
            // The later datagrams wait in the socket before it is closed (bounded).
            for (int i = 0; i < 1000 && !seen->laterSent; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // lock() is empty once the socket object is gone; otherwise this releases the socket
            // from inside its own delivery.
            if (std::shared_ptr<CUdpSocket> socket = seen->socket.lock()) CUdpSocket::Release(socket);
        });
        std::shared_ptr<CUdpSocket> socket = CUdpSocket::Acquire(Addr("127.0.0.1"), kPort);
        ASSERT_TRUE(socket);
        socket->Attach(sink);
        seen->socket = socket;
        std::weak_ptr<CUdpSocket> weak = socket;
        // From here the socket lives only through the registry's share and the receive thread's,
        // so `weak` expires only when both are gone.
        socket.reset();  // the registry's share and the thread's are left

        // A plain socket is used to send, so it never counts in CUdpSocket::OpenSocketCount.
        const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sender, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = Addr("127.0.0.1");
        to.sin_port = htons(static_cast<uint16_t>(kPort));
        // Returns true only when sendto sent the whole text.
        auto send = [&](const char* text) {
            return ::sendto(sender, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
                   static_cast<ssize_t>(std::strlen(text));
        };
        ASSERT_TRUE(send("first"));
        for (int i = 0; i < 1000 && seen->calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(seen->calls, 1);
        // These are queued while the first delivery is still blocked in the sink.
        for (int i = 0; i < kLater; ++i) EXPECT_TRUE(send("later")) << i;
        seen->laterSent = true;

        // The thread's share is the last: it goes once the thread has ended.
        for (int i = 0; i < 1000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(weak.expired()) << "the receive thread still runs";
        // The count stays 1: none of the queued datagrams were delivered after the release.
        EXPECT_EQ(seen->calls, 1);
        EXPECT_EQ(CUdpSocket::OpenSocketCount(), 0);
        ::close(sender);
    });
    if (!ran) GTEST_SKIP() << "cannot make a network namespace here";
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// One device with two addresses: a reply is told apart by the broadcast domain its sender
// lies in, and carries the index of the address on that network.
TEST(Discovery, ADeviceWithTwoAddressesTellsTheirRepliesApart) {
    std::string skipped;
    const bool ran = discovery_test::RunInOwnNetNamespace([&] {
        if (!testnet::InPrivateNetNamespace()) {
            skipped = "not inside a private network namespace";
            return;
        }
        PrinterSide printers({{"qv0", "qv1", "10.77.0.1/24", {"10.77.0.2/24", "10.78.0.2/24"}, true, {"10.78.0.1/24"}}},
                             {{1, "10.78.0.2", 0x31, 0x0001, false, "", true}});
        if (!printers.Ready()) {
            skipped = "cannot make the printers' namespace and links here";
            return;
        }
        CZRKUdpScanner scanner;
        ASSERT_EQ(scanner.GetInterfaceCount(), 2);
        EXPECT_EQ(scanner.Scan(ETHERNET_PRINTER), 1);
        const auto results = scanner.GetResults();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(DiscoveryAddressText(results[0]), XStringA("10.78.0.2"));
        // The interface list's order is the system's: find the entry of 10.78.0.1.
        _LOCAL_INTERFACE_INFO_* list[2] = {};
        ASSERT_EQ(CNetHelper::GetNetworkInterfaceList(list, 2), 2);
        const int expected = list[0]->address == Addr("10.78.0.1") ? 0 : 1;
        EXPECT_EQ(list[expected]->address, Addr("10.78.0.1"));
        delete list[0];
        delete list[1];
        EXPECT_EQ(results[0].interfaceIndex, expected);
    });
    if (!ran) GTEST_SKIP() << "cannot make a network namespace here";
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A flood of answers keeps the first DISCOVERY_MAX_RESULTS printers and drops the rest, the
// one just past the limit included; a repeat of a kept printer adds nothing.
TEST(Discovery, ResultsStopAtTheirLimit) {
    // No network is needed: each reply is handed to the scanner with its own address as the
    // sender, so none is rejected as wrong source.
    CZRKUdpScanner scanner;
    const auto hand = [&](int n) {
        const std::string address = "10.78." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
        const std::vector<uint8_t> reply = BuildReply(FakeReply{1, address, 5, 1, false, "", true});
        const _UDP_DATAGRAM_ datagram{reply.data(), static_cast<int>(reply.size()), Addr(address.c_str()),
                                      0, 0, "none"};
        ZRKUdpScannerProbe::Hand(scanner, datagram);
        return static_cast<int>(scanner.GetResults().size());
    };
    // Fills the results up to one below the limit.
    for (int n = 0; n < DISCOVERY_MAX_RESULTS - 1; ++n) hand(n);
    EXPECT_EQ(hand(DISCOVERY_MAX_RESULTS - 1), DISCOVERY_MAX_RESULTS);
    // A repeat of the first printer leaves the count unchanged.
    EXPECT_EQ(hand(0), DISCOVERY_MAX_RESULTS);
    // Both the printer just past the limit and the one after it are dropped.
    EXPECT_EQ(hand(DISCOVERY_MAX_RESULTS), DISCOVERY_MAX_RESULTS);
    EXPECT_EQ(hand(DISCOVERY_MAX_RESULTS + 1), DISCOVERY_MAX_RESULTS);
    const auto results = scanner.GetResults();
    ASSERT_EQ(static_cast<int>(results.size()), DISCOVERY_MAX_RESULTS);
    EXPECT_EQ(std::string(DiscoveryAddressText(results.back()).GetString()), "10.78.1.6");
}

TEST(Discovery, ScanWithoutPrintersWaitsItsTimeAndFindsNothing) {
    std::string skipped;
    const bool ran = discovery_test::RunInOwnNetNamespace([&] {
        OwnNetwork net({}, false);
        SKIP_UNLESS_USABLE(net);
        CZRKUdpScanner scanner;
        const int64_t start = testnet::NowMs();
        // With no replies, Scan waits its whole time, which the 1450 to 2500 ms bounds check.
        EXPECT_EQ(scanner.Scan(ETHERNET_PRINTER), 0);
        const int64_t elapsed = testnet::NowMs() - start;
        EXPECT_GE(elapsed, 1450);
        EXPECT_LT(elapsed, 2500);
        // Three queries, one per round, reached the far side over the single interface.
        EXPECT_EQ(net.printers->Queries(48781), 3);
        EXPECT_EQ(net.printers->Queries(3337), 0);  // only the kinds asked for
    });
    if (!ran) GTEST_SKIP() << "cannot make a network namespace here";
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(Discovery, TwoInterfacesGetEveryQueryThreeTimes) {
    std::string skipped;
    const bool ran = discovery_test::RunInOwnNetNamespace([&] {
        OwnNetwork net({{1, "10.78.0.2", 0x31, 1, false, "", true}}, true);
        SKIP_UNLESS_USABLE(net);
        CZRKUdpScanner scanner;
        ASSERT_EQ(scanner.GetInterfaceCount(), 2);
        EXPECT_EQ(scanner.Scan(DISCOVERY_KIND_ALL), 1);
        // 3 rounds x 2 interfaces x 2 kinds.
        const int64_t end = testnet::NowMs() + 1000;
        // The far side's counts may still lag when Scan returns, so the test waits up to 1 s for
        // all 12 to arrive.
        while (net.printers->Queries(48781) + net.printers->Queries(3337) < 12 && testnet::NowMs() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(net.printers->Queries(48781), 6);
        EXPECT_EQ(net.printers->Queries(3337), 6);
        const auto results = scanner.GetResults();
        ASSERT_EQ(results.size(), 1u);
        // The printer sits on qw0, the second interface in the scanner's list.
        EXPECT_EQ(results[0].interfaceIndex, 1);  // heard on the second link
        // Listed once although it answered all three rounds.
        EXPECT_EQ(Texts(scanner.GetIpAddressList()), std::vector<std::string>{"10.78.0.2"});
    });
    if (!ran) GTEST_SKIP() << "cannot make a network namespace here";
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(Discovery, ScannersRunningTogetherShareTheSocketsAndAllHearEveryReply) {
    std::string skipped;
    const bool ran = discovery_test::RunInOwnNetNamespace([&] {
        OwnNetwork net(
            {{1, "10.77.0.2", 0x41, 7, false, "", true}, {2, "10.77.0.3", 0x42, 0, false, "", true}}, false);
        SKIP_UNLESS_USABLE(net);
        // The callback runs on a receive thread, so `seen` and `reconnect` are read and written
        // only under `lock`.
        struct Port {
            std::string address;
            CZRKUdpScanner scanner;
            std::mutex lock;
            std::vector<std::string> seen;
            int reconnect = -1;
        };
        Port first, second;
        first.address = "10.77.0.2";
        second.address = "10.77.0.3";
        for (Port* port : {&first, &second}) {
            // As a network port does: stop from inside the callback once its own printer answered.
            port->scanner.StartScan([port](const _DISCOVERY_DEVICE_INFO_& r) {
                std::lock_guard<std::mutex> guard(port->lock);
                port->seen.push_back(DiscoveryAddressText(r).GetString());
                if (port->address == DiscoveryAddressText(r).GetString() && port->reconnect == -1) {
                    port->reconnect = r.ReconnectValue();
                    port->scanner.StopScan();
                }
            });
        }
        CZRKUdpScanner listing;
        // This one-shot scan runs while both continuous scans hold the same ports, and it still
        // hears both printers.
        EXPECT_EQ(listing.Scan(DISCOVERY_KIND_ALL), 2);
        const int64_t end = testnet::NowMs() + 3000;
        // Waits up to 3 s for both scanners to stop from inside their callbacks.
        while ((first.scanner.IsScanning() || second.scanner.IsScanning()) && testnet::NowMs() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (Port* port : {&first, &second}) {
            EXPECT_FALSE(port->scanner.IsScanning()) << port->address;
            std::lock_guard<std::mutex> guard(port->lock);
            EXPECT_EQ(port->reconnect, port == &first ? 7 : 0);
            // Each printer reached each callback at most once.
            std::set<std::string> unique(port->seen.begin(), port->seen.end());
            EXPECT_EQ(unique.size(), port->seen.size()) << port->address;
        }
        // A second StopScan after the stop from the callback is allowed, and afterwards no socket
        // stays registered.
        first.scanner.StopScan();
        second.scanner.StopScan();
        EXPECT_EQ(CUdpSocket::OpenSocketCount(), 0);
    });
    if (!ran) GTEST_SKIP() << "cannot make a network namespace here";
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(Discovery, ATakenPortSilencesOnlyItsKind) {
    std::string skipped;
    const bool ran = discovery_test::RunInOwnNetNamespace([&] {
        OwnNetwork net(
            {{1, "10.77.0.2", 0x51, 1, false, "", true}, {2, "10.77.0.3", 0x52, 1, false, "", true}}, false);
        SKIP_UNLESS_USABLE(net);
        // Another program holds UDP port 9000 without sharing it.
        int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(DISCOVERY_WIFI_LOCAL_PORT);
        ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        CZRKUdpScanner scanner;
        // Only the wifi kind fails: the ethernet printer is still found, so Scan counts 1.
        EXPECT_EQ(scanner.Scan(DISCOVERY_KIND_ALL), 1);
        EXPECT_EQ(Texts(scanner.GetIpAddressList()), std::vector<std::string>{"10.77.0.2"});
        ::close(holder);
    });
    if (!ran) GTEST_SKIP() << "cannot make a network namespace here";
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(Discovery, ListingScansOneKindForQuilletAndBothForQn4port) {
    std::string skipped;
    const bool ran = discovery_test::RunInOwnNetNamespace([&] {
        OwnNetwork net(
            {{1, "10.77.0.2", 0x61, 1, false, "", true}, {2, "10.77.0.3", 0x62, 1, true, "", true}}, false);
        SKIP_UNLESS_USABLE(net);
        CPortListingSourceImpl source;
        // Under Quillet, a wifi request sends no queries of the other kind, as the zero count for
        // 48781 shows.
        SetPortHost(EPortHost::Quillet);
        EXPECT_EQ(Texts(source.ScanNetworkPrinters(NETWORK_DISCOVERY_WIFI)),
                  std::vector<std::string>{"10.77.0.3"});
        EXPECT_EQ(net.printers->Queries(48781), 0);
        SetPortHost(EPortHost::Qn4port);
        // Under Qn4port, the ethernet request lists both printers, so it scans both kinds.
        EXPECT_EQ(source.ScanNetworkPrinters(NETWORK_DISCOVERY_ETHERNET).GetCount(), 2);
        // SetPortHost takes no object, so its setting reaches beyond `source`; putting it back to
        // Quillet keeps later code from seeing Qn4port.
        SetPortHost(EPortHost::Quillet);
    });
    if (!ran) GTEST_SKIP() << "cannot make a network namespace here";
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A continuous scan whose sending thread cannot start is no scan: it is not marked scanning,
// holds no socket and calls no callback, and the next start works.
TEST(Discovery, AScanWhoseSenderCannotStartIsNotScanning) {
    std::string skipped;
    const bool ran = discovery_test::RunInOwnNetNamespace([&] {
        OwnNetwork net({{1, "10.77.0.2", 0x71, 1, false, "", true}}, false);
        SKIP_UNLESS_USABLE(net);
        CZRKUdpScanner scanner;
        ASSERT_EQ(scanner.GetInterfaceCount(), 1);
        std::atomic<int> calls{0};
        // The static switch is on only for this one StartScan and is cleared before the next one.
        CZRKUdpScanner::SetSenderStartFailsForTest(true);
        scanner.StartScan([&](const _DISCOVERY_DEVICE_INFO_&) { ++calls; });
        CZRKUdpScanner::SetSenderStartFailsForTest(false);
        // The failed start leaves the scanner not scanning, with no socket registered.
        EXPECT_FALSE(scanner.IsScanning());
        EXPECT_EQ(CUdpSocket::OpenSocketCount(), 0);

        // The second start works; by the time the callback has run, it has run exactly once,
        // although the scan keeps querying.
        scanner.StartScan([&](const _DISCOVERY_DEVICE_INFO_&) { ++calls; });
        EXPECT_TRUE(scanner.IsScanning());
        const int64_t end = testnet::NowMs() + 3000;
        while (calls == 0 && testnet::NowMs() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(calls, 1);
        // After StopScan, the scanner is idle and no socket stays registered.
        scanner.StopScan();
        EXPECT_FALSE(scanner.IsScanning());
        EXPECT_EQ(CUdpSocket::OpenSocketCount(), 0);
    });
    if (!ran) GTEST_SKIP() << "cannot make a network namespace here";
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
