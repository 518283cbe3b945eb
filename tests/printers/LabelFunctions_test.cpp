// What each function of a label print request writes to the printer: the new function names
// (a request without "mode") and the old ones (with "mode"), as the recording port link saw
// the bytes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LabelTestSupport.h"

using namespace label_test;

namespace {

// One call and what it must give: result is the exact code New or Old returns, and written is
// every byte the recording link saw during that call. Each case that expects bytes expects code 2,
// and a case that expects none checks that not even part of a command went out.
struct FunctionCase {
    std::string name;
    std::string params;  // as the request gives them, "|"-separated
    int result;
    std::string written;  // empty: nothing at all
};

// Lets the << c after each EXPECT_EQ name a failing case as name(params), since the tables hold
// many calls to the same function.
std::ostream& operator<<(std::ostream& os, const FunctionCase& c) {
    return os << c.name << "(" << c.params << ")";
}

// 1024 digits: draw1DBarcode takes exactly this many and refuses one more (kData1024 + "7"), and
// Print1DBarcode refuses those 1025 too.
const std::string kData1024(1024, '7');

// Calls by the new names, sent without "mode". Most values out of range are refused with nothing
// written, but some are clamped or mapped: setMargin -5 becomes 0, drawQRCode model 0 and 1 become
// 1 and 2, drawMSIBarcode 9|9 becomes 0,0, and drawBlock with O drops its last value. Names match
// exactly: DrawBlock gets 6 as an unknown name does, and so does a known name given too few or too
// many values.
const FunctionCase kNewCases[] = {
    // Text.
    {"drawDeviceFont", "Hi|1|2|5|1|1|0|false|true|0", 2, "T1,2,5,1,1,0,0,N,B,F,'Hi'\r\n"},
    {"drawDeviceFont", "Hi|1|2|b|4|4|3|true|false|2", 2, "T1,2,b,4,4,0,3,R,N,R,'Hi'\r\n"},
    {"drawDeviceFont", "Hi|1|2|0A|1|1|0|false|false|1", 2, "T1,2,0A,1,1,0,0,N,N,L,'Hi'\r\n"},
    {"drawDeviceFont", "Hi|1|2|k|1|1|0|false|false|0", 3, ""},
    {"drawDeviceFont", "Hi|1|2|5|5|1|0|false|false|0", 3, ""},
    {"drawDeviceFont", "Hi|1|2|5|1|1|-1|false|false|0", 3, ""},
    {"drawDeviceFont", "Hi|1|2|5|1|1|0|maybe|false|0", 3, ""},
    {"drawDeviceFont", "Hi|1|2|5|1|1|0|false|false", 6, ""},
    {"drawVectorFont", "Hi|1|2|U|10|20|false|true|false|1|2|true|x", 2,
     "V1,2,U,10,20,0,N,R,N,1,C,1,'Hi'\r\n"},
    {"drawVectorFont", "Hi|1|2|U|10|20|false|true|false|1|2|true", 6, ""},
    {"drawVectorFont", "Hi|1|2|Z|10|20|false|true|false|1|2|true|x", 3, ""},
    {"drawTrueTypeFont", "Hi|1|2|DejaVu Sans|12|4|false|false|false|true", 3, ""},
    // Barcodes.
    {"draw1DBarcode", "D|1|2|16|4|5|6|3|8", 2, "B11,2,16,4,5,6,3,8,'D'\r\n"},
    {"draw1DBarcode", "D|1|2|-1|4|5|6|3|8", 3, ""},
    {"draw1DBarcode", kData1024 + "|1|2|3|4|5|6|3|8", 2, "B11,2,3,4,5,6,3,8,'" + kData1024 + "'\r\n"},
    {"draw1DBarcode", kData1024 + "7|1|2|3|4|5|6|3|8", 3, ""},
    {"drawMaxiCode", "D|1|2|4", 2, "B21,2,M,4,'D'\r\n"},
    {"drawMaxiCode", "D|1|2|5", 3, ""},
    {"drawPDF417", "D|1|2|3|1|0|0|true|0|2|4|0", 2, "B21,2,P,3,1,0,0,1,0,2,4,0,'D'\r\n"},
    {"drawPDF417", "D|1|2|91|1|0|0|true|0|2|4|0", 3, ""},
    {"drawQRCode", "ABC|10|20|0|M|3|0", 2, "B210,20,Q,1,M,3,0,'ABC'\r\n"},
    {"drawQRCode", "ABC|10|20|1|H|4|3", 2, "B210,20,Q,2,H,4,3,'ABC'\r\n"},
    {"drawQRCode", "ABC|10|20|2|M|3|0", 3, ""},
    {"drawQRCode", "ABC|10|20|0|X|3|0", 3, ""},
    {"drawDataMatrix", "D|1|2|4|true|3", 2, "B21,2,D,4,R,3,'D'\r\n"},
    {"drawDataMatrix", "D|1|2|0|true|3", 3, ""},
    {"drawAztec", "D|1|2|10|true|300|false|26|24|3", 2, "B21,2,A,10,1,300,0,26,24,3,'D'\r\n"},
    {"drawAztec", "D|1|2|10|true|301|false|26|24|3", 3, ""},
    {"drawCode49", "D|1|2|3|4|5|3|7|3", 2, "B21,2,F,3,4,5,3,7,3,'D'\r\n"},
    {"drawCode49", "D|1|2|3|4|5|3|8|3", 3, ""},
    {"drawCODABLOCK", "D|1|2|3|4|5|true|62|A|18|x", 2, "B21,2,C,3,4,5,1,62,A,18,0,'D'\r\n"},
    {"drawCODABLOCK", "D|1|2|3|4|5|false|2|F|4|x", 2, "B21,2,C,3,4,5,0,2,F,4,0,'D'\r\n"},
    {"drawCODABLOCK", "D|1|2|3|4|5|true|62|E|5|x", 3, ""},
    {"drawMicroPDF", "D|1|2|8|99|33|3", 2, "B21,2,B,8,99,33,3,'D'\r\n"},
    {"drawMicroPDF", "D|1|2|1|99|33|3", 3, ""},
    {"drawIMB", "D|1|2|3|false", 2, "B31,2,I,3,0,'D'\r\n"},
    {"drawMSIBarcode", "D|1|2|3|4|5|3|true|9|9", 2, "B31,2,M,3,4,5,3,1,0,0,'D'\r\n"},
    {"drawMSIBarcode", "D|1|2|3|4|5|3|true|2|1", 2, "B31,2,M,3,4,5,3,1,2,1,'D'\r\n"},
    {"drawPlesseyBarcode", "D|1|2|3|4|5|false|3|2", 2, "B31,2,P,3,4,5,0,3,2,'D'\r\n"},
    {"drawTLC39Barcode", "D|1|2|3|4|5|255|10|3", 2, "B31,2,T,3,4,5,255,10,3,'D'\r\n"},
    {"drawTLC39Barcode", "D|1|2|3|4|5|0|10|3", 3, ""},
    {"drawRSSBarcode", "D|1|2|11|10|2|6|22|3", 2, "B31,2,R,11,10,2,6,22,3,'D'\r\n"},
    {"drawRSSBarcode", "D|1|2|11|10|3|6|22|3", 3, ""},
    // Shapes.
    {"drawCircle", "1|2|6|4", 2, "CD1,2,6,4\r\n"},
    {"drawCircle", "1|2|0|4", 3, ""},
    {"drawBlock", "0|0|100|100|B|3", 2, "BD0,0,100,100,B,3\r\n"},
    {"drawBlock", "0|0|100|100|O|3", 2, "BD0,0,100,100,O\r\n"},
    {"drawBlock", "0|0|100|100|X|3", 3, ""},
    // Settings.
    {"setPrintingType", "d", 2, "STd\r\n"},
    {"setPrintingType", "x", 3, ""},
    {"setMargin", "-5|7", 2, "SM0,7\r\n"},
    {"setBackFeedOption", "5", 2, "SF1,0\r\n"},
    {"setBackFeedOption", "-2|-3", 2, "SF0,0\r\n"},
    {"setBackFeedOption", "1|2|3", 6, ""},
    {"setLength", "100|-1|G|-3", 2, "SL100,0,G,0\r\n"},
    {"setLength", "2433|0|G|0", 3, ""},
    {"setLength", "100|0|X|0", 3, ""},
    {"setWidth", "832", 2, "SW832\r\n"},
    {"setWidth", "0", 3, ""},
    {"setSpeed", "6", 2, "SS6\r\n"},
    {"setSpeed", "7", 3, ""},
    {"setDensity", "20", 2, "SD20\r\n"},
    {"setDensity", "-1", 3, ""},
    {"setOrientation", "T", 2, "SOT\r\n"},
    {"setOrientation", "X", 3, ""},
    {"setOffset", "-100", 2, "SL-100\r\n"},
    {"setOffset", "101", 3, ""},
    {"setOffset", "||", 2, "SL-1\r\n"},  // an empty int parameter is -1
    {"setOffset", "ten", 3, ""},
    {"setTearoffPosition", "-100", 2, "TA-100\r\n"},
    {"setAutoCutter", "true|3", 2, "CUTy,3\r\n"},
    {"setAutoCutter", "false|0", 2, "CUTn,0\r\n"},
    {"setAutoCutter", "yes|0", 3, ""},
    {"setCharacterset", "2|5", 2, "CS5,2\r\n"},
    {"setCharacterset", "11|5", 3, ""},
    {"setCharacterset", "-1|5", 3, ""},
    // Direct data and printing.
    {"directDrawText", "SOB", 2, "SOB\r\n"},
    {"directDrawText", "SOB\r\n", 2, "SOB\r\n"},
    {"directDrawText", "ST\r", 2, "ST\r\n"},
    {"directDrawHex", "1B 40", 2, "\x1b\x40"},
    {"directDrawHex", "1B4", 3, ""},
    {"directDrawHex", "zz", 3, ""},
    // Nothing left once the blanks are gone: nothing to write, and nothing wrong.
    {"directDrawHex", "   ", 2, ""},
    {"directDrawHex", " \t ", 2, ""},
    {"printBuffer", "", 2, "P1,1\r\n"},
    {"printBuffer", "1", 6, ""},
    {"drawBitmap", "data:image/bmp;base64,Qk0=|1|2|0|true", 3, ""},
    {"drawBitmap", "Qk0=|1|2|10|2", 3, ""},
    {"noSuchFunction", "", 6, ""},
    {"DrawBlock", "0|0|100|100|B|3", 6, ""},
};

// ClearWritten before each call makes Written hold that call's bytes alone, so an empty
// expectation means the call sent nothing.
TEST_F(LabelFixture, NewFunctionsWriteTheirCommandsOrNothing) {
    for (const FunctionCase& c : kNewCases) {
        m_link.ClearWritten();
        EXPECT_EQ(c.result, New(c.name, c.params)) << c;
        EXPECT_EQ(c.written, m_link.Written()) << c;
    }
}

// Calls by the old names, with "mode", where values out of range are mostly clamped:
// SetConfigOfPrinter speed 9 writes SS5 and -1 writes SS0, density 30 writes SD20, its third value
// 1 writes SF0 and 0 writes SF1, and a cutter count of 0 writes CUTy with no count.
// PrintDeviceFont's font 97 is written as the character a. PrintDirect adds CRLF only when its
// second value is 1, and Connect and Disconnect write nothing.
const FunctionCase kOldCases[] = {
    {"SetConfigOfPrinter", "9|-3|1|1|0|0", 2, "SS5\r\nSD1\r\nSF0\r\nCUTy\r\nSOB\r\n"},
    {"SetConfigOfPrinter", "2|10|0|1|3|1", 2, "SS2\r\nSD10\r\nSF1\r\nCUTy,3\r\nSOT\r\n"},
    {"SetConfigOfPrinter", "-1|30|2|0|3|0", 2, "SS0\r\nSD20\r\nSF0\r\nCUTn\r\nSOT\r\n"},
    {"SetConfigOfPrinterII", "3|14|0|0|1", 2, "SS3\r\nSD14\r\nCUTn\r\nSOT\r\n"},
    {"SetPaper", "1|2|3|4|1|5|6", 2, "SM1,2\r\nSL4,6,C,5\r\nSW3\r\n"},
    {"SetPaper", "1|2|3|4|9|5|6", 2, "SM1,2\r\nSL4,6,G,5\r\nSW3\r\n"},
    {"SetPaperII", "1|2|3|4|5", 2, "SM1,2\r\nSW3\r\nKA5,4\r\n"},
    {"PrintDeviceFont", "1|2|97|1|1|0|1|Hi", 2, "T1,2,a,1,1,0,0,N,B,'Hi'\r\n"},
    {"PrintDeviceFont", "1|2|3|1|1|0|0|Hi", 2, "T1,2,3,1,1,0,0,N,N,'Hi'\r\n"},
    {"PrintVectorFont", "1|2|U|10|20|x|1|0|1|3|C|7|Hi", 2, "V1,2,U,10,20,x,B,N,I,3,C,7,'Hi'\r\n"},
    {"Print1DBarcode", "1|2|3|4|5|6|7|9|D", 2, "B11,2,3,4,5,6,7,8,'D'\r\n"},
    {"Print1DBarcode", "1|2|3|4|5|6|7|8|" + kData1024 + "7", 3, ""},
    {"PrintPDF417", "1|2|100|0|9|3|1|1|1|100|4|D", 2, "B21,2,P,30,5,0,0,1,1,3,10,0,'D'\r\n"},
    {"PrintPDF417", "1|2|90|30|8|2|2|0|9|99|3|D", 2, "B21,2,P,90,30,8,2,0,0,9,99,3,'D'\r\n"},
    {"PrintQRCode", "1|2|0|7|0|5|D", 2, "B21,2,Q,2,L,4,0,'D'\r\n"},
    {"PrintQRCode", "1|2|1|3|6|3|D", 2, "B21,2,Q,1,Q,6,3,'D'\r\n"},
    {"PrintDataMatrix", "1|2|9|1|3|D", 2, "B21,2,D,4,R,3,'D'\r\n"},
    {"PrintMaxiCode", "1|2|3|D", 2, "B21,2,M,3,'D'\r\n"},
    {"PrintBlock", "1|2|3|4|3|9", 2, "BD1,2,3,4,S,9\r\n"},
    {"PrintBlock", "1|2|3|4|7|9", 2, "BD1,2,3,4,O\r\n"},
    {"PrintCircle", "1|2|0|9", 2, "CD1,2,1,4\r\n"},
    {"PrintCircle", "x|2|3|4", 2, "CD0,2,3,4\r\n"},  // an int that is no number is 0
    {"RFIDSetup", "1|2|3|4", 2, ">RFS,1,2,3,4\r\n"},
    {"RFIDCalibration", "", 2, ">RFCP\r\n"},
    {"RFIDWrite", "2|1|2|DATA", 2, ">RFW,H,1,2,'DATA'\r\n"},
    {"RFIDWrite", "4|1|2|DATA", 3, ""},
    {"RFIDWrite", "1|1|2|" + std::string(120, 'x'), 3, ""},
    // 15 bytes of command around the data: 127 bytes in all still go, 128 do not.
    {"RFIDWrite", "1|1|2|" + std::string(112, 'x'), 2, ">RFW,A,1,2,'" + std::string(112, 'x') + "'\r\n"},
    {"RFIDWrite", "1|1|2|" + std::string(113, 'x'), 3, ""},
    {"RFIDPassword", "a|b|c|d", 2, ">RFZ,'a,b,c,d'\r\n"},
    {"RFIDPassword", std::string(60, 'p') + "|b|c|d", 3, ""},
    {"RFIDLock", "", 2, ">RFLK\r\n"},
    {"RFIDLock", "1", 6, ""},
    {"Prints", "2|3", 2, "P2,3\r\n"},
    {"Prints", "2", 6, ""},
    {"PrintDirect", "SOB|1", 2, "SOB\r\n"},
    {"PrintDirect", "SOB|0", 2, "SOB"},
    {"Connect", "", 2, ""},
    {"Disconnect", "1|2", 2, ""},
    {"PrintTrueFont", "1|2|DejaVu Sans|12|0|0|0|0", 6, ""},
    {"drawBlock", "0|0|100|100|B|3", 6, ""},  // a new name is not an old one
};

// The same check through Old, so the last case shows that the old names do not take a new name and
// answer 6.
TEST_F(LabelFixture, OldFunctionsWriteTheirCommandsWithDefaults) {
    for (const FunctionCase& c : kOldCases) {
        m_link.ClearWritten();
        EXPECT_EQ(c.result, Old(c.name, c.params)) << c;
        EXPECT_EQ(c.written, m_link.Written()) << c;
    }
}

// ParseRaw keeps the four bytes with their zeros, and the write goes by the given length rather
// than stopping at the first zero. CRLF follows, so six bytes arrive.
TEST_F(LabelFixture, DirectPrintDataWritesTheRawBytesByTheirLength) {
    CWebPrintFuncData data;
    const uint8_t bytes[] = {'A', 0x00, 'B', 0x00};
    data.ParseRaw(DIRECT_PRINT_DATA_FUNCTION, bytes, sizeof bytes);
    EXPECT_EQ(RESULT_SUCCESS, m_controller->CallOldAPI(data, "Label", 1, "R", m_readStatus));
    EXPECT_EQ(std::string("A\0B\0\r\n", 6), m_link.Written());
}

TEST_F(LabelFixture, ClearBufferDropsInputAndPendingStatus) {
    // Two bytes are queued as printer replies. After ClearBuffer writes CB, ReadStatus finds
    // nothing pending, so the queued input was dropped.
    m_link.Script(std::string("\x40\x40", 2));
    EXPECT_EQ(RESULT_SUCCESS, Old("ClearBuffer", ""));
    EXPECT_EQ("CB\r\n", m_link.Written());
    EXPECT_EQ(LABEL_STATUS_NONE_PENDING, CZrkSDK::ReadStatus(m_controller->GetFacade()));
}

TEST_F(LabelFixture, CheckStatusTellsTheUserAndFails) {
    EXPECT_EQ(RESULT_SUCCESS, New("checkLabelStatus", ""));
    EXPECT_EQ("^cu\r\n", m_link.Written());
    // Status 0x40 makes both names fail and report Cover Open, and 0x80 reports Paper Empty. Each
    // failing check adds one message, three in all, in call order.
    m_printer.SetStatus(0x40);
    EXPECT_EQ(RESULT_ERROR, New("checkLabelStatus", ""));
    EXPECT_EQ(RESULT_ERROR, Old("checkStatus", ""));
    m_printer.SetStatus(0x80);
    EXPECT_EQ(RESULT_ERROR, Old("checkStatus", ""));
    EXPECT_EQ((std::vector<std::string>{"Label: Cover Open", "Label: Cover Open", "Label: Paper Empty"}),
              m_messages);
}

// The cutter setting of one printer applies to its own prints only.
TEST_F(LabelFixture, CutterSettingBelongsToItsPrinter) {
    // A cutter count of 3 is not written with the settings. CUTy,3 is held and goes out just
    // before the next Prints.
    EXPECT_EQ(RESULT_SUCCESS, Old("SetConfigOfPrinterII", "2|10|1|1|3"));
    EXPECT_EQ("SS2\r\nSD10\r\nSOB\r\n", m_link.Written());
    m_link.ClearWritten();
    EXPECT_EQ(RESULT_SUCCESS, Old("Prints", "1|1"));
    EXPECT_EQ("CUTy,3\r\nP1,1\r\n", m_link.Written());

    // A second fake printer with its own controller on COM8, over the same link. Its Prints writes
    // only P1,1, so the held cutter line stays with the first controller.
    quillet_test::FakeLabelPrinterCore second;
    m_link.Attach("COM8", &second);
    CLabelController other(&m_link, &m_clock);
    other.SetDevice("Other", PORT_TYPE_COM, "COM8", 1);
    ASSERT_TRUE(other.Connect());
    second.ClearReceived();
    EXPECT_TRUE(CZrkSDK::Prints(other.GetFacade(), 1, 1));
    EXPECT_EQ("P1,1\r\n", second.Commands());

    // A setting without a count, and setAutoCutter, leave the cut line out.
    EXPECT_EQ(RESULT_SUCCESS, Old("SetConfigOfPrinterII", "2|10|1|1|0"));
    EXPECT_EQ(RESULT_SUCCESS, New("setAutoCutter", "true|5"));
    m_link.ClearWritten();
    EXPECT_EQ(RESULT_SUCCESS, New("printBuffer", ""));
    EXPECT_EQ("P1,1\r\n", m_link.Written());
}

TEST_F(LabelFixture, CommandsFailWhenThePortIsGoneOrShort) {
    // Only 3 bytes may go, and SS1 with CRLF is 5, so the short write must fail the call.
    m_link.LimitWrites(3);
    EXPECT_EQ(RESULT_ERROR, New("setSpeed", "1"));
    // With the limit set to -1 and the link disconnected, each call fails, nothing is written and
    // CheckStatus gives LABEL_STATUS_OTHER.
    m_link.LimitWrites(-1);
    m_link.SetConnected(false);
    m_link.ClearWritten();
    EXPECT_EQ(RESULT_ERROR, New("setSpeed", "1"));
    EXPECT_EQ(RESULT_ERROR, Old("Prints", "1|1"));
    EXPECT_EQ(LABEL_STATUS_OTHER, CZrkSDK::CheckStatus(m_controller->GetFacade()));
    EXPECT_EQ("", m_link.Written());
}

}  // namespace
