/*
 * Exercises CZRKQueue as a growable byte buffer: how its capacity grows, how Dequeue takes bytes
 * from the front, the Append overloads, appending a queue to itself, copying and clearing. It also
 * checks that CZRKData starts with the same defaults. Queue contents are always read back through
 * GetData and GetLength.
 */
#include "ZRKQueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Builds the string from exactly GetLength bytes, so embedded zero bytes are kept and no
// terminator is relied on.
std::string Content(const CZRKQueue& q) {
    return std::string(q.GetData(), static_cast<size_t>(q.GetLength()));
}

TEST(ZRKQueue, GrowsToTheExactSizeOnlyPastTheStartCapacity) {
    CZRKQueue q;
    EXPECT_EQ(q.GetCapacity(), 64);
    const std::string block(64, 'x');
    q.Append(block.data(), 64);
    EXPECT_EQ(q.GetCapacity(), 64);
    EXPECT_EQ(q.GetLength(), 64);
    // Growth is to the exact size needed: 64 bytes plus 1 gives a capacity of 65, not a doubled
    // buffer.
    q.Append("y", 1);
    EXPECT_EQ(q.GetCapacity(), 65);
    EXPECT_EQ(Content(q), block + "y");

    // Taking bytes never shrinks the buffer.
    char sink[65];
    EXPECT_EQ(q.Dequeue(sink, 65), 65);
    EXPECT_EQ(q.GetCapacity(), 65);
    EXPECT_TRUE(q.IsEmpty());

    CZRKQueue sized(8);
    EXPECT_EQ(sized.GetCapacity(), 8);
    // The length comes first here: 9 bytes into a capacity of 8 grows it to exactly 9.
    sized.Enqueue(9, "123456789");
    EXPECT_EQ(sized.GetCapacity(), 9);
    EXPECT_EQ(Content(sized), "123456789");
}

TEST(ZRKQueue, DequeueTable) {
    const struct {
        const char* content;
        int take;
        int returned;
        const char* taken;
        const char* left;
    } cases[] = {
        {"abcd", 10, 4, "abcd", ""}, {"0123456789", 4, 4, "0123", "456789"},
        {"abc", 3, 3, "abc", ""},    {"abc", 0, 0, "", "abc"},
        {"abc", -2, 0, "", "abc"},   {"", 5, 0, "", ""},
    };
    // Each case gets a fresh queue. For example, "0123456789" with take 4 returns 4 and leaves
    // "456789", while a take of 0 or -2 returns 0 and leaves the content untouched.
    for (const auto& c : cases) {
        CZRKQueue q;
        q.Append(c.content);
        char out[16];
        memset(out, 0, sizeof(out));
        EXPECT_EQ(q.Dequeue(out, c.take), c.returned) << c.content;
        EXPECT_EQ(std::string(out, static_cast<size_t>(c.returned)), c.taken) << c.content;
        EXPECT_EQ(Content(q), c.left) << c.content;
        // The bytes behind what is left are wiped.
        for (int k = q.GetLength(); k < q.GetCapacity(); ++k) ASSERT_EQ(q.GetData()[k], 0);
    }

    CZRKQueue drop;
    drop.Append("header:body");
    // A null destination still removes the bytes: the 7 bytes of "header:" are dropped and "body"
    // remains.
    EXPECT_EQ(drop.Dequeue(nullptr, 7), 7);
    EXPECT_EQ(Content(drop), "body");
}

TEST(ZRKQueue, AppendForms) {
    CZRKQueue q;
    EXPECT_EQ(q.Append("ab"), 2);
    EXPECT_EQ(q.Append(""), 0);
    EXPECT_EQ(q.Append(static_cast<const char*>(nullptr)), 0);
    q.Append("\0z", 2);  // raw bytes, zero included
    q.Append("ignored", 0);
    EXPECT_EQ(Content(q), std::string("ab\0z", 4));

    const XStringA text("hello");
    EXPECT_EQ(q.Append(text, 2), 2);
    EXPECT_EQ(q.Append(text, 50), 5);  // never past the string's own bytes
    EXPECT_EQ(Content(q), std::string("ab\0zhehello", 11));

    CZRKQueue other;
    other.Append("!?");
    EXPECT_EQ(q.Append(other), 2);
    EXPECT_EQ(Content(other), "!?");
    EXPECT_EQ(q.Append(CZRKQueue()), 0);
    EXPECT_EQ(Content(q), std::string("ab\0zhehello!?", 13));
}

TEST(ZRKQueue, AppendingAQueueToItselfDoublesIt) {
    CZRKQueue q;
    std::string content;
    for (int k = 0; k < 40; ++k) content += static_cast<char>('A' + k % 26);
    q.Append(content.c_str());
    // Appending 40 bytes of its own content needs 80, more than the 64 on hand, so the source must
    // stay readable while the buffer grows to 80.
    EXPECT_EQ(q.Append(q), 40);  // 80 bytes no longer fit in 64
    EXPECT_EQ(Content(q), content + content);
    EXPECT_EQ(q.GetCapacity(), 80);

    // Raw bytes taken from the queue's own buffer across a growth.
    q.Append(q.GetData(), static_cast<unsigned>(q.GetLength()));
    EXPECT_EQ(Content(q), content + content + content + content);
}

TEST(ZRKQueue, CopyClearAndDerivedData) {
    CZRKQueue q;
    q.Append("abc");
    CZRKQueue copy(q);
    q.Clear();
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_EQ(q.GetData()[0], 0);
    EXPECT_EQ(Content(copy), "abc");
    // Self-assignment must leave the content intact.
    copy = copy;  // NOLINT
    EXPECT_EQ(Content(copy), "abc");
    q = copy;
    EXPECT_EQ(Content(q), "abc");

    CZRKData data;
    EXPECT_EQ(data.GetCapacity(), 64);
    EXPECT_EQ(data.GetLength(), 0);
    data.Append("GW0,0\r\n");
    EXPECT_EQ(Content(data), "GW0,0\r\n");
}

}  // namespace
