/*
 * Maps port types to port factories. Bluetooth and COM are registered together to CPortCom, and
 * Wi-Fi and Ethernet together to CPortNet. Each factory ignores its int and name arguments and
 * returns a new port object.
 */
#include "DevicePorts.h"

#include "PortCom.h"
#include "PortFactory.h"
#include "PortListing.h"
#include "PortLpt.h"
#include "PortNet.h"
#include "PortUsb.h"

// Each device kind adds its one registration line (and its header) here.
void RegisterDevicePorts() {
    RegisterPortClass(PORT_TYPE_BLUETOOTH | PORT_TYPE_COM,
                      [](int, const XStringW&) { return std::make_shared<CPortCom>(); });
    RegisterPortClass(PORT_TYPE_LPT, [](int, const XStringW&) { return std::make_shared<CPortLpt>(); });
    RegisterPortClass(PORT_TYPE_USB, [](int, const XStringW&) { return std::make_shared<CPortUsb>(); });
    RegisterPortClass(PORT_TYPE_WIFI | PORT_TYPE_ETHERNET,
                      [](int, const XStringW&) { return std::make_shared<CPortNet>(); });
}
