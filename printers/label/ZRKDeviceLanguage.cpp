#include "ZRKDeviceLanguage.h"

CZRKDeviceLanguage::~CZRKDeviceLanguage() { FreeQueue(); }

CZRKData* CZRKDeviceLanguage::EnsureQueue() {
    if (!m_pQueue) m_pQueue = new CZRKData();
    return m_pQueue;
}

void CZRKDeviceLanguage::FreeQueue() {
    delete m_pQueue;
    m_pQueue = nullptr;
}
