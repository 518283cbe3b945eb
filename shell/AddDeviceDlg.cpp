/*
 * Builds and runs the dialog that adds a printer to the service's printer list, or edits a listed
 * one, and test-prints with the values entered. DoModal first resets the member fields in
 * OnInitDialog, loading the listed printer in edit mode. UpdatePortControls then lays out and
 * fills the controls for the chosen interface; the radio buttons, the port list and the Search
 * button re-run parts of that layout. UpdateData moves text between the edits and the member
 * fields in either direction. BuildDevice turns fields and controls into a CDeviceInfo, which Save
 * stores in the list and Test Print hands to a controller of its own.
 */
#include "AddDeviceDlg.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>

#include <cstdlib>
#include <iterator>
#include <mutex>

#include "DevicesList.h"
#include "PortListing.h"
#include "Ports.h"
#include "ControllerFactory.h"
#include "DeviceController.h"
#include "QevDeviceController.h"
#include "QuilletService.h"
#include "ShellHooks.h"
#include "StringTable.h"
#include "TraceManager.h"

namespace {

// Texts of the printer types, indexed by type.
const char* const kPrinterTypeTexts[] = {"Unknown type", "", "POSPrinter", "", "", ""};
// Six entries; TypeToText and TextToType stay within this count.
constexpr int kPrinterTypeTextCount = static_cast<int>(std::size(kPrinterTypeTexts));

// Function-local static shared by every dialog. While it is empty, OnBnClickedTestPrint uses
// CreateDeviceController.
CAddDeviceDlg::TestControllerFactory& TestFactory() {
    static CAddDeviceDlg::TestControllerFactory factory;
    return factory;
}

// The configured printer's controller that drives the same port, if any. The port manager
// shares one port object between callers of one name, so a test print there must not
// interleave its commands with that printer's, nor clear away its replies.
std::shared_ptr<CDeviceController> ConfiguredControllerOnPort(int portType, const XStringA& portString) {
    // With no service instance no printer is configured, so there is no port to share.
    if (!CQuilletService::HasInstance()) return nullptr;
    CDevicesList& list = CQuilletService::GetInstance()->m_DevicesList;
    for (int i = 0; i < list.GetCount(); ++i) {
        CDeviceInfo info;
        // The port type and the full port name must both match exactly. Entries that GetAt cannot
        // read are skipped, and the first match that has a controller wins.
        if (!list.GetAt(i, info) || info.m_PortType != portType || info.GetPortName() != portString) continue;
        if (auto controller = CQevDeviceController::GetInstance()->GetController(info.m_LogicalName))
            return controller;
    }
    return nullptr;
}

// atoi on the UTF-8 bytes reads only the leading digits: "9100abc" gives 9100, and empty or
// non-numeric text gives 0.
int AtoiOf(const QString& text) { return std::atoi(text.toUtf8().constData()); }

bool HasControlCharacter(const QString& text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Refuses the C0 control codes and DEL; a tab (0x09) is refused. Every character above
        // 0x7f passes.
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

QLabel* MakeLabel(QWidget* parent, int stringId, const QRect& rect) {
    // Plain text, so characters in the string resource show as written rather than being read as
    // rich text.
    auto* label = new QLabel(ToQ(ShellString(stringId)), parent);
    label->setTextFormat(Qt::PlainText);
    label->setGeometry(rect);
    return label;
}

void AddItems(QComboBox* combo, const XStringAList& items) {
    for (int i = 0; i < items.GetCount(); ++i) combo->addItem(ToQ(items.GetAt(i)));
}

QComboBox* MakeList(QWidget* parent, int id, const QRect& rect) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(QString::number(id));
    combo->setGeometry(rect);
    return combo;
}

}  // namespace

