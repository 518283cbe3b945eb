#include "PortNet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "IcmpHelper.h"
#include "NetHelper.h"
#include "PortHost.h"
#include "TextUtils.h"
#include "TraceManager.h"
#include "ZRKTokenizer.h"
#include "ZRKUdpScanner.h"

namespace {

std::mutex g_PingerLock;
// Never destroyed: a read thread may ping while the process ends.
CPortNet::Pinger& PingerSlot() {
    static auto* pinger = new CPortNet::Pinger();
    return *pinger;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::mutex g_WriteClockLock;
// Never destroyed, as the pinger.
CPortNet::Clock& WriteClockSlot() {
    static auto* clock = new CPortNet::Clock();
    return *clock;
}

// The clock of a write's bounds and waits.
int64_t WriteNowMs() {
    CPortNet::Clock clock;
    {
        std::lock_guard<std::mutex> guard(g_WriteClockLock);
        clock = WriteClockSlot();
    }
    return clock ? clock() : NowMs();
}

// The port part of a name when it is a number: an optional "-", then digits, of any length
// ("-" alone reads as 0). Saturates rather than wraps, so a long number never lands in range.
bool ParseTcpPort(const XStringA& text, int& value) {
    const int length = text.GetLength();
    if (length == 0) return false;
    const bool negative = text[0] == '-';
    int64_t number = 0;
    for (int k = negative ? 1 : 0; k < length; ++k) {
        if (text[k] < '0' || text[k] > '9') return false;
        number = std::min<int64_t>(number * 10 + (text[k] - '0'), INT32_MAX);
    }
    value = static_cast<int>(negative ? -number : number);
    return true;
}

// The 5-second linger makes close() wait, non-blocking socket or not, until the printer has
// taken the last bytes or the time is up: that wait belongs to no caller's thread (a stop,
// the user-interface thread, a read thread that must answer its stop), so it runs on a
// short-lived thread of its own.
void CloseLingering(int fd) {
    try {
        std::thread([fd] { ::close(fd); }).detach();
    } catch (...) {
        // No thread to be had: give the bytes up rather than wait here.
        struct linger off {
            1, 0
        };
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
        ::close(fd);
    }
}

}  // namespace

CPortNet::Connection::~Connection() {
    if (fd < 0) return;
    if (lingering) {
        CloseLingering(fd);
    } else {
        ::close(fd);
    }
}

void CPortNet::SetPingerForTest(Pinger pinger) {
    std::lock_guard<std::mutex> guard(g_PingerLock);
    PingerSlot() = std::move(pinger);
}

void CPortNet::SetWriteClockForTest(Clock clock) {
    std::lock_guard<std::mutex> guard(g_WriteClockLock);
    WriteClockSlot() = std::move(clock);
}

CPortNet::CPortNet() : m_pScanner(std::make_unique<CZRKUdpScanner>()) { SetReadInterval(100); }

CPortNet::~CPortNet() {
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "CPortNet::~CPortNet");
    StopThreadForDestruction();
    // Waits until no discovery callback for this port runs any more.
    m_pScanner->StopScan();
    m_pScanner.reset();
    std::lock_guard<std::mutex> guard(m_connectionLock);
    m_pConnection.reset();
}

void CPortNet::SetUsePing(bool usePing) { m_bUsePing = usePing; }

void CPortNet::SetNetworkTimeout(int connectTimeout, int pingTimeout, int pingCount) {
    std::lock_guard<std::mutex> guard(m_optionLock);
    m_nConnectTimeout = std::clamp(connectTimeout, 0, kMaxWaitMs);
    m_nReceiveWait = m_nConnectTimeout;
    m_nPingTimeout = std::clamp(pingTimeout, 0, kMaxWaitMs);
    // A count of 0 or less would never leave the ping loop.
    m_nPingCount = (pingCount >= 1 && pingCount <= 100) ? pingCount : 3;
    m_bTimeoutsSet = true;
}

