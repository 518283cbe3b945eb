// The 37 entry points of the Kassix stand-in: argument checks, the ESC/POS bytes of each
// call, and the session they go through.

#include "kassix.h"

#include "KassixCallLog.h"
#include "KassixImage.h"
#include "KassixSession.h"
#include "KassixText.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#pragma GCC visibility push(hidden)

namespace kassix {
namespace {

// These are the control bytes that open the ESC/POS commands below.
constexpr char ESC = 0x1B;
constexpr char GS = 0x1D;
constexpr char DLE = 0x10;

// Each int is cut to its low byte, so callers range-check their values before passing them here.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v & 0xFF);
    return out;
}

// Two bytes, low byte first: 300 gives 0x2C 0x01.
std::string Word(int value) { return Bytes({value & 0xFF, (value >> 8) & 0xFF}); }

// GS ( k: the 2D-code commands, parameter block counted after pL pH.
std::string SymbolCommand(int cn, int fn, const std::string& parameters) {
    // pL pH also count the cn and fn bytes. A QR store of "0" plus 5 data bytes has 6 parameter
    // bytes, so 8 goes out as 0x08 0x00.
    size_t count = parameters.size() + 2;
    return Bytes({GS, '(', 'k'}) + Word(static_cast<int>(count)) + Bytes({cn, fn}) + parameters;
}

bool InRange(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }
bool IsFlag(int32_t value) { return value == 0 || value == 1; }

std::string Align(int32_t alignment) { return Bytes({ESC, 'a', alignment}); }

// Wraps bytes printed with an alignment so the next output starts on the left again.
std::string Aligned(int32_t alignment, const std::string& body) {
    // Left is where output starts anyway, so an alignment of 0 adds nothing around the body.
    if (alignment == 0) return body;
    return Align(alignment) + body + Align(0);
}

// Printer tables for code pages (ESC t n) of the printer this library speaks to.
int PrinterTable(int codePage) {
    static const int tables[][2] = {{437, 0},   {850, 2},   {860, 3},   {863, 4},   {865, 5},   {857, 13},
                                    {737, 14},  {928, 15},  {1252, 16}, {866, 17},  {852, 18},  {858, 19},
                                    {775, 33},  {855, 34},  {862, 36},  {864, 37},  {1250, 45}, {1251, 46},
                                    {1253, 47}, {1254, 48}, {1255, 49}, {1256, 50}, {1257, 51}, {1258, 52}};
    // A linear search of 24 pairs. The -1 for a code page with no table is read by callers either
    // as an argument error or as no table switch.
    for (const auto& t : tables)
        if (t[0] == codePage) return t[1];
    return -1;
}

// The longest data block a GS ( k command can carry with its own three parameter bytes.
constexpr size_t kMaxSymbolData = 65535 - 3;

// Runs body on the session of handle h, one call at a time, and keeps the result for
// getResult. A result the test hooks force overrides everything.
template <class F>
int32_t Call(const char* name, int32_t h, F&& body) {
    int32_t forced;
    // The session is looked up before the forced check, so a forced value is also stored for
    // getResult. For an unknown handle the forced value is returned but stored nowhere.
    std::shared_ptr<CKassixSession> session = FindSession(h);
    if (ForcedResult(name, &forced)) {
        if (session) {
            std::lock_guard<std::mutex> lock(session->m_lock);
            session->m_nLastResult = forced;
        }
        return forced;
    }
    // A bad handle has no session to keep its result, so getResult on that handle cannot report
    // it.
    if (!session) return KASSIX_ERR_BAD_HANDLE;
    // The lock is held for the whole body, so two threads using one handle run their calls one
    // after the other.
    std::lock_guard<std::mutex> lock(session->m_lock);
    int32_t result = body(*session);
    session->m_nLastResult = result;
    return result;
}

// The handle is never looked up, so an unsupported call fails the same way on any handle and
// stores no result.
int32_t Unsupported(const char* name) {
    int32_t forced;
    if (ForcedResult(name, &forced)) return forced;
    return KASSIX_ERR_UNSUPPORTED;
}

int32_t PrintImage(CKassixSession& s, const uint8_t* data, size_t length, int32_t width, int32_t alignment,
                   int32_t level, int32_t dither, int32_t compress) {
    // Every argument is checked before the image is decoded, so a bad level or alignment never
    // costs a decode. width may be -2, -1 or any non-negative value, and MakeRaster gives those
    // values their meaning.
    if (!InRange(alignment, 0, 2) || !InRange(level, 0, 100) || width < -2 || !IsFlag(dither) ||
        !IsFlag(compress))
        return KASSIX_ERR_ARG;
    _GRAY_IMAGE_ image;
    int32_t r = DecodeImage(data, length, image);
    // Decode and raster errors are returned as they are; only a complete raster is sent, wrapped
    // in its alignment.
    if (r != KASSIX_SUCCESS) return r;
    std::string raster;
    r = MakeRaster(image, width, level, dither != 0, raster);
    if (r != KASSIX_SUCCESS) return r;
    return s.Send(Aligned(alignment, raster));
}

// Data of the 2D codes goes out as UTF-8: what phones and scanners read such codes as.
bool SymbolData(const char16_t* data, std::string& out) {
    // Null data and empty data both give false, which every caller returns as KASSIX_ERR_ARG.
    if (!data || !*data) return false;
    out = Utf16ToUtf8(data);
    // The limit counts UTF-8 bytes, not UTF-16 characters. 65532 bytes plus the "0" of the store
    // command make 65533 parameter bytes and a count of 65535, the most that Word can carry.
    return out.size() <= kMaxSymbolData;
}

}  // namespace
}  // namespace kassix

