#include "QevDeviceController.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "ControllerFactory.h"
#include "DeviceController.h"
#include "DevicesList.h"
#include "TraceManager.h"
#include "WebPrintData.h"
#include "ZRKThread.h"

namespace {

constexpr auto kStopWait = std::chrono::milliseconds(3000);
// The request thread sleeps on its condition variable; the bound only guards against a lost
// wake-up, it is not a polling interval.
constexpr auto kIdleWait = std::chrono::milliseconds(200);
// A body this large leaves freed blocks that malloc keeps unless it is asked to give them back.
constexpr int kTrimAfterBodyBytes = 1024 * 1024;

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Key(const XStringA& text) {
    return std::string(text.c_str(), static_cast<size_t>(text.GetLength()));
}

// No service root: no printer is listed, nothing is checked, messages go nowhere.
class CNoServiceLink : public IQevServiceLink {
public:
    int GetPrinterType(const XStringA&) override { return 0; }
    bool IsDuplicateCheckOn() override { return false; }
    void ShowMessage(const XStringA&, const XStringA&) override {}
};

}  // namespace

void ReturnFreedMemoryToSystem() { malloc_trim(0); }

namespace {

std::mutex g_instanceLock;
CQevDeviceController* g_pInstance = nullptr;
std::shared_ptr<IQevServiceLink> g_instanceLink;

}  // namespace

// Everything the request thread shares with the callers, and the request thread itself. The
// thread holds its own reference (the keep-alive share of StartThread), so a thread that
// outlives the stop bound (a printer that never answers) still finds its data when it finally
// returns, and ends on its own. It sleeps on workCv, not on the wake-up eventfd: a stop is
// RequestStop followed by a notify under the request lock, and every wait on the lock's
// condition variables checks IsStopRequested().
struct CQevDeviceController::State : public CZRKThread {
    std::shared_ptr<IQevServiceLink> link;
    DeviceControllerFactory factory;

    mutable std::mutex lock;         // the request lock
    std::condition_variable workCv;  // queue filled or stop
    // The request thread sleeps on workCv, and a wake-up for it is on its way: a caller wakes it
    // only then, and only once, since waking a thread that is busy (or already woken) costs a
    // system call per request and gains nothing.
    bool threadWaiting = false;
    bool wakeSent = false;

    std::deque<std::shared_ptr<CWebPrintData>> queue;
    std::unordered_map<std::string, std::shared_ptr<CWebPrintData>> queuedByID;
    std::unordered_map<std::string, std::shared_ptr<CWebPrintData>> results;
    std::unordered_map<int, int> requestIDUse;  // RequestID -> requests queued or held

    // Final results in the order they became final, oldest first, with where each one stands,
    // so that the oldest can be dropped and a fetched one taken out in constant time.
    struct FinalMark {
        std::string key;
        int64_t finalAtMs = 0;
    };
    std::list<FinalMark> finalOrder;
    std::unordered_map<std::string, std::list<FinalMark>::iterator> finalPos;
    size_t maxFinalResults = CQevDeviceController::MAX_FINAL_RESULTS;
    int64_t maxResultAgeMs = CQevDeviceController::MAX_RESULT_AGE_MS;
    std::function<int64_t()> clock = SteadyMs;

    // The inquiries waiting for one ResponseID: a request that becomes final wakes only its own.
    struct Waiters {
        std::condition_variable cv;
        int count = 0;
    };
    std::unordered_map<std::string, std::unique_ptr<Waiters>> waiters;

    // Requests whose body was large: once they are final, freed memory goes back to the system.
    std::unordered_set<const CWebPrintData*> largeRequests;
    int receiptCount = 0;
    int labelCount = 0;
    std::unordered_map<std::string, std::shared_ptr<CDeviceController>> controllers;

    void ThreadLoop() override { RequestThreadLoop(*this); }

    int& CountOf(int kind) { return kind == CONTROLLER_KIND_LABEL ? labelCount : receiptCount; }

