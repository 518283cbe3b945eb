// qn4port's C functions over the process-wide port manager, the port listing and the model
// table. Nothing is thrown across the C interface: every function catches everything and
// gives its failure value.

#define QN4PORT_BUILDING 1
#include "qn4port.h"

#include <exception>
#include <memory>

#include "ExportText.h"
#include "PortListMng.h"
#include "PortListing.h"
#include "Ports.h"
#include "TextUtils.h"
#include "TraceManager.h"
#include "UsbObserver.h"
#include "XStringAList.h"
#include "XStringWList.h"
#include "ZRKDeviceTable.h"
#include "ZRKUdpScanner.h"

namespace {

using export_text::WriteList;
using export_text::WriteTextA;
using export_text::WriteTextW;

// Runs body and hands back its value. Any exception, standard or not, is traced (with its message
// when it has one) and becomes the failure value, so no exception crosses into a C caller.
template <class R, class F>
R Guard(R failure, F&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        TraceError("qn4port", __LINE__, "unexpected failure: %s", e.what());
    } catch (...) {
        TraceError("qn4port", __LINE__, "unexpected failure");
    }
    return failure;
}

// Wraps a void body for Guard by having the lambda return 0, which gives Guard an int result type.
// The 0 is thrown away, and catching and tracing work just as in Guard.
template <class F>
void GuardVoid(F&& body) noexcept {
    Guard(0, [&] {
        body();
        return 0;
    });
}

// Each call goes through the process-wide manager that InitInstance first asked for at load; every
// exported port function reaches it here.
CPortListMng& Mng() { return *CPortListMng::GetInstance(); }

// Null gives an empty text; otherwise the UTF-16 text becomes UTF-8, so the W and A lookups hand
// the same encoding to the USB and model functions.
XStringA FromWide(const char16_t* text) { return text ? WideToUtf8(XStringW(text)) : XStringA(); }
// Null turns into "" so XStringA is never built from a null pointer.
XStringA FromUtf8(const char* text) { return XStringA(text ? text : ""); }

// The library's port list: USB paths, COM names once (serial and Bluetooth), LPT names, and
// one discovery scan of both network kinds whatever kind the mask names.
XStringAList MakePortListW(int typeMask) {
    // Built as UTF-8 for both GetPortListW and GetPortListA; the WriteList overload picked by the
    // buffer's type does the encoding and the length cap.
    XStringAList list;
    // Append order is the order in the buffer: USB paths first, then COM, LPT and network
    // addresses.
    if (typeMask & PORT_TYPE_USB) list.Append(MakeUsbPortList());
    // One test covers both bits, so a mask with COM and Bluetooth lists the COM names once, not
    // twice.
    if (typeMask & (PORT_TYPE_COM | PORT_TYPE_BLUETOOTH)) list.Append(MakeDosDeviceList(XStringA("COM")));
    if (typeMask & PORT_TYPE_LPT) list.Append(MakeDosDeviceList(XStringA("LPT")));
    // A mask with only WIFI still scans with DISCOVERY_KIND_ALL, so Ethernet printers that answer
    // are listed too.
    if (typeMask & (PORT_TYPE_WIFI | PORT_TYPE_ETHERNET)) list.Append(ScanNetworkPrinterAddresses(DISCOVERY_KIND_ALL));
    return list;
}

// --- Start and end ---

__attribute__((constructor)) void InitInstance() {
    // Runs at load. A failure while the port layer starts is traced, not thrown out of the
    // library's constructor.
    GuardVoid([] {
        // The port layer is started for this host before the manager is made.
        StartPortLayer(EPortHost::Qn4port);
        CPortListMng::GetInstance();
    });
}

