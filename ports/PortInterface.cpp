/*
 * Carries the shared port machinery. OpenPort makes a parser chosen by the connect mode. The read
 * thread, or the caller's thread inside Read when there is none, feeds ReadPort's bytes to that
 * parser, and Read and ReadQueue take a device id's bytes back out with bounded waits. Write cuts
 * data into chunks of the output buffer size for WritePort under one write lock. The parser
 * pointer is swapped under its own mutex and handed out as a share, and a swap wakes anyone
 * waiting on the old one.
 */
#include "PortInterface.h"

#include <poll.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "PrinterParser.h"
#include "TraceManager.h"
#include "VdockParser.h"

namespace {

using Clock = std::chrono::steady_clock;

// Negative gives 0, and anything above CZRKThread::kMaxWaitMs gives that maximum.
int ClampMs(int ms) {
    if (ms < 0) return 0;
    return ms > CZRKThread::kMaxWaitMs ? CZRKThread::kMaxWaitMs : ms;
}

// A tenth of the time-out, and 100 ms above 1000: 500 gives 50, 5000 gives 100, and anything under
// 10 gives 0, a poll with no pause.
int PollPause(int timeoutMs) { return timeoutMs > 1000 ? 100 : timeoutMs / 10; }

}  // namespace

CPortInterface::CPortInterface() = default;

// The read thread is stopped first, since it calls ReadPort and parser methods on this object;
// dropping the parser afterwards wakes any Read still waiting on it.
CPortInterface::~CPortInterface() {
    StopThreadForDestruction();
    SetParser(nullptr);
}

void CPortInterface::SetPortId(int id) {
    m_nPortId = id;
    SetTraceId(id);
    if (auto parser = GetParser()) parser->SetPortId(id);
}

std::shared_ptr<CZRKParser> CPortInterface::GetParser() const {
    std::lock_guard<std::mutex> lock(m_parserLock);
    return m_pParser;
}

// Only the swap happens under m_parserLock; WakeReaders runs after the lock is released, so no
// parser call runs with it held.
void CPortInterface::SetParser(std::shared_ptr<CZRKParser> parser) {
    std::shared_ptr<CZRKParser> old;
    {
        std::lock_guard<std::mutex> lock(m_parserLock);
        old = std::move(m_pParser);
        m_pParser = std::move(parser);
    }
    // A Read still waiting on the old parser gives up now rather than at its time-out.
    if (old) old->WakeReaders();
}

void CPortInterface::FirePowerStatus(bool online) {
    if (auto parser = GetParser()) parser->FirePowerStatusReceiver(online);
}

// Probe mode makes a printer parser for one device in probe form, vdock mode a vdock parser, and
// any other mode a printer parser for the current device count; the new parser replaces any left
// from before.
bool CPortInterface::OpenPort() {
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "+");
    if (!AwaitEarlierThread()) return false;
    // A port without a read thread waits on the caller's thread: the last close's stop must
    // not end those waits at once.
    if (!m_bUseReadThread.load()) ClearStop();
    std::shared_ptr<CZRKParser> parser;
    switch (m_nConnectMode.load()) {
        case CONNECT_MODE_PROBE: parser = std::make_shared<CPrinterParser>(1, true); break;
        case CONNECT_MODE_VDOCK: parser = std::make_shared<CVdockParser>(); break;
        default: parser = std::make_shared<CPrinterParser>(m_nDeviceCount.load(), false); break;
    }
    parser->SetPortId(m_nPortId);
    SetParser(std::move(parser));
    return true;
}

void CPortInterface::ClosePort() {
    // A subclass that already stopped the thread and saw it outlive the bounds is not made
    // to wait a second time.
    if (!(IsStopRequested() && HasThread() && !IsThreadEnded())) StopReadThread();
    m_bOpen.store(false);
    SetParser(nullptr);
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "-End");
}

bool CPortInterface::CreateDeviceOption(const XStringW&, int) { return true; }

// Negative lengths count as 0, and the product is taken in 64 bits: 4096 bytes give 10 × 4096 +
// 5000 = 45,960 ms, and 0 bytes give 5000 ms.
std::chrono::milliseconds CPortInterface::ChunkWriteBound(int length) {
    return std::chrono::milliseconds(static_cast<int64_t>(kChunkPerByteMs) * (length > 0 ? length : 0) +
                                     kChunkConstantMs);
}

void CPortInterface::PauseAfterWriting(int afterSleep) const {
    const int ms = afterSleep > 0 ? afterSleep : (afterSleep == 0 ? m_nSleepAfterWriting.load() : 0);
    if (ms > 0) SleepUnlessStopped(ms);
}

// The base class has no device: ReadPort finds nothing and WritePort writes nothing, so a Write
// through it stops at its first chunk with 0.
int CPortInterface::ReadPort(unsigned char*, int) { return 0; }

