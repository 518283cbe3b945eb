// The print-request model: parsing of request bodies, the function parameters and their getters,
// raw print data and ResponseIDs.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "WebPrintData.h"

namespace {

std::vector<std::string> Params(const CWebPrintFuncData& f) {
    std::vector<std::string> out;
    for (int i = 0; i < f.GetParamCount(); ++i) {
        XStringA p;
        EXPECT_TRUE(f.GetParamString(i, p));
        out.emplace_back(p.c_str(), static_cast<size_t>(p.GetLength()));
    }
    return out;
}

struct ParsedFunction {
    std::string name;
    std::vector<std::string> params;
};

std::vector<ParsedFunction> Functions(const CWebPrintData& d) {
    std::vector<ParsedFunction> out;
    for (int i = 0; i < d.GetFunctionCount(); ++i) {
        const CWebPrintFuncData* f = d.GetFunction(i);
        out.push_back({f->GetName().c_str(), Params(*f)});
    }
    return out;
}

// Locale variables drive the ANSI code page; each test that needs one sets it and puts it back.
class ScopedLocale {
public:
    explicit ScopedLocale(const char* lcAll) {
        if (const char* old = std::getenv("LC_ALL")) {
            m_old = old;
            m_hadOld = true;
        }
        setenv("LC_ALL", lcAll, 1);
    }
    ~ScopedLocale() {
        if (m_hadOld) {
            setenv("LC_ALL", m_old.c_str(), 1);
        } else {
            unsetenv("LC_ALL");
        }
    }

private:
    std::string m_old;
    bool m_hadOld = false;
};

// The body read as it stands, or in place on a copy that the reading may use up: both give
// the same request.
bool ParseBody(CWebPrintData& d, const char* body, bool inPlace) {
    if (!inPlace) return d.Parse("pos1", body);
    XStringA copy(body);
    return d.ParseInPlace("pos1", copy);
}

}  // namespace

