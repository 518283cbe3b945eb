// Trace log: channels and levels, the "trace.txt" switch, line form, file names and
// roll-over, dumps, the fatal file, and writers racing registration.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TempFolder.h"
#include "TraceManager.h"
#include "WinHelper.h"

namespace {

// Clock under the test's control; local time is UTC so expected names need no time zone.
class FakeClock : public CTraceClock {
public:
    explicit FakeClock(std::chrono::system_clock::time_point start) : m_now(start) {}
    // Local time is computed with gmtime_r, so both file names and line timestamps come out in
    // UTC, the same as NameAt.
    std::chrono::system_clock::time_point Now() const override { return m_now; }
    void ToLocal(time_t seconds, struct tm& out) const override { gmtime_r(&seconds, &out); }
    // Moves only the time the manager sees; birth times on disk stay real.
    void Advance(std::chrono::milliseconds by) { m_now += by; }
    void Set(std::chrono::system_clock::time_point t) { m_now = t; }

private:
    std::chrono::system_clock::time_point m_now;
};

using testfs::ReadFile;

// Returns the names in a folder without "." and "..". A missing folder gives an empty set, so "no
// files" can be checked whether or not the folder was ever created.
std::set<std::string> ListFolder(const std::string& folder) {
    std::set<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
    return names;
}

bool PathExists(const std::string& path) {
    struct stat st {};
    // lstat instead of stat, so a symlink counts as present even when its target is missing.
    return lstat(path.c_str(), &st) == 0;
}

// Wall time "now" rounded down to a minute, moved to second 3 of that minute; the file
// system's birth times are real, so the fake clock must start near real time.
std::chrono::system_clock::time_point RealMinute() {
    auto now = std::chrono::system_clock::now();
    auto minutes = std::chrono::floor<std::chrono::minutes>(now);
    return minutes + std::chrono::seconds(3);
}

// Builds the expected file name channel_MMDD_HHMM.ext from a UTC time, the same form the manager
// uses under FakeClock. For example, 08:05 on 7 March gives "NetPRN_0307_0805.log"; tm_mon counts
// from 0, hence the + 1.
std::string NameAt(const std::string& channel, std::chrono::system_clock::time_point t,
                   const char* extension) {
    time_t seconds = std::chrono::system_clock::to_time_t(t);
    struct tm local {};
    gmtime_r(&seconds, &local);
    char buffer[256];
    snprintf(buffer, sizeof(buffer), "%s_%02d%02d_%02d%02d.%s", channel.c_str(), local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, extension);
    return buffer;
}

constexpr int kPort = 4242;  // a port channel id as the port manager would give

// Each test gets a fresh temporary program folder, whose "Log" subfolder is the default log
// folder, and a FakeClock installed into the process-wide CTraceManager. SetUp fails if channels
// are still registered, because leftovers would carry levels and folders into the next test.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = m_temp.Path();
        ASSERT_FALSE(m_folder.empty());
        m_logFolder = m_folder + "/Log";
        m_clock = std::make_unique<FakeClock>(RealMinute());
        CTraceManager::SetClock(m_clock.get());
        ASSERT_FALSE(CTraceManager::Exists()) << "a previous test left channels registered";
    }

    void TearDown() override {
        // Every id any test here registers, including the dump id, is removed whether or not this
        // test used it, so the next SetUp's Exists check holds.
        for (int id : {TRACE_ID_APP, kPort, kPort + TRACE_ID_DUMP_OFFSET, kPort + 1, kPort + 2})
            TraceUnregister(id);
        // A fatal write leaves an empty manager behind until a removal finds the table empty.
        TraceUnregister(-1);
        // The manager stops pointing at the FakeClock before the fixture destroys it.
        CTraceManager::SetClock(nullptr);
        ASSERT_TRUE(m_temp.Remove());
    }

    // Creates trace.txt in the program folder, the switch that lets the application channel exist
    // and raises switch-aware registrations by one level.
    void CreateSwitchFile() { std::ofstream(m_folder + "/trace.txt") << "on"; }

    // The name is empty until the channel's first write, so call this only after writing.
    std::string ChannelFile(int id) {
        return m_logFolder + "/" + CTraceManager::GetChannelFileName(id).GetString();
    }

    testfs::TempProgramFolder m_temp{"quillet_trace_"};
    std::string m_folder;
    std::string m_logFolder;
    std::unique_ptr<FakeClock> m_clock;
};

