#pragma once
// Printer control as the service and the shell may use it: the controller interface and the
// one factory that makes controllers, the request model and result codes a controller takes,
// the printer types, the port-manager link that printer control reaches ports through, and
// the set-up of label printing.
// Everything else in this folder (the receipt controller, its Kassix binding, label printing)
// is printer control's own.

#include "ControllerFactory.h"
#include "DeviceController.h"
#include "LabelPrinting.h"
#include "PortManagerLink.h"
#include "PrinterType.h"
#include "ResultCode.h"
#include "WebPrintData.h"
