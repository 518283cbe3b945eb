/*
 * Finds printers on every local interface by sending UDP queries and collecting the replies that
 * the shared sockets' receive threads hand to HandleDatagram. Each reply is parsed into a record,
 * checked against its sender's address, and kept once per MAC and address, in the order found, up
 * to DISCOVERY_MAX_RESULTS. Scan sends three rounds of queries and waits under m_lock for results.
 * StartScan instead leaves a Sender thread re-sending every kContinuousIntervalMs and passes each
 * new record to the callback. StopScan and the destructor take this down in order: callback,
 * sending thread, sockets, then the sink.
 */
#include "ZRKUdpScanner.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "PortHost.h"
#include "TraceManager.h"
#include "UdpSocket.h"

namespace {

constexpr char kEthernetQuery[] = "FIND";
constexpr char kWifiQuery[] = "__[I_F]__[PRT_REG]";
constexpr char kEthernetReply1[] = "IMIN";
constexpr char kEthernetReply2[] = "SETC";
constexpr char kWifiReply1[] = "__[I_F]__[REG_RSP]";
constexpr char kWifiReply2[] = "__[I_F]__[SET_RSP]";
constexpr int kEthernetMagic = 4;
constexpr int kWifiMagic = 18;
constexpr int kQueryRounds = 3;

// Read only by StartScan, so a test can drive its failure path; set through
// SetSenderStartFailsForTest.
std::atomic<bool> g_SenderStartFails{false};

// A datagram shorter than the magic never matches, so memcmp never reads past its end.
bool BeginsWith(const uint8_t* data, int length, const char* magic, int magicLength) {
    return length >= magicLength && std::memcmp(data, magic, static_cast<size_t>(magicLength)) == 0;
}

// Slot 0 holds the Ethernet socket and slot 1 the Wi-Fi one; any kind other than ETHERNET_PRINTER
// falls to slot 1.
int SlotOf(int kind) { return kind == ETHERNET_PRINTER ? 0 : 1; }
int LocalPortOf(int kind) {
    return kind == ETHERNET_PRINTER ? DISCOVERY_ETHERNET_LOCAL_PORT : DISCOVERY_WIFI_LOCAL_PORT;
}
const char* KindName(int kind) { return kind == ETHERNET_PRINTER ? "ETHERNET_PRINTER" : "WIFI_PRINTER"; }

// The address is in network byte order, so its first byte in memory is the first number printed.
XStringA AddressText(uint32_t address) {
    const auto* b = reinterpret_cast<const uint8_t*>(&address);
    XStringA text;
    text.Format("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

}  // namespace

// Returns kTooShort and kWrongSource with the record already partly filled, which HandleDatagram
// uses to name the address in its trace.
DiscoveryReply ParseDiscoveryReply(const uint8_t* data, int length, uint32_t source, int interfaceIndex,
                                   _DISCOVERY_DEVICE_INFO_& record) {
    // Zeroing first leaves every field the reply does not fill at zero. The Wi-Fi rawData then
    // copies 64 zero bytes of extra when the reply carries none.
    std::memset(&record, 0, sizeof(record));
    if (data == nullptr || length <= 0) return DiscoveryReply::kNotAReply;
    const bool ethernet = BeginsWith(data, length, kEthernetReply1, kEthernetMagic) ||
                          BeginsWith(data, length, kEthernetReply2, kEthernetMagic);
    // Ethernet is tested first, so a datagram matching both magics is read as Ethernet.
    const bool wifi = !ethernet && (BeginsWith(data, length, kWifiReply1, kWifiMagic) ||
                                    BeginsWith(data, length, kWifiReply2, kWifiMagic));
    if (!ethernet && !wifi) return DiscoveryReply::kNotAReply;
    // Only the low 8 bits of the interface index are kept in the record.
    const uint8_t index = static_cast<uint8_t>(interfaceIndex);
    if (ethernet) {
        if (length < DISCOVERY_ETHERNET_MIN_REPLY) return DiscoveryReply::kTooShort;
        // Ethernet fields start after the 4-byte magic, so p[k] is data[4 + k].
        const uint8_t* p = data + 4;
        record.kind = ETHERNET_PRINTER;
        std::memcpy(record.mac, p, 6);
        std::memcpy(record.address, p + 6, 4);
        std::memcpy(record.fieldA, p + 10, 4);
        std::memcpy(record.fieldB, p + 14, 4);
        std::memcpy(record.fieldC, p + 18, 2);
        record.fieldD = p[20];
        std::memcpy(record.fieldE, p + 21, 2);
        record.fieldF = p[23];
        std::memcpy(record.reconnect, p + 24, 2);
        // Field G is data[30], the one byte past the minimum. A 30-byte reply gives 0; a 31-byte
        // one gives its last byte.
        record.fieldG = length > DISCOVERY_ETHERNET_MIN_REPLY ? data[30] : 0;
        // rawData is 28 bytes: the 26 field bytes p[0..25], then fieldG and the interface index.
        std::memcpy(record.rawData, p, 26);
        record.rawData[26] = record.fieldG;
        record.rawData[27] = index;
        record.rawLength = 28;
    } else {
        if (length < DISCOVERY_WIFI_MIN_REPLY) return DiscoveryReply::kTooShort;
        // Wi-Fi fields start after the 18-byte magic, so p[k] is data[18 + k].
        const uint8_t* p = data + 18;
        record.kind = WIFI_PRINTER;
        std::memcpy(record.mac, p, 6);
        std::memcpy(record.address, p + 6, 4);
        std::memcpy(record.fieldA, p + 10, 4);
        std::memcpy(record.fieldB, p + 14, 4);
        std::memcpy(record.fieldC, p + 18, 2);
        record.fieldD = p[20];
        std::memcpy(record.fieldE, p + 21, 2);
        record.fieldF = p[23];
        std::memcpy(record.reconnect, p + 24, 2);
        record.fieldG = p[26];
        std::memcpy(record.fieldH, p + 27, 2);
        // data[45] is p[27], the first byte of fieldH; its high bit asks for the 64 extra bytes at
        // data[47..110]. These are read only when length reaches 111 (47 + 64).
        if ((data[45] & 0x80) != 0 && length >= DISCOVERY_WIFI_EXTRA_REPLY) {
            std::memcpy(record.extra, data + 47, 64);
        }
        // rawData is 94 bytes: the 29 field bytes p[0..28], 64 bytes of extra (zeros when absent),
        // and the interface index at 93.
        std::memcpy(record.rawData, p, 29);
        std::memcpy(record.rawData + 29, record.extra, 64);
        record.rawData[93] = index;
        record.rawLength = 94;
    }
    record.interfaceIndex = index;
    // A host that answers for another address would list a printer that is not there, or
    // hand a port the reconnect value of a printer it is not.
    if (std::memcmp(record.address, &source, 4) != 0) return DiscoveryReply::kWrongSource;
    return DiscoveryReply::kAccepted;
}

XStringA MakeDiscoveryKey(const _DISCOVERY_DEVICE_INFO_& r) {
    XStringA key;
    key.Format("%02X:%02X:%02X:%02X:%02X:%02X^%d.%d.%d.%d", r.mac[0], r.mac[1], r.mac[2], r.mac[3], r.mac[4],
               r.mac[5], r.address[0], r.address[1], r.address[2], r.address[3]);
    return key;
}

XStringA DiscoveryAddressText(const _DISCOVERY_DEVICE_INFO_& r) {
    XStringA text;
    text.Format("%d.%d.%d.%d", r.address[0], r.address[1], r.address[2], r.address[3]);
    return text;
}

// ---------------------------------------------------------------------------------------------

// The queries of a continuous scan, every kContinuousIntervalMs, to the sockets the scan
// opened. It holds its targets' sockets and, while it runs, a share of itself.
class CZRKUdpScanner::Sender : public CZRKThread {
public:
    struct Target {
        std::shared_ptr<CUdpSocket> socket;
        uint32_t address;
        uint32_t broadcast;
        int kind;
    };
    explicit Sender(std::vector<Target> targets) : m_targets(std::move(targets)) {}
    ~Sender() override { StopThreadForDestruction(); }

    // Static so that SendQueries can send its one-shot rounds the same way without a thread.
    static void Send(const std::vector<Target>& targets) {
        for (const Target& t : targets) {
            if (t.kind == ETHERNET_PRINTER) {
                // The magic lengths are the query lengths, so the terminating zero of each string
                // is not sent.
                t.socket->Send(kEthernetQuery, kEthernetMagic, t.address, t.broadcast, DISCOVERY_ETHERNET_PEER_PORT);
            } else {
                t.socket->Send(kWifiQuery, kWifiMagic, t.address, t.broadcast, DISCOVERY_WIFI_PEER_PORT);
            }
        }
    }

protected:
    // Queries go out at once, then every interval; SleepUnlessStopped returning true means a stop
    // was asked for, which ends the loop without another send.
    void ThreadLoop() override {
        while (!m_bTerminateThread) {
            Send(m_targets);
            if (SleepUnlessStopped(kContinuousIntervalMs)) break;
        }
    }

private:
    const std::vector<Target> m_targets;
};

void CZRKUdpScanner::SetSenderStartFailsForTest(bool fail) { g_SenderStartFails = fail; }

CZRKUdpScanner::CZRKUdpScanner() {
    // The first call with no buffer returns the interface count; the second fills up to that many
    // and returns how many it stored.
    const int count = CNetHelper::GetNetworkInterfaceList(nullptr, 0);
    if (count > 0) {
        std::vector<_LOCAL_INTERFACE_INFO_*> list(static_cast<size_t>(count), nullptr);
        const int stored = CNetHelper::GetNetworkInterfaceList(list.data(), count);
        for (int i = 0; i < stored; ++i) {
            Interface entry;
            // Each entry is copied and the allocated original deleted, so m_interfaces owns plain
            // copies and never changes afterwards.
            entry.info = *list[static_cast<size_t>(i)];
            entry.device = CUdpSocket::DeviceForAddress(entry.info.address);
            entry.netmask = CUdpSocket::NetmaskForAddress(entry.info.address);
            m_interfaces.push_back(std::move(entry));
            delete list[static_cast<size_t>(i)];
        }
    }
    // The sink's lambda captures this, so HandleDatagram runs on receive threads for as long as
    // the sink stays attached; the destructor detaches it last.
    m_sink = std::make_shared<CUdpReplySink>([this](const _UDP_DATAGRAM_& d) { HandleDatagram(d); });
}

// The callback is cleared first, so a reply that arrives during teardown is still recorded but
// reaches no caller.
CZRKUdpScanner::~CZRKUdpScanner() {
    TraceLog("CZRKUdpScanner::~CZRKUdpScanner", __LINE__, "%s", "CZRKUdpScanner::~CZRKUdpScanner");
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_callback = nullptr;
    }
    StopSender();
    for (int i = 0; i < GetInterfaceCount(); ++i) CloseUdpSocket(i, DISCOVERY_KIND_ALL);
    m_sink->Detach();
}

void CZRKUdpScanner::CreateUdpSocket(int interfaceIndex, int kinds) {
    // An index out of range is ignored; each kind is handled on its own under m_slotLock.
    if (interfaceIndex < 0 || interfaceIndex >= GetInterfaceCount()) return;
    Interface& entry = m_interfaces[static_cast<size_t>(interfaceIndex)];
    for (int kind : {ETHERNET_PRINTER, WIFI_PRINTER}) {
        if ((kinds & kind) == 0) continue;
        std::lock_guard<std::mutex> guard(m_slotLock);
        Slot& slot = entry.slots[SlotOf(kind)];
        // A slot that already holds a socket is kept, so repeated calls do not acquire a second
        // socket for the same kind.
        if (slot.socket) continue;
        TraceLog("CZRKUdpScanner::CreateUdpSocket", __LINE__, "%s interfaceNum:%d", KindName(kind),
                 interfaceIndex);
        // A port that is taken (9000 often is) leaves this kind silent on this interface; the
        // other sockets go on.
        slot.socket = CUdpSocket::Acquire(entry.info.address, LocalPortOf(kind));
        // Acquire may return null; the slot then stays empty, and SendQueries and StartScan skip
        // it.
        if (slot.socket) slot.socket->Attach(m_sink);
    }
}

void CZRKUdpScanner::CloseUdpSocket(int interfaceIndex, int kinds) {
    if (interfaceIndex < 0 || interfaceIndex >= GetInterfaceCount()) return;
    Interface& entry = m_interfaces[static_cast<size_t>(interfaceIndex)];
    for (int kind : {ETHERNET_PRINTER, WIFI_PRINTER}) {
        if ((kinds & kind) == 0) continue;
        std::shared_ptr<CUdpSocket> socket;
        {
            std::lock_guard<std::mutex> guard(m_slotLock);
            // The socket leaves its slot under the lock; detach and release happen outside it, so
            // m_slotLock is not held while the socket is shut down.
            socket = std::move(entry.slots[SlotOf(kind)].socket);
            entry.slots[SlotOf(kind)].socket.reset();
        }
        if (!socket) continue;
        socket->Detach(m_sink.get());
        CUdpSocket::Release(socket);
        TraceLog("CZRKUdpScanner::CloseUdpSocket", __LINE__, "%s interfaceNum:%d", KindName(kind),
                 interfaceIndex);
    }
}

void CZRKUdpScanner::SendQueries(int kinds) {
    // The targets are copied under m_slotLock and sent outside it. The shared_ptr copies keep each
    // socket alive even if another thread closes its slot in between.
    std::vector<Sender::Target> targets;
    {
        std::lock_guard<std::mutex> guard(m_slotLock);
        for (const Interface& entry : m_interfaces) {
            for (int kind : {ETHERNET_PRINTER, WIFI_PRINTER}) {
                const auto& socket = entry.slots[SlotOf(kind)].socket;
                if ((kinds & kind) != 0 && socket) {
                    targets.push_back({socket, entry.info.address, entry.info.broadcast, kind});
                }
            }
        }
    }
    Sender::Send(targets);
}

// Returns the first interface on the reply's device whose subnet holds the sender. Failing that,
// it returns the first interface on that device, and 0 when no device name matches.
int CZRKUdpScanner::InterfaceIndexFor(const _UDP_DATAGRAM_& datagram) const {
    // One device may carry several addresses; the reply's sender then tells them apart by
    // lying inside one of their broadcast domains.
    int first = 0;
    bool seen = false;
    for (size_t i = 0; i < m_interfaces.size(); ++i) {
        const Interface& entry = m_interfaces[i];
        if (std::strcmp(entry.device.GetString(), datagram.device) != 0) continue;
        if (!seen) {
            first = static_cast<int>(i);
            seen = true;
        }
        // The netmask itself: the broadcast address and the address alone cannot tell it
        // (10.77.1.5 with 10.77.1.255 may be a /24 or a /23).
        const uint32_t net = ntohl(entry.netmask);
        if (net != 0 && (ntohl(datagram.source) & net) == (ntohl(entry.info.address) & net))
            return static_cast<int>(i);
    }
    return first;
}

void CZRKUdpScanner::HandleDatagram(const _UDP_DATAGRAM_& datagram) {
    _DISCOVERY_DEVICE_INFO_ record;
    const int index = InterfaceIndexFor(datagram);
    const DiscoveryReply outcome =
        ParseDiscoveryReply(datagram.data, datagram.length, datagram.source, index, record);
    if (outcome == DiscoveryReply::kNotAReply) return;
    if (outcome == DiscoveryReply::kTooShort) {
        TraceError("CZRKUdpScanner::OnReply", __LINE__, "short reply (%d bytes) from %s dropped",
                   datagram.length, AddressText(datagram.source).GetString());
        return;
    }
    if (outcome == DiscoveryReply::kWrongSource) {
        TraceError("CZRKUdpScanner::OnReply", __LINE__, "reply from %s names the printer %s: not listed",
                   AddressText(datagram.source).GetString(), DiscoveryAddressText(record).GetString());
        return;
    }
    // The key is built only for accepted replies, whose record holds both MAC and address.
    const std::string key(MakeDiscoveryKey(record).GetString());
    DiscoveryCallback callback;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A duplicate is dropped before the cap check, so repeated answers from known printers
        // never trip the cap trace.
        if (m_results.count(key) != 0) return;
        if (static_cast<int>(m_results.size()) >= DISCOVERY_MAX_RESULTS) {
            if (!m_bCapTraced) {
                TraceError("CZRKUdpScanner::OnReply", __LINE__,
                           "more than %d printers answered; the rest is dropped", DISCOVERY_MAX_RESULTS);
                m_bCapTraced = true;
            }
            return;
        }
        m_results.emplace(key, record);
        m_order.push_back(key);
        // The callback is copied under the lock and called after it is released. A callback may
        // therefore call StopScan or other locking methods without deadlocking on m_lock.
        callback = m_callback;
        // Wakes Scan's wait so that it can shorten its deadline after the first record.
        m_changed.notify_all();
    }
    if (callback) callback(record);
}

