/*
 * Checks Base64Decode against padded, binary and large inputs, and checks that text which is not
 * valid Base64 gives 0 and a null output pointer. Each successful decode hands back a buffer that
 * is released with FreeString, given the byte count plus one. The large case encodes known bytes
 * with a small local encoder, so the decoder's result can be compared byte for byte.
 */
#include "Base64.h"

#include <gtest/gtest.h>

#include <string>

#include "TextUtils.h"

namespace {

TEST(Base64, DecodesValidTextToTheBytesReallyDecoded) {
    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"TWFuTQ==", "ManM"},  // eight characters ending in "==": four bytes
        {"AAEC/w==", std::string("\x00\x01\x02\xFF", 4)},
        {"+/+/", "\xFB\xFF\xBF"},
    };
    for (const auto& c : cases) {
        unsigned char* out = nullptr;
        const int n = Base64Decode(c.text, &out);
        // The count must match before the bytes are compared, so a wrong length never reads past
        // the buffer.
        ASSERT_EQ(n, static_cast<int>(c.bytes.size())) << c.text;
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), c.bytes) << c.text;
        FreeString(n + 1, &out);
    }
    unsigned char* out = nullptr;
    // The XStringA overload decodes the same text to the same three bytes.
    EXPECT_EQ(Base64Decode(XStringA("TWFu"), &out), 3);
    FreeString(4, &out);
}

TEST(Base64, TextThatIsNotBase64GivesNothing) {
    const char* cases[] = {
        "",                              // empty
        "=",        "==",     "TQ=",     // padding without a whole group
        "TW!u",     "TW u",   "TWFu\n",  // stray characters
        "TQ==TWFu", "T=Fu",              // "=" inside the text
        "TWFuT",    "TWFuTQ",            // an unpadded partial group would be lost
        "-_-_",                          // the URL alphabet is not the standard one
    };
    for (const char* text : cases) {
        // The pointer starts as a non-null sentinel, so each case shows that failure resets it to
        // null.
        unsigned char* out = reinterpret_cast<unsigned char*>(1);  // must be cleared
        EXPECT_EQ(Base64Decode(text, &out), 0) << text;
        EXPECT_EQ(out, nullptr) << text;
    }
    unsigned char* out = nullptr;
    // A null text and a null output pointer both give 0.
    EXPECT_EQ(Base64Decode(static_cast<const char*>(nullptr), &out), 0);
    EXPECT_EQ(Base64Decode("TWFu", nullptr), 0);
}

TEST(Base64, LargeImageSizedInput) {
    std::string bytes;
    // Because 7 and 256 share no factor, every 256 consecutive k give all 256 byte values. 300000
    // is divisible by 3, so the text has no padding.
    for (int k = 0; k < 300000; ++k) bytes += static_cast<char>(k * 7);
    // Encode with a small local encoder so the decoder is checked against known bytes.
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t k = 0; k < bytes.size(); k += 3) {
        // Packs up to three bytes into 24 bits, with missing bytes as zero; their characters
        // become '='.
        const unsigned v = (static_cast<unsigned char>(bytes[k]) << 16) |
                           (k + 1 < bytes.size() ? static_cast<unsigned char>(bytes[k + 1]) << 8 : 0) |
                           (k + 2 < bytes.size() ? static_cast<unsigned char>(bytes[k + 2]) : 0);
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += k + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        text += k + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    }
    unsigned char* out = nullptr;
    const int n = Base64Decode(text.c_str(), &out);
    ASSERT_EQ(n, static_cast<int>(bytes.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), bytes);
    FreeString(n + 1, &out);
}

}  // namespace
