// The add/edit-printer dialog on its own: proposals, the save checks, USB models, the network
// search and the test print that leaves the configured printers alone.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <filesystem>
#include <future>
#include <memory>

#include "AddDeviceDlg.h"
#include "DeviceController.h"
#include "DevicesList.h"
#include "PortListing.h"
#include "QevDeviceController.h"
#include "ShellTestSupport.h"
#include "StringTable.h"

using namespace shelltest;

namespace {

// USB printers and network printers as the port library would report them.
class FakePortSource : public CPortListingSource {
public:
    // Returns the USB list the test assigned.
    std::vector<_USB_PORT_ENTRY_> EnumerateUsbPrinters() override { return usb; }
    // Only an Ethernet search returns the assigned addresses; any other kind of search finds
    // nothing.
    XStringAList ScanNetworkPrinters(int kind) override {
        XStringAList list;
        if (kind == NETWORK_DISCOVERY_ETHERNET)
            for (const char* a : network) list.Add(a);
        return list;
    }
    // Attached USB entries; each test sets them before the dialog is built.
    std::vector<_USB_PORT_ENTRY_> usb;
    // Addresses an Ethernet search returns; they can be changed between searches.
    std::vector<const char*> network;
};

// A controller that records its test print instead of printing.
class RecordingController : public CDeviceController {
public:
    // m_succeed is the result every TestPrint returns, so a test can make the print fail.
    explicit RecordingController(bool succeed) : m_succeed(succeed) {}
    // Keeps the name the print was asked for, along with the port type and port string the dialog
    // set on this controller, so the test can check them without a device.
    bool TestPrint(XStringA logicalName) override {
        printedName = logicalName;
        portType = GetPortType();
        portString = GetPortString();
        return m_succeed;
    }
    bool m_succeed;
    XStringA printedName;
    int portType = 0;
    XStringA portString;
};

// Each test installs a fresh fake port source and offers COM1 and COM10, which the tests choose
// from m_cbPort.
class AddDeviceDlgTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        LinkComPorts({1, 10});
        auto owned = std::make_unique<FakePortSource>();
        // The raw pointer is kept so a test can change the USB or network lists after the listing
        // has taken ownership.
        source = owned.get();
        SetPortListingSource(std::move(owned));
    }
    void TearDown() override {
        // Removing the fake source and clearing the factory keeps both from reaching later tests.
        SetPortListingSource(nullptr);
        CAddDeviceDlg::SetTestControllerFactory({});
        ShellFixture::TearDown();
    }
    // Loads quillet.ini's printers into the service's list, as the start-up does.
    void LoadPrinters(const std::string& sections) {
        WriteIni(ServiceSection(18080) + sections);
        CQuilletService::GetInstance()->m_DevicesList.Load();
    }

    FakePortSource* source = nullptr;  // owned by the listing while installed
};

// With Printer1, Printer2 and Printer4 taken, the first free name in the sequence is expected to
// be Printer3. The type list is expected to hold exactly two entries.
TEST_F(AddDeviceDlgTest, ProposesTheFirstFreePrinterName) {
    LoadPrinters(
        "\r\n[Printer1]\r\nPrinterType=2\r\n\r\n[Printer2]\r\nPrinterType=2\r\n\r\n[Printer4]\r\nPrinterType="
        "2\r\n");
    CAddDeviceDlg dlg;
    dlg.OnInitDialog();
    EXPECT_EQ(dlg.m_edLogicalName->text(), QStringLiteral("Printer3"));
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Add Printer"));
    EXPECT_EQ(dlg.m_cbPrinterType->count(), 2);
    EXPECT_EQ(dlg.m_cbPrinterType->itemText(0), QStringLiteral("Unknown type"));
    EXPECT_EQ(dlg.m_cbPrinterType->itemText(1), QStringLiteral("POSPrinter"));
}

