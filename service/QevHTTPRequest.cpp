#include "QevHTTPRequest.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

#include "HttpServiceLink.h"
#include "JsonHelper.h"
#include "QevDeviceController.h"
#include "ResultCode.h"
#include "TraceManager.h"
#include "WinHelper.h"

namespace {

// The service's string-table entries for its answers.
struct StringEntry {
    int id;
    const char* text;
};
constexpr StringEntry kStringTable[] = {
    {200, "200 OK"},
    {400, "400 Bad Request"},
    {404, "404 Not Found"},
    {501, "501 Not Implemented"},
    {57353, "Quillet-HttpSvr/1.0"},
};

const char* LoadString(int id) {
    for (const auto& e : kStringTable) {
        if (e.id == id) return e.text;
    }
    return "";
}

bool EqualsNoCase(std::string_view a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

std::string LowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view TrimBlanks(std::string_view s) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// The non-empty pieces between separators.
std::vector<std::string> SplitSkippingEmpty(std::string_view text, char separator) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find(separator, i);
        if (j == std::string_view::npos) j = text.size();
        if (j > i) out.emplace_back(text.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

std::vector<std::string> SplitPath(std::string_view path) { return SplitSkippingEmpty(path, '/'); }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Where the header block ends (the byte behind its empty line), or 0 while it is incomplete.
size_t FindHeaderEnd(const std::string& data, size_t from) {
    size_t pos = from;
    while (true) {
        size_t nl = data.find('\n', pos);
        if (nl == std::string::npos) return 0;
        // The line that ends at nl starts behind the previous line feed.
        size_t start = (nl == 0) ? 0 : data.rfind('\n', nl - 1);
        start = (start == std::string::npos || nl == 0) ? 0 : start + 1;
        size_t len = nl - start;
        if (start > 0 && (len == 0 || (len == 1 && data[start] == '\r'))) return nl + 1;
        pos = nl + 1;
    }
}

// A Content-Length value: decimal digits only; anything else counts as no body.
// False when it is larger than maxBytes.
bool ParseContentLength(const std::string& value, size_t maxBytes, size_t& length) {
    length = 0;
    if (value.empty()) return true;
    for (char c : value) {
        if (c < '0' || c > '9') return true;
    }
    for (char c : value) {
        if (length > maxBytes) return false;
        length = length * 10 + static_cast<size_t>(c - '0');
    }
    return length <= maxBytes;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CRequest

CRequest::CRequest() = default;

// The texts wipe themselves when they go.
CRequest::~CRequest() = default;

void CRequest::Clear() {
    for (XStringA* text : {&m_clientAddress, &m_method, &m_url, &m_version, &m_body, &m_query}) {
        text->Delete(0, text->GetLength());  // wiped, the room kept
    }
    m_headers.clear();
    m_hasQuery = 0;
    m_status = 0;
}

size_t CRequest::HeldBytes() const {
    size_t bytes = 0;
    for (const XStringA* text : {&m_clientAddress, &m_method, &m_url, &m_version, &m_body, &m_query}) {
        bytes += static_cast<size_t>(text->GetCapacity());
    }
    return bytes;
}

void CRequest::Assign(XStringA& to, const char* text) {
    to.Delete(0, to.GetLength());
    to += text;
}

void CRequest::Assign(XStringA& to, const XStringA& from) {
    to.Delete(0, to.GetLength());
    to.AppendBytes(from.GetString(), from.GetLength());
}

// ---------------------------------------------------------------------------------------------
// HttpConnectionStorage

// The answer and the request model wipe themselves.
HttpConnectionStorage::~HttpConnectionStorage() {
    if (!recvBuffer.empty()) explicit_bzero(recvBuffer.data(), recvBuffer.size());
}

void HttpConnectionStorage::Clear() {
    if (!recvBuffer.empty()) explicit_bzero(recvBuffer.data(), recvBuffer.size());
    recvBuffer.clear();
    sendBuffer.Clear();
    request.Clear();
}

size_t HttpConnectionStorage::HeldBytes() const {
    return std::max(
        {recvBuffer.capacity(), static_cast<size_t>(sendBuffer.GetCapacity()), request.HeldBytes()});
}

XStringA CRequest::GetHeader(const XStringA& name) const {
    auto it = m_headers.find(LowerAscii(name.GetString()));
    if (it == m_headers.end()) return XStringA();
    return XStringA(it->second.c_str());
}

// ---------------------------------------------------------------------------------------------
// CQevHTTPRequest

CQevHTTPRequest::CQevHTTPRequest(int socket, std::shared_ptr<IHttpServiceLink> link, const HttpLimits& limits,
                                 std::function<void()> wakeServer,
                                 std::unique_ptr<HttpConnectionStorage> storage)
    : m_store(storage ? std::move(storage) : std::make_unique<HttpConnectionStorage>()),
      m_socket(socket),
      m_socketSource(socket),
      m_source(&m_socketSource),
      m_limits(limits),
      m_link(std::move(link)),
      m_wakeServer(std::move(wakeServer)) {
    m_lastBytesMs = MonotonicMs();
}

CQevHTTPRequest::CQevHTTPRequest(IByteSource& source, int socket, std::shared_ptr<IHttpServiceLink> link,
                                 const HttpLimits& limits, std::function<void()> wakeServer,
                                 std::unique_ptr<HttpConnectionStorage> storage)
    : CQevHTTPRequest(socket, std::move(link), limits, std::move(wakeServer), std::move(storage)) {
    m_source = &source;
}

CQevHTTPRequest::~CQevHTTPRequest() {
    if (m_inquiryThread && m_inquiryThread->HasThread()) {
        StopInquiry();
        m_inquiryThread->JoinThread();
    }
    // The storage wipes itself when it goes (none is left once handed back).
}

std::unique_ptr<HttpConnectionStorage> CQevHTTPRequest::ReleaseStorage() {
    // An inquiry thread not yet joined may still write the answer.
    if (!m_store || (m_inquiryThread && m_inquiryThread->HasThread())) return nullptr;
    std::unique_ptr<HttpConnectionStorage> store = std::move(m_store);
    // Too large to keep: freed, and wiped once, as the handler's end would.
    if (store->HeldBytes() > m_limits.keptBufferBytes) return nullptr;
    store->Clear();
    return store;
}

bool CQevHTTPRequest::IsWaitingForBody() const { return m_phase == Phase::Body; }

void CQevHTTPRequest::AddQuietMs(int64_t ms) {
    if (m_phase == Phase::Body && ms > 0) m_quietMs += ms;
}

bool CQevHTTPRequest::IsBodyStalled() const {
    return m_phase == Phase::Body && m_quietMs >= m_limits.bodyWaitMs;
}

int64_t CQevHTTPRequest::BodyWaitLeftMs() const {
    return m_quietMs >= m_limits.bodyWaitMs ? 0 : m_limits.bodyWaitMs - m_quietMs;
}

bool CQevHTTPRequest::HasPendingSend() const {
    return m_phase == Phase::Answered && m_sendOffset < static_cast<size_t>(m_store->sendBuffer.GetLength());
}

bool CQevHTTPRequest::IsInquiryRunning() const { return m_bInquiryStarted && !m_bInquiryEnded; }

bool CQevHTTPRequest::IsInquiryDone() const { return m_bInquiryStarted && m_bInquiryEnded; }

void CQevHTTPRequest::StopInquiry() {
    if (m_inquiryThread) m_inquiryThread->RequestStop();
    if (m_bInquiryStarted && !m_bInquiryEnded) {
        if (m_link) m_link->WakeInquiries(m_inquiry.responseId);
    }
}

void CQevHTTPRequest::JoinInquiry() {
    if (m_inquiryThread && m_bInquiryEnded) m_inquiryThread->JoinThread();
}

// Reads everything the source holds now. Returns the bytes read, -1 on a read failure.
int CQevHTTPRequest::ReadAvailable(bool& peerClosed) {
    peerClosed = false;
    char chunk[16384];
    int total = 0;
    // Once the request is taken, further bytes are dropped, a bounded amount per call so a
    // flooding peer cannot hold the server thread.
    const bool dropping = m_phase == Phase::Answered || m_phase == Phase::Inquiry || m_phase == Phase::Done;
    int dropBudget = 64 * 1024;
    // A large body is read in parts, so that the other connections are served between them;
    // what is left stays readable and poll reports it again at once.
    int readBudget = 1024 * 1024;
    while (true) {
        size_t n = 0;
        IByteSource::ReadStatus status;
        if (m_phase == Phase::Body) {
            // The body goes straight into the request's body text, in the room made for it.
            XStringA& body = m_store->request.m_body;
            const size_t have = static_cast<size_t>(body.GetLength());
            if (have >= m_contentLength) return total;  // what follows is read once it is taken
            const size_t size = std::min(m_contentLength - have, static_cast<size_t>(readBudget));
            char* room = body.AppendRoom(static_cast<int>(size));
            if (room == nullptr) return -1;
            status = m_source->Read(room, size, n);
            if (status == IByteSource::ReadStatus::Data) {
                total += static_cast<int>(n);
                body.AppendWritten(static_cast<int>(n));
                m_lastBytesMs = MonotonicMs();
                m_quietMs = 0;
                if (static_cast<size_t>(body.GetLength()) >= m_contentLength) return total;
                readBudget -= static_cast<int>(n);
                if (readBudget <= 0) return total;
                continue;
            }
        } else {
            status = m_source->Read(chunk, sizeof(chunk), n);
        }
        if (status == IByteSource::ReadStatus::Data) {
            total += static_cast<int>(n);
            if (dropping) {
                dropBudget -= static_cast<int>(n);
                if (dropBudget <= 0) break;
                continue;
            }
            m_store->recvBuffer.append(chunk, n);
            explicit_bzero(chunk, n);
            m_lastBytesMs = MonotonicMs();
            m_quietMs = 0;
            if (m_phase == Phase::Reading) {
                // Parse as soon as the header block is complete, so the limit on the header
                // block and the body's own length take over from here.
                // Only the new bytes (and the three before them) can complete the block, so a
                // header that trickles in byte by byte is not scanned again and again.
                size_t from = m_store->recvBuffer.size() > n + 3 ? m_store->recvBuffer.size() - n - 3 : 0;
                m_headerEnd = FindHeaderEnd(m_store->recvBuffer, from);
                if (m_headerEnd != 0 || m_store->recvBuffer.size() > m_limits.maxHeaderBytes) return total;
            }
            readBudget -= static_cast<int>(n);
            if (readBudget <= 0) return total;
            continue;
        }
        if (status == IByteSource::ReadStatus::PeerClosed) {
            peerClosed = true;
            m_bPeerClosed = true;
            return total;
        }
        if (status == IByteSource::ReadStatus::WouldBlock) return total;
        return -1;
    }
    return total;
}

int CQevHTTPRequest::ReceiveData() {
    while (true) {
        bool peerClosed = false;
        int n = ReadAvailable(peerClosed);
        if (n < 0) return -1;

        switch (m_phase) {
            case Phase::Reading: {
                const size_t end = m_headerEnd;
                if (end == 0 || end > m_limits.maxHeaderBytes) {
                    if (end > m_limits.maxHeaderBytes ||
                        m_store->recvBuffer.size() > m_limits.maxHeaderBytes) {
                        TRACE_ERR("header block over %d bytes", static_cast<int>(m_limits.maxHeaderBytes));
                        return RefuseRequest();
                    }
                    // A peer that closes before its header block is complete gets no answer.
                    return peerClosed ? -1 : 0;
                }
                m_headerLength = end;
                if (!ParseHttp()) return RefuseRequest();
                if (m_store->recvBuffer.size() >= m_headerLength + m_contentLength || peerClosed) {
                    return TakeRequest();
                }
                // A client that asks first (curl does for bodies over 1 MB) sends its body only
                // once told to go on.
                if (m_store->recvBuffer.size() == m_headerLength &&
                    EqualsNoCase(m_store->request.GetHeader("Expect").GetString(), "100-continue")) {
                    AnswerContinue();
                }
                StartBody();
                // More bytes may already wait behind the ones read: go round once more.
                continue;
            }
            case Phase::Body:
                if (static_cast<size_t>(m_store->request.m_body.GetLength()) >= m_contentLength) {
                    TRACE_APP(1, "complete read body data.");
                    return TakeRequest();
                }
                if (peerClosed) return TakeRequest();
                return 0;
            case Phase::Answered:
            case Phase::Inquiry:
            case Phase::Done:
                // One request per connection: what follows it is dropped. A peer that goes away
                // while its inquiry waits ends that inquiry.
                return peerClosed ? -1 : 0;
        }
        return 0;
    }
}

void CQevHTTPRequest::AnswerContinue() {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    size_t sent = 0;
    // The connection's send buffer is empty at this point, so the few bytes go at once; a
    // socket that takes none (it is closing) simply never sees a body.
    for (int tries = 0; tries < 3 && sent < sizeof(kContinue) - 1; ++tries) {
        ssize_t n = ::send(m_socket, kContinue + sent, sizeof(kContinue) - 1 - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            break;
        }
    }
    TRACE_APP(1, "100 Continue sent (%d bytes)", static_cast<int>(sent));
}

// A request that cannot be taken: answered 400 at once.
int CQevHTTPRequest::RefuseRequest() {
    m_reqStatus = 4;
    m_phase = Phase::Answered;
    MakeResponseString(400, XStringA());
    return 1;
}

int CQevHTTPRequest::OnBodyWaitOver() {
    if (m_phase != Phase::Body) return 0;
    return TakeRequest();
}

// The header block is read and the body has not all come: the body text gets room for all of
// it at once (growing by doubling would copy it over and over), takes the body bytes that came
// with the header block, and the reads that follow go straight into it. The room costs only
// what is written into it: its pages are taken as the body arrives, and the text wipes only what
// it holds when it goes, so a body cut short costs what came, not what its length declared.
void CQevHTTPRequest::StartBody() {
    m_phase = Phase::Body;
    m_quietMs = 0;
    m_store->request.m_body.Grow(static_cast<int>(m_contentLength));
    MoveReceivedBody();
}

// The body bytes that came in the receive buffer behind the header block (at most the body's
// length) go to the body text; the buffer keeps the header block only.
void CQevHTTPRequest::MoveReceivedBody() {
    std::string& received = m_store->recvBuffer;
    if (received.size() <= m_headerLength) return;
    const size_t bytes = std::min(received.size() - m_headerLength, m_contentLength);
    if (bytes > 0) {
        m_store->request.m_body.AppendBytes(received.data() + m_headerLength, static_cast<int>(bytes));
    }
    explicit_bzero(received.data() + m_headerLength, received.size() - m_headerLength);
    received.resize(m_headerLength);
}

// The request is complete (or as complete as it will get): hand the body over and route it.
int CQevHTTPRequest::TakeRequest() {
    // A body that came with its header block is still in the receive buffer; a longer one is
    // in place already.
    if (m_phase != Phase::Body) MoveReceivedBody();
    const int received = m_store->request.m_body.GetLength();
    if (static_cast<size_t>(received) < m_contentLength) TRACE_APP(1, "read len : %d", received);
    explicit_bzero(m_store->recvBuffer.data(), m_store->recvBuffer.size());
    m_store->recvBuffer.clear();
    // A short request's buffer stays for the next connection; a large body's goes now.
    if (m_store->recvBuffer.capacity() > m_limits.keptBufferBytes) m_store->recvBuffer.shrink_to_fit();
    m_reqStatus = 4;

    if (StartResponse() == 0) {
        m_phase = Phase::Answered;
        return 1;
    }
    // The inquiry thread was started by the route and answers by itself.
    return 0;
}

bool CQevHTTPRequest::ParseHttp() {
    std::string_view block(m_store->recvBuffer.data(), m_headerLength);
    {
        std::string text(block);
        TraceDetail("CQevHTTPRequest::ParseHttp", __LINE__, "%s", text.c_str());
        explicit_bzero(text.data(), text.size());
    }

    size_t pos = 0;
    bool first = true;
    while (pos < block.size()) {
        size_t nl = block.find('\n', pos);
        if (nl == std::string_view::npos) nl = block.size();
        std::string line(block.substr(pos, nl - pos));
        pos = nl + 1;
        if (first) {
            first = false;
            ParseRequestLine(line);
            continue;
        }
        // The empty line, or any line that is no header, ends the headers.
        if (!ParseHeaderLine(line)) break;
    }

    XStringA lengthText = m_store->request.GetHeader("Content-Length");
    size_t length = 0;
    if (!ParseContentLength(lengthText.GetString(), m_limits.maxBodyBytes, length)) {
        TRACE_ERR("body over %d bytes", static_cast<int>(m_limits.maxBodyBytes));
        return false;
    }
    m_contentLength = length;
    TRACE_APP(1, "strContentLength:%d\n", static_cast<int>(m_contentLength));
    return true;
}

bool CQevHTTPRequest::ParseRequestLine(const std::string& line) {
    std::vector<std::string> words = SplitSkippingEmpty(line, ' ');
    // The line keeps its carriage return; it belongs to no word.
    if (!words.empty() && !words.back().empty() && words.back().back() == '\r') {
        words.back().pop_back();
        if (words.back().empty()) words.pop_back();
    }
    if (words.empty()) return false;

    const std::string& method = words[0];
    if (!(EqualsNoCase(method, "GET") || EqualsNoCase(method, "POST") || EqualsNoCase(method, "PUT") ||
          EqualsNoCase(method, "DELETE"))) {
        return false;
    }
    CRequest::Assign(m_store->request.m_method, method.c_str());

    if (words.size() > 1) {
        const std::string& target = words[1];
        size_t q = target.find('?');
        std::string url = target;
        if (q != std::string::npos) {
            url = target.substr(0, q);
            CRequest::Assign(m_store->request.m_query, target.c_str() + q + 1);
            m_store->request.m_hasQuery = 1;
        }
        const XStringA decoded = DecodeUrl(XStringA(url.c_str()));
        CRequest::Assign(m_store->request.m_url, decoded);
    }
    if (words.size() > 2) CRequest::Assign(m_store->request.m_version, words[2].c_str());
    return true;
}

bool CQevHTTPRequest::ParseHeaderLine(const std::string& line) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    std::string name = LowerAscii(TrimBlanks(std::string_view(line).substr(0, colon)));
    std::string value(TrimBlanks(std::string_view(line).substr(colon + 1)));
    m_store->request.m_headers[name] = value;
    return true;
}

XStringA CQevHTTPRequest::DecodeUrl(const XStringA& text) {
    std::string_view in(text.GetString(), static_cast<size_t>(text.GetLength()));
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 < in.size() && in[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        if (i + 2 < in.size()) {
            int hi = HexValue(in[i + 1]);
            int lo = HexValue(in[i + 2]);
            // A zero byte would cut every text made of the path, and a pair that is no hex
            // number has no value: both stay as they were written.
            if (hi >= 0 && lo >= 0 && (hi != 0 || lo != 0)) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += c;
    }
    XStringA result(out.c_str());
    return result;
}

XStringA CQevHTTPRequest::FormatHttpDate(int64_t utcSeconds) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = static_cast<time_t>(utcSeconds);
    struct tm tmUtc {};
    gmtime_r(&t, &tmUtc);
    // Spelled out by hand: strftime's %a and %b follow the user's locale.
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tmUtc.tm_wday % 7],
                  tmUtc.tm_mday, kMonths[tmUtc.tm_mon % 12], tmUtc.tm_year + 1900, tmUtc.tm_hour,
                  tmUtc.tm_min, tmUtc.tm_sec);
    return XStringA(buffer);
}

XStringA CQevHTTPRequest::GetHttpDate() { return FormatHttpDate(static_cast<int64_t>(std::time(nullptr))); }

// ---------------------------------------------------------------------------------------------
// Routing

int CQevHTTPRequest::StartResponse() {
    CRequest& req = m_store->request;
    TRACE_APP(1, "url:%s, m_pRequest->m_body.Size():%d, m_reqStatus:%d, method:%s", req.m_url.GetString(),
              req.m_body.GetLength(), m_reqStatus, req.m_method.GetString());

    std::vector<std::string> segments = SplitPath(req.m_url.GetString());
    XStringA resultText;
    int code = 404;
    if (!segments.empty() && segments[0] == "quillet") {
        // The rest of the path behind "quillet"; its empty segments mean nothing either.
        std::string rest;
        for (size_t i = 1; i < segments.size(); ++i) {
            if (i > 1) rest += '/';
            rest += segments[i];
        }
        const std::string_view method(req.m_method.GetString());
        if (EqualsNoCase(method, "GET") && req.m_body.IsEmpty()) {
            code = ExecuteGET(XStringA(rest.c_str()), resultText);
        } else if (!req.m_body.IsEmpty() && m_reqStatus == 4 && EqualsNoCase(method, "POST")) {
            code = ExecutePOST(XStringA(rest.c_str()), resultText);
        } else {
            code = 501;
        }
    }
    return MakeResponseString(code, resultText);
}

int CQevHTTPRequest::ExecuteGET(const XStringA& rest, XStringA& resultText) {
    std::vector<std::string> segments = SplitPath(rest.GetString());
    if (segments.empty()) return 200;
    if (segments[0] == "device") {
        resultText = MakeDevicePage();
        return 200;
    }
    XStringA name(segments[0].c_str());
    if (!m_link->IsListed(name)) return 404;
    if (segments.size() < 2) return 404;
    if (!AdmitInquiry()) return 404;
    if (!StartInquiry(name, XStringA(segments[1].c_str()), m_limits.inquiryTimeoutS)) return 404;
    return RESULT_WAIT_INQUIRY;
}

int CQevHTTPRequest::ExecutePOST(const XStringA& rest, XStringA& resultText) {
    TRACE_APP(1, "%s", rest.GetString());
    std::vector<std::string> segments = SplitPath(rest.GetString());
    if (segments.empty()) return 404;
    std::string name = segments[0];
    m_bCheckStatus = false;
    if (segments.size() > 1) {
        if (segments[1] == "checkStatus" || segments[1] == "checkStatus.zrk") {
            m_bCheckStatus = true;
        } else {
            return 404;
        }
    } else {
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".zrk") == 0) {
            name.resize(name.size() - 4);
        } else if (name.find('.') != std::string::npos) {
            return 404;
        }
        if (!m_link->IsListed(XStringA(name.c_str()))) return 404;
    }

    const XStringA& text = m_store->request.m_body;

    if (m_bCheckStatus) {
        rapidjson::Document doc;
        if (!JsonParse(doc, text.GetString())) {
            TRACE_ERR("Invalid JSON Data\n%s", text.GetString());
            CQevDeviceController::CreateEmptyResult(RESULT_INVALID_JSON, resultText);
            return 400;
        }
        std::string responseId = JsonGetValueText(doc, "ResponseID").GetString();
        std::erase(responseId, '"');
        if (responseId.empty()) {
            CQevDeviceController::CreateEmptyResult(RESULT_INVALID_JSON, resultText);
            return 400;
        }
        int timeout = m_limits.inquiryTimeoutS;
        if (JsonHasMember(doc, "Timeout")) {
            int value = 0;
            if (JsonGetInt(doc, "Timeout", value)) timeout = value;
        }
        if (!AdmitInquiry()) return 404;
        if (!StartInquiry(XStringA(name.c_str()), XStringA(responseId.c_str()), timeout)) return 404;
        return RESULT_WAIT_INQUIRY;
    }

    // The body is read in place: nothing looks at it after this.
    int code = m_link->AddPrintRequest(std::move(m_store->request.m_body), XStringA(name.c_str()), resultText);
    return code == RESULT_INVALID_JSON ? 400 : 200;
}

