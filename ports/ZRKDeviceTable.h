#pragma once
// CZRKDeviceTable: the built-in table of the maker's printer models, keyed by USB product id
// (4 lower-case hex digits). The rows are in ModelTable.def.
//
// One process-wide table, built at its first use (under the language's static-init guard)
// and only read afterwards; it owns its records, and lookups hand out pointers to them that
// stay valid until the process ends.

#include <map>
#include <memory>
#include <vector>

#include "XString.h"
#include "ZRKDeviceInfo.h"

// The maker's USB vendor id, 4 lower-case hex digits (the build's QUILLET_USB_VENDOR_ID).
extern const char kMakerUsbVendorId[];
// The maker every model record names.
inline constexpr const char* kModelTableMaker = "MORVENA";

// Row groups of the data file, in load order.
enum class ModelGroup { Receipt, Mobile, Other, Label, InterfaceBox, CustomerDisplay };

struct ModelTableRow {
    ModelGroup group;
    const char* key;
    const char* descriptor;
};

class CZRKDeviceTable {
public:
    static CZRKDeviceTable& GetInstance();

    // key: "pid_" (any case) and a PID, or exactly four hex digits (compared exactly, so an
    // upper-case PID finds nothing), or else a model name (ignoring case). nullptr when no
    // model is found.
    const CZRKDeviceInfo* Find(const XStringA& key) const;
    // Model name / PID of the model found; empty when none is.
    XStringA GetDeviceName(const XStringA& key) const;
    XStringA GetDevicePid(const XStringA& key) const;
    // The class code (fullCode), or its tens digit, the kind of device; 0 when none is found.
    int GetDeviceType(const XStringA& key, bool fullCode) const;

    // Fills record from one row: model and class code always, dpi, width1, width2 and flag
    // when the descriptor has them. An empty number field gives -1.
    static void FillDeviceInfo(CZRKDeviceInfo& record, const XStringA& key, const XStringA& descriptor);

    // Every row of the data file, in load order (a repeated key stands twice).
    static const std::vector<ModelTableRow>& Rows();
    int GetRecordCount() const { return static_cast<int>(m_records.size()); }
    int GetDescriptorCount() const { return static_cast<int>(m_descriptors.size()); }
    // The descriptor the table kept for a key (its last row); empty when the key is not there.
    XStringA GetDescriptor(const XStringA& key) const;

    CZRKDeviceTable(const CZRKDeviceTable&) = delete;
    CZRKDeviceTable& operator=(const CZRKDeviceTable&) = delete;

private:
    CZRKDeviceTable();

    std::map<XStringA, XStringA> m_descriptors;
    std::map<XStringA, std::unique_ptr<CZRKDeviceInfo>> m_records;
};
