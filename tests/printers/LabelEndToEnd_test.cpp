// A label print request the way a web page sends it: over HTTP on loopback to the running
// service, through the request thread and the label controller, out through the port-manager
// link to a fake label printer; beside it a receipt printer served by the same service.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FakeLabelPrinter.h"
#include "FakePrinter.h"
#include "LabelTestSupport.h"
#include "DevicePorts.h"
#include "PortFactory.h"
#include "PortListMng.h"
#include "PortListMngLink.h"
#include "PortManagerLink.h"
#include "PosTestSupport.h"
#include "QevDeviceController.h"
#include "QuilletService.h"
#include "TestNet.h"

using namespace pos_test;

namespace {

// End-to-end tests that write a quillet.ini naming two label printers, Shelf and Jammed, and a
// receipt printer, Counter, all served by loopback TCP fakes. The tests then start the service,
// post print requests over HTTP and read their results through checkStatus inquiries. Each test
// runs once per Route: SetUp picks the port-manager link for the route, then loads settings,
// creates the device controllers and starts the web server. TearDown deletes the service before it
// clears the link. The section helpers put the fake printer's TCP port in BaudRate and its
// loopback address in PortName.
std::string LabelSection(const std::string& name, int port) {
    return "[" + name + "]\nPrinterType=1\nPhysical=TL-500\nPortType=2\nPortName=127.0.0.1\nBaudRate=" +
           std::to_string(port) + "\n";
}

std::string ReceiptSection(const std::string& name, int port) {
    return "[" + name + "]\nPrinterType=2\nPhysical=QX-200\nPortType=2\nPortName=127.0.0.1\nBaudRate=" +
           std::to_string(port) + "\n";
}

// The text of a JSON member in a flat result body ("" when absent).
std::string Member(const std::string& body, const std::string& name) {
    // The key includes the opening quote of the value, so only string members are found; a numeric
    // member gives "".
    const std::string key = "\"" + name + "\":\"";
    size_t at = body.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return body.substr(at, body.find('"', at) - at);
}

// How the label controllers reach their printers: a recording port-manager link, the real
// port manager over device ports that lead to the fake printers, or the real port manager
// with the real network port over loopback TCP.
enum class Route { RecordingLink, ManagerWithFakeDevices, ManagerOverTcp };

// Names each instantiation after its route.
std::string RouteName(const ::testing::TestParamInfo<Route>& info) {
    switch (info.param) {
        case Route::RecordingLink:
            return "RecordingLink";
        case Route::ManagerWithFakeDevices:
            return "ManagerWithFakeDevices";
        default:
            return "ManagerOverTcp";
    }
}

class LabelEndToEndTest : public ::testing::TestWithParam<Route> {
protected:
    void SetUp() override {
        // All three fake printers must be listening before any route is set up.
        ASSERT_TRUE(m_label.IsListening());
        ASSERT_TRUE(m_jammed.IsListening());
        ASSERT_TRUE(m_receipt.IsListening());
        // Jammed reports 0x40, so every connect to it fails with cover open.
        m_jammed.SetStatus(0x40);
        switch (GetParam()) {
            case Route::RecordingLink:
                m_link.Attach(m_label.PortString(), &m_label);
                m_link.Attach(m_jammed.PortString(), &m_jammed);
                // The forwarding link passes calls on to m_link, which the fixture keeps for
                // PortsLeft and inspection.
                SetPortManagerLink(std::make_unique<label_test::ForwardingLink>(m_link));
                break;
            case Route::ManagerWithFakeDevices:
                // The real port manager reaches the fakes through these Ethernet device ports.
                m_devices = std::make_unique<label_test::LabelDevicePorts>(PORT_TYPE_ETHERNET);
                m_devices->Attach(m_label.PortString(), &m_label);
                m_devices->Attach(m_jammed.PortString(), &m_jammed);
                SetPortManagerLink(std::make_unique<CPortListMngLink>());
                break;
            case Route::ManagerOverTcp:
                RegisterDevicePorts();
                // When no Ethernet port object can be created, this route is skipped rather than
                // failed.
                if (!CreatePortObject(PORT_TYPE_ETHERNET, Utf8ToWideString(m_label.PortString().c_str())))
                    GTEST_SKIP() << "the port layer has no network port yet";
                SetPortManagerLink(std::make_unique<CPortListMngLink>());
                break;
        }

        m_folder = std::make_unique<ProgramFolder>(HaveKassix());
        // ListenPort=0 lets the server choose a free port, which is read back after it starts.
        WriteFile(m_folder->File("quillet.ini"),
                  "[Quillet]\nListenPort=0\nCheckDupReq=0\nShowWindow=0\nDeviceLog=0\nRestrictPublic=1\n" +
                      LabelSection("Shelf", m_label.Port()) + LabelSection("Jammed", m_jammed.Port()) +
                      ReceiptSection("Counter", m_receipt.Port()));
        m_service = CQuilletService::GetInstance();
        // Settings are loaded from the written file before controllers are created from them.
        m_service->m_Settings.Load();
        m_service->CreateDeviceControllers();
        ASSERT_TRUE(m_service->StartWebServer());
        m_port = m_service->GetWebServer().GetListenPort();
        ASSERT_GT(m_port, 0);
    }

    void TearDown() override {
        CQuilletService::DeleteInstance();
        SetPortManagerLink(nullptr);
        m_devices.reset();
        m_folder.reset();
    }

    // Ports still held in the port layer.
    int PortsLeft() const {
        if (GetParam() == Route::RecordingLink) return m_link.PortCount();
        // The other routes ask the port manager, and count 0 when it has no instance.
        return CPortListMng::HasInstance() ? CPortListMng::GetInstance()->GetPortCount() : 0;
    }

