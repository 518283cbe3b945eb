/*
 * Checks the narrow string list, whose Join writes a '|' after every element, including the last
 * one. Stored elements keep only the text before the first zero byte. Remove drops only the first
 * match, and InsertAt clamps its index. GetAt returns a copy and ElementAt a pointer, with an
 * empty copy or null for bad indexes. Copies, self-assignment and self-append behave as they would
 * with separate lists.
 */
#include "XStringAList.h"

#include <gtest/gtest.h>

#include <string>

namespace {

XStringAList ListOf(std::initializer_list<const char*> texts) {
    XStringAList list;
    for (const char* t : texts) list.Add(XStringA(t));
    return list;
}

// GetString is read up to its terminator, which is enough here because Join's result holds no zero
// bytes.
std::string Joined(const XStringAList& list) { return list.Join().GetString(); }

TEST(XStringAList, JoinPutsOneSeparatorAfterEveryElement) {
    const struct {
        XStringAList list;
        const char* expected;
    } cases[] = {
        {ListOf({"a", "", "c"}), "a||c|"},
        {ListOf({"a", "b", "c"}), "a|b|c|"},
        {ListOf({""}), "|"},
        {ListOf({}), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Joined(c.list), c.expected);
}

// inner is five bytes long with a zero at index 2; both Add and InsertAt keep only "ab", so each
// element has length 2 and Find matches plain "ab".
TEST(XStringAList, ElementsHoldTextUpToTheFirstZeroByte) {
    XStringA inner("ab");
    inner.AppendBytes("\0cd", 3);
    XStringAList list;
    list.Add(inner);
    list.InsertAt(inner, 0);
    ASSERT_EQ(list.GetCount(), 2);
    EXPECT_EQ(list.GetAt(0).GetLength(), 2);
    EXPECT_EQ(list.ElementAt(1)->GetLength(), 2);
    EXPECT_EQ(list.Find(XStringA("ab")), 0);
    EXPECT_EQ(Joined(list), "ab|ab|");
}

TEST(XStringAList, RemoveDeletesOnlyTheFirstMatch) {
    XStringAList list = ListOf({"x", "dup", "y", "dup"});
    list.Remove(XStringA("dup"));
    EXPECT_EQ(Joined(list), "x|y|dup|");
    list.Remove(XStringA("absent"));
    EXPECT_EQ(list.GetCount(), 3);
    list.RemoveAll();
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(Joined(list), "");
}

// Trace: b,d becomes a,b,d, then a,b,c,d; index 99 is clamped to the end and -4 to the front,
// giving 0,a,b,c,d,e, where "c" sits at index 3.
TEST(XStringAList, InsertAtAndLookups) {
    XStringAList list = ListOf({"b", "d"});
    list.InsertAt(XStringA("a"), 0);
    list.InsertAt(XStringA("c"), 2);
    list.InsertAt(XStringA("e"), 99);  // past the end appends
    list.InsertAt(XStringA("0"), -4);  // before the head
    EXPECT_EQ(Joined(list), "0|a|b|c|d|e|");
    EXPECT_EQ(list.Find(XStringA("c")), 3);
    EXPECT_EQ(list.Find(XStringA("z")), -1);

    // Bad indexes give an empty copy or no element; nothing is thrown.
    EXPECT_TRUE(list.GetAt(-1).IsEmpty());
    EXPECT_TRUE(list.GetAt(list.GetCount()).IsEmpty());
    EXPECT_EQ(list.ElementAt(list.GetCount()), nullptr);
    EXPECT_EQ(list.ElementAt(-1), nullptr);

    // ElementAt gives the element itself, GetAt a copy.
    *list.ElementAt(0) = "zero";
    XStringA copy = list.GetAt(0);
    copy = "changed";
    EXPECT_EQ(Joined(list).substr(0, 5), "zero|");
}

TEST(XStringAList, CopiesAreDeepAndSelfOperationsAreSafe) {
    XStringAList list = ListOf({"a", "b"});
    XStringAList copy(list);
    *copy.ElementAt(0) = "changed";
    EXPECT_EQ(Joined(list), "a|b|");

    XStringAList& same = list;
    list = same;
    EXPECT_EQ(Joined(list), "a|b|");

    XStringAList other = ListOf({"x"});
    other = list;
    EXPECT_EQ(Joined(other), "a|b|");

    // Appending a list to itself adds only the elements it held before the call: a|b| becomes
    // a|b|a|b|, not an endless list.
    list.Append(list);
    EXPECT_EQ(Joined(list), "a|b|a|b|");
}

}  // namespace
