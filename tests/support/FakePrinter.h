#pragma once
// Fake receipt printers for tests: a TCP printer on 127.0.0.1 (ephemeral port) and a serial
// printer behind a pseudo-terminal. Both record every byte they receive and answer the two
// queries a receipt printer answers on its own: the real-time status query DLE EOT n with one
// status byte, and the model-name query GS I 67 with "_" name NUL. The network side
// (LoopbackPrinter) is shared with the label printers of FakeLabelPrinter.h. Header-only.
//
//   quillet_test::FakeTcpPrinter printer;          // listening at once
//   ASSERT_TRUE(printer.IsListening());
//   selectInterface(2, u"127.0.0.1:<port>")         // printer.PortString()
//   printer.WaitForBytes(n, 2000);                  // bounded
//   printer.Received();                             // everything received so far
//
//   quillet_test::FakeSerialPrinter serial;         // a pty pair
//   serial.DevicePath()                             // the terminal side, e.g. /dev/pts/7
//   serial.SlaveSettings()                          // termios as the library left them

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillet_test {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline std::string ToHex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// True when needle occurs in haystack; offset (when given) receives its first position.
inline bool Contains(const Bytes& haystack, const Bytes& needle, size_t* offset = nullptr) {
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    if (it == haystack.end()) return needle.empty();
    if (offset) *offset = static_cast<size_t>(it - haystack.begin());
    return true;
}

// Records bytes and works out the answers to the queries they contain. The queries may be
// split over several reads, so the scanner keeps its state between calls.
class FakePrinterCore {
public:
    // Status bytes of DLE EOT 1..4; the defaults describe a ready printer with paper.
    static constexpr uint8_t kReadyStatus = 0x16;
    static constexpr uint8_t kOfflineBit = 0x08;    // DLE EOT 1
    static constexpr uint8_t kCoverOpenBit = 0x04;  // DLE EOT 2
    static constexpr uint8_t kPaperStopBit = 0x20;  // DLE EOT 2
    static constexpr uint8_t kErrorBit = 0x40;      // DLE EOT 2
    static constexpr uint8_t kPaperEndBits = 0x60;  // DLE EOT 4

    void SetStatus(int n, uint8_t value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (n >= 1 && n <= 4) m_status[n] = value;
    }
    // A silent printer records everything and answers nothing.
    void SetAnswering(bool answering) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answering = answering;
    }
    // The name the model query gives; empty: the query stays unanswered.
    void SetModelName(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_modelName = name;
    }
    // Raw bytes sent once, right after the next received chunk (before any answer), e.g. an
    // automatic status packet the library must not take for an answer.
    void SetUnsolicited(const Bytes& bytes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_unsolicited = bytes;
    }

    Bytes Received() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    void ClearReceived() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.clear();
    }
    int QueryCount() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queries;
    }
    // Waits at most timeoutMs until at least count bytes have arrived.
    bool WaitForBytes(size_t count, int timeoutMs) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_received.size() >= count; });
    }
    // Waits at most timeoutMs until the received bytes contain needle.
    bool WaitForSequence(const Bytes& needle, int timeoutMs) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return Contains(m_received, needle); });
    }

protected:
    // Takes received bytes and returns what the printer sends back.
    Bytes Feed(const uint8_t* data, size_t length) {
        Bytes answer;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.insert(m_received.end(), data, data + length);
            if (!m_unsolicited.empty()) {
                answer = m_unsolicited;
                m_unsolicited.clear();
            }
            for (size_t i = 0; i < length; ++i) Scan(data[i], answer);
        }
        m_changed.notify_all();
        return answer;
    }

