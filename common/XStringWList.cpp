/*
 * Stores XStringW values directly in the vector, so unlike the narrow list nothing needs deleting;
 * lookups compare with the string's own equality.
 */
#include "XStringWList.h"

#include "TextUtils.h"
#include "XStringAList.h"

XStringW XStringWList::GetAt(int index) const {
    if (index < 0 || index >= GetCount()) return XStringW();
    return m_list[static_cast<size_t>(index)];
}

XStringW XStringWList::Join() const {
    XStringW out;
    for (const XStringW& s : m_list) {
        out += s;
        out += u'|';
    }
    return out;
}

int XStringWList::IndexOf(const XStringW& text) const {
    for (size_t i = 0; i < m_list.size(); ++i)
        if (m_list[i] == text) return static_cast<int>(i);
    return -1;
}

XStringWList XStringWList::FromUtf8(const XStringAList& list) {
    XStringWList out;
    // Keeps the order: element i of the result is element i of list, converted from a copy that
    // GetAt returns.
    for (int i = 0; i < list.GetCount(); ++i) out.Add(Utf8ToWideString(list.GetAt(i)));
    return out;
}
