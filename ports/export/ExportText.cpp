// Lists and texts into a caller's buffer, never more than the header's maximum.

#include "ExportText.h"

#include "TextUtils.h"
#include "TraceManager.h"
#include "qn4port.h"

namespace export_text {

namespace {

// An entry in the characters of the caller's buffer: UTF-16 for the W exports, the UTF-8 it
// is for the A ones.
XStringW InBufferCharacters(const XStringA& entry, char16_t) { return Utf8ToWideString(entry); }
XStringA InBufferCharacters(const XStringA& entry, char) { return entry; }

template <class Char>
int WriteListOf(const XStringAList& list, Char* buffer) {
    if (!buffer) return 0;
    int used = 0;
    int count = 0;
    for (; count < list.GetCount(); ++count) {
        const auto entry = InBufferCharacters(list.GetAt(count), Char{});
        const int length = entry.GetLength();
        if (used + length + 1 + 1 > QN4PORT_LIST_MAX) {
            TraceError("qn4port::GetList", __LINE__, "list cut after %d of %d entries", count, list.GetCount());
            break;
        }
        for (int i = 0; i < length; ++i) buffer[used++] = entry.GetString()[i];
        buffer[used++] = Char('|');
    }
    buffer[used] = 0;
    return count;
}

}  // namespace

int WriteList(const XStringAList& list, char16_t* buffer) { return WriteListOf(list, buffer); }
int WriteList(const XStringAList& list, char* buffer) { return WriteListOf(list, buffer); }

// A text too long for the buffer: a "|"-joined one is cut after its last whole entry, any
// other gives nothing rather than a cut path or name.
XStringA FitText(const XStringA& text, int limit) {
    if (text.GetLength() < limit) return text;
    int cut = -1;
    for (int i = 0; i < text.GetLength() && i < limit - 1; ++i)
        if (text[i] == '|') cut = i;
    TraceError("qn4port::GetText", __LINE__, "text of %d bytes cut", text.GetLength());
    return cut > 0 ? text.Left(cut) : XStringA();
}

bool WriteTextW(const XStringA& text, char16_t* out) {
    if (!out) return false;
    // Every UTF-16 unit stands for at least one UTF-8 byte, so the byte limit holds for both.
    const XStringW wide = Utf8ToWideString(FitText(text, QN4PORT_TEXT_MAX));
    const int length = wide.GetLength();
    for (int i = 0; i < length; ++i) out[i] = wide.GetString()[i];
    out[length] = 0;
    return length > 0;
}

bool WriteTextA(const XStringA& text, char* out) {
    if (!out) return false;
    const XStringA fitted = FitText(text, QN4PORT_TEXT_MAX);
    const int length = fitted.GetLength();
    for (int i = 0; i < length; ++i) out[i] = fitted.GetString()[i];
    out[length] = 0;
    return length > 0;
}

}  // namespace export_text
