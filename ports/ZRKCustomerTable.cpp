/*
 * Builds the add dialog's small model table from the CUSTOMER_ROW entries of ModelTable.def and
 * answers lookups by PID or model name. Rows takes each pick's descriptor from CZRKDeviceTable and
 * puts the maker's vendor id in front, so the device table must be usable the first time Rows
 * runs. The constructor keeps a key-to-descriptor map and fills one record per row through
 * FillRecord, in row order. Find resolves a maker and key against those records, and GetModelName
 * and GetPid read the record it finds.
 */
#include "ZRKCustomerTable.h"

#include <cctype>
#include <string>

namespace {

// Splits on every comma and keeps empty fields. "a,,b" gives three fields, a trailing comma gives
// an empty last field, and empty text gives one empty field.
std::vector<std::string> SplitFields(const char* text) {
    std::vector<std::string> fields;
    std::string current;
    for (const char* p = text; *p; ++p) {
        if (*p == ',') {
            fields.push_back(current);
            current.clear();
        } else {
            current += *p;
        }
    }
    fields.push_back(current);
    return fields;
}

// An empty field gives -1. Otherwise std::atoi reads the leading digits, so "12x" gives 12 and "x"
// gives 0.
int FieldNumber(const std::string& field) {
    if (field.empty()) return -1;
    return std::atoi(field.c_str());
}

// Exactly four characters, each a hex digit of either case.
bool IsFourHex(const XStringA& text) {
    if (text.GetLength() != 4) return false;
    for (int i = 0; i < 4; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// Compares byte by byte after lower-casing each byte, so strings of different lengths never match.
bool EqualsIgnoringCase(const XStringA& a, const XStringA& b) {
    if (a.GetLength() != b.GetLength()) return false;
    for (int i = 0; i < a.GetLength(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

// Two receipt printers of the shell's own maker and two label printers of a second maker,
// each the model table's row of its product id with the vendor id in front.
const std::vector<std::pair<XStringA, XStringA>>& CZRKCustomerTable::Rows() {
    // Never destroyed: port threads and a library's receivers may use it while the process
    // ends, after static destructors have run.
    static const auto* rows = new std::vector<std::pair<XStringA, XStringA>>([] {
        struct Pick {
            const char* maker;
            const char* pid;
        };
// MODEL_ROW expands to nothing here, so only the data file's CUSTOMER_ROW entries become picks.
#define MODEL_ROW(group, key, descriptor)
#define CUSTOMER_ROW(maker, pid) {maker, pid},
        static const Pick picks[] = {
#include "ModelTable.def"
        };
#undef MODEL_ROW
#undef CUSTOMER_ROW
        std::vector<std::pair<XStringA, XStringA>> built;
        for (const Pick& pick : picks) {
            // The lookup matches the PID exactly. An unknown PID gives an empty model, and the
            // row's descriptor then ends up as the vendor id and a lone comma.
            const XStringA model = CZRKDeviceTable::GetInstance().GetDescriptor(pick.pid);
            built.emplace_back(XStringA(pick.maker) + "|" + pick.pid,
                               XStringA(kMakerUsbVendorId) + "," + model);
        }
        return built;
    }());
    return *rows;
}

// The key's maker and PID come from either side of the first '|'; a key without one keeps the
// default maker and becomes the PID whole. Field 0 is the vendor id, field 1 the model, and field
// 2 the class (-1 when missing or empty). Fields 3 to 6 overwrite the record only when present, so
// a shorter descriptor leaves the record's earlier values in place.
void CZRKCustomerTable::FillRecord(const XStringA& key, const XStringA& descriptor, CZRKDeviceInfo& info) {
    info.m_strMaker = kDefaultModelMaker;
    info.m_strPid = key;
    const int bar = key.FindChar('|');
    if (bar >= 0) {
        info.m_strMaker = key.Left(bar);
        info.m_strPid = key.Mid(bar + 1, key.GetLength() - bar - 1);
    }
    const std::vector<std::string> fields = SplitFields(descriptor.c_str());
    info.m_strVid = fields.size() > 0 ? fields[0].c_str() : "";
    info.m_strModelName = fields.size() > 1 ? fields[1].c_str() : "";
    info.m_nClassCode = fields.size() > 2 ? FieldNumber(fields[2]) : -1;
    if (fields.size() > 3) info.m_nDpi = FieldNumber(fields[3]);
    if (fields.size() > 4) info.m_nWidth1 = FieldNumber(fields[4]);
    if (fields.size() > 5) info.m_nWidth2 = FieldNumber(fields[5]);
    if (fields.size() > 6) info.m_bFlag = XStringA(fields[6].c_str()).ToBool();
    // These are the same three settings that CZRKDeviceTable::FillDeviceInfo gives each record.
    info.m_bSetting1 = true;
    info.m_nSetting2 = 4096;
    info.m_nSetting3 = 0;
}

CZRKCustomerTable::CZRKCustomerTable() {
    // A repeated key keeps the last row's descriptor in the map, but each row still gets its own
    // record, and Find returns the first of them.
    for (const auto& [key, descriptor] : Rows()) m_descriptors[key] = descriptor;
    for (const auto& [key, descriptor] : Rows()) {
        auto info = std::make_unique<CZRKDeviceInfo>();
        FillRecord(key, descriptor, *info);
        m_records.emplace_back(key, std::move(info));
    }
}

CZRKCustomerTable& CZRKCustomerTable::GetInstance() {
    // Built once, its first use guarded by the language; never destroyed: port threads and a
    // library's receivers may use it while the process ends, after static destructors have run.
    static auto* table = new CZRKCustomerTable();
    return *table;
}

// Only the "pid_" test lowers the key. The four digits after the prefix, or a bare four-hex key,
// keep their case and must equal a stored "<maker>|<pid>" key exactly. A model name is searched in
// table order and the maker is not checked.
const CZRKDeviceInfo* CZRKCustomerTable::Find(const XStringA& maker, const XStringA& key) const {
    XStringA lookup;
    XStringA lowerKey = key;
    lowerKey.MakeLower();
    if (lowerKey.StartsWith("pid_")) {
        // Mid takes at most four characters, so a shorter PID after the prefix makes a shorter
        // lookup that can only match a shorter stored key.
        lookup = maker + "|" + key.Mid(4, 4);
    } else if (IsFourHex(key)) {
        lookup = maker + "|" + key;
    } else {
        for (const auto& [recordKey, record] : m_records) {
            if (EqualsIgnoringCase(record->m_strModelName, key)) return record.get();
        }
        return nullptr;
    }
    for (const auto& [recordKey, record] : m_records) {
        if (recordKey == lookup) return record.get();
    }
    return nullptr;
}

XStringA CZRKCustomerTable::GetModelName(const XStringA& maker, const XStringA& key) const {
    const CZRKDeviceInfo* info = Find(maker, key);
    // A miss and a record with an empty name both return an empty string.
    return info ? info->m_strModelName : XStringA();
}

XStringA CZRKCustomerTable::GetPid(const XStringA& maker, const XStringA& key) const {
    const CZRKDeviceInfo* info = Find(maker, key);
    return info ? info->m_strPid : XStringA();
}
