/*
 * Keeps the registered printers in memory, in a fixed number of hash buckets keyed by logical
 * name, and mirrors each change into one INI file. Readers take m_Lock shared; Load, AddDevice,
 * RemoveDevice and RemoveAll take m_ChangeLock first and then m_Lock exclusively, so changes and
 * file writes are serialized while readers are kept out only during the in-memory step. Load
 * builds a complete new table on the side and swaps it in, so readers never see a half-loaded
 * list. Lookups by index walk the buckets in order, so indices follow bucket layout and shift
 * after any change.
 */
#include "DevicesList.h"

#include <cstring>

#include "IniFile.h"
#include "PortListing.h"
#include "TraceManager.h"

namespace {

// The one file that Load, SaveDeviceUnlocked and RemoveDevice read and write.
constexpr const char* kIniFileName = "quillet.ini";

bool IsNetworkPort(int portType) { return portType == PORT_TYPE_WIFI || portType == PORT_TYPE_ETHERNET; }
bool UsesSerialSpeed(int portType) { return portType == PORT_TYPE_BLUETOOTH || portType == PORT_TYPE_COM; }
// Covers the printer types from PRINTER_TYPE_POS through PRINTER_TYPE_VDOCK; only those read or
// write CheckStatus.
bool UsesCheckStatus(int printerType) {
    return printerType >= PRINTER_TYPE_POS && printerType <= PRINTER_TYPE_VDOCK;
}

void ReadInt(const CIniFile& ini, const XStringA& section, const char* key, int readDefault, int& field) {
    // The field holds readDefault unless GetInt overwrites it.
    field = readDefault;
    ini.GetInt(section, key, field);
}

// Escapes the five HTML-special characters; text after an inner zero byte is dropped because the
// loop stops at the first zero.
XStringA HtmlEscape(const XStringA& text) {
    XStringA out;
    const char* p = text.GetString();
    for (int i = 0; p[i] != '\0'; ++i) {
        switch (p[i]) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += p[i];
                break;
        }
    }
    return out;
}

