#pragma once
// Where the request parser's bytes come from: the connection's socket in the server, bytes held
// in memory where a test or the fuzz target plays the peer.

#include <cstddef>
#include <string>
#include <string_view>

class IByteSource {
public:
    enum class ReadStatus {
        Data,        // count bytes (at least one) were read
        PeerClosed,  // the peer has sent all it will send
        WouldBlock,  // nothing there now
        Failed,      // errno tells why
    };

    virtual ~IByteSource() = default;
    // Reads what is there now, at most size bytes, into buffer; never waits.
    virtual ReadStatus Read(char* buffer, size_t size, size_t& count) = 0;
};

// A connected non-blocking socket (not owned).
class CSocketByteSource final : public IByteSource {
public:
    explicit CSocketByteSource(int socket) : m_socket(socket) {}
    ReadStatus Read(char* buffer, size_t size, size_t& count) override;

private:
    int m_socket;
};

// Bytes that have "arrived" so far, then, once closed, the peer's end; a read takes at most what
// was fed and not yet read.
class CMemoryByteSource final : public IByteSource {
public:
    void Feed(std::string_view bytes) { m_bytes.append(bytes); }
    void Close() { m_bClosed = true; }
    // The next read fails with this errno (after what was fed is read).
    void Fail(int error) { m_error = error; }
    ReadStatus Read(char* buffer, size_t size, size_t& count) override;

private:
    std::string m_bytes;
    size_t m_read = 0;
    bool m_bClosed = false;
    int m_error = 0;
};
