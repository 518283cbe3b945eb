#pragma once
// CPortListMngLink: printer control's link to the process-wide port manager of the port layer.
// The port layer's start-up installs it (StartPortLayer); it only forwards.

#include "PortManagerLink.h"

class CPortListMngLink : public IPortManagerLink {
public:
    int Create(int portType, const XStringA& portName) override;
    int Remove(int portId, int deviceId) override;
    void SetConnectMode(int portId, int connectMode) override;
    void SetUseReadThread(int portId, bool useThread) override;
    void SetUseOverlappedIO(int portId, bool useOverlapped) override;
    void SetUseWriteNullByte(int portId, bool useWriteNullByte) override;
    int OpenPort(int portId, int deviceId) override;
    int ClosePort(int portId, int deviceId) override;
    int Write(int portId, const unsigned char* data, int length) override;
    int Read(int portId, int deviceId, unsigned char* buffer, int length, int timeoutMs) override;
    void Clear(int portId, int deviceId) override;
    int ReadAvailable(int portId, int deviceId) override;
    bool IsConnected(int portId) override;
};