// Runs once, at the process's end (the library is never unmapped before), after the
// static destructors. With ports left the manager stays, but their threads must not run on
// while the process takes itself apart; what they and their receivers' calls use (tables,
// lists, the trace log) is never destroyed, so a thread still running here, or one that
// outlives its stop bound, finds it whole.
__attribute__((destructor)) void ExitInstance() {
    GuardVoid([] {
        // Checked first so that tearing down at exit never creates a manager only to stop it.
        if (!CPortListMng::HasInstance()) return;
        CPortListMng* mng = CPortListMng::GetInstance();
        if (mng->IsEmpty()) {
            CPortListMng::DeleteInstance();
        } else {
            mng->StopAllThreads();
            // The presence watch calls power-status receivers too.
            CUsbObserver::GetInstance().StopThread(10, 50, 1000);
        }
    });
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- ports and options

void SetTrace(int level, bool dump) {
    GuardVoid([&] { Mng().SetTrace(level, dump); });
}

int CreatePortW(int portType, const char16_t* portName, int deviceType) {
    // A null name becomes an empty wide text, and Create judges whether that is valid for the
    // type.
    return Guard(0, [&] { return Mng().Create(portType, XStringW(portName ? portName : u""), deviceType); });
}

int CreatePortA(int portType, const char* portName, int deviceType) {
    // Both create functions end in the same Create with a wide name; a UTF-8 name is converted
    // first and a null one becomes empty.
    return Guard(0, [&] { return Mng().Create(portType, Utf8ToWideString(FromUtf8(portName)), deviceType); });
}

int RemovePort(int portId, int deviceId) {
    // The manager's count passes through unchanged: users left, 0 or -1 as the header gives them.
    return Guard(0, [&] { return Mng().Remove(portId, deviceId); });
}

void SetOutputBufferSize(int portId, int size) {
    GuardVoid([&] { Mng().SetOutputBufferSize(portId, size); });
}

void SetConnectMode(int portId, int connectMode) {
    GuardVoid([&] { Mng().SetConnectMode(portId, connectMode); });
}

void SetReadThreadInterval(int portId, int intervalMs) {
    GuardVoid([&] { Mng().SetReadThreadInterval(portId, intervalMs); });
}

void SetUseReadThread(int portId, bool useThread) {
    GuardVoid([&] { Mng().SetUseReadThread(portId, useThread); });
}

void SetUseOverlappedIO(int portId, bool useOverlapped) {
    GuardVoid([&] { Mng().SetUseOverlappedIO(portId, useOverlapped); });
}

void SetUseWriteNullByte(int portId, bool useWriteNullByte) {
    GuardVoid([&] { Mng().SetUseWriteNullByte(portId, useWriteNullByte); });
}

void SetNetworkTimeout(int portId, int connectTimeout, int pingTimeout, int pingCount) {
    GuardVoid([&] { Mng().SetNetworkTimeout(portId, connectTimeout, pingTimeout, pingCount); });
}

void SetComPortDevCtrl(int portId, bool enableCtrl) {
    GuardVoid([&] { Mng().SetComPortDevCtrl(portId, enableCtrl); });
}

void SetCheckModemStatus(int portId, bool checkCts, bool checkDsr) {
    GuardVoid([&] { Mng().SetCheckModemStatus(portId, checkCts, checkDsr); });
}

void SetSleepAfterWriting(int portId, int sleepMs) {
    GuardVoid([&] { Mng().SetSleepAfterWriting(portId, sleepMs); });
}

int OpenPort(int portId, int deviceId) {
    // 0 here, whether from the manager or from a caught exception, means the port is not open.
    return Guard(0, [&] { return Mng().OpenPort(portId, deviceId); });
}

int ClosePort(int portId, int deviceId) {
    // Failure gives -1, the header's value for an unknown id, because 0 would say the port closed.
    return Guard(-1, [&] { return Mng().ClosePort(portId, deviceId); });
}

int Write(const unsigned char* data, int length, int portId) {
    // The C argument order (data, length, port) is put into the manager's order, with the port id
    // first.
    return Guard(0, [&] { return Mng().Write(portId, data, length); });
}

int WriteWithSleep(const unsigned char* data, int length, int afterSleepMs, int portId) {
    // The length comes before data here; this argument order selects the manager's other Write,
    // the one that also takes the pause after writing.
    return Guard(0, [&] { return Mng().Write(portId, length, data, afterSleepMs); });
}

int Read(unsigned char* buffer, int length, int timeoutMs, int portId, int deviceId) {
    // The device id picks which queue is read, so on a port with several device ids each keeps its
    // own data.
    return Guard(0, [&] { return Mng().Read(portId, deviceId, buffer, length, timeoutMs); });
}

int ReadAvailable(int portId, int deviceId) {
    return Guard(0, [&] { return Mng().ReadAvailable(portId, deviceId); });
}

void Clear(int portId, int deviceId) {
    GuardVoid([&] { Mng().Clear(portId, deviceId); });
}

void SetWrite(bool writing, int portId) {
    // The C name SetWrite maps onto the manager's WriteLock, with the port id moved to the front.
    GuardVoid([&] { Mng().WriteLock(portId, writing); });
}

bool IsPowerState(int portId) {
    // The on-line state is the manager's IsConnected for the port.
    return Guard(false, [&] { return Mng().IsConnected(portId); });
}

// ---------------------------------------------------------------- receivers and modes

bool SetDataReceiver(int portId, int deviceId, PortDataReceiver receiver) {
    // The function pointer is passed on as it is; false comes back from the manager or from a
    // caught exception.
    return Guard(false, [&] { return Mng().SetDataReceiver(portId, deviceId, receiver); });
}

void SetPowerStatusReceiver(int portId, int deviceId, PortPowerStatusReceiver receiver) {
    GuardVoid([&] { Mng().SetPowerStatusReceiver(portId, deviceId, receiver); });
}

void SetAsbMode(bool enabled, int portId, int deviceId, PortStatusReceiver receiver) {
    GuardVoid([&] { Mng().SetAsbMode(enabled, portId, deviceId, receiver); });
}

bool GetAsbMode(int portId, int deviceId) {
    return Guard(false, [&] { return Mng().GetAsbMode(portId, deviceId); });
}

void SetPnPMode(bool enabled, int portId, VdockPnpReceiver receiver) {
    GuardVoid([&] { Mng().SetPnPMode(enabled, portId, receiver); });
}

bool GetPnPMode(int portId) {
    return Guard(false, [&] { return Mng().GetPnPMode(portId); });
}

void SetVdockAlarmReceiver(int portId, int deviceId, VdockAlarmReceiver receiver) {
    GuardVoid([&] { Mng().SetVdockAlarmReceiver(portId, deviceId, receiver); });
}

// ---------------------------------------------------------------- lists and lookups

int GetPortListW(int typeMask, char16_t* buffer, int /*reserved*/) {
    // The reserved argument has no name and is never read. The count is that of the entries
    // actually written after any cut.
    return Guard(0, [&] { return WriteList(MakePortListW(typeMask), buffer); });
}

int GetPortListA(int typeMask, char* buffer, int /*reserved*/) {
    // Same list as the W form, written as UTF-8 bytes instead of UTF-16.
    return Guard(0, [&] { return WriteList(MakePortListW(typeMask), buffer); });
}

int GetUsbPidListW(char16_t* buffer) {
    // The product ids go through the same WriteList, so the same cap and cut apply.
    return Guard(0, [&] { return WriteList(MakeUsbPidList(), buffer); });
}

int GetUsbPidListA(char* buffer) {
    return Guard(0, [&] { return WriteList(MakeUsbPidList(), buffer); });
}

bool GetUSBDevicePathW(const char16_t* pid, char16_t* outPath) {
    // WriteTextW fits the path to QN4PORT_TEXT_MAX and reports whether anything was written. A pid
    // with no device gives an empty text and so false.
    return Guard(false, [&] { return WriteTextW(FindUsbDevicePathByPid(FromWide(pid)), outPath); });
}

bool GetUSBDevicePathA(const char* pid, char* outPath) {
    return Guard(false, [&] { return WriteTextA(FindUsbDevicePathByPid(FromUtf8(pid)), outPath); });
}

bool GetUSBDevicePathWBySN(const char16_t* serialNumber, char16_t* outPath) {
    // The lookup goes by serial number; the result is fitted and reported the same way as the
    // lookup by product id.
    return Guard(false, [&] { return WriteTextW(FindUsbDevicePathBySerial(FromWide(serialNumber)), outPath); });
}

bool GetUSBDevicePathABySN(const char* serialNumber, char* outPath) {
    return Guard(false, [&] { return WriteTextA(FindUsbDevicePathBySerial(FromUtf8(serialNumber)), outPath); });
}

bool ConvertUSBDevicePathW(const char16_t* portName, char16_t* outPath) {
    // The port name is resolved to its device path, then fitted and written as UTF-16.
    return Guard(false, [&] { return WriteTextW(ResolveUsbDevicePath(FromWide(portName)), outPath); });
}

bool ConvertUSBDevicePathA(const char* portName, char* outPath) {
    return Guard(false, [&] { return WriteTextA(ResolveUsbDevicePath(FromUtf8(portName)), outPath); });
}

bool GetDeviceNameW(const char16_t* pidOrModel, char16_t* outName) {
    // The model table is a singleton. A name it does not know comes back empty, which WriteTextW
    // turns into false.
    return Guard(false, [&] { return WriteTextW(CZRKDeviceTable::GetInstance().GetDeviceName(FromWide(pidOrModel)), outName); });
}

bool GetDeviceNameA(const char* pidOrModel, char* outName) {
    return Guard(false, [&] { return WriteTextA(CZRKDeviceTable::GetInstance().GetDeviceName(FromUtf8(pidOrModel)), outName); });
}

bool GetDevicePidW(const char16_t* pidOrModel, char16_t* outPid) {
    return Guard(false, [&] { return WriteTextW(CZRKDeviceTable::GetInstance().GetDevicePid(FromWide(pidOrModel)), outPid); });
}

bool GetDevicePidA(const char* pidOrModel, char* outPid) {
    return Guard(false, [&] { return WriteTextA(CZRKDeviceTable::GetInstance().GetDevicePid(FromUtf8(pidOrModel)), outPid); });
}

int GetDeviceTypeW(const char16_t* pidOrModel, bool fullCode) {
    // The class code is returned directly with no buffer; a caught exception gives 0, the same as
    // a model not in the table.
    return Guard(0, [&] { return CZRKDeviceTable::GetInstance().GetDeviceType(FromWide(pidOrModel), fullCode); });
}

int GetDeviceTypeA(const char* pidOrModel, bool fullCode) {
    return Guard(0, [&] { return CZRKDeviceTable::GetInstance().GetDeviceType(FromUtf8(pidOrModel), fullCode); });
}

}  // extern "C"