CAddDeviceDlg::CAddDeviceDlg(QWidget* parent)
    : QDialog(parent,
              Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("CAddDeviceDlg"));
    setWindowTitle(ToQ(ShellString(IDS_DLG_PRINTER_SETTING)));
    QFont dialogFont(QStringLiteral("Microsoft Sans Serif"));
    dialogFont.setPointSize(10);
    setFont(dialogFont);
    // The dialog cannot be resized; every control below sits at a fixed rectangle.
    setFixedSize(DluRect(0, 0, 151, 233).size());

    MakeLabel(this, IDS_LBL_PRINTER_TYPE, DluRect(8, 9, 56, 10));
    m_cbPrinterType = MakeList(this, IDC_COMBO_PRINTER_TYPE, DluRect(66, 7, 77, 14));
    MakeLabel(this, IDS_LBL_LOGICAL_NAME, DluRect(8, 27, 56, 10));
    m_edLogicalName = new QLineEdit(this);
    m_edLogicalName->setObjectName(QString::number(IDC_EDIT_LOGICAL_NAME));
    m_edLogicalName->setGeometry(DluRect(66, 25, 77, 13));
    MakeLabel(this, IDS_LBL_DEVICE_NAME, DluRect(8, 44, 56, 10));
    m_edDeviceName = new QLineEdit(this);
    m_edDeviceName->setObjectName(QString::number(IDC_EDIT_DEVICE_NAME));
    m_edDeviceName->setGeometry(DluRect(66, 42, 77, 13));
    m_chkCheckStatus = new QCheckBox(ToQ(ShellString(IDS_CHK_CHECK_STATUS)), this);
    m_chkCheckStatus->setObjectName(QString::number(IDC_CHECK_STATUS));
    m_chkCheckStatus->setGeometry(DluRect(66, 58, 77, 10));

    auto* interfaceBox = new QGroupBox(ToQ(ShellString(IDS_GRP_INTERFACE_TYPE)), this);
    interfaceBox->setGeometry(DluRect(7, 71, 137, 28));
    m_grpInterface = new QButtonGroup(this);
    auto makeRadio = [&](int stringId, int id, int x) {
        auto* radio = new QRadioButton(ToQ(ShellString(stringId)), interfaceBox);
        radio->setObjectName(QString::number(id));
        radio->setGeometry(DluRect(x, 12, 40, 10));
        m_grpInterface->addButton(radio, id);
        return radio;
    };
    m_rbUsb = makeRadio(IDS_RAD_USB, IDC_RADIO_USB, 7);
    m_rbSerial = makeRadio(IDS_RAD_SERIAL, IDC_RADIO_SERIAL, 47);
    m_rbNetwork = makeRadio(IDS_RAD_NETWORK, IDC_RADIO_NETWORK, 90);
    // Bluetooth and LPT take the row positions of USB and Serial and stay hidden. They remain in
    // the button group, so SelectRadio can still check them for a listed printer of those types.
    m_rbBluetooth = makeRadio(IDS_RAD_BLUETOOTH, IDC_RADIO_BLUETOOTH, 7);
    m_rbLpt = makeRadio(IDS_RAD_LPT, IDC_RADIO_LPT, 47);
    m_rbBluetooth->hide();
    m_rbLpt->hide();
    // idClicked passes the id given to addButton, which is the IDC_RADIO_ value that
    // OnBnClickedRadio switches on.
    connect(m_grpInterface, &QButtonGroup::idClicked, this, [this](int id) { OnBnClickedRadio(id); });

    m_grpCommunication = new QGroupBox(ToQ(ShellString(IDS_GRP_COMMUNICATION)), this);
    QWidget* comm = m_grpCommunication;
    m_lblPort = MakeLabel(comm, IDS_LBL_PORT, DluRect(6, 14, 52, 10));
    m_lblPort->setObjectName(QString::number(IDC_LABEL_PORT));
    // The port label and the IP label share one spot, as do the port combo and the IP edit;
    // UpdatePortControls shows one of each pair.
    m_lblIp = MakeLabel(comm, IDS_LBL_IP, DluRect(6, 14, 52, 10));
    m_lblIp->setObjectName(QString::number(IDC_LABEL_IP));
    m_cbPort = MakeList(comm, IDC_COMBO_PORT, DluRect(59, 12, 72, 14));
    m_edIpAddress = new QLineEdit(comm);
    m_edIpAddress->setObjectName(QString::number(IDC_IPADDRESS));
    m_edIpAddress->setGeometry(DluRect(59, 12, 46, 13));
    // Checks only the shape while typing: empty, or one to four dot-separated groups of up to
    // three digits. Partial input such as "10." is accepted; letters are not.
    m_edIpAddress->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("^(\\d{1,3}(\\.\\d{0,3}){0,3})?$")), m_edIpAddress));
    m_btnSearch = new QPushButton(ToQ(ShellString(IDS_BTN_SEARCH)), comm);
    m_btnSearch->setObjectName(QString::number(IDC_BTN_SEARCH));
    m_btnSearch->setGeometry(DluRect(107, 11, 25, 15));
    // Only Save is the default button. With autoDefault off, the other buttons do not take over
    // Enter when they have focus.
    m_btnSearch->setAutoDefault(false);
    connect(m_btnSearch, &QPushButton::clicked, this, [this] { OnBnClickedSearch(); });

    // One label serves both the baud-rate combo and the TCP port edit below it; UpdatePortControls
    // switches its text.
    m_lblBaudOrTcp = MakeLabel(comm, IDS_LBL_BAUDRATE, DluRect(6, 31, 52, 10));
    m_lblBaudOrTcp->setObjectName(QString::number(IDC_LABEL_BAUD_OR_TCP));
    m_cbBaudRate = MakeList(comm, IDC_COMBO_BAUDRATE, DluRect(59, 29, 72, 14));
    for (const char* item : kBaudRateItems) m_cbBaudRate->addItem(ToQ(item));
    m_edTcpPort = new QLineEdit(comm);
    m_edTcpPort->setObjectName(QString::number(IDC_EDIT_TCP_PORT));
    m_edTcpPort->setGeometry(DluRect(59, 29, 72, 13));

    m_lblDataBits = MakeLabel(comm, IDS_LBL_DATABITS, DluRect(6, 48, 52, 10));
    m_cbDataBits = MakeList(comm, IDC_COMBO_DATABITS, DluRect(59, 46, 72, 14));
    for (const char* item : kDataBitsItems) m_cbDataBits->addItem(ToQ(item));
    m_lblParity = MakeLabel(comm, IDS_LBL_PARITY, DluRect(6, 65, 52, 10));
    m_cbParity = MakeList(comm, IDC_COMBO_PARITY, DluRect(59, 63, 72, 14));
    for (const char* item : kParityItems) m_cbParity->addItem(ToQ(item));
    m_lblStopBits = MakeLabel(comm, IDS_LBL_STOPBITS, DluRect(6, 82, 52, 10));
    m_cbStopBits = MakeList(comm, IDC_COMBO_STOPBITS, DluRect(59, 80, 72, 14));
    for (const char* item : kStopBitsItems) m_cbStopBits->addItem(ToQ(item));
    m_lblFlowControl = MakeLabel(comm, IDS_LBL_FLOW_CONTROL, DluRect(6, 99, 52, 10));
    m_cbFlowControl = MakeList(comm, IDC_COMBO_FLOWCONTROL, DluRect(59, 97, 72, 14));
    for (const char* item : kFlowControlItems) m_cbFlowControl->addItem(ToQ(item));
    m_grpCommunication->setGeometry(DluRect(7, 102, 137, 114));
    // Like the resource's drop-down lists, none starts with a selection.
    for (QComboBox* combo : {m_cbBaudRate, m_cbDataBits, m_cbParity, m_cbStopBits, m_cbFlowControl}) {
        combo->setCurrentIndex(-1);
    }

    m_btnTestPrint = new QPushButton(ToQ(ShellString(IDS_BTN_TEST_PRINT)), this);
    m_btnTestPrint->setObjectName(QString::number(IDC_ADD_TEST_PRINT));
    m_btnTestPrint->setGeometry(DluRect(7, 219, 44, 13));
    m_btnTestPrint->setAutoDefault(false);
    connect(m_btnTestPrint, &QPushButton::clicked, this, [this] { OnBnClickedTestPrint(); });
    m_btnSave = new QPushButton(ToQ(ShellString(IDS_BTN_SAVE)), this);
    m_btnSave->setObjectName(QStringLiteral("1"));
    m_btnSave->setGeometry(DluRect(54, 219, 44, 13));
    m_btnSave->setDefault(true);
    connect(m_btnSave, &QPushButton::clicked, this, [this] { OnBnClickedOk(); });
    m_btnClose = new QPushButton(ToQ(ShellString(IDS_BTN_CLOSE)), this);
    m_btnClose->setObjectName(QStringLiteral("2"));
    m_btnClose->setGeometry(DluRect(101, 219, 44, 13));
    m_btnClose->setAutoDefault(false);
    connect(m_btnClose, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });

    // activated fires only on the user's choice, not on setCurrentIndex, so UpdatePortControls
    // calls OnCbnSelchangePort itself.
    connect(m_cbPort, QOverload<int>::of(&QComboBox::activated), this, [this](int) { OnCbnSelchangePort(); });
}

