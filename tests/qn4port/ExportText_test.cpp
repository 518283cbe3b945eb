// The writers behind qn4port's list and text exports, given lists and texts of chosen lengths:
// what fills a buffer exactly, and what would need one byte more.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExportText.h"
#include "qn4port.h"

namespace {

// Every unit of a Guarded buffer starts as this value, so any write into the extra last unit
// changes it.
constexpr char kGuard = 0x5A;

XStringAList ListOf(const std::vector<std::string>& entries) {
    XStringAList list;
    for (const std::string& entry : entries) list.Add(XStringA(entry.c_str()));
    return list;
}

// The buffer the header promises plus one guard unit, which must never be written.
template <class Char>
struct Guarded {
    std::vector<Char> buffer;
    // There are size + 1 units: the writers are given size, and the last unit must still hold
    // kGuard afterwards.
    explicit Guarded(int size) : buffer(size + 1, Char(kGuard)) {}
    Char* data() { return buffer.data(); }
    bool GuardKept() const { return buffer.back() == Char(kGuard); }
    std::string Text() const {
        std::string out;
        // Text stops at the first zero and never reads the guard unit, so an empty result means a
        // terminator was written at index 0.
        for (size_t i = 0; i + 1 < buffer.size() && buffer[i] != 0; ++i) out += static_cast<char>(buffer[i]);
        return out;
    }
};

TEST(ExportText, ListsKeepTheirTerminatorInsideTheBuffer) {
    // Every entry takes its length plus "|"; the terminator takes one more.
    const int half = QN4PORT_LIST_MAX / 2;
    const std::string a(half - 1, 'a');
    const struct {
        const char* name;
        std::vector<std::string> entries;
        int written;
        size_t length;
    } cases[] = {
        {"ends one short of the limit", {a, std::string(half - 2, 'b')}, 2, QN4PORT_LIST_MAX - 1},
        {"would end at the limit", {a, std::string(half - 1, 'b')}, 1, static_cast<size_t>(half)},
        {"cut before the long entry", {a, std::string(half, 'b'), "c"}, 1, static_cast<size_t>(half)},
        {"one entry too long for any buffer", {std::string(QN4PORT_LIST_MAX, 'x')}, 0, 0},
        {"empty", {}, 0, 0},
    };
    for (const auto& c : cases) {
        Guarded<char> narrow(QN4PORT_LIST_MAX);
        EXPECT_EQ(export_text::WriteList(ListOf(c.entries), narrow.data()), c.written) << c.name;
        EXPECT_EQ(narrow.Text().size(), c.length) << c.name;
        EXPECT_TRUE(narrow.GuardKept()) << c.name;
        Guarded<char16_t> wide(QN4PORT_LIST_MAX);
        EXPECT_EQ(export_text::WriteList(ListOf(c.entries), wide.data()), c.written) << c.name;
        EXPECT_EQ(wide.Text().size(), c.length) << c.name;
        EXPECT_TRUE(wide.GuardKept()) << c.name;
    }
    Guarded<char> narrow(QN4PORT_LIST_MAX);
    export_text::WriteList(ListOf({"COM1", "COM2"}), narrow.data());
    EXPECT_EQ(narrow.Text(), "COM1|COM2|");
}

TEST(ExportText, TextsFitTheirLimitWithTheTerminator) {
    const std::string longest(QN4PORT_TEXT_MAX - 1, 'p');
    const std::string entry(600, 'e');
    const struct {
        const char* name;
        std::string text;
        std::string written;
    } cases[] = {
        {"longest that fits", longest, longest},
        {"one past it", longest + "p", ""},
        {"joined list cut after its last whole entry", entry + "|" + entry + "|", entry},
        {"joined list whose first entry is too long", std::string(QN4PORT_TEXT_MAX, 'q') + "|x", ""},
        {"short", "COM1|COM2", "COM1|COM2"},
    };
    for (const auto& c : cases) {
        Guarded<char> narrow(QN4PORT_TEXT_MAX);
        // The return value is true exactly when some text was written. A single text one character
        // too long writes nothing at all.
        EXPECT_EQ(export_text::WriteTextA(XStringA(c.text.c_str()), narrow.data()), !c.written.empty()) << c.name;
        EXPECT_EQ(narrow.Text(), c.written) << c.name;
        EXPECT_TRUE(narrow.GuardKept()) << c.name;
        Guarded<char16_t> wide(QN4PORT_TEXT_MAX);
        EXPECT_EQ(export_text::WriteTextW(XStringA(c.text.c_str()), wide.data()), !c.written.empty()) << c.name;
        EXPECT_EQ(wide.Text(), c.written) << c.name;
        EXPECT_TRUE(wide.GuardKept()) << c.name;
    }
}

}  // namespace
