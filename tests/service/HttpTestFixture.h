#pragma once
// A running HTTP server over a test printer list and a request controller whose printers are
// fakes that finish at once, or wait at a gate the test opens.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "DeviceController.h"
#include "HttpServiceLink.h"
#include "QevDeviceController.h"
#include "QevHTTPRequest.h"
#include "QuilletService.h"
#include "ResultCode.h"
#include "TempFolder.h"
#include "TestGate.h"
#include "TestNet.h"
#include "WebPrintData.h"
#include "WebServer.h"
#include "WinHelper.h"

namespace httptest {

// Holds print requests back until opened, and counts the requests that went through.
struct Gate : servicetest::Gate {
    std::atomic<int> processed{0};
};

class FakeController : public CDeviceController {
public:
    explicit FakeController(std::shared_ptr<Gate> gate, int kind) : m_gate(std::move(gate)) {
        m_nControllerKind = kind;
    }
    bool Connect() override {
        m_bConnected = true;
        return true;
    }
    void Disconnect() override { m_bConnected = false; }
    int ProcessQuilletRequest(CWebPrintData&) override {
        m_gate->Pass();
        ++m_gate->processed;
        return RESULT_SUCCESS;
    }
    bool TestPrint(XStringA) override { return true; }

private:
    std::shared_ptr<Gate> m_gate;
};

// The controller sees the service root's printer list; no duplicate check, no messages.
class TestLink : public IQevServiceLink {
public:
    int GetPrinterType(const XStringA& name) override {
        return CQuilletService::GetInstance()->m_DevicesList.GetPrinterType(name);
    }
    bool IsDuplicateCheckOn() override { return false; }
    void ShowMessage(const XStringA&, const XStringA&) override {}
};

// Two printers: a receipt printer "Pos1" on the network and a label printer "Lab1" on USB.
inline void WriteTestIni(const std::string& folder, const std::string& extra = {}) {
    const std::string printers =
        "[Quillet]\r\nListenPort=0\r\nCheckDupReq=0\r\nShowWindow=1\r\nDeviceLog=0\r\n\r\n"
        "[Pos1]\r\nPrinterType=2\r\nPhysical=Fake Receipt\r\nPortType=2\r\nPortName=127.0.0.1:9\r\n"
        "BaudRate=9\r\n\r\n"
        "[Lab1]\r\nPrinterType=1\r\nPhysical=Fake Label\r\nPortType=16\r\nPortName=USB001\r\n";
    testfs::WriteFile(folder + "/quillet.ini", printers + extra);
}

inline std::string ResponseIdOf(const std::string& json) {
    std::smatch m;
    static const std::regex re("\"ResponseID\":\"([A-Za-z]*)\"");
    return std::regex_search(json, m, re) ? m[1].str() : std::string();
}

inline std::string ResultOf(const std::string& json) {
    std::smatch m;
    static const std::regex re("\"Result\":\"([^\"]*)\"");
    return std::regex_search(json, m, re) ? m[1].str() : std::string();
}

inline const char* kPrintBody = R"({"id":7,"functions":{"printText":"Hello|0|0","cutPaper":"1"}})";

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = m_temp.Path();
        ASSERT_FALSE(m_folder.empty());
        WriteTestIni(m_folder);
        CQuilletService::GetInstance()->m_DevicesList.Load();
        ASSERT_EQ(2, CQuilletService::GetInstance()->m_DevicesList.GetCount());

        // Closed until a test opens it: an answer to a print request is then always the
        // request's state at queueing, never a result the printer already produced.
        m_gate = std::make_shared<Gate>();
        m_gate->Close();
        auto gate = m_gate;
        m_controller = std::make_unique<CQevDeviceController>(
            std::make_shared<TestLink>(), [gate](int type) -> std::shared_ptr<CDeviceController> {
                return std::make_shared<FakeController>(
                    gate, type == 1 ? CONTROLLER_KIND_LABEL : CONTROLLER_KIND_RECEIPT);
            });
        ASSERT_TRUE(m_controller->CreateController("Pos1", 2, "127.0.0.1:9"));
        ASSERT_TRUE(m_controller->CreateController("Lab1", 16, "USB001"));
        CQevDeviceController* controller = m_controller.get();
        m_link = std::make_shared<CHttpServiceLink>(CQuilletService::GetInstance()->m_DevicesList,
                                                    [controller] { return controller; });
        m_server.SetServiceLink(m_link);
    }

    void StartServer(bool restrictPublic = false) {
        ASSERT_TRUE(m_server.Start());
        ASSERT_TRUE(m_server.AddListenPort(0, restrictPublic));
        m_port = m_server.GetListenPort();
        ASSERT_GT(m_port, 0);
    }

    // The limits are taken at the start: a test that needs others starts the server again.
    void RestartServer(const HttpLimits& limits) {
        m_server.Stop();
        ASSERT_TRUE(m_server.SetLimits(limits));
        StartServer();
    }

    void TearDown() override {
        if (m_gate) m_gate->Open();
        m_server.Stop();
        m_controller.reset();
        CQuilletService::DeleteInstance();
    }

    // Waits (bounded) until the server holds `count` sockets, the listener included.
    bool WaitForSocketCount(int count, int timeoutMs = 3000) {
        const int64_t deadline = testnet::NowMs() + timeoutMs;
        while (testnet::NowMs() < deadline) {
            if (m_server.GetSocketCount() == count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return m_server.GetSocketCount() == count;
    }

    bool WaitForWaitingInquiries(int count, int timeoutMs = 3000) {
        const int64_t deadline = testnet::NowMs() + timeoutMs;
        while (testnet::NowMs() < deadline) {
            if (m_server.GetWaitingInquiryCount() == count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return m_server.GetWaitingInquiryCount() == count;
    }

    bool WaitForControllerWaiters(const std::string& responseId, int count, int timeoutMs = 10000) {
        const int64_t deadline = testnet::NowMs() + timeoutMs;
        while (testnet::NowMs() < deadline) {
            if (m_controller->GetWaitingInquiryCount(responseId.c_str()) == count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return m_controller->GetWaitingInquiryCount(responseId.c_str()) == count;
    }

    // Posts a print request and returns its ResponseID (empty when it was not accepted).
    std::string PostPrint(const std::string& path = "/quillet/Pos1", const std::string& body = kPrintBody) {
        testnet::HttpReply reply = testnet::HttpPost(m_port, path, body);
        EXPECT_EQ(200, reply.status) << reply.raw;
        EXPECT_EQ("ready", ResultOf(reply.body)) << reply.body;
        return ResponseIdOf(reply.body);
    }

    testfs::TempProgramFolder m_temp{"quillet-http-"};
    std::string m_folder;
    std::shared_ptr<Gate> m_gate;
    std::unique_ptr<CQevDeviceController> m_controller;
    std::shared_ptr<IHttpServiceLink> m_link;  // the server's
    CWebServer m_server;
    int m_port = 0;
};

}  // namespace httptest
