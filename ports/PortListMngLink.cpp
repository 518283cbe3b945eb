/*
 * Forwards each IPortManagerLink call to the process-wide CPortListMng and passes its result back
 * unchanged, so the link keeps no state of its own. Only Create changes an argument: it converts
 * the UTF-8 port name to a wide string and adds a fixed device type.
 */
#include "PortListMngLink.h"

#include "PortListMng.h"
#include "TextUtils.h"

namespace {

// The manager's device type is only traced; printer control opens printers.
constexpr int kPrinterDeviceType = 0;

// GetInstance makes the manager on first use, so any forward below may be the call that creates
// it.
CPortListMng& Manager() { return *CPortListMng::GetInstance(); }

}  // namespace

int CPortListMngLink::Create(int portType, const XStringA& portName) {
    // The manager's answer comes back as is: a port id of 100 or more, or 0 when the name is not
    // valid for the type or no class serves the type.
    return Manager().Create(portType, Utf8ToWideString(portName), kPrinterDeviceType);
}

int CPortListMngLink::Remove(int portId, int deviceId) { return Manager().Remove(portId, deviceId); }

void CPortListMngLink::SetConnectMode(int portId, int connectMode) {
    Manager().SetConnectMode(portId, connectMode);
}

void CPortListMngLink::SetUseReadThread(int portId, bool useThread) {
    Manager().SetUseReadThread(portId, useThread);
}

void CPortListMngLink::SetUseOverlappedIO(int portId, bool useOverlapped) {
    Manager().SetUseOverlappedIO(portId, useOverlapped);
}

void CPortListMngLink::SetUseWriteNullByte(int portId, bool useWriteNullByte) {
    Manager().SetUseWriteNullByte(portId, useWriteNullByte);
}

int CPortListMngLink::OpenPort(int portId, int deviceId) { return Manager().OpenPort(portId, deviceId); }

int CPortListMngLink::ClosePort(int portId, int deviceId) { return Manager().ClosePort(portId, deviceId); }

int CPortListMngLink::Write(int portId, const unsigned char* data, int length) {
    return Manager().Write(portId, data, length);
}

int CPortListMngLink::Read(int portId, int deviceId, unsigned char* buffer, int length, int timeoutMs) {
    return Manager().Read(portId, deviceId, buffer, length, timeoutMs);
}

void CPortListMngLink::Clear(int portId, int deviceId) { Manager().Clear(portId, deviceId); }

int CPortListMngLink::ReadAvailable(int portId, int deviceId) {
    return Manager().ReadAvailable(portId, deviceId);
}

bool CPortListMngLink::IsConnected(int portId) { return Manager().IsConnected(portId); }
