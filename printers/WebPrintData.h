#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "XString.h"

// "mode" 2: "data" is hex text. "mode" 3: refused by the request controller ("error json data").
inline constexpr int WEBDATAMODE_HEX = 2;
inline constexpr int WEBDATAMODE_JSON = 3;

// Name of the one function made of a request's "data" member.
inline constexpr const char* DIRECT_PRINT_DATA_FUNCTION = "DirectPrintData";

// One function call of a print request: its name and its "|"-separated parameters.
class CWebPrintFuncData {
public:
    CWebPrintFuncData();
    ~CWebPrintFuncData();

    CWebPrintFuncData(const CWebPrintFuncData&) = delete;
    CWebPrintFuncData& operator=(const CWebPrintFuncData&) = delete;

    // Stores the name and splits text (UTF-8) at "|" into parameters in the ANSI code page;
    // empty fields are dropped. An empty text or a lone "|" gives no parameter, a text of
    // separators only gives one empty parameter. Always true.
    bool Parse(const XStringA& name, const XStringA& text);
    // As Parse, taking the text's buffer over as the parameters' storage (no copy of a large
    // text).
    bool ParseText(const XStringA& name, std::string&& text);

    // Makes the function from raw print data. The bytes are kept exactly as given (zero
    // bytes and "|" included, no conversion); the parameters are the data as text (parameter
    // 0, holding the same bytes) and their count in decimal (parameter 1). Always true.
    bool ParseRaw(const XStringA& name, const uint8_t* data, size_t length);
    // As ParseRaw, taking the bytes over.
    bool ParseRaw(const XStringA& name, std::vector<uint8_t>&& data);

    XStringA GetName() const;
    int GetParamCount() const;

    // False when index is out of range or the parameter is none of 0/false/FALSE/False/1/true/TRUE/True.
    bool GetParamBool(int index, bool& value) const;
    // False when index is out of range or the parameter is not a decimal integer; an empty
    // parameter gives -1 and true.
    bool GetParamInt(int index, int& value) const;
    // False when index is out of range.
    bool GetParamString(int index, XStringA& value) const;
    // Every parameter followed by "|" (the last one too).
    XStringA GetParamsText() const;

    // Raw print data: true only for a function made by ParseRaw. DirectPrintData's bytes must be
    // taken from here (data and size), never from a text parameter, so that zero bytes survive.
    bool HasRawData() const { return m_bRawData; }
    const uint8_t* GetRawData() const { return m_rawData.data(); }
    size_t GetRawDataSize() const { return m_rawData.size(); }

private:
    // Every parameter is kept in one buffer, each followed by a zero byte, with the start of
    // every kMarkEvery-th one noted: a function of millions of parameters costs little beyond
    // its text, and a parameter is found in a few steps.
    static constexpr int kMarkEvery = 16;
    std::string_view Param(int index) const;
    void ClearParams();
    void AddParam(const char* bytes, size_t length);
    void TraceParams(const XStringA& text) const;

    XStringA m_strName;
    std::string m_paramText;
    std::vector<uint32_t> m_marks;
    int m_nParams = 0;
    bool m_bRawData = false;
    std::vector<uint8_t> m_rawData;  // parameter 0 of raw data (zero bytes included)
};

// One parsed print request. The request controller owns it (shared, so an inquiry can keep
// reading it while the request thread finishes it) and reads and writes the public fields under
// its request lock; the printer controllers read the mode and the functions, and a label
// controller fills m_ReadStatus while it runs the request.
class CWebPrintData {
public:
    CWebPrintData();
    virtual ~CWebPrintData();

    CWebPrintData(const CWebPrintData&) = delete;
    CWebPrintData& operator=(const CWebPrintData&) = delete;

    // False only when body is not JSON. A JSON body without usable functions is accepted.
    bool Parse(const XStringA& logicalName, const XStringA& body);
    // The same for a body the caller gives up: its strings are decoded where they lie (no copy
    // of each) and its text is left in an undefined state, of the same length.
    bool ParseInPlace(const XStringA& logicalName, XStringA& body);

    XStringA GetLogicalName() const;

    bool IsModeGiven() const { return m_bModeGiven; }
    int GetMode() const { return m_nMode; }
    int GetFunctionCount() const { return static_cast<int>(m_functions.size()); }
    // Null when index is out of range.
    const CWebPrintFuncData* GetFunction(int index) const;

    // Draws a fresh ResponseID into m_ResponseID: 8 letters A-Z/a-z from the kernel's random source.
    void MakeResponseID();
    static XStringA DrawResponseID();
    // Test seam: where ResponseIDs come from (null: the random draw).
    static void SetResponseIDSourceForTest(std::function<XStringA()> source);

    // Drops the functions and the print data once the request is final: a kept result needs only
    // the fields of the result JSON.
    void ReleaseFunctions();

    // The steps of Parse, for a reader of the body (Parse has its own; a second one checks it):
    // BeginRequest with what the member search found for "mode" and "id", then one AddDirectPrintData
    // (the text of "data") or AddFunction per member of "functions" in document order, then
    // EndRequest. AddDirectPrintData and AddFunction make nothing of an empty text and return
    // the number of functions.
    void BeginRequest(const XStringA& logicalName, bool modeGiven, int mode, int requestID);
    int AddDirectPrintData(std::string&& text);
    int AddFunction(const XStringA& name, std::string&& text);
    void EndRequest();

    int m_RequestID = 0;
    XStringA m_ResponseID;
    int m_nState = 0;            // RESULT_CODE
    XStringA m_strResult;        // result JSON
    XStringA m_ReadStatus;       // filled by a label printer's ReadStatus function
    uint32_t m_dwTickCount = 0;  // milliseconds of a monotonic clock at parse time
    XStringA m_strLogicalName;
    int m_nMode = 0;
    bool m_bModeGiven = false;
    int m_nFuncCount = 0;
    std::vector<std::unique_ptr<CWebPrintFuncData>> m_functions;

    // Printer kind under which the request controller counted the request when it queued it
    // (1 label, 2 receipt, 0 not counted), so the count is given back even when the printer has
    // left the list meanwhile.
    int m_nCountedKind = 0;

private:
    // Parse and ParseInPlace: writable is text itself, given up by the caller, or null.
    bool ReadBody(const XStringA& logicalName, const char* text, char* writable);
};

// Milliseconds of a monotonic clock, wrapping at 2^32 like a tick count.
uint32_t QuilletTickCount();
