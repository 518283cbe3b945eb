/*
 * Turns web print requests into Kassix library calls for every non-label printer, and opens and
 * closes the Kassix service those calls go through. ProcessQuilletRequest walks a request's
 * functions and passes each to CallOldAPI or CallNewAPI. These look the name up in kOldFunctions
 * or kNewFunctions, check the parameter count and run the row's handler. Handlers read parameters
 * through OldParams or NewParams and reach Kassix through RUN_KASSIX or the binding's own print
 * helpers. Connect selects the interface from the port settings, sets the command mode and opens
 * the service; Disconnect and the destructor close it. TestPrint prints a fixed sample receipt,
 * and ResolveImageFile maps image names in requests to files on disk.
 */
#include "PosController.h"

#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "Base64.h"
#include "PortListing.h"
#include "Ports.h"
#include "PrinterType.h"
#include "ResultCode.h"
#include "TextUtils.h"
#include "TraceManager.h"
#include "WebPrintData.h"
#include "WinHelper.h"

namespace {

// Kassix opens a USB printer by its /dev node; the printer list names it as the dialog saved
// it (a model name, "USB01:", a PID, a serial or a device path), which the port layer's USB
// enumeration resolves. A name it cannot resolve goes to Kassix as it is.
XStringA KassixPortString(int portType, const XStringA& portString) {
    // A non-USB port and a name that already starts with '/' (a device path) need no lookup and
    // pass through unchanged.
    if (portType != PORT_TYPE_USB || portString.StartsWith("/")) return portString;
    const XStringA node = ResolveUsbDeviceNode(portString);
    if (node.IsEmpty()) {
        TRACE_APP(TRACE_LEVEL_NORMAL, "no attached USB printer for %s", portString.c_str());
        return portString;
    }
    TRACE_APP(TRACE_LEVEL_NORMAL, "USB printer %s is %s", portString.c_str(), node.c_str());
    return node;
}

// The result of one Kassix call whose value the function's result rests on.
int Evaluate(int32_t result, const XStringA& functionName) {
    // Kassix reports success as 0; any other value, negative ones included, becomes RESULT_ERROR
    // after it is traced with the function's name.
    if (result == 0) return RESULT_SUCCESS;
    TRACE_ERR("error result(%d) in %s", static_cast<int>(result), functionName.GetString());
    return RESULT_ERROR;
}

// Member is a pointer to one of CPosSdkApi's function-pointer fields. When Invoke returns false
// (the entry cannot be called), no result exists, so RESULT_ERROR comes back without tracing a
// Kassix code. Otherwise the int32_t Kassix wrote into result is judged by Evaluate.
template <auto Member, class... A>
int RunKassix(CPosSdkApi& api, const char* entryName, const XStringA& functionName, A... args) {
    int32_t result = 0;
    if (!api.Invoke<Member>(entryName, result, args...)) return RESULT_ERROR;
    return Evaluate(result, functionName);
}

// Calls Kassix entry point `entry` of `api` with the handle in front; yields the function's
// result (2, or 3 for a Kassix error or a missing entry point).
#define RUN_KASSIX(entry, ...) RunKassix<&CPosSdkApi::m_##entry>(api, #entry, name __VA_OPT__(, ) __VA_ARGS__)

// Requests and the sample receipt are taken in the ANSI code page unless a caller names another
// one; the old printText passes its own.
bool ToWide(const XStringA& text, XStringW& wide, int codePage = CODE_PAGE_ANSI) {
    return CodePageToWide(codePage, text, wide);
}

// Reads the parameters of an old-interface function. The old interface never refuses a
// value: an int that is no number is 0 (an empty one -1), a bool that is none is false.
class OldParams {
public:
    // Holds a reference only, so the function data must outlive these parameters; each handler
    // uses them within its own call.
    explicit OldParams(const CWebPrintFuncData& function) : m_function(function) {}

    int Int(int index) const {
        int value = 0;
        // Whatever GetParamInt left in value on failure is replaced, so an unreadable int always
        // reaches Kassix as 0.
        if (!m_function.GetParamInt(index, value)) value = 0;
        return value;
    }
    int Bool(int index) const {
        bool value = false;
        if (!m_function.GetParamBool(index, value)) value = false;
        return value ? 1 : 0;
    }
    XStringA Text(int index) const {
        XStringA value;
        // The return value is ignored: an unreadable string is passed on as whatever
        // GetParamString left behind, usually empty.
        m_function.GetParamString(index, value);
        return value;
    }
    // The text in UTF-16; false only when the code page cannot convert it.
    bool Wide(int index, XStringW& wide, int codePage = CODE_PAGE_ANSI) const {
        return ToWide(Text(index), wide, codePage);
    }

private:
    const CWebPrintFuncData& m_function;
};

// Reads and checks the parameters of a new-interface function. The first unreadable or
// out-of-range value clears ok; the function then fails without a Kassix call.
class NewParams {
public:
    // As with OldParams, only a reference is kept, and ok is checked by each handler once after
    // all of its reads.
    explicit NewParams(const CWebPrintFuncData& function) : m_function(function) {}

