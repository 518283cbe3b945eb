/*
 * Runs the label printer's part of a parsed print request: each function of the request is looked
 * up by name in one of two tables and turned into calls on the printer's port facade through the
 * CZrkSDK layer. A request that gives "mode" uses the old-interface table (OldCall, kOldFunctions)
 * and stops at its first failing function. A request without one uses the new-interface table
 * (NewCall, kNewFunctions) and runs every function. Both paths check the parameter count first,
 * read the parameters through the request's getters, and map the outcome to a RESULT_ code.
 * ReadStatus and two new functions are run by the controller itself; the rest of the file is the
 * port connection, status texts and message display, and the two test labels.
 */
#include "LabelController.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "ResultCode.h"
#include "TextUtils.h"
#include "TraceManager.h"
#include "WebPrintData.h"
#include "ZrkSDK.h"

namespace {

// Guards only the process-wide default message handler; the per-controller handler is not under
// it.
std::mutex g_handlerLock;
// Function-local static, so the default handler exists from its first use, whichever of
// SetDefaultMessageHandler or ShowMessage comes first.
CLabelController::MessageHandler& DefaultHandler() {
    static CLabelController::MessageHandler handler;
    return handler;
}

// The test labels' Korean face (a plain Korean monospaced face) and sample text, in code page
// 949 whatever the locale: fontconfig falls back to a face that has the characters.
const char kKoreanFace[] = "\xb5\xb8\xbf\xf2\xc3\xbc";
const char kKoreanSample[] = "\xc7\xd1\xb1\xdb \xb6\xf3\xba\xa7 \xbd\xc3\xc7\xe8";
// Code page handed to the TrueType calls together with kKoreanFace and kKoreanSample, so their
// bytes are read as code page 949 and not in the locale's code page.
constexpr int kKoreanCodePage = 949;
const char kPdf417Line[] = "B2100,680,P,8,8,0,0,0,1,2,14,0,'MORVENA Label Printer, This is for test.'\r\n";
const char kQrData[] = "QRCode sample test 123";

}  // namespace

// The parameters of one old-interface function. The old interface never refuses a value: an
// int or bool that cannot be read is 0 (an empty int -1, the getter's rule).
struct CLabelController::OldCall {
    // References only: an OldCall lives for the one table call made by CallOldAPI, while the
    // function, facade, controller and request fields outlive it.
    const CWebPrintFuncData& function;
    CPortFacade& facade;
    CLabelController& controller;
    const XStringA& logicalName;
    int requestId;
    const XStringA& responseId;
    XStringA& readStatus;

    // Example: parameter "12" gives 12, "abc" or a missing index gives 0, and an empty parameter
    // gives -1 because the getter reports success with -1.
    int Int(int index) const {
        int value = 0;
        if (!function.GetParamInt(index, value)) value = 0;
        return value;
    }
    // Returns int, not bool, because the SDK calls take these flags as numbers; an unreadable
    // value becomes 0.
    int Bool(int index) const {
        bool value = false;
        if (!function.GetParamBool(index, value)) value = false;
        return value ? 1 : 0;
    }
    // A missing index gives an empty text, since the getter's failure is ignored here.
    XStringA Text(int index) const {
        XStringA value;
        function.GetParamString(index, value);
        return value;
    }
};

// The parameters of one new-interface function. The first one that cannot be read clears ok;
// the function then fails without writing.
struct CLabelController::NewCall {
    const CWebPrintFuncData& function;
    CPortFacade& facade;
    CLabelController& controller;
    const XStringA& logicalName;
    // Starts true and only ever goes false; CallNewAPI checks it after the table call, so a failed
    // read turns into RESULT_ERROR whatever the builder call returned.
    bool ok = true;

    // Still returns whatever the getter left in value after a failure; that value is never used,
    // because RUN_NEW skips the builder call once ok is false.
    int Int(int index) {
        int value = 0;
        if (!function.GetParamInt(index, value)) ok = false;
        return value;
    }
    bool Bool(int index) {
        bool value = false;
        if (!function.GetParamBool(index, value)) ok = false;
        return value;
    }
    XStringA Text(int index) {
        XStringA value;
        if (!function.GetParamString(index, value)) ok = false;
        return value;
    }
};

