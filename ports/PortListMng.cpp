/*
 * Keeps the list of live port objects behind one process-wide manager, hands out numeric ids and
 * routes each call by id to the port object or its current parser. Create and Remove count users
 * under the list's shared mutex. OpenPort and ClosePort count openers per port and per device id
 * under the port's CountLock. The device is opened by the first open and closed by the last close
 * or by the port's removal. Lookups return a share of the port, so a call in progress keeps its
 * port alive after removal.
 */
#include "PortListMng.h"

#include <mutex>

#include "DriverPortMover.h"
#include "FileHelper.h"
#include "PortFactory.h"
#include "PortListing.h"
#include "TextUtils.h"
#include "TraceManager.h"
#include "VdockParser.h"

namespace {

// Outside every manager, so a manager made again never gives an id twice.
std::atomic<int> g_nextPortId{100};
// RecoverAbandoned runs once per process, at the first open that reaches a device, and not once
// for each manager.
std::once_flag g_recoverOnce;

std::mutex g_instanceLock;
// Deleted only by DeleteInstance, never by the process's static destruction: port threads
// and a library's end may still reach it while the process ends.
CPortListMng* g_instance = nullptr;

constexpr int kMaxTimeoutMs = 600000;

// For example, -1 gives 0 and 700,000 gives 600,000.
int ClampTimeout(int ms) { return ms < 0 ? 0 : (ms > kMaxTimeoutMs ? kMaxTimeoutMs : ms); }

// Printers of the operating system may sit on serial and parallel ports only.
bool MovesDriverPort(const CPortInterface& port) {
    // A plain prefix test on the port name: "COM1" and "LPT2" move driver ports, and "/dev/ttyS0"
    // does not.
    const XStringA name = WideToUtf8(port.GetPortName());
    return name.StartsWith("COM") || name.StartsWith("LPT");
}

// The device name the port class derived, or the port name when it derived none.
XStringA DriverPortName(const CPortInterface& port) {
    XStringA device = WideToUtf8(port.GetDeviceName());
    if (device.IsEmpty()) device = WideToUtf8(port.GetPortName());
    return device;
}

// A null channel refuses the name in Create. Network and USB types take any name; serial and
// Bluetooth names must contain "COM" and parallel names "LPT"; any other type, BLE included, is
// refused.
const char* ChannelName(int portType, const XStringA& portName) {
    switch (portType) {
        case PORT_TYPE_WIFI:
        case PORT_TYPE_ETHERNET: return "Net";
        case PORT_TYPE_BLUETOOTH:
        case PORT_TYPE_COM: return portName.Find("COM") >= 0 ? "Com" : nullptr;
        case PORT_TYPE_USB: return "Usb";
        case PORT_TYPE_LPT: return portName.Find("LPT") >= 0 ? "Lpt" : nullptr;
        default: return nullptr;
    }
}

// Names the dump channel that OpenPort adds when dumping is on.
const char* DumpName(int portType) {
    switch (portType) {
        case PORT_TYPE_WIFI: return "WiPRN";
        case PORT_TYPE_ETHERNET: return "NetPRN";
        case PORT_TYPE_BLUETOOTH: return "BtPRN";
        case PORT_TYPE_BLE: return "BlePRN";
        case PORT_TYPE_USB: return "UsbPRN";
        case PORT_TYPE_COM: return "ComPRN";
        case PORT_TYPE_LPT: return "LptPRN";
        default: return "PRN";
    }
}

}  // namespace

CPortListMng::CPortListMng() = default;

// The list is emptied under the lock and each port is closed after the lock is released, so
// closing, which may wait on read threads, holds no list lock.
CPortListMng::~CPortListMng() {
    std::list<std::shared_ptr<CPortInterface>> ports;
    {
        std::unique_lock<std::shared_mutex> lock(m_listLock);
        ports.swap(m_Ports);
    }
    for (auto& port : ports) DeletePort(port);
}

CPortListMng* CPortListMng::GetInstance() {
    std::lock_guard<std::mutex> lock(g_instanceLock);
    if (!g_instance) g_instance = new CPortListMng();
    return g_instance;
}

