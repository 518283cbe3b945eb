/*
 * Tests the text helpers from TextUtils.h: checks on narrow text, parsing hex text into heap
 * buffers, copying and freeing buffers with FreeString, and mapping locale names and locale
 * environment variables to code page numbers. Tests that convert through the current locale use
 * the LocaleEnv fixture. It sets LC_ALL and restores LC_ALL, LC_CTYPE and LANG afterwards, so
 * later tests see the environment as it was. Each buffer returned through an out-pointer is
 * released with FreeString, which also clears the caller's pointer.
 */
#include "TextUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Going by the table, IsNumeric accepts one optional leading minus followed by digits. The empty
// string and a lone "-" count as numeric. A plus sign, a leading space, a dot, a letter or a
// second minus do not.
TEST(TextChecks, IsNumericTable) {
    const struct {
        const char* text;
        bool expected;
    } cases[] = {
        {"-12", true},  {"0", true},    {"", true},    {"-", true},   {"007", true}, {"1.5", false},
        {"12a", false}, {"--1", false}, {"1-", false}, {" 1", false}, {"+1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsNumeric(XStringA(c.text)), c.expected) << c.text;
}

// IsHexText accepts pairs of hex digits, with or without spaces between pairs, and empty or
// all-space text passes too. An odd digit count ("0A1", "12 4") or a "0x" prefix fails.
// IsFourHexDigits needs exactly four hex digits and no spaces, so "a0F3" passes while "a0F" and
// "a0F31" fail.
TEST(TextChecks, IsHexTextAndFourHexDigitsTable) {
    const struct {
        const char* text;
        bool hex;
        bool four;
    } cases[] = {
        {"0A 1b", true, false},  {"0A1", false, false},  {"0G", false, false},   {"", true, false},
        {"   ", true, false},    {"1B 40", true, false}, {"a0F3", true, true},   {"a0F", false, false},
        {"a0F31", false, false}, {"12 4", false, false}, {"0x12", false, false}, {"00ff", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsHexText(XStringA(c.text)), c.hex) << c.text;
        EXPECT_EQ(IsFourHexDigits(XStringA(c.text)), c.four) << c.text;
    }
}

// Case does not matter and spaces between pairs are optional, so "1B 40" and "1b40" both give the
// same two bytes.
TEST(TextChecks, HexTextToBytesTable) {
    const struct {
        const char* text;
        int count;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"1B 40", 2, {0x1B, 0x40}},
        {"1b40", 2, {0x1B, 0x40}},
        {"fF 00 a5", 3, {0xFF, 0x00, 0xA5}},
        {"", 0, {}},
        {"  ", 0, {}},
    };
    for (const auto& c : cases) {
        unsigned char* out = nullptr;
        ASSERT_EQ(HexTextToBytes(XStringA(c.text), &out), c.count) << c.text;
        ASSERT_NE(out, nullptr) << "a buffer is stored even for no bytes";
        EXPECT_EQ(std::vector<unsigned char>(out, out + c.count), c.bytes) << c.text;
        // One zero byte follows the decoded bytes, so the buffer is count + 1 long and that size
        // is passed to FreeString.
        EXPECT_EQ(out[c.count], 0);
        FreeString(c.count + 1, &out);
        EXPECT_EQ(out, nullptr);
    }
    // On bad input the result is 0 and out stays null, while valid empty input also gives 0 but a
    // non-null buffer. Only the pointer tells failure from empty text.
    for (const char* bad : {"1", "1G", "1B4"}) {
        unsigned char* out = nullptr;
        EXPECT_EQ(HexTextToBytes(XStringA(bad), &out), 0) << bad;
        EXPECT_EQ(out, nullptr) << bad;
    }
}

// DuplicateString returns the copied length, and a null source returns 0 without storing a buffer.
// FreeString nulls the pointer and accepts an already-null pointer, for both char and char16_t
// buffers.
TEST(TextBuffers, DuplicateAndFree) {
    char* copy = nullptr;
    EXPECT_EQ(DuplicateString(&copy, nullptr), 0);
    EXPECT_EQ(copy, nullptr);
    ASSERT_EQ(DuplicateString(&copy, "abc"), 3);
    EXPECT_STREQ(copy, "abc");
    FreeString(3, &copy);
    EXPECT_EQ(copy, nullptr);
    FreeString(3, &copy);  // a cleared pointer is left alone

    char16_t* wide = nullptr;
    FreeString(2, &wide);
    EXPECT_EQ(wide, nullptr);
}

// Matching ignores case ("KO_kr" gives 949) and the charset suffix (".UTF-8", ".EUC-KR"). The
// "@latin" modifier changes sr_RS from 1251 to 1250, while "@euro" keeps 1252. Null, empty, C,
// POSIX and unknown locales fall back to 1252.
TEST(CodePages, LocaleNamesMapToWindowsCodePages) {
    const struct {
        const char* locale;
        int codePage;
    } cases[] = {
        {nullptr, 1252},       {"", 1252},
        {"C", 1252},           {"POSIX", 1252},
        {"C.UTF-8", 1252},     {"en_US.UTF-8", 1252},
        {"de_DE@euro", 1252},  {"pt_BR", 1252},
        {"pl_PL.UTF-8", 1250}, {"cs_CZ", 1250},
        {"ru_RU.UTF-8", 1251}, {"uk_UA", 1251},
        {"sr_RS", 1251},       {"sr_RS@latin", 1250},
        {"el_GR.UTF-8", 1253}, {"tr_TR", 1254},
        {"he_IL", 1255},       {"ar_EG.UTF-8", 1256},
        {"lt_LT", 1257},       {"th_TH", 874},
        {"ja_JP.UTF-8", 932},  {"zh_CN.UTF-8", 936},
        {"zh_SG", 936},        {"zh_TW.UTF-8", 950},
        {"zh_HK", 950},        {"ko_KR.EUC-KR", 949},
        {"vi_VN", 1258},       {"KO_kr", 949},
        {"xx_YY", 1252},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AnsiCodePageForLocale(c.locale), c.codePage) << (c.locale ? c.locale : "(null)");
    }
}