// Without the switch file the application channel gets level 0, which writes nothing and does not
// create the log folder. Level 0 means no channel exists, so the second TraceRegisterApp counts as
// a first registration, not a repeat.
TEST_F(TraceTest, ApplicationChannelExistsOnlyWithSwitchFile) {
    TraceRegisterApp();
    EXPECT_EQ(CTraceManager::GetChannelLevel(TRACE_ID_APP), 0);
    TraceLog("CApp::Start", 1, "%s", "not written");
    TraceError("CApp::Start", 2, "%s", "not written either");
    EXPECT_FALSE(PathExists(m_logFolder));

    CreateSwitchFile();
    TraceRegisterApp();
    ASSERT_EQ(CTraceManager::GetChannelLevel(TRACE_ID_APP), 1);
    TraceLog("CApp::Start", 3, "normal %d", 1);
    // At level 1, normal lines are written and detail lines are dropped.
    TraceDetail("CApp::Start", 4, "detailed %d", 2);
    std::string text = ReadFile(ChannelFile(TRACE_ID_APP));
    EXPECT_NE(text.find("normal 1"), std::string::npos);
    EXPECT_EQ(text.find("detailed 2"), std::string::npos);
    // Named after the program file, without folder and extension.
    EXPECT_EQ(CTraceManager::GetChannelFileName(TRACE_ID_APP).Find("test_common_"), 0);
}

// With useSwitch, the switch file raises the level by one and caps it at 2: 0 becomes 1, 1 becomes
// 2, and 2 stays 2. Without useSwitch the file changes nothing.
TEST_F(TraceTest, SwitchFileRaisesRegisteredLevelByOneUpToTwo) {
    struct Case {
        int level;
        bool switchFile;
        bool useSwitch;
        int expected;  // 0: no channel
    } cases[] = {
        {0, false, true, 0}, {1, false, true, 1}, {2, false, true, 2}, {0, true, true, 1},
        {1, true, true, 2},  {2, true, true, 2},  {1, true, false, 1}, {0, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "level " << c.level << " switch " << c.switchFile << " use " << c.useSwitch);
        // Each case starts without the switch file; when there is no file to remove, unlink simply
        // fails.
        unlink((m_folder + "/trace.txt").c_str());
        if (c.switchFile) CreateSwitchFile();
        TraceRegister(c.level, kPort, XStringA("ComPRN"), XStringA(), c.useSwitch);
        EXPECT_EQ(CTraceManager::GetChannelLevel(kPort), c.expected);
        TraceUnregister(kPort);
    }
    // Direct additions (the port manager's dump channels) ignore the switch file.
    CreateSwitchFile();
    // TraceAddChannel takes the level as given, so a dump channel asked for at 1 stays 1 and a
    // channel asked for at 0 stays 0.
    TraceAddChannel(kPort + TRACE_ID_DUMP_OFFSET, 1, XStringA("ComPRN"), XStringA());
    EXPECT_EQ(CTraceManager::GetChannelLevel(kPort + TRACE_ID_DUMP_OFFSET), 1);
    TraceAddChannel(kPort, 0, XStringA("ComPRN"), XStringA());
    EXPECT_EQ(CTraceManager::GetChannelLevel(kPort), 0);
}

