#pragma once
// XStringA (UTF-8 / 8-bit bytes) and XStringW (UTF-16 in char16_t): owned, zero-terminated
// heap strings that wipe every buffer they give up, with their own small printf-like
// formatter (conversions d i u x X c s f @).
//
// Format and AppendFormat are variadic templates: each argument is turned into a tagged
// XFormatArg at compile time, so no object ever travels through a C variable argument list
// and a type the formatter cannot print is a compile error rather than undefined behaviour.

#include <cstddef>
#include <cstdint>
#include <type_traits>

class XStringA;
class XStringW;
class XStringAList;

// Code page numbers understood by the conversions (see TextUtils.h for the rest).
constexpr int CODE_PAGE_ANSI = 0;  // the ANSI code page of the user's locale
constexpr int CODE_PAGE_UTF8 = 65001;

// One formatter argument. Integers keep their signedness and whether they were wider than
// 32 bits, so "%x" of an int -1 gives ffffffff while a 64-bit value keeps all its digits.
struct XFormatArg {
    enum Kind {
        kSigned,    // any signed integer, char, bool or enum
        kUnsigned,  // any unsigned integer
        kDouble,
        kText,      // const char* (may be null)
        kWideText,  // const char16_t* (may be null)
        kStringA,
        kStringW,
    };
    Kind kind = kSigned;
    bool wide64 = false;  // integer came from a type wider than 32 bits
    union {
        int64_t i;
        uint64_t u;
        double d;
        const char* s;
        const char16_t* ws;
        const XStringA* a;
        const XStringW* w;
    };
    XFormatArg() : i(0) {}
};

namespace xstring_detail {

template <class T>
XFormatArg MakeArg(const T& v) {
    using U = std::remove_cv_t<T>;
    XFormatArg arg;
    if constexpr (std::is_same_v<U, XStringA>) {
        arg.kind = XFormatArg::kStringA;
        arg.a = &v;
    } else if constexpr (std::is_same_v<U, XStringW>) {
        arg.kind = XFormatArg::kStringW;
        arg.w = &v;
    } else if constexpr (std::is_array_v<U> &&
                         std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
        arg.kind = XFormatArg::kText;
        arg.s = v;
    } else if constexpr (std::is_array_v<U> &&
                         std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char16_t>) {
        arg.kind = XFormatArg::kWideText;
        arg.ws = v;
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
        arg.kind = XFormatArg::kText;
        arg.s = nullptr;
    } else if constexpr (std::is_pointer_v<U> &&
                         std::is_same_v<std::remove_cv_t<std::remove_pointer_t<U>>, char>) {
        arg.kind = XFormatArg::kText;
        arg.s = v;
    } else if constexpr (std::is_pointer_v<U> &&
                         std::is_same_v<std::remove_cv_t<std::remove_pointer_t<U>>, char16_t>) {
        arg.kind = XFormatArg::kWideText;
        arg.ws = v;
    } else if constexpr (std::is_enum_v<U>) {
        using E = std::underlying_type_t<U>;
        if constexpr (std::is_signed_v<E>) {
            arg.kind = XFormatArg::kSigned;
            arg.i = static_cast<int64_t>(v);
        } else {
            arg.kind = XFormatArg::kUnsigned;
            arg.u = static_cast<uint64_t>(v);
        }
        arg.wide64 = sizeof(E) > 4;
    } else if constexpr (std::is_same_v<U, bool>) {
        arg.kind = XFormatArg::kSigned;
        arg.i = v ? 1 : 0;
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        arg.kind = XFormatArg::kSigned;
        arg.i = static_cast<int64_t>(v);
        arg.wide64 = sizeof(U) > 4;
    } else if constexpr (std::is_integral_v<U>) {
        arg.kind = XFormatArg::kUnsigned;
        arg.u = static_cast<uint64_t>(v);
        arg.wide64 = sizeof(U) > 4;
    } else if constexpr (std::is_floating_point_v<U>) {
        arg.kind = XFormatArg::kDouble;
        arg.d = static_cast<double>(v);
    } else {
        static_assert(!sizeof(U*), "XString Format: unsupported argument type");
    }
    return arg;
}

}  // namespace xstring_detail