int CPortNet::GetConnectTimeout() const {
    std::lock_guard<std::mutex> guard(m_optionLock);
    return m_nConnectTimeout;
}
int CPortNet::GetReceiveWait() const {
    std::lock_guard<std::mutex> guard(m_optionLock);
    return m_nReceiveWait;
}
int CPortNet::GetPingTimeout() const {
    std::lock_guard<std::mutex> guard(m_optionLock);
    return m_nPingTimeout;
}
int CPortNet::GetPingCount() const {
    std::lock_guard<std::mutex> guard(m_optionLock);
    return m_nPingCount;
}
bool CPortNet::IsKeepAliveOn() const {
    std::lock_guard<std::mutex> guard(m_optionLock);
    return m_bKeepAlive;
}

bool CPortNet::CreateDeviceOption(const XStringW& portName, int portType) {
    m_nPortType = portType;
    const XStringA name = WideToUtf8(portName);
    XStringAList fields = name.Split(":", true);
    if (fields.GetCount() >= 1) m_strAddress = fields.GetAt(0);
    int tcpPort = 0;
    if (fields.GetCount() >= 2 && ParseTcpPort(fields.GetAt(1), tcpPort)) m_nTcpPort = tcpPort;
    m_strDeviceName = Utf8ToWideString(m_strAddress);
    if (CNetHelper::IsIpAddress(m_strAddress) && m_nTcpPort > 0 && m_nTcpPort <= 65535) return true;
    TRACE_PORT_ERR(m_nPortId, "Invalid port name : %s",
                 name.GetString());
    return false;
}

CPortNet::ConnectionPtr CPortNet::CurrentConnection() const {
    std::lock_guard<std::mutex> guard(m_connectionLock);
    return m_pConnection;
}

int CPortNet::WaitSocket(int fd, short events, int timeoutMs, short* revents) {
    // The read thread's waits also end on its stop; a caller's thread (open, write) has no
    // stop of its own to heed, only the bound.
    if (IsOnThread()) return WaitFd(fd, events, timeoutMs, revents);
    struct pollfd pfd {
        fd, events, 0
    };
    const int64_t end = NowMs() + std::clamp(timeoutMs, 0, kMaxWaitMs);
    while (true) {
        const int left = static_cast<int>(std::max<int64_t>(0, end - NowMs()));
        const int rc = ::poll(&pfd, 1, left);
        if (rc < 0 && errno == EINTR) continue;
        if (revents) *revents = pfd.revents;
        if (rc < 0) return WAIT_FAILED;
        return rc == 0 ? WAIT_TIMEOUT : WAIT_READY;
    }
}

bool CPortNet::SetKeepAlive(bool on, int timeMs, int intervalMs) {
    ConnectionPtr connection = CurrentConnection();
    {
        std::lock_guard<std::mutex> guard(m_optionLock);
        m_bKeepAlive = on;
    }
    if (!connection) return false;
    const int fd = connection->fd;
    const int enable = on ? 1 : 0;
    // Seconds on Linux; the printer's 1000 ms values round to 1 s. Ten probes, as the
    // Windows stack sends before it gives up.
    const int idle = std::max(1, timeMs / 1000);
    const int interval = std::max(1, intervalMs / 1000);
    const int count = 10;
    bool ok = ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &enable, sizeof(enable)) == 0;
    if (ok && on) {
        ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) == 0 &&
             ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) == 0 &&
             ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count)) == 0;
    }
    if (!ok) {
        TRACE_PORT_ERR(m_nPortId, "WSAIotcl(SIO_KEEPALIVE_VALS) failed with error code %d", errno);
    }
    return ok;
}