namespace {

using OldCall = CLabelController::OldCall;
using NewCall = CLabelController::NewCall;

// One old-interface entry. A null run marks a function that CallOldAPI handles itself
// (ReadStatus). A count of -1 skips the count check.
struct OldFunction {
    const char* name;
    int count;  // -1: any count
    bool (*run)(const OldCall& c);
};

// Runs a builder operation once every parameter was read: false when one could not be.
#define RUN_NEW(call) (c.ok && (call))

// One new-interface entry. A null run marks a function that CallNewAPI handles by name
// (directDrawHex, setBackFeedOption).
struct NewFunction {
    const char* name;
    int count;  // -1: any count
    bool (*run)(NewCall& c);
};

// Example: expected 10 and given 9 traces "mismatch parameters count : 9/10" and returns false,
// which the callers turn into RESULT_ERROR_JSON; expected -1 accepts any count, zero included.
bool CountMatches(const CWebPrintFuncData& function, int expected) {
    int given = function.GetParamCount();
    if (expected < 0 || given == expected) return true;
    TRACE_ERR("mismatch parameters count : %d/%d", given, expected);
    return false;
}

// Searched front to back with an exact, case-sensitive name match, so "ClearBuffer" here and
// "clearBuffer" in kNewFunctions are separate functions, and the request's mode decides which
// table is searched.
const OldFunction kOldFunctions[] = {
    {DIRECT_PRINT_DATA_FUNCTION, -1,
     [](const OldCall& c) {
         // The request's own bytes, by their length: zero bytes belong to the data.
         if (c.function.HasRawData())
             return CZrkSDK::PrintDirect(c.facade, c.function.GetRawData(), c.function.GetRawDataSize(),
                                         true);
         // Text fallback for a DirectPrintData that was not made from raw bytes: parameter 0 only,
         // and the text ends at its first zero byte.
         return CZrkSDK::PrintDirect(c.facade, c.Text(0), true);
     }},
    {"checkStatus", -1,
     [](const OldCall& c) {
         // Any status other than LABEL_STATUS_OK shows its text with the printer's logical name as
         // the title and fails the function, which ends an old-interface request.
         unsigned status = CZrkSDK::CheckStatus(c.facade);
         if (status == LABEL_STATUS_OK) return true;
         c.controller.ShowMessage(c.logicalName, CLabelController::GetStatusText(status));
         return false;
     }},
    {"Connect", -1, [](const OldCall&) { return true; }},
    {"Disconnect", -1, [](const OldCall&) { return true; }},
    {"PrintTrueFontLib", 10,
     [](const OldCall& c) {
         // An empty text at parameter 8 counts as done without calling the printer, so a page can
         // send an empty line without failing the request.
         XStringA text = c.Text(8);
         if (text.IsEmpty()) return true;
         return CZrkSDK::PrintTrueFontLib(c.facade, c.Int(0), c.Int(1), c.Text(2), c.Int(3), c.Int(4),
                                          c.Int(5), c.Int(6), c.Int(7), text, c.Int(9));
     }},
    {"Prints", 2, [](const OldCall& c) { return CZrkSDK::Prints(c.facade, c.Int(0), c.Int(1)); }},
    {"ClearBuffer", 0, [](const OldCall& c) { return CZrkSDK::ClearBuffer(c.facade); }},
    {"ReadStatus", 2, nullptr},  // run by the controller itself (it needs the time-out loop)
    {"SetConfigOfPrinter", 6,
     [](const OldCall& c) {
         return CZrkSDK::SetConfigOfPrinter(c.facade, c.Int(0), c.Int(1), c.Int(2), c.Bool(3), c.Int(4),
                                            c.Bool(5));
     }},
    {"SetConfigOfPrinterII", 5,
     [](const OldCall& c) {
         return CZrkSDK::SetConfigOfPrinterII(c.facade, c.Int(0), c.Int(1), c.Int(2), c.Bool(3), c.Int(4));
     }},
    {"SetPaper", 7,
     [](const OldCall& c) {
         return CZrkSDK::SetPaper(c.facade, c.Int(0), c.Int(1), c.Int(2), c.Int(3), c.Int(4), c.Int(5),
                                  c.Int(6));
     }},
    {"SetPaperII", 5,
     [](const OldCall& c) {
         return CZrkSDK::SetPaperII(c.facade, c.Int(0), c.Int(1), c.Int(2), c.Int(3), c.Int(4));
     }},
    {"PrintDirect", 2,
     [](const OldCall& c) { return CZrkSDK::PrintDirect(c.facade, c.Text(0), c.Int(1) != 0); }},
    {"PrintDeviceFont", 8,
     [](const OldCall& c) {
         return CZrkSDK::PrintDeviceFont(c.facade, c.Int(0), c.Int(1), c.Int(2), c.Int(3), c.Int(4), c.Int(5),
                                         c.Int(6), c.Text(7));
     }},
    {"PrintVectorFont", 13,
     [](const OldCall& c) {
         return CZrkSDK::PrintVectorFont(c.facade, c.Int(0), c.Int(1), c.Text(2), c.Int(3), c.Int(4),
                                         c.Text(5), c.Int(6), c.Int(7), c.Int(8), c.Int(9), c.Text(10),
                                         c.Int(11), c.Text(12));
     }},
    {"PrintTrueFont", 10,
     [](const OldCall& c) {
         return CZrkSDK::PrintTrueFont(c.facade, c.Int(0), c.Int(1), c.Text(2), c.Int(3), c.Int(4), c.Int(5),
                                       c.Int(6), c.Int(7), c.Text(8), c.Int(9));
     }},
    {"Print1DBarcode", 9,
     [](const OldCall& c) {
         return CZrkSDK::Print1DBarcode(c.facade, c.Int(0), c.Int(1), c.Int(2), c.Int(3), c.Int(4), c.Int(5),
                                        c.Int(6), c.Int(7), c.Text(8));
     }},
    {"PrintPDF417", 12,
     [](const OldCall& c) {
         return CZrkSDK::PrintPDF417(c.facade, c.Int(0), c.Int(1), c.Int(2), c.Int(3), c.Int(4), c.Int(5),
                                     c.Int(6), c.Int(7), c.Int(8), c.Int(9), c.Int(10), c.Text(11));
     }},
    {"PrintQRCode", 7,
     [](const OldCall& c) {
         return CZrkSDK::PrintQRCode(c.facade, c.Int(0), c.Int(1), c.Int(2), c.Int(3), c.Int(4), c.Int(5),
                                     c.Text(6));
     }},
    {"PrintDataMatrix", 6,
     [](const OldCall& c) {
         return CZrkSDK::PrintDataMatrix(c.facade, c.Int(0), c.Int(1), c.Int(2), c.Int(3), c.Int(4),
                                         c.Text(5));
     }},
    {"PrintMaxiCode", 4,
     [](const OldCall& c) {
         return CZrkSDK::PrintMaxiCode(c.facade, c.Int(0), c.Int(1), c.Int(2), c.Text(3));
     }},
    {"PrintImageLib", 5,
     [](const OldCall& c) {
         return CZrkSDK::PrintImageLib(c.facade, c.Int(0), c.Int(1), c.Text(2), c.Int(3), c.Int(4));
     }},
    {"PrintImageLibWithSize", 7,
     [](const OldCall& c) {
         return CZrkSDK::PrintImageLibWithSize(c.facade, c.Int(0), c.Int(1), c.Int(2), c.Int(3), c.Text(4),
                                               c.Int(5), c.Int(6));
     }},
    {"PrintBinaryFile", 1, [](const OldCall& c) { return CZrkSDK::PrintBinaryFile(c.facade, c.Text(0)); }},
    {"PrintBlock", 6,
     [](const OldCall& c) {
         return CZrkSDK::PrintBlock(c.facade, c.Int(0), c.Int(1), c.Int(2), c.Int(3), c.Int(4), c.Int(5));
     }},
    {"PrintCircle", 4,
     [](const OldCall& c) { return CZrkSDK::PrintCircle(c.facade, c.Int(0), c.Int(1), c.Int(2), c.Int(3)); }},
    {"RFIDSetup", 4,
     [](const OldCall& c) { return CZrkSDK::RFIDSetup(c.facade, c.Int(0), c.Int(1), c.Int(2), c.Int(3)); }},
    {"RFIDCalibration", -1, [](const OldCall& c) { return CZrkSDK::RFIDCalibration(c.facade); }},
    {"RFIDWrite", 4,
     [](const OldCall& c) { return CZrkSDK::RFIDWrite(c.facade, c.Int(0), c.Int(1), c.Int(2), c.Text(3)); }},
    {"RFIDPassword", 4,
     [](const OldCall& c) {
         return CZrkSDK::RFIDPassword(c.facade, c.Text(0), c.Text(1), c.Text(2), c.Text(3));
     }},
    {"RFIDLock", 0, [](const OldCall& c) { return CZrkSDK::RFIDLock(c.facade); }},
};

// Every entry reads all of its parameters into locals first and only then calls the builder
// through RUN_NEW, so one unreadable parameter stops the call while later reads still run without
// effect.
const NewFunction kNewFunctions[] = {
    {"checkLabelStatus", -1,
     [](NewCall& c) {
         // Same check as the old checkStatus, reached here under the new name "checkLabelStatus".
         unsigned status = CZrkSDK::CheckStatus(c.facade);
         if (status == LABEL_STATUS_OK) return true;
         c.controller.ShowMessage(c.logicalName, CLabelController::GetStatusText(status));
         return false;
     }},
    {"clearBuffer", 0, [](NewCall& c) { return CZrkSDK::ClearBuffer(c.facade); }},
    {"printBuffer", 0, [](NewCall& c) { return CZrkSDK::Prints(c.facade, 1, 1); }},
    {"directDrawText", 1,
     [](NewCall& c) {
         XStringA text = c.Text(0);
         return RUN_NEW(CZrkSDK::PrintDirect(c.facade, text, true));
     }},
    {"directDrawHex", 1, nullptr},  // its unreadable hex gives 3 without the failure trace
    {"setCharacterset", 2,
     [](NewCall& c) {
         // Only parameter 0 is range-checked (0 to 10), before the read flag is looked at, and it
         // is handed to the builder after parameter 1. Example: "3|1" calls
         // setCharacterset(facade, 1, 3), while "11|1" returns false without calling the printer.
         int set = c.Int(0);
         int second = c.Int(1);
         if (set < 0 || set > 10) return false;
         return RUN_NEW(CZrkSDK::setCharacterset(c.facade, second, set));
     }},
    {"drawDeviceFont", 10,
     [](NewCall& c) {
         XStringA text = c.Text(0);
         int x = c.Int(1), y = c.Int(2);
         XStringA font = c.Text(3);
         int p4 = c.Int(4), p5 = c.Int(5), p6 = c.Int(6);
         bool reverse = c.Bool(7), bold = c.Bool(8);
         int alignment = c.Int(9);
         return RUN_NEW(
             CZrkSDK::drawDeviceFont(c.facade, text, x, y, font, p4, p5, p6, reverse, bold, alignment));
     }},
    {"drawVectorFont", 13,
     [](NewCall& c) {
         XStringA text = c.Text(0);
         int x = c.Int(1), y = c.Int(2);
         XStringA font = c.Text(3);
         int width = c.Int(4), height = c.Int(5);
         bool bold = c.Bool(6), reverse = c.Bool(7), italic = c.Bool(8);
         int rotation = c.Int(9), alignment = c.Int(10);
         bool p11 = c.Bool(11);
         return RUN_NEW(CZrkSDK::drawVectorFont(c.facade, text, x, y, font, width, height, bold, reverse,
                                                italic, rotation, alignment, p11));
     }},
    {"drawTrueTypeFont", 10,
     [](NewCall& c) {
         XStringA text = c.Text(0);
         int x = c.Int(1), y = c.Int(2);
         XStringA face = c.Text(3);
         int points = c.Int(4), rotation = c.Int(5);
         bool italic = c.Bool(6), bold = c.Bool(7), underline = c.Bool(8), compressed = c.Bool(9);
         return RUN_NEW(CZrkSDK::drawTrueTypeFont(c.facade, text, x, y, face, points, rotation, italic, bold,
                                                  underline, compressed));
     }},
    {"draw1DBarcode", 9,
     [](NewCall& c) {
         XStringA data = c.Text(0);
         // Sized one past the last index so that p[i] holds parameter i; p[0] stays unused because
         // parameter 0 is the barcode text.
         int p[9];
         for (int i = 1; i <= 8; ++i) p[i] = c.Int(i);
         return RUN_NEW(
             CZrkSDK::draw1DBarcode(c.facade, data, p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]));
     }},
    {"drawMaxiCode", 4,
     [](NewCall& c) {
         XStringA data = c.Text(0);
         int x = c.Int(1), y = c.Int(2), p3 = c.Int(3);
         return RUN_NEW(CZrkSDK::drawMaxiCode(c.facade, data, x, y, p3));
     }},
    {"drawPDF417", 12,
     [](NewCall& c) {
         XStringA data = c.Text(0);
         // p[7] is never written, since parameter 7 is read as a bool into p7; the array only
         // keeps the indexes the same as the parameter numbers.
         int p[12];
         for (int i = 1; i <= 6; ++i) p[i] = c.Int(i);
         bool p7 = c.Bool(7);
         for (int i = 8; i <= 11; ++i) p[i] = c.Int(i);
         return RUN_NEW(CZrkSDK::drawPDF417(c.facade, data, p[1], p[2], p[3], p[4], p[5], p[6], p7, p[8],
                                            p[9], p[10], p[11]));
     }},
    {"drawQRCode", 7,
     [](NewCall& c) {
         XStringA data = c.Text(0);
         int x = c.Int(1), y = c.Int(2), model = c.Int(3);
         XStringA level = c.Text(4);
         int p5 = c.Int(5), p6 = c.Int(6);
         return RUN_NEW(CZrkSDK::drawQRCode(c.facade, data, x, y, model, level, p5, p6));
     }},
    {"drawDataMatrix", 6,
     [](NewCall& c) {
         XStringA data = c.Text(0);
         int x = c.Int(1), y = c.Int(2), p3 = c.Int(3);
         bool p4 = c.Bool(4);
         int p5 = c.Int(5);
         return RUN_NEW(CZrkSDK::drawDataMatrix(c.facade, data, x, y, p3, p4, p5));
     }},
    {"drawAztec", 10,
     [](NewCall& c) {
         XStringA data = c.Text(0);
         int x = c.Int(1), y = c.Int(2), p3 = c.Int(3);
         bool p4 = c.Bool(4);
         int p5 = c.Int(5);
         bool p6 = c.Bool(6);
         int p7 = c.Int(7), p8 = c.Int(8), p9 = c.Int(9);
         return RUN_NEW(CZrkSDK::drawAztec(c.facade, data, x, y, p3, p4, p5, p6, p7, p8, p9));
     }},
    {"drawCode49", 9,
     [](NewCall& c) {
         XStringA data = c.Text(0);
         int p[9];
         for (int i = 1; i <= 8; ++i) p[i] = c.Int(i);
         return RUN_NEW(CZrkSDK::drawCode49(c.facade, data, p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]));
     }},
    {"drawCODABLOCK", 11,
     [](NewCall& c) {
         XStringA data = c.Text(0);
         // Parameters 6 to 9 have their own types (bool, int, text, int), so the array only covers
         // 1 to 5.
         int p[6];
         for (int i = 1; i <= 5; ++i) p[i] = c.Int(i);
         bool p6 = c.Bool(6);
         int p7 = c.Int(7);
         XStringA mode = c.Text(8);
         int p9 = c.Int(9);
         return RUN_NEW(
             CZrkSDK::drawCODABLOCK(c.facade, data, p[1], p[2], p[3], p[4], p[5], p6, p7, mode, p9));
     }},
    {"drawMicroPDF", 7,
     [](NewCall& c) {
         XStringA data = c.Text(0);
         int p[7];
         for (int i = 1; i <= 6; ++i) p[i] = c.Int(i);
         return RUN_NEW(CZrkSDK::drawMicroPDF(c.facade, data, p[1], p[2], p[3], p[4], p[5], p[6]));
     }},
    {"drawIMB", 5,
     [](NewCall& c) {
         XStringA data = c.Text(0);
         int x = c.Int(1), y = c.Int(2), p3 = c.Int(3);
         bool p4 = c.Bool(4);
         return RUN_NEW(CZrkSDK::drawIMB(c.facade, data, x, y, p3, p4));
     }},
    {"drawMSIBarcode", 10,
     [](NewCall& c) {
         XStringA data = c.Text(0);
         int p[10];
         for (int i = 1; i <= 6; ++i) p[i] = c.Int(i);
         bool p7 = c.Bool(7);
         p[8] = c.Int(8);
         p[9] = c.Int(9);
         return RUN_NEW(
             CZrkSDK::drawMSIBarcode(c.facade, data, p[1], p[2], p[3], p[4], p[5], p[6], p7, p[8], p[9]));
     }},
    {"drawPlesseyBarcode", 9,
     [](NewCall& c) {
         XStringA data = c.Text(0);
         int p[9];
         for (int i = 1; i <= 5; ++i) p[i] = c.Int(i);
         bool p6 = c.Bool(6);
         p[7] = c.Int(7);
         p[8] = c.Int(8);
         return RUN_NEW(
             CZrkSDK::drawPlesseyBarcode(c.facade, data, p[1], p[2], p[3], p[4], p[5], p6, p[7], p[8]));
     }},
    {"drawTLC39Barcode", 9,
     [](NewCall& c) {
         XStringA data = c.Text(0);
         int p[9];
         for (int i = 1; i <= 8; ++i) p[i] = c.Int(i);
         return RUN_NEW(
             CZrkSDK::drawTLC39Barcode(c.facade, data, p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]));
     }},
    {"drawRSSBarcode", 9,
     [](NewCall& c) {
         XStringA data = c.Text(0);
         int p[9];
         for (int i = 1; i <= 8; ++i) p[i] = c.Int(i);
         return RUN_NEW(
             CZrkSDK::drawRSSBarcode(c.facade, data, p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]));
     }},
    {"drawBitmap", 5,
     [](NewCall& c) {
         XStringA image = c.Text(0);
         int x = c.Int(1), y = c.Int(2), width = c.Int(3);
         bool dithering = c.Bool(4);
         // A data URL ("data:image/png;base64,...") carries its base64 after the first comma;
         // a text without a comma is base64 as a whole.
         int comma = image.FindChar(',');
         // Example: "data:image/png;base64,iVBOR" leaves "iVBOR", while "iVBOR" without a comma is
         // passed on unchanged.
         XStringA base64 = comma >= 0 ? image.Mid(comma + 1, image.GetLength()) : image;
         // The builder takes dithering as 0 or 1, not as a bool.
         return RUN_NEW(CZrkSDK::drawBitmap(c.facade, base64, x, y, width, dithering ? 1 : 0));
     }},
    {"drawBitmapFile", 5,
     [](NewCall& c) {
         XStringA fileName = c.Text(0);
         int x = c.Int(1), y = c.Int(2), width = c.Int(3);
         bool dithering = c.Bool(4);
         return RUN_NEW(CZrkSDK::drawBitmapFile(c.facade, fileName, x, y, width, dithering ? 1 : 0));
     }},
    {"setPrintingType", 1,
     [](NewCall& c) {
         XStringA type = c.Text(0);
         return RUN_NEW(CZrkSDK::setPrintingType(c.facade, type));
     }},
    {"setMargin", 2,
     [](NewCall& c) {
         int h = c.Int(0), v = c.Int(1);
         return RUN_NEW(CZrkSDK::setMargin(c.facade, h, v));
     }},
    {"setBackFeedOption", -1, nullptr},  // one or two parameters
    {"setLength", 4,
     [](NewCall& c) {
         int length = c.Int(0), p1 = c.Int(1);
         XStringA media = c.Text(2);
         int p3 = c.Int(3);
         return RUN_NEW(CZrkSDK::setLength(c.facade, length, p1, media, p3));
     }},
    {"setWidth", 1,
     [](NewCall& c) {
         int v = c.Int(0);
         return RUN_NEW(CZrkSDK::setWidth(c.facade, v));
     }},
    {"setSpeed", 1,
     [](NewCall& c) {
         int v = c.Int(0);
         return RUN_NEW(CZrkSDK::setSpeed(c.facade, v));
     }},
    {"setDensity", 1,
     [](NewCall& c) {
         int v = c.Int(0);
         return RUN_NEW(CZrkSDK::setDensity(c.facade, v));
     }},
    {"setOrientation", 1,
     [](NewCall& c) {
         XStringA v = c.Text(0);
         return RUN_NEW(CZrkSDK::setOrientation(c.facade, v));
     }},
    {"setOffset", 1,
     [](NewCall& c) {
         int v = c.Int(0);
         return RUN_NEW(CZrkSDK::setOffset(c.facade, v));
     }},
    {"setTearoffPosition", 1,
     [](NewCall& c) {
         int v = c.Int(0);
         return RUN_NEW(CZrkSDK::setTearoffPosition(c.facade, v));
     }},
    {"setAutoCutter", 2,
     [](NewCall& c) {
         bool enabled = c.Bool(0);
         int quantity = c.Int(1);
         return RUN_NEW(CZrkSDK::setAutoCutter(c.facade, enabled, quantity));
     }},
    {"drawCircle", 4,
     [](NewCall& c) {
         int x = c.Int(0), y = c.Int(1), p2 = c.Int(2), p3 = c.Int(3);
         return RUN_NEW(CZrkSDK::drawCircle(c.facade, x, y, p2, p3));
     }},
    {"drawBlock", 6,
     [](NewCall& c) {
         int x1 = c.Int(0), y1 = c.Int(1), x2 = c.Int(2), y2 = c.Int(3);
         XStringA kind = c.Text(4);
         int p5 = c.Int(5);
         return RUN_NEW(CZrkSDK::drawBlock(c.facade, x1, y1, x2, y2, kind, p5));
     }},
};

}  // namespace

