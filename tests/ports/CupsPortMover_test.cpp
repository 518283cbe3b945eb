// The queue rules against a recording CUPS stand-in: which queues a port's open pauses, that
// only ours are resumed, what the pause records hold, and what a later process recovers.

#include "CupsPortMover.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DriverPortMover.h"
#include "TempFolder.h"

namespace {

// The test and FakeCupsClient share this through a shared_ptr. The test can therefore set results
// and read queues and calls while the mover owns the client.
struct FakeCupsState {
    std::string server = "/run/fake/cups.sock";
    std::vector<CupsQueue> queues;
    // Calls are recorded in the order they are made, and refused ones are included, so tests can
    // check both which queues were tried and in what order.
    std::vector<std::string> calls;  // "pause NAME", "resume NAME"
    // A non-Ok result is returned without changing any queue. For listing, the caller gets an
    // empty list.
    CupsResult listResult = CupsResult::Ok;
    CupsResult pauseResult = CupsResult::Ok;
    CupsResult resumeResult = CupsResult::Ok;
    // Runs before the pause is applied, so a test can look at the record file as it stood when the
    // pause was asked.
    std::function<void(const std::string&)> onPause;

    CupsQueue* Find(const std::string& name) {
        for (CupsQueue& q : queues)
            if (q.name == name) return &q;
        return nullptr;
    }
    // An unknown queue counts as not paused.
    bool Paused(const std::string& name) { return Find(name) != nullptr && Find(name)->paused; }
};

class FakeCupsClient final : public CCupsClient {
public:
    explicit FakeCupsClient(std::shared_ptr<FakeCupsState> state) : m_state(std::move(state)) {}
    std::string Server() const override { return m_state->server; }
    CupsResult ListQueues(std::vector<CupsQueue>& queues) override {
        queues.clear();
        // The list is cleared first, so a failed list returns no stale queues.
        if (m_state->listResult == CupsResult::Ok) queues = m_state->queues;
        return m_state->listResult;
    }
    CupsResult PauseQueue(const std::string& name) override {
        m_state->calls.push_back("pause " + name);
        if (m_state->onPause) m_state->onPause(name);
        return Set(name, true, m_state->pauseResult);
    }
    CupsResult ResumeQueue(const std::string& name) override {
        m_state->calls.push_back("resume " + name);
        return Set(name, false, m_state->resumeResult);
    }

private:
    // A forced failure result comes first, then NotFound for an unknown name. Otherwise the flag
    // is set, and pausing a paused queue or resuming a running one also returns Ok.
    CupsResult Set(const std::string& name, bool paused, CupsResult result) {
        if (result != CupsResult::Ok) return result;
        CupsQueue* queue = m_state->Find(name);
        if (queue == nullptr) return CupsResult::NotFound;
        queue->paused = paused;
        return CupsResult::Ok;
    }
    std::shared_ptr<FakeCupsState> m_state;
};

// COM1 and COM2 lead to one printer (through the program folder's links), COM10 to another;
// COM3 keeps its fixed device /dev/ttyS2, LPT1 is /dev/lp0.
class CupsPortMoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_folder.Path().empty());
        namespace fs = std::filesystem;
        fs::create_directory(m_folder.File("dev"));
        ASSERT_TRUE(testfs::WriteFile(m_folder.File("printerA"), ""));
        ASSERT_TRUE(testfs::WriteFile(m_folder.File("printerB"), ""));
        fs::create_symlink(m_folder.File("printerA"), m_folder.File("dev/COM1"));
        fs::create_symlink(m_folder.File("printerA"), m_folder.File("dev/COM2"));
        fs::create_symlink(m_folder.File("printerB"), m_folder.File("dev/COM10"));
        fs::create_symlink(m_folder.File("printerA"), m_folder.File("aliasA"));
        m_state->queues = {
            {"a-options", "serial:" + m_folder.File("printerA") + "?baud=9600+bits=8", false},
            {"a-alias", "serial:" + m_folder.File("aliasA"), false},
            {"a-user-paused", "serial://" + m_folder.File("printerA"), true},
            {"b", "serial:" + m_folder.File("printerB"), false},
            {"s2", "serial:/dev/ttyS2", false},
            {"s20", "serial:/dev/ttyS20?baud=115200", false},
            {"lp0", "parallel:/dev/lp0", false},
            {"net", "socket://127.0.0.1:9100", false},
        };
        // The mover owns the client, while the test keeps the queues and calls through m_state.
        m_mover = std::make_unique<CCupsPortMover>(std::make_unique<FakeCupsClient>(m_state), RecordPath());
    }

    // The state/quillet folders do not exist in SetUp, so the records file starts empty.
    std::string RecordPath() const { return m_folder.File("state/quillet/paused-queues"); }
    std::set<std::string> PausedNow() const {
        std::set<std::string> names;
        for (const CupsQueue& q : m_state->queues)
            if (q.paused) names.insert(q.name);
        return names;
    }

    testfs::TempProgramFolder m_folder{"quillet-cupsmover-"};
    std::shared_ptr<FakeCupsState> m_state = std::make_shared<FakeCupsState>();
    std::unique_ptr<CCupsPortMover> m_mover;
};

