/*
 * Drives a USB printer's /dev node. The name resolved at creation is mapped back to its node on
 * each open, and every read or write works on a duplicated descriptor taken under m_fdLock. Each
 * wait polls the node, the read thread's wake-up and the close eventfd. Closing the node signals
 * that eventfd so any wait in progress returns at once, and the next open drains it. OpenPort
 * opens the node, registers with the presence observer once, marks the port on-line and starts the
 * read thread, and ClosePort undoes these in reverse. The observer's presence reports, and a write
 * that finds the device gone, close and reopen the node under m_connectLock.
 */
#include "PortUsb.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "PortListing.h"
#include "RegistUsb.h"
#include "TextUtils.h"
#include "TraceManager.h"
#include "UsbObserver.h"
#include "UsbSysfs.h"

namespace {

using Clock = std::chrono::steady_clock;

// The errors of a printer that has been unplugged under an open descriptor.
bool IsDeviceGone(int error) {
    // EBADF is included so that a write finding no node open (AcquireFd returned -1 and WritePort
    // sets EBADF) also takes the close-and-reopen path; any other errno is only traced.
    return error == ENODEV || error == ESHUTDOWN || error == EIO || error == EBADF;
}

}  // namespace

CPortUsb::CPortUsb() {
    m_nReadInterval.store(100);
    // One eventfd for the port's whole life. If it cannot be made it stays -1, each use below
    // checks for that, and poll ignores the negative entry in WaitIo, so closes then just stop
    // waking waits early.
    m_nCloseWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

CPortUsb::~CPortUsb() {
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "CPortUsb::~CPortUsb");
    // The thread is stopped before the node closes, so no read is still using it. This also closes
    // a node that ClosePort left open because the thread outlived the stop's bound.
    StopThreadForDestruction();
    {
        std::lock_guard<std::mutex> guard(m_fdLock);
        CloseNodeLocked();
    }
    if (m_nCloseWake >= 0) ::close(m_nCloseWake);
}

bool CPortUsb::CreateDeviceOption(const XStringW& portName, int /*portType*/) {
    m_strDevicePath = ResolveUsbDevicePath(WideToUtf8(portName));
    // The resolver joins several matching device paths with '|'; only the text before the first
    // bar is kept.
    const int bar = m_strDevicePath.FindChar('|');
    if (bar >= 0) {
        // Several printers match the name; the first one is the one meant.
        TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "several devices for the name, using %s (of %s)",
                   m_strDevicePath.Left(bar).c_str(), m_strDevicePath.c_str());
        m_strDevicePath = m_strDevicePath.Left(bar);
    }
    // m_strDeviceName is the wide form of the single chosen path, not of the name the caller gave.
    m_strDeviceName = Utf8ToWideString(m_strDevicePath);
    return true;
}

XStringA CPortUsb::GetOpenNode() const {
    std::lock_guard<std::mutex> guard(m_fdLock);
    // The node name is answered only while a descriptor is open, so a closed port reports an empty
    // string.
    return m_fd >= 0 ? m_strNode : XStringA();
}

void CPortUsb::CloseNodeLocked() {
    if (m_fd < 0) return;
    // Each close adds to the eventfd counter, and it stays readable until OpenPortUSB drains it.
    // Every wait that polls it in between returns WAIT_STOPPED.
    if (m_nCloseWake >= 0) {
        const uint64_t one = 1;
        if (::write(m_nCloseWake, &one, sizeof one) < 0) {
        }
    }
    ::close(m_fd);
    m_fd = -1;
    m_strNode = XStringA();
}

bool CPortUsb::OpenPortUSB() {
    TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL, "+");
    std::lock_guard<std::mutex> guard(m_fdLock);
    // Opening an already open port closes the old descriptor first and signals the close, so no
    // earlier wait keeps using it.
    if (m_fd >= 0) {
        TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "port handle is not NULL. close and reopen.");
        CloseNodeLocked();
    }
    // Only a node of the two printer classes is opened: a name that resolved to nothing, or
    // to text that merely looks like a path, opens nothing.
    _USB_DEVICE_INFO_ record;
    // ENOENT is what the trace reports when the path is empty or names no printer interface now;
    // after a failed open it is that open's errno.
    int error = ENOENT;
    int fd = -1;
    if (m_strDevicePath.IsNotEmpty() && CRegistUsb::FindInterface(m_strDevicePath, record)) {
        // Non-blocking, so no read or write can hang in the kernel; their bounds come from
        // WaitIo's polls instead.
        fd = ::open(record.devNode.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) error = errno;
    }
    if (fd < 0) {
        TRACE_PORT_ERR(m_nPortId, "-port is INVALID_HANDLE_VALUE, GetLastError(%d)", error);
        return false;
    }
    if (m_nCloseWake >= 0) {
        // Drains the signals of earlier closes; without this, the first wait on the new node would
        // return WAIT_STOPPED at once. The loop ends when the non-blocking read fails with EAGAIN.
        uint64_t drained = 0;
        while (::read(m_nCloseWake, &drained, sizeof drained) > 0) {
        }
    }
    m_fd = fd;
    m_strNode = record.devNode;
    // The report-id byte is restored only for a HID path whose device declares no report ids.
    m_bHidPrefix =
        record.devicePath.StartsWith("\\\\?\\hid#") && !usbsysfs::HidUsesReportIds(record.classDevice);
    TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL, "-success");
    return true;
}

