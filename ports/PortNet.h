#pragma once
// A printer on the network (port types 1 Wi-Fi and 2 Ethernet): a TCP client connection to
// the printer's address and port (9100 by default). While open, the read thread pings the
// printer and reports off-line when it stops answering, rebuilds the connection when it comes
// back or closes it, and probes an idle connection with single 0x00 bytes. From the open on,
// network discovery runs until the printer itself answers; its reply carries the reconnect
// value that decides whether the port reconnects and probes (any value but 0) or keeps its
// connection as it is (0).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "PortInterface.h"
#include "XString.h"

class CZRKUdpScanner;
struct _DISCOVERY_DEVICE_INFO_;

class CPortNet : public CPortInterface {
public:
    static constexpr int kDefaultTcpPort = 9100;
    static constexpr int kPingIntervalMs = 500;
    static constexpr int kProbeIntervalMs = 500;
    static constexpr int kWriteWaitMs = 2000;
    static constexpr int kLingerSeconds = 5;

    CPortNet();
    ~CPortNet() override;

    void SetUsePing(bool usePing) override;
    void SetNetworkTimeout(int connectTimeout, int pingTimeout, int pingCount) override;
    bool OpenPort() override;
    void ClosePort() override;
    bool CreateDeviceOption(const XStringW& portName, int portType) override;
    int ReadPort(unsigned char* buffer, int length) override;
    int GetReadableSize() override;
    int WritePort(const unsigned char* data, int length, int afterSleep) override;

    // The scanner's callback: a printer's discovery record.
    void OnDiscovery(const _DISCOVERY_DEVICE_INFO_& record);

    int GetTcpPort() const { return m_nTcpPort; }
    int GetReconnectValue() const { return m_nReconnect.load(); }
    int GetConnectTimeout() const;
    int GetReceiveWait() const;
    int GetPingTimeout() const;
    int GetPingCount() const;
    bool IsKeepAliveOn() const;

    // --- seam for tests ---------------------------------------------------------------------
    // Replaces the ICMP echo (address, wake-up eventfd) -> reply time, -1 or -2 (no ICMP
    // socket), as CIcmpHelper::Ping answers; an empty function restores it.
    using Pinger = std::function<int(const XStringA& address, int wakeFd)>;
    static void SetPingerForTest(Pinger pinger);
    // Replaces the clock (steady milliseconds) a write reads for its bounds and its waits for
    // room; an empty function restores it.
    using Clock = std::function<int64_t()>;
    static void SetWriteClockForTest(Clock clock);

private:
    // One TCP connection. Writers and the read thread keep a share while they use it, so the
    // descriptor is never closed (and its number reused) under them; the last share closes it.
    struct Connection {
        int fd = -1;
        bool lingering = false;  // connected: close with the 5-second linger
        // Its end (the printer's close or an error) was told: it stays readable for good.
        std::atomic<bool> endSeen{false};
        ~Connection();
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    bool ConnectSocket();
    void CloseSocket();
    bool ReceiveFINPacket();
    bool SetKeepAlive(bool on, int timeMs, int intervalMs);
    bool WriteNullByte();
    ConnectionPtr CurrentConnection() const;
    void LinkLost(const char* why);
    int Ping();
    int WaitSocket(int fd, short events, int timeoutMs, short* revents);
    int WriteOnce(const ConnectionPtr& connection, const unsigned char* data, int length);
    int WriteAll(const ConnectionPtr& connection, const unsigned char* data, int length);
    int WaitWritable(const ConnectionPtr& connection, int64_t deadlineMs);

    XStringA m_strAddress;  // the device name as 8-bit text
    int m_nTcpPort = kDefaultTcpPort;
    std::atomic<bool> m_bReachable{false};
    std::atomic<bool> m_bLinkBroken{false};
    std::atomic<int> m_nReconnect{-1};
    std::atomic<bool> m_bUsePing{true};
    std::atomic<bool> m_bNoIcmp{false};  // no ICMP socket could be opened (traced once)
    int64_t m_nLastPingSuccess = 0;
    int64_t m_nLastProbe = 0;

    mutable std::mutex m_optionLock;  // the time-outs and keep-alive (discovery changes them)
    bool m_bTimeoutsSet = false;
    int m_nPingCount = 3;
    int m_nPingTimeout = 800;
    int m_nConnectTimeout = 2000;
    int m_nReceiveWait = 200;
    bool m_bKeepAlive = false;

    mutable std::mutex m_connectionLock;  // the pointer only
    ConnectionPtr m_pConnection;

    std::unique_ptr<CZRKUdpScanner> m_pScanner;
    // Set by ClosePort (and before the first open), cleared by OpenPort: a read pass that runs
    // while the port closes starts no discovery. m_bOpen cannot tell, since the read thread
    // sets it again when it rebuilds the connection.
    std::mutex m_scanLock;  // the flag, and its test with the discovery's start
    bool m_bClosedByCaller = true;
};
