/*
 * Converts the interface's zero-terminated UTF-16 strings in three ways. Utf16ToUtf8 converts by
 * hand through AppendUtf8. EncodeText goes through iconv to the charset that CodePageCharset names
 * for a Windows code page number. ToPrintableAscii applies a plain range check. Surrogate pairs
 * are joined, and a lone surrogate becomes U+FFFD in UTF-8 or "?" in a code page.
 */
#include "KassixText.h"

#include <cerrno>
#include <iconv.h>

#pragma GCC visibility push(hidden)

namespace kassix {

namespace {

// Standard UTF-8 from a code point: U+00E9 gives C3 A9, and U+20AC gives E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::string Utf16ToUtf8(const char16_t* text) {
    std::string out;
    if (!text) return out;
    for (size_t i = 0; text[i]; ++i) {
        char16_t c = text[i];
        // Reading text[i+1] stays in bounds because the terminator follows every unit.
        if (IsHigh(c) && IsLow(text[i + 1])) {
            // Joins a pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            AppendUtf8(out, 0x10000 + ((uint32_t(c) - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00));
            ++i;
        } else if (IsHigh(c) || IsLow(c)) {
            AppendUtf8(out, 0xFFFD);
        } else {
            AppendUtf8(out, c);
        }
    }
    return out;
}

std::string CodePageCharset(int codePage) {
    switch (codePage) {
        case 65001:
            return "UTF-8";
        case 20127:
            return "ASCII";
        case 928:
            return "ISO-8859-7";  // Greek: the same table as ISO 8859-7 under another number
        case 437:
        case 737:
        case 775:
        case 850:
        case 852:
        case 855:
        case 857:
        case 858:
        case 860:
        case 862:
        case 863:
        case 864:
        case 865:
        case 866:
        case 869:
        case 874:
        case 932:
        case 936:
        case 949:
        case 950:
        case 1250:
        case 1251:
        case 1252:
        case 1253:
        case 1254:
        case 1255:
        case 1256:
        case 1257:
        case 1258:
            return "CP" + std::to_string(codePage);
        default:
            // Numbers 28591 to 28599 map to ISO-8859-1 to ISO-8859-9; 28595 gives ISO-8859-5.
            if (codePage >= 28591 && codePage <= 28599) return "ISO-8859-" + std::to_string(codePage - 28590);
            return std::string();
    }
}

bool EncodeText(const char16_t* text, int codePage, std::string& out) {
    out.clear();
    std::string charset = CodePageCharset(codePage);
    if (charset.empty() || !text) return false;
    // UTF-16 in the machine's byte order, without a byte-order mark.
    const char* from = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "UTF-16LE" : "UTF-16BE";
    iconv_t cd = iconv_open(charset.c_str(), from);
    // iconv_open gives (iconv_t)-1 when this iconv lacks the charset; out then stays empty.
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;

    char* in = reinterpret_cast<char*>(const_cast<char16_t*>(text));
    // A byte count without the terminator; an empty text gives an empty out and true.
    size_t inLeft = std::char_traits<char16_t>::length(text) * sizeof(char16_t);
    char buffer[1024];
    while (inLeft > 0) {
        char* o = buffer;
        size_t oLeft = sizeof buffer;
        size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
        // Whatever iconv produced is kept before any error is handled.
        out.append(buffer, static_cast<size_t>(o - buffer));
        if (r != static_cast<size_t>(-1)) continue;
        // E2BIG only means the 1024-byte buffer filled up; the loop resumes where iconv stopped.
        if (errno == E2BIG) continue;
        // EILSEQ: a character the code page lacks or an unpaired surrogate; EINVAL: a high
        // surrogate at the very end. Either way one character is skipped and printed as "?".
        const char16_t* at = reinterpret_cast<const char16_t*>(in);
        // A valid pair takes 4 bytes and anything else takes 2, never more than remain.
        size_t skip = (IsHigh(at[0]) && inLeft >= 4 && IsLow(at[1])) ? 4 : 2;
        if (skip > inLeft) skip = inLeft;
        in += skip;
        inLeft -= skip;
        out += '?';
    }
    char* o = buffer;
    size_t oLeft = sizeof buffer;
    // For stateful charsets, this emits any bytes that return to the initial shift state.
    iconv(cd, nullptr, nullptr, &o, &oLeft);  // shift back to the initial state
    out.append(buffer, static_cast<size_t>(o - buffer));
    iconv_close(cd);
    return true;
}

bool ToPrintableAscii(const char16_t* text, std::string& out) {
    out.clear();
    if (!text) return false;
    for (size_t i = 0; text[i]; ++i) {
        // Stops at the first out-of-range unit; out then holds only the characters before it.
        if (text[i] < 0x20 || text[i] > 0x7E) return false;
        out += static_cast<char>(text[i]);
    }
    return true;
}

}  // namespace kassix

#pragma GCC visibility pop
