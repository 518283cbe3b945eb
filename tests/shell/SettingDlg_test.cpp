// The service settings dialog, alone and through the main window's settings button.

#include <QCheckBox>
#include <QLineEdit>

#include <sys/stat.h>

#include <filesystem>

#include "ListenerOwner.h"
#include "NetHelper.h"
#include "QuilletSettingDlg.h"
#include "ShellTestSupport.h"
#include "TestNet.h"
#include "ZRKQuilletDlg.h"

using namespace shelltest;

namespace {

// Exercises CQuilletSettingDlg in two ways. Through the main window's settings button, the modal
// hook fills it in. Directly, OnInitDialog and OnBnClickedOk are called on a dialog that is never
// shown. The tests check the listening port against the running server: a new port moves the
// listener, and an unchanged save keeps the same socket. A port held elsewhere, or text that is
// not a port in range, is refused with a message box and nothing written. A save that cannot reach
// quillet.ini is reported while the service keeps the new values.
class SettingDlgTest : public ShellFixture {};

TEST_F(SettingDlgTest, ChangingThePortRestartsTheServerThereAndSavingUnchangedDoesNot) {
    const int oldPort = testnet::FreeLoopbackPort();
    WriteIni(ServiceSection(oldPort));
    CZRKQuilletDlg dlg;
    ASSERT_TRUE(dlg.OnInitDialog());
    ASSERT_TRUE(CListenerOwner::IsListenPortUsed(oldPort));

    int newPort = testnet::FreeLoopbackPort();
    while (newPort == oldPort) newPort = testnet::FreeLoopbackPort();
    modal = [&](QDialog* d) {
        auto* settings = qobject_cast<CQuilletSettingDlg*>(d);
        EXPECT_EQ(settings->windowTitle(), QStringLiteral("Quillet setting"));
        // The dialog starts from ServiceSection's values: ShowWindow=1 and CheckDupReq=0.
        EXPECT_EQ(settings->m_edListenPort->text(), QString::number(oldPort));
        EXPECT_TRUE(settings->m_chkShowWindow->isChecked());
        EXPECT_FALSE(settings->m_chkCheckDup->isChecked());
        settings->m_edListenPort->setText(QString::number(newPort));
        settings->m_chkCheckDup->setChecked(true);
        settings->OnBnClickedOk();
        return settings->result();
    };
    dlg.OnBnClickedSetting();
    EXPECT_TRUE(m_boxes.empty()) << BoxTexts().join("|").toStdString();
    EXPECT_EQ(IniValue("Quillet", "ListenPort"), std::to_string(newPort));
    EXPECT_EQ(IniValue("Quillet", "CheckDupReq"), "1");
    EXPECT_FALSE(CListenerOwner::IsListenPortUsed(oldPort));
    // A non-empty raw reply shows the server now answers on the new port.
    EXPECT_FALSE(testnet::HttpGet(newPort, "/quillet/x").raw.empty());

    // Saved with the port unchanged: the very same listening socket goes on serving.
    const int before = testnet::ConnectLoopback(newPort);
    ASSERT_GE(before, 0);
    modal = [](QDialog* d) {
        auto* settings = qobject_cast<CQuilletSettingDlg*>(d);
        settings->m_chkLog->setChecked(false);
        settings->OnBnClickedOk();
        return settings->result();
    };
    dlg.OnBnClickedSetting();
    EXPECT_TRUE(m_boxes.empty());
    // A restart would have closed the connection accepted before.
    EXPECT_EQ(::send(before, "GET /quillet/x HTTP/1.1\r\n\r\n", 27, MSG_NOSIGNAL), 27);
    testnet::ReadResult answer = testnet::ReadUntilClose(before, 3000);
    EXPECT_FALSE(answer.data.empty());
    ::close(before);
    dlg.OnExit();
}

TEST_F(SettingDlgTest, APortAnotherProgramHoldsIsRefusedAndNothingIsSaved) {
    WriteIni(ServiceSection(18080));
    // Without the main window nothing loads the file, so the service's settings are loaded here to
    // match it.
    CQuilletService::GetInstance()->m_Settings.Load();
    const std::string before = ReadIni();
    int taken = 0;
    const int listener = ListenOn(taken);
    ASSERT_GE(listener, 0);

    CQuilletSettingDlg dlg;
    dlg.OnInitDialog();
    dlg.m_edListenPort->setText(QString::number(taken));
    dlg.m_chkLog->setChecked(true);
    dlg.OnBnClickedOk();
    EXPECT_EQ(BoxTexts(), QStringList{QStringLiteral("Change the listening port number with another one.")});
    EXPECT_NE(dlg.result(), int(QDialog::Accepted));
    EXPECT_EQ(dlg.m_edListenPort->text(), QString::number(taken)) << "the refused text stays";
    // Neither the file nor the service's port changes on a refused save.
    EXPECT_EQ(ReadIni(), before);
    EXPECT_EQ(CQuilletService::GetInstance()->m_Settings.m_ListenPort, 18080);

    // Corrected, it saves.
    m_boxes.clear();
    const int freePort = testnet::FreeLoopbackPort();
    dlg.m_edListenPort->setText(QString::number(freePort));
    dlg.OnBnClickedOk();
    EXPECT_TRUE(m_boxes.empty());
    EXPECT_EQ(dlg.result(), int(QDialog::Accepted));
    EXPECT_EQ(IniValue("Quillet", "ListenPort"), std::to_string(freePort));
    // DeviceLog=1 comes from the log box checked before the refused attempt, which the dialog
    // kept.
    EXPECT_EQ(IniValue("Quillet", "DeviceLog"), "1");
    ::close(listener);
}

TEST_F(SettingDlgTest, PortTextsThatFailTheCheckShowTheirMessage) {
    WriteIni(ServiceSection(18080));
    CQuilletService::GetInstance()->m_Settings.Load();
    const std::string before = ReadIni();
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"0", "Please enter an integer between 1 and 65535."},
        {"65536", "Please enter an integer between 1 and 65535."},
        {"-1", "Please enter an integer between 1 and 65535."},
        {"99999999999", "Please enter an integer between 1 and 65535."},
        {"abc", "Please enter an integer."},
        {"80x", "Please enter an integer."},
        {"", "Please enter an integer."},
    };
    // Out-of-range numbers, including one too large for int, get the range message. Anything that
    // is not a whole integer, or is empty, gets the integer message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case starts with no recorded boxes, so exactly one message is expected.
        m_boxes.clear();
        CQuilletSettingDlg dlg;
        dlg.OnInitDialog();
        dlg.m_edListenPort->setText(c.text);
        dlg.OnBnClickedOk();
        EXPECT_EQ(BoxTexts(), QStringList{c.message});
        EXPECT_NE(dlg.result(), int(QDialog::Accepted));
    }
    EXPECT_EQ(ReadIni(), before);

    struct Good {
        const char* text;
        int port;
    } good[] = {{"1", 1}, {"65535", 65535}, {" 8080", 8080}, {"8080 ", 8080}};
    for (const Good& g : good) {
        int port = 0, id = 0;
        // ParsePort accepts leading or trailing spaces and both ends of the 1 to 65535 range.
        EXPECT_TRUE(CQuilletSettingDlg::ParsePort(g.text, port, id)) << g.text;
        EXPECT_EQ(port, g.port);
    }
}

TEST_F(SettingDlgTest, ASaveThatCannotBeWrittenSaysSo) {
    WriteIni(ServiceSection(18080));
    CQuilletService::GetInstance()->m_Settings.Load();
    // The file is removed after the settings were loaded, so only the write can fail.
    std::filesystem::remove(Path("quillet.ini"));
    CQuilletSettingDlg dlg;
    dlg.OnInitDialog();
    dlg.m_chkShowWindow->setChecked(false);
    dlg.OnBnClickedOk();
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_TRUE(m_boxes[0].text.startsWith("The settings could not be written to quillet.ini"));
    // The running service has them all the same.
    EXPECT_EQ(CQuilletService::GetInstance()->m_Settings.m_ShowWindow, 0);
    EXPECT_EQ(dlg.result(), int(QDialog::Accepted));
}

}  // namespace
