#pragma once
// What the HTTP request handler needs from the rest of the service: the printer list (is a name
// listed, the device page's table) and the request controller (print requests, inquiries).
// The server hands one link to every handler it makes; the service root gives its own, tests
// theirs.

#include <functional>
#include <memory>

#include "XString.h"

class CDevicesList;
class CQevDeviceController;

class IHttpServiceLink {
public:
    virtual ~IHttpServiceLink() = default;

    virtual bool IsListed(const XStringA& logicalName) = 0;
    // The printer list as the device page's HTML table.
    virtual XStringA MakeDeviceTable() = 0;

    // As CQevDeviceController::AddPrintRequest; the body is given up (read in place).
    virtual int AddPrintRequest(XStringA&& body, const XStringA& logicalName, XStringA& result) = 0;
    // As CQevDeviceController::InquiryResult.
    virtual int InquiryResult(const XStringA& logicalName, const XStringA& responseID, XStringA& result,
                              int timeoutSeconds, const std::function<bool()>& isStopped) = 0;
    // Wakes the inquiries waiting for that ResponseID so that they look at their stop condition.
    virtual void WakeInquiries(const XStringA& responseID) = 0;
};

// A link over a printer list and a request controller. The controller is asked for on every
// use, so one link serves across a restart of the request controller; null means no controller
// (print requests and inquiries are answered "not found match device").
class CHttpServiceLink : public IHttpServiceLink {
public:
    CHttpServiceLink(CDevicesList& devices, std::function<CQevDeviceController*()> controller);

    bool IsListed(const XStringA& logicalName) override;
    XStringA MakeDeviceTable() override;
    int AddPrintRequest(XStringA&& body, const XStringA& logicalName, XStringA& result) override;
    int InquiryResult(const XStringA& logicalName, const XStringA& responseID, XStringA& result,
                      int timeoutSeconds, const std::function<bool()>& isStopped) override;
    void WakeInquiries(const XStringA& responseID) override;

private:
    CDevicesList& m_devices;
    std::function<CQevDeviceController*()> m_controller;
};
