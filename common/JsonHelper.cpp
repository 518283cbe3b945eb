#include "JsonHelper.h"

#include <cstring>

#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <climits>

namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "\u" followed by four hex digits starts at text[i].
bool IsUnicodeEscape(const char* text, size_t i, size_t length) {
    if (i + 5 >= length || text[i + 1] != 'u') return false;
    for (size_t k = 2; k <= 5; ++k) {
        if (!IsHexDigit(text[i + k])) return false;
    }
    return true;
}

// The valid escape "\u0000" starts at text[i].
bool IsZeroEscape(const char* text, size_t i) { return std::memcmp(text + i + 2, "0000", 4) == 0; }

// The escaped text is built straight into the result, which grows geometrically: a body made
// of control characters costs time in proportion to its size.
// Bytes taken over unchanged are gathered into runs and appended a run at a time.
struct EscapeOut {
    XStringA& text;
    const char* run = nullptr;
    size_t runLength = 0;

    void Keep(const char* byte) {
        if (run != nullptr && byte == run + runLength) {
            ++runLength;
            return;
        }
        Flush();
        run = byte;
        runLength = 1;
    }
    void Flush() {
        if (runLength > 0) text.AppendBytes(run, static_cast<int>(runLength));
        run = nullptr;
        runLength = 0;
    }
    void Append(const char* literal) {
        Flush();
        text += literal;
    }
    void Append(const char* bytes, unsigned count) {
        Flush();
        text.AppendBytes(bytes, static_cast<int>(count));
    }
};

void AppendControlEscape(EscapeOut& out, unsigned char c) {
    switch (c) {
        case '\n':
            out.Append("\\n");
            return;
        case '\r':
            out.Append("\\r");
            return;
        case '\t':
            out.Append("\\t");
            return;
        case '\f':
            out.Append("\\f");
            return;
        case '\b':
            out.Append("\\b");
            return;
        default:
            break;
    }
    static const char kHex[] = "0123456789abcdef";
    const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]};
    out.Append(escape, sizeof(escape));
}

// Forwards the parser's events to the document, refusing nesting deeper than the limit so a
// hostile body cannot make the document (or anything that walks it later) recurse without end.
struct DepthLimitedHandler {
    rapidjson::Document& doc;
    int depth = 0;

    bool Null() { return doc.Null(); }
    bool Bool(bool b) { return doc.Bool(b); }
    bool Int(int i) { return doc.Int(i); }
    bool Uint(unsigned u) { return doc.Uint(u); }
    bool Int64(int64_t i) { return doc.Int64(i); }
    bool Uint64(uint64_t u) { return doc.Uint64(u); }
    bool Double(double d) { return doc.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return doc.RawNumber(s, n, copy); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return doc.String(s, n, copy); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return doc.Key(s, n, copy); }
    bool StartObject() { return ++depth <= JSON_MAX_DEPTH && doc.StartObject(); }
    bool EndObject(rapidjson::SizeType n) {
        --depth;
        return doc.EndObject(n);
    }
    bool StartArray() { return ++depth <= JSON_MAX_DEPTH && doc.StartArray(); }
    bool EndArray(rapidjson::SizeType n) {
        --depth;
        return doc.EndArray(n);
    }
};

bool NameEquals(const rapidjson::Value& name, const char* text, size_t length) {
    return name.IsString() && name.GetStringLength() == length &&
           std::memcmp(name.GetString(), text, length) == 0;
}

const rapidjson::Value* FindIn(const rapidjson::Value& object, const char* name, size_t length) {
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
        if (NameEquals(it->name, name, length)) return &it->value;
        if (it->value.IsObject()) {
            const rapidjson::Value* found = FindIn(it->value, name, length);
            if (found != nullptr) return found;
        }
    }
    return nullptr;
}

}  // namespace

