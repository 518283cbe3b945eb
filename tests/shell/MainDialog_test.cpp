// The main window: start order, the refused listening port, visibility, keys and buttons.

#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTableWidget>
#include <QTimer>

#include <functional>

#include "ListenerOwner.h"
#include "NetHelper.h"
#include "PrefsStatic.h"
#include "ShellTestSupport.h"
#include "TestNet.h"
#include "ZRKQuilletDlg.h"

using namespace shelltest;

namespace {

const char* kTwoPrinters =
    "\r\n[Kitchen]\r\nPrinterType=2\r\nPhysical=QR-210\r\nPortType=2\r\nPortName=10.0.0.5\r\nBaudRate="
    "9100\r\n"
    "\r\n[Bar]\r\nPrinterType=2\r\nPhysical=\r\nPortType=32\r\nPortName=COM3:19200:8:2:0:2\r\n";

class MainDialogTest : public ShellFixture {
protected:
    // A port nobody listens on, written into quillet.ini with the two printers.
    int StartIni(int showWindow = 1) {
        const int port = testnet::FreeLoopbackPort();
        WriteIni(ServiceSection(port, showWindow) + kTwoPrinters);
        return port;
    }

    static std::vector<QStringList> Rows(const CZRKQuilletDlg& dlg) {
        std::vector<QStringList> rows;
        for (int r = 0; r < dlg.m_listPrinters->rowCount(); ++r) {
            QStringList cells;
            for (int c = 0; c < 3; ++c) cells << dlg.m_listPrinters->item(r, c)->text();
            rows.push_back(cells);
        }
        return rows;
    }
};

TEST_F(MainDialogTest, StartsTheServiceListsThePrintersAndStopsItOnExit) {
    const int port = StartIni();
    CZRKQuilletDlg dlg;
    ASSERT_TRUE(dlg.OnInitDialog());

    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Quillet (Version 1.0.0)"));
    EXPECT_EQ(dlg.m_wndCaption->GetText(), dlg.windowTitle());
    EXPECT_EQ(dlg.m_lblNotice->text(), QStringLiteral("QN4"));
    EXPECT_EQ(dlg.m_listPrinters->horizontalHeaderItem(0)->text(), QStringLiteral("Category"));
    EXPECT_EQ(dlg.m_listPrinters->horizontalHeaderItem(1)->text(), QStringLiteral("Printer Name"));
    EXPECT_EQ(dlg.m_listPrinters->horizontalHeaderItem(2)->text(), QStringLiteral("Logical Name"));

    // Rows come from the records: an empty device name leaves its cell empty.
    auto rows = Rows(dlg);
    ASSERT_EQ(rows.size(), 2u);
    std::sort(rows.begin(), rows.end(),
              [](const QStringList& a, const QStringList& b) { return a[2] < b[2]; });
    EXPECT_EQ(rows[0], (QStringList{"POSPrinter", "", "Bar"}));
    EXPECT_EQ(rows[1], (QStringList{"POSPrinter", "QR-210", "Kitchen"}));

    ASSERT_TRUE(CQuilletService::HasInstance());
    testnet::HttpReply reply = testnet::HttpGet(port, "/quillet/nothing");
    EXPECT_FALSE(reply.raw.empty()) << "the server answers on the configured port";
    EXPECT_TRUE(m_boxes.empty());

    dlg.OnExit();
    EXPECT_TRUE(dlg.IsEnded());
    EXPECT_EQ(dlg.GetResult(), int(QDialog::Rejected));
    EXPECT_FALSE(CQuilletService::HasInstance());
    EXPECT_FALSE(CListenerOwner::IsListenPortUsed(port));
}

TEST_F(MainDialogTest, RefusesAPortAnotherProgramListensOnAndEndsWithNothingListening) {
    int port = 0;
    const int listener = ListenOn(port);
    ASSERT_GE(listener, 0);
    WriteIni(ServiceSection(port) + kTwoPrinters);

    CZRKQuilletDlg dlg;
    EXPECT_FALSE(dlg.OnInitDialog());

    ASSERT_EQ(m_boxes.size(), 1u);
    const QString self = ToQ(CWinHelper::GetProcessName(getpid()));
    EXPECT_EQ(m_boxes[0].text,
              QStringLiteral("Another application(%1) is already using the listening port.\n\n"
                             "Quillet will exit.")
                  .arg(self));
    EXPECT_EQ(m_boxes[0].title, ShellAppName());
    // The printer list was loaded and shown before the port was checked.
    EXPECT_EQ(dlg.m_listPrinters->rowCount(), 2);
    // The service was shut down in order, and Quillet never listened.
    EXPECT_TRUE(dlg.IsEnded());
    EXPECT_FALSE(CQuilletService::HasInstance());
    ::close(listener);
    EXPECT_FALSE(CListenerOwner::IsListenPortUsed(port));
}

TEST_F(MainDialogTest, APortTakenAfterTheCheckGetsTheSameRefusal) {
    int port = 0;
    const int listener = ListenOn(port);
    ASSERT_GE(listener, 0);
    WriteIni(ServiceSection(port));
    // The owner lookup sees no listener (an empty proc tree), so only the bind finds the port
    // taken, as when another program takes it between the check and the start.
    CListenerOwner::SetProcRootForTest(ToQ(m_folder.c_str()).toUtf8().constData());
    CZRKQuilletDlg dlg;
    const bool started = dlg.OnInitDialog();
    CListenerOwner::SetProcRootForTest("/proc");
    EXPECT_FALSE(started);
    EXPECT_EQ(BoxTexts(),
              QStringList{QStringLiteral("Another application() is already using the listening port.\n\n"
                                         "Quillet will exit.")});
    EXPECT_TRUE(dlg.IsEnded());
    EXPECT_FALSE(CQuilletService::HasInstance());
    ::close(listener);
    EXPECT_FALSE(CListenerOwner::IsListenPortUsed(port));
}

TEST_F(MainDialogTest, VisibilityAtStartFollowsShowWindowAndTheNotificationArea) {
    struct Case {
        int showWindow;
        int trayAvailable;
        bool visible;
        const char* firstMenuItem;
    } cases[] = {
        {1, 1, true, "Hide Window"},
        {0, 1, false, "Show Window"},
        // No notification area: the window would be unreachable, so it shows after all.
        {0, 0, true, "Hide Window"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ShowWindow=" << c.showWindow << " tray=" << c.trayAvailable);
        CTrayIcon::SetAvailabilityForTest(c.trayAvailable);
        StartIni(c.showWindow);
        CZRKQuilletDlg dlg;
        bool visible = !c.visible;
        QStringList menu;
        QTimer::singleShot(0, &dlg, [&] {
            visible = dlg.isVisible();
            menu = dlg.m_TrayIcon.MenuTexts();
            // A show request while the window is to stay hidden is dropped.
            dlg.show();
            if (!c.visible) {
                EXPECT_FALSE(dlg.isVisible());
            }
            dlg.OnExit();
        });
        dlg.DoModal();
        EXPECT_EQ(visible, c.visible);
        EXPECT_EQ(menu, (QStringList{c.firstMenuItem, "Exit"}));
        EXPECT_FALSE(CQuilletService::HasInstance());
    }
}

TEST_F(MainDialogTest, HiddenStartComesBackByDoubleClickAndTheMenuFollows) {
    StartIni(0);
    CZRKQuilletDlg dlg;
    ASSERT_TRUE(dlg.OnInitDialog());
    EXPECT_FALSE(dlg.isVisible());
    dlg.OnTrayNotify(CTrayIcon::Mouse::LeftDoubleClick);
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(dlg.m_TrayIcon.MenuTexts().front(), QStringLiteral("Hide Window"));

    // Alt+F4 hides; the menu then offers to show it again.
    dlg.close();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_TRUE(dlg.m_bHidden);
    EXPECT_EQ(dlg.m_TrayIcon.MenuTexts().front(), QStringLiteral("Show Window"));
    EXPECT_FALSE(dlg.IsEnded());

    dlg.OnTrayCommand(ID_TRAY_SHOW_HIDE);
    EXPECT_TRUE(dlg.isVisible());
    dlg.OnTrayCommand(ID_TRAY_EXIT);
    EXPECT_TRUE(dlg.IsEnded());
    EXPECT_FALSE(CQuilletService::HasInstance());
}

// Without a notification area a hidden window could never come back: "Close", Enter and
// minimising leave it minimised on the taskbar with the service running, and the window's own
// close control ends the program as "Exit" does. Offscreen, as here, the system has none.
TEST_F(MainDialogTest, WithoutANotificationAreaTheWindowStaysOnTheTaskbarAndClosingEnds) {
    CTrayIcon::SetAvailabilityForTest(-1);
    ASSERT_FALSE(CTrayIcon::IsAvailable()) << "this platform offers a notification area";
    const int port = StartIni();
    CZRKQuilletDlg dlg;
    ASSERT_TRUE(dlg.OnInitDialog());
    dlg.show();
    EXPECT_FALSE(dlg.m_TrayIcon.m_bAdded);

    const struct {
        const char* how;
        std::function<void()> act;
    } minimisers[] = {
        {"Close", [&] { dlg.m_btnClose->click(); }},
        {"Enter",
         [&] {
             QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
             QApplication::sendEvent(&dlg, &enter);
         }},
        {"minimise", [&] { dlg.setWindowState(dlg.windowState() | Qt::WindowMinimized); }},
        {"Close twice",
         [&] {
             dlg.m_btnClose->click();
             dlg.m_btnClose->click();
         }},
    };
    for (const auto& m : minimisers) {
        SCOPED_TRACE(m.how);
        dlg.showNormal();
        ASSERT_FALSE(dlg.isMinimized());
        m.act();
        QApplication::processEvents();
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_TRUE(dlg.isMinimized());
        EXPECT_FALSE(dlg.m_bHidden);
        EXPECT_FALSE(dlg.IsEnded());
        EXPECT_TRUE(CQuilletService::HasInstance());
        EXPECT_TRUE(CListenerOwner::IsListenPortUsed(port));
    }

    dlg.showNormal();
    dlg.close();  // Alt+F4, the title bar's close button
    EXPECT_TRUE(dlg.IsEnded());
    EXPECT_EQ(dlg.GetResult(), QDialog::Rejected);
    EXPECT_FALSE(CQuilletService::HasInstance());
    EXPECT_FALSE(CListenerOwner::IsListenPortUsed(port));
}

TEST_F(MainDialogTest, EscapeDoesNothingAndEnterHides) {
    StartIni();
    CZRKQuilletDlg dlg;
    ASSERT_TRUE(dlg.OnInitDialog());
    dlg.show();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&dlg, &escape);
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_FALSE(dlg.IsEnded());

    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(&dlg, &enter);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_TRUE(dlg.m_bHidden);
    EXPECT_FALSE(dlg.IsEnded());
    dlg.OnExit();
}

TEST_F(MainDialogTest, ButtonsNeedASelectionAndTheArrowKeysMoveIt) {
    StartIni();
    CZRKQuilletDlg dlg;
    ASSERT_TRUE(dlg.OnInitDialog());
    auto enabled = [&] {
        return std::vector<bool>{dlg.m_btnPrinterSetting->isEnabled(), dlg.m_btnTestPrint->isEnabled(),
                                 dlg.m_btnRemovePrinter->isEnabled(), dlg.m_btnAddPrinter->isEnabled()};
    };
    EXPECT_EQ(dlg.m_nSelectedRow, -1);
    EXPECT_EQ(enabled(), (std::vector<bool>{false, false, false, true}));

    auto press = [&](int key) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(dlg.m_listPrinters, &event);
    };
    press(Qt::Key_Up);  // nothing selected: row 0
    EXPECT_EQ(dlg.m_nSelectedRow, 0);
    EXPECT_EQ(enabled(), (std::vector<bool>{true, true, true, true}));
    press(Qt::Key_Down);
    EXPECT_EQ(dlg.m_nSelectedRow, 1);
    press(Qt::Key_Down);  // already the last row
    EXPECT_EQ(dlg.m_nSelectedRow, 1);
    press(Qt::Key_Up);
    press(Qt::Key_Up);
    EXPECT_EQ(dlg.m_nSelectedRow, 0);

