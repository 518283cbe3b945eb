#include "ZRKQuilletApp.h"

#include <QApplication>

#include <signal.h>

#include <cstdlib>

#include "DevicePorts.h"
#include "PortHost.h"
#include "LabelPrinting.h"
#include "PortListing.h"
#include "PortListingSourceImpl.h"
#include "PortManagerLink.h"
#include "ShellHooks.h"
#include "SignalBridge.h"
#include "SingleInstanceLock.h"
#include "StringTable.h"
#include "WinHelper.h"
#include "ZRKQuilletDlg.h"

namespace {

// The port layer as this program reaches it: the ports the dialogs list and the port manager
// printer control opens its ports through, installed once before the service or a dialog asks.
void InstallPortLayer() {
    SetPortHost(EPortHost::Quillet);
    RegisterDevicePorts();
    SetPortListingSource(std::make_unique<CPortListingSourceImpl>());
    SetPortManagerLink(MakePortListMngLink());
}

}  // namespace

int CZRKQuilletApp::InitInstance(int argc, char** argv) {
    (void)argc;
    // One instance per user and program file name, decided before anything is read or shown.
    CSingleInstanceLock instanceLock;
    const XStringA programName = CWinHelper::GetProgramName();
    const std::string lockName = programName.IsNotEmpty() ? programName.c_str() : "quillet";
    if (instanceLock.Acquire(lockName) == CSingleInstanceLock::Result::HeldElsewhere) return 0;
    InstallPortLayer();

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
