#include "WebServer.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "HttpServiceLink.h"
#include "QevDeviceController.h"
#include "QevHTTPRequest.h"
#include "TraceManager.h"
#include "WinHelper.h"

namespace {

// Reads and drops what the peer sent after its request, then closes: closing a socket that
// still holds unread bytes makes the system reset the connection, and the peer may lose the end
// of its answer. Only the server holds the socket by then (a connection's inquiry thread is
// joined first, and has shut the socket down itself when it answered), so close() alone ends
// the connection.
void DrainAndClose(int fd) {
    char chunk[4096];
    for (int i = 0; i < 16; ++i) {
        ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n <= 0) break;
    }
    ::close(fd);
}

// Every waiting inquiry holds a descriptor: the default soft limit of 1024 would run out long
// before the server's own bounds do.
void RaiseOpenFileLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        TRACE_ERR("open-file limit stays at %lu (setrlimit=%d)", static_cast<unsigned long>(before), errno);
    }
}

// Each request allocates and frees a few hundred small blocks on the server thread and the
// request thread. Left to itself, malloc hands the top of a thread's heap back to the system
// (madvise) whenever more than 128 KiB lie free there, and raises its threshold for mapping
// blocks of their own up to 32 MiB after one large body, which then keeps such bodies on the
// heap: a large threshold for the first and a fixed one for the second keep the system out of
// the common path. Memory a large body leaves free goes back after it (malloc_trim), so the
// process still gives that memory back.
void TuneAllocator() {
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
        mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    });
}

// The system's IPv4 addresses, dotted, of every interface that is up.
std::vector<XStringA> ReadSystemAddresses() {
    // Every IPv4 address of this computer counts, not only those of interfaces that can
    // broadcast: a caller on a point-to-point link or on an address added to lo is local too.
    std::vector<XStringA> addresses;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        TRACE_ERR("getifaddrs=%d", errno);
        return addresses;
    }
    for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        if ((it->ifa_flags & IFF_UP) == 0) continue;
        const struct in_addr a = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr)->sin_addr;
        if (a.s_addr == htonl(INADDR_ANY)) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &a, text, sizeof(text))) addresses.emplace_back(text);
    }
    ::freeifaddrs(list);
    return addresses;
}

bool IsLoopbackNet(const XStringA& address) {
    struct in_addr a {};
    return ::inet_pton(AF_INET, address.GetString(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

_SOCKET_INFO_::_SOCKET_INFO_() = default;
_SOCKET_INFO_::~_SOCKET_INFO_() = default;

CWebServer::CWebServer() = default;

CWebServer::~CWebServer() {
    // The owner stops the server first; a server still running here would leave a thread
    // behind that uses this object, so it is stopped rather than abandoned.
    if (m_bStarted) Stop();
}

bool CWebServer::IsStarted() const { return m_bStarted; }

int CWebServer::GetListenPort() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_listenPort;
}

int CWebServer::GetSocketCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nSocketCount;
}

int CWebServer::GetWaitingInquiryCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int>(m_inquiries.size());
}

void CWebServer::SetServiceLink(std::shared_ptr<IHttpServiceLink> link) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_link = std::move(link);
}

void CWebServer::SetLocalAddressSourceForTest(std::function<std::vector<XStringA>()> source) {
    std::lock_guard<std::mutex> lock(m_addressLock);
    m_localAddressSource = std::move(source);
}

std::vector<XStringA> CWebServer::GetLocalAddressList() const {
    std::lock_guard<std::mutex> lock(m_addressLock);
    return m_localAddresses;
}

bool CWebServer::SetLimits(const HttpLimits& limits) {
    // The server thread and every handler read them without a lock.
    if (m_bStarted) return false;
    m_limits = limits;
    return true;
}

void CWebServer::SetLocalAddressesForTest(const std::vector<XStringA>& addresses) {
    std::lock_guard<std::mutex> lock(m_addressLock);
    m_localAddresses = addresses;
}

void CWebServer::Wake() {
    if (m_wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t rc = ::write(m_wakeFd, &one, sizeof(one));
        (void)rc;  // a full counter still wakes the poll
    }
}

