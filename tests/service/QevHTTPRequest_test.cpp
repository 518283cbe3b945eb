// The request handler on its own: the peer's bytes come from memory, in the pieces a test
// chooses, and the answer is read from the handler. The printers are the HTTP fixture's.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "ByteSource.h"
#include "HttpTestFixture.h"

using testnet::HttpReply;

namespace {

// The fixture's link, noting the body a print request hands over: the request controller
// reads it in place, so the handler's own copy is used up once it has gone.
class RecordingLink : public IHttpServiceLink {
public:
    explicit RecordingLink(std::shared_ptr<IHttpServiceLink> inner) : m_inner(std::move(inner)) {}
    bool IsListed(const XStringA& logicalName) override { return m_inner->IsListed(logicalName); }
    XStringA MakeDeviceTable() override { return m_inner->MakeDeviceTable(); }
    int AddPrintRequest(XStringA&& body, const XStringA& logicalName, XStringA& result) override {
        given = std::string(body.GetString(), static_cast<size_t>(body.GetLength()));
        handedOver = true;
        return m_inner->AddPrintRequest(std::move(body), logicalName, result);
    }
    int InquiryResult(const XStringA& logicalName, const XStringA& responseID, XStringA& result,
                      int timeoutSeconds, const std::function<bool()>& isStopped) override {
        return m_inner->InquiryResult(logicalName, responseID, result, timeoutSeconds, isStopped);
    }
    void WakeInquiries(const XStringA& responseID) override { m_inner->WakeInquiries(responseID); }

    bool handedOver = false;
    std::string given;

private:
    std::shared_ptr<IHttpServiceLink> m_inner;
};

class HttpRequestTest : public httptest::ServerFixture {
protected:
    // A handler that reads from peer; its answer goes to no socket.
    std::unique_ptr<CQevHTTPRequest> MakeHandler(CMemoryByteSource& peer, const HttpLimits& limits = {}) {
        m_recorder = std::make_shared<RecordingLink>(m_link);
        return std::make_unique<CQevHTTPRequest>(peer, -1, m_recorder, limits);
    }

    static HttpReply AnswerOf(const CQevHTTPRequest& handler) {
        HttpReply reply;
        reply.raw = std::string(handler.GetAnswer());
        testnet::ParseHttpReply(reply);
        return reply;
    }

    // The body the handler took: as it went to the request controller, or as it stands when
    // the route sent it nowhere. For the handler MakeHandler made last.
    std::string BodyOf(const CQevHTTPRequest& handler) const {
        if (m_recorder && m_recorder->handedOver) return m_recorder->given;
        const XStringA& body = handler.GetRequest()->m_body;
        return std::string(body.GetString(), static_cast<size_t>(body.GetLength()));
    }

    std::shared_ptr<RecordingLink> m_recorder;
};

}  // namespace

TEST(HttpDate, IsEnglishRfc1123InGmt) {
    const struct {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1797244012, "Mon, 14 Dec 2026 10:26:52 GMT"},
        {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.text, CQevHTTPRequest::FormatHttpDate(c.seconds).GetString()) << c.seconds;
    }
}

TEST(HttpDecodeUrl, DecodesEscapesOnceAndKeepsWhatIsNoEscape) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/quillet/%64evice", "/quillet/device"},
        {"%41", "A"},
        {"a%2fb%2Fc", "a/b/c"},
        {"100%%", "100%"},
        {"%%41", "%41"},   // the percent sign made of "%%" is not decoded again
        {"%2541", "%41"},  // nor one made of "%25"
        {"end%", "end%"},
        {"end%4", "end%4"},
        {"%zz%4g", "%zz%4g"},  // no hex value: left as written
        {"a%00b", "a%00b"},    // a zero byte would cut the path
        {"%e2%82%ac", "\xe2\x82\xac"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.out, CQevHTTPRequest::DecodeUrl(XStringA(c.in)).GetString()) << c.in;
    }
}

