#pragma once
// The library's test hooks, read from a file that only tests create in the program folder: a
// call log (one line per call) and forced results. The file, the log and the line format are
// described in kassix.h.

#include "kassix.h"

#include <cstdint>
#include <string>

namespace kassix {

class CCallLine {
public:
    explicit CCallLine(const char* name);
    CCallLine& Int(int64_t value);
    CCallLine& Text(const char16_t* text);
    CCallLine& Bytes(const uint8_t* data, int32_t length);
    CCallLine& Attribute(const _TEXT_ATTRIBUTE_* attribute);
    CCallLine& Buffer(const void* buffer);
    // Appends the line to the call log when the hooks turn it on.
    void Write();

private:
    void Separator();

    bool m_bEnabled;
    std::string m_logPath;
    bool m_bFirst = true;
    std::string m_line;
};

// True when the hooks force a result for the function; *code is then that result. Asked by
// the call whose CCallLine was made last on this thread, it takes the hooks that line read.
bool ForcedResult(const char* name, int32_t* code);

}  // namespace kassix
