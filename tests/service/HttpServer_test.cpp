// The print service's HTTP interface, driven over real TCP on 127.0.0.1.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "HttpTestFixture.h"

using httptest::ServerFixture;
using testnet::HttpReply;

namespace {

struct RouteCase {
    const char* label;
    std::string request;
    int status;
    const char* bodyStart;  // the answer's body must start with this ("" = must be empty)
};

std::string Req(const std::string& method, const std::string& path, const std::string& body = {},
                const std::string& headers = {}, bool forceLength = false) {
    return testnet::MakeHttpRequest(method, path, body, headers, forceLength);
}

const std::string kDevicePage = "<html><h1>QN4 Quillet</h1>\n<p>\n";
const std::string kReady = R"({"RequestID":7,"ResponseID":")";

}  // namespace

class HttpServerTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        if (HasFatalFailure()) return;
        StartServer();
    }
};

TEST_F(HttpServerTest, RoutesAnswerByMethodPathAndBody) {
    const std::string print = httptest::kPrintBody;
    const RouteCase cases[] = {
        {"root", Req("GET", "/quillet"), 200, ""},
        {"root with slash", Req("GET", "/quillet/"), 200, ""},
        {"root with query", Req("GET", "/quillet?x=1"), 200, ""},
        {"first segment is case-sensitive", Req("GET", "/Quillet"), 404, ""},
        {"no quillet segment", Req("GET", "/other/quillet"), 404, ""},
        {"no path at all", Req("GET", "/"), 404, ""},
        {"device page", Req("GET", "/quillet/device"), 200, kDevicePage.c_str()},
        {"device page, more segments", Req("GET", "/quillet/device/more"), 200, kDevicePage.c_str()},
        {"device page, escaped", Req("GET", "/quillet/%64evice"), 200, kDevicePage.c_str()},
        {"listed name without id", Req("GET", "/quillet/Pos1"), 404, ""},
        {"unlisted name", Req("GET", "/quillet/Nobody"), 404, ""},
        {"unlisted name with id", Req("GET", "/quillet/Nobody/ABCDEFGH"), 404, ""},
        {"print", Req("POST", "/quillet/Pos1", print), 200, kReady.c_str()},
        {"print with suffix", Req("POST", "/quillet/Pos1.zrk", print), 200, kReady.c_str()},
        {"print, escaped name", Req("POST", "/quillet/Po%731", print), 200, kReady.c_str()},
        {"print to label printer", Req("POST", "/quillet/Lab1.zrk", print), 200, kReady.c_str()},
        {"print, lower-case length header",
         "POST /quillet/Pos1 HTTP/1.1\r\ncontent-length: " + std::to_string(print.size()) + "\r\n\r\n" +
             print,
         200, kReady.c_str()},
        {"print, other suffix", Req("POST", "/quillet/Pos1.txt", print), 404, ""},
        {"print, unlisted", Req("POST", "/quillet/Nobody", print), 404, ""},
        {"print, no name", Req("POST", "/quillet", print), 404, ""},
        {"print, other second segment", Req("POST", "/quillet/Pos1/other", print), 404, ""},
        {"print, body no JSON", Req("POST", "/quillet/Pos1", "this is no json"), 400, ""},
        {"check status, body no JSON", Req("POST", "/quillet/Pos1/checkStatus", "{nope"), 400, ""},
        {"check status without ResponseID", Req("POST", "/quillet/Pos1/checkStatus", R"({"Timeout":1})"), 400,
         ""},
        {"check status, empty ResponseID", Req("POST", "/quillet/Pos1/checkStatus", R"({"ResponseID":""})"),
         400, ""},
        {"POST without body", Req("POST", "/quillet/Pos1", "", "", true), 501, ""},
        {"POST without length header", Req("POST", "/quillet/Pos1"), 501, ""},
        {"POST, length not a number", "POST /quillet/Pos1 HTTP/1.1\r\nContent-Length: 12x\r\n\r\n" + print,
         501, ""},
        {"POST, negative length", "POST /quillet/Pos1 HTTP/1.1\r\nContent-Length: -5\r\n\r\n" + print, 501,
         ""},
        {"PUT", Req("PUT", "/quillet/Pos1", print), 501, ""},
        {"DELETE", Req("DELETE", "/quillet/Pos1"), 501, ""},
        {"GET with body", Req("GET", "/quillet", "{}"), 501, ""},
        {"OPTIONS", Req("OPTIONS", "/quillet/Pos1"), 404, ""},
        {"no method at all", "\r\n\r\n", 404, ""},
    };
    for (const RouteCase& c : cases) {
        HttpReply reply = testnet::HttpExchange(m_port, c.request);
        EXPECT_TRUE(reply.closed) << c.label;
        EXPECT_EQ(c.status, reply.status) << c.label << "\n" << reply.raw;
        if (c.bodyStart[0] == '\0') {
            EXPECT_EQ("", reply.body) << c.label;
        } else {
            EXPECT_EQ(0u, reply.body.rfind(c.bodyStart, 0)) << c.label << "\n" << reply.body;
        }
        ASSERT_GE(reply.headerLines.size(), 2u) << c.label;
        EXPECT_EQ("Access-Control-Allow-Origin: *", reply.headerLines[1]) << c.label;
    }
}

