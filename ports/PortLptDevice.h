#pragma once
// The parallel port's Linux calls: /dev/lpN opened non-blocking, its status register
// (LPGETSTATUS), reads and writes that never wait. CPortLpt holds the logic; tests put a fake
// lp device with a settable status and recorded writes in its place.

#include <string>

class CPortLptDevice {
public:
    virtual ~CPortLptDevice();

    // Opens path; false with errno's value in error.
    virtual bool Open(const std::string& path, int& error);
    virtual bool IsOpen() const { return m_fd >= 0; }
    virtual void Close();
    // The raw status register (lp.h's LP_P* bits); false when it cannot be read.
    virtual bool QueryStatus(int& reg);
    // What the device has for us now; 0 when nothing (or no read support), never waiting.
    virtual int Read(unsigned char* buffer, int length);
    // Bytes taken now; 0 when the device is busy (wait for PollFd to be writable and try
    // again); -1 on an error.
    virtual int Write(const unsigned char* data, int length);
    // The descriptor to wait on for room to write; -1 when there is none to wait on.
    virtual int PollFd() const { return m_fd; }

protected:
    int m_fd = -1;
};
