#pragma once
// The owner of a label item's output: the raster command bytes a converter appends.

#include "ZRKQueue.h"

class CZRKDeviceLanguage {
public:
    CZRKDeviceLanguage() = default;
    CZRKDeviceLanguage(const CZRKDeviceLanguage&) = delete;
    CZRKDeviceLanguage& operator=(const CZRKDeviceLanguage&) = delete;
    virtual ~CZRKDeviceLanguage();

    // The output queue, made on first use.
    CZRKData* EnsureQueue();
    // Null while nothing was converted.
    const CZRKData* GetQueue() const { return m_pQueue; }
    const char* GetData() const { return m_pQueue ? m_pQueue->GetData() : nullptr; }
    int GetLength() const { return m_pQueue ? m_pQueue->GetLength() : 0; }

protected:
    void FreeQueue();

    CZRKData* m_pQueue = nullptr;
};

using CLabelEmul = CZRKDeviceLanguage;