bool CWebServer::Start() {
    if (m_bStarted) return true;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_link) {
            TRACE_FATAL("fail to start in CQevServer: no service link");
            return false;
        }
    }
    RaiseOpenFileLimit();
    TuneAllocator();

    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0) {
        TRACE_FATAL("fail to start in CQevServer: eventfd=%d", errno);
        return false;
    }
    GetLocalAddresses();
    if (!m_serverThread.StartThread()) {
        TRACE_FATAL("fail to start in CQevServer: no server thread");
        ::close(m_wakeFd);
        m_wakeFd = -1;
        return false;
    }
    m_bStarted = true;
    return true;
}

void CWebServer::GetLocalAddresses() {
    std::function<std::vector<XStringA>()> source;
    {
        std::lock_guard<std::mutex> lock(m_addressLock);
        source = m_localAddressSource;
    }
    std::vector<XStringA> addresses = source ? source() : ReadSystemAddresses();
    std::lock_guard<std::mutex> lock(m_addressLock);
    m_localAddresses = std::move(addresses);
    m_localAddressesReadMs = MonotonicMs();
}

bool CWebServer::IsLocalAddress(const XStringA& address) const {
    if (IsLoopbackNet(address)) return true;
    std::lock_guard<std::mutex> lock(m_addressLock);
    for (const XStringA& a : m_localAddresses) {
        if (a == address) return true;
    }
    return false;
}

bool CWebServer::IsAllowedCaller(const XStringA& address) {
    if (!m_bRestrictPublic || IsLocalAddress(address)) return true;
    // The computer may have gained an address since the list was read (a new network, DHCP).
    bool reread = false;
    {
        std::lock_guard<std::mutex> lock(m_addressLock);
        reread = MonotonicMs() - m_localAddressesReadMs >= m_limits.localAddressRereadMs;
    }
    if (!reread) return false;
    GetLocalAddresses();
    return IsLocalAddress(address);
}

bool CWebServer::AddListenPort(int port, bool restrictPublic) {
    m_bRestrictPublic = restrictPublic;
    if (port < 0 || port > 65535) {
        TRACE_ERR("- port=%d is no TCP port", port);
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TRACE_ERR("- socket=%d", errno);
        return false;
    }
    // A restart after a port change (or a quick second start) must not wait for the old
    // connections' TIME_WAIT to end.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));

    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        TRACE_ERR("- bind=%d", errno);
        ::close(fd);
        return false;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        TRACE_ERR("- listen=%d", errno);
        ::close(fd);
        return false;
    }
    socklen_t len = sizeof(addr);
    int boundPort = port;
    if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0)
        boundPort = ntohs(addr.sin_port);

    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!AddSocketInfo(fd, true)) {
            TRACE_ERR("- AddSocketInfo error");
            ::close(fd);
            return false;
        }
        if (m_listenPort == 0) m_listenPort = boundPort;
    }
    Wake();
    TRACE_APP(1, "- port=%d", boundPort);
    return true;
}

bool CWebServer::AddSocketInfo(int socket, bool isListener) {
    struct sockaddr_in peer {};
    if (!isListener) {
        socklen_t len = sizeof(peer);
        if (::getpeername(socket, reinterpret_cast<struct sockaddr*>(&peer), &len) != 0) peer = sockaddr_in{};
    }
    return AddSocketInfo(socket, isListener, peer);
}

bool CWebServer::AddSocketInfo(int socket, const struct sockaddr_in& peer) {
    return AddSocketInfo(socket, false, peer);
}

bool CWebServer::AddSocketInfo(int socket, bool isListener, const struct sockaddr_in& peer) {
    if (m_nSocketCount >= HttpLimits::MAX_SOCKETS) {
        TRACE_ERR("Out of socket count");
        return false;
    }
    auto info = std::make_unique<_SOCKET_INFO_>();
    info->socket = socket;
    info->isListener = isListener;
    info->acceptedMs = MonotonicMs();
    if (!isListener) {
        if (peer.sin_family == AF_INET) {
            ::inet_ntop(AF_INET, &peer.sin_addr, info->peerAddress, sizeof(info->peerAddress));
            info->peerPort = ntohs(peer.sin_port);
        }
        XStringA address(info->peerAddress);
        if (!IsAllowedCaller(address)) {
            TRACE_ERR("check address of request IP:%s", info->peerAddress);
            return false;
        }
        TRACE_APP(1, " IP=%s, port=%d", info->peerAddress, info->peerPort);
        std::unique_ptr<HttpConnectionStorage> storage;
        if (!m_keptStorage.empty()) {
            storage = std::move(m_keptStorage.back());
            m_keptStorage.pop_back();
        }
        info->handler = std::make_unique<CQevHTTPRequest>(
            socket, m_link, m_limits, [this]() { Wake(); }, std::move(storage));
        CRequest::Assign(info->handler->GetRequest()->m_clientAddress, address);
        // Runs on the server thread inside its pass, with the server's lock held.
        info->handler->SetInquiryAdmission(
            [this]() { return static_cast<int>(m_inquiries.size()) < m_limits.maxWaitingInquiries; });
    }
    m_pSocketInfo[m_nSocketCount] = info.release();
    ++m_nSocketCount;
    return true;
}

