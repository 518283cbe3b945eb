#include "WebPrintData.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>


#include "JsonHelper.h"
#include "TextUtils.h"
#include "TraceManager.h"
#include "WinHelper.h"

namespace {

// A label printer's RFID password must not end up in the trace log: its parameters are traced
// as a mark only.
const char* TracedParams(const XStringA& functionName, const char* text) {
    return functionName == "RFIDPassword" ? "(not traced)" : text;
}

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

// Where a text may be cut for converting it in parts with the same result as at once: before
// a byte that starts a character, right behind a complete, valid UTF-8 sequence.
bool IsSafeCut(const unsigned char* text, size_t at) {
    if ((text[at] & 0xC0) == 0x80) return false;
    size_t lead = at;
    int back = 0;
    while (lead > 0 && back < 4 && (text[lead - 1] & 0xC0) == 0x80) {
        --lead;
        ++back;
    }
    if (lead == 0) return false;
    --lead;
    const unsigned char c = text[lead];
    const size_t have = at - lead;
    size_t need = 0;
    if (c < 0x80) {
        need = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
    }
    if (need == 0 || have != need) return false;
    if (need >= 3) {
        const unsigned char second = text[lead + 1];
        if (c == 0xE0 && second < 0xA0) return false;
        if (c == 0xED && second > 0x9F) return false;
        if (c == 0xF0 && second < 0x90) return false;
        if (c == 0xF4 && second > 0x8F) return false;
    }
    return true;
}

// UTF-8 bytes (zero bytes included) to the ANSI code page, over the whole length. Plain ASCII
// reads the same in both and is taken as it is. A large text is converted in parts, so that
// its UTF-16 form never exists whole.
std::vector<uint8_t> Utf8BytesToAnsi(const std::string& utf8) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t length = utf8.size();
    bool ascii = true;
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        return std::vector<uint8_t>(bytes, bytes + length);
    }
    constexpr size_t kPart = 64 * 1024;
    std::vector<uint8_t> out;
    out.reserve(length);
    size_t pos = 0;
    while (pos < length) {
        size_t end = length;
        if (length - pos > kPart) {
            end = pos + kPart;
            while (end > pos && !IsSafeCut(bytes, end)) --end;
            if (end == pos) end = length;
        }
        char16_t* wide = nullptr;
        const int units = CodePageToWide(CODE_PAGE_UTF8, utf8.data() + pos, static_cast<int>(end - pos), &wide);
        if (units < 0 || !wide) {
            TRACE_ERR("data cannot be read as UTF-8, kept unconverted (%d bytes)", static_cast<int>(length));
            return std::vector<uint8_t>(bytes, bytes + length);
        }
        char* ansi = nullptr;
        const int count = WideToCodePage(CODE_PAGE_ANSI, wide, units, &ansi);
        FreeString(units * 2, &wide);
        if (count < 0 || !ansi) {
            TRACE_ERR("data cannot be converted to the ANSI code page, kept unconverted (%d bytes)",
                      static_cast<int>(length));
            return std::vector<uint8_t>(bytes, bytes + length);
        }
        out.insert(out.end(), ansi, ansi + count);
        FreeString(count, &ansi);
        pos = end;
    }
    return out;
}

// Hex text (two digits a byte, blanks allowed, read up to a zero byte) to bytes; false when it
// is no hex text.
bool HexTextToByteVector(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    const size_t zero = text.find('\0');
    const size_t length = zero == std::string::npos ? text.size() : zero;
    size_t digits = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == ' ') continue;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
        ++digits;
    }
    if (digits % 2 != 0) return false;
    out.reserve(digits / 2);
    auto nibble = [](char c) {
        const int code = static_cast<unsigned char>(c);
        return (code < 58 ? code - 48 : code - 55) & 0x0F;
    };
    int high = -1;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == ' ') continue;
        if (high < 0) {
            high = nibble(c);
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + nibble(c)));
            high = -1;
        }
    }
    return true;
}

std::string_view UpToZero(std::string_view text) {
    const size_t zero = text.find('\0');
    return zero == std::string_view::npos ? text : text.substr(0, zero);
}

}  // namespace

uint32_t QuilletTickCount() { return static_cast<uint32_t>(MonotonicMs()); }

// ---------------------------------------------------------------------------------------------
// CWebPrintFuncData

