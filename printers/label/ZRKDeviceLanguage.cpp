/*
 * Makes the output queue on first use, so an item with nothing converted keeps a null queue.
 */
#include "ZRKDeviceLanguage.h"

CZRKData* CZRKDeviceLanguage::EnsureQueue() {
    if (!m_pQueue) m_pQueue = std::make_unique<CZRKData>();
    return m_pQueue.get();
}
