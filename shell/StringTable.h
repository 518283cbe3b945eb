/*
 * Holds the user-visible texts as a constexpr array of id and text pairs, looked up by a linear
 * search. Ids come in blocks, one per dialog or message group, each with an explicit start, and
 * later members of a block follow by implicit increment, so inserting an enumerator shifts every
 * later id of its block. Several texts are printf-style formats whose %s placeholders the callers
 * fill in order.
 */
#pragma once
// The shell's string table: every caption, label, button, list item and message the user sees.
//
// Ids below 1000 are string resources (103 is the socket start-up message); the rest are named
// by the control or message they belong to. ShellString(id) gives "" for an id not in the table.

#include <cstddef>

// An unnamed enum with int as its underlying type, so the ids convert to int for ShellString
// without casts.
enum : int {
    IDS_SOCKET_INIT_FAILED = 103,

    // Messages of the main dialog.
    IDS_PORT_IN_USE = 200,
    // Implicit increments: this is 201, and the block ends at 205 with
    // IDS_PRINTER_NOT_REMOVED_FROM_FILE.
    IDS_SELECT_PRINTER,
    IDS_UNKNOWN_PRINTER_TYPE,
    IDS_CANNOT_CONNECT,
    IDS_CANNOT_START_SERVER,
    IDS_PRINTER_NOT_REMOVED_FROM_FILE,

    // Messages of the add/edit dialog.
    IDS_NO_PRINTERS_CONNECTED = 220,
    // This block runs 220 to 226; the settings messages start at 240.
    IDS_SELECT_PRINTER_TYPE,
    IDS_ENTER_LOGICAL_NAME,
    IDS_ENTER_DEVICE_NAME,
    IDS_LOGICAL_NAME_REFUSED,
    IDS_DEVICE_NAME_REFUSED,
    IDS_PRINTER_NOT_SAVED,

    // Messages of the settings dialog.
    IDS_CHANGE_LISTEN_PORT = 240,
    IDS_ENTER_INTEGER,
    IDS_ENTER_PORT_RANGE,
    IDS_SETTINGS_NOT_SAVED,

    // Main dialog.
    IDS_APP_TITLE = 300,      // "Quillet"
    // Two %s placeholders, filled by the caller in order.
    IDS_TITLE_WITH_VERSION,   // "%s (Version %s)"
    IDS_NOTICE_VERSION_READ,  // "QN4"
    IDS_NOTICE_DEFAULT,       // resource text of the notice line
    IDS_BTN_ADD_PRINTER,
    IDS_BTN_REMOVE_PRINTER,
    IDS_BTN_PRINTER_SETTING,
    IDS_BTN_TEST_PRINT,
    IDS_BTN_QUILLET_SETTING,
    IDS_BTN_CLOSE,
    IDS_BTN_CANCEL,
    IDS_COL_CATEGORY,
    IDS_COL_PRINTER_NAME,
    IDS_COL_LOGICAL_NAME,
    IDS_TRAY_TIP,
    IDS_MENU_SHOW_WINDOW,
    IDS_MENU_HIDE_WINDOW,
    IDS_MENU_EXIT,

    // Add/edit dialog.
    IDS_DLG_PRINTER_SETTING = 340,  // caption in edit mode
    IDS_DLG_ADD_PRINTER,            // caption in add mode
    IDS_LBL_PRINTER_TYPE,
    IDS_LBL_LOGICAL_NAME,
    IDS_LBL_DEVICE_NAME,
    IDS_CHK_CHECK_STATUS,
    IDS_GRP_INTERFACE_TYPE,
    IDS_RAD_USB,
    IDS_RAD_SERIAL,
    IDS_RAD_NETWORK,
    IDS_RAD_BLUETOOTH,
    IDS_RAD_LPT,
    IDS_GRP_COMMUNICATION,
    IDS_LBL_PORT,
    IDS_LBL_IP,
    IDS_BTN_SEARCH,
    IDS_LBL_BAUDRATE,
    IDS_LBL_TCP_PORT,
    IDS_LBL_DATABITS,
    IDS_LBL_PARITY,
    IDS_LBL_STOPBITS,
    IDS_LBL_FLOW_CONTROL,
    IDS_BTN_SAVE,
    IDS_TYPE_UNKNOWN,  // "Unknown type"
    IDS_TYPE_POS,      // "POSPrinter"

