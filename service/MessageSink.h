#pragma once
// How the print service puts a message in front of the user.
//
// The service never owns a window: the application shell hands the service root a factory for
// its message thread (CUIThread), which implements CMessageSink. Until the shell does so, and in
// tests, the messages go to the trace log (CTraceMessageSink) or to a recorder of the test's own.

#include <functional>
#include <memory>

#include "XString.h"

class CMessageSink {
public:
    virtual ~CMessageSink() = default;

    // Called from any thread (the request thread, the user-interface thread); hands the texts on
    // and returns at once, never waiting for the user.
    virtual void ShowMessage(const XStringA& title, const XStringA& message) = 0;

    // Ends the sink for good: hides its window, ends its thread and returns once that thread has
    // ended (bounded). ShowMessage is not called any more afterwards.
    virtual void Stop() = 0;
};

// The stand-in used while no shell is attached: each message becomes a trace line.
class CTraceMessageSink : public CMessageSink {
public:
    void ShowMessage(const XStringA& title, const XStringA& message) override;
    void Stop() override {}
};

// Makes the message sink on the service's first message (the shell's message thread).
using MessageSinkFactory = std::function<std::unique_ptr<CMessageSink>()>;

// A plain message box on the caller's thread ("Cannot start Web server").
using MessageBoxHandler = std::function<void(const XStringA& text)>;
