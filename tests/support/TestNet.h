#pragma once
// Network helpers for tests: private-namespace detection, addresses inside that namespace,
// and a loopback TCP/HTTP client whose every wait is bounded.
//
// Nothing here ever talks to an address outside loopback or the test's own namespace: the
// callers pass 127.0.0.1 or an address they added themselves after InPrivateNetNamespace().

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace testnet {

inline int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The parent of a process, from /proc/<pid>/stat; 0 when unknown.
inline int ParentPid(int pid) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    char buffer[512] = {};
    size_t n = std::fread(buffer, 1, sizeof(buffer) - 1, f);
    std::fclose(f);
    buffer[n] = '\0';
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so look behind the last ')'.
    const char* close = std::strrchr(buffer, ')');
    if (!close) return 0;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return 0;
    return ppid;
}

// True when this process runs in a network namespace of its own making (the suite's
// `unshare --net`): some ancestor process that we may look at lives in another one. When no
// ancestor can be looked at, loopback must be the only interface.
inline bool InPrivateNetNamespace() {
    struct stat self {};
    if (::stat("/proc/self/ns/net", &self) == 0) {
        int pid = static_cast<int>(::getpid());
        for (int depth = 0; depth < 64; ++depth) {
            pid = ParentPid(pid);
            if (pid <= 0) break;
            char path[64];
            std::snprintf(path, sizeof(path), "/proc/%d/ns/net", pid);
            struct stat other {};
            if (::stat(path, &other) != 0) continue;
            if (other.st_ino != self.st_ino || other.st_dev != self.st_dev) return true;
        }
    }
    struct if_nameindex* list = ::if_nameindex();
    if (!list) return false;
    bool onlyLo = true;
    for (struct if_nameindex* p = list; p->if_index != 0; ++p) {
        if (std::strcmp(p->if_name, "lo") != 0) onlyLo = false;
    }
    ::if_freenameindex(list);
    return onlyLo;
}

// Runs "ip <args>" (fixed texts of the test's own making); true when it succeeded.
// Only for use after InPrivateNetNamespace() said yes.
inline bool RunIp(const std::string& args) {
    std::string command = "ip " + args + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// A TCP port that was free a moment ago (bound to port 0 on loopback, then closed).
inline int FreeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int port = 0;
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

// A listening socket of the test's own on address:port (port 0 picks one and port is set to
// it), to hold a port against a server; -1 on failure.
inline int ListenOn(int& port, in_addr_t address = INADDR_LOOPBACK) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// Connects to dest:port (optionally from a source address), waiting at most timeoutMs.
// Returns the socket, still non-blocking (SendAll and ReadUntilClose wait on it), or -1.
inline int ConnectTcp(const char* dest, int port, const char* source = nullptr, int timeoutMs = 2000) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (source) {
        struct sockaddr_in src {};
        src.sin_family = AF_INET;
        src.sin_port = 0;
        if (::inet_pton(AF_INET, source, &src.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0) {
            ::close(fd);
            return -1;
        }
    }
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, dest, &addr.sin_addr) != 1) {
        ::close(fd);
        return -1;
    }
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    if (rc != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    if (rc != 0) {
        struct pollfd pfd {
            fd, POLLOUT, 0
        };
        if (::poll(&pfd, 1, timeoutMs) != 1) {
            ::close(fd);
            return -1;
        }
        int err = 0;
        socklen_t len = sizeof(err);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            ::close(fd);
            return -1;
        }
    }
    int flags = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flags, sizeof(flags));
    return fd;
}

inline int ConnectLoopback(int port, int timeoutMs = 2000) {
    return ConnectTcp("127.0.0.1", port, nullptr, timeoutMs);
}

// Sends all bytes, waiting at most timeoutMs in total for room.
inline bool SendAll(int fd, std::string_view data, int timeoutMs = 2000) {
    const int64_t deadline = NowMs() + timeoutMs;
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int left = static_cast<int>(deadline - NowMs());
            if (left <= 0) return false;
            struct pollfd pfd {
                fd, POLLOUT, 0
            };
            ::poll(&pfd, 1, left);
            continue;
        }
        return false;
    }
    return true;
}

