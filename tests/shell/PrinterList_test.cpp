// Adding, editing and removing printers from the main window, checked against quillet.ini.

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTableWidget>

#include <filesystem>

#include "AddDeviceDlg.h"
#include <QPushButton>

#include "DeviceController.h"
#include "DevicesList.h"
#include "QevDeviceController.h"
#include "ShellTestSupport.h"
#include "TestNet.h"
#include "ZRKQuilletDlg.h"

using namespace shelltest;

namespace {

// Drives the main window's Add, Printer setting and Remove buttons against a temporary program
// folder. Changes are checked in the printer table, in quillet.ini read back from disk, and in the
// controller CQevDeviceController holds under the logical name. Each CAddDeviceDlg is filled in by
// the fixture's modal hook, and its return value is what the opening code receives as the dialog's
// result. SetUp links COM1 and COM10, so one port name is a prefix of another. The helpers read
// logical names from column 2: LogicalNames sorts them so row order is irrelevant, and RowOf gives
// -1 for an absent name.
class PrinterListTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        LinkComPorts({1, 10});  // two serial ports, COM1 and COM10
        WriteIni(ServiceSection(testnet::FreeLoopbackPort()));
    }

    QStringList LogicalNames(const CZRKQuilletDlg& dlg) const {
        QStringList names;
        for (int r = 0; r < dlg.m_listPrinters->rowCount(); ++r)
            names << dlg.m_listPrinters->item(r, 2)->text();
        names.sort();
        return names;
    }

    int RowOf(const CZRKQuilletDlg& dlg, const QString& name) const {
        for (int r = 0; r < dlg.m_listPrinters->rowCount(); ++r)
            if (dlg.m_listPrinters->item(r, 2)->text() == name) return r;
        return -1;
    }
};

TEST_F(PrinterListTest, AddEditAndRemoveReachTheListTheFileAndTheControllers) {
    CZRKQuilletDlg dlg;
    ASSERT_TRUE(dlg.OnInitDialog());
    ASSERT_EQ(dlg.m_listPrinters->rowCount(), 0);

    // Add a serial receipt printer on COM10.
    modal = [](QDialog* d) {
        auto* add = qobject_cast<CAddDeviceDlg*>(d);
        EXPECT_EQ(add->windowTitle(), QStringLiteral("Add Printer"));
        // No USB model is attached: the dialog opened on Serial.
        EXPECT_TRUE(add->m_rbSerial->isChecked());
        // Index 1 of the type combo is the type later shown as POSPrinter and stored as
        // PrinterType 2.
        add->m_cbPrinterType->setCurrentIndex(1);
        add->m_edLogicalName->setText("Kitchen");
        add->m_edDeviceName->setText("QR-210");
        add->m_cbPort->setCurrentIndex(add->m_cbPort->findText("COM10"));
        add->m_cbBaudRate->setCurrentIndex(add->m_cbBaudRate->findText("19200"));
        add->m_cbParity->setCurrentIndex(2);
        add->m_cbFlowControl->setCurrentIndex(2);
        // OnBnClickedOk decides the dialog's result. Returning result() hands that decision back
        // through the hook, so the caller sees what a real exec() would have returned.
        add->OnBnClickedOk();
        return add->result();
    };
    dlg.OnBnClickedAddPrinter();
    // Any recorded message box means something failed; their texts are joined into the failure
    // message.
    EXPECT_TRUE(m_boxes.empty()) << BoxTexts().join("|").toStdString();
    EXPECT_EQ(LogicalNames(dlg), QStringList{"Kitchen"});
    EXPECT_EQ(IniValue("Kitchen", "PrinterType"), "2");
    EXPECT_EQ(IniValue("Kitchen", "Physical"), "QR-210");
    EXPECT_EQ(IniValue("Kitchen", "PortType"), "32");
    EXPECT_EQ(IniValue("Kitchen", "PortName"), "COM10:19200:8:2:0:2");
    // ASSERT rather than EXPECT, so the next line never calls through a null controller.
    ASSERT_NE(CQevDeviceController::GetInstance()->GetController("Kitchen"), nullptr);
    EXPECT_EQ(CQevDeviceController::GetInstance()->GetController("Kitchen")->GetPortString(),
              XStringA("COM10:19200:8:2:0:2"));
    EXPECT_EQ(dlg.m_nSelectedRow, -1);

    // Edit it: the stored port is shown (COM10, not the COM1 that is a prefix of it), then
    // it moves to the network.
    dlg.SelectRow(RowOf(dlg, "Kitchen"));
    modal = [](QDialog* d) {
        auto* edit = qobject_cast<CAddDeviceDlg*>(d);
        EXPECT_EQ(edit->windowTitle(), QStringLiteral("Printer setting"));
        EXPECT_EQ(edit->m_edLogicalName->text(), QStringLiteral("Kitchen"));
        // COM10 must be chosen exactly; a prefix match on the stored port would pick COM1, which
        // is also linked.
        EXPECT_EQ(edit->m_cbPort->currentText(), QStringLiteral("COM10"));
        EXPECT_EQ(edit->m_cbBaudRate->currentText(), QStringLiteral("19200"));
        EXPECT_EQ(edit->m_cbParity->currentIndex(), 2);
        EXPECT_EQ(edit->m_cbPrinterType->currentText(), QStringLiteral("POSPrinter"));
        // click() rather than setChecked(), so the radio button's signals run as for a user click.
        // The test expects the 9100 default in the TCP port field afterwards.
        edit->m_rbNetwork->click();
        EXPECT_EQ(edit->m_edTcpPort->text(), QStringLiteral("9100"));
        edit->m_edIpAddress->setText("10.0.0.5");
        edit->m_edTcpPort->setText("6101");
        edit->OnBnClickedOk();
        return edit->result();
    };
    dlg.OnBnClickedPrinterSetting();
    EXPECT_TRUE(m_boxes.empty()) << BoxTexts().join("|").toStdString();
    EXPECT_EQ(IniValue("Kitchen", "PortType"), "2");
    EXPECT_EQ(IniValue("Kitchen", "PortName"), "10.0.0.5:6101");
    // For a network printer the TCP port is also stored under BaudRate.
    EXPECT_EQ(IniValue("Kitchen", "BaudRate"), "6101");
    EXPECT_EQ(CQevDeviceController::GetInstance()->GetController("Kitchen")->GetPortString(),
              XStringA("10.0.0.5:6101"));

    // Editing again shows the stored TCP port, not 9100; a new logical name adds a printer.
    dlg.SelectRow(RowOf(dlg, "Kitchen"));
    modal = [](QDialog* d) {
        auto* edit = qobject_cast<CAddDeviceDlg*>(d);
        EXPECT_TRUE(edit->m_rbNetwork->isChecked());
        EXPECT_EQ(edit->m_edIpAddress->text(), QStringLiteral("10.0.0.5"));
        EXPECT_EQ(edit->m_edTcpPort->text(), QStringLiteral("6101"));
        // Renaming in the edit dialog saves under the new name and leaves Kitchen in place, so the
        // list then holds both.
        edit->m_edLogicalName->setText("Bar");
        edit->OnBnClickedOk();
        return edit->result();
    };
    dlg.OnBnClickedPrinterSetting();
    EXPECT_EQ(LogicalNames(dlg), (QStringList{"Bar", "Kitchen"}));

    // Remove Kitchen: its section leaves the file, Bar stays.
    dlg.SelectRow(RowOf(dlg, "Kitchen"));
    dlg.OnBnClickedRemovePrinter();
    EXPECT_TRUE(m_boxes.empty()) << BoxTexts().join("|").toStdString();
    EXPECT_EQ(LogicalNames(dlg), QStringList{"Bar"});
    // Sections come back in file order: Kitchen's is gone while [Quillet] and Bar's remain.
    EXPECT_EQ(IniSections(), (std::vector<std::string>{"Quillet", "Bar"}));
    EXPECT_EQ(dlg.m_nSelectedRow, -1);
    EXPECT_FALSE(dlg.m_btnRemovePrinter->isEnabled());
    // OnExit ends the main window before TearDown deletes the service instance.
    dlg.OnExit();
}

