#include "ControllerFactory.h"

#include "PosController.h"
#include "PrinterType.h"

std::shared_ptr<CDeviceController> CreateDeviceController(int printerType) {
    switch (printerType) {
        case PRINTER_TYPE_NONE:
            return nullptr;
        case PRINTER_TYPE_LABEL:
            // Label printers get a CLabelController here once label printing is built; until
            // then their requests end as for a printer without controller.
            return nullptr;
        default:
            return std::make_shared<CPosController>();
    }
}
