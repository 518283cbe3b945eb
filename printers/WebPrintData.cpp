#include "WebPrintData.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include <rapidjson/document.h>

#include "JsonHelper.h"
#include "TextUtils.h"
#include "TraceManager.h"
#include "WinHelper.h"

namespace {

// A label printer's RFID password must not end up in the trace log: its parameters are traced
// as a mark only.
const char* TracedParams(const XStringA& functionName, const XStringA& text) {
    return functionName == "RFIDPassword" ? "(not traced)" : text.c_str();
}

// Below the size at which malloc starts merging its free blocks; the stack grows as needed.
constexpr size_t kParseStackBytes = 512;

// UTF-8 to the ANSI code page; a text that is not UTF-8 is kept as it came, since dropping it
// would lose the caller's data without a word.
XStringA Utf8ToAnsiText(const XStringA& utf8) {
    // Plain ASCII reads the same in UTF-8 and in every ANSI code page, and most parameters
    // are numbers and plain words: skip the two conversions for them. A zero byte still takes
    // the long way, which ends the text there.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(utf8.c_str());
    bool ascii = true;
    for (int i = 0; i < utf8.GetLength(); ++i) {
        if (bytes[i] == 0 || bytes[i] >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        return utf8;
    }
    XStringA copy(utf8);
    const char16_t* wide = copy.ToWide(CODE_PAGE_UTF8);
    if (!wide) {
        TRACE_ERR("parameter is not UTF-8, kept unconverted: %s", utf8.c_str());
        return utf8;
    }
    XStringW w(wide);
    const char* ansi = w.ToAnsi();
    if (!ansi) {
        TRACE_ERR("parameter cannot be converted, kept unconverted: %s", utf8.c_str());
        return utf8;
    }
    XStringA out;
    out.AppendBytes(ansi, w.GetAnsiLength());
    return out;
}

// UTF-8 bytes (zero bytes included) to the ANSI code page, over the whole length. Plain ASCII
// reads the same in both and is taken as it is.
XStringA Utf8BytesToAnsi(const XStringA& utf8) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(utf8.c_str());
    bool ascii = true;
    for (int i = 0; i < utf8.GetLength(); ++i) {
        if (bytes[i] >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        return utf8;
    }
    char16_t* wide = nullptr;
    const int units = CodePageToWide(CODE_PAGE_UTF8, utf8.c_str(), utf8.GetLength(), &wide);
    if (units < 0 || !wide) {
        TRACE_ERR("data cannot be read as UTF-8, kept unconverted (%d bytes)", utf8.GetLength());
        return utf8;
    }
    char* ansi = nullptr;
    const int count = WideToCodePage(CODE_PAGE_ANSI, wide, units, &ansi);
    FreeString(units * 2, &wide);
    if (count < 0 || !ansi) {
        TRACE_ERR("data cannot be converted to the ANSI code page, kept unconverted (%d bytes)",
                  utf8.GetLength());
        return utf8;
    }
    XStringA out;
    out.AppendBytes(ansi, count);
    FreeString(count, &ansi);
    return out;
}

}  // namespace

uint32_t QuilletTickCount() { return static_cast<uint32_t>(MonotonicMs()); }

// ---------------------------------------------------------------------------------------------
// CWebPrintFuncData

CWebPrintFuncData::CWebPrintFuncData() = default;

CWebPrintFuncData::~CWebPrintFuncData() {
    if (!m_rawData.empty()) {
        std::memset(m_rawData.data(), 0, m_rawData.size());
    }
}

bool CWebPrintFuncData::Parse(const XStringA& name, const XStringA& text) {
    m_strName = name;
    m_params.clear();
    m_bRawData = false;
    if (text.IsEmpty() || text == "|") {
        return true;
    }

    // Split the UTF-8 text before converting it: in the double-byte code pages (932, 936, 950)
    // the second byte of a character can be 0x7C, which a split after the conversion would cut.
    const char* p = text.c_str();
    const int length = text.GetLength();
    int start = 0;
    for (int i = 0; i <= length; ++i) {
        if (i == length || p[i] == '|') {
            if (i > start) {
                XStringA piece;
                piece.AppendBytes(p + start, i - start);
                m_params.push_back(Utf8ToAnsiText(piece));
            }
            start = i + 1;
        }
    }
    if (m_params.empty()) {
        m_params.emplace_back();
    }
    TRACE_APP(TRACE_LEVEL_NORMAL, "{ %s params count : %d(%s) }", m_strName.c_str(),
              static_cast<int>(m_params.size()), TracedParams(m_strName, text));
    return true;
}

bool CWebPrintFuncData::ParseRaw(const XStringA& name, const uint8_t* data, size_t length) {
    m_strName = name;
    m_params.clear();
    if (!m_rawData.empty()) {
        std::memset(m_rawData.data(), 0, m_rawData.size());
    }
    m_rawData.assign(data, data + length);
    m_bRawData = true;

    XStringA bytes;
    if (length > 0) {
        bytes.AppendBytes(data, static_cast<int>(length));
    }
    XStringA count;
    count.Format("%u", static_cast<unsigned>(length));
    m_params.push_back(bytes);
    m_params.push_back(count);
    TRACE_APP(TRACE_LEVEL_NORMAL, "{ %s params count : %d(%u bytes) }", m_strName.c_str(),
              static_cast<int>(m_params.size()), static_cast<unsigned>(length));
    return true;
}

XStringA CWebPrintFuncData::GetName() const { return m_strName; }

int CWebPrintFuncData::GetParamCount() const { return static_cast<int>(m_params.size()); }

bool CWebPrintFuncData::GetParamBool(int index, bool& value) const {
    if (index < 0 || index >= GetParamCount()) {
        return false;
    }
    const XStringA& p = m_params[index];
    for (const char* word : {"0", "false", "FALSE", "False"}) {
        if (p == word) {
            value = false;
            return true;
        }
    }
    for (const char* word : {"1", "true", "TRUE", "True"}) {
        if (p == word) {
            value = true;
            return true;
        }
    }
    return false;
}

bool CWebPrintFuncData::GetParamInt(int index, int& value) const {
    if (index < 0 || index >= GetParamCount()) {
        return false;
    }
    const XStringA& p = m_params[index];
    if (!IsNumeric(p)) {
        return false;
    }
    if (p.IsEmpty()) {
        value = -1;
        return true;
    }
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(p.c_str(), &end, 10);
    // A number beyond the int range is not a usable parameter: refuse it rather than wrap it.
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    value = static_cast<int>(v);
    return true;
}

bool CWebPrintFuncData::GetParamString(int index, XStringA& value) const {
    if (index < 0 || index >= GetParamCount()) {
        return false;
    }
    value = m_params[index];
    return true;
}

XStringA CWebPrintFuncData::GetParamsText() const {
    XStringA text;
    for (const XStringA& p : m_params) {
        text.AppendString(p);
        text += '|';
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// CWebPrintData

CWebPrintData::CWebPrintData() = default;

CWebPrintData::~CWebPrintData() = default;

XStringA CWebPrintData::GetLogicalName() const { return m_strLogicalName; }

const CWebPrintFuncData* CWebPrintData::GetFunction(int index) const {
    if (index < 0 || index >= GetFunctionCount()) {
        return nullptr;
    }
    return m_functions[index].get();
}

bool CWebPrintData::Parse(const XStringA& logicalName, const XStringA& body) {
    // A usual request fits in this first block. Left to itself the document takes a 64 KiB
    // block and a 1 KiB stack from the heap for every request, and an allocation that large
    // makes malloc merge all its small free blocks first, which costs more than the parse.
    alignas(16) char firstBlock[8192];
    rapidjson::MemoryPoolAllocator<> pool(firstBlock, sizeof firstBlock);
    rapidjson::Document doc(&pool, kParseStackBytes);
    if (!JsonParse(doc, body.c_str())) {
        return false;
    }

    m_strLogicalName = logicalName;
    int mode = 0;
    if (JsonGetInt(doc, "mode", mode)) {
        m_nMode = mode;
        m_bModeGiven = true;
    } else {
        m_nMode = 0;
        m_bModeGiven = false;
    }
    int id = 0;
    m_RequestID = JsonGetInt(doc, "id", id) ? id : 0;
    m_strResult = "";
    m_ReadStatus = "";
    m_dwTickCount = QuilletTickCount();

    m_functions.clear();
    if (JsonHasMember(doc, "data")) {
        AddDirectPrintData(doc);
    } else {
        ParseFunctions(doc);
    }
    m_nFuncCount = GetFunctionCount();

    MakeResponseID();
    return true;
}

int CWebPrintData::AddDirectPrintData(const rapidjson::Document& doc) {
    const rapidjson::Value* value = JsonFindValue(doc, "data");
    if (!value) {
        return 0;
    }
    // A string member is taken with its full length: the data goes to the printer exactly as
    // sent.
    XStringA text;
    if (value->IsString()) {
        text.AppendBytes(value->GetString(), static_cast<int>(value->GetStringLength()));
    } else {
        text = JsonValueToString(*value);
    }
    if (text.IsEmpty()) {
        return 0;
    }

    auto func = std::make_unique<CWebPrintFuncData>();
    if (m_nMode == WEBDATAMODE_HEX) {
        unsigned char* bytes = nullptr;
        const int count = HexTextToBytes(text, &bytes);
        if (count <= 0) {
            // The function keeps no bytes, so nothing prints and the request ends "error". Printing
            // anything in their place (the text, or the "0" a failed conversion gives) would print
            // what the page never sent.
            TRACE_ERR("data is no hex text: %s", text.c_str());
        }
        func->ParseRaw(DIRECT_PRINT_DATA_FUNCTION, bytes, count > 0 ? static_cast<size_t>(count) : 0);
        if (bytes) {
            FreeString(count > 0 ? count : 0, &bytes);
        }
    } else {
        // The page sends text; the printer takes the ANSI code page, as every other text it gets.
        // "|" is data here: the whole length is converted, nothing is split.
        const XStringA bytes = Utf8BytesToAnsi(text);
        func->ParseRaw(DIRECT_PRINT_DATA_FUNCTION, reinterpret_cast<const uint8_t*>(bytes.c_str()),
                       static_cast<size_t>(bytes.GetLength()));
    }
    m_functions.push_back(std::move(func));
    return 1;
}

int CWebPrintData::ParseFunctions(const rapidjson::Document& doc) {
    const rapidjson::Value* functions = JsonFindValue(doc, "functions");
    if (!functions) {
        return 0;
    }
    if (functions->IsObject()) {
        return GetAPIList(*functions);
    }
    const XStringA text = JsonValueToString(*functions);
    rapidjson::Document sub;
    if (!JsonParse(sub, text.c_str())) {
        return 0;
    }
    return GetAPIList(sub);
}

int CWebPrintData::GetAPIList(const rapidjson::Value& doc) {
    if (!doc.IsObject()) {
        return GetFunctionCount();
    }
    // Each function takes its own member's value, so two functions of the same name keep their
    // own parameters and a name that also occurs elsewhere in the body cannot borrow that value.
    for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) {
        XStringA name;
        name.AppendBytes(m->name.GetString(), static_cast<int>(m->name.GetStringLength()));
        const XStringA text = JsonValueToString(m->value);
        if (text.IsEmpty()) {
            continue;
        }
        TRACE_APP(TRACE_LEVEL_NORMAL, "{ %s : %s }", name.c_str(), TracedParams(name, text));
        auto func = std::make_unique<CWebPrintFuncData>();
        func->Parse(name, text);
        m_functions.push_back(std::move(func));
    }
    return GetFunctionCount();
}

XStringA CWebPrintData::DrawResponseID() {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    static constexpr int kLetterCount = 52;
    // Bytes at or above 208 (4 x 52) are thrown away so that every letter is equally likely.
    static constexpr unsigned kLimit = 4 * kLetterCount;

    XStringA id;
    int made = 0;
    int rounds = 0;
    while (made < 8) {
        unsigned char pool[32];
        const ssize_t got = getrandom(pool, sizeof pool, 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // getrandom cannot fail on a kernel that has it once the pool is ready; should it
            // fail anyway, a clock-seeded draw still gives a well-formed ID (uniqueness is checked
            // by the request controller).
            if (++rounds > 4) {
                uint64_t seed = std::chrono::steady_clock::now().time_since_epoch().count();
                while (made < 8) {
                    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
                    id += kLetters[(seed >> 33) % kLetterCount];
                    ++made;
                }
                break;
            }
            continue;
        }
        for (ssize_t i = 0; i < got && made < 8; ++i) {
            if (pool[i] < kLimit) {
                id += kLetters[pool[i] % kLetterCount];
                ++made;
            }
        }
        std::memset(pool, 0, sizeof pool);
    }
    return id;
}

namespace {
std::mutex g_responseIDLock;
std::function<XStringA()> g_responseIDSource;
}  // namespace

void CWebPrintData::SetResponseIDSourceForTest(std::function<XStringA()> source) {
    std::lock_guard<std::mutex> lock(g_responseIDLock);
    g_responseIDSource = std::move(source);
}

void CWebPrintData::MakeResponseID() {
    {
        std::lock_guard<std::mutex> lock(g_responseIDLock);
        if (g_responseIDSource) {
            m_ResponseID = g_responseIDSource();
            return;
        }
    }
    m_ResponseID = DrawResponseID();
}

void CWebPrintData::ReleaseFunctions() {
    m_functions.clear();
    m_functions.shrink_to_fit();
}
