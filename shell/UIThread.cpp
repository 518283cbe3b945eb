/*
 * Delivers messages from any thread to a message window owned by the GUI thread. State both sides
 * touch lives in a Shared block held by shared_ptr and guarded by its mutex; the queued lambda
 * keeps only a weak_ptr, so a delivery that arrives after the CUIThread is gone does nothing.
 * ShowMessage stores the latest text and queues at most one delivery; Deliver creates the window
 * through InitInstance on the first one and calls ShowPending afterwards. The ended flag, set by
 * Stop or the destructor, shuts off later deliveries.
 */
#include "UIThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include "MessageDlg.h"
#include "ShellHooks.h"
#include "TraceManager.h"

struct CUIThread::Shared {
    std::mutex lock;
    CUIThread* owner = nullptr;  // cleared by the destructor (GUI thread)
    QString pendingTitle;
    QString pendingMessage;
    bool hasPending = false;
    // While this is true, a new ShowMessage only overwrites the pending text: three messages
    // before the GUI thread runs give one delivery, showing the third, and deliveries goes up by
    // one.
    bool deliveryQueued = false;  // a queued call is on its way to the GUI thread
    bool windowUp = false;
    bool ended = false;
    int deliveries = 0;
};

CUIThread::CUIThread() : m_shared(std::make_shared<Shared>()) { m_shared->owner = this; }

CUIThread::~CUIThread() {
    {
        std::lock_guard<std::mutex> guard(m_shared->lock);
        m_shared->owner = nullptr;
        m_shared->ended = true;
    }
    m_pMessageDlg.reset();
}

MessageSinkFactory CUIThread::Factory() {
    return [] { return std::unique_ptr<CMessageSink>(new CUIThread()); };
}

void CUIThread::ShowMessage(const XStringA& title, const XStringA& message) {
    std::shared_ptr<Shared> shared = m_shared;
    std::lock_guard<std::mutex> guard(shared->lock);
    shared->pendingTitle = ToQ(title);
    shared->pendingMessage = ToQ(message);
    shared->hasPending = true;
    // The text is stored even after Stop, but no delivery is queued for it.
    if (shared->ended || shared->deliveryQueued) return;
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object the message stays pending until a later ShowMessage manages to
    // queue a delivery.
    if (!app) return;
    shared->deliveryQueued = true;
    std::weak_ptr<Shared> weak = shared;
    QMetaObject::invokeMethod(
        app,
        [weak] {
            if (std::shared_ptr<Shared> s = weak.lock()) Deliver(s);
        },
        Qt::QueuedConnection);
}

// GUI thread. The owner cannot go away while this runs: it is deleted on this thread too.
void CUIThread::Deliver(const std::shared_ptr<Shared>& shared) {
    CUIThread* owner = nullptr;
    bool windowUp = false;
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        // Cleared first, so a ShowMessage that arrives from here on queues a new delivery rather
        // than relying on this one.
        shared->deliveryQueued = false;
        if (shared->ended || !shared->owner) return;
        owner = shared->owner;
        windowUp = shared->windowUp;
    }
    // The lock is released before calling the owner, because InitInstance and ShowPending lock the
    // same non-recursive mutex themselves.
    if (!windowUp) {
        owner->InitInstance();
    } else {
        owner->ShowPending();
    }
}

bool CUIThread::InitInstance() {
    if (!m_pMessageDlg) {
        m_pMessageDlg = std::make_unique<CMessageDlg>();
        m_pMessageDlg->OnInitDialog();
        m_pMessageDlg->show();
    }
    ShowPending();
    std::lock_guard<std::mutex> guard(m_shared->lock);
    // From now on Deliver calls ShowPending instead of InitInstance; Stop clears this flag.
    m_shared->windowUp = true;
    return true;
}

void CUIThread::ShowPending() {
    QString title;
    QString message;
    {
        std::lock_guard<std::mutex> guard(m_shared->lock);
        if (!m_shared->hasPending || m_shared->ended) return;
        // The text is moved out under the lock and shown outside it, so updating the widget never
        // holds the lock against ShowMessage callers.
        title = std::move(m_shared->pendingTitle);
        message = std::move(m_shared->pendingMessage);
        // The explicit clear leaves both fields empty whatever state the move left behind.
        m_shared->pendingTitle.clear();
        m_shared->pendingMessage.clear();
        m_shared->hasPending = false;
        ++m_shared->deliveries;
    }
    if (m_pMessageDlg) m_pMessageDlg->SetMessage(title, message);
}

void CUIThread::Stop() {
    {
        std::lock_guard<std::mutex> guard(m_shared->lock);
        // A second Stop returns here, so the window is hidden only once.
        if (m_shared->ended) return;
        m_shared->ended = true;
        m_shared->windowUp = false;
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
        // Widgets belong to the GUI thread; from elsewhere only ask it to hide the window.
        if (m_pMessageDlg) {
            // hide is invoked by name as a QWidget slot and runs later on the GUI thread; the
            // window is only hidden, and the dialog is freed by the destructor.
            QMetaObject::invokeMethod(m_pMessageDlg.get(), "hide", Qt::QueuedConnection);
        }
        return;
    }
    if (m_pMessageDlg) m_pMessageDlg->hide();
}

bool CUIThread::IsWindowUp() const {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    return m_shared->windowUp;
}

bool CUIThread::IsEnded() const {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    return m_shared->ended;
}

int CUIThread::GetDeliveryCount() const {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    return m_shared->deliveries;
}
