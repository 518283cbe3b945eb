// The service's message window: hand-over from any thread, last message wins, Ok hides.

#include <QLabel>
#include <QPushButton>

#include <atomic>
#include <thread>

#include "MessageDlg.h"
#include "PrefsStatic.h"
#include "ShellTestSupport.h"
#include "UIThread.h"

using namespace shelltest;

namespace {

// Adds nothing to ShellFixture; each test makes its own CUIThread, and its window appears only
// once the GUI thread gets to process events.
class MessageWindowTest : public ShellFixture {};

TEST_F(MessageWindowTest, OfMessagesBeforeTheWindowIsUpOnlyTheLastIsShown) {
    CUIThread thread;
    // Both messages arrive before any event processing, so they are folded together: the window
    // comes up once, showing the second text.
    thread.ShowMessage("Kitchen", "first");
    thread.ShowMessage("Bar", "second");
    EXPECT_EQ(thread.GetDialog(), nullptr) << "the window is made on the GUI thread's turn";
    ASSERT_TRUE(ProcessUntil([&] { return thread.IsWindowUp(); }));
    ASSERT_NE(thread.GetDialog(), nullptr);
    EXPECT_EQ(thread.GetDialog()->GetMessageText(), QStringLiteral("second"));
    // A count of 1 shows that both messages went over in a single hand-over to the GUI thread.
    EXPECT_EQ(thread.GetDeliveryCount(), 1);
    EXPECT_TRUE(thread.GetDialog()->isVisible());
    // The caption strip adds the message's title after "Quillet - " while the window title itself
    // stays plain.
    EXPECT_EQ(thread.GetDialog()->GetCaptionStripText(), QStringLiteral("Quillet - Bar"));
    EXPECT_EQ(thread.GetDialog()->windowTitle(), QStringLiteral("Quillet"));
}

TEST_F(MessageWindowTest, OkHidesAndTheNextMessageShowsTheWindowWithOnlyItsText) {
    CUIThread thread;
    // An empty title leaves the caption strip at just "Quillet", as checked after the second
    // message.
    thread.ShowMessage("", "A long message that runs over\nseveral lines of the window");
    ASSERT_TRUE(ProcessUntil([&] { return thread.IsWindowUp(); }));
    CMessageDlg* window = thread.GetDialog();
    window->GetOkButton()->click();
    EXPECT_FALSE(window->isVisible());

    thread.ShowMessage("", "short");
    // The same window is shown again after Ok, so only event processing is needed here, not a new
    // dialog.
    ASSERT_TRUE(ProcessUntil([&] { return window->isVisible(); }));
    EXPECT_EQ(window->GetMessageText(), QStringLiteral("short"));
    EXPECT_EQ(window->GetCaptionStripText(), QStringLiteral("Quillet"));
    EXPECT_EQ(thread.GetDialog(), window) << "one window for the whole run";
}

TEST_F(MessageWindowTest, ManyThreadsAtOnceLeaveOneConsistentMessageAndTheLastWins) {
    CUIThread thread;
    constexpr int kThreads = 8;
    constexpr int kMessages = 400;
    // Every sender spins on this flag, so their 8 × 400 calls overlap instead of running one after
    // another.
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int m = 0; m < kMessages; ++m) {
                XStringA title, message;
                title.Format("T%d-%d", t, m);
                message.Format("M%d-%d", t, m);
                thread.ShowMessage(title, message);
            }
        });
    }
    go = true;
    // The GUI thread takes messages while the senders run.
    ProcessUntil([] { return false; }, 200);
    for (auto& s : senders) s.join();
    // Sent from yet another thread after all senders have joined, this must be the message left on
    // screen.
    std::thread([&] { thread.ShowMessage("final title", "final message"); }).join();

    ASSERT_TRUE(ProcessUntil([&] {
        return thread.GetDialog() && thread.GetDialog()->GetMessageText() == QStringLiteral("final message");
    }));
    EXPECT_EQ(thread.GetDialog()->GetCaptionStripText(), QStringLiteral("Quillet - final title"));
    // Coalesced: far fewer hand-overs than messages, and nothing left behind.
    EXPECT_LT(thread.GetDeliveryCount(), kThreads * kMessages);
    const int delivered = thread.GetDeliveryCount();
    // More event processing must leave the count unchanged, which proves no hand-over was still
    // queued.
    ProcessUntil([] { return false; }, 100);
    EXPECT_EQ(thread.GetDeliveryCount(), delivered);
}

TEST_F(MessageWindowTest, AfterStopMessagesAreNotShown) {
    CUIThread thread;
    thread.ShowMessage("", "before");
    ASSERT_TRUE(ProcessUntil([&] { return thread.IsWindowUp(); }));
    // Stop hides the window, and later messages are dropped, so the text stays "before".
    thread.Stop();
    EXPECT_TRUE(thread.IsEnded());
    EXPECT_FALSE(thread.GetDialog()->isVisible());
    thread.ShowMessage("", "after");
    ProcessUntil([] { return false; }, 100);
    EXPECT_FALSE(thread.GetDialog()->isVisible());
    EXPECT_EQ(thread.GetDialog()->GetMessageText(), QStringLiteral("before"));
}

TEST_F(MessageWindowTest, TheServiceShowsItsMessagesThroughTheWindowAndStopsItAtExit) {
    CQuilletService* service = CQuilletService::GetInstance();
    // With this factory the service sends its messages into a CUIThread window, found below by
    // scanning the top-level widgets for a visible CMessageDlg.
    service->SetMessageSinkFactory(CUIThread::Factory());
    std::thread([&] { service->ShowMessage("Kitchen", "Cannot connect to printer"); }).join();
    CMessageDlg* window = nullptr;
    ASSERT_TRUE(ProcessUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* m = qobject_cast<CMessageDlg*>(w); m && m->isVisible()) window = m;
        return window != nullptr;
    }));
    EXPECT_EQ(window->GetMessageText(), QStringLiteral("Cannot connect to printer"));
    // Deleting the service must also destroy its message window, so no CMessageDlg remains among
    // the top-level widgets.
    CQuilletService::DeleteInstance();
    for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_EQ(qobject_cast<CMessageDlg*>(w), nullptr);
}

TEST(MessageText, IsPlainText) {
    App();
    CMessageDlg window;
    window.OnInitDialog();
    // The markup in both the title and the message must be shown literally; the label is looked up
    // by its object name.
    window.SetMessage("<b>x</b>", "<i>printer</i> & <a href='x'>y</a>");
    auto* label = window.findChild<QLabel*>("1031");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text(), QStringLiteral("<i>printer</i> & <a href='x'>y</a>"));
}

}  // namespace
