// The queue mover against a real cupsd of the test's own: its configuration, spool, socket and
// backends live in a temporary folder, so the machine's print system is never touched.

#include "CupsIppClient.h"

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CupsPortMover.h"
#include "TempFolder.h"

namespace {

// Fixed path of the server binary. If it is not executable, the constructor returns at once,
// Running() stays false, and every test that needs the server skips.
constexpr const char* kCupsd = "/usr/sbin/cupsd";
// The new server gets up to 10 s to accept a connection on its socket, checked every 50 ms.
constexpr int kStartWaitMs = 10000;
// After SIGTERM the server gets up to 5 s to exit before the destructor sends SIGKILL.
constexpr int kStopWaitMs = 5000;

// A cupsd on a local socket in a temporary folder. Debian's cupsd brings no serial or parallel
// backend (those come with cups-filters), and a queue's device URI needs one for its scheme,
// so the folder's ServerBin holds two that do nothing.
class PrivateCupsd {
public:
    // denyPausing: Pause-Printer and Resume-Printer are for a user that does not exist, so the
    // server refuses them as it refuses a user outside the lpadmin group, password asked.
    explicit PrivateCupsd(bool denyPausing = false) : m_folder("quillet-cupsd-") {
        // Either failure leaves m_pid at -1 and m_running false, so the destructor sends no signal
        // and the tests skip.
        if (m_folder.Path().empty() || access(kCupsd, X_OK) != 0) return;
        namespace fs = std::filesystem;
        std::string root = m_folder.Path();
        // These folders must exist before the server reads the configuration that names them.
        // bin/backend is where the server looks for backends, because ServerBin is bin. spool/tmp
        // is the TempDir.
        for (const char* sub : {"conf", "spool", "spool/tmp", "cache", "state", "log", "bin", "bin/backend"})
            fs::create_directory(root + "/" + sub);
        // Each backend is a shell script that exits 0. It only has to exist and be executable so
        // that a device URI with that scheme is accepted.
        for (const char* backend : {"serial", "parallel"}) {
            std::string path = root + "/bin/backend/" + backend;
            testfs::WriteFile(path, "#!/bin/sh\nexit 0\n");
            chmod(path.c_str(), 0755);
        }
        // The extra Limit names a user who never authenticates, so every Pause-Printer and
        // Resume-Printer fails authorisation. Without denyPausing, the policy holds only the
        // catch-all Limit All.
        std::string limit = denyPausing ? "  <Limit Pause-Printer Resume-Printer>\n"
                                          "    AuthType Basic\n"
                                          "    Require user no-such-user-here\n"
                                          "    Order deny,allow\n"
                                          "  </Limit>\n"
                                        : "";
        // The server listens only on the folder's socket. Browsing and the web interface are off,
        // and every location allows everyone, so no request asks for a password and nothing is
        // announced on the network.
        testfs::WriteFile(root + "/conf/cupsd.conf",
                          "Listen " + Socket() +
                              "\n"
                              "LogLevel warn\n"
                              "Browsing No\n"
                              "BrowseLocalProtocols none\n"
                              "DefaultAuthType None\n"
                              "WebInterface No\n"
                              "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                              "<Policy default>\n" +
                              limit + "  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
        // Every server, spool, cache, state, log and printcap path lies inside the temporary
        // folder. Only DataDir reads the system's shared CUPS data.
        testfs::WriteFile(root + "/conf/cups-files.conf",
                          "ServerRoot " + root + "/conf\nServerBin " + root + "/bin\nRequestRoot " + root +
                              "/spool\nTempDir " + root + "/spool/tmp\nCacheDir " + root +
                              "/cache\nStateDir " + root + "/state\nErrorLog " + root +
                              "/log/error_log\nAccessLog " + root + "/log/access_log\nPageLog " + root +
                              "/log/page_log\nPrintcap " + root + "/printcap\nDataDir /usr/share/cups\n");
        std::string conf = root + "/conf/cupsd.conf";
        std::string files = root + "/conf/cups-files.conf";
        // The child replaces itself with cupsd in the foreground (-f), so m_pid is the server
        // itself and SIGTERM reaches it. If exec fails, _exit(127) ends the child without running
        // the parent's destructors or flushing its buffers.
        m_pid = fork();
        if (m_pid == 0) {
            execl(kCupsd, kCupsd, "-f", "-c", conf.c_str(), "-s", files.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (m_pid < 0) return;
        // The loop has three outcomes. If the socket accepts a connection, the server is running.
        // If the child has exited, it is reaped and m_pid is cleared so the destructor signals no
        // stranger. If the deadline passes, m_running stays false but m_pid is kept, so the
        // destructor still stops the server.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Answers()) {
                m_running = true;
                return;
            }
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // m_pid <= 0 covers a failed fork and a server that already exited and was reaped.
    ~PrivateCupsd() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
        int status = 0;
        // waitpid returns 0 while the server still runs. Its pid, or -1 on error, ends the loop.
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // True only if the socket accepted a connection within kStartWaitMs.
    bool Running() const { return m_running; }
    // This one path serves as both the Listen line and the server name passed to every client.
    std::string Socket() const { return m_folder.File("cups.sock"); }
    std::string Folder() const { return m_folder.Path(); }

    // What lpadmin -p name -v uri -E asks: a raw queue on that device, enabled and accepting.
    bool AddQueue(const std::string& name, const std::string& deviceUri) {
        // The request runs on its own thread, and the caller blocks on join until it ends.
        // cupsLastError is read inside the worker, on the same thread that made the request,
        // because the library keeps the last status per thread.
        bool added = false;
        std::thread worker([&] {
            // A host that is a socket path makes the library connect over the Unix socket. The
            // call never encrypts, blocks, and times out after 5000 ms. If it fails, the lambda
            // returns with added still false and logs no failure.
            http_t* http = httpConnect2(Socket().c_str(), 631, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1,
                                        5000, nullptr);
            if (http == nullptr) return;
            char uri[HTTP_MAX_URI];
            httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0,
                             "/printers/%s", name.c_str());
            ipp_t* request = ippNewRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER);
            ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
            ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                         cupsUser());
            // No driver or PPD is sent, so the queue is raw. The URI's scheme must match a backend
            // in ServerBin, which is why serial and parallel were created.
            ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, deviceUri.c_str());
            // Accepting jobs plus the idle state matches what lpadmin's -E gives.
            ippAddBoolean(request, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
            ippAddInteger(request, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
            // The response body is not needed; only the status that cupsLastError reports
            // afterwards is used.
            ippDelete(cupsDoRequest(http, request, "/admin/"));
            // Every status up to IPP_STATUS_OK_CONFLICTING is a success, including ignored or
            // substituted attributes, so a partly adjusted request still counts as added.
            added = cupsLastError() <= IPP_STATUS_OK_CONFLICTING;
            if (!added) ADD_FAILURE() << "adding queue " << name << ": " << cupsLastErrorString();
            httpClose(http);
        });
        worker.join();
        return added;
    }

private:
    // Checks only that something accepts a connection on the socket; any failure means no answer
    // yet.
    bool Answers() const {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = Socket();
        // sun_path is fixed-size. A socket path that does not fit cannot be addressed, so the
        // server is never reported running and the tests skip.
        if (path.size() >= sizeof(address.sun_path)) {
            close(fd);
            return false;
        }
        // The copy includes the terminating NUL, which the length check above left room for.
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        close(fd);
        return connected;
    }

    testfs::TempFolder m_folder;
    pid_t m_pid = -1;
    bool m_running = false;
};

// Reads the paused flag from a fresh list on every call. A missing queue fails the test and
// returns false.
bool IsPaused(CCupsClient& client, const std::string& name) {
    std::vector<CupsQueue> queues;
    EXPECT_EQ(client.ListQueues(queues), CupsResult::Ok);
    for (const CupsQueue& q : queues)
        if (q.name == name) return q.paused;
    ADD_FAILURE() << "no queue " << name;
    return false;
}

// The program folder's dev/COM5 leads to the device the queues print to.
class CupsdTest : public ::testing::Test {
protected:
    // dev/COM5 is a symlink to ttyFake. Queues whose serial URI names ttyFake therefore belong to
    // port COM5, while ttyOther belongs to no port. Both are empty regular files that nothing
    // reads.
    void SetUp() override {
        ASSERT_FALSE(m_program.Path().empty());
        std::filesystem::create_directory(m_program.File("dev"));
        ASSERT_TRUE(testfs::WriteFile(m_program.File("ttyFake"), ""));
        ASSERT_TRUE(testfs::WriteFile(m_program.File("ttyOther"), ""));
        std::filesystem::create_symlink(m_program.File("ttyFake"), m_program.File("dev/COM5"));
    }
    std::string Device() const { return m_program.File("ttyFake"); }
    std::string RecordPath() const { return m_program.File("paused-queues"); }

