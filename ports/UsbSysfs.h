#pragma once
// The Linux side of the USB enumeration: the printer interfaces that sysfs shows now.
//
// HID printers are class/hidraw/* (nodes /dev/hidrawN); printer-class devices are
// class/usbmisc/lp* (the usblp driver, nodes /dev/usb/lpN). Vendor id, product id and serial
// come from the USB device above each class device. Each interface gets a device path of the
// shape the rest of the port layer parses:
//
//   \\?\hid#vid_xxxx&pid_yyyy#<serial>#<interface>#{4d1e55b2-f16f-11cf-88cb-001111000030}
//   \\?\usb#vid_xxxx&pid_yyyy#<serial>#<interface>#{a5dcbf10-6530-11d2-901f-00c04fb951ed}
//
// <interface> is the USB interface's sysfs name (bus, port path, configuration and interface,
// "1-1.2:1.0"), which stays the same when the printer is plugged back into the same socket,
// unlike hidrawN or lpN. "#" and "|" in a serial become "_" (they separate path fields and
// joined paths). An interface without a USB device above it (Bluetooth or I2C HID) is not
// listed; printers on a vendor-specific interface have no class device and are not seen.
//
// The sysfs and /dev roots are the port listing's (SetPortListingRoots), so tests run on a
// fixture tree.

#include <functional>
#include <vector>

#include "XString.h"

// The two interface classes, in the order the callers enumerate them.
enum class UsbInterfaceClass { Hid, UsbDevice };

inline constexpr const char* kGuidDevInterfaceHid = "{4d1e55b2-f16f-11cf-88cb-001111000030}";
inline constexpr const char* kGuidDevInterfaceUsbDevice = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

// One printer interface as sysfs shows it.
struct UsbClassDevice {
    XStringA devicePath;   // the path above (vid, pid and interface in lower case)
    XStringA devNode;      // <dev root>/hidrawN or <dev root>/usb/lpN
    XStringA classDevice;  // the class device's folder under the sysfs root
};

// Whether the caller may read and write a device node. The enumeration lists a printer only
// when it may; this is a check, not an open, so a printer that a port holds (usblp allows one
// opener) is still seen.
using UsbAccessCheck = std::function<bool(const XStringA& devNode)>;

namespace usbsysfs {

// The class devices of one class, ordered by interface name (so numbering follows sockets).
std::vector<UsbClassDevice> ListClassDevices(UsbInterfaceClass interfaceClass);

// The process's access check; nullptr restores the default (read and write permission on the
// node for the process's effective ids, the node existing).
void SetAccessCheck(UsbAccessCheck check);
bool CanReadWrite(const XStringA& devNode);

// A HID device whose report descriptor declares report ids (its reports then begin with the
// id); false when it declares none or the descriptor cannot be read.
bool HidUsesReportIds(const XStringA& classDevice);

}  // namespace usbsysfs
