/*
 * Maps COMn and LPTn names to device nodes and back, tells which of them are present now, and
 * builds port lists for a mask of port types. The /dev and /sys roots sit in never-destroyed
 * strings guarded by one mutex and are always read as copies, so a listing never sees a root
 * half-assigned by SetPortListingRoots. USB and network answers come from the installed
 * CPortListingSource, held in a shared pointer under a second mutex. Each listing takes its own
 * reference through GetPortListingSource, so the source may be replaced while a listing runs.
 * Presence checks use stat, lstat, realpath and the sysfs UART type file, so each listing reads
 * the file system anew.
 */
#include "PortListing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "TextUtils.h"
#include "WinHelper.h"

namespace {

// One COM number range and the node stem it maps onto: COM first..last map to stem0..stem(last -
// first), so COM35 in the 33..96 range is ttyUSB2 and ttyUSB2 is COM35 again.
struct DeviceRange {
    int first;  // first COM number of the range
    int last;
    const char* node;  // device name stem below the /dev root
};

// COM numbers by device family; the ranges are part of the user-visible naming, so a
// printer keeps its COM name across boots as long as the kernel keeps its node number.
constexpr DeviceRange kComRanges[] = {
    {1, 32, "ttyS"},
    {33, 96, "ttyUSB"},
    {97, 160, "ttyACM"},
    {161, 224, "rfcomm"},
};

// A local static, so the mutex exists before any caller uses it, whatever order static objects are
// initialized in.
std::mutex& RootsLock() {
    static std::mutex lock;
    return lock;
}

// Never destroyed, like the source below: a port thread may still list while static
// destructors run.
XStringA& DevRootSlot() {
    static auto* root = new XStringA("/dev");
    return *root;
}

XStringA& SysRootSlot() {
    static auto* root = new XStringA("/sys");
    return *root;
}

// Returns a copy taken under the lock, so the caller keeps a stable value even if the roots are
// moved right after.
XStringA DevRoot() {
    std::lock_guard<std::mutex> guard(RootsLock());
    return DevRootSlot();
}

XStringA SysRoot() {
    std::lock_guard<std::mutex> guard(RootsLock());
    return SysRootSlot();
}

std::mutex& SourceLock() {
    static std::mutex lock;
    return lock;
}

// Never destroyed: a port thread may still list while static destructors run.
std::shared_ptr<CPortListingSource>& SourceSlot() {
    static auto* slot = new std::shared_ptr<CPortListingSource>(std::make_shared<CPortListingSource>());
    return *slot;
}

// The prefix followed by the decimal number, e.g. ("dev/COM", 7) gives "dev/COM7".
XStringA NumberText(const char* prefix, int n) {
    char buffer[64];
    snprintf(buffer, sizeof(buffer), "%s%d", prefix, n);
    return XStringA(buffer);
}

// <program folder>/dev/COMn, the place where a user link for COMn is looked for.
XStringA ComLinkPath(int n) { return CWinHelper::GetModuleFolder() + "/" + NumberText("dev/COM", n); }

// lstat does not follow the last link, so a link whose target is gone still counts here;
// TargetExists uses stat and fails for it.
bool EntryExists(const XStringA& path) {
    struct stat st {};
    return ::lstat(path.GetString(), &st) == 0;
}

bool TargetExists(const XStringA& path) {
    struct stat st {};
    return ::stat(path.GetString(), &st) == 0;
}

XStringA BaseName(const XStringA& path) {
    const char* text = path.GetString();
    const char* slash = strrchr(text, '/');
    return XStringA(slash ? slash + 1 : text);
}

// The device a path leads to after every symlink; the path itself when it cannot be resolved.
XStringA ResolvedPath(const XStringA& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.GetString(), buffer) == nullptr) return path;
    return XStringA(buffer);
}

// Digits right after stem at the start of name; -1 when name is not stem + digits.
int NodeNumber(const XStringA& name, const char* stem) {
    size_t stemLength = strlen(stem);
    const char* text = name.GetString();
    if (strncmp(text, stem, stemLength) != 0) return -1;
    const char* digits = text + stemLength;
    if (*digits == '\0') return -1;
    // Leading zeros are accepted ("ttyS01" gives 1). A value past 100000 is refused before the
    // next digit, so the int never overflows. Example with stem "ttyUSB": "ttyUSB12" gives 12,
    // "ttyUSB" and "ttyUSB1a" give -1.
    int value = 0;
    for (const char* p = digits; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        if (value > 100000) return -1;
        value = value * 10 + (*p - '0');
    }
    return value;
}

