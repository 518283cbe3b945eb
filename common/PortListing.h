#pragma once
// Which printer ports are present now, for a mask of port types, and which device a port
// name stands for.
//
// COMn / LPTn naming (the one mapping every part of the system uses):
//   COMn  -> <program folder>/dev/COMn when that entry exists (a symlink the user made),
//            else COM1-32 -> /dev/ttyS0-31 (present only when sysfs shows a real UART),
//            COM33-96 -> /dev/ttyUSB0-63, COM97-160 -> /dev/ttyACM0-63,
//            COM161-224 -> /dev/rfcomm0-63 (Bluetooth serial). Nothing else maps.
//   LPTn  -> /dev/lp(n-1).
// The /dev and /sys roots can be moved (SetPortListingRoots) so tests use a fixture tree.
//
// USB and network ports come from the port library's USB enumeration, model table and
// network discovery, reached through CPortListingSource; the default source finds nothing.

#include "XString.h"
#include "XStringAList.h"

#include <memory>
#include <vector>

// Port-type flags; a mask of them selects the kinds to list.
enum PortType : int {
    PORT_TYPE_WIFI = 1,
    PORT_TYPE_ETHERNET = 2,
    PORT_TYPE_BLUETOOTH = 4,
    PORT_TYPE_BLE = 8,
    PORT_TYPE_USB = 16,
    PORT_TYPE_COM = 32,
    PORT_TYPE_LPT = 64,
};

constexpr int PORT_NUMBER_MAX = 254;  // COM1..COM254, LPT1..LPT254

// Discovery kinds of MakeNetworkPortList.
constexpr int NETWORK_DISCOVERY_ETHERNET = 1;
constexpr int NETWORK_DISCOVERY_WIFI = 2;

// One attached USB printer as the enumeration reports it (all lower case).
struct _USB_PORT_ENTRY_ {
    XStringA devicePath;
    XStringA pid;     // 4 hex digits, or empty
    XStringA serial;  // or empty
};

// The port library's answers. Later work subclasses it and installs the subclass with
// SetPortListingSource; every answer of this base is "nothing".
class CPortListingSource {
public:
    virtual ~CPortListingSource() = default;
    // Attached, filtered USB printers: the HID interface class first, then the USB-device
    // class, in enumeration order.
    virtual std::vector<_USB_PORT_ENTRY_> EnumerateUsbPrinters() { return {}; }
    // The model table's PID for a model name; empty when the table does not know it.
    virtual XStringA GetModelPid(const XStringA& /*modelName*/) { return XStringA(); }
    // One discovery scan (NETWORK_DISCOVERY_*): the printers' IPv4 addresses.
    virtual XStringAList ScanNetworkPrinters(int /*kind*/) { return XStringAList(); }
};

// Installs source for the process and owns it (nullptr restores the null source). Each
// deliverable installs its own once at start; tests install fakes. A source that is replaced
// lives on until the listings still running on it are done.
void SetPortListingSource(std::unique_ptr<CPortListingSource> source);
// The installed source (the null one when none is); never null.
std::shared_ptr<CPortListingSource> GetPortListingSource();

// Moves the /dev and /sys roots (empty text restores "/dev" or "/sys").
void SetPortListingRoots(const XStringA& devRoot, const XStringA& sysRoot);
// The roots in force (the USB enumeration reads its sysfs classes and nodes below them too).
XStringA GetPortListingDevRoot();
XStringA GetPortListingSysRoot();

// --- The COMn / LPTn mapping ---
// Device path for COMn / LPTn; empty for a number that maps to nothing.
XStringA ComPortDevicePath(int n);
XStringA LptPortDevicePath(int n);
// The same from a port name ("COM3", "com3", "COM3:9600:8:0:0:0", "LPT1"); empty when the
// name is neither.
XStringA PortNameToDevicePath(const XStringA& portName);
// COMn / LPTn number of a device path (the reverse: "/dev/ttyUSB2" -> 35, the program
// folder's "dev/COM7" -> 7, "/dev/lp0" -> 1); 0 when it is none of them.
int ComPortNumberFromDevicePath(const XStringA& devicePath);
int LptPortNumberFromDevicePath(const XStringA& devicePath);
// Present now: the mapped device exists (for /dev/ttySn also a real UART behind it).
bool IsComPortPresent(int n);
bool IsLptPortPresent(int n);
// A Bluetooth serial port: its device (after the symlink) is an rfcomm device.
bool IsBluetoothComPort(int n);

// --- Listing ---
XStringAList MakePortList(int typeMask);
XStringAList MakeUsbPortList();
XStringAList MakeUsbPidList();
// Device paths whose PID (ignoring case) / serial number equals the text, joined with "|".
XStringA FindUsbDevicePathByPid(const XStringA& pid);
XStringA FindUsbDevicePathBySerial(const XStringA& serial);
XStringAList MakeComPortList();
XStringAList MakeBluetoothPortList();
XStringAList EnumBluetoothComPorts();
// prefix "COM" or "LPT": prefix + n for n = 1..254 when present.
XStringAList MakeDosDeviceList(const XStringA& prefix);
XStringAList MakeNetworkPortList(int kind);
// The device path a USB port name stands for ("USB01:", "pid_xxxx", a PID, a device path,
// a model name or a serial number); empty when nothing matches.
XStringA ResolveUsbDevicePath(const XStringA& portName);
