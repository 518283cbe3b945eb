/*
 * Converts text between Windows-style code pages and host-order UTF-16 with iconv, and also checks
 * numbers and hex text, decodes hex, and works out the ANSI code page from the locale variables.
 * Each conversion resolves the code page, takes a descriptor from a per-thread cache, and runs
 * Convert into an Output buffer. That buffer grows by copying and wipes every buffer it drops. The
 * raw-pointer forms hand the final buffer to the caller, who frees it with the matching FreeString
 * and the count returned; the XString forms do this themselves. Characters that cannot be
 * converted become U+FFFD or '?' instead of failing the call.
 */
#include "TextUtils.h"

#include <iconv.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The text with every blank removed.
XStringA WithoutBlanks(const XStringA& text) {
    XStringA out;
    out.Grow(text.GetLength());
    const char* p = text.GetString();
    // Stops at the first NUL even when the length says more, and drops only the space character,
    // not tabs.
    for (int k = 0; k < text.GetLength() && p[k] != '\0'; ++k) {
        if (p[k] != ' ') out += p[k];
    }
    return out;
}

const char* HostUtf16() {
    // The first byte of the value 1 gives the byte order: 1 means little-endian. iconv is then
    // told that order explicitly, so it writes UTF-16 units the way char16_t holds them in memory.
    const uint16_t probe = 1;
    return *reinterpret_cast<const unsigned char*>(&probe) == 1 ? "UTF-16LE" : "UTF-16BE";
}

// A zeroed output buffer that wipes what it gives up when it grows.
template <class T>
struct Output {
    T* data = nullptr;
    size_t capacity = 0;  // elements, one kept for the terminator
    size_t used = 0;      // elements

    // Allocates n + 1 zeroed elements, so a terminator always fits after capacity elements.
    explicit Output(size_t n) : data(new T[n + 1]()), capacity(n) {}
    ~Output() {
        if (data != nullptr) {
            explicit_bzero(data, (capacity + 1) * sizeof(T));
            delete[] data;
        }
    }
    void Reserve(size_t more) {
        if (used + more <= capacity) return;
        // Grows to twice the capacity plus the request: with 24 of 24 elements used, asking for 16
        // more grows to 64. The old buffer is wiped before it is freed, so converted text does not
        // stay in freed memory.
        size_t n = capacity * 2 + more;
        T* fresh = new T[n + 1]();
        memcpy(fresh, data, used * sizeof(T));
        explicit_bzero(data, (capacity + 1) * sizeof(T));
        delete[] data;
        data = fresh;
        capacity = n;
    }
    // Hands the buffer to the caller, who then owns it; the destructor frees nothing afterwards.
    T* Release() {
        T* p = data;
        data = nullptr;
        return p;
    }
};

