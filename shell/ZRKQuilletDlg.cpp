/*
 * Builds and runs the main window and owns the service for the program's life. The constructor
 * lays out the controls in dialog units and wires their signals; DoModal runs OnInitDialog and
 * then a private event loop until EndDialog leaves it. Each handler that can open a nested modal
 * run holds a ModalScope, so an exit asked for by RequestExit or a tray-less close waits until the
 * depth is back to zero and start-up is over. Visibility is kept in m_bHidden, which is copied
 * into the tray icon, and in m_bKeepHidden, which makes the setVisible override drop every show.
 * The cached m_nSelectedRow decides which buttons are enabled.
 */
#include "ZRKQuilletDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>

#include <algorithm>

#include "AddDeviceDlg.h"
#include "DevicesList.h"
#include "ListenerOwner.h"
#include "NetHelper.h"
#include "PrefsStatic.h"
#include "QuilletService.h"
#include "QuilletSettingDlg.h"
#include "ShellHooks.h"
#include "StringTable.h"
#include "TraceManager.h"
#include "UIThread.h"
#include "VersionBlock.h"
#include "WinHelper.h"

namespace {
// MakeBackgroundPicture draws at this size, and paintEvent stretches the result over m_rcPicture.
constexpr int kPictureWidth = 438;
constexpr int kPictureHeight = 392;
}  // namespace

// Counts a handler that may run a nested (modal) loop. An exit asked for by a signal while
// one runs waits until the handler has unwound, so nothing the handler still uses is deleted
// under it.
class CZRKQuilletDlg::ModalScope {
public:
    // Raises the dialog's modal depth for as long as the scope lives.
    explicit ModalScope(CZRKQuilletDlg& dlg) : m_dlg(dlg) { ++m_dlg.m_nModalDepth; }
    ~ModalScope() {
        // Only the outermost scope runs a deferred exit, never during start-up (DoModal handles
        // that case), and m_bEnded stops a second shutdown.
        if (--m_dlg.m_nModalDepth == 0 && m_dlg.m_bExitPending && !m_dlg.m_bInStartUp && !m_dlg.m_bEnded) {
            m_dlg.OnExit();
        }
    }
    // A copy would lower the depth twice when destroyed.
    ModalScope(const ModalScope&) = delete;
    ModalScope& operator=(const ModalScope&) = delete;

private:
    CZRKQuilletDlg& m_dlg;
};

// The shapes are laid out on a 32-unit grid and scaled by s; at 16 px s is 0.5, so the rounded
// square spans 0.5 to 15.5.
QIcon CZRKQuilletDlg::MakeAppIcon() {
    QIcon icon;
    for (int size : {16, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        const double s = size / 32.0;
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 123, 196));
        p.drawRoundedRect(QRectF(1 * s, 1 * s, 30 * s, 30 * s), 6 * s, 6 * s);
        // A receipt leaving the printer.
        QPainterPath paper;
        // The top edge runs from 9 to 23 and the bottom zigzags between 24 and 22, which gives the
        // receipt its torn edge.
        paper.moveTo(9 * s, 6 * s);
        paper.lineTo(23 * s, 6 * s);
        paper.lineTo(23 * s, 24 * s);
        paper.lineTo(20.5 * s, 22 * s);
        paper.lineTo(18 * s, 24 * s);
        paper.lineTo(16 * s, 22 * s);
        paper.lineTo(14 * s, 24 * s);
        paper.lineTo(11.5 * s, 22 * s);
        paper.lineTo(9 * s, 24 * s);
        paper.closeSubpath();
        p.setBrush(Qt::white);
        p.drawPath(paper);
        // At 16 px, 1.6 * s is only 0.8, so the width is raised to 1 to keep the lines visible.
        p.setPen(QPen(QColor(0, 123, 196), std::max(1.0, 1.6 * s)));
        for (double y : {10.0, 14.0, 18.0}) p.drawLine(QPointF(12 * s, y * s), QPointF(20 * s, y * s));
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// Draws a vertical gradient with translucent 45° stripes every 64 px. The stripes start at x =
// -392 so that those beginning left of the picture still cross its lower-left part.
QPixmap CZRKQuilletDlg::MakeBackgroundPicture() {
    QPixmap picture(kPictureWidth, kPictureHeight);
    QPainter p(&picture);
    QLinearGradient gradient(0, 0, 0, kPictureHeight);
    gradient.setColorAt(0.0, QColor(244, 248, 252));
    gradient.setColorAt(1.0, QColor(206, 222, 238));
    p.fillRect(picture.rect(), gradient);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(255, 255, 255, 110), 18));
    for (int x = -kPictureHeight; x < kPictureWidth; x += 64) {
        p.drawLine(x, kPictureHeight, x + kPictureHeight, 0);
    }
    p.end();
    return picture;
}

