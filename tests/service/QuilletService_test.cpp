// The service root: trace switch, controllers from the printer list, server start and restart,
// messages, and the order of the shut-down.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HttpTestFixture.h"
#include "QevDeviceController.h"
#include "QuilletService.h"
#include "TempFolder.h"
#include "TestNet.h"
#include "TraceManager.h"
#include "WinHelper.h"

namespace {

// Shared record of what the sinks saw; the test keeps its own reference, so the record is still
// readable after DeleteInstance has destroyed the sink.
struct SinkLog {
    std::mutex lock;
    std::vector<std::string> events;
    // Counts factory calls. It is atomic because the first message, and so the first call, comes
    // from the spawned thread.
    std::atomic<int> made{0};
    // Written by RecordingSink::Stop and read after DeleteInstance; true shows the sink was
    // stopped while the web server still ran.
    bool serverRunningAtStop = false;

    void Add(const std::string& e) {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(e);
    }
};

// Sink that records each message as "title|message", and its Stop as "stop", into the shared
// SinkLog instead of showing anything.
class RecordingSink : public CMessageSink {
public:
    explicit RecordingSink(std::shared_ptr<SinkLog> log) : m_log(std::move(log)) {}
    void ShowMessage(const XStringA& title, const XStringA& message) override {
        m_log->Add(std::string(title.GetString()) + "|" + message.GetString());
    }
    void Stop() override {
        // Stopped first: the server still runs at this point.
        m_log->serverRunningAtStop = CQuilletService::GetInstance()->m_WebServer.IsStarted();
        m_log->Add("stop");
    }

private:
    std::shared_ptr<SinkLog> m_log;
};

// Each test gets its own temporary program folder; SetUp fails the test at once if no folder was
// made.
class QuilletServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = m_temp.Path();
        ASSERT_FALSE(m_folder.empty());
    }
    void TearDown() override {
        // The service is a singleton, so it is deleted after every test; otherwise one test's
        // settings, server, sink and controllers would reach the next test.
        CQuilletService::DeleteInstance();
        TraceUnregisterApp();
    }
    void WriteFile(const std::string& name, const std::string& text) {
        testfs::WriteFile(m_temp.File(name), text);
    }

    testfs::TempProgramFolder m_temp{"quillet-service-"};
    std::string m_folder;
};

}  // namespace

// The app channel level is expected to be 1 when either m_DeviceLog is 1 or trace.txt exists, and
// 0 otherwise. The last case checks that the level falls back to 0 once both are off again.
TEST_F(QuilletServiceTest, TraceChannelFollowsDeviceLogAndTheSwitchFile) {
    CQuilletService* service = CQuilletService::GetInstance();
    const struct {
        const char* label;
        int deviceLog;
        bool switchFile;
        int level;
    } cases[] = {
        {"log off, no switch file", 0, false, 0},
        {"log off, switch file", 0, true, 1},
        {"log on, no switch file", 1, false, 1},
        {"log off again, no switch file", 0, false, 0},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Removing trace.txt before each case keeps a switch file from an earlier case out of this
        // one; the error_code overload keeps a missing file from throwing.
        std::filesystem::remove(m_folder + "/trace.txt", ec);
        if (c.switchFile) WriteFile("trace.txt", "");
        // InitTraceLog is called again for each case after the setting changes, so the level is
        // recomputed from the current file and setting.
        service->m_Settings.m_DeviceLog = c.deviceLog;
        service->InitTraceLog();
        EXPECT_EQ(c.level, CTraceManager::GetChannelLevel(TRACE_ID_APP)) << c.label;
    }
}

TEST_F(QuilletServiceTest, EveryListedPrinterGetsItsController) {
    WriteFile("quillet.ini",
              "[Quillet]\r\nListenPort=0\r\n\r\n"
              "[Shop]\r\nPrinterType=2\r\nPhysical=Fake A\r\nPortType=2\r\nPortName=127.0.0.1:9\r\n\r\n"
              "[Van]\r\nPrinterType=3\r\nPhysical=Fake B\r\nPortType=2\r\nPortName=127.0.0.1:9\r\n\r\n"
              "[Dock]\r\nPrinterType=4\r\nPhysical=Fake C\r\nPortType=2\r\nPortName=127.0.0.1:9\r\n");
    CQuilletService* service = CQuilletService::GetInstance();
    service->m_Settings.Load();
    service->CreateDeviceControllers();
    // Only the three printer sections count as devices; the [Quillet] section is not one.
    EXPECT_EQ(3, service->m_DevicesList.GetCount());
    // Controllers are looked up by section name through the controller singleton, which
    // CreateDeviceControllers filled from m_DevicesList.
    CQevDeviceController* controller = CQevDeviceController::GetInstance();
    for (const char* name : {"Shop", "Van", "Dock"}) {
        auto c = controller->GetController(name);
        ASSERT_TRUE(c) << name;
        EXPECT_STREQ(name, c->GetLogicalName().GetString());
    }
    // An unlisted name has no controller, and TestPrint on it is expected to fail.
    EXPECT_FALSE(controller->GetController("Nobody"));
    EXPECT_FALSE(service->TestPrint("Nobody"));
}

