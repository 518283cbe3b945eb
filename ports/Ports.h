#pragma once
// The port layer as other folders may use it: its start-up, the link printer control reaches
// the port manager through, the model table and the add/edit dialog's customer table, and
// which /dev node a USB port name stands for.
// Everything else in this folder (the port classes, their device pieces, the manager, the USB
// enumeration and discovery) is the port layer's own; qn4port's C interface is in export/.

#include "PortHost.h"
#include "PortManagerLink.h"
#include "XString.h"
#include "ZRKCustomerTable.h"
#include "ZRKDeviceTable.h"

// Each deliverable calls this once at start, before the first port is made or listed: it sets
// the host kind, registers the device port classes, and installs the port layer's listing
// source and the link to its port manager.
void StartPortLayer(EPortHost host);

// The /dev node a USB port name stands for (a "USB01:" name, a PID, a model name, a serial or
// a device path, as ResolveUsbDevicePath takes them; the first printer when several match);
// empty when it names no attached printer.
XStringA ResolveUsbDeviceNode(const XStringA& portName);