// ReadStatusCodes takes its time and its sleeps from this clock through the facade, not from the
// system clock.
CLabelController::CLabelController(IPortManagerLink* link, ILabelClock* clock) : m_PortFacade(link, clock) {
    m_nControllerKind = CONTROLLER_KIND_LABEL;
}

// A controller replaced while a printer was left connected (the setup test label leaves it so)
// must not leave its port behind in the port manager.
CLabelController::~CLabelController() {
    if (m_PortFacade.IsOpen()) m_PortFacade.ClosePort();
}

// Process-wide: used by every controller that has no handler of its own. Setting an empty handler
// makes ShowMessage fall back to the error trace.
void CLabelController::SetDefaultMessageHandler(MessageHandler handler) {
    std::lock_guard<std::mutex> guard(g_handlerLock);
    DefaultHandler() = std::move(handler);
}

// Set without a lock, unlike the default handler, and it wins over the default whenever it is not
// empty.
void CLabelController::SetMessageHandler(MessageHandler handler) { m_messageHandler = std::move(handler); }

void CLabelController::ShowMessage(const XStringA& title, const XStringA& message) {
    // Copies are taken so the handler runs outside g_handlerLock; a handler that calls
    // SetDefaultMessageHandler itself then cannot deadlock.
    MessageHandler handler = m_messageHandler;
    if (!handler) {
        std::lock_guard<std::mutex> guard(g_handlerLock);
        handler = DefaultHandler();
    }
    if (handler)
        handler(title, message);
    else
        TRACE_ERR("%s : %s", title.GetString(), message.GetString());
}

