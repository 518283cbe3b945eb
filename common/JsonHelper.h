#pragma once
// Helpers over a RapidJSON document for the JSON bodies of print requests.
//
// Member names are compared byte for byte. The member search looks at the top level first,
// then depth-first in document order through nested objects (arrays are never entered).
// Values handed out are deep copies made with the document's allocator.
//
// JSON type numbers are RapidJSON's: 0 null, 1 false, 2 true, 3 object, 4 array, 5 string,
// 6 number.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "XString.h"
#include "XStringAList.h"

// Deepest nesting of objects and arrays a body may have; deeper bodies are refused.
constexpr int JSON_MAX_DEPTH = 64;

// Escapes raw control characters inside string literals and doubles the backslash of an
// escape JSON does not know and of "\u0000" (so no parsed text holds a zero byte), then
// parses strictly (iteratively, nesting limited to JSON_MAX_DEPTH). False for a null or empty
// text and on any parse error, a number beyond the range of a double among them (3.8e308 as
// well as 1e400, and 1.7976931348623159e308, which rounds beyond it); the document is then null.
// A number inside the range reads as that number (1.7976931348623158e308 as the largest double).
bool JsonParse(rapidjson::Document& doc, const char* text);

// The escaped copy JsonParse hands to the parser (exposed so the escaping can be checked on
// its own).
XStringA JsonEscapeControlChars(const char* text);

bool JsonHasMember(const rapidjson::Document& doc, const char* name);
bool JsonHasMember(const rapidjson::Document& doc, const XStringA& name);

// Fills `value` with a copy (document's allocator) of the member found by the member search.
bool JsonFindMember(rapidjson::Document& doc, const char* name, rapidjson::Value& value);
bool JsonFindMember(rapidjson::Document& doc, const XStringA& name, rapidjson::Value& value);

// The member search, handing out the value in place (no copy, so a string keeps its full
// length); null when not found or when doc is no object.
const rapidjson::Value* JsonFindValue(const rapidjson::Value& doc, const char* name);

// The recursive step of the member search inside one object. When `found` is given it
// receives a pointer to the member's value inside `object` (no copy).
bool JsonFindMemberIn(const rapidjson::Value& object, const char* name,
                      const rapidjson::Value** found = nullptr);

// Member names of an object in document order: of the document itself when `name` is empty,
// else of the value found by the member search. Empty when not found or not an object.
XStringAList JsonGetStringList(const rapidjson::Document& doc, const char* name);
XStringAList JsonGetStringList(const rapidjson::Document& doc, const XStringA& name);

// True when the member holds a number that fits a signed 32-bit integer (5.0 does not).
bool JsonGetInt(const rapidjson::Document& doc, const char* name, int& value);
bool JsonGetInt(const rapidjson::Document& doc, const XStringA& name, int& value);

// JsonValueToString of the member's value; empty when not found.
XStringA JsonGetValueText(const rapidjson::Document& doc, const char* name);
XStringA JsonGetValueText(const rapidjson::Document& doc, const XStringA& name);

// `value` = JsonGetValueText; returns its length.
int JsonGetString(const rapidjson::Document& doc, const char* name, XStringA& value);
int JsonGetString(const rapidjson::Document& doc, const XStringA& name, XStringA& value);

// The text of the member "data". Empty text: returns 0 and touches nothing.
// *buffer null: a zeroed buffer of length + 1 bytes is allocated with new[] (free it with
// FreeString or delete[]) and the text copied into it; the length is returned.
// *buffer given: the text is copied without a terminator when it fits in bufferSize bytes
// and its length returned; a text that does not fit copies nothing and returns -1.
int JsonGetData(const rapidjson::Document& doc, char** buffer, size_t bufferSize);

// JSON type number of the member's value, -1 when not found.
int JsonGetType(const rapidjson::Document& doc, const char* name);
int JsonGetType(const rapidjson::Document& doc, const XStringA& name);

// null/false/true as words, objects as compact JSON, arrays as their elements' texts each
// followed by "|" (empty texts add nothing), strings up to their first zero byte, numbers as
// "%u" / "%d" / "%f"; an integer beyond both 32-bit ranges gives the empty text.
XStringA JsonValueToString(const rapidjson::Value& value);

// ---------------------------------------------------------------------------------------------
// One reading of a JSON text without a document: the events of the parser go straight into the
// texts that are asked for, so a large body costs time and memory in proportion to its size.

// What the member search would find for one name.
struct JsonFoundMember {
    bool found = false;
    int type = -1;         // JSON type number of the value
    bool isInt = false;    // a number that fits a signed 32-bit integer (as JsonGetInt)
    int intValue = 0;
    std::string text;      // JsonValueToString of the value (when asked for)
    // The value is an object and its members were asked for: each member's name and the
    // JsonValueToString of its value, in document order (the object's own text stays empty).
    std::vector<std::pair<std::string, std::string>> members;
};

struct JsonWantedMember {
    const char* name;
    bool text = false;     // the value's text
    bool members = false;  // for an object value, its members' texts in place of its own
    // Index of another wanted member that makes this one useless once it is found anywhere:
    // its texts are then dropped as soon as that happens (-1: none).
    int droppedBy = -1;
};

// Reads the text with the same escaping pass, strictness and depth limit as JsonParse and fills
// found[i] for wanted[i]. False on a parse error (found is then meaningless). A member dropped
// by another one that was found is left with found false.
bool JsonReadMembers(const char* text, const JsonWantedMember* wanted, JsonFoundMember* found, int count);

// Reads the text as JsonParse would and, when its root is an object, gives each top-level
// member's name and JsonValueToString of its value in document order. False on a parse error;
// true with isObject false when the root is another value.
bool JsonReadTopLevelMembers(const char* text, bool& isObject,
                             std::vector<std::pair<std::string, std::string>>& members);

// The same two readings of a text the caller gives up: the strings are decoded where they lie,
// which saves a copy of each, and the text is left in an undefined state (still of its length
// and zero-terminated there). The results are the same as the two calls above give.
bool JsonReadMembersInPlace(char* text, const JsonWantedMember* wanted, JsonFoundMember* found, int count);
bool JsonReadTopLevelMembersInPlace(char* text, bool& isObject,
                                    std::vector<std::pair<std::string, std::string>>& members);