void CPortUsb::ClosePortUSB() {
    TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL, "+");
    {
        std::lock_guard<std::mutex> guard(m_fdLock);
        CloseNodeLocked();
    }
    TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL, "-End");
}

bool CPortUsb::OpenPort() {
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "+");
    if (!CPortInterface::OpenPort()) return false;
    if (!OpenPortUSB()) return false;
    // m_bWatched keeps repeated opens from registering the port with the observer twice.
    if (!m_bWatched) {
        // shared_from_this requires the port to be owned by a shared_ptr when it is opened.
        auto self = std::static_pointer_cast<CPortUsb>(shared_from_this());
        CUsbObserver::GetInstance().AddDevice(m_strDevicePath, self);
        m_bWatched = true;
    }
    // m_bOpen and the on-line state are set before the thread starts, because ReadPort checks both
    // and would otherwise return 0 on its first passes.
    m_bOpen.store(true);
    SetConnectState(CONNECT_STATE_ONLINE);
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "-Success");
    if (!StartReadThread()) return false;
    CheckVdockDevice();
    return true;
}

void CPortUsb::ClosePort() {
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "+");
    // Cleared first, so a presence report that arrives before the unregistration is ignored by
    // ChangeConnectState and ReadPort returns 0 at once.
    m_bOpen.store(false);
    // Unwatched first: once this returns, no presence call runs on this port.
    if (m_bWatched) {
        CUsbObserver::GetInstance().RemoveDevice(m_strDevicePath, this);
        m_bWatched = false;
    }
    {
        // Holding m_connectLock keeps a presence change or a write's reopen from opening the node
        // again between the thread's stop and the close.
        std::lock_guard<std::mutex> connect(m_connectLock);
        TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "CancelIo");
        // The read thread is woken and joined before its node is closed; one that outlives
        // the bounds keeps the node until it ends (the destructor closes it).
        if (StopReadThread()) ClosePortUSB();
    }
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "-Success");
    CPortInterface::ClosePort();
}

int CPortUsb::AcquireFd() const {
    std::lock_guard<std::mutex> guard(m_fdLock);
    // F_DUPFD_CLOEXEC gives a second number for the same open file. Closing m_fd leaves it valid,
    // and its number cannot be handed to another file mid-call. The caller owns it and must close
    // it.
    return m_fd >= 0 ? ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0) : -1;
}

int CPortUsb::WaitIo(int fd, short events, int timeoutMs) const {
    pollfd fds[3] = {{fd, events, 0}, {GetWakeFd(), POLLIN, 0}, {m_nCloseWake, POLLIN, 0}};
    for (;;) {
        // A negative timeout would make poll wait forever, so it is clamped to 0, a single check.
        const int n = ::poll(fds, 3, timeoutMs < 0 ? 0 : timeoutMs);
        // An interrupted poll is restarted with the full timeout.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return WAIT_FAILED;
        if (n == 0) return WAIT_TIMEOUT;
        // A stop or close wins over readiness of fd when both show up in the same poll, so the
        // caller gives up instead of touching a node that is going away.
        if (fds[1].revents || fds[2].revents) return WAIT_STOPPED;
        return WAIT_READY;
    }
}

int CPortUsb::ReadBounded(unsigned char* buffer, int length) {
    // Each read takes at most kReadChunk bytes, however large the caller's buffer.
    if (length > kReadChunk) length = kReadChunk;
    // Read under m_fdLock because an open from the presence watch can change it at any time.
    const bool prefix = [this] {
        std::lock_guard<std::mutex> guard(m_fdLock);
        return m_bHidPrefix;
    }();
    // With the prefix, one byte is kept for the report id, so a 1-byte buffer reads nothing.
    if (length <= (prefix ? 1 : 0)) return 0;
    const int fd = AcquireFd();
    if (fd < 0) return 0;
    unsigned char* target = prefix ? buffer + 1 : buffer;
    // For example, length 64 with the prefix lets up to 63 bytes go to buffer + 1; 63 bytes read
    // return 64.
    const int room = prefix ? length - 1 : length;
    int n = 0;
    const int waited = WaitIo(fd, POLLIN, kReadWaitMs);
    if (waited == WAIT_READY) {
        const ssize_t got = ::read(fd, target, static_cast<size_t>(room));
        // A read of 0 or an error (EAGAIN after a wake-up, or a device gone) counts as nothing
        // read; this method never returns a negative value.
        n = got > 0 ? static_cast<int>(got) : 0;
    } else if (waited == WAIT_TIMEOUT) {
        TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL, "Read wait cancelled");
    }
    ::close(fd);
    if (m_bTerminateThread.load() && waited == WAIT_STOPPED)
        TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL, "wait cancelled, but m_bTerminateThread is true");
    if (n <= 0) return 0;
    if (prefix) {
        buffer[0] = 0;
        return n + 1;
    }
    return n;
}