// Section and values must fit the file's line syntax, or the rewrite would change its shape.
bool FitsIniFile(const CDeviceInfo& device) {
    return CIniFile::IsValidSectionName(device.m_LogicalName) && CIniFile::IsValidValue(device.m_Physical) &&
           CIniFile::IsValidValue(device.m_PortString);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CDeviceInfo

CDeviceInfo::CDeviceInfo()
    : m_PrinterType(0),
      m_CheckStatus(0),
      m_PortType(0),
      m_BaudRate(9600),
      m_DataBits(8),
      m_Parity(0),
      m_StopBits(0),
      m_FlowControl(0) {}

CDeviceInfo::CDeviceInfo(const CDeviceInfo& other) = default;
CDeviceInfo& CDeviceInfo::operator=(const CDeviceInfo& other) = default;
CDeviceInfo::~CDeviceInfo() = default;

// Unknown types give an empty string.
const char* CDeviceInfo::PrinterTypeText(int type) {
    switch (type) {
        case PRINTER_TYPE_LABEL:
            return "LabelPrinter";
        case PRINTER_TYPE_POS:
            return "POSPrinter";
        case PRINTER_TYPE_MOBILE:
            return "MobilePrinter";
        case PRINTER_TYPE_VDOCK:
            return "V-dock";
        default:
            return "";
    }
}

void CDeviceInfo::SetPrinterType(int type) {
    m_PrinterType = type;
    // A type outside the known range is stored, but the earlier type text is kept.
    if (type >= PRINTER_TYPE_LABEL && type <= PRINTER_TYPE_VDOCK) m_PrinterTypeText = PrinterTypeText(type);
}

// Builds the port string from name and the speed fields already set, so m_PortType and the serial
// settings must be assigned first. A name that already holds a ':' is taken as it is. For a COM
// port "prn" with default settings the result is "prn:9600:8:0:0:0"; a network port with 9100
// stays "prn", with 6101 it becomes "prn:6101". Other port types leave m_PortString unchanged.
void CDeviceInfo::SetPortName(XStringA name) {
    const bool hasOptions = name.FindChar(':') >= 0;
    switch (m_PortType) {
        case PORT_TYPE_WIFI:
        case PORT_TYPE_ETHERNET:
            if (hasOptions || m_BaudRate == 9100) {
                m_PortString = name;
            } else {
                m_PortString.Format("%@:%d", name, m_BaudRate);
            }
            break;
        case PORT_TYPE_BLUETOOTH:
            if (hasOptions) {
                m_PortString = name;
            } else {
                m_PortString.Format("%@:%d", name, m_BaudRate);
            }
            break;
        case PORT_TYPE_COM:
            if (hasOptions) {
                m_PortString = name;
            } else {
                m_PortString.Format("%@:%d:%d:%d:%d:%d", name, m_BaudRate, m_DataBits, m_Parity, m_StopBits,
                                    m_FlowControl);
            }
            break;
        case PORT_TYPE_USB:
        case PORT_TYPE_LPT:
            m_PortString = name;
            break;
        default:
            break;
    }
}

XStringA CDeviceInfo::GetPortName() const { return m_PortString; }

void CDeviceInfo::Assign(const CDeviceInfo& other) {
    if (this == &other) return;
    m_PrinterType = other.m_PrinterType;
    m_PrinterTypeText = other.m_PrinterTypeText;
    m_Physical = other.m_Physical;
    m_LogicalName = other.m_LogicalName;
    m_CheckStatus = other.m_CheckStatus;
    m_PortType = other.m_PortType;
    m_BaudRate = other.m_BaudRate;
    m_DataBits = other.m_DataBits;
    m_Parity = other.m_Parity;
    m_StopBits = other.m_StopBits;
    m_FlowControl = other.m_FlowControl;
    // The port string is rebuilt through SetPortName from the settings just copied.
    SetPortName(other.m_PortString);
}

// ---------------------------------------------------------------------------------------------
// CDevicesList

CDevicesList::CDevicesList() : m_Buckets(BUCKET_COUNT) {}

// No lock is taken, since no other thread may use an object being destroyed.
CDevicesList::~CDevicesList() { RemoveAllLocked(); }

// Multiplies by 33 and adds each character sign-extended, so bytes of 0x80 and above add negative
// values that wrap modulo 2^32. Load, lookups, AddDevice and RemoveDevice all rely on the same
// bucket for the same name.
unsigned int CDevicesList::BucketOf(const XStringA& logicalName) {
    uint32_t hash = 0;
    const char* p = logicalName.GetString();
    for (int i = 0; i < logicalName.GetLength(); ++i) {
        hash = hash * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(p[i])));
    }
    return hash % BUCKET_COUNT;
}

// Deletes every owned record; the caller must hold m_Lock exclusively.
void CDevicesList::RemoveAllLocked() {
    for (auto& bucket : m_Buckets) {
        for (CDeviceInfo* device : bucket) delete device;
        bucket.clear();
    }
    m_nCount = 0;
}

void CDevicesList::RemoveAll() {
    // Lock order is m_ChangeLock, then m_Lock, as in every changing method.
    std::lock_guard<std::mutex> change(m_ChangeLock);
    std::unique_lock<std::shared_mutex> lock(m_Lock);
    RemoveAllLocked();
}

// The caller must hold m_Lock; the pointer is valid only while it is held.
CDeviceInfo* CDevicesList::FindLocked(const XStringA& logicalName) const {
    for (CDeviceInfo* device : m_Buckets[BucketOf(logicalName)]) {
        if (device->m_LogicalName == logicalName) return device;
    }
    return nullptr;
}

