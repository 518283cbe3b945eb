#pragma once
// Text checks, hex text to bytes, C-style buffer helpers and code-page conversions.
//
// Buffers these functions allocate come from new[]; give them back with FreeString, which
// wipes them first.

#include "XString.h"

// True when every character is a digit after one optional leading "-" ("" and "-" pass).
bool IsNumeric(const XStringA& text);
// Blanks removed: an even number of hex digits ("" passes).
bool IsHexText(const XStringA& text);
// Exactly four characters that pass IsHexText (the form of a USB product id).
bool IsFourHexDigits(const XStringA& text);
// 0 when IsHexText fails (nothing allocated); else stores a zeroed buffer of half the
// blank-free length + 1 and returns the byte count (the buffer is stored even for 0).
int HexTextToBytes(const XStringA& text, unsigned char** bytes);

// UTF-16 to the ANSI code page ("?" for characters it lacks) into a new zero-terminated
// buffer; returns its length. 0 with nothing allocated for a null text or an unusable code
// page (an empty text stores a one-byte buffer and gives 0 too).
int WideToAnsi(const char16_t* text, char** ansi);
// UTF-8 to UTF-16 (malformed bytes become U+FFFD), same contract as WideToAnsi.
int Utf8ToWide(const char* text, char16_t** wide);

// 0 for a null text; else stores a zeroed copy (length + 1 bytes) and returns the length.
int DuplicateString(char** buffer, const char* text);
// When *buffer is set: overwrites n bytes with zeros, frees it and nulls the pointer.
void FreeString(int n, char** buffer);
void FreeString(int n, unsigned char** buffer);
void FreeString(int n, char16_t** buffer);  // n in bytes

// Windows code page of the user's locale (LC_ALL, else LC_CTYPE, else LANG): 1252 for
// Western European languages, C and POSIX; 1250, 1251, 1253-1258, 874, 932, 936, 949, 950
// for the languages that use them.
int AnsiCodePage();
// The same mapping for one locale name such as "ru_RU.UTF-8" (null or "" gives 1252).
int AnsiCodePageForLocale(const char* localeName);
// The iconv name of a code page (CODE_PAGE_ANSI resolved first); "" for one we don't know.
XStringA CodePageCharset(int codePage);

// Conversions between a code page and UTF-16. The result buffer (new[], zero-terminated)
// is stored only on success; the return value is its length in characters/bytes, or -1
// when the code page is unknown (or, decoding, the input cannot be decoded at all).
// Decoding turns malformed bytes into U+FFFD; encoding turns unmapped characters into "?".
int CodePageToWide(int codePage, const char* bytes, int length, char16_t** wide);
int WideToCodePage(int codePage, const char16_t* chars, int length, char** bytes);

// String-level forms of the above; false (and an empty out) when the code page is unknown.
bool CodePageToWide(int codePage, const XStringA& text, XStringW& out);
bool WideToCodePage(int codePage, const XStringW& text, XStringA& out);
// UTF-8 -> ANSI code page, and 8-bit text of a code page -> UTF-8.
XStringA Utf8ToAnsi(const XStringA& utf8);
XStringA CodePageToUtf8(const XStringA& text, int codePage = CODE_PAGE_ANSI);
XStringW Utf8ToWideString(const XStringA& utf8);
XStringA WideToUtf8(const XStringW& wide);

// Number of char16_t before the terminator (0 for null).
int WideLength(const char16_t* text);
