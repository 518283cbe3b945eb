#pragma once
// CFindUsbList: which USB vendor and product ids the enumeration lists. Entries are
// "vid_xxxx&pid_yyyy" in lower case; "0000" on either side means any id. One process-wide
// list that only grows; every CRegistUsb makes sure it holds the maker's and partners' ids.

#include <mutex>

#include "XString.h"
#include "XStringAList.h"

class CFindUsbList {
public:
    static CFindUsbList& GetInstance();
    // A list of one's own (the process's list is GetInstance's).
    CFindUsbList() = default;

    // Adds "vid_<vid>&pid_<pid>" unless an equal entry is there ("vid_"/"pid_" may be given
    // or not; an empty id means any).
    void AddFilter(const XStringA& vid, const XStringA& pid);
    // The VID and PID after the first "vid_" / "pid_" of the path (any case) pass the filter.
    bool IsListed(const XStringA& devicePath) const;
    // The first entry that matches: PID "0000" matches the vendor, VID "0000" the product,
    // else both must equal (ignoring case).
    bool Contains(const XStringA& vid, const XStringA& pid) const;
    XStringAList GetEntries() const;

    CFindUsbList(const CFindUsbList&) = delete;
    CFindUsbList& operator=(const CFindUsbList&) = delete;

private:
    // The enumeration runs on the presence watch's thread and on callers' threads at once.
    mutable std::mutex m_lock;
    XStringAList m_entries;
};