    // Without a selection every row command answers with the same message.
    dlg.SelectRow(-1);
    dlg.GetSelectedRow();
    dlg.OnBnClickedPrinterSetting();
    dlg.OnBnClickedTestPrint();
    dlg.OnBnClickedRemovePrinter();
    EXPECT_EQ(BoxTexts(), QStringList(3, QStringLiteral("Select a printer in list")));
    dlg.OnExit();
}

TEST_F(MainDialogTest, FailedTestPrintNamesTheCause) {
    // No printer answers here (no Kassix library in the folder): a listed receipt printer
    // cannot be connected; a printer without a type cannot be printed on at all.
    struct Case {
        const char* printerType;
        const char* message;
    } cases[] = {
        {"2", "Cannot connect to printer."},
        {"0", "Unknown printer type."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printerType);
        m_boxes.clear();
        WriteIni(ServiceSection(testnet::FreeLoopbackPort()) + "\r\n[Kitchen]\r\nPrinterType=" +
                 c.printerType + "\r\nPhysical=QR-210\r\nPortType=2\r\nPortName=127.0.0.1\r\nBaudRate=1\r\n");
        CZRKQuilletDlg dlg;
        ASSERT_TRUE(dlg.OnInitDialog());
        dlg.SelectRow(0);
        dlg.OnBnClickedTestPrint();
        EXPECT_EQ(BoxTexts(), QStringList{QString::fromUtf8(c.message)});
        // The row is selected again afterwards.
        EXPECT_EQ(dlg.m_nSelectedRow, 0);
        dlg.OnExit();
    }
}