// The first registration fixes the level, name and folder. The second, with level 2 and another
// folder, is ignored, so detail lines stay dropped and the file keeps the "First" name.
TEST_F(TraceTest, SecondRegistrationOfAnIdChangesNothing) {
    TraceRegister(1, kPort, XStringA("First"), XStringA(), false);
    TraceRegister(2, kPort, XStringA("Second"), XStringA("/elsewhere"), false);
    EXPECT_EQ(CTraceManager::GetChannelLevel(kPort), 1);
    TraceDetailId(kPort, "T::t", 1, "%s", "dropped at level 1");
    TraceLogId(kPort, "T::t", 2, "%s", "kept");
    EXPECT_EQ(CTraceManager::GetChannelFileName(kPort).Find("First_"), 0);
    EXPECT_EQ(CTraceManager::GetLogDirectory(), XStringA(m_logFolder.c_str()));
    std::string text = ReadFile(ChannelFile(kPort));
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find("kept"), std::string::npos);
}

// Only a lowercase ".exe" suffix is dropped, and only when something comes before it.
// "QUILLET.EXE" and a bare "exe" keep their names, and "my.tool.exe" loses only the last suffix.
TEST_F(TraceTest, ChannelNameLosesOnlyLowerCaseExeExtension) {
    struct Case {
        const char* name;
        const char* filePrefix;
    } cases[] = {
        {"quillet.exe", "quillet_"}, {"QUILLET.EXE", "QUILLET.EXE_"},
        {"my.tool.exe", "my.tool_"}, {"exe", "exe_"},
        {"UsbPRN", "UsbPRN_"},
    };
    int id = kPort;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceRegister(1, id, XStringA(c.name), XStringA(), false);
        // A write is needed because the file name is set only on the first write.
        TraceLogId(id, "T::t", 1, "x");
        EXPECT_EQ(CTraceManager::GetChannelFileName(id).Find(c.filePrefix), 0)
            << CTraceManager::GetChannelFileName(id).GetString();
        TraceUnregister(id);
    }
}

// A line is "(HH:MM:SS.mmm) tag(line) ", then "<ERROR> " for errors only, then the message and
// CRLF. Milliseconds are padded to three digits, as 42 becomes "042".
TEST_F(TraceTest, LineFormOfNormalAndErrorLines) {
    // 08:05:03.042 on 7 March.
    struct tm when {};
    when.tm_year = 2024 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 7;
    when.tm_hour = 8;
    when.tm_min = 5;
    when.tm_sec = 3;
    // timegm reads the struct as UTC, matching FakeClock's gmtime_r, so the name comes out as
    // 0307_0805.
    m_clock->Set(std::chrono::system_clock::from_time_t(timegm(&when)) + std::chrono::milliseconds(42));
    TraceRegister(1, kPort, XStringA("NetPRN"), XStringA(), false);
    TraceErrorId(kPort, "CNetHelper::GetIpAddressByName", 212, "cannot resolve %s", "printer-7");
    TraceLogId(kPort, "CNetHelper::GetIpAddressByName", 213, "%d tries", 3);
    // The file is named from the fake minute, and the fake clock is far from the real birth
    // time: without the same-minute rule the second line would roll over.
    EXPECT_EQ(CTraceManager::GetChannelFileName(kPort), XStringA("NetPRN_0307_0805.log"));
    EXPECT_EQ(ReadFile(ChannelFile(kPort)),
              "(08:05:03.042) CNetHelper::GetIpAddressByName(212) <ERROR> cannot resolve printer-7\r\n"
              "(08:05:03.042) CNetHelper::GetIpAddressByName(213) 3 tries\r\n");
}

// The line is logged from a member of a named class, so the tag can be checked to carry the class
// and method.
struct TagHolder {
    static std::string LogFromMember(int id) {
        TRACE_PORT(id, 1, "value %d", 5);
        return __PRETTY_FUNCTION__;
    }
};