// The window has no parent and no frame, but it keeps the system menu and minimise hints.
CZRKQuilletDlg::CZRKQuilletDlg()
    : QDialog(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint) {
    setObjectName(QStringLiteral("CZRKQuilletDlg"));
    m_hIcon = MakeAppIcon();
    m_bmBackground = MakeBackgroundPicture();

    QFont dialogFont(QStringLiteral("Microsoft Sans Serif"));
    dialogFont.setPointSize(10);
    setFont(dialogFont);
    // DluRect turns dialog units into pixels, so the fixed 195 x 171 size follows the dialog font
    // set just above.
    setFixedSize(DluRect(0, 0, 195, 171).size());
    setWindowTitle(ToQ(ShellString(IDS_APP_TITLE)));

    m_wndCaption = new CPrefsStatic(this);
    m_wndCaption->setObjectName(QString::number(IDC_MAIN_CAPTION));
    m_wndCaption->setGeometry(DluRect(1, 1, 194, 14));
    m_wndCaption->SetText(ToQ(ShellString(IDS_APP_TITLE)));

    // The table starts with no rows and three columns; FillList adds the rows.
    m_listPrinters = new QTableWidget(0, 3, this);
    m_listPrinters->setObjectName(QString::number(IDC_PRINTER_LIST));
    m_listPrinters->setGeometry(DluRect(10, 19, 175, 80));

    // autoDefault is off for every button, so Enter goes only to Close, which is made the default
    // below.
    auto makeButton = [this](int stringId, int id, int x, int y, int w, int h) {
        auto* button = new QPushButton(ToQ(ShellString(stringId)), this);
        button->setObjectName(QString::number(id));
        button->setGeometry(DluRect(x, y, w, h));
        button->setAutoDefault(false);
        return button;
    };
    m_btnAddPrinter = makeButton(IDS_BTN_ADD_PRINTER, IDC_BTN_ADD_PRINTER, 10, 105, 56, 24);
    m_btnRemovePrinter = makeButton(IDS_BTN_REMOVE_PRINTER, IDC_BTN_REMOVE_PRINTER, 70, 105, 56, 24);
    m_btnPrinterSetting = makeButton(IDS_BTN_PRINTER_SETTING, IDC_BTN_PRINTER_SETTING, 130, 105, 56, 24);
    m_btnTestPrint = makeButton(IDS_BTN_TEST_PRINT, IDC_BTN_TEST_PRINT, 10, 132, 56, 24);
    m_btnQuilletSetting = makeButton(IDS_BTN_QUILLET_SETTING, IDC_BTN_QUILLET_SETTING, 70, 132, 56, 24);
    // Close and Cancel use ids 1 and 2 instead of control ids.
    m_btnClose = makeButton(IDS_BTN_CLOSE, 1, 130, 132, 56, 24);
    m_btnClose->setDefault(true);
    // Cancel stays hidden and disabled; the reject override would ignore it anyway.
    m_btnCancel = makeButton(IDS_BTN_CANCEL, 2, 145, 154, 50, 14);
    m_btnCancel->hide();
    m_btnCancel->setEnabled(false);

    m_lblNotice = new QLabel(ToQ(ShellString(IDS_NOTICE_DEFAULT)), this);
    m_lblNotice->setObjectName(QString::number(IDC_NOTICE));
    m_lblNotice->setTextFormat(Qt::PlainText);
    m_lblNotice->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_lblNotice->setGeometry(DluRect(23, 159, 172, 9));
    // The label ends at the window's right edge, and fonts whose last glyph has no right side
    // bearing (the "4" of "QN4" in most faces) would put ink in the window's last column, where
    // the letter looks cut off: the text keeps a small gap to that edge.
    m_lblNotice->setIndent(DluRect(0, 0, 2, 0).width());

    connect(m_btnAddPrinter, &QPushButton::clicked, this, [this] { OnBnClickedAddPrinter(); });
    connect(m_btnRemovePrinter, &QPushButton::clicked, this, [this] { OnBnClickedRemovePrinter(); });
    connect(m_btnPrinterSetting, &QPushButton::clicked, this, [this] { OnBnClickedPrinterSetting(); });
    connect(m_btnTestPrint, &QPushButton::clicked, this, [this] { OnBnClickedTestPrint(); });
    connect(m_btnQuilletSetting, &QPushButton::clicked, this, [this] { OnBnClickedSetting(); });
    connect(m_btnClose, &QPushButton::clicked, this, [this] { OnShowHide(); });
    // Each selection change recomputes m_nSelectedRow and the enabled buttons.
    connect(m_listPrinters, &QTableWidget::itemSelectionChanged, this, [this] { GetSelectedRow(); });
    // The filter sends Up and Down through OnListKey instead of the table's own navigation.
    m_listPrinters->installEventFilter(this);

    m_TrayIcon.SetNotifyHandler([this](CTrayIcon::Mouse mouse) { OnTrayNotify(mouse); });
    m_TrayIcon.SetCommandHandler([this](int command) { OnTrayCommand(command); });
}

