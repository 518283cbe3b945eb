// Owner of a listening TCP port, from the kernel's socket tables: /proc/net/tcp and tcp6 give
// the listening sockets' inodes, /proc/PID/fd gives the process that holds each inode.

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ListenerOwner.h"
#include "TraceManager.h"
#include "WinHelper.h"

namespace {

std::mutex g_RootLock;
std::string g_ProcRoot = "/proc";

std::string ProcRoot() {
    std::lock_guard<std::mutex> guard(g_RootLock);
    return g_ProcRoot;
}

constexpr unsigned kStateListen = 0x0A;

// The inode of the first listener on `port` in one table ("tcp" or "tcp6"); 0 when none.
// The local address column is "ADDR:PORT" in hex, ADDR 8 digits (tcp) or 32 (tcp6).
unsigned long FindListenerInode(const std::string& table, int port) {
    FILE* file = std::fopen(table.c_str(), "re");
    if (file == nullptr) return 0;
    unsigned long inode = 0;
    char* line = nullptr;
    size_t capacity = 0;
    bool header = true;
    while (getline(&line, &capacity, file) > 0) {
        if (header) {
            header = false;
            continue;
        }
        char local[80] = {};
        char remote[80] = {};
        unsigned state = 0;
        unsigned long candidate = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line, " %*s %79s %79s %x %*s %*s %*s %*u %*u %lu", local, remote, &state,
                        &candidate) != 4) {
            continue;
        }
        if (state != kStateListen) continue;
        const char* colon = std::strrchr(local, ':');
        if (colon == nullptr) continue;
        char* end = nullptr;
        const unsigned long localPort = std::strtoul(colon + 1, &end, 16);
        if (end == colon + 1 || static_cast<long>(localPort) != port) continue;
        inode = candidate;
        break;
    }
    std::free(line);
    std::fclose(file);
    return inode;
}

bool IsAllDigits(const char* text) {
    if (*text == '\0') return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}

// The process holding the socket inode; -1 when no process we may look into holds it.
pid_t FindInodeOwner(const std::string& root, unsigned long inode) {
    char wanted[64];
    std::snprintf(wanted, sizeof(wanted), "socket:[%lu]", inode);
    DIR* procs = opendir(root.c_str());
    if (procs == nullptr) return -1;
    pid_t owner = -1;
    while (owner < 0) {
        struct dirent* proc = readdir(procs);
        if (proc == nullptr) break;
        if (!IsAllDigits(proc->d_name)) continue;
        const std::string fdDir = root + "/" + proc->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (fds == nullptr) continue;  // another user's process, or gone meanwhile
        while (struct dirent* fd = readdir(fds)) {
            if (!IsAllDigits(fd->d_name)) continue;
            char target[64] = {};
            const std::string link = fdDir + "/" + fd->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
            if (n > 0 && std::strcmp(target, wanted) == 0) {
                owner = static_cast<pid_t>(std::atoi(proc->d_name));
                break;
            }
        }
        closedir(fds);
    }
    closedir(procs);
    return owner;
}

}  // namespace

void CListenerOwner::SetProcRootForTest(const XStringA& root) {
    std::lock_guard<std::mutex> guard(g_RootLock);
    g_ProcRoot = root.GetLength() > 0 ? root.GetString() : "/proc";
}

bool CListenerOwner::GetListenPortOwner(int port, XStringA& owner) {
    owner = "";
    if (port <= 0 || port > 65535) return false;
    const std::string root = ProcRoot();
    // A listener on [::] also takes IPv4 connections to the port, so both tables count.
    unsigned long inode = FindListenerInode(root + "/net/tcp", port);
    if (inode == 0) inode = FindListenerInode(root + "/net/tcp6", port);
    if (inode == 0) return false;
    const pid_t pid = FindInodeOwner(root, inode);
    if (pid > 0) owner = CWinHelper::GetProcessName(pid);
    TraceLog("CListenerOwner::GetListenPortOwner", __LINE__, "port %d : listener %lu, pid %d (%s)", port,
             inode, static_cast<int>(pid), owner.GetString());
    return true;
}

bool CListenerOwner::IsListenPortUsed(int port) {
    XStringA owner;
    return GetListenPortOwner(port, owner);
}
