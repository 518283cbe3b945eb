#pragma once
// Loads the built libkassix.so from the program folder, as Quillet does, and binds its
// entry points; plus small helpers the Kassix tests share.

#include "kassix.h"
#include "FakePrinter.h"
#include "KassixHooks.h"
#include "TempFolder.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kassix_test {

using quillet_test::Bytes;

#define KASSIX_ENTRY(name) decltype(&::name) name = nullptr;
#define KASSIX_BIND(name) name = reinterpret_cast<decltype(&::name)>(::dlsym(module, #name));

struct KassixApi {
    void* module = nullptr;
    KASSIX_ENTRY_POINTS(KASSIX_ENTRY)

    static const char* Path() { return QUILLET_PROGRAM_DIR "/libkassix.so"; }

    // Loaded once per test binary and never unloaded: the library keeps its handle table.
    static KassixApi& Get() {
        static KassixApi api = [] {
            KassixApi a;
            a.module = ::dlopen(Path(), RTLD_NOW | RTLD_LOCAL);
            if (a.module) a.BindAll();
            return a;
        }();
        return api;
    }

private:
    void BindAll() { KASSIX_ENTRY_POINTS(KASSIX_BIND) }
};

using quillet_test::KassixHooks;

// A folder of its own under /tmp, removed with everything in it.
class TempDir : public testfs::TempFolder {
public:
    TempDir() : TempFolder("kassix_test_") {}
};

inline std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

inline std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline Bytes B(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

inline Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Base of the tests that talk to a printer: the library, a TCP fake printer and an open
// handle to it.
class KassixPrinterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(api.module, nullptr) << ::dlerror();
        ASSERT_TRUE(printer.IsListening());
        h = api.selectInterface(2, printer.PortString16().c_str());
        ASSERT_GT(h, 0);
        ASSERT_EQ(api.openService(h), KASSIX_SUCCESS);
    }
    void TearDown() override {
        if (h > 0) api.closeService(h, 0);
    }

    // The bytes one call sends: everything the printer receives up to a marker written
    // right after the call. Results are compared by the caller.
    template <class F>
    Bytes BytesOf(F&& call, int32_t* result = nullptr) {
        printer.ClearReceived();
        int32_t r = call();
        if (result) *result = r;
        static const Bytes marker = quillet_test::ToBytes("<<end-of-call>>");
        EXPECT_EQ(api.directIO(h, marker.data(), static_cast<int32_t>(marker.size())), 0);
        EXPECT_TRUE(printer.WaitForSequence(marker, 3000));
        Bytes got = printer.Received();
        size_t at = 0;
        quillet_test::Contains(got, marker, &at);
        got.resize(at);
        return got;
    }

    KassixApi& api = KassixApi::Get();
    quillet_test::FakeTcpPrinter printer;
    int32_t h = 0;
};

}  // namespace kassix_test
