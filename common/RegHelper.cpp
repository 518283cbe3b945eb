#include "RegHelper.h"

#include <cerrno>

#include "TraceManager.h"

// There is no registry on this system: every key is missing, as on a Windows system where
// the key was never written (ERROR_FILE_NOT_FOUND), and the callers' missing-value paths
// are what runs.
namespace {

constexpr int kKeyNotFound = ENOENT;  // the same number as ERROR_FILE_NOT_FOUND

void TraceKeyMissing(const char* tag) {
    TraceError(tag, __LINE__, "RegOpenKeyEx(GetLastError:%d)", kKeyNotFound);
}

}  // namespace

uint32_t CRegHelper::GetValueType(const XStringW&, const XStringW&, bool) {
    TraceKeyMissing("CRegHelper::GetValueType");
    return REG_NONE;
}

uint32_t CRegHelper::GetValue(const XStringW&, const XStringW&, XStringW&, int&, bool) {
    TraceKeyMissing("CRegHelper::GetValue");
    return REG_NONE;
}

XStringW CRegHelper::GetStringValue(const XStringW& key, const XStringW& value) {
    return GetStringValue(key, value, IsWow64Process());
}

XStringW CRegHelper::GetStringValue(const XStringW& key, const XStringW& value, bool use32BitView) {
    XStringW text;
    const uint32_t type = GetValueType(key, value, use32BitView);
    if (type == REG_SZ || type == REG_MULTI_SZ) {
        int number = 0;
        GetValue(key, value, text, number, use32BitView);
    }
    return text;
}

bool CRegHelper::GetStringValue(XStringW& text, const XStringW& key, const XStringW& value) {
    const bool view32 = IsWow64Process();
    const uint32_t type = GetValueType(key, value, view32);
    if (type != REG_SZ && type != REG_MULTI_SZ) return false;
    int number = 0;
    GetValue(key, value, text, number, view32);
    return true;
}

bool CRegHelper::GetIntValue(bool use32BitView, const XStringW& key, const XStringW& value, int& result) {
    const uint32_t type = GetValueType(key, value, use32BitView);
    if (type != REG_DWORD && type != REG_QWORD) return false;
    XStringW text;
    int number = 0;
    GetValue(key, value, text, number, use32BitView);
    result = text.IsEmpty() ? -1 : number;
    return true;
}
