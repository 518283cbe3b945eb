#pragma once
// Splits a private copy of a text at a set of delimiter characters with strtok rules:
// runs of delimiters are skipped, so empty fields never come out.

#include "XString.h"

class CZRKTokenizer {
public:
    CZRKTokenizer(const char* text, const char* delimiters);
    CZRKTokenizer(const XStringA& text, const char* delimiters);
    // Wide mode: the 8-bit NextToken/GetRest then answer false and give nothing.
    CZRKTokenizer(const char16_t* text, const char16_t* delimiters);
    virtual ~CZRKTokenizer();
    CZRKTokenizer(const CZRKTokenizer&) = delete;
    CZRKTokenizer& operator=(const CZRKTokenizer&) = delete;

    // The next token into token (empty when none is left); true when it is not empty.
    bool NextToken(XStringA& token);
    // A pointer into the private copy (valid while the tokenizer lives) or null.
    bool NextToken(char** token);
    // The text behind the current token's delimiter; false before the first token.
    bool GetRest(char** rest);

    bool NextToken(XStringW& token);
    bool NextToken(char16_t** token);
    bool GetRest(char16_t** rest);

private:
    char* m_pText = nullptr;
    int m_nTextLength = 0;
    char* m_pCurrent = nullptr;
    char* m_pPosition = nullptr;
    char* m_pDelimiters = nullptr;
    int m_nDelimitersLength = 0;
    char16_t* m_pWideText = nullptr;
    int m_nWideTextLength = 0;
    char16_t* m_pWideCurrent = nullptr;
    char16_t* m_pWidePosition = nullptr;
    char16_t* m_pWideDelimiters = nullptr;
    int m_nWideDelimitersLength = 0;
    bool m_bWide = false;
    bool m_bFirstCall = true;
};