// Runs iconv over the input; when it meets what it cannot take, onBad writes a
// replacement and says how many input bytes to skip.
template <class T, class OnBad>
bool Convert(iconv_t cd, const char* in, size_t inBytes, Output<T>& out, OnBad onBad) {
    // iconv's prototype takes a non-const input pointer; it only advances it.
    char* src = const_cast<char*>(in);
    size_t left = inBytes;
    while (left > 0) {
        // Keeps at least 16 elements free before each call.
        out.Reserve(16);
        char* dst = reinterpret_cast<char*>(out.data + out.used);
        size_t room = (out.capacity - out.used) * sizeof(T);
        const size_t before = room;
        const size_t r = iconv(cd, &src, &left, &dst, &room);
        // Room is counted in bytes, so used advances by the bytes written divided by the element
        // size.
        out.used += (before - room) / sizeof(T);
        if (r != static_cast<size_t>(-1)) continue;
        // When the output is full it grows, and the loop goes on from where iconv stopped, since
        // src and left already point past the converted input.
        if (errno == E2BIG) {
            out.Reserve(out.capacity + 16);
            continue;
        }
        // EILSEQ means an invalid or unconvertible sequence and EINVAL an incomplete one at the
        // end of the input; any other error fails the whole conversion.
        if (errno != EILSEQ && errno != EINVAL) return false;
        size_t skip = onBad(src, left, out);
        // A skip of 0, or one past the end, drops the rest of the input, so the loop always ends.
        if (skip == 0 || skip > left) skip = left;
        src += skip;
        left -= skip;
        // Resets the descriptor's shift state after the skip.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // Stateful encodings may still owe a shift sequence.
    for (int tries = 0; tries < 4; ++tries) {
        out.Reserve(16);
        char* dst = reinterpret_cast<char*>(out.data + out.used);
        size_t room = (out.capacity - out.used) * sizeof(T);
        const size_t before = room;
        const size_t r = iconv(cd, nullptr, nullptr, &dst, &room);
        out.used += (before - room) / sizeof(T);
        // Stops once the flush succeeds, or fails for any reason other than lack of room, and
        // after four tries at most.
        if (r != static_cast<size_t>(-1) || errno != E2BIG) break;
    }
    return true;
}

// The code page a conversion really uses (CODE_PAGE_ANSI resolved), or 0 for one we don't know.
int ResolveCodePage(int codePage) {
    // e.g. CODE_PAGE_ANSI under LANG=ru_RU.UTF-8 resolves to 1251; numbers outside 1..65535 give
    // 0.
    if (codePage == CODE_PAGE_ANSI) codePage = AnsiCodePage();
    if (codePage <= 0 || codePage > 65535) return 0;
    return codePage;
}

// The iconv name of a resolved code page.
void CharsetName(int codePage, char (&name)[16]) {
    // e.g. 1251 gives "CP1251"; whether iconv knows the name is found out only when iconv_open is
    // called.
    if (codePage == CODE_PAGE_UTF8) {
        snprintf(name, sizeof(name), "UTF-8");
    } else {
        snprintf(name, sizeof(name), "CP%d", codePage);
    }
}

// iconv_open looks the pair up in the gconv cache and builds its chain of steps, which costs
// far more than converting a short text; a print request converts every parameter twice. So
// each thread keeps the descriptors it has opened: a descriptor holds conversion state and
// must never be used by two threads at once.
class IconvCache {
public:
    IconvCache() = default;
    IconvCache(const IconvCache&) = delete;
    IconvCache& operator=(const IconvCache&) = delete;
    ~IconvCache() {
        for (Entry& e : m_entries) {
            if (e.cd != kNone) iconv_close(e.cd);
        }
    }

    // A descriptor in its initial state between a code page and host UTF-16, kNone when
    // iconv cannot convert that code page.
    iconv_t Get(int codePage, bool toWide) {
        // A cached descriptor is reset to its initial state before reuse, so a conversion never
        // starts with shift state left over from the last one.
        for (Entry& e : m_entries) {
            if (e.cd != kNone && e.codePage == codePage && e.toWide == toWide) {
                iconv(e.cd, nullptr, nullptr, nullptr, nullptr);
                return e.cd;
            }
        }
        char charset[16];
        CharsetName(codePage, charset);
        iconv_t cd = toWide ? iconv_open(HostUtf16(), charset) : iconv_open(charset, HostUtf16());
        if (cd == kNone) return kNone;
        // Slots are replaced in the order they were filled, not by last use: the ninth distinct
        // pair evicts the first one opened, even if that one was just used.
        Entry& slot = m_entries[m_next];
        m_next = (m_next + 1) % kSize;
        if (slot.cd != kNone) iconv_close(slot.cd);
        slot = Entry{codePage, toWide, cd};
        return cd;
    }

    // (iconv_t)-1 is what iconv_open returns on failure; empty slots hold it too.
    static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);

private:
    static constexpr size_t kSize = 8;
    struct Entry {
        int codePage = 0;
        bool toWide = false;
        iconv_t cd = kNone;
    };
    Entry m_entries[kSize];
    size_t m_next = 0;
};

iconv_t CachedIconv(int codePage, bool toWide) {
    // thread_local gives one cache per thread, and its descriptors are closed when the thread
    // ends.
    thread_local IconvCache cache;
    return cache.Get(codePage, toWide);
}

struct LanguageCodePage {
    const char* language;
    int codePage;
};

