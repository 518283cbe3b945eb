/*
 * Shares one bound UDP socket per interface and local port among discovery users, each socket
 * running a receive thread that hands every datagram to the attached reply sinks. Acquire finds
 * the interface holding a local address, reuses the registry's socket or creates one, and counts
 * users; Release closes it when the count reaches zero. A sink delivers only while attached and
 * records the threads inside its handler, so Detach can wait out running deliveries, except on the
 * delivering thread itself. The receive thread closes the descriptor under the send lock when it
 * ends.
 */
#include "UdpSocket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "TraceManager.h"

namespace {

constexpr int kDatagramSize = 1024;
// Datagrams handled per wake-up before the stop request is looked at again.
constexpr int kDatagramsPerPass = 256;
// The receive thread looks at its stop request at least this often even when no wake-up came.
constexpr int kPollBoundMs = 1000;

// users counts Acquire calls not yet matched by Release; the shared_ptr keeps the socket alive
// while it is registered.
struct SocketEntry {
    std::shared_ptr<CUdpSocket> socket;
    int users = 0;
};

std::mutex g_RegistryLock;
std::map<std::pair<std::string, int>, SocketEntry>& Registry() {
    // Allocated once and never deleted, so no destruction order at process exit can leave a late
    // Release with a destroyed map.
    static auto* registry = new std::map<std::pair<std::string, int>, SocketEntry>();
    return *registry;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

CUdpReplySink::CUdpReplySink(Handler handler) : m_handler(std::move(handler)) {}

void CUdpReplySink::Deliver(const _UDP_DATAGRAM_& datagram) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_attached || !m_handler) return;
        // The thread is recorded before the handler runs outside the lock, so Detach can see a
        // delivery in progress, and the handler may call back into the sink without deadlock.
        m_running.push_back(std::this_thread::get_id());
    }
    m_handler(datagram);
    std::lock_guard<std::mutex> guard(m_lock);
    // find removes one entry only; entries are kept per call, not per thread.
    auto it = std::find(m_running.begin(), m_running.end(), std::this_thread::get_id());
    if (it != m_running.end()) m_running.erase(it);
    m_idle.notify_all();
}

bool CUdpReplySink::InDelivery() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return std::find(m_running.begin(), m_running.end(), std::this_thread::get_id()) != m_running.end();
}

void CUdpReplySink::Detach() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // With m_attached false no new delivery starts; WaitIdle then waits out those already
        // inside the handler.
        m_attached = false;
    }
    WaitIdle();
}

void CUdpReplySink::WaitIdle() {
    std::unique_lock<std::mutex> guard(m_lock);
    const auto self = std::this_thread::get_id();
    // Called from inside the handler, the wait could never end, because this thread's entry stays
    // until the handler returns; so it returns at once.
    if (std::find(m_running.begin(), m_running.end(), self) != m_running.end()) return;
    while (!m_running.empty()) m_idle.wait_for(guard, std::chrono::milliseconds(100));
}

// ---------------------------------------------------------------------------------------------

CUdpSocket::CUdpSocket(const XStringA& device, int localPort) : m_device(device), m_nLocalPort(localPort) {}

CUdpSocket::~CUdpSocket() {
    // The thread holds a share of its socket: it has ended (or never started) by now.
    StopThreadForDestruction();
    if (m_nSocket >= 0) ::close(m_nSocket);
}

XStringA CUdpSocket::DeviceForAddress(uint32_t address) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return XStringA();
    XStringA name;
    // Compares the address, in network byte order, with each IPv4 interface address. The first
    // interface holding it wins; an empty name means none does or getifaddrs failed.
    for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_name == nullptr)
            continue;
        if (reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr == address) {
            name = it->ifa_name;
            break;
        }
    }
    freeifaddrs(list);
    return name;
}

uint32_t CUdpSocket::NetmaskForAddress(uint32_t address) {
    struct ifaddrs* list = nullptr;
    // 0 when getifaddrs fails or no IPv4 interface holds the address.
    if (getifaddrs(&list) != 0) return 0;
    uint32_t netmask = 0;
    for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_netmask == nullptr) continue;
        if (reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr == address) {
            netmask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr;
            break;
        }
    }
    freeifaddrs(list);
    return netmask;
}

int CUdpSocket::OpenSocketCount() {
    std::lock_guard<std::mutex> guard(g_RegistryLock);
    // Counts distinct interface and port sockets, not users.
    return static_cast<int>(Registry().size());
}