// Turns a label status code into display text for ShowMessage and the traces; any code not listed,
// pending and unknown ones included, gives "Unknown error".
XStringA CLabelController::GetStatusText(unsigned code) {
    switch (code) {
        case LABEL_STATUS_OK:
            return "No Error";
        case LABEL_STATUS_PAPER_EMPTY:
            return "Paper Empty";
        case LABEL_STATUS_COVER_OPEN:
            return "Cover Open";
        case LABEL_STATUS_CUTTER_JAMMED:
            return "Cutter jammed";
        case LABEL_STATUS_HEAD_OVERHEAT:
            return "Thermal Head(TPH) overheat";
        case LABEL_STATUS_GAP_ERROR:
            return "Gap detection Error (Auto-sensing failure)";
        case LABEL_STATUS_RIBBON_END:
            return "Ribbon End";
        case LABEL_STATUS_PORT_OPEN_ERROR:
            return "Port open error";
        case LABEL_STATUS_UNKNOWN_MODEL:
            return "Unknown (or Not supported) printer name";
        default:
            return "Unknown error";
    }
}

// Calling it again while connected does nothing and returns true. A failed attempt traces the
// status text and leaves the controller marked disconnected.
bool CLabelController::Connect() {
    if (m_bConnected) {
        TRACE_APP(TRACE_LEVEL_NORMAL, "already Connect");
        return true;
    }
    unsigned code = CZrkSDK::ConnectPrinter(m_nPortType, m_PortFacade, m_strPortString);
    if (code == LABEL_STATUS_OK) {
        m_bConnected = true;
        return true;
    }
    TRACE_ERR("Fail : %s", GetStatusText(code).GetString());
    m_bConnected = false;
    return false;
}