class XStringA {
public:
    XStringA();
    XStringA(const XStringA& other);
    // Takes other's text and its room without a copy; other's text is left empty (no room).
    // The cached copies stay where they are, as with a copy.
    XStringA(XStringA&& other);
    XStringA(const char* text);  // null gives the empty string
    virtual ~XStringA();

    XStringA& operator=(const char* text);
    XStringA& operator=(const XStringA& other);
    // Gives up this string's text (wiped) and takes other's, as the move constructor does.
    XStringA& operator=(XStringA&& other);

    XStringA& operator+=(const char* text);
    XStringA& operator+=(const XStringA& other);  // other's text up to its first zero byte
    XStringA& operator+=(char c);
    void AppendString(const XStringA& other);
    void AppendBytes(const void* bytes, int count);  // zero bytes included

    void Grow(int n);
    void Reset(int n);
    // Zeroed room for n more bytes behind the text, for a reader that writes into it (a socket
    // read) and then adds what it wrote with AppendWritten; null when the room cannot be had.
    // Valid until the string next changes.
    char* AppendRoom(int n);
    // Adds count bytes that were written into AppendRoom's room to the text. The room behind
    // them must hold zeros still: a string wipes only its text when it gives its buffer up.
    void AppendWritten(int count);

    // Copies the text (no terminator) into *buffer. When *buffer is null a zeroed buffer of
    // length + 1 bytes is allocated with new[] (free it with FreeString or delete[]) and
    // bufferSize is not used; else at most bufferSize bytes are written. Returns the number of
    // characters copied; 0 for the empty string, which touches nothing.
    int CopyTo(char** buffer, int bufferSize) const;

    template <class... A>
    XStringA& Format(const char* format, const A&... args) {
        const XFormatArg list[sizeof...(A) + 1] = {xstring_detail::MakeArg(args)...};
        FormatReplace(format, list, static_cast<int>(sizeof...(A)));
        return *this;
    }
    template <class... A>
    XStringA& AppendFormat(const char* format, const A&... args) {
        const XFormatArg list[sizeof...(A) + 1] = {xstring_detail::MakeArg(args)...};
        FormatV(format, list, static_cast<int>(sizeof...(A)));
        return *this;
    }
    // The formatting engine: appends the formatted text. A missing argument formats as 0 or
    // the empty text; an argument of the wrong kind is converted (number <-> double) or, for a
    // number given to %s / %@ or a text given to a number conversion, prints nothing.
    void FormatV(const char* format, const XFormatArg* args, int count);

    XStringA operator+(const char* text) const;
    XStringA operator+(const XStringA& other) const;  // other's text up to its first zero

    XStringA Left(int n) const;
    XStringA Right(int n) const;
    XStringA Mid(int start, int count) const;
    XStringA SubString(int start, int end) const;

    XStringA& TrimRight();
    XStringA& TrimLeft();
    XStringA& Trim();
    XStringA& MakeLower();

    void Insert(int index, char c);
    void DeleteChar(int index);
    void Delete(int index, int count);
    void Replace(const char* oldText, const char* newText);
    XStringAList Split(const char* delimiters, bool skipEmpty) const;

    bool StartsWith(const char* other) const;
    bool StartsWith(const XStringA& other) const;
    bool EndsWith(const char* other) const;
    bool EndsWith(const XStringA& other) const;
    int Compare(const char* text) const;  // -1, 0 or 1 on unsigned bytes, as strcmp
    bool operator==(const char* text) const;
    bool operator!=(const char* text) const;
    // Whole-length comparisons between two strings (inner zero bytes count), so XStringA
    // works as a key of ordered and equality-compared containers.
    bool operator==(const XStringA& other) const;
    bool operator!=(const XStringA& other) const;
    bool operator<(const XStringA& other) const;

    int FindChar(char c, int start = 0) const;
    int Find(const char* text, int start = 0) const;

    // Converts the text from codePage (CODE_PAGE_ANSI for the locale's ANSI code page) to
    // UTF-16 into a cached copy owned by the string; null when the conversion fails. Valid
    // until the next ToWide, Reset or the end of the string.
    const char16_t* ToWide(int codePage);
    int GetWideLength() const { return m_nWideLength; }