CAddDeviceDlg::~CAddDeviceDlg() = default;

// Must come before DoModal, because OnInitDialog reads m_bEditMode.
void CAddDeviceDlg::SetEditMode(const QString& logicalName) {
    m_bEditMode = true;
    m_strEditName = logicalName;
}

int CAddDeviceDlg::DoModal() {
    // Each run resets the fields first, so the same dialog object can be shown again.
    OnInitDialog();
    return ShellRunModal(this);
}

void CAddDeviceDlg::SetTestControllerFactory(TestControllerFactory factory) {
    TestFactory() = std::move(factory);
}

QString CAddDeviceDlg::TypeToText(int printerType) {
    // An out-of-range type gives an empty text, which FindItem matches to nothing.
    if (printerType < 0 || printerType >= kPrinterTypeTextCount) return QString();
    return ToQ(kPrinterTypeTexts[printerType]);
}

int CAddDeviceDlg::TextToType(const QString& text) {
    for (int i = 0; i < kPrinterTypeTextCount; ++i) {
        if (text == ToQ(kPrinterTypeTexts[i])) return i;
    }
    // Unmatched text gives 6, past every valid index. An empty text matches index 1, the first
    // empty entry.
    return kPrinterTypeTextCount;
}

int CAddDeviceDlg::FindItem(const QComboBox* combo, const QString& text, bool exactFirst) {
    const int count = combo->count();
    if (text.isEmpty() || count == 0) return -1;
    // Items from the second to the last, then the first.
    auto order = [count](int n) { return (n + 1) % count; };
    // The exact pass guards against prefix hits. With items COM1 and COM10 and the text COM1, the
    // prefix pass alone tries index 1 first and returns COM10; the exact pass returns COM1.
    if (exactFirst) {
        for (int n = 0; n < count; ++n) {
            if (combo->itemText(order(n)).compare(text, Qt::CaseInsensitive) == 0) return order(n);
        }
    }
    for (int n = 0; n < count; ++n) {
        if (combo->itemText(order(n)).startsWith(text, Qt::CaseInsensitive)) return order(n);
    }
    return -1;
}

