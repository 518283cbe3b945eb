/*
 * Drives a printer on a serial or Bluetooth serial tty through a CPortComDevice.
 * CreateDeviceOption turns the port name into a device name and line settings. OpenPort opens the
 * tty under the device lock, checks the modem lines and starts the read thread. Each ReadPort
 * reopens a Bluetooth port marked for retry, reads the on-line signal, fires power events only on
 * a change and reads from a duplicate descriptor; WritePort writes under the same lock. m_fd is -1
 * whenever no descriptor is held.
 */
#include "PortCom.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "DevManHelper.h"
#include "PortListing.h"
#include "TextUtils.h"
#include "TraceManager.h"
#include "ZRKTokenizer.h"

namespace {

// Upper-cases ASCII letters only and leaves other bytes unchanged: "com3:9600" becomes
// "COM3:9600".
XStringA UpperAscii(const XStringW& name) {
    XStringA text = WideToUtf8(name);
    std::string upper(text.GetString());
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return XStringA(upper.c_str());
}

}  // namespace

CPortCom::CPortCom(std::shared_ptr<CPortComDevice> device)
    : m_device(device ? std::move(device) : std::make_shared<CPortComDevice>()) {
    SetReadInterval(kReadIntervalMs);
}

CPortCom::~CPortCom() {
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "CPortCom::~CPortCom");
    // The read thread stops before the descriptor closes, as in ClosePort.
    StopThreadForDestruction();
    CloseDevice();
}

void CPortCom::SetCheckModemStatus(bool checkCts, bool checkDsr) {
    m_bCheckCts.store(checkCts);
    m_bCheckDsr.store(checkDsr);
}

bool CPortCom::CreateDeviceOption(const XStringW& portName, int portType) {
    XStringA name = UpperAscii(portName);
    if (!name.StartsWith("COM")) return false;
    m_nPortType = portType;
    CZRKTokenizer tokens(name, ":");
    XStringA field;
    XStringA device;
    if (tokens.NextToken(field)) device = field;
    if (!device.StartsWith("COM")) return false;
    // Fields after the device fill these in order; missing ones keep their values and a sixth is
    // ignored. "COM3:9600:8:0:0" gives 9600 baud, 8 data bits, no parity, one stop bit and DTR/DSR
    // flow. A non-number reads as 0, and Open refuses a rate of 0.
    int* const numbers[] = {&m_settings.baudRate, &m_settings.dataBits, &m_settings.parity,
                            &m_settings.stopBits, &m_settings.flowControl};
    for (int* number : numbers) {
        if (!tokens.NextToken(field)) break;
        *number = atoi(field.GetString());
    }
    m_strDeviceName = Utf8ToWideString(device);
    // A Bluetooth link always gets 8 data bits, no parity, one stop bit and flow mode 0, whatever
    // the name says; only the rate is kept.
    if (portType == PORT_TYPE_BLUETOOTH) {
        m_settings.dataBits = 8;
        m_settings.parity = 0;
        m_settings.stopBits = 0;
        m_settings.flowControl = 0;
    }
    return true;
}

bool CPortCom::OpenPortSerial() {
    const char* label = Label();
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "+%s", label);
    std::lock_guard<std::mutex> lock(m_deviceLock);
    // A descriptor already held means an open got this far, so its open flag is the answer and no
    // second descriptor is made.
    if (m_fd.load() >= 0) return m_bOpen.load();

    XStringA deviceName = WideToUtf8(m_strDeviceName);
    XStringA path = PortNameToDevicePath(deviceName);
    ComOpenError error;
    // This is the reason only when the name maps to no path; Open replaces the error otherwise.
    error.code = ENOENT;
    error.text = "no device for " + std::string(deviceName.GetString());
    int fd = path.IsEmpty() ? -1 : m_device->Open(path.GetString(), m_settings, error);
    if (fd < 0) {
        // The open step traces once with reason and path; the settings steps trace their step,
        // then the reason at detail level.
        switch (error.step) {
            case ComOpenError::kGetState:
                TRACE_PORT_ERR(m_nPortId, "-(%s) : fail to GetCommState", label);
                break;
            case ComOpenError::kSetState:
                TRACE_PORT_ERR(m_nPortId, "-(%s) : fail to SetCommState=%d", label, error.code);
                break;
            default:
                TRACE_PORT_ERR(m_nPortId, "-(%s) : port is INVALID_HANDLE_VALUE, GetLastError(%d) %s <%s>", label,
                               error.code, error.text.c_str(), path.GetString());
                return false;
        }
        TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL, "%s <%s>", error.text.c_str(), path.GetString());
        return false;
    }
    switch (m_settings.flowControl) {
        case 0:
            TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "flowControl DTR/DSR");
            break;
        case 1:
            TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "flowControl Xon/Xoff");
            break;
        default:
            TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "flowControl is None");
            break;
    }
    m_device->Purge(fd, true, true);
    // Hang-up is cleared and the descriptor stored before the modem check, which reads both; if
    // the lines are down, the open is undone.
    m_bHungUp.store(false);
    m_fd.store(fd);
    if (!CheckModemStatus()) {
        m_fd.store(-1);
        m_device->Close(fd);
        return false;
    }
    m_bOpen.store(true);
    SetConnectState(CONNECT_STATE_ONLINE);
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "-(%s) success", label);
    return true;
}

