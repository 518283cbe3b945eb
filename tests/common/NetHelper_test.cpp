/*
 * Tests the network helper's dotted-quad check, its interface listing, name resolution, and the
 * lookup of which process owns a listening port. The interface tests feed scripted raw interface
 * records through SetInterfaceSourceForTest, and the fixture's TearDown clears that source after
 * each test. One interface test reads real interfaces inside a private network namespace, run on a
 * thread of its own. Resolution tests resolve only localhost, or a name under .invalid from inside
 * a private namespace, so no query leaves the machine. Listener tests open real sockets on
 * kernel-chosen ports, fork a child that holds one, and redirect the owner lookup to a fixture
 * /proc tree.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ListenerOwner.h"
#include "NetHelper.h"
#include "TempFolder.h"
#include "TestNet.h"
#include "WinHelper.h"

namespace {

// Builds the string with the explicit length, so embedded NUL bytes are kept rather than cutting
// the text short.
std::string Text(const XStringA& s) { return std::string(s.GetString(), s.GetLength()); }

// Gives the address in network byte order, which is the form the interface records store and the
// expectations compare against.
uint32_t Addr(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

TEST(NetHelperIsIpAddress, DottedQuadsOnly) {
    // Three-digit parts with leading zeros pass, but a four-digit part fails, so each part is held
    // to at most three digits and a value of 255.
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"10.0.0.1", true},        {"0.0.0.0", true},
        {"255.255.255.255", true}, {"192.168.000.001", true},
        {"192.168.0.300", false},  {"10.0.1", false},
        {"-1.2.3.4", false},       {"1..2.3.4", false},
        {"1.2.3.4.", false},       {".1.2.3.4", false},
        {"1.2.3.4.5", false},      {"a.b.c.d", false},
        {"1.2.3.4a", false},       {"1.2.3.0004", false},
        {"1.2.3. 4", false},       {"", false},
        {"256.1.1.1", false},      {"printer.local", false},
    };
    for (const auto& c : cases) EXPECT_EQ(CNetHelper::IsIpAddress(c.text), c.ok) << c.text;
    XStringA inner;
    // The nine bytes hold a valid address, then a NUL, then 'x'. A check that stopped at the NUL
    // would accept it, so false shows that the whole stored length is examined.
    inner.AppendBytes("1.2.3.4\0x", 9);
    EXPECT_FALSE(CNetHelper::IsIpAddress(inner));
}

class InterfaceListTest : public ::testing::Test {
protected:
    // Restores the real interface source after every test, so a scripted source cannot leak into
    // later tests or into the namespace test.
    void TearDown() override { CNetHelper::SetInterfaceSourceForTest({}); }
};

TEST_F(InterfaceListTest, OnlyUpBroadcastInterfacesWithARealAddress) {
    const uint32_t upBroadcast = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;
    const std::vector<CNetHelper::RawInterface> raw = {
        {IFF_UP | IFF_LOOPBACK | IFF_RUNNING, Addr("127.0.0.1"), 0, 0},
        {upBroadcast, Addr("192.168.1.10"), Addr("192.168.1.255"), 0},
        {IFF_UP | IFF_POINTOPOINT | IFF_RUNNING, Addr("10.8.0.2"), 0, 0},  // cannot broadcast
        {IFF_BROADCAST, Addr("10.1.0.5"), Addr("10.1.0.255"), 0},          // down
        {upBroadcast, Addr("0.0.0.0"), Addr("255.255.255.255"), 0},
        {upBroadcast, Addr("127.0.0.1"), Addr("127.255.255.255"), 0},
        {upBroadcast, Addr("127.0.0.2"), Addr("127.255.255.255"), 0},  // only 127.0.0.1 is dropped
        {upBroadcast, Addr("172.16.4.1"), Addr("172.16.255.255"), 0},
    };
    CNetHelper::SetInterfaceSourceForTest([raw](std::vector<CNetHelper::RawInterface>& out) {
        out = raw;
        return true;
    });
    // A null array with size zero only counts the records that pass.
    ASSERT_EQ(CNetHelper::GetNetworkInterfaceList(nullptr, 0), 3);

    // Each stored entry is a new heap object that the caller owns and must delete.
    _LOCAL_INTERFACE_INFO_* list[3] = {};
    ASSERT_EQ(CNetHelper::GetNetworkInterfaceList(list, 3), 3);
    EXPECT_EQ(list[0]->address, Addr("192.168.1.10"));
    EXPECT_EQ(list[0]->broadcast, Addr("192.168.1.255"));
    EXPECT_EQ(list[0]->flags, upBroadcast);
    EXPECT_EQ(list[1]->address, Addr("127.0.0.2"));
    EXPECT_EQ(list[2]->address, Addr("172.16.4.1"));
    for (auto* p : list) delete p;

    // An array sized for fewer interfaces than there are now is never overrun.
    _LOCAL_INTERFACE_INFO_* one[2] = {nullptr, nullptr};
    // With room for one entry, exactly one is stored and the return value is the number stored
    // (1), not the three available. one[1] stays null.
    EXPECT_EQ(CNetHelper::GetNetworkInterfaceList(one, 1), 1);
    EXPECT_NE(one[0], nullptr);
    EXPECT_EQ(one[1], nullptr);
    delete one[0];

    // A source that fails gives an empty list rather than an error code.
    CNetHelper::SetInterfaceSourceForTest([](std::vector<CNetHelper::RawInterface>&) { return false; });
    EXPECT_EQ(CNetHelper::GetNetworkInterfaceList(nullptr, 0), 0);
}

TEST_F(InterfaceListTest, BroadcastAddressMissingOrOwnComesFromTheNetmask) {
    const uint32_t up = IFF_UP | IFF_BROADCAST | IFF_RUNNING;
    const struct {
        const char* address;
        const char* broadcast;  // as reported; "0.0.0.0" for none
        const char* netmask;
        const char* taken;      // the broadcast address used; nullptr: left out
    } cases[] = {
        {"10.9.0.1", "10.9.0.1", "255.255.255.0", "10.9.0.255"},  // added without "brd"
        {"10.9.0.1", "0.0.0.0", "255.255.255.0", "10.9.0.255"},
        {"172.20.3.4", "172.20.3.4", "255.255.240.0", "172.20.15.255"},
        {"192.168.5.7", "192.168.5.127", "255.255.255.0", "192.168.5.127"},  // given: kept
        {"10.9.0.7", "10.9.0.7", "255.255.255.255", nullptr},                // a /32
        {"10.9.0.5", "10.9.0.5", "255.255.255.254", nullptr},                // the odd end of a /31
        {"10.9.0.4", "10.9.0.4", "255.255.255.254", "10.9.0.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " " + c.netmask);
        const std::vector<CNetHelper::RawInterface> raw = {{up, Addr(c.address), Addr(c.broadcast), Addr(c.netmask)}};
        CNetHelper::SetInterfaceSourceForTest([raw](std::vector<CNetHelper::RawInterface>& out) {
            out = raw;
            return true;
        });
        _LOCAL_INTERFACE_INFO_* list[1] = {};
        const int count = CNetHelper::GetNetworkInterfaceList(list, 1);
        // Cases that are left out count 0, so list[0] is neither read nor deleted.
        ASSERT_EQ(count, c.taken ? 1 : 0);
        if (!c.taken) continue;
        EXPECT_EQ(list[0]->address, Addr(c.address));
        EXPECT_EQ(list[0]->broadcast, Addr(c.taken));
        delete list[0];
    }
}

// Runs `body` on a thread of its own inside a network namespace made for it, so interfaces
// it adds are seen by no other test. False when no namespace can be made here.
bool RunInOwnNetNamespace(const std::function<void()>& body) {
    bool made = false;
    std::thread worker([&] {
        // unshare with CLONE_NEWNET moves only the calling thread into the new namespace, so the
        // test's main thread and every other thread keep the host's interfaces.
        if (unshare(CLONE_NEWNET) != 0) return;
        // made is set only once the namespace exists. The caller reads it after join, which orders
        // the write before the read.
        made = true;
        body();
    });
    worker.join();
    return made;
}

TEST_F(InterfaceListTest, SystemInterfacesOfTheMachine) {
    int loopbackOnly = -1;
    int before = -1;
    int count = -1;
    bool added = false;
    std::vector<_LOCAL_INTERFACE_INFO_> seen;
    // Results are carried out by reference and checked only after the worker has joined, so the
    // skips and assertions run on the test's own thread.
    const bool ran = RunInOwnNetNamespace([&] {
        testnet::RunIp("link set lo up");
        // lo is up, but it is loopback with no broadcast flag, so the list is expected to be
        // empty.
        loopbackOnly = CNetHelper::GetNetworkInterfaceList(nullptr, 0);
        if (!testnet::RunIp("link add h3veth0 type veth peer name h3veth1")) return;
        added = true;
        // The new veth pair is down and has no address, so it still adds nothing.
        before = CNetHelper::GetNetworkInterfaceList(nullptr, 0);
        testnet::RunIp("addr add 198.51.100.7/24 brd + dev h3veth0");
        testnet::RunIp("link set h3veth0 up");
        testnet::RunIp("link set h3veth1 up");  // up but without an address
        count = CNetHelper::GetNetworkInterfaceList(nullptr, 0);
        // The array is sized from the count just taken; a negative count gives an empty array.
        std::vector<_LOCAL_INTERFACE_INFO_*> list(static_cast<size_t>(count > 0 ? count : 0));
        const int stored = CNetHelper::GetNetworkInterfaceList(list.data(), count);
        for (int i = 0; i < stored; ++i) {
            // Entries are copied out and freed inside the worker, so the checks below need no heap
            // entries.
            seen.push_back(*list[static_cast<size_t>(i)]);
            delete list[static_cast<size_t>(i)];
        }
    });
    if (!ran) GTEST_SKIP() << "cannot make a network namespace here";
    EXPECT_EQ(loopbackOnly, 0);
    if (!added) GTEST_SKIP() << "cannot add a veth pair here";
    EXPECT_EQ(before, 0);
    // Only h3veth0 qualifies: h3veth1 is up but has no address, and lo is loopback.
    ASSERT_EQ(count, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].address, Addr("198.51.100.7"));
    EXPECT_EQ(seen[0].broadcast, Addr("198.51.100.255"));
    EXPECT_NE(seen[0].flags & IFF_UP, 0u);
    EXPECT_NE(seen[0].flags & IFF_BROADCAST, 0u);
}

TEST(NetHelperAddress, AddressToConnectTo) {
    char* allocated = nullptr;
    // With a buffer length of zero, the helper allocates an array that the caller frees with
    // delete[], holding the terminated address. It returns the address length, 8 here.
    EXPECT_EQ(CNetHelper::GetIpAddress("10.0.0.5", &allocated, 0), 8);
    ASSERT_NE(allocated, nullptr);
    EXPECT_STREQ(allocated, "10.0.0.5");
    delete[] allocated;

    char small[6] = {'#', '#', '#', '#', '#', '#'};
    char* p = small;
    // With a caller buffer of length 4, exactly four characters are copied and no terminator is
    // written, so the fifth and sixth bytes keep their '#'.
    CNetHelper::GetIpAddress("10.0.0.5", &p, 4);
    EXPECT_EQ(std::string(small, 6), "10.0##");

    // localhost comes from the hosts file: no query leaves the machine.
    const XStringAList addresses = CNetHelper::GetIpAddressByName("localhost");
    ASSERT_GE(addresses.GetCount(), 1);
    for (int i = 0; i < addresses.GetCount(); ++i) {
        EXPECT_TRUE(CNetHelper::IsIpAddress(addresses.GetAt(i))) << Text(addresses.GetAt(i));
    }
    char* resolved = nullptr;
    EXPECT_GT(CNetHelper::GetIpAddress("localhost", &resolved, 0), 0);
    ASSERT_NE(resolved, nullptr);
    // GetIpAddress with a name gives the first address that GetIpAddressByName returns.
    EXPECT_EQ(std::string(resolved), Text(addresses.GetAt(0)));
    delete[] resolved;

    // An empty name resolves to nothing, and the output pointer stays null.
    EXPECT_EQ(CNetHelper::GetIpAddressByName("").GetCount(), 0);
    char* none = nullptr;
    EXPECT_EQ(CNetHelper::GetIpAddress("", &none, 0), 0);
    EXPECT_EQ(none, nullptr);
}

TEST(NetHelperAddress, UnresolvableNameGivesNothing) {
    // The resolver may send a query: from a namespace of our own it cannot leave the machine.
    int count = -1;
    int copied = -1;
    char* none = nullptr;
    const bool ran = RunInOwnNetNamespace([&] {
        // Both results are captured inside the namespace and checked only after the worker joins.
        count = CNetHelper::GetIpAddressByName("no-such-printer.invalid").GetCount();
        copied = CNetHelper::GetIpAddress("no-such-printer.invalid", &none, 0);
    });
    if (!ran) GTEST_SKIP() << "cannot make a network namespace here";
    EXPECT_EQ(count, 0);
    EXPECT_EQ(copied, 0);
    EXPECT_EQ(none, nullptr);
}

// A listening socket on port 0 of the given address; returns the fd and the port.
int Listen(int family, const char* address, int& port, bool closeOnExec = true) {
    // When closeOnExec is false the socket stays open across exec, which the child-program test
    // relies on.
    const int fd = socket(family, SOCK_STREAM | (closeOnExec ? SOCK_CLOEXEC : 0), 0);
    if (fd < 0) return -1;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, address, &in->sin_addr);
        length = sizeof(*in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, address, &in6->sin6_addr);
        length = sizeof(*in6);
    }
    // If bind or listen fails, the socket is closed and -1 is returned, with port left as it was
    // passed.
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    // The socket was bound to port 0, so the kernel chose a free port, which is read back here.
    socklen_t got = sizeof(storage);
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &got);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return fd;
}

TEST(ListenPortOwner, FindsOurOwnListenersOnIpv4AndIpv6) {
    // The owner name is compared with this process's own name as GetProcessName reports it.
    const std::string self = Text(CWinHelper::GetProcessName(getpid()));
    ASSERT_FALSE(self.empty());
    const struct {
        int family;
        const char* address;
    } cases[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}, {AF_INET6, "::"}};
    for (const auto& c : cases) {
        int port = 0;
        const int fd = Listen(c.family, c.address, port);
        if (fd < 0) {
            // ADD_FAILURE is used instead of ASSERT so the remaining families still run when one
            // cannot be opened.
            ADD_FAILURE() << "cannot listen on " << c.address << " (no IPv6 on loopback?)";
            continue;
        }
        XStringA owner;
        EXPECT_TRUE(CListenerOwner::GetListenPortOwner(port, owner)) << c.address;
        EXPECT_EQ(Text(owner), self) << c.address;
        EXPECT_TRUE(CListenerOwner::IsListenPortUsed(port)) << c.address;
        close(fd);
        // Once the only listener is closed, the port no longer counts, with no delay allowed for.
        EXPECT_FALSE(CListenerOwner::IsListenPortUsed(port)) << c.address;
    }
}

TEST(ListenPortOwner, SocketsThatDoNotListenDoNotCount) {
    int port = 0;
    const int listener = Listen(AF_INET, "127.0.0.1", port);
    ASSERT_GE(listener, 0);
    // A client connected to the listener holds its own local port, which nothing listens on.
    const int client = testnet::ConnectLoopback(port);
    ASSERT_GE(client, 0);
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
    // The client's local port belongs to a connected socket, and only sockets in the listening
    // state count.
    EXPECT_FALSE(CListenerOwner::IsListenPortUsed(ntohs(local.sin_port)));
    close(client);
    close(listener);

    // Bound but not listening.
    const int bound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    length = sizeof(addr);
    getsockname(bound, reinterpret_cast<sockaddr*>(&addr), &length);
    EXPECT_FALSE(CListenerOwner::IsListenPortUsed(ntohs(addr.sin_port)));
    close(bound);

    XStringA owner("stale");
    // Port 0 finds nothing and clears the earlier owner text to empty.
    EXPECT_FALSE(CListenerOwner::GetListenPortOwner(0, owner));
    EXPECT_EQ(Text(owner), "");
    // 70000 is beyond the 16-bit port range and finds nothing.
    EXPECT_FALSE(CListenerOwner::GetListenPortOwner(70000, owner));
}

TEST(ListenPortOwner, NamesTheOtherProgramThatHoldsThePort) {
    int port = 0;
    // Not close-on-exec: the child program inherits the listening socket.
    const int fd = Listen(AF_INET, "127.0.0.1", port, false);
    ASSERT_GE(fd, 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // exec replaces the child with sleep, which inherits the listener. _exit(127) runs only if
        // exec fails, and it skips the exit handlers copied from the test process.
        execl("/bin/sleep", "sleep", "10", static_cast<char*>(nullptr));
        _exit(127);
    }
    // After the parent closes its copy, the child is the only holder, so the owner found must be
    // the child.
    close(fd);
    // Wait (bounded) until the child runs the other program.
    std::string name;
    // Polls up to 100 times at 20 ms, about two seconds, because right after fork the child still
    // carries this program's name until exec completes.
    for (int i = 0; i < 100 && name != "sleep"; ++i) {
        name = Text(CWinHelper::GetProcessName(child));
        if (name != "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XStringA owner;
    const bool used = CListenerOwner::GetListenPortOwner(port, owner);
    // The child is killed and reaped before the checks, so it never outlives a failing test.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(used);
    EXPECT_EQ(Text(owner), "sleep");
}

TEST(ListenPortOwner, ListenerWhoseProcessCannotBeFoundStillCounts) {
    const testfs::TempFolder proc("quillet-proc-");
    const std::string root = proc.Path();
    ASSERT_FALSE(root.empty());
    ASSERT_TRUE(std::filesystem::create_directories(root + "/net"));
    // Process 77 has an fd folder with no links, so no process can be matched to the sockets'
    // inodes.
    ASSERT_TRUE(std::filesystem::create_directories(root + "/77/fd"));
    const char* header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    {
        std::ofstream tcp(root + "/net/tcp");
        // The rows follow the kernel's /proc/net/tcp layout, with state 0A for listening and 01
        // for established. As the queries below expect, the first row is a listener on 8080 and
        // the second is an established connection on 8081.
        tcp << header
            << "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     "
               "0        0 4242 1 0000000000000000 100 0 0 10 0\n"
            << "   1: 0100007F:1F91 0100007F:D431 01 00000000:00000000 00:00000000 00000000     "
               "0        0 4243 1 0000000000000000 20 4 30 10 -1\n";
        std::ofstream tcp6(root + "/net/tcp6");
        // This tcp6 row is a listener on 8082, so the IPv6 table is read as well.
        tcp6 << header
             << "   0: 00000000000000000000000000000000:1F92 "
                "00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 "
                "00000000     0        0 4244 1 0000000000000000 100 0 0 10 0\n";
    }
    // Redirects the lookups to the fixture tree. Every result is gathered first and the root is
    // reset to empty before the checks, so the redirection ends with the lookups.
    CListenerOwner::SetProcRootForTest(root.c_str());
    XStringA owner("stale");
    const bool v4 = CListenerOwner::GetListenPortOwner(8080, owner);
    const std::string v4Owner = Text(owner);
    const bool established = CListenerOwner::IsListenPortUsed(8081);
    const bool v6 = CListenerOwner::IsListenPortUsed(8082);
    const bool none = CListenerOwner::IsListenPortUsed(8083);
    CListenerOwner::SetProcRootForTest("");

    EXPECT_TRUE(v4);
    // A listener whose process cannot be found still counts as used, and the owner name is cleared
    // from "stale" to empty.
    EXPECT_EQ(v4Owner, "");
    EXPECT_FALSE(established);
    EXPECT_TRUE(v6);
    EXPECT_FALSE(none);
}

}  // namespace
