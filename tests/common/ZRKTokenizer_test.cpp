/*
 * Checks that CZRKTokenizer splits a text at any of its delimiter characters and skips empty
 * fields. Tokens come out as char pointers, XStringA or, in wide mode, char16_t pointers and
 * XStringW. GetRest answers only after a token, and a failed NextToken clears its output. The
 * tokenizer keeps its own copy of the text.
 */
#include "ZRKTokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Collects every token through the XStringA overload; the guard stops after 100 tokens, so a
// tokenizer that never reports the end fails the test instead of hanging it.
std::vector<std::string> AllTokens(const char* text, const char* delimiters) {
    CZRKTokenizer tok(text, delimiters);
    std::vector<std::string> out;
    XStringA token;
    for (int guard = 0; guard < 100 && tok.NextToken(token); ++guard) out.push_back(token.GetString());
    return out;
}

TEST(ZRKTokenizer, SkipsEmptyFieldsTable) {
    const struct {
        const char* text;
        const char* delimiters;
        std::vector<std::string> tokens;
    } cases[] = {
        {",,a,,b,", ",", {"a", "b"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"abc", ",", {"abc"}},
        {"abc", "", {"abc"}},
        {"1.2.3", ".", {"1", "2", "3"}},
        {"a b\tc", " \t", {"a", "b", "c"}},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "\n", {"GET / HTTP/1.1\r", "Host: x\r", "\r"}},
    };
    // In the last case only the newline splits, so each token keeps its carriage return, and the
    // blank line's lone \r comes out as a token of its own.
    for (const auto& c : cases) EXPECT_EQ(AllTokens(c.text, c.delimiters), c.tokens) << c.text;
}

TEST(ZRKTokenizer, RestIsTheTextBehindTheTokensDelimiter) {
    CZRKTokenizer tok(",,a,,b,", ",");
    char* rest = nullptr;
    EXPECT_FALSE(tok.GetRest(&rest));  // before the first token
    EXPECT_EQ(rest, nullptr);

    char* token = nullptr;
    ASSERT_TRUE(tok.NextToken(&token));
    EXPECT_STREQ(token, "a");
    ASSERT_TRUE(tok.GetRest(&rest));
    // One comma was taken as the delimiter that ends "a", so the rest begins at the second comma.
    EXPECT_STREQ(rest, ",b,");

    ASSERT_TRUE(tok.NextToken(&token));
    EXPECT_STREQ(token, "b");
    ASSERT_TRUE(tok.GetRest(&rest));
    EXPECT_STREQ(rest, "");

    EXPECT_FALSE(tok.NextToken(&token));
    EXPECT_EQ(token, nullptr);
}

TEST(ZRKTokenizer, EmptyAndNullTexts) {
    CZRKTokenizer empty("", ",");
    XStringA token("stale");
    EXPECT_FALSE(empty.NextToken(token));
    EXPECT_TRUE(token.IsEmpty());

    CZRKTokenizer none(static_cast<const char*>(nullptr), ",");
    // Starts non-null so that the check below shows a failed NextToken writing nullptr.
    char* p = reinterpret_cast<char*>(1);
    EXPECT_FALSE(none.NextToken(&p));
    EXPECT_EQ(p, nullptr);
    char* rest = nullptr;
    EXPECT_FALSE(none.GetRest(&rest));
}

TEST(ZRKTokenizer, WorksOnAPrivateCopy) {
    XStringA text("k=v");
    CZRKTokenizer tok(text, "=");
    text = "changed";
    XStringA token;
    ASSERT_TRUE(tok.NextToken(token));
    EXPECT_STREQ(token.GetString(), "k");
    ASSERT_TRUE(tok.NextToken(token));
    EXPECT_STREQ(token.GetString(), "v");
}

TEST(ZRKTokenizer, WideMode) {
    // The empty field between the two colons is skipped, and the rest after COM3 keeps its leading
    // colon.
    CZRKTokenizer tok(u"COM3::9600:", u":");
    char* narrow = nullptr;
    EXPECT_FALSE(tok.NextToken(&narrow));  // 8-bit members answer nothing in wide mode
    XStringA narrowToken;
    EXPECT_FALSE(tok.NextToken(narrowToken));

    XStringW token;
    ASSERT_TRUE(tok.NextToken(token));
    EXPECT_TRUE(token == u"COM3");
    char16_t* rest = nullptr;
    ASSERT_TRUE(tok.GetRest(&rest));
    EXPECT_EQ(std::u16string(rest), u":9600:");
    ASSERT_TRUE(tok.NextToken(token));
    EXPECT_TRUE(token == u"9600");
    EXPECT_FALSE(tok.NextToken(token));
    EXPECT_TRUE(token.IsEmpty());

    CZRKTokenizer narrowTok("a,b", ",");
    char16_t* wide = nullptr;
    EXPECT_FALSE(narrowTok.NextToken(&wide));
}

}  // namespace