#pragma GCC visibility pop

using namespace kassix;

// Each entry point logs itself and looks its forced result up under its own name (__func__).
extern "C" {

int32_t selectInterface(int32_t portType, const char16_t* port) {
    CCallLine(__func__).Int(portType).Text(port).Write();
    int32_t forced;
    if (ForcedResult(__func__, &forced)) return forced;
    // A forced result returns before any session is made. Otherwise the caller gets whatever
    // AddSession returns for the new session.
    return AddSession(std::make_shared<CKassixSession>(portType, Utf16ToUtf8(port)));
}

int32_t selectCommandMode(int32_t h, int32_t mode) {
    CCallLine(__func__).Int(h).Int(mode).Write();
    // ESC/POS is the only mode: there is nothing to switch, only the value to check.
    return Call(__func__, h, [&](CKassixSession&) { return mode == 1 ? KASSIX_SUCCESS : KASSIX_ERR_ARG; });
}

int32_t setTimeout(int32_t h, int32_t milliseconds) {
    CCallLine(__func__).Int(h).Int(milliseconds).Write();
    return Unsupported(__func__);
}

int32_t openService(int32_t h) {
    CCallLine(__func__).Int(h).Write();
    return Call(__func__, h, [&](CKassixSession& s) { return s.Open(); });
}

int32_t openServiceById(int32_t h, int32_t deviceId) {
    CCallLine(__func__).Int(h).Int(deviceId).Write();
    return Unsupported(__func__);
}

int32_t openUSBSerial(int32_t h, const char16_t* serialNumber) {
    CCallLine(__func__).Int(h).Text(serialNumber).Write();
    return Unsupported(__func__);
}

int32_t closeService(int32_t h, int32_t reserved) {
    CCallLine(__func__).Int(h).Int(reserved).Write();
    int32_t forced;
    if (ForcedResult(__func__, &forced)) return forced;
    // Taking the session out of the table first makes every later call on h fail with
    // KASSIX_ERR_BAD_HANDLE. The shared pointer keeps this session alive until the close ends.
    std::shared_ptr<CKassixSession> session = TakeSession(h);
    if (!session) return KASSIX_ERR_BAD_HANDLE;
    // A call still waiting on this printer in another thread gives up now instead of
    // holding the close for its whole time-out.
    session->Wake();
    std::lock_guard<std::mutex> lock(session->m_lock);
    // Once the lock is held, no other call on this session is running, so the wake is cleared
    // before Close does its own work.
    session->ClearWake();
    // closeService does not go through Call, and the session has already left the table, so
    // getResult keeps no result of the close.
    return session->Close();
}

int32_t isOpen(int32_t h) {
    CCallLine(__func__).Int(h).Write();
    int32_t forced;
    if (ForcedResult(__func__, &forced)) return forced;
    std::shared_ptr<CKassixSession> session = FindSession(h);
    // An unknown handle reads as closed, not as an error.
    if (!session) return 0;
    std::lock_guard<std::mutex> lock(session->m_lock);
    return session->IsOpen() ? 1 : 0;
}

int32_t getDeviceId(int32_t h, char16_t* buffer, int32_t bufferChars) {
    CCallLine(__func__).Int(h).Buffer(buffer).Int(bufferChars).Write();
    return Unsupported(__func__);
}

int32_t directIO(int32_t h, const uint8_t* data, int32_t length) {
    CCallLine(__func__).Int(h).Bytes(data, length).Int(length).Write();
    return Call(__func__, h, [&](CKassixSession& s) {
        // A length of 0 passes even with null data and sends an empty string. A negative length,
        // or null data with a positive length, fails.
        if (length < 0 || (length > 0 && !data)) return KASSIX_ERR_ARG;
        return s.Send(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)));
    });
}