int CZRKUdpScanner::Scan(int kinds) {
    // qn4port's list builder always scans both kinds; Quillet's listing one kind at a time.
    kinds = IsQn4portHost() ? DISCOVERY_KIND_ALL : (kinds & DISCOVERY_KIND_ALL);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Because StartScan also sets m_bScanning, a one-shot scan during a continuous one returns
        // 0 at once.
        if (m_bScanning) return 0;
        m_bScanning = true;
    }
    for (int i = 0; i < GetInterfaceCount(); ++i) CreateUdpSocket(i, kinds);
    // Three rounds of the same queries, sent back to back on each open socket.
    for (int round = 0; round < kQueryRounds; ++round) SendQueries(kinds);

    const auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::milliseconds(kScanWaitMs);
    bool shortened = false;
    {
        std::unique_lock<std::mutex> guard(m_lock);
        while (true) {
            // Scan does not clear the results, so records from earlier scans count here and
            // shorten the wait at once. Otherwise, for example, a first reply at 200 ms ends the
            // wait near 700 ms, while one at 1200 ms still ends it at 1500 ms.
            if (!shortened && !m_results.empty()) {
                deadline = std::min(deadline, std::chrono::steady_clock::now() +
                                                  std::chrono::milliseconds(kScanAfterFirstMs));
                shortened = true;
            }
            // Only a timeout ends the loop; notifications and spurious wakeups go round again to
            // re-check the deadline.
            if (m_changed.wait_until(guard, deadline) == std::cv_status::timeout) break;
        }
    }
    for (int i = 0; i < GetInterfaceCount(); ++i) CloseUdpSocket(i, kinds);
    std::lock_guard<std::mutex> guard(m_lock);
    m_bScanning = false;
    // The count covers every stored record, including any from earlier scans.
    return static_cast<int>(m_results.size());
}