    bool ok = true;

    // Any int. An empty parameter reads as -1.
    int Int(int index) {
        int value = 0;
        // The value is still returned after a failed read, so later reads go on, but ok stays
        // false and the handler stops before calling Kassix.
        if (!m_function.GetParamInt(index, value)) ok = false;
        return value;
    }
    // An int in [low, high], compared as unsigned so that a negative value never passes.
    int Range(int index, unsigned low, unsigned high) {
        int value = Int(index);
        // Casting to unsigned turns a negative value into a huge one. For example, -1 becomes
        // 4294967295, which exceeds any high bound, so a single comparison rejects it.
        unsigned u = static_cast<unsigned>(value);
        if (u < low || u > high) ok = false;
        return value;
    }
    int OneOf(int index, std::initializer_list<int> allowed) {
        int value = Int(index);
        // Only values in the list pass. For example, openDrawer's {0, 1, 2, 5} rejects 3 even
        // though it lies inside the range 0..5.
        if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) ok = false;
        return value;
    }
    int Bool(int index) {
        bool value = false;
        if (!m_function.GetParamBool(index, value)) ok = false;
        return value ? 1 : 0;
    }
    XStringA Text(int index) {
        XStringA value;
        if (!m_function.GetParamString(index, value)) ok = false;
        return value;
    }
    XStringW Wide(int index) {
        XStringW wide;
        XStringA text = Text(index);
        // Conversion runs only while ok still holds. A failed conversion also clears ok, so the
        // empty wide string returned here never reaches Kassix.
        if (ok && !ToWide(text, wide)) ok = false;
        return wide;
    }

private:
    const CWebPrintFuncData& m_function;
};

// Both tables give an exact count, and a mismatch fails the function as a JSON error before any
// parameter is read. The old table skips this check for a count of -1.
bool CountMatches(const CWebPrintFuncData& function, int expected) {
    int given = function.GetParamCount();
    if (given == expected) return true;
    TRACE_ERR("mismatch parameters count : %d/%d", given, expected);
    return false;
}

// An image file of a request for Kassix; false (traced) when it cannot be printed.
bool ImageFileArgument(const XStringA& fileName, XStringW& path) {
    if (CPosController::ResolveImageFile(fileName, path)) return true;
    TRACE_ERR("no printable image file: %s", fileName.GetString());
    return false;
}

// The printer's status is not a request's business: only the call must exist.
int CheckPrinterStatus(CPosSdkApi& api) {
    int32_t ignored = 0;
    return api.Invoke<&CPosSdkApi::m_checkPrinterStatus>("checkPrinterStatus", ignored) ? RESULT_SUCCESS
                                                                                        : RESULT_ERROR;
}

// Stands in when data is empty, so Kassix always receives a non-null pointer, with a count of 0.
const uint8_t kNoBytes[1] = {0};

// The pointer points into text's own buffer and is valid only while that string lives and is not
// changed. Each handler keeps the string alive until its Kassix call returns.
const uint8_t* BytesOf(const XStringA& text) { return reinterpret_cast<const uint8_t*>(text.GetString()); }

// One row of the new interface: the function name, the exact parameter count and the handler. A
// handler receives the parameters, the binding and the function name used for tracing.
struct _NEW_FUNCTION_ {
    const char* name;
    int count;
    int (*run)(NewParams& p, CPosSdkApi& api, const XStringA& name);
};

// Same as _NEW_FUNCTION_, except that the handler also gets the raw function data, which the
// direct-print row needs for its raw bytes.
struct _OLD_FUNCTION_ {
    const char* name;
    int count;  // -1: any count
    int (*run)(const CWebPrintFuncData& f, const OldParams& p, CPosSdkApi& api, const XStringA& name);
};

// Codes of the web-facing symbology indexes of print1DBarcode (105 is no symbology).
constexpr int kBarcodeCodes[] = {101, 102, 103, 104, 108, 106, 107, 109, 110};
// Linear part of printCompositeBarcode.
constexpr int kCompositeCodes[] = {140, 139, 137, 138, 131, 135, 134, 133, 136, 132, 143};

