// quillet.ini as a user or another program may have left it: read, queried, changed and
// written back.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "IniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The process id keeps parallel fuzzing processes from sharing one file, and the static is
    // built only once per process.
    static const std::string path = "/tmp/quillet-fuzz-ini-" + std::to_string(::getpid()) + ".ini";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    // The input bytes become the file unchanged, so any encoding or malformed line reaches Load.
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    CIniFile ini(path.c_str());
    if (ini.Load()) {
        const XStringAList sections = ini.GetSectionNames();
        for (int i = 0; i < sections.GetCount(); ++i) {
            const XStringA name = sections.GetAt(i);
            XStringA value;
            int number = 0;
            ini.GetString(name, "PortName", value, "");
            ini.GetInt(name, "PrinterType", number);
        }
        ini.SetString("Quillet", "ListenPort", "9100");
        ini.SetInt("Fuzz", "Value", static_cast<int>(size));
        // The first section is removed only after every section has been queried, so Save writes a
        // changed file.
        if (sections.GetCount() > 0) ini.DeleteSection(sections.GetAt(0));
        ini.Save();
    }
    // The file is removed on every run, including when Load fails.
    std::remove(path.c_str());
    return 0;
}