std::shared_ptr<CUdpSocket> CUdpSocket::Acquire(uint32_t localAddress, int localPort) {
    const XStringA device = DeviceForAddress(localAddress);
    if (device.IsEmpty()) {
        // The address is in network byte order, so its low byte is the first dotted part:
        // 0x0101A8C0 prints as 192.168.1.1.
        TraceError("CUdpSocket::Create", __LINE__, "no interface holds the address %u.%u.%u.%u",
                   localAddress & 0xff, (localAddress >> 8) & 0xff, (localAddress >> 16) & 0xff,
                   (localAddress >> 24) & 0xff);
        return nullptr;
    }
    // The lock is taken after the interface lookup, so getifaddrs never runs under it.
    std::lock_guard<std::mutex> guard(g_RegistryLock);
    // Keyed by interface name, not address: two addresses on one interface with the same port
    // share one socket, and Send picks the source per datagram.
    auto key = std::make_pair(std::string(device.GetString()), localPort);
    auto found = Registry().find(key);
    if (found != Registry().end()) {
        ++found->second.users;
        return found->second.socket;
    }
    std::shared_ptr<CUdpSocket> socket(new CUdpSocket(device, localPort));
    // A failed Create leaves nothing in the registry; the object's destructor closes any
    // descriptor Create had opened.
    if (!socket->Create()) return nullptr;
    Registry()[key] = SocketEntry{socket, 1};
    return socket;
}

void CUdpSocket::Release(const std::shared_ptr<CUdpSocket>& socket) {
    if (!socket) return;
    std::shared_ptr<CUdpSocket> closing;
    {
        std::lock_guard<std::mutex> guard(g_RegistryLock);
        auto key = std::make_pair(std::string(socket->m_device.GetString()), socket->m_nLocalPort);
        auto found = Registry().find(key);
        // A pointer to a socket that is no longer registered, or that was replaced under the same
        // key, changes no count.
        if (found == Registry().end() || found->second.socket != socket) return;
        if (--found->second.users > 0) return;
        closing = found->second.socket;
        Registry().erase(found);
    }
    // Outside the registry lock: a join must not hold up other scanners' Acquire.
    closing->Close();
}