// The pointer is cleared under the lock and the manager is deleted outside it; a later GetInstance
// makes a fresh manager, whose ports still draw new ids from g_nextPortId.
void CPortListMng::DeleteInstance() {
    CPortListMng* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_instanceLock);
        old = g_instance;
        g_instance = nullptr;
    }
    delete old;
}

bool CPortListMng::HasInstance() {
    std::lock_guard<std::mutex> lock(g_instanceLock);
    return g_instance != nullptr;
}

int CPortListMng::PeekNextPortId() { return g_nextPortId.load(); }

void CPortListMng::SetNextPortIdForTest(int id) { g_nextPortId.store(id); }

int CPortListMng::GetPortCount() const {
    std::shared_lock<std::shared_mutex> lock(m_listLock);
    return static_cast<int>(m_Ports.size());
}

// A linear search under the shared lock; the returned share keeps the port alive after the lock is
// released, even if the port is removed meanwhile.
std::shared_ptr<CPortInterface> CPortListMng::FindPort(int portId) const {
    std::shared_lock<std::shared_mutex> lock(m_listLock);
    for (const auto& port : m_Ports)
        if (port->GetPortId() == portId) return port;
    return nullptr;
}

// FindPort, plus an error trace under the caller's name on a miss.
std::shared_ptr<CPortInterface> CPortListMng::SetObject(int portId, const char* caller) const {
    auto port = FindPort(portId);
    if (!port) TraceErrorId(portId, caller, __LINE__, "%s : pPortInterface is NULL", caller);
    return port;
}

void CPortListMng::SetTrace(int level, bool dump) {
    m_nTraceLevel.store(level);
    m_bDump.store(dump);
}

// A listed port with exactly the same name is reused and gains a user, whatever portType and
// deviceType say now. The exclusive list lock is held to the end, so two Creates of one name never
// both make a port. A trace.bin file turns dumping on.
int CPortListMng::Create(int portType, const XStringW& portName, int deviceType) {
    if (FileExists("trace.bin", true)) m_bDump.store(true);
    const XStringA nameA = WideToUtf8(portName);

    std::unique_lock<std::shared_mutex> lock(m_listLock);
    for (const auto& port : m_Ports) {
        if (port->GetPortName() != portName) continue;
        const int id = port->GetPortId();
        ++port->m_nUserCount;
        TRACE_PORT(id, TRACE_LEVEL_NORMAL, "+<portType : %d, portName : %s, deviceType : %d>", portType, nameA.GetString(),
                   deviceType);
        TRACE_PORT(id, TRACE_LEVEL_NORMAL, "-existing id used <%d>", id);
        return id;
    }

    const char* channel = ChannelName(portType, nameA);
    if (!channel) {
        // Written even with tracing off, so a refused name leaves a trace somewhere.
        TraceRegister(TRACE_LEVEL_NORMAL, 1, "Port", "", false);
        TraceErrorId(1, "CPortListMng::Create", __LINE__, "strPort is empty or invalid string.");
        TraceUnregister(1);
        return 0;
    }
    // Ids are fresh from 100 upward; a refused name takes none, but a port class that fails still
    // uses one up.
    const int id = g_nextPortId.fetch_add(1);
    TraceRegister(m_nTraceLevel.load(), id, channel, "", true);
    TRACE_PORT(id, TRACE_LEVEL_NORMAL, "+<portType : %d, portName : %s, deviceType : %d>", portType, nameA.GetString(),
               deviceType);
    // A creator that throws is traced and handled as if it gave no port.
    std::shared_ptr<CPortInterface> port;
    try {
        port = CreatePortObject(portType, portName);
    } catch (const std::exception& e) {
        TRACE_PORT_ERR(id, "port class failed: %s", e.what());
    }
    if (!port) {
        TRACE_PORT_ERR(id, "-no port class for port type %d", portType);
        TraceUnregister(id);
        return 0;
    }
    // The port is fully set up before it joins the list; the newest ports sit at the front, where
    // FindPort meets them first.
    port->m_nUserCount = 1;
    port->SetPortName(portName);
    port->SetPortId(id);
    port->SetPortType(portType);
    port->CreateDeviceOption(portName, portType);  // a name the class rejects fails at open
    port->m_nOpenCount = 0;
    m_Ports.push_front(port);
    TRACE_PORT(id, TRACE_LEVEL_NORMAL, "- new created id : %d", id);
    return id;
}

