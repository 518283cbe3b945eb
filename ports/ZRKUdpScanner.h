#pragma once
// Network discovery: finds the maker's printers on the local networks by UDP broadcast.
//
// Ethernet printers answer "FIND" sent to UDP port 48781 (from local port 48780), Wi-Fi
// printers answer "__[I_F]__[PRT_REG]" sent to UDP port 3337 (from local port 9000). A scanner
// runs a one-shot scan (Scan, for the port listings) or a continuous one for a network port
// (StartScan/StopScan), which hands every new printer to the port's callback.
//
// Replies come in on the receive threads of the process's shared sockets (CUdpSocket). The
// continuous scan's queries go out from a sending thread of the scanner's own, on the thread
// base: its stop waits at most 500 ms, and a sending thread still running then holds a
// share of itself and of the sockets it sends on, so nothing is freed under it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NetHelper.h"
#include "XString.h"
#include "XStringAList.h"

class CUdpSocket;
class CUdpReplySink;
struct _UDP_DATAGRAM_;

// Discovery kinds (a mask of them selects what to scan and list).
constexpr int ETHERNET_PRINTER = 1;
constexpr int WIFI_PRINTER = 2;
constexpr int DISCOVERY_KIND_ALL = ETHERNET_PRINTER | WIFI_PRINTER;

constexpr int DISCOVERY_ETHERNET_LOCAL_PORT = 48780;
constexpr int DISCOVERY_ETHERNET_PEER_PORT = 48781;
constexpr int DISCOVERY_WIFI_LOCAL_PORT = 9000;
constexpr int DISCOVERY_WIFI_PEER_PORT = 3337;

// Shortest replies that hold every field up to the reconnect value (Ethernet) or field h
// (Wi-Fi); anything shorter is not a printer's answer.
constexpr int DISCOVERY_ETHERNET_MIN_REPLY = 30;
constexpr int DISCOVERY_WIFI_MIN_REPLY = 47;
constexpr int DISCOVERY_WIFI_EXTRA_REPLY = 111;
// No more printers than this are kept, so a flood of forged replies cannot grow the results.
constexpr int DISCOVERY_MAX_RESULTS = 256;

// One printer found (fields in the order of the reply; multi-byte fields as received).
struct _DISCOVERY_DEVICE_INFO_ {
    uint8_t rawData[512];
    int rawLength;
    uint8_t kind;
    uint8_t mac[6];
    uint8_t address[4];  // first byte first
    uint8_t fieldA[4];
    uint8_t fieldB[4];
    uint8_t fieldC[2];
    uint8_t fieldD;
    uint8_t fieldE[2];
    uint8_t fieldF;
    uint8_t reconnect[2];  // high byte first
    uint8_t fieldG;
    uint8_t fieldH[2];
    uint8_t extra[64];
    uint8_t interfaceIndex;
    uint8_t zero;

    int ReconnectValue() const { return reconnect[0] * 256 + reconnect[1]; }
};

enum class DiscoveryReply {
    kAccepted,
    kNotAReply,    // begins with neither kind's magic
    kTooShort,     // too short for its kind
    kWrongSource,  // names another address than the one it came from
};

// Reads one datagram into a record. `source` is the address it came from (network byte
// order); a reply is taken only when the printer address it names is that source.
DiscoveryReply ParseDiscoveryReply(const uint8_t* data, int length, uint32_t source, int interfaceIndex,
                                   _DISCOVERY_DEVICE_INFO_& record);
// "%02X:%02X:%02X:%02X:%02X:%02X^%d.%d.%d.%d" of the record's MAC and address.
XStringA MakeDiscoveryKey(const _DISCOVERY_DEVICE_INFO_& record);
// "%d.%d.%d.%d" of the record's address.
XStringA DiscoveryAddressText(const _DISCOVERY_DEVICE_INFO_& record);

class CZRKUdpScanner {
public:
    using DiscoveryCallback = std::function<void(const _DISCOVERY_DEVICE_INFO_&)>;

    CZRKUdpScanner();
    virtual ~CZRKUdpScanner();
    CZRKUdpScanner(const CZRKUdpScanner&) = delete;
    CZRKUdpScanner& operator=(const CZRKUdpScanner&) = delete;

    // One-shot scan of the given kinds (Quillet's listing scans one kind at a time; the
    // port library's own list builder scans both): the number of records afterwards, 0 at once
    // when a scan is already in progress.
    int Scan(int kinds = DISCOVERY_KIND_ALL);
    // "%d.%d.%d.%d" of every record of the given kinds, in the order they were found.
    XStringAList GetIpAddressList(int kinds = DISCOVERY_KIND_ALL) const;

    // Continuous scan of both kinds: the queries every 500 ms on the scanner's sending thread
    // and every new record to callback (on a receive thread) until StopScan.
    void StartScan(DiscoveryCallback callback);
    // Ends the continuous scan and gives up its sockets. From inside the callback it neither
    // waits for nor joins the thread that runs the callback; from anywhere else it returns
    // only once no callback of this scanner runs any more. The sending thread gets
    // kStopWaitMs to end.
    void StopScan();

    void CreateUdpSocket(int interfaceIndex, int kinds);
    void CloseUdpSocket(int interfaceIndex, int kinds);

    // The results map (guarded: receive threads write it).
    void ClearResults();
    std::vector<_DISCOVERY_DEVICE_INFO_> GetResults() const;

    bool IsScanning() const;
    int GetInterfaceCount() const { return static_cast<int>(m_interfaces.size()); }

    // --- seam for tests ---------------------------------------------------------------------
    // While set, a continuous scan's sending thread fails to start, as one does when the
    // system has no thread to give.
    static void SetSenderStartFailsForTest(bool fail);

    // The one-shot scan's waits (ms): the whole scan and the time after the first record.
    static constexpr int kScanWaitMs = 1500;
    static constexpr int kScanAfterFirstMs = 500;
    static constexpr int kContinuousIntervalMs = 500;
    static constexpr int kStopWaitMs = 500;

private:
    struct Slot {
        std::shared_ptr<CUdpSocket> socket;
    };
    struct Interface {
        _LOCAL_INTERFACE_INFO_ info;
        XStringA device;
        uint32_t netmask = 0;  // network byte order; 0 when unknown
        Slot slots[2];  // Ethernet, Wi-Fi
    };
    class Sender;
    // Unit tests hand replies straight to HandleDatagram, to reach limits no test network
    // could fill.
    friend struct ZRKUdpScannerProbe;

    void HandleDatagram(const _UDP_DATAGRAM_& datagram);
    void SendQueries(int kinds);
    int InterfaceIndexFor(const _UDP_DATAGRAM_& datagram) const;
    // Stops the sending thread, if any, within kStopWaitMs.
    void StopSender();

    std::vector<Interface> m_interfaces;  // fixed after construction
    std::shared_ptr<CUdpReplySink> m_sink;

    mutable std::mutex m_slotLock;  // the socket slots

    mutable std::mutex m_lock;  // everything below
    std::condition_variable m_changed;
    DiscoveryCallback m_callback;
    bool m_bScanning = false;
    int m_nKindMask = 0;
    std::vector<std::string> m_order;
    std::map<std::string, _DISCOVERY_DEVICE_INFO_> m_results;
    bool m_bCapTraced = false;
    std::shared_ptr<Sender> m_sender;  // the continuous scan's sending thread

    std::mutex m_senderLock;  // the sending thread's start and stop (never taken by it)
};

// One one-shot scan of the given kinds with a scanner of its own, and the addresses found:
// the network part of the port listing.
XStringAList ScanNetworkPrinterAddresses(int kinds);
