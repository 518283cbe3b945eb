#include "ZRKQuilletApp.h"

#include <QApplication>

#include <signal.h>

#include <cstdlib>

#include "Ports.h"
#include "ShellHooks.h"
#include "SignalBridge.h"
#include "SingleInstanceLock.h"
#include "StringTable.h"
#include "WinHelper.h"
#include "ZRKQuilletDlg.h"

int CZRKQuilletApp::InitInstance(int argc, char** argv) {
    (void)argc;
    // One instance per user and program file name, decided before anything is read or shown.
    CSingleInstanceLock instanceLock;
    const XStringA programName = CWinHelper::GetProgramName();
    const std::string lockName = programName.IsNotEmpty() ? programName.c_str() : "quillet";
    if (instanceLock.Acquire(lockName) == CSingleInstanceLock::Result::HeldElsewhere) return 0;
    // The ports the dialogs list and the port manager printer control opens its ports
    // through, before the service or a dialog asks.
    StartPortLayer(EPortHost::Quillet);

    // Without a display the program still runs its print service, on Qt's offscreen platform.
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }

    // Quillet takes no arguments: Qt sees the program name only.
    int qtArgc = 1;
    char* qtArgv[] = {argv && argv[0] ? argv[0] : const_cast<char*>("quillet"), nullptr};
    QApplication app(qtArgc, qtArgv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(ShellAppName());

    // Sockets: a peer that goes away mid-answer must cost an error code, not the process.
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        ShellMessageBox(nullptr, ToQ(ShellString(IDS_SOCKET_INIT_FAILED)), ShellIcon::Warning);
        return 0;
    }

    int result = 0;
    {
        CZRKQuilletDlg dlg;
        CSignalBridge bridge([&dlg](int) { dlg.RequestExit(); });
        bridge.Install();
        dlg.DoModal();
    }
    return result;
}
