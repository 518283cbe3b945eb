#pragma once
// Registry reader. Linux has no registry: this is the one null piece that says so. Every
// key fails to open (traced as on a system where the key is missing), so reads find
// nothing, types are REG_NONE and callers take their "value missing" paths.

#include <cstdint>

#include "XString.h"

constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;
constexpr uint32_t REG_QWORD = 11;

class CRegHelper {
public:
    // key is a path under HKEY_LOCAL_MACHINE, value a value name.
    static uint32_t GetValueType(const XStringW& key, const XStringW& value, bool use32BitView);
    static uint32_t GetValue(const XStringW& key, const XStringW& value, XStringW& text, int& number,
                             bool use32BitView);
    // Text of a REG_SZ or REG_MULTI_SZ value, else empty. The first form picks the view of
    // the running process.
    static XStringW GetStringValue(const XStringW& key, const XStringW& value);
    static XStringW GetStringValue(const XStringW& key, const XStringW& value, bool use32BitView);
    static bool GetStringValue(XStringW& text, const XStringW& key, const XStringW& value);
    // False, result untouched, unless the value is REG_DWORD or REG_QWORD.
    static bool GetIntValue(bool use32BitView, const XStringW& key, const XStringW& value, int& result);

    // A 32-bit process on 64-bit Windows: never the case here.
    static bool IsWow64Process() { return false; }
};
