#pragma once
// The bounds of the HTTP front in one place: how many connections the server holds, how long it
// waits for them, and how much one request may carry. The server takes them before it starts
// and hands them on to every connection's handler; the defaults are the service's own.

#include <cstddef>

struct HttpLimits {
    // Registered sockets, the listener included, so at most 63 connections read or are answered
    // at once. Fixed at build time: it sizes the server's slot table.
    static constexpr int MAX_SOCKETS = 64;

    // Connections whose request is complete and that wait for an inquiry's answer (they hold no
    // slot); past this a new inquiry is answered at once as one that timed out (404).
    int maxWaitingInquiries = 1024;
    // All slots taken: a connection that has not completed its request and has sent nothing for
    // this long (counted from the accept when it sent nothing) gives its slot to a newcomer.
    int evictAfterSilentMs = 1000;
    // A connection without a complete header block by then is closed; so is one that has not
    // taken its answer within this long of the first send that found no room.
    int idleTimeoutMs = 10000;
    // accept() found no descriptor left: the listener rests this long before it is polled again.
    int listenerRestMs = 100;
    // A caller from an unknown address makes the server read the local addresses again, at
    // most this often.
    int localAddressRereadMs = 1000;
    // The request line and headers, the blank line included; a larger block is answered 400.
    size_t maxHeaderBytes = 64 * 1024;
    // The largest Content-Length taken; a larger one is answered 400.
    size_t maxBodyBytes = 64 * 1024 * 1024;
    // How long a body that trails its headers may pause (only time the server spent polling the
    // connection counts) before the handler takes what came.
    int bodyWaitMs = 300;
    // How long an inquiry waits for a final result when it names no time of its own.
    int inquiryTimeoutS = 30;
    // Finished connections' buffers and request models the server keeps, cleared, for new ones.
    int keptStorages = 32;
    // A buffer (receive, answer, or the request model's texts together) that has grown past this
    // is freed with its connection rather than kept, so a large body's memory still goes back.
    size_t keptBufferBytes = 16 * 1024;
};