// The name is matched exactly, and the first matching row wins. RUN_KASSIX expands to use the
// handler's own parameters api and name, so a handler that calls it must keep those parameter
// names. The handlers that leave name unnamed call Evaluate on a binding helper instead.
const _NEW_FUNCTION_ kNewFunctions[] = {
    {"checkPrinterStatus", 0,
     [](NewParams&, CPosSdkApi& api, const XStringA&) { return CheckPrinterStatus(api); }},
    {"directPrintText", 1,
     [](NewParams& p, CPosSdkApi& api, const XStringA& name) {
         XStringA text = p.Text(0);
         if (!p.ok) return int(RESULT_ERROR);
         // Sends the string's bytes unchanged, without conversion and without a terminating zero,
         // since the count is the byte length.
         return RUN_KASSIX(directIO, BytesOf(text), int32_t(text.GetLength()));
     }},
    {"directPrintHex", 1,
     [](NewParams& p, CPosSdkApi& api, const XStringA& name) {
         XStringA hex = p.Text(0);
         if (!p.ok) return int(RESULT_ERROR);
         // Spaces are removed before validation, so "1B 40" and "1B40" send the same two bytes.
         // Any other non-hex character fails the function without a Kassix call.
         hex.Replace(" ", "");
         if (!IsHexText(hex)) return int(RESULT_ERROR);
         unsigned char* bytes = nullptr;
         int count = HexTextToBytes(hex, &bytes);
         int result =
             RUN_KASSIX(directIO, static_cast<const uint8_t*>(bytes ? bytes : kNoBytes), int32_t(count));
         // The buffer from HexTextToBytes is released only after Kassix has used it.
         FreeString(count, &bytes);
         return result;
     }},
    {"cutPaper", 0,
     [](NewParams&, CPosSdkApi& api, const XStringA& name) { return RUN_KASSIX(cutPaper, 1); }},
    {"setInternationalCharset", 1,
     [](NewParams& p, CPosSdkApi& api, const XStringA& name) {
         int country = p.Int(0);
         if (!p.ok) return int(RESULT_ERROR);
         return RUN_KASSIX(setInternationalCharacterset, country);
     }},
    {"setCharacterset", 1,
     [](NewParams& p, CPosSdkApi& api, const XStringA& name) {
         // Only the listed character-set numbers are accepted; any other value fails before Kassix
         // is called.
         int set = p.OneOf(0, {1,   27,   32,   34,   35,   39,   42,   48,   49,   50,  437, 737,
                               775, 850,  852,  855,  857,  858,  860,  862,  863,  864, 865, 866,
                               928, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258});
         if (!p.ok) return int(RESULT_ERROR);
         return RUN_KASSIX(setCharacterset, set);
     }},
    {"printText", 8,
     [](NewParams& p, CPosSdkApi& api, const XStringA& name) {
         XStringW text = p.Wide(0);
         int width = p.Range(1, 0, 7);
         int height = p.Range(2, 0, 7);
         int emphasis = p.Bool(3);
         int underline = p.Bool(4);
         int reverse = p.Bool(5);
         int alignment = p.Range(6, 0, 2);
         int font = p.Range(7, 0, 2);
         if (!p.ok) return int(RESULT_ERROR);
         // Width and height share one number: width times 16 plus height. For example, width 2 and
         // height 1 give 33. The range checks of 0..7 keep each part within its own four bits.
         _TEXT_ATTRIBUTE_ attribute = {alignment, width * 16 + height, emphasis, underline, reverse, font, 0};
         return RUN_KASSIX(printText, text.GetString(), static_cast<const _TEXT_ATTRIBUTE_*>(&attribute));
     }},
    {"print1DBarcode", 6,
     [](NewParams& p, CPosSdkApi& api, const XStringA&) {
         XStringW data = p.Wide(0);
         int symbology = p.Range(1, 0, 8);
         int width = p.Range(2, 2, 6);
         int height = p.Range(3, 0, 254);
         int textPosition = p.Range(4, 0, 2);
         int alignment = p.Range(5, 0, 2);
         if (!p.ok) return int(RESULT_ERROR);
         // The web index selects a code from kBarcodeCodes. For example, index 5 selects 106.
         // Range 0..8 matches the table's nine entries, so the two must change together.
         return Evaluate(api.Print1DBarcode(data.GetString(), kBarcodeCodes[symbology], height, width,
                                            alignment, textPosition),
                         "print1DBarcode");
     }},
    {"printPDF417", 8,
     [](NewParams& p, CPosSdkApi& api, const XStringA&) {
         XStringW data = p.Wide(0);
         int truncated = p.Range(1, 0, 1);
         int alignment = p.Range(2, 0, 2);
         int columns = p.Range(3, 0, 30);
         int rows = p.Range(4, 3, 90);
         int rowHeight = p.Range(5, 0, 3);
         int moduleWidth = p.Range(6, 2, 8);
         int level = p.Range(7, 0, 8);
         if (!p.ok) return int(RESULT_ERROR);
         // The truncated flag selects between two fixed codes, and the level 0..8 is sent as the
         // digit character. For example, level 3 is sent as '3'.
         return Evaluate(api.PrintPDF417(data.GetString(), truncated ? 202 : 201, alignment, columns, rows,
                                         rowHeight, moduleWidth, '0' + level),
                         "printPDF417");
     }},
    {"printQRCode", 5,
     [](NewParams& p, CPosSdkApi& api, const XStringA& name) {
         XStringW data = p.Wide(0);
         int model2 = p.Range(1, 0, 1);
         int alignment = p.Range(2, 0, 2);
         int moduleSize = p.Range(3, 0, 6);
         int level = p.Range(4, 0, 3);
         if (!p.ok) return int(RESULT_ERROR);
         // The model flag selects one of two fixed codes, and the level 0..3 is sent as the digit
         // character '0'..'3', as in printPDF417.
         return RUN_KASSIX(printQRCode, data.GetString(), model2 ? 205 : 204, alignment, moduleSize,
                           '0' + level);
     }},
    {"printGS1Databar", 4,
     [](NewParams& p, CPosSdkApi& api, const XStringA& name) {
         XStringW data = p.Wide(0);
         int expanded = p.Range(1, 0, 1);
         int alignment = p.Range(2, 0, 2);
         int moduleWidth = p.Range(3, 1, 8);
         if (!p.ok) return int(RESULT_ERROR);
         // The expanded flag selects one of two fixed symbology codes, and the module width is
         // limited to 1..8.
         return RUN_KASSIX(printGS1Databar, data.GetString(), expanded ? 133 : 134, alignment, moduleWidth);
     }},
    {"printDataMatrix", 3,
     [](NewParams& p, CPosSdkApi& api, const XStringA& name) {
         XStringW data = p.Wide(0);
         int alignment = p.Range(1, 0, 2);
         int moduleSize = p.Range(2, 2, 3);
         if (!p.ok) return int(RESULT_ERROR);
         return RUN_KASSIX(printDataMatrix, data.GetString(), alignment, moduleSize);
     }},
    {"printCompositeBarcode", 6,
     [](NewParams& p, CPosSdkApi& api, const XStringA& name) {
         XStringW data = p.Wide(0);
         XStringW composite = p.Wide(1);
         int symbology = p.Range(2, 0, 10);
         int ccc = p.Range(3, 0, 1);
         int alignment = p.Range(4, 0, 2);
         int moduleWidth = p.Range(5, 1, 8);
         if (!p.ok) return int(RESULT_ERROR);
         // The index 0..10 selects one of kCompositeCodes' eleven entries, and the ccc flag
         // selects one of two fixed codes.
         return RUN_KASSIX(printCompositeBarcode, data.GetString(), kCompositeCodes[symbology],
                           composite.GetString(), ccc ? 142 : 141, alignment, moduleWidth);
     }},
    {"printBitmap", 4,
     [](NewParams& p, CPosSdkApi& api, const XStringA& name) {
         XStringA image = p.Text(0);
         // The width is not range-checked, so any int is passed on to Kassix.
         int width = p.Int(1);
         int alignment = p.Range(2, 0, 2);
         int dither = p.Bool(3);
         if (!p.ok) return int(RESULT_ERROR);
         // A data URL ("data:image/png;base64,...") carries its base64 after the first comma.
         int comma = image.FindChar(',');
         // Without a comma, the whole string is taken as base64. For example,
         // "data:image/png;base64,iVBO" yields "iVBO".
         XStringA base64 = comma >= 0 ? image.Mid(comma + 1, image.GetLength()) : image;
         unsigned char* bytes = nullptr;
         int count = Base64Decode(base64, &bytes);
         // Empty or undecodable data fails before Kassix is called.
         if (count <= 0 || bytes == nullptr) {
             TRACE_ERR("no image data in %s", name.GetString());
             return int(RESULT_ERROR);
         }
         int result = RUN_KASSIX(printBitmap, int32_t(count), static_cast<const uint8_t*>(bytes), width,
                                 alignment, 0, dither, 0);
         // The decoded buffer is freed only after the Kassix call, whatever its result.
         FreeString(count, &bytes);
         return result;
     }},
    {"printBitmapFile", 4,
     [](NewParams& p, CPosSdkApi& api, const XStringA&) {
         XStringA fileName = p.Text(0);
         int width = p.Int(1);
         int alignment = p.Range(2, 0, 2);
         int dither = p.Bool(3);
         if (!p.ok) return int(RESULT_ERROR);
         XStringW path;
         // The file must resolve through ResolveImageFile, and the fixed 100 and 0 are passed as
         // they stand.
         if (!ImageFileArgument(fileName, path)) return int(RESULT_ERROR);
         return Evaluate(api.PrintBitmapFile(path.GetString(), width, alignment, 100, dither, 0),
                         "printBitmapFile");
     }},
    {"pagemodeBegin", 0,
     [](NewParams&, CPosSdkApi& api, const XStringA& name) { return RUN_KASSIX(setPagemode, 1); }},
    {"pagemodeEnd", 0,
     [](NewParams&, CPosSdkApi& api, const XStringA& name) { return RUN_KASSIX(setPagemode, 0); }},
    {"pagemodePrintArea", 2,
     [](NewParams& p, CPosSdkApi& api, const XStringA& name) {
         int width = p.Int(0);
         int height = p.Int(1);
         if (!p.ok) return int(RESULT_ERROR);
         // The print area always starts at the origin, and only the width and height come from the
         // request.
         return RUN_KASSIX(setPagemodePrintArea, 0, 0, width, height);
     }},
    {"pagemodePrintPosition", 2,
     [](NewParams& p, CPosSdkApi& api, const XStringA& name) {
         int x = p.Int(0);
         int y = p.Int(1);
         if (!p.ok) return int(RESULT_ERROR);
         return RUN_KASSIX(setPagemodePosition, x, y);
     }},
    {"pagemodePrintDirection", 1,
     [](NewParams& p, CPosSdkApi& api, const XStringA& name) {
         int direction = p.Range(0, 0, 4);
         if (!p.ok) return int(RESULT_ERROR);
         return RUN_KASSIX(setPagemodeDirection, direction);
     }},
    {"openDrawer", 1,
     [](NewParams& p, CPosSdkApi& api, const XStringA& name) {
         int pin = p.OneOf(0, {0, 1, 2, 5});
         if (!p.ok) return int(RESULT_ERROR);
         return RUN_KASSIX(openDrawer, pin);
     }},
};

