#pragma once

#include <mutex>

#include "XString.h"

class CWebPrintData;

inline constexpr int CONTROLLER_KIND_LABEL = 1;
inline constexpr int CONTROLLER_KIND_RECEIPT = 2;

// The one interface through which the service drives a configured printer. The request
// controller keeps one per printer (shared ownership, so a controller replaced while it runs
// stays alive until it is done) and calls it on the request thread; the test print and the model
// query reach it from the user-interface thread.
//
// Operations of one controller must never overlap. Every caller takes GetOperationLock() around
// its use (a print request from Connect to Disconnect, a test print, a model query);
// implementations never take it themselves.
class CDeviceController {
public:
    CDeviceController();
    virtual ~CDeviceController();

    CDeviceController(const CDeviceController&) = delete;
    CDeviceController& operator=(const CDeviceController&) = delete;

    // Base bodies: false, RESULT_READY, false, false, false, nothing.
    virtual bool GetPrinterName(XStringA logicalName, XStringA& modelName);
    virtual int ProcessQuilletRequest(CWebPrintData& request);
    virtual bool TestPrint(XStringA logicalName);
    virtual bool TestPrintWithSetup(XStringA logicalName);
    virtual bool Connect();
    virtual void Disconnect();

    // The printer's settings as the printer list holds them; the printer type tells a controller
    // what it drives (a V-dock box takes no command mode) without asking the list again.
    void SetDevice(const XStringA& logicalName, int portType, const XStringA& portString,
                   int printerType = 0);

    std::mutex& GetOperationLock() { return m_operationLock; }

    int GetControllerKind() const { return m_nControllerKind; }
    bool IsConnected() const { return m_bConnected; }
    XStringA GetLogicalName() const { return m_strLogicalName; }
    int GetPortType() const { return m_nPortType; }
    XStringA GetPortString() const { return m_strPortString; }
    int GetPrinterType() const { return m_nPrinterType; }

protected:
    int m_nControllerKind = 0;  // set by the subclass constructor
    bool m_bConnected = false;
    XStringA m_strLogicalName;
    int m_nPortType = 0;
    XStringA m_strPortString;
    int m_nPrinterType = 0;

private:
    std::mutex m_operationLock;
};
