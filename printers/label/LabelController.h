#pragma once
// CLabelController: the printer controller of a label printer (printer type 1). It owns the
// printer's CPortFacade, opens the port through the label command builder and turns each
// function of a print request into one builder operation: requests given with "mode" through
// the old function names (CallOldAPI), the others through the new ones (CallNewAPI).
//
// Like every controller it has no lock of its own: its callers serialise its operations
// (see CDeviceController::GetOperationLock).

#include <functional>

#include "DeviceController.h"
#include "PortFacade.h"
#include "XString.h"

class CWebPrintData;
class CWebPrintFuncData;
class IPortManagerLink;

class CLabelController : public CDeviceController {
public:
    // Shows a message to the user (title, text); must not wait for it to be read.
    using MessageHandler = std::function<void(const XStringA& title, const XStringA& message)>;

    // Bounds of the old "ReadStatus" function.
    static constexpr int kMaxReadStatusCount = 1024;
    static constexpr int kDefaultReadStatusTimeoutMs = 5000;
    static constexpr int kMaxReadStatusTimeoutMs = 30000;

    // Null arguments take the process-wide port-manager link and the system clock.
    explicit CLabelController(IPortManagerLink* link = nullptr, ILabelClock* clock = nullptr);
    ~CLabelController() override;

    bool GetPrinterName(XStringA logicalName, XStringA& modelName) override;
    int ProcessQuilletRequest(CWebPrintData& request) override;
    bool TestPrint(XStringA logicalName) override;
    bool TestPrintWithSetup(XStringA logicalName) override;
    bool Connect() override;
    void Disconnect() override;

    // One function of a request: RESULT_SUCCESS, RESULT_ERROR or RESULT_ERROR_JSON. The names
    // and ids are for traces and the message popup; readStatus receives the old "ReadStatus"
    // function's codes.
    int CallOldAPI(const CWebPrintFuncData& function, const XStringA& logicalName, int requestId,
                   const XStringA& responseId, XStringA& readStatus);
    int CallNewAPI(const CWebPrintFuncData& function, const XStringA& logicalName, int requestId,
                   const XStringA& responseId);

    static XStringA GetStatusText(unsigned code);

    // Where failed status checks are told to the user. The service root installs the
    // process-wide handler; a controller may be given its own. Without one the text is traced.
    static void SetDefaultMessageHandler(MessageHandler handler);
    void SetMessageHandler(MessageHandler handler);

    CPortFacade& GetFacade() { return m_PortFacade; }

    // Tells the user (through this controller's handler, else the process-wide one).
    void ShowMessage(const XStringA& title, const XStringA& message);

    // One function's parameters as its dispatcher reads them.
    struct OldCall;
    struct NewCall;

private:
    // The old "ReadStatus": up to count codes within timeoutMs; false unless the last is 0.
    bool ReadStatusCodes(int timeoutMs, int count, const OldCall& call, XStringA& readStatus);

    CPortFacade m_PortFacade;
    MessageHandler m_messageHandler;
};
