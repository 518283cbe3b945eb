#pragma once
// Which program listens on a local TCP port (Quillet only; common_quillet), from the kernel's
// socket tables.

#include "XString.h"

class CListenerOwner {
public:
    // True when some IPv4 or IPv6 socket listens on the local TCP port (a listener on [::]
    // included); `owner` receives the owning program's file name, empty when it cannot be read.
    static bool GetListenPortOwner(int port, XStringA& owner);
    static bool IsListenPortUsed(int port);

    // Root of the proc file system the lookup reads ("/proc" by default).
    static void SetProcRootForTest(const XStringA& root);
};
