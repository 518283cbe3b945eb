/*
 * Holds the service's settings: the constructor sets the in-memory values, Load overwrites them
 * from the section in quillet.ini, and Save sets four of them and writes those four back.
 */
#include "ServiceSettings.h"

#include "IniFile.h"
#include "TraceManager.h"

namespace {

// The field takes the key's read default, then the key's value when the file has one.
void ReadInt(const CIniFile& ini, const char* key, int readDefault, int& field) {
    field = readDefault;
    if (ini.IsLoaded()) ini.GetInt(CServiceSettings::SECTION, key, field);
}

}  // namespace

CServiceSettings::CServiceSettings()
    : m_RestrictPublic(1),
      m_ListenPort(18080),
      m_ResponseStatus(0),
      m_CheckDupReq(1),
      m_ShowWindow(1),
      m_DeviceLog(0),
      m_ThruPassMode(0),
      m_ThruPassPort(18080) {}

bool CServiceSettings::Load() {
    CIniFile ini(INI_FILE_NAME);
    // With the key missing, Load gives 8080 here, not the constructor's 18080.
    ReadInt(ini, "ListenPort", 8080, m_ListenPort);
    ReadInt(ini, "ResponseStatus", 0, m_ResponseStatus);
    // ReadInt takes a plain int reference, which an atomic field cannot bind to, so the value is
    // read into a local first and stored in one step.
    int checkDupReq = 0;
    ReadInt(ini, "CheckDupReq", 0, checkDupReq);
    m_CheckDupReq = checkDupReq;
    ReadInt(ini, "ShowWindow", 1, m_ShowWindow);
    ReadInt(ini, "DeviceLog", 0, m_DeviceLog);
    ReadInt(ini, "ThruPassMode", 0, m_ThruPassMode);
    // The address and port are read only in mode 1; in any other mode they keep their earlier
    // values.
    if (m_ThruPassMode == 1) {
        XStringA ip;
        ini.GetString(SECTION, "ThruPassIP", ip, XStringA());
        m_ThruPassIP = ip;
        ReadInt(ini, "ThruPassPort", 8080, m_ThruPassPort);
    }
    ReadInt(ini, "RestrictPublic", 1, m_RestrictPublic);
    return true;
}

bool CServiceSettings::Save(int showWindow, int checkDupReq, int listenPort, int deviceLog) {
    m_ShowWindow = showWindow;
    m_CheckDupReq = checkDupReq;
    m_ListenPort = listenPort;
    m_DeviceLog = deviceLog;

    CIniFile ini(INI_FILE_NAME);
    // Each write runs even after an earlier one failed, and ok stays false once any has failed;
    // the fields above are set either way.
    bool ok = ini.SetInt(SECTION, "ShowWindow", showWindow);
    ok = ini.SetInt(SECTION, "ListenPort", listenPort) && ok;
    ok = ini.SetInt(SECTION, "CheckDupReq", checkDupReq) && ok;
    ok = ini.SetInt(SECTION, "DeviceLog", deviceLog) && ok;
    ok = ini.Save() && ok;
    if (!ok) {
        TraceError("CServiceSettings::Save", __LINE__, "settings not written to %s",
                   ini.GetPath().GetString());
    }
    return ok;
}
