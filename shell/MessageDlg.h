#pragma once
// CMessageDlg: the small window in which the print service's messages appear (a printer that
// cannot be connected, a label printer's status). Modeless, without a title bar: a gradient
// caption strip to drag it by, the message text, and "Ok", which only hides it.

#include <QDialog>
#include <QString>

class CPrefsStatic;
class QLabel;
class QPushButton;

constexpr int IDD_MESSAGE_DIALOG = 133;
constexpr int IDC_MESSAGE_CAPTION = 1030;
constexpr int IDC_MESSAGE_TEXT = 1031;
constexpr int IDC_MESSAGE_OK = 1000;

class CMessageDlg : public QDialog {
    Q_OBJECT
public:
    explicit CMessageDlg(QWidget* parent = nullptr);
    ~CMessageDlg() override;

    // Caption, strip and message control; the window's text becomes the product name.
    bool OnInitDialog();
    // Shows message in the window and brings it up. The strip shows the caption text joined
    // with title (" - ") when a title is given.
    void SetMessage(const QString& title, const QString& message);

    // Command 1000 ("Ok"): hide; the window stays for the next message.
    void OnBnClickedOk();

    QString GetMessageText() const;
    QString GetCaptionStripText() const;
    QPushButton* GetOkButton() const { return m_btnOk; }

    QString m_strCaption;   // strip text, set when the dialog is created
    QString m_strMessage;   // last message shown
    QString m_strSubtitle;  // empty

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    CPrefsStatic* m_wndCaption = nullptr;
    QLabel* m_lblMessage = nullptr;
    QPushButton* m_btnOk = nullptr;
};