// The old interface passes values on unchecked, and Kassix's own result decides the outcome. A
// count of -1 lets the direct-print row take its parameters in any number.
const _OLD_FUNCTION_ kOldFunctions[] = {
    {DIRECT_PRINT_DATA_FUNCTION, -1,
     [](const CWebPrintFuncData& f, const OldParams& p, CPosSdkApi& api, const XStringA& name) {
         XStringA text = p.Text(0);
         int length = p.Int(1);
         const uint8_t* bytes = BytesOf(text);
         size_t available = static_cast<size_t>(text.GetLength());
         // Raw data carried by the request takes the place of the text parameter. An empty raw
         // block still gives a non-null pointer.
         if (f.HasRawData()) {
             bytes = f.GetRawDataSize() > 0 ? f.GetRawData() : kNoBytes;
             available = f.GetRawDataSize();
         }
         // The length comes from the page: never hand Kassix more bytes than the request
         // really carries.
         int32_t count =
             static_cast<int32_t>(std::min<int64_t>(std::max(length, 0), static_cast<int64_t>(available)));
         if (count != length)
             TRACE_ERR("length %d taken as %d: the request carries %d bytes", length, static_cast<int>(count),
                       static_cast<int>(available));
         return RUN_KASSIX(directIO, bytes, count);
     }},
    {"printText", 8,
     [](const CWebPrintFuncData&, const OldParams& p, CPosSdkApi& api, const XStringA& name) {
         // The attribute is filled first because the text conversion below uses the code page it
         // carries.
         _TEXT_ATTRIBUTE_ attribute = {p.Int(1),  p.Int(2), p.Bool(3), p.Bool(4),
                                       p.Bool(5), p.Int(6), p.Int(7)};
         XStringW text;
         if (!p.Wide(0, text, attribute.codePage)) {
             TRACE_ERR("code page %d cannot convert the text of %s", static_cast<int>(attribute.codePage),
                       name.GetString());
             return int(RESULT_ERROR);
         }
         return RUN_KASSIX(printText, text.GetString(), static_cast<const _TEXT_ATTRIBUTE_*>(&attribute));
     }},
    {"setTextEncoding", 1,
     [](const CWebPrintFuncData&, const OldParams& p, CPosSdkApi& api, const XStringA& name) {
         return RUN_KASSIX(setTextEncoding, p.Int(0));
     }},
    {"setCharacterset", 1,
     [](const CWebPrintFuncData&, const OldParams& p, CPosSdkApi& api, const XStringA& name) {
         return RUN_KASSIX(setCharacterset, p.Int(0));
     }},
    {"setInternationalCharacterset", 1,
     [](const CWebPrintFuncData&, const OldParams& p, CPosSdkApi& api, const XStringA& name) {
         return RUN_KASSIX(setInternationalCharacterset, p.Int(0));
     }},
    {"cutPaper", 1,
     [](const CWebPrintFuncData&, const OldParams& p, CPosSdkApi& api, const XStringA& name) {
         return RUN_KASSIX(cutPaper, p.Int(0));
     }},
    {"setPagemode", 1,
     [](const CWebPrintFuncData&, const OldParams& p, CPosSdkApi& api, const XStringA& name) {
         return RUN_KASSIX(setPagemode, p.Int(0));
     }},
    {"setPagemodePrintArea", 4,
     [](const CWebPrintFuncData&, const OldParams& p, CPosSdkApi& api, const XStringA& name) {
         return RUN_KASSIX(setPagemodePrintArea, p.Int(0), p.Int(1), p.Int(2), p.Int(3));
     }},
    {"setPagemodeDirection", 1,
     [](const CWebPrintFuncData&, const OldParams& p, CPosSdkApi& api, const XStringA& name) {
         return RUN_KASSIX(setPagemodeDirection, p.Int(0));
     }},
    {"setPagemodePosition", 2,
     [](const CWebPrintFuncData&, const OldParams& p, CPosSdkApi& api, const XStringA& name) {
         return RUN_KASSIX(setPagemodePosition, p.Int(0), p.Int(1));
     }},
    {"printBitmapFile", 6,
     [](const CWebPrintFuncData&, const OldParams& p, CPosSdkApi& api, const XStringA&) {
         XStringW path;
         if (!ImageFileArgument(p.Text(0), path)) return int(RESULT_ERROR);
         return Evaluate(
             api.PrintBitmapFile(path.GetString(), p.Int(1), p.Int(2), p.Int(3), p.Bool(4), p.Bool(5)),
             "printBitmapFile");
     }},
    {"print1DBarcode", 6,
     [](const CWebPrintFuncData&, const OldParams& p, CPosSdkApi& api, const XStringA&) {
         XStringW data;
         // A text that the ANSI code page cannot convert fails before Kassix is called; the same
         // holds in the barcode rows below.
         if (!p.Wide(0, data)) return int(RESULT_ERROR);
         return Evaluate(
             api.Print1DBarcode(data.GetString(), p.Int(1), p.Int(2), p.Int(3), p.Int(4), p.Int(5)),
             "print1DBarcode");
     }},
    {"printQRCode", 5,
     [](const CWebPrintFuncData&, const OldParams& p, CPosSdkApi& api, const XStringA& name) {
         XStringW data;
         if (!p.Wide(0, data)) return int(RESULT_ERROR);
         return RUN_KASSIX(printQRCode, data.GetString(), p.Int(1), p.Int(2), p.Int(3), p.Int(4));
     }},
    {"printPDF417", 8,
     [](const CWebPrintFuncData&, const OldParams& p, CPosSdkApi& api, const XStringA&) {
         XStringW data;
         if (!p.Wide(0, data)) return int(RESULT_ERROR);
         return Evaluate(api.PrintPDF417(data.GetString(), p.Int(1), p.Int(2), p.Int(3), p.Int(4), p.Int(5),
                                         p.Int(6), p.Int(7)),
                         "printPDF417");
     }},
    {"printGS1Databar", 4,
     [](const CWebPrintFuncData&, const OldParams& p, CPosSdkApi& api, const XStringA& name) {
         XStringW data;
         if (!p.Wide(0, data)) return int(RESULT_ERROR);
         return RUN_KASSIX(printGS1Databar, data.GetString(), p.Int(1), p.Int(2), p.Int(3));
     }},
    {"printCompositeBarcode", 4,
     [](const CWebPrintFuncData&, const OldParams& p, CPosSdkApi&, const XStringA& name) {
         // Kassix's composite call wants a second (composite) text that this form never had;
         // the old form is accepted and prints nothing.
         TRACE_APP(TRACE_LEVEL_DETAIL, "%s(%s,%d,%d,%d) prints nothing", name.GetString(),
                   p.Text(0).GetString(), p.Int(1), p.Int(2), p.Int(3));
         return int(RESULT_SUCCESS);
     }},
    {"printDataMatrix", 3,
     [](const CWebPrintFuncData&, const OldParams& p, CPosSdkApi& api, const XStringA& name) {
         XStringW data;
         if (!p.Wide(0, data)) return int(RESULT_ERROR);
         return RUN_KASSIX(printDataMatrix, data.GetString(), p.Int(1), p.Int(2));
     }},
    {"checkPrinterStatus", 0,
     [](const CWebPrintFuncData&, const OldParams&, CPosSdkApi& api, const XStringA&) {
         // Both old names, checkPrinterStatus and checkStatus, lead to the same call.
         return CheckPrinterStatus(api);
     }},
    {"checkStatus", 0,
     [](const CWebPrintFuncData&, const OldParams&, CPosSdkApi& api, const XStringA&) {
         return CheckPrinterStatus(api);
     }},
    {"asbEnable", 1,
     [](const CWebPrintFuncData&, const OldParams& p, CPosSdkApi& api, const XStringA& name) {
         // The flag is sent as 1 or 0, and an unreadable one as 0.
         return RUN_KASSIX(asbEnable, p.Bool(0));
     }},
    {"openDrawer", 1,
     [](const CWebPrintFuncData&, const OldParams& p, CPosSdkApi& api, const XStringA& name) {
         return RUN_KASSIX(openDrawer, p.Int(0));
     }},
};

