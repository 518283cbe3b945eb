#pragma once
// CPortListingSourceImpl: the port layer's answers to the port listing (PortListing.h): the
// attached USB printers from the USB enumeration, model PIDs from the model table, and the
// network printers one discovery scan finds. The port layer's start-up installs one
// (StartPortLayer, Ports.h).

#include "PortListing.h"

class CPortListingSourceImpl : public CPortListingSource {
public:
    std::vector<_USB_PORT_ENTRY_> EnumerateUsbPrinters() override;
    XStringA GetModelPid(const XStringA& modelName) override;
    XStringAList ScanNetworkPrinters(int kind) override;
};
