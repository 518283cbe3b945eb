#include "PortFacade.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "PortManagerLink.h"
#include "TraceManager.h"
#include "WinHelper.h"

namespace {

class CSystemLabelClock : public ILabelClock {
public:
    int64_t NowMs() override { return MonotonicMs(); }
    void SleepMs(int ms) override {
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

}  // namespace

ILabelClock& SystemLabelClock() {
    static CSystemLabelClock clock;
    return clock;
}

// The application's trace channel belongs to the application: a facade neither registers nor
// removes it, so editing a printer never silences the service log. The port manager stays for
// the life of the process, since other holders keep using it.
CPortFacade::CPortFacade(IPortManagerLink* link, ILabelClock* clock)
    : m_pGivenLink(link), m_pClock(clock ? clock : &SystemLabelClock()) {
    if (!m_pGivenLink) m_heldLink = GetPortManagerLink();
    m_pendingStatus.fill(kNoStatus);
}

CPortFacade::~CPortFacade() { m_pModel = nullptr; }

bool CPortFacade::OpenPort(const XStringA& portName, int portType, bool useReadThread, bool useOverlappedIO) {
    // A port layer installed since the last open is the one to use now.
    if (!m_pGivenLink && !m_bOpen) m_heldLink = GetPortManagerLink();
    IPortManagerLink& link = Link();
    m_nPortId = link.Create(portType, portName);
    if (m_nPortId == 0) {
        TRACE_ERR("no port of type %d for %s", portType, portName.GetString());
        m_bOpen = false;
        return false;
    }
    Link().SetConnectMode(m_nPortId, 0);
    Link().SetUseReadThread(m_nPortId, useReadThread);
    Link().SetUseOverlappedIO(m_nPortId, useOverlappedIO);
    Link().SetUseWriteNullByte(m_nPortId, true);
    m_bOpen = Link().OpenPort(m_nPortId, kDeviceId) > 0;
    if (!m_bOpen) Link().Remove(m_nPortId, kDeviceId);
    return m_bOpen;
}

void CPortFacade::ClosePort() {
    if (Link().ClosePort(m_nPortId, kDeviceId) != -1) {
        m_bOpen = false;
        Link().Remove(m_nPortId, kDeviceId);
    }
}

int CPortFacade::SendCommand(const uint8_t command[kCommandSize]) {
    if (!m_bOpen) return 0;
    uint8_t buffer[64] = {};
    std::memcpy(buffer, command, kCommandSize);
    int written = Link().Write(m_nPortId, buffer, kCommandSize);
    std::memset(buffer, 0, sizeof buffer);
    return written;
}

int CPortFacade::WaitReadable(int timeoutMs, int deviceId) {
    if (!m_bOpen) return 0;
    const int pause = timeoutMs <= 500 ? std::max(timeoutMs / 10, 1) : 50;
    const int64_t start = m_pClock->NowMs();
    int available = 0;
    while (m_bOpen) {
        available = Link().ReadAvailable(m_nPortId, deviceId);
        if (available >= 1 || m_pClock->NowMs() - start >= timeoutMs) break;
        m_pClock->SleepMs(pause);
    }
    return available;
}

int CPortFacade::ReadReply(const uint8_t command[kCommandSize], int timeoutMs, int count,
                           const uint8_t terminator[2], uint8_t reply[kReplySize]) {
    if (m_bOpen) Link().Clear(m_nPortId, kDeviceId);
    SendCommand(command);
    int n = 0;
    int matched = 0;
    const int64_t start = m_pClock->NowMs();
    for (int64_t elapsed = 0; elapsed < timeoutMs; elapsed = m_pClock->NowMs() - start) {
        if (WaitReadable(static_cast<int>(timeoutMs - elapsed), kDeviceId) < 1) continue;
        if (!m_bOpen) break;
        uint8_t byte = 0;
        if (Link().Read(m_nPortId, kDeviceId, &byte, 1, 100) != 1) continue;
        // A longer reply is read on to its terminator, so that its tail is not left for the
        // next reader; only what fits the buffer is kept.
        if (n < kReplySize - 1) reply[n++] = byte;
        // A byte that breaks the match is not tried as the terminator's first byte again.
        matched = byte == terminator[matched] ? matched + 1 : 0;
        if (matched == 2) {
            if (count == -1 || n >= count) break;
            matched = 0;
        }
    }
    reply[n] = 0;
    if (m_bOpen) Link().Clear(m_nPortId, kDeviceId);
    return n;
}

XStringA CPortFacade::Query(const uint8_t command[kCommandSize], int timeoutMs, int count,
                            const uint8_t terminator[2]) {
    uint8_t reply[kReplySize] = {};
    ReadReply(command, timeoutMs, count, terminator, reply);
    XStringA text(reinterpret_cast<const char*>(reply));
    std::memset(reply, 0, sizeof reply);
    return text;
}

void CPortFacade::AppendStatus(const uint8_t* bytes, int count) {
    int room = kStatusCapacity - m_nPendingStatus;
    int taken = std::min(std::max(count, 0), room);
    std::memcpy(m_pendingStatus.data() + m_nPendingStatus, bytes, static_cast<size_t>(taken));
    m_nPendingStatus += taken;
}

bool CPortFacade::TakeStatus(uint8_t& byte) {
    if (m_nPendingStatus == 0) return false;
    byte = m_pendingStatus[0];
    std::memmove(m_pendingStatus.data(), m_pendingStatus.data() + 1,
                 static_cast<size_t>(m_nPendingStatus - 1));
    --m_nPendingStatus;
    m_pendingStatus[static_cast<size_t>(m_nPendingStatus)] = kNoStatus;
    return true;
}

void CPortFacade::ClearStatus() {
    m_pendingStatus.fill(kNoStatus);
    m_nPendingStatus = 0;
}