// Returns -1 on the port's own read thread, the number of users left while others remain, and 0
// both after the last removal and for an unknown id. The last removal takes the port off the list
// under the lock and closes it after the lock is released.
int CPortListMng::Remove(int portId, int deviceId) {
    TRACE_PORT(portId, TRACE_LEVEL_NORMAL, "+<portId : %d,  deviceId : %d>", portId, deviceId);
    std::shared_ptr<CPortInterface> port;
    {
        std::unique_lock<std::shared_mutex> lock(m_listLock);
        for (auto it = m_Ports.begin(); it != m_Ports.end(); ++it) {
            if ((*it)->GetPortId() != portId) continue;
            port = *it;
            if (port->IsOnThread()) {
                TRACE_PORT_ERR(portId, "-refused: a port cannot be removed from its own read thread");
                return -1;
            }
            if (port->m_nUserCount > 1) {
                const int left = --port->m_nUserCount;
                TRACE_PORT(portId, TRACE_LEVEL_NORMAL, "-<deviceId=%d> : partial remove. remain port count:%d",
                           deviceId, left);
                return left;
            }
            port->m_nUserCount = 0;
            m_Ports.erase(it);
            break;
        }
    }
    if (!port) {
        TraceErrorId(portId, "CPortListMng::Remove", __LINE__, "%s : pPortInterface is NULL",
                     "CPortListMng::Remove");
        return 0;
    }
    TRACE_PORT(portId, TRACE_LEVEL_NORMAL, "All Remove. delete port.");
    DeletePort(port);
    return 0;
}

// m_bRemoved is set under CountLock, so an OpenPort that found the port before it left the list
// fails once it gets the lock; an open port is closed whatever its opener count.
void CPortListMng::DeletePort(const std::shared_ptr<CPortInterface>& port) {
    const int id = port->GetPortId();
    {
        std::lock_guard<std::mutex> counts(port->CountLock());
        port->m_bRemoved = true;
        if (port->m_nOpenCount > 0) CloseLocked(*port);
    }
    TraceUnregister(id);
}

// The caller holds CountLock. This resets every count, gives back the driver ports of COM and LPT
// ports, and ends the dump channel.
void CPortListMng::CloseLocked(CPortInterface& port) {
    port.ClosePort();
    port.m_nOpenCount = 0;
    port.m_DeviceOpeners.clear();
    if (MovesDriverPort(port)) GetDriverPortMover().RestoreDriverPort(DriverPortName(port));
    TRACE_PORT(port.GetPortId(), TRACE_LEVEL_NORMAL, "-End");
    TraceUnregisterDump(port.GetPortId());
}

void CPortListMng::StopAllThreads() {
    std::list<std::shared_ptr<CPortInterface>> ports;
    {
        std::shared_lock<std::shared_mutex> lock(m_listLock);
        // A copy of the list, so the stops run without the list lock.
        ports = m_Ports;
    }
    // Every thread is told first, so the bounded waits overlap instead of adding up.
    for (auto& port : ports) port->RequestStop();
    for (auto& port : ports) port->StopReadThread();
}

// ---------------------------------------------------------------- options

void CPortListMng::SetOutputBufferSize(int portId, int size) {
    auto port = SetObject(portId, "CPortListMng::SetOutputBufferSize");
    if (!port) return;
    port->SetOutputBufferSize(size);
    // Traces the stored size after clamping, not the size asked for.
    TRACE_PORT(portId, TRACE_LEVEL_NORMAL, "-<portId : %d, size : %d>", portId, port->GetOutputBufferSize());
}

