/*
 * Talks IPP to a CUPS server through libcups. The constructor settles the host and port once, from
 * the given server string or, when that is empty, from libcups's defaults. Each later request runs
 * on a throwaway thread with a connection of its own: one IPP operation is sent, its status is
 * mapped to a CupsResult, and the connection is closed. No connection or libcups state is kept
 * between calls. ListQueues walks a CUPS-Get-Printers reply into CupsQueue records. PauseQueue and
 * ResumeQueue share SetPaused, which addresses the queue by a localhost printer URI.
 */
#include "CupsIppClient.h"

#include <cups/cups.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace {

// libcups keeps its settings (server, password prompt, last error) per thread. Running each
// request on a short thread of its own keeps ours apart from whatever the host program set
// up for its own use of libcups on the calling thread.
template <class Work>
void RunOnOwnThread(Work&& work) {
    std::thread worker(std::forward<Work>(work));
    worker.join();
}

// Answering null to every password prompt lets a request that needs authentication end with an
// error instead of waiting for input.
const char* NoPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

// Returning 0 tells libcups to stop waiting once kReplyTimeoutSeconds pass without a reply.
int GiveUpWaiting(http_t*, void*) { return 0; }

CupsResult ResultOf(ipp_status_t status, http_t* http) {
    // Statuses up to IPP_STATUS_OK_EVENTS_COMPLETE form the successful range, so every success
    // variant counts as Ok.
    if (status <= IPP_STATUS_OK_EVENTS_COMPLETE) return CupsResult::Ok;
    switch (status) {
        case IPP_STATUS_ERROR_FORBIDDEN:
        case IPP_STATUS_ERROR_NOT_AUTHENTICATED:
        case IPP_STATUS_ERROR_NOT_AUTHORIZED:
        case IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED:
        case IPP_STATUS_ERROR_CUPS_UPGRADE_REQUIRED:
            return CupsResult::Refused;
        case IPP_STATUS_ERROR_NOT_FOUND:
            return CupsResult::NotFound;
        case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE:
            return CupsResult::Unreachable;
        default:
            // A reply cut off or never sent comes back as an internal error with the
            // connection's own error set.
            if (http != nullptr && httpError(http) != 0) return CupsResult::Unreachable;
            return CupsResult::Failed;
    }
}

// Connects with the time-outs and the silent password answer; null when nothing answers.
http_t* Connect(const std::string& host, int port) {
    cupsSetPasswordCB2(NoPassword, nullptr);
    // A null result means nothing answered within kConnectTimeoutMs; the encryption follows
    // libcups's current setting.
    http_t* http = httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                CCupsIppClient::kConnectTimeoutMs, nullptr);
    if (http != nullptr) httpSetTimeout(http, CCupsIppClient::kReplyTimeoutSeconds, GiveUpWaiting, nullptr);
    return http;
}

// printerUri: the request's target (null for a request to the server itself), which IPP
// wants right after the charset and language.
ipp_t* NewRequest(ipp_op_t operation, const char* printerUri) {
    ipp_t* request = ippNewRequest(operation);
    if (printerUri != nullptr)
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    return request;
}

}  // namespace

CCupsIppClient::CCupsIppClient(const std::string& server) {
    if (!server.empty()) {
        m_host = server;
        m_port = 631;
        // A colon splits off the port only when the string is not a socket path and no ']' follows
        // it. For example, "print:8631" gives host "print" and port 8631, while "[::1]" keeps port
        // 631 because ']' follows its last colon.
        size_t colon = server.rfind(':');
        if (server[0] != '/' && colon != std::string::npos && server.find(']', colon) == std::string::npos) {
            m_host = server.substr(0, colon);
            m_port = atoi(server.c_str() + colon + 1);
        }
    } else {
        RunOnOwnThread([this] {
            m_host = cupsServer();
            m_port = ippPort();
        });
    }
    m_server = m_host;
    // The server name is, for example, "print:8631"; a socket path such as "/run/cups/cups.sock"
    // stays without a port.
    if (!m_host.empty() && m_host[0] != '/') m_server += ":" + std::to_string(m_port);
}