    void ForgetRequestIDLocked(int requestID) {
        auto it = requestIDUse.find(requestID);
        if (it != requestIDUse.end() && --it->second <= 0) {
            requestIDUse.erase(it);
        }
    }

    bool ResponseIDInUseLocked(const XStringA& responseID) const {
        const std::string key = Key(responseID);
        return queuedByID.count(key) != 0 || results.count(key) != 0;
    }

    std::shared_ptr<CDeviceController> FindControllerLocked(const XStringA& logicalName) const {
        auto it = controllers.find(Key(logicalName));
        return it == controllers.end() ? nullptr : it->second;
    }

    void WakeWaitersLocked(const std::string& key) {
        auto it = waiters.find(key);
        if (it != waiters.end()) it->second->cv.notify_all();
    }

    void WakeAllWaitersLocked() {
        for (auto& entry : waiters) entry.second->cv.notify_all();
    }

    // A held request has become final: it now counts against the bound on kept results.
    void MarkFinalLocked(const std::string& key) {
        if (finalPos.count(key) != 0) return;
        finalOrder.push_back(FinalMark{key, clock()});
        finalPos[key] = std::prev(finalOrder.end());
    }

    // Takes a held result out of the results map (fetched or dropped).
    void EraseResultLocked(std::unordered_map<std::string, std::shared_ptr<CWebPrintData>>::iterator it) {
        auto pos = finalPos.find(it->first);
        if (pos != finalPos.end()) {
            finalOrder.erase(pos->second);
            finalPos.erase(pos);
        }
        ForgetRequestIDLocked(it->second->m_RequestID);
        results.erase(it);
    }

    // Drops the oldest final results beyond the count bound and every final result older than
    // the age bound. Queued and running requests are never in finalOrder, so they stay.
    void PruneResultsLocked() {
        const int64_t now = clock();
        while (!finalOrder.empty() &&
               (finalOrder.size() > maxFinalResults || now - finalOrder.front().finalAtMs >= maxResultAgeMs)) {
            const std::string key = finalOrder.front().key;
            auto it = results.find(key);
            if (it != results.end()) {
                TRACE_APP(TRACE_LEVEL_NORMAL, "result of ResponseID:%s dropped unfetched", key.c_str());
                EraseResultLocked(it);
            } else {
                finalPos.erase(key);
                finalOrder.pop_front();
            }
        }
    }
};

// ---------------------------------------------------------------------------------------------

CQevDeviceController* CQevDeviceController::GetInstance() {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    if (!g_pInstance) {
        g_pInstance = new CQevDeviceController(g_instanceLink);
    }
    return g_pInstance;
}

void CQevDeviceController::SetInstanceLink(std::shared_ptr<IQevServiceLink> link) {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    g_instanceLink = std::move(link);
}

void CQevDeviceController::DestroyInstance() {
    CQevDeviceController* instance = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_instanceLock);
        instance = g_pInstance;
        g_pInstance = nullptr;
    }
    delete instance;
}

CQevDeviceController::CQevDeviceController(std::shared_ptr<IQevServiceLink> link,
                                           DeviceControllerFactory factory)
    : m_state(std::make_shared<State>()) {
    m_state->link = link ? std::move(link) : std::make_shared<CNoServiceLink>();
    m_state->factory = factory ? std::move(factory) : DeviceControllerFactory(CreateDeviceController);
    // A controller without its request thread would queue requests that never run.
    if (!m_state->StartThread(m_state)) throw std::runtime_error("the request thread cannot start");
}

