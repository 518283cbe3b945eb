#pragma once
// CAddDeviceDlg: the modal dialog in which the user adds a printer or changes a configured one:
// printer type, logical name, device name, status checking, the interface (USB, serial,
// network; Bluetooth and LPT exist but are hidden) and the port with its serial settings or
// network address. "Save" writes the printer into the printer list and quillet.ini and gives it
// a new printer controller at once; "Test Print" tries the entered settings on a controller of
// its own, leaving the configured printers untouched.

#include <QDialog>
#include <QString>

#include <functional>
#include <memory>

#include "XString.h"

class CDeviceController;
class CDeviceInfo;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

// Control ids (kept as names of the widgets, for tests and the trace).
constexpr int IDD_ADD_DEVICE = 129;
constexpr int IDC_ADD_TEST_PRINT = 1000;
constexpr int IDC_RADIO_USB = 1005;
constexpr int IDC_RADIO_SERIAL = 1006;
constexpr int IDC_RADIO_NETWORK = 1007;
constexpr int IDC_RADIO_BLUETOOTH = 1008;
constexpr int IDC_RADIO_LPT = 1009;
constexpr int IDC_COMBO_PORT = 1010;
constexpr int IDC_COMBO_BAUDRATE = 1011;
constexpr int IDC_COMBO_DATABITS = 1012;
constexpr int IDC_COMBO_PARITY = 1013;
constexpr int IDC_COMBO_STOPBITS = 1014;
constexpr int IDC_COMBO_FLOWCONTROL = 1015;
constexpr int IDC_COMBO_PRINTER_TYPE = 1016;
constexpr int IDC_IPADDRESS = 1017;
constexpr int IDC_EDIT_TCP_PORT = 1018;
constexpr int IDC_CHECK_STATUS = 1019;
constexpr int IDC_EDIT_LOGICAL_NAME = 1022;
constexpr int IDC_LABEL_BAUD_OR_TCP = 1023;
constexpr int IDC_LABEL_PORT = 1024;
constexpr int IDC_LABEL_IP = 1025;
constexpr int IDC_BTN_SEARCH = 1026;
constexpr int IDC_EDIT_DEVICE_NAME = 1027;

class CAddDeviceDlg : public QDialog {
    Q_OBJECT
public:
    // Makes the controller of a test print from the printer type; the default makes the
    // receipt-printer controller for types 2 to 4 and none otherwise.
    using TestControllerFactory = std::function<std::shared_ptr<CDeviceController>(int printerType)>;

    explicit CAddDeviceDlg(QWidget* parent = nullptr);
    ~CAddDeviceDlg() override;

    // Set by the main dialog before the run; add mode otherwise.
    void SetEditMode(const QString& logicalName);

    // OnInitDialog, then the modal run (through the shell's modal hook).
    int DoModal();

    bool OnInitDialog();
    void UpdatePortControls();
    // Builds the printer from the controls, adds it to the list and gives it a controller.
    // False when quillet.ini could not be written (the printer is then listed until exit).
    bool StoreDevice();
    void OnBnClickedOk();
    void OnBnClickedTestPrint();
    void OnBnClickedSearch();
    void OnCbnSelchangePort();
    void OnBnClickedRadio(int id);

    // Takes a listed printer's settings into the dialog; false (traced) when not listed.
    bool GetDeviceInfo(const QString& logicalName);

    // Fields <-> controls (MFC's data exchange): true takes the controls into the fields.
    void UpdateData(bool saveAndValidate);

    // Printer-type texts: index = printer type (0..5).
    static QString TypeToText(int printerType);
    static int TextToType(const QString& text);

    // The first item of combo that begins with text (ignoring case), looking from the second
    // item to the last and then at the first; -1 for an empty text or no match. With
    // exactFirst an item equal to text (ignoring case) wins over a prefix match.
    static int FindItem(const QComboBox* combo, const QString& text, bool exactFirst);

    static void SetTestControllerFactory(TestControllerFactory factory);

    // --- fields ---
    bool m_bEditMode = false;
    QString m_strEditName;
    bool m_bInitialized = false;
    int m_nPrinterType = 0;
    int m_nPortType = 0;
    QString m_strPortName;
    int m_nBaudRate = 9600;
    int m_nDataBits = 8;
    int m_nParity = 0;
    int m_nStopBits = 0;
    int m_nFlowControl = 0;
    QString m_strLogicalName;
    QString m_strTcpPort;
    QString m_strDeviceName;
    bool m_bCheckStatus = false;

    // --- controls ---
    QComboBox* m_cbPrinterType = nullptr;   // 1016
    QLineEdit* m_edLogicalName = nullptr;   // 1022
    QLineEdit* m_edDeviceName = nullptr;    // 1027
    QCheckBox* m_chkCheckStatus = nullptr;  // 1019
    QRadioButton* m_rbUsb = nullptr;        // 1005
    QRadioButton* m_rbSerial = nullptr;     // 1006
    QRadioButton* m_rbNetwork = nullptr;    // 1007
    QRadioButton* m_rbBluetooth = nullptr;  // 1008 (hidden)
    QRadioButton* m_rbLpt = nullptr;        // 1009 (hidden)
    QLabel* m_lblPort = nullptr;            // 1024
    QComboBox* m_cbPort = nullptr;          // 1010
    QLabel* m_lblIp = nullptr;              // 1025
    QLineEdit* m_edIpAddress = nullptr;     // 1017
    QPushButton* m_btnSearch = nullptr;     // 1026
    QLabel* m_lblBaudOrTcp = nullptr;       // 1023
    QComboBox* m_cbBaudRate = nullptr;      // 1011
    QLineEdit* m_edTcpPort = nullptr;       // 1018
    QComboBox* m_cbDataBits = nullptr;      // 1012
    QComboBox* m_cbParity = nullptr;        // 1013
    QComboBox* m_cbStopBits = nullptr;      // 1014
    QComboBox* m_cbFlowControl = nullptr;   // 1015
    QPushButton* m_btnTestPrint = nullptr;  // 1000
    QPushButton* m_btnSave = nullptr;       // 1 (OK)
    QPushButton* m_btnClose = nullptr;      // 2 (Cancel)

private:
    // The printer the controls describe (StoreDevice's steps 1 to 5).
    std::unique_ptr<CDeviceInfo> BuildDevice();
    void SelectRadio(int portType);

    QButtonGroup* m_grpInterface = nullptr;
    QGroupBox* m_grpCommunication = nullptr;
    QLabel* m_lblDataBits = nullptr;
    QLabel* m_lblParity = nullptr;
    QLabel* m_lblStopBits = nullptr;
    QLabel* m_lblFlowControl = nullptr;
};