int32_t setTransaction(int32_t h, int32_t begin) {
    CCallLine(__func__).Int(h).Int(begin).Write();
    return Call(__func__, h, [&](CKassixSession& s) {
        // Any value other than 1 or 0 is an argument error.
        if (begin == 1) return s.BeginTransaction();
        if (begin == 0) return s.EndTransaction();
        return KASSIX_ERR_ARG;
    });
}

int32_t convertHID(int32_t h, int32_t enable) {
    CCallLine(__func__).Int(h).Int(enable).Write();
    return Unsupported(__func__);
}

int32_t getResult(int32_t h) {
    CCallLine(__func__).Int(h).Write();
    int32_t forced;
    if (ForcedResult(__func__, &forced)) return forced;
    std::shared_ptr<CKassixSession> session = FindSession(h);
    if (!session) return KASSIX_ERR_BAD_HANDLE;
    std::lock_guard<std::mutex> lock(session->m_lock);
    // This returns the value Call last stored. getResult itself stores nothing, so two calls in a
    // row give the same value.
    return session->m_nLastResult;
}

int32_t setStatusUpdateEvent(int32_t h, KassixStatusCallback callback) {
    CCallLine(__func__).Int(h).Buffer(reinterpret_cast<const void*>(callback)).Write();
    return Unsupported(__func__);
}

int32_t setDataEvent(int32_t h, KassixDataCallback callback) {
    CCallLine(__func__).Int(h).Buffer(reinterpret_cast<const void*>(callback)).Write();
    return Unsupported(__func__);
}

int32_t printText(int32_t h, const char16_t* text, const _TEXT_ATTRIBUTE_* a) {
    CCallLine(__func__).Int(h).Text(text).Attribute(a).Write();
    return Call(__func__, h, [&](CKassixSession& s) {
        if (!text) return KASSIX_ERR_ARG;
        // characterSize is GS ! n, with a width factor in the high nibble and a height factor in
        // the low nibble, each 0 to 7. 0x11 passes; 0x18 is under 0x77 but has bit 0x08 set and
        // fails.
        if (a && (!InRange(a->alignment, 0, 2) || !InRange(a->characterSize, 0, 0x77) ||
                  (a->characterSize & 0x88) != 0 || !IsFlag(a->emphasis) || !IsFlag(a->underline) ||
                  !IsFlag(a->reverse) || !InRange(a->font, 0, 2) || a->codePage < 0))
            return KASSIX_ERR_ARG;
        // A null attribute or a codePage of 0 uses the session's encoding.
        int codePage = a && a->codePage ? a->codePage : s.m_nEncoding;
        std::string encoded;
        // The text is encoded before any bytes are built, so an encoding failure sends nothing.
        if (!EncodeText(text, codePage, encoded)) return KASSIX_ERR_ENCODING;
        std::string before, after;
        if (a) {
            // Only what differs from the defaults, and undone afterwards: attributes belong to
            // this one text.
            if (a->alignment) before += Align(a->alignment), after += Align(0);
            if (a->characterSize) before += Bytes({GS, '!', a->characterSize}), after += Bytes({GS, '!', 0});
            if (a->emphasis) before += Bytes({ESC, 'E', 1}), after += Bytes({ESC, 'E', 0});
            if (a->underline) before += Bytes({ESC, '-', 1}), after += Bytes({ESC, '-', 0});
            if (a->reverse) before += Bytes({GS, 'B', 1}), after += Bytes({GS, 'B', 0});
            if (a->font) before += Bytes({ESC, 'M', a->font}), after += Bytes({ESC, 'M', 0});
            // Bytes of another code page print as that page only from the printer's table for
            // it; the table in use comes back after this text.
            int table = a->codePage ? PrinterTable(a->codePage) : -1;
            if (table >= 0 && table != s.m_nTable)
                before += Bytes({ESC, 't', table}), after += Bytes({ESC, 't', s.m_nTable});
        }
        // One Send carries the settings, the text and the undoing of the settings together.
        return s.Send(before + encoded + after);
    });
}