bool CPortNet::ConnectSocket() {
    auto connection = std::make_shared<Connection>();
    connection->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (connection->fd < 0) {
        TRACE_PORT_ERR(m_nPortId, "-SOCKET_ERROR=%d", errno);
        return false;
    }
    char* text = nullptr;
    CNetHelper::GetIpAddress(m_strAddress, &text, 0);
    const std::unique_ptr<char[]> address(text);
    struct sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(m_nTcpPort));
    const bool parsed = address && ::inet_pton(AF_INET, address.get(), &peer.sin_addr) == 1;
    if (!parsed) {
        TRACE_PORT_ERR(m_nPortId, "-(blocking mode=%d) : WSAGetLastError=%d", 0, EINVAL);
        return false;
    }
    if (::connect(connection->fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0 &&
        errno != EINPROGRESS) {
        TRACE_PORT_ERR(m_nPortId, "-(blocking mode=%d) : WSAGetLastError=%d", 0, errno);
        return false;
    }
    const int timeout = GetConnectTimeout();
    short revents = 0;
    const int waited = WaitSocket(connection->fd, POLLOUT, timeout, &revents);
    if (waited == WAIT_FAILED || waited == WAIT_STOPPED) {
        TRACE_PORT_ERR(m_nPortId, "select error:GLE[%d]", errno);
        return false;
    }
    // A refused connect reports writable too: only SO_ERROR tells.
    int error = 0;
    socklen_t size = sizeof(error);
    if (waited != WAIT_READY || ::getsockopt(connection->fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
        error != 0) {
        TRACE_PORT_ERR(m_nPortId, "FD_ISSET return fail (%d)", error);
        return false;
    }
    // Small writes leave at once: a status query or a one-byte probe would otherwise wait
    // behind unacknowledged print data for the printer's delayed acknowledgement, and the
    // answer the caller waits for with a short time-out would come too late.
    const int on = 1;
    ::setsockopt(connection->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    connection->lingering = true;
    {
        std::lock_guard<std::mutex> guard(m_connectionLock);
        m_pConnection = connection;
    }
    bool keepAlive = true;
    {
        std::lock_guard<std::mutex> guard(m_optionLock);
        // The printer's own discovery reply may have switched it off before.
        keepAlive = !(m_nReconnect.load() == 0 && !m_bKeepAlive);
    }
    if (keepAlive && !SetKeepAlive(true, 1000, 1000)) {
        CloseSocket();
        return false;
    }
    return true;
}

void CPortNet::CloseSocket() {
    ConnectionPtr connection;
    {
        std::lock_guard<std::mutex> guard(m_connectionLock);
        connection = std::move(m_pConnection);
        m_pConnection.reset();
    }
    if (!connection) return;
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "call shutdown.");
    // Wakes a writer that waits on this connection; the descriptor itself goes once the last
    // share is dropped.
    ::shutdown(connection->fd, SHUT_RDWR);
    struct linger value {
        1, kLingerSeconds
    };
    if (::setsockopt(connection->fd, SOL_SOCKET, SO_LINGER, &value, sizeof(value)) != 0) {
        TRACE_PORT_ERR(m_nPortId, "setsockopt(SO_LINGER) failed with error code %d", errno);
    }
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "call closesocket.");
}

bool CPortNet::ReceiveFINPacket() {
    ConnectionPtr connection = CurrentConnection();
    if (!connection) return true;
    // The end of a connection is one event. A printer that keeps its connection (reconnect
    // value 0) is not reconnected, and its ended connection would otherwise be told again
    // on every pass until the port closes.
    if (connection->endSeen.load()) return false;
    const auto ended = [&] {
        connection->endSeen = true;
        return true;
    };
    struct pollfd pfd {
        connection->fd, POLLIN | POLLRDHUP, 0
    };
    if (::poll(&pfd, 1, 0) < 0) {
        TRACE_PORT_ERR(m_nPortId, "WSAEnumNetworkEvents error=%d",
                     errno);
        return true;
    }
    if ((pfd.revents & POLLERR) != 0) {
        int error = 0;
        socklen_t size = sizeof(error);
        ::getsockopt(connection->fd, SOL_SOCKET, SO_ERROR, &error, &size);
        TRACE_PORT_ERR(m_nPortId, "Check to receive FIN packet=%d",
                     error);
        return ended();
    }
    if ((pfd.revents & (POLLRDHUP | POLLHUP)) == 0) return false;
    // The printer's last bytes come before its end of stream: only an end with nothing left
    // to read is a close.
    char byte = 0;
    const ssize_t n = ::recv(connection->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;
    TRACE_PORT_ERR(m_nPortId, "Check to receive FIN packet=%d",
                 n == 0 ? 0 : errno);
    return ended();
}

bool CPortNet::OpenPort() {
    if (!CPortInterface::OpenPort()) return false;
    bool connected = ConnectSocket();
    if (connected) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (ReceiveFINPacket()) {
            CloseSocket();
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "second call");
            connected = ConnectSocket();
        }
    }
    if (!connected) {
        TRACE_PORT_ERR(m_nPortId, "-fail to connected. retry(%d)", 1);
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_scanLock);
        m_bClosedByCaller = false;
    }
    m_bOpen = true;
    m_bReachable = true;
    m_bLinkBroken = false;
    m_nReconnect = -1;
    m_nLastPingSuccess = 0;
    m_nLastProbe = 0;
    SetConnectState(CONNECT_STATE_ONLINE);
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "-Success");
    if (!StartReadThread()) return false;
    CheckVdockDevice();
    return true;
}