TEST_F(TraceTest, MacrosTagLinesWithClassAndMethod) {
    // Level 2 keeps TRACE_PORT's level-2 line. TRACE_SCOPE_ID in an empty block must leave both a
    // "+" line and a "-" line.
    TraceRegister(2, kPort, XStringA("ComPRN"), XStringA(), false);
    TagHolder::LogFromMember(kPort);
    { TRACE_SCOPE_ID(kPort); }
    TRACE_PORT(kPort, 2, "%s", "detail");
    std::string text = ReadFile(ChannelFile(kPort));
    EXPECT_NE(text.find("TagHolder::LogFromMember("), std::string::npos) << text;
    EXPECT_NE(text.find(") value 5\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(") +\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(") -\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(") detail\r\n"), std::string::npos) << text;
}

// TraceShortTag drops the return type, the "static" keyword, parameters, a trailing const and a
// lambda suffix, and keeps namespaces and the class. Text without parentheses comes back
// unchanged, and null gives "".
TEST(TraceShortTagTest, ReducesPrettyFunctionToClassAndMethod) {
    struct Case {
        const char* pretty;
        const char* tag;
    } cases[] = {
        {"void CNetHelper::GetIpAddressByName(const char*)", "CNetHelper::GetIpAddressByName"},
        {"static XStringA CWinHelper::GetModuleFolder()", "CWinHelper::GetModuleFolder"},
        {"std::map<int, std::basic_string<char> > ns::CFoo::Bar(int) const", "ns::CFoo::Bar"},
        {"const char* CFoo::Name() const", "CFoo::Name"},
        {"CPortCom::CPortCom(int)", "CPortCom::CPortCom"},
        {"int main()", "main"},
        {"void CWebServer::Run()::<lambda()>", "CWebServer::Run"},
        {"CQevHTTPRequest::ParseHttp", "CQevHTTPRequest::ParseHttp"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(TraceShortTag(c.pretty), XStringA(c.tag)) << c.pretty;
    EXPECT_EQ(TraceShortTag(nullptr), XStringA(""));
}

// A message body is limited to 2047 characters before the CRLF. 'L' at index 2046 must survive and
// 'X' at index 2047 must not, which pins the boundary exactly.
TEST_F(TraceTest, LongMessageIsCutAt2047Characters) {
    TraceRegister(1, kPort, XStringA("ComPRN"), XStringA(), false);
    std::string message(5000, 'm');
    message[2046] = 'L';  // the last character kept
    message[2047] = 'X';  // the first one cut
    TraceLogId(kPort, "T::t", 1, "%s", message.c_str());
    std::string text = ReadFile(ChannelFile(kPort));
    const std::string tag = " T::t(1) ";
    size_t start = text.find(tag);
    ASSERT_NE(start, std::string::npos);
    // After the tag comes only the cut message and CRLF: 2047 + 2 characters.
    std::string written = text.substr(start + tag.size());
    ASSERT_EQ(written.size(), 2047u + 2u);
    EXPECT_EQ(written[2046], 'L');
    EXPECT_EQ(written.substr(2047), "\r\n");
    EXPECT_EQ(written.find('X'), std::string::npos);
}

// With nothing registered, neither the manager nor the log folder comes into being. With a channel
// registered, a line below its level or for another id still creates no file.
TEST_F(TraceTest, WritesToMissingChannelsOrBelowLevelAreDropped) {
    TraceLogId(kPort, "T::t", 1, "%s", "nobody listens");
    TraceDump("abc", kPort, 3);
    EXPECT_FALSE(CTraceManager::Exists());
    EXPECT_FALSE(PathExists(m_logFolder));

    TraceRegister(1, kPort, XStringA("ComPRN"), XStringA(), false);
    TraceDetailId(kPort, "T::t", 1, "%s", "too detailed");
    TraceLogId(kPort + 1, "T::t", 1, "%s", "other channel");
    EXPECT_TRUE(ListFolder(m_logFolder).empty());
}

// Registration alone names no file. The first write, two minutes later, takes its name from that
// minute, and a write 20 minutes after that still appends to the same young, small file.
TEST_F(TraceTest, FileNamedFromMinuteOfFirstWriteNotOfRegistration) {
    TraceRegister(1, kPort, XStringA("UsbPRN"), XStringA(), false);
    EXPECT_TRUE(CTraceManager::GetChannelFileName(kPort).IsEmpty());
    m_clock->Advance(std::chrono::minutes(2));
    TraceLogId(kPort, "T::t", 1, "first");
    EXPECT_EQ(std::string(CTraceManager::GetChannelFileName(kPort).GetString()),
              NameAt("UsbPRN", m_clock->Now(), "log"));
    // Later minutes keep writing to the same file while it is young and small.
    m_clock->Advance(std::chrono::minutes(20));
    TraceLogId(kPort, "T::t", 2, "second");
    EXPECT_EQ(ListFolder(m_logFolder).size(), 1u);
}

// Once a file reaches 3 MB, the next write picks a name from the current minute. While that name
// equals the old one, writing continues in the full file.
TEST_F(TraceTest, FullFileRollsOverToFileOfCurrentMinute) {
    TraceRegister(1, kPort, XStringA("ComPRN"), XStringA(), false);
    TraceLogId(kPort, "T::t", 1, "first");
    std::string first = ChannelFile(kPort);
    // Grow the file to exactly 3 MB: the limit counts whole megabytes.
    ASSERT_EQ(truncate(first.c_str(), 3 * 1048576), 0);

    // Same minute: the new name equals the old one, so the line still goes there.
    TraceLogId(kPort, "T::t", 2, "same minute");
    EXPECT_EQ(ChannelFile(kPort), first);
    EXPECT_NE(ReadFile(first).find("same minute"), std::string::npos);

    // One minute later the name differs, so the line opens a new file and the full one gets
    // nothing more.
    m_clock->Advance(std::chrono::minutes(1));
    TraceLogId(kPort, "T::t", 3, "next minute");
    std::string second = ChannelFile(kPort);
    EXPECT_EQ(second, m_logFolder + "/" + NameAt("ComPRN", m_clock->Now(), "log"));
    EXPECT_NE(second, first);
    EXPECT_EQ(ReadFile(first).find("next minute"), std::string::npos);
    EXPECT_NE(ReadFile(second).find("next minute"), std::string::npos);
}

// 100 bytes below 3 MB is not full, so even a later minute keeps the same file.
TEST_F(TraceTest, FileJustBelowSizeLimitIsStillAppendedTo) {
    TraceRegister(1, kPort, XStringA("ComPRN"), XStringA(), false);
    TraceLogId(kPort, "T::t", 1, "first");
    std::string first = ChannelFile(kPort);
    ASSERT_EQ(truncate(first.c_str(), 3 * 1048576 - 100), 0);
    m_clock->Advance(std::chrono::minutes(1));
    TraceLogId(kPort, "T::t", 2, "still here");
    EXPECT_EQ(ChannelFile(kPort), first);
}

// The file is kept at 59 minutes and replaced at 61 minutes by one named from the current minute,
// which leaves two files.
TEST_F(TraceTest, FileOlderThanAnHourRollsOver) {
    TraceRegister(1, kPort, XStringA("ComPRN"), XStringA(), false);
    TraceLogId(kPort, "T::t", 1, "first");
    std::string first = ChannelFile(kPort);

    m_clock->Advance(std::chrono::minutes(59));
    TraceLogId(kPort, "T::t", 2, "59 minutes later");
    EXPECT_EQ(ChannelFile(kPort), first);

    m_clock->Advance(std::chrono::minutes(2));
    TraceLogId(kPort, "T::t", 3, "61 minutes later");
    EXPECT_EQ(ChannelFile(kPort), m_logFolder + "/" + NameAt("ComPRN", m_clock->Now(), "log"));
    EXPECT_NE(ChannelFile(kPort), first);
    EXPECT_EQ(ListFolder(m_logFolder).size(), 2u);
}

// Dumps go to channel kPort + TRACE_ID_DUMP_OFFSET with a ".bin" name and hold raw bytes without
// timestamps or CRLF. Null data and a zero or negative length write nothing, so the file holds the
// six bytes exactly.
TEST_F(TraceTest, DumpWritesRawBytesAndRollsIntoBinFile) {
    TraceRegister(1, kPort + TRACE_ID_DUMP_OFFSET, XStringA("ComPRN"), XStringA(), false);
    const unsigned char bytes[] = {0x1b, 0x40, 0x00, 0x0d, 0x0a, 0xff};
    TraceDump(bytes, kPort, sizeof(bytes));
    TraceDump(nullptr, kPort, 4);
    TraceDump(bytes, kPort, 0);
    TraceDump(bytes, kPort, -3);
    std::string first = ChannelFile(kPort + TRACE_ID_DUMP_OFFSET);
    EXPECT_EQ(first, m_logFolder + "/" + NameAt("ComPRN", m_clock->Now(), "bin"));
    EXPECT_EQ(ReadFile(first), std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes)));

    // After 90 minutes the age rule starts a second bin file that holds only the next dump.
    m_clock->Advance(std::chrono::minutes(90));
    TraceDump(bytes, kPort, 2);
    std::string second = ChannelFile(kPort + TRACE_ID_DUMP_OFFSET);
    EXPECT_EQ(second, m_logFolder + "/" + NameAt("ComPRN", m_clock->Now(), "bin"));
    EXPECT_EQ(ReadFile(second), std::string("\x1b\x40", 2));

    // Takes the port id, not the dump id. As the only channel left, its removal makes the manager
    // go away.
    TraceUnregisterDump(kPort);
    EXPECT_FALSE(CTraceManager::Exists());
}

// The first registration decides the folder. An empty or relative name is placed under the program
// folder, with "Log" as the default and a trailing slash dropped. Later registrations cannot move
// the folder until every channel is gone.
TEST_F(TraceTest, FolderIsFixedUntilLastChannelGoes) {
    struct Case {
        const char* given;
        std::string expected;
    } cases[] = {
        {"", m_folder + "/Log"},
        {"Log", m_folder + "/Log"},
        {"logs/", m_folder + "/logs"},
        {"", m_folder + "/Log"},
    };
    std::string absolute = m_folder + "/absolute";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        TraceRegister(1, kPort, XStringA("A"), XStringA(c.given), false);
        // A later registration with another folder does not move it.
        TraceRegister(1, kPort + 1, XStringA("B"), XStringA(absolute.c_str()), false);
        EXPECT_EQ(std::string(CTraceManager::GetLogDirectory().GetString()), c.expected);
        TraceUnregister(kPort);
        TraceUnregister(kPort + 1);
        EXPECT_FALSE(CTraceManager::Exists());
    }
    // After the last removal a new registration decides again.
    TraceRegister(1, kPort, XStringA("A"), XStringA((absolute + "/").c_str()), false);
    TraceLogId(kPort, "T::t", 1, "x");
    EXPECT_EQ(std::string(CTraceManager::GetLogDirectory().GetString()), absolute);
    EXPECT_EQ(ListFolder(absolute).size(), 1u);
}

