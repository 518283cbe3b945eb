/*
 * Drives a parallel-port printer through a CPortLptDevice, with calls on the device guarded by
 * m_deviceLock. OpenPort opens the device path mapped from the port name, returns false when the
 * status register reads off-line, and then starts the read thread. Each ReadPort pass of that
 * thread turns the register into a status byte, reports an on-line/off-line change once through
 * FirePowerStatus, and reads at most kReadCount bytes. On an empty read it sends one null byte as
 * a probe. WritePort and that probe share WriteLocked, which keeps retrying partial writes until a
 * deadline that grows with the length.
 */
#include "PortLpt.h"

#include <linux/lp.h>
#include <poll.h>

#include <chrono>
#include <string>

#include "PortListing.h"
#include "TextUtils.h"
#include "TraceManager.h"
#include "ZRKTokenizer.h"

// Masks the five status lines and handles the all-high and all-low extremes first. With busy,
// select and error high and paper-out low, lines is busy|select|error, so only SELECTED (0x80) is
// set. With only busy, paper-out and error high, the byte is PAPER_EMPTY alone.
unsigned char LptStatusFromRegister(int reg) {
    const int lines = reg & (LP_PBUSY | LP_PACK | LP_POUTPA | LP_PSELECD | LP_PERRORP);
    if (lines == (LP_PBUSY | LP_PACK | LP_POUTPA | LP_PSELECD | LP_PERRORP))
        return LPT_STATUS_NOT_CONNECTED | LPT_STATUS_OFF_LINE;
    if (lines == 0) return LPT_STATUS_POWER_OFF | LPT_STATUS_OFF_LINE;
    unsigned char status = 0;
    if (lines & LP_PSELECD) status |= LPT_STATUS_SELECTED;
    if ((lines & LP_PBUSY) == 0) status |= LPT_STATUS_BUSY;
    if (lines & LP_POUTPA) status |= LPT_STATUS_PAPER_EMPTY;
    if ((lines & LP_PERRORP) == 0) status |= LPT_STATUS_OFF_LINE;
    return status;
}

// POWER_OFF is set only by an all-low register, which never sets SELECTED, so any selected byte
// from LptStatusFromRegister is on-line. Both extremes of the register read off-line.
bool LptStatusIsOnline(unsigned char status) {
    if (status & LPT_STATUS_SELECTED) return (status & LPT_STATUS_POWER_OFF) == 0;
    return (status & LPT_STATUS_PAPER_EMPTY) != 0;
}

CPortLpt::CPortLpt(std::shared_ptr<CPortLptDevice> device)
    : m_device(device ? std::move(device) : std::make_shared<CPortLptDevice>()) {
    SetReadInterval(kReadIntervalMs);
}

CPortLpt::~CPortLpt() {
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "CPortLpt::~CPortLpt");
    StopThreadForDestruction();
    CloseDevice();
}

bool CPortLpt::CreateDeviceOption(const XStringW& portName, int portType) {
    XStringA name = WideToUtf8(portName);
    std::string upper(name.GetString());
    // Upper-cases ASCII letters only, so "lpt1:" passes the prefix check; a name without it is
    // refused before any member changes.
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper.compare(0, 3, "LPT") != 0) return false;
    m_nPortType = portType;
    CZRKTokenizer tokens(upper.c_str(), ":");
    XStringA device;
    // Keeps the text before the first ':', so "LPT1:" stores "LPT1", which OpenPort later maps to
    // a device path.
    tokens.NextToken(device);
    m_strDeviceName = Utf8ToWideString(device);
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "%s", "");
    SetOutputBufferSize(kOutputBufferSize);
    return true;
}

bool CPortLpt::OpenPort() {
    TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL, "+");
    if (!CPortInterface::OpenPort()) return false;
    // Reset to CREATED so the first read pass always sees a change and reports the power state
    // once.
    m_nLastReportedState.store(CONNECT_STATE_CREATED);
    {
        std::lock_guard<std::mutex> lock(m_deviceLock);
        // A close whose read thread outlived its bound had to leave the device open; that
        // thread has ended now.
        if (m_device->IsOpen()) m_device->Close();
        XStringA path = PortNameToDevicePath(WideToUtf8(m_strDeviceName));
        int error = 0;
        if (path.IsEmpty() || !m_device->Open(path.GetString(), error)) {
            TRACE_PORT_ERR(m_nPortId, "-port is INVALID_HANDLE_VALUE, GetLastError(%d) <%s>", error,
                           path.GetString());
            return false;
        }
    }
    // Off-line at open: false, and the device stays open until the manager's ClosePort.
    if (!CheckDeviceIoControl()) return false;
    m_bOpen.store(true);
    SetConnectState(CONNECT_STATE_ONLINE);
    if (!StartReadThread()) return false;
    CheckVdockDevice();
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "-Success");
    return true;
}