// Counts through the buckets in order: with buckets [A, B], [], [C], index 2 gives C. Each call
// walks the list from the start.
const CDeviceInfo* CDevicesList::AtLocked(int i) const {
    if (i < 0 || i >= m_nCount) return nullptr;
    for (const auto& bucket : m_Buckets) {
        for (const CDeviceInfo* device : bucket) {
            if (i-- == 0) return device;
        }
    }
    return nullptr;
}

int CDevicesList::GetCount() const {
    std::shared_lock<std::shared_mutex> lock(m_Lock);
    return m_nCount;
}

bool CDevicesList::Contains(const XStringA& logicalName) const {
    std::shared_lock<std::shared_mutex> lock(m_Lock);
    return FindLocked(logicalName) != nullptr;
}

int CDevicesList::GetPrinterType(const XStringA& logicalName) const {
    std::shared_lock<std::shared_mutex> lock(m_Lock);
    const CDeviceInfo* device = FindLocked(logicalName);
    // A name that is not listed gives 0.
    return device != nullptr ? device->m_PrinterType : 0;
}

bool CDevicesList::GetAt(int i, CDeviceInfo& device) const {
    std::shared_lock<std::shared_mutex> lock(m_Lock);
    const CDeviceInfo* found = AtLocked(i);
    if (found == nullptr) return false;
    device = *found;
    return true;
}

XStringA CDevicesList::GetLogicalNameAt(int i) const {
    std::shared_lock<std::shared_mutex> lock(m_Lock);
    const CDeviceInfo* found = AtLocked(i);
    return found != nullptr ? found->m_LogicalName : XStringA();
}

XStringA CDevicesList::GetPortNameAt(int i) const {
    std::shared_lock<std::shared_mutex> lock(m_Lock);
    const CDeviceInfo* found = AtLocked(i);
    return found != nullptr ? found->m_PortString : XStringA();
}

XStringA CDevicesList::GetDeviceTextAt(int i) const {
    std::shared_lock<std::shared_mutex> lock(m_Lock);
    const CDeviceInfo* found = AtLocked(i);
    XStringA text;
    if (found != nullptr) {
        text.Format("%s|%s|%s", found->m_PrinterTypeText, found->m_Physical, found->m_LogicalName);
    }
    return text;
}

std::vector<CDeviceInfo> CDevicesList::GetDevices() const {
    std::shared_lock<std::shared_mutex> lock(m_Lock);
    std::vector<CDeviceInfo> devices;
    devices.reserve(static_cast<size_t>(m_nCount));
    for (const auto& bucket : m_Buckets) {
        for (const CDeviceInfo* device : bucket) devices.push_back(*device);
    }
    return devices;
}

bool CDevicesList::GetDeviceInfo(const XStringA& logicalName, CDeviceInfo& device) const {
    std::shared_lock<std::shared_mutex> lock(m_Lock);
    const CDeviceInfo* found = FindLocked(logicalName);
    if (found == nullptr) {
        TraceError("CDevicesList::GetDeviceInfo", __LINE__,
                   "%s is not registered in device list in getDeviceInfo", logicalName.GetString());
        return false;
    }
    device = *found;
    return true;
}

XStringA CDevicesList::MakeHtmlTable() const {
    XStringA html(
        "<table border=\"1\">\n  <thead>\n    <tr>\n      <th>LogicalName</th>\n"
        "      <th>Printer Name</th>\n      <th>Port</th>\n    </tr>\n  </thead>\n\n");
    html += "  <tbody>\n";
    // The fixed header is built before the lock is taken; only the rows need it.
    std::shared_lock<std::shared_mutex> lock(m_Lock);
    for (const auto& bucket : m_Buckets) {
        for (const CDeviceInfo* device : bucket) {
            html.AppendFormat(
                "    <tr>\n      <td>%@</td>\n      <td>%@</td>\n      <td>%@</td>\n    </tr>\n",
                HtmlEscape(device->m_LogicalName), HtmlEscape(device->m_Physical),
                HtmlEscape(device->m_PortString));
        }
    }
    html += "  </tbody>\n</table>\n";
    return html;
}

