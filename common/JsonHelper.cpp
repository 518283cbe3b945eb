#include "JsonHelper.h"

#include <string.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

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

// The escaping pass, written once: the escaped copy, the stream that rewrites a text while the
// parser reads it and the check for a text the pass would leave as it is all take its steps.
//
// Inside a string literal a raw control character becomes its escape ("\n", "\u0001"). A
// backslash before a known escape stays (\" \\ \n \r \t \f \b \/, and \u with four hex digits
// but for \u0000, which would put a zero byte into a text that every later step reads as its
// end); before anything else it is doubled, so it stays a character and the next byte is read
// as an ordinary one. An escaped quote or backslash is one step: that quote does not end the
// literal, and that backslash escapes nothing. Every other byte, and every byte outside the
// literals, is kept.
struct EscapeStep {
    const char* bytes;  // what the pass writes for this step
    unsigned count;
    bool rewritten;  // false: bytes are the step's own source bytes, count of them
};

struct ControlEscape {
    char bytes[6];
    unsigned count;
};

constexpr std::array<ControlEscape, 0x20> kControlEscapes = [] {
    std::array<ControlEscape, 0x20> escapes{};
    constexpr char kHex[] = "0123456789abcdef";
    for (unsigned c = 0; c < escapes.size(); ++c)
        escapes[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]}, 6};
    escapes['\n'] = {{'\\', 'n'}, 2};
    escapes['\r'] = {{'\\', 'r'}, 2};
    escapes['\t'] = {{'\\', 't'}, 2};
    escapes['\f'] = {{'\\', 'f'}, 2};
    escapes['\b'] = {{'\\', 'b'}, 2};
    return escapes;
}();

class EscapeGrammar {
public:
    EscapeGrammar(const char* text, size_t length) : m_text(text), m_length(length) {}

    bool AtEnd() const { return m_i >= m_length; }
    // The text's byte at the current position.
    const char* Position() const { return m_text + m_i; }

    // The step at the current position, which it then moves past. Not at the end.
    [[gnu::always_inline]] EscapeStep Next() {
        const size_t i = m_i;
        const char* at = m_text + i;
        const char c = *at;
        if (c == '"') m_inside = !m_inside;
        const unsigned char uc = static_cast<unsigned char>(c);
        ++m_i;
        if (!m_inside || (uc >= 0x20 && c != '\\')) return {at, 1, false};
        if (uc < 0x20) return {kControlEscapes[uc].bytes, kControlEscapes[uc].count, true};
        switch (i + 1 < m_length ? at[1] : '\0') {
            case '"':
            case '\\':
                ++m_i;
                return {at, 2, false};
            case 'n':
            case 'r':
            case 't':
            case 'f':
            case 'b':
            case '/':
                return {at, 1, false};
            case 'u':
                if (IsUnicodeEscape(m_text, i, m_length) && !IsZeroEscape(m_text, i)) return {at, 1, false};
                break;
            default:
                break;
        }
        return {"\\\\", 2, true};
    }

private:
    const char* m_text;
    size_t m_length;
    size_t m_i = 0;
    bool m_inside = false;  // within a string literal
};

// The escaped text is built straight into the result, which grows geometrically: a body made
// of control characters costs time in proportion to its size.
// Bytes taken over unchanged are gathered into runs and appended a run at a time.
struct EscapeOut {
    XStringA& text;
    const char* run = nullptr;
    size_t runLength = 0;

    void Keep(const char* bytes, unsigned count) {
        if (run != nullptr && bytes == run + runLength) {
            runLength += count;
            return;
        }
        Flush();
        run = bytes;
        runLength = count;
    }
    void Flush() {
        if (runLength > 0) text.AppendBytes(run, static_cast<int>(runLength));
        run = nullptr;
        runLength = 0;
    }
    void Append(const char* bytes, unsigned count) {
        Flush();
        text.AppendBytes(bytes, static_cast<int>(count));
    }
};

// Where the parser stands in the text it reads, so that the characters of the number it has just
// read can be found: the stream's position in the text (outside string literals every stream
// passes the text's own bytes on one for one).
struct NumberSource {
    const char* text = nullptr;  // the text the stream reads, and its end
    const char* end = nullptr;
    const void* stream = nullptr;
    const char* (*position)(const void* stream) = nullptr;
};