CZRKQuilletDlg::~CZRKQuilletDlg() {
    // The list is a child that the base destructor deletes later, so the filter is removed first
    // and no event reaches this half-destroyed dialog.
    m_listPrinters->removeEventFilter(this);
    // A dialog destroyed without Exit (a test, an early return) still stops the service.
    if (!m_bEnded && CQuilletService::HasInstance()) ShutDownService();
}

// m_bInStartUp makes an exit requested during start-up wait until the start-up has returned. A
// start-up that failed or ended never enters the loop; a pending exit runs here instead. A hidden
// start skips ShowNormally, and the loop runs until EndDialog exits it.
int CZRKQuilletDlg::DoModal() {
    m_bInStartUp = true;
    const bool started = OnInitDialog();
    m_bInStartUp = false;
    if (!started || m_bEnded) return m_nResult;
    if (m_bExitPending) {
        OnExit();
        return m_nResult;
    }
    if (!m_bKeepHidden) ShowNormally();
    m_loop.exec();
    return m_nResult;
}

bool CZRKQuilletDlg::OnInitDialog() {
    // 1. Icons.
    setWindowIcon(m_hIcon);

    // 2. Caption.
    QString caption = ToQ(ShellString(IDS_APP_TITLE));
    _VERSION_INFO_ version;
    // When the version block can be read, the caption becomes the title formatted with product
    // name and version, and the notice text changes.
    if (CVersionBlock::GetModuleVersionInfo(version)) {
        XStringA text;
        text.Format(ShellString(IDS_TITLE_WITH_VERSION), version.ProductName.c_str(),
                    version.ProductVersion.c_str());
        caption = ToQ(text);
        m_lblNotice->setText(ToQ(ShellString(IDS_NOTICE_VERSION_READ)));
    }
    setWindowTitle(caption);
    m_wndCaption->UseDialogStyle();
    m_wndCaption->SetText(caption);

    // 3. Picture area: below the caption strip.
    m_rcPicture = rect().normalized();
    m_rcPicture.setTop(m_rcPicture.top() + m_wndCaption->height());

    // 4.-6. The service, in its start order.
    CQuilletService* service = CQuilletService::GetInstance();
    // The settings are loaded here, before the listening port is read from them below.
    service->SetMessageSinkFactory(CUIThread::Factory());
    service->SetMessageBoxHandler([this](const XStringA& text) { ShellMessageBox(this, text); });
    service->m_Settings.Load();
    service->InitTraceLog();
    service->CreateDeviceControllers();

    // 7. The list.
    m_listFont = QFont(QStringLiteral("Arial"));
    m_listFont.setPointSize(16);
    m_listPrinters->setFont(m_listFont);
    m_listPrinters->setShowGrid(true);
    m_listPrinters->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_listPrinters->setSelectionMode(QAbstractItemView::SingleSelection);
    m_listPrinters->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_listPrinters->verticalHeader()->hide();
    m_listPrinters->setHorizontalHeaderLabels({ToQ(ShellString(IDS_COL_CATEGORY)),
                                               ToQ(ShellString(IDS_COL_PRINTER_NAME)),
                                               ToQ(ShellString(IDS_COL_LOGICAL_NAME))});
    QHeaderView* header = m_listPrinters->horizontalHeader();
    header->setSectionsClickable(false);
    header->setSectionsMovable(false);
    header->setSectionResizeMode(QHeaderView::Fixed);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setHighlightSections(false);
    // The header uses the 10-point dialog font, and FitColumns measures the logical-name heading
    // with it.
    header->setFont(font());
    // The widths do not depend on the rows, so they are set before the list is filled.
    FitColumns();
    FillList();

    // 8.-9. The listening port: refused when another program holds it, also when it is
    // taken between the check and the bind.
    const int port = service->m_Settings.m_ListenPort;
    XStringA owner;
    // It returns true when some program already listens on the port, and fills owner for the
    // message.
    bool portTaken = CListenerOwner::GetListenPortOwner(port, owner);
    // If the check found the port free but starting the server ends with this result, the port
    // counts as taken and its owner is looked up again for the message.
    if (!portTaken && !service->StartWebServer() && service->m_WebServer.IsStarted()) {
        portTaken = true;
        CListenerOwner::GetListenPortOwner(port, owner);
    }
    if (portTaken) {
        TraceFatal("CZRKQuilletDlg::OnInitDialog", __LINE__, "listen Port InUse");
        XStringA message;
        message.Format(ShellString(IDS_PORT_IN_USE), owner.c_str());
        {
            // The scope defers a signal's exit while the box is open; because m_bInStartUp is
            // still set, DoModal then performs the exit.
            ModalScope scope(*this);
            ShellMessageBox(this, message, ShellIcon::Warning);
        }
        // The service is stopped and the dialog ended before returning false, so DoModal returns
        // Rejected without entering its loop.
        ShutDownService();
        EndDialog(QDialog::Rejected);
        return false;
    }

    // 10.
    m_nSelectedRow = -1;
    UpdateButtons();

    // 11.-12. Visibility and the notification-area icon. Without a notification area a hidden
    // start would leave no way to the window, so it shows anyway.
    m_bKeepHidden = m_bHidden = service->m_Settings.m_ShowWindow == 0;
    if (m_bKeepHidden && !CTrayIcon::IsAvailable()) m_bKeepHidden = m_bHidden = false;
    m_TrayIcon.m_bHidden = m_bHidden;
    // The icon is added in both cases; its m_bHidden copies the window's.
    m_TrayIcon.Add(this, m_hIcon);
    return true;
}

