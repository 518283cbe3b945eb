#pragma once
// The parser of a printer port: every device id in use gets its own copy of the bytes.

#include "ZRKParser.h"

class CPrinterParser : public CZRKParser {
public:
    // deviceCount device ids (1 to 256); usedFromStart marks them all in use (the one id of a
    // printer that may have an interface box behind it), else the port manager sets them in
    // use per opener.
    CPrinterParser(int deviceCount, bool usedFromStart);

    void Parse(const unsigned char* data, int length) override;
};