// true copies the four edit-backed controls into the fields; false writes the fields back. The
// combos are not covered here and are read directly where needed.
void CAddDeviceDlg::UpdateData(bool saveAndValidate) {
    if (saveAndValidate) {
        m_strLogicalName = m_edLogicalName->text();
        m_strTcpPort = m_edTcpPort->text();
        m_strDeviceName = m_edDeviceName->text();
        m_bCheckStatus = m_chkCheckStatus->isChecked();
    } else {
        m_edLogicalName->setText(m_strLogicalName);
        m_edTcpPort->setText(m_strTcpPort);
        m_edDeviceName->setText(m_strDeviceName);
        m_chkCheckStatus->setChecked(m_bCheckStatus);
    }
}

void CAddDeviceDlg::SelectRadio(int portType) {
    switch (portType) {
        case PORT_TYPE_WIFI:
        case PORT_TYPE_ETHERNET:
            m_rbNetwork->setChecked(true);
            break;
        case PORT_TYPE_BLUETOOTH:
            m_rbBluetooth->setChecked(true);
            break;
        case PORT_TYPE_USB:
            m_rbUsb->setChecked(true);
            break;
        case PORT_TYPE_COM:
            m_rbSerial->setChecked(true);
            break;
        case PORT_TYPE_LPT:
            m_rbLpt->setChecked(true);
            break;
        default:
            // An exclusive group will not let its checked button be unchecked. Turning exclusivity
            // off for a moment allows it; from OnInitDialog m_rbUsb is the checked one, so no
            // interface radio stays checked.
            m_grpInterface->setExclusive(false);
            m_rbUsb->setChecked(false);
            m_grpInterface->setExclusive(true);
            break;
    }
}