TEST_F(MainDialogTest, MinimisingHidesBehindTheIconAndTheMenuFollows) {
    StartIni();
    CZRKQuilletDlg dlg;
    ASSERT_TRUE(dlg.OnInitDialog());
    dlg.show();
    dlg.setWindowState(Qt::WindowMinimized);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_TRUE(dlg.m_bHidden);
    EXPECT_EQ(dlg.m_TrayIcon.MenuTexts().front(), QStringLiteral("Show Window"));
    EXPECT_FALSE(dlg.IsEnded());
    dlg.OnTrayCommand(ID_TRAY_SHOW_HIDE);
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_FALSE(dlg.windowState() & Qt::WindowMinimized);
    dlg.OnExit();
}

TEST_F(MainDialogTest, EveryCellTextShowsWholeWithoutSidewaysScrolling) {
    // One printer of each type, and enough of them for a vertical scroll bar.
    std::string sections;
    const char* physical[] = {"TL-400", "QR-380", "QR-210", "V-dock"};
    for (int i = 0; i < 8; ++i) {
        sections += "\r\n[Printer" + std::to_string(i + 1) + "]\r\nPrinterType=" + std::to_string(i % 4 + 1) +
                    "\r\nPhysical=" + physical[i % 4] + "\r\nPortType=32\r\nPortName=COM1\r\n";
    }
    WriteIni(ServiceSection(testnet::FreeLoopbackPort()) + sections);
    CZRKQuilletDlg dlg;
    ASSERT_TRUE(dlg.OnInitDialog());
    dlg.show();
    QApplication::processEvents();
    QTableWidget* list = dlg.m_listPrinters;
    ASSERT_EQ(list->rowCount(), 8);
    EXPECT_TRUE(list->verticalScrollBar()->isVisible());
    EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);

    // The item views elide a text that does not fit between the cell's text margins.
    const int textMargin = list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1;
    const QFontMetrics metrics(list->font());
    for (int row = 0; row < list->rowCount(); ++row) {
        for (int column = 0; column < 3; ++column) {
            const QString text = list->item(row, column)->text();
            const int room = list->visualItemRect(list->item(row, column)).width() - 2 * textMargin;
            EXPECT_EQ(metrics.elidedText(text, Qt::ElideRight, room).toStdString(), text.toStdString())
                << row << "," << column;
        }
    }
    dlg.OnExit();
}

