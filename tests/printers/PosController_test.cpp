// The receipt controller against the Kassix stand-in and a loopback fake printer: what each
// request function makes of its parameters, as the stand-in's call log records it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "DevicesList.h"
#include "FakePrinter.h"
#include "PosController.h"
#include "PosTestSupport.h"
#include "ResultCode.h"
#include "TestNet.h"
#include "WebPrintData.h"

using namespace pos_test;

namespace {

// The conversions below are checked against the Western European ANSI code page.
const bool kLocaleSet = (::setenv("LC_ALL", "en_US.UTF-8", 1), true);

// Handed to SetDevice as the port kind; the connect test expects the same 2 again as the first
// argument of selectInterface, so the two must agree.
constexpr int kNetworkPort = 2;

// One row of a table: a request function by name, its parameter text, the result code the
// controller must return for it, and the single Kassix call it must make, if any.
struct CallCase {
    const char* name;
    const char* params;  // as the request gives them, "|"-separated
    // Compared as a plain int with the controller's return; across these tables each row that
    // makes its call expects 2, a value out of range or unreadable expects 3, and a wrong
    // parameter count or unknown name expects 6.
    int result;
    // The one Kassix call expected, "%h" for the handle and "%d" for the program folder;
    // empty: no call at all.
    const char* call;
};

// Lets SCOPED_TRACE print a failing row as its request would read, such as cutPaper(1).
std::ostream& operator<<(std::ostream& os, const CallCase& c) {
    return os << c.name << "(" << c.params << ")";
}

// Each test gets its own program folder holding logo.bmp, a fresh Kassix call log, a fake printer
// listening on loopback and a controller set to that printer's port but not yet connected.
class ReceiptControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked first so that a failed locale setting stops the test before any text conversion
        // is judged.
        ASSERT_TRUE(kLocaleSet);
        if (!HaveKassix()) GTEST_SKIP() << "the Kassix stand-in is not built: " << KassixLibrary();
        m_folder = std::make_unique<ProgramFolder>(true);
        m_log = std::make_unique<CallLog>();
        m_printer = std::make_unique<quillet_test::FakeTcpPrinter>();
        ASSERT_TRUE(m_printer->IsListening());
        // Relative names in the printBitmapFile rows and in the sample receipt resolve against
        // this folder, so the file must exist before any request runs.
        WriteFile(m_folder->File("logo.bmp"), TinyBmp());
        // Built last, after the printer is listening, because its port string comes from the
        // printer; connecting is left to each test.
        m_pos = MakeController(m_printer->PortString(), PRINTER_TYPE_POS);
    }

    // The device name stays "Receipt", the name the tests later pass to TestPrint and
    // GetPrinterName.
    std::unique_ptr<CPosController> MakeController(const std::string& port, int printerType) {
        auto pos = std::make_unique<CPosController>();
        pos->SetDevice("Receipt", kNetworkPort, port.c_str(), printerType);
        return pos;
    }

    // The connect itself logs selectInterface, openService and more, so the log is emptied
    // afterwards and later checks see only the calls of the request under test.
    void ConnectAndClear() {
        ASSERT_TRUE(m_pos->Connect());
        m_log->Clear();
    }

    // Parses the name and the "|"-separated parameter text into a function record and runs it
    // through the old or the new interface with the controller's own binding, returning the
    // controller's result code unchanged.
    int Call(const char* name, const char* params, bool old) {
        CWebPrintFuncData function;
        function.Parse(name, params);
        return old ? m_pos->CallOldAPI(function, m_pos->GetSdkApi())
                   : m_pos->CallNewAPI(function, m_pos->GetSdkApi());
    }

    // Turns a row's pattern into the exact log line: %h becomes the handle of the present
    // connection, read at call time, and %d the program folder; with handle 7, "cutPaper(%h,1)"
    // gives "cutPaper(7,1)". A % followed by any other character, or standing at the end, is
    // copied as it is.
    std::string Expand(const std::string& pattern) const {
        std::string out;
        for (size_t i = 0; i < pattern.size(); ++i) {
            if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'h') {
                out += std::to_string(m_pos->GetSdkApi().m_hInterface);
                ++i;
            } else if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 'd') {
                out += m_folder->Path();
                ++i;
            } else {
                out += pattern[i];
            }
        }
        return out;
    }

    // Connects once for the whole table, then judges every row on its own by clearing the log
    // before it; because this is a void helper, a failed ASSERT inside returns from it and the
    // remaining rows are not run.
    void RunTable(const std::vector<CallCase>& cases, bool old) {
        ConnectAndClear();
        for (const CallCase& c : cases) {
            SCOPED_TRACE(::testing::PrintToString(c));
            m_log->Clear();
            EXPECT_EQ(c.result, Call(c.name, c.params, old));
            std::vector<std::string> lines = m_log->Lines();
            if (*c.call == '\0') {
                // The streamed message is built only when the expectation fails, that is when a
                // line exists, so front() is read only then.
                EXPECT_TRUE(lines.empty()) << lines.front();
            } else {
                // Exactly one call per row, so a function that makes two Kassix calls or none
                // fails here.
                ASSERT_EQ(1u, lines.size());
                EXPECT_EQ(Expand(c.call), lines[0]);
            }
        }
    }

    std::unique_ptr<ProgramFolder> m_folder;
    std::unique_ptr<CallLog> m_log;
    std::unique_ptr<quillet_test::FakeTcpPrinter> m_printer;
    // Declared last so it is destroyed first: its destructor may still call closeService, which
    // must reach the log and the printer while they exist.
    std::unique_ptr<CPosController> m_pos;
};