// The columns are 100, 120 and 126 pixels wide, but at 16 points most printer-type texts are
// wider than 100 pixels: the first column grows to show them whole, and the last one gives up
// what the list then lacks, so the list never needs sideways scrolling (a vertical scroll bar
// included, for a long list).
void CZRKQuilletDlg::FitColumns() {
    const QFontMetrics metrics(m_listFont);
    // The margin is 2 * (focus-frame margin + 1) + 4 px; with a style margin of 2 that gives 10.
    const int margin =
        2 * (m_listPrinters->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, m_listPrinters) +
             1) +
        4;
    int category = 100;
    // The loop covers every type value from LABEL to VDOCK inclusive.
    for (int type = PRINTER_TYPE_LABEL; type <= PRINTER_TYPE_VDOCK; ++type) {
        category =
            std::max(category, metrics.horizontalAdvance(ToQ(CDeviceInfo::PrinterTypeText(type))) + margin);
    }
    const int printerName = 120;
    // The list width minus both frames and one vertical scroll bar, so a long list still fits.
    const int available =
        m_listPrinters->width() - 2 * m_listPrinters->frameWidth() -
        m_listPrinters->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_listPrinters);
    const QFontMetrics headerMetrics(m_listPrinters->horizontalHeader()->font());
    const int logicalMinimum =
        headerMetrics.horizontalAdvance(ToQ(ShellString(IDS_COL_LOGICAL_NAME))) + margin;
    // For example, with 340 px available and a 130 px first column, the last column gets min(126,
    // 340 - 130 - 120) = 90 px, unless its heading needs more.
    const int logical = std::max(logicalMinimum, std::min(126, available - category - printerName));
    m_listPrinters->setColumnWidth(0, category);
    m_listPrinters->setColumnWidth(1, printerName);
    m_listPrinters->setColumnWidth(2, logical);
}

