#pragma once
// An ordered list of owned XStringA values, joined with "|" where lists leave the system.

#include <vector>

#include "XString.h"

class XStringAList {
public:
    XStringAList();
    XStringAList(const XStringAList& other);
    virtual ~XStringAList();
    XStringAList& operator=(const XStringAList& other);

    // Every insertion stores a copy of the text up to its first zero byte.
    void Add(const XStringA& str);
    void Append(const XStringAList& other);
    // Inserts before the element at index; an index at or past the end appends, a negative
    // one inserts at the front.
    void InsertAt(const XStringA& str, int index);
    void Remove(const XStringA& str);  // first equal element only
    void RemoveAll();

    // A bad index gives the empty string (GetAt) or null (ElementAt).
    XStringA GetAt(int index) const;
    XStringA* ElementAt(int index);
    const XStringA* ElementAt(int index) const;
    int Find(const XStringA& str) const;  // -1 when absent

    // Each element's text followed by "|", the last one included ("a|b|c|").
    XStringA Join() const;

    int GetCount() const { return static_cast<int>(m_list.size()); }
    bool IsEmpty() const { return m_list.empty(); }

private:
    std::vector<XStringA*> m_list;
};