TEST_F(HttpRequestTest, BodySplitAcrossPiecesIsJoined) {
    const std::string body = httptest::kPrintBody;
    const std::string head =
        "POST /quillet/Pos1 HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    // Headers in two pieces, then the body in three; nothing is answered before the last.
    const std::string pieces[] = {head.substr(0, 10), head.substr(10) + "\r\n", body.substr(0, 5),
                                  body.substr(5, 20), body.substr(25)};
    CMemoryByteSource peer;
    auto handler = MakeHandler(peer);
    for (size_t i = 0; i < std::size(pieces); ++i) {
        peer.Feed(pieces[i]);
        EXPECT_EQ(i + 1 < std::size(pieces) ? 0 : 1, handler->ReceiveData()) << i;
    }
    EXPECT_EQ(body, BodyOf(*handler));
    HttpReply reply = AnswerOf(*handler);
    EXPECT_EQ(200, reply.status) << reply.raw;
    EXPECT_EQ("ready", httptest::ResultOf(reply.body));
}

TEST_F(HttpRequestTest, BodyIsExactlyItsLengthWhereverTheHeadersEnd) {
    const std::string body = httptest::kPrintBody;
    const std::string length = std::to_string(body.size());
    const struct {
        const char* label;
        std::string request;
    } cases[] = {
        // What follows the body must not spoil its JSON.
        {"bytes beyond the length", "POST /quillet/Pos1 HTTP/1.1\r\nContent-Length: " + length + "\r\n\r\n" +
                                        body + "GARBAGE-AFTER-THE-BODY"},
        {"line feeds only",
         "POST /quillet/Pos1 HTTP/1.1\nHost: x\nContent-Length: " + length + "\n\n" + body},
    };
    for (const auto& c : cases) {
        CMemoryByteSource peer;
        auto handler = MakeHandler(peer);
        peer.Feed(c.request);
        EXPECT_EQ(1, handler->ReceiveData()) << c.label;
        EXPECT_EQ(body, BodyOf(*handler)) << c.label;
        HttpReply reply = AnswerOf(*handler);
        EXPECT_EQ(200, reply.status) << c.label << "\n" << reply.raw;
        EXPECT_EQ("ready", httptest::ResultOf(reply.body)) << c.label;
    }
}

TEST_F(HttpRequestTest, HeaderAndBodyBoundsComeFromTheLimits) {
    HttpLimits limits;
    limits.maxHeaderBytes = 64;
    limits.maxBodyBytes = 16;
    // A header block of exactly `size` bytes, the blank line included.
    auto headerOf = [](size_t size) {
        std::string head = "GET /quillet HTTP/1.1\r\nX: ";
        head += std::string(size - head.size() - 4, 'a');
        return head + "\r\n\r\n";
    };
    const std::string body16(16, ' ');
    const struct {
        const char* label;
        std::string request;
        int received;  // ReceiveData's result
        int status;    // of the answer; 0: none yet
    } cases[] = {
        {"header block at the bound", headerOf(64), 1, 200},
        {"header block one over", headerOf(65), 1, 400},
        {"unended header block at the bound", headerOf(66).substr(0, 64), 0, 0},
        {"unended header block one over", headerOf(66).substr(0, 65), 1, 400},
        // An unlisted name: the body is taken and the route then finds nothing.
        {"body at the bound", "POST /quillet/Nobody HTTP/1.1\r\nContent-Length: 16\r\n\r\n" + body16, 1, 404},
        {"body one over", "POST /quillet/Nobody HTTP/1.1\r\nContent-Length: 17\r\n\r\n" + body16 + " ", 1,
         400},
    };
    for (const auto& c : cases) {
        CMemoryByteSource peer;
        auto handler = MakeHandler(peer, limits);
        peer.Feed(c.request);
        EXPECT_EQ(c.received, handler->ReceiveData()) << c.label;
        HttpReply reply = AnswerOf(*handler);
        EXPECT_EQ(c.status, reply.status) << c.label << "\n" << reply.raw;
        EXPECT_EQ("", reply.body) << c.label;
        if (c.status == 404) {
            EXPECT_EQ(body16, BodyOf(*handler)) << c.label;
        }
    }
}