// TraceFatal needs no channel: it writes an "<ERROR>" line to "fatal_MMDD_HHMM.log" in the default
// log folder.
TEST_F(TraceTest, FatalLineIsWrittenWithoutAnyChannel) {
    TraceFatal("CQevServer::Start", 77, "fail to WSAStartup in %s", "CQevServer");
    std::string name = NameAt("fatal", m_clock->Now(), "log");
    std::string text = ReadFile(m_logFolder + "/" + name);
    EXPECT_NE(text.find(" CQevServer::Start(77) <ERROR> fail to WSAStartup in CQevServer\r\n"),
              std::string::npos)
        << text;
    // Each fatal line names its file afresh from the time.
    m_clock->Advance(std::chrono::minutes(3));
    TraceFatal("CQevServer::Start", 78, "again");
    EXPECT_TRUE(PathExists(m_logFolder + "/" + NameAt("fatal", m_clock->Now(), "log")));
    EXPECT_EQ(ListFolder(m_logFolder).size(), 2u);
}

TEST_F(TraceTest, PlantedSymlinkAtLogFileIsNotFollowed) {
    TraceRegister(1, kPort, XStringA("ComPRN"), XStringA(), false);
    // The folder has to exist before the first write so the symlink can be placed at exactly the
    // name that write will use.
    ASSERT_EQ(mkdir(m_logFolder.c_str(), 0755), 0);
    std::string victim = m_folder + "/victim.txt";
    std::ofstream(victim) << "untouched";
    std::string name = NameAt("ComPRN", m_clock->Now(), "log");
    ASSERT_EQ(symlink(victim.c_str(), (m_logFolder + "/" + name).c_str()), 0);
    TraceLogId(kPort, "T::t", 1, "%s", "must not land in the victim");
    EXPECT_EQ(ReadFile(victim), "untouched");
}