// The sample receipt.
constexpr const char* kSellerAddress =
    "Quillet Demo Store\n"
    "12 Example Street\n"
    "Sampletown 01234\n"
    "Tel. 000-0000-0000\n"
    "\n"
    "\n";

// The receipt is laid out in fixed-width lines with trailing newlines, so that the pieces can be
// joined with no spacing of their own.
constexpr const char* kSeparator = "------------------------------------------\n";
constexpr const char* kShortSeparator = "                          ----------------\n";
constexpr const char* kItemLine = "Items 1                             100.00\n";

constexpr const char* kFooter =
    "\n\n\n"
    "www.quillet.example\n"
    "shop.quillet.example\n"
    "help.quillet.example\n"
    "\n\n\n\n\n";

// Builds the middle of the sample receipt: ten identical item lines between separators, followed
// by the totals block.
XStringA ReceiptBody() {
    XStringA body = kSeparator;
    for (int i = 0; i < 10; ++i) body += kItemLine;
    body += kSeparator;
    body += "                          Sub-Total 895.00\n";
    body += "                          Discount    5.00\n";
    body += kShortSeparator;
    body += "                          Tax Total 100.00\n";
    body += kShortSeparator;
    body += "                          Total   1,000.00\n";
    body += kShortSeparator;
    return body;
}

}  // namespace

