#include "XString.h"

#include <gtest/gtest.h>

#include <locale.h>
#include <sys/resource.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "TextUtils.h"
#include "XStringAList.h"

namespace {

// What a watched buffer held at the moment it went back to the allocator. The test program is
// linked with free and operator delete[] wrapped (tests/CMakeLists.txt): every release looks
// whether its block is watched, copies a watched one, and then hands the block on.
struct WatchedRelease {
    static constexpr size_t kMaxBytes = 256;
    std::atomic<const void*> block{nullptr};
    size_t bytes = 0;
    std::atomic<bool> released{false};
    unsigned char held[kMaxBytes] = {};
};
WatchedRelease g_watched[2];

void NoteRelease(const void* p) {
    if (p == nullptr) return;
    for (WatchedRelease& w : g_watched) {
        const void* expected = p;
        if (w.block.load(std::memory_order_acquire) == p &&
            w.block.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
            std::memcpy(w.held, p, w.bytes);
            w.released.store(true, std::memory_order_release);
        }
    }
}

}  // namespace

extern "C" {
void __real_free(void* p);
void __wrap_free(void* p) {
    NoteRelease(p);
    __real_free(p);
}
void __real__ZdaPv(void* p) noexcept;  // operator delete[](void*)
void __wrap__ZdaPv(void* p) noexcept {
    NoteRelease(p);
    __real__ZdaPv(p);
}
}

namespace {

// Watches the blocks of one string while it gives them up; none stays watched after it.
class ReleaseWatch {
public:
    ~ReleaseWatch() {
        for (WatchedRelease& w : g_watched) w.block.store(nullptr, std::memory_order_release);
    }
    // Watches the first `bytes` bytes of the block at p (a text's buffer, a cached copy).
    bool Watch(int slot, const void* p, size_t bytes) {
        WatchedRelease& w = g_watched[slot];
        if (p == nullptr || bytes > WatchedRelease::kMaxBytes) return false;
        w.bytes = bytes;
        w.released.store(false, std::memory_order_relaxed);
        w.block.store(p, std::memory_order_release);
        return true;
    }
    bool Released(int slot) const { return g_watched[slot].released.load(std::memory_order_acquire); }
    // What the block held when it was released.
    std::string Held(int slot) const {
        const WatchedRelease& w = g_watched[slot];
        return std::string(reinterpret_cast<const char*>(w.held), w.bytes);
    }
};

// The watched block in `slot` went back to the allocator all zeros when `goes`, else it stayed.
void ExpectGivenUpWiped(const ReleaseWatch& watch, int slot, size_t bytes, bool goes,
                        const std::string& label) {
    EXPECT_EQ(watch.Released(slot), goes) << label;
    if (goes) {
        EXPECT_EQ(watch.Held(slot), std::string(bytes, '\0')) << label;
    }
}

std::string Bytes(const XStringA& s) {
    return std::string(s.GetString(), static_cast<size_t>(s.GetLength()));
}

std::u16string Units(const XStringW& s) {
    return std::u16string(s.GetString(), static_cast<size_t>(s.GetLength()));
}

// Every byte behind the text, up to the capacity and the terminator, must be zero.
bool TailIsZero(const XStringA& s) {
    for (int k = s.GetLength(); k <= s.GetCapacity(); ++k) {
        if (s.GetString()[k] != '\0') return false;
    }
    return true;
}

enum class Colour { Red = 3 };
enum class Wide64 : int64_t { Big = 1LL << 40 };

struct FormatCase {
    XStringA got;
    const char* expected;
};

TEST(XStringFormat, ConversionsTable) {
    const XStringA port("COM1");
    const FormatCase cases[] = {
        {XStringA().Format("%5d", -42), "00-42"},
        {XStringA().Format("%03d", 7), "007"},
        {XStringA().Format("%4d", -5), "00-5"},
        {XStringA().Format("%2d", 12345), "12345"},
        {XStringA().Format("%i", -2147483647 - 1), "-2147483648"},
        {XStringA().Format("%x", -1), "ffffffff"},
        {XStringA().Format("%X", 255), "FF"},
        {XStringA().Format("%08X", 0xBEEFu), "0000BEEF"},
        {XStringA().Format("%u", 4294967295u), "4294967295"},
        {XStringA().Format("%u", -1), "4294967295"},
        {XStringA().Format("%f", 0.1), "0.1"},
        {XStringA().Format("%f", 3.14159265), "3.1416"},
        {XStringA().Format("%f", 2.0), "2"},
        {XStringA().Format("%f", 1e10), "1e+10"},
        {XStringA().Format("%8f", 2.5), "2.5"},
        {XStringA().Format("%c%c", 'O', 'K' + 256), "OK"},
        {XStringA().Format("%5s%d", "ab", 7), "ab7"},
        {XStringA().Format("%s|%s", static_cast<const char*>(nullptr), "x"), "|x"},
        {XStringA().Format("100%%"), "100"},
        {XStringA().Format("ab%"), "ab"},
        {XStringA().Format("ab%12"), "ab"},
        {XStringA().Format("%@:%d", port, 9600), "COM1:9600"},
        {XStringA().Format("%s/%s", port, XStringA("9100")), "COM1/9100"},
        // Unknown conversions print nothing and take no argument: 5 goes to %d.
        {XStringA().Format("[%q%d]", 5), "[5]"},
        {XStringA().Format("%ld", 5L), "d"},
        {XStringA().Format("%d-%d", true, Colour::Red), "1-3"},
    };
    for (const auto& c : cases) EXPECT_EQ(Bytes(c.got), c.expected);
}

// A locale whose decimal separator is a comma, built from the system's locale sources when
// none is installed; null when neither is possible.
class CommaLocale : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
            m_locale = newlocale(LC_NUMERIC_MASK, name, nullptr);
            if (m_locale != nullptr) return;
        }
        char folder[] = "/tmp/xstring-locale-XXXXXX";
        if (mkdtemp(folder) == nullptr) return;
        m_folder = folder;
        const std::string build = "localedef -i de_DE -f UTF-8 " + m_folder + "/de_DE.UTF-8 >/dev/null 2>&1";
        if (std::system(build.c_str()) != 0) return;
        const char* old = getenv("LOCPATH");
        if (old != nullptr) m_oldLocPath = old;
        m_hadLocPath = old != nullptr;
        setenv("LOCPATH", m_folder.c_str(), 1);
        m_locale = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", nullptr);
    }
    void TearDown() override {
        if (m_locale != nullptr) freelocale(m_locale);
        if (m_hadLocPath)
            setenv("LOCPATH", m_oldLocPath.c_str(), 1);
        else
            unsetenv("LOCPATH");
        if (!m_folder.empty()) std::system(("rm -rf " + m_folder).c_str());
    }
    locale_t m_locale = nullptr;
    std::string m_folder;
    std::string m_oldLocPath;
    bool m_hadLocPath = false;
};