int32_t setTextEncoding(int32_t h, int32_t codePage) {
    CCallLine(__func__).Int(h).Int(codePage).Write();
    return Call(__func__, h, [&](CKassixSession& s) {
        // Only the session's encoding changes and nothing is sent to the printer. A code page with
        // no charset name is refused.
        if (CodePageCharset(codePage).empty()) return KASSIX_ERR_ENCODING;
        s.m_nEncoding = codePage;
        return KASSIX_SUCCESS;
    });
}

int32_t setCharacterset(int32_t h, int32_t characterSet) {
    CCallLine(__func__).Int(h).Int(characterSet).Write();
    return Call(__func__, h, [&](CKassixSession& s) {
        // Values 0 to 255 are taken as the printer's table number itself and leave the encoding as
        // it was. Every code page in PrinterTable is above 255, so the two readings never meet.
        if (InRange(characterSet, 0, 255)) {
            int32_t r = s.Send(Bytes({ESC, 't', characterSet}));
            if (r == KASSIX_SUCCESS) s.m_nTable = characterSet;
            return r;
        }
        int table = PrinterTable(characterSet);
        if (table < 0) return KASSIX_ERR_ARG;
        // For example, 850 sends ESC t 2, and only after a successful send sets the encoding to
        // 850 and the table to 2. A failed send changes neither.
        int32_t r = s.Send(Bytes({ESC, 't', table}));
        if (r == KASSIX_SUCCESS) s.m_nEncoding = characterSet, s.m_nTable = table;
        return r;
    });
}

int32_t setInternationalCharacterset(int32_t h, int32_t country) {
    CCallLine(__func__).Int(h).Int(country).Write();
    return Call(__func__, h, [&](CKassixSession& s) {
        if (!InRange(country, 0, 255)) return KASSIX_ERR_ARG;
        return s.Send(Bytes({ESC, 'R', country}));
    });
}

int32_t cutPaper(int32_t h, int32_t type) {
    CCallLine(__func__).Int(h).Int(type).Write();
    return Call(__func__, h, [&](CKassixSession& s) {
        // 0, 1, 48 and 49 use the one-byte GS V form. 65 and 66 also take a feed amount, which is
        // sent as 0.
        switch (type) {
            case 0:
            case 1:
            case 48:
            case 49:
                return s.Send(Bytes({GS, 'V', type}));
            case 65:
            case 66:
                return s.Send(Bytes({GS, 'V', type, 0}));
            default:
                return KASSIX_ERR_ARG;
        }
    });
}

int32_t setPagemode(int32_t h, int32_t on) {
    CCallLine(__func__).Int(h).Int(on).Write();
    return Call(__func__, h, [&](CKassixSession& s) {
        // ESC L enters page mode; leaving it is the single byte 0x0C.
        if (on == 1) return s.Send(Bytes({ESC, 'L'}));
        if (on == 0) return s.Send(Bytes({0x0C}));
        return KASSIX_ERR_ARG;
    });
}

int32_t setPagemodePrintArea(int32_t h, int32_t x, int32_t y, int32_t width, int32_t height) {
    CCallLine(__func__).Int(h).Int(x).Int(y).Int(width).Int(height).Write();
    return Call(__func__, h, [&](CKassixSession& s) {
        if (!InRange(x, 0, 65535) || !InRange(y, 0, 65535) || !InRange(width, 1, 65535) ||
            !InRange(height, 1, 65535))
            return KASSIX_ERR_ARG;
        // Each value goes as two bytes, low byte first, and the range check keeps it within what
        // Word carries.
        return s.Send(Bytes({ESC, 'W'}) + Word(x) + Word(y) + Word(width) + Word(height));
    });
}