int CPortUsb::ReadPortOverlapped(unsigned char* buffer, int length) {
    TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL, "****************ReadFile************************");
    return ReadBounded(buffer, length);
}

int CPortUsb::ReadPortNonOverlapped(unsigned char* buffer, int length) {
    // Bounded like the other: a printer that never answers must not hold the thread.
    TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL, "********** start");
    const int n = ReadBounded(buffer, length);
    TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL, "********** read bytes :%d", n);
    return n;
}

int CPortUsb::ReadPort(unsigned char* buffer, int length) {
    if (m_bTerminateThread.load()) return 0;
    // While off-line (node unplugged and closed) nothing touches the node; the read thread keeps
    // calling and gets 0.
    if (!m_bOpen.load() || GetConnectState() != CONNECT_STATE_ONLINE || !buffer || length <= 0) {
        TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL, "********** read bytes :0");
        return 0;
    }
    // Both are the same bounded read here; the setting only chooses which lines the trace gets.
    const int n =
        m_bUseOverlapped.load() ? ReadPortOverlapped(buffer, length) : ReadPortNonOverlapped(buffer, length);
    TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL, "********** read bytes :%d", n > 0 ? n : 0);
    return n > 0 ? n : 0;
}

int CPortUsb::WritePort(const unsigned char* data, int length, int afterSleep) {
    if (!m_bOpen.load() || !data || length <= 0) {
        TRACE_PORT_ERR(m_nPortId, "-fail to invalid parameters");
        return 0;
    }
    // The bound grows with the length: 1000 bytes give (1000 + 100) x 50 ms = 55 s, and 1 byte
    // gives 5.05 s. The cast to int64_t keeps the product of a large length from overflowing int.
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(length + 100) * 50);
    int written = 0;
    int failure = 0;
    const int fd = AcquireFd();
    if (fd < 0) failure = EBADF;
    // Partial writes continue from where the last one stopped.
    while (fd >= 0 && written < length) {
        const ssize_t n = ::write(fd, data + written, static_cast<size_t>(length - written));
        if (n > 0) {
            written += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN (and a return of 0) means the node's buffer is full. The loop then waits for
        // POLLOUT within what is left of the bound and writes again.
        if (n < 0 && errno != EAGAIN) {
            failure = errno;
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int waited = left > 0 ? WaitIo(fd, POLLOUT, static_cast<int>(left)) : WAIT_TIMEOUT;
        if (waited == WAIT_TIMEOUT) {
            TRACE_PORT_ERR(m_nPortId, "timeout error");
            break;
        }
        if (waited != WAIT_READY) break;  // the node is being closed
    }
    if (fd >= 0) ::close(fd);

    // When the device is gone, the node is closed and reopened once and the state follows the
    // outcome. The write then reports 0, even if some bytes went out before the failure.
    if (IsDeviceGone(failure)) {
        TRACE_PORT_ERR(m_nPortId, "Failed GetLastError %d trying close/open", failure);
        std::lock_guard<std::mutex> connect(m_connectLock);
        ClosePortUSB();
        if (OpenPortUSB()) {
            SetConnectState(CONNECT_STATE_ONLINE);
        } else {
            SetConnectState(CONNECT_STATE_OFFLINE);
            TRACE_PORT_ERR(m_nPortId, "disconnect in write");
        }
        written = 0;
    } else if (failure != 0) {
        TRACE_PORT_ERR(m_nPortId, "write failed, errno %d", failure);
    }

    if (written > 0) TRACE_DUMP(m_nPortId, data, written);
    TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL, "-USB Write(dwWrittenResult : %d)", written);
    // PauseAfterWriting runs only after a write that moved at least one byte.
    if (written == 0) return 0;
    PauseAfterWriting(afterSleep);
    return written;
}

void CPortUsb::ChangeConnectState(bool present) {
    const int state = present ? CONNECT_STATE_ONLINE : CONNECT_STATE_OFFLINE;
    {
        std::lock_guard<std::mutex> connect(m_connectLock);
        // A closing port takes no more presence changes.
        if (!m_bOpen.load() || state == GetConnectState()) return;
        // The read thread stays through an unplug: closing the node wakes its wait, it reads
        // nothing while the port is off-line, and it reads the node opened at the replug. Stopping
        // it here would hold this thread, and every other port's presence change, for the stop's
        // bound whenever a receiver keeps the read thread busy.
        if (!present) {
            TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "********************************** usb disconnect");
            ClosePortUSB();
        } else {
            TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "**********************************  usb connect");
            if (!OpenPortUSB())
                TRACE_PORT_ERR(m_nPortId, "the printer is back but its node cannot be opened: nothing is read "
                                          "or written until it is plugged in again");
        }
        // The state is set under the lock, so ClosePort and a write's reopen never see a
        // half-applied change.
        SetConnectState(state);
    }
    // Fired after m_connectLock is released, so the receivers never run with it held.
    FirePowerStatus(present);
}
