#pragma once
// Shared pieces of the receipt-printing tests: a temporary program folder holding the
// Kassix stand-in, its call log, the application trace, and small files to print.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KassixHooks.h"
#include "TempFolder.h"
#include "TraceManager.h"
#include "WinHelper.h"
#include "XString.h"

namespace pos_test {

namespace fs = std::filesystem;

inline std::string KassixLibrary() { return std::string(QUILLET_PROGRAM_DIR) + "/libkassix.so"; }
inline bool HaveKassix() { return fs::exists(KassixLibrary()); }

using testfs::ReadFile;
using testfs::WriteFile;

inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// A 2 x 2 pixel 24-bit BMP: small, and a format every image decoder reads.
inline std::string TinyBmp() {
    const int rowBytes = 8;  // 2 pixels x 3 bytes, padded to 4
    const int pixelBytes = rowBytes * 2;
    const int fileSize = 54 + pixelBytes;
    std::string b(static_cast<size_t>(fileSize), '\0');
    auto put32 = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[static_cast<size_t>(at + i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    auto put16 = [&](int at, uint16_t v) {
        b[static_cast<size_t>(at)] = static_cast<char>(v & 0xFF);
        b[static_cast<size_t>(at + 1)] = static_cast<char>(v >> 8);
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, static_cast<uint32_t>(fileSize));
    put32(10, 54);
    put32(14, 40);
    put32(18, 2);
    put32(22, 2);
    put16(26, 1);
    put16(28, 24);
    put32(34, static_cast<uint32_t>(pixelBytes));
    // One black pixel, the rest white.
    for (int i = 54; i < fileSize; ++i) b[static_cast<size_t>(i)] = static_cast<char>(0xFF);
    for (int i = 54; i < 57; ++i) b[static_cast<size_t>(i)] = 0;
    return b;
}

inline std::string Base64(const std::string& bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int k = 3; k >= 0; --k) out += digits[(v >> (6 * k)) & 63];
    }
    if (i < bytes.size()) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= uint8_t(bytes[i + 1]) << 8;
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += (i + 1 < bytes.size()) ? digits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

inline std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A fresh folder that the program takes as its own for the life of the object. With
// withKassix the stand-in library is linked into it, as the build places it beside the program.
class ProgramFolder : public testfs::TempProgramFolder {
public:
    explicit ProgramFolder(bool withKassix) : TempProgramFolder("quillet-pos-") {
        if (withKassix && !Path().empty()) fs::create_symlink(KassixLibrary(), File("libkassix.so"));
    }
};

// The stand-in's call log, one line per Kassix call, while the object lives; forced results
// through Fail.
class CallLog {
public:
    CallLog() {
        m_hooks.LogCalls(true);
        Clear();
    }
    CallLog(const CallLog&) = delete;
    CallLog& operator=(const CallLog&) = delete;

    void Fail(const std::string& entries) { m_hooks.Fail(entries); }
    void Clear() { m_hooks.ClearLog(); }
    std::vector<std::string> Lines() const { return SplitLines(ReadFile(m_hooks.LogPath())); }
    // The function names of the logged calls, in order.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const std::string& line : Lines()) names.push_back(line.substr(0, line.find('(')));
        return names;
    }

private:
    quillet_test::KassixHooks m_hooks;
};

// The application trace channel at its detailed level, written into folder/Log.
class TraceCapture {
public:
    explicit TraceCapture(const std::string& folder) : m_folder(folder + "/Log") {
        fs::create_directories(m_folder);
        TraceRegister(TRACE_LEVEL_DETAIL, TRACE_ID_APP, "postest", m_folder.c_str(), false);
    }
    ~TraceCapture() { TraceUnregisterApp(); }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::string Text() const {
        std::string all;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(m_folder, ec)) all += ReadFile(entry.path().string());
        return all;
    }
    bool Has(const std::string& text) const { return Text().find(text) != std::string::npos; }

private:
    std::string m_folder;
};

}  // namespace pos_test
