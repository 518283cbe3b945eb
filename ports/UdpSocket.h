#pragma once
// The UDP sockets of network discovery: one socket per local UDP port and network interface
// for the whole process, shared by every scanner that runs at the same time.
//
// Each socket is bound to the wildcard address and tied to its interface (SO_BINDTODEVICE),
// so it hears both kinds of answer a printer may give: a broadcast and a unicast datagram to
// the interface's address. (A socket bound to the interface's address would miss broadcasts
// on Linux.) Two sockets bound to one port share unicast datagrams out between them, so the
// process keeps exactly one per port and interface and hands every datagram to every
// receiver attached to it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "XString.h"
#include "ZRKThread.h"

class CUdpSocket;

// One datagram as a socket received it.
struct _UDP_DATAGRAM_ {
    const uint8_t* data;
    int length;
    uint32_t source;     // sender's IPv4 address, network byte order
    int sourcePort;      // sender's UDP port
    int localPort;       // the receiving socket's port
    const char* device;  // the receiving socket's interface
};

// The receiving end of a scanner. Sockets hold it by shared ownership; Deliver counts the
// deliveries that run, so the owner can wait, before it goes away, until none is left.
class CUdpReplySink {
public:
    using Handler = std::function<void(const _UDP_DATAGRAM_&)>;
    explicit CUdpReplySink(Handler handler);

    // Called by a socket's receive thread for every datagram.
    void Deliver(const _UDP_DATAGRAM_& datagram);
    // No delivery starts after this; waits until those running have returned, except the one
    // of the calling thread (a receiver that detaches from within its own delivery).
    void Detach();
    // Waits until no delivery of another thread runs (bounded by the deliveries themselves:
    // a handler never blocks). Returns at once when called from inside a delivery, since two
    // deliveries that each waited for the other would never end.
    void WaitIdle();
    // The calling thread is inside a delivery of this sink.
    bool InDelivery() const;

private:
    mutable std::mutex m_lock;
    std::condition_variable m_idle;
    Handler m_handler;
    bool m_attached = true;
    std::vector<std::thread::id> m_running;
};

// Each socket's receive thread runs on the thread base and holds a share of its socket, so a
// thread that outlives its close's bound (100 ms) keeps what it uses until it ends, and then
// closes the socket itself.
class CUdpSocket : public CZRKThread, public std::enable_shared_from_this<CUdpSocket> {
public:
    // The process's socket for this interface and local port: the one already open, or a new
    // one bound and with its receive thread started. localAddress is the interface address
    // (network byte order) used to find its device. Null when the socket cannot be made; the
    // reason is traced.
    static std::shared_ptr<CUdpSocket> Acquire(uint32_t localAddress, int localPort);
    // Gives up one Acquire; the last one closes the socket. Safe on the socket's own receive
    // thread (a scanner stopped from its callback): that thread then ends by itself.
    static void Release(const std::shared_ptr<CUdpSocket>& socket);

    static constexpr int kCloseWaitMs = 100;

    ~CUdpSocket() override;
    CUdpSocket(const CUdpSocket&) = delete;
    CUdpSocket& operator=(const CUdpSocket&) = delete;

    void Attach(const std::shared_ptr<CUdpReplySink>& sink);
    void Detach(const CUdpReplySink* sink);

    // One datagram from `source` (the interface address, network byte order) to
    // destination:peerPort. False (traced) when it could not be sent.
    bool Send(const void* data, int length, uint32_t source, uint32_t destination, int peerPort);

    // The interface (device) name that holds this IPv4 address; empty when none does.
    static XStringA DeviceForAddress(uint32_t address);
    // The netmask of the interface address (network byte order); 0 when none holds it.
    static uint32_t NetmaskForAddress(uint32_t address);
    // Sockets open in the process (for tests).
    static int OpenSocketCount();

private:
    CUdpSocket(const XStringA& device, int localPort);
    bool Create();
    void Close();
    void ThreadLoop() override;

    XStringA m_device;
    int m_nLocalPort;
    int m_nIfIndex = 0;
    int m_nSocket = -1;
    std::atomic<bool> m_bClosed{true};
    std::mutex m_sendLock;  // the receive thread closes the socket under it; senders check it
    std::mutex m_sinkLock;
    std::vector<std::shared_ptr<CUdpReplySink>> m_sinks;
};