bool CAddDeviceDlg::OnInitDialog() {
    m_nPrinterType = 0;
    m_strPortName.clear();
    m_strDeviceName.clear();
    m_bCheckStatus = false;
    m_nBaudRate = 9600;
    m_nDataBits = 8;
    m_nParity = 0;
    m_nStopBits = 0;
    m_nFlowControl = 0;

    CDevicesList& list = CQuilletService::GetInstance()->m_DevicesList;
    // Takes the first free name: with Printer1 and Printer2 listed, the loop settles on Printer3.
    // In edit mode GetDeviceInfo then replaces it.
    int number = 1;
    m_strLogicalName = QStringLiteral("Printer%1").arg(number);
    while (list.Contains(FromQ(m_strLogicalName)))
        m_strLogicalName = QStringLiteral("Printer%1").arg(++number);

    m_nPortType = PORT_TYPE_USB;
    // These defaults hold unless a listed printer overrides them.
    m_rbUsb->setChecked(true);

    if (m_bEditMode) {
        // A name that is no longer listed leaves the defaults in place.
        GetDeviceInfo(m_strEditName);
    } else {
        setWindowTitle(ToQ(ShellString(IDS_DLG_ADD_PRINTER)));
    }

    m_cbPrinterType->clear();
    m_cbPrinterType->addItem(ToQ(ShellString(IDS_TYPE_UNKNOWN)));
    m_cbPrinterType->addItem(ToQ(ShellString(IDS_TYPE_POS)));
    // No type is chosen yet; UpdatePortControls or OnCbnSelchangePort picks one.
    m_cbPrinterType->setCurrentIndex(-1);

    // m_bInitialized is still false here, so an empty USB list falls back to serial without
    // showing a message.
    UpdatePortControls();
    m_bInitialized = true;
    return true;
}

bool CAddDeviceDlg::GetDeviceInfo(const QString& logicalName) {
    CDeviceInfo device;
    if (!CQuilletService::GetInstance()->m_DevicesList.GetDeviceInfo(FromQ(logicalName), device)) {
        return false;
    }
    m_nPrinterType = device.m_PrinterType;
    m_strDeviceName = ToQ(device.m_Physical);
    m_strLogicalName = ToQ(device.m_LogicalName);
    m_bCheckStatus = device.m_CheckStatus != 0;
    m_nPortType = device.m_PortType;
    SelectRadio(m_nPortType);
    const QString portString = ToQ(device.GetPortName());
    const int colon = portString.indexOf(QLatin1Char(':'));
    // Keeps the text before the first colon: "A:B" gives "A".
    m_strPortName = colon >= 0 ? portString.left(colon) : portString;
    m_nBaudRate = device.m_BaudRate;
    m_nDataBits = device.m_DataBits;
    m_nParity = device.m_Parity;
    m_nStopBits = device.m_StopBits;
    m_nFlowControl = device.m_FlowControl;
    if (m_nPortType == PORT_TYPE_WIFI || m_nPortType == PORT_TYPE_ETHERNET) {
        // Network devices keep their TCP port in m_BaudRate, which is where BuildDevice stores it.
        m_strTcpPort = QString::number(device.m_BaudRate);
    }
    // Fills the edits now; UpdatePortControls writes the fields to them again later.
    UpdateData(false);
    return true;
}

void CAddDeviceDlg::OnBnClickedRadio(int id) {
    // Text typed into the edits so far is kept: the controls are refilled from the fields.
    UpdateData(true);
    switch (id) {
        case IDC_RADIO_USB:
            m_nPortType = PORT_TYPE_USB;
            break;
        case IDC_RADIO_SERIAL:
            m_nPortType = PORT_TYPE_COM;
            break;
        case IDC_RADIO_NETWORK:
            // Applies only when arriving from another interface. Outside edit mode,
            // UpdatePortControls resets the port to 9100 anyway.
            if (m_nPortType != PORT_TYPE_ETHERNET && m_nPortType != PORT_TYPE_WIFI) {
                m_strTcpPort = QStringLiteral("9100");
            }
            m_nPortType = PORT_TYPE_ETHERNET;
            break;
        case IDC_RADIO_BLUETOOTH:
            m_nPortType = PORT_TYPE_BLUETOOTH;
            break;
        case IDC_RADIO_LPT:
            m_nPortType = PORT_TYPE_LPT;
            break;
        default:
            // An unknown id leaves the layout as it is.
            return;
    }
    UpdatePortControls();
}

