// The body of a print request. Each input is read twice, as it is and as the seed of a
// generated body: the request model the service makes with its one-pass reader must equal
// the one a document-based reader (kept here only, as the reference) makes of the same body,
// whether it reads the body as it stands or in place, and every parameter is read in each of
// its forms.

#include <cstring>
#include <string>
#include <vector>

#include "JsonHelper.h"
#include "WebPrintData.h"

namespace {

// The reference: the whole body as a document, then the member search on it.
bool ParseWithDocument(CWebPrintData& request, const char* body) {
    rapidjson::Document doc;
    if (!JsonParse(doc, body)) return false;
    int mode = 0;
    const bool modeGiven = JsonGetInt(doc, "mode", mode);
    int id = 0;
    request.BeginRequest("Printer", modeGiven, mode, JsonGetInt(doc, "id", id) ? id : 0);
    if (const rapidjson::Value* data = JsonFindValue(doc, "data")) {
        std::string text;
        if (data->IsString()) {
            text.assign(data->GetString(), data->GetStringLength());
        } else {
            const XStringA t = JsonValueToString(*data);
            text.assign(t.GetString(), static_cast<size_t>(t.GetLength()));
        }
        request.AddDirectPrintData(std::move(text));
    } else if (const rapidjson::Value* functions = JsonFindValue(doc, "functions")) {
        rapidjson::Document sub;
        const rapidjson::Value* object = functions;
        if (!functions->IsObject()) {
            const XStringA text = JsonValueToString(*functions);
            object = JsonParse(sub, text.GetString()) ? &sub : nullptr;
        }
        if (object && object->IsObject()) {
            for (auto m = object->MemberBegin(); m != object->MemberEnd(); ++m) {
                XStringA name;
                name.AppendBytes(m->name.GetString(), static_cast<int>(m->name.GetStringLength()));
                const XStringA t = JsonValueToString(m->value);
                request.AddFunction(name, std::string(t.GetString(), static_cast<size_t>(t.GetLength())));
            }
        }
    }
    request.EndRequest();
    return true;
}

std::string Bytes(const XStringA& s) { return std::string(s.GetString(), static_cast<size_t>(s.GetLength())); }

void Same(bool equal) {
    if (!equal) __builtin_trap();
}

void SameRequest(const CWebPrintData& fast, const CWebPrintData& reference) {
    Same(fast.IsModeGiven() == reference.IsModeGiven());
    Same(fast.GetMode() == reference.GetMode());
    Same(fast.m_RequestID == reference.m_RequestID);
    Same(fast.m_nFuncCount == reference.m_nFuncCount);
    Same(fast.GetFunctionCount() == reference.GetFunctionCount());
    for (int i = 0; i < fast.GetFunctionCount(); ++i) {
        const CWebPrintFuncData* a = fast.GetFunction(i);
        const CWebPrintFuncData* b = reference.GetFunction(i);
        Same(Bytes(a->GetName()) == Bytes(b->GetName()));
        Same(a->GetParamCount() == b->GetParamCount());
        Same(a->HasRawData() == b->HasRawData());
        Same(a->GetRawDataSize() == b->GetRawDataSize());
        if (a->GetRawDataSize() > 0) Same(std::memcmp(a->GetRawData(), b->GetRawData(), a->GetRawDataSize()) == 0);
        Same(Bytes(a->GetParamsText()) == Bytes(b->GetParamsText()));
        for (int p = 0; p <= a->GetParamCount(); ++p) {
            bool flagA = false, flagB = false;
            int numberA = 0, numberB = 0;
            XStringA valueA, valueB;
            Same(a->GetParamBool(p, flagA) == b->GetParamBool(p, flagB) && flagA == flagB);
            Same(a->GetParamInt(p, numberA) == b->GetParamInt(p, numberB) && numberA == numberB);
            Same(a->GetParamString(p, valueA) == b->GetParamString(p, valueB) && Bytes(valueA) == Bytes(valueB));
        }
    }
}

// The one-pass reader, on the body as it stands and in place on a copy of it, against the
// document reader.
void Compare(const char* body) {
    CWebPrintData fast;
    CWebPrintData inPlace;
    CWebPrintData reference;
    const bool fastOk = fast.Parse("Printer", body);
    XStringA copy(body);
    const bool inPlaceOk = inPlace.ParseInPlace("Printer", copy);
    const bool referenceOk = ParseWithDocument(reference, body);
    Same(fastOk == referenceOk);
    Same(inPlaceOk == referenceOk);
    if (!fastOk) return;
    SameRequest(fast, reference);
    SameRequest(inPlace, reference);
}

// A JSON body drawn from the input: the member names the request model looks for, plainly and
// escaped, beside non-ASCII and escaped names of its own; objects and arrays nested up to beyond
// the depth limit; whitespace between the tokens; numbers in and just out of every range, those
// that read as infinity or as zero among them; and strings with the escapes and raw bytes the
// escaping pass rewrites.
class Generator {
public:
    Generator(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    std::string Body() {
        std::string out;
        Space(out);
        Value(out, 0, true);
        Space(out);
        return out;
    }

private:
    unsigned Next(unsigned range) {
        if (m_pos >= m_size || range == 0) return 0;
        return m_data[m_pos++] % range;
    }

    template <size_t N>
    const char* Pick(const char* const (&choices)[N]) {
        return choices[Next(N)];
    }

    void Space(std::string& out) {
        static const char* const kSpaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
        out += Pick(kSpaces);
    }

    void Text(std::string& out) {
        static const char* const kPieces[] = {
            "a", "|", "||", "Hello", "0", "1", "-7", "\\u0000", "\\u00e9", "\\ud83d\\ude00", "\\\"", "\\\\",
            "\\n", "\\q", "\\u12", "\x01", "\n", "\xc3\xa9", "\xe2\x82\xac", "\xff", "{\\\"f\\\":\\\"x|1\\\"}",
            "\\/", " ", "1B40", "\x1f", "\\u001f", "\\\\\\\"", "\t",
        };
        out += '"';
        const unsigned n = Next(5);
        for (unsigned i = 0; i < n; ++i) out += Pick(kPieces);
        out += '"';
    }

    void Name(std::string& out) {
        static const char* const kNames[] = {
            "mode", "id", "data", "functions", "printText", "f", "x", "cut",
            // The same names escaped: the readers compare the decoded name.
            "mo\\u0064e", "\\u0069d", "dat\\u0061", "func\\u0074ions",
            // Non-ASCII, escaped and rewritten names of no meaning to the request model.
            "caf\xc3\xa9", "caf\\u00e9", "\xe2\x82\xac", "k\\\"q", "c:\\\\", "a\x01", "", "\\q",
        };
        out += '"';
        out += Pick(kNames);
        out += '"';
    }

    void Value(std::string& out, int depth, bool root) {
        static const char* const kScalars[] = {
            "null", "true", "false", "0", "2", "-3", "1.5", "3000000000", "4294967296", "-2147483649",
            "12.345678", "1e3", "-0", "2147483647", "-2147483648", "9223372036854775807",
            "18446744073709551616", "-0.0", "1E+2", "2147483648", "4294967295",
            // At the ends of the double range, and beyond them: the first six are beyond it, the
            // next three refused by their exponent, the last ones read as they are (1e-400 as 0,
            // the forms of the largest double as it).
            "3.8e308", "-3.8e308", "372036854e300", "1.8e308", "1.7976931348623159e308",
            "1.797693134862315808e308", "1e400", "1e309", "-1e309", "1.5e308", "-1.7e308",
            "1.7976931348623157e308", "1.7976931348623158e308", "-1.7976931348623158e308",
            "17976931348623158e292", "5e-324", "2.2250738585072014e-308", "1e-400",
        };
        const unsigned kind = root ? 0 : Next(depth > 5 ? 3 : 6);
        switch (kind) {
            case 0: {
                out += '{';
                const unsigned n = Next(5);
                for (unsigned i = 0; i < n; ++i) {
                    if (i > 0) out += ',';
                    Space(out);
                    Name(out);
                    Space(out);
                    out += ':';
                    Space(out);
                    Value(out, depth + 1, false);
                    Space(out);
                }
                out += '}';
                return;
            }
            case 1:
                Text(out);
                return;
            case 2:
                if (Next(3) == 0) return Deep(out);
                out += Pick(kScalars);
                return;
            case 3: {
                out += '[';
                const unsigned n = Next(4);
                for (unsigned i = 0; i < n; ++i) {
                    if (i > 0) out += ',';
                    Space(out);
                    Value(out, depth + 1, false);
                }
                out += ']';
                return;
            }
            case 4:
                out += Pick(kScalars);
                return;
            default: {
                // "functions" and "data" given as the JSON text of an object.
                std::string inner;
                Value(inner, depth + 1, true);
                out += '"';
                for (char c : inner) {
                    if (c == '"' || c == '\\') out += '\\';
                    out += c;
                }
                out += '"';
                return;
            }
        }
    }

    // A chain of objects and arrays around one value, from a few levels to past the depth limit.
    void Deep(std::string& out) {
        const unsigned levels = Next(8) * 10 + Next(10);
        std::string close;
        for (unsigned i = 0; i < levels; ++i) {
            if (Next(2) == 0) {
                out += "{\"f\":";
                close += '}';
            } else {
                out += '[';
                close += ']';
            }
        }
        Value(out, 6, false);
        out.append(close.rbegin(), close.rend());
    }

    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Compare(text.c_str());
    Generator generator(data, size);
    Compare(generator.Body().c_str());
    return 0;
}