    // Settings dialog.
    IDS_DLG_QUILLET_SETTING = 380,
    IDS_CHK_SHOW_WINDOW,
    IDS_LBL_LISTENING_PORT,
    IDS_CHK_CHECK_DUPLICATED,
    IDS_CHK_LOG,
    IDS_CHK_THROUGH_PASS,
    IDS_LBL_IP_ADDRESS,
    IDS_LBL_PASS_PORT,

    // Message window.
    IDS_MSG_DEFAULT_TEXT = 400,  // resource text of the message control
    IDS_BTN_OK,
    // Two %s placeholders, filled in order.
    IDS_CAPTION_JOIN,  // "%s - %s"
};

// A plain aggregate, so the table below can be constexpr; text points to string literals, which
// last for the whole run.
struct _SHELL_STRING_ {
    int id;
    const char* text;
};

// inline constexpr gives one array shared by every translation unit. Order does not matter to the
// lookup, which scans the whole array, but a duplicated id would always return its first entry.
inline constexpr _SHELL_STRING_ kShellStrings[] = {
    {IDS_SOCKET_INIT_FAILED, "Windows 소켓을 초기화하지 못했습니다."},

    {IDS_PORT_IN_USE, "Another application(%s) is already using the listening port.\n\nQuillet will exit."},
    {IDS_SELECT_PRINTER, "Select a printer in list"},
    {IDS_UNKNOWN_PRINTER_TYPE, "Unknown printer type."},
    {IDS_CANNOT_CONNECT, "Cannot connect to printer."},
    {IDS_CANNOT_START_SERVER, "Cannot start Web server"},
    {IDS_PRINTER_NOT_REMOVED_FROM_FILE,
     "The printer was removed, but quillet.ini could not be written: it will be listed again "
     "at the next start."},

    {IDS_NO_PRINTERS_CONNECTED, "No printers connected"},
    {IDS_SELECT_PRINTER_TYPE, "Select printer type."},
    {IDS_ENTER_LOGICAL_NAME, "Enter a Logical name."},
    {IDS_ENTER_DEVICE_NAME, "Enter a Device name."},
    {IDS_LOGICAL_NAME_REFUSED,
     "This Logical name cannot be used.\n\nA Logical name must not be \"Quillet\" or "
     "\"Devices\", must not begin or end with a blank, and must not hold control characters "
     "or any of / ? # % | [ ] ="},
    {IDS_DEVICE_NAME_REFUSED, "A Device name must not hold control characters."},
    {IDS_PRINTER_NOT_SAVED,
     "The printer could not be written to quillet.ini: it is used until Quillet exits and is "
     "lost then."},

    {IDS_CHANGE_LISTEN_PORT, "Change the listening port number with another one."},
    {IDS_ENTER_INTEGER, "Please enter an integer."},
    {IDS_ENTER_PORT_RANGE, "Please enter an integer between 1 and 65535."},
    {IDS_SETTINGS_NOT_SAVED,
     "The settings could not be written to quillet.ini: they are used until Quillet exits and "
     "are lost then."},

    {IDS_APP_TITLE, "Quillet"},
    {IDS_TITLE_WITH_VERSION, "%s (Version %s)"},
    {IDS_NOTICE_VERSION_READ, "QN4"},
    {IDS_NOTICE_DEFAULT, "Quillet print service"},
    {IDS_BTN_ADD_PRINTER, "Add Printer"},
    {IDS_BTN_REMOVE_PRINTER, "Remove Printer"},
    {IDS_BTN_PRINTER_SETTING, "Printer setting"},
    {IDS_BTN_TEST_PRINT, "Test Print"},
    {IDS_BTN_QUILLET_SETTING, "Quillet\nsetting"},
    {IDS_BTN_CLOSE, "Close"},
    {IDS_BTN_CANCEL, "취소"},
    {IDS_COL_CATEGORY, "Category"},
    {IDS_COL_PRINTER_NAME, "Printer Name"},
    {IDS_COL_LOGICAL_NAME, "Logical Name"},
    {IDS_TRAY_TIP, "QN4 Quillet"},
    {IDS_MENU_SHOW_WINDOW, "Show Window"},
    {IDS_MENU_HIDE_WINDOW, "Hide Window"},
    {IDS_MENU_EXIT, "Exit"},

    {IDS_DLG_PRINTER_SETTING, "Printer setting"},
    {IDS_DLG_ADD_PRINTER, "Add Printer"},
    {IDS_LBL_PRINTER_TYPE, "Printer Type :"},
    {IDS_LBL_LOGICAL_NAME, "Logical name :"},
    {IDS_LBL_DEVICE_NAME, "Device name :"},
    {IDS_CHK_CHECK_STATUS, "Check status"},
    {IDS_GRP_INTERFACE_TYPE, "Interface type"},
    {IDS_RAD_USB, "USB"},
    {IDS_RAD_SERIAL, "Serial"},
    {IDS_RAD_NETWORK, "Network"},
    {IDS_RAD_BLUETOOTH, "Bluetooth"},
    {IDS_RAD_LPT, "LPT"},
    {IDS_GRP_COMMUNICATION, "Communication setting"},
    {IDS_LBL_PORT, "Port :"},
    {IDS_LBL_IP, "IP :"},
    {IDS_BTN_SEARCH, "Search"},
    {IDS_LBL_BAUDRATE, "BaudRate :"},
    {IDS_LBL_TCP_PORT, "TCP port :"},
    {IDS_LBL_DATABITS, "Databits :"},
    {IDS_LBL_PARITY, "Parity :"},
    {IDS_LBL_STOPBITS, "Stopbit(s) :"},
    {IDS_LBL_FLOW_CONTROL, "Flow Control :"},
    {IDS_BTN_SAVE, "Save"},
    {IDS_TYPE_UNKNOWN, "Unknown type"},
    {IDS_TYPE_POS, "POSPrinter"},

    {IDS_DLG_QUILLET_SETTING, "Quillet setting"},
    {IDS_CHK_SHOW_WINDOW, "Show window at start program"},
    {IDS_LBL_LISTENING_PORT, "Listening port"},
    {IDS_CHK_CHECK_DUPLICATED, "Check duplicated request"},
    {IDS_CHK_LOG, "Log"},
    {IDS_CHK_THROUGH_PASS, "Enable ThroughPass Mode "},
    {IDS_LBL_IP_ADDRESS, "IP Address"},
    {IDS_LBL_PASS_PORT, "port"},

    {IDS_MSG_DEFAULT_TEXT, "Message text\nmulti"},
    {IDS_BTN_OK, "Ok"},
    {IDS_CAPTION_JOIN, "%s - %s"},
};

// With a constant id this can be evaluated at compile time. An id missing from the table, such as
// 318, gives an empty literal rather than nullptr, so a caller can pass the result straight to
// ToQ.
constexpr const char* ShellString(int id) {
    for (const auto& entry : kShellStrings) {
        if (entry.id == id) return entry.text;
    }
    return "";
}

// Item lists of the add/edit dialog's drop-down lists, in their order.
inline constexpr const char* kBaudRateItems[] = {"9600", "19200", "38400", "57600", "115200"};
// A dialog's selected index is the position in its array: kParityItems index 2 is "EVEN",
// kStopBitsItems index 1 is "1.5".
inline constexpr const char* kDataBitsItems[] = {"5", "6", "7", "8"};
inline constexpr const char* kParityItems[] = {"NONE", "ODD", "EVEN"};
inline constexpr const char* kStopBitsItems[] = {"1", "1.5", "2"};
inline constexpr const char* kFlowControlItems[] = {"DTR/DSR", "Xon/Xoff", "None"};
