#pragma once
// What printer control sees of the port layer: ports created by type and name and addressed by
// the port manager's port id and a device id, in that order. The real link forwards to the
// process-wide port manager; tests put a recording fake in its place.

#include <memory>

#include "XString.h"

class IPortManagerLink {
public:
    virtual ~IPortManagerLink() = default;

    // Port id (100 and up), or 0 when the name is not valid for the type. portName is UTF-8.
    virtual int Create(int portType, const XStringA& portName) = 0;
    // Users left; 0 when the port was deleted or the id is unknown.
    virtual int Remove(int portId, int deviceId) = 0;

    virtual void SetConnectMode(int portId, int connectMode) = 0;
    virtual void SetUseReadThread(int portId, bool useThread) = 0;
    virtual void SetUseOverlappedIO(int portId, bool useOverlapped) = 0;
    virtual void SetUseWriteNullByte(int portId, bool useWriteNullByte) = 0;

    // 0 when the id is unknown or the open failed; else the open count.
    virtual int OpenPort(int portId, int deviceId) = 0;
    // -1 for an unknown id; the openers left; 0 when the port was closed.
    virtual int ClosePort(int portId, int deviceId) = 0;

    // Bytes written.
    virtual int Write(int portId, const unsigned char* data, int length) = 0;
    // Bytes delivered from the device id's queue, waiting up to timeoutMs.
    virtual int Read(int portId, int deviceId, unsigned char* buffer, int length, int timeoutMs) = 0;
    virtual void Clear(int portId, int deviceId) = 0;
    virtual int ReadAvailable(int portId, int deviceId) = 0;
    virtual bool IsConnected(int portId) = 0;
};

// The process-wide link, never null: the null link (Create answers 0, so no port is ever made)
// until one is installed. A controller keeps what it took here for as long as it holds ports.
std::shared_ptr<IPortManagerLink> GetPortManagerLink();
// Installs link for the process and owns it (nullptr restores the null link). The port layer's
// start-up installs the real one (StartPortLayer, Ports.h); tests install fakes. A replaced link lives on until its last
// holder lets it go.
void SetPortManagerLink(std::unique_ptr<IPortManagerLink> link);
