// The program's version block. Linux programs carry none, so the block is the build's own
// version and texts; any other file has no block.

#include <climits>
#include <cstdlib>

#include "VersionBlock.h"

#include "BuildInfo.h"
#include "WinHelper.h"

namespace {

// True only when filePath names the running program's file. Equal texts match at once; otherwise
// both paths go through realpath, so a symlink or a path with ".." that leads to the program still
// matches. An empty path on either side gives false, and so does one that realpath cannot resolve,
// such as a missing file.
bool IsOwnProgram(const XStringA& filePath) {
    XStringA own = CWinHelper::GetModuleFileName(true);
    if (filePath.IsEmpty() || own.IsEmpty()) return false;
    if (filePath == own) return true;
    char a[PATH_MAX];
    char b[PATH_MAX];
    return realpath(filePath.GetString(), a) != nullptr && realpath(own.GetString(), b) != nullptr &&
           XStringA(a) == XStringA(b);
}

}  // namespace

bool CVersionBlock::GetModuleVersionInfo(_VERSION_INFO_& info) {
    return GetFileVersionInfo(info, CWinHelper::GetModuleFileName(true));
}

bool CVersionBlock::GetFileVersionInfo(_VERSION_INFO_& info, const XStringA& filePath) {
    // Any other file has no block: info is left untouched and false is returned.
    if (!IsOwnProgram(filePath)) return false;
    info.CompanyName = "Quillet Project";
    info.LegalCopyright = "Copyright (C) Quillet Project";
    info.FileVersion =
        CWinHelper::MakeVersionText(QUILLET_VERSION_MAJOR, QUILLET_VERSION_MINOR, QUILLET_VERSION_PATCH, 0);
    info.FileVersion += ".0";  // file versions always show all four numbers
    info.ProductName = "Quillet";
    info.ProductVersion = GetProductVersion(filePath);
    return true;
}

XStringA CVersionBlock::GetProductVersion(const XStringA& filePath) {
    int v1 = 0, v2 = 0, v3 = 0, v4 = 0;
    return GetProductVersionEx(filePath, v1, v2, v3, v4);
}

XStringA CVersionBlock::GetProductVersionEx(const XStringA& filePath, int& v1, int& v2, int& v3, int& v4) {
    // The outputs are zeroed first, so every false path leaves zeros and an empty text.
    v1 = v2 = v3 = v4 = 0;
    XStringA path = filePath.IsEmpty() ? CWinHelper::GetModuleFileName(true) : filePath;
    if (!IsOwnProgram(path)) return XStringA();
    v1 = QUILLET_VERSION_MAJOR;
    v2 = QUILLET_VERSION_MINOR;
    v3 = QUILLET_VERSION_PATCH;
    v4 = 0;
    return CWinHelper::MakeVersionText(v1, v2, v3, v4);
}
