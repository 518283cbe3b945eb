#pragma once
// CQuilletService: the root of the print service, a process-wide singleton that the main dialog
// creates at start-up and deletes on Exit.
//
// Start order (the main dialog, on the user-interface thread):
//   auto* s = CQuilletService::GetInstance();
//   s->m_Settings.Load();
//   s->InitTraceLog();
//   s->CreateDeviceControllers();
//   ... the dialog checks the listening port ...
//   if (!s->StartWebServer()) ...;          // false: nothing listens (see StartWebServer)
// Restart after a port change: s->m_WebServer.Stop(); s->StartWebServer();
// Exit: CQuilletService::DeleteInstance();   // stops message thread, server, request controller

#include <atomic>
#include <memory>
#include <mutex>

#include "DevicesList.h"
#include "MessageSink.h"
#include "ServiceSettings.h"
#include "WebServer.h"
#include "XString.h"

class CServiceRootLink;

class CQuilletService {
public:
    // Created on the first call; lives until DeleteInstance (or delete of the pointer).
    static CQuilletService* GetInstance();
    // Deletes the singleton, if any, and clears the pointer. User-interface thread only.
    static void DeleteInstance();
    // True while the singleton exists (does not create it).
    static bool HasInstance();

    virtual ~CQuilletService();

    CQuilletService(const CQuilletService&) = delete;
    CQuilletService& operator=(const CQuilletService&) = delete;

    // Switches the application trace channel on (DeviceLog, or "trace.txt" in the program
    // folder) or off.
    void InitTraceLog();

    // Loads the printer list, creates the request controller (which starts the request thread)
    // and one printer controller per listed printer.
    void CreateDeviceControllers();

    // Starts the HTTP server and its listening socket on ListenPort. False when the server
    // thread could not be started (after the "Cannot start Web server" message box) or when the
    // listening socket could not be opened, bound or listened on (no message: the caller shows
    // its own).
    bool StartWebServer();

    // A test page on the named printer, run on the caller's thread. False for an unlisted name
    // or a name without controller.
    bool TestPrint(const XStringA& logicalName);

    // Shows a message for the user on the message thread and returns at once; silent once the
    // service is stopping. Any thread.
    void ShowMessage(const XStringA& title, const XStringA& message);

    // The shell's hooks. Set them right after GetInstance, before the start order runs.
    // Without a factory, messages go to the trace log; without a handler, message boxes too.
    void SetMessageSinkFactory(MessageSinkFactory factory);
    void SetMessageBoxHandler(MessageBoxHandler handler);

    CWebServer& GetWebServer() { return m_WebServer; }

    // Fields, in the root's order; the settings' Load and the printer list's operations are
    // called on them directly.
    CServiceSettings m_Settings;
    CDevicesList m_DevicesList;
    CWebServer m_WebServer;

private:
    CQuilletService();

    std::shared_ptr<CServiceRootLink> m_rootLink;  // what the request controller sees of the root
    std::atomic<int> m_bStopping{0};
    std::mutex m_messageLock;  // guards the sink, its factory and the box handler
    std::unique_ptr<CMessageSink> m_pMessageThread;
    MessageSinkFactory m_messageSinkFactory;
    MessageBoxHandler m_messageBoxHandler;
};