TEST(CupsDeviceUri, OptionsAreStrippedAndOnlyLocalPathsCount) {
    const struct {
        const char* uri;
        const char* device;
    } cases[] = {
        {"serial:/dev/ttyS0?baud=9600", "/dev/ttyS0"},
        {"serial:/dev/ttyUSB1?baud=115200+bits=8+parity=none", "/dev/ttyUSB1"},
        {"parallel:/dev/lp0", "/dev/lp0"},
        {"file:///dev/lp1", "/dev/lp1"},
        {"usb:/dev/usb/lp0#frag", "/dev/usb/lp0"},
        {"serial:/dev/tty%53%30", "/dev/ttyS0"},
        {"socket://127.0.0.1:9100", ""},
        {"ipp://printhost/printers/desk", ""},
        {"usb://Maker/Model?serial=42", ""},
        {"serial:ttyS0", ""},
        {"/dev/ttyS0", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CCupsPortMover::DevicePathOfUri(c.uri), c.device) << c.uri;
}

// Each port is moved and then restored, which returns the queues to their start before the next
// case. a-user-paused is dropped from the comparison because it was already paused.
TEST_F(CupsPortMoverTest, OpenPausesExactlyTheQueuesOnThePortsDevice) {
    const struct {
        const char* port;
        std::set<std::string> paused;
    } cases[] = {
        {"COM1", {"a-options", "a-alias"}},  // options and symlinks do not hide a queue
        {"COM10", {"b"}},                    // COM1 never takes COM10's queue, nor back
        {"COM3", {"s2"}},                    // /dev/ttyS2 is not a prefix of /dev/ttyS20
        {"LPT1", {"lp0"}},
        {"COM4", {}},
        {"USB01:", {}},
    };
    for (const auto& c : cases) {
        m_state->calls.clear();
        EXPECT_TRUE(m_mover->MoveDriverPort(c.port)) << c.port;
        std::set<std::string> paused = PausedNow();
        paused.erase("a-user-paused");
        EXPECT_EQ(paused, c.paused) << c.port;
        // One pause call per listed queue shows that a-user-paused, already paused, is never asked
        // again.
        EXPECT_EQ(m_state->calls.size(), c.paused.size()) << c.port;

        EXPECT_TRUE(m_mover->RestoreDriverPort(c.port)) << c.port;
        // After a restore, only the user's own pause remains, and no queue stays held.
        EXPECT_EQ(PausedNow(), std::set<std::string>{"a-user-paused"}) << c.port;
        EXPECT_TRUE(m_mover->HeldQueues().empty()) << c.port;
    }
    EXPECT_TRUE(m_mover->Records().Load().empty());
}

TEST_F(CupsPortMoverTest, ClosingOnePortGivesBackOnlyItsQueues) {
    ASSERT_TRUE(m_mover->MoveDriverPort("COM1"));
    ASSERT_TRUE(m_mover->MoveDriverPort("COM10"));
    ASSERT_TRUE(m_mover->RestoreDriverPort("COM1"));
    // Restoring COM1 resumes only the printerA queues; b stays paused for COM10.
    EXPECT_EQ(PausedNow(), (std::set<std::string>{"a-user-paused", "b"}));
    ASSERT_TRUE(m_mover->RestoreDriverPort("COM10"));
    EXPECT_EQ(PausedNow(), std::set<std::string>{"a-user-paused"});
}

TEST_F(CupsPortMoverTest, QueueOfTwoHeldPortsStaysPausedUntilBothAreGivenUp) {
    ASSERT_TRUE(m_mover->MoveDriverPort("COM1"));
    // The calls show each queue paused once. Restoring COM1 keeps both queues paused and both
    // records, since COM2 still holds the device. Restoring COM2 resumes them and clears the
    // records.
    ASSERT_TRUE(m_mover->MoveDriverPort("COM2"));  // the same device: nothing to pause again
    EXPECT_EQ(m_state->calls, (std::vector<std::string>{"pause a-options", "pause a-alias"}));

    ASSERT_TRUE(m_mover->RestoreDriverPort("COM1"));
    EXPECT_TRUE(m_state->Paused("a-options"));
    EXPECT_TRUE(m_state->Paused("a-alias"));
    EXPECT_EQ(m_mover->Records().Load().size(), 2u);

    ASSERT_TRUE(m_mover->RestoreDriverPort("COM2"));
    EXPECT_EQ(PausedNow(), std::set<std::string>{"a-user-paused"});
    EXPECT_TRUE(m_mover->Records().Load().empty());
}

TEST_F(CupsPortMoverTest, EachPauseIsRecordedBeforeItIsMade) {
    std::vector<std::string> recordedAtPause;
    // Checks the record file from inside each pause call. Each queue must already have a record
    // with a live owner and this server, so a crash right after a pause still leaves it
    // recoverable.
    m_state->onPause = [&](const std::string& name) {
        for (const CupsPauseRecord& r : m_mover->Records().Load())
            if (r.queue == name && CCupsPauseRecords::IsAlive(r) && r.server == m_state->server)
                recordedAtPause.push_back(name);
    };
    ASSERT_TRUE(m_mover->MoveDriverPort("COM1"));
    EXPECT_EQ(recordedAtPause, (std::vector<std::string>{"a-options", "a-alias"}));
    std::vector<CupsPauseRecord> records = m_mover->Records().Load();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].pid, static_cast<long>(getpid()));
    EXPECT_EQ(records[0].startTime, CCupsPauseRecords::ProcessStartTime(getpid()));
    // A nonzero start time lets recovery tell this process apart from a later one that gets the
    // same pid.
    EXPECT_NE(records[0].startTime, 0u);

    ASSERT_TRUE(m_mover->RestoreDriverPort("COM1"));
    EXPECT_TRUE(m_mover->Records().Load().empty());
}

