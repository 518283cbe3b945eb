#pragma once
// An ordered list of wide strings: the twin of XStringAList for qn4port's W lists.

#include <vector>

#include "XString.h"

class XStringAList;

class XStringWList {
public:
    void Add(const XStringW& str) { m_list.push_back(str); }
    void RemoveAll() { m_list.clear(); }
    int GetCount() const { return static_cast<int>(m_list.size()); }
    bool IsEmpty() const { return m_list.empty(); }
    // A bad index gives the empty string.
    XStringW GetAt(int index) const;
    // Each element's text followed by "|", the last one included ("a|b|c|").
    XStringW Join() const;
    // Index of the first element equal to text; -1 when there is none.
    int IndexOf(const XStringW& text) const;

    // The UTF-8 list as UTF-16.
    static XStringWList FromUtf8(const XStringAList& list);

private:
    std::vector<XStringW> m_list;
};