void CAddDeviceDlg::UpdatePortControls() {
    // Starts from the serial layout, with every setting combo disabled and the port list empty.
    // The switch then changes only what its interface needs.
    m_lblPort->setText(ToQ(ShellString(IDS_LBL_PORT)));
    m_lblBaudOrTcp->setText(ToQ(ShellString(IDS_LBL_BAUDRATE)));
    m_lblPort->show();
    m_cbPort->setGeometry(DluRect(59, 12, 72, 14));
    m_cbPort->show();
    m_cbBaudRate->show();
    m_lblIp->hide();
    m_btnSearch->hide();
    m_edIpAddress->hide();
    m_edTcpPort->hide();
    for (QComboBox* combo : {m_cbBaudRate, m_cbDataBits, m_cbParity, m_cbStopBits, m_cbFlowControl}) {
        combo->setEnabled(false);
    }
    m_cbPort->clear();

    switch (m_nPortType) {
        case PORT_TYPE_BLUETOOTH:
        case PORT_TYPE_COM:
            m_cbBaudRate->setEnabled(true);
            if (m_nPortType == PORT_TYPE_COM) {
                for (QComboBox* combo : {m_cbDataBits, m_cbParity, m_cbStopBits, m_cbFlowControl}) {
                    combo->setEnabled(true);
                }
            }
            // Bluetooth lists the same serial ports as COM, but only its baud rate can be set.
            AddItems(m_cbPort, MakePortList(PORT_TYPE_COM));
            m_cbBaudRate->setCurrentIndex(FindItem(m_cbBaudRate, QString::number(m_nBaudRate), false));
            m_cbDataBits->setCurrentIndex(FindItem(m_cbDataBits, QString::number(m_nDataBits), false));
            // Parity, stop bits and flow control are stored as list indexes; a value out of range
            // leaves no selection.
            m_cbParity->setCurrentIndex(m_nParity >= 0 && m_nParity < m_cbParity->count() ? m_nParity : -1);
            m_cbStopBits->setCurrentIndex(
                m_nStopBits >= 0 && m_nStopBits < m_cbStopBits->count() ? m_nStopBits : -1);
            m_cbFlowControl->setCurrentIndex(
                m_nFlowControl >= 0 && m_nFlowControl < m_cbFlowControl->count() ? m_nFlowControl : -1);
            break;
        case PORT_TYPE_LPT:
            AddItems(m_cbPort, MakePortList(PORT_TYPE_LPT));
            break;
        case PORT_TYPE_WIFI:
        case PORT_TYPE_ETHERNET:
            m_lblBaudOrTcp->setText(ToQ(ShellString(IDS_LBL_TCP_PORT)));
            m_lblPort->hide();
            m_cbPort->hide();
            m_cbBaudRate->hide();
            m_lblIp->show();
            m_btnSearch->show();
            m_edIpAddress->show();
            m_edTcpPort->show();
            // In edit mode the loaded TCP port is kept.
            if (!m_bEditMode) m_strTcpPort = QStringLiteral("9100");
            break;
        case PORT_TYPE_USB: {
            const XStringAList pids = MakeUsbPidList();
            const CZRKCustomerTable& table = CZRKCustomerTable::GetInstance();
            // A USB product id becomes an item only when the table gives a model name for it.
            for (int i = 0; i < pids.GetCount(); ++i) {
                const XStringA model = table.GetModelName(kCustomerMakerQN4, pids.GetAt(i));
                if (model.IsNotEmpty()) m_cbPort->addItem(ToQ(model));
            }
            if (m_cbPort->count() == 0) {
                if (m_bInitialized) ShellMessageBox(this, ToQ(ShellString(IDS_NO_PRINTERS_CONNECTED)));
                m_rbSerial->setChecked(true);
                m_nPortType = PORT_TYPE_COM;
                // Falls back to serial and lays out again. That pass takes the COM branch, so the
                // recursion goes only one level deep.
                UpdatePortControls();
                return;
            }
            const int found = FindItem(m_cbPort, m_strDeviceName, true);
            // Selects the model matching the device name, exact match first, or else the first
            // model.
            m_cbPort->setCurrentIndex(found >= 0 ? found : 0);
            break;
        }
        default:
            break;
    }

    if (m_nPortType == PORT_TYPE_WIFI || m_nPortType == PORT_TYPE_ETHERNET) {
        m_edIpAddress->setText(m_strPortName);
    } else if (m_nPortType != PORT_TYPE_USB) {
        const int found = FindItem(m_cbPort, m_strPortName, true);
        // Selects the matching port name, or else the first item, or else nothing when the list is
        // empty.
        m_cbPort->setCurrentIndex(found >= 0 ? found : (m_cbPort->count() > 0 ? 0 : -1));
    }

    if (m_nPortType == PORT_TYPE_USB) {
        // For USB the type comes from the chosen model, not from m_nPrinterType.
        OnCbnSelchangePort();
    } else {
        const int found = FindItem(m_cbPrinterType, TypeToText(m_nPrinterType), false);
        if (found >= 0) m_cbPrinterType->setCurrentIndex(found);
    }
    // Writes the fields back to the edits, including a TCP port reset to 9100.
    UpdateData(false);
}