TEST_F(CupsPortMoverTest, NoServerMovesNothing) {
    // With no list available, no pause is tried. Both moves and the restore succeed and nothing is
    // recorded.
    m_state->listResult = CupsResult::Unreachable;
    EXPECT_TRUE(m_mover->MoveDriverPort("COM1"));
    EXPECT_TRUE(m_mover->MoveDriverPort("COM1"));
    EXPECT_TRUE(m_mover->RestoreDriverPort("COM1"));
    EXPECT_TRUE(m_state->calls.empty());
    EXPECT_TRUE(m_mover->Records().Load().empty());
}

TEST_F(CupsPortMoverTest, RefusedPauseIsNotOursToResume) {
    m_state->pauseResult = CupsResult::Refused;
    // The move fails but still tries every queue of the port. Because no pause succeeded, the
    // restore makes no resume call.
    EXPECT_FALSE(m_mover->MoveDriverPort("COM1"));
    // Every queue of the port is still tried; none is held or recorded.
    EXPECT_EQ(m_state->calls, (std::vector<std::string>{"pause a-options", "pause a-alias"}));
    EXPECT_TRUE(m_mover->HeldQueues().empty());
    EXPECT_TRUE(m_mover->Records().Load().empty());
    m_state->calls.clear();
    EXPECT_TRUE(m_mover->RestoreDriverPort("COM1"));
    EXPECT_TRUE(m_state->calls.empty());
}

TEST_F(CupsPortMoverTest, FailedResumeLeavesTheRecordForLaterRecovery) {
    ASSERT_TRUE(m_mover->MoveDriverPort("COM10"));
    m_state->resumeResult = CupsResult::Unreachable;
    // The failed resume is no longer held by this process, but the record of b stays for
    // RecoverAbandoned.
    EXPECT_FALSE(m_mover->RestoreDriverPort("COM10"));
    EXPECT_TRUE(m_mover->HeldQueues().empty());
    ASSERT_EQ(m_mover->Records().Load().size(), 1u);
    EXPECT_EQ(m_mover->Records().Load()[0].queue, "b");
}

