#pragma once
// The one place that turns a printer type into its printer controller. The request controller
// and the dialogs' test print both make their controllers here, so a printer is driven the same
// way whichever of them reaches it.

#include <functional>
#include <memory>

class CDeviceController;

// Makes the printer controller for a printer type; null when the type has none.
using DeviceControllerFactory = std::function<std::shared_ptr<CDeviceController>(int printerType)>;

// The controller of a listed printer type, not yet set up (the caller calls SetDevice with the
// printer's settings and this type). Label printers (type 1) get a label controller;
// every other listed type, a type written into quillet.ini by hand too, drives a receipt
// printer. Null for 0 (not listed).
std::shared_ptr<CDeviceController> CreateDeviceController(int printerType);
