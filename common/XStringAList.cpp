/*
 * Each element is a heap XStringA owned by m_list. Every path that fills the list allocates a
 * copy, and Remove, RemoveAll, assignment and the destructor delete what they drop. Add, Append
 * and InsertAt copy through CopyToNul; the copy constructor and assignment copy whole elements.
 * Find and Remove match text through strcmp.
 */
#include "XStringAList.h"

#include <cstring>

namespace {

// Elements hold a string's text up to its first zero byte.
XStringA* CopyToNul(const XStringA& str) {
    auto* copy = new XStringA();
    copy->AppendString(str);
    return copy;
}

// Compares only up to each string's first zero byte, so Find and Remove match on the text the
// elements hold.
bool SameText(const XStringA& a, const XStringA& b) { return strcmp(a.GetString(), b.GetString()) == 0; }

}  // namespace

XStringAList::XStringAList() { m_list.reserve(10); }

XStringAList::XStringAList(const XStringAList& other) {
    m_list.reserve(other.m_list.size());
    // Copies each element with XStringA's copy constructor, so each list owns separate strings and
    // deleting one list leaves the other intact.
    for (const XStringA* s : other.m_list) m_list.push_back(new XStringA(*s));
}

XStringAList::~XStringAList() { RemoveAll(); }

XStringAList& XStringAList::operator=(const XStringAList& other) {
    // Without this check RemoveAll would delete the very elements about to be copied.
    if (this == &other) return *this;
    RemoveAll();
    for (const XStringA* s : other.m_list) m_list.push_back(new XStringA(*s));
    return *this;
}

void XStringAList::Add(const XStringA& str) { m_list.push_back(CopyToNul(str)); }

void XStringAList::Append(const XStringAList& other) {
    // Copy first: other may be this list.
    std::vector<XStringA*> copies;
    copies.reserve(other.m_list.size());
    for (const XStringA* s : other.m_list) copies.push_back(CopyToNul(*s));
    m_list.insert(m_list.end(), copies.begin(), copies.end());
}

void XStringAList::InsertAt(const XStringA& str, int index) {
    if (index < 0) index = 0;
    if (index >= GetCount()) {
        Add(str);
        return;
    }
    m_list.insert(m_list.begin() + index, CopyToNul(str));
}

void XStringAList::Remove(const XStringA& str) {
    for (auto it = m_list.begin(); it != m_list.end(); ++it) {
        if (SameText(**it, str)) {
            // Returns right after the erase, since the erase invalidates it and only the first
            // match is removed.
            delete *it;
            m_list.erase(it);
            return;
        }
    }
}

void XStringAList::RemoveAll() {
    for (XStringA* s : m_list) delete s;
    m_list.clear();
}

XStringA XStringAList::GetAt(int index) const {
    if (index < 0 || index >= GetCount()) return XStringA();
    return *m_list[static_cast<size_t>(index)];
}

// The pointer stays owned by the list and dangles once Remove, RemoveAll, assignment or
// destruction deletes that element.
XStringA* XStringAList::ElementAt(int index) {
    if (index < 0 || index >= GetCount()) return nullptr;
    return m_list[static_cast<size_t>(index)];
}

const XStringA* XStringAList::ElementAt(int index) const {
    if (index < 0 || index >= GetCount()) return nullptr;
    return m_list[static_cast<size_t>(index)];
}

int XStringAList::Find(const XStringA& str) const {
    for (size_t k = 0; k < m_list.size(); ++k) {
        if (SameText(*m_list[k], str)) return static_cast<int>(k);
    }
    return -1;
}

XStringA XStringAList::Join() const {
    XStringA joined;
    for (const XStringA* s : m_list) {
        joined += *s;
        joined += '|';
    }
    return joined;
}
