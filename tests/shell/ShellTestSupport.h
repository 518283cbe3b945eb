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
#include <sstream>
#include <string>
#include <vector>

#include "IniFile.h"
#include "QuilletService.h"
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
        char pattern[] = "/tmp/quillet_shell_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        CWinHelper::SetProgramFolderForTest(m_folder.c_str());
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
        CWinHelper::SetProgramFolderForTest("");
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    std::string Path(const std::string& name) const { return m_folder + "/" + name; }

    void WriteIni(const std::string& text) {
        std::ofstream out(Path("quillet.ini"), std::ios::binary | std::ios::trunc);
        out << text;
    }

    std::string ReadIni() const {
        std::ifstream in(Path("quillet.ini"), std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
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
        return "[Quillet]\r\nListenPort=" + std::to_string(port) + "\r\nCheckDupReq=0\r\nShowWindow=" +
               std::to_string(showWindow) + "\r\nDeviceLog=0\r\nRestrictPublic=1\r\n";
    }

    QStringList BoxTexts() const {
        QStringList texts;
        for (const auto& box : m_boxes) texts << box.text;
        return texts;
    }

    std::string m_folder;
    std::vector<RecordedBox> m_boxes;
    std::function<int(QDialog*)> modal;
};

// A listening socket of the test's own on 127.0.0.1:port (0 picks one); -1 on failure.
inline int ListenOn(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace shelltest
