#pragma once
// Shared pieces of the shell's tests: an offscreen QApplication, a temporary program folder
// with its quillet.ini, recorders for message boxes, a driver for modal dialogs, and reading
// quillet.ini back.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "IniFile.h"
#include "QuilletService.h"
#include "TempFolder.h"
#include "TestNet.h"
#include "ShellHooks.h"
#include "TrayIcon.h"
#include "WinHelper.h"

namespace shelltest {

inline QApplication* App() {
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "test_shell";
        static char* argv[] = {name, nullptr};
        auto* a = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return a;
    }();
    return app;
}

// Runs the event loop until done() holds or timeoutMs passed; the final done().
inline bool ProcessUntil(const std::function<bool()>& done, int timeoutMs = 3000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QApplication::sendPostedEvents();
    }
    return done();
}

struct RecordedBox {
    QString title;
    QString text;
};

// A fresh program folder for each test, with message boxes recorded instead of shown and
// modal dialogs handed to `modal` (Rejected when it is not set).
class ShellFixture : public ::testing::Test {
protected:
    void SetUp() override {
        App();
        m_folder = m_temp.Path();
        ASSERT_FALSE(m_folder.empty());
        SetMessageBoxHook([this](QWidget*, const QString& title, const QString& text, ShellIcon) {
            m_boxes.push_back({title, text});
        });
        SetModalHook([this](QDialog* dialog) { return modal ? modal(dialog) : int(QDialog::Rejected); });
        SetMessageBoxesSuppressed(false);
        CTrayIcon::SetAvailabilityForTest(1);
    }

    void TearDown() override {
        CQuilletService::DeleteInstance();
        SetMessageBoxHook({});
        SetModalHook({});
        SetMessageBoxesSuppressed(false);
        CTrayIcon::SetAvailabilityForTest(-1);
    }

    std::string Path(const std::string& name) const { return m_folder + "/" + name; }

    void WriteIni(const std::string& text) { testfs::WriteFile(Path("quillet.ini"), text); }

    std::string ReadIni() const { return testfs::ReadFile(Path("quillet.ini")); }

    // Serial ports COMn through the program folder's device links, each one to /dev/null.
    void LinkComPorts(std::initializer_list<int> numbers) {
        std::filesystem::create_directory(Path("dev"));
        for (int n : numbers)
            std::filesystem::create_symlink("/dev/null", Path("dev/COM" + std::to_string(n)));
    }

    // A key's value from quillet.ini as it is on disk now ("<none>" when absent).
    std::string IniValue(const char* section, const char* key) const {
        CIniFile ini("quillet.ini");
        if (!ini.Load()) return "<no file>";
        XStringA value;
        if (!ini.GetString(section, key, value, "<none>")) return "<none>";
        return value.c_str();
    }

    std::vector<std::string> IniSections() const {
        CIniFile ini("quillet.ini");
        std::vector<std::string> names;
        if (!ini.Load()) return names;
        const XStringAList list = ini.GetSectionNames();
        for (int i = 0; i < list.GetCount(); ++i) names.emplace_back(list.GetAt(i).c_str());
        return names;
    }

    std::string ServiceSection(int port, int showWindow = 1) const {
        return "[Quillet]\r\nListenPort=" + std::to_string(port) +
               "\r\nCheckDupReq=0\r\nShowWindow=" + std::to_string(showWindow) +
               "\r\nDeviceLog=0\r\nRestrictPublic=1\r\n";
    }

    QStringList BoxTexts() const {
        QStringList texts;
        for (const auto& box : m_boxes) texts << box.text;
        return texts;
    }

    testfs::TempProgramFolder m_temp{"quillet_shell_"};
    std::string m_folder;
    std::vector<RecordedBox> m_boxes;
    std::function<int(QDialog*)> modal;
};

// A listening socket of the test's own on 127.0.0.1:port (0 picks one); -1 on failure.
using testnet::ListenOn;

}  // namespace shelltest
