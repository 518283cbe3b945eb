/*
 * Maps a printer type to a new controller: none for PRINTER_TYPE_NONE, label for label printers,
 * receipt otherwise.
 */
#include "ControllerFactory.h"

#include "LabelController.h"
#include "PosController.h"
#include "PrinterType.h"

std::shared_ptr<CDeviceController> CreateDeviceController(int printerType) {
    switch (printerType) {
        case PRINTER_TYPE_NONE:
            return nullptr;
        case PRINTER_TYPE_LABEL:
            return std::make_shared<CLabelController>();
        default:
            return std::make_shared<CPosController>();
    }
}