int CPortInterface::WritePort(const unsigned char*, int, int) { return 0; }

bool CPortInterface::AwaitEarlierThread() {
    if (!HasThread() || IsThreadEnded()) return true;
    // The last close gave up on its read thread (a receiver held it past the stop bound): it
    // gets the bound once more, and a port whose old thread still runs does not open, since
    // the old thread would go on reading and a new one cannot start beside it.
    if (StopThread(10, 50, 1000, "wait Terminate Port ReadThread.")) return true;
    TRACE_PORT_ERR(m_nPortId, "-the read thread of the last open has not ended: the port is not opened");
    return false;
}

// Without a read thread it only clears the stop, and it fails when ClearStop does; with one, the
// thread receives a share of this object taken from weak_from_this.
bool CPortInterface::StartReadThread() {
    if (!m_bUseReadThread.load()) {
        if (ClearStop()) return true;
        TRACE_PORT_ERR(m_nPortId, "-the read thread of the last open has not ended: the port is not opened");
        return false;
    }
    if (StartThread(weak_from_this().lock())) return true;
    TRACE_PORT_ERR(m_nPortId, "-no read thread could be started: the port is not opened");
    return false;
}

bool CPortInterface::StopReadThread() {
    if (!m_bUseReadThread.load() && !HasThread()) {
        // No thread to end, but a caller's write may be in its pause after writing.
        RequestStop();
        return true;
    }
    TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL, "stopReadThread : set to m_bTerminateThread flag");
    return StopThread(10, 50, 1000, "wait Terminate Port ReadThread.");
}

// Each pass reads once, parses what came and then sleeps. A count above kReadChunk from ReadPort
// is cut to the buffer size, and the stop is tested again after reading, so a stopped port skips
// the pause.
void CPortInterface::ThreadLoop() {
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "***************** Port Read Thread Start ***********");
    unsigned char buffer[kReadChunk];
    while (!m_bTerminateThread.load()) {
        std::memset(buffer, 0, sizeof buffer);
        const int n = ReadPort(buffer, kReadChunk);
        if (n > 0) {
            if (auto parser = GetParser()) parser->Parse(buffer, n > kReadChunk ? kReadChunk : n);
        }
        if (m_bTerminateThread.load()) break;
        // The whole read interval, whatever arrives meanwhile: only a stop ends it early.
        SleepUnlessStopped(m_nReadInterval.load());
    }
    std::memset(buffer, 0, sizeof buffer);
    TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "***************** Port Read Thread End ***********");
}

int CPortInterface::Write(const unsigned char* data, int length, int afterSleep) {
    // The lock is held across every chunk, so two writers' data never interleave. With a size of
    // 4096 and a length of 10000, the chunks are 4096, 4096 and 1808; the size is read again for
    // each chunk.
    std::lock_guard<std::mutex> lock(m_writeLock);
    if (!m_bOpen.load() || !data || length <= 0) {
        TRACE_PORT_ERR(m_nPortId, "-fail to invalid parameters");
        return 0;
    }
    int total = 0;
    int remaining = length;
    while (remaining > 0) {
        const int size = m_nOutputBufferSize.load();
        const int chunk = remaining < size ? remaining : size;
        const int n = WritePort(data, chunk, afterSleep);
        // A count above the chunk is taken as the chunk, and 0 or a negative count adds nothing;
        // any count other than the whole chunk ends the write with the bytes sent so far.
        if (n > 0) {
            const int taken = n > chunk ? chunk : n;
            total += taken;
            data += taken;
            remaining -= taken;
        }
        if (n != chunk) {
            TRACE_PORT_ERR(m_nPortId, "Fail(%d/%d)", total, length);
            break;
        }
    }
    return total;
}

