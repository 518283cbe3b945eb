/*
 * Keeps one printer session: a transport made from the port type and port string at construction,
 * an open flag, and a transaction buffer. Send fills that buffer while a transaction is open, and
 * EndTransaction or Close flushes it. Queries bypass the buffer and read their answer within one
 * deadline. An eventfd passed to every transport wait lets Wake, called from another thread, end a
 * blocked call. A mutex-guarded map hands out integer handles for sessions.
 */
#include "KassixSession.h"

#include "kassix.h"

#include <map>
#include <sys/eventfd.h>
#include <unistd.h>

#pragma GCC visibility push(hidden)

namespace kassix {

CKassixSession::CKassixSession(int32_t portType, const std::string& port) {
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A null transport keeps its reason in m_nSetupError, which Open reports later.
    m_transport = MakeTransport(portType, port, &m_nSetupError);
}

CKassixSession::~CKassixSession() {
    // The transport is destroyed while m_wakeFd is still open, so nothing left can wait on a
    // closed descriptor.
    m_transport.reset();
    if (m_wakeFd >= 0) ::close(m_wakeFd);
}

int32_t CKassixSession::Open() {
    if (m_bOpen) return KASSIX_SUCCESS;
    if (!m_transport) return m_nSetupError ? m_nSetupError : KASSIX_ERR_PORT;
    int32_t r = m_transport->Open(m_wakeFd);
    m_bOpen = r == KASSIX_SUCCESS;
    return r;
}

int32_t CKassixSession::Close() {
    int32_t r = KASSIX_SUCCESS;
    // Queued bytes are written before the link closes, and their result is what Close returns; the
    // link closes even if that write fails.
    if (m_bOpen && m_bTransaction && !m_pending.empty()) r = Write(m_pending);
    m_pending.clear();
    m_bTransaction = false;
    if (m_transport) m_transport->Close();
    m_bOpen = false;
    return r;
}

int32_t CKassixSession::Write(const std::string& bytes) {
    if (bytes.empty()) return KASSIX_SUCCESS;
    return m_transport->Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                              KASSIX_WRITE_WAIT_MS, m_wakeFd);
}

int32_t CKassixSession::Send(const std::string& bytes) {
    if (!m_bOpen) return KASSIX_ERR_NOT_OPEN;
    if (m_bTransaction) {
        m_pending += bytes;
        return KASSIX_SUCCESS;
    }
    return Write(bytes);
}

int32_t CKassixSession::BeginTransaction() {
    if (!m_bOpen) return KASSIX_ERR_NOT_OPEN;
    m_bTransaction = true;
    return KASSIX_SUCCESS;
}

int32_t CKassixSession::EndTransaction() {
    if (!m_bOpen) return KASSIX_ERR_NOT_OPEN;
    if (!m_bTransaction) return KASSIX_SUCCESS;
    m_bTransaction = false;
    std::string pending;
    // Taking the bytes out first leaves the buffer empty even when the write fails.
    pending.swap(m_pending);
    return Write(pending);
}

int32_t CKassixSession::Ask(const char (&query)[3], const std::function<bool(uint8_t)>& take) {
    if (!m_bOpen) return KASSIX_ERR_NOT_OPEN;
    // Stale input is dropped so that the answer read below is not mixed with bytes from before the
    // query.
    m_transport->DrainInput();
    // Queries go out at once, even past an open transaction: the printer answers them ahead
    // of everything queued.
    int32_t r = Write(std::string(query, sizeof query));
    if (r != KASSIX_SUCCESS) return r;
    uint8_t buffer[64];
    // One wait for the whole answer: a printer that keeps sending other bytes must not
    // stretch it pass by pass.
    const auto deadline = Clock::now() + std::chrono::milliseconds(KASSIX_STATUS_WAIT_MS);
    // At most 64 reads of up to 64 bytes each are examined.
    for (int pass = 0; pass < 64; ++pass) {
        int left = RemainingMs(deadline);
        // Read gives 0 on a time-out and -1 when woken or when the link fails; either one ends the
        // loop in KASSIX_ERR_TIMEOUT.
        int got = left > 0 ? m_transport->Read(buffer, sizeof buffer, left, m_wakeFd) : 0;
        if (got <= 0) break;
        for (int i = 0; i < got; ++i)
            if (take(buffer[i])) return KASSIX_SUCCESS;
    }
    return KASSIX_ERR_TIMEOUT;
}

int32_t CKassixSession::QueryStatus(uint8_t n, uint8_t* status) {
    const char query[] = {0x10, 0x04, static_cast<char>(n)};
    // The mask keeps bits 7, 4, 1 and 0: 0x16 passes, while 0x13 fails because bit 0 is set.
    return Ask(query, [&](uint8_t b) {
        // Automatic status packets and stray bytes never have this pattern (0xx1xx10).
        if ((b & 0x93) != 0x12) return false;
        *status = b;
        return true;
    });
}

int32_t CKassixSession::QueryModelName(std::string& name) {
    name.clear();
    const char query[] = {0x1D, 0x49, 67};
    bool started = false;
    int32_t r = Ask(query, [&](uint8_t b) {
        if (!started) {
            // Bytes before a 0x5F are skipped. After it, bytes are collected up to a zero byte,
            // with the name capped at 256 characters.
            started = b == 0x5F;
            return false;
        }
        if (b == 0) return true;
        if (name.size() < 256) name += static_cast<char>(b);
        return false;
    });
    // A partial name is not kept after a time-out.
    if (r != KASSIX_SUCCESS) name.clear();
    return r;
}

void CKassixSession::Wake() {
    uint64_t one = 1;
    // Adds 1 to the eventfd counter, which makes it readable and ends any poll on it; a failed
    // write is ignored.
    if (m_wakeFd >= 0) (void)!::write(m_wakeFd, &one, sizeof one);
}

void CKassixSession::ClearWake() {
    uint64_t value;
    // One read resets the counter to zero; with nothing pending, the non-blocking read just fails,
    // which is ignored.
    if (m_wakeFd >= 0) (void)!::read(m_wakeFd, &value, sizeof value);
}

namespace {

std::mutex g_tableLock;
int32_t g_nextHandle = 1;

std::map<int32_t, std::shared_ptr<CKassixSession>>& Table() {
    // A function-local static, built on first use.
    static std::map<int32_t, std::shared_ptr<CKassixSession>> table;
    return table;
}

}  // namespace

int32_t AddSession(std::shared_ptr<CKassixSession> session) {
    std::lock_guard<std::mutex> lock(g_tableLock);
    int32_t handle = g_nextHandle;
    // Handles count up from 1 and are never 0 or negative; after INT32_MAX the counter returns to
    // 1.
    g_nextHandle = g_nextHandle == INT32_MAX ? 1 : g_nextHandle + 1;
    Table()[handle] = std::move(session);
    return handle;
}

std::shared_ptr<CKassixSession> FindSession(int32_t handle) {
    std::lock_guard<std::mutex> lock(g_tableLock);
    auto it = Table().find(handle);
    return it == Table().end() ? nullptr : it->second;
}

std::shared_ptr<CKassixSession> TakeSession(int32_t handle) {
    std::lock_guard<std::mutex> lock(g_tableLock);
    auto it = Table().find(handle);
    if (it == Table().end()) return nullptr;
    auto session = it->second;
    // Erased under the lock, so later FindSession calls fail; callers already holding the shared
    // pointer keep the session alive.
    Table().erase(it);
    return session;
}

}  // namespace kassix

#pragma GCC visibility pop