    // Posts a print request and returns its ResponseID ("" when it was not queued).
    std::string Print(const std::string& printer, const std::string& body) {
        // The request must be accepted with status 200 and Result "ready" before its ResponseID is
        // of use.
        testnet::HttpReply reply = testnet::HttpPost(m_port, "/quillet/" + printer, body);
        EXPECT_EQ(200, reply.status) << reply.raw;
        EXPECT_EQ("ready", Member(reply.body, "Result")) << reply.body;
        return Member(reply.body, "ResponseID");
    }

    // The final result body of a request, as an inquiry answers it.
    std::string Result(const std::string& printer, const std::string& responseId) {
        // The inquiry may wait up to 20 on the service side, so the HTTP call is given 25000 ms.
        testnet::HttpReply reply =
            testnet::HttpPost(m_port, "/quillet/" + printer + "/checkStatus",
                              R"({"ResponseID":")" + responseId + R"(","Timeout":20})", 25000);
        EXPECT_EQ(200, reply.status) << reply.raw;
        EXPECT_EQ(responseId, Member(reply.body, "ResponseID")) << reply.body;
        return reply.body;
    }

    label_test::RecordingPortLink m_link;
    std::unique_ptr<label_test::LabelDevicePorts> m_devices;
    quillet_test::FakeTcpLabelPrinter m_label;
    quillet_test::FakeTcpLabelPrinter m_jammed;
    quillet_test::FakeTcpPrinter m_receipt;
    std::unique_ptr<ProgramFolder> m_folder;
    CQuilletService* m_service = nullptr;
    int m_port = 0;
};

const char* const kLabel = R"({"id":31,"functions":{"setSpeed":"3","drawBlock":"0|0|100|100|B|3",)"
                           R"("drawQRCode":"ABC|10|20|0|M|3|0","printBuffer":"|"}})";

TEST_P(LabelEndToEndTest, LabelRequestOverHttpReachesThePrinter) {
    const std::string id = Print("Shelf", kLabel);
    // An accepted request's ResponseID has eight characters.
    ASSERT_EQ(8u, id.size());
    EXPECT_EQ("success", Member(Result("Shelf", id), "Result"));
    EXPECT_TRUE(m_label.WaitForCommands("P1,1\r\n", 3000));
    // The commands must match exactly, with nothing extra between them or after them.
    EXPECT_EQ("SS3\r\nBD0,0,100,100,B,3\r\nB210,20,Q,1,M,3,0,'ABC'\r\nP1,1\r\n", m_label.Commands());
    // One request means one connect: a single status query and a single model query.
    EXPECT_EQ(1, m_label.StatusQueries());
    EXPECT_EQ(1, m_label.ModelQueries());
    // The port is given back once the request is done.
    EXPECT_EQ(0, PortsLeft());
}

TEST_P(LabelEndToEndTest, OldInterfaceReadStatusComesBackInTheResult) {
    // With the old interface and no status bytes pending, ReadStatus 300|1 records one missing
    // answer.
    const std::string id =
        Print("Shelf", R"({"id":32,"mode":1,"functions":{"checkStatus":"|","ReadStatus":"300|1"}})");
    const std::string body = Result("Shelf", id);
    EXPECT_EQ("error", Member(body, "Result")) << body;
    // The collected codes come back in the result body as a JSON array.
    EXPECT_NE(std::string::npos, body.find(R"("ReadStatus":[100])")) << body;
}

TEST_P(LabelEndToEndTest, PrinterWithCoverOpenEndsInError) {
    const std::string id = Print("Jammed", kLabel);
    // The cover-open connect fails, so no label command reaches the printer and its port is given
    // back.
    EXPECT_EQ("error", Member(Result("Jammed", id), "Result"));
    EXPECT_EQ("", m_jammed.Commands());
    EXPECT_EQ(0, PortsLeft());
}

TEST_P(LabelEndToEndTest, ReceiptAndLabelPrintersSideBySide) {
    if (!HaveKassix()) GTEST_SKIP() << "the Kassix stand-in is not built: " << KassixLibrary();
    const std::string receipt = Print(
        "Counter", R"({"id":41,"functions":{"printText":"Hello Quillet\n|0|0|1|0|0|1|0","cutPaper":"|"}})");
    const std::string label = Print("Shelf", kLabel);
    // The second Shelf request is queued right behind the first one to the same printer.
    const std::string second =
        Print("Shelf", R"({"id":42,"functions":{"setWidth":"400","printBuffer":"|"}})");
    EXPECT_EQ("success", Member(Result("Counter", receipt), "Result"));
    EXPECT_EQ("success", Member(Result("Shelf", label), "Result"));
    EXPECT_EQ("success", Member(Result("Shelf", second), "Result"));
    EXPECT_TRUE(m_receipt.WaitForSequence(quillet_test::ToBytes("Hello Quillet"), 3000));
    EXPECT_TRUE(m_label.WaitForCommands("SW400\r\nP1,1\r\n", 3000));
    // The receipt text must reach only the receipt printer, never the label printer.
    EXPECT_EQ(std::string::npos, m_label.Received().find("Hello Quillet"));
}

// Every test runs once on each of the three routes.
INSTANTIATE_TEST_SUITE_P(Routes, LabelEndToEndTest,
                         ::testing::Values(Route::RecordingLink, Route::ManagerWithFakeDevices,
                                           Route::ManagerOverTcp),
                         RouteName);

}  // namespace