// Languages whose ANSI code page is not 1252; any language missing here gets 1252.
constexpr LanguageCodePage kLanguages[] = {
    {"cs", 1250}, {"hu", 1250}, {"pl", 1250},  {"ro", 1250},  {"sk", 1250}, {"sl", 1250}, {"hr", 1250},
    {"sq", 1250}, {"bs", 1250}, {"hsb", 1250}, {"dsb", 1250}, {"ru", 1251}, {"uk", 1251}, {"be", 1251},
    {"bg", 1251}, {"mk", 1251}, {"sr", 1251},  {"kk", 1251},  {"ky", 1251}, {"tt", 1251}, {"mn", 1251},
    {"tg", 1251}, {"ba", 1251}, {"el", 1253},  {"tr", 1254},  {"az", 1254}, {"uz", 1254}, {"he", 1255},
    {"iw", 1255}, {"yi", 1255}, {"ar", 1256},  {"fa", 1256},  {"ur", 1256}, {"ug", 1256}, {"ps", 1256},
    {"sd", 1256}, {"et", 1257}, {"lv", 1257},  {"lt", 1257},  {"th", 874},  {"ja", 932},  {"ko", 949},
    {"vi", 1258},
};

}  // namespace

bool IsNumeric(const XStringA& text) {
    const char* p = text.GetString();
    // Accepts an optional leading minus sign followed by ASCII digits only; a plus sign, blanks or
    // a decimal point fail.
    if (*p == '-') ++p;
    for (; *p != '\0'; ++p) {
        if (!IsDigit(*p)) return false;
    }
    return true;
}

bool IsHexText(const XStringA& text) {
    const XStringA hex = WithoutBlanks(text);
    // Spaces are ignored, but the digits must pair into whole bytes: "0A 1" has three digits and
    // fails.
    if (hex.GetLength() % 2 != 0) return false;
    for (int k = 0; k < hex.GetLength(); ++k) {
        if (!IsHexDigit(hex[k])) return false;
    }
    return true;
}

bool IsFourHexDigits(const XStringA& text) {
    // The strlen check turns away text with an embedded NUL, which GetLength would still count.
    return text.GetLength() == 4 && static_cast<int>(strlen(text.GetString())) == 4 && IsHexText(text);
}

int HexTextToBytes(const XStringA& text, unsigned char** bytes) {
    // For a null bytes, or text that is not hex, returns 0 without allocating.
    if (bytes == nullptr || !IsHexText(text)) return 0;
    const XStringA hex = WithoutBlanks(text);
    const int count = hex.GetLength() / 2;
    unsigned char* out = new unsigned char[static_cast<size_t>(count) + 1]();
    // Digits are mapped by subtracting 48 and letters by subtracting 55, keeping the low four
    // bits, so 'A' (65) and 'a' (97) both give 10. "1F" decodes to 1*16+15 = 31.
    auto nibble = [](char c) {
        const int code = static_cast<unsigned char>(c);
        return (code < 58 ? code - 48 : code - 55) & 0x0F;
    };
    for (int k = 0; k < count; ++k) {
        out[k] = static_cast<unsigned char>(nibble(hex[2 * k]) * 16 + nibble(hex[2 * k + 1]));
    }
    *bytes = out;
    return count;
}

int WideToAnsi(const char16_t* text, char** ansi) {
    if (text == nullptr || ansi == nullptr) return 0;
    // WideToCodePage's -1 becomes 0 here, and *ansi is set only on success.
    const int n = WideToCodePage(CODE_PAGE_ANSI, text, WideLength(text), ansi);
    return n < 0 ? 0 : n;
}

int Utf8ToWide(const char* text, char16_t** wide) {
    if (text == nullptr || wide == nullptr) return 0;
    const size_t len = strlen(text);
    // Longer input is refused so that the length fits the int counts used downstream.
    if (len > static_cast<size_t>(INT_MAX / 2)) return 0;
    const int n = CodePageToWide(CODE_PAGE_UTF8, text, static_cast<int>(len), wide);
    return n < 0 ? 0 : n;
}

int DuplicateString(char** buffer, const char* text) {
    if (buffer == nullptr || text == nullptr) return 0;
    const size_t len = strlen(text);
    // e.g. "abc" gives a zeroed 4-byte copy and returns 3; a length past INT_MAX returns INT_MAX.
    char* copy = new char[len + 1]();
    memcpy(copy, text, len);
    *buffer = copy;
    return len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
}

void FreeString(int n, char** buffer) {
    if (buffer == nullptr || *buffer == nullptr) return;
    // Wipes the first n bytes before freeing, and skips the wipe when n is 0 or less. The pointer
    // is then set to null, so a second call does nothing.
    if (n > 0) explicit_bzero(*buffer, static_cast<size_t>(n));
    delete[] * buffer;
    *buffer = nullptr;
}