// Records the result and sets m_bEnded, which OnExit, the handlers and the events check. It hides
// through the base class and leaves the loop; during start-up DoModal sees m_bEnded and never
// starts the loop.
void CZRKQuilletDlg::EndDialog(int result) {
    m_nResult = result;
    m_bEnded = true;
    m_bKeepHidden = false;
    QDialog::setVisible(false);
    m_loop.exit(0);
}

// Deletes the service singleton and unregisters from tracing. HasInstance is false afterwards, so
// the destructor does not repeat this and FillList leaves the list empty.
void CZRKQuilletDlg::ShutDownService() {
    CQuilletService::DeleteInstance();
    TraceUnregisterApp();
}

// Rebuilds every row, which drops the selection; callers then reset m_nSelectedRow. Column 2 holds
// the logical name that LogicalNameAt reads. The items can be selected but not edited.
void CZRKQuilletDlg::FillList() {
    m_listPrinters->clearContents();
    m_listPrinters->setRowCount(0);
    if (!CQuilletService::HasInstance()) return;
    const std::vector<CDeviceInfo> devices = CQuilletService::GetInstance()->m_DevicesList.GetDevices();
    m_listPrinters->setRowCount(static_cast<int>(devices.size()));
    for (int row = 0; row < static_cast<int>(devices.size()); ++row) {
        const CDeviceInfo& device = devices[row];
        const XStringA* fields[] = {&device.m_PrinterTypeText, &device.m_Physical, &device.m_LogicalName};
        for (int column = 0; column < 3; ++column) {
            auto* item = new QTableWidgetItem(ToQ(*fields[column]));
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            m_listPrinters->setItem(row, column, item);
        }
    }
}

// Scans column 0 for a selected item. Single selection allows at most one, and if several were
// selected the last would win. It also serves as the slot for selection changes, so it always
// refreshes the buttons too.
int CZRKQuilletDlg::GetSelectedRow() {
    int selected = -1;
    for (int row = 0; row < m_listPrinters->rowCount(); ++row) {
        QTableWidgetItem* item = m_listPrinters->item(row, 0);
        if (item && item->isSelected()) selected = row;
    }
    m_nSelectedRow = selected;
    UpdateButtons();
    return selected;
}

// Add is always enabled, the three row commands only with a selection; the settings and Close
// buttons are not touched here.
void CZRKQuilletDlg::UpdateButtons() {
    const bool selected = m_nSelectedRow >= 0;
    m_btnPrinterSetting->setEnabled(selected);
    m_btnTestPrint->setEnabled(selected);
    m_btnRemovePrinter->setEnabled(selected);
    m_btnAddPrinter->setEnabled(true);
}