int32_t setPagemodeDirection(int32_t h, int32_t direction) {
    CCallLine(__func__).Int(h).Int(direction).Write();
    return Call(__func__, h, [&](CKassixSession& s) {
        if (!InRange(direction, 0, 3)) return KASSIX_ERR_ARG;
        return s.Send(Bytes({ESC, 'T', direction}));
    });
}

int32_t setPagemodePosition(int32_t h, int32_t x, int32_t y) {
    CCallLine(__func__).Int(h).Int(x).Int(y).Write();
    return Call(__func__, h, [&](CKassixSession& s) {
        if (!InRange(x, 0, 65535) || !InRange(y, 0, 65535)) return KASSIX_ERR_ARG;
        // ESC $ sets the horizontal position and GS $ the vertical one, both in a single Send.
        return s.Send(Bytes({ESC, '$'}) + Word(x) + Bytes({GS, '$'}) + Word(y));
    });
}

int32_t printBitmap(int32_t h, int32_t length, const uint8_t* image, int32_t width, int32_t alignment,
                    int32_t level, int32_t dither, int32_t compress) {
    CCallLine(__func__)
        .Int(h)
        .Int(length)
        .Bytes(image, length)
        .Int(width)
        .Int(alignment)
        .Int(level)
        .Int(dither)
        .Int(compress)
        .Write();
    return Call(__func__, h, [&](CKassixSession& s) {
        // The open check comes first, so a closed printer reports KASSIX_ERR_NOT_OPEN even when
        // the arguments are bad.
        if (!s.IsOpen()) return KASSIX_ERR_NOT_OPEN;
        if (length <= 0 || !image) return KASSIX_ERR_ARG;
        return PrintImage(s, image, static_cast<size_t>(length), width, alignment, level, dither, compress);
    });
}

int32_t printBitmapFile(int32_t h, const char16_t* fileName, int32_t width, int32_t alignment, int32_t level,
                        int32_t dither, int32_t compress) {
    CCallLine(__func__)
        .Int(h)
        .Text(fileName)
        .Int(width)
        .Int(alignment)
        .Int(level)
        .Int(dither)
        .Int(compress)
        .Write();
    return Call(__func__, h, [&](CKassixSession& s) {
        if (!s.IsOpen()) return KASSIX_ERR_NOT_OPEN;
        if (!fileName) return KASSIX_ERR_ARG;
        std::vector<uint8_t> bytes;
        // Errors from ReadImageFile are returned unchanged. The file's bytes then take the same
        // path as in printBitmap.
        int32_t r = ReadImageFile(Utf16ToUtf8(fileName), bytes);
        if (r != KASSIX_SUCCESS) return r;
        return PrintImage(s, bytes.data(), bytes.size(), width, alignment, level, dither, compress);
    });
}

int32_t print1DBarcode(int32_t h, const char16_t* data, int32_t symbology, int32_t height, int32_t width,
                       int32_t alignment, int32_t textPosition) {
    CCallLine(__func__)
        .Int(h)
        .Text(data)
        .Int(symbology)
        .Int(height)
        .Int(width)
        .Int(alignment)
        .Int(textPosition)
        .Write();
    return Call(__func__, h, [&](CKassixSession& s) {
        static const int systems[][2] = {{101, 65}, {102, 66}, {103, 67}, {104, 68}, {106, 70},
                                         {107, 71}, {108, 69}, {109, 72}, {110, 73}};
        // A symbology that is not in the table leaves m at 0, which the check below refuses.
        int m = 0;
        for (const auto& sys : systems)
            if (sys[0] == symbology) m = sys[1];
        std::string text;
        if (m == 0 || !InRange(height, 0, 255) || !InRange(width, 1, 6) || !InRange(alignment, 0, 2) ||
            !InRange(textPosition, 0, 3) || !ToPrintableAscii(data, text) || text.empty())
            return KASSIX_ERR_ARG;
        // Code 128 data starts with its code set, and "{" introduces the set and function
        // codes: data that does not pick a set itself is printed in set B with each "{" as
        // the printer's "{{".
        if (m == 73 && !(text.size() >= 2 && text[0] == '{' && text[1] >= 'A' && text[1] <= 'C')) {
            // For example, "AB{C" becomes "{BAB{{C", while "{A123" already picks set A and is sent
            // unchanged.
            std::string escaped = "{B";
            for (char c : text) escaped += c == '{' ? std::string("{{") : std::string(1, c);
            text = escaped;
        }
        // This check comes after escaping because escaping makes the data longer and GS k carries
        // the length in one byte. 253 characters with one "{" become 256 and fail.
        if (text.size() > 255) return KASSIX_ERR_ARG;
        std::string body = Bytes({GS, 'H', textPosition});
        // A height of 0 sends no GS h and leaves the printer's current bar height.
        if (height) body += Bytes({GS, 'h', height});
        body += Bytes({GS, 'w', width});
        body += Bytes({GS, 'k', m, static_cast<int>(text.size())}) + text;
        return s.Send(Aligned(alignment, body));
    });
}

