/*
 * Base port parser: keeps per-device receivers, bounded data and status queues, and the splitting
 * of automatic status packets out of a device's bytes. EnqueueData and EnqueueStatus call a set
 * receiver at once; otherwise they append to the device's queue under m_queueLock. Only the data
 * path signals m_queueSignal, which WaitForData sleeps on. SplitAutoStatus keeps a SplitState per
 * device across calls, so a 4-byte status may straddle reads. Readers drain with TakeData and
 * ClearData, and WakeReaders releases every waiting reader.
 */
#include "ZRKParser.h"

#include <cstring>

#include "TraceManager.h"

namespace {

// The two kinds of automatic status packet, the bytes allowed at each position.
constexpr unsigned char kFirst0[] = {0x10, 0x14, 0x18, 0x1C, 0x30, 0x34, 0x38, 0x3C, 0x54, 0x58, 0x5C};
constexpr unsigned char kFirst1[] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x20, 0x40, 0x60};
constexpr unsigned char kFirst2[] = {0x00, 0x03, 0x0C, 0x0F, 0x80};
constexpr unsigned char kFirst3[] = {0x00, 0x0F, 0x4F};
constexpr unsigned char kSecond0[] = {0x35};
constexpr unsigned char kSecond1[] = {0x40, 0x41, 0x42, 0x44, 0x48, 0x4C, 0x60};
constexpr unsigned char kSecond2[] = {0x40, 0x41, 0x42};
constexpr unsigned char kSecond3[] = {0x00};

// Linear membership test over a small fixed set.
template <size_t N>
bool In(const unsigned char (&set)[N], unsigned char c) {
    for (unsigned char v : set)
        if (v == c) return true;
    return false;
}

// Checks a byte against the set for its position in a first-kind status; position 4 or beyond
// never matches.
bool AllowedFirst(int position, unsigned char c) {
    switch (position) {
        case 0: return In(kFirst0, c);
        case 1: return In(kFirst1, c);
        case 2: return In(kFirst2, c);
        case 3: return In(kFirst3, c);
        default: return false;
    }
}

// The same check as AllowedFirst, for the second kind of status.
bool AllowedSecond(int position, unsigned char c) {
    switch (position) {
        case 0: return In(kSecond0, c);
        case 1: return In(kSecond1, c);
        case 2: return In(kSecond2, c);
        case 3: return In(kSecond3, c);
        default: return false;
    }
}

}  // namespace

// The count is clamped to 1..kMaxDevices, so 0 gives 1, and every per-device vector is sized from
// the clamped value.
CZRKParser::CZRKParser(int deviceCount, bool interfaceBox)
    : m_nDeviceCount(deviceCount < 1 ? 1 : (deviceCount > kMaxDevices ? kMaxDevices : deviceCount)),
      m_bInterfaceBox(interfaceBox),
      m_SplitStates(m_nDeviceCount),
      m_bDataOverflowTraced(m_nDeviceCount, false),
      m_bStatusOverflowTraced(m_nDeviceCount, false) {
    m_DataQueues.reserve(m_nDeviceCount);
    m_StatusQueues.reserve(m_nDeviceCount);
    for (int i = 0; i < m_nDeviceCount; ++i) {
        m_DataQueues.emplace_back(8);
        m_StatusQueues.emplace_back(4);
    }
}

CZRKParser::~CZRKParser() {
    for (auto& s : m_SplitStates) s = SplitState{};
}

// The base parser ignores input; a port type such as CVdockParser overrides it.
void CZRKParser::Parse(const unsigned char*, int) {}

// Traces an out-of-range id under the caller's tag before refusing it.
bool CZRKParser::CheckDeviceId(int deviceId, const char* tag) const {
    if (deviceId >= 0 && deviceId < m_nDeviceCount) return true;
    TraceErrorId(m_nPortId.load(), tag, __LINE__, "over deviceId");
    return false;
}

