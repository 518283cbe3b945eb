#pragma once
// What the HTTP benchmarks share: the printer behind the service that finishes every request
// at once, the service link around it, and the client that posts on a fresh connection and
// times the answer.

#include <chrono>
#include <string>
#include <utility>

#include "DeviceController.h"
#include "QevDeviceController.h"
#include "QuilletService.h"
#include "ResultCode.h"
#include "TestNet.h"
#include "WebPrintData.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double MsSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The printer behind the benchmark: every request succeeds at once.
class InstantController : public CDeviceController {
public:
    InstantController() { m_nControllerKind = CONTROLLER_KIND_RECEIPT; }
    bool Connect() override {
        m_bConnected = true;
        return true;
    }
    void Disconnect() override { m_bConnected = false; }
    int ProcessQuilletRequest(CWebPrintData&) override { return RESULT_SUCCESS; }
};

class BenchLink : public IQevServiceLink {
public:
    int GetPrinterType(const XStringA& name) override {
        return CQuilletService::GetInstance()->m_DevicesList.GetPrinterType(name);
    }
    bool IsDuplicateCheckOn() override { return false; }
    void ShowMessage(const XStringA&, const XStringA&) override {}
};

// A JSON body posted to path, the connection closed after the answer.
inline std::string JsonPost(const std::string& path, const std::string& body) {
    return testnet::MakeHttpRequest("POST", path, body, "Content-Type: application/json\r\n");
}

struct TimedReply {
    int status = 0;  // 0 when no answer came
    double ms = 0;   // from the connect to the closed answer
    std::string body;
};

// One request on a fresh connection: connect, send, read until the server closes.
inline TimedReply Exchange(int port, const std::string& request, int timeoutMs) {
    const Clock::time_point start = Clock::now();
    testnet::HttpReply reply = testnet::HttpExchange(port, request, timeoutMs);
    TimedReply timed;
    timed.status = reply.status;
    timed.ms = MsSince(start);
    timed.body = std::move(reply.body);
    return timed;
}

}  // namespace bench