int32_t printQRCode(int32_t h, const char16_t* data, int32_t model, int32_t alignment, int32_t moduleSize,
                    int32_t eccLevel) {
    CCallLine(__func__).Int(h).Text(data).Int(model).Int(alignment).Int(moduleSize).Int(eccLevel).Write();
    return Call(__func__, h, [&](CKassixSession& s) {
        std::string bytes;
        if ((model != 204 && model != 205) || !InRange(alignment, 0, 2) || !InRange(moduleSize, 0, 16) ||
            !InRange(eccLevel, 48, 51) || !SymbolData(data, bytes))
            return KASSIX_ERR_ARG;
        // 204 becomes model byte 49 and 205 becomes 50, each followed by a 0 byte.
        std::string body = SymbolCommand(0x31, 0x41, Bytes({model == 204 ? 49 : 50, 0}));
        // A moduleSize of 0 sends no size command and leaves the printer's own module size.
        if (moduleSize) body += SymbolCommand(0x31, 0x43, Bytes({moduleSize}));
        body += SymbolCommand(0x31, 0x45, Bytes({eccLevel}));
        // The settings go first; then the data is stored (fn 0x50, prefixed "0") and printed (fn
        // 0x51).
        body += SymbolCommand(0x31, 0x50, "0" + bytes);
        body += SymbolCommand(0x31, 0x51, "0");
        return s.Send(Aligned(alignment, body));
    });
}

int32_t printPDF417(int32_t h, const char16_t* data, int32_t type, int32_t alignment, int32_t columns,
                    int32_t rows, int32_t rowHeight, int32_t moduleWidth, int32_t eccLevel) {
    CCallLine(__func__)
        .Int(h)
        .Text(data)
        .Int(type)
        .Int(alignment)
        .Int(columns)
        .Int(rows)
        .Int(rowHeight)
        .Int(moduleWidth)
        .Int(eccLevel)
        .Write();
    return Call(__func__, h, [&](CKassixSession& s) {
        std::string bytes;
        // rows may be 0 or 3 to 90, so 1 and 2 fail.
        if ((type != 201 && type != 202) || !InRange(alignment, 0, 2) || !InRange(columns, 0, 30) ||
            !(rows == 0 || InRange(rows, 3, 90)) || !InRange(rowHeight, 0, 8) ||
            !InRange(moduleWidth, 2, 8) || !InRange(eccLevel, 48, 56) || !SymbolData(data, bytes))
            return KASSIX_ERR_ARG;
        std::string body = SymbolCommand(0x30, 0x41, Bytes({columns}));
        body += SymbolCommand(0x30, 0x42, Bytes({rows}));
        body += SymbolCommand(0x30, 0x43, Bytes({moduleWidth}));
        // The printer takes row heights of 2 to 8 module widths, so 1 goes out as 2.
        if (rowHeight) body += SymbolCommand(0x30, 0x44, Bytes({rowHeight < 2 ? 2 : rowHeight}));
        body += SymbolCommand(0x30, 0x45, Bytes({48, eccLevel}));
        // Type 202 sends option 1 and type 201 sends option 0.
        body += SymbolCommand(0x30, 0x46, Bytes({type == 202 ? 1 : 0}));
        body += SymbolCommand(0x30, 0x50, "0" + bytes);
        body += SymbolCommand(0x30, 0x51, "0");
        return s.Send(Aligned(alignment, body));
    });
}