// The notice line sits in the window's bottom right corner, its text pushed to the right edge.
// Its ink must stop short of the label's edges: the label's right edge is the window's, and a
// glyph that reaches the last column there shows as cut off.
TEST_F(MainDialogTest, NoticeTextLiesWhollyInsideTheWindow) {
    StartIni();
    CZRKQuilletDlg dlg;
    auto check = [&](const QString& expected) {
        SCOPED_TRACE(expected.toStdString());
        QLabel* notice = dlg.m_lblNotice;
        ASSERT_EQ(notice->text(), expected);
        EXPECT_TRUE(dlg.rect().contains(notice->geometry()));
        EXPECT_LE(QFontMetrics(notice->font()).horizontalAdvance(notice->text()), notice->contentsRect().width());

        QImage ink(notice->size(), QImage::Format_ARGB32_Premultiplied);
        ink.fill(Qt::transparent);
        notice->render(&ink, QPoint(), QRegion(), QWidget::DrawChildren);  // the text alone
        int left = ink.width(), right = -1, top = ink.height(), bottom = -1;
        for (int y = 0; y < ink.height(); ++y) {
            for (int x = 0; x < ink.width(); ++x) {
                if (qAlpha(ink.pixel(x, y)) == 0) continue;
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
        ASSERT_GE(right, 0) << "no text drawn";
        EXPECT_GT(left, 0);
        EXPECT_LT(right, ink.width() - 1) << "the last letter reaches the window's edge";
        EXPECT_GT(top, 0);
        EXPECT_LT(bottom, ink.height() - 1);
    };
    check(QStringLiteral("Quillet print service"));  // until the version block is read
    ASSERT_TRUE(dlg.OnInitDialog());
    dlg.show();
    QApplication::processEvents();
    check(QStringLiteral("QN4"));
    dlg.OnExit();
}

TEST_F(MainDialogTest, SignalExitWaitsForTheOpenDialogAndThenShutsDown) {
    StartIni();
    CZRKQuilletDlg dlg;
    ASSERT_TRUE(dlg.OnInitDialog());
    bool serviceDuringDialog = false;
    modal = [&](QDialog*) {
        dlg.RequestExit();
        // The handler that opened the dialog still runs: nothing it uses is gone yet.
        serviceDuringDialog = CQuilletService::HasInstance() && !dlg.IsEnded();
        return int(QDialog::Rejected);
    };
    dlg.OnBnClickedSetting();
    EXPECT_TRUE(serviceDuringDialog);
    EXPECT_TRUE(dlg.IsEnded());
    EXPECT_FALSE(CQuilletService::HasInstance());
}

}  // namespace