// Each row fails one check and expects exactly that check's message, so the rows also fix the
// order of the checks. Index 0 ("Unknown type") is refused like no choice at all. Names of blanks,
// with a leading or trailing space, Quillet, Devices, or any of / | [ ] = % or a tab are refused.
// "a%b" with no device name still gets the logical-name message, so that check runs before the
// empty-device-name check. A control byte in the device name is refused, and the last row saves.
TEST_F(AddDeviceDlgTest, SaveChecksRunInTheirOrderAndKeepTheDialogOpen) {
    LoadPrinters("");
    struct Case {
        int typeIndex;
        const char* logicalName;
        const char* deviceName;
        const char* message;  // nullptr: saved
    } cases[] = {
        {-1, "", "", "Select printer type."},
        {0, "Kitchen", "QR-210", "Select printer type."},
        {1, "", "", "Enter a Logical name."},
        {1, "   ", "QR-210", "Enter a Logical name."},
        {1, " Kitchen", "QR-210", ShellString(IDS_LOGICAL_NAME_REFUSED)},
        {1, "Kitchen ", "QR-210", ShellString(IDS_LOGICAL_NAME_REFUSED)},
        {1, "Quillet", "QR-210", ShellString(IDS_LOGICAL_NAME_REFUSED)},
        {1, "Devices", "QR-210", ShellString(IDS_LOGICAL_NAME_REFUSED)},
        {1, "Kit/chen", "QR-210", ShellString(IDS_LOGICAL_NAME_REFUSED)},
        {1, "a|b", "QR-210", ShellString(IDS_LOGICAL_NAME_REFUSED)},
        {1, "a[b]", "QR-210", ShellString(IDS_LOGICAL_NAME_REFUSED)},
        {1, "a=b", "QR-210", ShellString(IDS_LOGICAL_NAME_REFUSED)},
        {1, "a%b", "", ShellString(IDS_LOGICAL_NAME_REFUSED)},
        {1, "tab\there", "QR-210", ShellString(IDS_LOGICAL_NAME_REFUSED)},
        {1, "Kitchen", "", "Enter a Device name."},
        {1, "Kitchen",
         "QR\x01"
         "210",
         ShellString(IDS_DEVICE_NAME_REFUSED)},
        {1, "Kitchen", "QR-210", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.typeIndex << " logical '" << c.logicalName
                                        << "' device '" << c.deviceName << "'");
        // The recorded boxes are cleared for each row, so each row's message is checked alone.
        m_boxes.clear();
        CAddDeviceDlg dlg;
        dlg.OnInitDialog();
        dlg.m_cbPrinterType->setCurrentIndex(c.typeIndex);
        dlg.m_edLogicalName->setText(QString::fromUtf8(c.logicalName));
        dlg.m_edDeviceName->setText(QString::fromUtf8(c.deviceName));
        dlg.OnBnClickedOk();
        if (c.message) {
            EXPECT_EQ(BoxTexts(), QStringList{QString::fromUtf8(c.message)});
            EXPECT_NE(dlg.result(), int(QDialog::Accepted));
            // The entered values stay.
            EXPECT_EQ(dlg.m_edLogicalName->text(), QString::fromUtf8(c.logicalName));
            // A refused save must add nothing to the service's list.
            EXPECT_EQ(CQuilletService::GetInstance()->m_DevicesList.GetCount(), 0);
        } else {
            EXPECT_TRUE(m_boxes.empty()) << BoxTexts().join("|").toStdString();
            EXPECT_EQ(dlg.result(), int(QDialog::Accepted));
            EXPECT_TRUE(CQuilletService::GetInstance()->m_DevicesList.Contains("Kitchen"));
        }
    }
}

