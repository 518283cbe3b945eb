/*
 * Keeps the bytes in one heap buffer of capacity plus one zeroed bytes, with the content at the
 * front. Appends copy to the end, growing to the exact new length, and Dequeue shifts the rest
 * forward. Buffers and temporary copies given up go through WipeAndFree, and removed bytes are
 * zeroed in place. The other Append overloads and Enqueue end in Append(bytes, count), which holds
 * the overflow check and the case of bytes inside this queue's own buffer.
 */
#include "ZRKQueue.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// Wipes only the used bytes; null is ignored, and a used count of zero frees without wiping.
void WipeAndFree(char* p, int used) {
    if (p == nullptr) return;
    if (used > 0) explicit_bzero(p, static_cast<size_t>(used));
    delete[] p;
}

}  // namespace

CZRKQueue::CZRKQueue(int capacity)
    : m_pBuffer(nullptr), m_nLength(0), m_nCapacity(capacity > 0 ? capacity : 0) {
    // A negative capacity becomes 0; the zeroed extra byte makes GetData an empty terminated text
    // even then.
    m_pBuffer = new char[static_cast<size_t>(m_nCapacity) + 1]();
}

CZRKQueue::CZRKQueue(const CZRKQueue& other)
    : m_pBuffer(new char[static_cast<size_t>(other.m_nCapacity) + 1]()),
      m_nLength(other.m_nLength),
      m_nCapacity(other.m_nCapacity) {
    memcpy(m_pBuffer, other.m_pBuffer, static_cast<size_t>(m_nLength));
}

CZRKQueue& CZRKQueue::operator=(const CZRKQueue& other) {
    if (this == &other) return *this;
    // The new buffer is filled before the old one is freed, so a failing allocation leaves this
    // queue unchanged.
    char* fresh = new char[static_cast<size_t>(other.m_nCapacity) + 1]();
    memcpy(fresh, other.m_pBuffer, static_cast<size_t>(other.m_nLength));
    WipeAndFree(m_pBuffer, m_nLength);
    m_pBuffer = fresh;
    m_nLength = other.m_nLength;
    m_nCapacity = other.m_nCapacity;
    return *this;
}

CZRKQueue::~CZRKQueue() { WipeAndFree(m_pBuffer, m_nLength); }

void CZRKQueue::Grow(int n) {
    // Refuses a negative n and a total that would pass INT_MAX with the spare byte; the refusal is
    // silent, so Append checks the same bound before calling.
    if (n < 0 || m_nLength > INT_MAX - 1 - n) return;
    // One spare byte keeps GetData() of a text terminated; it is never counted.
    char* fresh = new char[static_cast<size_t>(m_nLength) + static_cast<size_t>(n) + 1]();
    memcpy(fresh, m_pBuffer, static_cast<size_t>(m_nLength));
    WipeAndFree(m_pBuffer, m_nLength);
    m_pBuffer = fresh;
}

void CZRKQueue::Append(const char* bytes, unsigned count) {
    if (bytes == nullptr || count == 0) return;
    // With a length of 100, counts up to INT_MAX - 101 pass.
    if (count > static_cast<unsigned>(INT_MAX - 1 - m_nLength)) return;
    const int n = static_cast<int>(count);
    // Capacity 64, length 60, 10 bytes: 70 > 64, so Grow(10) makes a 71-byte buffer and the
    // capacity becomes 70.
    if (m_nCapacity < m_nLength + n) {
        // The bytes may lie in this queue's own buffer, which growth gives up; only then do
        // they need a copy of their own first.
        const auto at = reinterpret_cast<uintptr_t>(bytes);
        const auto begin = reinterpret_cast<uintptr_t>(m_pBuffer);
        // Spans capacity + 1 bytes, the spare byte included.
        const bool inside = at >= begin && at < begin + static_cast<uintptr_t>(m_nCapacity) + 1;
        if (!inside) {
            Grow(n);
            m_nCapacity = m_nLength + n;
            memcpy(m_pBuffer + m_nLength, bytes, static_cast<size_t>(n));
            // This path counts the bytes itself and returns, so the increment at the end runs only
            // for the other two paths.
            m_nLength += n;
            return;
        }
        char* copy = new char[static_cast<size_t>(n)];
        memcpy(copy, bytes, static_cast<size_t>(n));
        Grow(n);
        m_nCapacity = m_nLength + n;
        memcpy(m_pBuffer + m_nLength, copy, static_cast<size_t>(n));
        WipeAndFree(copy, n);
    } else {
        // memmove because the bytes may lie within this buffer and overlap the destination.
        memmove(m_pBuffer + m_nLength, bytes, static_cast<size_t>(n));
    }
    m_nLength += n;
}

void CZRKQueue::Enqueue(unsigned count, const char* bytes) { Append(bytes, count); }

int CZRKQueue::Append(const char* text) {
    if (text == nullptr) return 0;
    const size_t len = strlen(text);
    // Checked before narrowing to unsigned and int, so an overlong text appends nothing and
    // returns 0.
    if (len > static_cast<size_t>(INT_MAX - 1 - m_nLength)) return 0;
    Append(text, static_cast<unsigned>(len));
    return static_cast<int>(len);
}

int CZRKQueue::Append(const XStringA& str, unsigned count) {
    // Never read past the string's own bytes, whatever count says.
    const unsigned n =
        count > static_cast<unsigned>(str.GetLength()) ? static_cast<unsigned>(str.GetLength()) : count;
    const int before = m_nLength;
    Append(str.GetString(), n);
    // A difference rather than n, so an append refused for size reports 0.
    return m_nLength - before;
}

int CZRKQueue::Append(const CZRKQueue& other) {
    const int n = other.m_nLength;
    if (n == 0) return 0;
    char* copy = new char[static_cast<size_t>(n)];
    memcpy(copy, other.m_pBuffer, static_cast<size_t>(n));
    const int before = m_nLength;
    Append(copy, static_cast<unsigned>(n));
    WipeAndFree(copy, n);
    return m_nLength - before;
}

int CZRKQueue::Dequeue(char* destination, int count) {
    if (m_nLength == 0 || count <= 0) return 0;
    // Length 5, count 8: all 5 bytes are taken and 5 is returned.
    if (count > m_nLength) {
        const int n = m_nLength;
        if (destination != nullptr) memcpy(destination, m_pBuffer, static_cast<size_t>(n));
        explicit_bzero(m_pBuffer, static_cast<size_t>(n));
        m_nLength = 0;
        return n;
    }
    if (destination != nullptr) memcpy(destination, m_pBuffer, static_cast<size_t>(count));
    // Length 10, count 4: the last 6 bytes move to the front, then bytes 6 to 9 are zeroed and the
    // length becomes 6.
    memmove(m_pBuffer, m_pBuffer + count, static_cast<size_t>(m_nLength - count));
    explicit_bzero(m_pBuffer + (m_nLength - count), static_cast<size_t>(count));
    m_nLength -= count;
    return count;
}

void CZRKQueue::Clear() {
    if (m_nLength > 0) explicit_bzero(m_pBuffer, static_cast<size_t>(m_nLength));
    m_nLength = 0;
}
