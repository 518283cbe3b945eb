/*
 * Fills the port listing from the platform: USB records become entries of device path, PID and
 * serial, and the model-PID and network-scan calls pass straight through to their sources.
 */
#include "PortListingSourceImpl.h"

#include "RegistUsb.h"
#include "ZRKDeviceTable.h"
#include "ZRKUdpScanner.h"

std::vector<_USB_PORT_ENTRY_> CPortListingSourceImpl::EnumerateUsbPrinters() {
    CRegistUsb usb;
    // Both interface classes are enumerated on one object before its records are read.
    usb.EnumDeviceInterfaces(UsbInterfaceClass::Hid);
    usb.EnumDeviceInterfaces(UsbInterfaceClass::UsbDevice);
    std::vector<_USB_PORT_ENTRY_> entries;
    entries.reserve(usb.GetRecords().size());
    for (const auto& record : usb.GetRecords())
        entries.push_back({record->devicePath, record->pid, record->serial});
    return entries;
}

XStringA CPortListingSourceImpl::GetModelPid(const XStringA& modelName) {
    return CZRKDeviceTable::GetInstance().GetDevicePid(modelName);
}

XStringAList CPortListingSourceImpl::ScanNetworkPrinters(int kind) {
    return ScanNetworkPrinterAddresses(kind);
}