// Four writers log 200 lines each on one channel while another thread keeps adding, writing to and
// removing a second channel. All 800 lines must arrive whole.
TEST_F(TraceTest, LinesOfManyThreadsStayWholeWhileChannelsComeAndGo) {
    TraceRegister(1, kPort, XStringA("ComPRN"), XStringA(), false);
    constexpr int kWriters = 4;
    constexpr int kLines = 200;
    std::atomic<bool> stop{false};
    // Registration and removal of another channel race the writers; the writers' channel
    // keeps the manager alive.
    std::thread churn([&] {
        // Stops once the writers are done, after at most 2000 rounds.
        for (int i = 0; i < 2000 && !stop.load(); ++i) {
            TraceRegister(1, kPort + 2, XStringA("Churn"), XStringA(), false);
            TraceLogId(kPort + 2, "T::churn", i, "c");
            TraceUnregister(kPort + 2);
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w] {
            for (int i = 0; i < kLines; ++i) TraceLogId(kPort, "T::w", w, "writer %d line %d end", w, i);
        });
    }
    for (auto& t : writers) t.join();
    stop = true;
    churn.join();

    std::istringstream lines(ReadFile(ChannelFile(kPort)));
    std::string line;
    int count = 0;
    // getline splits at '\n' and leaves the '\r' at the end of each line. Mixed writes would show
    // up as a line without " end\r" or as a wrong count.
    while (std::getline(lines, line)) {
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\r');
        EXPECT_NE(line.find(" end\r"), std::string::npos) << line;
        ++count;
    }
    EXPECT_EQ(count, kWriters * kLines);
}

