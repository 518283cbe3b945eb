/*
 * Lists the HID and printer-class interfaces of USB devices found under the port listing's sysfs
 * root. For each one it builds a device path, its /dev node and its sysfs folder. ListClassDevices
 * follows each class device's link up to the folder holding idVendor and idProduct, reads the ids
 * and serial, and then sorts by interface name in natural order. A process-wide check, replaceable
 * through SetAccessCheck, decides whether a node may be read and written. HidUsesReportIds scans a
 * HID report descriptor for a Report ID item.
 */
#include "UsbSysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "PortListing.h"
#include "TextUtils.h"

namespace fs = std::filesystem;

namespace {

// Attributes are short texts; anything longer than this is not an id or a serial.
constexpr std::streamsize kAttributeLimit = 256;

std::string ReadAttribute(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::string();
    // At most kAttributeLimit (256) bytes are read; a longer attribute comes back cut, and a
    // missing file gives an empty string.
    std::string text(static_cast<size_t>(kAttributeLimit), '\0');
    in.read(text.data(), kAttributeLimit);
    text.resize(static_cast<size_t>(in.gcount()));
    // sysfs ends every attribute with a newline; a serial may hold other blanks of its own.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string LowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Compares whole components, so /sys/devicesX is not within /sys/devices, which a plain string
// prefix test would accept.
bool IsWithin(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// The node name below /dev: the kernel's DEVNAME when the uevent gives a plain relative one,
// else the name udev gives that class by default.
std::string DevNodeName(const fs::path& classDevice, UsbInterfaceClass interfaceClass) {
    std::ifstream in(classDevice / "uevent");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("DEVNAME=", 0) != 0) continue;
        const std::string name = line.substr(8);
        // An absolute name or one holding ".." is refused so the node stays under the dev root.
        // The fallback then uses the folder name: lp0 becomes usb/lp0, and hidraw1 stays hidraw1.
        const bool plain = !name.empty() && name[0] != '/' && name.find("..") == std::string::npos;
        if (plain) return name;
        break;
    }
    const std::string own = classDevice.filename().string();
    return interfaceClass == UsbInterfaceClass::Hid ? own : "usb/" + own;
}

// Orders "1-1.10:1.0" after "1-1.2:1.0": digit runs compare as numbers.
bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = a[i] >= '0' && a[i] <= '9';
        const bool db = b[j] >= '0' && b[j] <= '9';
        if (da && db) {
            size_t ei = i, ej = j;
            while (ei < a.size() && a[ei] >= '0' && a[ei] <= '9') ++ei;
            while (ej < b.size() && b[ej] >= '0' && b[ej] <= '9') ++ej;
            const std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            const size_t za = na.find_first_not_of('0'), zb = nb.find_first_not_of('0');
            const std::string ta = za == std::string::npos ? "" : na.substr(za);
            const std::string tb = zb == std::string::npos ? "" : nb.substr(zb);
            // Leading zeros are stripped first, so "007" and "7" are equal and the scan goes on;
            // otherwise the shorter digit run is smaller, so "2" sorts before "10".
            if (ta.size() != tb.size()) return ta.size() < tb.size();
            if (ta != tb) return ta < tb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // When one string runs out, the one with fewer characters left is smaller, so a prefix sorts
    // first.
    return a.size() - i < b.size() - j;
}

std::mutex& AccessCheckLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<UsbAccessCheck>& AccessCheckSlot() {
    static auto* slot = new std::shared_ptr<UsbAccessCheck>();
    return *slot;
}

}  // namespace

