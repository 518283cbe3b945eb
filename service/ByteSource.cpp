/*
 * Two byte sources for the request parser, both reading without waiting: one wraps recv on a
 * socket, the other replays bytes fed in memory and then reports a set error or the peer's end.
 */
#include "ByteSource.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

IByteSource::ReadStatus CSocketByteSource::Read(char* buffer, size_t size, size_t& count) {
    count = 0;
    while (true) {
        // EINTR is retried; other errors map onto a status, and count stays 0 for every status
        // except Data.
        ssize_t n = ::recv(m_socket, buffer, size, 0);
        if (n > 0) {
            count = static_cast<size_t>(n);
            return ReadStatus::Data;
        }
        if (n == 0) return ReadStatus::PeerClosed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadStatus::WouldBlock;
        return ReadStatus::Failed;
    }
}

// Buffered bytes come first; only when none are left does the set error, then the closed flag,
// decide the status. m_error is never cleared, so every later read fails too.
IByteSource::ReadStatus CMemoryByteSource::Read(char* buffer, size_t size, size_t& count) {
    count = std::min(size, m_bytes.size() - m_read);
    if (count > 0) {
        std::memcpy(buffer, m_bytes.data() + m_read, count);
        m_read += count;
        return ReadStatus::Data;
    }
    if (m_error != 0) {
        errno = m_error;
        return ReadStatus::Failed;
    }
    return m_bClosed ? ReadStatus::PeerClosed : ReadStatus::WouldBlock;
}