XStringAList CZRKUdpScanner::GetIpAddressList(int kinds) const {
    if (IsQn4portHost()) kinds = DISCOVERY_KIND_ALL;
    XStringAList list;
    std::lock_guard<std::mutex> guard(m_lock);
    for (const std::string& key : m_order) {
        auto found = m_results.find(key);
        // Records are listed in the order found and kept only when their kind bit is in the mask.
        if (found == m_results.end() || (found->second.kind & kinds) == 0) continue;
        list.Add(DiscoveryAddressText(found->second));
    }
    return list;
}

void CZRKUdpScanner::StartScan(DiscoveryCallback callback) {
    if (m_interfaces.empty()) return;
    // m_senderLock keeps a start and a stop from running at once.
    std::lock_guard<std::mutex> starting(m_senderLock);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_callback = std::move(callback);
        m_nKindMask = DISCOVERY_KIND_ALL;
        m_bScanning = true;
        // When a sender already runs, only the callback is replaced; the kind mask and scanning
        // flag are already set.
        if (m_sender) return;  // running already
    }
    for (int i = 0; i < GetInterfaceCount(); ++i) CreateUdpSocket(i, DISCOVERY_KIND_ALL);
    std::vector<Sender::Target> targets;
    {
        std::lock_guard<std::mutex> guard(m_slotLock);
        for (const Interface& entry : m_interfaces) {
            for (int kind : {ETHERNET_PRINTER, WIFI_PRINTER}) {
                const auto& socket = entry.slots[SlotOf(kind)].socket;
                if (socket) targets.push_back({socket, entry.info.address, entry.info.broadcast, kind});
            }
        }
    }
    auto sender = std::make_shared<Sender>(std::move(targets));
    // The sender's share of itself is passed to its thread; on success the scanner keeps another
    // share in m_sender.
    if (!g_SenderStartFails.load() && sender->StartThread(sender)) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_sender = std::move(sender);
        return;
    }
    // No query would go out: the scan is given up, so that the next start tries again.
    TraceError("CZRKUdpScanner::StartScan", __LINE__, "the sending thread could not be started: no scan");
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_callback = nullptr;
    }
    // Sockets of both kinds are closed, matching the ones opened for this start.
    for (int i = 0; i < GetInterfaceCount(); ++i) CloseUdpSocket(i, DISCOVERY_KIND_ALL);
    std::lock_guard<std::mutex> guard(m_lock);
    m_nKindMask = 0;
    m_bScanning = false;
}