TEST_F(AddDeviceDlgTest, TestPrintUsesItsOwnControllerAndLeavesTheListedPrinterAlone) {
    LoadPrinters(
        "\r\n[Kitchen]\r\nPrinterType=2\r\nPhysical=QR-210\r\nPortType=32\r\nPortName=COM1:9600:8:0:0:0\r\n");
    const std::string before = ReadIni();
    std::shared_ptr<RecordingController> made;
    int madeForType = -1;
    // The factory records the type it was asked for and returns a controller whose print fails.
    CAddDeviceDlg::SetTestControllerFactory([&](int type) {
        madeForType = type;
        made = std::make_shared<RecordingController>(false);
        return made;
    });

    CAddDeviceDlg dlg;
    dlg.SetEditMode("Kitchen");
    dlg.OnInitDialog();
    // The port and the device name change only in the dialog; the test print uses them, but the
    // stored printer must not see them.
    dlg.m_cbPort->setCurrentIndex(dlg.m_cbPort->findText("COM10"));
    dlg.m_edDeviceName->setText("Something else");
    dlg.OnBnClickedTestPrint();

    ASSERT_NE(made, nullptr);
    EXPECT_EQ(madeForType, 2);
    EXPECT_EQ(made->printedName, XStringA("Kitchen"));
    EXPECT_EQ(made->portType, 32);
    // The serial settings after the port name are kept and only the port changes:
    // COM1:9600:8:0:0:0 becomes COM10:9600:8:0:0:0.
    EXPECT_EQ(made->portString, XStringA("COM10:9600:8:0:0:0"));
    EXPECT_EQ(BoxTexts(), QStringList{QStringLiteral("Cannot connect to printer.")});
    // The stored printer is untouched, in the list and in the file.
    EXPECT_EQ(ReadIni(), before);
    // Both the list entry and quillet.ini must still hold COM1 and QR-210 after the failed print.
    CDeviceInfo stored;
    ASSERT_TRUE(CQuilletService::GetInstance()->m_DevicesList.GetDeviceInfo("Kitchen", stored));
    EXPECT_EQ(stored.GetPortName(), XStringA("COM1:9600:8:0:0:0"));
    EXPECT_EQ(stored.m_Physical, XStringA("QR-210"));

    // "Unknown type" has no controller to try.
    m_boxes.clear();
    CAddDeviceDlg::SetTestControllerFactory({});
    dlg.m_cbPrinterType->setCurrentIndex(0);
    dlg.OnBnClickedTestPrint();
    EXPECT_EQ(BoxTexts(), QStringList{QStringLiteral("Unknown printer type.")});
}

// A test print on the port of a configured printer waits for that printer's operations.
TEST_F(AddDeviceDlgTest, TestPrintOnAConfiguredPrintersPortTakesItsLock) {
    LoadPrinters(
        "\r\n[Kitchen]\r\nPrinterType=2\r\nPhysical=QR-210\r\nPortType=32\r\nPortName=COM1:9600:8:0:0:0\r\n");
    // A real controller is created for Kitchen on COM1, so its operation lock exists for the probe
    // to try.
    ASSERT_TRUE(CQevDeviceController::GetInstance()->CreateController("Kitchen", 32, "COM1:9600:8:0:0:0"));
    std::shared_ptr<CDeviceController> configured =
        CQevDeviceController::GetInstance()->GetController("Kitchen");
    ASSERT_NE(configured, nullptr);
    std::vector<bool> lockedDuringPrint;
    // The probe checks, during each test print, whether the configured controller's operation lock
    // is held.
    CAddDeviceDlg::SetTestControllerFactory([&](int) {
        struct Probe : RecordingController {
            Probe(std::shared_ptr<CDeviceController> c, std::vector<bool>& out)
                : RecordingController(true), configured(std::move(c)), seen(out) {}
            bool TestPrint(XStringA) override {
                // Asked from another thread: the dialog's thread holds the lock, if anyone does.
                auto free = std::async(std::launch::async, [this] {
                    bool got = configured->GetOperationLock().try_lock();
                    if (got) configured->GetOperationLock().unlock();
                    return got;
                });
                // A failed try_lock means the lock was held, and that is recorded as true.
                seen.push_back(!free.get());
                return true;
            }
            std::shared_ptr<CDeviceController> configured;
            std::vector<bool>& seen;
        };
        return std::make_shared<Probe>(configured, lockedDuringPrint);
    });
    CAddDeviceDlg dlg;
    dlg.SetEditMode("Kitchen");
    dlg.OnInitDialog();
    // The first print uses Kitchen's own port, COM1, and is expected to find the lock held. The
    // second uses COM10 and is expected to find it free.
    dlg.OnBnClickedTestPrint();
    dlg.m_cbPort->setCurrentIndex(dlg.m_cbPort->findText("COM10"));
    dlg.OnBnClickedTestPrint();
    EXPECT_EQ(lockedDuringPrint, (std::vector<bool>{true, false}));
}

