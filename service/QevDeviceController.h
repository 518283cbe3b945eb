#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "ControllerFactory.h"
#include "ResultCode.h"
#include "XString.h"

class CDeviceController;
class CWebPrintData;

// What the request controller needs from the rest of the service. The default link reaches the
// service root (its printer list, its settings and its message thread); tests give their own.
class IQevServiceLink {
public:
    virtual ~IQevServiceLink() = default;
    // Printer type of a listed printer (1 label, 2 receipt, 3 mobile, 4 V-dock); 0 when not listed.
    virtual int GetPrinterType(const XStringA& logicalName) = 0;
    // The CheckDupReq setting.
    virtual bool IsDuplicateCheckOn() = 0;
    // A message for the user; must return without waiting for it to be read.
    virtual void ShowMessage(const XStringA& title, const XStringA& message) = 0;
};

// The request queue shared by all printers, the request thread that runs it, the results that
// inquiries read, and one printer controller per listed printer.
class CQevDeviceController {
public:
    // The process-wide instance, made on first call (starting the request thread) over the link
    // set last; DestroyInstance stops and deletes it.
    static CQevDeviceController* GetInstance();
    static void DestroyInstance();
    // The link the process-wide instance is made with: the service root hands over its own when
    // it is built. Without one the instance sees no printers.
    static void SetInstanceLink(std::shared_ptr<IQevServiceLink> link);

    // A free-standing instance (tests, or the singleton itself); null arguments take the defaults
    // (no printers, the controllers of CreateDeviceController).
    explicit CQevDeviceController(std::shared_ptr<IQevServiceLink> link = nullptr,
                                  DeviceControllerFactory factory = nullptr);
    virtual ~CQevDeviceController();

    CQevDeviceController(const CQevDeviceController&) = delete;
    CQevDeviceController& operator=(const CQevDeviceController&) = delete;

    // Makes, sets up and stores the controller of a listed printer in place of any earlier one.
    // False when the name is not listed or its type has no controller (then no controller is
    // kept under the name).
    bool CreateController(const XStringA& logicalName, int portType, const XStringA& portString);

    // Parses and queues a print request; result is the answer's body. Returns 0 (queued),
    // 4 (refused: duplicated or printer not listed; result says which) or 7 (not JSON).
    int AddPrintRequest(const XStringA& body, const XStringA& logicalName, XStringA& result);
    // The same for a body the caller gives up: it is read in place (no copy of its strings) and
    // left unreadable, of the same length.
    int AddPrintRequest(XStringA&& body, const XStringA& logicalName, XStringA& result);

    // Duplicate check and queueing; false when the request was refused (its result is set).
    // `answer` receives the result JSON as it stood when the request was queued or refused:
    // the request thread may finish the request as soon as the lock is released.
    bool AddQevData(const std::shared_ptr<CWebPrintData>& request, XStringA* answer = nullptr);

    // Waits up to timeoutSeconds (clamped to 0..3600) for the request's final result. Returns the
    // final code with its result JSON, 5 at once for a request neither queued nor held (or held
    // under another logical name), or the current state 0/1 when the time ran out, the controller
    // stops or isStopped() turns true (checked whenever WakeInquiries is called).
    int InquiryResult(const XStringA& logicalName, const XStringA& responseID, XStringA& result,
                      int timeoutSeconds, const std::function<bool()>& isStopped = {});
    // The longest time-out an inquiry may ask for; longer ones are cut to it.
    static constexpr int MAX_INQUIRY_SECONDS = 3600;
    // Wakes every waiting inquiry so that it checks its stop condition.
    void WakeInquiries();
    // Wakes only the inquiries waiting for that ResponseID.
    void WakeInquiries(const XStringA& responseID);

    // Kept results are bounded: at most MAX_FINAL_RESULTS final results, none kept longer than
    // MAX_RESULT_AGE_MS after it became final (oldest dropped first, and the duplicate check
    // forgets them with them). Queued and running requests are never dropped. An inquiry for a
    // dropped result is answered as for an unknown ResponseID.
    static constexpr size_t MAX_FINAL_RESULTS = 50000;
    static constexpr int64_t MAX_RESULT_AGE_MS = 3600LL * 1000;
    // Test seam: other bounds and a clock in milliseconds (null: the steady clock) for the ages
    // of kept results and the inquiries' deadlines. A waiting inquiry reads the clock again
    // whenever it is woken (WakeInquiries).
    void SetResultLimitsForTest(size_t maxFinalResults, int64_t maxAgeMs, std::function<int64_t()> clock);

    // Formats the request's result JSON for code and sets its state (text first, state second).
    int CreateResult(int code, CWebPrintData& request);
    // The result JSON with RequestID 0 and an empty ResponseID.
    static int CreateEmptyResult(int code, XStringA& result);
    static XStringA FormatResultJson(int requestID, const XStringA& responseID, int code,
                                     const XStringA& readStatus);

    // Runs one request through its printer's controller (request thread).
    int ProcessRequestData(const std::shared_ptr<CWebPrintData>& request);

    // The printer controller's test print, on the caller's thread; false for type 0 or no controller.
    bool TestPrint(int printerType, const XStringA& logicalName);

    // The model name of a printer: 2 with modelName set, 3 when it cannot be connected or named,
    // 5 when not listed or without controller. Runs on the caller's thread.
    int GetPrinterName(const XStringA& logicalName, XStringA& modelName);

    // Observers, mainly for tests and the trace.
    int GetQueuedCount() const;
    int GetHeldResultCount() const;
    int GetPendingCount(int controllerKind) const;
    // Inquiries waiting now for that ResponseID.
    int GetWaitingInquiryCount(const XStringA& responseID) const;
    std::shared_ptr<CDeviceController> GetController(const XStringA& logicalName) const;

    struct State;

private:
    static void RequestThreadLoop(State& state);
    static int ProcessRequest(State& state, const std::shared_ptr<CWebPrintData>& request);
    static int CreateResultLocked(State& state, int code, CWebPrintData& request);
    // The rest of AddPrintRequest once the body is read.
    int QueueParsed(const std::shared_ptr<CWebPrintData>& request, int bodyLength, XStringA& result);

    std::shared_ptr<State> m_state;
};

// Gives the heap's freed blocks back to the system (after a large body), so that resident memory
// returns near its idle size.
void ReturnFreedMemoryToSystem();
