/*
 * Tests the JsonHelper functions built on rapidjson. They cover the escaping pass that rewrites
 * raw control characters and malformed escapes inside string literals, JsonParse's refusals and
 * depth limit, lookup of a member by name, the conversion of any value to text, the typed getters
 * and the buffer-bounded JsonGetData. The later tests run each body through five reader paths
 * using Read and ExpectEveryReader. They require the same member list from each path, so the
 * direct parse, the escaping pass and the in-place readers must agree on strings, integer kinds
 * and the range of doubles.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "JsonHelper.h"

namespace {

// Builds the string from pointer and length, so an embedded NUL or escape text is compared whole.
std::string Text(const XStringA& s) { return std::string(s.GetString(), s.GetLength()); }

// The name labels a failing row in the test output.
struct EscapeCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(JsonEscape, RawControlCharactersAndUnknownEscapesInsideStrings) {
    const EscapeCase cases[] = {
        {"raw line feed", "{\"a\":\"x\ny\"}", "{\"a\":\"x\\ny\"}"},
        {"raw CR, tab, FF, BS", "{\"a\":\"\r\t\f\b\"}", "{\"a\":\"\\r\\t\\f\\b\"}"},
        {"other raw control char", std::string("{\"a\":\"x\x01y\"}"), "{\"a\":\"x\\u0001y\"}"},
        {"already escaped line feed", "{\"a\":\"x\\ny\"}", "{\"a\":\"x\\ny\"}"},
        {"unicode escape kept", "{\"a\":\"\\u00e9\"}", "{\"a\":\"\\u00e9\"}"},
        {"escaped solidus kept", "{\"a\":\"\\/\"}", "{\"a\":\"\\/\"}"},
        {"escaped backslash kept", "{\"a\":\"c:\\\\dir\"}", "{\"a\":\"c:\\\\dir\"}"},
        {"unknown escape doubled", "{\"a\":\"\\q\"}", "{\"a\":\"\\\\q\"}"},
        {"short unicode escape doubled", "{\"a\":\"\\u12\"}", "{\"a\":\"\\\\u12\"}"},
        {"non-hex unicode escape doubled", "{\"a\":\"\\u12g4\"}", "{\"a\":\"\\\\u12g4\"}"},
        {"zero escape doubled", "{\"a\":\"x\\u0000y\\u00001\"}", "{\"a\":\"x\\\\u0000y\\\\u00001\"}"},
        {"escapes beside zero kept", "{\"a\":\"\\u0001\\u0100\\u1000\"}", "{\"a\":\"\\u0001\\u0100\\u1000\"}"},
        {"escaped quote does not end the literal", "{\"a\":\"say \\\"hi\\\"\nok\"}",
         "{\"a\":\"say \\\"hi\\\"\\nok\"}"},
        {"raw line feed between tokens untouched", "{\n\"a\":\n1\n}", "{\n\"a\":\n1\n}"},
        {"backslash at the end of the text", "{\"a\":\"x\\", "{\"a\":\"x\\\\"},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(Text(JsonEscapeControlChars(c.input.c_str())), c.expected) << c.name;
    }
    // A null input yields an empty string rather than a failure.
    EXPECT_EQ(Text(JsonEscapeControlChars(nullptr)), "");
}

// In the last row the body holds c:\temp\q. The valid "\t" escape becomes a tab, while the unknown
// "\q" has its backslash doubled by the escaping pass. The value is therefore "c:", a tab, "emp",
// a backslash and "q".
TEST(JsonParse, YieldsTheIntendedStringValues) {
    struct Case {
        const char* body;
        std::string value;
    } cases[] = {
        {"{\"v\":\"line1\nline2\"}", "line1\nline2"}, {"{\"v\":\"line1\\nline2\"}", "line1\nline2"},
        {"{\"v\":\"say \\\"hi\\\"\"}", "say \"hi\""}, {"{\"v\":\"\\u0041\"}", "A"},
        {"{\"v\":\"\\u00e9\"}", "\xc3\xa9"},          {"{\"v\":\"a\\/b\"}", "a/b"},
        {"{\"v\":\"c:\\temp\\q\"}", "c:\temp\\q"},
    };
    for (const Case& c : cases) {
        rapidjson::Document doc;
        ASSERT_TRUE(JsonParse(doc, c.body)) << c.body;
        EXPECT_EQ(Text(JsonGetValueText(doc, "v")), c.value) << c.body;
    }
}

// The bodies are refused for being empty, unclosed, followed by text, single-quoted, having a
// leading zero and having a trailing comma. After a refusal no member "a" is visible, so a partial
// parse is not left behind.
TEST(JsonParse, RefusesWhatIsNotOneJsonValue) {
    const char* bad[] = {"", "{", "{\"a\":1} x", "{'a':1}", "{\"a\":01}", "[1,]"};
    for (const char* body : bad) {
        rapidjson::Document doc;
        EXPECT_FALSE(JsonParse(doc, body)) << body;
        EXPECT_FALSE(JsonHasMember(doc, "a")) << body;
    }
    rapidjson::Document doc;
    EXPECT_FALSE(JsonParse(doc, nullptr));
}

// At JSON_MAX_DEPTH levels a body parses, and one level more is refused for arrays and objects
// alike. A refused body leaves the document reusable.
TEST(JsonParse, NestingIsLimited) {
    // With depth 2, '[' builds "[[1]]" and '{' builds {"k":{"k":1}}. The key is the same at every
    // level.
    auto nested = [](int depth, char open, char close, const char* inner) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += (open == '{') ? "{\"k\":" : std::string(1, open);
        s += inner;
        for (int i = 0; i < depth; ++i) s += close;
        return s;
    };
    rapidjson::Document doc;
    EXPECT_TRUE(JsonParse(doc, nested(JSON_MAX_DEPTH, '[', ']', "1").c_str()));
    EXPECT_FALSE(JsonParse(doc, nested(JSON_MAX_DEPTH + 1, '[', ']', "1").c_str()));
    EXPECT_TRUE(JsonParse(doc, nested(JSON_MAX_DEPTH, '{', '}', "1").c_str()));
    EXPECT_FALSE(JsonParse(doc, nested(JSON_MAX_DEPTH + 1, '{', '}', "1").c_str()));
    // A hostile body far deeper than any stack could take.
    const std::string deep(200000, '[');
    EXPECT_FALSE(JsonParse(doc, deep.c_str()));
    // The document is usable again after a refused body.
    EXPECT_TRUE(JsonParse(doc, "{\"a\":1}"));
    EXPECT_TRUE(JsonHasMember(doc, "a"));
}

// A direct member of the root wins, as in the first row, which gives 2. Otherwise the search goes
// depth-first through objects in document order: the fifth row finds q's nested x (1) before p's
// own x. Arrays are not entered, names are case-sensitive and a root array finds nothing.
// JsonGetInt, JsonHasMember and JsonFindValue must agree on each row.
TEST(JsonMemberSearch, TopLevelFirstThenDepthFirstInDocumentOrder) {
    struct Case {
        const char* body;
        const char* name;
        int expected;  // -1: not found
    } cases[] = {
        {"{\"a\":{\"x\":1},\"x\":2}", "x", 2},
        {"{\"a\":{\"x\":1},\"b\":{\"x\":2}}", "x", 1},
        {"{\"a\":[{\"x\":1}]}", "x", -1},
        {"{\"a\":{\"b\":{\"x\":1}},\"c\":{\"x\":2}}", "x", 1},
        {"{\"p\":{\"q\":{\"x\":1},\"x\":2}}", "x", 1},
        {"{\"X\":1}", "x", -1},
        {"[{\"x\":1}]", "x", -1},
    };
    for (const Case& c : cases) {
        rapidjson::Document doc;
        ASSERT_TRUE(JsonParse(doc, c.body)) << c.body;
        int value = -1;
        const bool found = JsonGetInt(doc, c.name, value);
        EXPECT_EQ(found, c.expected >= 0) << c.body;
        if (found) {
            EXPECT_EQ(value, c.expected) << c.body;
        }
        EXPECT_EQ(JsonHasMember(doc, c.name), c.expected >= 0) << c.body;
        const rapidjson::Value* inPlace = JsonFindValue(doc, c.name);
        EXPECT_EQ(inPlace != nullptr, c.expected >= 0) << c.body;
        if (inPlace != nullptr) {
            EXPECT_EQ(inPlace->GetInt(), c.expected) << c.body;
        }
    }
}

TEST(JsonMemberSearch, FindValueHandsOutTheValueInPlace) {
    rapidjson::Document doc;
    ASSERT_TRUE(JsonParse(doc, "{\"a\":{\"data\":\"x\\u0000y\"}}"));
    const rapidjson::Value* found = JsonFindValue(doc, "data");
    ASSERT_NE(found, nullptr);
    ASSERT_TRUE(found->IsString());
    EXPECT_EQ(std::string(found->GetString(), found->GetStringLength()), "x\\u0000y");
    // A null name finds nothing instead of matching.
    EXPECT_EQ(JsonFindValue(doc, nullptr), nullptr);
}

// JsonFindMember copies the found object into value. Changing the document afterwards leaves the
// copy at "v", while JsonFindMemberIn hands out the changed original.
TEST(JsonMemberSearch, FindMemberCopiesIntoTheDocument) {
    rapidjson::Document doc;
    ASSERT_TRUE(JsonParse(doc, "{\"a\":{\"f\":{\"k\":\"v\"}}}"));
    rapidjson::Value value;
    ASSERT_TRUE(JsonFindMember(doc, "f", value));
    ASSERT_TRUE(value.IsObject());
    // The copy stays valid when the original is changed.
    doc["a"]["f"]["k"].SetString("changed", doc.GetAllocator());
    EXPECT_STREQ(value["k"].GetString(), "v");
    EXPECT_FALSE(JsonFindMember(doc, "none", value));

    const rapidjson::Value* inner = nullptr;
    EXPECT_TRUE(JsonFindMemberIn(doc["a"], "k", &inner));
    ASSERT_NE(inner, nullptr);
    EXPECT_STREQ(inner->GetString(), "changed");
    // The search starts at the given value's members, so "a" is not found inside doc["a"]. The out
    // pointer may be left out.
    EXPECT_FALSE(JsonFindMemberIn(doc["a"], "a"));
}

// Each array element is followed by '|' and empty strings are dropped, so ["a","","b"] gives
// "a|b|". A nested array adds its own closing '|', giving "1|2||3|". Objects are written
// compactly. The rows show doubles cut to five significant digits (12.345678 to 12.346). Integers
// beyond both the signed and unsigned 32-bit ranges give an empty text. JsonGetString returns the
// length of the same text.
TEST(JsonValueToString, EachTypeAsText) {
    struct Case {
        const char* json;
        std::string text;
    } cases[] = {
        {"{\"v\":[\"a\",\"\",\"b\"]}", "a|b|"},
        {"{\"v\":[[1,2],3]}", "1|2||3|"},
        {"{\"v\":{\"k\": [1, 2]}}", "{\"k\":[1,2]}"},
        {"{\"v\":-7}", "-7"},
        {"{\"v\":3000000000}", "3000000000"},
        {"{\"v\":4294967295}", "4294967295"},
        {"{\"v\":1.5}", "1.5"},
        {"{\"v\":12.345678}", "12.346"},
        {"{\"v\":4294967296}", ""},
        {"{\"v\":-2147483649}", ""},
        {"{\"v\":null}", "null"},
        {"{\"v\":true}", "true"},
        {"{\"v\":false}", "false"},
        {"{\"v\":\"a\\u0000b\"}", "a\\u0000b"},
    };
    for (const Case& c : cases) {
        rapidjson::Document doc;
        ASSERT_TRUE(JsonParse(doc, c.json)) << c.json;
        EXPECT_EQ(Text(JsonGetValueText(doc, "v")), c.text) << c.json;
        XStringA out;
        EXPECT_EQ(JsonGetString(doc, "v", out), static_cast<int>(c.text.size())) << c.json;
    }
}

// Only integers within int are accepted. 5.0 is a double, "5" a string, and 2147483648 too large.
// On refusal the output keeps 12345. The minimum is written as -2147483647 - 1 because the literal
// 2147483648 does not fit int.
TEST(JsonGetters, IntOnlyForNumbersThatFitSigned32Bits) {
    struct Case {
        const char* json;
        bool ok;
        int value;
    } cases[] = {
        {"{\"n\":5}", true, 5},
        {"{\"n\":-2147483648}", true, -2147483647 - 1},
        {"{\"n\":2147483647}", true, 2147483647},
        {"{\"n\":2147483648}", false, 0},
        {"{\"n\":5.0}", false, 0},
        {"{\"n\":\"5\"}", false, 0},
        {"{\"n\":true}", false, 0},
        {"{\"m\":5}", false, 0},
    };
    for (const Case& c : cases) {
        rapidjson::Document doc;
        ASSERT_TRUE(JsonParse(doc, c.json)) << c.json;
        int value = 12345;
        EXPECT_EQ(JsonGetInt(doc, XStringA("n"), value), c.ok) << c.json;
        EXPECT_EQ(value, c.ok ? c.value : 12345) << c.json;
    }
}

// The expected codes follow rapidjson's type order: null 0, false 1, true 2, object 3, array 4,
// string 5, number 6. A missing name gives -1, and a nested "y" is found as an array.
TEST(JsonGetters, TypesAndMemberNames) {
    rapidjson::Document doc;
    ASSERT_TRUE(JsonParse(doc,
                          "{\"b\":null,\"a\":{\"z\":1,\"y\":[2]},\"c\":\"s\",\"d\":false,"
                          "\"e\":true,\"f\":1.5,\"g\":[]}"));
    const struct {
        const char* name;
        int type;
    } types[] = {{"b", 0}, {"d", 1}, {"e", 2}, {"a", 3},    {"g", 4},
                 {"c", 5}, {"f", 6}, {"y", 4}, {"none", -1}};
    for (const auto& t : types) EXPECT_EQ(JsonGetType(doc, t.name), t.type) << t.name;

    // An empty name lists the root's member names in document order. The name of an object lists
    // that object's members. A string, a missing name or a root array gives an empty list.
    const XStringAList top = JsonGetStringList(doc, "");
    ASSERT_EQ(top.GetCount(), 7);
    EXPECT_EQ(Text(top.GetAt(0)), "b");
    EXPECT_EQ(Text(top.GetAt(1)), "a");
    const XStringAList inner = JsonGetStringList(doc, "a");
    ASSERT_EQ(inner.GetCount(), 2);
    EXPECT_EQ(Text(inner.GetAt(0)), "z");
    EXPECT_EQ(Text(inner.GetAt(1)), "y");
    EXPECT_EQ(JsonGetStringList(doc, "c").GetCount(), 0);
    EXPECT_EQ(JsonGetStringList(doc, "none").GetCount(), 0);

    rapidjson::Document array;
    ASSERT_TRUE(JsonParse(array, "[1,2]"));
    EXPECT_EQ(JsonGetStringList(array, "").GetCount(), 0);
    EXPECT_EQ(JsonGetType(array, "0"), -1);
}

// The value "ABCDEF" is 6 bytes. With room for 5, nothing is written and -1 comes back. With room
// for 6, exactly 6 bytes are copied with no terminator, so the "##" tail stays.
TEST(JsonGetters, DataNeverWritesPastTheGivenBuffer) {
    rapidjson::Document doc;
    ASSERT_TRUE(JsonParse(doc, "{\"data\":\"ABCDEF\"}"));

    char small[8];
    std::memset(small, '#', sizeof(small));
    char* p = small;
    EXPECT_EQ(JsonGetData(doc, &p, 5), -1);
    EXPECT_EQ(std::string(small, 8), "########");

    EXPECT_EQ(JsonGetData(doc, &p, 6), 6);
    EXPECT_EQ(std::string(small, 8), "ABCDEF##");

    // With capacity 0 and a null pointer, the function allocates a NUL-terminated copy that the
    // caller frees with delete[].
    char* allocated = nullptr;
    EXPECT_EQ(JsonGetData(doc, &allocated, 0), 6);
    ASSERT_NE(allocated, nullptr);
    EXPECT_STREQ(allocated, "ABCDEF");
    delete[] allocated;

    // An empty value returns 0 and allocates nothing.
    rapidjson::Document empty;
    ASSERT_TRUE(JsonParse(empty, "{\"data\":\"\"}"));
    char* untouched = nullptr;
    EXPECT_EQ(JsonGetData(empty, &untouched, 0), 0);
    EXPECT_EQ(untouched, nullptr);
}

using Members = std::vector<std::pair<std::string, std::string>>;

// The readers of a body: the one-pass reader (every top-level member; the member search for
// "a"), each on the text as it stands and in place on a copy it may use up, and the document.
enum class Reader { TopLevel, TopLevelInPlace, Search, SearchInPlace, Document };
// Every comparison in ExpectEveryReader walks the paths in this order.
const Reader kReaders[] = {Reader::TopLevel, Reader::TopLevelInPlace, Reader::Search, Reader::SearchInPlace,
                           Reader::Document};

// Gives SCOPED_TRACE a name, so a failure shows which path disagreed.
const char* ReaderName(Reader reader) {
    switch (reader) {
        case Reader::TopLevel:
            return "top-level members";
        case Reader::TopLevelInPlace:
            return "top-level members in place";
        case Reader::Search:
            return "member search";
        case Reader::SearchInPlace:
            return "member search in place";
        case Reader::Document:
            return "document";
    }
    return "";
}

// The top-level members as the reader sees them (only "a" for the member search, found
// anywhere); nothing when the body is refused.
std::optional<Members> Read(Reader reader, const std::string& body) {
    // The in-place readers may change the buffer they parse, so they get a copy and body stays
    // intact for the rest.
    std::string copy = body;
    Members members;
    bool isObject = false;
    switch (reader) {
        case Reader::TopLevel:
        case Reader::TopLevelInPlace: {
            const bool ok = reader == Reader::TopLevel
                                ? JsonReadTopLevelMembers(body.c_str(), isObject, members)
                                : JsonReadTopLevelMembersInPlace(copy.data(), isObject, members);
            if (!ok) return std::nullopt;
            return members;
        }
        case Reader::Search:
        case Reader::SearchInPlace: {
            const JsonWantedMember wanted[1] = {{"a", true, false}};
            JsonFoundMember found[1];
            const bool ok = reader == Reader::Search ? JsonReadMembers(body.c_str(), wanted, found, 1)
                                                     : JsonReadMembersInPlace(copy.data(), wanted, found, 1);
            if (!ok) return std::nullopt;
            // Only a found member is reported, so an absent "a" gives an empty list, not a
            // refusal.
            if (found[0].found) members.emplace_back("a", found[0].text);
            return members;
        }
        case Reader::Document: {
            rapidjson::Document doc;
            if (!JsonParse(doc, body.c_str())) return std::nullopt;
            // An accepted non-object root gives an empty list.
            if (!doc.IsObject()) return members;
            for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) {
                // Each value is turned into text with JsonValueToString, so the document path
                // compares as strings like the others.
                members.emplace_back(std::string(m->name.GetString(), m->name.GetStringLength()),
                                     Text(JsonValueToString(m->value)));
            }
            return members;
        }
    }
    // Reached only for a Reader value outside the enumeration.
    return std::nullopt;
}

// What the member search reader gives of the full list: the top-level "a" (the bodies below
// have no nested "a").
Members OnlyA(const Members& members) {
    Members out;
    for (const auto& m : members) {
        if (m.first == "a") {
            out.push_back(m);
            // Stops at the first "a", as the search would return one match.
            break;
        }
    }
    return out;
}

// Expect every reader to give `expected` (nothing: the body is refused).
void ExpectEveryReader(const std::string& body, const std::optional<Members>& expected) {
    for (const Reader reader : kReaders) {
        SCOPED_TRACE(ReaderName(reader));
        const std::optional<Members> got = Read(reader, body);
        EXPECT_EQ(got.has_value(), expected.has_value());
        // A mismatch in refusal was already reported above, so the lists are compared only when
        // both sides have one.
        if (!got || !expected) continue;
        const bool search = reader == Reader::Search || reader == Reader::SearchInPlace;
        EXPECT_EQ(*got, search ? OnlyA(*expected) : *expected);
    }
}

// A body is read straight by the parser when the escaping pass would change nothing, else
// through the pass: whichever way it goes, the values are those of the escaped text.
TEST(JsonReaders, EveryPathGivesTheSameMembers) {
    struct Case {
        const char* name;
        std::string body;
        Members members;
    };
    const Case cases[] = {
        {"escaped quote, then a raw control character in the same string",
         std::string("{\"a\":\"x\\\"y\x01z\",\"b\":\"w\"}"),
         {{"a", "x\"y\x01z"}, {"b", "w"}}},
        {"escaped quote closing a string, raw tab in the next one",
         "{\"a\":\"\\\"\",\"b\":\"\t\"}",
         {{"a", "\""}, {"b", "\t"}}},
        {"raw 0x1F, the last control character", std::string("{\"a\":\"x\x1fy\"}"), {{"a", "x\x1fy"}}},
        {"raw 0x20 is no control character", "{\"a\":\"x y\"}", {{"a", "x y"}}},
        {"escaped backslash before the closing quote, raw control character after it",
         std::string("{\"a\":\"c:\\\\\",\"b\":\"\x02\"}"),
         {{"a", "c:\\"}, {"b", "\x02"}}},
        {"escaped backslash before the closing quote, nothing to rewrite",
         "{\"a\":\"c:\\\\\",\"b\":\"v\"}",
         {{"a", "c:\\"}, {"b", "v"}}},
        {"escaped backslash, then an escaped quote",
         "{\"a\":\"\\\\\\\"\\n\",\"b\":1}",
         {{"a", "\\\"\n"}, {"b", "1"}}},
        {"escaped quotes only",
         "{\"a\":\"say \\\"hi\\\"\",\"b\":[1,\"\\\"\"]}",
         {{"a", "say \"hi\""}, {"b", "1|\"|"}}},
        {"unknown escape after an escaped quote", "{\"a\":\"\\\"\\q\"}", {{"a", "\"\\q"}}},
        {"zero escape kept as its six characters",
         "{\"a\":\"\\u0000\",\"b\":\"\\u0041\"}",
         {{"a", "\\u0000"}, {"b", "A"}}},
        {"raw control characters in a member name and between tokens",
         std::string("{\n\"k\x01\":\t\"\\\"\",\r\"a\":\"v\"}"),
         {{"k\x01", "\""}, {"a", "v"}}},
        {"escaped quote in an object value's text",
         std::string("{\"a\":{\"k\":\"\\\"\x1f\"}}"),
         {{"a", "{\"k\":\"\\\"\\u001F\"}"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectEveryReader(c.body, c.members);
    }
}

// A number beyond the range of a double is refused wherever it stands, as one with too large an
// exponent always was; numbers at the edges of the range read as before. The largest double
// reads as itself in each of its printed forms (its usual one, 1.7976931348623158e308, lies
// below the halfway point to the next power of two, 1.7976931348623158079e308), on the text as
// it stands and through the escaping pass (the raw control character in "b").
TEST(JsonReaders, NumbersBeyondTheDoubleRangeAreRefused) {
    // Every body is refused on every path. This includes overflow inside objects, inside arrays,
    // after a member that forces the escaping pass and at the root. It also includes the forms
    // just above the largest double.
    for (const char* body : {"{\"a\":3.8e308}", "{\"a\":-3.8e308}", "{\"a\":372036854e300}", "{\"a\":1e400}",
                             "{\"a\":{\"x\":3.8e308,\"b\":1}}", "{\"a\":[1,3.8e308]}",
                             "{\"o\":{\"a\":1,\"x\":{\"y\":1.8e308}},\"b\":\"after\"}", "[3.8e308]",
                             "{\"a\":1.7976931348623159e308}", "{\"a\":-1.7976931348623159e308}",
                             "{\"a\":1.797693134862315808e308}", "{\"a\":1e309}", "{\"a\":-1e309}",
                             "{\"a\":{\"x\":1.7976931348623159e308}}",
                             "{\"a\":1.7976931348623159e308,\"b\":\"\x01\"}",
                             "{\"b\":\"\x01\",\"a\":[-1.7976931348623159e308]}", "1.7976931348623159e308"}) {
        SCOPED_TRACE(body);
        ExpectEveryReader(body, std::nullopt);
    }
    const std::string max = "1.7976931348623157e308";  // the largest double as the object writer prints it
    const struct {
        std::string body;
        Members members;
    } edges[] = {
        {"{\"a\":1.5e308,\"b\":-1.7e308}", {{"a", "1.5e+308"}, {"b", "-1.7e+308"}}},
        {"{\"a\":5e-324,\"b\":1e-400}", {{"a", "4.9407e-324"}, {"b", "0"}}},
        {"{\"a\":{\"x\":1.5e308,\"y\":-1.7e308,\"z\":5e-324,\"w\":1e-400}}",
         {{"a", "{\"x\":1.5e308,\"y\":-1.7e308,\"z\":5e-324,\"w\":0.0}"}}},
        {"{\"a\":1.7976931348623158e308,\"b\":1.79769313486231580e308,\"c\":-1.7976931348623158e308}",
         {{"a", "1.7977e+308"}, {"b", "1.7977e+308"}, {"c", "-1.7977e+308"}}},
        {"{\"a\":{\"x\":1.7976931348623158e308,\"y\":-1.7976931348623158e308,\"z\":17976931348623158e292,"
         "\"w\":1.797693134862315807e308}}",
         {{"a", "{\"x\":" + max + ",\"y\":-" + max + ",\"z\":" + max + ",\"w\":" + max + "}"}}},
        {"{\"a\":{\"x\":1.7976931348623158e308,\"y\":[-1.7976931348623158e308]},\"b\":\"\x01\"}",
         {{"a", "{\"x\":" + max + ",\"y\":[-" + max + "]}"}, {"b", "\x01"}}},
        {"{\"b\":\"\x01\",\"a\":1.7976931348623158e308}", {{"b", "\x01"}, {"a", "1.7977e+308"}}},
    };
    for (const auto& c : edges) {
        SCOPED_TRACE(c.body);
        ExpectEveryReader(c.body, c.members);
    }
    // The document holds the largest double itself.
    const struct {
        const char* body;
        double value;
    } exact[] = {
        {"{\"a\":1.7976931348623158e308}", DBL_MAX},
        {"{\"a\":1.79769313486231580e308}", DBL_MAX},
        {"{\"a\":-1.7976931348623158e308}", -DBL_MAX},
        {"{\"b\":\"\x01\",\"a\":1.7976931348623158e308}", DBL_MAX},
        {"{\"a\":17976931348623158e292}", DBL_MAX},
    };
    for (const auto& c : exact) {
        SCOPED_TRACE(c.body);
        rapidjson::Document doc;
        ASSERT_TRUE(JsonParse(doc, c.body));
        const rapidjson::Value* a = JsonFindValue(doc, "a");
        ASSERT_TRUE(a != nullptr && a->IsDouble());
        EXPECT_EQ(a->GetDouble(), c.value);
    }
    // The same holds for a bare number at the root.
    rapidjson::Document root;
    ASSERT_TRUE(JsonParse(root, "1.7976931348623158e308"));
    EXPECT_EQ(root.GetDouble(), DBL_MAX);
}

// Integers at the ends of the 32-bit ranges keep their kind on every path, read straight or
// through the escaping pass: the text every reader gives, and whether the number is an int where
// the reader tells (the member search, from which the request model takes its id and mode, and
// the document's JsonGetInt, from which an inquiry takes its time-out).
TEST(JsonReaders, EveryPathReadsAnIntegerAsTheSameKind) {
    // The text is empty for -2147483649 and 4294967296, which lie outside both 32-bit ranges. Only
    // values within int have asInt. 2147483648 and 4294967295 are numbers but not ints.
    const struct {
        const char* number;
        const char* text;  // JsonValueToString: none beyond both 32-bit ranges
        std::optional<int> asInt;
    } cases[] = {
        {"2147483647", "2147483647", INT_MAX},      {"2147483648", "2147483648", std::nullopt},
        {"-2147483648", "-2147483648", INT_MIN},    {"-2147483649", "", std::nullopt},
        {"4294967295", "4294967295", std::nullopt}, {"4294967296", "", std::nullopt},
    };
    for (const auto& c : cases) {
        // The value "x" needs no rewriting and "\x01" forces the escaping pass, so each number is
        // read on both paths.
        for (const std::string b : {"x", "\x01"}) {
            const std::string inner = std::string("{\"n\":") + c.number + "}";
            const std::string body =
                std::string("{\"a\":") + c.number + ",\"o\":" + inner + ",\"b\":\"" + b + "\"}";
            SCOPED_TRACE(body);
            // The text for "o" is inner itself, because the object writer prints the same compact
            // form.
            ExpectEveryReader(body, Members{{"a", c.text}, {"o", inner}, {"b", b}});
            for (const bool inPlace : {false, true}) {
                SCOPED_TRACE(inPlace ? "member search in place" : "member search");
                std::string copy = body;
                const JsonWantedMember wanted[1] = {{"a"}};
                JsonFoundMember found[1];
                ASSERT_TRUE(inPlace ? JsonReadMembersInPlace(copy.data(), wanted, found, 1)
                                    : JsonReadMembers(body.c_str(), wanted, found, 1));
                ASSERT_TRUE(found[0].found);
                // The type stays number whether or not the value fits an int; isInt carries the
                // difference.
                EXPECT_EQ(found[0].type, rapidjson::kNumberType);
                EXPECT_EQ(found[0].isInt, c.asInt.has_value());
                if (c.asInt) {
                    EXPECT_EQ(found[0].intValue, *c.asInt);
                }
            }
            SCOPED_TRACE("document");
            rapidjson::Document doc;
            ASSERT_TRUE(JsonParse(doc, body.c_str()));
            // The document path must give the same kind: number as type, and JsonGetInt succeeding
            // only where asInt is set.
            EXPECT_EQ(JsonGetType(doc, "a"), rapidjson::kNumberType);
            int value = 0;
            EXPECT_EQ(JsonGetInt(doc, "a", value), c.asInt.has_value());
            if (c.asInt) {
                EXPECT_EQ(value, *c.asInt);
            }
        }
    }
}

}  // namespace