namespace usbsysfs {

std::vector<UsbClassDevice> ListClassDevices(UsbInterfaceClass interfaceClass) {
    const bool hid = interfaceClass == UsbInterfaceClass::Hid;
    const fs::path sysRoot(GetPortListingSysRoot().c_str());
    const std::string devRoot = GetPortListingDevRoot().c_str();
    std::error_code ec;
    // The canonical root is what the canonical device links are compared with, so a root given
    // through a symbolic link still matches.
    const fs::path realRoot = fs::canonical(sysRoot, ec);
    if (ec) return {};

    struct Found {
        std::string interfaceName;
        std::string className;
        UsbClassDevice device;
    };
    std::vector<Found> found;
    fs::directory_iterator it(sysRoot / (hid ? "class/hidraw" : "class/usbmisc"), ec);
    if (ec) return {};
    for (const fs::directory_entry& entry : it) {
        const std::string className = entry.path().filename().string();
        if (className.rfind(hid ? "hidraw" : "lp", 0) != 0) continue;
        std::error_code linkError;
        const fs::path device = fs::canonical(entry.path() / "device", linkError);
        // A link that cannot be resolved or that leads outside the root is skipped, which keeps
        // the walk below inside the root.
        if (linkError || !IsWithin(device, realRoot)) continue;

        // Up from the class device's parent to the USB device, remembering the interface
        // directly below it.
        fs::path below;
        fs::path current = device;
        bool usbParent = false;
        // From a hidraw's HID device folder, the walk goes up through the interface to the USB
        // device; below then holds the interface, as in .../1-1.2/1-1.2:1.0, which gives
        // "1-1.2:1.0". Reaching the root without ids skips the entry.
        while (IsWithin(current, realRoot) && current != realRoot) {
            if (fs::exists(current / "idVendor", linkError) && fs::exists(current / "idProduct", linkError)) {
                usbParent = true;
                break;
            }
            below = current;
            current = current.parent_path();
        }
        if (!usbParent) continue;

        const std::string vid = LowerAscii(ReadAttribute(current / "idVendor"));
        const std::string pid = LowerAscii(ReadAttribute(current / "idProduct"));
        if (!IsFourHexDigits(vid.c_str()) || !IsFourHexDigits(pid.c_str())) continue;
        std::string serial = ReadAttribute(current / "serial");
        // A device without a serial file gets an empty serial field.
        std::replace(serial.begin(), serial.end(), '#', '_');
        std::replace(serial.begin(), serial.end(), '|', '_');
        const std::string interfaceName = LowerAscii((below.empty() ? current : below).filename().string());

        XStringA path;
        // Example: a HID with vendor abcd, product 1234 and serial X#1 on 1-1.2:1.0 gives
        // \\?\hid#vid_abcd&pid_1234#X_1#1-1.2:1.0# followed by the HID GUID.
        path.Format("\\\\?\\%s#vid_%s&pid_%s#%s#%s#%s", hid ? "hid" : "usb", vid.c_str(), pid.c_str(),
                    serial.c_str(), interfaceName.c_str(),
                    hid ? kGuidDevInterfaceHid : kGuidDevInterfaceUsbDevice);
        const std::string node = devRoot + "/" + DevNodeName(entry.path(), interfaceClass);
        found.push_back({interfaceName,
                         className,
                         {path, XStringA(node.c_str()), XStringA(entry.path().string().c_str())}});
    }
    // The class device name breaks ties between class devices of one interface.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.interfaceName != b.interfaceName) return NaturalLess(a.interfaceName, b.interfaceName);
        return NaturalLess(a.className, b.className);
    });
    std::vector<UsbClassDevice> devices;
    devices.reserve(found.size());
    for (Found& f : found) devices.push_back(std::move(f.device));
    return devices;
}

void SetAccessCheck(UsbAccessCheck check) {
    std::lock_guard<std::mutex> guard(AccessCheckLock());
    // Held by shared pointer, so a CanReadWrite already running keeps its copy after a
    // replacement.
    AccessCheckSlot() = check ? std::make_shared<UsbAccessCheck>(std::move(check)) : nullptr;
}

bool CanReadWrite(const XStringA& devNode) {
    std::shared_ptr<UsbAccessCheck> check;
    {
        std::lock_guard<std::mutex> guard(AccessCheckLock());
        check = AccessCheckSlot();
    }
    if (check) return (*check)(devNode);
    // Checked with the effective ids; a node that does not exist fails too.
    return ::faccessat(AT_FDCWD, devNode.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
}

bool HidUsesReportIds(const XStringA& classDevice) {
    std::ifstream in(fs::path(classDevice.c_str()) / "device" / "report_descriptor", std::ios::binary);
    // A report descriptor is at most 4096 bytes (HID_MAX_DESCRIPTOR_SIZE).
    std::string bytes(4096, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    // A short item's low two bits give its data size of 0, 1, 2 or 4 bytes (3 means 4), so 0x75
    // 0x08 advances by two. A long item (0xFE) gives its data size in the next byte, after which
    // comes a tag byte.
    size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char prefix = static_cast<unsigned char>(bytes[i]);
        if (prefix == 0xFE) {  // a long item: size, tag, data
            if (i + 1 >= bytes.size()) break;
            i += 3 + static_cast<unsigned char>(bytes[i + 1]);
            continue;
        }
        const size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        // Any size of this tag counts, as with 0x85 followed by one byte; the first one found
        // returns true.
        if ((prefix & 0xFC) == 0x84) return true;  // Report ID (global item)
        i += 1 + size;
    }
    return false;
}

}  // namespace usbsysfs