void CDevicesList::Load() {
    std::lock_guard<std::mutex> change(m_ChangeLock);
    // The new table is filled without m_Lock, so readers keep the old list while the file is
    // parsed.
    std::vector<std::list<CDeviceInfo*>> loaded(BUCKET_COUNT);
    int count = 0;
    {
        CIniFile ini(kIniFileName);
        const XStringAList sections = ini.GetSectionNames();
        for (int s = 0; s < sections.GetCount(); ++s) {
            const XStringA name = sections.GetAt(s);
            // These two section names are not devices and are also refused as logical names.
            if (name == "Devices" || name == "Quillet") continue;
            auto* device = new CDeviceInfo();
            device->m_LogicalName = name;
            int printerType = 0;
            // A missing PrinterType counts as 1 and a missing PortType as USB.
            ReadInt(ini, name, "PrinterType", 1, printerType);
            device->SetPrinterType(printerType);
            ini.GetString(name, "Physical", device->m_Physical, XStringA());
            ReadInt(ini, name, "PortType", PORT_TYPE_USB, device->m_PortType);
            XStringA portName;
            ini.GetString(name, "PortName", portName, XStringA());
            if (IsNetworkPort(device->m_PortType)) {
                ReadInt(ini, name, "BaudRate", 9100, device->m_BaudRate);
            } else if (UsesSerialSpeed(device->m_PortType)) {
                ReadInt(ini, name, "BaudRate", 9600, device->m_BaudRate);
                if (device->m_PortType == PORT_TYPE_COM) {
                    ReadInt(ini, name, "DataBits", 8, device->m_DataBits);
                    ReadInt(ini, name, "Parity", 0, device->m_Parity);
                    ReadInt(ini, name, "StopBits", 0, device->m_StopBits);
                    ReadInt(ini, name, "FlowControl", 0, device->m_FlowControl);
                }
            }
            // Set after the speed fields, because SetPortName reads them to build the port string.
            device->SetPortName(portName);
            if (UsesCheckStatus(device->m_PrinterType)) {
                ReadInt(ini, name, "CheckStatus", 0, device->m_CheckStatus);
            }
            loaded[BucketOf(name)].push_front(device);
            ++count;
        }
    }
    // Only the swap and the deletion of the old records need the exclusive lock.
    std::unique_lock<std::shared_mutex> lock(m_Lock);
    RemoveAllLocked();
    m_Buckets.swap(loaded);
    m_nCount = count;
}

// Besides the reserved section names, refuses empty names, inner zero bytes, leading or trailing
// spaces, control characters and the characters "/?#%|[]="; a '|' would break the
// "type|physical|name" text of GetDeviceTextAt.
bool CDevicesList::IsValidLogicalName(const XStringA& logicalName) {
    const int length = logicalName.GetLength();
    if (length == 0) return false;
    if (logicalName == "Quillet" || logicalName == "Devices") return false;
    const char* p = logicalName.GetString();
    if (static_cast<int>(std::strlen(p)) != length) return false;  // an inner zero byte
    if (p[0] == ' ' || p[length - 1] == ' ') return false;
    for (int i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == 0x7f) return false;
        if (std::strchr("/?#%|[]=", c) != nullptr) return false;
    }
    return true;
}