void CLabelController::Disconnect() {
    TRACE_APP(TRACE_LEVEL_NORMAL, "forced Disconnect");
    // Only a port this controller holds open: the port manager shares one port between callers
    // of the same name, and closing it twice would close another controller's use of it.
    if (m_PortFacade.IsOpen()) m_PortFacade.ClosePort();
    m_bConnected = false;
}

// Clears the printer's buffer before asking for the model name so that the reply is not mixed with
// earlier data; modelName is left untouched when the query fails.
bool CLabelController::GetPrinterName(XStringA /*logicalName*/, XStringA& modelName) {
    CZrkSDK::ClearBuffer(m_PortFacade);
    XStringA reply;
    if (!CZrkSDK::GetModelName(m_PortFacade, reply)) return false;
    modelName = reply;
    return true;
}

// A function the request cannot give back (null) is skipped. Old-interface functions write the
// request's m_ReadStatus directly.
int CLabelController::ProcessQuilletRequest(CWebPrintData& request) {
    TRACE_APP(TRACE_LEVEL_NORMAL, "+(nRequestId=%d,strResponseId=%s)", request.m_RequestID,
              request.m_ResponseID.GetString());
    const XStringA logicalName = request.GetLogicalName();
    int requestResult = RESULT_SUCCESS;
    bool anyFailed = false;
    for (int i = 0; i < request.GetFunctionCount(); ++i) {
        const CWebPrintFuncData* function = request.GetFunction(i);
        if (function == nullptr) continue;
        // A request that gave "mode" runs the old interface, and its first result other than
        // RESULT_SUCCESS (RESULT_ERROR_JSON or RESULT_ERROR) ends the request with that code.
        if (request.IsModeGiven()) {
            int result = CallOldAPI(*function, logicalName, request.m_RequestID, request.m_ResponseID,
                                    request.m_ReadStatus);
            if (result != RESULT_SUCCESS) {
                requestResult = result;
                break;
            }
        } else {
            // Every function runs; only an error fails the request afterwards.
            if (CallNewAPI(*function, logicalName, request.m_RequestID, request.m_ResponseID) == RESULT_ERROR)
                anyFailed = true;
            TRACE_APP(TRACE_LEVEL_NORMAL, "Normalize:%s", function->GetName().GetString());
        }
    }
    // Returns before the closing trace, so a failed new-interface request has no "-" line in the
    // trace.
    if (anyFailed) return RESULT_ERROR;
    TRACE_APP(TRACE_LEVEL_NORMAL, "-(nRequestId=%d,strResponseId=%s)", request.m_RequestID,
              request.m_ResponseID.GetString());
    return requestResult;
}