void FreeString(int n, unsigned char** buffer) {
    if (buffer == nullptr || *buffer == nullptr) return;
    if (n > 0) explicit_bzero(*buffer, static_cast<size_t>(n));
    delete[] * buffer;
    *buffer = nullptr;
}

void FreeString(int n, char16_t** buffer) {
    if (buffer == nullptr || *buffer == nullptr) return;
    // For UTF-16 buffers n counts bytes, twice the units, as the XStringW conversion passes n * 2.
    if (n > 0) explicit_bzero(*buffer, static_cast<size_t>(n));
    delete[] * buffer;
    *buffer = nullptr;
}

int AnsiCodePageForLocale(const char* localeName) {
    if (localeName == nullptr || *localeName == '\0') return 1252;
    // language[_territory][.codeset][@modifier]
    char language[16] = {};
    char territory[8] = {};
    const char* p = localeName;
    size_t k = 0;
    // The language runs to the first '_', '-', '.', '@' or the end, lower-cased and cut at 15
    // characters; e.g. "zh_TW.UTF-8" gives "zh" with territory "TW", hence 950.
    while (*p != '\0' && *p != '_' && *p != '.' && *p != '@' && *p != '-') {
        if (k + 1 < sizeof(language)) {
            char c = *p;
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            language[k++] = c;
        }
        ++p;
    }
    if (*p == '_' || *p == '-') {
        ++p;
        k = 0;
        while (*p != '\0' && *p != '.' && *p != '@') {
            if (k + 1 < sizeof(territory)) {
                char c = *p;
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
                territory[k++] = c;
            }
            ++p;
        }
    }
    // strchr finds the first '@' in the whole name, and the rest must be exactly "@latin" or
    // "@cyrillic", so "sr_RS@latin" gives 1250.
    const char* modifier = strchr(localeName, '@');
    if (strcmp(language, "zh") == 0) {
        if (strcmp(territory, "TW") == 0 || strcmp(territory, "HK") == 0 || strcmp(territory, "MO") == 0) {
            return 950;
        }
        return 936;
    }
    if (strcmp(language, "sr") == 0 && modifier != nullptr && strcmp(modifier, "@latin") == 0) return 1250;
    if (strcmp(language, "uz") == 0 && modifier != nullptr && strcmp(modifier, "@cyrillic") == 0) return 1251;
    for (const auto& entry : kLanguages) {
        if (strcmp(language, entry.language) == 0) return entry.codePage;
    }
    return 1252;
}

int AnsiCodePage() {
    // Uses POSIX precedence, LC_ALL over LC_CTYPE over LANG: the first variable that is set and
    // non-empty decides. With none set, the answer is 1252.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = getenv(name);
        if (value != nullptr && *value != '\0') {
            // Asked on every conversion, while the locale hardly ever changes: keep the last
            // answer, but follow the variable when it does change.
            thread_local std::string lastLocale;
            thread_local int lastCodePage = 0;
            // lastCodePage is 0 only before the first answer, since AnsiCodePageForLocale never
            // returns 0.
            if (lastCodePage == 0 || lastLocale != value) {
                lastLocale = value;
                lastCodePage = AnsiCodePageForLocale(value);
            }
            return lastCodePage;
        }
    }
    return 1252;
}

XStringA CodePageCharset(int codePage) {
    codePage = ResolveCodePage(codePage);
    // An unknown code page gives empty text; the XString conversions use this to decide whether an
    // empty input succeeds.
    if (codePage == 0) return XStringA();
    char name[16];
    CharsetName(codePage, name);
    return XStringA(name);
}

int CodePageToWide(int codePage, const char* bytes, int length, char16_t** wide) {
    // Returns -1 for bad arguments, an unknown code page or a pair iconv cannot open; otherwise
    // the number of UTF-16 units, not counting the terminator.
    if (wide == nullptr || length < 0 || (bytes == nullptr && length > 0)) return -1;
    const int resolved = ResolveCodePage(codePage);
    if (resolved == 0) return -1;
    iconv_t cd = CachedIconv(resolved, true);
    if (cd == IconvCache::kNone) return -1;
    // Starts with one unit per input byte plus 8; Convert grows the buffer when more is needed.
    Output<char16_t> out(static_cast<size_t>(length) + 8);
    const bool ok = Convert(cd, bytes, static_cast<size_t>(length), out,
                            [](const char*, size_t, Output<char16_t>& o) -> size_t {
                                o.Reserve(1);
                                // Each bad or incomplete input byte becomes one U+FFFD and is
                                // skipped on its own.
                                o.data[o.used++] = 0xFFFD;
                                return 1;
                            });
    if (!ok) return -1;
    out.data[out.used] = 0;
    const int n = static_cast<int>(out.used);
    *wide = out.Release();
    return n;
}