// Writes one device's section without taking m_ChangeLock, so the caller must hold it; the
// in-memory list is not touched. Each setter still runs after an earlier one failed, because ok is
// placed after the call, and the result is false if any step or the save failed.
bool CDevicesList::SaveDeviceUnlocked(const CDeviceInfo& device) {
    if (!FitsIniFile(device)) return false;
    CIniFile ini(kIniFileName);
    const XStringA& section = device.m_LogicalName;
    bool ok = ini.SetInt(section, "PrinterType", device.m_PrinterType);
    ok = ini.SetString(section, "Physical", device.m_Physical) && ok;
    ok = ini.SetInt(section, "PortType", device.m_PortType) && ok;
    ok = ini.SetString(section, "PortName", device.m_PortString) && ok;
    // Keys are written only for the port and printer types that Load reads them for.
    if (IsNetworkPort(device.m_PortType) || UsesSerialSpeed(device.m_PortType)) {
        ok = ini.SetInt(section, "BaudRate", device.m_BaudRate) && ok;
    }
    if (device.m_PortType == PORT_TYPE_COM) {
        ok = ini.SetInt(section, "DataBits", device.m_DataBits) && ok;
        ok = ini.SetInt(section, "Parity", device.m_Parity) && ok;
        ok = ini.SetInt(section, "StopBits", device.m_StopBits) && ok;
        ok = ini.SetInt(section, "FlowControl", device.m_FlowControl) && ok;
    }
    if (UsesCheckStatus(device.m_PrinterType)) {
        ok = ini.SetInt(section, "CheckStatus", device.m_CheckStatus) && ok;
    }
    ok = ini.Save() && ok;
    if (!ok) {
        TraceError("CDevicesList::SaveDevice", __LINE__, "%s not written to %s", section.GetString(),
                   ini.GetPath().GetString());
    }
    return ok;
}

bool CDevicesList::SaveDevice(const CDeviceInfo& device) {
    std::lock_guard<std::mutex> change(m_ChangeLock);
    return SaveDeviceUnlocked(device);
}

// Takes ownership of device: it is deleted when refused or when a record of that name exists, and
// kept in the list otherwise. Validation runs before any lock is taken.
bool CDevicesList::AddDevice(CDeviceInfo* device) {
    if (device == nullptr) return false;
    if (!IsValidLogicalName(device->m_LogicalName) || !FitsIniFile(*device)) {
        TraceError("CDevicesList::AddDevice", __LINE__, "refused printer \"%s\"",
                   device->m_LogicalName.GetString());
        delete device;
        return false;
    }
    std::lock_guard<std::mutex> change(m_ChangeLock);
    CDeviceInfo saved;
    {
        std::unique_lock<std::shared_mutex> lock(m_Lock);
        CDeviceInfo* listed = FindLocked(device->m_LogicalName);
        if (listed == nullptr) {
            m_Buckets[BucketOf(device->m_LogicalName)].push_front(device);
            ++m_nCount;
            // A copy is taken under the lock so the file can be written after the exclusive lock
            // is released, without blocking readers on disk I/O.
            saved = *device;
        } else {
            // The listed record keeps its identity; only its settings change.
            listed->Assign(*device);
            delete device;
            saved = *listed;
        }
    }
    // The list has already changed, so false here means only that the file was not written.
    return SaveDeviceUnlocked(saved);
}

// Returns false and writes nothing if the name is not listed; otherwise returns true, with
// *written telling whether the file was saved.
bool CDevicesList::RemoveDevice(const XStringA& logicalName, bool* written) {
    if (written != nullptr) *written = false;
    std::lock_guard<std::mutex> change(m_ChangeLock);
    {
        std::unique_lock<std::shared_mutex> lock(m_Lock);
        auto& bucket = m_Buckets[BucketOf(logicalName)];
        CDeviceInfo* found = nullptr;
        for (auto it = bucket.begin(); it != bucket.end(); ++it) {
            if ((*it)->m_LogicalName == logicalName) {
                found = *it;
                bucket.erase(it);
                break;
            }
        }
        if (found == nullptr) return false;
        --m_nCount;
        delete found;
    }
    // The section is removed from the file after the exclusive lock is released, still under
    // m_ChangeLock.
    CIniFile ini(kIniFileName);
    ini.DeleteSection(logicalName);
    const bool saved = ini.Save();
    if (written != nullptr) *written = saved;
    return true;
}