private:
    void Scan(uint8_t b, Bytes& answer) {
        switch (m_state) {
            case 1:  // DLE
                m_state = b == 0x04 ? 2 : 0;
                break;
            case 2:  // DLE EOT
                m_state = 0;
                if (b >= 1 && b <= 4) {
                    ++m_queries;
                    if (m_answering) answer.push_back(m_status[b]);
                }
                break;
            case 3:  // GS
                m_state = b == 0x49 ? 4 : 0;
                break;
            case 4:  // GS I
                m_state = 0;
                if (b == 67) {
                    ++m_queries;
                    if (m_answering && !m_modelName.empty()) {
                        answer.push_back('_');
                        answer.insert(answer.end(), m_modelName.begin(), m_modelName.end());
                        answer.push_back(0);
                    }
                }
                break;
            default:
                m_state = 0;
                break;
        }
        if (m_state == 0 && b == 0x10) m_state = 1;
        if (m_state == 0 && b == 0x1D) m_state = 3;
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Bytes m_received;
    Bytes m_unsolicited;
    uint8_t m_status[5] = {0, kReadyStatus, 0x12, 0x12, 0x12};
    bool m_answering = true;
    std::string m_modelName;
    int m_state = 0;
    int m_queries = 0;
};

// Writes all of data to a non-blocking descriptor, waiting at most 1 s in all.
inline bool WriteAllBounded(int fd, const Bytes& data, bool socket) {
    size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (done < data.size()) {
        ssize_t n = socket ? ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL)
                           : ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
    }
    return true;
}

// The network side of a fake printer: a listener on 127.0.0.1 at an ephemeral port that takes
// any number of connections, one after another or at once, hands every chunk received on any
// of them to feed and sends back what it returns. The printer kinds below put their own
// recording and answers behind it.
class LoopbackPrinter {
public:
    using Feeder = std::function<Bytes(const uint8_t* data, size_t length)>;

    explicit LoopbackPrinter(Feeder feed) : m_feed(std::move(feed)) {
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (m_listen < 0 || m_wake < 0) return;
        int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_listen, 8) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ::close(m_listen);
            m_listen = -1;
            return;
        }
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~LoopbackPrinter() {
        m_stop = true;
        if (m_wake >= 0) {
            uint64_t one = 1;
            (void)!::write(m_wake, &one, sizeof one);
        }
        if (m_thread.joinable()) m_thread.join();
        for (int fd : m_clients) ::close(fd);
        if (m_listen >= 0) ::close(m_listen);
        if (m_wake >= 0) ::close(m_wake);
    }
    LoopbackPrinter(const LoopbackPrinter&) = delete;
    LoopbackPrinter& operator=(const LoopbackPrinter&) = delete;

    bool IsListening() const { return m_listen >= 0 && m_port > 0; }
    int Port() const { return m_port; }
    std::string PortString() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::u16string PortString16() const {
        std::string s = PortString();
        return std::u16string(s.begin(), s.end());
    }
    // A chattering printer sends a byte that answers nothing to each connection whenever it
    // has been quiet for 100 ms.
    void SetChatter(bool chatter) { m_chatter = chatter; }
    int ConnectionCount() const { return m_accepted.load(); }
    int OpenConnectionCount() const { return m_open.load(); }
    // Waits at most timeoutMs until the number of open connections is count.
    bool WaitForOpenConnections(int count, int timeoutMs) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_open.load() != count) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    void Run() {
        char buffer[65536];
        while (!m_stop) {
            std::vector<pollfd> fds;
            fds.push_back({m_wake, POLLIN, 0});
            fds.push_back({m_listen, POLLIN, 0});
            for (int fd : m_clients) fds.push_back({fd, POLLIN, 0});
            int ready = ::poll(fds.data(), fds.size(), m_chatter ? 100 : 200);
            if (ready == 0 && m_chatter)
                for (int fd : m_clients) WriteAllBounded(fd, Bytes{0x00}, true);
            if (ready <= 0) continue;
            if (fds[0].revents) break;
            if (fds[1].revents & POLLIN) {
                int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) {
                    m_clients.push_back(fd);
                    ++m_accepted;
                    ++m_open;
                }
            }
            std::vector<int> gone;
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    Bytes answer = m_feed(reinterpret_cast<uint8_t*>(buffer), static_cast<size_t>(n));
                    if (!answer.empty()) WriteAllBounded(fds[i].fd, answer, true);
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    gone.push_back(fds[i].fd);
                }
            }
            for (int fd : gone) {
                ::close(fd);
                m_clients.erase(std::find(m_clients.begin(), m_clients.end(), fd));
                --m_open;
            }
        }
    }

    Feeder m_feed;
    int m_listen = -1;
    int m_wake = -1;
    int m_port = 0;
    std::vector<int> m_clients;  // touched by the printer's thread only
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_chatter{false};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_open{0};
    std::thread m_thread;
};

