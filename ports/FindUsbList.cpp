/*
 * Keeps a process-wide list of USB filters as lowercase "vid_xxxx&pid_yyyy" strings, guarded by
 * m_lock. A device path is listed when the ids after its "vid_" and "pid_" match an entry. A
 * product id of 0000 matches every product of that vendor, and a vendor id of 0000 matches every
 * vendor with that product id.
 */
#include "FindUsbList.h"

namespace {

XStringA LowerAscii(XStringA text) {
    text.MakeLower();
    return text;
}

// The 4 characters after the first occurrence of prefix; empty when there is none.
XStringA IdAfter(const XStringA& lowerPath, const char* prefix) {
    const int at = lowerPath.Find(prefix);
    // Both prefixes passed are four characters, so at + 4 skips the prefix: "vid_1234" gives
    // "1234". A path without the prefix gives empty.
    return at < 0 ? XStringA() : lowerPath.Mid(at + 4, 4);
}

}  // namespace

CFindUsbList& CFindUsbList::GetInstance() {
    // Never destroyed: port threads and a library's receivers may use it while the process
    // ends, after static destructors have run.
    static auto* list = new CFindUsbList();
    return *list;
}

void CFindUsbList::AddFilter(const XStringA& vid, const XStringA& pid) {
    XStringA vidPart = LowerAscii(vid);
    XStringA pidPart = LowerAscii(pid);
    // An empty id becomes the 0000 wildcard, and a bare id gets its prefix: "1a2b" becomes
    // "vid_1a2b". An entry already in the list is not added again.
    if (vidPart.IsEmpty()) {
        vidPart = "vid_0000";
    } else if (vidPart.Left(4) != "vid_") {
        vidPart = "vid_" + vidPart;
    }
    if (pidPart.IsEmpty()) {
        pidPart = "pid_0000";
    } else if (pidPart.Left(4) != "pid_") {
        pidPart = "pid_" + pidPart;
    }
    const XStringA entry = vidPart + "&" + pidPart;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_entries.Find(entry) < 0) m_entries.Add(entry);
}

bool CFindUsbList::IsListed(const XStringA& devicePath) const {
    const XStringA lower = LowerAscii(devicePath);
    return Contains(IdAfter(lower, "vid_"), IdAfter(lower, "pid_"));
}

bool CFindUsbList::Contains(const XStringA& vid, const XStringA& pid) const {
    const XStringA lowerVid = LowerAscii(vid);
    const XStringA lowerPid = LowerAscii(pid);
    std::lock_guard<std::mutex> guard(m_lock);
    for (int i = 0; i < m_entries.GetCount(); ++i) {
        const XStringA entry = m_entries.GetAt(i);
        // The fixed offsets match the layout: "vid_" at 0-3, the vendor id at 4-7, "&" at 8,
        // "pid_" at 9-12 and the product id at 13-16.
        const XStringA entryVid = LowerAscii(entry.Mid(4, 4));
        const XStringA entryPid = LowerAscii(entry.Mid(13, 4));
        // The product wildcard is tested first, so an entry with both ids 0000 matches only a
        // vendor id of "0000".
        if (entryPid == "0000") {
            if (lowerVid == entryVid) return true;
        } else if (entryVid == "0000") {
            if (lowerPid == entryPid) return true;
        } else if (lowerVid == entryVid && lowerPid == entryPid) {
            return true;
        }
    }
    return false;
}

XStringAList CFindUsbList::GetEntries() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_entries;
}
