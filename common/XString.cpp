/*
 * Implements two string classes that own their buffers. XStringA holds char text, with its length
 * and capacity in bytes. XStringW holds char16_t text, with its length and capacity also in bytes
 * but its indexes and counts in characters. Behind the text each buffer keeps a terminator and
 * zeros; growing copies into a new buffer and wipes the old text, and destruction wipes before
 * freeing. Both classes format through one template, RunFormat, which walks a printf-like format
 * over XFormatArg values. It prints numbers with FormatNumber and hands text to the class's own
 * appenders. When the format or an argument points into the target string, ArgsAlias detects it
 * and the text is formatted into a temporary first. Each class also caches one conversion to the
 * other width, which ToWide or ToAnsi frees and rebuilds on every call.
 */
#include "XString.h"

#include <locale.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "TextUtils.h"
#include "XStringAList.h"

namespace {

// Widths are clamped so that a number plus its zero filling always fits the conversion
// buffer (255 characters and a terminator).
constexpr int kConversionBuffer = 256;
// Widths above 255 are clamped to 255, so the zero fill plus the number always fits buf.
constexpr int kMaxWidth = kConversionBuffer - 1;

template <class CharT>
int BoundedLength(const CharT* text, int limit) {
    // Counts up to limit and stops at the first zero. AppendString uses it, so an embedded zero
    // ends the copy of another string.
    int n = 0;
    while (n < limit && text[n] != 0) ++n;
    return n;
}

template <class CharT>
int TextLength(const CharT* text) {
    if (text == nullptr) return 0;
    size_t n = 0;
    while (text[n] != 0) ++n;
    // The length is capped at INT_MAX - 1 so that the length plus its terminator still fits an
    // int.
    return n > static_cast<size_t>(INT_MAX - 1) ? INT_MAX - 1 : static_cast<int>(n);
}

// Room an append asks for when the text does not fit: at least what it needs, and at least
// half the text again, so that a text built by many small appends is copied a bounded number
// of times per byte rather than once per append.
int GrowthStep(int length, int needed, int limit) {
    // Length 100 and need 10 give a step of 50; length 10 and need 3 give 16. Near limit the step
    // is cut to the room that is left, but it never falls below needed, and GrowFor then refuses
    // sizes that would pass INT_MAX.
    int64_t step = static_cast<int64_t>(length) / 2;
    if (step < needed) step = needed;
    if (step < 16) step = 16;
    if (length + step > limit) step = limit - length;
    return step < needed ? needed : static_cast<int>(step);
}

void Wipe(void* p, size_t n) {
    // explicit_bzero is not dropped by the optimizer even when the memory is freed right
    // afterwards.
    if (p != nullptr && n > 0) explicit_bzero(p, n);
}

char* NewUnzeroedText(size_t bytes) {
    // A failed malloc throws bad_alloc, just as new would.
    void* p = std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<char*>(p);
}

// From this size on a buffer's zeros come from calloc, which knows when its memory is zero
// already (fresh pages for a large block) and then leaves it untouched, so that the pages of
// large room are taken only as they are written. A short text's buffer is malloc's and zeroed
// here: calloc takes no block from malloc's per-thread cache of freed blocks, and a short
// text's buffer is made and given up many times for each request.
constexpr size_t kCallocFrom = 64 * 1024;

// An XStringA's buffer, zeroed.
char* NewText(size_t bytes) {
    if (bytes < kCallocFrom) {
        char* p = NewUnzeroedText(bytes);
        // The compiler would make the allocation and the zeroing one calloc: it must not see
        // that p is malloc's.
        __asm__ volatile("" : "+r"(p));
        std::memset(p, 0, bytes);
        return p;
    }
    void* p = std::calloc(bytes, 1);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<char*>(p);
}

// A buffer for a copy of count bytes of text: the text and its terminator, nothing behind.
char* NewTextCopy(const char* text, size_t count) {
    // Exactly count + 1 bytes: a copy's capacity equals its length, so its first append must grow.
    char* p = NewUnzeroedText(count + 1);
    if (count > 0) std::memcpy(p, text, count);
    p[count] = '\0';
    return p;
}

void FreeText(char* p) { std::free(p); }

bool IsInside(const void* p, const void* begin, size_t size) {
    auto x = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(begin);
    // The range covers size bytes, which callers set to include the terminator's slot.
    return x >= b && x < b + size;
}

// The value an integer conversion prints, or false when the argument is text.
bool SignedValue(const XFormatArg* arg, int64_t& out) {
    // A missing argument (too few were passed) prints as 0.
    if (arg == nullptr) {
        out = 0;
        return true;
    }
    switch (arg->kind) {
        case XFormatArg::kSigned:
            // A narrow signed value is cut to 32 bits first: 4294967297 prints as 1.
            out = arg->wide64 ? arg->i : static_cast<int32_t>(arg->i);
            return true;
        case XFormatArg::kUnsigned:
            // A narrow unsigned 0xFFFFFFFF prints as -1 under %d.
            out = arg->wide64 ? static_cast<int64_t>(arg->u)
                              : static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(arg->u)));
            return true;
        case XFormatArg::kDouble: {
            double d = arg->d;
            // Doubles are truncated toward zero (3.9 gives 3, -3.9 gives -3). NaN gives 0, and
            // values beyond about ±9.2e18 clamp to the int64 limits instead of overflowing the
            // cast.
            if (std::isnan(d))
                out = 0;
            else if (d >= 9.2e18)
                out = INT64_MAX;
            else if (d <= -9.2e18)
                out = INT64_MIN;
            else
                out = static_cast<int64_t>(d);
            return true;
        }
        // Text kinds give false, so FormatNumber prints nothing for them.
        default:
            return false;
    }
}

