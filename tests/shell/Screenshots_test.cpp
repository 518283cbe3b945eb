// Pictures of the windows, for a look at the layout: written to <build>/screenshots/.

#include <QComboBox>
#include <QLineEdit>
#include <QPixmap>
#include <QRadioButton>

#include <filesystem>

#include "AddDeviceDlg.h"
#include "MessageDlg.h"
#include "QuilletSettingDlg.h"
#include "ShellTestSupport.h"
#include "TestNet.h"
#include "UIThread.h"
#include "ZRKQuilletDlg.h"

using namespace shelltest;

namespace {

// Renders the main window, the add-device dialog in serial and network edit mode, the settings
// dialog and a message window to PNG files in a screenshots folder beside the program's build
// folder. SetUp links COM1 and COM3 and writes two printers, Kitchen on the network and Bar on
// COM3, so both edit layouts have stored values to show. Save shows the widget, lets pending
// events run and grabs it. It then checks that the file exceeds 1000 bytes as a sign that
// something was drawn.
class ScreenshotTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        m_out = std::filesystem::path(QUILLET_PROGRAM_DIR).parent_path() / "screenshots";
        std::filesystem::create_directories(m_out);
        std::filesystem::create_directory(Path("dev"));
        std::filesystem::create_symlink("/dev/null", Path("dev/COM1"));
        std::filesystem::create_symlink("/dev/null", Path("dev/COM3"));
        WriteIni(ServiceSection(testnet::FreeLoopbackPort()) +
                 "\r\n[Kitchen]\r\nPrinterType=2\r\nPhysical=QR-210\r\nPortType=2\r\nPortName=10.0.0.5:"
                 "6101\r\nBaudRate=6101\r\n"
                 "\r\n[Bar]\r\nPrinterType=2\r\nPhysical=QR-380\r\nPortType=32\r\nPortName=COM3:19200:8:2:0:"
                 "2\r\nBaudRate=19200\r\nDataBits=8\r\nParity=2\r\nStopBits=0\r\nFlowControl=2\r\n");
    }
    void Save(QWidget& widget, const char* name) {
        widget.show();
        QApplication::processEvents();
        const QString file = QString::fromStdString((m_out / name).string());
        EXPECT_TRUE(widget.grab().save(file, "PNG")) << file.toStdString();
        EXPECT_GT(std::filesystem::file_size(m_out / name), 1000u);
    }
    std::filesystem::path m_out;
};

TEST_F(ScreenshotTest, WindowsAreDrawn) {
    CZRKQuilletDlg main;
    ASSERT_TRUE(main.OnInitDialog());
    main.SelectRow(0);
    main.GetSelectedRow();
    Save(main, "main_dialog.png");

    {
        // Each dialog lives in its own block, so it is destroyed before the next is built.
        CAddDeviceDlg serial(&main);
        // SetEditMode comes before OnInitDialog, so the dialog opens on the named printer.
        serial.SetEditMode("Bar");
        serial.OnInitDialog();
        Save(serial, "add_device_serial.png");
    }
    {
        CAddDeviceDlg network(&main);
        network.SetEditMode("Kitchen");
        network.OnInitDialog();
        Save(network, "add_device_network.png");
    }
    {
        CQuilletSettingDlg settings(&main);
        settings.OnInitDialog();
        Save(settings, "settings_dialog.png");
    }
    CUIThread thread;
    thread.ShowMessage("Kitchen", "Cannot connect to printer");
    // The message window comes up through the event loop, so events are processed until IsWindowUp
    // holds before the grab.
    ASSERT_TRUE(ProcessUntil([&] { return thread.IsWindowUp(); }));
    Save(*thread.GetDialog(), "message_window.png");
    main.OnExit();
}

}  // namespace