bool CPortLpt::CheckDeviceIoControl() {
    int reg = 0;
    unsigned char status = 0;
    {
        std::lock_guard<std::mutex> lock(m_deviceLock);
        TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL,
                   "************ DeviceIoControl start non-overlapped *********************");
        // A query that fails leaves the status 0, which reads as off-line.
        if (m_device->QueryStatus(reg)) status = LptStatusFromRegister(reg);
    }
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "LPT Status : %02x \n", static_cast<int>(status));
    return LptStatusIsOnline(status);
}

void CPortLpt::CloseDevice() {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    m_device->Close();
}

void CPortLpt::ClosePort() {
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "+");
    // Cleared first so a read pass still running returns before it reads from the device.
    m_bOpen.store(false);
    // The read thread ends before the device goes, so it never queries or probes a closed one.
    if (StopReadThread()) CloseDevice();
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "-Success");
    CPortInterface::ClosePort();
}

int CPortLpt::ReadPort(unsigned char* buffer, int length) {
    if (m_bTerminateThread.load()) {
        TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "1st flag.");
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_deviceLock);
        if (!m_device->IsOpen()) {
            TRACE_PORT_ERR(m_nPortId, "m_hPort is NULL");
            return 0;
        }
    }
    // The status is queried on every pass, before the open check. The exchange fires the report
    // only on the pass whose state differs from the last one.
    const int state = CheckDeviceIoControl() ? CONNECT_STATE_ONLINE : CONNECT_STATE_OFFLINE;
    SetConnectState(state);
    if (m_nLastReportedState.exchange(state) != state) {
        TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "LPT Power Status Changed : %d", state);
        FirePowerStatus(state == CONNECT_STATE_ONLINE);
    }
    if (!m_bOpen.load()) {
        TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "m_bOpen is FALSE");
        if (m_bTerminateThread.load()) TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "last flag.");
        return 0;
    }
    // At most 20 bytes per pass: a 64-byte buffer still reads 20, and a length of 0 or less skips
    // the read.
    int count = length < kReadCount ? length : kReadCount;
    int n = 0;
    if (count > 0) {
        std::lock_guard<std::mutex> lock(m_deviceLock);
        TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL,
                   "************ ReadFile start Non-Overlapped *********************");
        n = m_device->Read(buffer, count);
    }
    if (n > 0) return n;
    TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL,
               "************ ReadFile data length zero. *********************");
    if (m_bTerminateThread.load()) {
        TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "2nd flag.");
        return 0;
    }
    // Only an empty read probes, and not while the manager's write flag is set; WriteNullByte also
    // backs off while a caller holds the write lock.
    if (!m_bWriting.load()) WriteNullByte();
    if (m_bTerminateThread.load()) TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "last flag.");
    return 0;
}

void CPortLpt::WriteNullByte() {
    if (!m_bWriteNullByte.load()) return;
    // A caller's write in progress is sign enough that the printer is there; a probe between
    // two of its chunks would put a stray byte into the job.
    auto writeLock = TryLockWrite();
    if (!writeLock.owns_lock()) return;
    static const unsigned char kNull = 0x00;
    {
        std::lock_guard<std::mutex> lock(m_deviceLock);
        WriteLocked(&kNull, 1);
    }
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "NULL byte write");
}

int CPortLpt::WriteLocked(const unsigned char* data, int length) {
    // The deadline grows with the length, computed in long long: 100 bytes give 100 * 1 + 3000 =
    // 3100 ms.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(static_cast<long long>(kWritePerByteMs) * length + kWriteConstantMs);
    int written = 0;
    // The loop also ends if the device closes. A negative Write ends it at once; a positive one
    // advances and retries at once with the rest.
    while (written < length && m_device->IsOpen()) {
        int n = m_device->Write(data + written, length - written);
        if (n < 0) break;
        if (n > 0) {
            written += n;
            continue;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) break;
        // With a descriptor, it waits for POLLOUT up to the time left and stops on anything but
        // ready. Without one, it sleeps in steps of at most 10 ms and stops on a stop request.
        int fd = m_device->PollFd();
        if (fd >= 0) {
            if (WaitFd(fd, POLLOUT, static_cast<int>(left)) != WAIT_READY) break;
        } else if (SleepUnlessStopped(left < kBusyRetryMs ? static_cast<int>(left) : kBusyRetryMs)) {
            break;
        }
    }
    return written;
}

int CPortLpt::WritePort(const unsigned char* data, int length, int afterSleep) {
    if (!m_bOpen.load() || data == nullptr || length <= 0) {
        TRACE_PORT_ERR(m_nPortId, "-fail to invalid parameters");
        return 0;
    }
    int written = 0;
    {
        std::lock_guard<std::mutex> lock(m_deviceLock);
        TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL, "call WriteFile");
        written = WriteLocked(data, length);
    }
    // Only the bytes actually written are dumped, and the pause runs only after a write that sent
    // something, outside the device lock.
    if (written > 0) TRACE_DUMP(m_nPortId, data, written);
    TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL, "-(%d/%d)", written, length);
    if (written == 0) return 0;
    PauseAfterWriting(afterSleep);
    return written;
}