void CPortNet::ClosePort() {
    {
        std::lock_guard<std::mutex> guard(m_scanLock);
        m_bClosedByCaller = true;
    }
    // Returns only once no discovery callback for this port runs any more; no read pass
    // starts the discovery again.
    m_pScanner->StopScan();
    m_bOpen = false;
    m_bReachable = false;
    m_bLinkBroken = false;
    // The read thread uses the connection: stop it first. If it does not end in time it
    // keeps its share of the connection, which closes when the thread lets it go.
    StopReadThread();
    m_bOpen = false;
    CloseSocket();
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "-Success");
    CPortInterface::ClosePort();
}

int CPortNet::Ping() {
    Pinger pinger;
    {
        std::lock_guard<std::mutex> guard(g_PingerLock);
        pinger = PingerSlot();
    }
    if (pinger) return pinger(m_strAddress, GetWakeFd());
    CIcmpHelper icmp;
    return icmp.Ping(m_strAddress, GetWakeFd());
}

void CPortNet::LinkLost(const char* why) {
    if (why) TRACE_PORT_ERR(m_nPortId, "%s", why);
    SetConnectState(CONNECT_STATE_OFFLINE);
    m_bLinkBroken = true;
    FirePowerStatus(false);
}

int CPortNet::ReadPort(unsigned char* buffer, int length) {
    if (m_nReconnect.load() == -1) {
        m_pScanner->ClearResults();
        std::lock_guard<std::mutex> guard(m_scanLock);
        if (!m_bClosedByCaller && !m_pScanner->IsScanning()) {
            m_pScanner->StartScan([this](const _DISCOVERY_DEVICE_INFO_& record) { OnDiscovery(record); });
        }
    }

    if (m_bUsePing && !m_bNoIcmp) {
        int attempts = 0;
        const int count = GetPingCount();
        const int pingTimeout = GetPingTimeout();
        while (!m_bTerminateThread && NowMs() - m_nLastPingSuccess >= kPingIntervalMs) {
            const int rtt = Ping();
            if (rtt == CIcmpHelper::kUnavailable) {
                // Without ICMP rights the printer cannot be pinged: the on-line test is off.
                TRACE_PORT_ERR(m_nPortId, "no ICMP socket can be opened: the on-line test is off");
                m_bNoIcmp = true;
                m_bReachable = true;
                break;
            }
            const bool reachable = rtt != CIcmpHelper::kNoReply && rtt <= pingTimeout;
            m_bReachable = reachable;
            if (reachable) m_nLastPingSuccess = NowMs();
            ++attempts;
            if (!reachable && attempts >= count) break;
        }
    }
    if (m_bTerminateThread) return 0;

    if (!m_bReachable) {
        if (GetConnectState() == CONNECT_STATE_ONLINE) {
            TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "power status off-line");
            if (m_nReconnect.load() != 0) SetKeepAlive(true, 1000, 3000);
        }
        LinkLost(nullptr);
        return 0;
    }

    if (m_bLinkBroken) {
        if (m_bOpen && m_nReconnect.load() != 0) {
            m_bOpen = false;
            CloseSocket();
            TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "Socket is close and sleep");
            if (SleepUnlessStopped(2500)) return 0;
        }
        if (m_nReconnect.load() != 0) {
            m_nReconnect = -1;
            const bool connected = ConnectSocket();
            m_bOpen = connected;
            if (!connected) {
                SleepUnlessStopped(1000);
                return 0;
            }
            if (SleepUnlessStopped(300)) return 0;
            if (ReceiveFINPacket()) {
                m_bLinkBroken = true;
                m_bOpen = true;
                return 0;
            }
        }
        m_bOpen = true;
        SetConnectState(CONNECT_STATE_ONLINE);
        m_bLinkBroken = false;
        if (!m_bUsePing || m_bNoIcmp) m_bReachable = true;
        TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "%s",
                   m_nReconnect.load() != 0 ? "Socket reopen success. power status on-line"
                                            : "power status on-line");
        FirePowerStatus(true);
    }

    if (ReceiveFINPacket()) {
        m_bLinkBroken = true;
        m_bOpen = true;
        return 0;
    }
    if (!m_bOpen || m_bTerminateThread) return 0;

    ConnectionPtr connection = CurrentConnection();
    if (!connection) return 0;
    short revents = 0;
    const int waited = WaitSocket(connection->fd, POLLIN, GetReceiveWait(), &revents);
    if (waited == WAIT_STOPPED) return 0;
    if (waited == WAIT_FAILED) {
        m_bOpen = false;
    } else if (waited == WAIT_READY) {
        const ssize_t n = ::recv(connection->fd, buffer,
                                 static_cast<size_t>(std::clamp(length, 0, kReadChunk)), MSG_DONTWAIT);
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            const int error = errno;
            TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "WSAGLE[%d]", error);
            if (error == ECONNRESET) {
                m_nReconnect = -1;
                LinkLost("WSAECONNRESET");
                return 0;
            }
            if (error == ENOTSOCK || error == EBADF) {
                TRACE_PORT_ERR(m_nPortId, "fail");
                return 0;
            }
            LinkLost("power status off-line. recv SOCKET_ERROR");
            return 0;
        }
        // 0 bytes: the printer closed; the next pass sees its end of stream.
    }

    if (m_nReconnect.load() != 0) {
        if (m_bTerminateThread) return 0;
        if (!m_bWriting && NowMs() - m_nLastProbe >= kProbeIntervalMs) {
            // Never between the chunks of a caller's write: the probe only goes out when no
            // write holds the port's write lock.
            std::unique_lock<std::mutex> writing(WriteLock(), std::try_to_lock);
            if (writing.owns_lock()) {
                m_nLastProbe = NowMs();
                WriteNullByte();
            }
        }
    }
    return 0;
}

