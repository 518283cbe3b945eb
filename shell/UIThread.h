#pragma once
// CUIThread: the print service's message sink. Any thread may hand it a message; the message
// window (CMessageDlg) lives on the GUI thread, as every widget must, and is created there on
// the first message.
//
// ShowMessage keeps the latest pending title and message under a lock and hands them over with
// a queued call into the GUI thread; a message that arrives while an earlier one still waits
// for the GUI thread replaces it, so the last message wins. After Stop, messages are kept but
// never shown.

#include <QString>

#include <memory>
#include <mutex>

#include "MessageSink.h"

class CMessageDlg;

class CUIThread : public CMessageSink {
public:
    // Any thread; needs a running QCoreApplication, whose thread is the GUI thread.
    CUIThread();
    // GUI thread (the service root deletes it at exit).
    ~CUIThread() override;

    CUIThread(const CUIThread&) = delete;
    CUIThread& operator=(const CUIThread&) = delete;

    // Any thread; returns at once.
    void ShowMessage(const XStringA& title, const XStringA& message) override;
    // Hides the window and ends delivery for good. GUI thread, or queued there from another.
    void Stop() override;

    // GUI thread: creates and shows the window with the pending message; true.
    bool InitInstance();

    // GUI thread.
    CMessageDlg* GetDialog() const { return m_pMessageDlg.get(); }
    bool IsWindowUp() const;
    bool IsEnded() const;
    // How many times a pending message has been handed to the window.
    int GetDeliveryCount() const;

    // The factory the service root calls on its first message.
    static MessageSinkFactory Factory();

private:
    struct Shared;
    static void Deliver(const std::shared_ptr<Shared>& shared);
    void ShowPending();

    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<CMessageDlg> m_pMessageDlg;
};