// Init runs before the library is loaded, so the controller kind is set even when loading fails.
CPosController::CPosController() {
    Init();
    m_PosSdkApi.Load();
}

CPosController::CPosController(const XStringA& libraryPath) {
    Init();
    m_PosSdkApi.LoadFrom(libraryPath);
}

void CPosController::Init() { m_nControllerKind = CONTROLLER_KIND_RECEIPT; }

// The service is closed only when a connection was made and isOpen reports it open; the library is
// unloaded in every case.
CPosController::~CPosController() {
    if (m_bConnected) {
        int32_t open = 0;
        int32_t ignored = 0;
        if (m_PosSdkApi.Invoke<&CPosSdkApi::m_isOpen>("isOpen", open) && open != 0)
            m_PosSdkApi.Invoke<&CPosSdkApi::m_closeService>("closeService", ignored, 0);
        m_bConnected = false;
    }
    m_PosSdkApi.Unload();
}

bool CPosController::Connect() {
    if (m_bConnected) {
        TRACE_APP(TRACE_LEVEL_NORMAL, "Already connected.");
        return true;
    }
    CPosSdkApi& api = m_PosSdkApi;
    // These three entries are needed to select, open and check the service. Without them, Connect
    // fails and calls nothing.
    bool usable =
        api.m_selectInterface != nullptr && api.m_openService != nullptr && api.m_getResult != nullptr;
    bool selected = false;
    if (usable) {
        // Port strings are settings (device paths, addresses), kept in UTF-8.
        XStringW port = Utf8ToWideString(KassixPortString(m_nPortType, m_strPortString));
        // The handle is stored in the binding, so later calls use this interface; selected records
        // that closeService may be needed on failure.
        api.m_hInterface = api.m_selectInterface(m_nPortType, port.GetString());
        selected = true;
        int32_t ignored = 0;
        // The V-dock box speaks its own protocol and takes no command mode.
        if (m_nPrinterType != PRINTER_TYPE_VDOCK &&
            !api.Invoke<&CPosSdkApi::m_selectCommandMode>("selectCommandMode", ignored, 1))
            usable = false;
    } else {
        TRACE_ERR("Kassix is not loaded or lacks selectInterface, openService or getResult");
    }
    // The outcome comes from getResult, not from openService, whose own result is ignored. The
    // value -1 stays when nothing was opened.
    int32_t result = -1;
    if (usable) {
        int32_t ignored = 0;
        api.Invoke<&CPosSdkApi::m_openService>("openService", ignored);
        api.Invoke<&CPosSdkApi::m_getResult>("getResult", result);
    }
    if (usable && result == 0) {
        TRACE_APP(TRACE_LEVEL_DETAIL, "%s is connect success", m_strLogicalName.GetString());
        m_bConnected = true;
    } else {
        TRACE_ERR("Cannot connect to %s", m_strLogicalName.GetString());
        // On failure, the service is closed only if an interface was selected and closeService
        // exists.
        if (selected && api.m_closeService != nullptr) {
            int32_t ignored = 0;
            api.Invoke<&CPosSdkApi::m_closeService>("closeService", ignored, 0);
        }
        m_bConnected = false;
    }
    return m_bConnected;
}