void CPortListMng::SetConnectMode(int portId, int connectMode) {
    auto port = SetObject(portId, "CPortListMng::SetConnectMode");
    if (!port) return;
    // The parser is chosen from the mode at open, so changing the mode on an open port leaves the
    // current parser in place.
    port->SetConnectMode(connectMode);
    TRACE_PORT(portId, TRACE_LEVEL_NORMAL, "-<portId : %d, connectMode : %d>", portId, connectMode);
}

void CPortListMng::SetReadThreadInterval(int portId, int intervalMs) {
    auto port = SetObject(portId, "CPortListMng::SetReadThreadInterval");
    if (!port) return;
    port->SetReadInterval(intervalMs);
    TRACE_PORT(portId, TRACE_LEVEL_NORMAL, "-<portId : %d, interval : %d>", portId, port->GetReadInterval());
}

void CPortListMng::SetUseReadThread(int portId, bool useThread) {
    auto port = SetObject(portId, "CPortListMng::SetUseReadThread");
    if (!port) return;
    port->SetUseReadThread(useThread);
    TRACE_PORT(portId, TRACE_LEVEL_NORMAL, "-<portId : %d, useThread : %d>", portId, useThread);
}

void CPortListMng::SetUseOverlappedIO(int portId, bool useOverlapped) {
    auto port = SetObject(portId, "CPortListMng::SetUseOverlappedIO");
    if (!port) return;
    port->SetUseOverlappedIO(useOverlapped);
    TRACE_PORT(portId, TRACE_LEVEL_NORMAL, "-<portId : %d, useOverlapped : %d>", portId, useOverlapped);
}

void CPortListMng::SetUseWriteNullByte(int portId, bool useWriteNullByte) {
    auto port = SetObject(portId, "CPortListMng::SetUseWriteNullByte");
    if (!port) return;
    port->SetUseWriteNullByte(useWriteNullByte);
    TRACE_PORT(portId, TRACE_LEVEL_NORMAL, "-<portId : %d, useWriteNullByte : %d>", portId, useWriteNullByte);
}

void CPortListMng::SetSleepAfterWriting(int portId, int sleepMs) {
    auto port = SetObject(portId, "CPortListMng::SetSleepAfterWriting");
    if (!port) return;
    port->SetSleepAfterWriting(sleepMs);
    TRACE_PORT(portId, TRACE_LEVEL_NORMAL, "-<portId : %d, sleep : %d>", portId, port->GetSleepAfterWriting());
}

void CPortListMng::SetNetworkTimeout(int portId, int connectTimeout, int pingTimeout, int pingCount) {
    auto port = SetObject(portId, "CPortListMng::SetNetworkTimeout");
    if (!port) return;
    // For example, a ping count of 0 becomes 1 and 500 becomes 100; both time-outs are held to 0
    // through 600,000 ms.
    connectTimeout = ClampTimeout(connectTimeout);
    pingTimeout = ClampTimeout(pingTimeout);
    pingCount = pingCount < 1 ? 1 : (pingCount > 100 ? 100 : pingCount);
    port->SetNetworkTimeout(connectTimeout, pingTimeout, pingCount);
    TRACE_PORT(portId, TRACE_LEVEL_NORMAL, "-<portId : %d, connectTimeout : %d, pingTimeout : %d, pingCount : %d>",
               portId, connectTimeout, pingTimeout, pingCount);
}

void CPortListMng::SetComPortDevCtrl(int portId, bool enableCtrl) {
    auto port = SetObject(portId, "CPortListMng::SetComPortDevCtrl");
    if (!port) return;
    port->SetComPortDevCtrl(enableCtrl);
    TRACE_PORT(portId, TRACE_LEVEL_NORMAL, "-<portId : %d, enableCtrl : %d>", portId, enableCtrl);
}

