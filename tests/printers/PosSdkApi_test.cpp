// The Kassix binding: where the library is loaded from, what happens without it or with an
// incomplete one, and how the model name is read out of its buffer.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PosController.h"
#include "PosSdkApi.h"
#include "PosTestSupport.h"
#include "ResultCode.h"
#include "WebPrintData.h"

using namespace pos_test;

namespace {

// Runs one function through the new interface with the controller's own binding, for tests that
// build their controllers without a fixture.
int RunNew(CPosController& pos, const char* name, const char* params) {
    CWebPrintFuncData function;
    function.Parse(name, params);
    return pos.CallNewAPI(function, pos.GetSdkApi());
}

// The same for the old interface.
int RunOld(CPosController& pos, const char* name, const char* params) {
    CWebPrintFuncData function;
    function.Parse(name, params);
    return pos.CallOldAPI(function, pos.GetSdkApi());
}

// The default path is libkassix.so in the program folder; a full load fills every entry point, and
// Unload brings the count back to 0 and the pointers back to null.
TEST(KassixBinding, LoadsAllEntryPointsFromTheProgramFolder) {
    if (!HaveKassix()) GTEST_SKIP() << "the Kassix stand-in is not built: " << KassixLibrary();
    ProgramFolder folder(true);
    EXPECT_EQ(folder.File("libkassix.so"), CPosSdkApi::GetDefaultLibraryPath().GetString());
    CPosSdkApi api;
    ASSERT_TRUE(api.Load());
    EXPECT_TRUE(api.IsLoaded());
    EXPECT_EQ(POS_SDK_ENTRY_POINT_COUNT, api.GetEntryPointCount());
    api.Unload();
    EXPECT_FALSE(api.IsLoaded());
    EXPECT_EQ(0, api.GetEntryPointCount());
    EXPECT_EQ(nullptr, api.m_selectInterface);
}

// Each case starts from a fresh binding and must end unloaded with no entry points: no file, a
// file that is not a library, or a bare name given to LoadFrom.
TEST(KassixBinding, RefusesWhatIsNotALibraryInTheProgramFolder) {
    if (!HaveKassix()) GTEST_SKIP() << "the Kassix stand-in is not built: " << KassixLibrary();
    ProgramFolder folder(false);
    const struct {
        const char* what;
        std::string path;
    } cases[] = {
        {"no file", ""},
        {"not a library", "garbage"},
        {"relative path", "libkassix.so"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CPosSdkApi api;
        if (c.path.empty()) {
            EXPECT_FALSE(api.Load());
        } else if (c.path == "garbage") {
            WriteFile(folder.File("libkassix.so"), "not an ELF file");
            EXPECT_FALSE(api.Load());
            // Removed so the next case finds no file there.
            fs::remove(folder.File("libkassix.so"));
        } else {
            // Even with the library in the current folder a bare name is never searched for.
            EXPECT_FALSE(api.LoadFrom(c.path.c_str()));
        }
        EXPECT_FALSE(api.IsLoaded());
        EXPECT_EQ(0, api.GetEntryPointCount());
    }
}

// With no library in the program folder the binding stays unloaded, every call that would reach
// Kassix returns RESULT_ERROR, a whole request included, and GetPrinterName and TestPrint return
// false; Disconnect leaves the controller unconnected.
TEST(KassixBinding, WithoutTheLibraryEveryOperationFailsQuietly) {
    ProgramFolder folder(false);
    CPosController pos;
    pos.SetDevice("Receipt", 2, "127.0.0.1:9", 2);
    EXPECT_EQ(CONTROLLER_KIND_RECEIPT, pos.GetControllerKind());
    EXPECT_FALSE(pos.GetSdkApi().IsLoaded());

    EXPECT_FALSE(pos.Connect());
    EXPECT_FALSE(pos.IsConnected());
    EXPECT_EQ(RESULT_ERROR, RunNew(pos, "cutPaper", ""));
    EXPECT_EQ(RESULT_ERROR, RunNew(pos, "checkPrinterStatus", ""));
    EXPECT_EQ(RESULT_ERROR, RunOld(pos, "printText", "x|0|0|0|0|0|0|0"));
    // Parameter checks still come first.
    EXPECT_EQ(RESULT_ERROR_JSON, RunNew(pos, "cutPaper", "1"));
    XStringA model;
    EXPECT_FALSE(pos.GetPrinterName("Receipt", model));
    EXPECT_FALSE(pos.TestPrint("Receipt"));
    pos.Disconnect();
    EXPECT_FALSE(pos.IsConnected());

    CWebPrintData request;
    ASSERT_TRUE(request.Parse("Receipt", R"({"id":3,"functions":{"cutPaper":"|"}})"));
    EXPECT_EQ(RESULT_ERROR, pos.ProcessQuilletRequest(request));
}

// Runs only when the build names an incomplete library. Entry points it lacks stay null; functions
// that need them fail while cutPaper still works, and the sample receipt still returns true.
TEST(KassixBinding, IncompleteLibraryFailsOnlyWhatItLacks) {
#ifndef QUILLET_KASSIX_PARTIAL
    GTEST_SKIP() << "no incomplete Kassix build configured";
#else
    if (!fs::exists(QUILLET_KASSIX_PARTIAL))
        GTEST_SKIP() << "incomplete Kassix build missing: " << QUILLET_KASSIX_PARTIAL;
    ProgramFolder folder(false);
    // Made before the controller so it outlives it and still records the calls the controller
    // makes when destroyed.
    CallLog log;
    // The constructor takes a library path, so this controller loads the library at the given
    // path.
    CPosController pos(QUILLET_KASSIX_PARTIAL);
    pos.SetDevice("Receipt", 2, "127.0.0.1:9", 2);
    ASSERT_TRUE(pos.GetSdkApi().IsLoaded());
    EXPECT_LT(pos.GetSdkApi().GetEntryPointCount(), POS_SDK_ENTRY_POINT_COUNT);
    EXPECT_EQ(nullptr, pos.GetSdkApi().m_printText);
    EXPECT_EQ(nullptr, pos.GetSdkApi().m_checkBattStatus);

    ASSERT_TRUE(pos.Connect());
    EXPECT_EQ(RESULT_SUCCESS, RunNew(pos, "cutPaper", ""));
    EXPECT_EQ(RESULT_ERROR, RunNew(pos, "printText", "x|0|0|0|0|0|0|0"));
    EXPECT_EQ(RESULT_ERROR, RunOld(pos, "checkStatus", ""));
    XStringA model;
    EXPECT_FALSE(pos.GetPrinterName("Receipt", model));
    pos.Disconnect();

    // The sample receipt makes the calls the library has and skips the rest.
    log.Clear();
    EXPECT_TRUE(pos.TestPrint("Receipt"));
    const std::vector<std::string> expected = {"selectInterface", "selectCommandMode", "openService",
                                               "getResult",       "cutPaper",          "isOpen",
                                               "closeService"};
    EXPECT_EQ(expected, log.Names());
#endif
}

// Stand-ins for getModelName that fill the buffer the way a library might.
std::vector<char16_t> g_modelBuffer;

// Copies the whole of g_modelBuffer into the caller's buffer and adds no terminator, so
// GetModelName itself must stop at the first zero or at the buffer's end.
int32_t FillModelName(int32_t, char16_t* buffer) {
    for (size_t i = 0; i < g_modelBuffer.size(); ++i) buffer[i] = g_modelBuffer[i];
    return 0;
}

// A fresh binding per case has only m_getModelName set. 128 characters with no zero are all kept,
// reading stops at the first zero, and é becomes the single byte E9 of the ANSI code page under
// the UTF-8 locale; a binding without the entry point gives an empty name.
TEST(KassixBinding, ModelNameIsReadUpToItsEndOrTheBuffersEnd) {
    const struct {
        const char* what;
        std::vector<char16_t> buffer;
        std::string name;
    } cases[] = {
        {"nothing written", {}, ""},
        {"127 characters", std::vector<char16_t>(127, u'M'), std::string(127, 'M')},
        {"128 characters, no terminator", std::vector<char16_t>(128, u'N'), std::string(128, 'N')},
        {"stops at the first zero", {u'A', u'B', 0, u'C', u'D'}, "AB"},
        {"ANSI code page", {u'Q', u'\u00E9'}, "Q\xE9"},
    };
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_modelBuffer = c.buffer;
        CPosSdkApi api;
        api.m_getModelName = &FillModelName;
        EXPECT_EQ(c.name, api.GetModelName().GetString());
    }
    CPosSdkApi none;
    EXPECT_TRUE(none.GetModelName().IsEmpty());
}

}  // namespace
