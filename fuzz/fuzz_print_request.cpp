// The body of a print request: the JSON escaping pass and parser, then the request model with
// every parameter read in each of its forms.

#include "JsonHelper.h"
#include "WebPrintData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    rapidjson::Document doc;
    JsonParse(doc, text.c_str());
    CWebPrintData request;
    if (!request.Parse("Printer", text.c_str())) return 0;
    for (int i = 0; i < request.GetFunctionCount(); ++i) {
        const CWebPrintFuncData* function = request.GetFunction(i);
        if (!function) continue;
        function->GetName();
        function->GetParamsText();
        for (int p = 0; p <= function->GetParamCount(); ++p) {
            bool flag = false;
            int number = 0;
            XStringA value;
            function->GetParamBool(p, flag);
            function->GetParamInt(p, number);
            function->GetParamString(p, value);
        }
    }
    return 0;
}
