/*
 * Splits a text into tokens by cutting a private, zero-terminated heap copy of it in place, either
 * as 8-bit or as char16_t text, with the constructor fixing the mode. Each NextToken call resumes
 * where the previous one stopped, writes a terminator over the delimiter it hits and returns a
 * pointer into the copy, so tokens stay valid until the destructor. GetRest hands out the uncut
 * remainder from the same position. Both modes share m_bFirstCall, and the destructor zeroes every
 * buffer before freeing it.
 */
#include "ZRKTokenizer.h"

#include <cstring>

namespace {

template <class CharT>
int Length(const CharT* text) {
    int n = 0;
    while (text[n] != 0) ++n;
    return n;
}

template <class CharT>
CharT* ZeroFilledCopy(const CharT* text, int& length) {
    // A null text gives length 0 and no copy, and Next then yields no token at all.
    length = text == nullptr ? 0 : Length(text);
    if (text == nullptr) return nullptr;
    // The trailing () zero-fills the buffer, so the extra slot past the copied characters is the
    // terminator.
    CharT* copy = new CharT[static_cast<size_t>(length) + 1]();
    memcpy(copy, text, static_cast<size_t>(length) * sizeof(CharT));
    return copy;
}

template <class CharT>
void WipeAndFree(CharT*& p, int length) {
    if (p == nullptr) return;
    // Wipes length + 1 elements, the same size allocated in ZeroFilledCopy, terminator included.
    explicit_bzero(p, (static_cast<size_t>(length) + 1) * sizeof(CharT));
    delete[] p;
    p = nullptr;
}

template <class CharT>
bool IsDelimiter(CharT c, const CharT* delimiters) {
    if (delimiters == nullptr) return false;
    for (const CharT* d = delimiters; *d != 0; ++d) {
        if (*d == c) return true;
    }
    return false;
}

// strtok on the private copy: skip leading delimiters, cut the token at the next one.
template <class CharT>
CharT* Next(CharT* text, CharT*& position, bool& firstCall, const CharT* delimiters) {
    // The first call starts at the text, and later calls resume at the saved position.
    CharT* p = firstCall ? text : position;
    firstCall = false;
    if (p == nullptr) return nullptr;
    while (*p != 0 && IsDelimiter(*p, delimiters)) ++p;
    // Only delimiters were left, so position rests on the terminator and GetRest then gives an
    // empty rest. For "a,,b" with ",", the calls give "a", then "b" after skipping ",,", then
    // null.
    if (*p == 0) {
        position = p;
        return nullptr;
    }
    CharT* token = p;
    while (*p != 0 && !IsDelimiter(*p, delimiters)) ++p;
    // At the end of the text nothing is cut, and position stays on the terminator.
    if (*p != 0) {
        *p = 0;
        ++p;
    }
    position = p;
    return token;
}

}  // namespace

CZRKTokenizer::CZRKTokenizer(const char* text, const char* delimiters) {
    m_pText = ZeroFilledCopy(text, m_nTextLength);
    // A null delimiter set becomes an empty one, so IsDelimiter never matches and the whole text
    // comes out as a single token.
    m_pDelimiters = ZeroFilledCopy(delimiters != nullptr ? delimiters : "", m_nDelimitersLength);
}

CZRKTokenizer::CZRKTokenizer(const XStringA& text, const char* delimiters)
    : CZRKTokenizer(text.GetString(), delimiters) {}

CZRKTokenizer::CZRKTokenizer(const char16_t* text, const char16_t* delimiters) {
    m_bWide = true;
    m_pWideText = ZeroFilledCopy(text, m_nWideTextLength);
    m_pWideDelimiters = ZeroFilledCopy(delimiters != nullptr ? delimiters : u"", m_nWideDelimitersLength);
}

CZRKTokenizer::~CZRKTokenizer() {
    WipeAndFree(m_pText, m_nTextLength);
    WipeAndFree(m_pDelimiters, m_nDelimitersLength);
    WipeAndFree(m_pWideText, m_nWideTextLength);
    WipeAndFree(m_pWideDelimiters, m_nWideDelimitersLength);
}

bool CZRKTokenizer::NextToken(char** token) {
    if (token != nullptr) *token = nullptr;
    // A wide tokenizer answers the 8-bit call with false and leaves its position untouched.
    if (m_bWide) return false;
    m_pCurrent = Next(m_pText, m_pPosition, m_bFirstCall, m_pDelimiters);
    if (token != nullptr) *token = m_pCurrent;
    return m_pCurrent != nullptr;
}

bool CZRKTokenizer::NextToken(XStringA& token) {
    token = "";
    char* p = nullptr;
    if (!NextToken(&p) || p == nullptr) return false;
    token = p;
    return token.IsNotEmpty();
}

bool CZRKTokenizer::GetRest(char** rest) {
    if (rest != nullptr) *rest = nullptr;
    // Before any NextToken call there is no position to report, and after the last token the rest
    // is an empty string.
    if (m_bWide || m_bFirstCall || m_pPosition == nullptr) return false;
    if (rest != nullptr) *rest = m_pPosition;
    return true;
}

bool CZRKTokenizer::NextToken(char16_t** token) {
    if (token != nullptr) *token = nullptr;
    if (!m_bWide) return false;
    m_pWideCurrent = Next(m_pWideText, m_pWidePosition, m_bFirstCall, m_pWideDelimiters);
    if (token != nullptr) *token = m_pWideCurrent;
    return m_pWideCurrent != nullptr;
}

bool CZRKTokenizer::NextToken(XStringW& token) {
    token = u"";
    char16_t* p = nullptr;
    if (!NextToken(&p) || p == nullptr) return false;
    token = p;
    return token.IsNotEmpty();
}

bool CZRKTokenizer::GetRest(char16_t** rest) {
    if (rest != nullptr) *rest = nullptr;
    if (!m_bWide || m_bFirstCall || m_pWidePosition == nullptr) return false;
    if (rest != nullptr) *rest = m_pWidePosition;
    return true;
}