CWebPrintFuncData::CWebPrintFuncData() = default;

CWebPrintFuncData::~CWebPrintFuncData() { ClearParams(); }

void CWebPrintFuncData::ClearParams() {
    if (!m_rawData.empty()) {
        std::memset(m_rawData.data(), 0, m_rawData.size());
    }
    if (!m_paramText.empty()) {
        explicit_bzero(m_paramText.data(), m_paramText.size());
    }
    std::vector<uint8_t>().swap(m_rawData);
    std::string().swap(m_paramText);
    std::vector<uint32_t>().swap(m_marks);
    m_nParams = 0;
    m_bRawData = false;
}

void CWebPrintFuncData::AddParam(const char* bytes, size_t length) {
    if (m_nParams % kMarkEvery == 0) {
        m_marks.push_back(static_cast<uint32_t>(m_paramText.size()));
    }
    // The buffer holds one zero byte after each parameter, so none may hold one itself; the
    // conversion lets none through, and a text handed in with one ends there, as a converted
    // text would.
    const void* zero = std::memchr(bytes, 0, length);
    if (zero) {
        length = static_cast<size_t>(static_cast<const char*>(zero) - bytes);
    }
    m_paramText.append(bytes, length);
    m_paramText.push_back('\0');
    ++m_nParams;
}

std::string_view CWebPrintFuncData::Param(int index) const {
    if (m_bRawData && index == 0) {
        return std::string_view(reinterpret_cast<const char*>(m_rawData.data()), m_rawData.size());
    }
    const char* p = m_paramText.data() + m_marks[static_cast<size_t>(index / kMarkEvery)];
    for (int k = index % kMarkEvery; k > 0; --k) {
        p += std::strlen(p) + 1;
    }
    return std::string_view(p, std::strlen(p));
}

void CWebPrintFuncData::TraceParams(const XStringA& text) const {
    TRACE_APP(TRACE_LEVEL_NORMAL, "{ %s params count : %d(%s) }", m_strName.c_str(), m_nParams,
              TracedParams(m_strName, text.c_str()));
}

bool CWebPrintFuncData::Parse(const XStringA& name, const XStringA& text) {
    std::string copy(text.c_str(), static_cast<size_t>(text.GetLength()));
    const bool ok = ParseText(name, std::move(copy));
    return ok;
}

bool CWebPrintFuncData::ParseText(const XStringA& name, std::string&& text) {
    m_strName = name;
    ClearParams();
    const size_t length = text.size();
    if (length == 0 || (length == 1 && text[0] == '|')) {
        if (!text.empty()) explicit_bzero(text.data(), text.size());
        return true;
    }

    // Split the UTF-8 text before converting it: in the double-byte code pages (932, 936, 950)
    // the second byte of a character can be 0x7C, which a split after the conversion would cut.
    // Plain ASCII (no zero byte) reads the same in UTF-8 and in every ANSI code page, and most
    // parameters are numbers and plain words: such a text is split where it lies, its
    // separators becoming the zero bytes that end the parameters.
    char* p = text.data();
    bool ascii = true;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == 0 || c >= 0x80) {
            ascii = false;
            break;
        }
    }
    XStringA traced;
    if (CTraceManager::GetChannelLevel(TRACE_ID_APP) >= TRACE_LEVEL_NORMAL) {
        // A trace message is cut at TRACE_MESSAGE_LIMIT characters: no more can show.
        traced.AppendBytes(p, static_cast<int>(std::min<size_t>(length, TRACE_MESSAGE_LIMIT)));
    }
    if (ascii) {
        size_t write = 0;
        size_t start = 0;
        for (size_t i = 0; i <= length; ++i) {
            if (i == length || p[i] == '|') {
                if (i > start) {
                    if (m_nParams % kMarkEvery == 0) m_marks.push_back(static_cast<uint32_t>(write));
                    if (write != start) std::memmove(p + write, p + start, i - start);
                    write += i - start;
                    p[write++] = '\0';
                    ++m_nParams;
                }
                start = i + 1;
            }
        }
        if (write < length) explicit_bzero(p + write, length - write);
        text.resize(write);
        m_paramText = std::move(text);
    } else {
        m_paramText.reserve(length + 1);
        size_t start = 0;
        for (size_t i = 0; i <= length; ++i) {
            if (i == length || p[i] == '|') {
                if (i > start) {
                    XStringA piece;
                    piece.AppendBytes(p + start, static_cast<int>(i - start));
                    const XStringA converted = Utf8ToAnsiText(piece);
                    AddParam(converted.c_str(), static_cast<size_t>(converted.GetLength()));
                }
                start = i + 1;
            }
        }
        explicit_bzero(text.data(), text.size());
        std::string().swap(text);
    }
    if (m_nParams == 0) {
        AddParam("", 0);
    }
    TraceParams(traced);
    return true;
}

