/*
 * Checks how CServiceSettings reads and writes the [Quillet] section of quillet.ini in a temporary
 * program folder. The tests cover the constructor values against the defaults Load uses, how
 * single keys are parsed, saves that edit lines in place or append the section, and a save with no
 * file. They also load the file shipped beside the program, and read the duplicate check through a
 * CServiceRootLink while Save changes it on another thread. Each case that loads a file builds a
 * fresh CServiceSettings, so values from one case cannot leak into the next.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "DevicesList.h"
#include "ServiceRootLink.h"
#include "ServiceSettings.h"
#include "TempFolder.h"
#include "WinHelper.h"

namespace {

// A program folder of our own, so quillet.ini is read from and written to it.
class ServiceSettingsTest : public testfs::ProgramFolderTest {
protected:
    // The prefix names the temporary folder that the fixture's Path, Write and Read work in.
    ServiceSettingsTest() : ProgramFolderTest("quillet-settings-") {}
};

// One expected value per field that ExpectFields compares; the order is the one the case tables
// use.
struct Expected {
    int listenPort, checkDupReq, showWindow, deviceLog, thruPassMode, thruPassPort, restrictPublic;
    const char* thruPassIp;
};

// Compares every field read from the section and tags each failure with the case name, so a table
// row that fails can be found.
void ExpectFields(const CServiceSettings& s, const Expected& e, const char* what) {
    EXPECT_EQ(s.m_ListenPort, e.listenPort) << what;
    EXPECT_EQ(s.m_CheckDupReq, e.checkDupReq) << what;
    EXPECT_EQ(s.m_ShowWindow, e.showWindow) << what;
    EXPECT_EQ(s.m_DeviceLog, e.deviceLog) << what;
    EXPECT_EQ(s.m_ThruPassMode, e.thruPassMode) << what;
    EXPECT_EQ(s.m_ThruPassPort, e.thruPassPort) << what;
    EXPECT_EQ(s.m_RestrictPublic, e.restrictPublic) << what;
    EXPECT_STREQ(s.m_ThruPassIP.GetString(), e.thruPassIp) << what;
}

// The constructor sets the listen port to 18080 and CheckDupReq to 1, but Load without a value
// gives 8080 and 0; ThruPassPort stays 18080 either way.
TEST_F(ServiceSettingsTest, ReadDefaultsDifferFromTheConstructorValues) {
    CServiceSettings settings;
    ExpectFields(settings, {18080, 1, 1, 0, 0, 18080, 1, ""}, "constructed");
    EXPECT_EQ(settings.m_ResponseStatus, 0);

    // Missing key, file, or section: the read defaults (8080 and no duplicate check).
    const struct {
        const char* what;
        const char* file;  // null: no file at all
    } sources[] = {
        {"no file", nullptr},
        {"empty file", ""},
        {"no Quillet section", "[Printer1]\r\nPrinterType=2\r\n"},
        {"empty Quillet section", "[Quillet]\r\n"},
    };
    for (const auto& source : sources) {
        // The file is removed before each source, so "no file" really has none; a null source then
        // skips writing. Load is expected to return true even with no file.
        unlink(Path().c_str());
        if (source.file != nullptr) Write(source.file);
        CServiceSettings loaded;
        EXPECT_TRUE(loaded.Load());
        // All four sources, from no file to an empty [Quillet] section, are expected to give the
        // same defaults.
        ExpectFields(loaded, {8080, 0, 1, 0, 0, 18080, 1, ""}, source.what);
    }
}

// Rows cover a blank value (-1), a value that is not a number (the default is kept), 70000 kept
// without a range check, and the pass-through keys. ThruPassPort and ThruPassIP are expected to be
// read only when ThruPassMode is 1. In mode 1 with no port key, the port is expected to be 8080,
// not 18080.
TEST_F(ServiceSettingsTest, ValuesFromTheFile) {
    const struct {
        const char* what;
        const char* section;
        Expected expected;
    } cases[] = {
        {"all keys",
         "ListenPort=9100\r\nCheckDupReq=1\r\nShowWindow=0\r\nDeviceLog=1\r\nRestrictPublic=0\r\n"
         "ResponseStatus=3\r\n",
         {9100, 1, 0, 1, 0, 18080, 0, ""}},
        {"empty value gives -1", "ListenPort=\r\n", {-1, 0, 1, 0, 0, 18080, 1, ""}},
        {"text value keeps the default",
         "CheckDupReq=yes\r\nListenPort=80x\r\n",
         {8080, 0, 1, 0, 0, 18080, 1, ""}},
        {"no range check", "ListenPort=70000\r\n", {70000, 0, 1, 0, 0, 18080, 1, ""}},
        {"pass-through keys read only in mode 1",
         "ThruPassMode=2\r\nThruPassPort=9000\r\nThruPassIP=10.0.0.9\r\n",
         {8080, 0, 1, 0, 2, 18080, 1, ""}},
        {"pass-through mode 1",
         "ThruPassMode=1\r\nThruPassPort=9000\r\nThruPassIP=10.0.0.9\r\n",
         {8080, 0, 1, 0, 1, 9000, 1, "10.0.0.9"}},
        {"pass-through mode 1 without a port", "ThruPassMode=1\r\n", {8080, 0, 1, 0, 1, 8080, 1, ""}},
    };
    for (const auto& c : cases) {
        // Each case rewrites the whole file as the [Quillet] header plus its own keys only.
        Write(std::string("[Quillet]\r\n") + c.section);
        CServiceSettings settings;
        settings.Load();
        ExpectFields(settings, c.expected, c.what);
    }
}

TEST_F(ServiceSettingsTest, SaveAppendsTheSectionWhenMissing) {
    Write("[Printer1]\r\nPrinterType=2\r\n");
    CServiceSettings settings;
    settings.Load();
    // The arguments map, by the checks that follow, to ShowWindow, CheckDupReq, ListenPort and
    // DeviceLog; Save also updates the fields in memory.
    EXPECT_TRUE(settings.Save(0, 1, 9000, 1));
    EXPECT_EQ(settings.m_ShowWindow, 0);
    EXPECT_EQ(settings.m_CheckDupReq, 1);
    EXPECT_EQ(settings.m_ListenPort, 9000);
    EXPECT_EQ(settings.m_DeviceLog, 1);
    // With no [Quillet] section, one is expected to be appended after a blank line, with the keys
    // and blank lines in exactly this layout; [Printer1] is kept as it was.
    EXPECT_EQ(Read(),
              "[Printer1]\r\nPrinterType=2\r\n\r\n[Quillet]\r\nShowWindow=0\r\nListenPort=9000\r\n"
              "\r\nCheckDupReq=1\r\n\r\nDeviceLog=1\r\n\r\n");

    // A second load of the saved file checks that the appended section reads back to the same
    // values.
    CServiceSettings again;
    again.Load();
    ExpectFields(again, {9000, 1, 0, 1, 0, 18080, 1, ""}, "after save");
}

// Keys already present are rewritten in place, keeping their " = " spacing and the trailing ";
// port" comment. CheckDupReq and DeviceLog, which were missing, are expected to be added at the
// end of the section, before the blank line ahead of [P]. Every other line stays as it was.
TEST_F(ServiceSettingsTest, SaveReplacesItsKeysInPlaceAndLeavesTheOthers) {
    const std::string before =
        "; Quillet\r\n[Quillet]\r\nRestrictPublic=0\r\nListenPort = 8080 ; port\r\n"
        "ResponseStatus=1\r\nThruPassMode=1\r\nThruPassIP=10.0.0.9\r\nThruPassPort=9000\r\n"
        "ShowWindow=1\r\n\r\n[P]\r\nPrinterType=1\r\n";
    Write(before);
    CServiceSettings settings;
    settings.Load();
    EXPECT_TRUE(settings.Save(0, 1, 18090, 0));
    EXPECT_EQ(Read(),
              "; Quillet\r\n[Quillet]\r\nRestrictPublic=0\r\nListenPort = 18090 ; port\r\n"
              "ResponseStatus=1\r\nThruPassMode=1\r\nThruPassIP=10.0.0.9\r\nThruPassPort=9000\r\n"
              "ShowWindow=0\r\nCheckDupReq=1\r\nDeviceLog=0\r\n\r\n[P]\r\nPrinterType=1\r\n");
}

// With no quillet.ini, Save returns false and creates no file, but still keeps the new values in
// memory.
TEST_F(ServiceSettingsTest, SaveWithoutAFileKeepsTheValuesInMemoryOnly) {
    CServiceSettings settings;
    settings.Load();
    EXPECT_FALSE(settings.Save(0, 1, 9000, 1));
    EXPECT_EQ(settings.m_ListenPort, 9000);
    // access returns -1 here when the file does not exist.
    EXPECT_EQ(access(Path().c_str(), F_OK), -1);
}

TEST_F(ServiceSettingsTest, DefaultFileOfTheProgramFolder) {
    // The file the build places beside the program gives the same values as no file.
    const std::string source = std::string(QUILLET_TEST_SOURCE_DIR) + "/../resources/quillet.ini";
    ASSERT_TRUE(std::ifstream(source).good()) << source;
    Write(testfs::ReadFile(source));
    CServiceSettings settings;
    settings.Load();
    ExpectFields(settings, {8080, 0, 1, 0, 0, 18080, 1, ""}, "default file");
    // Save on the shipped file must succeed, so that file has to take a save.
    EXPECT_TRUE(settings.Save(1, 0, 8080, 0));
}

// The settings dialog saves on the user-interface thread while the server thread reads the
// duplicate check for every request, through the root's link and without a lock. Under
// ThreadSanitizer a field that is not safe to share this way fails the test.
TEST_F(ServiceSettingsTest, TheDuplicateCheckIsReadWhileASaveChangesIt) {
    Write("[Quillet]\r\nCheckDupReq=0\r\n");
    CServiceSettings settings;
    settings.Load();
    CDevicesList printers;
    // The link gets an empty message function; only its view of the settings is used here.
    CServiceRootLink link(settings, printers, {});
    std::atomic<bool> saved{false};
    std::atomic<int> reads{0};
    std::thread server([&] {
        // The reader stops after a million reads or once the saves are done, so it ends even if
        // the flag were never set.
        for (int i = 0; i < 1000000 && !saved; ++i) {
            link.IsDuplicateCheckOn();
            ++reads;
        }
    });
    while (reads == 0) std::this_thread::yield();  // bounded by the reader's own bound
    // There are 20 saves that alternate the duplicate check: even i gives 1 and odd i gives 0. The
    // last one, i = 19, writes 0, so the link must then report the check as off.
    for (int i = 0; i < 20; ++i) settings.Save(1, i % 2 == 0 ? 1 : 0, 8080, 0);
    saved = true;
    server.join();
    EXPECT_FALSE(link.IsDuplicateCheckOn());
    // A single further save that turns the check on must show through the link right away.
    settings.Save(1, 1, 8080, 0);
    EXPECT_TRUE(link.IsDuplicateCheckOn());
}

}  // namespace