TEST_F(HttpRequestTest, EndOfTheStreamOrAFailedReadEndsTheRead) {
    const std::string shortBody = R"({"id":6,"functions":{"printText":"a"}})";
    const std::string partial = "GET /quillet HTTP/1.1\r\nHost: x\r\n";
    enum class Then { Nothing, Close, Fail };
    const struct {
        const char* label;
        std::string request;
        Then then;
        int received;
        int status;
    } cases[] = {
        {"more to come", partial, Then::Nothing, 0, 0},
        // A peer that goes before its header block is complete gets no answer.
        {"closed within the header block", partial, Then::Close, -1, 0},
        {"read fails", partial, Then::Fail, -1, 0},
        // A body cut short by the peer's end is taken at once, without the body wait.
        {"closed within the body", "POST /quillet/Pos1 HTTP/1.1\r\nContent-Length: 500\r\n\r\n" + shortBody,
         Then::Close, 1, 200},
    };
    for (const auto& c : cases) {
        CMemoryByteSource peer;
        HttpLimits limits;
        limits.bodyWaitMs = 60000;
        auto handler = MakeHandler(peer, limits);
        peer.Feed(c.request);
        if (c.then == Then::Close) peer.Close();
        if (c.then == Then::Fail) peer.Fail(ECONNRESET);
        EXPECT_EQ(c.received, handler->ReceiveData()) << c.label;
        HttpReply reply = AnswerOf(*handler);
        EXPECT_EQ(c.status, reply.status) << c.label << "\n" << reply.raw;
        if (c.status == 200) {
            EXPECT_EQ(shortBody, BodyOf(*handler)) << c.label;
            EXPECT_EQ(R"({"RequestID":6,)", reply.body.substr(0, 15)) << c.label;
        }
    }
}

namespace {

long MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

}  // namespace

// A peer that declares a large body and goes after sending a little of it: the handler's work
// follows the bytes that came, not the length declared. Counted in page faults (the room for the
// body is pages the process takes only as they are written), from the handler's start to its end.
TEST_F(HttpRequestTest, BodyCutShortCostsWhatCameNotWhatWasDeclared) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's shadow memory hides the pages the body takes";
#endif
    constexpr size_t kDeclared = 64 << 20;
    const std::string head =
        "POST /quillet/Nobody HTTP/1.1\r\nContent-Length: " + std::to_string(kDeclared) + "\r\n\r\n";
    auto faultsOf = [&](size_t sent, int& answer) {
        CMemoryByteSource peer;
        peer.Feed(head);
        peer.Feed(std::string(sent, 'b'));
        peer.Close();
        const long before = MinorFaults();
        {
            auto handler = MakeHandler(peer);
            // A large body is read a part at a time; what follows the first read goes straight
            // into the body's room.
            int status = 0;
            for (int reads = 0; reads < 1000 && status == 0; ++reads) status = handler->ReceiveData();
            EXPECT_EQ(1, status) << sent;
            EXPECT_EQ(static_cast<int>(sent), handler->GetRequest()->m_body.GetLength());
            answer = AnswerOf(*handler).status;
        }
        return MinorFaults() - before;
    };
    int answer = 0;
    // A first round lets the allocator settle: a sanitizer's quarantine gives older blocks back
    // (and takes their pages) during the first large frees of a process.
    faultsOf(kDeclared, answer);
    faultsOf(1, answer);
    const long full = faultsOf(kDeclared, answer);
    EXPECT_EQ(404, answer);
    for (size_t sent : {size_t{1}, size_t{100000}}) {
        const long cut = faultsOf(sent, answer);
        EXPECT_EQ(404, answer) << sent;
        EXPECT_LT(2 * cut, full) << sent << " bytes sent: " << cut << " faults, the whole body " << full;
    }
}