int WideToCodePage(int codePage, const char16_t* chars, int length, char** bytes) {
    if (bytes == nullptr || length < 0 || (chars == nullptr && length > 0)) return -1;
    const int resolved = ResolveCodePage(codePage);
    if (resolved == 0) return -1;
    iconv_t cd = CachedIconv(resolved, false);
    if (cd == IconvCache::kNone) return -1;
    // Starts with twice the input units plus 8 bytes, since a double-byte code page can need two
    // bytes per unit.
    Output<char> out(static_cast<size_t>(length) * 2 + 8);
    const bool ok = Convert(cd, reinterpret_cast<const char*>(chars), static_cast<size_t>(length) * 2, out,
                            [](const char* at, size_t left, Output<char>& o) -> size_t {
                                o.Reserve(1);
                                o.data[o.used++] = '?';
                                // A character outside the code page is one unit, or a surrogate pair.
                                char16_t unit = 0;
                                // Reads units in host order, matching HostUtf16. A lone high
                                // surrogate, or one followed by a unit that is not a low
                                // surrogate, skips just 2 bytes.
                                if (left >= 2) memcpy(&unit, at, 2);
                                if (unit >= 0xD800 && unit <= 0xDBFF && left >= 4) {
                                    char16_t low = 0;
                                    memcpy(&low, at + 2, 2);
                                    if (low >= 0xDC00 && low <= 0xDFFF) return 4;
                                }
                                return 2;
                            });
    if (!ok) return -1;
    out.data[out.used] = '\0';
    const int n = static_cast<int>(out.used);
    *bytes = out.Release();
    return n;
}

bool CodePageToWide(int codePage, const XStringA& text, XStringW& out) {
    out = u"";
    // An empty input succeeds with empty output whenever the code page resolves, without opening
    // iconv.
    if (text.IsEmpty()) return !CodePageCharset(codePage).IsEmpty();
    char16_t* wide = nullptr;
    const int n = CodePageToWide(codePage, text.GetString(), text.GetLength(), &wide);
    if (n < 0) return false;
    out.AppendBytes(wide, n);
    // Frees with the byte count n * 2, which wipes the temporary UTF-16 copy.
    FreeString(n * 2, &wide);
    return true;
}

bool WideToCodePage(int codePage, const XStringW& text, XStringA& out) {
    out = "";
    if (text.IsEmpty()) return !CodePageCharset(codePage).IsEmpty();
    char* bytes = nullptr;
    const int n = WideToCodePage(codePage, text.GetString(), text.GetLength(), &bytes);
    if (n < 0) return false;
    out.AppendBytes(bytes, n);
    FreeString(n, &bytes);
    return true;
}

XStringA Utf8ToAnsi(const XStringA& utf8) {
    XStringW wide;
    XStringA ansi;
    // The result is empty both for empty input and for any failure; the ANSI step runs only when
    // decoding the UTF-8 worked.
    if (CodePageToWide(CODE_PAGE_UTF8, utf8, wide)) WideToCodePage(CODE_PAGE_ANSI, wide, ansi);
    return ansi;
}

XStringA CodePageToUtf8(const XStringA& text, int codePage) {
    XStringW wide;
    XStringA utf8;
    if (CodePageToWide(codePage, text, wide)) WideToCodePage(CODE_PAGE_UTF8, wide, utf8);
    return utf8;
}

XStringW Utf8ToWideString(const XStringA& utf8) {
    XStringW wide;
    CodePageToWide(CODE_PAGE_UTF8, utf8, wide);
    return wide;
}

XStringA WideToUtf8(const XStringW& wide) {
    XStringA utf8;
    WideToCodePage(CODE_PAGE_UTF8, wide, utf8);
    return utf8;
}

int WideLength(const char16_t* text) {
    if (text == nullptr) return 0;
    size_t n = 0;
    while (text[n] != 0) ++n;
    // Clamped to INT_MAX / 2, so the byte count, twice the length, still fits an int.
    return n > static_cast<size_t>(INT_MAX / 2) ? INT_MAX / 2 : static_cast<int>(n);
}