void CPortListMng::SetCheckModemStatus(int portId, bool checkCts, bool checkDsr) {
    auto port = SetObject(portId, "CPortListMng::SetCheckModemStatus");
    if (!port) return;
    port->SetCheckModemStatus(checkCts, checkDsr);
    TRACE_PORT(portId, TRACE_LEVEL_NORMAL, "-<portId : %d, checkCts : %d, checkDsr : %d>", portId, checkCts,
               checkDsr);
}

void CPortListMng::SetDeviceCount(int portId, int count) {
    auto port = SetObject(portId, "CPortListMng::SetDeviceCount");
    if (!port) return;
    port->SetDeviceCount(count);
    TRACE_PORT(portId, TRACE_LEVEL_NORMAL, "-<portId : %d, deviceCount : %d>", portId, port->GetDeviceCount());
}

// ---------------------------------------------------------------- open and close

int CPortListMng::OpenPort(int portId, int deviceId) {
    TRACE_PORT(portId, TRACE_LEVEL_NORMAL, "+(portId : %d, deviceId : %d)", portId, deviceId);
    auto port = SetObject(portId, "CPortListMng::OpenPort");
    if (!port) return 0;
    // Opening from the port's own read thread is refused, since opening and closing wait on that
    // thread.
    if (port->IsOnThread()) {
        TRACE_PORT_ERR(portId, "-refused: a port cannot be opened from its own read thread");
        return 0;
    }
    std::lock_guard<std::mutex> counts(port->CountLock());
    if (port->m_bRemoved) {
        // Removed by its last user between the lookup and this lock.
        TRACE_PORT_ERR(portId, "-the port was removed");
        return 0;
    }
    // Later opens only count: the port, its parser and its read thread stay as the first open made
    // them, and in printer mode the device id is turned on in the parser.
    if (port->m_nOpenCount >= 1) {
        const int count = ++port->m_nOpenCount;
        ++port->m_DeviceOpeners[deviceId];
        auto parser = port->GetParser();
        if (parser && port->GetConnectMode() == CONNECT_MODE_PRINTER) parser->SetUseDevice(deviceId, true);
        TRACE_PORT(portId, TRACE_LEVEL_NORMAL, "-already port open=%d", count);
        return count;
    }

    // For COM and LPT ports, the driver port is moved before the device opens; CloseLocked or the
    // failure branch below restores it.
    std::call_once(g_recoverOnce, [] { GetDriverPortMover().RecoverAbandoned(); });
    const bool moves = MovesDriverPort(*port);
    if (moves) GetDriverPortMover().MoveDriverPort(DriverPortName(*port));

    int result = 0;
    bool opened = false;
    try {
        // A port that opens but does not report CONNECT_STATE_ONLINE counts as failed, and so does
        // an OpenPort that throws.
        opened = port->OpenPort() && port->IsConnected();
    } catch (const std::exception& e) {
        TRACE_PORT_ERR(portId, "open failed: %s", e.what());
    }
    // The counts start over at one opener for this device id; the dump channel uses the id portId
    // + TRACE_ID_DUMP_OFFSET.
    if (opened) {
        port->m_nOpenCount = 1;
        port->m_DeviceOpeners.clear();
        port->m_DeviceOpeners[deviceId] = 1;
        auto parser = port->GetParser();
        if (parser && port->GetConnectMode() == CONNECT_MODE_PRINTER) parser->SetUseDevice(deviceId, true);
        if (m_bDump.load())
            TraceAddChannel(portId + TRACE_ID_DUMP_OFFSET, TRACE_LEVEL_NORMAL, DumpName(port->GetPortType()), "");
        result = 1;
    } else {
        port->ClosePort();
        port->m_nOpenCount = 0;
        // Nobody will close a port that never opened: give the printers back now.
        if (moves) GetDriverPortMover().RestoreDriverPort(DriverPortName(*port));
    }
    TRACE_PORT(portId, TRACE_LEVEL_NORMAL, "-<retVal : %d>", result);
    return result;
}