TEST_F(CommaLocale, FloatsKeepTheDecimalPointWhateverTheLocale) {
    if (m_locale == nullptr) GTEST_SKIP() << "no locale with a decimal comma available";
    const locale_t previous = uselocale(m_locale);
    char probe[16];
    snprintf(probe, sizeof(probe), "%.1f", 1.5);
    const std::string localeText = probe;
    const XStringA a = XStringA().Format("%f|%f|%f", 1.5, 12.345678, 1e-7);
    const XStringW w = XStringW().Format(u"%f", 2.25);
    uselocale(previous);
    ASSERT_EQ(localeText, "1,5");  // the locale really writes a comma
    EXPECT_EQ(Bytes(a), "1.5|12.346|1e-07");
    EXPECT_EQ(Units(w), u"2.25");
}

TEST(XStringFormat, MissingAndMismatchedArgumentsAreSafe) {
    const FormatCase cases[] = {
        {XStringA().Format("%d|%s|%x|%f|%c|%@"), "0||0|0||"},
        {XStringA().Format("%d %d", 1), "1 0"},
        {XStringA().Format("[%s]", 42), "[]"},
        {XStringA().Format("[%@]", 42), "[]"},
        {XStringA().Format("[%d]", "text"), "[]"},
        {XStringA().Format("[%d]", 2.9), "[2]"},
        {XStringA().Format("[%f]", 3), "[3]"},
        {XStringA().Format("[%s]", u"wide"), "[]"},
        {XStringA().Format("[%@]", "plain"), "[plain]"},
    };
    for (const auto& c : cases) EXPECT_EQ(Bytes(c.got), c.expected);
}