// Bad input is dropped without a trace. When a receiver is set, the bytes go to it and never reach
// the queue or wake any waiter.
void CZRKParser::EnqueueData(const unsigned char* data, int length, int deviceId) {
    if (!data || length <= 0 || deviceId < 0 || deviceId >= m_nDeviceCount) return;
    PortDataReceiver receiver = m_DataReceivers[deviceId].load();
    // The interface box's own device ids keep their queues even with a receiver set.
    if (receiver && m_bInterfaceBox && (deviceId == 0 || deviceId == 255)) receiver = nullptr;
    if (receiver) {
        TRACE_PORT(m_nPortId.load(), TRACE_LEVEL_NORMAL, "Fire DataEvent(len=%d)", length);
        receiver(data, length);
        return;
    }
    bool overflow = false;
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        CZRKQueue& queue = m_DataQueues[deviceId];
        // A chunk at least as large as the queue replaces its contents with the chunk's last
        // kDataQueueBytes bytes.
        if (length >= kDataQueueBytes) {
            queue.Clear();
            data += length - kDataQueueBytes;
            length = kDataQueueBytes;
        }
        // For example, when the queue lacks 10 bytes of its limit and 30 arrive, the oldest 20 are
        // dropped.
        const int excess = queue.GetLength() + length - kDataQueueBytes;
        if (excess > 0) {
            queue.Dequeue(nullptr, excess);
            // Each device traces overflow only once, because the flag is never cleared. The trace
            // runs after the lock is released.
            if (!m_bDataOverflowTraced[deviceId]) {
                m_bDataOverflowTraced[deviceId] = true;
                overflow = true;
            }
        }
        queue.Append(reinterpret_cast<const char*>(data), static_cast<unsigned>(length));
        m_queueSignal.notify_all();
    }
    if (overflow)
        TRACE_PORT_ERR(m_nPortId.load(), "data queue full : deviceId=%d, oldest bytes dropped", deviceId);
    TRACE_PORT(m_nPortId.load(), TRACE_LEVEL_NORMAL, "input Queue Data : deviceId=%d, len=%d", deviceId, length);
}

// Exactly four bytes are read from status, so a caller must always pass a full packet.
void CZRKParser::EnqueueStatus(const unsigned char* status, int deviceId) {
    if (!status || deviceId < 0 || deviceId >= m_nDeviceCount) return;
    const int id = m_nPortId.load();
    if (PortStatusReceiver receiver = m_StatusReceivers[deviceId].load()) {
        TRACE_PORT(id, TRACE_LEVEL_NORMAL, "Fire StatusEvent : deviceId=%d (%02x %02x %02x %02x)", deviceId,
                   status[0], status[1], status[2], status[3]);
        receiver(status);
        return;
    }
    TRACE_PORT(id, TRACE_LEVEL_NORMAL, "Enqueue Status : deviceId=%d (%02x %02x %02x %02x)", deviceId, status[0],
               status[1], status[2], status[3]);
    bool overflow = false;
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        CZRKQueue& queue = m_StatusQueues[deviceId];
        // When the queue already holds kStatusQueuePackets packets, the oldest 4-byte packet makes
        // room for the new one.
        if (queue.GetLength() >= kStatusQueuePackets * 4) {
            queue.Dequeue(nullptr, 4);
            if (!m_bStatusOverflowTraced[deviceId]) {
                m_bStatusOverflowTraced[deviceId] = true;
                overflow = true;
            }
        }
        queue.Append(reinterpret_cast<const char*>(status), 4);
    }
    if (overflow) TRACE_PORT_ERR(id, "status queue full : deviceId=%d, oldest packets dropped", deviceId);
}

// Each device with a receiver gets the event, in ascending id order.
void CZRKParser::FirePowerStatusReceiver(bool online) {
    for (int i = 0; i < m_nDeviceCount; ++i) {
        if (PortPowerStatusReceiver receiver = m_PowerReceivers[i].load()) {
            TRACE_PORT(m_nPortId.load(), TRACE_LEVEL_NORMAL, "Fire PowerStatusEvent=%d", online ? 1 : 0);
            receiver(online);
        }
    }
}

bool CZRKParser::SetDataReceiver(int deviceId, PortDataReceiver receiver) {
    if (!CheckDeviceId(deviceId, "CZRKParser::SetDataReceiver")) return false;
    m_DataReceivers[deviceId].store(receiver);
    return true;
}

bool CZRKParser::SetPowerStatusReceiver(int deviceId, PortPowerStatusReceiver receiver) {
    if (!CheckDeviceId(deviceId, "CZRKParser::SetPowerStatusReceiver")) return false;
    m_PowerReceivers[deviceId].store(receiver);
    return true;
}

bool CZRKParser::SetASB(int deviceId, bool enabled, PortStatusReceiver receiver) {
    if (!CheckDeviceId(deviceId, "CZRKParser::SetASB")) return false;
    // Disabling also clears the receiver, so re-enabling needs the receiver passed again.
    m_StatusReceivers[deviceId].store(enabled ? receiver : nullptr);
    m_bAutoStatus[deviceId].store(enabled);
    return true;
}

bool CZRKParser::GetASB(int deviceId) const {
    if (!CheckDeviceId(deviceId, "CZRKParser::GetASB")) return false;
    return m_bAutoStatus[deviceId].load();
}

void CZRKParser::SetUseDevice(int deviceId, bool used) {
    if (!CheckDeviceId(deviceId, "CZRKParser::SetUseDevice")) return;
    m_bUsed[deviceId].store(used);
}

