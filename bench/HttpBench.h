#pragma once
// What the HTTP benchmarks share: the printer behind the service that finishes every request
// at once, the service link around it, and the client that posts on a fresh connection and
// times the answer.

#include <chrono>
#include <string>
#include <string_view>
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

// A JSON body posted to path without copying it into one request text: the header block and
// the body go out one after the other, so the client adds nothing to what the benchmark's own
// resident memory shows of the server.
inline TimedReply PostJson(int port, const std::string& path, std::string_view body, int timeoutMs) {
    const std::string head = testnet::MakeHttpRequest(
        "POST", path, {}, "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n");
    const Clock::time_point start = Clock::now();
    TimedReply timed;
    const int fd = testnet::ConnectTcp("127.0.0.1", port, nullptr, timeoutMs);
    if (fd < 0) {
        timed.ms = MsSince(start);
        return timed;
    }
    testnet::HttpReply reply;
    reply.connected = true;
    if (testnet::SendAll(fd, head, timeoutMs) && testnet::SendAll(fd, body, timeoutMs)) {
        testnet::ReadResult r = testnet::ReadUntilClose(fd, timeoutMs);
        reply.raw = std::move(r.data);
        reply.closed = r.closed;
        reply.timedOut = r.timedOut;
    }
    ::close(fd);
    testnet::ParseHttpReply(reply);
    timed.status = reply.status;
    timed.ms = MsSince(start);
    timed.body = std::move(reply.body);
    return timed;
}

}  // namespace bench