TEST(XStringFormat, SixtyFourBitValuesKeepTheirDigits) {
    const FormatCase cases[] = {
        {XStringA().Format("%d", int64_t{1} << 40), "1099511627776"},
        {XStringA().Format("%x", int64_t{-1}), "ffffffffffffffff"},
        {XStringA().Format("%u", UINT64_MAX), "18446744073709551615"},
        {XStringA().Format("%d", Wide64::Big), "1099511627776"},
        {XStringA().Format("%d", 4294967295u), "-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(Bytes(c.got), c.expected);
}

TEST(XStringFormat, HugeWidthIsClamped) {
    XStringA s;
    s.Format("%300d", 1);
    ASSERT_EQ(s.GetLength(), 255);
    EXPECT_EQ(s[254], '1');
    EXPECT_EQ(Bytes(s.Left(254)), std::string(254, '0'));
}

TEST(XStringFormat, FormatReplacesAppendFormatAppends) {
    XStringA s("previous text that is long");
    s.Format("%d", 1);
    EXPECT_EQ(Bytes(s), "1");
    EXPECT_EQ(s.GetCapacity(), 64);
    EXPECT_TRUE(TailIsZero(s));

    XStringA empty;
    empty.Format("a%sb", "-");
    EXPECT_EQ(Bytes(empty), "a-b");

    s.AppendFormat(",%s", "two").AppendFormat(",%d", 3);
    EXPECT_EQ(Bytes(s), "1,two,3");

    // A string may be appended to itself through the formatter.
    XStringA self("ab");
    self.AppendFormat("%@%s", self, self.GetString());
    EXPECT_EQ(Bytes(self), "ababab");

    // Format reads its arguments before it gives up the old text.
    XStringA again("xy");
    again.Format("%s-%@", again.GetString(), again);
    EXPECT_EQ(Bytes(again), "xy-xy");
    XStringA fmt("<%d>");
    fmt.Format(fmt.GetString(), 5);
    EXPECT_EQ(Bytes(fmt), "<5>");
}

TEST(XStringFormat, FormatVWithExplicitArgumentArray) {
    XFormatArg args[2];
    args[0].kind = XFormatArg::kSigned;
    args[0].i = -1;
    args[1].kind = XFormatArg::kText;
    args[1].s = "z";
    XStringA s;
    s.FormatV("%x %s %d", args, 2);
    EXPECT_EQ(Bytes(s), "ffffffff z 0");
    s.FormatV(nullptr, args, 2);
    EXPECT_EQ(Bytes(s), "ffffffff z 0");
}

TEST(XStringWFormat, ConversionsOnWideCharacters) {
    const XStringW name(u"Ünïcode");
    struct Case {
        XStringW got;
        const char16_t* expected;
    } const cases[] = {
        {XStringW().Format(u"%5d", -42), u"00-42"},
        {XStringW().Format(u"%x/%X", -1, 255), u"ffffffff/FF"},
        {XStringW().Format(u"%f", 3.14159265), u"3.1416"},
        {XStringW().Format(u"%s=%@", u"k", name), u"k=Ünïcode"},
        {XStringW().Format(u"%c", 0x20AC), u"€"},
        {XStringW().Format(u"100%%"), u"100"},
        {XStringW().Format(u"[%s]", "narrow"), u"[]"},
        {XStringW().Format(u"end%"), u"end"},
    };
    for (const auto& c : cases) EXPECT_EQ(Units(c.got), std::u16string(c.expected));
}

TEST(XString, ConstructionAssignmentAndCopies) {
    XStringA empty;
    EXPECT_EQ(empty.GetLength(), 0);
    EXPECT_EQ(empty.GetCapacity(), 0);
    EXPECT_STREQ(empty.GetString(), "");

    XStringA fromNull(static_cast<const char*>(nullptr));
    EXPECT_EQ(fromNull.GetLength(), 0);

    XStringA s("abc");
    s = s;  // NOLINT: self-assignment must change nothing
    EXPECT_EQ(Bytes(s), "abc");
    s = s.GetString() + 1;  // text pointing into the string itself
    EXPECT_EQ(Bytes(s), "bc");
    s = static_cast<const char*>(nullptr);
    EXPECT_EQ(Bytes(s), "");
}

TEST(XString, MovesTakeTheBufferAndLeaveAnEmptyString) {
    XStringA from("moved text");
    from += " and more";  // room behind the text
    const char* buffer = from.GetString();
    const int capacity = from.GetCapacity();

    XStringA to(std::move(from));
    EXPECT_EQ(to.GetString(), buffer);
    EXPECT_EQ(Bytes(to), "moved text and more");
    EXPECT_EQ(to.GetCapacity(), capacity);
    // NOLINTBEGIN(bugprone-use-after-move): what is left must be a usable empty string
    EXPECT_EQ(Bytes(from), "");
    EXPECT_EQ(from.GetCapacity(), 0);
    from += "again";
    EXPECT_EQ(Bytes(from), "again");

    XStringA assigned("old text");
    assigned = std::move(to);
    EXPECT_EQ(assigned.GetString(), buffer);
    EXPECT_EQ(Bytes(assigned), "moved text and more");
    EXPECT_EQ(Bytes(to), "");
    EXPECT_TRUE(TailIsZero(to));
    assigned = std::move(assigned);
    EXPECT_EQ(Bytes(assigned), "moved text and more");
    // NOLINTEND(bugprone-use-after-move)

    // A temporary is taken, not copied.
    XStringA sum;
    sum = XStringA("a") + "b";
    EXPECT_EQ(Bytes(sum), "ab");
}

TEST(XString, InnerZeroBytesSurviveCopiesButNotTextAppends) {
    XStringA s("ab");
    s.AppendBytes("\0cd", 3);
    ASSERT_EQ(s.GetLength(), 5);

    XStringA copy(s);
    XStringA assigned;
    assigned = s;
    EXPECT_EQ(Bytes(copy), std::string("ab\0cd", 5));
    EXPECT_EQ(Bytes(assigned), std::string("ab\0cd", 5));
    EXPECT_TRUE(copy == s);

    XStringA appended("x");
    appended += s;
    EXPECT_EQ(Bytes(appended), "xab");
    EXPECT_EQ(Bytes(XStringA("<") + s), "<ab");
    EXPECT_EQ(Bytes("<" + s), "<ab");

    XStringA none;
    none.AppendBytes("zz", 0);
    EXPECT_EQ(none.GetLength(), 0);
}

TEST(XString, AppendsGrowGeometricallyAndKeepTheTailZero) {
    XStringA s("abc");
    EXPECT_EQ(s.GetCapacity(), 3);
    s += "de";
    EXPECT_GE(s.GetCapacity(), 5);
    s += 'f';
    s += static_cast<const char*>(nullptr);
    EXPECT_EQ(Bytes(s), "abcdef");
    s += s;
    EXPECT_EQ(Bytes(s), "abcdefabcdef");
    EXPECT_TRUE(TailIsZero(s));

    // An explicit Grow reserves exactly what it is asked for; what fits then needs no growth.
    const int before = s.GetCapacity();
    s.Grow(before - s.GetLength() + 4);
    EXPECT_EQ(s.GetCapacity(), before + 4);
    s += "xy";
    EXPECT_EQ(s.GetCapacity(), before + 4);
    EXPECT_TRUE(TailIsZero(s));

    // Built one character at a time, a long text is reallocated only a few dozen times.
    for (int appends : {1000, 200000}) {
        XStringA a;
        XStringW w;
        int growths = 0;
        int capacity = a.GetCapacity();
        for (int i = 0; i < appends; ++i) {
            a += static_cast<char>('a' + i % 26);
            w += static_cast<char16_t>(u'a' + i % 26);
            if (a.GetCapacity() != capacity) {
                ++growths;
                capacity = a.GetCapacity();
            }
        }
        EXPECT_EQ(a.GetLength(), appends);
        EXPECT_EQ(w.GetLength(), appends);
        EXPECT_LT(growths, 40) << appends;
        EXPECT_EQ(a[appends - 1], static_cast<char>('a' + (appends - 1) % 26));
        EXPECT_EQ(w.GetString()[appends - 1], static_cast<char16_t>(u'a' + (appends - 1) % 26));
        EXPECT_EQ(w.GetString()[appends], 0);
        EXPECT_TRUE(TailIsZero(a));
    }
}

TEST(XString, RoomWrittenByAReaderJoinsTheTextAndTheTailStaysZero) {
    // A large append into an empty string, and one of the string's own text, after growth.
    XStringA s;
    const std::string big(100000, 'q');
    s.AppendBytes(big.data(), static_cast<int>(big.size()));
    EXPECT_EQ(Bytes(s), big);
    EXPECT_TRUE(TailIsZero(s));
    s.AppendBytes(s.GetString() + 10, 50000);
    EXPECT_EQ(s.GetLength(), 150000);
    EXPECT_TRUE(TailIsZero(s));

    // A reader fills part of the room it asked for: only that joins the text.
    XStringA r("head:");
    char* room = r.AppendRoom(64);
    ASSERT_NE(room, nullptr);
    EXPECT_GE(r.GetCapacity(), 5 + 64);
    EXPECT_EQ(std::string(room, 64), std::string(64, '\0'));
    std::memcpy(room, "body", 4);
    r.AppendWritten(4);
    EXPECT_EQ(Bytes(r), "head:body");
    EXPECT_TRUE(TailIsZero(r));
    // No more than the room holds joins, and a negative count adds nothing.
    room = r.AppendRoom(3);
    ASSERT_NE(room, nullptr);
    std::memcpy(room, "xyz", 3);
    r.AppendWritten(-1);
    EXPECT_EQ(Bytes(r), "head:body");
    r.AppendWritten(r.GetCapacity());
    EXPECT_EQ(r.GetLength(), r.GetCapacity());
    EXPECT_EQ(std::string(r.GetString(), 12), "head:bodyxyz");
    EXPECT_EQ(r.GetString()[r.GetLength()], '\0');
    EXPECT_EQ(r.AppendRoom(-1), nullptr);
}

// Leaves freed blocks of the sizes a short text's growth asks for full of non-zero bytes, so
// that memory the allocator hands out unzeroed is not zero by chance. (The sanitized build fills
// what it hands out by itself.)
void LitterTheHeap() {
    for (size_t size = 8; size <= 256; size += 8) {
        void* blocks[8];
        for (void*& b : blocks) {
            b = std::malloc(size);
            if (b != nullptr) std::memset(b, 0xA5, size);
        }
        for (void* b : blocks) std::free(b);
    }
}

TEST(XString, EveryWayOfGrowingEndsTheTextInZeros) {
    const struct {
        const char* label;
        void (*grow)(XStringA& s);
        std::string expected;
    } cases[] = {
        {"text append", [](XStringA& s) { s += "defghijklmnop"; }, "abcdefghijklmnop"},
        {"character append", [](XStringA& s) { s += 'd'; }, "abcd"},
        {"bytes with a zero", [](XStringA& s) { s.AppendBytes("d\0e", 3); }, std::string("abcd\0e", 6)},
        {"string append", [](XStringA& s) { s += XStringA("xyz"); }, "abcxyz"},
        {"own text", [](XStringA& s) { s += s; }, "abcabc"},
        {"part of its own text", [](XStringA& s) { s.AppendBytes(s.GetString() + 1, 2); }, "abcbc"},
        {"formatted append", [](XStringA& s) { s.AppendFormat("%d-%s", 42, "z"); }, "abc42-z"},
        {"sum", [](XStringA& s) { s = s + "de"; }, "abcde"},
        {"substring", [](XStringA& s) { s = XStringA("--abcdefg").Mid(2, 5); }, "abcde"},
        {"exact fit", [](XStringA& s) { s += "0123456789abcdef"; }, "abc0123456789abcdef"},
        {"format", [](XStringA& s) { s.Format("%s%d", "x", 7); }, "x7"},
        {"explicit grow", [](XStringA& s) { s.Grow(20); }, "abc"},
        {"insert", [](XStringA& s) { s.Insert(1, '+'); }, "a+bc"},
        {"replace", [](XStringA& s) { s.Replace("b", "bbbbbb"); }, "abbbbbbc"},
        {"room, partly written", [](XStringA& s) {
             std::memcpy(s.AppendRoom(20), "de", 2);
             s.AppendWritten(2);
         }, "abcde"},
    };
    for (const auto& c : cases) {
        XStringA s("abc");
        LitterTheHeap();
        c.grow(s);
        EXPECT_EQ(Bytes(s), c.expected) << c.label;
        EXPECT_GT(s.GetCapacity(), 3) << c.label;
        EXPECT_TRUE(TailIsZero(s)) << c.label << ": capacity " << s.GetCapacity();
    }
}

// Leaves a freed block of `bytes` full of non-zero bytes where the allocator finds its next block
// of that size, with a guard behind it so that it does not go back into the heap's top, whose
// fresh pages are zero by themselves. The guard is freed by the caller once the block is taken.
// (The sanitized build keeps freed blocks out of use for a while and fills the first bytes of
// what it hands out by itself.)
void* LitterALargeBlock(size_t bytes) {
    void* block = std::malloc(bytes);
    void* guard = std::malloc(64);
    if (block != nullptr) std::memset(block, 0xA5, bytes);
    // The compiler would drop a block that is filled and freed unread: it must see it read.
    __asm__ volatile("" : : "r"(block) : "memory");
    std::free(block);
    return guard;
}

// Room from 64 KiB on comes from the allocator's zeroed memory, and a block below the size from
// which the allocator maps fresh pages (128 KiB at the start, rising as mapped blocks are freed,
// never falling) is a used one: its zeros must not be taken for granted.
TEST(XString, LargeRoomIsZeroOnAUsedBlock) {
    const struct {
        const char* text;
        int room;  // the string's buffer is text, room and terminator
    } cases[] = {
        {"abc", 64 * 1024 - 5},  // the largest buffer zeroed by the string itself
        {"abc", 64 * 1024 - 4},  // the smallest zeroed by the allocator
        {"", 100000},
        {"abc", 120000},
    };
    for (const auto& c : cases) {
        XStringA s(c.text);
        const int length = s.GetLength();
        void* guard = LitterALargeBlock(static_cast<size_t>(length + c.room) + 1);
        char* room = s.AppendRoom(c.room);
        std::free(guard);
        ASSERT_NE(room, nullptr) << "room " << c.room;
        EXPECT_EQ(Bytes(s), c.text) << "room " << c.room;
        EXPECT_TRUE(TailIsZero(s)) << "room " << c.room;
    }
}

// Each way a string gives up its buffer, or its cached converted copy, wipes the block before it
// goes back to the allocator. Behind the text a buffer holds zeros only, so the whole block must
// be zero by then.
TEST(XString, GivingUpABufferWipesItFirst) {
    using Held = std::optional<XStringA>;
    const struct {
        const char* label;
        void (*giveUp)(Held& s);
        bool textGoes;
        bool copyGoes;  // the cached wide copy
    } ways[] = {
        {"end", [](Held& s) { s.reset(); }, true, true},
        {"reset", [](Held& s) { s->Reset(4); }, true, true},
        {"format", [](Held& s) { s->Format("%d", 1); }, true, true},
        {"shorter text assigned", [](Held& s) { *s = "x"; }, true, false},
        {"string assigned", [](Held& s) { *s = static_cast<const XStringA&>(XStringA("x")); }, true, false},
        {"string moved in", [](Held& s) { *s = XStringA("x"); }, true, false},
        {"growth", [](Held& s) { *s += "-and a tail that does not fit the room"; }, true, false},
        {"copy made again", [](Held& s) { s->ToWide(CODE_PAGE_UTF8); }, false, true},
    };
    for (const auto& w : ways) {
        Held s(std::in_place, "secret:");
        *s += "hunter2";  // room behind the text
        ASSERT_GT(s->GetCapacity(), s->GetLength());
        const char16_t* copy = s->ToWide(CODE_PAGE_UTF8);
        ASSERT_NE(copy, nullptr);
        const size_t textBytes = static_cast<size_t>(s->GetCapacity()) + 1;
        const size_t copyBytes = (static_cast<size_t>(s->GetWideLength()) + 1) * sizeof(char16_t);
        ReleaseWatch watch;
        ASSERT_TRUE(watch.Watch(0, s->GetString(), textBytes));
        ASSERT_TRUE(watch.Watch(1, copy, copyBytes));
        w.giveUp(s);
        ExpectGivenUpWiped(watch, 0, textBytes, w.textGoes, w.label);
        ExpectGivenUpWiped(watch, 1, copyBytes, w.copyGoes, std::string(w.label) + ", wide copy");
    }
}

TEST(XStringW, GivingUpABufferWipesItFirst) {
    using Held = std::optional<XStringW>;
    const struct {
        const char* label;
        void (*giveUp)(Held& s);
        bool textGoes;
        bool copyGoes;  // the cached ANSI copy
    } ways[] = {
        {"end", [](Held& s) { s.reset(); }, true, true},
        {"reset", [](Held& s) { s->Reset(4); }, true, true},
        {"format", [](Held& s) { s->Format(u"%d", 1); }, true, true},
        {"shorter text assigned", [](Held& s) { *s = u"x"; }, true, false},
        {"string assigned", [](Held& s) { *s = XStringW(u"x"); }, true, false},
        {"growth", [](Held& s) { *s += u"-and a tail that does not fit the room"; }, true, false},
        {"copy made again", [](Held& s) { s->ToAnsi(); }, false, true},
    };
    for (const auto& w : ways) {
        Held s(std::in_place, u"secret:");
        *s += u"hunter2";
        const char* copy = s->ToAnsi();
        ASSERT_NE(copy, nullptr);
        // The buffer's room is not in sight: its text and terminator are.
        const size_t textBytes = (static_cast<size_t>(s->GetLength()) + 1) * sizeof(char16_t);
        const size_t copyBytes = static_cast<size_t>(s->GetAnsiLength()) + 1;
        ReleaseWatch watch;
        ASSERT_TRUE(watch.Watch(0, s->GetString(), textBytes));
        ASSERT_TRUE(watch.Watch(1, copy, copyBytes));
        w.giveUp(s);
        ExpectGivenUpWiped(watch, 0, textBytes, w.textGoes, w.label);
        ExpectGivenUpWiped(watch, 1, copyBytes, w.copyGoes, std::string(w.label) + ", ANSI copy");
    }
}

long MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// A string given large room that is barely used: what gives the room up touches only the text.
// Counted in page faults, since untouched room is pages the process never took.
TEST(XString, GivingUpLargeRoomTouchesOnlyTheText) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's shadow memory hides the pages the room takes";
#endif
    constexpr int kRoom = 64 << 20;
    const struct {
        const char* label;
        void (*giveUp)(XStringA& s);
    } ways[] = {
        {"end", nullptr},
        {"reset", [](XStringA& s) { s.Reset(0); }},
        {"text assigned", [](XStringA& s) { s = "x"; }},
        {"string assigned", [](XStringA& s) { s = XStringA("x"); }},
    };
    auto faultsOf = [](int written, void (*giveUp)(XStringA&)) {
        const long before = MinorFaults();
        {
            XStringA s;
            s.Grow(kRoom);
            char* room = s.AppendRoom(written);
            if (room == nullptr) return -1L;
            std::memset(room, 'b', static_cast<size_t>(written));
            s.AppendWritten(written);
            if (giveUp != nullptr) giveUp(s);
        }
        return MinorFaults() - before;
    };
    // Two rounds first let the allocator settle: a sanitizer's quarantine gives older blocks
    // back (and takes their pages) during the first large frees of a process.
    for (int round = 0; round < 2; ++round) {
        faultsOf(kRoom, nullptr);
        faultsOf(1, nullptr);
    }
    const long full = faultsOf(kRoom, nullptr);
    ASSERT_GT(full, 0);
    for (const auto& w : ways) {
        const long oneByte = faultsOf(1, w.giveUp);
        ASSERT_GE(oneByte, 0) << w.label;
        EXPECT_LT(2 * oneByte, full) << w.label << ": " << oneByte << " faults, fully written " << full;
    }
}

TEST(XString, ResetOnlyActsOnNonEmptyStrings) {
    XStringA empty;
    empty.Reset(10);
    EXPECT_EQ(empty.GetCapacity(), 0);

    XStringA s("hello");
    s.ToWide(CODE_PAGE_UTF8);
    s.Reset(10);
    EXPECT_EQ(s.GetLength(), 0);
    EXPECT_EQ(s.GetCapacity(), 10);
    EXPECT_TRUE(TailIsZero(s));
    EXPECT_EQ(s.GetWideLength(), 0);
}

TEST(XString, CopyToAllocatesOrStaysInsideTheCallersBuffer) {
    XStringA s("abcdef");
    char* allocated = nullptr;
    ASSERT_EQ(s.CopyTo(&allocated, 0), 6);
    ASSERT_NE(allocated, nullptr);
    EXPECT_STREQ(allocated, "abcdef");
    FreeString(7, &allocated);
    EXPECT_EQ(allocated, nullptr);

    char small[5];
    memset(small, '#', sizeof(small));
    char* p = small;
    EXPECT_EQ(s.CopyTo(&p, 3), 3);
    EXPECT_EQ(std::string(small, 5), "abc##");

    char roomy[10];
    memset(roomy, '#', sizeof(roomy));
    p = roomy;
    EXPECT_EQ(s.CopyTo(&p, 10), 6);
    EXPECT_EQ(std::string(roomy, 10), "abcdef####");  // no terminator written

    char untouched = '#';
    p = &untouched;
    EXPECT_EQ(XStringA().CopyTo(&p, 1), 0);
    EXPECT_EQ(untouched, '#');
    EXPECT_EQ(s.CopyTo(nullptr, 10), 0);
}

TEST(XString, SubstringsTable) {
    const XStringA abc("abc");
    const struct {
        XStringA got;
        const char* expected;
    } cases[] = {
        {abc.Left(10), "abc"},        {abc.Left(2), "ab"},        {abc.Left(0), ""},
        {abc.Left(-1), ""},           {abc.Right(10), "abc"},     {abc.Right(1), "c"},
        {abc.Right(0), ""},           {abc.Mid(5, 2), ""},        {abc.Mid(1, 0), "bc"},
        {abc.Mid(1, 1), "b"},         {abc.Mid(1, 9), "bc"},      {abc.Mid(3, 0), ""},
        {abc.Mid(-1, 2), ""},         {abc.Mid(0, -1), ""},       {abc.SubString(0, 2), "ab"},
        {abc.SubString(1, 99), "bc"}, {abc.SubString(1, 1), ""},  {abc.SubString(2, 1), ""},
        {abc.SubString(3, 5), ""},    {abc.SubString(-1, 2), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Bytes(c.got), c.expected);
    EXPECT_EQ(Bytes(abc), "abc");
}

TEST(XString, TrimAndLower) {
    XStringA blanks("   \t\r\n");
    blanks.TrimRight();
    EXPECT_EQ(Bytes(blanks), "");

    XStringA both("  a b  ");
    EXPECT_EQ(Bytes(both.Trim()), "a b");
    EXPECT_TRUE(TailIsZero(both));

    XStringA left("\t x");
    left.TrimLeft();
    EXPECT_EQ(Bytes(left), "x");

    // Bytes above 127 are not white space, whatever the locale.
    XStringA high("\xA0x\xA0");
    high.Trim();
    EXPECT_EQ(Bytes(high), "\xA0x\xA0");

    XStringA mixed("AbZ-\xC3\x89");
    mixed.MakeLower();
    EXPECT_EQ(Bytes(mixed), "abz-\xC3\x89");
}

TEST(XString, InsertAndDelete) {
    XStringA s("abc");
    s.Insert(3, 'd');
    EXPECT_EQ(Bytes(s), "abcd");
    s.Insert(0, '>');
    EXPECT_EQ(Bytes(s), ">abcd");
    s.Insert(99, '!');
    s.Insert(-1, '!');
    EXPECT_EQ(Bytes(s), ">abcd");

    s.DeleteChar(s.GetLength());
    s.DeleteChar(-1);
    EXPECT_EQ(Bytes(s), ">abcd");
    s.DeleteChar(0);
    EXPECT_EQ(Bytes(s), "abcd");
    s.Delete(1, 99);
    EXPECT_EQ(Bytes(s), "a");
    EXPECT_TRUE(TailIsZero(s));
    s.Delete(0, 0);
    s.Delete(5, 1);
    EXPECT_EQ(Bytes(s), "a");
}

TEST(XString, InsertReservesMoreThanOneCharacter) {
    XStringA s("abcd");  // capacity 4
    s.Insert(0, 'x');
    EXPECT_EQ(s.GetCapacity(), 4 + 4 + 1);
}

TEST(XString, ReplaceTable) {
    const struct {
        const char* text;
        const char* from;
        const char* to;
        const char* expected;
    } cases[] = {
        {"abcabc", "a", "x", "xbcxbc"},
        {" a b c ", " ", "", "abc"},
        {"aba", "a", "aa", "aabaa"},
        {"aaaa", "aa", "b", "bb"},
        {"hello world", "world", "there, friend", "hello there, friend"},
        {"xyz", "q", "r", "xyz"},
        {"", "a", "b", ""},
        {"abc", "", "b", "abc"},
        {"abc", "b", nullptr, "ac"},
    };
    for (const auto& c : cases) {
        XStringA s(c.text);
        s.Replace(c.from, c.to);
        EXPECT_EQ(Bytes(s), c.expected) << c.text << " / " << c.from;
        EXPECT_TRUE(TailIsZero(s));
    }

    XStringA self("abab");
    self.Replace(self.GetString() + 2, "c");  // old text inside the string itself
    EXPECT_EQ(Bytes(self), "cc");
}

TEST(XString, SplitTable) {
    const struct {
        const char* text;
        const char* delimiters;
        bool skipEmpty;
        const char* joined;
        int count;
    } cases[] = {
        {"a|b|", "|", false, "a|b||", 3}, {"", "|", false, "|", 1},
        {"a|b|", "|", true, "a|b|", 2},   {"", "|", true, "", 0},
        {"a,,b", ",", false, "a||b|", 3}, {"a,", ",", false, "a||", 2},
        {"a,,b", ",", true, "a|b|", 2},   {"k=v;x", "=;", false, "k|v|x|", 3},
        {"abc", "", false, "abc|", 1},
    };
    for (const auto& c : cases) {
        const XStringAList list = XStringA(c.text).Split(c.delimiters, c.skipEmpty);
        EXPECT_EQ(list.GetCount(), c.count) << c.text;
        EXPECT_EQ(Bytes(list.Join()), c.joined) << c.text;
    }
}

TEST(XString, ComparisonsAndSearch) {
    const XStringA s("COM12:9600");
    EXPECT_TRUE(s.StartsWith("COM"));
    EXPECT_TRUE(s.StartsWith(XStringA("")));
    EXPECT_FALSE(s.StartsWith("COM12:96000"));
    EXPECT_TRUE(s.EndsWith("9600"));
    EXPECT_FALSE(s.EndsWith(XStringA("960")));

    EXPECT_EQ(s.Compare("COM12:9600"), 0);
    EXPECT_EQ(XStringA("a").Compare("b"), -1);
    EXPECT_EQ(XStringA("b").Compare("a"), 1);
    EXPECT_EQ(XStringA("\xE9").Compare("a"), 1);  // unsigned bytes
    EXPECT_TRUE(s == "COM12:9600");
    EXPECT_TRUE(s != "COM12");
    EXPECT_TRUE(XStringA() == static_cast<const char*>(nullptr));
    EXPECT_TRUE(XStringA("a") < XStringA("b"));
    EXPECT_FALSE(XStringA("b") < XStringA("a"));

    EXPECT_EQ(s.FindChar(':', 0), 5);
    EXPECT_EQ(s.FindChar(':', 6), -1);
    EXPECT_EQ(s.FindChar('C', 99), -1);
    EXPECT_EQ(s.Find("96", 0), 6);
    EXPECT_EQ(s.Find("COM", 1), -1);
    EXPECT_EQ(s.Find("", 0), -1);
    EXPECT_EQ(s.Find(nullptr, 0), -1);
}

TEST(XString, ToBoolTable) {
    const struct {
        const char* text;
        bool expected;
    } cases[] = {
        {"", true},       {"true", true},   {"1", true},      {"fAlse", true}, {"no", true},
        {"false", false}, {"False", false}, {"FALSE", false}, {"0", false},    {" 0", true},
    };
    for (const auto& c : cases) EXPECT_EQ(XStringA(c.text).ToBool(), c.expected) << c.text;
}

TEST(XString, IsNotEmptyLooksAtTheTextUpToItsFirstZero) {
    XStringA zeroFirst;
    zeroFirst.AppendBytes("\0x", 2);
    EXPECT_FALSE(zeroFirst.IsNotEmpty());
    EXPECT_FALSE(zeroFirst.IsEmpty());
    EXPECT_TRUE(XStringA("x").IsNotEmpty());
}

TEST(XString, ToWideConvertsFromTheGivenCodePage) {
    XStringA utf8("caf\xC3\xA9");
    const char16_t* w = utf8.ToWide(CODE_PAGE_UTF8);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::u16string(w), u"café");
    EXPECT_EQ(utf8.GetWideLength(), 4);

    XStringA latin("caf\xE9");
    ASSERT_NE(latin.ToWide(1252), nullptr);
    EXPECT_EQ(std::u16string(latin.ToWide(1252)), u"café");

    XStringA korean("\xC7\xD1");
    ASSERT_NE(korean.ToWide(949), nullptr);
    EXPECT_EQ(std::u16string(korean.ToWide(949)), u"\uD55C");

    XStringA empty;
    ASSERT_NE(empty.ToWide(CODE_PAGE_UTF8), nullptr);
    EXPECT_EQ(empty.ToWide(CODE_PAGE_UTF8)[0], u'\0');

    EXPECT_EQ(XStringA("abc").ToWide(12345), nullptr);
    EXPECT_EQ(XStringA("abc").ToWide(-7), nullptr);
}

TEST(XString, ToWideCacheKeepsTheOldTextUntilRebuilt) {
    XStringA s("old");
    const char16_t* w = s.ToWide(CODE_PAGE_UTF8);
    s += "er";
    EXPECT_EQ(std::u16string(w), u"old");
    EXPECT_EQ(std::u16string(s.ToWide(CODE_PAGE_UTF8)), u"older");
}

class AnsiLocale : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = getenv("LC_ALL");
        m_hadOld = old != nullptr;
        if (m_hadOld) m_old = old;
    }
    void TearDown() override {
        if (m_hadOld)
            setenv("LC_ALL", m_old.c_str(), 1);
        else
            unsetenv("LC_ALL");
    }
    bool m_hadOld = false;
    std::string m_old;
};

