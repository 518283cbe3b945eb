#pragma once
// CTrayIcon: the main dialog's icon in the notification area, with its menu ("Show Window" or
// "Hide Window", and "Exit"). Its double-click and right-click arrive at the main dialog as the
// notification callback; the chosen menu item arrives as a command.

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QStringList>

#include <functional>
#include <memory>

class QSystemTrayIcon;
class QWidget;

// Command ids of the menu and the callback message.
constexpr int ID_TRAY_SHOW_HIDE = 1125;
constexpr int ID_TRAY_EXIT = 1126;
constexpr int WM_TRAY_NOTIFY = 1127;

class CTrayIcon : public QObject {
    Q_OBJECT
public:
    // What the notification area reports to the window.
    enum class Mouse { LeftDoubleClick, RightButtonDown, Other };

    // Receives the callback (mouse) and the chosen menu command.
    using NotifyHandler = std::function<void(Mouse mouse)>;
    using CommandHandler = std::function<void(int command)>;

    CTrayIcon();
    ~CTrayIcon() override;

    // Adds the icon (id 0, tip "QN4 Quillet"); false when already added or when the system has
    // no notification area.
    bool Add(QWidget* window, const QIcon& icon);
    bool Remove(QWidget* window);
    // Pops the menu up at point; the chosen item goes to the command handler.
    void ShowMenu(QWidget* window, const QPoint& point);

    // The menu's item texts in order, as ShowMenu builds them now.
    QStringList MenuTexts() const;

    void SetNotifyHandler(NotifyHandler handler) { m_notify = std::move(handler); }
    void SetCommandHandler(CommandHandler handler) { m_command = std::move(handler); }

    // Whether the system offers a notification area; tests can pretend either way.
    static bool IsAvailable();
    static void SetAvailabilityForTest(int available);  // 1 yes, 0 no, -1 ask the system

    bool m_bAdded = false;
    bool m_bHidden = false;  // the dialog's hidden flag: chooses the first menu item's text

private:
    std::unique_ptr<QSystemTrayIcon> m_pIcon;
    NotifyHandler m_notify;
    CommandHandler m_command;
};