TEST(WebPrintData, BodiesGiveRequestIdModeAndFunctionsInOrder) {
    ScopedLocale locale("en_US.UTF-8");
    struct Case {
        const char* body;
        int requestID;
        bool modeGiven;
        int mode;
        std::vector<ParsedFunction> functions;
    };
    const std::vector<ParsedFunction> helloAndOne = {{"printText", {"Hello", "0", "0"}}, {"cutPaper", {"1"}}};
    const Case cases[] = {
        {R"({"id":7,"functions":{"printText":"Hello|0|0","cutPaper":"1"}})", 7, false, 0, helloAndOne},
        // "functions" as a string that holds the object's JSON text.
        {R"({"id":7,"functions":"{\"printText\":\"Hello|0|0\",\"cutPaper\":\"1\"}"})", 7, false, 0,
         helloAndOne},
        // Non-string values become text: numbers in decimal, arrays joined with "|".
        {R"({"id":7,"functions":{"printText":["Hello",0,0],"cutPaper":1}})", 7, false, 0, helloAndOne},
        {R"({"functions":{"a":""}})", 0, false, 0, {}},
        {R"({"id":"7","functions":{}})", 0, false, 0, {}},
        {R"({"id":7.5})", 0, false, 0, {}},
        {R"({"id":-3,"mode":0})", -3, true, 0, {}},
        // The ends of the int range are ints; one beyond them is no id and no mode.
        {R"({"id":2147483647,"mode":-2147483648})", INT_MAX, true, INT_MIN, {}},
        {R"({"id":2147483648,"mode":4294967295})", 0, false, 0, {}},
        {R"({"id":-2147483649,"mode":4294967296})", 0, false, 0, {}},
        {R"({"id":1,"mode":1,"functions":{"cutPaper":"|"}})", 1, true, 1, {{"cutPaper", {}}}},
        {R"({"mode":"1"})", 0, false, 0, {}},
        {R"([1,2,3])", 0, false, 0, {}},
        {R"({"functions":"not json"})", 0, false, 0, {}},
        // Field splitting: empty fields are dropped; only separators leave one empty parameter.
        {R"({"functions":{"f1":"a||b","f2":"a|","f3":"||","f4":"|x"}})",
         0,
         false,
         0,
         {{"f1", {"a", "b"}}, {"f2", {"a"}}, {"f3", {""}}, {"f4", {"x"}}}},
        // The member search: the top level first, then depth-first in document order through
        // objects, never into arrays; the first member found decides, whatever its type.
        {R"({"x":{"mode":1,"id":4},"functions":{"f":"a"}})", 4, true, 1, {{"f", {"a"}}}},
        {R"({"x":{"id":4},"id":5})", 5, false, 0, {}},
        {R"({"id":"7","x":{"id":3}})", 0, false, 0, {}},
        {R"({"x":[{"id":4}],"y":[{"functions":{"f":"a"}}]})", 0, false, 0, {}},
        {R"({"a":{"b":{"id":1}},"c":{"id":2}})", 1, false, 0, {}},
        {R"({"a":{"functions":{"f":"nested"}},"functions":{"g":"top"}})", 0, false, 0, {{"g", {"top"}}}},
        {R"({"a":{"functions":{"f":"nested"}}})", 0, false, 0, {{"f", {"nested"}}}},
        // An object value is its compact JSON; "functions" that is no object is read as the JSON
        // text it holds, and an array's text is none.
        {R"({"functions":{"f":{"k":[1, "a\n"]},"g":[[1,2],{"m":null}]}})",
         0,
         false,
         0,
         {{"f", {R"({"k":[1,"a\n"]})"}}, {"g", {"1", "2", R"({"m":null})"}}}},
        {R"({"functions":["a","b"]})", 0, false, 0, {}},
        {R"({"functions":"{\"f\":\"x\\u0000\",\"g\":{\"h\":\"y\"}}"})", 0, false, 0,
         {{"f", {"x\\u0000"}}, {"g", {R"({"h":"y"})"}}}},
        // Inner text that does not parse makes no function, a number beyond the double range too;
        // numbers at the range's edges keep their text.
        {R"({"id":2,"functions":"{\"o\":{\"a\":3.8e308,\"b\":\"after\"}}"})", 2, false, 0, {}},
        {R"({"functions":{"f":{"a":1.5e308,"b":-1.7e308,"c":5e-324,"d":1e-400}}})",
         0,
         false,
         0,
         {{"f", {R"({"a":1.5e308,"b":-1.7e308,"c":5e-324,"d":0.0})"}}}},
        // A zero escape neither cuts a value nor drops its function: it stays six characters.
        {R"({"functions":{"printText":"a\u0000b|\u0000","cut":"\u0000"}})",
         0,
         false,
         0,
         {{"printText", {"a\\u0000b", "\\u0000"}}, {"cut", {"\\u0000"}}}},
        // Every function keeps its own value: a repeated name, and a name that is also a member
        // elsewhere in the body.
        {R"({"id":9,"functions":{"printText":"one|0","printText":"two|1","id":"own"}})",
         9,
         false,
         0,
         {{"printText", {"one", "0"}}, {"printText", {"two", "1"}}, {"id", {"own"}}}},
    };
    for (const bool inPlace : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        SCOPED_TRACE(inPlace ? "in place" : "as it stands");
        CWebPrintData d;
        ASSERT_TRUE(ParseBody(d, c.body, inPlace));
        EXPECT_EQ(d.m_RequestID, c.requestID);
        EXPECT_EQ(d.IsModeGiven(), c.modeGiven);
        EXPECT_EQ(d.GetMode(), c.mode);
        EXPECT_EQ(d.m_nFuncCount, static_cast<int>(c.functions.size()));
        const auto got = Functions(d);
        ASSERT_EQ(got.size(), c.functions.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.functions[i].name);
            EXPECT_EQ(got[i].params, c.functions[i].params);
        }
        EXPECT_STREQ(d.GetLogicalName().c_str(), "pos1");
        EXPECT_TRUE(d.m_strResult.IsEmpty());
        EXPECT_TRUE(d.m_ReadStatus.IsEmpty());
    }
}

TEST(WebPrintData, BodyThatIsNoJsonIsRefused) {
    for (const bool inPlace : {false, true})
    for (const char* body : {"", "not json", "{", R"({"id":7,})", R"({"id":7} trailing)",
                             // A number that reads as infinity makes the body no JSON, wherever it is.
                             R"({"mode":1,"data":{"a":3.8e308,"b":1}})",
                             R"({"functions":{"o":{"a":3.8e308,"b":"after"}}})", R"({"id":372036854e300})",
                             R"({"functions":{"f":"x"},"n":[-3.8e308]})",
                             R"({"mode":1,"data":{"a":1.7976931348623159e308,"b":1}})", R"({"id":-1e309})"}) {
        SCOPED_TRACE(body);
        SCOPED_TRACE(inPlace ? "in place" : "as it stands");
        CWebPrintData d;
        EXPECT_FALSE(ParseBody(d, body, inPlace));
        EXPECT_EQ(d.GetFunctionCount(), 0);
    }
}