    testfs::TempProgramFolder m_program{"quillet-cupsprog-"};
};

// desk and held share COM5's device (desk's ?baud option does not hide it). other and lpt are on
// other devices and must stay untouched.
TEST_F(CupsdTest, HoldingThePortPausesItsQueuesAndGivingItUpResumesOurs) {
    PrivateCupsd cupsd;
    if (!cupsd.Running()) GTEST_SKIP() << "cupsd cannot be started here";
    ASSERT_TRUE(cupsd.AddQueue("desk", "serial:" + Device() + "?baud=9600"));
    ASSERT_TRUE(cupsd.AddQueue("held", "serial:" + Device()));
    ASSERT_TRUE(cupsd.AddQueue("other", "serial:" + m_program.File("ttyOther")));
    ASSERT_TRUE(cupsd.AddQueue("lpt", "parallel:/dev/lp0"));

    CCupsIppClient user(cupsd.Socket());
    // held was paused before the mover acts, so the mover neither records it nor resumes it later.
    ASSERT_EQ(user.PauseQueue("held"), CupsResult::Ok);  // paused by its user before we come
    EXPECT_EQ(user.Server(), cupsd.Socket());

    // The mover owns a separate client on the same socket, and user only observes.
    CCupsPortMover mover(std::make_unique<CCupsIppClient>(cupsd.Socket()), RecordPath());
    EXPECT_TRUE(mover.MoveDriverPort("COM5"));
    EXPECT_TRUE(IsPaused(user, "desk"));
    EXPECT_TRUE(IsPaused(user, "held"));
    EXPECT_FALSE(IsPaused(user, "other"));
    EXPECT_FALSE(IsPaused(user, "lpt"));
    // Only desk is recorded, because held was already paused when the mover came.
    ASSERT_EQ(mover.Records().Load().size(), 1u);
    EXPECT_EQ(mover.Records().Load()[0].queue, "desk");
    EXPECT_EQ(mover.Records().Load()[0].server, cupsd.Socket());

    EXPECT_TRUE(mover.RestoreDriverPort("COM5"));
    EXPECT_FALSE(IsPaused(user, "desk"));
    EXPECT_TRUE(IsPaused(user, "held"));
    EXPECT_TRUE(mover.Records().Load().empty());

    // A later process finds what an ended one left paused, and resumes it.
    ASSERT_EQ(user.PauseQueue("desk"), CupsResult::Ok);
    CupsPauseRecord left = CCupsPauseRecords::ForThisProcess(cupsd.Socket(), "desk");
    // The record carries this process's pid but a start time one higher, so it belongs to an ended
    // process with the same pid, and RecoverAbandoned resumes its queue.
    left.startTime += 1;
    ASSERT_TRUE(CCupsPauseRecords(RecordPath()).Add(left));
    mover.RecoverAbandoned();
    EXPECT_FALSE(IsPaused(user, "desk"));
    EXPECT_TRUE(IsPaused(user, "held"));
    EXPECT_TRUE(mover.Records().Load().empty());

    // The server's own answer for an unknown queue must map to NotFound.
    EXPECT_EQ(user.PauseQueue("no-such-queue"), CupsResult::NotFound);
}

TEST_F(CupsdTest, ServerThatRefusesPausingLeavesTheQueuesAlone) {
    PrivateCupsd cupsd(true);
    if (!cupsd.Running()) GTEST_SKIP() << "cupsd cannot be started here";
    ASSERT_TRUE(cupsd.AddQueue("desk", "serial:" + Device()));

    CCupsPortMover mover(std::make_unique<CCupsIppClient>(cupsd.Socket()), RecordPath());
    // Every pause is refused, so the move reports failure. Nothing is held or recorded, and the
    // restore succeeds with nothing to resume.
    EXPECT_FALSE(mover.MoveDriverPort("COM5"));
    CCupsIppClient user(cupsd.Socket());
    EXPECT_FALSE(IsPaused(user, "desk"));
    // The refusal must come back as Refused, not as a prompt for a password.
    EXPECT_EQ(user.PauseQueue("desk"), CupsResult::Refused);  // and no password asked for
    EXPECT_TRUE(mover.HeldQueues().empty());
    EXPECT_TRUE(mover.Records().Load().empty());
    EXPECT_TRUE(mover.RestoreDriverPort("COM5"));
}

TEST_F(CupsdTest, NoServerMovesNothing) {
    // An empty folder gives a socket path where nothing listens, so every request is Unreachable.
    // The mover treats that as having nothing to pause, so both of its calls succeed and it
    // records nothing.
    testfs::TempFolder empty("quillet-nocups-");
    CCupsIppClient client(empty.File("cups.sock"));
    std::vector<CupsQueue> queues;
    EXPECT_EQ(client.ListQueues(queues), CupsResult::Unreachable);
    EXPECT_EQ(client.PauseQueue("desk"), CupsResult::Unreachable);

    CCupsPortMover mover(std::make_unique<CCupsIppClient>(empty.File("cups.sock")), RecordPath());
    EXPECT_TRUE(mover.MoveDriverPort("COM5"));
    EXPECT_TRUE(mover.RestoreDriverPort("COM5"));
    EXPECT_TRUE(mover.Records().Load().empty());
}

}  // namespace