// Returns RESULT_ERROR_JSON for an unknown name or a wrong parameter count, RESULT_ERROR when the
// function ran and reported failure, and RESULT_SUCCESS otherwise.
int CLabelController::CallOldAPI(const CWebPrintFuncData& function, const XStringA& logicalName,
                                 int requestId, const XStringA& responseId, XStringA& readStatus) {
    const XStringA name = function.GetName();
    for (const OldFunction& entry : kOldFunctions) {
        if (name != entry.name) continue;
        if (!CountMatches(function, entry.count)) return RESULT_ERROR_JSON;
        OldCall call{function, m_PortFacade, *this, logicalName, requestId, responseId, readStatus};
        // ReadStatus has no run pointer: its parameter 0 is the time-out in milliseconds and
        // parameter 1 the number of status codes to collect, both read with the old rule
        // (unreadable 0, empty -1).
        bool done = entry.run ? entry.run(call) : ReadStatusCodes(call.Int(0), call.Int(1), call, readStatus);
        if (done) return RESULT_SUCCESS;
        TRACE_ERR("%s functions result fail (RequestId=%d, ResponseId=%s)", name.GetString(), requestId,
                  responseId.GetString());
        return RESULT_ERROR;
    }
    TRACE_ERR("invalid function name in %s of (RequestId=%d, ResponseId=%s)", name.GetString(), requestId,
              responseId.GetString());
    return RESULT_ERROR_JSON;
}

