/*
 * Wraps a Linux parallel-port device. Open makes the descriptor non-blocking and sets LPABORT.
 * Each other call checks the descriptor first and answers 0 or -1 instead of waiting when the port
 * is closed or the device is busy.
 */
#include "PortLptDevice.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/lp.h>
#include <sys/ioctl.h>
#include <unistd.h>

CPortLptDevice::~CPortLptDevice() { CPortLptDevice::Close(); }

bool CPortLptDevice::Open(const std::string& path, int& error) {
    // Closes any earlier descriptor first, so reopening never leaks it.
    Close();
    m_fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (m_fd < 0) {
        error = errno;
        return false;
    }
    // Without LPABORT the driver retries a write to an off-line printer for ever; with it
    // the write fails and the port's own deadline decides.
    int abort = 1;
    ioctl(m_fd, LPABORT, abort);
    return true;
}

void CPortLptDevice::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

bool CPortLptDevice::QueryStatus(int& reg) {
    int status = 0;
    // Both a closed port and a failed ioctl leave reg unchanged.
    if (m_fd < 0 || ioctl(m_fd, LPGETSTATUS, &status) != 0) return false;
    reg = status;
    return true;
}

int CPortLptDevice::Read(unsigned char* buffer, int length) {
    if (m_fd < 0 || length <= 0) return 0;
    ssize_t n = ::read(m_fd, buffer, static_cast<size_t>(length));
    // Read errors and end of file both come back as 0, the same as "nothing yet".
    return n > 0 ? static_cast<int>(n) : 0;
}

int CPortLptDevice::Write(const unsigned char* data, int length) {
    if (m_fd < 0) return -1;
    for (;;) {
        ssize_t n = ::write(m_fd, data, static_cast<size_t>(length));
        if (n >= 0) return static_cast<int>(n);
        // A signal that arrives before any byte is taken is retried. EAGAIN means the device is
        // busy and becomes 0.
        if (errno == EINTR) continue;
        return errno == EAGAIN ? 0 : -1;
    }
}
