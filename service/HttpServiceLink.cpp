/*
 * Passes the HTTP handler's calls on to the printer list and the request controller. Name checks
 * and the device table go straight to the CDevicesList. Print requests, inquiries and wake-ups
 * first ask the stored callback for the controller on every call, so a missing callback or a null
 * controller ends the call there.
 */
#include "HttpServiceLink.h"

#include <utility>

#include "DevicesList.h"
#include "QevDeviceController.h"
#include "ResultCode.h"

CHttpServiceLink::CHttpServiceLink(CDevicesList& devices, std::function<CQevDeviceController*()> controller)
    : m_devices(devices), m_controller(std::move(controller)) {}

bool CHttpServiceLink::IsListed(const XStringA& logicalName) { return m_devices.Contains(logicalName); }

XStringA CHttpServiceLink::MakeDeviceTable() { return m_devices.MakeHtmlTable(); }

int CHttpServiceLink::AddPrintRequest(XStringA&& body, const XStringA& logicalName, XStringA& result) {
    // Asked anew, never kept. A null controller gives the JSON with RequestID 0, an empty
    // ResponseID and the not-found result, and returns that code.
    CQevDeviceController* controller = m_controller ? m_controller() : nullptr;
    if (!controller) return CQevDeviceController::CreateEmptyResult(RESULT_NOT_FOUND_DEVICE, result);
    return controller->AddPrintRequest(std::move(body), logicalName, result);
}

int CHttpServiceLink::InquiryResult(const XStringA& logicalName, const XStringA& responseID, XStringA& result,
                                    int timeoutSeconds, const std::function<bool()>& isStopped) {
    CQevDeviceController* controller = m_controller ? m_controller() : nullptr;
    if (!controller) return CQevDeviceController::CreateEmptyResult(RESULT_NOT_FOUND_DEVICE, result);
    return controller->InquiryResult(logicalName, responseID, result, timeoutSeconds, isStopped);
}

void CHttpServiceLink::WakeInquiries(const XStringA& responseID) {
    CQevDeviceController* controller = m_controller ? m_controller() : nullptr;
    // Without a controller the wake-up is dropped without a trace.
    if (controller) controller->WakeInquiries(responseID);
}