TEST(WebPrintData, DataMemberBecomesOneDirectPrintDataWithExactBytes) {
    ScopedLocale locale("en_US.UTF-8");
    struct Case {
        const char* body;
        std::string bytes;
    };
    const Case cases[] = {
        {R"({"mode":2,"data":"1B40"})", std::string("\x1b\x40", 2)},
        {R"({"mode":2,"data":"1b 00 40"})", std::string("\x1b\x00\x40", 3)},
        // Outside mode 2 the text goes out in the ANSI code page (1252 for this locale): "|" is
        // data, and the length is that of the converted bytes.
        {R"({"mode":1,"data":"a|b||c"})", "a|b||c"},
        // A zero escape is no zero byte: it goes out as its six characters.
        {R"({"data":"a\u0000b|c"})", "a\\u0000b|c"},
        {"{\"data\":\"caf\xc3\xa9\"}", "caf\xe9"},
        {"{\"mode\":1,\"data\":\"\xc3\xa9|\\u0000\xe2\x82\xac\"}", "\xe9|\\u0000\x80"},
        {R"({"mode":2,"data":"1B4"})", ""},
        // "data" wins over "functions", wherever the member search finds it.
        {R"({"data":"x","functions":{"printText":"Hello"}})", "x"},
        {R"({"functions":{"printText":"Hello","f":{"data":"x"}}})", "x"},
        {R"({"functions":{"printText":"Hello"},"a":{"data":"x"},"data":"top"})", "top"},
        {R"({"data":["1B",40,{"k":1}]})", R"(1B|40|{"k":1}|)"},
        // The largest double in its usual printed form is a number like any other.
        {R"({"id":1,"mode":1,"data":{"a":1.7976931348623158e308,"b":1}})",
         R"({"a":1.7976931348623157e308,"b":1})"},
    };
    for (const bool inPlace : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        SCOPED_TRACE(inPlace ? "in place" : "as it stands");
        CWebPrintData d;
        ASSERT_TRUE(ParseBody(d, c.body, inPlace));
        ASSERT_EQ(d.GetFunctionCount(), 1);
        const CWebPrintFuncData* f = d.GetFunction(0);
        EXPECT_STREQ(f->GetName().c_str(), "DirectPrintData");
        ASSERT_TRUE(f->HasRawData());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(f->GetRawData()), f->GetRawDataSize()), c.bytes);
        ASSERT_EQ(f->GetParamCount(), 2);
        XStringA text;
        ASSERT_TRUE(f->GetParamString(0, text));
        EXPECT_EQ(std::string(text.c_str(), static_cast<size_t>(text.GetLength())), c.bytes);
        int length = -2;
        ASSERT_TRUE(f->GetParamInt(1, length));
        EXPECT_EQ(length, static_cast<int>(c.bytes.size()));
    }
}

TEST(WebPrintData, EmptyDataMakesNoFunction) {
    CWebPrintData d;
    ASSERT_TRUE(d.Parse("pos1", R"({"id":3,"data":"","functions":{"printText":"Hello"}})"));
    EXPECT_EQ(d.GetFunctionCount(), 0);
    EXPECT_EQ(d.m_RequestID, 3);
}

TEST(WebPrintData, ParametersAreConvertedToTheAnsiCodePage) {
    {
        ScopedLocale locale("de_DE.UTF-8");  // 1252
        CWebPrintFuncData f;
        f.Parse("printText", "caf\xc3\xa9|\xe2\x82\xac");
        EXPECT_EQ(Params(f), (std::vector<std::string>{"caf\xe9", "\x80"}));
    }
    {
        // In code page 932 the katakana "po" is 0x83 0x7C: its second byte is "|", and it must
        // stay one character of the first parameter.
        ScopedLocale locale("ja_JP.UTF-8");
        CWebPrintFuncData f;
        f.Parse("printText", "\xe3\x83\x9d|x");
        EXPECT_EQ(Params(f), (std::vector<std::string>{"\x83\x7c", "x"}));
    }
}