// Unlike CallOldAPI, an unreadable parameter gives RESULT_ERROR without the failure trace, while a
// builder that returns false gives RESULT_ERROR with it.
int CLabelController::CallNewAPI(const CWebPrintFuncData& function, const XStringA& logicalName,
                                 int requestId, const XStringA& responseId) {
    const XStringA name = function.GetName();
    for (const NewFunction& entry : kNewFunctions) {
        if (name != entry.name) continue;
        NewCall call{function, m_PortFacade, *this, logicalName};
        bool done = false;
        // Checked before CountMatches because its entry accepts any count, while only one or two
        // parameters are valid; a missing second parameter is passed as 0.
        if (name == "setBackFeedOption") {
            const int given = function.GetParamCount();
            if (given != 1 && given != 2) {
                TRACE_ERR("mismatch parameters count : %d/%d", given, 1);
                return RESULT_ERROR_JSON;
            }
            int p0 = call.Int(0);
            int p1 = given == 2 ? call.Int(1) : 0;
            if (!call.ok) return RESULT_ERROR;
            done = CZrkSDK::setBackFeedOption(m_PortFacade, p0, p1);
        } else if (!CountMatches(function, entry.count)) {
            return RESULT_ERROR_JSON;
        } else if (name == "directDrawHex") {
            XStringA hex = call.Text(0);
            hex.Replace(" ", "");
            hex.Trim();
            if (!call.ok) return RESULT_ERROR;
            if (hex.IsEmpty()) return RESULT_SUCCESS;  // blanks only: no bytes asked for
            if (!IsHexText(hex)) return RESULT_ERROR;
            unsigned char* bytes = nullptr;
            // HexTextToBytes allocates the buffer; FreeString releases it on every path after the
            // write, including a count of zero.
            int count = HexTextToBytes(hex, &bytes);
            done = count > 0 && bytes != nullptr && CZrkSDK::Write(count, m_PortFacade, bytes);
            FreeString(count, &bytes);
        } else {
            done = entry.run(call);
            // A parameter that could not be read fails without the builder's failure trace.
            if (!call.ok) return RESULT_ERROR;
        }
        if (done) return RESULT_SUCCESS;
        TRACE_ERR("%s functions result fail (RequestId=%d, ResponseId=%s)", name.GetString(), requestId,
                  responseId.GetString());
        return RESULT_ERROR;
    }
    TRACE_ERR("invalid function name in %s of (RequestId=%d, ResponseId=%s)", name.GetString(), requestId,
              responseId.GetString());
    return RESULT_ERROR_JSON;
}

// Collects up to count status codes into readStatus as "a, b, c" and returns true only when the
// last code read is LABEL_STATUS_OK.
bool CLabelController::ReadStatusCodes(int timeoutMs, int count, const OldCall& call, XStringA& readStatus) {
    const XStringA name = call.function.GetName();
    // A time-out of 0 means the default; a negative one is left to the clamp below, which raises
    // it to 1 ms.
    if (timeoutMs == 0) {
        TRACE_APP(TRACE_LEVEL_NORMAL, "timeout change(%d => %d) in %s of (RequestId=%d, ResponseId=%s)",
                  timeoutMs, kDefaultReadStatusTimeoutMs, name.GetString(), call.requestId,
                  call.responseId.GetString());
        timeoutMs = kDefaultReadStatusTimeoutMs;
    }
    // A page chooses both numbers: a huge count would take the memory and a negative time-out
    // would hold the one request thread, and every printer with it, for ever.
    timeoutMs = std::clamp(timeoutMs, 1, kMaxReadStatusTimeoutMs);
    count = std::clamp(count, 0, kMaxReadStatusCount);

    // Every slot starts as LABEL_STATUS_NONE_PENDING, so slots not filled before a time-out or an
    // error show as pending in the text.
    std::vector<unsigned> slots(static_cast<size_t>(count), LABEL_STATUS_NONE_PENDING);
    int stored = 0;
    unsigned code = LABEL_STATUS_NONE_PENDING;
    ILabelClock& clock = m_PortFacade.Clock();
    const int64_t start = clock.NowMs();
    // Each pass reads one status. A non-OK code is stored and ends the loop at once, count stored
    // codes end it, and so does the time-out measured from start.
    for (;;) {
        code = CZrkSDK::ReadStatus(m_PortFacade);
        if (code != LABEL_STATUS_NONE_PENDING) {
            if (stored < count) slots[static_cast<size_t>(stored++)] = code;
            if (code != LABEL_STATUS_OK) break;
        }
        // With count 0 this ends the loop after the first read. The result is true only if that
        // read was OK, so a pending first read fails.
        if (stored == count) break;
        if (clock.NowMs() - start > timeoutMs) {
            TRACE_ERR("timeout(%d) in %s of (RequestId=%d, ResponseId=%s)", timeoutMs, name.GetString(),
                      call.requestId, call.responseId.GetString());
            break;
        }
        // Sleeps 100 ms only while nothing is pending; after a stored OK the next read follows at
        // once.
        if (code == LABEL_STATUS_NONE_PENDING) clock.SleepMs(100);
    }

    XStringA text;
    // Example: slots {0, 0} (whatever the code values are) give "0, 0, ", and removing the last
    // two characters leaves "0, 0"; a count of 0 gives an empty text.
    for (unsigned slot : slots) text.AppendFormat("%d, ", static_cast<int>(slot));
    if (text.GetLength() >= 2) text = text.Left(text.GetLength() - 2);
    readStatus = text;
    TRACE_APP(TRACE_LEVEL_NORMAL, "nReadStatus=%s of (RequestId=%d, ResponseId=%s)", text.GetString(),
              call.requestId, call.responseId.GetString());
    // A time-out with nothing read leaves code at LABEL_STATUS_NONE_PENDING, which fails and is
    // traced with its status text.
    if (code == LABEL_STATUS_OK) return true;
    TRACE_ERR("%s in %s of (RequestId=%d, ResponseId=%s)", GetStatusText(code).GetString(), name.GetString(),
              call.requestId, call.responseId.GetString());
    return false;
}

