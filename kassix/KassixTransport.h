#pragma once
// The ways bytes reach a printer: a TCP connection or a device file (serial, USB printer
// class, parallel). Every wait is bounded and also ends when the session's wake-up
// descriptor becomes readable.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kassix {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, 0 once it has passed.
inline int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

struct _SERIAL_SETTINGS_ {
    int baudRate = 115200;
    int dataBits = 8;
    int parity = 0;       // 0 none, 1 odd, 2 even, 3 mark, 4 space
    int stopBits = 0;     // 0 one, 1 one and a half, 2 two
    int flowControl = 0;  // 0 hardware, 1 Xon/Xoff and hardware, 2 none
};

class CKassixTransport {
public:
    virtual ~CKassixTransport();
    // Opens the link; a KASSIX result code.
    virtual int32_t Open(int wakeFd) = 0;
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    // Writes all bytes within timeoutMs in all; a KASSIX result code.
    int32_t Write(const uint8_t* data, size_t length, int timeoutMs, int wakeFd);
    // Reads what arrives within timeoutMs: the count read, 0 when nothing came, -1 when the
    // link failed or the wait was woken.
    int Read(uint8_t* buffer, size_t length, int timeoutMs, int wakeFd);
    // Throws away what the printer sent earlier, so that a query sees its own answer.
    void DrainInput();

protected:
    int m_fd = -1;
    bool m_socket = false;
};

class CTcpTransport : public CKassixTransport {
public:
    CTcpTransport(uint32_t addressNetworkOrder, uint16_t port)
        : m_address(addressNetworkOrder), m_port(port) {}
    int32_t Open(int wakeFd) override;

private:
    uint32_t m_address;
    uint16_t m_port;
};

class CDeviceTransport : public CKassixTransport {
public:
    // serial: the device is a terminal set up with the settings; otherwise a character
    // device written as it is (USB printer class, parallel port).
    CDeviceTransport(std::string path, bool serial, _SERIAL_SETTINGS_ settings)
        : m_path(std::move(path)), m_serial(serial), m_settings(settings) {}
    int32_t Open(int wakeFd) override;

private:
    int32_t SetUpTerminal();

    std::string m_path;
    bool m_serial;
    _SERIAL_SETTINGS_ m_settings;
};

// Parses a port string of the given port type into a transport; nullptr with the reason
// in *error (a KASSIX code) when the string or the type cannot be used.
std::unique_ptr<CKassixTransport> MakeTransport(int32_t portType, const std::string& port, int32_t* error);

}  // namespace kassix
