#pragma once
// CZRKCustomerTable: the add/edit dialog's own small model table. It knows the few models the
// dialog offers for USB: keys "<maker>|<pid>" with the PID as 4 lower-case hex digits, each with
// a descriptor "VID,model,class,dpi,width1,width2,flag".
//
// Its rows are models of the port library's model table (same names, product ids and vendor
// id), so a printer the dialog offers resolves to a device and connects.

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "XString.h"
#include "ZRKDeviceInfo.h"
#include "ZRKDeviceTable.h"

// The maker name of the dialog's USB lookups.
inline constexpr const char* kCustomerMakerQN4 = "QN4";
// The maker a record gets when its key names none.
inline constexpr const char* kDefaultModelMaker = kModelTableMaker;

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
    static const std::vector<std::pair<XStringA, XStringA>>& Rows();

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
