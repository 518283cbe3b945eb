#pragma once
// CPosController: the printer controller of every printer that is not a label printer
// (receipt, mobile and V-dock printers, types 2, 3 and 4, and any other type a hand-edited
// quillet.ini gives), driven through the Kassix library. Requests given with "mode" run
// through the old function names (CallOldAPI), the others through the new ones
// (CallNewAPI).
//
// Like every controller it has no lock of its own: its callers serialise its operations
// (see CDeviceController::GetOperationLock).

#include <cstdint>

#include "DeviceController.h"
#include "PosSdkApi.h"
#include "XString.h"

class CWebPrintData;
class CWebPrintFuncData;

class CPosController : public CDeviceController {
public:
    // Image files named in requests are read only up to this size.
    static constexpr int64_t MAX_IMAGE_FILE_BYTES = 16 * 1024 * 1024;

    // Loads the binding from the program folder. The controller is usable (and fails its
    // connects) when the library is missing.
    CPosController();
    // Loads the binding from an explicit absolute library path.
    explicit CPosController(const XStringA& libraryPath);
    ~CPosController() override;

    bool GetPrinterName(XStringA logicalName, XStringA& modelName) override;
    int ProcessQuilletRequest(CWebPrintData& request) override;
    bool TestPrint(XStringA logicalName) override;
    bool Connect() override;
    void Disconnect() override;

    // One function of a request: RESULT_SUCCESS, RESULT_ERROR or RESULT_ERROR_JSON.
    int CallOldAPI(const CWebPrintFuncData& function, CPosSdkApi& api);
    int CallNewAPI(const CWebPrintFuncData& function, CPosSdkApi& api);

    CPosSdkApi& GetSdkApi() { return m_PosSdkApi; }

    // An image file name of a request as a path: a relative name is taken in the program
    // folder. False when it names no regular file of at most MAX_IMAGE_FILE_BYTES (a FIFO
    // or device would block the print, a huge file would swamp it).
    static bool ResolveImageFile(const XStringA& fileName, XStringW& path);

private:
    void Init();

    CPosSdkApi m_PosSdkApi;
};
