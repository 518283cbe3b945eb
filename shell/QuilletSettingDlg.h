#pragma once
// CQuilletSettingDlg: the modal dialog of the service settings that have a control: the main
// window at start, the listening port, the duplicate check and the log switch. It refuses a new
// port that another program listens on and saves through the service settings; the main window
// restarts the server and re-applies the log switch after it returns Accepted.

#include <QDialog>
#include <QString>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QGroupBox;

constexpr int IDD_QUILLET_SETTING = 132;
constexpr int IDC_SET_LISTEN_PORT = 1018;
constexpr int IDC_SET_SHOW_WINDOW = 1032;
constexpr int IDC_SET_CHECK_DUP = 1033;
constexpr int IDC_SET_LOG = 1034;

class CQuilletSettingDlg : public QDialog {
    Q_OBJECT
public:
    explicit CQuilletSettingDlg(QWidget* parent = nullptr);
    ~CQuilletSettingDlg() override;

    // OnInitDialog, then the modal run (through the shell's modal hook).
    int DoModal();

    bool OnInitDialog();
    void OnBnClickedOk();

    // The data exchange: true takes the controls into the fields and checks them (a failure
    // shows its message and gives false); false puts the fields into the controls.
    bool UpdateData(bool saveAndValidate);

    // The listening port's check of the data exchange: the number of an integer text, false
    // with the message id of the failure (not an integer, or outside 1 to 65535).
    static bool ParsePort(const QString& text, int& port, int& messageId);
    // The leading decimal value of a text as atoi reads it (0 without digits).
    static int LeadingNumber(const QString& text);

    int m_nListenPort = 18080;
    bool m_bShowWindow = true;
    bool m_bCheckDup = true;
    bool m_bLog = false;
    // Bound to hidden controls only; never loaded or saved.
    bool m_bThroughPass = false;
    int m_nThroughPassPort = 18080;

    QLineEdit* m_edListenPort = nullptr;   // 1018
    QCheckBox* m_chkShowWindow = nullptr;  // 1032
    QCheckBox* m_chkCheckDup = nullptr;    // 1033
    QCheckBox* m_chkLog = nullptr;         // 1034
    QPushButton* m_btnSave = nullptr;      // 1 (OK)
    QPushButton* m_btnClose = nullptr;     // 2 (Cancel)

private:
    QCheckBox* m_chkThroughPass = nullptr;     // 1019 (hidden)
    QLineEdit* m_edThroughPassIp = nullptr;    // 1017 (hidden)
    QLineEdit* m_edThroughPassPort = nullptr;  // 1020 (hidden)
    QGroupBox* m_grpThroughPass = nullptr;
};