void CZRKUdpScanner::StopSender() {
    std::lock_guard<std::mutex> stopping(m_senderLock);
    std::shared_ptr<Sender> sender;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // m_sender is taken out under m_lock, but the thread is stopped after that lock is
        // released, so receive threads can still record replies meanwhile.
        sender = std::move(m_sender);
        m_sender.reset();
    }
    // The sending thread never runs a callback, so no caller can be that thread. One that
    // does not end in time keeps itself and its sockets until it does.
    if (sender && !sender->StopThread(0, 0, kStopWaitMs))
        TraceError("CZRKUdpScanner::StopScan", __LINE__, "the sending thread did not end in time");
}

void CZRKUdpScanner::StopScan() {
    int kinds = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_callback = nullptr;
        // Only the kinds the continuous scan opened are closed; the mask is 0 when no continuous
        // scan runs.
        kinds = m_nKindMask;
    }
    StopSender();
    for (int i = 0; i < GetInterfaceCount(); ++i) CloseUdpSocket(i, kinds);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_nKindMask = 0;
        m_bScanning = false;
    }
    // The callback's target may go away once this returns.
    m_sink->WaitIdle();
}

void CZRKUdpScanner::ClearResults() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_results.clear();
    m_order.clear();
}

std::vector<_DISCOVERY_DEVICE_INFO_> CZRKUdpScanner::GetResults() const {
    std::vector<_DISCOVERY_DEVICE_INFO_> out;
    std::lock_guard<std::mutex> guard(m_lock);
    for (const std::string& key : m_order) {
        auto found = m_results.find(key);
        if (found != m_results.end()) out.push_back(found->second);
    }
    return out;
}

bool CZRKUdpScanner::IsScanning() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bScanning;
}

// A fresh scanner starts with no results, so only this scan's printers are listed; its destructor
// closes every socket on return.
XStringAList ScanNetworkPrinterAddresses(int kinds) {
    CZRKUdpScanner scanner;
    scanner.Scan(kinds);
    return scanner.GetIpAddressList(kinds);
}