// Text is sent byte for byte and hex input may hold spaces and lower case, while an odd digit
// count or a non-hex digit is refused. In printText the two sizes, 0 to 7, are packed as 16 times
// the first plus the second: 2 and 1 give 33, 7 and 7 give 119; a flag takes 0, 1, false or True
// but not yes. In the barcode rows height comes before width and the last two values swap; the
// final PDF417 and QR value is sent as 48 plus itself, so 8 gives 56 and 3 gives 51.
TEST_F(ReceiptControllerTest, NewFunctionsMapTheirParametersToKassix) {
    // The image goes in as a base64 data URL; the expected call carries the decoded bytes, their
    // count and the remaining values in the order shown.
    const std::string image = "data:image/bmp;base64," + Base64(TinyBmp());
    const std::string imageCall =
        "printBitmap(%h," + std::to_string(TinyBmp().size()) + ",[" + Hex(TinyBmp()) + "],-1,1,0,1,0)";
    const std::string imageParams = image + "|-1|1|1";
    // Rows that expect 3 with no call show each value check running before Kassix is reached;
    // printBitmapFile resolves a relative name in the program folder and adds 100,0,0 to its call.
    const std::vector<CallCase> cases = {
        {"checkPrinterStatus", "", 2, "checkPrinterStatus(%h)"},
        {"directPrintText", "Hello", 2, "directIO(%h,[48656C6C6F],5)"},
        {"directPrintHex", "1B 40 0a", 2, "directIO(%h,[1B400A],3)"},
        {"directPrintHex", "1B4", 3, ""},
        {"directPrintHex", "1G40", 3, ""},
        {"cutPaper", "", 2, "cutPaper(%h,1)"},
        {"setInternationalCharset", "3", 2, "setInternationalCharacterset(%h,3)"},
        {"setCharacterset", "437", 2, "setCharacterset(%h,437)"},
        {"setCharacterset", "1258", 2, "setCharacterset(%h,1258)"},
        {"setCharacterset", "949", 3, ""},
        {"printText", "Hi|2|1|1|0|1|2|1", 2, "printText(%h,\"Hi\",{2,33,1,0,1,1,0})"},
        {"printText", "Hi|7|7|false|True|0|0|0", 2, "printText(%h,\"Hi\",{0,119,0,1,0,0,0})"},
        {"printText", "Hi|8|0|0|0|0|0|0", 3, ""},
        {"printText", "Hi|0|0|yes|0|0|0|0", 3, ""},
        {"printText", "Hi|0|0|0|0|0|3|0", 3, ""},
        {"printText", "Hi|-1|0|0|0|0|0|0", 3, ""},
        {"print1DBarcode", "123456|4|3|100|2|1", 2, "print1DBarcode(%h,\"123456\",108,100,3,1,2)"},
        {"print1DBarcode", "123456|5|3|100|2|1", 2, "print1DBarcode(%h,\"123456\",106,100,3,1,2)"},
        {"print1DBarcode", "123456|8|6|254|0|0", 2, "print1DBarcode(%h,\"123456\",110,254,6,0,0)"},
        {"print1DBarcode", "123456|9|3|100|2|1", 3, ""},
        {"print1DBarcode", "123456|0|1|100|2|1", 3, ""},
        {"print1DBarcode", "123456|0|3|255|2|1", 3, ""},
        {"printPDF417", "PDF|1|2|10|20|3|4|8", 2, "printPDF417(%h,\"PDF\",202,2,10,20,3,4,56)"},
        {"printPDF417", "PDF|0|0|0|3|0|2|0", 2, "printPDF417(%h,\"PDF\",201,0,0,3,0,2,48)"},
        {"printPDF417", "PDF|0|0|0|3|0|2|9", 3, ""},
        {"printPDF417", "PDF|0|0|0|2|0|2|0", 3, ""},
        {"printQRCode", "QR|1|1|4|3", 2, "printQRCode(%h,\"QR\",205,1,4,51)"},
        {"printQRCode", "QR|0|0|0|0", 2, "printQRCode(%h,\"QR\",204,0,0,48)"},
        {"printQRCode", "QR|1|1|7|3", 3, ""},
        {"printGS1Databar", "0101|0|1|2", 2, "printGS1Databar(%h,\"0101\",134,1,2)"},
        {"printGS1Databar", "0101|1|1|2", 2, "printGS1Databar(%h,\"0101\",133,1,2)"},
        {"printGS1Databar", "0101|1|1|0", 3, ""},
        {"printDataMatrix", "DM|2|3", 2, "printDataMatrix(%h,\"DM\",2,3)"},
        {"printDataMatrix", "DM|2|4", 3, ""},
        {"printCompositeBarcode", "0101|CC|10|1|2|8", 2,
         "printCompositeBarcode(%h,\"0101\",143,\"CC\",142,2,8)"},
        {"printCompositeBarcode", "0101|CC|0|0|0|1", 2,
         "printCompositeBarcode(%h,\"0101\",140,\"CC\",141,0,1)"},
        {"printCompositeBarcode", "0101|CC|11|0|0|1", 3, ""},
        {"printBitmap", imageParams.c_str(), 2, imageCall.c_str()},
        {"printBitmap", "data:image/png;base64,!!!!|0|0|0", 3, ""},
        {"printBitmap", "x|0|3|0", 3, ""},
        {"printBitmapFile", "logo.bmp|0|1|0", 2, "printBitmapFile(%h,\"%d/logo.bmp\",0,1,100,0,0)"},
        {"printBitmapFile", "missing.bmp|0|1|0", 3, ""},
        {"pagemodeBegin", "", 2, "setPagemode(%h,1)"},
        {"pagemodePrintArea", "400|300", 2, "setPagemodePrintArea(%h,0,0,400,300)"},
        {"pagemodePrintPosition", "10|20", 2, "setPagemodePosition(%h,10,20)"},
        {"pagemodePrintDirection", "3", 2, "setPagemodeDirection(%h,3)"},
        {"pagemodePrintDirection", "5", 3, ""},
        {"pagemodeEnd", "", 2, "setPagemode(%h,0)"},
        {"openDrawer", "5", 2, "openDrawer(%h,5)"},
        {"openDrawer", "3", 3, ""},
    };
    RunTable(cases, false);
}

