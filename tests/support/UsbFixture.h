#pragma once
// A sysfs and /dev fixture for USB printers, laid out as the kernel lays them out:
//
//   sys/devices/usb1/<port>/{idVendor,idProduct,serial}             the USB device
//   sys/devices/usb1/<port>/<port>:1.0/0003:VVVV:PPPP.0001/hidraw/hidrawN
//   sys/devices/usb1/<port>/<port>:1.0/usbmisc/lpN                  (usblp)
//   sys/class/hidraw/hidrawN, sys/class/usbmisc/lpN                 links to the class devices
//   sys/bus/usb/devices/<port>                                      link to the USB device
//   dev/hidrawN, dev/usb/lpN                                        the nodes
//
// Installed as the port listing's roots while the object lives. Unplug renames the USB
// device's folder (its class devices' links then lead nowhere); Replug renames it back.
// Header-only.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "PortListing.h"
#include "TempFolder.h"

namespace usbtest {

class UsbFixture {
public:
    UsbFixture() : m_folder("quillet-usb-") {
        namespace fs = std::filesystem;
        fs::create_directories(Sys() + "/class/hidraw");
        fs::create_directories(Sys() + "/class/usbmisc");
        fs::create_directories(Sys() + "/bus/usb/devices");
        fs::create_directories(Sys() + "/devices/usb1");
        fs::create_directories(Dev() + "/usb");
        SetPortListingRoots(Dev().c_str(), Sys().c_str());
    }
    ~UsbFixture() { SetPortListingRoots("", ""); }
    UsbFixture(const UsbFixture&) = delete;
    UsbFixture& operator=(const UsbFixture&) = delete;

    std::string Sys() const { return m_folder.Path() + "/sys"; }
    std::string Dev() const { return m_folder.Path() + "/dev"; }

    // A USB device at bus port path port ("1-3", "1-1.2"); serial nullptr: it reports none.
    void AddDevice(const std::string& port, const char* vid, const char* pid, const char* serial) {
        namespace fs = std::filesystem;
        const std::string dir = DeviceDir(port);
        fs::create_directories(dir);
        Write(dir + "/idVendor", std::string(vid) + "\n");
        Write(dir + "/idProduct", std::string(pid) + "\n");
        if (serial) Write(dir + "/serial", std::string(serial) + "\n");
        fs::create_symlink("../../../devices/usb1/" + port, Sys() + "/bus/usb/devices/" + port);
    }

    // A HID interface with hidraw node n on the device; returns the node's path. The node
    // itself is made when nodeTarget is given: a link to it (a pseudo-terminal), else an
    // empty file.
    std::string AddHidraw(const std::string& port, int n, const std::string& nodeTarget = "") {
        const std::string name = "hidraw" + std::to_string(n);
        const std::string rel = port + ":1.0/0003:0000:0000." + std::to_string(n + 1) + "/hidraw/" + name;
        AddClassDevice("hidraw", name, port, rel, name);
        return MakeNode(name, nodeTarget);
    }
    // A printer-class interface (usblp) with node usb/lpN.
    std::string AddUsblp(const std::string& port, int n, const std::string& nodeTarget = "") {
        const std::string name = "lp" + std::to_string(n);
        AddClassDevice("usbmisc", name, port, port + ":1.0/usbmisc/" + name, "usb/" + name);
        return MakeNode("usb/" + name, nodeTarget);
    }
    // A hidraw device with no USB device above it (a Bluetooth keyboard, say).
    void AddHidrawWithoutUsbParent(int n) {
        namespace fs = std::filesystem;
        const std::string name = "hidraw" + std::to_string(n);
        const std::string dir = Sys() + "/devices/virtual/bt/0005:0000:0000.0001/hidraw/" + name;
        fs::create_directories(dir);
        fs::create_symlink("../..", dir + "/device");
        Write(dir + "/uevent", "DEVNAME=" + name + "\n");
        fs::create_symlink(fs::relative(dir, Sys() + "/class/hidraw"), Sys() + "/class/hidraw/" + name);
        MakeNode(name, "");
    }

    void Unplug(const std::string& port) {
        std::filesystem::rename(DeviceDir(port), DeviceDir(port) + ".gone");
    }
    void Replug(const std::string& port) {
        std::filesystem::rename(DeviceDir(port) + ".gone", DeviceDir(port));
    }

    // The Windows-shaped path the enumeration gives an interface.
    static std::string HidPath(const char* vid, const char* pid, const char* serial,
                               const std::string& port) {
        return std::string("\\\\?\\hid#vid_") + vid + "&pid_" + pid + "#" + serial + "#" + port +
               ":1.0#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    }
    static std::string UsbPath(const char* vid, const char* pid, const char* serial,
                               const std::string& port) {
        return std::string("\\\\?\\usb#vid_") + vid + "&pid_" + pid + "#" + serial + "#" + port +
               ":1.0#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    }

    static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

private:
    std::string DeviceDir(const std::string& port) const { return Sys() + "/devices/usb1/" + port; }

    void AddClassDevice(const std::string& cls, const std::string& name, const std::string& port,
                        const std::string& relative, const std::string& devName) {
        namespace fs = std::filesystem;
        const std::string dir = DeviceDir(port) + "/" + relative;
        fs::create_directories(dir);
        fs::create_symlink("../..", dir + "/device");
        Write(dir + "/uevent", "MAJOR=180\nMINOR=0\nDEVNAME=" + devName + "\n");
        fs::create_symlink("../../devices/usb1/" + port + "/" + relative,
                           Sys() + "/class/" + cls + "/" + name);
    }

    std::string MakeNode(const std::string& devName, const std::string& target) {
        namespace fs = std::filesystem;
        const std::string node = Dev() + "/" + devName;
        std::error_code ec;
        fs::remove(node, ec);
        if (target.empty()) {
            Write(node, "");
        } else {
            fs::create_symlink(target, node);
        }
        return node;
    }

    testfs::TempFolder m_folder;
};

}  // namespace usbtest
