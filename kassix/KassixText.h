#pragma once
// Text conversions of the Kassix stand-in: the UTF-16 texts of the interface to UTF-8 and to
// the byte encodings printers take.

#include <cstdint>
#include <string>

namespace kassix {

// A zero-terminated UTF-16 text to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const char16_t* text);

// The iconv name of a Windows code page number; empty when we know none.
std::string CodePageCharset(int codePage);

// Converts a zero-terminated UTF-16 text to the code page. A character the code page lacks
// becomes "?". False when the code page is unknown (out is then empty).
bool EncodeText(const char16_t* text, int codePage, std::string& out);

// Printable ASCII only (0x20..0x7E); false for anything else.
bool ToPrintableAscii(const char16_t* text, std::string& out);

}  // namespace kassix