bool CPortNet::WriteNullByte() {
    if (!GetUseWriteNullByte()) return true;
    ConnectionPtr connection = CurrentConnection();
    if (!connection) return false;
    const unsigned char zero = 0;
    const ssize_t n = ::send(connection->fd, &zero, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A full send buffer is a printer still taking earlier bytes (out of paper, busy), not a
    // lost one: the probe is skipped and the link kept. Only a send that fails tells a loss.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        TRACE_PORT_ERR(m_nPortId, "NULL Write Fail. power status off-line. GLE=%d", errno);
        SleepUnlessStopped(50);
        m_bOpen = false;
        LinkLost(nullptr);
        return false;
    }
    if (n != 1) {
        TRACE_PORT_ERR(m_nPortId, "NULL byte writing is fail");
        return false;
    }
    return true;
}

int CPortNet::GetReadableSize() {
    ConnectionPtr connection = CurrentConnection();
    if (!connection) return 0;
    int count = 0;
    if (::ioctl(connection->fd, FIONREAD, &count) != 0) return 0;
    return count;
}

// Waits up to 2000 ms, and never past deadlineMs, in steps of 100 ms, for room to write. 1
// ready, 0 time out, -1 the port closed or the connection failed.
int CPortNet::WaitWritable(const ConnectionPtr& connection, int64_t deadlineMs) {
    const int64_t start = WriteNowMs();
    while (true) {
        if (!m_bOpen) {
            TRACE_PORT_ERR(m_nPortId, "m_bOpen is false");
            return -1;
        }
        // The bound is judged on a look taken after it has passed: a writer that was itself
        // kept from running past it still finds the room the printer made meanwhile. That last
        // look does not wait.
        const int64_t now = WriteNowMs();
        const bool overdue = now - start > kWriteWaitMs || now >= deadlineMs;
        struct pollfd pfd {
            connection->fd, POLLOUT, 0
        };
        const int rc = ::poll(&pfd, 1, overdue ? 0 : 100);
        if (rc < 0 && errno != EINTR) {
            TRACE_PORT_ERR(m_nPortId, "raise %d in WaitForSingleObject",
                         errno);
            return -1;
        }
        if (rc > 0) return 1;
        if (rc == 0 && overdue) {
            TRACE_PORT_ERR(m_nPortId, "waitfor timeout");
            return 0;
        }
    }
}