bool CWebPrintFuncData::ParseRaw(const XStringA& name, const uint8_t* data, size_t length) {
    std::vector<uint8_t> bytes(data, data + length);
    return ParseRaw(name, std::move(bytes));
}

bool CWebPrintFuncData::ParseRaw(const XStringA& name, std::vector<uint8_t>&& data) {
    m_strName = name;
    ClearParams();
    m_rawData = std::move(data);
    m_bRawData = true;
    // Parameter 0 is the raw bytes themselves; the buffer holds the count alone.
    m_marks.push_back(0);
    m_paramText.push_back('\0');
    XStringA count;
    count.Format("%u", static_cast<unsigned>(m_rawData.size()));
    m_paramText.append(count.c_str(), static_cast<size_t>(count.GetLength()));
    m_paramText.push_back('\0');
    m_nParams = 2;
    TRACE_APP(TRACE_LEVEL_NORMAL, "{ %s params count : %d(%u bytes) }", m_strName.c_str(), m_nParams,
              static_cast<unsigned>(m_rawData.size()));
    return true;
}

XStringA CWebPrintFuncData::GetName() const { return m_strName; }

int CWebPrintFuncData::GetParamCount() const { return m_nParams; }

bool CWebPrintFuncData::GetParamBool(int index, bool& value) const {
    if (index < 0 || index >= GetParamCount()) {
        return false;
    }
    // Raw data may hold zero bytes; the word is read up to the first, as a text would be.
    const std::string_view p = UpToZero(Param(index));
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
    XStringA p;
    const std::string_view view = Param(index);
    p.AppendBytes(view.data(), static_cast<int>(view.size()));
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
    const std::string_view p = Param(index);
    value = "";
    value.AppendBytes(p.data(), static_cast<int>(p.size()));
    return true;
}

