/*
 * Takes an exclusive, non-blocking advisory flock on a per-user lock file. The open descriptor in
 * m_fd is what holds the lock, so closing it releases the lock; Acquire calls Release first, so
 * acquiring again never leaks the earlier descriptor.
 */
#include "SingleInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "TraceManager.h"

CSingleInstanceLock::~CSingleInstanceLock() { Release(); }

std::string CSingleInstanceLock::LockPath(const std::string& name) {
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    // A relative XDG_RUNTIME_DIR is ignored; then name "quillet" with uid 1000 gives
    // "/tmp/quillet-1000.lock".
    if (runtimeDir && runtimeDir[0] == '/') return std::string(runtimeDir) + "/" + name + ".lock";
    return "/tmp/" + name + "-" + std::to_string(static_cast<unsigned long>(getuid())) + ".lock";
}

CSingleInstanceLock::Result CSingleInstanceLock::Acquire(const std::string& name) {
    Release();
    const std::string path = LockPath(name);
    // O_NOFOLLOW makes open fail on a symbolic link, which ends as Unavailable; a new file gets
    // mode 0600.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Result::Unavailable;
    struct stat info {};
    // A file another user planted (in a shared /tmp) must not decide whether we may run.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != getuid()) {
        close(fd);
        return Result::Unavailable;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        // EWOULDBLOCK from LOCK_NB means another descriptor holds the lock; any other failure
        // counts as Unavailable.
        return error == EWOULDBLOCK ? Result::HeldElsewhere : Result::Unavailable;
    }
    m_fd = fd;
    return Result::Acquired;
}

void CSingleInstanceLock::Release() {
    if (m_fd >= 0) {
        flock(m_fd, LOCK_UN);
        close(m_fd);
        m_fd = -1;
    }
}