// The 8250 driver makes ttyS nodes for every possible port; sysfs gives the UART type, and
// 0 (PORT_UNKNOWN) means nothing answers behind the node.
bool IsRealUart(const XStringA& nodeName) {
    // e.g. node ttyS3 reads <sys root>/class/tty/ttyS3/type; a missing or unreadable file counts
    // as no UART. "re" opens the file close-on-exec.
    XStringA path = SysRoot() + "/class/tty/" + nodeName + "/type";
    FILE* file = fopen(path.GetString(), "re");
    if (file == nullptr) return false;
    int type = 0;
    bool read = fscanf(file, "%d", &type) == 1;
    fclose(file);
    return read && type != 0;
}

bool IsDevicePresent(const XStringA& path) {
    if (!TargetExists(path)) return false;
    // The node is judged after every symlink, so a user link under the program folder that points
    // at a ttyS node still needs a real UART behind it.
    XStringA node = BaseName(ResolvedPath(path));
    if (NodeNumber(node, "ttyS") >= 0) return IsRealUart(node);
    return true;
}

// Number after prefix ("COM", "LPT", any case) at the start of a port name, up to the first
// ":"; 0 when the name is not of that form.
int PortNumber(const XStringA& portName, const char* prefix) {
    const char* text = portName.GetString();
    // Only the first three characters of prefix are compared, ignoring case. Example:
    // "com3:9600:8" gives 3. "COM", "COM3x" and "COMx" give 0, and so does "COM0", which therefore
    // maps to nothing.
    if (strncasecmp(text, prefix, 3) != 0) return 0;
    const char* p = text + 3;
    if (*p < '0' || *p > '9') return 0;
    int value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // The same overflow guard as NodeNumber, but it answers 0.
        if (value > 100000) return 0;
        value = value * 10 + (*p - '0');
    }
    if (*p != '\0' && *p != ':') return 0;
    return value;
}

XStringA LowerAscii(const XStringA& text) {
    // Only ASCII A to Z change; every other byte, including UTF-8 sequences, is kept as it is.
    std::string lower(text.GetString());
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return XStringA(lower.c_str());
}

bool EqualIgnoringCase(const XStringA& a, const XStringA& b) {
    // Unequal lengths answer false before any lower-case copies are made.
    return a.GetLength() == b.GetLength() && LowerAscii(a) == LowerAscii(b);
}

// Device paths of every entry that match accepts, in enumeration order and joined by "|". For
// example, two printers with PID 0e20 give "pathA|pathB"; the result is empty when none match.
XStringA JoinPaths(const std::vector<_USB_PORT_ENTRY_>& entries,
                   bool (*match)(const _USB_PORT_ENTRY_&, const XStringA&), const XStringA& key) {
    XStringA joined;
    if (key.IsEmpty()) return joined;  // an empty text names no device, not every serial-less one
    for (const _USB_PORT_ENTRY_& entry : entries) {
        if (!match(entry, key)) continue;
        if (joined.IsNotEmpty()) joined += "|";
        joined += entry.devicePath;
    }
    return joined;
}

}  // namespace

void SetPortListingSource(std::unique_ptr<CPortListingSource> source) {
    // A null source is replaced by a fresh base source, so the slot never holds null and
    // GetPortListingSource needs no check. The new pointer is built before the lock is taken,
    // keeping the allocation out of the locked section.
    std::shared_ptr<CPortListingSource> installed =
        source ? std::shared_ptr<CPortListingSource>(std::move(source))
               : std::make_shared<CPortListingSource>();
    std::lock_guard<std::mutex> guard(SourceLock());
    // The one replaced goes when the guard is gone and its last user is done.
    SourceSlot().swap(installed);
}

// Returns a copy of the shared pointer: the caller's reference keeps that source alive through its
// listing, even if another thread installs a new one meanwhile.
std::shared_ptr<CPortListingSource> GetPortListingSource() {
    std::lock_guard<std::mutex> guard(SourceLock());
    return SourceSlot();
}

void SetPortListingRoots(const XStringA& devRoot, const XStringA& sysRoot) {
    std::lock_guard<std::mutex> guard(RootsLock());
    // Empty text restores the default root.
    DevRootSlot() = devRoot.IsEmpty() ? XStringA("/dev") : devRoot;
    SysRootSlot() = sysRoot.IsEmpty() ? XStringA("/sys") : sysRoot;
}

XStringA GetPortListingDevRoot() { return DevRoot(); }

XStringA GetPortListingSysRoot() { return SysRoot(); }

// --- The COMn / LPTn mapping -------------------------------------------------------------

