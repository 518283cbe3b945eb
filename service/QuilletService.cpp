#include "QuilletService.h"

#include <vector>

#include "FileHelper.h"
#include "HttpServiceLink.h"
#include "LabelPrinting.h"
#include "QevDeviceController.h"
#include "ServiceRootLink.h"
#include "TraceManager.h"

namespace {

// Taken only to build or delete the root, and never while another lock is held; HasInstance
// reads the pointer without it.
std::mutex g_instanceLock;
std::atomic<CQuilletService*> g_instance{nullptr};

// The application channel's name: the product name with every blank removed.
constexpr const char* kAppChannelName = "Quillet";

}  // namespace

CQuilletService* CQuilletService::GetInstance() {
    if (CQuilletService* instance = g_instance.load()) return instance;
    std::lock_guard<std::mutex> lock(g_instanceLock);
    if (!g_instance.load()) g_instance = new CQuilletService();
    return g_instance.load();
}

void CQuilletService::DeleteInstance() {
    CQuilletService* instance = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_instanceLock);
        instance = g_instance.load();
    }
    // The pointer stays set while the destructor runs: the request thread, still running until
    // step 3, reaches the stopping root (whose ShowMessage is silent), never a fresh one.
    delete instance;
}

bool CQuilletService::HasInstance() { return g_instance.load() != nullptr; }

CQuilletService::CQuilletService()
    : m_rootLink(std::make_shared<CServiceRootLink>(
          m_Settings, m_DevicesList,
          [this](const XStringA& title, const XStringA& message) { ShowMessage(title, message); })) {
    // The request controller and a label printer's failed status check reach this root through
    // its link, never through the singleton.
    CQevDeviceController::SetInstanceLink(m_rootLink);
    SetLabelMessageHandler([link = m_rootLink](const XStringA& title, const XStringA& message) {
        link->ShowMessage(title, message);
    });
    // The server's handlers see this root's printer list and the process-wide request controller.
    m_WebServer.SetServiceLink(
        std::make_shared<CHttpServiceLink>(m_DevicesList, [] { return CQevDeviceController::GetInstance(); }));
}

CQuilletService::~CQuilletService() {
    TRACE_APP(1, "+");
    // 1. The message thread, so that nothing is shown any more.
    m_bStopping = 1;
    {
        std::lock_guard<std::mutex> lock(m_messageLock);
        if (m_pMessageThread) {
            m_pMessageThread->Stop();
            m_pMessageThread.reset();
        }
    }
    // 2. The server: no new requests or inquiries.
    m_WebServer.Stop();
    // 3. The request controller: its thread, the queue, the results and the printer controllers.
    CQevDeviceController::DestroyInstance();
    // A request thread that outlived step 3 finds nothing of the root from here on.
    m_rootLink->Detach();
    CQevDeviceController::SetInstanceLink(nullptr);
    // 4. The printer list's records; the settings and the server go with the members.
    m_DevicesList.RemoveAll();
    TRACE_APP(1, "-");

    std::lock_guard<std::mutex> lock(g_instanceLock);
    CQuilletService* self = this;
    g_instance.compare_exchange_strong(self, nullptr);
}

void CQuilletService::SetMessageSinkFactory(MessageSinkFactory factory) {
    std::lock_guard<std::mutex> lock(m_messageLock);
    m_messageSinkFactory = std::move(factory);
}

void CQuilletService::SetMessageBoxHandler(MessageBoxHandler handler) {
    std::lock_guard<std::mutex> lock(m_messageLock);
    m_messageBoxHandler = std::move(handler);
}

void CQuilletService::InitTraceLog() {
    bool wanted = m_Settings.m_DeviceLog != 0;
    if (!wanted) wanted = FileExists(XStringA(TRACE_SWITCH_FILE), true);
    if (wanted) {
        TraceRegister(TRACE_LEVEL_NORMAL, TRACE_ID_APP, XStringA(kAppChannelName),
                      XStringA(TRACE_FOLDER_NAME), false);
    } else {
        TraceUnregisterApp();
    }
}

void CQuilletService::CreateDeviceControllers() {
    TRACE_APP(1, "+");
    m_DevicesList.Load();
    CQevDeviceController* controller = CQevDeviceController::GetInstance();
    const std::vector<CDeviceInfo> devices = m_DevicesList.GetDevices();
    for (const CDeviceInfo& device : devices) {
        if (!controller->CreateController(device.m_LogicalName, device.m_PortType, device.GetPortName())) {
            TRACE_ERR("no controller for %s", device.m_LogicalName.GetString());
        }
    }
    TRACE_APP(1, "- %d printers", static_cast<int>(devices.size()));
}

bool CQuilletService::StartWebServer() {
    if (!m_WebServer.Start()) {
        MessageBoxHandler handler;
        {
            std::lock_guard<std::mutex> lock(m_messageLock);
            handler = m_messageBoxHandler;
        }
        const XStringA text("Cannot start Web server");
        if (handler) {
            handler(text);
        } else {
            TRACE_ERR("%s", text.GetString());
        }
        return false;
    }
    // A listener that cannot be opened leaves the service deaf: say so, so the caller can
    // tell the user instead of running on without a server.
    return m_WebServer.AddListenPort(m_Settings.m_ListenPort, m_Settings.m_RestrictPublic != 0);
}

bool CQuilletService::TestPrint(const XStringA& logicalName) {
    int type = m_DevicesList.GetPrinterType(logicalName);
    if (type == 0) return false;
    return CQevDeviceController::GetInstance()->TestPrint(type, logicalName);
}

void CQuilletService::ShowMessage(const XStringA& title, const XStringA& message) {
    if (m_bStopping) return;
    std::lock_guard<std::mutex> lock(m_messageLock);
    // Checked again under the lock: the destructor sets the flag before it takes the lock.
    if (m_bStopping) return;
    if (!m_pMessageThread) {
        if (m_messageSinkFactory) m_pMessageThread = m_messageSinkFactory();
        if (!m_pMessageThread) m_pMessageThread = std::make_unique<CTraceMessageSink>();
    }
    m_pMessageThread->ShowMessage(title, message);
}
