#pragma once
// CSingleInstanceLock: one running instance per user and program name. An exclusive flock on
// "<name>.lock" in $XDG_RUNTIME_DIR, or on "/tmp/<name>-<uid>.lock" without it; the file is
// opened without following a symbolic link and must belong to the user, so no other user can
// hold it for us. The lock lasts as long as the object (or the process).

#include <string>

class CSingleInstanceLock {
public:
    enum class Result { Acquired, HeldElsewhere, Unavailable };

    CSingleInstanceLock() = default;
    ~CSingleInstanceLock();
    CSingleInstanceLock(const CSingleInstanceLock&) = delete;
    CSingleInstanceLock& operator=(const CSingleInstanceLock&) = delete;

    // HeldElsewhere: another instance of this name runs. Unavailable: the file cannot be used
    // (the program then goes on as the first instance).
    Result Acquire(const std::string& name);
    void Release();

    // The lock file a name uses for this user.
    static std::string LockPath(const std::string& name);

private:
    int m_fd = -1;
};
