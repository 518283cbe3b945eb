/*
 * Turns a port type and a port string into a transport, then does its byte I/O. MakeTransport
 * picks MakeTcp for Wi-Fi and Ethernet, MakeSerial for COM and Bluetooth, and MakeDevice for USB
 * and LPT. Each of these parses the string and returns null with *error set when the string is
 * malformed. Open then connects the socket or opens the character device. The shared Write, Read
 * and DrainInput work on that non-blocking descriptor, bounded by deadlines, and every wait also
 * polls the session's wake descriptor so that another thread can cut it short.
 */
#include "KassixTransport.h"

#include "PortListing.h"
#include "SerialLine.h"
#include "kassix.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#pragma GCC visibility push(hidden)

namespace kassix {

namespace {

// Waits for events on fd; 1 ready, 0 timed out, -1 woken or failed.
int WaitFor(int fd, short events, int timeoutMs, int wakeFd) {
    // The wake descriptor comes second, so that a count of 1 leaves it out when there is none.
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int count = wakeFd >= 0 ? 2 : 1;
    int r;
    do {
        r = ::poll(fds, count, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    if (r == 0) return 0;
    // A wake wins when data and the wake are both ready.
    if (count == 2 && fds[1].revents) return -1;
    return 1;
}

// Sleeps up to ms unless woken; false when woken.
bool Pause(int ms, int wakeFd) {
    if (wakeFd < 0) {
        ::poll(nullptr, 0, ms);
        return true;
    }
    pollfd p{wakeFd, POLLIN, 0};
    // poll returns 0 only when the whole pause passed without the wake descriptor turning
    // readable.
    return ::poll(&p, 1, ms) == 0;
}

std::vector<std::string> SplitFields(const std::string& text) {
    std::vector<std::string> fields;
    std::string field;
    for (char c : text) {
        if (c == ':') {
            // Empty fields are dropped: "/dev/ttyS0::9600" gives two fields, not three.
            if (!field.empty()) fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    if (!field.empty()) fields.push_back(field);
    return fields;
}

// Decimal digits only, within 1..max; 0 otherwise.
int ParseNumber(const std::string& text, int max) {
    // At most 9 digits, so n cannot overflow an int; "0" and "00" give 0, which callers treat as
    // invalid.
    if (text.empty() || text.size() > 9) return 0;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
    }
    return n <= max ? n : 0;
}

// Like atoi: leading digits, anything else gives 0 (how port names read their numbers).
int LeadingNumber(const std::string& text) {
    long n = 0;
    // "9600baud" gives 9600, while "x" and an empty field give 0.
    for (size_t i = 0; i < text.size() && i < 9 && text[i] >= '0' && text[i] <= '9'; ++i)
        n = n * 10 + (text[i] - '0');
    return static_cast<int>(n);
}

// "PREFIXn" with the prefix in any case; n, or 0.
int NumberAfterPrefix(const std::string& text, const char* prefix) {
    size_t len = std::char_traits<char>::length(prefix);
    // The prefix alone ("COM") fails; "com3" gives 3, and "COM255" gives 0 because the range is 1
    // to 254.
    if (text.size() <= len) return 0;
    for (size_t i = 0; i < len; ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != prefix[i]) return 0;
    }
    return ParseNumber(text.substr(len), 254);
}

std::string ComDevice(int n) { return ComPortDevicePath(n).GetString(); }

std::string LptDevice(int n) { return LptPortDevicePath(n).GetString(); }

std::unique_ptr<CKassixTransport> MakeTcp(const std::string& port, int32_t* error) {
    std::string host = port;
    int tcpPort = KASSIX_DEFAULT_TCP_PORT;
    size_t colon = port.find(':');
    if (colon != std::string::npos) {
        host = port.substr(0, colon);
        std::string number = port.substr(colon + 1);
        if (!number.empty()) {
            tcpPort = ParseNumber(number, 65535);
            // A number after the colon must be 1 to 65535; an empty one keeps the default port.
            if (tcpPort == 0) return *error = KASSIX_ERR_PORT, nullptr;
        }
    }
    in_addr address{};
    // Only a dotted IPv4 literal is accepted; no host name is looked up.
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return *error = KASSIX_ERR_PORT, nullptr;
    return std::make_unique<CTcpTransport>(address.s_addr, static_cast<uint16_t>(tcpPort));
}

std::unique_ptr<CKassixTransport> MakeSerial(int32_t portType, const std::string& port, int32_t* error) {
    std::vector<std::string> fields = SplitFields(port);
    if (fields.empty()) return *error = KASSIX_ERR_PORT, nullptr;
    std::string path;
    // fields[0] is non-empty because SplitFields keeps no empty field.
    if (fields[0][0] == '/') {
        path = fields[0];
    } else if (int n = NumberAfterPrefix(fields[0], "COM")) {
        path = ComDevice(n);
    }
    if (path.empty()) return *error = KASSIX_ERR_PORT, nullptr;

    _SERIAL_SETTINGS_ s;
    int* targets[] = {&s.baudRate, &s.dataBits, &s.parity, &s.stopBits, &s.flowControl};
    // Fields 1 to 5 fill baud rate, data bits, parity, stop bits and flow control, in that order;
    // missing fields keep their _SERIAL_SETTINGS_ values.
    for (size_t i = 1; i < fields.size() && i <= 5; ++i) *targets[i - 1] = LeadingNumber(fields[i]);
    if (portType == PORT_TYPE_BLUETOOTH) {
        // A Bluetooth serial link carries bytes, not a line: only the baud rate means anything.
        s.dataBits = 8;
        s.parity = 0;
        s.stopBits = 0;
        s.flowControl = 0;
    }
    // An unknown flow control falls back to 0, whereas the checks below reject the port outright.
    if (s.flowControl < 0 || s.flowControl > 2) s.flowControl = 0;
    // StandardRateCode gives B0 for a rate that termios has no code for, so such a rate fails
    // here.
    if (StandardRateCode(s.baudRate) == B0 || s.dataBits < 5 || s.dataBits > 8 || s.parity < 0 || s.parity > 4 ||
        s.stopBits < 0 || s.stopBits > 2)
        return *error = KASSIX_ERR_PORT, nullptr;
    return std::make_unique<CDeviceTransport>(path, true, s);
}

std::unique_ptr<CKassixTransport> MakeDevice(int32_t portType, const std::string& port, int32_t* error) {
    std::string name = port.substr(0, port.find(':'));
    std::string path;
    if (!name.empty() && name[0] == '/') {
        path = name;
    } else if (portType == PORT_TYPE_USB) {
        if (int n = NumberAfterPrefix(name, "USB")) {
            // USB ports number from 1: "USB1" gives /dev/usb/lp0.
            path = "/dev/usb/lp" + std::to_string(n - 1);
        } else if (name.size() > 2 && name.compare(0, 2, "lp") == 0) {
            int n = ParseNumber(name.substr(2), 254);
            // "lp0" is named here because ParseNumber returns 0 for it; "lp3" gives /dev/usb/lp3,
            // and "lpx" gives nothing.
            if (n > 0 || name == "lp0") path = "/dev/usb/" + name;
        }
    } else if (int n = NumberAfterPrefix(name, "LPT")) {
        path = LptDevice(n);
    }
    if (path.empty()) return *error = KASSIX_ERR_PORT, nullptr;
    return std::make_unique<CDeviceTransport>(path, false, _SERIAL_SETTINGS_{});
}

}  // namespace

CKassixTransport::~CKassixTransport() { Close(); }

void CKassixTransport::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

int32_t CKassixTransport::Write(const uint8_t* data, size_t length, int timeoutMs, int wakeFd) {
    if (m_fd < 0) return KASSIX_ERR_NOT_OPEN;
    // One deadline covers the whole buffer, however many partial writes it takes.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t done = 0;
    bool waited = false;
    while (done < length) {
        // MSG_NOSIGNAL makes a closed connection return an error instead of raising SIGPIPE.
        ssize_t n = m_socket ? ::send(m_fd, data + done, length - done, MSG_NOSIGNAL)
                             : ::write(m_fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            // Progress resets waited, so the next stall starts with a poll again.
            waited = false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return KASSIX_ERR_WRITE;
        // A zero-byte write and EAGAIN both fall through to a wait bounded by what is left of the
        // deadline.
        int left = RemainingMs(deadline);
        if (left == 0) return KASSIX_ERR_WRITE;
        // Some printer drivers report "writable" while still refusing bytes; pause instead
        // of spinning on them.
        if (waited) {
            // A second stall in a row sleeps at most 10 ms instead of polling; a wake during the
            // sleep fails the write.
            if (!Pause(left < 10 ? left : 10, wakeFd)) return KASSIX_ERR_WRITE;
        } else if (WaitFor(m_fd, POLLOUT, left, wakeFd) < 0) {
            return KASSIX_ERR_WRITE;
        }
        waited = true;
    }
    return KASSIX_SUCCESS;
}

int CKassixTransport::Read(uint8_t* buffer, size_t length, int timeoutMs, int wakeFd) {
    if (m_fd < 0) return -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Each pass waits only for the time left, so repeated empty reads cannot extend the
        // deadline.
        int w = WaitFor(m_fd, POLLIN, RemainingMs(deadline), wakeFd);
        if (w < 0) return -1;
        if (w == 0) return 0;
        ssize_t n = m_socket ? ::recv(m_fd, buffer, length, 0) : ::read(m_fd, buffer, length);
        if (n > 0) return static_cast<int>(n);
        if (n == 0 && m_socket) return -1;  // the printer closed the connection
        if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;
        if (RemainingMs(deadline) == 0) return 0;
        if (n == 0 && !Pause(5, wakeFd)) return -1;  // a terminal that polls readable but has nothing
    }
}

void CKassixTransport::DrainInput() {
    if (m_fd < 0) return;
    uint8_t buffer[512];
    // At most 64 reads of 512 bytes are thrown away, so a printer that never stops sending cannot
    // hold the call.
    for (int i = 0; i < 64; ++i) {
        ssize_t n = m_socket ? ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT)
                             : ::read(m_fd, buffer, sizeof buffer);
        // Stops at the first read that returns nothing or fails, which on these non-blocking
        // descriptors happens as soon as the input is empty.
        if (n <= 0) break;
    }
}

int32_t CTcpTransport::Open(int wakeFd) {
    if (m_fd >= 0) return KASSIX_SUCCESS;
    // The socket is non-blocking from the start, so connect returns at once and the wait below
    // bounds it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return KASSIX_ERR_PORT;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = m_address;
    addr.sin_port = htons(m_port);
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (r != 0 && errno == EINPROGRESS) {
        int error = 0;
        socklen_t len = sizeof error;
        // A pending connect that turns writable has finished, and SO_ERROR tells success from
        // failure; a time-out or a wake leaves r non-zero.
        if (WaitFor(fd, POLLOUT, KASSIX_CONNECT_WAIT_MS, wakeFd) == 1 &&
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
            r = 0;
    }
    if (r != 0) {
        ::close(fd);
        return KASSIX_ERR_PORT;
    }
    // TCP_NODELAY sends small commands at once instead of holding them back to be combined.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_fd = fd;
    m_socket = true;
    return KASSIX_SUCCESS;
}

int32_t CDeviceTransport::Open(int /*wakeFd*/) {
    if (m_fd >= 0) return KASSIX_SUCCESS;
    // O_NONBLOCK keeps the open and later I/O from blocking; Write and Read supply the waits.
    int fd = ::open(m_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return KASSIX_ERR_PORT;
    struct stat st {};
    // Only a device: a port string naming an ordinary file must not make us write into it.
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || (m_serial && !::isatty(fd))) {
        ::close(fd);
        return KASSIX_ERR_PORT;
    }
    m_fd = fd;
    m_socket = false;
    // Serial settings are applied only after m_fd is set, so Close can release the descriptor if
    // they fail.
    if (m_serial) {
        int32_t r = SetUpTerminal();
        if (r != KASSIX_SUCCESS) {
            Close();
            return r;
        }
    }
    return KASSIX_SUCCESS;
}

int32_t CDeviceTransport::SetUpTerminal() {
    termios t{};
    if (::tcgetattr(m_fd, &t) != 0) return KASSIX_ERR_PORT;
    // No one and a half stop bits in termios: two is closest.
    MakeRawSerialLine(t, m_settings.dataBits, m_settings.parity, m_settings.stopBits != 0, m_settings.flowControl);
    // Input and output use the same rate.
    speed_t speed = StandardRateCode(m_settings.baudRate);
    if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return KASSIX_ERR_PORT;
    // The settings take effect at once, and the flush that follows drops any bytes queued in
    // either direction from before.
    if (::tcsetattr(m_fd, TCSANOW, &t) != 0) return KASSIX_ERR_PORT;
    ::tcflush(m_fd, TCIOFLUSH);
    return KASSIX_SUCCESS;
}

// *error is set to KASSIX_SUCCESS first, so it is non-zero only when null comes back.
std::unique_ptr<CKassixTransport> MakeTransport(int32_t portType, const std::string& port, int32_t* error) {
    *error = KASSIX_SUCCESS;
    switch (portType) {
        case PORT_TYPE_WIFI:
        case PORT_TYPE_ETHERNET:
            return MakeTcp(port, error);
        case PORT_TYPE_COM:
        case PORT_TYPE_BLUETOOTH:
            return MakeSerial(portType, port, error);
        case PORT_TYPE_USB:
        case PORT_TYPE_LPT:
            return MakeDevice(portType, port, error);
        default:
            *error = KASSIX_ERR_PORT;
            return nullptr;
    }
}

}  // namespace kassix

#pragma GCC visibility pop