struct ReadResult {
    std::string data;
    bool closed = false;    // the peer closed (orderly end or reset)
    bool reset = false;     // the end was a reset
    bool timedOut = false;  // the time ran out before the peer closed
    int64_t elapsedMs = 0;
};

// Reads until the peer closes or timeoutMs pass.
inline ReadResult ReadUntilClose(int fd, int timeoutMs) {
    ReadResult result;
    const int64_t start = NowMs();
    const int64_t deadline = start + timeoutMs;
    char chunk[65536];
    while (true) {
        int left = static_cast<int>(deadline - NowMs());
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        struct pollfd pfd {
            fd, POLLIN, 0
        };
        int rc = ::poll(&pfd, 1, left);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) {
            result.timedOut = rc == 0;
            break;
        }
        ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n > 0) {
            result.data.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            result.closed = true;
            break;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        result.closed = true;
        result.reset = errno == ECONNRESET;
        break;
    }
    result.elapsedMs = NowMs() - start;
    return result;
}

// One HTTP answer as the wire carried it.
struct HttpReply {
    bool connected = false;
    bool closed = false;  // the server closed the connection
    bool timedOut = false;
    int64_t elapsedMs = 0;
    std::string raw;
    int status = 0;                        // 0 when no status line came
    std::vector<std::string> headerLines;  // without their CR LF, the status line first
    std::string body;
};

inline void ParseHttpReply(HttpReply& reply) {
    const std::string& raw = reply.raw;
    size_t end = raw.find("\r\n\r\n");
    size_t headerEnd = end == std::string::npos ? raw.size() : end;
    size_t pos = 0;
    while (pos < headerEnd) {
        size_t nl = raw.find("\r\n", pos);
        if (nl == std::string::npos || nl > headerEnd) nl = headerEnd;
        reply.headerLines.push_back(raw.substr(pos, nl - pos));
        pos = nl + 2;
    }
    if (end != std::string::npos) reply.body = raw.substr(end + 4);
    if (!reply.headerLines.empty() && reply.headerLines[0].rfind("HTTP/1.1 ", 0) == 0) {
        reply.status = std::atoi(reply.headerLines[0].c_str() + 9);
    }
}

// Sends raw request bytes and reads the answer until the server closes.
inline HttpReply HttpExchange(int port, std::string_view request, int timeoutMs = 5000,
                              const char* dest = "127.0.0.1", const char* source = nullptr) {
    HttpReply reply;
    int fd = ConnectTcp(dest, port, source, timeoutMs);
    if (fd < 0) return reply;
    reply.connected = true;
    const int64_t start = NowMs();
    if (SendAll(fd, request, timeoutMs)) {
        ReadResult r = ReadUntilClose(fd, timeoutMs);
        reply.raw = std::move(r.data);
        reply.closed = r.closed;
        reply.timedOut = r.timedOut;
    }
    reply.elapsedMs = NowMs() - start;
    ::close(fd);
    ParseHttpReply(reply);
    return reply;
}

// A request with Content-Length when a body is given (or when forced).
inline std::string MakeHttpRequest(const std::string& method, const std::string& path,
                                   const std::string& body = {}, const std::string& extraHeaders = {},
                                   bool forceLength = false) {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    text += extraHeaders;
    if (!body.empty() || forceLength) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text += body;
    return text;
}

inline HttpReply HttpGet(int port, const std::string& path, int timeoutMs = 5000) {
    return HttpExchange(port, MakeHttpRequest("GET", path), timeoutMs);
}

inline HttpReply HttpPost(int port, const std::string& path, const std::string& body, int timeoutMs = 5000) {
    return HttpExchange(port, MakeHttpRequest("POST", path, body), timeoutMs);
}

}  // namespace testnet
