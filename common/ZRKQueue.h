#pragma once
// Growable byte buffer: bytes are appended at the end and taken from the front. Growth is
// to the exact size an append needs; the capacity never shrinks. Every byte given up is
// wiped first, as the queue carries print data.

#include "XString.h"

class CZRKQueue {
public:
    explicit CZRKQueue(int capacity = 64);
    CZRKQueue(const CZRKQueue& other);
    CZRKQueue& operator=(const CZRKQueue& other);
    virtual ~CZRKQueue();

    // Replaces the buffer by a zeroed one of length + n bytes holding the content; the
    // caller sets the capacity.
    void Grow(int n);

    void Append(const char* bytes, unsigned count);
    void Enqueue(unsigned count, const char* bytes);
    int Append(const char* text);  // without its terminator; returns its length
    // count bytes from the start of the string's text, never more than its length; returns
    // the count appended.
    int Append(const XStringA& str, unsigned count);
    // Works for a queue appended to itself; returns the count.
    int Append(const CZRKQueue& other);

    // Takes up to count bytes from the front into destination (null drops them); returns
    // how many were taken.
    int Dequeue(char* destination, int count);
    // Wipes the content; the capacity stays.
    void Clear();

    int GetLength() const { return m_nLength; }
    int GetCapacity() const { return m_nCapacity; }
    bool IsEmpty() const { return m_nLength == 0; }
    const char* GetData() const { return m_pBuffer; }
    char* GetData() { return m_pBuffer; }

protected:
    char* m_pBuffer;
    int m_nLength;
    int m_nCapacity;
};

// The output queue of the label image code (raster graphics commands).
class CZRKData : public CZRKQueue {
public:
    CZRKData() : CZRKQueue(64) {}
};