bool CPortCom::OpenPortBluetooth() {
    // With device control on, the usage is switched before every open, each Bluetooth retry
    // included, passing whether it is not DEVICE_USAGE_RUNNING.
    if (m_bDeviceCtrl.load()) {
        TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "Switching Device State");
        int state = CDevManHelper::getUsage(m_strDeviceName);
        CDevManHelper::setUsage(m_strDeviceName, state != DEVICE_USAGE_RUNNING);
    }
    return OpenPortSerial();
}

bool CPortCom::CheckModemStatus() {
    int fd = m_fd.load();
    int lines = 0;
    if (m_bHungUp.load()) return false;
    if (fd < 0 || !m_device->ModemLines(fd, lines)) {
        TRACE_PORT_ERR(m_nPortId, "fail GetCommModemStatus");
        return false;
    }
    // Traces only a change; the first reading is compared with 0.
    if (lines != m_nLastModemStatus.exchange(lines))
        TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL, "change GetCommModemStatus : dwMask=%d", lines);
    if (m_bCheckCts.load() && (lines & CPortComDevice::kLineCts) == 0) return false;
    if (m_bCheckDsr.load() && (lines & CPortComDevice::kLineDsr) == 0) return false;
    return true;
}

bool CPortCom::OpenPort() {
    if (!CPortInterface::OpenPort()) return false;
    // A new parser has new receivers: they hear the first state of this open.
    m_nLastReportedState.store(CONNECT_STATE_CREATED);
    // A retry mark left by an earlier link loss is dropped.
    m_bRetry.store(false);
    // A close whose read thread outlived its bound had to leave the descriptor; that thread
    // has ended now.
    CloseDevice();
    if (!OpenPortSerial()) return false;
    if (!StartReadThread()) return false;
    CheckVdockDevice();
    return true;
}

void CPortCom::CloseDevice() {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    // Swapped out under the lock, so a second close, such as the destructor after ClosePort, finds
    // -1 and does nothing.
    int fd = m_fd.exchange(-1);
    if (fd < 0) return;
    TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL, "call PurgeComm and CancelIo");
    m_device->Purge(fd, true, true);
    m_device->Close(fd);
}

void CPortCom::ClosePort() {
    TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL, "+");
    m_bOpen.store(false);
    // The read thread ends before the descriptor goes: its number would be another file's at
    // once, and a Bluetooth retry could open the device again behind this close.
    if (StopReadThread()) {
        m_bOpen.store(false);
        m_bRetry.store(false);
        CloseDevice();
    }
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "-Success");
    CPortInterface::ClosePort();
}

