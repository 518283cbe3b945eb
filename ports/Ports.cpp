/*
 * Starts the port layer in order: host kind, device port classes, then listing source and
 * port-manager link.
 */
#include "Ports.h"

#include <memory>

#include "DevicePorts.h"
#include "PortListMngLink.h"
#include "PortListing.h"
#include "PortListingSourceImpl.h"

void StartPortLayer(EPortHost host) {
    SetPortHost(host);
    RegisterDevicePorts();
    SetPortListingSource(std::make_unique<CPortListingSourceImpl>());
    SetPortManagerLink(std::make_unique<CPortListMngLink>());
}
