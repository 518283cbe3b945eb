#pragma once
// One interface handle of the Kassix stand-in: its port, its open link, its transaction
// buffer and its text encoding; and the table that maps handle values to sessions.

#include "KassixTransport.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kassix {

class CKassixSession {
public:
    CKassixSession(int32_t portType, const std::string& port);
    ~CKassixSession();
    CKassixSession(const CKassixSession&) = delete;
    CKassixSession& operator=(const CKassixSession&) = delete;

    // Held for the length of every call on the session: one call at a time.
    std::mutex m_lock;

    int32_t Open();
    // Sends what an open transaction holds and closes the link.
    int32_t Close();
    bool IsOpen() const { return m_bOpen; }

    // Queues the bytes in a transaction, else writes them at once.
    int32_t Send(const std::string& bytes);
    int32_t BeginTransaction();
    int32_t EndTransaction();

    // Real-time status query DLE EOT n: the printer's status byte within the bounded wait.
    int32_t QueryStatus(uint8_t n, uint8_t* status);
    // Model-name query GS I 67.
    int32_t QueryModelName(std::string& name);

    // Ends a wait of a call running on another thread; ClearWake re-arms the session.
    void Wake();
    void ClearWake();

    int m_nEncoding = 437;
    // The printer's character table (ESC t) as this handle last selected it; 0 at power-on.
    int m_nTable = 0;
    int32_t m_nLastResult = 0;

private:
    int32_t Write(const std::string& bytes);
    // Sends a query and hands each byte of the answer to take until take returns true
    // (KASSIX_SUCCESS) or the answer's time runs out (KASSIX_ERR_TIMEOUT).
    int32_t Ask(const char (&query)[3], const std::function<bool(uint8_t)>& take);

    std::unique_ptr<CKassixTransport> m_transport;
    int32_t m_nSetupError = 0;
    int m_wakeFd = -1;
    bool m_bOpen = false;
    bool m_bTransaction = false;
    std::string m_pending;
};

// Handles are never reused, so a stale one can never reach another printer's session.
int32_t AddSession(std::shared_ptr<CKassixSession> session);
std::shared_ptr<CKassixSession> FindSession(int32_t handle);
std::shared_ptr<CKassixSession> TakeSession(int32_t handle);

}  // namespace kassix