// cutPaper and checkPrinterStatus take no parameter, so one is too many; names are matched by
// exact spelling, and names that only the old interface knows are unknown here.
TEST_F(ReceiptControllerTest, NewFunctionsRefuseWrongCountsAndUnknownNames) {
    const std::vector<CallCase> cases = {
        {"cutPaper", "1", 6, ""},
        {"checkPrinterStatus", "1", 6, ""},
        {"printText", "Hi|0|0|0|0|0|0", 6, ""},
        {"printCompositeBarcode", "0101|CC|0|0|0", 6, ""},
        {"openDrawer", "|", 6, ""},  // a lone separator gives no parameter at all
        {"printtext", "Hi|0|0|0|0|0|0|0", 6, ""},
        {"setInternationalCharacterset", "3", 6, ""},  // the old name
        {"DirectPrintData", "AB|2", 6, ""},
    };
    RunTable(cases, false);
}

// The old interface packs nothing: 17 reaches printText as 17, where the new one would build that
// value from two sizes. DirectPrintData sends only as many bytes as its count asks, a code page of
// 12345 is still refused, checkStatus logs the same call as checkPrinterStatus, true becomes 1,
// and printCompositeBarcode answers 2 without calling Kassix.
TEST_F(ReceiptControllerTest, OldFunctionsPassTheirParametersThrough) {
    const std::vector<CallCase> cases = {
        {"DirectPrintData", "ABCD|2", 2, "directIO(%h,[4142],2)"},
        {"printText", "x|0|17|1|0|0|1|0", 2, "printText(%h,\"x\",{0,17,1,0,0,1,0})"},
        // Not a number passes 0; the old interface never refuses a value.
        {"printText", "x|a|0|no|0|0|0|0", 2, "printText(%h,\"x\",{0,0,0,0,0,0,0})"},
        // The bytes of the text taken in code page 949 (B0 A1 is one Korean syllable there).
        {"printText", "\u00B0\u00A1|0|0|0|0|0|0|949", 2, "printText(%h,\"\uAC00\",{0,0,0,0,0,0,949})"},
        {"printText", "x|0|0|0|0|0|0|12345", 3, ""},
        {"setTextEncoding", "1252", 2, "setTextEncoding(%h,1252)"},
        {"setCharacterset", "16", 2, "setCharacterset(%h,16)"},
        {"setInternationalCharacterset", "2", 2, "setInternationalCharacterset(%h,2)"},
        {"cutPaper", "65", 2, "cutPaper(%h,65)"},
        {"setPagemode", "1", 2, "setPagemode(%h,1)"},
        {"setPagemodePrintArea", "1|2|300|400", 2, "setPagemodePrintArea(%h,1,2,300,400)"},
        {"setPagemodeDirection", "1", 2, "setPagemodeDirection(%h,1)"},
        {"setPagemodePosition", "5|6", 2, "setPagemodePosition(%h,5,6)"},
        {"setPagemode", "0", 2, "setPagemode(%h,0)"},
        {"printBitmapFile", "logo.bmp|-2|1|0|0|1", 2, "printBitmapFile(%h,\"%d/logo.bmp\",-2,1,0,0,1)"},
        {"print1DBarcode", "123|110|50|2|1|2", 2, "print1DBarcode(%h,\"123\",110,50,2,1,2)"},
        {"printQRCode", "Q|205|1|3|49", 2, "printQRCode(%h,\"Q\",205,1,3,49)"},
        {"printPDF417", "P|201|0|0|0|0|3|49", 2, "printPDF417(%h,\"P\",201,0,0,0,0,3,49)"},
        {"printGS1Databar", "0101|134|1|2", 2, "printGS1Databar(%h,\"0101\",134,1,2)"},
        {"printCompositeBarcode", "a|1|2|3", 2, ""},
        {"printDataMatrix", "D|1|3", 2, "printDataMatrix(%h,\"D\",1,3)"},
        {"checkPrinterStatus", "", 2, "checkPrinterStatus(%h)"},
        {"checkStatus", "", 2, "checkPrinterStatus(%h)"},
        {"asbEnable", "true", 2, "asbEnable(%h,1)"},
        {"openDrawer", "1", 2, "openDrawer(%h,1)"},
    };
    RunTable(cases, true);
}