// Returns -1 for an unknown port or on the port's own read thread, 0 when the port was not open or
// is now closed, and otherwise the openers left.
int CPortListMng::ClosePort(int portId, int deviceId) {
    TRACE_PORT(portId, TRACE_LEVEL_NORMAL, "+<portId : %d, deviceId : %d>", portId, deviceId);
    auto port = SetObject(portId, "CPortListMng::ClosePort");
    if (!port) return -1;
    if (port->IsOnThread()) {
        TRACE_PORT_ERR(portId, "-refused: a port cannot be closed from its own read thread");
        return -1;
    }
    std::lock_guard<std::mutex> counts(port->CountLock());
    if (port->m_nOpenCount <= 0) return 0;
    auto parser = port->GetParser();
    // Device openers are counted only in printer mode. With device 1 opened twice and device 2
    // once, closes of 1, 1 and 2 return 2, 1 and 0, and device 1 stops receiving at its second
    // close.
    if (parser && port->GetConnectMode() == CONNECT_MODE_PRINTER) {
        auto it = port->m_DeviceOpeners.find(deviceId);
        if (it != port->m_DeviceOpeners.end() && --it->second <= 0) port->m_DeviceOpeners.erase(it);
        // The device id stops receiving only when its last opener has gone.
        if (port->m_DeviceOpeners.find(deviceId) == port->m_DeviceOpeners.end())
            parser->SetUseDevice(deviceId, false);
    }
    if (port->m_nOpenCount > 1) {
        const int left = --port->m_nOpenCount;
        TRACE_PORT(portId, TRACE_LEVEL_NORMAL, "-another device using port=%d.", left);
        return left;
    }
    CloseLocked(*port);
    return 0;
}

// ---------------------------------------------------------------- input and output

int CPortListMng::Write(int portId, const unsigned char* data, int length) {
    auto port = SetObject(portId, "CPortListMng::Write");
    if (!port) return 0;
    // An afterSleep of 0 uses the port's sleep-after-writing setting.
    const int written = port->Write(data, length, 0);
    if (written != length)
        TRACE_PORT_ERR(portId, "-<portId : %d, (%d/%d)>", portId, written, length);
    else
        TRACE_PORT(portId, TRACE_LEVEL_DETAIL, "-<portId : %d, (%d/%d)>", portId, written, length);
    return written;
}

int CPortListMng::Write(int portId, int length, const unsigned char* data, int afterSleep) {
    TRACE_PORT(portId, TRACE_LEVEL_DETAIL, "+<writeLen : %d, afterSleep : %d, portId : %d>", length, afterSleep,
               portId);
    auto port = SetObject(portId, "CPortListMng::Write");
    if (!port) return 0;
    // A negative value is the caller's "no pause at all", so only the upper end is bounded.
    if (afterSleep > kMaxTimeoutMs) afterSleep = kMaxTimeoutMs;
    const int written = port->Write(data, length, afterSleep);
    if (written != length)
        TRACE_PORT_ERR(portId, "-<portId : %d, afterSleep : %d, (%d/%d)>", portId, afterSleep, written, length);
    else
        TRACE_PORT(portId, TRACE_LEVEL_DETAIL, "-<portId : %d, afterSleep : %d, (%d/%d)>", portId, afterSleep, written,
                   length);
    return written;
}

int CPortListMng::Read(int portId, int deviceId, unsigned char* buffer, int length, int timeoutMs) {
    TRACE_PORT(portId, TRACE_LEVEL_DETAIL, "+<reqReadLen : %d, portId : %d, deviceId : %d>", length, portId,
               deviceId);
    auto port = SetObject(portId, "CPortListMng::Read");
    if (!port) return 0;
    // The time-out is clamped here and again in CPortInterface::Read.
    const int count = port->Read(buffer, length, ClampTimeout(timeoutMs), deviceId);
    TRACE_PORT(portId, TRACE_LEVEL_NORMAL, "-<portId : %d, deviceId : %d, request : %d, ret : %d>", portId, deviceId,
               length, count);
    return count;
}

void CPortListMng::Clear(int portId, int deviceId) {
    auto port = SetObject(portId, "CPortListMng::Clear");
    if (!port) return;
    // Without a parser, as on a closed port, there is nothing to clear.
    if (auto parser = port->GetParser()) parser->ClearData(deviceId);
    TRACE_PORT(portId, TRACE_LEVEL_NORMAL, "-<portId : %d, deviceId : %d>", portId, deviceId);
}