TEST_F(HttpServerTest, AcceptedPrintRequestCarriesItsResultJson) {
    HttpReply reply = testnet::HttpPost(m_port, "/quillet/Pos1.zrk", httptest::kPrintBody);
    ASSERT_EQ(200, reply.status) << reply.raw;
    std::smatch m;
    const std::regex json(R"(^\{"RequestID":7,"ResponseID":"[A-Za-z]{8}","Result":"ready"\}$)");
    EXPECT_TRUE(std::regex_match(reply.body, m, json)) << reply.body;
}

TEST_F(HttpServerTest, EveryAnswerHasItsHeadersInOrderAndNoLength) {
    const std::string requests[] = {Req("GET", "/quillet"), Req("GET", "/nothing"),
                                    Req("PUT", "/quillet", "x"), Req("POST", "/quillet/Pos1", "bad")};
    const std::regex date(
        R"(^Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$)");
    const std::regex status(R"(^HTTP/1\.1 (200 OK|400 Bad Request|404 Not Found|501 Not Implemented)$)");
    for (const std::string& request : requests) {
        HttpReply reply = testnet::HttpExchange(m_port, request);
        ASSERT_EQ(4u, reply.headerLines.size()) << reply.raw;
        EXPECT_TRUE(std::regex_match(reply.headerLines[0], status)) << reply.headerLines[0];
        EXPECT_EQ("Access-Control-Allow-Origin: *", reply.headerLines[1]);
        EXPECT_EQ("Server: Quillet-HttpSvr/1.0", reply.headerLines[2]);
        EXPECT_TRUE(std::regex_match(reply.headerLines[3], date)) << reply.headerLines[3];
        EXPECT_NE(std::string::npos, reply.raw.find("\r\n\r\n"));
        EXPECT_EQ(std::string::npos, reply.raw.find("Content-Length"));
        EXPECT_EQ(std::string::npos, reply.raw.find("Connection:"));
    }
}

TEST_F(HttpServerTest, BodyShorterThanItsLengthIsTakenAfterThePause) {
    const std::string body = R"({"id":5,"functions":{"printText":"a"}})";
    const std::string request =
        "POST /quillet/Pos1 HTTP/1.1\r\nContent-Length: " + std::to_string(body.size() + 60) + "\r\n\r\n" +
        body;
    HttpReply reply = testnet::HttpExchange(m_port, request, 5000);
    EXPECT_EQ(200, reply.status) << reply.raw;
    EXPECT_EQ(R"({"RequestID":5,"ResponseID":")", reply.body.substr(0, 29));
    // Taken after the body wait (300 ms) without new bytes, not at once and not never.
    EXPECT_GE(reply.elapsedMs, 250);
    EXPECT_LT(reply.elapsedMs, 3000);
}

TEST_F(HttpServerTest, PeerHalfCloseAfterAShortBodyStillGetsItsAnswer) {
    const std::string body = R"({"id":6,"functions":{"printText":"a"}})";
    const std::string request = "POST /quillet/Pos1 HTTP/1.1\r\nContent-Length: 500\r\n\r\n" + body;
    // A long pause allowance, so only the end of the stream can end the wait in time.
    HttpLimits limits;
    limits.bodyWaitMs = 4000;
    RestartServer(limits);
    int fd = testnet::ConnectLoopback(m_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testnet::SendAll(fd, request));
    ::shutdown(fd, SHUT_WR);
    testnet::ReadResult r = testnet::ReadUntilClose(fd, 5000);
    ::close(fd);
    EXPECT_NE(std::string::npos, r.data.find("HTTP/1.1 200 OK")) << r.data;
    EXPECT_NE(std::string::npos, r.data.find(R"("RequestID":6)")) << r.data;
    EXPECT_LT(r.elapsedMs, 2500);  // the end of the stream ends the wait for the body
}

TEST_F(HttpServerTest, LargeBodiesUpToTheCapAreAccepted) {
    // A megabyte of text in one parameter, and a body of exactly 64 MiB (a small request padded
    // with blanks, which JSON allows behind the value).
    std::string megabyte = R"({"id":9,"functions":{"printText":")" + std::string(1024 * 1024, 'x') + R"("}})";
    std::string cap = R"({"id":9,"functions":{"printText":"x"}})";
    cap.resize(64 * 1024 * 1024, ' ');
    for (const std::string* body : {&megabyte, &cap}) {
        HttpReply reply = testnet::HttpPost(m_port, "/quillet/Pos1", *body, 120000);
        EXPECT_EQ(200, reply.status) << body->size();
        EXPECT_EQ(R"({"RequestID":9,"ResponseID":")", reply.body.substr(0, 29)) << body->size();
    }
}

namespace {

// A request controller reached through a link that holds the server thread on print requests
// that ask for it, the way a long parse used to.
class SlowLink : public CHttpServiceLink {
public:
    using CHttpServiceLink::CHttpServiceLink;
    int AddPrintRequest(XStringA&& body, const XStringA& name, XStringA& result) override {
        if (std::string_view(body.GetString()).find("\"slow\"") != std::string_view::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
        }
        return CHttpServiceLink::AddPrintRequest(std::move(body), name, result);
    }
};

std::string BigPrintBody(int id, size_t size) {
    std::string body = R"({"id":)" + std::to_string(id) + R"(,"functions":{"printText":")";
    body += std::string(size, 'a' + id % 26);
    body += R"("}})";
    return body;
}

}  // namespace