int CZRKParser::TakeData(int deviceId, unsigned char* buffer, int length) {
    if (!buffer || length <= 0 || deviceId < 0 || deviceId >= m_nDeviceCount) return 0;
    std::lock_guard<std::mutex> lock(m_queueLock);
    // Returns what Dequeue reports and takes the lock that writers use.
    return m_DataQueues[deviceId].Dequeue(reinterpret_cast<char*>(buffer), length);
}

// Returns when minBytes are queued, the deadline passes or WakeReaders runs, and reports the
// current length, which may be below minBytes. Nothing here clears m_bReadersWoken, so after
// WakeReaders every later wait returns at once.
int CZRKParser::WaitForData(int deviceId, int minBytes, std::chrono::steady_clock::time_point deadline) {
    if (deviceId < 0 || deviceId >= m_nDeviceCount) return 0;
    std::unique_lock<std::mutex> lock(m_queueLock);
    m_queueSignal.wait_until(lock, deadline, [&] {
        return m_bReadersWoken || m_DataQueues[deviceId].GetLength() >= minBytes;
    });
    return m_DataQueues[deviceId].GetLength();
}

void CZRKParser::ClearData(int deviceId) {
    if (deviceId < 0 || deviceId >= m_nDeviceCount) return;
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_DataQueues[deviceId].Clear();
}

int CZRKParser::GetDataLength(int deviceId) const {
    if (deviceId < 0 || deviceId >= m_nDeviceCount) return 0;
    std::lock_guard<std::mutex> lock(m_queueLock);
    return m_DataQueues[deviceId].GetLength();
}

int CZRKParser::GetStatusQueueLength(int deviceId) const {
    if (deviceId < 0 || deviceId >= m_nDeviceCount) return 0;
    std::lock_guard<std::mutex> lock(m_queueLock);
    // Status queues hold whole 4-byte packets, so the byte count divides evenly.
    return m_StatusQueues[deviceId].GetLength() / 4;
}

void CZRKParser::WakeReaders() {
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_bReadersWoken = true;
    m_queueSignal.notify_all();
}

// Each byte first tries to extend a first-kind status, then a second-kind one. A byte that fits
// neither becomes data when nothing is pending; otherwise the pending bytes are flushed as data
// and the byte is tried again. Bytes still pending at the end stay in the device's state for the
// next call.
void CZRKParser::SplitAutoStatus(int deviceId, const unsigned char* data, int length) {
    if (deviceId < 0 || deviceId >= m_nDeviceCount || !data || length <= 0) return;
    SplitState& s = m_SplitStates[deviceId];
    CZRKQueue out(64);
    auto flushPending = [&] {
        out.Append(reinterpret_cast<const char*>(s.pending), static_cast<unsigned>(s.pendingCount));
        s = SplitState{};
    };
    for (int i = 0; i < length; ++i) {
        const unsigned char c = data[i];
        // The loop runs at most twice per byte, because a flush leaves the state empty and the
        // retried byte is then always taken or passed through.
        for (;;) {
            if (AllowedFirst(s.firstCount, c)) {
                s.first[s.firstCount++] = c;
                s.pending[s.pendingCount++] = c;
            } else if (s.secondCount <= 3 && AllowedSecond(s.secondCount, c)) {
                s.second[s.secondCount++] = c;
                s.pending[s.pendingCount++] = c;
            } else if (s.firstCount == 0 && s.secondCount == 0) {
                out.Append(reinterpret_cast<const char*>(&c), 1);
                break;
            } else {
                flushPending();
                continue;  // the same byte again, from the start
            }
            // Pending bytes must all belong to one kind. For example, a byte taken as first[0] and
            // then a byte taken only as second[0] give counts 1 and 1 against two pending bytes,
            // so both are flushed as data.
            const bool mixed = (s.firstCount != 0 && s.firstCount != s.pendingCount) ||
                               (s.secondCount != 0 && s.secondCount != s.pendingCount);
            if (mixed) {
                flushPending();
            } else if (s.firstCount == 4) {
                unsigned char status[4];
                std::memcpy(status, s.first, 4);
                std::memset(s.first, 0, 4);
                std::memset(s.pending, 0, sizeof s.pending);
                s.firstCount = s.pendingCount = 0;
                EnqueueStatus(status, deviceId);
            } else if (s.secondCount == 4) {
                unsigned char status[4];
                std::memcpy(status, s.second, 4);
                std::memset(s.second, 0, 4);
                std::memset(s.pending, 0, sizeof s.pending);
                s.secondCount = s.pendingCount = 0;
                EnqueueStatus(status, deviceId);
            }
            break;
        }
    }
    // Statuses found in this call are delivered before its data, which is enqueued once at the
    // end, so their relative order within one call is not kept.
    if (!out.IsEmpty()) EnqueueData(reinterpret_cast<const unsigned char*>(out.GetData()), out.GetLength(), deviceId);
}