// Messages from two threads are expected to go to one sink made once, and DeleteInstance is
// expected to stop that sink before it stops the web server.
TEST_F(QuilletServiceTest, MessagesReuseOneSinkAndStopBeforeTheServer) {
    auto log = std::make_shared<SinkLog>();
    CQuilletService* service = CQuilletService::GetInstance();
    // The factory captures the shared log, so every sink it makes writes into the record the test
    // reads.
    service->SetMessageSinkFactory([log]() -> std::unique_ptr<CMessageSink> {
        ++log->made;
        return std::make_unique<RecordingSink>(log);
    });
    // Port 0 lets the server pick a free port, as the shut-down test shows by reading the real one
    // back from GetListenPort.
    service->m_Settings.m_ListenPort = 0;
    service->m_Settings.m_RestrictPublic = 1;
    ASSERT_TRUE(service->StartWebServer());

    // The request thread is one of the callers: messages come from other threads too.
    std::thread other([service] { service->ShowMessage("Pos1", "Cannot connect to printer"); });
    other.join();
    service->ShowMessage("Lab1", "Cannot connect to printer");
    // After two messages the factory has run exactly once, so the second message reused the sink
    // the first one created.
    EXPECT_EQ(1, log->made.load());

    // Deleting the service must stop the sink, which adds the third event, "stop".
    CQuilletService::DeleteInstance();
    EXPECT_FALSE(CQuilletService::HasInstance());
    ASSERT_EQ(3u, log->events.size());
    EXPECT_EQ("Pos1|Cannot connect to printer", log->events[0]);
    EXPECT_EQ("Lab1|Cannot connect to printer", log->events[1]);
    EXPECT_EQ("stop", log->events[2]);
    EXPECT_TRUE(log->serverRunningAtStop);
}

// FreeLoopbackPort may hand back the same port twice, so it is retried up to 10 times to get a
// second, different port.
TEST_F(QuilletServiceTest, PortChangeRestartsTheServerOnTheNewPort) {
    CQuilletService* service = CQuilletService::GetInstance();
    int first = testnet::FreeLoopbackPort();
    int second = first;
    for (int i = 0; i < 10 && second == first; ++i) second = testnet::FreeLoopbackPort();
    ASSERT_NE(first, second);

    service->m_Settings.m_RestrictPublic = 1;
    service->m_Settings.m_ListenPort = first;
    ASSERT_TRUE(service->StartWebServer());
    EXPECT_EQ(200, testnet::HttpGet(first, "/quillet").status);

    service->m_Settings.m_ListenPort = second;
    // The server is stopped explicitly before the restart. Afterwards the old port must refuse a
    // connection within 500 ms, which ConnectLoopback reports as a negative value.
    service->m_WebServer.Stop();
    ASSERT_TRUE(service->StartWebServer());
    EXPECT_EQ(200, testnet::HttpGet(second, "/quillet").status);
    int fd = testnet::ConnectLoopback(first, 500);
    EXPECT_LT(fd, 0);
    // The descriptor is closed only when a connection did happen, so a failing check does not leak
    // a socket.
    if (fd >= 0) ::close(fd);
}

// ListenOn binds the port it writes into taken, so the service's start on that port is expected to
// fail. It must also leave GetListenPort at 0 and show no message box.
TEST_F(QuilletServiceTest, StartFailsWhenTheListeningPortIsTaken) {
    int taken = 0;
    const int holder = testnet::ListenOn(taken, INADDR_ANY);
    ASSERT_GE(holder, 0);

    std::vector<std::string> boxes;
    CQuilletService* service = CQuilletService::GetInstance();
    service->SetMessageBoxHandler([&boxes](const XStringA& text) { boxes.emplace_back(text.GetString()); });
    service->m_Settings.m_ListenPort = taken;
    EXPECT_FALSE(service->StartWebServer());
    // The caller shows its own message; only a server that cannot start shows this one.
    EXPECT_TRUE(boxes.empty());
    // A failed start reports 0 as its listen port, not the port it asked for.
    EXPECT_EQ(0, service->m_WebServer.GetListenPort());
    ::close(holder);
}

// With controllers and a server that has answered a request, DeleteInstance is expected to finish
// within 4 seconds and to leave the port closed.
TEST_F(QuilletServiceTest, ShutDownEndsServerAndRequestController) {
    CQuilletService* service = CQuilletService::GetInstance();
    service->m_Settings.m_ListenPort = 0;
    service->CreateDeviceControllers();
    ASSERT_TRUE(service->StartWebServer());
    const int port = service->m_WebServer.GetListenPort();
    ASSERT_EQ(200, testnet::HttpGet(port, "/quillet").status);

    // The time is taken in milliseconds around DeleteInstance alone, so a shut-down that hangs on
    // the server or the controllers exceeds the 4000 ms limit.
    const int64_t start = testnet::NowMs();
    CQuilletService::DeleteInstance();
    EXPECT_LT(testnet::NowMs() - start, 4000);
    EXPECT_FALSE(CQuilletService::HasInstance());
    int fd = testnet::ConnectLoopback(port, 500);
    EXPECT_LT(fd, 0);
    if (fd >= 0) ::close(fd);
}