// Clearing first means -1 or an out-of-range row leaves nothing selected. setCurrentCell with Rows
// selects the whole row, and the selection change calls GetSelectedRow.
void CZRKQuilletDlg::SelectRow(int row) {
    m_listPrinters->clearSelection();
    if (row >= 0 && row < m_listPrinters->rowCount()) {
        m_listPrinters->setCurrentCell(row, 0,
                                       QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
}

// An empty string when the row has no item in that column.
QString CZRKQuilletDlg::LogicalNameAt(int row) const {
    QTableWidgetItem* item = m_listPrinters->item(row, 2);
    return item ? item->text() : QString();
}

void CZRKQuilletDlg::OnBnClickedAddPrinter() {
    // The scope covers the whole handler, so an exit deferred during the dialog runs only after
    // the reset below.
    ModalScope scope(*this);
    {
        // The inner block destroys the add dialog before the selection is reset; the list is
        // reloaded only when the dialog was accepted.
        CAddDeviceDlg dlg(this);
        if (dlg.DoModal() == QDialog::Accepted) FillList();
    }
    m_listPrinters->clearSelection();
    m_listPrinters->setCurrentIndex(QModelIndex());
    m_nSelectedRow = -1;
    UpdateButtons();
}

void CZRKQuilletDlg::OnBnClickedPrinterSetting() {
    ModalScope scope(*this);
    // The row is read fresh from the list; with none selected, a prompt box is shown and nothing
    // else happens.
    const int row = GetSelectedRow();
    if (row < 0) {
        ShellMessageBox(this, ToQ(ShellString(IDS_SELECT_PRINTER)));
        return;
    }
    {
        CAddDeviceDlg dlg(this);
        // The edited device is identified by the logical name in column 2.
        dlg.SetEditMode(LogicalNameAt(row));
        if (dlg.DoModal() == QDialog::Accepted) FillList();
    }
    m_listPrinters->clearSelection();
    m_nSelectedRow = -1;
    UpdateButtons();
}

void CZRKQuilletDlg::OnBnClickedTestPrint() {
    ModalScope scope(*this);
    const int row = GetSelectedRow();
    if (row < 0) {
        ShellMessageBox(this, ToQ(ShellString(IDS_SELECT_PRINTER)));
        return;
    }
    const XStringA name = FromQ(LogicalNameAt(row));
    CQuilletService* service = CQuilletService::GetInstance();
    // When the test fails, a printer type of 0 picks the unknown-type message; any other type
    // picks the cannot-connect message.
    if (!service->TestPrint(name)) {
        const bool unknown = service->m_DevicesList.GetPrinterType(name) == 0;
        ShellMessageBox(this, ToQ(ShellString(unknown ? IDS_UNKNOWN_PRINTER_TYPE : IDS_CANNOT_CONNECT)));
    }
    if (m_bEnded) return;
    // The tested row is selected again and the list takes focus, so the arrow keys keep working.
    // GetSelectedRow then brings the cached row and the buttons up to date.
    SelectRow(row);
    m_listPrinters->setFocus();
    GetSelectedRow();
}

void CZRKQuilletDlg::OnBnClickedRemovePrinter() {
    ModalScope scope(*this);
    const int row = GetSelectedRow();
    if (row < 0) {
        ShellMessageBox(this, ToQ(ShellString(IDS_SELECT_PRINTER)));
        return;
    }
    bool written = false;
    // When RemoveDevice fails, the handler returns without touching the list. When it succeeds,
    // written tells whether the file was updated too; if not, the list is still refreshed and a
    // box says the printer stayed in the file.
    if (!CQuilletService::GetInstance()->m_DevicesList.RemoveDevice(FromQ(LogicalNameAt(row)), &written)) {
        return;
    }
    FillList();
    m_listPrinters->clearSelection();
    m_nSelectedRow = -1;
    UpdateButtons();
    if (!written) ShellMessageBox(this, ToQ(ShellString(IDS_PRINTER_NOT_REMOVED_FROM_FILE)));
}

void CZRKQuilletDlg::OnBnClickedSetting() {
    ModalScope scope(*this);
    UpdateButtons();
    CQuilletService* service = CQuilletService::GetInstance();
    // The port is remembered before the dialog, so the server is restarted only when the accepted
    // settings changed it.
    const int oldPort = service->m_Settings.m_ListenPort;
    int result = QDialog::Rejected;
    {
        CQuilletSettingDlg dlg(this);
        result = dlg.DoModal();
    }
    // A cancelled dialog changes nothing. With an exit pending, the handler returns and the
    // scope's destructor ends the program.
    if (result != QDialog::Accepted || m_bExitPending) return;
    if (service->m_Settings.m_ListenPort != oldPort) {
        service->m_WebServer.Stop();
        if (!service->StartWebServer() && service->m_WebServer.IsStarted()) {
            ShellMessageBox(this, ToQ(ShellString(IDS_CANNOT_START_SERVER)));
        }
    }
    // The trace log is set up again after every accepted settings dialog.
    service->InitTraceLog();
}

void CZRKQuilletDlg::ShowNormally() {
    // The flag is cleared first because the setVisible override would otherwise drop the show. The
    // window is then un-minimised, shown, raised and activated.
    m_bKeepHidden = false;
    setWindowState(windowState() & ~Qt::WindowMinimized);
    QDialog::setVisible(true);
    raise();
    activateWindow();
}

// The base class hides directly; callers update m_bHidden and the tray icon's copy themselves.
void CZRKQuilletDlg::HideToTray() { QDialog::setVisible(false); }

void CZRKQuilletDlg::MinimizeToTaskbar() {
    // All hidden flags are cleared because the window now stays reachable on the taskbar;
    // changeEvent does not redirect the minimise when there is no notification area.
    m_bKeepHidden = false;
    m_bHidden = false;
    m_TrayIcon.m_bHidden = false;
    if (!isVisible()) QDialog::setVisible(true);
    setWindowState(windowState() | Qt::WindowMinimized);
}

void CZRKQuilletDlg::OnShowHide() {
    // Without a notification area nothing could show a hidden window again: it goes to the
    // taskbar instead, and the service runs on.
    if (!CTrayIcon::IsAvailable()) {
        MinimizeToTaskbar();
        return;
    }
    // The window is shown or hidden by the current flag, and then the flag and the icon's copy are
    // flipped.
    m_bKeepHidden = false;
    if (m_bHidden)
        ShowNormally();
    else
        HideToTray();
    m_bHidden = !m_bHidden;
    m_TrayIcon.m_bHidden = m_bHidden;
}

void CZRKQuilletDlg::OnExit() {
    // Repeated calls do nothing. The service stops before the icon is removed and the dialog ends.
    if (m_bEnded) return;
    ShutDownService();
    m_TrayIcon.Remove(this);
    EndDialog(QDialog::Rejected);
}

void CZRKQuilletDlg::OnTrayNotify(CTrayIcon::Mouse mouse) {
    switch (mouse) {
        case CTrayIcon::Mouse::LeftDoubleClick:
            // A double click only acts when the window is hidden; it shows the window and resets
            // the cached selection and the buttons.
            if (m_bHidden) {
                m_bKeepHidden = false;
                ShowNormally();
                m_bHidden = false;
                m_TrayIcon.m_bHidden = false;
                m_nSelectedRow = -1;
                UpdateButtons();
            }
            break;
        case CTrayIcon::Mouse::RightButtonDown: {
            // The menu runs its own loop, so a signal's exit waits until the menu closes.
            ModalScope scope(*this);
            m_TrayIcon.ShowMenu(this, QCursor::pos());
            break;
        }
        case CTrayIcon::Mouse::Other:
            break;
    }
}

void CZRKQuilletDlg::OnTrayCommand(int command) {
    // Any other command id is ignored.
    if (command == ID_TRAY_SHOW_HIDE)
        OnShowHide();
    else if (command == ID_TRAY_EXIT)
        OnExit();
}

void CZRKQuilletDlg::RequestExit() {
    if (m_bEnded) return;
    // The exit is marked pending and new message boxes are suppressed before anything is closed.
    m_bExitPending = true;
    SetMessageBoxesSuppressed(true);
    // Close what holds a nested loop open; the handler that opened it unwinds and then exits.
    for (int i = 0; i < 16; ++i) {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            popup->close();
            continue;
        }
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal == this) break;
        // done(Rejected) makes a dialog's exec return in the handler that opened it; other widgets
        // are just closed.
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->done(QDialog::Rejected);
        else
            modal->close();
    }
    // With no handler in a modal run and start-up finished, the exit runs now; otherwise
    // ModalScope or DoModal runs it later.
    if (m_nModalDepth == 0 && !m_bInStartUp) OnExit();
}

