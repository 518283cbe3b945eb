#pragma once

// Result codes of a print request and the texts that the result JSON carries for them.
// The printer controllers' dispatchers return the same values.

enum RESULT_CODE : int {
    RESULT_READY = 0,
    RESULT_PROGRESS = 1,
    RESULT_SUCCESS = 2,
    RESULT_ERROR = 3,
    RESULT_DUPLICATED = 4,
    RESULT_NOT_FOUND_DEVICE = 5,
    RESULT_ERROR_JSON = 6,
    RESULT_INVALID_JSON = 7,
    // Not a state of a request: the HTTP handler's answer follows later from its inquiry thread.
    RESULT_WAIT_INQUIRY = 8,
};

inline constexpr int RESULT_CODE_COUNT = 8;

// Text of a code as it appears in "Result" of the result JSON; empty for anything outside 0..7.
constexpr const char* ResultCodeText(int code) {
    constexpr const char* texts[RESULT_CODE_COUNT] = {
        "ready",           "progress",          "success", "error", "duplicated", "not found match device",
        "error json data", "invalid json data",
    };
    return (code >= 0 && code < RESULT_CODE_COUNT) ? texts[code] : "";
}

// Name of a request state in trace lines only (never sent to a caller).
constexpr const char* RequestStateName(int code) {
    constexpr const char* names[7] = {
        "ready", "progress", "success", "error", "duplicate", "not exist", "error json",
    };
    return (code >= 0 && code < 7) ? names[code] : "unknown";
}

// An inquiry answers only these; 0 and 1 mean the request is still waiting or running.
constexpr bool IsFinalResult(int code) {
    return code == RESULT_SUCCESS || code == RESULT_ERROR || code == RESULT_NOT_FOUND_DEVICE ||
           code == RESULT_ERROR_JSON || code == RESULT_INVALID_JSON;
}
