/*
 * Gives the request controller the root's printer types, its duplicate-check switch and its
 * message channel, each read under a shared lock. Detach takes the lock exclusively and clears all
 * three, so after it every call returns type 0 and no duplicate check, and drops messages.
 */
#include "ServiceRootLink.h"

#include <mutex>

#include "DevicesList.h"
#include "ServiceSettings.h"

CServiceRootLink::CServiceRootLink(const CServiceSettings& settings, const CDevicesList& printers,
                                   MessageFunction showMessage)
    : m_settings(&settings), m_printers(&printers), m_showMessage(std::move(showMessage)) {}

int CServiceRootLink::GetPrinterType(const XStringA& logicalName) {
    std::shared_lock<std::shared_mutex> guard(m_lock);
    return m_printers ? m_printers->GetPrinterType(logicalName) : 0;
}

bool CServiceRootLink::IsDuplicateCheckOn() {
    std::shared_lock<std::shared_mutex> guard(m_lock);
    return m_settings && m_settings->m_CheckDupReq != 0;
}

void CServiceRootLink::ShowMessage(const XStringA& title, const XStringA& message) {
    std::shared_lock<std::shared_mutex> guard(m_lock);
    if (m_showMessage) m_showMessage(title, message);
}

void CServiceRootLink::Detach() {
    std::unique_lock<std::shared_mutex> guard(m_lock);
    m_settings = nullptr;
    m_printers = nullptr;
    m_showMessage = nullptr;
}
