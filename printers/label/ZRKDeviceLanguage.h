#pragma once
// The owner of a label item's output: the raster command bytes a converter appends.

#include <memory>

#include "ZRKQueue.h"

class CZRKDeviceLanguage {
public:
    CZRKDeviceLanguage() = default;
    CZRKDeviceLanguage(const CZRKDeviceLanguage&) = delete;
    CZRKDeviceLanguage& operator=(const CZRKDeviceLanguage&) = delete;
    virtual ~CZRKDeviceLanguage() = default;

    // The output queue, made on first use.
    CZRKData* EnsureQueue();
    // Null while nothing was converted.
    const CZRKData* GetQueue() const { return m_pQueue.get(); }
    const char* GetData() const { return m_pQueue ? m_pQueue->GetData() : nullptr; }
    int GetLength() const { return m_pQueue ? m_pQueue->GetLength() : 0; }

protected:
    std::unique_ptr<CZRKData> m_pQueue;
};

using CLabelEmul = CZRKDeviceLanguage;
