#pragma once
// CQevHTTPRequest serves one TCP connection of CWebServer: it reads one HTTP request, parses it
// into a CRequest, routes it, and builds the whole answer in its send buffer. An inquiry (a GET
// of /quillet/<name>/<ResponseID>, or a POST to /quillet/<name>/checkStatus) is answered later by
// an inquiry thread of its own, which sends the answer and shuts the socket down; the server
// thread alone closes the socket.
//
// Wire format of every answer: the status line, "Access-Control-Allow-Origin: *",
// "Server: Quillet-HttpSvr/1.0", "Date: <RFC 1123, English, GMT>", an empty line, and for 200 the
// result text. No Content-Length: the answer ends when the connection closes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ByteSource.h"
#include "HttpLimits.h"
#include "XString.h"
#include "ZRKQueue.h"
#include "ZRKThread.h"

class IHttpServiceLink;

// One parsed request.

class CRequest {
public:
    CRequest();
    ~CRequest();

    CRequest(const CRequest&) = delete;
    CRequest& operator=(const CRequest&) = delete;

    // The header's value, the name matched without regard to case; empty when absent.
    XStringA GetHeader(const XStringA& name) const;

    // Back to a new request's state; the texts are wiped and keep their room.
    void Clear();
    // The room the texts hold, together.
    size_t HeldBytes() const;
    // Sets a text in its own room where it fits (an assignment always allocates anew); the
    // first form takes the text up to its first zero byte, as assigning it would.
    static void Assign(XStringA& to, const char* text);
    static void Assign(XStringA& to, const XStringA& from);

    XStringA m_clientAddress;  // set by the server
    XStringA m_method;         // "GET", "POST", "PUT", "DELETE" as spelled; empty otherwise
    XStringA m_url;            // path without the query, percent-decoded
    XStringA m_version;
    std::map<std::string, std::string> m_headers;  // lower-cased name -> trimmed value
    XStringA m_body;  // as received (zero bytes included)
    int m_hasQuery = 0;
    XStringA m_query;  // behind the first "?", not decoded
    int m_status = 0;  // HTTP status of the answer
};

// The buffers and the request model of one connection. The server hands those of a finished
// connection, cleared and wiped, to a new one, so short requests allocate none of them again.
struct HttpConnectionStorage {
    HttpConnectionStorage() = default;
    ~HttpConnectionStorage();  // what it holds is wiped
    HttpConnectionStorage(const HttpConnectionStorage&) = delete;
    HttpConnectionStorage& operator=(const HttpConnectionStorage&) = delete;

    // Wipes and empties all three; their room stays.
    void Clear();
    // The room the largest of the three holds.
    size_t HeldBytes() const;

    // The raw request so far: the header block and what came with it. A body that has not all
    // come with its header block goes on in request.m_body, where it is received.
    std::string recvBuffer;
    CZRKQueue sendBuffer{64};
    CRequest request;
};

class CQevHTTPRequest {
public:
    // socket: the connection (not owned: the server closes it); the request is read from it and
    // the answer sent on it. link: the printer list and the request controller as this handler
    // sees them. limits: the header, body, body-wait and inquiry bounds. wakeServer: called by
    // the inquiry thread once it has answered or ended, so the server releases the connection.
    // storage: an earlier connection's, cleared (see ReleaseStorage); null makes a new one.
    CQevHTTPRequest(int socket, std::shared_ptr<IHttpServiceLink> link, const HttpLimits& limits = {},
                    std::function<void()> wakeServer = {},
                    std::unique_ptr<HttpConnectionStorage> storage = {});
    // The same, reading the request from source (not owned, it outlives the handler) in place of
    // the socket; the answer still goes to the socket (-1: nowhere, see GetAnswer).
    CQevHTTPRequest(IByteSource& source, int socket, std::shared_ptr<IHttpServiceLink> link,
                    const HttpLimits& limits = {}, std::function<void()> wakeServer = {},
                    std::unique_ptr<HttpConnectionStorage> storage = {});
    // Stops and joins a running inquiry thread (the server only deletes a handler whose inquiry
    // has ended), wipes and frees the buffers.
    ~CQevHTTPRequest();

    CQevHTTPRequest(const CQevHTTPRequest&) = delete;
    CQevHTTPRequest& operator=(const CQevHTTPRequest&) = delete;

    // Server thread, when the socket is readable: reads what is there.
    //  1  the answer is in the send buffer
    //  0  nothing to send now (more bytes awaited, an inquiry answers later, or the request was
    //     already taken and the extra bytes are dropped)
    // -1  the connection is to be closed without an answer (read failure, or the peer closed
    //     before sending a complete header block, or after its request was taken)
    int ReceiveData();

    // Server thread, when the body wait has passed without new bytes: takes the body that came.
    // Same results as ReceiveData.
    int OnBodyWaitOver();

    // The body wait counts only time in which the server was polling this socket and it
    // delivered nothing, never time the server thread spent elsewhere: the server adds each such
    // stretch here. New bytes start the count again.
    void AddQuietMs(int64_t ms);
    bool IsBodyStalled() const;
    int64_t BodyWaitLeftMs() const;  // valid while IsWaitingForBody()

    // Sends what is left of the send buffer. 0 all sent (or nothing to send), -1 a send failed
    // (errno tells why; EAGAIN: try again when writable). With close set, and a non-empty buffer,
    // the socket is shut down afterwards whatever the outcome (never closed here).
    int SendData(bool close);

