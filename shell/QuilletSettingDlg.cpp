/*
 * Lays out the settings dialog and moves values between the service settings, the fields and the
 * controls. DoModal runs OnInitDialog, which copies four saved settings from the service singleton
 * into the fields and pushes them into the controls with UpdateData(false). Save runs
 * OnBnClickedOk: it first refuses a changed port that another listener holds, then
 * UpdateData(true) validates the port through ParsePort, and only then are the fields handed to
 * settings.Save. Close rejects and leaves the settings as they were. The pass-through fields only
 * reach hidden controls.
 */
#include "QuilletSettingDlg.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "ListenerOwner.h"
#include "NetHelper.h"
#include "QuilletService.h"
#include "ShellHooks.h"
#include "StringTable.h"
#include "TraceManager.h"

CQuilletSettingDlg::CQuilletSettingDlg(QWidget* parent)
    : QDialog(parent,
              Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("CQuilletSettingDlg"));
    setWindowTitle(ToQ(ShellString(IDS_DLG_QUILLET_SETTING)));
    QFont dialogFont(QStringLiteral("MS Sans Serif"));
    dialogFont.setPointSize(10);
    setFont(dialogFont);
    setFixedSize(DluRect(0, 0, 123, 126).size());

    m_chkShowWindow = new QCheckBox(ToQ(ShellString(IDS_CHK_SHOW_WINDOW)), this);
    m_chkShowWindow->setObjectName(QStringLiteral("1032"));
    m_chkShowWindow->setGeometry(DluRect(9, 9, 106, 12));

    auto* portLabel = new QLabel(ToQ(ShellString(IDS_LBL_LISTENING_PORT)), this);
    portLabel->setGeometry(DluRect(4, 29, 48, 13));
    portLabel->setTextFormat(Qt::PlainText);

    m_edListenPort = new QLineEdit(this);
    m_edListenPort->setObjectName(QStringLiteral("1018"));
    m_edListenPort->setGeometry(DluRect(62, 27, 49, 13));

    m_chkCheckDup = new QCheckBox(ToQ(ShellString(IDS_CHK_CHECK_DUPLICATED)), this);
    m_chkCheckDup->setObjectName(QStringLiteral("1033"));
    m_chkCheckDup->setGeometry(DluRect(9, 46, 101, 10));

    m_chkLog = new QCheckBox(ToQ(ShellString(IDS_CHK_LOG)), this);
    m_chkLog->setObjectName(QStringLiteral("1034"));
    m_chkLog->setGeometry(DluRect(9, 65, 27, 10));

    m_btnSave = new QPushButton(ToQ(ShellString(IDS_BTN_SAVE)), this);
    m_btnSave->setObjectName(QStringLiteral("1"));
    m_btnSave->setGeometry(DluRect(12, 98, 46, 21));
    // As the default button, Save also answers Enter.
    m_btnSave->setDefault(true);
    connect(m_btnSave, &QPushButton::clicked, this, [this] { OnBnClickedOk(); });

    m_btnClose = new QPushButton(ToQ(ShellString(IDS_BTN_CLOSE)), this);
    m_btnClose->setObjectName(QStringLiteral("2"));
    m_btnClose->setGeometry(DluRect(62, 98, 46, 21));
    connect(m_btnClose, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });

    // The pass-through controls exist but are never shown and have no effect.
    m_grpThroughPass = new QGroupBox(this);
    m_chkThroughPass = new QCheckBox(ToQ(ShellString(IDS_CHK_THROUGH_PASS)), m_grpThroughPass);
    m_edThroughPassIp = new QLineEdit(m_grpThroughPass);
    m_edThroughPassPort = new QLineEdit(m_grpThroughPass);
    new QLabel(ToQ(ShellString(IDS_LBL_IP_ADDRESS)), m_grpThroughPass);
    new QLabel(ToQ(ShellString(IDS_LBL_PASS_PORT)), m_grpThroughPass);
    m_grpThroughPass->hide();
}

CQuilletSettingDlg::~CQuilletSettingDlg() = default;

int CQuilletSettingDlg::DoModal() {
    OnInitDialog();
    return ShellRunModal(this);
}

