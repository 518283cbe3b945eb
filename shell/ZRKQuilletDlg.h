#pragma once
// CZRKQuilletDlg: Quillet's main window and the owner of the running service. Its start-up
// creates the service root, loads the settings and the printer list, creates the printer
// controllers, refuses to run when another program listens on the configured port, starts the
// HTTP server and puts its icon into the notification area. The window lists the printers and
// offers adding, editing, removing and test-printing one, and the service settings; it hides
// behind the notification-area icon, whose menu shows it again or ends the program.

#include <QDialog>
#include <QEventLoop>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QRect>
#include <QString>

#include "TrayIcon.h"

class CPrefsStatic;
class CUIThread;
class QLabel;
class QPushButton;
class QTableWidget;

constexpr int IDD_QUILLET_DIALOG = 102;
constexpr int IDC_BTN_PRINTER_SETTING = 1000;
constexpr int IDC_BTN_TEST_PRINT = 1001;
constexpr int IDC_PRINTER_LIST = 1003;
constexpr int IDC_BTN_ADD_PRINTER = 1004;
constexpr int IDC_BTN_REMOVE_PRINTER = 1005;
constexpr int IDC_BTN_QUILLET_SETTING = 1006;
constexpr int IDC_MAIN_CAPTION = 1027;
constexpr int IDC_NOTICE = 1028;

class CZRKQuilletDlg : public QDialog {
    Q_OBJECT
public:
    CZRKQuilletDlg();
    ~CZRKQuilletDlg() override;

    // Start-up, then the dialog's own loop until EndDialog; the end result (Rejected for Exit
    // and for the port refusal at start).
    int DoModal();
    // The start-up; false when the program must end (the dialog has then ended itself).
    bool OnInitDialog();
    void EndDialog(int result);
    bool IsEnded() const { return m_bEnded; }
    int GetResult() const { return m_nResult; }

    // --- commands ---
    void OnBnClickedAddPrinter();               // 1004
    void OnBnClickedPrinterSetting();           // 1000
    void OnBnClickedTestPrint();                // 1001
    void OnBnClickedRemovePrinter();            // 1005
    void OnBnClickedSetting();                  // 1006
    void OnShowHide();                          // 1 (Close, Enter) and 1125 (menu); without a
                                                // notification area: minimise to the taskbar
    void OnExit();                              // 1126 (menu "Exit")
    void OnTrayNotify(CTrayIcon::Mouse mouse);  // 1127
    void OnTrayCommand(int command);

    // SIGTERM / SIGINT: ends the program as "Exit" does, once no handler of this window is in
    // the middle of a modal run (open message boxes and dialogs are closed first).
    void RequestExit();

    // Refills the printer list from the service's printer list.
    void FillList();
    // The column widths: every printer-type text whole, no sideways scrolling.
    void FitColumns();
    // The selected row (-1 for none); updates the buttons.
    int GetSelectedRow();
    void UpdateButtons();
    // Selects row alone (none for -1), as the list's keys and the handlers do.
    void SelectRow(int row);
    // The logical name in row's third column.
    QString LogicalNameAt(int row) const;

    // The window's big and small icon and the notification-area icon, and the background
    // picture (438 x 392), drawn in code.
    static QIcon MakeAppIcon();
    static QPixmap MakeBackgroundPicture();

    // --- state ---
    bool m_bKeepHidden = false;
    bool m_bHidden = false;
    int m_nSelectedRow = -1;
    CTrayIcon m_TrayIcon;
    QRect m_rcPicture;

    // --- controls ---
    CPrefsStatic* m_wndCaption = nullptr;    // 1027
    QTableWidget* m_listPrinters = nullptr;  // 1003
    QPushButton* m_btnAddPrinter = nullptr;
    QPushButton* m_btnRemovePrinter = nullptr;
    QPushButton* m_btnPrinterSetting = nullptr;
    QPushButton* m_btnTestPrint = nullptr;
    QPushButton* m_btnQuilletSetting = nullptr;
    QPushButton* m_btnClose = nullptr;
    QPushButton* m_btnCancel = nullptr;  // hidden and disabled
    QLabel* m_lblNotice = nullptr;       // 1028

    void setVisible(bool visible) override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void reject() override;

private:
    // Counts the handlers that run a modal dialog or box, so that a signal's exit waits for
    // them to unwind.
    class ModalScope;
    void ShutDownService();
    void ShowNormally();
    void HideToTray();
    void MinimizeToTaskbar();
    void OnListKey(int key);

    QIcon m_hIcon;
    QPixmap m_bmBackground;
    QFont m_listFont;
    QEventLoop m_loop;
    bool m_bEnded = false;
    bool m_bInStartUp = false;
    int m_nResult = QDialog::Rejected;
    int m_nModalDepth = 0;
    bool m_bExitPending = false;
};
