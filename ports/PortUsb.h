#pragma once
// CPortUsb: a USB printer port (port type 16). The port name is resolved to a device path
// of the USB enumeration at creation; opening maps that path back to the printer's /dev
// node (usb/lpN or hidrawN) as sysfs shows it now, so a port only ever opens a node of one
// of the two printer classes, and a replug that renumbers the node still finds it.
//
// The node is used non-blocking, each wait a poll on the node, the read thread's wake-up and
// the port's own close signal, bounded: reads by 2 s, writes by (length + 100) x 50 ms. A
// device that has gone (ENODEV, ESHUTDOWN, EIO) makes a write close and reopen the node
// once. The presence watch (CUsbObserver) closes the node when the printer is unplugged and
// reopens it when it is back; the read thread runs on through both.
//
// HID printers: Windows puts report id 0 in front of every input report of a device that
// declares no report ids, and the port's callers expect that byte; hidraw leaves it out, so
// the port puts it back. Output reports already take the id as their first byte on both.

#include <mutex>

#include "PortInterface.h"
#include "XString.h"

class CPortUsb : public CPortInterface {
public:
    static constexpr int kReadWaitMs = 2000;

    CPortUsb();
    ~CPortUsb() override;

    bool CreateDeviceOption(const XStringW& portName, int portType) override;
    bool OpenPort() override;
    void ClosePort() override;
    int ReadPort(unsigned char* buffer, int length) override;
    int WritePort(const unsigned char* data, int length, int afterSleep) override;

    // Open and close the node only.
    bool OpenPortUSB();
    void ClosePortUSB();
    int ReadPortOverlapped(unsigned char* buffer, int length);
    int ReadPortNonOverlapped(unsigned char* buffer, int length);

    // The presence watch's report for this port's printer.
    void ChangeConnectState(bool present);

    // The device path the port name resolved to (the first one when it named several).
    const XStringA& GetDevicePath() const { return m_strDevicePath; }
    // The node open now; empty while none is.
    XStringA GetOpenNode() const;

private:
    // A duplicate of the node's descriptor for one read or write (-1 when none is open): the
    // watch may close the node meanwhile, and the number must not be reused under the call.
    int AcquireFd() const;
    // Waits for events on fd, the read thread's wake-up or the close signal.
    int WaitIo(int fd, short events, int timeoutMs) const;
    int ReadBounded(unsigned char* buffer, int length);
    void CloseNodeLocked();  // m_fdLock held

    XStringA m_strDevicePath;
    mutable std::mutex m_fdLock;  // m_fd, m_strNode, m_bHidPrefix
    int m_fd = -1;
    XStringA m_strNode;
    bool m_bHidPrefix = false;
    int m_nCloseWake = -1;  // eventfd: signalled when the node is closed, drained at open

    std::mutex m_connectLock;  // ChangeConnectState against ClosePort and a write's reopen
    bool m_bWatched = false;   // this port's registration with the presence watch
};