TEST_F(AddDeviceDlgTest, UsbOffersTheAttachedTableModelsAndFallsBackToSerial) {
    LoadPrinters("");
    {
        // Nothing of the table attached: Serial, without a message while the dialog opens.
        CAddDeviceDlg dlg;
        dlg.OnInitDialog();
        EXPECT_TRUE(m_boxes.empty());
        EXPECT_TRUE(dlg.m_rbSerial->isChecked());
        // A serial port is port type 32; the USB save below stores 16.
        EXPECT_EQ(dlg.m_nPortType, 32);
        // Asking for USB afterwards says so and falls back again.
        dlg.m_rbUsb->click();
        EXPECT_EQ(BoxTexts(), QStringList{QStringLiteral("No printers connected")});
        EXPECT_TRUE(dlg.m_rbSerial->isChecked());
    }
    m_boxes.clear();
    // A model of the table and one it does not know are attached.
    source->usb = {
        {"/dev/usb/lp0", "0a22", "S1"}, {"/dev/usb/lp1", "0b11", "S2"}, {"/dev/usb/lp2", "9999", "S3"}};
    CAddDeviceDlg dlg;
    dlg.OnInitDialog();
    EXPECT_TRUE(m_boxes.empty());
    EXPECT_TRUE(dlg.m_rbUsb->isChecked());
    ASSERT_EQ(dlg.m_cbPort->count(), 1);
    EXPECT_EQ(dlg.m_cbPort->itemText(0), QStringLiteral("QR-380"));
    EXPECT_EQ(dlg.m_edDeviceName->text(), QStringLiteral("QR-380"));
    EXPECT_EQ(dlg.m_cbPrinterType->currentText(), QStringLiteral("POSPrinter"));
    // The check-status option is hidden once USB is chosen.
    EXPECT_TRUE(dlg.m_chkCheckStatus->isHidden());
    dlg.m_edLogicalName->setText("Counter");
    dlg.OnBnClickedOk();
    EXPECT_EQ(dlg.result(), int(QDialog::Accepted));
    // A USB printer is saved with port type 16, and its port name is the model name, not the
    // device path.
    EXPECT_EQ(IniValue("Counter", "PortType"), "16");
    EXPECT_EQ(IniValue("Counter", "PortName"), "QR-380");
}

