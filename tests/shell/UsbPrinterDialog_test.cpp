// The add-printer dialog over the port layer's own USB enumeration: the printers of a fixture
// sysfs tree are offered by model, and the saved port name finds the printer again.

#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>

#include <memory>

#include "AddDeviceDlg.h"
#include "DevicesList.h"
#include "PortListing.h"
#include "PortListingSourceImpl.h"
#include "ShellTestSupport.h"
#include "UsbFixture.h"
#include "ZRKDeviceTable.h"

using namespace shelltest;

namespace {

class UsbPrinterDialogTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        SetPortListingSource(std::make_unique<CPortListingSourceImpl>());
    }
    void TearDown() override {
        SetPortListingSource(nullptr);
        ShellFixture::TearDown();
    }
    usbtest::UsbFixture usb;
};

TEST_F(UsbPrinterDialogTest, AttachedPrintersAreOfferedByModelAndTheSavedNameFindsThem) {
    // A receipt printer of the dialog's maker on usblp, a label printer of the other maker on
    // HID, and a model of the big table that the dialog does not offer.
    usb.AddDevice("1-2", kMakerUsbVendorId, "0a22", "R1");
    usb.AddUsblp("1-2", 0);
    usb.AddDevice("1-3", kMakerUsbVendorId, "0b11", "L1");
    usb.AddHidraw("1-3", 0);
    usb.AddDevice("1-4", kMakerUsbVendorId, "0a01", "R2");
    usb.AddUsblp("1-4", 1);
    WriteIni(ServiceSection(18080));
    CQuilletService::GetInstance()->m_DevicesList.Load();

    CAddDeviceDlg dlg;
    dlg.OnInitDialog();
    EXPECT_TRUE(m_boxes.empty());
    ASSERT_TRUE(dlg.m_rbUsb->isChecked());
    ASSERT_EQ(dlg.m_cbPort->count(), 1);
    EXPECT_EQ(dlg.m_cbPort->itemText(0), QStringLiteral("QR-380"));
    EXPECT_EQ(dlg.m_edDeviceName->text(), QStringLiteral("QR-380"));
    dlg.m_edLogicalName->setText("Counter");
    dlg.OnBnClickedOk();
    ASSERT_EQ(dlg.result(), int(QDialog::Accepted));
    EXPECT_EQ(IniValue("Counter", "PortType"), "16");
    ASSERT_EQ(IniValue("Counter", "PortName"), "QR-380");

    const std::string path = usbtest::UsbFixture::UsbPath(kMakerUsbVendorId, "0a22", "r1", "1-2");
    EXPECT_EQ(ResolveUsbDevicePath("QR-380"), XStringA(path.c_str()));
}

}  // namespace
