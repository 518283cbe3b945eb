/*
 * Builds the list of attached printer interfaces from sysfs. Each class device whose path passes
 * the CFindUsbList filter, and, when required, can be read and written, becomes a record whose
 * vid, pid and serial are cut from its Windows-shaped path. Lookups by pid, serial or path compare
 * in lower case. FindInterface and ResolveUsbDeviceNode build a short-lived enumeration to map a
 * path back to its /dev node as it stands now.
 */
#include "RegistUsb.h"

#include "FindUsbList.h"
#include "PortListing.h"
#include "Ports.h"
#include "ZRKDeviceTable.h"

namespace {

XStringA LowerAscii(XStringA text) {
    text.MakeLower();
    return text;
}

// The maker's whole range, and the four partner devices sold under their own vendor ids.
void MakeSureOfTheFilter() {
    CFindUsbList& list = CFindUsbList::GetInstance();
    list.AddFilter(kMakerUsbVendorId, "0000");
    list.AddFilter("055d", "4010");
    list.AddFilter("0419", "3c00");
    list.AddFilter("0419", "3c01");
    list.AddFilter("04d8", "003f");
}

XStringA JoinMatching(const std::vector<std::unique_ptr<_USB_DEVICE_INFO_>>& records, const XStringA& key,
                      XStringA _USB_DEVICE_INFO_::*field) {
    XStringA joined;
    if (records.empty()) return joined;
    const XStringA lowerKey = LowerAscii(key);
    for (const auto& record : records) {
        // Both sides are lowered, so case never matters. Two records with pid "4010" and the key
        // "4010" give "path1|path2", in enumeration order.
        if (LowerAscii(*record.*field) != lowerKey) continue;
        if (joined.IsNotEmpty()) joined += "|";
        joined += record->devicePath;
    }
    return joined;
}

}  // namespace

CRegistUsb::CRegistUsb(OpenTest openTest) : m_openTest(openTest) { MakeSureOfTheFilter(); }

void CRegistUsb::EnumDeviceInterfaces(UsbInterfaceClass interfaceClass) {
    const CFindUsbList& filter = CFindUsbList::GetInstance();
    for (const UsbClassDevice& device : usbsysfs::ListClassDevices(interfaceClass)) {
        if (!filter.IsListed(device.devicePath)) continue;
        // The open test is skipped for FindInterface's enumeration, so a node the process cannot
        // open is still found.
        if (m_openTest == OpenTest::Required && !usbsysfs::CanReadWrite(device.devNode)) continue;
        // The path is lowered before the record is made, so every enumerated record holds a
        // lower-case path.
        AddRecord(LowerAscii(device.devicePath), device.devNode, device.classDevice);
    }
}

void CRegistUsb::AddRecord(const XStringA& devicePath, const XStringA& devNode, const XStringA& classDevice) {
    auto record = std::make_unique<_USB_DEVICE_INFO_>();
    const XStringA lower = LowerAscii(devicePath);
    // vid and pid are the 4 characters after "vid_" and "pid_"; a path without them leaves the
    // field empty.
    const int vidAt = lower.Find("vid_");
    if (vidAt >= 0) record->vid = lower.Mid(vidAt + 4, 4);
    const int pidAt = lower.Find("pid_");
    if (pidAt >= 0) {
        record->pid = lower.Mid(pidAt + 4, 4);
        // The serial is the text after the first '#' that follows "pid_", up to the next '#', cut
        // from the path as passed.
        const int open = devicePath.FindChar('#', pidAt);
        const int close = open >= 0 ? devicePath.FindChar('#', open + 1) : -1;
        // A serial with no "#" after it runs to the end of the path.
        if (open >= 0)
            record->serial = close >= 0 ? devicePath.SubString(open + 1, close)
                                        : devicePath.Mid(open + 1, devicePath.GetLength() - open - 1);
    }
    // A record with the same pid as two earlier ones gets ordinal 3. Records with no pid share the
    // empty pid and are counted together.
    int samePid = 0;
    for (const auto& other : m_records)
        if (other->pid == record->pid) ++samePid;
    record->ordinal = samePid + 1;
    // Numbered by list position across both classes: the first record is "USB01:", the twelfth
    // "USB12:".
    record->portName.Format("USB%02d:", static_cast<int>(m_records.size()) + 1);
    record->devicePath = devicePath;
    record->devNode = devNode;
    record->classDevice = classDevice;
    m_records.push_back(std::move(record));
}

void CRegistUsb::RemoveAll() { m_records.clear(); }

XStringAList CRegistUsb::GetPidList() const {
    XStringAList list;
    for (const auto& record : m_records) list.Add(record->pid);
    return list;
}

XStringA CRegistUsb::GetDevicePathByPid(const XStringA& pid) const {
    return JoinMatching(m_records, pid, &_USB_DEVICE_INFO_::pid);
}

XStringA CRegistUsb::GetDevicePathBySerial(const XStringA& serial) const {
    return JoinMatching(m_records, serial, &_USB_DEVICE_INFO_::serial);
}

const _USB_DEVICE_INFO_* CRegistUsb::FindByPath(const XStringA& devicePath) const {
    const XStringA lower = LowerAscii(devicePath);
    for (const auto& record : m_records)
        if (LowerAscii(record->devicePath) == lower) return record.get();
    return nullptr;
}

bool CRegistUsb::FindInterface(const XStringA& devicePath, _USB_DEVICE_INFO_& found) {
    CRegistUsb usb(OpenTest::Skipped);
    // HID first, then USB-device, so when both classes show the same path, FindByPath returns the
    // HID record.
    usb.EnumDeviceInterfaces(UsbInterfaceClass::Hid);
    usb.EnumDeviceInterfaces(UsbInterfaceClass::UsbDevice);
    const _USB_DEVICE_INFO_* record = usb.FindByPath(devicePath);
    if (record == nullptr) return false;
    // The record is copied out because the enumeration and its records end with this call.
    found = *record;
    return true;
}

XStringA ResolveUsbDeviceNode(const XStringA& portName) {
    XStringA path = ResolveUsbDevicePath(portName);
    const int bar = path.FindChar('|');
    // Only the first of several matching paths is used, as CPortUsb does.
    if (bar >= 0) path = path.Left(bar);
    if (path.IsEmpty()) return XStringA();
    _USB_DEVICE_INFO_ record;
    return CRegistUsb::FindInterface(path, record) ? record.devNode : XStringA();
}