int CPortNet::WriteOnce(const ConnectionPtr& connection, const unsigned char* data, int length) {
    ssize_t n = ::send(connection->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
        TRACE_PORT_ERR(m_nPortId, "-Fail(%d/%d), WSAGLE=%d and connect status off-line", -1, length, errno);
        SetConnectState(CONNECT_STATE_OFFLINE);
        m_bLinkBroken = true;
        return -1;
    }
    if (WaitWritable(connection, INT64_MAX) != 1) return -1;
    n = ::send(connection->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    TRACE_PORT_ERR(m_nPortId, "second send error : %d", errno);
    return -1;
}

int CPortNet::WriteAll(const ConnectionPtr& connection, const unsigned char* data, int length) {
    // However often the printer makes a little room, the chunk ends by its bound.
    const int64_t deadline = WriteNowMs() + ChunkWriteBound(length).count();
    int total = 0;
    while (total < length) {
        const ssize_t n = ::send(connection->fd, data + total, static_cast<size_t>(length - total),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            total += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            TRACE_PORT_ERR(m_nPortId, "-Fail(%d/%d), WSAGLE=%d and connect status off-line", total, length, errno);
            SetConnectState(CONNECT_STATE_OFFLINE);
            m_bLinkBroken = true;
            return -1;
        }
        if (WaitWritable(connection, deadline) != 1) return -1;
    }
    return total;
}

int CPortNet::WritePort(const unsigned char* data, int length, int afterSleep) {
    ConnectionPtr connection = CurrentConnection();
    if (!m_bOpen || !m_bReachable || data == nullptr || length <= 0 || !connection) {
        TRACE_PORT_ERR(m_nPortId, "-fail to invalid parameters");
        return 0;
    }
    // qn4port hands a partial count back to its caller; Quillet sends the rest itself.
    const int n = IsQn4portHost() ? WriteOnce(connection, data, length) : WriteAll(connection, data, length);
    if (n < 0) return 0;
    TraceDump(data, m_nPortId, n);
    if (n > 0) PauseAfterWriting(afterSleep);
    if (n == length) {
        TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL, "-Success write %d bytes", n);
    } else {
        TRACE_PORT_ERR(m_nPortId, "- Fail (%d/%d)", n, length);
    }
    return n;
}

void CPortNet::OnDiscovery(const _DISCOVERY_DEVICE_INFO_& record) {
    if (m_nReconnect.load() != -1 || DiscoveryAddressText(record) != m_strAddress) return;
    const int value = record.ReconnectValue();
    m_nReconnect = value;
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "reconnect value %d", value);
    if (value == 0) {
        bool timeoutsSet = false;
        {
            std::lock_guard<std::mutex> guard(m_optionLock);
            timeoutsSet = m_bTimeoutsSet;
        }
        if (!timeoutsSet) {
            SetNetworkTimeout(2000, 800, 3);
            SetKeepAlive(false, 0, 0);
            std::lock_guard<std::mutex> guard(m_optionLock);
            m_nReceiveWait = 200;
        }
    }
    // On this receive thread: the scanner lets the thread finish this call and end by itself.
    m_pScanner->StopScan();
}
