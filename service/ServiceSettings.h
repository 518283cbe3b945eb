#pragma once
// The print service's own settings, kept in the section "Quillet" of quillet.ini.

#include <atomic>

#include "XString.h"

class CServiceSettings {
public:
    // Section of quillet.ini that holds the service's keys.
    static constexpr const char* SECTION = "Quillet";
    static constexpr const char* INI_FILE_NAME = "quillet.ini";

    CServiceSettings();
    // One record, the service's: it is read and changed in place, never copied.
    CServiceSettings(const CServiceSettings&) = delete;
    CServiceSettings& operator=(const CServiceSettings&) = delete;

    // Reads the section "Quillet"; a missing key (or file) gives the key's read default
    // (ListenPort 8080, CheckDupReq 0, ShowWindow 1, DeviceLog 0, ThruPassMode 0,
    // RestrictPublic 1). Always true.
    bool Load();

    // Takes the four values at once for the running service and writes them to quillet.ini.
    // False when the file could not be written (no quillet.ini, an empty or unwritable one):
    // the values then hold only until the program ends.
    bool Save(int showWindow, int checkDupReq, int listenPort, int deviceLog);

    // Read directly by the service, the server and the dialogs. The duplicate check is read
    // on the server thread for every request, without a lock, while a save on the
    // user-interface thread may change it.
    int m_RestrictPublic;
    int m_ListenPort;
    int m_ResponseStatus;
    std::atomic<int> m_CheckDupReq;
    int m_ShowWindow;
    int m_DeviceLog;
    int m_ThruPassMode;
    XStringA m_ThruPassIP;
    int m_ThruPassPort;
};