// A network receipt printer on 127.0.0.1 at an ephemeral port, recording all its connections'
// bytes in one stream. The recording core comes first, so it outlives the listener's thread.
class FakeTcpPrinter : public FakePrinterCore, public LoopbackPrinter {
public:
    FakeTcpPrinter() : LoopbackPrinter([this](const uint8_t* data, size_t length) { return Feed(data, length); }) {}
};

// A serial receipt printer behind a pseudo-terminal. DevicePath() is the terminal side that
// the code under test opens as its serial device; the fake reads and answers on the master
// side. The fake keeps a descriptor of the terminal side open itself so that the master
// never sees a hang-up while the device is closed between tests.
class FakeSerialPrinter : public FakePrinterCore {
public:
    FakeSerialPrinter() {
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (m_master < 0 || m_wake < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0 ||
            ::ptsname_r(m_master, name, sizeof name) != 0) {
            Fail();
            return;
        }
        m_path = name;
        m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (m_slave < 0) {
            Fail();
            return;
        }
        termios tio{};
        if (::tcgetattr(m_slave, &tio) == 0) {
            ::cfmakeraw(&tio);
            ::tcsetattr(m_slave, TCSANOW, &tio);
        }
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        m_thread = std::thread([this] { Run(); });
    }
    ~FakeSerialPrinter() {
        m_stop = true;
        if (m_wake >= 0) {
            uint64_t one = 1;
            (void)!::write(m_wake, &one, sizeof one);
        }
        if (m_thread.joinable()) m_thread.join();
        Fail();
        if (m_wake >= 0) ::close(m_wake);
    }
    FakeSerialPrinter(const FakeSerialPrinter&) = delete;
    FakeSerialPrinter& operator=(const FakeSerialPrinter&) = delete;

    bool IsOpen() const { return m_master >= 0 && m_slave >= 0; }
    const std::string& DevicePath() const { return m_path; }
    // The terminal settings as the device's user left them.
    bool SlaveSettings(termios* out) const { return ::tcgetattr(m_slave, out) == 0; }
    // Sends bytes of the printer's own now, answer to nothing; they wait in the terminal's
    // input until its user reads them.
    bool Send(const Bytes& bytes) { return WriteAllBounded(m_master, bytes, false); }
    // How many of the printer's bytes wait in the terminal's input, unread by anyone.
    int WaitingInput() const {
        int count = -1;
        return ::ioctl(m_slave, TIOCINQ, &count) == 0 ? count : -1;
    }

private:
    void Fail() {
        if (m_slave >= 0) ::close(m_slave);
        if (m_master >= 0) ::close(m_master);
        m_slave = m_master = -1;
    }
    void Run() {
        char buffer[4096];
        while (!m_stop) {
            pollfd fds[2] = {{m_wake, POLLIN, 0}, {m_master, POLLIN, 0}};
            if (::poll(fds, 2, 200) <= 0) continue;
            if (fds[0].revents) break;
            if (fds[1].revents & (POLLHUP | POLLERR) && !(fds[1].revents & POLLIN)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n > 0) {
                Bytes answer = Feed(reinterpret_cast<uint8_t*>(buffer), static_cast<size_t>(n));
                if (!answer.empty()) WriteAllBounded(m_master, answer, false);
            }
        }
    }

    int m_master = -1;
    int m_slave = -1;
    int m_wake = -1;
    std::string m_path;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace quillet_test