CQevDeviceController::~CQevDeviceController() {
    State& state = *m_state;
    state.RequestStop();
    {
        std::lock_guard<std::mutex> lk(state.lock);
        state.workCv.notify_all();
        state.WakeAllWaitersLocked();
    }
    if (!state.JoinThread(static_cast<int>(kStopWait.count()))) {
        // Linux cannot end a thread from outside. The thread keeps the shared state and the
        // controller it is running alive, and ends as soon as that controller returns; the
        // state, destroyed on the thread then, lets the thread go.
        TRACE_ERR("request thread did not end within %d ms; it ends when its printer returns",
                  static_cast<int>(kStopWait.count()));
    }

    // Released outside the request lock: a controller's destructor disconnects its printer.
    std::deque<std::shared_ptr<CWebPrintData>> queue;
    std::unordered_map<std::string, std::shared_ptr<CWebPrintData>> results;
    std::unordered_map<std::string, std::shared_ptr<CDeviceController>> controllers;
    {
        std::lock_guard<std::mutex> lk(state.lock);
        queue.swap(state.queue);
        results.swap(state.results);
        controllers.swap(state.controllers);
        state.queuedByID.clear();
        state.requestIDUse.clear();
        state.finalPos.clear();
        state.finalOrder.clear();
        state.largeRequests.clear();
        state.receiptCount = 0;
        state.labelCount = 0;
    }
}

// ---------------------------------------------------------------------------------------------

bool CQevDeviceController::CreateController(const XStringA& logicalName, int portType,
                                            const XStringA& portString) {
    State& state = *m_state;
    const int printerType = state.link->GetPrinterType(logicalName);
    if (printerType == 0) {
        TRACE_ERR("no exist logical name:%s", logicalName.c_str());
        return false;
    }
    std::shared_ptr<CDeviceController> controller = state.factory(printerType);
    std::shared_ptr<CDeviceController> previous;
    if (!controller) {
        // A printer that changed to a type without controller must not keep the old one.
        {
            std::lock_guard<std::mutex> lk(state.lock);
            auto it = state.controllers.find(Key(logicalName));
            if (it != state.controllers.end()) {
                previous = std::move(it->second);
                state.controllers.erase(it);
            }
        }
        TRACE_ERR("no printer controller for %s (printer type %d)", logicalName.c_str(), printerType);
        return false;
    }
    controller->SetDevice(logicalName, portType, portString, printerType);
    {
        std::lock_guard<std::mutex> lk(state.lock);
        std::shared_ptr<CDeviceController>& slot = state.controllers[Key(logicalName)];
        previous = std::move(slot);
        slot = std::move(controller);
    }
    TRACE_APP(TRACE_LEVEL_NORMAL, "controller of %s created (printer type %d, port %s)", logicalName.c_str(),
              printerType, portString.c_str());
    // `previous` goes here unless the request thread or a test print still holds it.
    return true;
}

int CQevDeviceController::AddPrintRequest(const XStringA& body, const XStringA& logicalName,
                                          XStringA& result) {
    auto request = std::make_shared<CWebPrintData>();
    if (!request->Parse(logicalName, body)) {
        TRACE_ERR("Invalid JSON Data\n%s", body.c_str());
        return CreateEmptyResult(RESULT_INVALID_JSON, result);
    }
    return QueueParsed(request, body.GetLength(), result);
}

int CQevDeviceController::AddPrintRequest(XStringA&& body, const XStringA& logicalName, XStringA& result) {
    // The reading in place leaves the body unreadable: what the error line can show of it (a
    // trace message ends at TRACE_MESSAGE_LIMIT characters) is kept first.
    char shown[TRACE_MESSAGE_LIMIT + 1];
    const size_t shownLength = std::min<size_t>(static_cast<size_t>(body.GetLength()), TRACE_MESSAGE_LIMIT);
    std::memcpy(shown, body.c_str(), shownLength);
    shown[shownLength] = '\0';
    auto request = std::make_shared<CWebPrintData>();
    const bool parsed = request->ParseInPlace(logicalName, body);
    if (!parsed) TRACE_ERR("Invalid JSON Data\n%s", shown);
    explicit_bzero(shown, shownLength);
    if (!parsed) return CreateEmptyResult(RESULT_INVALID_JSON, result);
    return QueueParsed(request, body.GetLength(), result);
}

