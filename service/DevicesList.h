#pragma once
// The configured printers, keyed by logical name, kept in quillet.ini (one section each).
//
// The list is read on the server and request threads and changed on the UI thread, so every
// operation takes the list's reader-writer lock and records leave the list only as copies.

#include <list>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "PrinterType.h"
#include "XString.h"

class CDeviceInfo {
public:
    CDeviceInfo();
    CDeviceInfo(const CDeviceInfo& other);
    CDeviceInfo& operator=(const CDeviceInfo& other);
    virtual ~CDeviceInfo();

    // Sets the printer type; the type text follows for 1 to 4 and is left as it was otherwise.
    void SetPrinterType(int type);
    // "LabelPrinter", "POSPrinter", "MobilePrinter", "V-dock" for 1 to 4, else empty.
    static const char* PrinterTypeText(int type);

    // Builds the port string from `name` with this record's PortType and serial/TCP settings:
    // network: name[:tcpport] (no port when it is 9100), Bluetooth: name:baud, serial:
    // name:baud:databits:parity:stopbits:flow, USB/parallel: name; a name that already holds
    // ":" is kept as it is. Any other port type leaves the port string unchanged.
    void SetPortName(XStringA name);
    XStringA GetPortName() const;

    // Takes every setting of `other`, then SetPortName(other's port string).
    void Assign(const CDeviceInfo& other);

    int m_PrinterType;
    XStringA m_PrinterTypeText;
    XStringA m_Physical;     // device name as the user entered it ("Printer Name")
    XStringA m_LogicalName;  // name in request URLs, the list's key and the section name
    int m_CheckStatus;
    int m_PortType;         // 1 or 2 network, 4 Bluetooth serial, 16 USB, 32 serial, 64 parallel
    XStringA m_PortString;  // built by SetPortName
    int m_BaudRate;         // serial/Bluetooth: baud rate; network: the printer's TCP port
    int m_DataBits;
    int m_Parity;       // 0 none, 1 odd, 2 even
    int m_StopBits;     // 0 one, 1 one and a half, 2 two
    int m_FlowControl;  // 0 DTR/DSR, 1 Xon/Xoff, 2 none
};

class CDevicesList {
public:
    static constexpr int BUCKET_COUNT = 128;

    CDevicesList();
    virtual ~CDevicesList();

    CDevicesList(const CDevicesList&) = delete;
    CDevicesList& operator=(const CDevicesList&) = delete;

    void RemoveAll();
    int GetCount() const;
    bool Contains(const XStringA& logicalName) const;
    // 0 when the name is not listed.
    int GetPrinterType(const XStringA& logicalName) const;

    // Positions follow the list's iteration order (by bucket of the name's hash, within a
    // bucket the most recently added first); it does not change while the list is unchanged.
    // False (and `device` untouched) when i is out of range.
    bool GetAt(int i, CDeviceInfo& device) const;
    XStringA GetLogicalNameAt(int i) const;
    XStringA GetPortNameAt(int i) const;
    // "type text|Physical|logical name"; empty when i is out of range.
    XStringA GetDeviceTextAt(int i) const;
    // Copies of all records in iteration order, taken under one lock.
    std::vector<CDeviceInfo> GetDevices() const;
    // Copy of the named printer's record; false (traced) when it is not listed.
    bool GetDeviceInfo(const XStringA& logicalName, CDeviceInfo& device) const;

    // The device table of the HTTP device page; every text in it is HTML-escaped.
    XStringA MakeHtmlTable() const;

    // Reads every printer section of quillet.ini (all but "Devices" and "Quillet").
    void Load();

    // Adds the printer, or replaces the settings of the listed printer of that name, and
    // writes its section. The list takes ownership of `device` in every case (a refused
    // record is deleted). False when the logical name is refused (IsValidLogicalName) or the
    // section could not be written to quillet.ini (the list in memory is changed then).
    bool AddDevice(CDeviceInfo* device);

    // Deletes the printer and its section. False when the name is not listed. `written`, when
    // given, tells whether quillet.ini was rewritten.
    bool RemoveDevice(const XStringA& logicalName, bool* written = nullptr);

    // Writes one printer's section; false when quillet.ini could not be written.
    bool SaveDevice(const CDeviceInfo& device);

    // The rule every logical name must pass, shared with the add/edit dialog: not empty, not
    // "Quillet" or "Devices", none of / ? # % | [ ] =, no control character, no blank at
    // either end.
    static bool IsValidLogicalName(const XStringA& logicalName);

    // The bucket a name falls into (hash * 33 + signed byte, modulo 128).
    static unsigned int BucketOf(const XStringA& logicalName);

private:
    CDeviceInfo* FindLocked(const XStringA& logicalName) const;
    const CDeviceInfo* AtLocked(int i) const;
    void RemoveAllLocked();
    static bool SaveDeviceUnlocked(const CDeviceInfo& device);

    // Orders the changers (each one's map update and its write of quillet.ini) without
    // making readers wait for the disk.
    std::mutex m_ChangeLock;
    mutable std::shared_mutex m_Lock;
    // Each bucket holds owned records, the most recently added first.
    std::vector<std::list<CDeviceInfo*>> m_Buckets;
    int m_nCount = 0;
};