const char* PositionOf(const rapidjson::StringStream& stream) { return stream.src_; }
const char* PositionOf(const rapidjson::InsituStringStream& stream) { return stream.src_; }

template <class Stream>
NumberSource SourceOf(const char* text, size_t length, const Stream& stream) {
    return {text, text + length, &stream,
            [](const void* s) { return PositionOf(*static_cast<const Stream*>(s)); }};
}

bool IsNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The parser's own conversion of a number is off by up to a few units in the last place, and
// at the top of the range that decides between the largest double and infinity: the largest
// double's usual printed form, 1.7976931348623158e308, reads as infinity. A number it puts at
// 1e308 or beyond is therefore converted again from its characters, correctly rounded; one that
// is then beyond the range of a double is refused (as the parser refuses one whose exponent is
// out of range, 1e400), so no text or document holds a number that has no JSON text. (The
// parser's full-precision conversion would copy every number's digits, and beyond the range it
// gives arbitrary finite values: 3.8e308 would read as -1.27e-309.)
//
// When the parser calls the handler, a stream it reads a number from through a copy of its own
// (the string streams) still stands at the number's start, any other at its end; the bytes beside
// a number are never number characters, so the number is the run of them around that point.
bool ReadableNumber(double fast, const NumberSource& source, double& value) {
    value = fast;
    if (std::fabs(fast) < 1e308) return true;
    if (source.position == nullptr) return false;
    const char* start = source.position(source.stream);
    while (start > source.text && IsNumberChar(start[-1])) --start;
    const std::from_chars_result read = std::from_chars(start, source.end, value);
    return read.ec == std::errc() && read.ptr != start && std::isfinite(value);
}

// Forwards the parser's events to the document, refusing nesting deeper than the limit so a
// hostile body cannot make the document (or anything that walks it later) recurse without end.
struct DepthLimitedHandler {
    rapidjson::Document& doc;
    NumberSource numbers;
    int depth = 0;