// Prints a fixed test label and always disconnects afterwards. A failed Connect also calls
// Disconnect, which closes the facade's port only if it is open.
bool CLabelController::TestPrint(XStringA /*logicalName*/) {
    if (!Connect()) {
        Disconnect();
        return false;
    }
    CPortFacade& f = m_PortFacade;
    CZrkSDK::ClearBuffer(f);
    CZrkSDK::PrintBlock(f, 50, 50, 500, 70, 0, 0);
    CZrkSDK::PrintBlock(f, 50, 230, 500, 250, 0, 0);
    CZrkSDK::PrintBlock(f, 50, 300, 500, 305, 0, 0);
    CZrkSDK::PrintDirect(f, XStringA("BD50,350,500,500,B,5\r\n"), false);
    // Passes the face and sample as their raw bytes together with kKoreanCodePage, so the printed
    // text does not depend on the system locale.
    CZrkSDK::PrintTrueFont(f, 100, 100, kKoreanFace, 50, 0, 0, 1, 0, kKoreanSample, 1, kKoreanCodePage);
    CZrkSDK::PrintTrueFontLib(f, 100, 380, kKoreanFace, 50, 0, 0, 1, 0, kKoreanSample, 0, kKoreanCodePage);
    CZrkSDK::PrintDeviceFont(f, 100, 520, 4, 1, 1, 0, 0, "MORVENA");
    CZrkSDK::PrintDeviceFont(f, 100, 560, 4, 1, 1, 0, 1, "MORVENA");
    CZrkSDK::PrintDeviceFont(f, 100, 620, 100, 2, 2, 0, 1, kKoreanSample);
    // Ended by a line end of its own, so that the QR code that follows is a command of its own.
    CZrkSDK::PrintDirect(f, XStringA(kPdf417Line), false);
    CZrkSDK::PrintQRCode(f, 200, 680, 2, 2, 4, 0, kQrData);
    // The same print call as the new interface's printBuffer; without it the label stays in the
    // printer's buffer.
    CZrkSDK::Prints(f, 1, 1);
    Disconnect();
    return true;
}

// Like TestPrint, but first sets the printer configuration and paper with fixed values, and leaves
// the port connected; the destructor closes it if the controller is replaced.
bool CLabelController::TestPrintWithSetup(XStringA /*logicalName*/) {
    if (!Connect()) {
        Disconnect();
        return false;
    }
    CPortFacade& f = m_PortFacade;
    CZrkSDK::ClearBuffer(f);
    // These setup values are sent before any drawing, so the drawing commands that follow are laid
    // out on the paper set here.
    CZrkSDK::SetConfigOfPrinterII(f, 3, 14, 0, 1, 1);
    CZrkSDK::SetPaperII(f, 0, 0, 73, 187, 159);
    CZrkSDK::PrintBlock(f, 50, 230, 500, 250, 0, 0);
    CZrkSDK::PrintBlock(f, 50, 300, 500, 305, 0, 0);
    CZrkSDK::PrintDirect(f, XStringA("BD50,350,500,500,B,5\r\n"), false);
    CZrkSDK::PrintTrueFontLib(f, 100, 380, kKoreanFace, 50, 0, 0, 1, 0, kKoreanSample, 1, kKoreanCodePage);
    CZrkSDK::PrintDeviceFont(f, 100, 100, 6, 1, 1, 0, 0, "MORVENA");
    CZrkSDK::PrintDeviceFont(f, 100, 520, 4, 1, 1, 0, 0, "MORVENA");
    CZrkSDK::PrintDeviceFont(f, 100, 560, 4, 1, 1, 0, 1, "MORVENA");
    CZrkSDK::PrintDeviceFont(f, 100, 620, 100, 2, 2, 0, 1, kKoreanSample);
    CZrkSDK::PrintDirect(f, XStringA(kPdf417Line), false);
    CZrkSDK::PrintQRCode(f, 100, 780, 2, 2, 4, 0, kQrData);
    CZrkSDK::Prints(f, 1, 1);
    // No Disconnect here: m_bConnected stays true, so a later Connect on this controller returns
    // at once without reconnecting.
    return true;
}