XStringA JsonEscapeControlChars(const char* text) {
    XStringA result;
    if (text == nullptr) return result;
    const size_t length = std::strlen(text);
    if (length > static_cast<size_t>(INT_MAX / 2)) return result;
    result.Grow(static_cast<int>(length));
    EscapeOut out{result};
    size_t quotes = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '"') ++quotes;
        const bool inside = (quotes % 2 == 1) && i >= 1;
        if (!inside) {
            out.Keep(&text[i]);
            continue;
        }
        const unsigned char uc = static_cast<unsigned char>(c);
        if (uc < 0x20) {
            AppendControlEscape(out, uc);
            continue;
        }
        if (c != '\\') {
            out.Keep(&text[i]);
            continue;
        }
        const char next = (i + 1 < length) ? text[i + 1] : '\0';
        switch (next) {
            case '"':
                // The escaped quote does not end the literal, so it is not counted.
                out.Append("\\\"");
                ++i;
                break;
            case '\\':
                out.Append("\\\\");
                ++i;
                break;
            case 'n':
            case 'r':
            case 't':
            case 'f':
            case 'b':
            case '/':
                out.Append("\\");
                break;
            case 'u':
                // \u0000 would put a zero byte into a text, which every later step reads as its
                // end: it is kept as its six characters instead.
                out.Append(IsUnicodeEscape(text, i, length) && !IsZeroEscape(text, i) ? "\\" : "\\\\");
                break;
            default:
                // An escape JSON does not know: keep the backslash as a character.
                out.Append("\\\\");
                break;
        }
    }
    out.Flush();
    return result;
}

bool JsonParse(rapidjson::Document& doc, const char* text) {
    doc.SetNull();
    if (text == nullptr || *text == '\0') return false;
    const XStringA escaped = JsonEscapeControlChars(text);
    if (escaped.GetLength() == 0) return false;

    bool ok = false;
    auto generator = [&](rapidjson::Document&) {
        rapidjson::Reader reader;
        rapidjson::StringStream stream(escaped.GetString());
        DepthLimitedHandler handler{doc};
        ok = !reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler).IsError();
        return ok;
    };
    doc.Populate(generator);
    if (!ok) doc.SetNull();
    return ok;
}

// Top level first; below it depth-first in document order, arrays never entered.
const rapidjson::Value* JsonFindValue(const rapidjson::Value& doc, const char* name) {
    if (name == nullptr || !doc.IsObject()) return nullptr;
    const size_t length = std::strlen(name);
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
        if (NameEquals(it->name, name, length)) return &it->value;
    }
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
        if (it->value.IsObject()) {
            const rapidjson::Value* found = FindIn(it->value, name, length);
            if (found != nullptr) return found;
        }
    }
    return nullptr;
}

bool JsonHasMember(const rapidjson::Document& doc, const char* name) {
    return JsonFindValue(doc, name) != nullptr;
}

bool JsonHasMember(const rapidjson::Document& doc, const XStringA& name) {
    return JsonHasMember(doc, name.GetString());
}

bool JsonFindMember(rapidjson::Document& doc, const char* name, rapidjson::Value& value) {
    const rapidjson::Value* found = JsonFindValue(doc, name);
    if (found == nullptr) return false;
    value.CopyFrom(*found, doc.GetAllocator());
    return true;
}

bool JsonFindMember(rapidjson::Document& doc, const XStringA& name, rapidjson::Value& value) {
    return JsonFindMember(doc, name.GetString(), value);
}

bool JsonFindMemberIn(const rapidjson::Value& object, const char* name, const rapidjson::Value** found) {
    if (name == nullptr || !object.IsObject()) return false;
    const rapidjson::Value* hit = FindIn(object, name, std::strlen(name));
    if (hit == nullptr) return false;
    if (found != nullptr) *found = hit;
    return true;
}