int CQevDeviceController::QueueParsed(const std::shared_ptr<CWebPrintData>& request, int bodyLength,
                                      XStringA& result) {
    if (bodyLength > kTrimAfterBodyBytes) {
        std::lock_guard<std::mutex> lk(m_state->lock);
        m_state->largeRequests.insert(request.get());
    }
    if (!AddQevData(request, &result)) {
        std::lock_guard<std::mutex> lk(m_state->lock);
        m_state->largeRequests.erase(request.get());
        return RESULT_DUPLICATED;
    }
    return RESULT_READY;
}

bool CQevDeviceController::AddQevData(const std::shared_ptr<CWebPrintData>& request, XStringA* answer) {
    State& state = *m_state;
    // Asked before the request lock is taken: the printer list and the settings have locks
    // of their own, and the request lock is never held while waiting for another lock.
    const bool checkDuplicates = state.link->IsDuplicateCheckOn();
    const int printerType = state.link->GetPrinterType(request->m_strLogicalName);

    std::unique_lock<std::mutex> lk(state.lock);
    // Dropped results must not count as duplicates.
    state.PruneResultsLocked();
    if (checkDuplicates && state.requestIDUse.count(request->m_RequestID) != 0) {
        CreateResultLocked(state, RESULT_DUPLICATED, *request);
        TRACE_ERR("RequestID:%d, ResponseID:%s, result:%s", request->m_RequestID,
                  request->m_ResponseID.c_str(), request->m_strResult.c_str());
        if (answer) *answer = request->m_strResult;
        return false;
    }
    if (printerType == 0) {
        CreateResultLocked(state, RESULT_NOT_FOUND_DEVICE, *request);
        if (answer) *answer = request->m_strResult;
        return false;
    }
    // An answer names its request by ResponseID alone, so no two live requests share one.
    while (state.ResponseIDInUseLocked(request->m_ResponseID)) {
        request->MakeResponseID();
    }
    request->m_nCountedKind =
        (printerType == PRINTER_TYPE_LABEL) ? CONTROLLER_KIND_LABEL : CONTROLLER_KIND_RECEIPT;
    ++state.CountOf(request->m_nCountedKind);
    state.queue.push_back(request);
    state.queuedByID[Key(request->m_ResponseID)] = request;
    ++state.requestIDUse[request->m_RequestID];
    CreateResultLocked(state, RESULT_READY, *request);
    TRACE_APP(TRACE_LEVEL_NORMAL, " RequestID:%d, ResponseID:%s, state:%s", request->m_RequestID,
              request->m_ResponseID.c_str(), request->m_strResult.c_str());
    if (answer) *answer = request->m_strResult;
    const bool wake = state.threadWaiting && !state.wakeSent;
    if (wake) state.wakeSent = true;
    // Woken after the unlock: a request thread woken under the lock would only block on it.
    lk.unlock();
    if (wake) state.workCv.notify_one();
    return true;
}

// ---------------------------------------------------------------------------------------------

XStringA CQevDeviceController::FormatResultJson(int requestID, const XStringA& responseID, int code,
                                                const XStringA& readStatus) {
    XStringA json;
    if (readStatus.IsEmpty()) {
        json.Format("{\"RequestID\":%d,\"ResponseID\":\"%s\",\"Result\":\"%s\"}", requestID,
                    responseID.c_str(), ResultCodeText(code));
    } else {
        json.Format("{\"RequestID\":%d,\"ResponseID\":\"%s\",\"Result\":\"%s\",\"ReadStatus\":[%s]}",
                    requestID, responseID.c_str(), ResultCodeText(code), readStatus.c_str());
    }
    return json;
}

