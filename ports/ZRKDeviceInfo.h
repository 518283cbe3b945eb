#pragma once
// CZRKDeviceInfo: one printer model, as the model table and the add-printer dialog's own
// table fill it.

#include "XString.h"

class CZRKDeviceInfo {
public:
    CZRKDeviceInfo() = default;
    virtual ~CZRKDeviceInfo() = default;
    virtual XStringA GetText() const { return XStringA(); }

    // The three settings every filled record gets (true, 4096, 0).
    bool m_bSetting1 = false;
    int m_nSetting2 = 0;
    int m_nSetting3 = 0;

    XStringA m_strVid;  // the maker's USB vendor id, 4 lower-case hex digits
    XStringA m_strPid;  // the table key
    XStringA m_strModelName;
    XStringA m_strMaker;
    int m_nClassCode = 0;  // tens digit: 1 label, 2 receipt, 3 mobile, 4 interface box, 5 display, 6 other
    // The numbers of a long descriptor in its own order (inches and dots, or dots and inches
    // for label printers); 0 for a short descriptor.
    int m_nDpi = 0;
    int m_nWidth1 = 0;
    int m_nWidth2 = 0;
    bool m_bFlag = false;
};