// Restores the locale variables after each test, because the tests below set them for the whole
// process.
class LocaleEnv : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            const char* v = getenv(name);
            // Presence is stored apart from the value, so a variable that was set but empty is put
            // back as empty instead of being removed.
            m_saved.push_back({name, v != nullptr, v != nullptr ? v : ""});
        }
    }
    void TearDown() override {
        for (const auto& s : m_saved) {
            if (s.had)
                setenv(s.name, s.value.c_str(), 1);
            else
                unsetenv(s.name);
        }
    }
    struct Saved {
        // Points at a string literal from SetUp's list, so it stays valid until TearDown.
        const char* name;
        bool had;
        std::string value;
    };
    std::vector<Saved> m_saved;
};

// The first non-empty one of LC_ALL, LC_CTYPE and LANG decides. With LANG=ja only, the result is
// 932; adding LC_CTYPE=ru gives 1251; LC_ALL=el wins with 1253. With none of them set, the result
// is the 1252 fallback.
TEST_F(LocaleEnv, AnsiCodePageFollowsLcAllThenLcCtypeThenLang) {
    unsetenv("LC_ALL");
    unsetenv("LC_CTYPE");
    setenv("LANG", "ja_JP.UTF-8", 1);
    EXPECT_EQ(AnsiCodePage(), 932);
    setenv("LC_CTYPE", "ru_RU.UTF-8", 1);
    EXPECT_EQ(AnsiCodePage(), 1251);
    setenv("LC_ALL", "el_GR.UTF-8", 1);
    EXPECT_EQ(AnsiCodePage(), 1253);
    setenv("LC_ALL", "", 1);  // an empty variable does not count
    EXPECT_EQ(AnsiCodePage(), 1251);
    unsetenv("LC_CTYPE");
    unsetenv("LANG");
    EXPECT_EQ(AnsiCodePage(), 1252);
}

TEST_F(LocaleEnv, WideToAnsiAndUtf8ToWide) {
    // WideToAnsi converts into the code page of the current locale, 1250 for pl_PL. It returns the
    // byte count: six UTF-16 units give six single bytes.
    setenv("LC_ALL", "pl_PL.UTF-8", 1);
    char* ansi = nullptr;
    ASSERT_EQ(WideToAnsi(u"Łódź €", &ansi), 6);
    EXPECT_EQ(std::string(ansi),
              "\xA3\xF3"
              "d\x9F \x80");
    FreeString(6, &ansi);

    // A character with no byte in code page 1250 is replaced by "?", which still counts as one
    // byte.
    ASSERT_EQ(WideToAnsi(u"日", &ansi), 1);
    EXPECT_STREQ(ansi, "?");
    FreeString(1, &ansi);

    // Empty input gives a real buffer of length 0, freed with size 1 for the terminator alone.
    // Null input gives 0 and no buffer.
    ASSERT_EQ(WideToAnsi(u"", &ansi), 0);
    ASSERT_NE(ansi, nullptr);
    FreeString(1, &ansi);
    EXPECT_EQ(WideToAnsi(nullptr, &ansi), 0);
    EXPECT_EQ(ansi, nullptr);

    char16_t* wide = nullptr;
    // The return counts UTF-16 units: 1 + 1, plus 2 for the surrogate pair made from the four-byte
    // sequence.
    ASSERT_EQ(Utf8ToWide("a\xC3\xA9\xF0\x9F\x98\x80", &wide), 4);  // a, é, one surrogate pair
    EXPECT_EQ(std::u16string(wide), u"a\u00E9\U0001F600");
    FreeString(8, &wide);

    // Malformed bytes do not stop the conversion: each becomes U+FFFD.
    ASSERT_EQ(Utf8ToWide("a\xFF"
                         "b\xC3",
                         &wide),
              4);
    // The stray 0xFF and the two-byte lead cut off at the end each become one U+FFFD, so the
    // length is still 4.
    EXPECT_EQ(std::u16string(wide), u"a\uFFFDb\uFFFD");
    FreeString(8, &wide);

    EXPECT_EQ(Utf8ToWide(nullptr, &wide), 0);
    EXPECT_EQ(wide, nullptr);
}