// Files stay open between writes; one that was moved away or deleted meanwhile (by hand or by
// a log rotation) is opened again under its name, and the moved file gets nothing more.
TEST_F(TraceTest, AFileMovedOrDeletedIsOpenedAgainUnderItsName) {
    const struct {
        const char* what;
        bool move;
    } cases[] = {{"moved", true}, {"deleted", false}};
    // In both cases the next write reopens the file under the same name, which then holds only
    // "after".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TraceRegister(1, kPort, XStringA("ComPRN"), XStringA(), false);
        TraceLogId(kPort, "T::t", 1, "%s", "before");
        const std::string path = ChannelFile(kPort);
        const std::string moved = m_folder + "/moved.log";
        ASSERT_EQ(c.move ? rename(path.c_str(), moved.c_str()) : unlink(path.c_str()), 0);
        TraceLogId(kPort, "T::t", 2, "%s", "after");
        EXPECT_EQ(ChannelFile(kPort), path);
        const std::string text = ReadFile(path);
        EXPECT_EQ(text.find("before"), std::string::npos) << text;
        EXPECT_NE(text.find("after"), std::string::npos) << text;
        if (c.move) {
            EXPECT_EQ(ReadFile(moved).find("after"), std::string::npos);
        }
        // Both files are removed so the second case starts fresh; it runs in the same fake minute
        // and so reuses the same path.
        TraceUnregister(kPort);
        unlink(path.c_str());
        unlink(moved.c_str());
    }
}