CupsResult CCupsIppClient::ListQueues(std::vector<CupsQueue>& queues) {
    queues.clear();
    // Stays Unreachable when Connect gives null.
    CupsResult result = CupsResult::Unreachable;
    RunOnOwnThread([&] {
        http_t* http = Connect(m_host, m_port);
        if (http == nullptr) return;
        // Asking only for these three attributes keeps the reply to what CupsQueue holds.
        static const char* const kAttributes[] = {"printer-name", "device-uri", "printer-state"};
        ipp_t* request = NewRequest(IPP_OP_CUPS_GET_PRINTERS, nullptr);
        ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                      static_cast<int>(sizeof(kAttributes) / sizeof(kAttributes[0])), nullptr, kAttributes);
        ipp_t* response = cupsDoRequest(http, request, "/");
        result = ResultOf(cupsLastError(), http);
        // A server without queues answers "not found".
        if (result == CupsResult::NotFound) result = CupsResult::Ok;
        CupsQueue queue;
        bool inPrinter = false;
        // A printer's attributes arrive as one run in the printer group, and any other group tag
        // ends that run. A record is pushed only if it saw a printer-name, so nameless printers
        // are dropped.
        auto flush = [&] {
            if (inPrinter && !queue.name.empty()) queues.push_back(queue);
            queue = CupsQueue();
            inPrinter = false;
        };
        for (ipp_attribute_t* attr = ippFirstAttribute(response); attr != nullptr;
             attr = ippNextAttribute(response)) {
            if (ippGetGroupTag(attr) != IPP_TAG_PRINTER) {
                flush();
                continue;
            }
            inPrinter = true;
            const char* name = ippGetName(attr);
            if (name == nullptr) continue;
            if (strcmp(name, "printer-name") == 0 && ippGetValueTag(attr) == IPP_TAG_NAME) {
                const char* text = ippGetString(attr, 0, nullptr);
                queue.name = text ? text : "";
            } else if (strcmp(name, "device-uri") == 0 && ippGetValueTag(attr) == IPP_TAG_URI) {
                const char* text = ippGetString(attr, 0, nullptr);
                queue.deviceUri = text ? text : "";
            } else if (strcmp(name, "printer-state") == 0 && ippGetValueTag(attr) == IPP_TAG_ENUM) {
                // Only the stopped state counts as paused; idle and processing give false.
                queue.paused = ippGetInteger(attr, 0) == IPP_PSTATE_STOPPED;
            }
        }
        // The reply can end without a separator, so the last printer is flushed here.
        flush();
        ippDelete(response);
        httpClose(http);
    });
    // A failed request never leaves a partial list behind.
    if (result != CupsResult::Ok) queues.clear();
    return result;
}

CupsResult CCupsIppClient::PauseQueue(const std::string& name) { return SetPaused(name, true); }

CupsResult CCupsIppClient::ResumeQueue(const std::string& name) { return SetPaused(name, false); }

CupsResult CCupsIppClient::SetPaused(const std::string& name, bool paused) {
    CupsResult result = CupsResult::Unreachable;
    RunOnOwnThread([&] {
        char uri[HTTP_MAX_URI];
        if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0,
                             "/printers/%s", name.c_str()) < HTTP_URI_STATUS_OK) {
            result = CupsResult::NotFound;
            return;
        }
        http_t* http = Connect(m_host, m_port);
        if (http == nullptr) return;
        ipp_t* request = NewRequest(paused ? IPP_OP_PAUSE_PRINTER : IPP_OP_RESUME_PRINTER, uri);
        // Only the status is needed, so the reply is freed at once and the status is read from
        // cupsLastError on this same thread.
        ippDelete(cupsDoRequest(http, request, "/admin/"));
        result = ResultOf(cupsLastError(), http);
        httpClose(http);
    });
    return result;
}