TEST_F(LocaleEnv, StringConversions) {
    // Utf8ToAnsi converts into the locale's code page, 1251 here. CodePageToUtf8 uses that same
    // code page when none is given, and the one passed (949) otherwise.
    setenv("LC_ALL", "ru_RU.UTF-8", 1);
    EXPECT_EQ(std::string(Utf8ToAnsi(XStringA("\xD0\x9F\xD1\x80\xD0\xB8 \xE2\x82\xAC")).GetString()),
              "\xCF\xF0\xE8 \x88");
    // The text of one code page reaches UTF-8 (a label printer's QR data).
    EXPECT_EQ(std::string(CodePageToUtf8(XStringA("\xCF\xF0\xE8")).GetString()), "\xD0\x9F\xD1\x80\xD0\xB8");
    EXPECT_EQ(std::string(CodePageToUtf8(XStringA("\xC7\xD1"), 949).GetString()), "\xED\x95\x9C");

    const XStringW w = Utf8ToWideString(XStringA("k\xC3\xA9y"));
    EXPECT_TRUE(w == u"kéy");
    EXPECT_EQ(std::string(WideToUtf8(w).GetString()), "k\xC3\xA9y");

    XStringW out;
    // An unknown code page number makes both directions return false, and CodePageToWide leaves
    // its output empty.
    EXPECT_FALSE(CodePageToWide(4242, XStringA("x"), out));
    EXPECT_TRUE(out.IsEmpty());
    XStringA bytes;
    EXPECT_FALSE(WideToCodePage(4242, XStringW(u"x"), bytes));
    EXPECT_TRUE(WideToCodePage(950, XStringW(u"中"), bytes));
    EXPECT_EQ(std::string(bytes.GetString()), "\xA4\xA4");
}

// More code pages than a thread keeps converters for, used in turn on several threads at once:
// every conversion still gives the bytes of its own code page, both ways.
TEST(CodePages, ManyCodePagesOnManyThreadsConvertRight) {
    struct Case {
        int codePage;
        const char16_t* text;
        const char* bytes;
    };
    // Fifteen code pages, each with one character and the bytes it must become.
    static const Case cases[] = {
        {1250, u"\u0141", "\xA3"},    {1251, u"\u041F", "\xCF"},    {1252, u"\u00E9", "\xE9"},
        {1253, u"\u03A9", "\xD9"},    {1254, u"\u011F", "\xF0"},    {1255, u"\u05D0", "\xE0"},
        {1256, u"\u0639", "\xDA"},    {1257, u"\u0105", "\xE0"},    {874, u"\u0E01", "\xA1"},
        {932, u"\u30DD", "\x83\x7C"}, {936, u"\u4E2D", "\xD6\xD0"}, {949, u"\uD55C", "\xC7\xD1"},
        {950, u"\u4E2D", "\xA4\xA4"}, {1258, u"\u0111", "\xF0"},    {CODE_PAGE_UTF8, u"\u00E9", "\xC3\xA9"},
    };
    constexpr int kThreads = 4;
    constexpr int kRounds = 30;
    // Each thread counts only into its own slot, so no lock is needed and the final comparison
    // shows which thread failed.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < kRounds; ++round) {
                for (const Case& c : cases) {
                    XStringA bytes;
                    XStringW wide;
                    // Converts to bytes and back, stopping at the first step that fails or
                    // mismatches.
                    const bool ok = WideToCodePage(c.codePage, XStringW(c.text), bytes) &&
                                    std::string(bytes.GetString()) == c.bytes &&
                                    CodePageToWide(c.codePage, XStringA(c.bytes), wide) && wide == c.text;
                    if (!ok) ++failures[static_cast<size_t>(t)];
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

TEST(CodePages, CharsetNames) {
    // CodePageCharset gives "UTF-8" for CODE_PAGE_UTF8, "CP" plus the number for 949, and an empty
    // string for -3 and 70000. WideLength counts char16_t units and returns 0 for null.
    EXPECT_STREQ(CodePageCharset(CODE_PAGE_UTF8).GetString(), "UTF-8");
    EXPECT_STREQ(CodePageCharset(949).GetString(), "CP949");
    EXPECT_TRUE(CodePageCharset(-3).IsEmpty());
    EXPECT_TRUE(CodePageCharset(70000).IsEmpty());
    EXPECT_EQ(WideLength(u"abc"), 3);
    EXPECT_EQ(WideLength(nullptr), 0);
}

}  // namespace
