// Lists and texts into a caller's buffer, for qn4port's exports: the header's limits hold
// whatever the lists and texts are.
#pragma once

#include "XString.h"
#include "XStringAList.h"

namespace export_text {

// The entries, each followed by "|", then a terminator, never more than QN4PORT_LIST_MAX
// characters (W) or bytes (A) terminator included; the list is cut after its last whole entry
// that fits. The number of entries written; nothing and 0 without a buffer.
int WriteList(const XStringAList& list, char16_t* buffer);
int WriteList(const XStringAList& list, char* buffer);

// A text shorter than limit as it is; a longer "|"-joined one cut after its last whole entry
// that fits, any other empty rather than a cut path or name.
XStringA FitText(const XStringA& text, int limit);

// The text fitted to QN4PORT_TEXT_MAX and terminated; whether anything was written.
bool WriteTextW(const XStringA& text, char16_t* out);
bool WriteTextA(const XStringA& text, char* out);

}  // namespace export_text