// Returning Rejected without calling OnBnClickedOk stands for Cancel. The changed device name must
// reach neither the file, compared byte for byte, nor the table's column 1.
TEST_F(PrinterListTest, ClosingTheDialogChangesNothing) {
    WriteIni(
        ServiceSection(testnet::FreeLoopbackPort()) +
        "\r\n[Kitchen]\r\nPrinterType=2\r\nPhysical=QR-210\r\nPortType=32\r\nPortName=COM1:9600:8:0:0:0\r\n");
    const std::string before = ReadIni();
    CZRKQuilletDlg dlg;
    ASSERT_TRUE(dlg.OnInitDialog());
    dlg.SelectRow(0);
    modal = [](QDialog* d) {
        auto* edit = qobject_cast<CAddDeviceDlg*>(d);
        // The stored port is COM1 while COM10 is also linked, so the exact name must be selected.
        EXPECT_EQ(edit->m_cbPort->currentText(), QStringLiteral("COM1"));
        edit->m_edDeviceName->setText("changed");
        return int(QDialog::Rejected);
    };
    dlg.OnBnClickedPrinterSetting();
    EXPECT_EQ(ReadIni(), before);
    EXPECT_EQ(dlg.m_listPrinters->item(0, 1)->text(), QStringLiteral("QR-210"));
    dlg.OnExit();
}

TEST_F(PrinterListTest, AChangeThatCannotBeWrittenIsReported) {
    CZRKQuilletDlg dlg;
    ASSERT_TRUE(dlg.OnInitDialog());
    // quillet.ini goes away after start: nothing can be written any more.
    std::filesystem::remove(Path("quillet.ini"));
    modal = [](QDialog* d) {
        auto* add = qobject_cast<CAddDeviceDlg*>(d);
        add->m_cbPrinterType->setCurrentIndex(1);
        add->m_edDeviceName->setText("QR-210");
        add->OnBnClickedOk();
        return add->result();
    };
    dlg.OnBnClickedAddPrinter();
    // The add is kept in the table for this run and reported once, as a single message box.
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_TRUE(m_boxes[0].text.startsWith("The printer could not be written to quillet.ini"));
    // It is still listed for this run.
    EXPECT_EQ(dlg.m_listPrinters->rowCount(), 1);

    // Clearing the recorded boxes lets the removal's own message be counted alone.
    m_boxes.clear();
    dlg.SelectRow(0);
    dlg.OnBnClickedRemovePrinter();
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_TRUE(m_boxes[0].text.startsWith("The printer was removed, but quillet.ini could not be written"));
    EXPECT_EQ(dlg.m_listPrinters->rowCount(), 0);
    EXPECT_FALSE(std::filesystem::exists(Path("quillet.ini")));
    dlg.OnExit();
}

}  // namespace