bool CQuilletSettingDlg::OnInitDialog() {
    CServiceSettings& settings = CQuilletService::GetInstance()->m_Settings;
    m_nListenPort = settings.m_ListenPort;
    // The stored settings are integers, and any non-zero value counts as checked.
    m_bShowWindow = settings.m_ShowWindow != 0;
    m_bCheckDup = settings.m_CheckDupReq != 0;
    m_bLog = settings.m_DeviceLog != 0;
    UpdateData(false);
    return true;
}

int CQuilletSettingDlg::LeadingNumber(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    // atoi skips leading whitespace, reads an optional sign and digits, and stops at the first
    // other character: "8080abc" gives 8080 and "abc" gives 0.
    return std::atoi(bytes.constData());
}

bool CQuilletSettingDlg::ParsePort(const QString& text, int& port, int& messageId) {
    const QByteArray bytes = text.toUtf8();
    const char* p = bytes.constData();
    char* end = nullptr;
    errno = 0;
    // end marks the first character strtoll did not use; end equal to p means no digits were read.
    const long long value = std::strtoll(p, &end, 10);
    bool parsed = end != p;
    if (parsed) {
        while (*end == ' ' || *end == '\t') ++end;
        parsed = *end == '\0';
    }
    if (!parsed) {
        messageId = IDS_ENTER_INTEGER;
        return false;
    }
    // The range check takes the value as unsigned, so a negative entry fails it too.
    if (errno == ERANGE || value < 1 || value > 65535) {
        messageId = IDS_ENTER_PORT_RANGE;
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

bool CQuilletSettingDlg::UpdateData(bool saveAndValidate) {
    if (!saveAndValidate) {
        m_chkShowWindow->setChecked(m_bShowWindow);
        // The hidden pass-through port edit gets its number as well; the hidden IP edit is never
        // filled.
        m_edListenPort->setText(QString::number(m_nListenPort));
        m_chkCheckDup->setChecked(m_bCheckDup);
        m_chkLog->setChecked(m_bLog);
        m_chkThroughPass->setChecked(m_bThroughPass);
        m_edThroughPassPort->setText(QString::number(m_nThroughPassPort));
        return true;
    }
    // The show-window box is taken before the port check, so a failed port leaves it updated while
    // the later fields keep their old values.
    m_bShowWindow = m_chkShowWindow->isChecked();
    int port = 0;
    int messageId = 0;
    if (!ParsePort(m_edListenPort->text(), port, messageId)) {
        // After the warning, focus returns to the port edit with its text selected, ready to be
        // retyped.
        ShellMessageBox(this, ToQ(ShellString(messageId)), ShellIcon::Warning);
        m_edListenPort->setFocus();
        m_edListenPort->selectAll();
        return false;
    }
    m_nListenPort = port;
    m_bCheckDup = m_chkCheckDup->isChecked();
    m_bLog = m_chkLog->isChecked();
    m_bThroughPass = m_chkThroughPass->isChecked();
    return true;
}

void CQuilletSettingDlg::OnBnClickedOk() {
    CServiceSettings& settings = CQuilletService::GetInstance()->m_Settings;
    // The in-use check reads the raw text with atoi before any validation. Only a port different
    // from the loaded or last accepted one is probed, so keeping the current port is never
    // reported as in use.
    const int entered = LeadingNumber(m_edListenPort->text());
    if (entered != m_nListenPort && CListenerOwner::IsListenPortUsed(entered)) {
        // On a conflict the field goes back to the saved port and the dialog stays open; the edit
        // keeps the text the user typed.
        m_nListenPort = settings.m_ListenPort;
        TraceError("CQuilletSettingDlg::OnBnClickedOk", __LINE__, "listen Port InUse");
        ShellMessageBox(this, ToQ(ShellString(IDS_CHANGE_LISTEN_PORT)), ShellIcon::Warning);
        return;
    }
    if (!UpdateData(true)) return;
    // The values are passed in this order: show window, duplicate check, port, log; each switch is
    // passed as 0 or 1.
    if (!settings.Save(m_bShowWindow ? 1 : 0, m_bCheckDup ? 1 : 0, m_nListenPort, m_bLog ? 1 : 0)) {
        // The running service has the new values already; only the file could not keep them.
        ShellMessageBox(this, ToQ(ShellString(IDS_SETTINGS_NOT_SAVED)), ShellIcon::Warning);
    }
    // The dialog is accepted even when the file could not be written, so the caller still applies
    // the new values.
    done(QDialog::Accepted);
}