    bool Null() { return doc.Null(); }
    bool Bool(bool b) { return doc.Bool(b); }
    bool Int(int i) { return doc.Int(i); }
    bool Uint(unsigned u) { return doc.Uint(u); }
    bool Int64(int64_t i) { return doc.Int64(i); }
    bool Uint64(uint64_t u) { return doc.Uint64(u); }
    bool Double(double d) {
        double value = 0;
        return ReadableNumber(d, numbers, value) && doc.Double(value);
    }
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
    EscapeGrammar grammar(text, length);
    while (!grammar.AtEnd()) {
        const EscapeStep step = grammar.Next();
        if (step.rewritten) {
            out.Append(step.bytes, step.count);
        } else {
            out.Keep(step.bytes, step.count);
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
        const size_t length = static_cast<size_t>(escaped.GetLength());
        DepthLimitedHandler handler{doc, SourceOf(escaped.GetString(), length, stream)};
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

// ---------------------------------------------------------------------------------------------
// Reading without a document

namespace {

// The escaping pass as a stream the parser reads from, so the body is neither copied nor grown
// (a raw control character would take six bytes in a copy).
class EscapingStream {
public:
    using Ch = char;

    EscapingStream(const char* text, size_t length) : m_grammar(text, length) { Fill(); }

    // Called for every character the parser reads: kept inline whatever the compiler would
    // choose for the parser around them.
    [[gnu::always_inline]] char Peek() const { return m_pos < m_count ? m_piece[m_pos] : '\0'; }
    [[gnu::always_inline]] char Take() {
        const char c = Peek();
        if (m_pos < m_count && ++m_pos == m_count) Fill();
        ++m_taken;
        return c;
    }
    size_t Tell() const { return m_taken; }
    // Where the next character read comes from in the text (outside string literals, where
    // every step is one byte of the text, taken over as it stands).
    const char* Position() const { return m_count > 0 ? m_piece + m_pos : m_grammar.Position(); }

    // Only for in-place parsing, which this stream is not made for.
    char* PutBegin() { return nullptr; }
    void Put(char) {}
    void Flush() {}
    size_t PutEnd(char*) { return 0; }

private:
    // The next piece of output: one step of the pass.
    void Fill() {
        m_pos = 0;
        if (m_grammar.AtEnd()) {
            m_count = 0;
            return;
        }
        const EscapeStep step = m_grammar.Next();
        m_piece = step.bytes;
        m_count = step.count;
    }

    EscapeGrammar m_grammar;
    size_t m_taken = 0;
    const char* m_piece = nullptr;
    unsigned m_count = 0;
    unsigned m_pos = 0;
};

const char* PositionOf(const EscapingStream& stream) { return stream.Position(); }

// True when the escaping pass would change nothing, so the parser may read the text itself.
bool NeedsNoEscaping(const char* text, size_t length) {
    EscapeGrammar grammar(text, length);
    while (!grammar.AtEnd()) {
        if (grammar.Next().rewritten) return false;
    }
    return true;
}

// Appends to a std::string, for the writer that makes an object's compact JSON.
struct StringSink {
    using Ch = char;
    std::string* out;
    void Put(char c) { out->push_back(c); }
    void Flush() {}
};

void AppendUnsigned(std::string& out, uint64_t value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) out.push_back(digits[--n]);
}

void AppendSigned(std::string& out, int64_t value) {
    if (value < 0) {
        out.push_back('-');
        AppendUnsigned(out, static_cast<uint64_t>(0) - static_cast<uint64_t>(value));
    } else {
        AppendUnsigned(out, static_cast<uint64_t>(value));
    }
}

// Builds JsonValueToString of one value from its parser events. Each call returns false when the
// object writer refused what it was given: the text is then broken and must not be used.
class ValueTextBuilder {
public:
    explicit ValueTextBuilder(std::string& out) : m_out(out), m_writer() {}

    bool Null() { return Scalar("null"); }
    bool Bool(bool b) { return Scalar(b ? "true" : "false"); }
    bool Int(int i) {
        if (m_objectDepth > 0) return m_writer.Int(i);
        const size_t before = m_out.size();
        AppendSigned(m_out, i);
        EndElement(before);
        return true;
    }
    bool Uint(unsigned u) {
        if (m_objectDepth > 0) return m_writer.Uint(u);
        const size_t before = m_out.size();
        AppendUnsigned(m_out, u);
        EndElement(before);
        return true;
    }
    // A document keeps a 64-bit integer as one of 32 bits when it fits; one that fits neither
    // 32-bit range has no text.
    bool Int64(int64_t i) {
        if (m_objectDepth > 0) return m_writer.Int64(i);
        const size_t before = m_out.size();
        if (i >= INT32_MIN && i <= static_cast<int64_t>(UINT32_MAX)) AppendSigned(m_out, i);
        EndElement(before);
        return true;
    }
    bool Uint64(uint64_t u) {
        if (m_objectDepth > 0) return m_writer.Uint64(u);
        const size_t before = m_out.size();
        if (u <= UINT32_MAX) AppendUnsigned(m_out, u);
        EndElement(before);
        return true;
    }
    bool Double(double d) {
        if (m_objectDepth > 0) return m_writer.Double(d);
        XStringA text;
        text.AppendFormat("%f", d);
        const size_t before = m_out.size();
        m_out.append(text.GetString(), static_cast<size_t>(text.GetLength()));
        EndElement(before);
        return true;
    }
    bool String(const char* s, rapidjson::SizeType n) {
        if (m_objectDepth > 0) return m_writer.String(s, n);
        const size_t before = m_out.size();
        // As JsonValueToString, the text ends at a zero byte (the escaping pass lets none in).
        const void* zero = std::memchr(s, 0, n);
        m_out.append(s, zero ? static_cast<size_t>(static_cast<const char*>(zero) - s) : n);
        EndElement(before);
        return true;
    }
    bool Key(const char* s, rapidjson::SizeType n) { return m_writer.Key(s, n); }
    bool StartObject() {
        if (m_objectDepth++ == 0) {
            m_objectStart = m_out.size();
            m_sink.out = &m_out;
            m_writer.Reset(m_sink);
        }
        return m_writer.StartObject();
    }
    bool EndObject() {
        if (!m_writer.EndObject()) return false;
        if (--m_objectDepth == 0) EndElement(m_objectStart);
        return true;
    }
    bool StartArray() {
        if (m_objectDepth > 0) return m_writer.StartArray();
        m_arrayStarts.push_back(m_out.size());
        return true;
    }
    bool EndArray() {
        if (m_objectDepth > 0) return m_writer.EndArray();
        const size_t start = m_arrayStarts.back();
        m_arrayStarts.pop_back();
        EndElement(start);
        return true;
    }

private:
    bool Scalar(const char* word) {
        if (m_objectDepth > 0) return word[0] == 'n' ? m_writer.Null() : m_writer.Bool(word[0] == 't');
        const size_t before = m_out.size();
        m_out += word;
        EndElement(before);
        return true;
    }
    // An element of an array is followed by "|" when it gave any text.
    void EndElement(size_t start) {
        if (!m_arrayStarts.empty() && m_out.size() > start) m_out.push_back('|');
    }

    std::string& m_out;
    StringSink m_sink{nullptr};
    rapidjson::Writer<StringSink> m_writer;
    int m_objectDepth = 0;
    size_t m_objectStart = 0;
    std::vector<size_t> m_arrayStarts;
};

void Wipe(std::string& text) {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    std::string().swap(text);
}

// One value being read into a JsonFoundMember: its own text, or its members' texts.
struct Capture {
    JsonFoundMember* target = nullptr;
    int depth = 0;          // nesting depth outside the value
    bool wantText = false;
    bool wantMembers = false;
    bool started = false;   // the value's first event came
    bool membersMode = false;
    std::unique_ptr<ValueTextBuilder> builder;  // the value's text, or the current member's
    bool dead = false;
};

// Feeds the parser's events to the captures of the wanted members (or of the root's members).
//
// A capture starts with the first event of the value behind its key and ends when the nesting
// depth comes back to where the key was. It makes the value's text, or, for an object whose
// members are wanted, one text per member. A text the writer refused to go on with fails the
// whole reading, as a parse error does. Members are matched where the member search looks
// (objects reached through objects only); of a name, the first top-level member and the first
// one further in are captured, and the top-level one wins.
class MemberReader {
public:
    MemberReader(const JsonWantedMember* wanted, JsonFoundMember* found, int count, bool rootMembers)
        : m_wanted(wanted), m_found(found), m_count(count) {
        m_topFound.assign(static_cast<size_t>(count), false);
        m_nested.resize(static_cast<size_t>(count));
        m_nestedFound.assign(static_cast<size_t>(count), false);
        m_dropped.assign(static_cast<size_t>(count), false);
        if (rootMembers) {
            auto c = std::make_unique<Capture>();
            c->target = &m_root;
            c->wantMembers = true;
            m_captures.push_back(std::move(c));
        }
    }

    // Where the characters of the numbers are found: set before the reading.
    void SetNumberSource(const NumberSource& numbers) { m_numbers = numbers; }

    bool IsRootObject() const { return m_root.type == rapidjson::kObjectType; }
    JsonFoundMember& Root() { return m_root; }

    void Finish() {
        for (int i = 0; i < m_count; ++i) {
            if (m_dropped[i]) {
                m_found[i] = JsonFoundMember();
            } else if (!m_topFound[i] && m_nestedFound[i]) {
                m_found[i] = std::move(m_nested[i]);
            }
        }
    }

    bool Null() {
        return Scalar(rapidjson::kNullType, false, 0, [](ValueTextBuilder& b) { return b.Null(); });
    }
    bool Bool(bool v) {
        return Scalar(v ? rapidjson::kTrueType : rapidjson::kFalseType, false, 0,
                      [v](ValueTextBuilder& b) { return b.Bool(v); });
    }
    bool Int(int v) {
        return Scalar(rapidjson::kNumberType, true, v, [v](ValueTextBuilder& b) { return b.Int(v); });
    }
    bool Uint(unsigned v) {
        const bool fits = v <= static_cast<unsigned>(INT32_MAX);
        return Scalar(rapidjson::kNumberType, fits, fits ? static_cast<int>(v) : 0,
                      [v](ValueTextBuilder& b) { return b.Uint(v); });
    }
    bool Int64(int64_t v) {
        const bool fits = v >= INT32_MIN && v <= INT32_MAX;
        return Scalar(rapidjson::kNumberType, fits, fits ? static_cast<int>(v) : 0,
                      [v](ValueTextBuilder& b) { return b.Int64(v); });
    }
    bool Uint64(uint64_t v) {
        const bool fits = v <= static_cast<uint64_t>(INT32_MAX);
        return Scalar(rapidjson::kNumberType, fits, fits ? static_cast<int>(v) : 0,
                      [v](ValueTextBuilder& b) { return b.Uint64(v); });
    }
    bool Double(double d) {
        double v = 0;
        return ReadableNumber(d, m_numbers, v) &&
               Scalar(rapidjson::kNumberType, false, 0, [v](ValueTextBuilder& b) { return b.Double(v); });
    }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
    bool String(const char* s, rapidjson::SizeType n, bool) {
        return Scalar(rapidjson::kStringType, false, 0,
                      [s, n](ValueTextBuilder& b) { return b.String(s, n); });
    }

    bool StartObject() {
        StartPending(rapidjson::kObjectType, false, 0);
        bool written = true;
        for (auto& c : m_captures) {
            // A capture of members does not write its own object, only what is inside it.
            if (c->dead || !c->builder || (c->membersMode && m_depth == c->depth)) continue;
            written = c->builder->StartObject() && written;
        }
        const bool searchable = m_frames.empty() || (!m_frames.back().array && m_frames.back().searchable);
        m_frames.push_back(Frame{false, searchable});
        return ++m_depth <= JSON_MAX_DEPTH && written;
    }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        bool written = true;
        for (auto& c : m_captures) {
            if (c->dead) continue;
            if (c->membersMode && m_depth == c->depth + 1) {
                c->target->members.emplace_back(std::string(s, n), std::string());
                c->builder = std::make_unique<ValueTextBuilder>(c->target->members.back().second);
            } else if (c->builder) {
                written = c->builder->Key(s, n) && written;
            }
        }
        if (m_frames.back().searchable) MatchKey(s, n);
        return written;
    }
    bool EndObject(rapidjson::SizeType) {
        --m_depth;
        m_frames.pop_back();
        bool written = true;
        for (auto& c : m_captures) {
            if (c->dead || !c->builder || (c->membersMode && m_depth == c->depth)) continue;
            written = c->builder->EndObject() && written;
        }
        EndValue();
        return written;
    }
    bool StartArray() {
        StartPending(rapidjson::kArrayType, false, 0);
        bool written = true;
        for (auto& c : m_captures) {
            if (!c->dead && c->builder) written = c->builder->StartArray() && written;
        }
        m_frames.push_back(Frame{true, false});
        return ++m_depth <= JSON_MAX_DEPTH && written;
    }
    bool EndArray(rapidjson::SizeType) {
        --m_depth;
        m_frames.pop_back();
        bool written = true;
        for (auto& c : m_captures) {
            if (!c->dead && c->builder) written = c->builder->EndArray() && written;
        }
        EndValue();
        return written;
    }

private:
    struct Frame {
        bool array;
        bool searchable;  // the member search looks at this object's members
    };

    // The first event of a value starts the captures that wait for it.
    void StartPending(int type, bool isInt, int intValue) {
        for (auto& c : m_captures) {
            if (c->dead || c->started) continue;
            c->started = true;
            c->target->type = type;
            c->target->isInt = isInt;
            c->target->intValue = intValue;
            c->membersMode = c->wantMembers && type == rapidjson::kObjectType;
            if (!c->membersMode && c->wantText) c->builder = std::make_unique<ValueTextBuilder>(c->target->text);
        }
    }

    template <class F>
    bool Scalar(int type, bool isInt, int intValue, F&& feed) {
        StartPending(type, isInt, intValue);
        bool written = true;
        for (auto& c : m_captures) {
            if (!c->dead && c->builder) written = feed(*c->builder) && written;
        }
        EndValue();
        return written;
    }

    // After a value's last event: a member's value, or a captured value, may be complete.
    void EndValue() {
        for (auto it = m_captures.begin(); it != m_captures.end();) {
            Capture& c = **it;
            if (c.membersMode && m_depth == c.depth + 1) c.builder.reset();
            if (c.dead || m_depth == c.depth) {
                it = m_captures.erase(it);
            } else {
                ++it;
            }
        }
    }

    void MatchKey(const char* s, rapidjson::SizeType n) {
        const bool top = m_frames.size() == 1;
        for (int i = 0; i < m_count; ++i) {
            const JsonWantedMember& w = m_wanted[i];
            if (m_dropped[i] || m_topFound[i] || (!top && m_nestedFound[i])) continue;
            if (std::strlen(w.name) != n || std::memcmp(w.name, s, n) != 0) continue;
            JsonFoundMember* target = nullptr;
            if (top) {
                m_topFound[i] = true;
                target = &m_found[i];
                // What was found further in loses to this one.
                if (m_nestedFound[i]) DropTarget(&m_nested[i]);
            } else {
                m_nestedFound[i] = true;
                target = &m_nested[i];
            }
            *target = JsonFoundMember();
            target->found = true;
            auto c = std::make_unique<Capture>();
            c->target = target;
            c->depth = m_depth;
            c->wantText = w.text;
            c->wantMembers = w.members;
            m_captures.push_back(std::move(c));
            for (int j = 0; j < m_count; ++j) {
                if (m_wanted[j].droppedBy == i && !m_dropped[j]) {
                    m_dropped[j] = true;
                    DropTarget(&m_found[j]);
                    DropTarget(&m_nested[j]);
                }
            }
        }
    }

    // Ends the capture of a target and gives its texts up.
    void DropTarget(JsonFoundMember* target) {
        for (auto& c : m_captures) {
            if (c->target == target) {
                c->dead = true;
                c->builder.reset();
            }
        }
        Wipe(target->text);
        for (auto& m : target->members) Wipe(m.second);
        target->members.clear();
        target->members.shrink_to_fit();
    }

    const JsonWantedMember* m_wanted;
    JsonFoundMember* m_found;
    int m_count;
    JsonFoundMember m_root;
    std::vector<bool> m_topFound;
    std::vector<JsonFoundMember> m_nested;
    std::vector<bool> m_nestedFound;
    std::vector<bool> m_dropped;
    std::vector<Frame> m_frames;
    std::vector<std::unique_ptr<Capture>> m_captures;
    int m_depth = 0;
    NumberSource m_numbers;
};

template <unsigned Flags, class Stream>
bool ReadWith(const char* text, size_t length, Stream& stream, MemberReader& handler) {
    handler.SetNumberSource(SourceOf(text, length, stream));
    rapidjson::Reader reader;
    return !reader.Parse<rapidjson::kParseIterativeFlag | Flags>(stream, handler).IsError();
}

// writable, when given, is text itself, which the reader may then use up: strings are decoded
// where they lie instead of into a copy. A text that needs the escaping pass is read through
// it either way.
bool ReadText(const char* text, char* writable, MemberReader& handler) {
    if (text == nullptr || *text == '\0') return false;
    const size_t length = std::strlen(text);
    if (length > static_cast<size_t>(INT_MAX / 2)) return false;
    if (NeedsNoEscaping(text, length)) {
        if (writable != nullptr) {
            rapidjson::InsituStringStream stream(writable);
            return ReadWith<rapidjson::kParseInsituFlag>(writable, length, stream, handler);
        }
        rapidjson::StringStream stream(text);
        return ReadWith<0>(text, length, stream, handler);
    }
    EscapingStream stream(text, length);
    return ReadWith<0>(text, length, stream, handler);
}

bool ReadMembers(const char* text, char* writable, const JsonWantedMember* wanted, JsonFoundMember* found,
                 int count) {
    for (int i = 0; i < count; ++i) found[i] = JsonFoundMember();
    MemberReader handler(wanted, found, count, false);
    if (!ReadText(text, writable, handler)) return false;
    handler.Finish();
    return true;
}

bool ReadTopLevelMembers(const char* text, char* writable, bool& isObject,
                         std::vector<std::pair<std::string, std::string>>& members) {
    isObject = false;
    members.clear();
    MemberReader handler(nullptr, nullptr, 0, true);
    if (!ReadText(text, writable, handler)) return false;
    isObject = handler.IsRootObject();
    if (isObject) members = std::move(handler.Root().members);
    return true;
}

}  // namespace

bool JsonReadMembers(const char* text, const JsonWantedMember* wanted, JsonFoundMember* found, int count) {
    return ReadMembers(text, nullptr, wanted, found, count);
}

bool JsonReadMembersInPlace(char* text, const JsonWantedMember* wanted, JsonFoundMember* found, int count) {
    return ReadMembers(text, text, wanted, found, count);
}

bool JsonReadTopLevelMembers(const char* text, bool& isObject,
                             std::vector<std::pair<std::string, std::string>>& members) {
    return ReadTopLevelMembers(text, nullptr, isObject, members);
}

bool JsonReadTopLevelMembersInPlace(char* text, bool& isObject,
                                    std::vector<std::pair<std::string, std::string>>& members) {
    return ReadTopLevelMembers(text, text, isObject, members);
}