    bool ToBool() const;
    bool IsNotEmpty() const { return m_pBuffer[0] != '\0'; }
    bool IsEmpty() const { return m_nLength == 0; }

    int GetLength() const { return m_nLength; }
    int GetCapacity() const { return m_nCapacity; }
    const char* GetString() const { return m_pBuffer; }
    // The text itself, for a reader that uses it up where it lies (a JSON reading in place);
    // the length stays as it is, whatever the reader writes.
    char* GetWritableBuffer() { return m_pBuffer; }
    const char* c_str() const { return m_pBuffer; }
    char operator[](int index) const { return (index >= 0 && index < m_nLength) ? m_pBuffer[index] : '\0'; }

private:
    void AppendRaw(const char* bytes, int count);
    // Grow(n) for a caller that writes `written` bytes behind the text at once: those are
    // left unzeroed.
    void GrowFor(int n, int written);
    // Reset(64), then FormatV; a format or arguments that are this string or point into it
    // are read before the old text is given up.
    void FormatReplace(const char* format, const XFormatArg* args, int count);
    bool ArgsAlias(const void* format, const XFormatArg* args, int count) const;
    void ReplaceBuffer(int capacity);
    void SwapWith(XStringA& other);

    char* m_pBuffer;
    int m_nLength;
    int m_nCapacity;
    int m_nCharSize;
    char16_t* m_pWide;
    int m_nWideLength;
};

XStringA operator+(const char* text, const XStringA& str);

class XStringW {
public:
    XStringW();
    XStringW(const XStringW& other);
    XStringW(const char16_t* text);  // null gives the empty string
    virtual ~XStringW();

    XStringW& operator=(const char16_t* text);
    XStringW& operator=(const XStringW& other);

    XStringW& operator+=(const char16_t* text);
    XStringW& operator+=(const XStringW& other);  // up to its first zero character
    XStringW& operator+=(char16_t c);
    void AppendString(const XStringW& other);
    void AppendBytes(const char16_t* chars, int count);  // count in characters

    void Grow(int nBytes);
    void Reset(int nChars);

    template <class... A>
    XStringW& Format(const char16_t* format, const A&... args) {
        const XFormatArg list[sizeof...(A) + 1] = {xstring_detail::MakeArg(args)...};
        FormatReplace(format, list, static_cast<int>(sizeof...(A)));
        return *this;
    }
    template <class... A>
    XStringW& AppendFormat(const char16_t* format, const A&... args) {
        const XFormatArg list[sizeof...(A) + 1] = {xstring_detail::MakeArg(args)...};
        FormatV(format, list, static_cast<int>(sizeof...(A)));
        return *this;
    }
    // As XStringA::FormatV on 16-bit characters: %s takes a char16_t text or an XStringW,
    // %@ an XStringW.
    void FormatV(const char16_t* format, const XFormatArg* args, int count);

    // Converts to the ANSI code page (a character it lacks becomes "?") into a cached copy
    // owned by the string; null when the conversion fails.
    const char* ToAnsi();
    int GetAnsiLength() const { return m_nAnsiLength; }

    bool operator==(const char16_t* text) const;
    bool operator!=(const char16_t* text) const { return !(*this == text); }
    bool operator==(const XStringW& other) const;
    bool operator!=(const XStringW& other) const { return !(*this == other); }

    bool IsNotEmpty() const { return m_pBuffer[0] != 0; }
    bool IsEmpty() const { return m_nLength == 0; }
    int GetLength() const { return m_nLength / m_nCharSize; }  // in characters
    const char16_t* GetString() const { return m_pBuffer; }
    const char16_t* c_str() const { return m_pBuffer; }

private:
    void AppendRaw(const char16_t* chars, int count);
    void FormatReplace(const char16_t* format, const XFormatArg* args, int count);
    bool ArgsAlias(const void* format, const XFormatArg* args, int count) const;
    void ReplaceBuffer(int capacityBytes);

    char16_t* m_pBuffer;
    int m_nLength;    // bytes
    int m_nCapacity;  // bytes
    int m_nCharSize;
    char* m_pAnsi;
    int m_nAnsiLength;
};

// Split returns an XStringAList: keep it usable wherever XString.h is included.
#include "XStringAList.h"