XStringA CWebPrintFuncData::GetParamsText() const {
    XStringA text;
    for (int i = 0; i < m_nParams; ++i) {
        const std::string_view p = UpToZero(Param(i));
        text.AppendBytes(p.data(), static_cast<int>(p.size()));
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
    return ReadBody(logicalName, body.c_str(), nullptr);
}

bool CWebPrintData::ParseInPlace(const XStringA& logicalName, XStringA& body) {
    return ReadBody(logicalName, body.c_str(), body.GetWritableBuffer());
}

bool CWebPrintData::ReadBody(const XStringA& logicalName, const char* text, char* writable) {
    // One reading of the body gives what the member search finds for each name; "data" makes
    // "functions" unneeded, so its texts are dropped as soon as "data" turns up.
    enum { kMode, kId, kData, kFunctions, kCount };
    const JsonWantedMember wanted[kCount] = {
        {"mode"},
        {"id"},
        {"data", true, false},
        {"functions", true, true, kData},
    };
    JsonFoundMember found[kCount];
    const bool read = writable != nullptr ? JsonReadMembersInPlace(writable, wanted, found, kCount)
                                          : JsonReadMembers(text, wanted, found, kCount);
    if (!read) return false;
    BeginRequest(logicalName, found[kMode].found && found[kMode].isInt, found[kMode].intValue,
                 found[kId].found && found[kId].isInt ? found[kId].intValue : 0);
    if (found[kData].found) {
        AddDirectPrintData(std::move(found[kData].text));
    } else if (found[kFunctions].found) {
        JsonFoundMember& functions = found[kFunctions];
        std::vector<std::pair<std::string, std::string>> members;
        bool isObject = functions.type == rapidjson::kObjectType;
        if (isObject) {
            members = std::move(functions.members);
        } else if (!JsonReadTopLevelMembersInPlace(functions.text.data(), isObject, members)) {
            // (The text is this reading's own: read where it lies, then wiped.)
            isObject = false;
        }
        if (isObject) {
            for (auto& member : members) {
                XStringA name;
                name.AppendBytes(member.first.data(), static_cast<int>(member.first.size()));
                AddFunction(name, std::move(member.second));
            }
        }
        if (!functions.text.empty()) explicit_bzero(functions.text.data(), functions.text.size());
    }
    EndRequest();
    return true;
}

void CWebPrintData::BeginRequest(const XStringA& logicalName, bool modeGiven, int mode, int requestID) {
    m_strLogicalName = logicalName;
    m_bModeGiven = modeGiven;
    m_nMode = modeGiven ? mode : 0;
    m_RequestID = requestID;
    m_strResult = "";
    m_ReadStatus = "";
    m_dwTickCount = QuilletTickCount();
    m_functions.clear();
}

void CWebPrintData::EndRequest() {
    m_nFuncCount = GetFunctionCount();
    MakeResponseID();
}

int CWebPrintData::AddDirectPrintData(std::string&& text) {
    if (text.empty()) {
        return 0;
    }
    auto func = std::make_unique<CWebPrintFuncData>();
    if (m_nMode == WEBDATAMODE_HEX) {
        std::vector<uint8_t> bytes;
        if (!HexTextToByteVector(text, bytes) || bytes.empty()) {
            // The function keeps no bytes, so nothing prints and the request ends "error". Printing
            // anything in their place (the text, or the "0" a failed conversion gives) would print
            // what the page never sent.
            TRACE_ERR("data is no hex text: %s", text.c_str());
            bytes.clear();
        }
        func->ParseRaw(DIRECT_PRINT_DATA_FUNCTION, std::move(bytes));
    } else {
        // The page sends text; the printer takes the ANSI code page, as every other text it gets.
        // "|" is data here: the whole length is converted, nothing is split.
        func->ParseRaw(DIRECT_PRINT_DATA_FUNCTION, Utf8BytesToAnsi(text));
    }
    explicit_bzero(text.data(), text.size());
    std::string().swap(text);
    m_functions.push_back(std::move(func));
    return 1;
}

int CWebPrintData::AddFunction(const XStringA& name, std::string&& text) {
    if (text.empty()) {
        return GetFunctionCount();
    }
    // Each function takes its own member's value, so two functions of the same name keep their
    // own parameters and a name that also occurs elsewhere in the body cannot borrow that value.
    if (CTraceManager::GetChannelLevel(TRACE_ID_APP) >= TRACE_LEVEL_NORMAL) {
        TRACE_APP(TRACE_LEVEL_NORMAL, "{ %s : %s }", name.c_str(), TracedParams(name, text.c_str()));
    }
    auto func = std::make_unique<CWebPrintFuncData>();
    func->ParseText(name, std::move(text));
    m_functions.push_back(std::move(func));
    return GetFunctionCount();
}

namespace {

// Random bytes drawn from the kernel a batch at a time: one call per request would be a system
// call that every answer pays for. Each byte is handed out once and wiped.
class RandomPool {
public:
    // False when the kernel gave nothing.
    bool Take(unsigned char& byte) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_next >= m_filled) {
            ssize_t got;
            do {
                got = getrandom(m_bytes, sizeof m_bytes, 0);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) {
                return false;
            }
            m_filled = static_cast<size_t>(got);
            m_next = 0;
        }
        byte = m_bytes[m_next];
        m_bytes[m_next++] = 0;
        return true;
    }

private:
    std::mutex m_lock;
    unsigned char m_bytes[512] = {};
    size_t m_filled = 0;
    size_t m_next = 0;
};

RandomPool g_randomPool;

}  // namespace

XStringA CWebPrintData::DrawResponseID() {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    static constexpr int kLetterCount = 52;
    // Bytes at or above 208 (4 x 52) are thrown away so that every letter is equally likely.
    static constexpr unsigned kLimit = 4 * kLetterCount;

    XStringA id;
    int made = 0;
    int failures = 0;
    while (made < 8) {
        unsigned char byte = 0;
        if (!g_randomPool.Take(byte)) {
            // getrandom cannot fail on a kernel that has it once the pool is ready; should it
            // fail anyway, a clock-seeded draw still gives a well-formed ID (uniqueness is checked
            // by the request controller).
            if (++failures > 4) {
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
        if (byte < kLimit) {
            id += kLetters[byte % kLetterCount];
            ++made;
        }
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
