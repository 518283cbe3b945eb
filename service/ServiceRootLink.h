#pragma once
// The service root as the request controller sees it: the root's settings and printer list,
// handed over when the root is built, and its message channel. No caller asks the singleton for
// them, so none takes the root's instance lock while it holds a lock of its own.

#include <functional>
#include <shared_mutex>

#include "QevDeviceController.h"
#include "XString.h"

class CDevicesList;
class CServiceSettings;

class CServiceRootLink : public IQevServiceLink {
public:
    using MessageFunction = std::function<void(const XStringA& title, const XStringA& message)>;

    CServiceRootLink(const CServiceSettings& settings, const CDevicesList& printers, MessageFunction showMessage);

    int GetPrinterType(const XStringA& logicalName) override;
    bool IsDuplicateCheckOn() override;
    void ShowMessage(const XStringA& title, const XStringA& message) override;

    // The root is going: from now on no printer is listed, duplicates are not checked and
    // messages are dropped. Waits for calls under way, so the root's members stay valid for
    // them; a request thread that outlived the stop (a printer that never answered) then finds
    // nothing of the root.
    void Detach();

private:
    std::shared_mutex m_lock;  // shared by the calls, exclusive for Detach
    const CServiceSettings* m_settings;
    const CDevicesList* m_printers;
    MessageFunction m_showMessage;
};
