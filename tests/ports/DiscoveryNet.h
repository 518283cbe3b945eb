#pragma once
// A network of the test's own for discovery tests: the test body runs on a thread inside a
// network namespace made for it, with veth pairs whose other ends lie in a second namespace
// (the fake printers' thread). Nothing here can reach a real network: both namespaces are new
// and hold only the links made here.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestNet.h"

namespace discovery_test {

inline uint32_t Addr(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// One printer that answers the queries reaching its subnet.
struct FakeReply {
    int kind = 1;         // 1 Ethernet, 2 Wi-Fi
    std::string address;  // the printer's address (a local address of the printer side)
    uint8_t mac = 1;      // last MAC byte (02:00:00:00:00:mac)
    int reconnect = 1;
    bool broadcast = false;  // answer to the subnet's broadcast address, else to the sender
    std::string claimed;     // address written into the reply (empty: the printer's own)
    bool extra = true;       // Wi-Fi: the 64-byte extra block
};

inline std::vector<uint8_t> BuildReply(const FakeReply& r) {
    std::vector<uint8_t> out;
    const std::string& named = r.claimed.empty() ? r.address : r.claimed;
    const uint32_t ip = Addr(named.c_str());
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, r.mac};
    auto put = [&out](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    };
    if (r.kind == 1) {
        put("IMIN", 4);
    } else {
        put("__[I_F]__[REG_RSP]", 18);
    }
    put(mac, 6);
    put(&ip, 4);
    for (int i = 0; i < 14; ++i) out.push_back(static_cast<uint8_t>(0x10 + i));  // fields a..f
    out.push_back(static_cast<uint8_t>(r.reconnect >> 8));
    out.push_back(static_cast<uint8_t>(r.reconnect & 0xff));
    out.push_back(0x77);  // field g
    if (r.kind == 2) {
        out.push_back(r.extra ? 0x80 : 0x00);  // field h
        out.push_back(0x01);
        if (r.extra) {
            for (int i = 0; i < 64; ++i) out.push_back(static_cast<uint8_t>(0xA0 + (i % 16)));
        }
    }
    return out;
}

// Runs body on a thread of its own inside a new network namespace; false when none can be
// made here (the test then skips).
inline bool RunInOwnNetNamespace(const std::function<void()>& body) {
    bool made = false;
    std::thread worker([&] {
        if (::unshare(CLONE_NEWNET) != 0) return;
        made = true;
        body();
    });
    worker.join();
    return made;
}

// The interface names of the calling thread's namespace.
inline std::set<std::string> InterfaceNames() {
    std::set<std::string> names;
    struct if_nameindex* list = ::if_nameindex();
    if (!list) return names;
    for (struct if_nameindex* p = list; p->if_index != 0; ++p) names.insert(p->if_name);
    ::if_freenameindex(list);
    return names;
}

// Waits (bounded) until every named interface of the calling thread's namespace is
// operationally up: a new link drops what is sent before the kernel has switched it on.
inline bool WaitRunning(const std::vector<std::string>& names, int timeoutMs = 5000) {
    const int64_t end = testnet::NowMs() + timeoutMs;
    while (true) {
        std::set<std::string> running;
        struct ifaddrs* list = nullptr;
        if (::getifaddrs(&list) == 0) {
            for (struct ifaddrs* it = list; it; it = it->ifa_next) {
                if (it->ifa_name && (it->ifa_flags & IFF_RUNNING) != 0) running.insert(it->ifa_name);
            }
            ::freeifaddrs(list);
        }
        bool all = true;
        for (const std::string& n : names) all = all && running.count(n) != 0;
        if (all) return true;
        if (testnet::NowMs() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The printers' side: a thread in a namespace of its own holding the far ends of the links,
// counting every query and answering as its FakeReply rows say. Must be made on the thread
// of the test's namespace.
class PrinterSide {
public:
    struct Link {
        std::string near, far;  // e.g. "qv0", "qv1"
        std::string nearCidr;   // "10.77.0.1/24"
        std::vector<std::string> farCidrs;
        bool nearBroadcast = true;  // false: the near address is added without "brd"
        std::vector<std::string> moreNearCidrs;  // further addresses of the near end
    };

    PrinterSide(std::vector<Link> links, std::vector<FakeReply> replies)
        : m_links(std::move(links)), m_replies(std::move(replies)) {
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        for (const Link& l : m_links) {
            if (!testnet::RunIp("link add " + l.near + " type veth peer name " + l.far)) return;
            testnet::RunIp("addr add " + l.nearCidr + (l.nearBroadcast ? " brd + dev " : " dev ") + l.near);
            for (const std::string& cidr : l.moreNearCidrs) testnet::RunIp("addr add " + cidr + " brd + dev " + l.near);
            testnet::RunIp("link set " + l.near + " up");
        }
        m_thread = std::thread([this] { Run(); });
        std::unique_lock<std::mutex> guard(m_lock);
        m_cv.wait_for(guard, std::chrono::seconds(5), [this] { return m_tid != 0 || m_failed; });
        if (m_tid == 0) return;
        bool moved = true;
        for (const Link& l : m_links) {
            moved = moved && testnet::RunIp("link set " + l.far + " netns " + std::to_string(m_tid));
        }
        m_moved = moved ? 1 : -1;
        m_cv.notify_all();
        m_cv.wait_for(guard, std::chrono::seconds(5), [this] { return m_ready || m_failed; });
        guard.unlock();
        std::vector<std::string> near;
        for (const Link& l : m_links) near.push_back(l.near);
        if (m_ready && !WaitRunning(near)) m_ready = false;
    }

    ~PrinterSide() {
        m_stop = true;
        const uint64_t one = 1;
        if (m_wake >= 0) (void)!::write(m_wake, &one, sizeof(one));
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_moved == 0) m_moved = -1;
            m_cv.notify_all();
        }
        if (m_thread.joinable()) m_thread.join();
        if (m_wake >= 0) ::close(m_wake);
        for (const Link& l : m_links) testnet::RunIp("link del " + l.near);
    }

    bool Ready() const { return m_ready; }
    int Queries(int port) {
        std::lock_guard<std::mutex> guard(m_lock);
        return port == 48781 ? m_ethernetQueries : m_wifiQueries;
    }

private:
    int Bind(int port) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
        ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    static bool SameSubnet(uint32_t a, uint32_t b) { return (ntohl(a) >> 8) == (ntohl(b) >> 8); }

    void Answer(int fd, int kind, uint32_t queryDestination, const sockaddr_in& from) {
        for (const FakeReply& r : m_replies) {
            if (r.kind != kind || !SameSubnet(Addr(r.address.c_str()), from.sin_addr.s_addr)) continue;
            (void)queryDestination;
            std::vector<uint8_t> reply = BuildReply(r);
            sockaddr_in to = from;
            if (r.broadcast) to.sin_addr.s_addr = htonl((ntohl(from.sin_addr.s_addr) & 0xffffff00u) | 0xff);
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
            iovec io{reply.data(), reply.size()};
            msghdr m{};
            m.msg_name = &to;
            m.msg_namelen = sizeof(to);
            m.msg_iov = &io;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof(control);
            cmsghdr* h = CMSG_FIRSTHDR(&m);
            h->cmsg_level = IPPROTO_IP;
            h->cmsg_type = IP_PKTINFO;
            h->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            info.ipi_spec_dst.s_addr = Addr(r.address.c_str());
            std::memcpy(CMSG_DATA(h), &info, sizeof(info));
            ::sendmsg(fd, &m, MSG_NOSIGNAL);
        }
    }

    void Run() {
        if (::unshare(CLONE_NEWNET) != 0) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_failed = true;
            m_cv.notify_all();
            return;
        }
        {
            std::unique_lock<std::mutex> guard(m_lock);
            m_tid = static_cast<int>(::gettid());
            m_cv.notify_all();
            m_cv.wait_for(guard, std::chrono::seconds(5), [this] { return m_moved != 0; });
            if (m_moved != 1) {
                m_failed = true;
                m_cv.notify_all();
                return;
            }
        }
        testnet::RunIp("link set lo up");
        for (const Link& l : m_links) {
            for (const std::string& cidr : l.farCidrs)
                testnet::RunIp("addr add " + cidr + " brd + dev " + l.far);
            testnet::RunIp("link set " + l.far + " up");
        }
        std::vector<std::string> far;
        for (const Link& l : m_links) far.push_back(l.far);
        WaitRunning(far);
        const int ethernet = Bind(48781);
        const int wifi = Bind(3337);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_ready = ethernet >= 0 && wifi >= 0;
            m_failed = !m_ready;
            m_cv.notify_all();
        }
        // Bounded: the test's destructor wakes it, and no test runs for a minute.
        const int64_t end = testnet::NowMs() + 60000;
        while (!m_stop && m_ready && testnet::NowMs() < end) {
            pollfd fds[3] = {{ethernet, POLLIN, 0}, {wifi, POLLIN, 0}, {m_wake, POLLIN, 0}};
            if (::poll(fds, 3, 200) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if ((fds[i].revents & POLLIN) == 0) continue;
                uint8_t buffer[1500];
                sockaddr_in from{};
                alignas(cmsghdr) char control[256] = {};
                iovec io{buffer, sizeof(buffer)};
                msghdr m{};
                m.msg_name = &from;
                m.msg_namelen = sizeof(from);
                m.msg_iov = &io;
                m.msg_iovlen = 1;
                m.msg_control = control;
                m.msg_controllen = sizeof(control);
                const ssize_t n = ::recvmsg(fds[i].fd, &m, 0);
                if (n <= 0) continue;
                const std::string text(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
                const int kind = (i == 0 && text == "FIND")                 ? 1
                                 : (i == 1 && text == "__[I_F]__[PRT_REG]") ? 2
                                                                            : 0;
                if (kind == 0) continue;
                {
                    std::lock_guard<std::mutex> guard(m_lock);
                    (kind == 1 ? m_ethernetQueries : m_wifiQueries)++;
                }
                Answer(fds[i].fd, kind, 0, from);
            }
        }
        if (ethernet >= 0) ::close(ethernet);
        if (wifi >= 0) ::close(wifi);
    }

    std::vector<Link> m_links;
    std::vector<FakeReply> m_replies;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_cv;
    int m_tid = 0;
    int m_moved = 0;
    std::atomic<bool> m_ready{false};
    bool m_failed = false;
    std::atomic<bool> m_stop{false};
    int m_wake = -1;
    int m_ethernetQueries = 0;
    int m_wifiQueries = 0;
};

}  // namespace discovery_test