int CQevDeviceController::CreateResultLocked(State& state, int code, CWebPrintData& request) {
    request.m_strResult =
        FormatResultJson(request.m_RequestID, request.m_ResponseID, code, request.m_ReadStatus);
    request.m_nState = code;
    if (request.m_ReadStatus.IsNotEmpty() || (code >= RESULT_READY && code <= RESULT_SUCCESS)) {
        TRACE_APP(TRACE_LEVEL_NORMAL, "%s", request.m_strResult.c_str());
    } else {
        TRACE_ERR("%s", request.m_strResult.c_str());
    }
    if (IsFinalResult(code)) {
        request.ReleaseFunctions();
        const std::string key = Key(request.m_ResponseID);
        auto held = state.results.find(key);
        if (held != state.results.end() && held->second.get() == &request) {
            state.MarkFinalLocked(key);
            state.PruneResultsLocked();
        }
        state.WakeWaitersLocked(key);
    }
    return code;
}

int CQevDeviceController::CreateResult(int code, CWebPrintData& request) {
    std::lock_guard<std::mutex> lk(m_state->lock);
    return CreateResultLocked(*m_state, code, request);
}

int CQevDeviceController::CreateEmptyResult(int code, XStringA& result) {
    result = FormatResultJson(0, XStringA(), code, XStringA());
    return code;
}

// ---------------------------------------------------------------------------------------------

void CQevDeviceController::RequestThreadLoop(State& state) {
    for (;;) {
        std::shared_ptr<CWebPrintData> request;
        {
            std::unique_lock<std::mutex> lk(state.lock);
            if (!state.IsStopRequested() && state.queue.empty()) {
                state.threadWaiting = true;
                state.workCv.wait_for(lk, kIdleWait,
                                      [&] { return state.IsStopRequested() || !state.queue.empty(); });
                state.threadWaiting = false;
                state.wakeSent = false;
            }
            if (state.IsStopRequested()) {
                break;
            }
            // Results also age while nothing else happens.
            state.PruneResultsLocked();
            if (state.queue.empty()) {
                continue;
            }
            request = std::move(state.queue.front());
            state.queue.pop_front();
            const std::string key = Key(request->m_ResponseID);
            state.queuedByID.erase(key);
            TRACE_APP(TRACE_LEVEL_NORMAL, "Change Progress<m_ResponseID:%s>", request->m_ResponseID.c_str());
            auto old = state.results.find(key);
            if (old != state.results.end() && old->second != request) {
                state.EraseResultLocked(old);
            }
            state.results[key] = request;
            request->m_nState = RESULT_PROGRESS;
        }
        int code = ProcessRequest(state, request);
        if (!IsFinalResult(code)) {
            // A controller that answers "ready" or "progress" has still finished: leaving that
            // state would keep every inquiry waiting for a result that never comes.
            TRACE_ERR("controller of %s gave result %d; request %s ends as error",
                      request->m_strLogicalName.c_str(), code, request->m_ResponseID.c_str());
            code = RESULT_ERROR;
        }
        bool large = false;
        {
            std::lock_guard<std::mutex> lk(state.lock);
            CreateResultLocked(state, code, *request);
            large = state.largeRequests.erase(request.get()) != 0;
        }
        request.reset();
        if (large) {
            ReturnFreedMemoryToSystem();
        }
    }
    TRACE_APP(TRACE_LEVEL_NORMAL, "***************** End ***********");
}

int CQevDeviceController::ProcessRequestData(const std::shared_ptr<CWebPrintData>& request) {
    return ProcessRequest(*m_state, request);
}