bool UnsignedValue(const XFormatArg* arg, uint64_t& out) {
    if (arg == nullptr) {
        out = 0;
        return true;
    }
    switch (arg->kind) {
        case XFormatArg::kSigned:
            // A negative 32-bit value prints as its 32-bit pattern (-1 -> ffffffff).
            out = arg->wide64 ? static_cast<uint64_t>(arg->i)
                              : static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(arg->i)));
            return true;
        case XFormatArg::kUnsigned:
            // A narrow unsigned value keeps only its low 32 bits.
            out = arg->wide64 ? arg->u : static_cast<uint32_t>(arg->u);
            return true;
        case XFormatArg::kDouble: {
            double d = arg->d;
            // NaN and non-positive doubles give 0, and anything from 1.8e19 up gives UINT64_MAX.
            if (std::isnan(d) || d <= 0)
                out = 0;
            else if (d >= 1.8e19)
                out = UINT64_MAX;
            else
                out = static_cast<uint64_t>(d);
            return true;
        }
        default:
            return false;
    }
}

bool DoubleValue(const XFormatArg* arg, double& out) {
    if (arg == nullptr) {
        out = 0;
        return true;
    }
    switch (arg->kind) {
        case XFormatArg::kDouble:
            out = arg->d;
            return true;
        // Integers reach double through the same narrowing rules that %d and %u use.
        case XFormatArg::kSigned: {
            int64_t v = 0;
            SignedValue(arg, v);
            out = static_cast<double>(v);
            return true;
        }
        case XFormatArg::kUnsigned: {
            uint64_t v = 0;
            UnsignedValue(arg, v);
            out = static_cast<double>(v);
            return true;
        }
        default:
            return false;
    }
}

// Formats one numeric conversion into buf (ASCII); returns the character count, 0 when the
// argument is not a number.
int FormatNumber(char conv, int width, const XFormatArg* arg, char* buf) {
    int n = 0;
    switch (conv) {
        case 'd':
        case 'i': {
            int64_t v = 0;
            if (!SignedValue(arg, v)) return 0;
            // Every integer is printed at 64 bits; the zero fill for the width is added
            // afterwards.
            n = snprintf(buf, kConversionBuffer, "%lld", static_cast<long long>(v));
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            uint64_t v = 0;
            if (!UnsignedValue(arg, v)) return 0;
            // %x prints lowercase and %X uppercase; a narrow -1 prints as ffffffff.
            const char* f = conv == 'u' ? "%llu" : (conv == 'x' ? "%llx" : "%llX");
            n = snprintf(buf, kConversionBuffer, f, static_cast<unsigned long long>(v));
            break;
        }
        case 'f': {
            double v = 0;
            if (!DoubleValue(arg, v)) return 0;
            // The GUI toolkit adopts the user's locale at start-up; a decimal comma there
            // would leak into JSON answers, settings and printer commands.
            static const locale_t numericC = newlocale(LC_NUMERIC_MASK, "C", nullptr);
            const locale_t previous = numericC != nullptr ? uselocale(numericC) : nullptr;
            // "%.5g" keeps five significant digits: 3.14159265 gives "3.1416" and 123456.0 gives
            // "1.2346e+05". RunFormat passes width 0 for f, so f gets no zero fill.
            n = snprintf(buf, kConversionBuffer, "%.5g", v);
            if (previous != nullptr) uselocale(previous);
            return n < 0 ? 0 : n;
        }
        default:
            return 0;
    }
    if (n < 0) return 0;
    // Width 6 and "42" give "000042". A number already as wide as the width or wider is left as it
    // is.
    if (width > n) {
        // Zero filling goes in front of everything, a minus sign included (-5, width 4: 00-5).
        memmove(buf + (width - n), buf, static_cast<size_t>(n) + 1);
        memset(buf, '0', static_cast<size_t>(width - n));
        n = width;
    }
    return n;
}

