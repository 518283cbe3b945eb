/*
 * Holds the maker's built-in model table, loaded from the MODEL_ROW entries of ModelTable.def, and
 * resolves a PID or model name to one record. The constructor keeps the last descriptor for each
 * key and then builds one CZRKDeviceInfo per distinct key through FillDeviceInfo. Both maps are
 * ordered by key, so a PID lookup is a map find while a model-name search walks the records in
 * ascending PID order. The vendor id comes from the build macro, and the build fails when the
 * macro is not set.
 */
#include "ZRKDeviceTable.h"

#include <climits>
#include <cstdlib>

#include "TextUtils.h"

#ifndef QUILLET_USB_VENDOR_ID
#error "QUILLET_USB_VENDOR_ID must be set by the build"
#endif

const char kMakerUsbVendorId[] = QUILLET_USB_VENDOR_ID;

namespace {

// Decimal as the descriptors have always been read: leading blanks and a sign allowed,
// digits up to the first other character, 0 when there are none, clamped to 32 bits.
int DescriptorNumber(const XStringA& field) {
    // An empty field gives -1, not 0; "abc" gives 0, and a value beyond 32 bits is clamped, so
    // "99999999999" gives INT_MAX.
    if (field.IsEmpty()) return -1;
    const long long value = std::strtoll(field.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// Strings of unequal length fail before any copy is made.
bool EqualsIgnoringCase(const XStringA& a, const XStringA& b) {
    if (a.GetLength() != b.GetLength()) return false;
    XStringA lowerA = a;
    XStringA lowerB = b;
    lowerA.MakeLower();
    lowerB.MakeLower();
    return lowerA == lowerB;
}

}  // namespace

const std::vector<ModelTableRow>& CZRKDeviceTable::Rows() {
// CUSTOMER_ROW expands to nothing here, so only model rows enter this table.
#define MODEL_ROW(group, key, descriptor) {ModelGroup::group, key, descriptor},
#define CUSTOMER_ROW(maker, pid)
    // Never destroyed: port threads and a library's receivers may use it while the process
    // ends, after static destructors have run.
    static const auto* rows = new std::vector<ModelTableRow>{
#include "ModelTable.def"
    };
#undef MODEL_ROW
#undef CUSTOMER_ROW
    return *rows;
}

// Every field is reset first, so a reused record keeps nothing from its last fill. Field 0 is the
// model, field 1 the class (-1 when missing), and fields 2 to 5 are the dpi, the two widths and
// the flag.
void CZRKDeviceTable::FillDeviceInfo(CZRKDeviceInfo& record, const XStringA& key,
                                     const XStringA& descriptor) {
    record.m_strMaker = kModelTableMaker;
    record.m_strVid = kMakerUsbVendorId;
    record.m_strModelName = XStringA();
    record.m_nClassCode = 0;
    record.m_nDpi = 0;
    record.m_nWidth1 = 0;
    record.m_nWidth2 = 0;
    record.m_bFlag = false;
    record.m_strPid = key;

    const XStringAList fields = descriptor.Split(",", false);
    const int count = fields.GetCount();
    record.m_strModelName = count > 0 ? fields.GetAt(0) : XStringA();
    record.m_nClassCode = DescriptorNumber(count > 1 ? fields.GetAt(1) : XStringA());
    if (count >= 3) record.m_nDpi = DescriptorNumber(fields.GetAt(2));
    if (count >= 4) record.m_nWidth1 = DescriptorNumber(fields.GetAt(3));
    if (count >= 5) record.m_nWidth2 = DescriptorNumber(fields.GetAt(4));
    if (count >= 6) record.m_bFlag = fields.GetAt(5).ToBool();

    record.m_bSetting1 = true;
    record.m_nSetting2 = 4096;
    record.m_nSetting3 = 0;
}

CZRKDeviceTable::CZRKDeviceTable() {
    // A repeated key is overwritten by its later row, so records exist per distinct key only.
    for (const ModelTableRow& row : Rows()) m_descriptors[XStringA(row.key)] = XStringA(row.descriptor);
    for (const auto& [key, descriptor] : m_descriptors) {
        auto record = std::make_unique<CZRKDeviceInfo>();
        FillDeviceInfo(*record, key, descriptor);
        m_records[key] = std::move(record);
    }
}

CZRKDeviceTable& CZRKDeviceTable::GetInstance() {
    // Never destroyed: port threads and a library's receivers may use it while the process
    // ends, after static destructors have run.
    static auto* table = new CZRKDeviceTable();
    return *table;
}

// "pid_" is matched ignoring case, and up to four characters follow it. A model-name search
// returns the match with the lowest PID in key order.
const CZRKDeviceInfo* CZRKDeviceTable::Find(const XStringA& key) const {
    XStringA lookup;
    if (EqualsIgnoringCase(key.Left(4), "pid_")) {
        lookup = key.Mid(4, 4);
    } else if (IsFourHexDigits(key)) {
        lookup = key;
    } else {
        for (const auto& [recordKey, record] : m_records) {
            if (EqualsIgnoringCase(record->m_strModelName, key)) return record.get();
        }
        return nullptr;
    }
    const auto found = m_records.find(lookup);
    return found == m_records.end() ? nullptr : found->second.get();
}

XStringA CZRKDeviceTable::GetDeviceName(const XStringA& key) const {
    const CZRKDeviceInfo* record = Find(key);
    return record ? record->m_strModelName : XStringA();
}

XStringA CZRKDeviceTable::GetDevicePid(const XStringA& key) const {
    const CZRKDeviceInfo* record = Find(key);
    return record ? record->m_strPid : XStringA();
}

int CZRKDeviceTable::GetDeviceType(const XStringA& key, bool fullCode) const {
    const CZRKDeviceInfo* record = Find(key);
    if (record == nullptr) return 0;
    // Integer division takes the tens digit: class 21 gives 2, and a missing class of -1 gives 0,
    // the same as not found.
    return fullCode ? record->m_nClassCode : record->m_nClassCode / 10;
}

XStringA CZRKDeviceTable::GetDescriptor(const XStringA& key) const {
    // The key is looked up exactly, with no "pid_" prefix or case handling.
    const auto found = m_descriptors.find(key);
    return found == m_descriptors.end() ? XStringA() : found->second;
}