XStringAList JsonGetStringList(const rapidjson::Document& doc, const char* name) {
    XStringAList names;
    const rapidjson::Value* object = (name == nullptr || *name == '\0') ? &doc : JsonFindValue(doc, name);
    if (object == nullptr || !object->IsObject()) return names;
    for (auto it = object->MemberBegin(); it != object->MemberEnd(); ++it) {
        XStringA member;
        member.AppendBytes(it->name.GetString(), static_cast<int>(it->name.GetStringLength()));
        names.Add(member);
    }
    return names;
}

XStringAList JsonGetStringList(const rapidjson::Document& doc, const XStringA& name) {
    return JsonGetStringList(doc, name.GetString());
}

bool JsonGetInt(const rapidjson::Document& doc, const char* name, int& value) {
    const rapidjson::Value* found = JsonFindValue(doc, name);
    if (found == nullptr || !found->IsInt()) return false;
    value = found->GetInt();
    return true;
}

bool JsonGetInt(const rapidjson::Document& doc, const XStringA& name, int& value) {
    return JsonGetInt(doc, name.GetString(), value);
}

XStringA JsonGetValueText(const rapidjson::Document& doc, const char* name) {
    const rapidjson::Value* found = JsonFindValue(doc, name);
    if (found == nullptr) return XStringA();
    return JsonValueToString(*found);
}

XStringA JsonGetValueText(const rapidjson::Document& doc, const XStringA& name) {
    return JsonGetValueText(doc, name.GetString());
}

int JsonGetString(const rapidjson::Document& doc, const char* name, XStringA& value) {
    value = JsonGetValueText(doc, name);
    return value.GetLength();
}

int JsonGetString(const rapidjson::Document& doc, const XStringA& name, XStringA& value) {
    return JsonGetString(doc, name.GetString(), value);
}

int JsonGetData(const rapidjson::Document& doc, char** buffer, size_t bufferSize) {
    if (buffer == nullptr) return 0;
    const XStringA text = JsonGetValueText(doc, "data");
    const int length = text.GetLength();
    if (length == 0) return 0;
    if (*buffer == nullptr) {
        *buffer = new char[static_cast<size_t>(length) + 1]();
    } else if (static_cast<size_t>(length) > bufferSize) {
        return -1;
    }
    std::memcpy(*buffer, text.GetString(), static_cast<size_t>(length));
    return length;
}

int JsonGetType(const rapidjson::Document& doc, const char* name) {
    const rapidjson::Value* found = JsonFindValue(doc, name);
    if (found == nullptr) return -1;
    return static_cast<int>(found->GetType());
}

int JsonGetType(const rapidjson::Document& doc, const XStringA& name) {
    return JsonGetType(doc, name.GetString());
}

namespace {

// Appends the text of a value; arrays append each element's text followed by "|" in one
// buffer, so a long array costs time in proportion to its size.
void AppendValueText(const rapidjson::Value& value, XStringA& text) {
    switch (value.GetType()) {
        case rapidjson::kNullType:
            text += "null";
            break;
        case rapidjson::kFalseType:
            text += "false";
            break;
        case rapidjson::kTrueType:
            text += "true";
            break;
        case rapidjson::kObjectType: {
            rapidjson::StringBuffer buffer;
            rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
            value.Accept(writer);
            text.AppendBytes(buffer.GetString(), static_cast<int>(buffer.GetSize()));
            break;
        }
        case rapidjson::kArrayType:
            for (auto it = value.Begin(); it != value.End(); ++it) {
                const int before = text.GetLength();
                AppendValueText(*it, text);
                if (text.GetLength() > before) text += '|';
            }
            break;
        case rapidjson::kStringType:
            text += value.GetString();
            break;
        case rapidjson::kNumberType:
            if (value.IsUint()) {
                text.AppendFormat("%u", value.GetUint());
            } else if (value.IsInt()) {
                text.AppendFormat("%d", value.GetInt());
            } else if (value.IsDouble()) {
                text.AppendFormat("%f", value.GetDouble());
            }
            break;
    }
}

}  // namespace

XStringA JsonValueToString(const rapidjson::Value& value) {
    XStringA text;
    AppendValueText(value, text);
    return text;
}
