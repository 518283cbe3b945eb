#pragma once
// Printer control as the service and the shell may use it: the controller interface and the
// one factory that makes controllers, the request model and result codes a controller takes,
// the printer types, and the set-up of label printing.
// Everything else in this folder and label/ (the receipt controller, its Kassix binding, label
// printing) is printer control's own. Printer control reaches ports through the port layer's
// link (ports/Ports.h).

#include "ControllerFactory.h"
#include "DeviceController.h"
#include "LabelPrinting.h"
#include "PrinterType.h"
#include "ResultCode.h"
#include "WebPrintData.h"
