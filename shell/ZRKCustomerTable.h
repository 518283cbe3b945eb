#pragma once
// CZRKCustomerTable: the add/edit dialog's own small model table. It knows the few models the
// dialog offers for USB: keys "<maker>|<pid>" with the PID as 4 lower-case hex digits, each with
// a descriptor "VID,model,class,dpi,width1,width2,flag".
//
// CZRKDeviceInfo is the model record that the port library's model table will share; until
// that table exists it is declared here.

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "XString.h"

// The maker's USB vendor id (4 hex digits); every row of the table carries it.
inline constexpr const char* kQuilletVendorId = "fa57";
// The maker name of the dialog's USB lookups.
inline constexpr const char* kCustomerMakerQN4 = "QN4";
// The maker a record gets when its key names none.
inline constexpr const char* kDefaultModelMaker = "MORVENA";

class CZRKDeviceInfo {
public:
    CZRKDeviceInfo() = default;
    virtual ~CZRKDeviceInfo() = default;
    virtual XStringA GetText() const { return XStringA(); }

    // The three settings every filled record gets.
    bool m_bSetting1 = false;
    int m_nSetting2 = 0;
    int m_nSetting3 = 0;

    XStringA m_strVid;
    XStringA m_strPid;
    XStringA m_strModelName;
    XStringA m_strMaker;
    int m_nClassCode = 0;  // tens digit: 1 label, 2 receipt, 3 mobile, 4 interface box, ...
    int m_nDpi = 0;
    int m_nWidth1 = 0;
    int m_nWidth2 = 0;
    bool m_bFlag = false;
};

class CZRKCustomerTable {
public:
    // Built on first use, kept until exit.
    static CZRKCustomerTable& GetInstance();

    // key: "pid_xxxx" (any case), or exactly four hex digits (looked up under maker), or else
    // a model name (ignoring case, whatever the maker). nullptr when nothing is found.
    const CZRKDeviceInfo* Find(const XStringA& maker, const XStringA& key) const;
    // The record's model name / PID; empty when nothing is found.
    XStringA GetModelName(const XStringA& maker, const XStringA& key) const;
    XStringA GetPid(const XStringA& maker, const XStringA& key) const;

    // The rows, key to descriptor, in table order.
    static const std::vector<std::pair<const char*, const char*>>& Rows();

    // Fills a record from its key and descriptor (as the table does for each row).
    static void FillRecord(const XStringA& key, const XStringA& descriptor, CZRKDeviceInfo& info);

    CZRKCustomerTable(const CZRKCustomerTable&) = delete;
    CZRKCustomerTable& operator=(const CZRKCustomerTable&) = delete;

private:
    CZRKCustomerTable();

    std::map<XStringA, XStringA> m_descriptors;
    // In table order, so the model-name search has a fixed order.
    std::vector<std::pair<XStringA, std::unique_ptr<CZRKDeviceInfo>>> m_records;
};