XStringA ComPortDevicePath(int n) {
    // Numbers outside 1..PORT_NUMBER_MAX map to nothing, and no link is looked up for them.
    if (n < 1 || n > PORT_NUMBER_MAX) return XStringA();
    XStringA link = ComLinkPath(n);
    // The user's link wins even while it dangles (printer unplugged): falling back to the
    // fixed table would quietly point COMn at another device.
    if (EntryExists(link)) return link;
    // Without a link, COM100 falls in 97..160 and gives <dev root>/ttyACM3; COM225 to COM254 lie
    // in no range and give empty text.
    for (const DeviceRange& range : kComRanges) {
        if (n >= range.first && n <= range.last)
            return DevRoot() + "/" + NumberText(range.node, n - range.first);
    }
    return XStringA();
}

XStringA LptPortDevicePath(int n) {
    if (n < 1 || n > PORT_NUMBER_MAX) return XStringA();
    // LPT1 is lp0 and LPT254 is lp253.
    return DevRoot() + "/" + NumberText("lp", n - 1);
}

XStringA PortNameToDevicePath(const XStringA& portName) {
    // COM is tried before LPT; a name of neither form gives empty text.
    int com = PortNumber(portName, "COM");
    if (com > 0) return ComPortDevicePath(com);
    int lpt = PortNumber(portName, "LPT");
    if (lpt > 0) return LptPortDevicePath(lpt);
    return XStringA();
}

int ComPortNumberFromDevicePath(const XStringA& devicePath) {
    // A path under the program folder's dev/ is read as a link name and must be "COM" plus a
    // number in 1..PORT_NUMBER_MAX. The path is compared as text, not resolved.
    XStringA linkFolder = CWinHelper::GetModuleFolder() + "/dev/";
    if (devicePath.StartsWith(linkFolder)) {
        XStringA name = devicePath.Mid(linkFolder.GetLength(), devicePath.GetLength());
        int n = NodeNumber(name, "COM");
        return (n >= 1 && n <= PORT_NUMBER_MAX) ? n : 0;
    }
    XStringA devFolder = DevRoot() + "/";
    if (!devicePath.StartsWith(devFolder)) return 0;
    XStringA name = devicePath.Mid(devFolder.GetLength(), devicePath.GetLength());
    // Each stem is tried in table order; a node number past its range's size gives no match, e.g.
    // rfcomm63 is COM224 but rfcomm64 gives 0.
    for (const DeviceRange& range : kComRanges) {
        int k = NodeNumber(name, range.node);
        if (k >= 0 && k <= range.last - range.first) return range.first + k;
    }
    return 0;
}

int LptPortNumberFromDevicePath(const XStringA& devicePath) {
    XStringA devFolder = DevRoot() + "/";
    if (!devicePath.StartsWith(devFolder)) return 0;
    int k = NodeNumber(devicePath.Mid(devFolder.GetLength(), devicePath.GetLength()), "lp");
    // lp0..lp253 give 1..254; anything else gives 0.
    return (k >= 0 && k < PORT_NUMBER_MAX) ? k + 1 : 0;
}

bool IsComPortPresent(int n) {
    XStringA path = ComPortDevicePath(n);
    return path.IsNotEmpty() && IsDevicePresent(path);
}

bool IsLptPortPresent(int n) {
    XStringA path = LptPortDevicePath(n);
    // Existence is enough for a parallel port; only ttyS nodes get the UART check.
    return path.IsNotEmpty() && TargetExists(path);
}

bool IsBluetoothComPort(int n) {
    if (!IsComPortPresent(n)) return false;
    // The mapped path is resolved again so that a user link counts by its final target: a link to
    // an rfcomm node is Bluetooth, while a link to ttyUSB0 is not.
    return NodeNumber(BaseName(ResolvedPath(ComPortDevicePath(n))), "rfcomm") >= 0;
}

// --- Listing -------------------------------------------------------------------------------

XStringAList MakeDosDeviceList(const XStringA& prefix) {
    XStringAList list;
    // The prefix must be exactly "COM" or "LPT"; any other text gives an empty list.
    const bool com = prefix == "COM";
    const bool lpt = prefix == "LPT";
    if (!com && !lpt) return list;
    // Every number is probed, so a COM listing costs up to 254 stat calls, plus sysfs reads for
    // ttyS nodes.
    for (int n = 1; n <= PORT_NUMBER_MAX; ++n) {
        if (com ? IsComPortPresent(n) : IsLptPortPresent(n)) list.Add(NumberText(prefix.GetString(), n));
    }
    return list;
}

XStringAList EnumBluetoothComPorts() {
    XStringAList list;
    for (int n = 1; n <= PORT_NUMBER_MAX; ++n) {
        if (IsBluetoothComPort(n)) list.Add(NumberText("COM", n));
    }
    return list;
}

XStringAList MakeBluetoothPortList() { return EnumBluetoothComPorts(); }