int32_t printGS1Databar(int32_t h, const char16_t* data, int32_t type, int32_t alignment,
                        int32_t moduleWidth) {
    CCallLine(__func__).Int(h).Text(data).Int(type).Int(alignment).Int(moduleWidth).Write();
    return Call(__func__, h, [&](CKassixSession& s) {
        // Four types map to m values 75 to 78; any other type leaves 0 and fails. The limit of 255
        // is the one-byte count of GS k.
        int m = type == 134 ? 75 : type == 135 ? 76 : type == 139 ? 77 : type == 133 ? 78 : 0;
        std::string text;
        if (m == 0 || !InRange(alignment, 0, 2) || !InRange(moduleWidth, 1, 8) ||
            !ToPrintableAscii(data, text) || text.empty() || text.size() > 255)
            return KASSIX_ERR_ARG;
        std::string body =
            Bytes({GS, 'w', moduleWidth}) + Bytes({GS, 'k', m, static_cast<int>(text.size())}) + text;
        return s.Send(Aligned(alignment, body));
    });
}

int32_t printCompositeBarcode(int32_t h, const char16_t* data, int32_t symbology,
                              const char16_t* compositeData, int32_t compositeType, int32_t alignment,
                              int32_t moduleWidth) {
    CCallLine(__func__)
        .Int(h)
        .Text(data)
        .Int(symbology)
        .Text(compositeData)
        .Int(compositeType)
        .Int(alignment)
        .Int(moduleWidth)
        .Write();
    return Call(__func__, h, [&](CKassixSession& s) {
        static const int linear[][2] = {{131, 'A'}, {138, 'B'}, {137, 'C'}, {132, 'D'},
                                        {134, 'F'}, {135, 'G'}, {136, 'H'}, {139, 'J'},
                                        {133, 'K'}, {143, 'L'}, {140, 'M'}};
        int kind = 0;
        // A symbology that is not in the table leaves kind at 0, which the check below refuses.
        for (const auto& l : linear)
            if (l[0] == symbology) kind = l[1];
        std::string text, composite;
        if (kind == 0 || (compositeType != 141 && compositeType != 142) || !InRange(alignment, 0, 2) ||
            !InRange(moduleWidth, 1, 8) || !ToPrintableAscii(data, text) || text.empty() ||
            text.size() > kMaxSymbolData || !ToPrintableAscii(compositeData, composite) ||
            composite.empty() || composite.size() > kMaxSymbolData)
            return KASSIX_ERR_ARG;
        std::string body = SymbolCommand(0x34, 0x3C, Bytes({moduleWidth}));
        // The linear part is stored with "0" and its letter, and the composite part with "1" and A
        // for 141 or B for 142. A single print command then draws both.
        body += SymbolCommand(0x34, 0x50, Bytes({'0', kind}) + text);
        body += SymbolCommand(0x34, 0x50, Bytes({'1', compositeType == 141 ? 'A' : 'B'}) + composite);
        body += SymbolCommand(0x34, 0x51, "0");
        return s.Send(Aligned(alignment, body));
    });
}

int32_t printDataMatrix(int32_t h, const char16_t* data, int32_t alignment, int32_t moduleSize) {
    CCallLine(__func__).Int(h).Text(data).Int(alignment).Int(moduleSize).Write();
    return Call(__func__, h, [&](CKassixSession& s) {
        std::string bytes;
        if (!InRange(alignment, 0, 2) || !InRange(moduleSize, 2, 16) || !SymbolData(data, bytes))
            return KASSIX_ERR_ARG;
        // Settings of three zero bytes are sent, followed by a module size of 2 to 16.
        std::string body = SymbolCommand(0x36, 0x41, Bytes({0, 0, 0}));
        body += SymbolCommand(0x36, 0x43, Bytes({moduleSize}));
        body += SymbolCommand(0x36, 0x50, "0" + bytes);
        body += SymbolCommand(0x36, 0x51, "0");
        return s.Send(Aligned(alignment, body));
    });
}

