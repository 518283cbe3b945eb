// The label controller's connect with its status and model checks, the status reader, the
// old "ReadStatus" function, the test labels and how a request's functions are run.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "LabelTestSupport.h"
#include "PosTestSupport.h"

using namespace label_test;

namespace {

// Tests of the label controller's connect, its status decoding, its query reading, the old
// ReadStatus collection, the test labels and how request functions are run, all against a fake
// clock, a recording port link and a fake label printer. Each connect case sets whether the fake
// printer answers, the status byte it reports and its model reply; it then checks the returned
// code, whether the facade stays open and whether a port is left in the link. The LabelFixture
// tests start from an already connected controller, script pending input on the link and compare
// what was written. All timing is read from the fake clock, so a wait of seconds costs no real
// time.
struct ConnectCase {
    const char* what;
    bool answering;
    uint8_t status;
    std::string modelReply;
    unsigned code;
};

// Single status bits give single codes (0x40 cover open, 0x80 paper empty, 0x04 ribbon end), while
// a byte with two bits such as 0x03, or no answer at all, gives LABEL_STATUS_OTHER. Model matching
// ignores case and trailing blanks, accepts the product id and a reply without line end; a receipt
// model, a foreign name or an empty reply gives LABEL_STATUS_UNKNOWN_MODEL.
const ConnectCase kConnectCases[] = {
    {"ready label printer", true, 0x00, "TL-500\r\n", LABEL_STATUS_OK},
    {"model in other case, blanks before the line end", true, 0x00, "tl-500 \r\n", LABEL_STATUS_OK},
    {"model by product id", true, 0x00, "0b01\r\n", LABEL_STATUS_OK},
    {"model reply without line end", true, 0x00, "TL-500", LABEL_STATUS_OK},
    {"cover open", true, 0x40, "TL-500\r\n", LABEL_STATUS_COVER_OPEN},
    {"paper empty", true, 0x80, "TL-500\r\n", LABEL_STATUS_PAPER_EMPTY},
    {"ribbon end", true, 0x04, "TL-500\r\n", LABEL_STATUS_RIBBON_END},
    {"two bits set", true, 0x03, "TL-500\r\n", LABEL_STATUS_OTHER},
    {"never answers", false, 0x00, "TL-500\r\n", LABEL_STATUS_OTHER},
    {"receipt printer", true, 0x00, "QR-400S\r\n", LABEL_STATUS_UNKNOWN_MODEL},
    {"unknown model", true, 0x00, "XY-1\r\n", LABEL_STATUS_UNKNOWN_MODEL},
    {"no model reply", true, 0x00, "", LABEL_STATUS_UNKNOWN_MODEL},
};

TEST(LabelConnect, StatusAndModelChecksDecideTheConnect) {
    for (const ConnectCase& c : kConnectCases) {
        SCOPED_TRACE(c.what);
        // Every case builds its own clock, link and printer, so no pending bytes, ports or elapsed
        // time carry over into the next case.
        FakeClock clock;
        RecordingPortLink link(&clock);
        quillet_test::FakeLabelPrinterCore printer;
        printer.SetAnswering(c.answering);
        printer.SetStatus(c.status);
        printer.SetModelReply(c.modelReply);
        link.Attach(kPortName, &printer);
        CPortFacade facade(&link, &clock);
        const int64_t start = clock.NowMs();
        EXPECT_EQ(c.code, CZrkSDK::ConnectPrinter(PORT_TYPE_COM, facade, kPortName));
        // Only a successful connect may keep the facade open and a port in the link; every failure
        // must give the port back.
        EXPECT_EQ(c.code == LABEL_STATUS_OK, facade.IsOpen());
        EXPECT_EQ(c.code == LABEL_STATUS_OK ? 1 : 0, link.PortCount());
        // The status query is the first thing sent in every case, before the model is asked for.
        EXPECT_EQ("^cu\r\n", printer.Received().substr(0, 5));
        if (c.code == LABEL_STATUS_OK) {
            ASSERT_NE(nullptr, facade.GetModel());
            const bool lineEnd = c.modelReply.find('\n') != std::string::npos;
            // A reply that ends properly comes back at once; one without line end after the wait.
            if (lineEnd) {
                // Under 300 ms means the terminator ended the model query early; at least 300 ms
                // means it ran to its time-out.
                EXPECT_LT(clock.NowMs() - start, 300);
            } else {
                EXPECT_GE(clock.NowMs() - start, 300);
            }
        }
        if (!c.answering) {
            // A printer that never answers costs at least the status reader's 1000 ms wait, the
            // same wait StatusReaderTakesPendingBytesOneByOne measures.
            EXPECT_GE(clock.NowMs() - start, 1000);
        }
    }
}

// Each port type gets the same six opening calls on port id 100. Only the read thread and
// overlapped IO flags differ: they are on for COM and Ethernet and off for LPT.
TEST(LabelConnect, PortIsOpenedWithTheLabelPrintersOptions) {
    struct Case {
        int portType;
        const char* threaded;
    };
    for (const Case& c :
         {Case{PORT_TYPE_COM, "1"}, Case{PORT_TYPE_ETHERNET, "1"}, Case{PORT_TYPE_LPT, "0"}}) {
        FakeClock clock;
        RecordingPortLink link(&clock);
        quillet_test::FakeLabelPrinterCore printer;
        link.Attach("P", &printer);
        CPortFacade facade(&link, &clock);
        ASSERT_EQ(0u, CZrkSDK::ConnectPrinter(c.portType, facade, "P"));
        const std::string t = c.threaded;
        const std::vector<std::string> calls = link.Calls();
        const std::vector<std::string> expected = {"Create(" + std::to_string(c.portType) + ",P)",
                                                   "SetConnectMode(100,0)",
                                                   "SetUseReadThread(100," + t + ")",
                                                   "SetUseOverlappedIO(100," + t + ")",
                                                   "SetUseWriteNullByte(100,1)",
                                                   "OpenPort(100,0)"};
        ASSERT_GE(calls.size(), expected.size());
        // Only the first six calls are compared, because the status and model queries follow them.
        EXPECT_EQ(expected, std::vector<std::string>(calls.begin(), calls.begin() + 6));
        EXPECT_EQ(100, facade.GetPortId());
    }
}

// Two failures are checked in turn: the link refuses Create, then Create succeeds but OpenPort
// fails.
TEST(LabelConnect, PortThatCannotBeMadeOrOpenedGives71AndLeavesNoPort) {
    FakeClock clock;
    RecordingPortLink link(&clock);
    CPortFacade facade(&link, &clock);
    link.RefuseCreate(true);
    EXPECT_EQ(LABEL_STATUS_PORT_OPEN_ERROR, CZrkSDK::ConnectPrinter(PORT_TYPE_COM, facade, kPortName));
    EXPECT_EQ(0, facade.GetPortId());
    link.RefuseCreate(false);
    link.FailOpen(true);
    EXPECT_EQ(LABEL_STATUS_PORT_OPEN_ERROR, CZrkSDK::ConnectPrinter(PORT_TYPE_COM, facade, kPortName));
    // A port that was created but could not be opened is removed again, so the link ends with no
    // port.
    EXPECT_TRUE(link.Called("Remove(100,0)"));
    EXPECT_EQ(0, link.PortCount());
    EXPECT_FALSE(facade.IsOpen());
}

// Without a port layer every connect fails cleanly.
TEST(LabelConnect, WithoutPortLayerTheConnectFails) {
    // Built without a link or clock, the controller has no port layer to reach.
    CLabelController controller;
    controller.SetDevice("Label", PORT_TYPE_COM, "COM1", 1);
    EXPECT_FALSE(controller.Connect());
    // Disconnect after a failed connect must do no harm and leave the controller disconnected.
    controller.Disconnect();
    EXPECT_FALSE(controller.IsConnected());
}

TEST(LabelConnect, FailedConnectTracesItsOwnCode) {
    pos_test::ProgramFolder folder(false);
    pos_test::TraceCapture trace(folder.Path());
    FakeClock clock;
    RecordingPortLink link(&clock);
    quillet_test::FakeLabelPrinterCore printer;
    // 0x40 makes the connect fail with cover open after the port itself opened.
    printer.SetStatus(0x40);
    link.Attach(kPortName, &printer);
    CLabelController controller(&link, &clock);
    controller.SetDevice("Label", PORT_TYPE_COM, kPortName, 1);
    EXPECT_FALSE(controller.Connect());
    // The trace names the code the connect really returned, not a generic port open error.
    EXPECT_TRUE(trace.Has("Fail : Cover Open")) << trace.Text();
    EXPECT_FALSE(trace.Has("Port open error"));
}

TEST(LabelConnect, StatusCodesHaveTheirTexts) {
    // Codes with no text of their own, such as 7, 99 and 100, fall back to "Unknown error".
    const std::pair<unsigned, const char*> texts[] = {
        {0, "No Error"},
        {1, "Paper Empty"},
        {2, "Cover Open"},
        {3, "Cutter jammed"},
        {4, "Thermal Head(TPH) overheat"},
        {5, "Gap detection Error (Auto-sensing failure)"},
        {6, "Ribbon End"},
        {71, "Port open error"},
        {72, "Unknown (or Not supported) printer name"},
        {7, "Unknown error"},
        {99, "Unknown error"},
        {100, "Unknown error"},
    };
    for (const auto& [code, text] : texts) EXPECT_STREQ(text, CLabelController::GetStatusText(code).c_str());
    // Each single bit from 0x80 down to 0x04 decodes to codes 1 through 6 and 0x00 to 0; any other
    // byte, whether 0x02 or several bits, decodes to 99.
    const std::pair<uint8_t, unsigned> bytes[] = {{0x00, 0}, {0x80, 1}, {0x40, 2},  {0x20, 3},  {0x10, 4},
                                                  {0x08, 5}, {0x04, 6}, {0x02, 99}, {0xC0, 99}, {0xFF, 99}};
    // The cast to int makes a failure print the byte as a number rather than as a character.
    for (const auto& [byte, code] : bytes) EXPECT_EQ(code, CZrkSDK::DecodeStatusByte(byte)) << int(byte);
}

TEST(LabelFacade, QueryEndsAtTheTerminatorOrTheTimeOut) {
    struct Case {
        std::string reply;
        std::string text;
        bool waited;  // the time-out passed
    };
    // At most 127 bytes are kept. For example, 125 x plus CR LF is exactly 127 and survives whole,
    // while 198 x plus CR LF is cut to 127 x yet still ends without the wait, since the terminator
    // is read past the cut.
    const Case cases[] = {
        {"NAME\r\n", "NAME\r\n", false},
        {"NAME", "NAME", true},
        {"AB\r\r\n", "AB\r\r\n", true},  // the second CR breaks the match; the LF starts none
        // Past the buffer the reply is read on to its terminator, and only its start is kept.
        {std::string(200, 'x'), std::string(127, 'x'), true},
        {std::string(198, 'x') + "\r\n", std::string(127, 'x'), false},
        {std::string(125, 'x') + "\r\n", std::string(125, 'x') + "\r\n", false},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        RecordingPortLink link(&clock);
        CPortFacade facade(&link, &clock);
        // Query needs an open port, so it is opened before anything is scripted.
        ASSERT_TRUE(facade.OpenPort(kPortName, PORT_TYPE_COM, true, true));
        const uint8_t command[6] = {'^', 'P', 'I', '0', '\r', '\n'};
        const uint8_t terminator[2] = {'\r', '\n'};
        // Input that was there before the command is dropped.
        link.Script("stale");
        quillet_test::FakeLabelPrinterCore printer;
        printer.SetModelReply(c.reply);
        // The printer is attached after the stale input, so only its reply to the command should
        // come back.
        link.Attach(kPortName, &printer);
        const int64_t start = clock.NowMs();
        EXPECT_EQ(c.text, facade.Query(command, 300, -1, terminator).GetString()) << c.reply;
        EXPECT_EQ(c.waited, clock.NowMs() - start >= 300) << c.reply;
        // Only the command is written: the stale input is discarded without sending anything.
        EXPECT_EQ("^PI0\r\n", link.Written());
    }
}

TEST(LabelFacade, NothingIsSentOrReadWhileThePortIsClosed) {
    FakeClock clock;
    RecordingPortLink link(&clock);
    CPortFacade facade(&link, &clock);
    const uint8_t command[6] = {'^', 'P', 'I', '0', '\r', '\n'};
    EXPECT_EQ(0, facade.SendCommand(command));
    EXPECT_EQ(0, facade.WaitReadable(300, 0));
    uint8_t byte = 0;
    int count = -1;
    // count starts at -1 so the check proves Read sets it to 0 when the port is closed.
    EXPECT_FALSE(CZrkSDK::Read(facade, &byte, 1, count));
    EXPECT_EQ(0, count);
    EXPECT_FALSE(CZrkSDK::Write(1, facade, "x"));
    // No call at all reaches the link while the port is closed.
    EXPECT_TRUE(link.Calls().empty());
}

// Each ReadStatus call takes and decodes one pending byte, oldest first; with none pending it
// waits 1000 ms and gives 100.
TEST_F(LabelFixture, StatusReaderTakesPendingBytesOneByOne) {
    m_link.Script(std::string("\x00\x80\x40", 3));
    CPortFacade& f = m_controller->GetFacade();
    EXPECT_EQ(0u, CZrkSDK::ReadStatus(f));
    EXPECT_EQ(1u, CZrkSDK::ReadStatus(f));
    EXPECT_EQ(2u, CZrkSDK::ReadStatus(f));
    const int64_t start = m_clock.NowMs();
    EXPECT_EQ(100u, CZrkSDK::ReadStatus(f));
    EXPECT_GE(m_clock.NowMs() - start, 1000);
    // At most 1024 bytes stay pending.
    m_link.Script(std::string(1500, '\x10'));
    EXPECT_EQ(4u, CZrkSDK::ReadStatus(f));
    m_link.Script(std::string(1500, '\x08'));
    // This read still decodes 0x10 as 4. So once 1024 bytes are pending, new bytes are dropped
    // rather than pushing out older ones, and after the read 1023 remain.
    EXPECT_EQ(4u, CZrkSDK::ReadStatus(f));
    EXPECT_EQ(1023, f.GetPendingStatusCount());
}

TEST_F(LabelFixture, ModelNameIsThePrintersAnswer) {
    XStringA name;
    // The name is the printer's raw reply, line end included.
    EXPECT_TRUE(m_controller->GetPrinterName("Label", name));
    EXPECT_STREQ("TL-500\r\n", name.c_str());
    m_printer.SetModelReply("");
    // An empty reply still succeeds and leaves the name empty.
    EXPECT_TRUE(m_controller->GetPrinterName("Label", name));
    EXPECT_TRUE(name.IsEmpty());
    // Each call writes "CB" and then the model query.
    EXPECT_EQ("CB\r\n^PI0\r\nCB\r\n^PI0\r\n", m_link.Written());
}

// In each case, replies is scripted before the call, params is "time-out|count", and minMs and
// maxMs bound the fake-clock time the call took.
struct ReadStatusCase {
    const char* params;
    std::string replies;  // there before the function starts
    int result;
    std::string text;
    int minMs, maxMs;  // time the function took
};

// In these cases the result is 2 when the last code read was 0 and 3 otherwise. Each missing
// answer is recorded as 100.
TEST_F(LabelFixture, ReadStatusCollectsCodesWithinItsBounds) {
    const ReadStatusCase cases[] = {
        // Time-out 0 is 5000 ms; one answer then nothing.
        {"0|3", std::string(1, '\0'), 3, "0, 100, 100", 5000, 7000},
        // Every status read waits for new bytes first (up to 1000 ms) before it takes a pending one.
        {"5000|3", std::string("\0\0\0", 3), 2, "0, 0, 0", 2000, 2100},
        {"1000|3", std::string("\0\x80\0", 3), 3, "0, 1, 100", 1000, 1100},
        // N = 0 stores nothing; the first read decides.
        {"1000|0", std::string(1, '\x40'), 3, "", 0, 100},
        {"1000|0", std::string(1, '\0'), 2, "", 0, 100},
        {"1000|0", "", 3, "", 1000, 1100},
        // A negative time-out waits for one read, not for ever; a huge one at most 30 s.
        {"-5|3", "", 3, "100, 100, 100", 1000, 1100},
        {"999999|1", "", 3, "100", 30000, 32000},
    };
    for (const ReadStatusCase& c : cases) {
        SCOPED_TRACE(c.params);
        // Emptying the pending status bytes makes each case start with only its own replies.
        m_controller->GetFacade().ClearStatus();
        m_link.Script(c.replies);
        m_readStatus = "";
        const int64_t start = m_clock.NowMs();
        EXPECT_EQ(c.result, Old("ReadStatus", c.params));
        EXPECT_EQ(c.text, m_readStatus.GetString());
        const int64_t took = m_clock.NowMs() - start;
        EXPECT_GE(took, c.minMs);
        EXPECT_LE(took, c.maxMs);
        // Drops whatever is still unread on port 100, so it cannot reach the next case.
        m_link.Clear(100, 0);
    }
    // A huge count is 1024 codes.
    m_controller->GetFacade().ClearStatus();
    m_link.Script(std::string(2000, '\0'));
    EXPECT_EQ(RESULT_SUCCESS, Old("ReadStatus", "1000|100000"));  // the time-out ends it; the last code was 0
    const std::string text = m_readStatus.GetString();
    // 1023 separators mean 1024 codes, so the count of 100000 is capped.
    EXPECT_EQ(1023, std::count(text.begin(), text.end(), ','));
    EXPECT_EQ("0, 0, 0, 0, 100, 100", text.substr(0, 20));
}

// The parts of a label in order: each must come after the one before. Raster parts (starting
// "L") count only where this build renders pictures.
void ExpectInOrder(const std::string& bytes, const std::vector<std::string>& parts) {
    // at moves past each match, so every part must come after the previous one without overlap.
    size_t at = 0;
    const bool rasters = ImagingWorks();
    for (const std::string& part : parts) {
        // Raster parts are skipped when this build cannot render pictures.
        if (part[0] == 'L' && !rasters) continue;
        size_t found = bytes.find(part, at);
        ASSERT_NE(std::string::npos, found) << "missing after offset " << at << ": " << part;
        at = found + part.size();
    }
}

// Builds a raster header followed by x and y as little-endian 16-bit values; for example, y = 380
// gives the bytes 0x7C, 0x01.
std::string Raster(const char* head, int x, int y) {
    // For a head whose second character is 'C', such as "LCR", four bytes are taken, which
    // includes the string's terminating zero byte; other heads take two.
    std::string h(head, head[1] == 'C' ? 4 : 2);
    h += static_cast<char>(x & 0xFF);
    h += static_cast<char>(x >> 8);
    h += static_cast<char>(y & 0xFF);
    h += static_cast<char>(y >> 8);
    return h;
}

// These bytes must appear unchanged inside the quoted text of a T command.
const char kKorean[] = "\xc7\xd1\xb1\xdb \xb6\xf3\xba\xa7 \xbd\xc3\xc7\xe8";

// TestPrint connects by itself, prints the whole label and then disconnects, giving its port back.
TEST_F(LabelFixture, TestLabelIsPrintedAndTheControllerDisconnected) {
    m_controller->Disconnect();
    m_link.ClearWritten();
    ASSERT_TRUE(m_controller->TestPrint("Label"));
    const std::string bytes = m_printer.Commands();
    ExpectInOrder(bytes,
                  {"CB\r\n", "BD50,50,500,70,O\r\n", "BD50,230,500,250,O\r\n", "BD50,300,500,305,O\r\n",
                   "BD50,350,500,500,B,5\r\n", Raster("LCR", 100, 100), Raster("LD", 100, 380),
                   "T100,520,4,1,1,0,0,N,N,'MORVENA'\r\n", "T100,560,4,1,1,0,0,N,B,'MORVENA'\r\n",
                   std::string("T100,620,d,2,2,0,0,N,B,'") + kKorean + "'\r\n",
                   "B2100,680,P,8,8,0,0,0,1,2,14,0,'MORVENA Label Printer, This is for test.'\r\n"
                   "B2200,680,Q,2,M,4,0,'QRCode sample test 123'\r\n",
                   "P1,1\r\n"});
    // The label must end with the print command, with nothing written after it.
    EXPECT_TRUE(bytes.size() >= 6 && bytes.compare(bytes.size() - 6, 6, "P1,1\r\n") == 0);
    EXPECT_FALSE(m_controller->IsConnected());
    EXPECT_EQ(0, m_link.PortCount());
}

// The setup label also sends speed, density and media commands and a cut before printing, and it
// leaves the controller connected.
TEST_F(LabelFixture, SetupTestLabelConfiguresAndStaysConnected) {
    m_controller->Disconnect();
    ASSERT_TRUE(m_controller->TestPrintWithSetup("Label"));
    const std::string bytes = m_printer.Commands();
    ExpectInOrder(
        bytes,
        {"CB\r\n", "SS3\r\nSD14\r\nSOT\r\n", "SM0,0\r\nSW73\r\nKA159,187\r\n", "BD50,230,500,250,O\r\n",
         "BD50,300,500,305,O\r\n", "BD50,350,500,500,B,5\r\n", Raster("LCR", 100, 380),
         "T100,100,6,1,1,0,0,N,N,'MORVENA'\r\n", "T100,520,4,1,1,0,0,N,N,'MORVENA'\r\n",
         "T100,560,4,1,1,0,0,N,B,'MORVENA'\r\n", std::string("T100,620,d,2,2,0,0,N,B,'") + kKorean + "'\r\n",
         "'MORVENA Label Printer, This is for test.'\r\nB2100,780,Q,2,M,4,0,'QRCode sample test 123'\r\n",
         "CUTy,1\r\nP1,1\r\n"});
    EXPECT_TRUE(m_controller->IsConnected());
    m_link.ClearWritten();
    // Connecting while already connected sends nothing, not even the status or model query.
    EXPECT_TRUE(m_controller->Connect());
    EXPECT_EQ("", m_link.Written());
}

TEST_F(LabelFixture, TestLabelOfAPrinterThatCannotConnectPrintsNothing) {
    m_controller->Disconnect();
    // A cover-open status makes TestPrint's own connect fail before any label command is sent.
    m_printer.SetStatus(0x40);
    m_printer.ClearReceived();
    EXPECT_FALSE(m_controller->TestPrint("Label"));
    EXPECT_EQ("", m_printer.Commands());
    EXPECT_EQ(0, m_link.PortCount());
}

// A request as the request model makes it from a body.
std::unique_ptr<CWebPrintData> Request(const std::string& body) {
    // A body that fails to parse fails the test, yet the request is still returned.
    auto request = std::make_unique<CWebPrintData>();
    EXPECT_TRUE(request->Parse("Label", body.c_str()));
    return request;
}

// With mode 1 the functions run in order and the first failure's code becomes the result, so later
// functions are not run. Mode 2 writes the hexadecimal data as bytes followed by CR LF.
TEST_F(LabelFixture, OldInterfaceStopsAtTheFirstFailure) {
    struct Case {
        const char* body;
        int result;
        const char* written;
    };
    const Case cases[] = {
        {R"({"mode":1,"functions":{"setSpeed":"1","Prints":"1|1","PrintCircle":"1|2|3|4"}})", 6, ""},
        {R"({"mode":1,"functions":{"Prints":"1|1","Prints":"1","PrintCircle":"1|2|3|4"}})", 6, "P1,1\r\n"},
        {R"({"mode":1,"functions":{"Prints":"1|1","RFIDWrite":"9|1|1|x","PrintCircle":"1|2|3|4"}})", 3,
         "P1,1\r\n"},
        {R"({"mode":1,"functions":{"Prints":"1|1","PrintCircle":"1|2|3|4"}})", 2, "P1,1\r\nCD1,2,3,4\r\n"},
        {R"({"mode":1})", 2, ""},
        {R"({"mode":2,"data":"1B 40"})", 2, "\x1b\x40\r\n"},
        // Data that is not hexadecimal prints nothing at all.
        {R"({"mode":2,"data":"1B4"})", 3, ""},
        {R"({"mode":2,"data":"zz"})", 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        m_link.ClearWritten();
        // The second case names Prints twice, and both are run: the first writes P1,1 and the
        // second fails.
        EXPECT_EQ(c.result, m_controller->ProcessQuilletRequest(*Request(c.body)));
        EXPECT_EQ(c.written, m_link.Written());
    }
}

// Without mode the functions all run: unknown names, and printBuffer here, write nothing without
// failing. In the third case only setSpeed 2 is written and the request ends in 3.
TEST_F(LabelFixture, NewInterfaceRunsEveryFunctionAndFailsOnlyOnErrors) {
    struct Case {
        const char* body;
        int result;
        const char* written;
    };
    const Case cases[] = {
        {R"({"functions":{"noSuchName":"1","setSpeed":"1"}})", 2, "SS1\r\n"},
        {R"({"functions":{"printBuffer":"1","setSpeed":"1"}})", 2, "SS1\r\n"},
        {R"({"functions":{"setSpeed":"9","setSpeed":"2","setDensity":"x"}})", 3, "SS2\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        m_link.ClearWritten();
        EXPECT_EQ(c.result, m_controller->ProcessQuilletRequest(*Request(c.body)));
        EXPECT_EQ(c.written, m_link.Written());
    }
}

// A number that cannot be read is not taken as 0: the function writes nothing and the request
// ends in error, whatever the other functions did.
TEST_F(LabelFixture, NewFunctionWhoseNumberCannotBeReadFailsTheRequest) {
    struct Case {
        const char* body;
        const char* written;
    };
    // Letters, a fraction, an out-of-range number and a hexadecimal prefix are all unreadable;
    // functions before or after such a function still write.
    const Case cases[] = {
        {R"({"functions":{"setSpeed":"2","setBackFeedOption":"x"}})", "SS2\r\n"},
        {R"({"functions":{"setBackFeedOption":"1|x"}})", ""},
        {R"({"functions":{"setBackFeedOption":"1.5"}})", ""},
        {R"({"functions":{"setBackFeedOption":"1|99999999999"}})", ""},
        {R"({"functions":{"setMargin":"5|seven"}})", ""},
        {R"({"functions":{"drawCircle":"1|2|six|4","setSpeed":"2"}})", "SS2\r\n"},
        {R"({"functions":{"drawQRCode":"ABC|10|20|0|M|3|0x1"}})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        m_link.ClearWritten();
        EXPECT_EQ(RESULT_ERROR, m_controller->ProcessQuilletRequest(*Request(c.body)));
        EXPECT_EQ(c.written, m_link.Written());
    }
}

TEST_F(LabelFixture, ReadStatusTextGoesToTheRequest) {
    // Two pending zero bytes give the two codes that ReadStatus 1000|2 collects.
    m_link.Script(std::string("\0\0", 2));
    auto request = Request(R"({"mode":1,"functions":{"ReadStatus":"1000|2"}})");
    EXPECT_EQ(RESULT_SUCCESS, m_controller->ProcessQuilletRequest(*request));
    // The collected text is stored on the request for its result.
    EXPECT_STREQ("0, 0", request->m_ReadStatus.c_str());
}

// The port manager shares one port between callers of the same name: a controller that failed
// to connect and is then disconnected must not close the other's use of the port.
TEST_F(LabelFixture, DisconnectClosesOnlyAPortItHolds) {
    // This second controller uses the fixture's link and port name, so both work on port 100.
    CLabelController temporary(&m_link, &m_clock);
    temporary.SetDevice("Label", PORT_TYPE_COM, kPortName, 1);
    m_printer.SetStatus(0x40);
    EXPECT_FALSE(temporary.Connect());
    temporary.Disconnect();
    // After the failed connect and disconnect, the fixture controller's open of port 100 is still
    // counted.
    EXPECT_EQ(1, m_link.OpenCount(100));
    m_printer.SetStatus(0x00);
    m_link.ClearWritten();
    // The fixture controller can still write through the shared port.
    EXPECT_EQ(RESULT_SUCCESS, New("setSpeed", "1"));
    EXPECT_EQ("SS1\r\n", m_link.Written());
}

}  // namespace