void CZRKQuilletDlg::setVisible(bool visible) {
    // While the window is to stay hidden, every attempt to show it is dropped.
    if (visible && m_bKeepHidden) return;
    // Hiding, and showing while m_bKeepHidden is clear, go straight to the base class.
    QDialog::setVisible(visible);
}

void CZRKQuilletDlg::reject() {
    // Escape and the hidden Cancel never end the main window; Exit does, directly.
}

void CZRKQuilletDlg::keyPressEvent(QKeyEvent* event) {
    // Escape is swallowed before QDialog would turn it into reject.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CZRKQuilletDlg::closeEvent(QCloseEvent* event) {
    // Alt+F4 hides the window behind the notification-area icon. Without one, the window's own
    // close control is the way out that the missing menu would give: it ends the program as
    // "Exit" does.
    event->ignore();
    // The event is ignored in every case, so Qt never closes the dialog itself; the program ends
    // only through OnExit and EndDialog.
    if (m_bEnded) return;
    if (!CTrayIcon::IsAvailable()) {
        // As in RequestExit, the exit waits while a handler's modal run is open or start-up is
        // still going.
        if (m_nModalDepth == 0 && !m_bInStartUp)
            OnExit();
        else
            RequestExit();
        return;
    }
    HideToTray();
    m_bHidden = true;
    m_TrayIcon.m_bHidden = true;
}

