#pragma once
// Questions to the operating system: where the program file lies and what it is called,
// the system's version code, the administrator check, the file name of another process, and
// starting a helper program and waiting for it. (The program's version block is Quillet's
// own: VersionBlock.h.)
//
// The program folder is the folder of /proc/self/exe (never the current directory); unit
// tests move it with SetProgramFolderForTest / SetModulePathForTest.

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "XString.h"

// OS codes of GetOSVersion / CheckOS.
constexpr int OS_CODE_WIN95 = 2000;
constexpr int OS_CODE_WIN98 = 2001;
constexpr int OS_CODE_WINME = 2002;
constexpr int OS_CODE_WINNT4 = 2003;
constexpr int OS_CODE_WIN2000 = 2004;
constexpr int OS_CODE_WINXP = 2005;
constexpr int OS_CODE_WIN2003 = 2006;
constexpr int OS_CODE_WIN2003R2 = 2007;
constexpr int OS_CODE_VISTA = 2008;
constexpr int OS_CODE_WIN2008 = 2009;
constexpr int OS_CODE_WIN2008R2 = 2010;
constexpr int OS_CODE_WIN7 = 2011;
constexpr int OS_CODE_WIN2012 = 2012;
constexpr int OS_CODE_WIN8 = 2013;
constexpr int OS_CODE_WIN2012R2 = 2014;
constexpr int OS_CODE_WIN81 = 2015;
constexpr int OS_CODE_WIN2016 = 2016;
constexpr int OS_CODE_WIN10 = 2017;

class CWinHelper {
public:
    // Default bound for RunElevated / RunProgram, in milliseconds.
    static constexpr int kRunWaitMs = 30000;

    // --- Program file ---
    // Full path of the running program, or its file name alone without folder.
    static XStringA GetModuleFileName(bool withFolder);
    // The program folder, without a trailing "/".
    static XStringA GetModuleDirectory();
    static XStringA GetModuleFolder();
    // Path or file name; without extension the file name is cut before its last "." (the
    // folder's dots never count).
    static XStringA GetModuleName(bool withFolder, bool withExtension);
    // File name without folder and extension.
    static XStringA GetProgramName();

    // Test seams: the program file is taken to be path (empty restores /proc/self/exe), or
    // the real program's file name inside folder.
    static void SetModulePathForTest(const XStringA& path);
    static void SetProgramFolderForTest(const XStringA& folder);

    // --- System version ---
    // This system answers with one fixed code (OS_CODE_WIN10): there are no version tests
    // and no registry to refine it on Linux. GetOSVersion writes "- GetOSVersion: %d".
    static int GetOSVersion();
    static int CheckOS();

    // "%d.%d.%d.%d", or "%d.%d.%d" when the fourth number is 0.
    static XStringA MakeVersionText(int v1, int v2, int v3, int v4);

    // --- Rights and processes ---
    // True only for the superuser. Quillet runs as the user and never asks for more.
    static bool IsUserAdmin();

    // Starts program (a path; relative paths are taken in folder when folder is given) with
    // the arguments as its argument vector (no shell), standard input from /dev/null, the
    // working folder set to folder (when not empty), and waits at most timeoutMs for its end.
    // 0 when it was started and has ended; else the errno of the failed start (ENOENT for a
    // missing file), or ETIMEDOUT when it outlived the bound (it is then killed and reaped).
    // exitStatus, when given, receives the exit code (128 + signal for a killed program).
    static int RunProgram(const XStringA& folder, const XStringA& program, const std::vector<XStringA>& args,
                          int timeoutMs = kRunWaitMs, int* exitStatus = nullptr);
    // Nothing here elevates: the same as RunProgram, kept under the name the port layer uses.
    static int RunElevated(const XStringA& folder, const XStringA& program, const std::vector<XStringA>& args,
                           int timeoutMs = kRunWaitMs, int* exitStatus = nullptr);

    // File name (without folder) of process pid's program. For a process of another user,
    // whose program link we may not read, its command name is the best we have. Empty when
    // the process does not exist.
    static XStringA GetProcessName(pid_t pid);
};

// Closes *fd when it is open (>= 0) and sets it to -1.
void CloseHandleAndClear(int* fd);

// Milliseconds of the steady clock: for deadlines and elapsed times, never for the date.
int64_t MonotonicMs();
