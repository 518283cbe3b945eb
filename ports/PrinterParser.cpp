/*
 * Copies each received chunk to every device id marked used, split as auto-status or queued whole
 * for that id.
 */
#include "PrinterParser.h"

CPrinterParser::CPrinterParser(int deviceCount, bool usedFromStart) : CZRKParser(deviceCount, false) {
    if (usedFromStart)
        for (int i = 0; i < m_nDeviceCount; ++i) m_bUsed[i].store(true);
}

void CPrinterParser::Parse(const unsigned char* data, int length) {
    // Null or empty input is dropped before any id is looked at.
    if (!data || length <= 0) return;
    for (int i = 0; i < m_nDeviceCount; ++i) {
        if (!m_bUsed[i].load()) continue;
        if (m_bAutoStatus[i].load())
            SplitAutoStatus(i, data, length);
        else
            EnqueueData(data, length, i);
    }
}