int CPortListMng::ReadAvailable(int portId, int deviceId) {
    auto port = SetObject(portId, "CPortListMng::ReadAvailable");
    if (!port) return 0;
    auto parser = port->GetParser();
    return parser ? parser->GetDataLength(deviceId) : 0;
}

bool CPortListMng::IsConnected(int portId) {
    auto port = SetObject(portId, "CPortListMng::IsConnected");
    return port && port->IsConnected();
}

void CPortListMng::WriteLock(int portId, bool writing) {
    auto port = SetObject(portId, "CPortListMng::WriteLock");
    // Only the flag is set; Write does not look at it.
    if (port) port->SetWrite(writing);
}

// ---------------------------------------------------------------- receivers and modes

bool CPortListMng::SetDataReceiver(int portId, int deviceId, PortDataReceiver receiver) {
    auto port = SetObject(portId, "CPortListMng::SetDataReceiver");
    // Refused without a read thread, since receivers run on it. True means the current parser took
    // the call, not that a receiver was stored; a new open or a vdock switch makes a new parser
    // that does not have it.
    if (!port || !port->GetUseReadThread()) return false;
    auto parser = port->GetParser();
    if (!parser) return false;
    parser->SetDataReceiver(deviceId, receiver);  // out of range: traced, nothing stored
    return true;
}

void CPortListMng::SetPowerStatusReceiver(int portId, int deviceId, PortPowerStatusReceiver receiver) {
    auto port = SetObject(portId, "CPortListMng::SetPowerStatusReceiver");
    if (!port) return;
    // Ignored while the port is closed, since there is no parser; like every receiver here, it is
    // held by the current parser only.
    if (auto parser = port->GetParser()) parser->SetPowerStatusReceiver(deviceId, receiver);
}

void CPortListMng::SetAsbMode(bool enabled, int portId, int deviceId, PortStatusReceiver receiver) {
    auto port = SetObject(portId, "CPortListMng::SetAsbMode");
    if (!port) return;
    if (auto parser = port->GetParser()) parser->SetASB(deviceId, enabled, receiver);
}

bool CPortListMng::GetAsbMode(int portId, int deviceId) {
    auto port = SetObject(portId, "CPortListMng::GetAsbMode");
    if (!port) return false;
    auto parser = port->GetParser();
    return parser && parser->GetASB(deviceId);
}

void CPortListMng::SetPnPMode(bool enabled, int portId, VdockPnpReceiver receiver) {
    auto port = SetObject(portId, "CPortListMng::SetPnPMode");
    // Vdock mode only; the cast also leaves out a parser of another class, as when the mode was
    // set to vdock on a port opened in another mode.
    if (!port || port->GetConnectMode() != CONNECT_MODE_VDOCK) return;
    auto parser = std::dynamic_pointer_cast<CVdockParser>(port->GetParser());
    if (parser) parser->SetPnPMode(enabled, receiver);
}

bool CPortListMng::GetPnPMode(int portId) {
    auto port = SetObject(portId, "CPortListMng::GetPnPMode");
    if (!port || port->GetConnectMode() != CONNECT_MODE_VDOCK) return false;
    auto parser = std::dynamic_pointer_cast<CVdockParser>(port->GetParser());
    return parser && parser->GetPnPMode();
}

void CPortListMng::SetVdockAlarmReceiver(int portId, int deviceId, VdockAlarmReceiver receiver) {
    auto port = SetObject(portId, "CPortListMng::SetVdockAlarmReceiver");
    if (!port || port->GetConnectMode() != CONNECT_MODE_VDOCK) return;
    auto parser = std::dynamic_pointer_cast<CVdockParser>(port->GetParser());
    // Sets an alarm receiver for the device id on the vdock parser in place now.
    if (parser) parser->SetVdockAlarm(deviceId, receiver);
}
