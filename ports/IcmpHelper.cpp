/*
 * Sends one ICMP echo request to an IPv4 address and times the matching reply. Ping tries a
 * datagram socket first and a raw one only when that fails. It builds the 8-byte echo header with
 * its checksum, then polls until the reply arrives, the 2000 ms deadline passes or the wake
 * descriptor fires. Tests swap the socket opener through a process-wide slot that OpenSocket reads
 * under its lock. The sequence counter and the last socket kind are shared by every call.
 */
#include "IcmpHelper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "TextUtils.h"
#include "TraceManager.h"

namespace {

std::mutex g_OpenerLock;
// Never destroyed: a read thread may ping while the process ends.
CIcmpHelper::SocketOpener& OpenerSlot() {
    static auto* opener = new CIcmpHelper::SocketOpener();
    return *opener;
}
// Written only once a socket has opened, so a Ping that fails before that leaves the previous
// kind.
std::atomic<bool> g_LastRaw{false};
std::atomic<uint16_t> g_Sequence{0};

int OpenSystemSocket(bool raw) {
    return ::socket(AF_INET, (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
}

int OpenSocket(bool raw) {
    // Copies the opener under the lock and calls the copy outside it, so a test replacing the slot
    // meanwhile does not change a call in progress.
    CIcmpHelper::SocketOpener opener;
    {
        std::lock_guard<std::mutex> guard(g_OpenerLock);
        opener = OpenerSlot();
    }
    return opener ? opener(raw) : OpenSystemSocket(raw);
}

// The Internet checksum sums big-endian 16-bit words, folds the carries back and inverts the
// result; an odd last byte counts as a high byte. A sum of 0x1fffe folds to 0xffff and inverts to
// 0.
uint16_t Checksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (length % 2 != 0) sum += static_cast<uint32_t>(data[length - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void CIcmpHelper::SetSocketOpenerForTest(SocketOpener opener) {
    std::lock_guard<std::mutex> guard(g_OpenerLock);
    OpenerSlot() = std::move(opener);
}

bool CIcmpHelper::LastPingUsedRawSocket() { return g_LastRaw.load(); }

int CIcmpHelper::Ping(const XStringW& address, int wakeFd) { return Ping(WideToUtf8(address), wakeFd); }

int CIcmpHelper::Ping(const XStringA& address, int wakeFd) {
    struct in_addr target {};
    // Only a dotted IPv4 literal is accepted; a host name or IPv6 text gets kNoReply, not
    // kUnavailable.
    if (::inet_pton(AF_INET, address.GetString(), &target) != 1) return kNoReply;

    bool raw = false;
    int fd = OpenSocket(false);
    if (fd < 0) {
        raw = true;
        fd = OpenSocket(true);
    }
    if (fd < 0) return kUnavailable;
    g_LastRaw = raw;

    // The kernel picks a datagram socket's identifier (its local port) and hands it only
    // replies that carry it; a raw socket sees every ICMP packet of the host, so it checks
    // the identifier itself.
    uint16_t identifier = static_cast<uint16_t>(::getpid() & 0xffff);
    const uint16_t sequence = ++g_Sequence;
    struct sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_addr = target;

    // Type, code, checksum bytes left 0 while the sum is taken, then identifier and sequence in
    // network order.
    uint8_t request[8] = {ICMP_ECHO, 0, 0, 0, 0, 0, 0, 0};
    request[4] = static_cast<uint8_t>(identifier >> 8);
    request[5] = static_cast<uint8_t>(identifier & 0xff);
    request[6] = static_cast<uint8_t>(sequence >> 8);
    request[7] = static_cast<uint8_t>(sequence & 0xff);
    const uint16_t sum = Checksum(request, sizeof(request));
    request[2] = static_cast<uint8_t>(sum >> 8);
    request[3] = static_cast<uint8_t>(sum & 0xff);

    const int64_t sent = NowUs();
    if (::sendto(fd, request, sizeof(request), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&peer),
                 sizeof(peer)) != static_cast<ssize_t>(sizeof(request))) {
        ::close(fd);
        return kNoReply;
    }
    if (!raw) {
        struct sockaddr_in local {};
        socklen_t size = sizeof(local);
        // The identifier the kernel picked for the datagram socket is read only after the send.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0)
            identifier = ntohs(local.sin_port);
    }

    int result = kNoReply;
    const int64_t deadline = sent + int64_t{kReplyWaitMs} * 1000;
    while (result == kNoReply) {
        // Time left is rounded up to whole ms: 1500 µs gives 2, 1 µs gives 1, and nothing left
        // ends the wait.
        const int64_t left = (deadline - NowUs() + 999) / 1000;
        if (left <= 0) break;
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int rc = ::poll(fds, wakeFd >= 0 ? 2 : 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        // A time-out, a poll error or a readable wake descriptor all end the wait with kNoReply.
        if (rc <= 0 || (wakeFd >= 0 && (fds[1].revents & POLLIN) != 0)) break;
        uint8_t buffer[1500];
        struct sockaddr_in from {};
        socklen_t fromSize = sizeof(from);
        const ssize_t got = ::recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (got <= 0) continue;
        const uint8_t* icmp = buffer;
        ssize_t icmpLength = got;
        if (raw) {
            // A raw socket delivers the IP header too; its low nibble counts 32-bit words, so 0x45
            // gives 20 bytes. A header under 20 bytes, or with nothing after it, skips the packet.
            const size_t headerLength = static_cast<size_t>(buffer[0] & 0x0f) * 4;
            if (headerLength < 20 || static_cast<ssize_t>(headerLength) >= got) continue;
            icmp = buffer + headerLength;
            icmpLength = got - static_cast<ssize_t>(headerLength);
        }
        if (icmpLength < 8 || icmp[0] != ICMP_ECHOREPLY || icmp[1] != 0) continue;
        if (from.sin_addr.s_addr != target.s_addr) continue;
        const uint16_t replyId = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
        const uint16_t replySequence = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
        if (replyId != identifier || replySequence != sequence) continue;
        // Whole milliseconds from before the send, truncated: a 1500 µs round trip gives 1.
        result = static_cast<int>((NowUs() - sent) / 1000);
    }
    ::close(fd);
    return result;
}
