/*
 * Builds the modeless, frameless message window and keeps it for reuse. The constructor lays out
 * the caption strip, a word-wrapped plain-text label and the Ok button at dialog-unit positions
 * scaled by kMessageDluScale. OnInitDialog fixes m_strCaption from the module's product name, or
 * from the application title string, and centres the window. SetMessage then puts each new text in
 * and brings the window forward, and Ok only hides it. OnInitDialog must run before SetMessage,
 * because SetMessage builds the strip text from m_strCaption, which is empty until then.
 */
#include "MessageDlg.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include "PrefsStatic.h"
#include "ShellHooks.h"
#include "StringTable.h"
#include "VersionBlock.h"
#include "WinHelper.h"

namespace {
// The message window's resource font is one point larger than the other dialogs'.
constexpr double kMessageDluScale = 2.45;
}  // namespace

CMessageDlg::CMessageDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint) {
    setObjectName(QStringLiteral("CMessageDlg"));
    setModal(false);
    QFont dialogFont(QStringLiteral("Microsoft Sans Serif"));
    dialogFont.setPointSize(11);
    setFont(dialogFont);
    // The window is 170 x 75 dialog units, and setFixedSize stops resizing, so the fixed child
    // rectangles below always fit it.
    const QRect frame = DluRect(0, 0, 170, 75, kMessageDluScale);
    setFixedSize(frame.size());

    m_wndCaption = new CPrefsStatic(this);
    m_wndCaption->setObjectName(QStringLiteral("1030"));
    m_wndCaption->setGeometry(DluRect(0, 1, 170, 9, kMessageDluScale));
    m_wndCaption->SetText(ToQ(ShellString(IDS_APP_TITLE)));

    m_lblMessage = new QLabel(this);
    m_lblMessage->setObjectName(QStringLiteral("1031"));
    m_lblMessage->setTextFormat(Qt::PlainText);
    m_lblMessage->setWordWrap(true);
    m_lblMessage->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_lblMessage->setAttribute(Qt::WA_TranslucentBackground);
    m_lblMessage->setAutoFillBackground(false);
    m_lblMessage->setGeometry(DluRect(21, 12, 130, 35, kMessageDluScale));
    m_lblMessage->setText(ToQ(ShellString(IDS_MSG_DEFAULT_TEXT)));

    m_btnOk = new QPushButton(ToQ(ShellString(IDS_BTN_OK)), this);
    m_btnOk->setObjectName(QStringLiteral("1000"));
    m_btnOk->setGeometry(DluRect(56, 50, 53, 18, kMessageDluScale));
    // Ok goes to OnBnClickedOk rather than accept(), so the window is only hidden and never
    // finishes with a result.
    connect(m_btnOk, &QPushButton::clicked, this, [this] { OnBnClickedOk(); });
}

CMessageDlg::~CMessageDlg() = default;

bool CMessageDlg::OnInitDialog() {
    _VERSION_INFO_ info;
    if (CVersionBlock::GetModuleVersionInfo(info) && info.ProductName.IsNotEmpty()) {
        setWindowTitle(ToQ(info.ProductName));
        // The subtitle is empty: without one the caption is the product name alone.
        m_strCaption = m_strSubtitle.isEmpty()
                           ? ToQ(info.ProductName)
                           : ToQ(info.ProductName) + QStringLiteral(" - ") + m_strSubtitle;
    } else {
        m_strCaption = ToQ(ShellString(IDS_APP_TITLE));
        setWindowTitle(m_strCaption);
    }
    m_wndCaption->UseDialogStyle();
    m_wndCaption->SetText(m_strCaption);
    m_lblMessage->setText(m_strMessage);

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Centres the window on the primary screen's available area, which leaves out taskbars;
        // with no primary screen the window keeps its position.
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
    return true;
}

void CMessageDlg::SetMessage(const QString& title, const QString& message) {
    m_strMessage = message;
    // Empty first and repaint, so no remnant of a longer earlier text stays on the
    // transparent background.
    m_lblMessage->setText(QString());
    repaint();
    m_lblMessage->setText(message);
    // With caption "App" and title "Printer" the strip reads "App - Printer"; an empty title
    // leaves the caption alone.
    m_wndCaption->SetText(title.isEmpty() ? m_strCaption : m_strCaption + QStringLiteral(" - ") + title);
    show();
    raise();
    activateWindow();
}

void CMessageDlg::OnBnClickedOk() { hide(); }

QString CMessageDlg::GetMessageText() const { return m_lblMessage->text(); }

QString CMessageDlg::GetCaptionStripText() const { return m_wndCaption->GetText(); }

void CMessageDlg::keyPressEvent(QKeyEvent* event) {
    // Enter reaches the hidden default button, which does nothing.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !m_btnOk->hasFocus()) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
