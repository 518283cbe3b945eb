#pragma once
// CWebServer: the network front of the print service. One listening TCP socket and the
// connections accepted on it, all served by one server thread (a CZRKFunctionThread) that
// sleeps in poll(); an eventfd of the server's own wakes it (a new listener, an inquiry that has
// answered, and after the thread's RequestStop the stop).
//
// Calling order: Start, then AddListenPort, on the caller's thread; Stop on the caller's
// thread; everything else runs on the server thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "HttpLimits.h"
#include "XString.h"
#include "ZRKThread.h"

class CQevHTTPRequest;
struct HttpConnectionStorage;
struct sockaddr_in;
class IHttpServiceLink;

// One registered socket.
struct _SOCKET_INFO_ {
    int socket = -1;
    char peerAddress[128] = {};                // dotted IPv4 text of the peer; empty for the listener
    uint16_t peerPort = 0;                     // host byte order
    std::unique_ptr<CQevHTTPRequest> handler;  // none for the listening socket
    bool isListener = false;
    int64_t acceptedMs = 0;     // steady clock, for the idle bound
    int64_t answerSinceMs = 0;  // steady clock; 0 while no answer is being sent

    _SOCKET_INFO_();
    ~_SOCKET_INFO_();
};

// Slots: at most HttpLimits::MAX_SOCKETS sockets are registered, the listener included. When all
// are taken, a new connection takes the slot of the one that has been silent longest, provided
// that one has not completed its request and has been silent for the eviction bound; otherwise
// the newcomer is refused ("Out of socket count"). A connection whose request is complete and
// that waits for an inquiry's answer gives its slot up and counts against the bound on waiting
// inquiries instead; past that bound a new inquiry is answered at once as one that timed out
// (404). The bounds are in HttpLimits.
class CWebServer {
public:
    CWebServer();
    // The owner calls Stop first; a server still running is stopped here rather than left with
    // a thread that uses a freed object.
    virtual ~CWebServer();

    CWebServer(const CWebServer&) = delete;
    CWebServer& operator=(const CWebServer&) = delete;

    // The printer list and request controller every connection's handler sees. Set it before
    // Start; a server without one answers no request (Start fails).
    void SetServiceLink(std::shared_ptr<IHttpServiceLink> link);

    // The bounds of the server and of every connection's handler; set them before Start. False
    // (nothing changes) while the server runs.
    bool SetLimits(const HttpLimits& limits);

    // Starts the server thread; true when started or already started. Raises the process's soft
    // limit of open files to its hard limit first: waiting inquiries each hold a connection.
    bool Start();

    // Opens, binds (any address, the port; 0 takes an ephemeral port) and listens, then
    // registers the listening socket. False, with the reason in the trace log, when any step
    // fails; nothing stays registered then.
    bool AddListenPort(int port, bool restrictPublic);

    // Registers a socket; false when refused (table full, peer not allowed). The caller then
    // closes an accepted socket itself. Runs with the server's lock held (the server thread,
    // or AddListenPort).
    bool AddSocketInfo(int socket, bool isListener);
    // The same for an accepted connection whose peer address accept() already gave.
    bool AddSocketInfo(int socket, const struct sockaddr_in& peer);

    // Closes and forgets the socket in a slot. A connection whose inquiry still waits is told to
    // stop; its socket is closed once that inquiry has ended, without blocking this thread.
    // Takes the server's lock: not for the server thread's own passes, which use the locked
    // form inside.
    void RemoveSocketInfo(int index);

    // Ends the server thread (bounded), closes every socket. A later Start starts afresh.
    void Stop();

    // This computer's IPv4 addresses, dotted; taken at Start and again (at most once per
    // HttpLimits::localAddressRereadMs) when a caller comes from an address not in the list.
    void GetLocalAddresses();
    // True for the whole of 127.0.0.0/8 and for every address in the list.
    bool IsLocalAddress(const XStringA& address) const;

    // What the owner and tests may look at.
    bool IsStarted() const;
    int GetListenPort() const;   // the bound port of the listener, 0 when none
    int GetSocketCount() const;  // registered sockets, the listener included
    int GetWaitingInquiryCount() const;  // connections waiting for an inquiry's answer
    std::vector<XStringA> GetLocalAddressList() const;

    // Test seams. Replaces the local address list that GetLocalAddresses took.
    void SetLocalAddressesForTest(const std::vector<XStringA>& addresses);
    // Replaces where GetLocalAddresses reads the addresses from (null: the system's list).
    void SetLocalAddressSourceForTest(std::function<std::vector<XStringA>()> source);

private:
    bool AddSocketInfo(int socket, bool isListener, const struct sockaddr_in& peer);
    void ServerThread();

    void Wake();
    void AcceptConnections(int listener, int64_t nowMs);
    bool EvictStalest(int64_t nowMs);
    bool IsAllowedCaller(const XStringA& address);
    void ServeConnection(_SOCKET_INFO_* info, short revents, int64_t nowMs);
    void ServeInquiry(_SOCKET_INFO_* info, short revents);
    void SendAnswer(_SOCKET_INFO_* info, int64_t nowMs);
    void CheckDeadlines(int64_t nowMs);
    int64_t NextDeadline(int64_t nowMs) const;
    void ReapRetired(bool wait);
    int IndexOf(const _SOCKET_INFO_* info) const;
    int InquiryIndexOf(const _SOCKET_INFO_* info) const;
    void RemoveSocketInfoLocked(int index);
    void MoveToInquiriesLocked(int index);
    void RemoveInquiryLocked(int index);
    void Release(std::unique_ptr<_SOCKET_INFO_> info);

    std::atomic<bool> m_bStarted{false};
    int m_nSocketCount = 0;
    _SOCKET_INFO_* m_pSocketInfo[HttpLimits::MAX_SOCKETS] = {};
    int m_wakeFd = -1;  // eventfd in place of the per-slot events
    CZRKFunctionThread m_serverThread{[this] { ServerThread(); }};
    std::vector<XStringA> m_localAddresses;
    std::function<std::vector<XStringA>()> m_localAddressSource;
    int64_t m_localAddressesReadMs = 0;
    bool m_bRestrictPublic = false;
    std::shared_ptr<IHttpServiceLink> m_link;
    std::vector<std::unique_ptr<_SOCKET_INFO_>> m_inquiries;  // waiting for an inquiry's answer
    int64_t m_listenerRestsUntilMs = 0;

    mutable std::mutex m_addressLock;  // the local address list
    mutable std::mutex m_lock;  // the tables, the retired list and the listener fields
    std::vector<std::unique_ptr<_SOCKET_INFO_>> m_retired;  // removed, their inquiry not ended yet
    // Finished connections' buffers, cleared, for the next ones (at most HttpLimits::keptStorages).
    std::vector<std::unique_ptr<HttpConnectionStorage>> m_keptStorage;
    int m_listenPort = 0;
    HttpLimits m_limits;  // set only while the server is stopped
};
