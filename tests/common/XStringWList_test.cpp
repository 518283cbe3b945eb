/*
 * Converts a narrow UTF-8 list into a wide one, then checks Join's trailing '|', case-sensitive
 * IndexOf that also finds an empty element, and GetAt's empty result past the end.
 */
#include <gtest/gtest.h>

#include "XStringAList.h"
#include "XStringWList.h"

TEST(XStringWListTest, JoinIndexOfAndConversion) {
    XStringAList narrow;
    narrow.Add("COM1");
    narrow.Add("\xC3\xA9t\xC3\xA9");  // "été"
    narrow.Add("");
    const XStringWList list = XStringWList::FromUtf8(narrow);
    EXPECT_EQ(list.GetCount(), 3);
    EXPECT_TRUE(list.Join() == XStringW(u"COM1|\u00E9t\u00E9||"));
    EXPECT_EQ(list.IndexOf(XStringW(u"\u00E9t\u00E9")), 1);
    EXPECT_EQ(list.IndexOf(XStringW(u"")), 2);
    EXPECT_EQ(list.IndexOf(XStringW(u"com1")), -1);
    EXPECT_TRUE(list.GetAt(7).IsEmpty());
    EXPECT_TRUE(XStringWList().Join().IsEmpty());
}