// A channel whose file is slow to take a write (a full disk, a stalled network share) holds up
// only its own writers: other channels, dumps, registration and removal go on meanwhile.
TEST_F(TraceTest, AChannelStuckInItsWriteHoldsUpNoOtherChannel) {
    TraceRegister(1, kPort, XStringA("Stuck"), XStringA(), false);
    TraceRegister(1, kPort + 1, XStringA("Free"), XStringA(), false);
    TraceRegister(1, kPort + TRACE_ID_DUMP_OFFSET, XStringA("Free"), XStringA(), false);
    std::shared_ptr<_TRACE_INFO_> stuck;
    {
        // The shared lock keeps the table stable while Find returns a shared reference to the
        // channel's record. Holding that record's fileLock makes the channel look stuck in a
        // write.
        std::shared_lock<std::shared_mutex> guard(CTraceManager::Lock());
        stuck = CTraceManager::GetInstance()->Find(kPort);
    }
    ASSERT_NE(stuck, nullptr);
    std::unique_lock<std::mutex> holdWrite(stuck->fileLock);

    // This write has to wait for fileLock.
    auto blocked = std::async(std::launch::async, [] { TraceLogId(kPort, "T::t", 1, "%s", "late line"); });
    auto others = std::async(std::launch::async, [] {
        TraceLogId(kPort + 1, "T::t", 2, "%s", "free line");
        const unsigned char bytes[] = {0x10, 0x04, 0x01};
        TraceDump(bytes, kPort, sizeof(bytes));
        TraceRegister(1, kPort + 2, XStringA("Churn"), XStringA(), false);
        TraceLogId(kPort + 2, "T::t", 3, "%s", "churn line");
        TraceUnregister(kPort + 2);
        TraceFatal("T::t", 4, "%s", "fatal line");
    });
    // Within 10 s, the other channel, the dump, a registration and removal, and a fatal line must
    // all finish while the stuck channel's file lock is held.
    ASSERT_EQ(others.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // 50 ms without an answer shows the stuck write is still waiting.
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_NE(ReadFile(ChannelFile(kPort + 1)).find("free line"), std::string::npos);
    EXPECT_EQ(ReadFile(ChannelFile(kPort + TRACE_ID_DUMP_OFFSET)), "\x10\x04\x01");

    // Once the lock is released the waiting line must land.
    holdWrite.unlock();
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(ReadFile(ChannelFile(kPort)).find("late line"), std::string::npos);
}

// A channel removed while one of its lines is being written is not freed under the writer: the
// line still lands in its file.
TEST_F(TraceTest, ALineBeingWrittenWhenItsChannelGoesStillLands) {
    TraceRegister(1, kPort, XStringA("Going"), XStringA(), false);
    TraceRegister(1, kPort + 1, XStringA("Stays"), XStringA(), false);
    TraceLogId(kPort, "T::t", 1, "%s", "first");
    const std::string path = ChannelFile(kPort);
    std::shared_ptr<_TRACE_INFO_> going;
    {
        std::shared_lock<std::shared_mutex> guard(CTraceManager::Lock());
        // Holding this reference keeps the record alive for the test.
        going = CTraceManager::GetInstance()->Find(kPort);
    }
    std::unique_lock<std::mutex> holdWrite(going->fileLock);
    auto writer = std::async(std::launch::async, [] { TraceLogId(kPort, "T::t", 2, "%s", "last words"); });
    // The writer has its record once it waits for the file; give it the moment to get there.
    for (int i = 0; i < 200 && going.use_count() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Removal happens while the writer waits on fileLock. The id then reads as level 0, yet the
    // writer's reference keeps the record, and the line still lands in its file.
    TraceUnregister(kPort);
    EXPECT_EQ(CTraceManager::GetChannelLevel(kPort), 0);
    holdWrite.unlock();
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The test's own reference is dropped before the file is read.
    going.reset();
    EXPECT_NE(ReadFile(path).find("last words"), std::string::npos);
}

}  // namespace