void CPosController::Disconnect() {
    int32_t open = 0;
    int32_t ignored = 0;
    // The pointers are checked here as well, and the flag is cleared even when nothing was open.
    if (m_PosSdkApi.m_isOpen != nullptr && m_PosSdkApi.m_closeService != nullptr &&
        m_PosSdkApi.Invoke<&CPosSdkApi::m_isOpen>("isOpen", open) && open != 0)
        m_PosSdkApi.Invoke<&CPosSdkApi::m_closeService>("closeService", ignored, 0);
    TRACE_APP(TRACE_LEVEL_NORMAL, "%s is disconnect", m_strLogicalName.GetString());
    m_bConnected = false;
}

// The logical name is not used. When Kassix gives no model name, the result is false and modelName
// is left unchanged.
bool CPosController::GetPrinterName(XStringA /*logicalName*/, XStringA& modelName) {
    XStringA name = m_PosSdkApi.GetModelName();
    if (name.IsEmpty()) return false;
    modelName = name;
    return true;
}

int CPosController::ProcessQuilletRequest(CWebPrintData& request) {
    TRACE_APP(TRACE_LEVEL_NORMAL, "+(nRequestId=%d,strResponseId=%s)", request.m_RequestID,
              request.m_ResponseID.GetString());
    const int count = request.GetFunctionCount();
    int requestResult = RESULT_SUCCESS;
    bool anyFailed = false;
    for (int i = 0; i < count; ++i) {
        const CWebPrintFuncData* function = request.GetFunction(i);
        // Null entries are skipped and do not count as failures.
        if (function == nullptr) continue;
        if (request.IsModeGiven()) {
            // With "mode", the first result other than success stops the request, and that code
            // becomes the request's result.
            int result = CallOldAPI(*function, m_PosSdkApi);
            if (result != RESULT_SUCCESS) {
                requestResult = result;
                break;
            }
        } else {
            // Every function runs; a failed one fails the request afterwards.
            if (CallNewAPI(*function, m_PosSdkApi) == RESULT_ERROR) anyFailed = true;
            TRACE_APP(TRACE_LEVEL_NORMAL, "Normalize:%s", function->GetName().GetString());
        }
    }
    // A failed new-interface function returns RESULT_ERROR before the closing trace.
    if (anyFailed) return RESULT_ERROR;
    TRACE_APP(TRACE_LEVEL_NORMAL, "-(nRequestId=%d,strResponseId=%s)", request.m_RequestID,
              request.m_ResponseID.GetString());
    return requestResult;
}