TEST_F(AddDeviceDlgTest, NetworkSearchReplacesTheAddressFieldAndSaveTakesTheChoice) {
    LoadPrinters("");
    CAddDeviceDlg dlg;
    dlg.OnInitDialog();
    dlg.m_rbNetwork->click();
    EXPECT_EQ(dlg.m_lblBaudOrTcp->text(), QStringLiteral("TCP port :"));
    EXPECT_FALSE(dlg.m_edIpAddress->isHidden());
    EXPECT_TRUE(dlg.m_cbPort->isHidden());
    // Choosing network fills the TCP port with 9100.
    EXPECT_EQ(dlg.m_edTcpPort->text(), QStringLiteral("9100"));

    // A search that finds nothing leaves the address field.
    dlg.OnBnClickedSearch();
    EXPECT_FALSE(dlg.m_edIpAddress->isHidden());

    source->network = {"127.0.0.21", "127.0.0.22"};
    // Once a search finds addresses, a list of them replaces the address field.
    dlg.OnBnClickedSearch();
    EXPECT_TRUE(dlg.m_edIpAddress->isHidden());
    EXPECT_FALSE(dlg.m_cbPort->isHidden());
    EXPECT_EQ(dlg.m_cbPort->count(), 2);
    dlg.m_cbPort->setCurrentIndex(1);
    dlg.m_cbPrinterType->setCurrentIndex(1);
    dlg.m_edDeviceName->setText("QR-210");
    dlg.OnBnClickedOk();
    EXPECT_EQ(dlg.result(), int(QDialog::Accepted));
    // The list is empty, so the proposed name is Printer1. The chosen address is saved as PortName
    // and the TCP port under the BaudRate key.
    EXPECT_EQ(IniValue("Printer1", "PortName"), "127.0.0.22");
    EXPECT_EQ(IniValue("Printer1", "BaudRate"), "9100");
}

// Switching to network and back to serial must not clear the names already typed.
TEST_F(AddDeviceDlgTest, TypingIsKeptWhenTheInterfaceChanges) {
    LoadPrinters("");
    CAddDeviceDlg dlg;
    dlg.OnInitDialog();
    dlg.m_edLogicalName->setText("Front desk");
    dlg.m_edDeviceName->setText("QR-210");
    dlg.m_rbNetwork->click();
    dlg.m_rbSerial->click();
    EXPECT_EQ(dlg.m_edLogicalName->text(), QStringLiteral("Front desk"));
    EXPECT_EQ(dlg.m_edDeviceName->text(), QStringLiteral("QR-210"));
}

// Only types 0 and 2 have a text; every other type, -1 included, gives an empty string. TextToType
// maps the empty string to 1 and "LabelPrinter" to 6, even though TypeToText(6) is empty, so the
// two functions do not undo each other.
TEST(AddDeviceDlgItems, TypeTextsAndTheListSearch) {
    App();
    struct TypeCase {
        int type;
        const char* text;
    } types[] = {{0, "Unknown type"}, {1, ""}, {2, "POSPrinter"}, {3, ""}, {5, ""}, {6, ""}, {-1, ""}};
    for (const TypeCase& c : types) EXPECT_EQ(CAddDeviceDlg::TypeToText(c.type), QString(c.text)) << c.type;
    EXPECT_EQ(CAddDeviceDlg::TextToType("POSPrinter"), 2);
    EXPECT_EQ(CAddDeviceDlg::TextToType("Unknown type"), 0);
    EXPECT_EQ(CAddDeviceDlg::TextToType(""), 1);
    EXPECT_EQ(CAddDeviceDlg::TextToType("LabelPrinter"), 6);

    QComboBox combo;
    combo.addItems({"COM1", "COM10", "COM2", "com3"});
    struct FindCase {
        const char* text;
        bool exactFirst;
        int index;
    } finds[] = {
        {"COM1", true, 0},                      // the exact item, not COM10 after it
        {"COM1", false, 1},                     // a plain prefix search starts at the second item
        {"com10", true, 1}, {"COM3", true, 3},  // case is ignored
        {"COM", false, 1},  {"COM", true, 1},  {"", true, -1}, {"LPT1", true, -1},
    };
    // With exactFirst set, an exact match that ignores case wins over a prefix match. Without an
    // exact match, or with exactFirst clear, a prefix search runs from the second item, so "COM"
    // gives index 1 either way; an empty or unknown text gives -1.
    for (const FindCase& c : finds) {
        EXPECT_EQ(CAddDeviceDlg::FindItem(&combo, c.text, c.exactFirst), c.index)
            << c.text << " exactFirst=" << c.exactFirst;
    }
}

}  // namespace