    // State the server's poll loop reads.
    bool HasRequest() const { return m_reqStatus == 4; }
    bool IsWaitingForBody() const;
    bool HasPendingSend() const;
    // Steady clock of the last bytes received (of the accept while none came).
    int64_t LastBytesMs() const { return m_lastBytesMs; }
    // The Content-Length of the request once its header block has been read, else 0.
    size_t BodyLength() const { return m_contentLength; }
    bool IsInquiryRunning() const;  // started and not yet ended
    bool IsInquiryDone() const;     // started and ended (answered or stopped)
    bool PeerClosed() const { return m_bPeerClosed; }
    // Makes a waiting inquiry end soon (it then answers 404); never blocks.
    void StopInquiry();
    // Joins an inquiry thread that has ended; no-op otherwise.
    void JoinInquiry();

    // Null once the storage has been handed back.
    CRequest* GetRequest() const { return m_store ? &m_store->request : nullptr; }
    // The answer as built so far, what SendData sends.
    std::string_view GetAnswer() const {
        if (!m_store) return {};
        return {m_store->sendBuffer.GetData(), static_cast<size_t>(m_store->sendBuffer.GetLength())};
    }

    // Hands the buffers and the request model over, wiped and emptied, for another connection;
    // the handler is done then, only its end may follow. Null when one of them has grown past
    // HttpLimits::keptBufferBytes (they are freed here, the handler is done all the same), or
    // when an inquiry thread has not been joined (the handler keeps them).
    std::unique_ptr<HttpConnectionStorage> ReleaseStorage();

    // Asked on the server thread before an inquiry starts; false answers it at once as an
    // inquiry that timed out (the server's bound on waiting inquiries is reached).
    void SetInquiryAdmission(std::function<bool()> admit) { m_admitInquiry = std::move(admit); }

    // Percent-decoding of a path: "%%" gives "%", "%" and two hex digits give that byte; any
    // other "%" stays as it is.
    static XStringA DecodeUrl(const XStringA& text);
    // The Date header's value for a UTC time (seconds since the epoch), e.g.
    // "Mon, 14 Dec 2026 10:26:52 GMT", English whatever the locale.
    static XStringA FormatHttpDate(int64_t utcSeconds);
    static XStringA GetHttpDate();

private:
    enum class Phase { Reading, Body, Answered, Inquiry, Done };

    bool ParseHttp();
    bool ParseRequestLine(const std::string& line);
    bool ParseHeaderLine(const std::string& line);
    void StartBody();
    void MoveReceivedBody();
    int TakeRequest();
    int StartResponse();
    int ExecuteGET(const XStringA& rest, XStringA& resultText);
    int ExecutePOST(const XStringA& rest, XStringA& resultText);
    int MakeResponseString(int code, const XStringA& resultText);
    int RefuseRequest();
    void MakeStatusHeaders(int status);
    void AddHeader(const char* name, const XStringA& value);
    void AppendSend(const XStringA& text);
    XStringA MakeDevicePage();
    bool AdmitInquiry();
    bool StartInquiry(const XStringA& name, const XStringA& responseId, int timeoutSeconds);
    void InquiryThreadLoop();
    void InquiryThreadEnded();  // on the inquiry thread, once the thread base marked its end
    bool IsInquiryStopped() const { return m_inquiryThread && m_inquiryThread->IsStopRequested(); }
    int ReadAvailable(bool& peerClosed);
    void AnswerContinue();

    std::unique_ptr<HttpConnectionStorage> m_store;  // the request so far, the model, the answer
    int m_socket = -1;
    CSocketByteSource m_socketSource;
    IByteSource* m_source;  // m_socketSource, or the one given
    HttpLimits m_limits;
    std::shared_ptr<IHttpServiceLink> m_link;
    std::function<bool()> m_admitInquiry;
    size_t m_sendOffset = 0;  // bytes of the send buffer already sent
    int m_reqStatus = 0;
    bool m_bCheckStatus = false;
    // Made when the inquiry starts (only an inquiry needs the thread and its wake-up eventfd),
    // kept until the handler goes. Its stop request is StopInquiry's; its waits (the answer's
    // room in the socket, the pause between two looks at the result) heed it. The wait for the
    // result itself is the request controller's, which StopInquiry wakes.
    std::unique_ptr<CZRKFunctionThread> m_inquiryThread;

    // The one inquiry of this connection (one request per connection).
    struct Inquiry {
        XStringA name;
        XStringA responseId;
        int timeoutSeconds = 0;
    };
    Inquiry m_inquiry;

    Phase m_phase = Phase::Reading;
    size_t m_headerEnd = 0;     // where the header block ends once it is complete, else 0
    size_t m_headerLength = 0;  // bytes of the request line and headers, the blank line included
    size_t m_contentLength = 0;
    int64_t m_lastBytesMs = 0;
    int64_t m_quietMs = 0;  // polled without bytes since the last ones came
    bool m_bPeerClosed = false;
    std::function<void()> m_wakeServer;

    // Set by the route that starts an inquiry, and by the inquiry thread once it has answered
    // and the thread base has marked its end, before it wakes the server: the server then joins
    // it at once.
    std::atomic<bool> m_bInquiryStarted{false};
    std::atomic<bool> m_bInquiryEnded{false};
};