int CQevDeviceController::ProcessRequest(State& state, const std::shared_ptr<CWebPrintData>& request) {
    const XStringA logicalName = request->m_strLogicalName;
    int code = RESULT_ERROR;
    bool ran = false;
    std::shared_ptr<CDeviceController> controller;

    if (state.link->GetPrinterType(logicalName) == 0) {
        TRACE_ERR("cannot find %s device in device's list", logicalName.c_str());
        code = RESULT_NOT_FOUND_DEVICE;
    } else if (request->m_nMode == WEBDATAMODE_JSON) {
        TRACE_ERR("WEBDATAMODE_JSON is not supported in processQevData");
        code = RESULT_ERROR_JSON;
    } else {
        std::lock_guard<std::mutex> lk(state.lock);
        controller = state.FindControllerLocked(logicalName);
    }

    if (code == RESULT_ERROR && !controller) {
        TRACE_ERR("%s", "");
        code = RESULT_NOT_FOUND_DEVICE;
    }

    std::unique_lock<std::mutex> operation;
    if (controller) {
        operation = std::unique_lock<std::mutex>(controller->GetOperationLock());
        if (!controller->Connect()) {
            controller->Disconnect();
            if (!state.IsStopRequested()) {
                state.link->ShowMessage(logicalName, "Cannot connect to printer");
            }
            code = RESULT_ERROR;
        } else {
            code = controller->ProcessQuilletRequest(*request);
            ran = true;
        }
    }

    bool disconnect = false;
    {
        std::lock_guard<std::mutex> lk(state.lock);
        if (request->m_nCountedKind != 0) {
            int& count = state.CountOf(request->m_nCountedKind);
            if (count > 0) {
                --count;
            }
            request->m_nCountedKind = 0;
        }
        if (ran) {
            disconnect = state.CountOf(controller->GetControllerKind()) == 0;
        }
    }
    if (disconnect) {
        controller->Disconnect();
    }
    return code;
}

// ---------------------------------------------------------------------------------------------

int CQevDeviceController::InquiryResult(const XStringA& logicalName, const XStringA& responseID,
                                        XStringA& result, int timeoutSeconds,
                                        const std::function<bool()>& isStopped) {
    State& state = *m_state;
    if (timeoutSeconds < 0) {
        timeoutSeconds = 0;
    } else if (timeoutSeconds > MAX_INQUIRY_SECONDS) {
        timeoutSeconds = MAX_INQUIRY_SECONDS;
    }
    const std::string key = Key(responseID);

    std::unique_lock<std::mutex> lk(state.lock);
    const int64_t deadline = state.clock() + static_cast<int64_t>(timeoutSeconds) * 1000;
    state.PruneResultsLocked();
    std::shared_ptr<CWebPrintData> request;
    if (auto it = state.results.find(key); it != state.results.end()) {
        request = it->second;
    } else if (auto q = state.queuedByID.find(key); q != state.queuedByID.end()) {
        request = q->second;
    }
    if (!request || request->m_strLogicalName != logicalName) {
        CreateEmptyResult(RESULT_NOT_FOUND_DEVICE, result);
        TRACE_ERR("strLogicalName:%s, %s", logicalName.c_str(), result.c_str());
        return RESULT_NOT_FOUND_DEVICE;
    }

    if (!IsFinalResult(request->m_nState)) {
        std::unique_ptr<State::Waiters>& entry = state.waiters[key];
        if (!entry) entry = std::make_unique<State::Waiters>();
        State::Waiters* waiters = entry.get();
        ++waiters->count;
        while (!IsFinalResult(request->m_nState) && !state.IsStopRequested() && !(isStopped && isStopped())) {
            const int64_t left = deadline - state.clock();
            if (left <= 0) {
                break;
            }
            waiters->cv.wait_for(lk, std::chrono::milliseconds(left));
        }
        if (--waiters->count == 0) {
            state.waiters.erase(key);
        }
    }

    const int code = request->m_nState;
    result = request->m_strResult;
    if (IsFinalResult(code)) {
        TRACE_APP(TRACE_LEVEL_NORMAL, "RequestID:%d, ResponseID:%s, state=%s, process time=%dms",
                  request->m_RequestID, request->m_ResponseID.c_str(), RequestStateName(code),
                  static_cast<int>(QuilletTickCount() - request->m_dwTickCount));
        // A second inquiry about the same request may have fetched it already.
        auto it = state.results.find(key);
        if (it != state.results.end() && it->second == request) {
            state.EraseResultLocked(it);
        }
    } else {
        TRACE_APP(TRACE_LEVEL_NORMAL, "RequestID:%d, ResponseID:%s, result:%s", request->m_RequestID,
                  request->m_ResponseID.c_str(), RequestStateName(code));
    }
    return code;
}