// A process id that ran and has ended.
long EndedProcessId() {
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

TEST_F(CupsPortMoverTest, RecoveryResumesOnlyWhatEndedProcessesLeftPaused) {
    // Every queue but b starts paused.
    for (CupsQueue& q : m_state->queues) q.paused = q.name != "b";
    CCupsPauseRecords records(RecordPath());
    CupsPauseRecord live = CCupsPauseRecords::ForThisProcess(m_state->server, "a-alias");
    CupsPauseRecord reused = live;  // our pid, once used by a process started at another time
    reused.startTime = live.startTime + 1;
    reused.queue = "a-options";
    // Trace of the records. live belongs to this process, so a-alias is not resumed. reused has
    // our pid but another start time, so a-options is resumed. ended resumes s2. endedNotPaused
    // names b, which is not paused, so it gets no call. endedGone names a missing queue.
    // endedButLiveToo shares a-alias with live. otherServer is on another server and is left
    // alone.
    CupsPauseRecord ended{EndedProcessId(), 12345, m_state->server, "s2"};
    CupsPauseRecord endedNotPaused{ended.pid, 12345, m_state->server, "b"};
    CupsPauseRecord endedGone{ended.pid, 12345, m_state->server, "removed-queue"};
    CupsPauseRecord endedButLiveToo{ended.pid, 12345, m_state->server, "a-alias"};
    CupsPauseRecord otherServer{ended.pid, 12345, "printhost:631", "lp0"};
    for (const CupsPauseRecord& r :
         {live, reused, ended, endedNotPaused, endedGone, endedButLiveToo, otherServer})
        ASSERT_TRUE(records.Add(r));

    // If the list fails, nothing is known, so nothing is resumed and all 7 records stay.
    m_state->listResult = CupsResult::Unreachable;
    m_mover->RecoverAbandoned();
    EXPECT_EQ(records.Load().size(), 7u);  // nothing known, nothing dropped

    m_state->listResult = CupsResult::Ok;
    m_mover->RecoverAbandoned();
    // Sorted because the order of the resumes is not part of the rules being tested.
    std::sort(m_state->calls.begin(), m_state->calls.end());
    EXPECT_EQ(m_state->calls, (std::vector<std::string>{"resume a-options", "resume s2"}));
    std::set<std::string> left;
    for (const CupsPauseRecord& r : records.Load()) left.insert(r.server + " " + r.queue);
    // Only the live record's queue and the other server's record remain. They form a set of server
    // and queue, so two records on one queue count once.
    EXPECT_EQ(left, (std::set<std::string>{m_state->server + " a-alias", "printhost:631 lp0"}));
    EXPECT_TRUE(m_state->Paused("a-alias"));
    EXPECT_TRUE(m_state->Paused("lp0"));
}

TEST(CupsPauseRecords, FieldsSurviveTabsAndLineEnds) {
    testfs::TempFolder folder("quillet-records-");
    CCupsPauseRecords records(folder.File("deep/er/paused-queues"));
    // A tab and a % in the server, and a line end in the queue, must survive the file's line
    // format intact. The records file sits under folders that do not exist yet.
    CupsPauseRecord odd{42, 7, "/tmp/a\tb%c.sock", "queue\nname"};
    ASSERT_TRUE(records.Add(odd));
    ASSERT_TRUE(records.Add(odd));  // the same record is kept once
    std::vector<CupsPauseRecord> loaded = records.Load();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].server, odd.server);
    EXPECT_EQ(loaded[0].queue, odd.queue);
    ASSERT_TRUE(records.Remove(odd));
    EXPECT_TRUE(records.Load().empty());
}

// Saves XDG_STATE_HOME and restores or unsets it at the end, so later tests see the environment
// unchanged.
TEST(CupsPauseRecords, DefaultFileIsInTheUsersStateFolder) {
    const char* saved = getenv("XDG_STATE_HOME");
    std::string savedText = saved ? saved : "";
    setenv("XDG_STATE_HOME", "/srv/state", 1);
    EXPECT_EQ(CCupsPauseRecords::DefaultPath(), "/srv/state/quillet/paused-queues");
    // A relative XDG_STATE_HOME is ignored, and the path falls back to HOME/.local/state.
    setenv("XDG_STATE_HOME", "relative/state", 1);  // not absolute: ignored
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    // Without HOME there is no fallback to compare, so that check is skipped.
    if (!home.empty()) {
        EXPECT_EQ(CCupsPauseRecords::DefaultPath(), home + "/.local/state/quillet/paused-queues");
    }
    if (saved)
        setenv("XDG_STATE_HOME", savedText.c_str(), 1);
    else
        unsetenv("XDG_STATE_HOME");
}

TEST(DriverPortMover, ProcessDefaultIsTheCupsMover) {
    // Setting the null mover replaces the process default, and passing nullptr brings back a
    // CCupsPortMover.
    SetDriverPortMover(MakeNullDriverPortMover());
    EXPECT_EQ(dynamic_cast<CCupsPortMover*>(&GetDriverPortMover()), nullptr);
    SetDriverPortMover(nullptr);
    EXPECT_NE(dynamic_cast<CCupsPortMover*>(&GetDriverPortMover()), nullptr);
}

}  // namespace