XStringAList MakeComPortList() {
    XStringAList list = MakeDosDeviceList(XStringA("COM"));
    // Bluetooth serial ports are taken out of the COM list, so each one appears only under
    // PORT_TYPE_BLUETOOTH; the inner loop drops every copy of the name.
    XStringAList bluetooth = EnumBluetoothComPorts();
    for (int i = 0; i < bluetooth.GetCount(); ++i) {
        XStringA name = bluetooth.GetAt(i);
        while (list.Find(name) >= 0) list.Remove(name);
    }
    return list;
}

XStringAList MakeUsbPortList() {
    XStringAList list;
    // Each call enumerates afresh through whichever source is installed at the moment of the call.
    for (const _USB_PORT_ENTRY_& entry : GetPortListingSource()->EnumerateUsbPrinters())
        list.Add(entry.devicePath);
    return list;
}

XStringAList MakeUsbPidList() {
    XStringAList list;
    for (const _USB_PORT_ENTRY_& entry : GetPortListingSource()->EnumerateUsbPrinters()) list.Add(entry.pid);
    return list;
}

XStringA FindUsbDevicePathByPid(const XStringA& pid) {
    // PIDs match ignoring case; an empty pid matches nothing.
    return JoinPaths(
        GetPortListingSource()->EnumerateUsbPrinters(),
        [](const _USB_PORT_ENTRY_& entry, const XStringA& key) { return EqualIgnoringCase(entry.pid, key); },
        pid);
}

XStringA FindUsbDevicePathBySerial(const XStringA& serial) {
    return JoinPaths(
        GetPortListingSource()->EnumerateUsbPrinters(),
        [](const _USB_PORT_ENTRY_& entry, const XStringA& key) {
            return EqualIgnoringCase(entry.serial, key);
        },
        serial);
}

XStringAList MakeNetworkPortList(int kind) { return GetPortListingSource()->ScanNetworkPrinters(kind); }

// Lists are appended in a fixed order, whatever bits are set: USB, COM, Bluetooth, LPT, Ethernet,
// then Wi-Fi.
XStringAList MakePortList(int typeMask) {
    XStringAList list;
    if (typeMask & PORT_TYPE_USB) list.Append(MakeUsbPortList());
    if (typeMask & PORT_TYPE_COM) list.Append(MakeComPortList());
    if (typeMask & PORT_TYPE_BLUETOOTH) list.Append(MakeBluetoothPortList());
    if (typeMask & PORT_TYPE_LPT) list.Append(MakeDosDeviceList(XStringA("LPT")));
    if (typeMask & PORT_TYPE_ETHERNET) list.Append(MakeNetworkPortList(NETWORK_DISCOVERY_ETHERNET));
    if (typeMask & PORT_TYPE_WIFI) list.Append(MakeNetworkPortList(NETWORK_DISCOVERY_WIFI));
    return list;
}

XStringA ResolveUsbDevicePath(const XStringA& portName) {
    // The name is lower-cased first, since enumeration entries are lower case and the tests below
    // compare with lower-case text.
    XStringA name = LowerAscii(portName);
    // Any name starting with "usb", including model names and serials, is taken as a USB index
    // here. A name with no colon names the first printer.
    if (name.StartsWith("usb")) {
        XStringAList paths = MakeUsbPortList();
        if (paths.IsEmpty()) return XStringA();
        int n = 1;
        int colon = name.FindChar(':');
        if (colon >= 0) {
            // "USB%02d:" names the n-th attached printer; digits stop at the first non-digit.
            const char* digits = name.GetString() + 3;
            if (*digits < '0' || *digits > '9') return XStringA();
            n = 0;
            for (const char* p = digits; *p >= '0' && *p <= '9'; ++p) {
                if (n > 100000) break;
                n = n * 10 + (*p - '0');
            }
        }
        // e.g. "USB02:" gives the second path and "USB00:" gives empty text. A number past the end
        // is lowered to the count, so it names the last printer.
        if (n < 1) return XStringA();
        if (n > paths.GetCount()) n = paths.GetCount();
        return paths.GetAt(n - 1);
    }
    if (name.StartsWith("pid_")) {
        // "pid_0e20&..." keeps the four characters after "pid_", here 0e20.
        XStringA pid = name.Mid(4, 4);
        return IsFourHexDigits(pid) ? FindUsbDevicePathByPid(pid) : XStringA();
    }
    // Any four-hex-digit name is taken as a PID before model names or serials are tried.
    if (IsFourHexDigits(name)) return FindUsbDevicePathByPid(name);
    if (name.StartsWith("\\\\?\\")) return name;
    XStringA pid = GetPortListingSource()->GetModelPid(name);
    if (pid.IsNotEmpty()) return FindUsbDevicePathByPid(pid);
    // As a last resort, the text is compared with each printer's serial number, ignoring case.
    return FindUsbDevicePathBySerial(name);
}