int32_t checkPrinterStatus(int32_t h) {
    CCallLine(__func__).Int(h).Write();
    return Call(__func__, h, [&](CKassixSession& s) {
        uint8_t printer = 0, detail = 0;
        // Status 1 is read first; if bit 0x08 is set the printer is off-line, and status 2 is read
        // for the cause.
        int32_t r = s.QueryStatus(1, &printer);
        if (r != KASSIX_SUCCESS) return r;
        if (printer & 0x08) {
            // Off-line: the off-line cause tells why.
            r = s.QueryStatus(2, &detail);
            if (r != KASSIX_SUCCESS) return r;
            // The order of the checks decides the result: a detail byte of 0x24 has both 0x04 and
            // 0x20 set and reports the cover open, not the paper.
            if (detail & 0x04) return KASSIX_STS_COVER_OPEN;
            if (detail & 0x20) return KASSIX_STS_PAPER_EMPTY;
            if (detail & 0x40) return KASSIX_STS_ERROR;
            return KASSIX_STS_OFFLINE;
        }
        r = s.QueryStatus(4, &detail);
        if (r != KASSIX_SUCCESS) return r;
        // On-line, either bit of 0x60 in status 4 reports empty paper, so 0x20 alone is enough.
        return (detail & 0x60) ? KASSIX_STS_PAPER_EMPTY : KASSIX_SUCCESS;
    });
}

int32_t asbEnable(int32_t h, int32_t enable) {
    CCallLine(__func__).Int(h).Int(enable).Write();
    return Call(__func__, h, [&](CKassixSession& s) {
        if (!IsFlag(enable)) return KASSIX_ERR_ARG;
        // enable 1 sends GS a 0xFF and enable 0 sends GS a 0.
        int32_t r = s.Send(Bytes({GS, 'a', enable ? 0xFF : 0}));
        if (r != KASSIX_SUCCESS) return r;
        uint8_t status = 0;
        // The status byte is read and dropped, so the call returns only whether the query itself
        // succeeded.
        return s.QueryStatus(1, &status);
    });
}

int32_t openDrawer(int32_t h, int32_t pin) {
    CCallLine(__func__).Int(h).Int(pin).Write();
    return Call(__func__, h, [&](CKassixSession& s) {
        // Both pulses use the same timing bytes, and pin 2 sends the two of them back to back in
        // one Send.
        const std::string pin2 = Bytes({ESC, 'p', 0, 25, 250});
        const std::string pin5 = Bytes({ESC, 'p', 1, 25, 250});
        switch (pin) {
            case 0:
                return s.Send(pin2);
            case 1:
                return s.Send(pin5);
            case 2:
                return s.Send(pin2 + pin5);
            case 5:
                return s.Send(Bytes({DLE, 0x14, 1, 0, 5}));
            default:
                return KASSIX_ERR_ARG;
        }
    });
}

int32_t checkBattStatus(int32_t h) {
    CCallLine(__func__).Int(h).Write();
    return Unsupported(__func__);
}

int32_t getModelName(int32_t h, char16_t* buffer) {
    CCallLine(__func__).Int(h).Buffer(buffer).Write();
    return Call(__func__, h, [&](CKassixSession& s) {
        if (!buffer) return KASSIX_ERR_ARG;
        // The buffer is cleared before the query, so after a failure the caller still finds an
        // empty string.
        std::memset(buffer, 0, KASSIX_MODEL_NAME_CHARS * sizeof(char16_t));
        std::string name;
        int32_t r = s.QueryModelName(name);
        if (r != KASSIX_SUCCESS) return r;
        // At most KASSIX_MODEL_NAME_CHARS - 1 characters are copied, so the terminator left by
        // memset survives a long name.
        size_t count = name.size() < KASSIX_MODEL_NAME_CHARS - 1 ? name.size() : KASSIX_MODEL_NAME_CHARS - 1;
        // Each byte goes through unsigned char, so 0xE9 becomes U+00E9 and is not sign-extended.
        for (size_t i = 0; i < count; ++i) buffer[i] = static_cast<unsigned char>(name[i]);
        return KASSIX_SUCCESS;
    });
}

}  // extern "C"