void CWebServer::RemoveSocketInfo(int index) {
    std::lock_guard<std::mutex> lock(m_lock);
    RemoveSocketInfoLocked(index);
}

void CWebServer::RemoveSocketInfoLocked(int index) {
    if (index < 0 || index >= m_nSocketCount) return;
    std::unique_ptr<_SOCKET_INFO_> info(m_pSocketInfo[index]);
    for (int i = index; i + 1 < m_nSocketCount; ++i) m_pSocketInfo[i] = m_pSocketInfo[i + 1];
    m_pSocketInfo[m_nSocketCount - 1] = nullptr;
    --m_nSocketCount;
    Release(std::move(info));
}

// The request is complete and an inquiry thread answers it: the connection leaves the slot
// table and waits among the inquiries, so that waiting callers never lock new ones out.
void CWebServer::MoveToInquiriesLocked(int index) {
    if (index < 0 || index >= m_nSocketCount) return;
    std::unique_ptr<_SOCKET_INFO_> info(m_pSocketInfo[index]);
    for (int i = index; i + 1 < m_nSocketCount; ++i) m_pSocketInfo[i] = m_pSocketInfo[i + 1];
    m_pSocketInfo[m_nSocketCount - 1] = nullptr;
    --m_nSocketCount;
    m_inquiries.push_back(std::move(info));
}

void CWebServer::RemoveInquiryLocked(int index) {
    if (index < 0 || index >= static_cast<int>(m_inquiries.size())) return;
    std::unique_ptr<_SOCKET_INFO_> info = std::move(m_inquiries[static_cast<size_t>(index)]);
    // Order does not matter among the waiting: the last one takes the freed place.
    if (static_cast<size_t>(index) + 1 != m_inquiries.size()) {
        m_inquiries[static_cast<size_t>(index)] = std::move(m_inquiries.back());
    }
    m_inquiries.pop_back();
    Release(std::move(info));
}

void CWebServer::Release(std::unique_ptr<_SOCKET_INFO_> info) {
    TRACE_APP(1, "close socket. IP=%s, port=%d\n", info->peerAddress, info->peerPort);
    if (info->handler && info->handler->IsInquiryRunning()) {
        // The inquiry thread still owns the socket for its answer: tell it to stop and close
        // the socket once it has ended, without waiting for it here.
        info->handler->StopInquiry();
        m_retired.push_back(std::move(info));
        return;
    }
    bool large = false;
    if (info->handler) {
        large = info->handler->BodyLength() > 1024 * 1024;
        info->handler->JoinInquiry();
        std::unique_ptr<HttpConnectionStorage> storage = info->handler->ReleaseStorage();
        if (storage && m_keptStorage.size() < static_cast<size_t>(std::max(0, m_limits.keptStorages))) {
            m_keptStorage.push_back(std::move(storage));
        }
        info->handler.reset();
    }
    if (info->isListener) {
        ::close(info->socket);
    } else {
        DrainAndClose(info->socket);
    }
    if (large) ReturnFreedMemoryToSystem();
}

int CWebServer::InquiryIndexOf(const _SOCKET_INFO_* info) const {
    for (size_t i = 0; i < m_inquiries.size(); ++i) {
        if (m_inquiries[i].get() == info) return static_cast<int>(i);
    }
    return -1;
}