void CAddDeviceDlg::OnCbnSelchangePort() {
    if (m_nPortType != PORT_TYPE_USB) return;
    // Text typed into the edits so far is kept; only the device name follows the model.
    UpdateData(true);
    const QString model = m_cbPort->currentText();
    const CZRKCustomerTable& table = CZRKCustomerTable::GetInstance();
    const XStringA pid = table.GetPid(kCustomerMakerQN4, FromQ(model));
    const CZRKDeviceInfo* record = table.Find(kCustomerMakerQN4, pid);
    // Takes the class code divided by ten, as an integer: 25 gives type 2, POSPrinter in
    // kPrinterTypeTexts. A model without a record gives 0.
    m_nPrinterType = record ? record->m_nClassCode / 10 : 0;
    const int before = m_cbPrinterType->currentIndex();
    const int found = FindItem(m_cbPrinterType, TypeToText(m_nPrinterType), false);
    // If no item matches the type, the first item is selected.
    m_cbPrinterType->setCurrentIndex(found >= 0 ? found : 0);
    m_chkCheckStatus->hide();
    // The edits are rewritten only when the model or the selected type changed.
    if (m_strDeviceName != model || m_cbPrinterType->currentIndex() != before) {
        m_strDeviceName = model;
        UpdateData(false);
    }
}

void CAddDeviceDlg::OnBnClickedSearch() {
    // Lists both network kinds in one call.
    const XStringAList found = MakePortList(PORT_TYPE_WIFI | PORT_TYPE_ETHERNET);
    if (!found.IsEmpty()) {
        m_cbPort->clear();
        AddItems(m_cbPort, found);
        // The combo takes the IP edit's place; BuildDevice then reads the port from the combo.
        m_cbPort->setGeometry(m_edIpAddress->geometry());
        m_cbPort->show();
        m_edIpAddress->hide();
    }
    // With nothing found the IP edit stays visible. A list from an earlier search keeps its items
    // and gets its first item selected.
    if (m_cbPort->count() > 0) m_cbPort->setCurrentIndex(0);
}

std::unique_ptr<CDeviceInfo> CAddDeviceDlg::BuildDevice() {
    UpdateData(true);
    auto device = std::make_unique<CDeviceInfo>();
    // The type comes from the combo's text through kPrinterTypeTexts.
    device->SetPrinterType(TextToType(m_cbPrinterType->currentText()));
    device->m_LogicalName = FromQ(m_strLogicalName);
    device->m_Physical = FromQ(m_strDeviceName);
    device->m_PortType = m_nPortType;
    device->m_CheckStatus = m_bCheckStatus ? 1 : 0;

    // Stays empty when no port is selected.
    QString portName = m_cbPort->currentIndex() >= 0 ? m_cbPort->currentText() : QString();
    switch (m_nPortType) {
        case PORT_TYPE_BLUETOOTH:
        case PORT_TYPE_COM:
            // With no selection the text is empty, so the baud rate becomes 0.
            device->m_BaudRate = AtoiOf(m_cbBaudRate->currentText());
            if (m_nPortType == PORT_TYPE_COM) {
                device->m_DataBits = AtoiOf(m_cbDataBits->currentText());
                device->m_Parity = m_cbParity->currentIndex();
                device->m_StopBits = m_cbStopBits->currentIndex();
                // These are -1 when no item is chosen.
                device->m_FlowControl = m_cbFlowControl->currentIndex();
            }
            break;
        case PORT_TYPE_WIFI:
        case PORT_TYPE_ETHERNET:
            device->m_BaudRate = AtoiOf(m_strTcpPort);
            // The IP edit is used only while Search has put no addresses in the combo.
            if (m_cbPort->count() == 0) portName = m_edIpAddress->text();
            break;
        case PORT_TYPE_USB:
            // USB ports are named after the model, falling back to the combo's text when the
            // device name is empty.
            portName = m_strDeviceName.isEmpty() ? portName : m_strDeviceName;
            break;
        case PORT_TYPE_LPT:
            break;
        default:
            // An unknown port type leaves the port name unset.
            return device;
    }
    device->SetPortName(FromQ(portName));
    return device;
}