namespace {

bool AllZero(const char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

}  // namespace

TEST_F(HttpRequestTest, HandedBackStorageIsWipedAndServesTheNextRequestAlone) {
    const std::string body = httptest::kPrintBody;
    CMemoryByteSource first;
    auto handler = MakeHandler(first);
    first.Feed("POST /quillet/Pos1?copy=2 HTTP/1.1\r\nX-Secret: abc\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_EQ(1, handler->ReceiveData());
    ASSERT_EQ(200, AnswerOf(*handler).status);
    std::unique_ptr<HttpConnectionStorage> storage = handler->ReleaseStorage();
    ASSERT_TRUE(storage);
    handler.reset();

    // Emptied, and what the room held is gone.
    EXPECT_TRUE(storage->recvBuffer.empty());
    EXPECT_EQ(0, storage->sendBuffer.GetLength());
    EXPECT_TRUE(
        AllZero(storage->sendBuffer.GetData(), static_cast<size_t>(storage->sendBuffer.GetCapacity())));
    const CRequest& old = storage->request;
    EXPECT_GE(old.m_body.GetCapacity(), static_cast<int>(body.size()));  // the room is kept
    EXPECT_TRUE(AllZero(old.m_body.GetString(), static_cast<size_t>(old.m_body.GetCapacity())));
    for (const XStringA* text : {&old.m_method, &old.m_url, &old.m_version, &old.m_query, &old.m_body}) {
        EXPECT_EQ(0, text->GetLength());
    }
    EXPECT_TRUE(old.m_headers.empty());
    EXPECT_EQ(0, old.m_hasQuery);
    EXPECT_EQ(0, old.m_status);

    // The next connection on it sees its own request and answer only.
    CMemoryByteSource second;
    handler =
        std::make_unique<CQevHTTPRequest>(second, -1, m_link, HttpLimits(), nullptr, std::move(storage));
    second.Feed("GET /quillet HTTP/1.0\r\n\r\n");
    ASSERT_EQ(1, handler->ReceiveData());
    const CRequest& next = *handler->GetRequest();
    EXPECT_STREQ("GET", next.m_method.GetString());
    EXPECT_STREQ("/quillet", next.m_url.GetString());
    EXPECT_STREQ("HTTP/1.0", next.m_version.GetString());
    EXPECT_EQ(0, next.m_hasQuery);
    EXPECT_STREQ("", next.m_query.GetString());
    EXPECT_EQ(0, next.m_body.GetLength());
    EXPECT_TRUE(next.m_headers.empty());
    HttpReply reply = AnswerOf(*handler);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("", reply.body);
    EXPECT_EQ(4u, reply.headerLines.size()) << reply.raw;
}

TEST_F(HttpRequestTest, StorageIsHandedBackOnlyWithinItsBound) {
    HttpLimits limits;
    limits.keptBufferBytes = 256;
    limits.maxHeaderBytes = 200;
    const std::string body(300, ' ');
    const struct {
        const char* label;
        std::string request;
        bool kept;
    } cases[] = {
        {"short request", "GET /quillet HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"body past the bound", "POST /quillet/Nobody HTTP/1.1\r\nContent-Length: 300\r\n\r\n" + body, false},
        {"refused header block past the bound", "GET /quillet HTTP/1.1\r\nX: " + std::string(300, 'a'),
         false},
    };
    for (const auto& c : cases) {
        CMemoryByteSource peer;
        auto handler = MakeHandler(peer, limits);
        peer.Feed(c.request);
        EXPECT_EQ(1, handler->ReceiveData()) << c.label;
        EXPECT_EQ(c.kept, handler->ReleaseStorage() != nullptr) << c.label;
        EXPECT_EQ(nullptr, handler->GetRequest()) << c.label;
    }

    // An inquiry thread writes its answer into the storage: not handed back before it is joined.
    CMemoryByteSource peer;
    auto handler = MakeHandler(peer);
    peer.Feed(testnet::MakeHttpRequest("POST", "/quillet/Pos1/checkStatus",
                                       R"({"ResponseID":"NOSUCHID","Timeout":0})"));
    EXPECT_EQ(0, handler->ReceiveData());
    EXPECT_EQ(nullptr, handler->ReleaseStorage());
    ASSERT_NE(nullptr, handler->GetRequest());
    const int64_t deadline = testnet::NowMs() + 10000;
    while (!handler->IsInquiryDone() && testnet::NowMs() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(handler->IsInquiryDone());
    handler->JoinInquiry();
    EXPECT_NE(nullptr, handler->ReleaseStorage());
}
