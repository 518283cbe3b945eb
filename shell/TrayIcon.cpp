/*
 * Wraps one QSystemTrayIcon that exists only between Add and Remove, turns its activation reasons
 * into the Mouse values the notify handler expects, and builds the two-item menu whose choice is
 * reported as a command id. Availability goes through an atomic override that tests can set. The
 * menu texts are read from m_bHidden each time ShowMenu runs.
 */
#include "TrayIcon.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>

#include <atomic>

#include "ShellHooks.h"
#include "StringTable.h"

namespace {
std::atomic<int> g_nAvailability{-1};
}

CTrayIcon::CTrayIcon() = default;

CTrayIcon::~CTrayIcon() = default;

bool CTrayIcon::IsAvailable() {
    const int forced = g_nAvailability.load();
    // Any value of 0 or more overrides the system; 0 is the only forced "no".
    if (forced >= 0) return forced != 0;
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void CTrayIcon::SetAvailabilityForTest(int available) { g_nAvailability.store(available); }

bool CTrayIcon::Add(QWidget* window, const QIcon& icon) {
    // A second Add returns false and keeps the existing icon; Remove clears the flag.
    if (m_bAdded) return false;
    if (!IsAvailable()) return false;
    m_pIcon = std::make_unique<QSystemTrayIcon>(icon);
    m_pIcon->setToolTip(ToQ(ShellString(IDS_TRAY_TIP)));
    QObject::connect(m_pIcon.get(), &QSystemTrayIcon::activated, this,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         // Without a notify handler, activations are dropped.
                         if (!m_notify) return;
                         switch (reason) {
                             case QSystemTrayIcon::DoubleClick:
                                 m_notify(Mouse::LeftDoubleClick);
                                 break;
                             case QSystemTrayIcon::Context:
                                 m_notify(Mouse::RightButtonDown);
                                 break;
                             // A single click, a middle click and any other reason all report
                             // Other.
                             default:
                                 m_notify(Mouse::Other);
                                 break;
                         }
                     });
    (void)window;
    m_pIcon->show();
    m_bAdded = true;
    return true;
}

bool CTrayIcon::Remove(QWidget* window) {
    (void)window;
    // False when no icon exists, so a second Remove does nothing.
    if (!m_pIcon) return false;
    m_pIcon->hide();
    m_pIcon.reset();
    m_bAdded = false;
    return true;
}

QStringList CTrayIcon::MenuTexts() const {
    // m_bHidden true gives "Show Window" first, false gives "Hide Window"; ShowMenu reads texts[0]
    // and texts[1], so this list must keep two entries in this order.
    return {ToQ(ShellString(m_bHidden ? IDS_MENU_SHOW_WINDOW : IDS_MENU_HIDE_WINDOW)),
            ToQ(ShellString(IDS_MENU_EXIT))};
}

void CTrayIcon::ShowMenu(QWidget* window, const QPoint& point) {
    const QStringList texts = MenuTexts();
    QMenu menu(window);
    QAction* showHide = menu.addAction(texts[0]);
    QAction* exitAction = menu.addAction(texts[1]);
    if (window) {
        window->activateWindow();
        window->raise();
    }
    // exec runs a nested loop until an item is chosen or the menu is dismissed; dismissal returns
    // nullptr and sends no command.
    QAction* chosen = menu.exec(point);
    if (!m_command || !chosen) return;
    if (chosen == showHide)
        m_command(ID_TRAY_SHOW_HIDE);
    else if (chosen == exitAction)
        m_command(ID_TRAY_EXIT);
}
