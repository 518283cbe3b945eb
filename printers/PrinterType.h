#pragma once

// Printer types (the value of "PrinterType" in a printer's section of quillet.ini).
enum {
    PRINTER_TYPE_NONE = 0,
    PRINTER_TYPE_LABEL = 1,
    PRINTER_TYPE_POS = 2,
    PRINTER_TYPE_MOBILE = 3,
    PRINTER_TYPE_VDOCK = 4,
};