void CQevDeviceController::WakeInquiries() {
    std::lock_guard<std::mutex> lk(m_state->lock);
    m_state->WakeAllWaitersLocked();
}

void CQevDeviceController::WakeInquiries(const XStringA& responseID) {
    std::lock_guard<std::mutex> lk(m_state->lock);
    m_state->WakeWaitersLocked(Key(responseID));
}

void CQevDeviceController::SetResultLimitsForTest(size_t maxFinalResults, int64_t maxAgeMs,
                                                  std::function<int64_t()> clock) {
    std::lock_guard<std::mutex> lk(m_state->lock);
    m_state->maxFinalResults = maxFinalResults;
    m_state->maxResultAgeMs = maxAgeMs;
    m_state->clock = clock ? std::move(clock) : std::function<int64_t()>(SteadyMs);
    m_state->PruneResultsLocked();
}

// ---------------------------------------------------------------------------------------------

bool CQevDeviceController::TestPrint(int printerType, const XStringA& logicalName) {
    if (printerType == 0) {
        return false;
    }
    std::shared_ptr<CDeviceController> controller;
    {
        std::lock_guard<std::mutex> lk(m_state->lock);
        controller = m_state->FindControllerLocked(logicalName);
    }
    if (!controller) {
        TRACE_ERR("no exist logical name:%s", logicalName.c_str());
        return false;
    }
    std::lock_guard<std::mutex> operation(controller->GetOperationLock());
    return controller->TestPrint(logicalName);
}

int CQevDeviceController::GetPrinterName(const XStringA& logicalName, XStringA& modelName) {
    State& state = *m_state;
    if (state.link->GetPrinterType(logicalName) == 0) {
        TRACE_ERR("cannot find %s device in device's list", logicalName.c_str());
        return RESULT_NOT_FOUND_DEVICE;
    }
    std::shared_ptr<CDeviceController> controller;
    {
        std::lock_guard<std::mutex> lk(state.lock);
        controller = state.FindControllerLocked(logicalName);
    }
    if (!controller) {
        TRACE_ERR("no exist logical name:%s", logicalName.c_str());
        return RESULT_NOT_FOUND_DEVICE;
    }
    std::lock_guard<std::mutex> operation(controller->GetOperationLock());
    if (!controller->Connect()) {
        controller->Disconnect();
        TRACE_ERR("Can't not connect to %s", logicalName.c_str());
        return RESULT_ERROR;
    }
    XStringA name;
    const bool named = controller->GetPrinterName(logicalName, name);
    controller->Disconnect();
    if (!named) {
        TRACE_ERR("fail to get device name of %s", logicalName.c_str());
        return RESULT_ERROR;
    }
    modelName = name;
    TRACE_APP(TRACE_LEVEL_NORMAL, "%s is %s", logicalName.c_str(), modelName.c_str());
    return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------------------------

int CQevDeviceController::GetQueuedCount() const {
    std::lock_guard<std::mutex> lk(m_state->lock);
    return static_cast<int>(m_state->queue.size());
}

int CQevDeviceController::GetHeldResultCount() const {
    std::lock_guard<std::mutex> lk(m_state->lock);
    return static_cast<int>(m_state->results.size());
}

int CQevDeviceController::GetWaitingInquiryCount(const XStringA& responseID) const {
    std::lock_guard<std::mutex> lk(m_state->lock);
    auto it = m_state->waiters.find(Key(responseID));
    return it == m_state->waiters.end() ? 0 : it->second->count;
}

int CQevDeviceController::GetPendingCount(int controllerKind) const {
    std::lock_guard<std::mutex> lk(m_state->lock);
    return m_state->CountOf(controllerKind);
}

std::shared_ptr<CDeviceController> CQevDeviceController::GetController(const XStringA& logicalName) const {
    std::lock_guard<std::mutex> lk(m_state->lock);
    return m_state->FindControllerLocked(logicalName);
}
