#pragma once
// CWebServer: the network front of the print service. One listening TCP socket and the
// connections accepted on it, all served by one server thread that sleeps in poll(); an
// eventfd wakes it (stop, a new listener, an inquiry that has answered).
//
// Calling order: Start, then AddListenPort, on the caller's thread; Stop on the caller's
// thread; everything else runs on the server thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "XString.h"

class CQevHTTPRequest;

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

class CWebServer {
public:
    static constexpr int MAX_SOCKETS = 64;  // the listener included
    static constexpr int MAX_LOCAL_ADDRESSES = 10;
    static constexpr int DEFAULT_IDLE_TIMEOUT_MS = 10000;  // no complete request by then: closed

    CWebServer();
    // The owner calls Stop first; a server still running is stopped here rather than left with
    // a thread that uses a freed object.
    virtual ~CWebServer();

    CWebServer(const CWebServer&) = delete;
    CWebServer& operator=(const CWebServer&) = delete;

    // Starts the server thread; true when started or already started.
    bool Start();

    // Opens, binds (any address, the port; 0 takes an ephemeral port) and listens, then
    // registers the listening socket. False, with the reason in the trace log, when any step
    // fails; nothing stays registered then.
    bool AddListenPort(int port, bool restrictPublic);

    // Registers a socket; false when refused (table full, peer not allowed). The caller then
    // closes an accepted socket itself. Runs with the server's lock held (the server thread,
    // or AddListenPort).
    bool AddSocketInfo(int socket, bool isListener);

    // Closes and forgets the socket in a slot. A connection whose inquiry still waits is told to
    // stop; its socket is closed once that inquiry has ended, without blocking this thread.
    // Takes the server's lock: not for the server thread's own passes, which use the locked
    // form inside.
    void RemoveSocketInfo(int index);

    // Ends the server thread (bounded), closes every socket. A later Start starts afresh.
    void Stop();

    // This computer's IPv4 addresses, dotted, at most MAX_LOCAL_ADDRESSES; taken at Start.
    void GetLocalAddresses();
    bool IsLocalAddress(const XStringA& address) const;

    // What the owner and tests may look at.
    bool IsStarted() const;
    int GetListenPort() const;   // the bound port of the listener, 0 when none
    int GetSocketCount() const;  // registered sockets, the listener included
    std::vector<XStringA> GetLocalAddressList() const;

    // Test seams; defaults as the constants above.
    void SetIdleTimeoutMs(int ms);
    // How long a body that trails its headers may pause before the handler takes what came.
    void SetBodyWaitMs(int ms);
    // Replaces the local address list that GetLocalAddresses took.
    void SetLocalAddressesForTest(const std::vector<XStringA>& addresses);

private:
    void ServerThread();
    static int ServerThreadProc(CWebServer* server);

    void Wake();
    void AcceptConnections(int listener);
    void ServeConnection(_SOCKET_INFO_* info, short revents, int64_t nowMs);
    void SendAnswer(_SOCKET_INFO_* info, int64_t nowMs);
    void CheckDeadlines(int64_t nowMs);
    int64_t NextDeadline() const;
    void ReapRetired(bool wait);
    int IndexOf(const _SOCKET_INFO_* info) const;
    void RemoveSocketInfoLocked(int index);

    std::atomic<int> m_bStopThread{1};
    std::atomic<bool> m_bStarted{false};
    int m_nSocketCount = 0;
    _SOCKET_INFO_* m_pSocketInfo[MAX_SOCKETS] = {};
    int m_wakeFd = -1;  // eventfd in place of the per-slot events
    std::thread m_serverThread;
    std::vector<XStringA> m_localAddresses;
    bool m_bRestrictPublic = false;

    mutable std::mutex m_addressLock;  // the local address list
    std::mutex m_endLock;              // with m_endWake: Stop's bounded wait for the thread
    std::condition_variable m_endWake;
    bool m_bThreadEnded = false;
    mutable std::mutex m_lock;  // the tables, the retired list and the listener fields
    std::vector<std::unique_ptr<_SOCKET_INFO_>> m_retired;  // removed, their inquiry not ended yet
    int m_listenPort = 0;
    std::atomic<int> m_idleTimeoutMs{DEFAULT_IDLE_TIMEOUT_MS};
    std::atomic<int> m_bodyWaitMs{300};
};