// The one formatting engine of both string classes. Text is handed to append(chars,
// count); string arguments to appendArg(arg, conversion), which prints what fits the
// character width.
template <class CharT, class Append, class AppendText>
void RunFormat(const CharT* format, const XFormatArg* args, int count, Append append, AppendText appendText) {
    // A null format appends nothing.
    if (format == nullptr) return;
    int next = 0;
    // Each conversion that takes an argument consumes the next one in order. Once the arguments
    // run out, take gives null: numbers then print 0, while %s and %c print nothing.
    auto take = [&]() -> const XFormatArg* {
        return (args != nullptr && next < count) ? &args[next++] : nullptr;
    };
    char buf[kConversionBuffer];
    CharT wbuf[kConversionBuffer];
    const CharT* p = format;
    while (*p != 0) {
        if (*p != CharT('%')) {
            const CharT* run = p;
            while (*p != 0 && *p != CharT('%')) ++p;
            // Plain text is appended in runs that reach up to the next "%".
            append(run, static_cast<int>(p - run));
            continue;
        }
        ++p;
        int width = 0;
        // Only digits are read as the width. In "%-5d" the '-' becomes the conversion and prints
        // nothing, and "5d" then follows as plain text.
        while (*p >= CharT('0') && *p <= CharT('9')) {
            width = width * 10 + static_cast<int>(*p - CharT('0'));
            if (width > kMaxWidth) width = kMaxWidth;
            ++p;
        }
        // A "%" or "%12" at the very end of the format prints nothing.
        if (*p == 0) break;
        const CharT conv = *p++;
        switch (conv) {
            case CharT('d'):
            case CharT('i'):
            case CharT('u'):
            case CharT('x'):
            case CharT('X'):
            case CharT('f'): {
                memset(buf, 0, sizeof(buf));
                const int n =
                    FormatNumber(static_cast<char>(conv), conv == CharT('f') ? 0 : width, take(), buf);
                // The ASCII result is widened one character at a time, so the same digits serve
                // char16_t output.
                for (int k = 0; k < n; ++k) wbuf[k] = static_cast<CharT>(static_cast<unsigned char>(buf[k]));
                if (n > 0) append(wbuf, n);
                break;
            }
            case CharT('c'): {
                const XFormatArg* arg = take();
                uint64_t v = 0;
                if (arg != nullptr && UnsignedValue(arg, v)) {
                    const CharT c =
                        sizeof(CharT) == 1 ? static_cast<CharT>(v & 0xFF) : static_cast<CharT>(v & 0xFFFF);
                    append(&c, 1);
                }
                break;
            }
            case CharT('s'):
            // %@ behaves like %s. Argument kinds the class's appender does not handle, such as
            // wide text in XStringA, print nothing.
            case CharT('@'): {
                const XFormatArg* arg = take();
                if (arg != nullptr) appendText(*arg);
                break;
            }
            default:
                // Unknown conversions, "%%" among them, print nothing and take no argument.
                break;
        }
    }
    // The scratch buffers are wiped because they held formatted values.
    explicit_bzero(buf, sizeof(buf));
    explicit_bzero(wbuf, sizeof(wbuf));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// XStringA

XStringA::XStringA()
    : m_pBuffer(NewText(1)),
      m_nLength(0),
      m_nCapacity(0),
      m_nCharSize(1),
      m_pWide(nullptr),
      m_nWideLength(0) {}

// The cached wide copy is not copied along. Capacity equals length, so the first append grows.
XStringA::XStringA(const XStringA& other)
    : m_pBuffer(NewTextCopy(other.m_pBuffer, static_cast<size_t>(other.m_nLength))),
      m_nLength(other.m_nLength),
      m_nCapacity(other.m_nLength),
      m_nCharSize(1),
      m_pWide(nullptr),
      m_nWideLength(0) {}

// Builds an empty string, then swaps, so other ends up empty with a one-byte buffer rather than
// null.
XStringA::XStringA(XStringA&& other) : XStringA() { SwapWith(other); }

XStringA::XStringA(const char* text)
    : m_pBuffer(nullptr), m_nLength(0), m_nCapacity(0), m_nCharSize(1), m_pWide(nullptr), m_nWideLength(0) {
    // A null text gives an empty string.
    const int n = TextLength(text);
    m_pBuffer = NewTextCopy(text, static_cast<size_t>(n));
    m_nLength = n;
    m_nCapacity = n;
}

// A string wipes what it holds, its text and terminator: behind them its room holds only zeros
// (every member that shortens the text zeroes what it cuts), and room never written is pages the
// process has not taken, which a wipe of the whole room would take one by one.
XStringA::~XStringA() {
    Wipe(m_pBuffer, static_cast<size_t>(m_nLength) + 1);
    FreeText(m_pBuffer);
    // The wide cache is wiped over its own length plus its terminator.
    if (m_pWide != nullptr) {
        Wipe(m_pWide, (static_cast<size_t>(m_nWideLength) + 1) * sizeof(char16_t));
        delete[] m_pWide;
    }
}

// The texts and their room; each string keeps its cached copy, as a copy leaves both where they
// are.
void XStringA::SwapWith(XStringA& other) {
    std::swap(m_pBuffer, other.m_pBuffer);
    std::swap(m_nLength, other.m_nLength);
    std::swap(m_nCapacity, other.m_nCapacity);
}

void XStringA::ReplaceBuffer(int capacity) {
    // The new room, capacity + 1 bytes, is all zeros and the old text is discarded, so Reset and
    // formatting start again at length 0.
    char* fresh = NewText(static_cast<size_t>(capacity) + 1);
    Wipe(m_pBuffer, static_cast<size_t>(m_nLength) + 1);
    FreeText(m_pBuffer);
    m_pBuffer = fresh;
    m_nLength = 0;
    m_nCapacity = capacity;
}

XStringA& XStringA::operator=(const char* text) {
    const int n = TextLength(text);
    // Copy before giving up the old buffer: text may point into it.
    char* fresh = NewTextCopy(text, static_cast<size_t>(n));
    Wipe(m_pBuffer, static_cast<size_t>(m_nLength) + 1);
    FreeText(m_pBuffer);
    m_pBuffer = fresh;
    m_nLength = n;
    m_nCapacity = n;
    return *this;
}

XStringA& XStringA::operator=(const XStringA& other) {
    // Self-assignment keeps the text as it is. Otherwise the capacity shrinks to the copied
    // length.
    if (this == &other) return *this;
    char* fresh = NewTextCopy(other.m_pBuffer, static_cast<size_t>(other.m_nLength));
    Wipe(m_pBuffer, static_cast<size_t>(m_nLength) + 1);
    FreeText(m_pBuffer);
    m_pBuffer = fresh;
    m_nLength = other.m_nLength;
    m_nCapacity = other.m_nLength;
    return *this;
}

XStringA& XStringA::operator=(XStringA&& other) {
    if (this == &other) return *this;
    // What this string held goes, wiped, with `given` at the end of this block.
    XStringA given(std::move(other));
    SwapWith(given);
    return *this;
}

void XStringA::Grow(int n) { GrowFor(n, 0); }

void XStringA::GrowFor(int n, int written) {
    // A non-positive n, or a size past INT_MAX - 1, changes nothing; callers check the capacity
    // afterwards. The new capacity is the length plus n, not the capacity plus n.
    if (n <= 0 || m_nLength > INT_MAX - 1 - n) return;
    const int target = m_nLength + n;
    if (m_nCapacity >= target) return;
    // Only the spare room needs zeros: the text is copied over the rest at once, and the bytes
    // the caller writes behind it at once need none either (a large append would otherwise
    // touch every new page twice).
    if (written < 0) written = 0;
    if (written > n) written = n;
    // Zeroed room comes from the allocator's zeroed memory: a large block is fresh pages, which
    // are zero already and are only taken (and touched) as they are written.
    char* fresh = written == 0 ? NewText(static_cast<size_t>(target) + 1)
                               : NewUnzeroedText(static_cast<size_t>(target) + 1);
    memcpy(fresh, m_pBuffer, static_cast<size_t>(m_nLength));
    if (written > 0) {
        memset(fresh + m_nLength + written, 0, static_cast<size_t>(target - m_nLength - written) + 1);
    }
    // Behind the text the old buffer holds only zeros; the text is all there is to wipe.
    Wipe(m_pBuffer, static_cast<size_t>(m_nLength));
    FreeText(m_pBuffer);
    m_pBuffer = fresh;
    m_nCapacity = target;
}

char* XStringA::AppendRoom(int n) {
    // Returns room for n bytes after the text, or null when growth failed. The caller writes into
    // it and then commits the byte count with AppendWritten.
    if (n < 0 || m_nLength > INT_MAX - 1 - n) return nullptr;
    if (m_nCapacity < m_nLength + n) Grow(n);
    return m_nCapacity >= m_nLength + n ? m_pBuffer + m_nLength : nullptr;
}

void XStringA::AppendWritten(int count) {
    if (count <= 0) return;
    // The count is clipped to the room that is left, and the terminator is placed at the new end.
    if (count > m_nCapacity - m_nLength) count = m_nCapacity - m_nLength;
    m_nLength += count;
    m_pBuffer[m_nLength] = '\0';
}

void XStringA::AppendRaw(const char* bytes, int count) {
    if (bytes == nullptr || count <= 0) return;
    // The bytes may come from this very string, whose buffer growth gives up.
    const bool self = IsInside(bytes, m_pBuffer, static_cast<size_t>(m_nCapacity) + 1);
    const ptrdiff_t offset = self ? bytes - m_pBuffer : 0;
    if (m_nCapacity < m_nLength + static_cast<int64_t>(count)) {
        // Bytes read from this string's own spare room are its zeros: those stay written.
        const bool fromText = !self || offset + static_cast<int64_t>(count) <= m_nLength;
        // Appending 10 bytes to a 100-byte text that has no room asks GrowFor for 50 bytes, which
        // gives capacity 150.
        GrowFor(GrowthStep(m_nLength, count, INT_MAX - 1), fromText ? count : 0);
        // If growth fails, the append is dropped without any report.
        if (m_nCapacity < m_nLength + static_cast<int64_t>(count)) return;
    }
    // The offset is taken into the new buffer, because GrowFor copied the text there and freed the
    // old one.
    const char* src = self ? m_pBuffer + offset : bytes;
    // memmove, because source and destination can overlap when the bytes come from this string.
    memmove(m_pBuffer + m_nLength, src, static_cast<size_t>(count));
    m_nLength += count;
    m_pBuffer[m_nLength] = '\0';
}

XStringA& XStringA::operator+=(const char* text) {
    AppendRaw(text, TextLength(text));
    return *this;
}

XStringA& XStringA::operator+=(const XStringA& other) {
    AppendString(other);
    return *this;
}

XStringA& XStringA::operator+=(char c) {
    AppendRaw(&c, 1);
    return *this;
}

void XStringA::AppendString(const XStringA& other) {
    AppendRaw(other.m_pBuffer, BoundedLength(other.m_pBuffer, other.m_nLength));
}

void XStringA::AppendBytes(const void* bytes, int count) {
    AppendRaw(static_cast<const char*>(bytes), count);
}

void XStringA::Reset(int n) {
    // An empty string keeps its buffer, its capacity and its wide cache. Any other string gets n
    // bytes of zeroed room and drops its wide cache.
    if (m_nLength == 0) return;
    ReplaceBuffer(n < 0 ? 0 : n);
    if (m_pWide != nullptr) {
        Wipe(m_pWide, (static_cast<size_t>(m_nWideLength) + 1) * sizeof(char16_t));
        delete[] m_pWide;
        m_pWide = nullptr;
        m_nWideLength = 0;
    }
}

int XStringA::CopyTo(char** buffer, int bufferSize) const {
    // An empty string allocates nothing and returns 0.
    if (m_nLength == 0 || buffer == nullptr) return 0;
    // With a null *buffer, a zeroed array of length + 1 chars is made with new[]; the caller owns
    // it and must free it with delete[]. With a given buffer, min(bufferSize, length) bytes are
    // copied and no terminator is written.
    if (*buffer == nullptr) {
        *buffer = new char[static_cast<size_t>(m_nLength) + 1]();
        memcpy(*buffer, m_pBuffer, static_cast<size_t>(m_nLength));
        return m_nLength;
    }
    const int n = bufferSize < m_nLength ? bufferSize : m_nLength;
    if (n <= 0) return 0;
    memcpy(*buffer, m_pBuffer, static_cast<size_t>(n));
    return n;
}

bool XStringA::ArgsAlias(const void* format, const XFormatArg* args, int count) const {
    // True when the format lies in this string's buffer, or when any argument is this string or
    // points into its buffer.
    if (IsInside(format, m_pBuffer, static_cast<size_t>(m_nCapacity) + 1)) return true;
    for (int k = 0; args != nullptr && k < count; ++k) {
        if (args[k].kind == XFormatArg::kStringA && args[k].a == this) return true;
        if (args[k].kind == XFormatArg::kText &&
            IsInside(args[k].s, m_pBuffer, static_cast<size_t>(m_nCapacity) + 1)) {
            return true;
        }
    }
    return false;
}

void XStringA::FormatReplace(const char* format, const XFormatArg* args, int count) {
    // The arguments are formatted into a temporary before the reset, so they are still read
    // intact.
    if (ArgsAlias(format, args, count)) {
        XStringA text;
        text.FormatV(format, args, count);
        Reset(64);
        AppendRaw(text.m_pBuffer, text.m_nLength);
        return;
    }
    Reset(64);
    FormatV(format, args, count);
}

// Appends to the current text; FormatReplace is the form that replaces it.
void XStringA::FormatV(const char* format, const XFormatArg* args, int count) {
    if (ArgsAlias(format, args, count)) {
        // Growth would give up the buffer that an argument still reads from.
        XStringA text;
        text.FormatV(format, args, count);
        AppendRaw(text.m_pBuffer, text.m_nLength);
        return;
    }
    RunFormat<char>(
        format, args, count, [this](const char* s, int n) { AppendRaw(s, n); },
        [this](const XFormatArg& arg) {
            if (arg.kind == XFormatArg::kText) {
                // A null text argument prints nothing.
                if (arg.s != nullptr) AppendRaw(arg.s, TextLength(arg.s));
            } else if (arg.kind == XFormatArg::kStringA) {
                AppendString(*arg.a);
            }
        });
}

XStringA XStringA::operator+(const char* text) const {
    XStringA result(*this);
    result += text;
    return result;
}

XStringA XStringA::operator+(const XStringA& other) const {
    XStringA result(*this);
    result += other;
    return result;
}

XStringA operator+(const char* text, const XStringA& str) {
    XStringA result(text);
    result += str;
    return result;
}

XStringA XStringA::Left(int n) const {
    XStringA result;
    if (n <= 0) return result;
    // An n larger than the length copies the whole text.
    result.AppendRaw(m_pBuffer, n > m_nLength ? m_nLength : n);
    return result;
}

XStringA XStringA::Right(int n) const {
    XStringA result;
    if (n <= 0) return result;
    if (n > m_nLength) n = m_nLength;
    result.AppendRaw(m_pBuffer + (m_nLength - n), n);
    return result;
}

XStringA XStringA::Mid(int start, int count) const {
    XStringA result;
    // A count of 0 means up to the end: Mid(2, 0) of "abcdef" gives "cdef". A start at or past the
    // end gives empty text.
    if (start < 0 || start >= m_nLength || count < 0) return result;
    const int rest = m_nLength - start;
    result.AppendRaw(m_pBuffer + start, (count == 0 || count > rest) ? rest : count);
    return result;
}

XStringA XStringA::SubString(int start, int end) const {
    XStringA result;
    // end is exclusive and clipped to the length: SubString(1, 3) of "abcdef" gives "bc".
    if (start < 0 || start >= m_nLength || end < start) return result;
    if (end > m_nLength) end = m_nLength;
    result.AppendRaw(m_pBuffer + start, end - start);
    return result;
}

XStringA& XStringA::TrimRight() {
    while (m_nLength > 0 && isspace(static_cast<unsigned char>(m_pBuffer[m_nLength - 1]))) {
        // Each cut byte is zeroed, which keeps only zeros behind the text.
        m_pBuffer[--m_nLength] = '\0';
    }
    return *this;
}

XStringA& XStringA::TrimLeft() {
    int k = 0;
    while (k < m_nLength && isspace(static_cast<unsigned char>(m_pBuffer[k]))) ++k;
    if (k > 0) {
        // The text is shifted left, then the vacated tail is wiped so that zeros stay behind the
        // text.
        memmove(m_pBuffer, m_pBuffer + k, static_cast<size_t>(m_nLength - k));
        Wipe(m_pBuffer + (m_nLength - k), static_cast<size_t>(k));
        m_nLength -= k;
    }
    return *this;
}

XStringA& XStringA::Trim() {
    TrimRight();
    return TrimLeft();
}

XStringA& XStringA::MakeLower() {
    for (int k = 0; k < m_nLength; ++k) {
        // Only ASCII letters change; adding 32 maps 'A' to 'a'.
        if (m_pBuffer[k] >= 'A' && m_pBuffer[k] <= 'Z') m_pBuffer[k] = static_cast<char>(m_pBuffer[k] + 32);
    }
    return *this;
}

void XStringA::Insert(int index, char c) {
    if (index < 0 || index > m_nLength) return;
    // With length and capacity both 10, Grow(11) gives capacity 21.
    if (m_nCapacity <= m_nLength + 1) Grow(m_nCapacity + 1);
    if (m_nCapacity < m_nLength + 1) return;
    memmove(m_pBuffer + index + 1, m_pBuffer + index, static_cast<size_t>(m_nLength - index));
    m_pBuffer[index] = c;
    ++m_nLength;
    m_pBuffer[m_nLength] = '\0';
}

void XStringA::DeleteChar(int index) { Delete(index, 1); }

void XStringA::Delete(int index, int count) {
    if (index < 0 || index >= m_nLength || count <= 0) return;
    if (count > m_nLength - index) count = m_nLength - index;
    // The tail moves left over the deleted part, and the freed bytes at the end are wiped.
    memmove(m_pBuffer + index, m_pBuffer + index + count, static_cast<size_t>(m_nLength - index - count));
    Wipe(m_pBuffer + (m_nLength - count), static_cast<size_t>(count));
    m_nLength -= count;
}

void XStringA::Replace(const char* oldText, const char* newText) {
    const int oldLen = TextLength(oldText);
    if (m_nLength == 0 || oldLen == 0) return;
    // Either text may point into this string, which the replacements change.
    const XStringA from(oldText);
    const XStringA to(newText);
    const int newLen = to.m_nLength;
    // The search resumes after the inserted text, so text in newText is not replaced again:
    // replacing "a" with "aa" in "aa" gives "aaaa".
    int i = Find(from.m_pBuffer, 0);
    while (i >= 0) {
        if (newLen == oldLen) {
            memcpy(m_pBuffer + i, to.m_pBuffer, static_cast<size_t>(newLen));
        } else if (newLen < oldLen) {
            memcpy(m_pBuffer + i, to.m_pBuffer, static_cast<size_t>(newLen));
            // A shorter replacement is written over the start of the match, and the surplus
            // characters are deleted.
            Delete(i + newLen, oldLen - newLen);
        } else {
            const int total = m_nLength + (newLen - oldLen);
            // A longer replacement grows the room before inserting; the old length is overwritten
            // and the rest is inserted one character at a time.
            if (total > m_nCapacity) Grow(total);
            memcpy(m_pBuffer + i, to.m_pBuffer, static_cast<size_t>(oldLen));
            for (int k = oldLen; k < newLen; ++k) Insert(i + k, to.m_pBuffer[k]);
        }
        i = Find(from.m_pBuffer, i + newLen);
    }
}

XStringAList XStringA::Split(const char* delimiters, bool skipEmpty) const {
    XStringAList list;
    const XStringA text(*this);
    // Every delimiter character ends a field. "a,,b" with "," gives "a", "" and "b", or just "a"
    // and "b" with skipEmpty. An empty text gives one empty field unless skipEmpty is set, and
    // empty delimiters give the whole text as one field.
    const XStringA delims(delimiters);
    XStringA field;
    for (int k = 0; k < text.m_nLength; ++k) {
        const char c = text.m_pBuffer[k];
        if (delims.m_nLength > 0 &&
            memchr(delims.m_pBuffer, c, static_cast<size_t>(delims.m_nLength)) != nullptr) {
            if (field.m_nLength > 0 || !skipEmpty) list.Add(field);
            field = "";
        } else {
            field += c;
        }
    }
    if (field.m_nLength > 0 || !skipEmpty) list.Add(field);
    return list;
}

bool XStringA::StartsWith(const char* other) const {
    const int n = TextLength(other);
    // An empty prefix always matches.
    return n <= m_nLength && memcmp(m_pBuffer, other, static_cast<size_t>(n)) == 0;
}

bool XStringA::StartsWith(const XStringA& other) const {
    return other.m_nLength <= m_nLength &&
           memcmp(m_pBuffer, other.m_pBuffer, static_cast<size_t>(other.m_nLength)) == 0;
}

bool XStringA::EndsWith(const char* other) const {
    const int n = TextLength(other);
    return n <= m_nLength && memcmp(m_pBuffer + (m_nLength - n), other, static_cast<size_t>(n)) == 0;
}

bool XStringA::EndsWith(const XStringA& other) const {
    return other.m_nLength <= m_nLength && memcmp(m_pBuffer + (m_nLength - other.m_nLength), other.m_pBuffer,
                                                  static_cast<size_t>(other.m_nLength)) == 0;
}

int XStringA::Compare(const char* text) const {
    // A null text compares as empty, and the result is reduced to -1, 0 or 1. strcmp stops at the
    // first zero.
    const int r = strcmp(m_pBuffer, text != nullptr ? text : "");
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

bool XStringA::operator==(const char* text) const {
    return strcmp(m_pBuffer, text != nullptr ? text : "") == 0;
}

bool XStringA::operator!=(const char* text) const { return !(*this == text); }

bool XStringA::operator==(const XStringA& other) const {
    // Compares the length and the bytes, so embedded zeros count here, unlike in ==(const char*).
    return m_nLength == other.m_nLength &&
           memcmp(m_pBuffer, other.m_pBuffer, static_cast<size_t>(m_nLength)) == 0;
}

bool XStringA::operator!=(const XStringA& other) const { return !(*this == other); }

// Compares bytes as unsigned values; a prefix sorts first, so "ab" < "abc".
bool XStringA::operator<(const XStringA& other) const {
    const int n = m_nLength < other.m_nLength ? m_nLength : other.m_nLength;
    const int r = memcmp(m_pBuffer, other.m_pBuffer, static_cast<size_t>(n));
    return r < 0 || (r == 0 && m_nLength < other.m_nLength);
}

int XStringA::FindChar(char c, int start) const {
    if (start < 0) start = 0;
    if (start >= m_nLength) return -1;
    const void* hit = memchr(m_pBuffer + start, c, static_cast<size_t>(m_nLength - start));
    return hit == nullptr ? -1 : static_cast<int>(static_cast<const char*>(hit) - m_pBuffer);
}

int XStringA::Find(const char* text, int start) const {
    const int n = TextLength(text);
    // An empty needle gives -1, not start.
    if (n == 0) return -1;
    if (start < 0) start = 0;
    if (start >= m_nLength) return -1;
    const void* hit =
        memmem(m_pBuffer + start, static_cast<size_t>(m_nLength - start), text, static_cast<size_t>(n));
    return hit == nullptr ? -1 : static_cast<int>(static_cast<const char*>(hit) - m_pBuffer);
}

const char16_t* XStringA::ToWide(int codePage) {
    // Each call frees the previous result, so a pointer returned earlier becomes invalid at the
    // next ToWide call or when the string is destroyed. On failure null is returned and no cache
    // is kept.
    if (m_pWide != nullptr) {
        Wipe(m_pWide, (static_cast<size_t>(m_nWideLength) + 1) * sizeof(char16_t));
        delete[] m_pWide;
        m_pWide = nullptr;
        m_nWideLength = 0;
    }
    if (m_nLength == 0) {
        m_pWide = new char16_t[1]();
        return m_pWide;
    }
    char16_t* wide = nullptr;
    // The string takes over the returned array and frees it with delete[].
    const int n = CodePageToWide(codePage, m_pBuffer, m_nLength, &wide);
    if (n < 0 || wide == nullptr) return nullptr;
    m_pWide = wide;
    m_nWideLength = n;
    return m_pWide;
}

bool XStringA::ToBool() const {
    // Only these four spellings are false; every other text, the empty one included, is true.
    return !(*this == "false" || *this == "False" || *this == "FALSE" || *this == "0");
}

// ---------------------------------------------------------------------------------------
// XStringW: lengths and capacities are kept in bytes, indexes and counts are characters.

XStringW::XStringW()
    : m_pBuffer(new char16_t[1]()),
      m_nLength(0),
      m_nCapacity(0),
      m_nCharSize(2),
      m_pAnsi(nullptr),
      m_nAnsiLength(0) {}

// A zeroed array of length/2 + 1 characters; the capacity equals the byte length.
XStringW::XStringW(const XStringW& other)
    : m_pBuffer(new char16_t[static_cast<size_t>(other.m_nLength / 2) + 1]()),
      m_nLength(other.m_nLength),
      m_nCapacity(other.m_nLength),
      m_nCharSize(2),
      m_pAnsi(nullptr),
      m_nAnsiLength(0) {
    memcpy(m_pBuffer, other.m_pBuffer, static_cast<size_t>(m_nLength));
}

XStringW::XStringW(const char16_t* text)
    : m_pBuffer(nullptr), m_nLength(0), m_nCapacity(0), m_nCharSize(2), m_pAnsi(nullptr), m_nAnsiLength(0) {
    int n = TextLength(text);
    // Capped at INT_MAX/2 - 1 characters so that the byte length still fits an int.
    if (n > INT_MAX / 2 - 1) n = INT_MAX / 2 - 1;
    m_pBuffer = new char16_t[static_cast<size_t>(n) + 1]();
    if (n > 0) memcpy(m_pBuffer, text, static_cast<size_t>(n) * 2);
    m_nLength = n * 2;
    m_nCapacity = n * 2;
}

XStringW::~XStringW() {
    // Unlike XStringA, the wipe covers the whole room plus the terminator.
    Wipe(m_pBuffer, static_cast<size_t>(m_nCapacity) + 2);
    delete[] m_pBuffer;
    if (m_pAnsi != nullptr) {
        Wipe(m_pAnsi, static_cast<size_t>(m_nAnsiLength) + 1);
        delete[] m_pAnsi;
    }
}

void XStringW::ReplaceBuffer(int capacityBytes) {
    char16_t* fresh = new char16_t[static_cast<size_t>(capacityBytes / 2) + 1]();
    Wipe(m_pBuffer, static_cast<size_t>(m_nCapacity) + 2);
    delete[] m_pBuffer;
    m_pBuffer = fresh;
    m_nLength = 0;
    // The capacity is rounded down to whole characters: 7 bytes give 6.
    m_nCapacity = capacityBytes / 2 * 2;
}

XStringW& XStringW::operator=(const char16_t* text) {
    int n = TextLength(text);
    if (n > INT_MAX / 2 - 1) n = INT_MAX / 2 - 1;
    char16_t* fresh = new char16_t[static_cast<size_t>(n) + 1]();
    if (n > 0) memcpy(fresh, text, static_cast<size_t>(n) * 2);
    Wipe(m_pBuffer, static_cast<size_t>(m_nCapacity) + 2);
    delete[] m_pBuffer;
    m_pBuffer = fresh;
    m_nLength = n * 2;
    m_nCapacity = n * 2;
    return *this;
}

XStringW& XStringW::operator=(const XStringW& other) {
    if (this == &other) return *this;
    char16_t* fresh = new char16_t[static_cast<size_t>(other.m_nLength / 2) + 1]();
    memcpy(fresh, other.m_pBuffer, static_cast<size_t>(other.m_nLength));
    Wipe(m_pBuffer, static_cast<size_t>(m_nCapacity) + 2);
    delete[] m_pBuffer;
    m_pBuffer = fresh;
    m_nLength = other.m_nLength;
    m_nCapacity = other.m_nLength;
    return *this;
}

void XStringW::Grow(int nBytes) {
    if (nBytes <= 0) return;
    // Rounded up to whole characters: 5 bytes become 6.
    nBytes = (nBytes + 1) / 2 * 2;
    if (m_nLength > INT_MAX - 2 - nBytes) return;
    const int target = m_nLength + nBytes;
    if (m_nCapacity >= target) return;
    // This array is not zero-initialised; the memset below zeroes everything from the end of the
    // text through the terminator.
    char16_t* fresh = new char16_t[static_cast<size_t>(target / 2) + 1];
    memcpy(fresh, m_pBuffer, static_cast<size_t>(m_nLength));
    memset(reinterpret_cast<char*>(fresh) + m_nLength, 0, static_cast<size_t>(target - m_nLength) + 2);
    Wipe(m_pBuffer, static_cast<size_t>(m_nLength));
    delete[] m_pBuffer;
    m_pBuffer = fresh;
    m_nCapacity = target;
}

void XStringW::AppendRaw(const char16_t* chars, int count) {
    // count is in characters; the limit keeps its byte count within an int.
    if (chars == nullptr || count <= 0 || count > INT_MAX / 2 - 1) return;
    const bool self = IsInside(chars, m_pBuffer, static_cast<size_t>(m_nCapacity) + 2);
    const ptrdiff_t offset = self ? chars - m_pBuffer : 0;
    const int bytes = count * 2;
    if (m_nCapacity < m_nLength + static_cast<int64_t>(bytes)) {
        // The growth step is computed in bytes, with the limit kept below INT_MAX so that the
        // terminator still fits.
        Grow(GrowthStep(m_nLength, bytes, INT_MAX - 3));
        if (m_nCapacity < m_nLength + static_cast<int64_t>(bytes)) return;
    }
    const char16_t* src = self ? m_pBuffer + offset : chars;
    // m_nLength / 2 turns the byte length into a character index.
    memmove(m_pBuffer + m_nLength / 2, src, static_cast<size_t>(bytes));
    m_nLength += bytes;
    m_pBuffer[m_nLength / 2] = 0;
}

XStringW& XStringW::operator+=(const char16_t* text) {
    AppendRaw(text, TextLength(text));
    return *this;
}

XStringW& XStringW::operator+=(const XStringW& other) {
    AppendString(other);
    return *this;
}

XStringW& XStringW::operator+=(char16_t c) {
    AppendRaw(&c, 1);
    return *this;
}

void XStringW::AppendString(const XStringW& other) {
    AppendRaw(other.m_pBuffer, BoundedLength(other.m_pBuffer, other.m_nLength / 2));
}

void XStringW::AppendBytes(const char16_t* chars, int count) { AppendRaw(chars, count); }

void XStringW::Reset(int nChars) {
    if (m_nLength == 0) return;
    if (nChars < 0) nChars = 0;
    if (nChars > INT_MAX / 2 - 1) nChars = INT_MAX / 2 - 1;
    // The character count is turned into bytes for ReplaceBuffer.
    ReplaceBuffer(nChars * 2);
    if (m_pAnsi != nullptr) {
        Wipe(m_pAnsi, static_cast<size_t>(m_nAnsiLength) + 1);
        delete[] m_pAnsi;
        m_pAnsi = nullptr;
        m_nAnsiLength = 0;
    }
}

bool XStringW::ArgsAlias(const void* format, const XFormatArg* args, int count) const {
    if (IsInside(format, m_pBuffer, static_cast<size_t>(m_nCapacity) + 2)) return true;
    for (int k = 0; args != nullptr && k < count; ++k) {
        if (args[k].kind == XFormatArg::kStringW && args[k].w == this) return true;
        if (args[k].kind == XFormatArg::kWideText &&
            IsInside(args[k].ws, m_pBuffer, static_cast<size_t>(m_nCapacity) + 2)) {
            return true;
        }
    }
    return false;
}

void XStringW::FormatReplace(const char16_t* format, const XFormatArg* args, int count) {
    if (ArgsAlias(format, args, count)) {
        XStringW text;
        text.FormatV(format, args, count);
        Reset(64);
        AppendRaw(text.m_pBuffer, text.m_nLength / 2);
        return;
    }
    Reset(64);
    FormatV(format, args, count);
}

void XStringW::FormatV(const char16_t* format, const XFormatArg* args, int count) {
    if (ArgsAlias(format, args, count)) {
        XStringW text;
        text.FormatV(format, args, count);
        AppendRaw(text.m_pBuffer, text.m_nLength / 2);
        return;
    }
    RunFormat<char16_t>(
        format, args, count, [this](const char16_t* s, int n) { AppendRaw(s, n); },
        [this](const XFormatArg& arg) {
            if (arg.kind == XFormatArg::kWideText) {
                if (arg.ws != nullptr) AppendRaw(arg.ws, TextLength(arg.ws));
            } else if (arg.kind == XFormatArg::kStringW) {
                AppendString(*arg.w);
            }
        });
}

const char* XStringW::ToAnsi() {
    if (m_pAnsi != nullptr) {
        Wipe(m_pAnsi, static_cast<size_t>(m_nAnsiLength) + 1);
        delete[] m_pAnsi;
        m_pAnsi = nullptr;
        m_nAnsiLength = 0;
    }
    if (m_nLength == 0) {
        m_pAnsi = new char[1]();
        return m_pAnsi;
    }
    char* ansi = nullptr;
    // Same cache rules as ToWide: the result lives until the next ToAnsi call or until the string
    // is destroyed.
    const int n = WideToCodePage(CODE_PAGE_ANSI, m_pBuffer, m_nLength / 2, &ansi);
    if (n < 0 || ansi == nullptr) return nullptr;
    m_pAnsi = ansi;
    m_nAnsiLength = n;
    return m_pAnsi;
}

bool XStringW::operator==(const char16_t* text) const {
    const int n = TextLength(text);
    // This string is compared up to its first zero, and a null text counts as empty, so an empty
    // string equals null.
    const int mine = BoundedLength(m_pBuffer, m_nLength / 2);
    return n == mine && (n == 0 || memcmp(m_pBuffer, text, static_cast<size_t>(n) * 2) == 0);
}

bool XStringW::operator==(const XStringW& other) const {
    // Byte lengths must match, and then the bytes are compared, embedded zeros included.
    return m_nLength == other.m_nLength &&
           memcmp(m_pBuffer, other.m_pBuffer, static_cast<size_t>(m_nLength)) == 0;
}
