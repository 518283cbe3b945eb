#pragma once
// The library's test hooks: KASSIX_CALL_LOG (one line per call) and KASSIX_FAIL (forced
// results). The line format is described in kassix.h.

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
    // Appends the line to the log file when KASSIX_CALL_LOG names one.
    void Write();

private:
    void Separator();

    bool m_bEnabled;
    bool m_bFirst = true;
    std::string m_line;
};

// True when KASSIX_FAIL names the function; *code is then its forced result.
bool ForcedResult(const char* name, int32_t* code);

}  // namespace kassix