void CWebServer::ReapRetired(bool wait) {
    for (auto it = m_retired.begin(); it != m_retired.end();) {
        CQevHTTPRequest* handler = (*it)->handler.get();
        if (!wait && handler && handler->IsInquiryRunning()) {
            ++it;
            continue;
        }
        // The destructor joins the inquiry thread, which has ended or was told to stop.
        (*it)->handler.reset();
        DrainAndClose((*it)->socket);
        it = m_retired.erase(it);
    }
}

int CWebServer::IndexOf(const _SOCKET_INFO_* info) const {
    for (int i = 0; i < m_nSocketCount; ++i) {
        if (m_pSocketInfo[i] == info) return i;
    }
    return -1;
}

// All slots are taken: the connection that has been silent longest gives its slot up, if it has
// not completed its request and has sent nothing for the eviction bound.
bool CWebServer::EvictStalest(int64_t nowMs) {
    int stalest = -1;
    int64_t stalestMs = 0;
    for (int i = 0; i < m_nSocketCount; ++i) {
        const _SOCKET_INFO_* info = m_pSocketInfo[i];
        const CQevHTTPRequest* handler = info->handler.get();
        if (!handler || handler->HasRequest()) continue;
        const int64_t since = handler->LastBytesMs();
        if (stalest < 0 || since < stalestMs) {
            stalest = i;
            stalestMs = since;
        }
    }
    if (stalest < 0 || nowMs - stalestMs < m_limits.evictAfterSilentMs) return false;
    TRACE_ERR("IP=%s, port=%d, silent for %d ms: closed for a new connection", m_pSocketInfo[stalest]->peerAddress,
              m_pSocketInfo[stalest]->peerPort, static_cast<int>(nowMs - stalestMs));
    RemoveSocketInfoLocked(stalest);
    return true;
}

void CWebServer::AcceptConnections(int listener, int64_t nowMs) {
    // Several connections may wait; take a bounded number per pass so the others get served.
    for (int i = 0; i < HttpLimits::MAX_SOCKETS; ++i) {
        const bool full = m_nSocketCount >= HttpLimits::MAX_SOCKETS;
        // Filled up in this very pass: the rest wait in the backlog until the ones just taken
        // have been read (an inquiry among them gives its slot back at once).
        if (full && i > 0) return;
        struct sockaddr_in peer {};
        socklen_t len = sizeof(peer);
        int fd = ::accept4(listener, reinterpret_cast<struct sockaddr*>(&peer), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The caller stays in the backlog; polling the listener again at once would only
                // spin on the same failure.
                TRACE_ERR("accept error=%d: the listener rests %d ms", errno, m_limits.listenerRestMs);
                m_listenerRestsUntilMs = nowMs + m_limits.listenerRestMs;
                return;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) TRACE_ERR("accept error");
            return;
        }
        if (full) EvictStalest(nowMs);
        // accept() gave the peer's address: asking for it again would cost a call per connection.
        if (len > sizeof(peer)) peer = sockaddr_in{};
        if (!AddSocketInfo(fd, peer)) {
            // Refused (table full, caller not allowed): closed without an answer.
            ::close(fd);
        }
    }
}

void CWebServer::SendAnswer(_SOCKET_INFO_* info, int64_t nowMs) {
    int rc = info->handler->SendData(false);
    if (rc == 0) {
        TRACE_APP(1, "IP=%s, port=%d, send completed.", info->peerAddress, info->peerPort);
        RemoveSocketInfoLocked(IndexOf(info));
        return;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
        // The rest goes out when poll finds the socket writable again.
        if (info->answerSinceMs == 0) info->answerSinceMs = nowMs;
        return;
    }
    TRACE_ERR("IP=%s, port=%d, send error=%d", info->peerAddress, info->peerPort, err);
    RemoveSocketInfoLocked(IndexOf(info));
}

void CWebServer::ServeConnection(_SOCKET_INFO_* info, short revents, int64_t nowMs) {
    CQevHTTPRequest* handler = info->handler.get();
    if (!handler) return;
    if (handler->IsInquiryDone()) {
        RemoveSocketInfoLocked(IndexOf(info));
        return;
    }
    if (revents & POLLOUT) {
        if (handler->HasPendingSend()) SendAnswer(info, nowMs);
        if (IndexOf(info) < 0) return;
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        int rc = handler->ReceiveData();
        if (rc < 0) {
            if (handler->PeerClosed()) {
                TRACE_APP(1, "connection terminated from remote.");
            } else {
                TRACE_ERR("recv error=%d", errno);
            }
            RemoveSocketInfoLocked(IndexOf(info));
            return;
        }
        if (rc == 1) {
            SendAnswer(info, nowMs);
        } else if (handler->IsInquiryRunning() || handler->IsInquiryDone()) {
            MoveToInquiriesLocked(IndexOf(info));
        }
    }
}