bool CQevHTTPRequest::AdmitInquiry() {
    if (!m_admitInquiry || m_admitInquiry()) return true;
    // Answered as an inquiry whose time ran out: the caller may simply ask again.
    TRACE_ERR("too many inquiries waiting; answered at once");
    return false;
}

XStringA CQevHTTPRequest::MakeDevicePage() {
    XStringA table = m_link->MakeDeviceTable();
    XStringA page;
    page.Format("<html><h1>%s %s</h1>\n<p>\n%s\n</html>\n", "QN4", "Quillet", table);
    return page;
}

// ---------------------------------------------------------------------------------------------
// Answers

int CQevHTTPRequest::MakeResponseString(int code, const XStringA& resultText) {
    switch (code) {
        case 200:
            MakeStatusHeaders(200);
            AppendSend("\r\n");
            AppendSend(resultText);
            return 0;
        case 400:
            TRACE_ERR("bad request");
            MakeStatusHeaders(400);
            AppendSend("\r\n");
            return 0;
        case 404:
            TRACE_ERR("not found request url:%s", m_store->request.m_url.GetString());
            MakeStatusHeaders(404);
            AppendSend("\r\n");
            return 0;
        case 501:
            TRACE_ERR("not impl");
            MakeStatusHeaders(501);
            AppendSend("\r\n");
            return 0;
        case RESULT_WAIT_INQUIRY:
            TRACE_APP(1, "RESULT_WAIT_INQUIRY");
            return 1;
        default:
            MakeStatusHeaders(code);
            AppendSend("\r\n");
            return 0;
    }
}

