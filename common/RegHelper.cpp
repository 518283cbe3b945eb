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

// The wide and 8-bit forms share one body each: only the string type differs.
template <class S>
S StringValueIn(const S& key, const S& value, bool use32BitView) {
    S text;
    uint32_t type = CRegHelper::GetValueType(key, value, use32BitView);
    if (type == REG_SZ || type == REG_MULTI_SZ) {
        int number = 0;
        CRegHelper::GetValue(key, value, text, number, use32BitView);
    }
    return text;
}

template <class S>
bool StringValueInto(S& text, const S& key, const S& value) {
    const bool view32 = CRegHelper::IsWow64Process();
    uint32_t type = CRegHelper::GetValueType(key, value, view32);
    if (type != REG_SZ && type != REG_MULTI_SZ) return false;
    int number = 0;
    CRegHelper::GetValue(key, value, text, number, view32);
    return true;
}

template <class S>
bool IntValue(bool use32BitView, const S& key, const S& value, int& result) {
    uint32_t type = CRegHelper::GetValueType(key, value, use32BitView);
    if (type != REG_DWORD && type != REG_QWORD) return false;
    S text;
    int number = 0;
    CRegHelper::GetValue(key, value, text, number, use32BitView);
    result = text.IsEmpty() ? -1 : number;
    return true;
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

uint32_t CRegHelper::GetValueType(const XStringA&, const XStringA&, bool) {
    TraceKeyMissing("CRegHelper::GetValueType");
    return REG_NONE;
}

uint32_t CRegHelper::GetValue(const XStringA&, const XStringA&, XStringA&, int&, bool) {
    TraceKeyMissing("CRegHelper::GetValue");
    return REG_NONE;
}

XStringW CRegHelper::GetStringValue(const XStringW& key, const XStringW& value) {
    return StringValueIn(key, value, IsWow64Process());
}

XStringW CRegHelper::GetStringValue(const XStringW& key, const XStringW& value, bool use32BitView) {
    return StringValueIn(key, value, use32BitView);
}

bool CRegHelper::GetStringValue(XStringW& text, const XStringW& key, const XStringW& value) {
    return StringValueInto(text, key, value);
}

bool CRegHelper::GetIntValue(bool use32BitView, const XStringW& key, const XStringW& value, int& result) {
    return IntValue(use32BitView, key, value, result);
}

XStringA CRegHelper::GetStringValue(const XStringA& key, const XStringA& value) {
    return StringValueIn(key, value, IsWow64Process());
}

XStringA CRegHelper::GetStringValue(const XStringA& key, const XStringA& value, bool use32BitView) {
    return StringValueIn(key, value, use32BitView);
}

bool CRegHelper::GetStringValue(XStringA& text, const XStringA& key, const XStringA& value) {
    return StringValueInto(text, key, value);
}

bool CRegHelper::GetIntValue(bool use32BitView, const XStringA& key, const XStringA& value, int& result) {
    return IntValue(use32BitView, key, value, result);
}