void CWebServer::ServeInquiry(_SOCKET_INFO_* info, short revents) {
    CQevHTTPRequest* handler = info->handler.get();
    if (handler->IsInquiryDone()) {
        RemoveInquiryLocked(InquiryIndexOf(info));
        return;
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        // Only the peer's leaving matters now; what else it sends is dropped.
        if (handler->ReceiveData() < 0) {
            TRACE_APP(1, "connection terminated from remote.");
            RemoveInquiryLocked(InquiryIndexOf(info));
        }
    }
}

void CWebServer::CheckDeadlines(int64_t nowMs) {
    const int idle = m_limits.idleTimeoutMs;
    for (int i = m_nSocketCount - 1; i >= 0; --i) {
        _SOCKET_INFO_* info = m_pSocketInfo[i];
        CQevHTTPRequest* handler = info->handler.get();
        if (!handler) continue;
        if (handler->IsInquiryDone()) {
            RemoveSocketInfoLocked(i);
            continue;
        }
        if (!handler->HasRequest()) {
            if (handler->IsBodyStalled()) {
                const int rc = handler->OnBodyWaitOver();
                if (rc == 1) {
                    SendAnswer(info, nowMs);
                } else if (handler->IsInquiryRunning() || handler->IsInquiryDone()) {
                    MoveToInquiriesLocked(i);
                }
                continue;
            }
            // A body that keeps arriving is read to its end however long it takes (its pauses
            // are bounded by the body wait); the bound is for a header block that never ends.
            if (!handler->IsWaitingForBody() && nowMs - info->acceptedMs >= idle) {
                TRACE_ERR("IP=%s, port=%d, no complete request within %d ms", info->peerAddress,
                          info->peerPort, idle);
                RemoveSocketInfoLocked(i);
            }
            continue;
        }
        if (handler->HasPendingSend() && info->answerSinceMs != 0 && nowMs - info->answerSinceMs >= idle) {
            TRACE_ERR("IP=%s, port=%d, answer not taken within %d ms", info->peerAddress, info->peerPort,
                      idle);
            RemoveSocketInfoLocked(i);
        }
    }
    for (int i = static_cast<int>(m_inquiries.size()) - 1; i >= 0; --i) {
        if (m_inquiries[static_cast<size_t>(i)]->handler->IsInquiryDone()) RemoveInquiryLocked(i);
    }
}

int64_t CWebServer::NextDeadline(int64_t nowMs) const {
    const int idle = m_limits.idleTimeoutMs;
    int64_t next = -1;
    auto consider = [&](int64_t t) {
        if (next < 0 || t < next) next = t;
    };
    for (int i = 0; i < m_nSocketCount; ++i) {
        const _SOCKET_INFO_* info = m_pSocketInfo[i];
        const CQevHTTPRequest* handler = info->handler.get();
        if (!handler) continue;
        if (!handler->HasRequest()) {
            if (handler->IsWaitingForBody()) {
                consider(nowMs + handler->BodyWaitLeftMs());
            } else {
                consider(info->acceptedMs + idle);
            }
        } else if (handler->HasPendingSend() && info->answerSinceMs != 0) {
            consider(info->answerSinceMs + idle);
        }
    }
    if (m_listenerRestsUntilMs > nowMs) consider(m_listenerRestsUntilMs);
    return next;
}

