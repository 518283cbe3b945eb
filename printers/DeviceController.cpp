/*
 * Gives the base controller its do-nothing bodies. Queries, test prints and Connect report
 * failure, and a request reports RESULT_READY, so a subclass overrides only what it drives.
 * SetDevice stores the printer's settings for the getters.
 */
#include "DeviceController.h"

#include "ResultCode.h"

CDeviceController::CDeviceController() = default;

CDeviceController::~CDeviceController() = default;

bool CDeviceController::GetPrinterName(XStringA /*logicalName*/, XStringA& /*modelName*/) { return false; }

int CDeviceController::ProcessQuilletRequest(CWebPrintData& /*request*/) { return RESULT_READY; }

bool CDeviceController::TestPrint(XStringA /*logicalName*/) { return false; }

bool CDeviceController::TestPrintWithSetup(XStringA /*logicalName*/) { return false; }

bool CDeviceController::Connect() { return false; }

void CDeviceController::Disconnect() {}

// Only stores the four values; it neither connects nor changes m_bConnected.
void CDeviceController::SetDevice(const XStringA& logicalName, int portType, const XStringA& portString,
                                  int printerType) {
    m_strLogicalName = logicalName;
    m_nPortType = portType;
    m_strPortString = portString;
    m_nPrinterType = printerType;
}