bool CAddDeviceDlg::StoreDevice() {
    std::unique_ptr<CDeviceInfo> device = BuildDevice();
    // Copied before release(), after which device no longer holds the object.
    const XStringA logicalName = device->m_LogicalName;
    const int portType = device->m_PortType;
    const XStringA portString = device->GetPortName();
    CQuilletService* service = CQuilletService::GetInstance();
    const bool written = service->m_DevicesList.AddDevice(device.release());
    // Created whatever AddDevice returned; that result only decides OnBnClickedOk's message.
    CQevDeviceController::GetInstance()->CreateController(logicalName, portType, portString);
    return written;
}

void CAddDeviceDlg::OnBnClickedOk() {
    UpdateData(true);
    // Refuses both index -1 (nothing chosen) and index 0 (the unknown type).
    if (m_cbPrinterType->currentIndex() <= 0) {
        ShellMessageBox(this, ToQ(ShellString(IDS_SELECT_PRINTER_TYPE)));
        return;
    }
    if (m_strLogicalName.trimmed().isEmpty()) {
        ShellMessageBox(this, ToQ(ShellString(IDS_ENTER_LOGICAL_NAME)));
        return;
    }
    // The printer list keeps only names it can write as a section and address in a URL.
    if (!CDevicesList::IsValidLogicalName(FromQ(m_strLogicalName))) {
        ShellMessageBox(this, ToQ(ShellString(IDS_LOGICAL_NAME_REFUSED)));
        return;
    }
    if (m_strDeviceName.isEmpty()) {
        ShellMessageBox(this, ToQ(ShellString(IDS_ENTER_DEVICE_NAME)));
        return;
    }
    if (HasControlCharacter(m_strDeviceName)) {
        ShellMessageBox(this, ToQ(ShellString(IDS_DEVICE_NAME_REFUSED)));
        return;
    }
    // After this message the dialog still closes as accepted.
    if (!StoreDevice()) {
        ShellMessageBox(this, ToQ(ShellString(IDS_PRINTER_NOT_SAVED)));
    }
    done(QDialog::Accepted);
}

// The test runs on a controller of its own, made from the dialog's values: the printer list,
// quillet.ini and the configured controllers stay as they are, also for a listed name.
void CAddDeviceDlg::OnBnClickedTestPrint() {
    // BuildDevice reads the edits into the fields first, so the test uses the text shown.
    std::unique_ptr<CDeviceInfo> device = BuildDevice();
    const TestControllerFactory& factory = TestFactory();
    std::shared_ptr<CDeviceController> controller =
        factory ? factory(device->m_PrinterType) : CreateDeviceController(device->m_PrinterType);
    if (!controller) {
        ShellMessageBox(this, ToQ(ShellString(IDS_UNKNOWN_PRINTER_TYPE)));
        return;
    }
    controller->SetDevice(device->m_LogicalName, device->m_PortType, device->GetPortName(),
                          device->m_PrinterType);
    bool printed = false;
    {
        std::shared_ptr<CDeviceController> configured =
            ConfiguredControllerOnPort(device->m_PortType, device->GetPortName());
        std::unique_lock<std::mutex> shared;
        // If both were the same controller, this would lock one std::mutex twice and block this
        // thread; the check skips that case.
        if (configured && configured != controller)
            shared = std::unique_lock<std::mutex>(configured->GetOperationLock());
        // Lock order: the configured printer's lock first, then the test controller's.
        std::lock_guard<std::mutex> guard(controller->GetOperationLock());
        printed = controller->TestPrint(device->m_LogicalName);
    }
    // Both locks were released at the end of the block, before any message box waits for the user.
    if (!printed) {
        TraceError("CAddDeviceDlg::OnBnClickedTestPrint", __LINE__, "test print on %s failed",
                   device->m_LogicalName.c_str());
        ShellMessageBox(this, ToQ(ShellString(IDS_CANNOT_CONNECT)));
    }
}