void CPortCom::CheckHangUp() {
    int fd = m_fd.load();
    if (fd < 0 || m_bHungUp.load()) return;
    pollfd one = {fd, POLLIN, 0};
    // A zero-time poll; hang-up, error or an invalid descriptor sets the flag, which stays until
    // OpenPortSerial stores a descriptor again.
    if (::poll(&one, 1, 0) > 0 && (one.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        m_bHungUp.store(true);
        TRACE_PORT_ERR(m_nPortId, "(%s) hang-up: the device or its link is gone", Label());
    }
}

int CPortCom::ReadPort(unsigned char* buffer, int length) {
    if (m_bTerminateThread.load()) return 0;
    // Only a Bluetooth link loss sets the retry mark, so a serial port never reopens here.
    if (!m_bOpen.load() && m_bRetry.load()) {
        if (IsBluetooth() ? OpenPortBluetooth() : OpenPortSerial()) {
            m_bRetry.store(false);
            TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "retry :Success");
            SleepUnlessStopped(kRetrySuccessSleepMs);
        }
    }
    if (m_bTerminateThread.load()) return 0;
    // Without a descriptor, a Bluetooth port waits 2000 ms before its next attempt and a serial
    // port returns at once.
    if (m_fd.load() < 0) {
        if (IsBluetooth()) {
            TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "failed. sleep time");
            SleepUnlessStopped(kRetryFailureSleepMs);
        }
        return 0;
    }

    CheckHangUp();
    if (CheckModemStatus()) {
        SetConnectState(CONNECT_STATE_ONLINE);
        // m_nLastReportedState is CREATED after each open, so the first state is always fired and
        // after that only changes.
        if (m_nLastReportedState.exchange(CONNECT_STATE_ONLINE) != CONNECT_STATE_ONLINE) {
            TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "Serial On-line signal");
            FirePowerStatus(true);
        }
    } else {
        m_device->Purge(m_fd.load(), false, true);
        SetConnectState(CONNECT_STATE_OFFLINE);
        if (m_nLastReportedState.exchange(CONNECT_STATE_OFFLINE) != CONNECT_STATE_OFFLINE) {
            TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "Serial Off-line signal");
            FirePowerStatus(false);
        }
        if (!m_bOpen.load()) return 0;
        // Bluetooth closes on off-line and marks a retry; the next ReadPort opens it again.
        if (IsBluetooth()) {
            m_bOpen.store(false);
            CloseDevice();
            m_bRetry.store(true);
            return 0;
        }
    }
    if (!m_bOpen.load()) return 0;

    // A duplicate of the descriptor, taken under the device lock: without a read thread a
    // close on another thread may run meanwhile, and the number it frees may be another
    // file's before this read, while the duplicate still is the device's.
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(m_deviceLock);
        const int own = m_fd.load();
        fd = own >= 0 ? ::fcntl(own, F_DUPFD_CLOEXEC, 0) : -1;
    }
    if (fd < 0) return 0;
    // Closes the duplicate on every return below.
    struct Duplicate {
        int fd;
        ~Duplicate() { ::close(fd); }
    } duplicate{fd};
    int count = 0;
    // Bluetooth asks for up to 512 bytes once the tty is readable within 50 ms; serial reads what
    // the input queue reports and returns when that is 0.
    if (IsBluetooth()) {
        count = kBluetoothReadCount;
        if (WaitFd(fd, POLLIN, kBluetoothReadWaitMs) != WAIT_READY) return 0;
    } else {
        count = m_device->InputWaiting(fd);
        if (count == 0) return 0;
    }
    // Clamped to the caller's buffer: 700 bytes waiting with a length of 512 reads 512.
    if (count > length) count = length;
    if (count <= 0) return 0;
    ssize_t n = ::read(fd, buffer, static_cast<size_t>(count));
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && errno == EIO) CheckHangUp();
    return 0;
}

int CPortCom::WritePort(const unsigned char* data, int length, int afterSleep) {
    TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL, "+(dwWritten : %d, afterSleep : %d)", length, afterSleep);
    if (!m_bOpen.load() || data == nullptr || length <= 0) {
        TRACE_PORT_ERR(m_nPortId, "-fail to invalid parameters");
        return 0;
    }
    int written = 0;
    {
        // The lock is held across all chunks, so writes do not interleave and a close waits for
        // the write to end.
        std::lock_guard<std::mutex> lock(m_deviceLock);
        int fd = m_fd.load();
        const auto deadline = std::chrono::steady_clock::now() + ChunkWriteBound(length);
        while (fd >= 0 && written < length) {
            ssize_t n = ::write(fd, data + written, static_cast<size_t>(length - written));
            if (n > 0) {
                written += static_cast<int>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // Errors other than EINTR and EAGAIN end the write with what went out so far. EAGAIN
            // or a zero-byte write waits for room until the deadline derived from the length.
            if (n < 0 && errno != EAGAIN) {
                TRACE_PORT_ERR(m_nPortId, "write failed errno=%d", errno);
                break;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0 || WaitFd(fd, POLLOUT, static_cast<int>(left)) != WAIT_READY) {
                TRACE_PORT_ERR(m_nPortId, "write time-out (%d/%d)", written, length);
                break;
            }
        }
    }
    if (written > 0) TRACE_DUMP(m_nPortId, data, written);
    // Nothing written returns 0 without the pause; a partial write returns its count after the
    // pause.
    if (written == 0) return 0;
    PauseAfterWriting(afterSleep);
    return written;
}