TEST_F(HttpServerTest, ConcurrentUploadsAreEachReadToTheirEnd) {
    CQevDeviceController* controller = m_controller.get();
    m_server.SetServiceLink(std::make_shared<SlowLink>(CQuilletService::GetInstance()->m_DevicesList,
                                                       [controller] { return controller; }));

    // One body half sent when the server thread gets busy elsewhere for longer than the body
    // wait; the rest arrives meanwhile. Only the time the server spent polling counts.
    const std::string body = BigPrintBody(11, 1024 * 1024);
    const std::string head = "POST /quillet/Pos1 HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    int fd = testnet::ConnectLoopback(m_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testnet::SendAll(fd, head + body.substr(0, body.size() / 2)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto slow = std::async(std::launch::async, [&] {
        return testnet::HttpPost(m_port, "/quillet/Pos1", R"({"id":12,"slow":1,"functions":{}})", 10000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ASSERT_TRUE(testnet::SendAll(fd, body.substr(body.size() / 2), 10000));
    testnet::ReadResult r = testnet::ReadUntilClose(fd, 10000);
    ::close(fd);
    HttpReply reply;
    reply.raw = r.data;
    testnet::ParseHttpReply(reply);
    EXPECT_EQ(200, reply.status) << reply.raw.substr(0, 200);
    EXPECT_EQ(R"({"RequestID":11,)", reply.body.substr(0, 16));
    EXPECT_EQ(200, slow.get().status);

    // Several large bodies at once: every one is read whole.
    std::vector<std::future<HttpReply>> uploads;
    for (int id = 20; id < 24; ++id) {
        uploads.push_back(std::async(std::launch::async, [this, id] {
            return testnet::HttpPost(m_port, "/quillet/Pos1", BigPrintBody(id, 2 * 1024 * 1024), 20000);
        }));
    }
    for (int id = 20; id < 24; ++id) {
        HttpReply upload = uploads[static_cast<size_t>(id - 20)].get();
        EXPECT_EQ(200, upload.status) << id << " " << upload.raw.substr(0, 200);
        EXPECT_EQ(R"({"RequestID":)" + std::to_string(id) + ",", upload.body.substr(0, 16)) << id;
    }
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
    const std::string body = httptest::kPrintBody;
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    const struct {
        const char* label;
        std::string expect;  // the header line, or empty
        bool bodyWithHeaders;
        bool continued;
    } cases[] = {
        {"as curl sends it", "Expect: 100-continue\r\n", false, true},
        {"name and value in another case", "EXPECT: 100-Continue\r\n", false, true},
        {"body already sent", "Expect: 100-continue\r\n", true, false},
        {"another expectation", "Expect: something\r\n", true, false},
    };
    const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    for (const auto& c : cases) {
        int fd = testnet::ConnectLoopback(m_port);
        ASSERT_GE(fd, 0) << c.label;
        const std::string head = "POST /quillet/Pos1 HTTP/1.1\r\nHost: x\r\n" + c.expect + length + "\r\n";
        ASSERT_TRUE(testnet::SendAll(fd, c.bodyWithHeaders ? head + body : head)) << c.label;
        std::string got;
        if (!c.bodyWithHeaders) {
            // Exactly the interim line, then nothing until the body comes.
            const int64_t deadline = testnet::NowMs() + 2000;
            char chunk[64];
            while (got.size() < kContinue.size() && testnet::NowMs() < deadline) {
                struct pollfd pfd {
                    fd, POLLIN, 0
                };
                if (::poll(&pfd, 1, 100) <= 0) continue;
                ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
                if (n <= 0) break;
                got.append(chunk, static_cast<size_t>(n));
            }
            EXPECT_EQ(kContinue, got) << c.label;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_TRUE(testnet::SendAll(fd, body)) << c.label;
        }
        testnet::ReadResult r = testnet::ReadUntilClose(fd, 5000);
        ::close(fd);
        HttpReply reply;
        reply.raw = r.data;
        testnet::ParseHttpReply(reply);
        EXPECT_EQ(200, reply.status) << c.label << "\n" << reply.raw;
        EXPECT_EQ("ready", httptest::ResultOf(reply.body)) << c.label;
        EXPECT_EQ(std::string::npos, reply.raw.find("100 Continue")) << c.label;
        EXPECT_EQ(c.continued, got == kContinue) << c.label;
    }
}

TEST_F(HttpServerTest, OversizedHeaderOrBodyGets400) {
    const std::string longHeader = "X-Filler: " + std::string(70 * 1024, 'a') + "\r\n";
    const struct {
        const char* label;
        std::string request;
    } cases[] = {
        {"header block over 64 KiB", "GET /quillet HTTP/1.1\r\n" + longHeader + "\r\n"},
        {"header block over 64 KiB without end", "GET /quillet HTTP/1.1\r\n" + longHeader},
        {"body over 64 MiB", "POST /quillet/Pos1 HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n{}"},
        {"absurd length", "POST /quillet/Pos1 HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n{}"},
    };
    for (const auto& c : cases) {
        HttpReply reply = testnet::HttpExchange(m_port, c.request, 5000);
        EXPECT_EQ(400, reply.status) << c.label << "\n" << reply.raw.substr(0, 200);
        EXPECT_TRUE(reply.closed) << c.label;
        EXPECT_EQ("", reply.body) << c.label;
    }
    // The refusals leave the server serving.
    HttpReply ok = testnet::HttpGet(m_port, "/quillet");
    EXPECT_EQ(200, ok.status);
}

TEST_F(HttpServerTest, OnlyTheFirstRequestOfAConnectionIsServed) {
    const std::string second = Req("POST", "/quillet/Pos1", httptest::kPrintBody);
    const std::string both = Req("GET", "/quillet") + second + second;
    HttpReply reply = testnet::HttpExchange(m_port, both);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("", reply.body);
    size_t statusLines = 0;
    for (size_t p = reply.raw.find("HTTP/1.1 "); p != std::string::npos;
         p = reply.raw.find("HTTP/1.1 ", p + 1)) {
        ++statusLines;
    }
    EXPECT_EQ(1u, statusLines) << reply.raw;
    // Neither trailing print request reached the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, m_controller->GetQueuedCount());
    EXPECT_EQ(0, m_controller->GetHeldResultCount());
    EXPECT_EQ(0, m_gate->processed.load());
}

TEST_F(HttpServerTest, SixtyFourthSocketIsRefusedUntilASlotFrees) {
    HttpLimits limits;
    limits.idleTimeoutMs = 60000;
    // None of the 63 has been silent long enough to give its slot up.
    limits.evictAfterSilentMs = 60000;
    RestartServer(limits);
    std::vector<int> open;
    for (int i = 0; i < 63; ++i) {
        int fd = testnet::ConnectLoopback(m_port);
        ASSERT_GE(fd, 0) << i;
        open.push_back(fd);
    }
    ASSERT_TRUE(WaitForSocketCount(64));

    // The system accepts it, the server closes it at once without a word.
    int extra = testnet::ConnectLoopback(m_port);
    ASSERT_GE(extra, 0);
    testnet::SendAll(extra, Req("GET", "/quillet"));
    testnet::ReadResult refused = testnet::ReadUntilClose(extra, 3000);
    ::close(extra);
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ("", refused.data);
    EXPECT_EQ(64, m_server.GetSocketCount());

    ::close(open.back());
    open.pop_back();
    ASSERT_TRUE(WaitForSocketCount(63));
    HttpReply served = testnet::HttpGet(m_port, "/quillet");
    EXPECT_EQ(200, served.status);

    for (int fd : open) ::close(fd);
    EXPECT_TRUE(WaitForSocketCount(1));
}

namespace {

// True when the peer has closed the connection (or reset it); false while it stays open.
bool ClosedByPeer(int fd, int waitMs) {
    struct pollfd pfd {
        fd, POLLIN, 0
    };
    if (::poll(&pfd, 1, waitMs) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace

TEST_F(HttpServerTest, NewcomerTakesTheSlotOfTheStalestSilentConnection) {
    HttpLimits limits;
    limits.idleTimeoutMs = 60000;
    RestartServer(limits);
    std::vector<int> open;
    for (int i = 0; i < 63; ++i) {
        int fd = testnet::ConnectLoopback(m_port);
        ASSERT_GE(fd, 0) << i;
        open.push_back(fd);
    }
    ASSERT_TRUE(WaitForSocketCount(64));
    // Silent for more than the 1 s bound; the first one then sends part of a request, which
    // makes the second the stalest.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_TRUE(testnet::SendAll(open[0], "GET /quillet HTTP/1.1\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    HttpReply served = testnet::HttpGet(m_port, "/quillet", 3000);
    EXPECT_EQ(200, served.status) << served.raw;
    EXPECT_TRUE(ClosedByPeer(open[1], 2000));
    EXPECT_FALSE(ClosedByPeer(open[0], 0));
    EXPECT_FALSE(ClosedByPeer(open[2], 0));
    EXPECT_TRUE(WaitForSocketCount(63));

    // The one that is served again completes its request and is answered.
    ASSERT_TRUE(testnet::SendAll(open[0], "\r\n"));
    testnet::ReadResult r = testnet::ReadUntilClose(open[0], 3000);
    EXPECT_EQ(0u, r.data.rfind("HTTP/1.1 200 OK", 0)) << r.data;
    for (int fd : open) ::close(fd);
    EXPECT_TRUE(WaitForSocketCount(1));
}

TEST_F(HttpServerTest, ConnectionWithoutCompleteRequestIsClosedAfterTheIdleBound) {
    HttpLimits limits;
    limits.idleTimeoutMs = 400;
    RestartServer(limits);
    const std::string partials[] = {"", "GET /quillet HTTP/1.1\r\nHost: x\r\n"};
    for (const std::string& partial : partials) {
        int fd = testnet::ConnectLoopback(m_port);
        ASSERT_GE(fd, 0);
        if (!partial.empty()) {
            ASSERT_TRUE(testnet::SendAll(fd, partial));
        }
        testnet::ReadResult r = testnet::ReadUntilClose(fd, 5000);
        ::close(fd);
        EXPECT_TRUE(r.closed) << partial;
        EXPECT_EQ("", r.data) << partial;
        EXPECT_GE(r.elapsedMs, 300) << partial;
        EXPECT_LT(r.elapsedMs, 3000) << partial;
    }
    EXPECT_TRUE(WaitForSocketCount(1));
}

TEST_F(HttpServerTest, InquiryByGetAnswersWhenTheResultIsFinal) {
    const std::string id = PostPrint();
    ASSERT_EQ(8u, id.size());

    auto inquiry = std::async(std::launch::async,
                              [&] { return testnet::HttpGet(m_port, "/quillet/Pos1/" + id, 15000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(std::future_status::timeout, inquiry.wait_for(std::chrono::milliseconds(0)));
    const int64_t opened = testnet::NowMs();
    m_gate->Open();
    HttpReply reply = inquiry.get();
    EXPECT_EQ(200, reply.status) << reply.raw;
    EXPECT_EQ("{\"RequestID\":7,\"ResponseID\":\"" + id + "\",\"Result\":\"success\"}", reply.body);
    EXPECT_LT(testnet::NowMs() - opened, 2000);
    ASSERT_EQ(4u, reply.headerLines.size());
    EXPECT_EQ("Server: Quillet-HttpSvr/1.0", reply.headerLines[2]);
    // The answered inquiry gives its slot back.
    EXPECT_TRUE(WaitForSocketCount(1));
}

TEST_F(HttpServerTest, CheckStatusWaitsForAQueuedRequest) {
    const std::string first = PostPrint();
    const std::string second = PostPrint("/quillet/Pos1.zrk", R"({"id":8,"functions":{"cutPaper":"1"}})");
    ASSERT_FALSE(second.empty());
    // The first is held at the printer, so the second is still in the queue.
    const std::string body = R"({"ResponseID":")" + second + R"(","Timeout":5})";
    auto inquiry = std::async(std::launch::async, [&] {
        return testnet::HttpPost(m_port, "/quillet/Pos1/checkStatus.zrk", body, 15000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    m_gate->Open();
    HttpReply reply = inquiry.get();
    EXPECT_EQ(200, reply.status) << reply.raw;
    EXPECT_EQ("{\"RequestID\":8,\"ResponseID\":\"" + second + "\",\"Result\":\"success\"}", reply.body);
    EXPECT_LT(reply.elapsedMs, 4000);
}

TEST_F(HttpServerTest, InquiryThatTimesOutAnswers404) {
    const std::string id = PostPrint();
    const std::string body = R"({"ResponseID":")" + id + R"(","Timeout":1})";
    HttpReply reply = testnet::HttpPost(m_port, "/quillet/Pos1/checkStatus", body, 10000);
    EXPECT_EQ(404, reply.status) << reply.raw;
    EXPECT_EQ("", reply.body);
    EXPECT_GE(reply.elapsedMs, 900);
    EXPECT_LT(reply.elapsedMs, 3500);
    EXPECT_TRUE(WaitForSocketCount(1));
}

TEST_F(HttpServerTest, CheckStatusUnderTheSuffixedNameFindsNoMatch) {
    const std::string id = PostPrint("/quillet/Pos1.zrk");
    ASSERT_FALSE(id.empty());
    const std::string body = R"({"ResponseID":")" + id + R"(","Timeout":2})";
    HttpReply reply = testnet::HttpPost(m_port, "/quillet/Pos1.zrk/checkStatus", body, 10000);
    // Stored under "Pos1": asking under "Pos1.zrk" finds nothing, at once or after the time-out.
    if (reply.status == 200) {
        EXPECT_EQ(R"({"RequestID":0,"ResponseID":"","Result":"not found match device"})", reply.body);
    } else {
        EXPECT_EQ(404, reply.status) << reply.raw;
    }
}

TEST_F(HttpServerTest, PeerLeavingDuringAnInquiryFreesTheSlotAndBlocksNothing) {
    const std::string id = PostPrint();
    int fd = testnet::ConnectLoopback(m_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testnet::SendAll(fd, Req("GET", "/quillet/Pos1/" + id)));
    // A waiting inquiry holds no slot of the 63.
    ASSERT_TRUE(WaitForWaitingInquiries(1));
    EXPECT_EQ(1, m_server.GetSocketCount());
    ::close(fd);
    EXPECT_TRUE(WaitForWaitingInquiries(0));
    // The server thread is free for others while the printer is still busy.
    HttpReply other = testnet::HttpGet(m_port, "/quillet", 2000);
    EXPECT_EQ(200, other.status);
    EXPECT_LT(other.elapsedMs, 1000);
}

TEST_F(HttpServerTest, InquiriesBeyondTheSixtyThreeSlotsWaitAndAreAnswered) {
    const std::string id = PostPrint();
    ASSERT_EQ(8u, id.size());
    std::vector<int> inquiries;
    for (int i = 0; i < 100; ++i) {
        int fd = testnet::ConnectLoopback(m_port);
        ASSERT_GE(fd, 0) << i;
        ASSERT_TRUE(testnet::SendAll(fd, Req("GET", "/quillet/Pos1/" + id))) << i;
        inquiries.push_back(fd);
    }
    ASSERT_TRUE(WaitForWaitingInquiries(100)) << m_server.GetWaitingInquiryCount();
    EXPECT_EQ(1, m_server.GetSocketCount());
    HttpReply other = testnet::HttpGet(m_port, "/quillet", 2000);
    EXPECT_EQ(200, other.status);

    // Every one is waiting at the controller before the result comes: the first to fetch a
    // result takes it out of the map, so a later one would find nothing.
    ASSERT_TRUE(WaitForControllerWaiters(id, 100));
    m_gate->Open();
    int answered = 0;
    for (int fd : inquiries) {
        testnet::ReadResult r = testnet::ReadUntilClose(fd, 5000);
        ::close(fd);
        HttpReply reply;
        reply.raw = r.data;
        testnet::ParseHttpReply(reply);
        if (reply.status == 200 && httptest::ResultOf(reply.body) == "success") ++answered;
    }
    EXPECT_EQ(100, answered);
    EXPECT_TRUE(WaitForWaitingInquiries(0));
}

TEST_F(HttpServerTest, InquiryPastTheWaitingBoundIsAnsweredAtOnceAsTimedOut) {
    // A bound of a few inquiries shows the same as the service's own: a busy machine takes
    // them all in good time.
    HttpLimits limits;
    limits.maxWaitingInquiries = 16;
    RestartServer(limits);
    const int bound = limits.maxWaitingInquiries;

    const std::string id = PostPrint();
    // The waiting ones ask for the longest wait, so none ends on its own before the last is
    // taken, however long a busy machine needs to take them all; the printer holds the
    // request until the test opens the gate.
    const std::string waitLong =
        Req("POST", "/quillet/Pos1/checkStatus", R"({"ResponseID":")" + id + R"(","Timeout":3600})");
    std::vector<int> waiting;
    for (int i = 0; i < bound; ++i) {
        int fd = testnet::ConnectLoopback(m_port);
        ASSERT_GE(fd, 0) << i;
        ASSERT_TRUE(testnet::SendAll(fd, waitLong)) << i;
        waiting.push_back(fd);
    }
    ASSERT_TRUE(WaitForWaitingInquiries(bound, 10000)) << m_server.GetWaitingInquiryCount();

    // Past the bound: answered at once, not after an inquiry's own wait.
    const int ownWaitMs = limits.inquiryTimeoutS * 1000;
    HttpReply late = testnet::HttpExchange(m_port, Req("GET", "/quillet/Pos1/" + id), ownWaitMs / 2);
    EXPECT_EQ(404, late.status) << late.raw;
    EXPECT_EQ("", late.body);
    EXPECT_LT(late.elapsedMs, ownWaitMs / 3);
    EXPECT_EQ(bound, m_server.GetWaitingInquiryCount());

    ASSERT_TRUE(WaitForControllerWaiters(id, bound, 10000));
    m_gate->Open();
    int answered = 0;
    for (int fd : waiting) {
        testnet::ReadResult r = testnet::ReadUntilClose(fd, 10000);
        ::close(fd);
        if (r.data.rfind("HTTP/1.1 200 OK", 0) == 0 && r.data.find("\"Result\":\"success\"") != std::string::npos)
            ++answered;
    }
    EXPECT_EQ(bound, answered);
    EXPECT_TRUE(WaitForWaitingInquiries(0, 10000));
}

TEST_F(HttpServerTest, StopEndsWaitingInquiriesAndClosesEverything) {
    const std::string id = PostPrint();
    auto inquiry = std::async(std::launch::async,
                              [&] { return testnet::HttpGet(m_port, "/quillet/Pos1/" + id, 10000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int64_t start = testnet::NowMs();
    m_server.Stop();
    EXPECT_LT(testnet::NowMs() - start, 1500);
    EXPECT_EQ(0, m_server.GetSocketCount());
    HttpReply reply = inquiry.get();
    EXPECT_TRUE(reply.closed);
    EXPECT_TRUE(reply.status == 404 || reply.status == 0) << reply.raw;
    EXPECT_LT(testnet::ConnectLoopback(m_port, 500), 0);
}

namespace {

// The service's link, with one inquiry (named by its ResponseID) held at a gate for as long as
// the test keeps it closed, told to stop or not: an inquiry that is slow to end.
class HoldingLink : public IHttpServiceLink {
public:
    HoldingLink(std::shared_ptr<IHttpServiceLink> inner, std::string heldId)
        : m_inner(std::move(inner)), m_heldId(std::move(heldId)) {}
    bool IsListed(const XStringA& logicalName) override { return m_inner->IsListed(logicalName); }
    XStringA MakeDeviceTable() override { return m_inner->MakeDeviceTable(); }
    int AddPrintRequest(XStringA&& body, const XStringA& logicalName, XStringA& result) override {
        return m_inner->AddPrintRequest(std::move(body), logicalName, result);
    }
    int InquiryResult(const XStringA& logicalName, const XStringA& responseID, XStringA& result,
                      int timeoutSeconds, const std::function<bool()>& isStopped) override {
        if (m_heldId == responseID.GetString()) gate.Pass();
        return m_inner->InquiryResult(logicalName, responseID, result, timeoutSeconds, isStopped);
    }
    void WakeInquiries(const XStringA& responseID) override { m_inner->WakeInquiries(responseID); }

    servicetest::Gate gate;

private:
    std::shared_ptr<IHttpServiceLink> m_inner;
    const std::string m_heldId;
};

}  // namespace

// A connection the server drops while its inquiry waits is ended at once for its caller, long
// before the inquiry's own time-out, and the inquiry ends: also while the stop still waits for
// another inquiry that is slow to end, before whose close the caller must not have to wait.
TEST_F(HttpServerTest, ConnectionDroppedWhileItsInquiryWaitsEndsAtOnce) {
    struct DropCase {
        const char* label;
        bool serverStops;  // else the caller half-closes and the server drops the connection
        bool slowSibling;  // an inquiry held up inside the link waits with it
    };
    const DropCase cases[] = {
        {"the caller half-closes", false, false},
        {"the server stops", true, false},
        {"the server stops while another inquiry is slow to end", true, true},
    };
    const char* kHeldId = "HELDHELD";
    auto link = std::make_shared<HoldingLink>(m_link, kHeldId);
    m_server.Stop();
    m_server.SetServiceLink(link);
    StartServer();

    auto connect = [&](const std::string& responseId) {
        // An hour's wait: an end within the read's bound is the drop's.
        const std::string body = R"({"ResponseID":")" + responseId + R"(","Timeout":3600})";
        int fd = testnet::ConnectLoopback(m_port);
        if (fd >= 0 && !testnet::SendAll(fd, Req("POST", "/quillet/Pos1/checkStatus", body))) {
            ::close(fd);
            fd = -1;
        }
        return fd;
    };
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.label);
        if (!m_server.IsStarted()) StartServer();
        // Each print request waits behind the first at the closed gate.
        const std::string id = PostPrint();
        ASSERT_FALSE(id.empty());
        // The stop closes the connections one after another, each once its inquiry has ended:
        // the slow one lies between the two others, so that one of them comes after it in
        // whichever order the stop takes them.
        std::vector<int> callers;
        int slow = -1;
        callers.push_back(connect(id));
        ASSERT_GE(callers.back(), 0);
        if (c.slowSibling) {
            link->gate.Close();
            slow = connect(kHeldId);
            ASSERT_GE(slow, 0);
            ASSERT_TRUE(link->gate.WaitUntilHeld());
            callers.push_back(connect(id));
            ASSERT_GE(callers.back(), 0);
        }
        ASSERT_TRUE(WaitForControllerWaiters(id, static_cast<int>(callers.size())));

        std::future<void> stop;
        {
            // Opened however the case ends, before the stop's end is waited for.
            struct OpenAtEnd {
                servicetest::Gate& gate;
                ~OpenAtEnd() { gate.Open(); }
            } openAtEnd{link->gate};
            if (c.serverStops) {
                stop = std::async(std::launch::async, [this] { m_server.Stop(); });
            } else {
                ASSERT_EQ(0, ::shutdown(callers[0], SHUT_WR));
            }
            for (size_t k = 0; k < callers.size(); ++k) {
                testnet::ReadResult r = testnet::ReadUntilClose(callers[k], 10000);
                EXPECT_TRUE(r.closed) << "caller " << k << ": " << r.data;
                EXPECT_FALSE(r.timedOut) << "caller " << k << ": " << r.data;
            }
            EXPECT_TRUE(WaitForControllerWaiters(id, 0));
        }
        if (stop.valid()) {
            ASSERT_EQ(std::future_status::ready, stop.wait_for(std::chrono::seconds(10)));
            stop.get();
        } else {
            EXPECT_TRUE(WaitForWaitingInquiries(0));
        }
        for (int fd : callers) ::close(fd);
        if (slow >= 0) {
            EXPECT_TRUE(testnet::ReadUntilClose(slow, 10000).closed);
            ::close(slow);
        }
    }
}

TEST_F(HttpServerTest, RestartServesOnTheNewPortOnly) {
    const int oldPort = m_port;
    EXPECT_EQ(200, testnet::HttpGet(oldPort, "/quillet").status);
    m_server.Stop();
    EXPECT_FALSE(m_server.IsStarted());

    int newPort = 0;
    for (int i = 0; i < 10 && (newPort == 0 || newPort == oldPort); ++i)
        newPort = testnet::FreeLoopbackPort();
    ASSERT_NE(oldPort, newPort);
    ASSERT_TRUE(m_server.Start());
    ASSERT_TRUE(m_server.AddListenPort(newPort, false));
    EXPECT_EQ(newPort, m_server.GetListenPort());
    EXPECT_EQ(200, testnet::HttpGet(newPort, "/quillet").status);
    int fd = testnet::ConnectLoopback(oldPort, 500);
    EXPECT_LT(fd, 0);
    if (fd >= 0) ::close(fd);
}

TEST_F(HttpServerTest, ListenerThatCannotBindRegistersNothing) {
    // Our own listener holds a port; a second bind on it must fail and leave no dead slot.
    int taken = 0;
    const int holder = testnet::ListenOn(taken, INADDR_ANY);
    ASSERT_GE(holder, 0);

    const int before = m_server.GetSocketCount();
    const int badPorts[] = {taken, -1, 65536};
    for (int port : badPorts) {
        EXPECT_FALSE(m_server.AddListenPort(port, false)) << port;
        EXPECT_EQ(before, m_server.GetSocketCount()) << port;
    }
    ::close(holder);
    EXPECT_EQ(200, testnet::HttpGet(m_port, "/quillet").status);
}

// RestrictPublic needs addresses of our own: a veth pair inside the test's own namespace.
// Names and addresses carry the process id, as tests of this binary may run side by side.
// The test thread moves into a network namespace of its own before the server starts, so the
// server's threads and every helper it runs (ip) live there too: the links and addresses the
// test adds are seen by nothing else, and the test needs no more than the rights the suite's
// own namespace gives.
class RestrictPublicTest : public httptest::ServerFixture {
protected:
    void SetUp() override {
        m_outerNet = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(m_outerNet, 0);
        if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace here";
        ASSERT_TRUE(testnet::RunIp("link set lo up"));
        ServerFixture::SetUp();
        if (HasFatalFailure()) return;
        const int pid = static_cast<int>(::getpid());
        m_link = "qh" + std::to_string(pid % 1000000);
        const std::string net = "198.18." + std::to_string(pid % 250) + ".";
        m_own = net + "1";
        m_foreign = net + "2";
        ASSERT_TRUE(testnet::RunIp("link add " + m_link + "a type veth peer name " + m_link + "b"));
        m_linkAdded = true;
        ASSERT_TRUE(testnet::RunIp("addr add " + m_own + "/24 dev " + m_link + "a"));
        ASSERT_TRUE(testnet::RunIp("link set " + m_link + "a up"));
        ASSERT_TRUE(testnet::RunIp("link set " + m_link + "b up"));
        // An own address on an interface that cannot broadcast.
        m_onLoopback = "198.19." + std::to_string(pid % 250) + ".1";
        ASSERT_TRUE(testnet::RunIp("addr add " + m_onLoopback + "/32 dev lo"));
        m_loopbackAdded = true;
    }
    void TearDown() override {
        ServerFixture::TearDown();
        if (m_linkAdded) testnet::RunIp("link del " + m_link + "a");
        if (m_loopbackAdded) testnet::RunIp("addr del " + m_onLoopback + "/32 dev lo");
        if (m_outerNet >= 0) {
            EXPECT_EQ(::setns(m_outerNet, CLONE_NEWNET), 0);
            ::close(m_outerNet);
        }
    }
    // An address added after the server started: it stands for another computer.
    void AddForeignAddress() {
        ASSERT_TRUE(testnet::RunIp("addr add " + m_foreign + "/24 dev " + m_link + "a"));
    }

    int m_outerNet = -1;
    bool m_linkAdded = false;
    bool m_loopbackAdded = false;
    std::string m_link, m_own, m_foreign, m_onLoopback;
};

TEST_F(RestrictPublicTest, OnlyCallersOnThisComputerAreServedWhenOn) {
    // The foreign address is really ours (this namespace has nothing else to call from), so the
    // list of local addresses leaves it out to stand for another computer.
    std::atomic<int> reads{0};
    const std::vector<XStringA> local = {m_own.c_str(), m_onLoopback.c_str()};
    m_server.SetLocalAddressSourceForTest([&reads, local] {
        ++reads;
        return local;
    });
    StartServer(true);
    AddForeignAddress();
    bool ownKnown = false;
    for (const XStringA& a : m_server.GetLocalAddressList()) ownKnown = ownKnown || a == m_own.c_str();
    ASSERT_TRUE(ownKnown);

    const struct {
        std::string source;
        std::string dest;
        bool served;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.2", "127.0.0.1", true},  // all of 127.0.0.0/8 is this computer
        {"127.1.2.3", "127.0.0.1", true},
        {m_own, m_own, true},
        {m_onLoopback, m_onLoopback, true},
        {m_foreign, m_own, false},
    };
    for (const auto& c : cases) {
        HttpReply reply =
            testnet::HttpExchange(m_port, Req("GET", "/quillet"), 3000, c.dest.c_str(), c.source.c_str());
        ASSERT_TRUE(reply.connected) << c.source;
        EXPECT_TRUE(reply.closed) << c.source;
        if (c.served) {
            EXPECT_EQ(200, reply.status) << c.source;
        } else {
            EXPECT_EQ("", reply.raw) << c.source;
        }
    }

    // Unknown callers make the server read the local addresses again, at most once a second.
    const int64_t start = testnet::NowMs();
    const int before = reads;
    for (int i = 0; i < 5; ++i) {
        HttpReply reply =
            testnet::HttpExchange(m_port, Req("GET", "/quillet"), 3000, m_own.c_str(), m_foreign.c_str());
        EXPECT_EQ("", reply.raw);
    }
    const int64_t seconds = (testnet::NowMs() - start) / 1000;
    EXPECT_LE(reads - before, 1 + seconds + 1);
}

TEST_F(RestrictPublicTest, AddressGainedAfterTheStartIsServed) {
    StartServer(true);
    AddForeignAddress();
    // Past the pause between two readings of the local addresses.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    HttpReply reply =
        testnet::HttpExchange(m_port, Req("GET", "/quillet"), 3000, m_own.c_str(), m_foreign.c_str());
    EXPECT_EQ(200, reply.status) << reply.raw;
}

TEST_F(RestrictPublicTest, EveryCallerIsServedWhenOff) {
    StartServer(false);
    AddForeignAddress();
    HttpReply reply =
        testnet::HttpExchange(m_port, Req("GET", "/quillet"), 3000, m_own.c_str(), m_foreign.c_str());
    EXPECT_EQ(200, reply.status) << reply.raw;
}