// Counts are exact here too: printCompositeBarcode needs exactly four values, so three and five
// are both refused; names of the new interface such as pagemodeBegin are unknown, and spelling is
// case-sensitive.
TEST_F(ReceiptControllerTest, OldFunctionsRefuseWrongCountsAndUnknownNames) {
    const std::vector<CallCase> cases = {
        {"cutPaper", "", 6, ""},
        {"printCompositeBarcode", "a|1|2", 6, ""},
        {"printCompositeBarcode", "a|1|2|3|4", 6, ""},
        {"checkStatus", "1", 6, ""},
        {"printText", "x|0|0|0|0|0|0", 6, ""},
        {"pagemodeBegin", "", 6, ""},  // a new name
        {"CutPaper", "1", 6, ""},
    };
    RunTable(cases, true);
}

// The count after the text never reaches past the text: 100 is cut to the two bytes of AB, while a
// negative count or one that is not a number sends no bytes, though the call is still made once.
TEST_F(ReceiptControllerTest, DirectPrintDataNeverHandsKassixMoreThanTheRequestCarries) {
    ConnectAndClear();
    const struct {
        const char* params;
        const char* call;
    } cases[] = {
        {"AB|100", "directIO(%h,[4142],2)"},
        {"AB|2", "directIO(%h,[4142],2)"},
        {"AB|-5", "directIO(%h,[],0)"},
        {"AB|x", "directIO(%h,[],0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        m_log->Clear();
        Call("DirectPrintData", c.params, true);
        std::vector<std::string> lines = m_log->Lines();
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(Expand(c.call), lines[0]);
    }

    // Print data of the request body keeps its zero bytes and its real length.
    m_log->Clear();
    const uint8_t raw[] = {0x1B, 0x40, 0x00, 0x41};
    CWebPrintFuncData function;
    // ParseRaw takes a byte buffer with its size, so the zero byte at index 2 does not end the
    // data; all four bytes must appear both in the log and at the fake printer.
    function.ParseRaw("DirectPrintData", raw, sizeof raw);
    EXPECT_EQ(RESULT_SUCCESS, m_pos->CallOldAPI(function, m_pos->GetSdkApi()));
    ASSERT_EQ(1u, m_log->Lines().size());
    EXPECT_EQ(Expand("directIO(%h,[1B400041],4)"), m_log->Lines()[0]);
    // Waits, up to the limit given, for the four bytes to arrive at the fake printer.
    EXPECT_TRUE(m_printer->WaitForSequence({0x1B, 0x40, 0x00, 0x41}, 2000));
}

// Each name is tried through both interfaces, the new one with three values after it and the old
// with five; an accepted file logs one call per interface, two in all, and a refused one logs
// none, so the file checks run before Kassix is called. A relative name, one in a subfolder and an
// absolute path are accepted; a fifo, a folder, a file one byte too large, a missing file and a
// folder name are not.
TEST_F(ReceiptControllerTest, ImageFilesMustBeSmallRegularFiles) {
    ConnectAndClear();
    const std::string fifo = m_folder->File("pipe.bmp");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    ::mkdir(m_folder->File("folder.bmp").c_str(), 0700);
    {
        // Scoped so the stream is closed and the file's size is final before the checks run.
        std::ofstream big(m_folder->File("big.bmp"), std::ios::binary);
        big.seekp(CPosController::MAX_IMAGE_FILE_BYTES);
        big.put('\0');  // one byte over the bound, sparse
    }
    fs::create_directories(m_folder->File("sub"));
    WriteFile(m_folder->File("sub/logo.bmp"), TinyBmp());

    const struct {
        std::string name;
        bool accepted;
    } cases[] = {
        {"logo.bmp", true},     {"sub/logo.bmp", true}, {m_folder->File("logo.bmp"), true},
        {"pipe.bmp", false},    {"folder.bmp", false},  {"big.bmp", false},
        {"missing.bmp", false}, {"sub", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_log->Clear();
        for (bool old : {false, true}) {
            const std::string params = c.name + (old ? "|0|1|0|0|0" : "|0|1|0");
            int result = Call("printBitmapFile", params.c_str(), old);
            EXPECT_EQ(c.accepted ? RESULT_SUCCESS : RESULT_ERROR, result) << "old " << old;
        }
        EXPECT_EQ(c.accepted ? 2u : 0u, m_log->Lines().size());
    }
}

TEST_F(ReceiptControllerTest, KassixErrorsFailTheFunction) {
    ConnectAndClear();
    m_log->Fail("cutPaper=7,openDrawer=-3");
    EXPECT_EQ(RESULT_ERROR, Call("cutPaper", "", false));
    EXPECT_EQ(RESULT_ERROR, Call("cutPaper", "1", true));
    EXPECT_EQ(RESULT_ERROR, Call("openDrawer", "0", false));
    EXPECT_EQ(RESULT_SUCCESS, Call("pagemodeEnd", "", false));
    // Only the call is needed: its answer is no concern of the request.
    m_log->Fail("checkPrinterStatus=-21");
    EXPECT_EQ(RESULT_SUCCESS, Call("checkStatus", "", true));
    EXPECT_EQ(RESULT_SUCCESS, Call("checkPrinterStatus", "", false));
    m_log->Fail("");
}

// Neither a cover-open and paper-end status nor a printer that stops answering changes the result;
// the two logged lines show a call was still made each time.
TEST_F(ReceiptControllerTest, CheckStatusSucceedsWhateverThePrinterSays) {
    ConnectAndClear();
    m_printer->SetStatus(2, quillet_test::FakePrinterCore::kCoverOpenBit);
    m_printer->SetStatus(4, quillet_test::FakePrinterCore::kPaperEndBits);
    EXPECT_EQ(RESULT_SUCCESS, Call("checkStatus", "", true));
    m_printer->SetAnswering(false);
    EXPECT_EQ(RESULT_SUCCESS, Call("checkPrinterStatus", "", false));
    EXPECT_EQ(2u, m_log->Lines().size());
}

// A request body as a page posts it.
std::unique_ptr<CWebPrintData> Request(const char* body) {
    auto request = std::make_unique<CWebPrintData>();
    // EXPECT rather than ASSERT, so a body that fails to parse marks the test failed while the
    // request object is still returned.
    EXPECT_TRUE(request->Parse("Receipt", body));
    return request;
}

// In the first row openDrawer's 3 is refused and becomes the request's result, yet pagemodeEnd
// after it still runs; an unknown name and a cutPaper with one parameter too many are passed over
// without failing the request, and a body with no functions succeeds with no call. With mode 1,
// printCompositeBarcode with a single value fails with 6 and openDrawer after it never runs; a
// data field goes to directIO.
TEST_F(ReceiptControllerTest, RequestResults) {
    ConnectAndClear();
    const struct {
        const char* body;
        int result;
        std::vector<std::string> calls;  // names of the Kassix calls made, in order
    } cases[] = {
        // New names: every function runs; only an error fails the request.
        {R"({"id":1,"functions":{"cutPaper":"|","openDrawer":"3","pagemodeEnd":"|"}})",
         3,
         {"cutPaper", "setPagemode"}},
        {R"({"id":2,"functions":{"noSuchFunction":"1","cutPaper":"|"}})", 2, {"cutPaper"}},
        {R"({"id":3,"functions":{"cutPaper":"1","openDrawer":"0"}})", 2, {"openDrawer"}},
        {R"({"id":4})", 2, {}},
        // Old names: the first failure ends the request and becomes its result.
        {R"({"id":5,"mode":1,"functions":{"cutPaper":"1","printCompositeBarcode":"a","openDrawer":"0"}})",
         6,
         {"cutPaper"}},
        {R"({"id":6,"mode":1,"functions":{"cutPaper":"1","openDrawer":"0"}})", 2, {"cutPaper", "openDrawer"}},
        {R"({"id":7,"mode":1,"data":"\u001b@Hi"})", 2, {"directIO"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        m_log->Clear();
        auto request = Request(c.body);
        EXPECT_EQ(c.result, m_pos->ProcessQuilletRequest(*request));
        EXPECT_EQ(c.calls, m_log->Names());
    }

    // The first old function that Kassix fails stops the request there.
    m_log->Clear();
    // With cutPaper set to fail, openDrawer is never reached and the request takes the error code.
    m_log->Fail("cutPaper=7");
    auto request = Request(R"({"id":8,"mode":1,"functions":{"cutPaper":"1","openDrawer":"0"}})");
    EXPECT_EQ(RESULT_ERROR, m_pos->ProcessQuilletRequest(*request));
    EXPECT_EQ(std::vector<std::string>{"cutPaper"}, m_log->Names());
    m_log->Fail("");
}

// The \n in the raw literal is a JSON escape, so the printer receives a line feed after the text;
// the checks look for the text itself and for the cut's two command bytes.
TEST_F(ReceiptControllerTest, RequestTextReachesThePrinter) {
    ConnectAndClear();
    auto request =
        Request(R"({"id":9,"functions":{"printText":"Total 12.50\n|0|0|0|0|0|0|0","cutPaper":"|"}})");
    EXPECT_EQ(RESULT_SUCCESS, m_pos->ProcessQuilletRequest(*request));
    EXPECT_TRUE(m_printer->WaitForSequence(quillet_test::ToBytes("Total 12.50"), 2000));
    EXPECT_TRUE(m_printer->WaitForSequence({0x1D, 0x56}, 2000));  // GS V: the cut
}

// A VDOCK device skips selectCommandMode, while the others set it with 1 right after
// selectInterface; after the connect, the same controller is checked through a repeated connect, a
// disconnect and a connect again.
TEST_F(ReceiptControllerTest, ConnectSelectsTheCommandModeExceptBehindAVdockBox) {
    // The fixture's unconnected controller is dropped; each row builds its own for the printer
    // type under test.
    m_pos.reset();
    const struct {
        int printerType;
        std::vector<std::string> calls;
    } cases[] = {
        {PRINTER_TYPE_POS, {"selectInterface", "selectCommandMode", "openService", "getResult"}},
        {PRINTER_TYPE_MOBILE, {"selectInterface", "selectCommandMode", "openService", "getResult"}},
        {PRINTER_TYPE_VDOCK, {"selectInterface", "openService", "getResult"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printerType);
        m_log->Clear();
        auto pos = MakeController(m_printer->PortString(), c.printerType);
        ASSERT_TRUE(pos->Connect());
        EXPECT_TRUE(pos->IsConnected());
        EXPECT_EQ(c.calls, m_log->Names());
        // The interface kind 2 and the printer's port string reach selectInterface unchanged.
        const std::string expected = "selectInterface(2,\"" + m_printer->PortString() + "\")";
        EXPECT_EQ(expected, m_log->Lines().front());
        const int32_t handle = pos->GetSdkApi().m_hInterface;
        if (c.printerType != PRINTER_TYPE_VDOCK) {
            EXPECT_EQ("selectCommandMode(" + std::to_string(handle) + ",1)", m_log->Lines()[1]);
        }

        // A second connect is answered from the flag alone.
        m_log->Clear();
        EXPECT_TRUE(pos->Connect());
        EXPECT_TRUE(m_log->Lines().empty());

        pos->Disconnect();
        EXPECT_FALSE(pos->IsConnected());
        EXPECT_EQ((std::vector<std::string>{"isOpen", "closeService"}), m_log->Names());
        EXPECT_EQ("closeService(" + std::to_string(handle) + ",0)", m_log->Lines()[1]);

        // Each attempt gets a fresh handle.
        ASSERT_TRUE(pos->Connect());
        EXPECT_NE(handle, pos->GetSdkApi().m_hInterface);
    }
}

// The port from FreeLoopbackPort is expected to have no listener, so Connect fails after opening a
// service; the last call must be closeService and the captured trace must name the device.
TEST_F(ReceiptControllerTest, ConnectFailureIsTracedAndClosesTheService) {
    TraceCapture trace(m_folder->Path());
    m_pos = MakeController("127.0.0.1:" + std::to_string(testnet::FreeLoopbackPort()), PRINTER_TYPE_POS);
    m_log->Clear();
    EXPECT_FALSE(m_pos->Connect());
    EXPECT_FALSE(m_pos->IsConnected());
    std::vector<std::string> names = m_log->Names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ("closeService", names.back());
    EXPECT_TRUE(trace.Has("Cannot connect to Receipt")) << trace.Text();

    // The sample receipt needs a connection and prints nothing without one.
    m_log->Clear();
    // TestPrint tries to connect by itself; any Kassix name outside the connect and close sequence
    // fails the loop below.
    EXPECT_FALSE(m_pos->TestPrint("Receipt"));
    for (const std::string& name : m_log->Names())
        EXPECT_TRUE(name == "selectInterface" || name == "selectCommandMode" || name == "openService" ||
                    name == "getResult" || name == "closeService")
            << name;
}

// Connect must fail for an empty port string, with no printer to reach.
TEST_F(ReceiptControllerTest, EmptyPortStringNeverConnects) {
    m_pos = MakeController("", PRINTER_TYPE_POS);
    EXPECT_FALSE(m_pos->Connect());
}

// TestPrint connects by itself, wraps the receipt in setTransaction 1 and 0, and disconnects at
// the end, so the controller is left unconnected. The 15 calls are fixed in order, so each line is
// checked by its index: 6 is the address, 7 the body, 8 the footer.
TEST_F(ReceiptControllerTest, SampleReceiptCallsKassixInOrder) {
    m_log->Clear();
    ASSERT_TRUE(m_pos->TestPrint("Receipt"));
    EXPECT_FALSE(m_pos->IsConnected());
    const std::vector<std::string> expected = {
        "selectInterface", "selectCommandMode", "openService",    "getResult", "setTransaction",
        "printBitmapFile", "printText",         "printText",      "printText", "print1DBarcode",
        "cutPaper",        "openDrawer",        "setTransaction", "isOpen",    "closeService",
    };
    ASSERT_EQ(expected, m_log->Names());
    const std::vector<std::string> lines = m_log->Lines();
    EXPECT_EQ(Expand("setTransaction(%h,1)"), lines[4]);
    EXPECT_EQ(Expand("printBitmapFile(%h,\"%d/logo.bmp\",-2,1,0,0,1)"), lines[5]);
    EXPECT_NE(std::string::npos, lines[6].find(",{0,0,0,0,0,1,0})"));
    // The log writes each line feed as the two characters backslash and n, hence the doubled
    // backslash; every item line is exactly this text.
    const std::string item = "Items 1                             100.00\\n";
    EXPECT_EQ(
        0u, lines[7].rfind(Expand("printText(%h,\"------------------------------------------\\n") + item, 0));
    EXPECT_NE(std::string::npos, lines[7].find("Total   1,000.00\\n"));
    // The body is sent with null options, where the address and the footer carry {0,0,0,0,0,1,0}.
    EXPECT_EQ(",null)", lines[7].substr(lines[7].size() - 6));
    // The whole body, line by line, as the receipt shows it.
    std::string body = "------------------------------------------\\n";
    // Ten identical item lines follow the first rule.
    for (int i = 0; i < 10; ++i) body += item;
    body +=
        "------------------------------------------\\n"
        "                          Sub-Total 895.00\\n"
        "                          Discount    5.00\\n"
        "                          ----------------\\n"
        "                          Tax Total 100.00\\n"
        "                          ----------------\\n"
        "                          Total   1,000.00\\n"
        "                          ----------------\\n";
    EXPECT_EQ(Expand("printText(%h,\"") + body + "\",null)", lines[7]);
    EXPECT_NE(std::string::npos, lines[8].find(",{0,0,0,0,0,1,0})"));
    // The address ends with two empty lines; the footer is three line feeds, three lines of
    // web addresses and five more line feeds.
    EXPECT_NE(std::string::npos, lines[6].find("\\n\\n\\n\",{"));
    const std::string footerStart = Expand("printText(%h,\""), footerEnd = "\",{0,0,0,0,0,1,0})";
    ASSERT_EQ(0u, lines[8].rfind(footerStart, 0));
    std::string footer = lines[8].substr(footerStart.size());
    footer.resize(footer.size() - footerEnd.size());
    std::vector<bool> footerLines;  // whether each line of the footer has text
    // Splits the footer at each escaped line feed, two characters long, hence from = at + 2, and
    // records whether any text comes before it; text after the last line feed would not be
    // counted, which the check below rules out.
    for (size_t from = 0, at; (at = footer.find("\\n", from)) != std::string::npos; from = at + 2)
        footerLines.push_back(at > from);
    EXPECT_EQ((std::vector<bool>{false, false, false, true, true, true, false, false, false, false, false}),
              footerLines);
    EXPECT_EQ("\\n", footer.substr(footer.size() - 2));
    EXPECT_EQ(Expand("print1DBarcode(%h,\"1234567890123456\",110,100,3,1,2)"), lines[9]);
    EXPECT_EQ(Expand("cutPaper(%h,65)"), lines[10]);
    EXPECT_EQ(Expand("openDrawer(%h,0)"), lines[11]);
    EXPECT_EQ(Expand("setTransaction(%h,0)"), lines[12]);
    // Both texts must reach the fake printer as bytes, not only appear in the log.
    EXPECT_TRUE(m_printer->WaitForSequence(quillet_test::ToBytes("Sub-Total 895.00"), 3000));
    EXPECT_TRUE(m_printer->WaitForSequence(quillet_test::ToBytes("1234567890123456"), 3000));
}

// TestPrintWithSetup returns false and makes no Kassix call at all, not even to connect.
TEST_F(ReceiptControllerTest, TestPrintWithSetupPrintsNothing) {
    m_log->Clear();
    EXPECT_FALSE(m_pos->TestPrintWithSetup("Receipt"));
    EXPECT_TRUE(m_log->Lines().empty());
}

// The name set on the fake printer comes back through GetPrinterName after a connect.
TEST_F(ReceiptControllerTest, ModelNameComesFromThePrinter) {
    m_printer->SetModelName("QX-200 Demo");
    ConnectAndClear();
    XStringA model = "unchanged";
    EXPECT_TRUE(m_pos->GetPrinterName("Receipt", model));
    EXPECT_STREQ("QX-200 Demo", model.GetString());

    // A printer that does not answer the query has no name.
    m_printer->SetAnswering(false);
    // Reset before the call so the check can tell that a failed query leaves the string untouched.
    model = "unchanged";
    EXPECT_FALSE(m_pos->GetPrinterName("Receipt", model));
    EXPECT_STREQ("unchanged", model.GetString());
}

// Dropping a connected controller must close its service itself: isOpen, then closeService with
// its handle and 0.
TEST_F(ReceiptControllerTest, DestroyingAConnectedControllerClosesItsService) {
    ConnectAndClear();
    const int32_t handle = m_pos->GetSdkApi().m_hInterface;
    m_pos.reset();
    EXPECT_EQ((std::vector<std::string>{"isOpen", "closeService"}), m_log->Names());
    EXPECT_EQ("closeService(" + std::to_string(handle) + ",0)", m_log->Lines()[1]);
}

// Clearing a pointer in the binding makes only that function fail, with no Kassix call logged;
// checkStatus through the old interface uses the same pointer as checkPrinterStatus, and
// openDrawer, whose pointer is kept, still succeeds.
TEST_F(ReceiptControllerTest, MissingEntryPointFailsOnlyItsFunction) {
    ConnectAndClear();
    CPosSdkApi& api = m_pos->GetSdkApi();
    api.m_cutPaper = nullptr;
    api.m_print1DBarcode = nullptr;
    api.m_checkPrinterStatus = nullptr;
    EXPECT_EQ(RESULT_ERROR, Call("cutPaper", "", false));
    EXPECT_EQ(RESULT_ERROR, Call("cutPaper", "1", true));
    EXPECT_EQ(RESULT_ERROR, Call("print1DBarcode", "123456|8|3|100|0|0", false));
    EXPECT_EQ(RESULT_ERROR, Call("checkStatus", "", true));
    EXPECT_TRUE(m_log->Lines().empty());
    EXPECT_EQ(RESULT_SUCCESS, Call("openDrawer", "0", false));
}

}  // namespace