int CPosController::CallNewAPI(const CWebPrintFuncData& function, CPosSdkApi& api) {
    const XStringA name = function.GetName();
    // The name is found by linear search, so a repeated name would only ever reach its first row.
    for (const _NEW_FUNCTION_& entry : kNewFunctions) {
        if (name != entry.name) continue;
        if (!CountMatches(function, entry.count)) return RESULT_ERROR_JSON;
        NewParams params(function);
        return entry.run(params, api, name);
    }
    TRACE_ERR("invalid function name=%s", name.GetString());
    return RESULT_ERROR_JSON;
}

int CPosController::CallOldAPI(const CWebPrintFuncData& function, CPosSdkApi& api) {
    const XStringA name = function.GetName();
    for (const _OLD_FUNCTION_& entry : kOldFunctions) {
        if (name != entry.name) continue;
        // A negative count skips the count check.
        if (entry.count >= 0 && !CountMatches(function, entry.count)) return RESULT_ERROR_JSON;
        OldParams params(function);
        return entry.run(function, params, api, name);
    }
    TRACE_ERR("invalid function name=%s", name.GetString());
    return RESULT_ERROR_JSON;
}

bool CPosController::TestPrint(XStringA /*logicalName*/) {
    // Nothing is printed without a connection. After that, the Kassix results are not checked and
    // the result is true.
    if (!Connect()) return false;
    CPosSdkApi& api = m_PosSdkApi;
    int32_t ignored = 0;
    // The sixth attribute value is 1, the font field in the new printText layout; the header and
    // footer use it.
    _TEXT_ATTRIBUTE_ fontB = {0, 0, 0, 0, 0, 1, 0};

    // The print calls are enclosed between setTransaction 1 and setTransaction 0.
    api.Invoke<&CPosSdkApi::m_setTransaction>("setTransaction", ignored, 1);

    XStringW logo;
    // The logo is optional: a missing logo.bmp in the program folder is traced, and the rest still
    // prints.
    if (ResolveImageFile("logo.bmp", logo))
        api.PrintBitmapFile(logo.GetString(), -2, 1, 0, 0, 1);
    else
        TRACE_ERR("the sample receipt's logo.bmp is missing from the program folder");

    XStringW text;
    if (ToWide(kSellerAddress, text))
        api.Invoke<&CPosSdkApi::m_printText>("printText", ignored, text.GetString(),
                                             static_cast<const _TEXT_ATTRIBUTE_*>(&fontB));
    if (ToWide(ReceiptBody(), text))
        api.Invoke<&CPosSdkApi::m_printText>("printText", ignored, text.GetString(),
                                             static_cast<const _TEXT_ATTRIBUTE_*>(nullptr));
    if (ToWide(kFooter, text))
        api.Invoke<&CPosSdkApi::m_printText>("printText", ignored, text.GetString(),
                                             static_cast<const _TEXT_ATTRIBUTE_*>(&fontB));

    api.Print1DBarcode(u"1234567890123456", 110, 100, 3, 1, 2);
    api.Invoke<&CPosSdkApi::m_cutPaper>("cutPaper", ignored, 65);
    api.Invoke<&CPosSdkApi::m_openDrawer>("openDrawer", ignored, 0);
    api.Invoke<&CPosSdkApi::m_setTransaction>("setTransaction", ignored, 0);

    // The connection is closed at the end, including one that was already open before TestPrint.
    Disconnect();
    return true;
}

bool CPosController::ResolveImageFile(const XStringA& fileName, XStringW& path) {
    XStringW wide;
    // An empty name, or one the ANSI code page cannot convert, gives false.
    if (fileName.IsEmpty() || !ToWide(fileName, wide)) return false;
    // The name is re-encoded as UTF-8 for the filesystem calls below.
    XStringA name = WideToUtf8(wide);
    XStringA full;
    // A name starting with '/' is taken as an absolute path. Otherwise it is joined to the program
    // folder, so "logo.bmp" becomes that folder followed by "/logo.bmp".
    if (name.StartsWith("/")) {
        full = name;
    } else {
        full = CWinHelper::GetModuleDirectory();
        full += "/";
        full += name;
    }
    struct stat st {};
    // The file must exist, be a regular file, and be at most MAX_IMAGE_FILE_BYTES; otherwise path
    // is left unchanged.
    if (::stat(full.GetString(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MAX_IMAGE_FILE_BYTES)
        return false;
    path = Utf8ToWideString(full);
    return true;
}
