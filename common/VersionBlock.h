#pragma once
// The program's version block (Quillet only; common_quillet). Linux programs carry none, so
// the program's own block is made from the build's version and texts; any other file has none.

#include "XString.h"

// The texts of a version block.
struct _VERSION_INFO_ {
    XStringA CompanyName;
    XStringA LegalCopyright;
    XStringA FileVersion;
    XStringA ProductName;
    XStringA ProductVersion;
};

class CVersionBlock {
public:
    static bool GetModuleVersionInfo(_VERSION_INFO_& info);
    static bool GetFileVersionInfo(_VERSION_INFO_& info, const XStringA& filePath);
    static XStringA GetProductVersion(const XStringA& filePath);
    // Empty path: the program's own file. Empty text and zeros when there is no block.
    static XStringA GetProductVersionEx(const XStringA& filePath, int& v1, int& v2, int& v3, int& v4);
};
