#pragma once
// CRegistUsb: the USB printers attached now, as records in enumeration order. Construct,
// enumerate the HID class and then the USB-device class, ask, destroy; the presence watch
// keeps one and empties it after every pass.

#include <memory>
#include <vector>

#include "UsbSysfs.h"
#include "XString.h"
#include "XStringAList.h"

// One attached printer interface (texts in lower case).
struct _USB_DEVICE_INFO_ {
    int ordinal = 0;      // 1 + the records before it with the same PID
    XStringA devicePath;  // the Windows-shaped path (UsbSysfs.h)
    XStringA portName;    // "USB%02d:" by position in the list
    XStringA pid;         // 4 hex digits, or empty
    XStringA vid;
    XStringA serial;
    XStringA devNode;      // the /dev node behind the path (hidrawN or usb/lpN)
    XStringA classDevice;  // its sysfs class device
};

class CRegistUsb {
public:
    enum class OpenTest {
        Required,  // list only printers the process may read and write
        Skipped,   // list what sysfs shows (the presence watch)
    };

    explicit CRegistUsb(OpenTest openTest = OpenTest::Required);
    virtual ~CRegistUsb() = default;
    CRegistUsb(const CRegistUsb&) = delete;
    CRegistUsb& operator=(const CRegistUsb&) = delete;

    // Appends the present, listed (CFindUsbList) and openable interfaces of the class;
    // numbering continues over what the list already holds.
    void EnumDeviceInterfaces(UsbInterfaceClass interfaceClass);
    void RemoveAll();

    const std::vector<std::unique_ptr<_USB_DEVICE_INFO_>>& GetRecords() const { return m_records; }
    XStringAList GetPidList() const;  // one per record, so a shared PID stands twice
    // Paths of the records with that PID / serial (ignoring case), joined with "|".
    XStringA GetDevicePathByPid(const XStringA& pid) const;
    XStringA GetDevicePathBySerial(const XStringA& serial) const;
    // The record whose path equals devicePath ignoring case; nullptr when none does.
    const _USB_DEVICE_INFO_* FindByPath(const XStringA& devicePath) const;

    // Appends the record of one path, fields read from the path itself.
    void AddRecord(const XStringA& devicePath, const XStringA& devNode,
                   const XStringA& classDevice = XStringA());

    // The interface a device path names, as sysfs shows it now (whether or not the process may
    // open it); false when no interface of the two classes has that path.
    static bool FindInterface(const XStringA& devicePath, _USB_DEVICE_INFO_& found);

private:
    OpenTest m_openTest;
    std::vector<std::unique_ptr<_USB_DEVICE_INFO_>> m_records;
};
