#pragma once
// ICMP echo for the network port's on-line test: an unprivileged ICMP datagram socket where
// the system allows one (net.ipv4.ping_group_range), else a raw socket (CAP_NET_RAW).

#include <functional>

#include "XString.h"

class CIcmpHelper {
public:
    // Ping's answers besides a reply time.
    static constexpr int kNoReply = -1;
    // Neither kind of ICMP socket can be opened here: no on-line test is possible.
    static constexpr int kUnavailable = -2;
    static constexpr int kReplyWaitMs = 2000;

    CIcmpHelper() = default;
    virtual ~CIcmpHelper() = default;

    // One echo request to the IPv4 address; the reply time in ms (from request to reply), or
    // kNoReply when no reply came from that address within 2000 ms, or kUnavailable. A reply
    // counts only when it comes from the target and carries this request's identifier and
    // sequence number. wakeFd (an eventfd, or -1) ends the wait early with kNoReply.
    int Ping(const XStringW& address, int wakeFd = -1);
    int Ping(const XStringA& address, int wakeFd = -1);

    // --- seam for tests ---------------------------------------------------------------------
    // Opens the ICMP socket: `raw` false asks for the datagram kind, true for the raw kind;
    // returns a descriptor or -1. An empty function restores the system's.
    using SocketOpener = std::function<int(bool raw)>;
    static void SetSocketOpenerForTest(SocketOpener opener);
    // The kind the last successful Ping used (false datagram, true raw).
    static bool LastPingUsedRawSocket();
};