TEST_F(AnsiLocale, ToAnsiUsesTheLocalesCodePageAndMarksMissingCharacters) {
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    XStringW w(u"a\u00E9\u20AC\uD55C");
    const char* a = w.ToAnsi();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::string(a, static_cast<size_t>(w.GetAnsiLength())), "a\xE9\x80?");

    setenv("LC_ALL", "ko_KR.UTF-8", 1);
    XStringW k(u"\uD55C!");
    ASSERT_NE(k.ToAnsi(), nullptr);
    EXPECT_EQ(std::string(k.ToAnsi()), "\xC7\xD1!");

    XStringW empty;
    ASSERT_NE(empty.ToAnsi(), nullptr);
    EXPECT_STREQ(empty.ToAnsi(), "");

    setenv("LC_ALL", "C", 1);
    XStringA plain("x\xE9");
    EXPECT_EQ(std::u16string(plain.ToWide(CODE_PAGE_ANSI)), u"x\u00E9");
}

TEST(XStringW, BasicMembers) {
    XStringW s(u"ab");
    EXPECT_EQ(s.GetLength(), 2);
    s += u"cd";
    s += u'e';
    s.AppendString(XStringW(u"f"));
    s.AppendBytes(u"g\0h", 3);
    EXPECT_EQ(s.GetLength(), 9);
    EXPECT_EQ(Units(s), std::u16string(u"abcdefg\0h", 9));

    XStringW copy(s);
    EXPECT_TRUE(copy == s);
    XStringW appended(u"<");
    appended += s;
    EXPECT_EQ(Units(appended), u"<abcdefg");
    EXPECT_TRUE(appended == u"<abcdefg");

    s = u"x";
    EXPECT_EQ(Units(s), u"x");
    s = s;  // NOLINT
    EXPECT_EQ(Units(s), u"x");
    s = static_cast<const char16_t*>(nullptr);
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_FALSE(s.IsNotEmpty());

    XStringW r(u"long text");
    r.Reset(4);
    EXPECT_EQ(r.GetLength(), 0);
    r += u"abcd";
    EXPECT_EQ(Units(r), u"abcd");
}

}  // namespace