int CPortInterface::Read(unsigned char* buffer, int length, int timeoutMs, int deviceId) {
    TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL, "+(reqReadLen : %d, timeout: %d)", length, timeoutMs);
    timeoutMs = ClampMs(timeoutMs);
    const bool threaded = m_bUseReadThread.load();
    if (!m_bOpen.load() || !buffer || (length <= 0 && threaded)) {
        TRACE_PORT_ERR(m_nPortId, "-fail to invalid parameters");
        return 0;
    }
    if (threaded) return ReadQueue(buffer, length, timeoutMs, deviceId);

    // Without a read thread the caller's thread polls the device.
    std::shared_ptr<CZRKParser> parser = GetParser();
    if (!parser || !parser->CheckDeviceId(deviceId, "CPortInterface::Read")) return 0;
    // With timeoutMs 500 it polls about every 50 ms until the device id holds length bytes, a stop
    // arrives or 500 ms have passed; a time-out of 0 returns before touching the device.
    const auto start = Clock::now();
    const auto limit = start + std::chrono::milliseconds(timeoutMs);
    if (timeoutMs == 0) return 0;
    unsigned char chunk[kReadChunk];
    int lastRead = 0;
    for (;;) {
        std::memset(chunk, 0, sizeof chunk);
        lastRead = length > 0 ? ReadPort(chunk, length < kReadChunk ? length : kReadChunk) : 0;
        if (lastRead > 0) {
            parser->Parse(chunk, lastRead > kReadChunk ? kReadChunk : lastRead);
            if (parser->GetDataLength(deviceId) >= length) break;
        }
        const int pause = PollPause(timeoutMs);
        if (pause > 0 && SleepUnlessStopped(pause)) break;  // the port is closing
        if (Clock::now() >= limit) break;
    }
    std::memset(chunk, 0, sizeof chunk);
    // The queue is read only when the last poll got bytes and the device id has data; those bytes
    // then go out through ReadQueue with the same time-out.
    if (lastRead <= 0 || parser->GetDataLength(deviceId) == 0) return 0;
    return ReadQueue(buffer, length, timeoutMs, deviceId);
}

int CPortInterface::ReadQueue(unsigned char* buffer, int length, int timeoutMs, int deviceId) {
    std::shared_ptr<CZRKParser> parser = GetParser();
    if (!parser || !buffer || length <= 0 || !parser->CheckDeviceId(deviceId, "CPortInterface::ReadQueue")) return 0;
    timeoutMs = ClampMs(timeoutMs);
    // A short grace for the rest of an answer that is on its way.
    if (parser->GetDataLength(deviceId) < length)
        parser->WaitForData(deviceId, length, Clock::now() + std::chrono::milliseconds(30));
    // The time-out counts from after the grace. With length 6 and 4 bytes queued, it takes 4, then
    // waits for at least one more byte until the limit and returns what arrived.
    const auto limit = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int delivered = 0;
    for (;;) {
        delivered += parser->TakeData(deviceId, buffer + delivered, length - delivered);
        if (delivered >= length || Clock::now() >= limit) break;
        parser->WaitForData(deviceId, 1, limit);
        if (parser->GetDataLength(deviceId) == 0) break;  // time-out, or the port is closing
    }
    if (delivered < length) TRACE_PORT_ERR(m_nPortId, "-fail (%d/%d)", delivered, length);
    return delivered;
}

void CPortInterface::CheckVdockDevice() {
    // Device id 0 is asked with a 300 ms read, and the answer buffer starts zeroed, so no answer
    // leaves answer[0] at 0 and keeps probe mode. On a match, a vdock parser replaces the probe
    // parser and what the probe parser held is dropped.
    if (m_nConnectMode.load() != CONNECT_MODE_PROBE) return;
    static const unsigned char kAsk[3] = {0x1D, 0x49, 0x04};
    Write(kAsk, 3, 0);
    unsigned char answer[6] = {};
    Read(answer, 6, 300, 0);
    if (answer[0] == 0x5F && (answer[4] & 0x10) != 0) {
        TRACE_PORT(m_nPortId, TRACE_LEVEL_NORMAL, "interface box found : connect mode 1");
        m_nConnectMode.store(CONNECT_MODE_VDOCK);
        auto parser = std::make_shared<CVdockParser>();
        parser->SetPortId(m_nPortId);
        SetParser(std::move(parser));
    }
}

bool CPortInterface::IsConnected() const {
    // Only CONNECT_STATE_ONLINE counts; the created and offline states both give false.
    const int state = m_nConnectState.load();
    TRACE_PORT(m_nPortId, TRACE_LEVEL_DETAIL, " %d", state);
    return state == CONNECT_STATE_ONLINE;
}

void CPortInterface::SetOutputBufferSize(int size) {
    m_nOutputBufferSize.store(size >= 1 && size <= kMaxOutputBufferSize ? size : kDefaultOutputBufferSize);
}

void CPortInterface::SetReadInterval(int ms) { m_nReadInterval.store(ClampMs(ms)); }

void CPortInterface::SetSleepAfterWriting(int ms) { m_nSleepAfterWriting.store(ClampMs(ms)); }

void CPortInterface::SetDeviceCount(int count) {
    // Clamped to 1 through CZRKParser::kMaxDevices, so 0 gives 1; OpenPort reads it when it makes
    // a printer parser, so a change reaches the next open.
    m_nDeviceCount.store(count < 1 ? 1 : (count > CZRKParser::kMaxDevices ? CZRKParser::kMaxDevices : count));
}

void CPortInterface::SetWrite(bool writing) {
    if (!m_bOpen.load()) {
        TraceErrorId(m_nPortId, "CPortInterface::SetWrite", __LINE__, "-m_bOpen is FALSE");
        return;
    }
    m_bWriting.store(writing);
}