void CWebServer::ServerThread() {
    // Named so that it can be told apart in ps, top and perf.
    ::pthread_setname_np(::pthread_self(), "quillet-http");
    TRACE_APP(1, "+Start");
    std::vector<struct pollfd> fds;
    std::vector<_SOCKET_INFO_*> polled;
    while (!m_serverThread.IsStopRequested()) {
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            fds.clear();
            polled.clear();
            fds.push_back({m_wakeFd, POLLIN, 0});
            polled.push_back(nullptr);
            const int64_t now = MonotonicMs();
            for (int i = 0; i < m_nSocketCount; ++i) {
                _SOCKET_INFO_* info = m_pSocketInfo[i];
                short events = POLLIN;
                if (info->isListener && m_listenerRestsUntilMs > now) events = 0;
                if (info->handler && info->handler->HasPendingSend()) events |= POLLOUT;
                fds.push_back({info->socket, events, 0});
                polled.push_back(info);
            }
            for (auto& info : m_inquiries) {
                fds.push_back({info->socket, POLLIN, 0});
                polled.push_back(info.get());
            }
            int64_t next = NextDeadline(now);
            if (next >= 0) timeout = static_cast<int>(std::clamp<int64_t>(next - now, 0, 60000));
        }

        const int64_t pollStart = MonotonicMs();
        int rc = ::poll(fds.data(), fds.size(), timeout);
        const int64_t pollEnd = MonotonicMs();
        if (rc < 0 && errno != EINTR) {
            TRACE_ERR("poll error=%d", errno);
            // Nothing sensible is left to wait for; a short pause keeps this from spinning.
            m_serverThread.SleepUnlessStopped(100);
            continue;
        }
        if (m_serverThread.IsStopRequested()) break;

        std::lock_guard<std::mutex> lock(m_lock);
        if (fds[0].revents & POLLIN) {
            uint64_t value = 0;
            ssize_t n = ::read(m_wakeFd, &value, sizeof(value));
            (void)n;
        }
        // A body waits only as long as the server was there to read it: the time just spent in
        // poll counts against every body whose socket brought nothing in it.
        for (size_t k = 1; k < fds.size(); ++k) {
            _SOCKET_INFO_* info = polled[k];
            if (info->handler && info->handler->IsWaitingForBody() && (fds[k].revents & POLLIN) == 0) {
                info->handler->AddQuietMs(pollEnd - pollStart);
            }
        }
        const int64_t now = MonotonicMs();
        // The connections first, the listeners last: a connection read in this pass may give
        // its slot up for a newcomer.
        std::vector<_SOCKET_INFO_*> listeners;
        for (size_t k = 1; k < fds.size() && rc > 0; ++k) {
            if (fds[k].revents == 0) continue;
            _SOCKET_INFO_* info = polled[k];
            if (IndexOf(info) >= 0) {
                if (info->isListener) {
                    if (fds[k].revents & POLLIN) listeners.push_back(info);
                    continue;
                }
                ServeConnection(info, fds[k].revents, now);
            } else if (InquiryIndexOf(info) >= 0) {
                ServeInquiry(info, fds[k].revents);
            }
            // Otherwise removed earlier in this pass.
        }
        for (_SOCKET_INFO_* listener : listeners) {
            if (IndexOf(listener) >= 0) AcceptConnections(listener->socket, MonotonicMs());
        }
        CheckDeadlines(MonotonicMs());
        ReapRetired(false);
    }
    TRACE_APP(1, "***************** End ***********");
}

void CWebServer::Stop() {
    if (!m_bStarted) return;
    // The server thread polls its own eventfd, not the thread's: the stop request is followed
    // by a wake-up there.
    m_serverThread.RequestStop();
    Wake();
    if (!m_serverThread.JoinThread(1000)) {
        // The thread is inside a handler step; every such step is bounded, so it still ends.
        TRACE_ERR("stopDataListener : the server thread has not ended within 1000 ms");
        m_serverThread.JoinThread();
    }

    std::lock_guard<std::mutex> lock(m_lock);
    // The listening socket first, so no new caller is taken while the others go.
    for (int i = 0; i < m_nSocketCount;) {
        if (m_pSocketInfo[i]->isListener) {
            RemoveSocketInfoLocked(i);
        } else {
            ++i;
        }
    }
    while (m_nSocketCount > 0) RemoveSocketInfoLocked(0);
    while (!m_inquiries.empty()) RemoveInquiryLocked(static_cast<int>(m_inquiries.size()) - 1);
    ReapRetired(true);
    m_keptStorage.clear();
    m_listenPort = 0;
    ::close(m_wakeFd);
    m_wakeFd = -1;
    m_bStarted = false;
}