bool CUdpSocket::Create() {
    const char* tag = "CUdpSocket::Create";
    // The index goes into IP_PKTINFO on every send; it is 0 if no interface has that name.
    m_nIfIndex = static_cast<int>(if_nametoindex(m_device.GetString()));
    m_nSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_nSocket < 0) {
        TraceError(tag, __LINE__, "socket error : %d", errno);
        return false;
    }
    const int on = 1;
    // SO_BROADCAST allows broadcast destinations in Send, and SO_REUSEADDR lets this bind share
    // its port.
    if (::setsockopt(m_nSocket, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0 ||
        ::setsockopt(m_nSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        TraceError(tag, __LINE__, "setsockopt error : %d", errno);
        return false;
    }
    // Bound to the device, so only datagrams arriving on that interface are received; this is why
    // each interface needs its own socket on the same port.
    if (::setsockopt(m_nSocket, SOL_SOCKET, SO_BINDTODEVICE, m_device.GetString(),
                     static_cast<socklen_t>(m_device.GetLength())) != 0) {
        TraceError(tag, __LINE__, "SO_BINDTODEVICE %s error : %d", m_device.GetString(), errno);
        return false;
    }
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(m_nLocalPort));
    if (::bind(m_nSocket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        TraceError(tag, __LINE__, "Cannot bind address to socket : %d (%s port %d)", errno,
                   m_device.GetString(), m_nLocalPort);
        return false;
    }
    if (GetWakeFd() < 0) {
        TraceError(tag, __LINE__, "eventfd error : %d", errno);
        return false;
    }
    // Cleared only after every step has passed; Send refuses while it is set.
    m_bClosed = false;
    // The thread gets a share of this object, so the socket lives until the thread ends, even
    // after the last Release.
    return StartThread(shared_from_this());
}

void CUdpSocket::Close() {
    if (IsOnThread()) {
        // Stopped from a receiver on this very thread: it ends on its stop request once the
        // receiver has returned, and closes the socket itself.
        RequestStop();
        return;
    }
    // Waits at most kCloseWaitMs for the thread to end.
    if (!StopThread(0, 0, kCloseWaitMs)) {
        // Its share keeps the socket until it ends; it closes the socket itself then.
        TraceError("CUdpSocket::Close", __LINE__, "receive thread of %s port %d did not end in time",
                   m_device.GetString(), m_nLocalPort);
    }
}

void CUdpSocket::Attach(const std::shared_ptr<CUdpReplySink>& sink) {
    std::lock_guard<std::mutex> guard(m_sinkLock);
    // Attaching the same sink again adds nothing, so it is delivered each datagram once.
    if (std::find(m_sinks.begin(), m_sinks.end(), sink) == m_sinks.end()) m_sinks.push_back(sink);
}

void CUdpSocket::Detach(const CUdpReplySink* sink) {
    std::lock_guard<std::mutex> guard(m_sinkLock);
    // The receive thread delivers from a copy of the list, so a sink detached here may still be
    // handed the current datagram; its own m_attached check drops it.
    m_sinks.erase(std::remove_if(m_sinks.begin(), m_sinks.end(),
                                 [sink](const std::shared_ptr<CUdpReplySink>& s) { return s.get() == sink; }),
                  m_sinks.end());
}

bool CUdpSocket::Send(const void* data, int length, uint32_t source, uint32_t destination, int peerPort) {
    if (data == nullptr || length <= 0) return false;
    struct sockaddr_in peer {};
    peer.sin_family = AF_INET;
    // destination and source are expected in network byte order, as the interface lookups return
    // them.
    peer.sin_addr.s_addr = destination;
    peer.sin_port = htons(static_cast<uint16_t>(peerPort));
    struct iovec io {
        const_cast<void*>(data), static_cast<size_t>(length)
    };
    // The interface may hold several addresses: the query leaves from the one it was made for.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct in_pktinfo))] = {};
    struct msghdr message {};
    message.msg_name = &peer;
    message.msg_namelen = sizeof(peer);
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    // Not null here, since msg_controllen covers exactly one IP_PKTINFO header.
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
    struct in_pktinfo info {};
    // ipi_ifindex picks the outgoing interface and ipi_spec_dst the source address of the
    // datagram.
    info.ipi_ifindex = m_nIfIndex;
    info.ipi_spec_dst.s_addr = source;
    std::memcpy(CMSG_DATA(header), &info, sizeof(info));

    // Only the descriptor check and the send run under m_sendLock, which the receive thread also
    // takes to close, so a send never uses a closed or reused number.
    std::lock_guard<std::mutex> guard(m_sendLock);
    if (m_nSocket < 0 || m_bClosed) return false;
    // A send that does not report the whole length counts as failed.
    if (::sendmsg(m_nSocket, &message, MSG_NOSIGNAL) != length) {
        TraceError("CUdpSocket::Send", __LINE__, "Error :(%d)", errno);
        return false;
    }
    return true;
}

void CUdpSocket::ThreadLoop() {
    uint8_t buffer[kDatagramSize];
    while (!m_bTerminateThread) {
        short revents = 0;
        const int waited = WaitFd(m_nSocket, POLLIN, kPollBoundMs, &revents);
        // WAIT_STOPPED comes from a stop request's wake-up; the loop then ends and the socket is
        // closed below.
        if (waited == WAIT_STOPPED) break;
        if (waited == WAIT_FAILED) {
            TraceError("CUdpSocket::ThreadLoop", __LINE__, "poll error : %d", errno);
            break;
        }
        if (waited == WAIT_TIMEOUT) continue;
        if ((revents & POLLERR) != 0) {
            int error = 0;
            socklen_t size = sizeof(error);
            ::getsockopt(m_nSocket, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0) TraceError("CUdpSocket::ThreadLoop", __LINE__, "FD_READ Event error=%d", error);
        }
        if ((revents & POLLIN) == 0) continue;
        // Reads until EAGAIN, at most 256 datagrams, then checks the stop flag and polls again.
        for (int n = 0; n < kDatagramsPerPass && !m_bTerminateThread; ++n) {
            struct sockaddr_in from {};
            struct iovec io {
                buffer, sizeof(buffer)
            };
            struct msghdr message {};
            message.msg_name = &from;
            message.msg_namelen = sizeof(from);
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            const ssize_t got = ::recvmsg(m_nSocket, &message, MSG_DONTWAIT);
            if (got < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    TraceError("CUdpSocket::ThreadLoop", __LINE__, "FD_READ Event error=%d", errno);
                }
                break;
            }
            // A longer datagram is cut to the buffer (MSG_TRUNC in the flags): never read past it.
            const int length = static_cast<int>(std::min<ssize_t>(got, sizeof(buffer)));
            // The datagram points into this thread's buffer, which the next recvmsg overwrites: a
            // sink must copy what it keeps before returning.
            _UDP_DATAGRAM_ datagram{buffer,
                                    length,
                                    from.sin_addr.s_addr,
                                    ntohs(from.sin_port),
                                    m_nLocalPort,
                                    m_device.GetString()};
            // Sinks are copied under the lock and delivered outside it, so a handler may Attach or
            // Detach without deadlock.
            std::vector<std::shared_ptr<CUdpReplySink>> sinks;
            {
                std::lock_guard<std::mutex> guard(m_sinkLock);
                sinks = m_sinks;
            }
            for (const auto& sink : sinks) sink->Deliver(datagram);
        }
    }
    {
        // The thread that polls the socket is the one that closes it.
        std::lock_guard<std::mutex> guard(m_sendLock);
        // Once set, Send refuses, even from threads that still hold a share of this socket.
        m_bClosed = true;
        if (m_nSocket >= 0) ::close(m_nSocket);
        m_nSocket = -1;
    }
    std::lock_guard<std::mutex> guard(m_sinkLock);
    // Drops the sinks' shares when the thread ends, so no sink is kept alive by a closed socket.
    m_sinks.clear();
}
