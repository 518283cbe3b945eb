// A print request the way a web page sends it: over HTTP on loopback to the running service,
// through the request thread and the receipt controller, into Kassix and out to a fake
// network printer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "DevicesList.h"
#include "FakePrinter.h"
#include "PosTestSupport.h"
#include "QevDeviceController.h"
#include "QuilletService.h"
#include "TestNet.h"
#include "TextUtils.h"

using namespace pos_test;

namespace {

std::string PrinterSection(const std::string& name, int port) {
    return "[" + name + "]\nPrinterType=2\nPhysical=QX-200\nPortType=2\nPortName=127.0.0.1\n" +
           "BaudRate=" + std::to_string(port) + "\n";
}

// The text of a JSON member in a flat result body ("" when absent).
std::string Member(const std::string& body, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    size_t at = body.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return body.substr(at, body.find('"', at) - at);
}

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveKassix()) GTEST_SKIP() << "the Kassix stand-in is not built: " << KassixLibrary();
        m_folder = std::make_unique<ProgramFolder>(WithKassix());
        ASSERT_TRUE(m_counter.IsListening());
        WriteFile(m_folder->File("quillet.ini"),
                  "[Quillet]\nListenPort=0\nCheckDupReq=0\nShowWindow=0\nDeviceLog=0\n"
                  "RestrictPublic=1\n" +
                      PrinterSection("Counter", m_counter.Port()));
        m_service = CQuilletService::GetInstance();
        m_service->m_Settings.Load();
        m_service->CreateDeviceControllers();
        ASSERT_TRUE(m_service->StartWebServer());
        m_port = m_service->GetWebServer().GetListenPort();
        ASSERT_GT(m_port, 0);
    }

    virtual bool WithKassix() const { return true; }

    void TearDown() override {
        CQuilletService::DeleteInstance();
        m_folder.reset();
    }

    // Posts a print request and returns its ResponseID ("" when it was not queued).
    std::string Print(const std::string& printer, const std::string& body) {
        testnet::HttpReply reply = testnet::HttpPost(m_port, "/quillet/" + printer, body);
        EXPECT_EQ(200, reply.status) << reply.raw;
        EXPECT_EQ("ready", Member(reply.body, "Result")) << reply.body;
        return Member(reply.body, "ResponseID");
    }

    // The final result of a request, as an inquiry answers it.
    std::string Result(const std::string& printer, const std::string& responseId) {
        testnet::HttpReply reply =
            testnet::HttpPost(m_port, "/quillet/" + printer + "/checkStatus",
                              R"({"ResponseID":")" + responseId + R"(","Timeout":10})", 15000);
        EXPECT_EQ(200, reply.status) << reply.raw;
        EXPECT_EQ(responseId, Member(reply.body, "ResponseID")) << reply.body;
        return Member(reply.body, "Result");
    }

    quillet_test::FakeTcpPrinter m_counter;
    std::unique_ptr<ProgramFolder> m_folder;
    CQuilletService* m_service = nullptr;
    int m_port = 0;
};

const char* const kReceipt = R"({"id":21,"functions":{"printText":"Hello Quillet\n|0|0|1|0|0|1|0",)"
                             R"("print1DBarcode":"4006381333931|8|3|80|2|1","cutPaper":"|"}})";

TEST_F(EndToEndTest, PrintRequestOverHttpReachesThePrinter) {
    const std::string id = Print("Counter", kReceipt);
    ASSERT_EQ(8u, id.size());
    EXPECT_EQ("success", Result("Counter", id));

    // The job reaches the printer in several writes, and a loaded machine may leave any gap
    // between them: wait for every part checked below, all within one bound.
    const quillet_test::Bytes kText = quillet_test::ToBytes("Hello Quillet");
    const quillet_test::Bytes kBarcode = {0x1D, 0x6B};  // GS k
    const quillet_test::Bytes kDigits = quillet_test::ToBytes("4006381333931");
    const quillet_test::Bytes kCut = {0x1D, 0x56};  // GS V
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const quillet_test::Bytes* part : {&kText, &kBarcode, &kDigits, &kCut}) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        ASSERT_TRUE(m_counter.WaitForSequence(*part, static_cast<int>(std::max<long long>(left.count(), 0))))
            << quillet_test::ToHex(*part) << " never arrived; received "
            << quillet_test::ToHex(m_counter.Received());
    }
    const quillet_test::Bytes received = m_counter.Received();
    size_t text = 0, barcode = 0, cut = 0;
    ASSERT_TRUE(quillet_test::Contains(received, kText, &text));
    ASSERT_TRUE(quillet_test::Contains(received, kBarcode, &barcode));
    ASSERT_TRUE(quillet_test::Contains(received, kDigits));
    ASSERT_TRUE(quillet_test::Contains(received, kCut, &cut));
    EXPECT_LT(text, barcode);
    EXPECT_LT(barcode, cut);
}

TEST_F(EndToEndTest, RawDataTextReachesThePrinterInTheAnsiCodePage) {
    if (AnsiCodePage() != 1252) GTEST_SKIP() << "the test locale's code page is " << AnsiCodePage();
    // The page sends UTF-8; the printer gets the code page's byte, as for every other text.
    const std::string id = Print("Counter", R"({"id":22,"mode":1,"data":"caf\u00e9|1\n"})");
    ASSERT_EQ(8u, id.size());
    EXPECT_EQ("success", Result("Counter", id));
    ASSERT_TRUE(m_counter.WaitForSequence(quillet_test::ToBytes("caf\xE9|1\n"), 3000));
    EXPECT_FALSE(quillet_test::Contains(m_counter.Received(), {0xC3, 0xA9}));
}

// The service started before the library was in place.
class EndToEndNoLibraryTest : public EndToEndTest {
protected:
    bool WithKassix() const override { return false; }
};

TEST_F(EndToEndNoLibraryTest, PrinterWithoutLibraryFailsWhileTheOthersPrint) {
    const std::string failed = Print("Counter", kReceipt);
    EXPECT_EQ("error", Result("Counter", failed));
    EXPECT_EQ(0, m_counter.ConnectionCount());

    // A printer added once the library is there gets a controller that prints, while the
    // first one goes on failing; the service answers them both.
    fs::create_symlink(KassixLibrary(), m_folder->File("libkassix.so"));
    quillet_test::FakeTcpPrinter kitchen;
    ASSERT_TRUE(kitchen.IsListening());
    auto* device = new CDeviceInfo();
    device->m_LogicalName = "Kitchen";
    device->SetPrinterType(PRINTER_TYPE_POS);
    device->m_PortType = 2;
    device->m_BaudRate = kitchen.Port();
    device->SetPortName("127.0.0.1");
    ASSERT_TRUE(m_service->m_DevicesList.AddDevice(device));
    ASSERT_TRUE(CQevDeviceController::GetInstance()->CreateController(
        "Kitchen", 2, ("127.0.0.1:" + std::to_string(kitchen.Port())).c_str()));

    const std::string printed = Print("Kitchen", kReceipt);
    EXPECT_EQ("success", Result("Kitchen", printed));
    EXPECT_TRUE(kitchen.WaitForSequence(quillet_test::ToBytes("Hello Quillet"), 3000));
    const std::string again = Print("Counter", kReceipt);
    EXPECT_EQ("error", Result("Counter", again));
    EXPECT_TRUE(m_counter.Received().empty());
}

}  // namespace