TEST(WebPrintData, AsciiParametersKeepTheirBytesInEveryCodePage) {
    // Backslash and tilde are where some double-byte code pages of other systems differ.
    for (const char* name : {"de_DE.UTF-8", "ja_JP.UTF-8", "zh_CN.UTF-8", "zh_TW.UTF-8", "ko_KR.UTF-8",
                             "th_TH.UTF-8", "vi_VN.UTF-8", "ru_RU.UTF-8"}) {
        SCOPED_TRACE(name);
        ScopedLocale locale(name);
        CWebPrintFuncData f;
        f.Parse("printText", "C:\\dir~1\\a.txt|{\"x\": [1, 2]}|\x01\x7f");
        EXPECT_EQ(Params(f), (std::vector<std::string>{"C:\\dir~1\\a.txt", "{\"x\": [1, 2]}", "\x01\x7f"}));
    }
}

TEST(WebPrintFuncData, GettersReadParametersByPosition) {
    ScopedLocale locale("en_US.UTF-8");
    CWebPrintFuncData f;
    f.Parse("fn", "12|12a|-5|0|True|yes|FALSE|99999999999|-|7");
    struct IntCase {
        int index;
        bool ok;
        int value;
    };
    const IntCase ints[] = {{0, true, 12}, {1, false, 0}, {2, true, -5},  {3, true, 0},  {4, false, 0},
                            {7, false, 0}, {9, true, 7},  {10, false, 0}, {-1, false, 0}};
    for (const IntCase& c : ints) {
        SCOPED_TRACE(c.index);
        int v = 12345;
        EXPECT_EQ(f.GetParamInt(c.index, v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
    struct BoolCase {
        int index;
        bool ok;
        bool value;
    };
    const BoolCase bools[] = {{3, true, false}, {4, true, true},   {5, false, false},
                              {6, true, false}, {0, false, false}, {10, false, false}};
    for (const BoolCase& c : bools) {
        SCOPED_TRACE(c.index);
        bool v = !c.value;
        EXPECT_EQ(f.GetParamBool(c.index, v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
    XStringA s;
    EXPECT_FALSE(f.GetParamString(10, s));
    EXPECT_STREQ(f.GetParamsText().c_str(), "12|12a|-5|0|True|yes|FALSE|99999999999|-|7|");
}

TEST(WebPrintFuncData, ManyParametersAreEachFoundByPosition) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += std::to_string(i) + (i % 7 == 0 ? "||" : "|");
    CWebPrintFuncData f;
    f.Parse("fn", text.c_str());
    ASSERT_EQ(f.GetParamCount(), 1000);
    for (int i = 999; i >= 0; --i) {
        int v = -2;
        ASSERT_TRUE(f.GetParamInt(i, v)) << i;
        EXPECT_EQ(v, i);
    }
    std::string joined;
    for (int i = 0; i < 1000; ++i) joined += std::to_string(i) + "|";
    EXPECT_EQ(std::string(f.GetParamsText().c_str()), joined);
}

TEST(WebPrintFuncData, EmptyParameterReadsAsMinusOne) {
    CWebPrintFuncData f;
    f.Parse("fn", "|||");
    ASSERT_EQ(f.GetParamCount(), 1);
    int v = 0;
    EXPECT_TRUE(f.GetParamInt(0, v));
    EXPECT_EQ(v, -1);
    bool b = false;
    EXPECT_FALSE(f.GetParamBool(0, b));
}

TEST(WebPrintData, ResponseIdsAreEightLettersAndDoNotRepeat) {
    std::set<std::string> seen;
    std::set<char> letters;
    for (int i = 0; i < 2000; ++i) {
        CWebPrintData d;
        ASSERT_TRUE(d.Parse("pos1", "{}"));
        const std::string id = d.m_ResponseID.c_str();
        ASSERT_EQ(id.size(), 8u) << id;
        for (char c : id) {
            ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) << id;
            letters.insert(c);
        }
        seen.insert(id);
    }
    // Requests parsed in the same millisecond must still differ.
    EXPECT_EQ(seen.size(), 2000u);
    // Both cases, every letter: 16,000 draws miss one of the 52 with a chance far below 1e-100.
    EXPECT_EQ(letters.size(), 52u);
}

TEST(WebPrintData, ReleaseFunctionsKeepsWhatTheResultNeeds) {
    CWebPrintData d;
    ASSERT_TRUE(d.Parse("pos1", R"({"id":4,"functions":{"printText":"Hello"}})"));
    const XStringA id = d.m_ResponseID;
    d.ReleaseFunctions();
    EXPECT_EQ(d.GetFunctionCount(), 0);
    EXPECT_EQ(d.GetFunction(0), nullptr);
    EXPECT_EQ(d.m_RequestID, 4);
    EXPECT_EQ(d.m_ResponseID, id);
    EXPECT_STREQ(d.GetLogicalName().c_str(), "pos1");
}