void CZRKQuilletDlg::changeEvent(QEvent* event) {
    // Minimising hides behind the notification-area icon; without one the window stays
    // minimised on the taskbar.
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) && !m_bEnded &&
        CTrayIcon::IsAvailable()) {
        // The minimised state is undone before the toggle, so the window does not stay minimised
        // on the taskbar as well.
        setWindowState(windowState() & ~Qt::WindowMinimized);
        OnShowHide();
    }
    QDialog::changeEvent(event);
}

void CZRKQuilletDlg::paintEvent(QPaintEvent* event) {
    // Without a picture the default painting is used; otherwise the picture is stretched over
    // m_rcPicture, or over the whole window when that rectangle is not valid.
    if (m_bmBackground.isNull()) {
        QDialog::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.drawPixmap(m_rcPicture.isValid() ? m_rcPicture : rect(), m_bmBackground);
}

bool CZRKQuilletDlg::eventFilter(QObject* watched, QEvent* event) {
    // Only Up and Down on the list are consumed here; every other event goes on as usual.
    if (watched == m_listPrinters && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            OnListKey(key);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void CZRKQuilletDlg::OnListKey(int key) {
    const int rows = m_listPrinters->rowCount();
    if (key == Qt::Key_Up) {
        // Up from row 3 selects 2, and from row 0 or from no selection it selects row 0; an empty
        // list only refreshes the cached row.
        const int target = m_nSelectedRow > 0 ? m_nSelectedRow - 1 : 0;
        if (rows > 0) SelectRow(target);
        GetSelectedRow();
    } else if (key == Qt::Key_Down) {
        // Down from -1 selects row 0 and does nothing on the last row; for example, with 4 rows it
        // stops at row 3.
        if (m_nSelectedRow + 1 < rows) {
            SelectRow(m_nSelectedRow + 1);
            GetSelectedRow();
        }
    }
}