void CQevHTTPRequest::MakeStatusHeaders(int status) {
    const char* statusText = LoadString(status);
    m_store->request.m_status = status;
    AppendSend(XStringA("HTTP/1.1 ") + statusText + "\r\n");
    AppendSend("Access-Control-Allow-Origin: *\r\n");
    const char* server = LoadString(57353);
    if (server[0] != '\0') AddHeader("Server", XStringA(server));
    AddHeader("Date", GetHttpDate());
}

void CQevHTTPRequest::AddHeader(const char* name, const XStringA& value) {
    XStringA line;
    line.Format("%s: %s\r\n", name, value);
    AppendSend(line);
}

void CQevHTTPRequest::AppendSend(const XStringA& text) {
    if (text.GetLength() > 0)
        m_store->sendBuffer.Append(text.GetString(), static_cast<unsigned>(text.GetLength()));
}

int CQevHTTPRequest::SendData(bool close) {
    TRACE_APP(2, "+");
    if (m_store->sendBuffer.GetLength() == 0 ||
        m_sendOffset >= static_cast<size_t>(m_store->sendBuffer.GetLength())) {
        return 0;
    }
    int result = 0;
    // Only the inquiry thread sends with close set; it has the socket to itself and may wait
    // (bounded) for room. The server thread never waits here: it comes back when poll says the
    // socket is writable.
    const bool mayWait = close && m_inquiryThread;
    int waits = 0;
    while (m_sendOffset < static_cast<size_t>(m_store->sendBuffer.GetLength())) {
        const char* data = m_store->sendBuffer.GetData() + m_sendOffset;
        size_t left = static_cast<size_t>(m_store->sendBuffer.GetLength()) - m_sendOffset;
        ssize_t n = ::send(m_socket, data, left, MSG_NOSIGNAL);
        if (n > 0) {
            m_sendOffset += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && mayWait && waits < 50 &&
            !IsInquiryStopped()) {
            ++waits;
            m_inquiryThread->WaitFd(m_socket, POLLOUT, 100);
            continue;
        }
        int err = errno;
        if (!(err == EAGAIN || err == EWOULDBLOCK)) TRACE_ERR("%d", err);
        errno = err;
        result = -1;
        break;
    }
    if (close) ::shutdown(m_socket, SHUT_RDWR);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Inquiries

bool CQevHTTPRequest::StartInquiry(const XStringA& name, const XStringA& responseId, int timeoutSeconds) {
    m_inquiry.name = name;
    m_inquiry.responseId = responseId;
    m_inquiry.timeoutSeconds = timeoutSeconds;
    m_bInquiryEnded = false;
    m_bInquiryStarted = true;
    m_phase = Phase::Inquiry;
    if (!m_inquiryThread) {
        // The server is woken once the thread counts as ended, so that its join does not wait
        // for the end mark.
        m_inquiryThread = std::make_unique<CZRKFunctionThread>([this] { InquiryThreadLoop(); },
                                                               [this] { InquiryThreadEnded(); });
    }
    if (m_inquiryThread->StartThread()) return true;
    // No thread to answer later: answered at once, as an inquiry the server cannot take.
    m_bInquiryStarted = false;
    m_phase = Phase::Reading;
    return false;
}

void CQevHTTPRequest::InquiryThreadLoop() {
    const int64_t start = MonotonicMs();
    const int timeoutSeconds =
        std::clamp(m_inquiry.timeoutSeconds, 0, CQevDeviceController::MAX_INQUIRY_SECONDS);
    const int64_t deadline = start + static_cast<int64_t>(timeoutSeconds) * 1000;

    auto stopped = [this]() { return IsInquiryStopped(); };
    XStringA resultText;
    bool answered = false;
    while (!stopped()) {
        int64_t left = deadline - MonotonicMs();
        int code = m_link->InquiryResult(m_inquiry.name, m_inquiry.responseId, resultText,
                                         left > 0 ? static_cast<int>(left / 1000) : 0, stopped);
        if (IsFinalResult(code)) {
            MakeStatusHeaders(200);
            AppendSend("\r\n");
            AppendSend(resultText);
            SendData(true);
            answered = true;
            break;
        }
        if (MonotonicMs() >= deadline) break;
        // Less than a second is left (or the controller answered early): look again shortly.
        m_inquiryThread->SleepUnlessStopped(10);
    }
    if (!answered) {
        MakeStatusHeaders(404);
        AppendSend("\r\n");
        SendData(true);
    }
    TRACE_APP(1, "***************** End ***********");
}

void CQevHTTPRequest::InquiryThreadEnded() {
    m_bInquiryEnded = true;
    if (m_wakeServer) m_wakeServer();
}
