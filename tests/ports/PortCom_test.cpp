// The serial and Bluetooth serial port over pseudo-terminals: the port opens the terminal side
// through the program folder's dev/COMn link, the test plays the printer on the other side.

#include "PortCom.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DevicePorts.h"
#include "DriverPortMover.h"
#include "PortFactory.h"
#include "PortListMng.h"
#include "PortListing.h"
#include "TempFolder.h"
#include "TextUtils.h"
#include "TraceManager.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the port's receivers heard; receivers are plain functions, so this is one per process.
struct Heard {
    // Guards every list below and is the mutex the condition variable waits with.
    std::mutex lock;
    std::condition_variable changed;
    // Each online (true) or offline (false) report in order, so a repeated report shows up as an
    // extra entry.
    std::vector<bool> power;
    std::vector<unsigned char> data;
    // The length of each data call, so a test can count how many deliveries an answer took.
    std::vector<int> chunks;

    void Clear() {
        std::lock_guard<std::mutex> guard(lock);
        power.clear();
        data.clear();
        chunks.clear();
    }
    // wait_for with a predicate re-checks done under the lock after each notify and returns false
    // only when the time runs out, so callers' lambdas read the lists directly without locking.
    template <class Done>
    bool WaitFor(Done done, int ms = 5000) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(ms), done);
    }
    // Returns a copy taken under the lock, as the read thread may still be appending.
    std::vector<bool> Power() {
        std::lock_guard<std::mutex> guard(lock);
        return power;
    }
};
Heard g_heard;

// Notifies after the lock scope ends, so a woken waiter can take the lock at once.
void OnPower(bool online) {
    {
        std::lock_guard<std::mutex> guard(g_heard.lock);
        g_heard.power.push_back(online);
    }
    g_heard.changed.notify_all();
}

void OnData(const unsigned char* data, int length) {
    {
        std::lock_guard<std::mutex> guard(g_heard.lock);
        g_heard.data.insert(g_heard.data.end(), data, data + length);
        g_heard.chunks.push_back(length);
    }
    g_heard.changed.notify_all();
}

// One pseudo-terminal pair, both sides raw; the test keeps the printer's side.
class Pty {
public:
    // If openpty fails, m_master stays -1 and Ok() reports it. Both sides are made raw so no echo,
    // line editing or newline translation alters test bytes. The master is non-blocking so Send
    // and Receive can keep their deadlines.
    Pty() {
        int slave = -1;
        char name[256] = {};
        if (openpty(&m_master, &slave, name, nullptr, nullptr) != 0) return;
        struct termios raw {};
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        tcgetattr(m_master, &raw);
        cfmakeraw(&raw);
        tcsetattr(m_master, TCSANOW, &raw);
        m_name = name;
        ::close(slave);  // the port opens its own
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() { Close(); }
    void Close() {
        if (m_master >= 0) ::close(m_master);
        m_master = -1;
    }
    bool Ok() const { return m_master >= 0; }
    const std::string& Name() const { return m_name; }
    int Master() const { return m_master; }
    // Keeps writing the remainder after partial writes and sleeps 5 ms when nothing is written,
    // giving up silently after 5 seconds.
    void Send(const std::vector<unsigned char>& bytes) const {
        size_t sent = 0;
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (sent < bytes.size() && Clock::now() < deadline) {
            ssize_t n = ::write(m_master, bytes.data() + sent, bytes.size() - sent);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Everything that arrives within ms, until count bytes are there.
    std::vector<unsigned char> Receive(size_t count, int ms) const {
        // Polls in 20 ms steps so the deadline is checked even when nothing comes. It may return
        // fewer than count bytes, or more if one read brings extra.
        std::vector<unsigned char> got;
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        unsigned char buffer[4096];
        while (got.size() < count && Clock::now() < deadline) {
            pollfd one = {m_master, POLLIN, 0};
            if (::poll(&one, 1, 20) <= 0) continue;
            ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n > 0) got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
    // No one holds the terminal side open.
    bool TerminalClosed() const {
        // On Linux, a pseudo-terminal's master reports POLLHUP while no process has the terminal
        // side open.
        pollfd one = {m_master, POLLIN, 0};
        return ::poll(&one, 1, 0) > 0 && (one.revents & POLLHUP) != 0;
    }

private:
    int m_master = -1;
    std::string m_name;
};

// Modem lines a pseudo-terminal cannot have.
class LinesDevice : public CPortComDevice {
public:
    // CTS and DSR are up by default; atomic because the port's read thread reads it while the test
    // changes it.
    std::atomic<int> lines{kLineCts | kLineDsr};
    bool ModemLines(int, int& out) override {
        out = lines.load();
        return true;
    }
};

class PortComTest : public ::testing::Test {
protected:
    // Every test gets a fresh program folder with dev/COM5 pointing at its own pseudo-terminal.
    void SetUp() override {
        g_heard.Clear();
        ASSERT_FALSE(m_folder.Path().empty());
        std::filesystem::create_directory(m_folder.File("dev"));
        ASSERT_TRUE(m_pty.Ok());
        Link(5, m_pty.Name());
    }
    void TearDown() override {
        // m_port is set only by OpenWithReceivers and the large-write test; other tests close
        // their ports themselves.
        if (m_port) m_port->ClosePort();
    }
    // Points the program folder's dev/COMn at path, replacing the link in one step.
    void Link(int n, const std::string& path) {
        // create_symlink fails on an existing path, so a leftover .new is removed first. rename
        // then swaps the link in one step, so the port sees either the old or the new target,
        // never a missing link.
        std::string link = m_folder.File("dev/COM" + std::to_string(n));
        std::string next = link + ".new";
        std::filesystem::remove(next);
        std::filesystem::create_symlink(path, next);
        std::filesystem::rename(next, link);
    }
    std::shared_ptr<CPortCom> MakePort(const char16_t* name, int type,
                                       std::shared_ptr<CPortComDevice> device = nullptr) {
        auto port = std::make_shared<CPortCom>(device);
        port->SetPortId(100);
        port->SetPortType(type);
        // EXPECT rather than ASSERT, since gtest's ASSERT macros compile only in functions
        // returning void; the 10 ms read interval keeps the read thread's passes quick.
        EXPECT_TRUE(port->CreateDeviceOption(name, type));
        port->SetReadInterval(10);
        return port;
    }
    // Opens, and starts the read thread only once the receivers are in place, so they hear
    // its first pass too.
    bool OpenWithReceivers(const std::shared_ptr<CPortCom>& port) {
        port->SetUseReadThread(false);
        if (!port->OpenPort()) return false;
        auto parser = port->GetParser();
        parser->SetUseDevice(0, true);  // as the manager's open does
        parser->SetPowerStatusReceiver(0, OnPower);
        parser->SetDataReceiver(0, OnData);
        port->SetUseReadThread(true);
        port->StartReadThread();
        // Stored so TearDown closes the port even when an assertion ends the test early.
        m_port = port;
        return true;
    }

    testfs::TempProgramFolder m_folder{"quillet-com-"};
    Pty m_pty;
    std::shared_ptr<CPortCom> m_port;
};

// Type 32 is a serial port and 4 a Bluetooth one, as a later test's trace text shows. The fields
// after the name are baud rate, data bits, parity, stop bits and flow control, defaulting to
// 115200, 8, 0, 0, 0. The name is upper-cased, and type 4 takes only the baud rate.
TEST(PortComName, FieldsOfThePortName) {
    const struct {
        const char16_t* name;
        int type;
        bool accepted;
        const char16_t* device;
        ComLineSettings settings;
    } cases[] = {
        {u"com3", 32, true, u"COM3", {115200, 8, 0, 0, 0}},
        {u"COM12:9600", 32, true, u"COM12", {9600, 8, 0, 0, 0}},
        {u"COM12:19200:7:2:2:1", 32, true, u"COM12", {19200, 7, 2, 2, 1}},
        {u"COM1::8", 32, true, u"COM1", {8, 8, 0, 0, 0}},   // empty fields are skipped
        {u"COM2:x:8", 32, true, u"COM2", {0, 8, 0, 0, 0}},  // no number reads as 0
        {u"COM7:9600:7:2:2:1", 4, true, u"COM7", {9600, 8, 0, 0, 0}},
        {u"LPT1", 32, false, u"", {}},
        {u"xCOM1", 32, false, u"", {}},
    };
    for (const auto& c : cases) {
        CPortCom port;
        ASSERT_EQ(port.CreateDeviceOption(c.name, c.type), c.accepted) << WideToUtf8(c.name).GetString();
        if (!c.accepted) continue;
        EXPECT_TRUE(port.GetDeviceName() == c.device) << WideToUtf8(c.name).GetString();
        const ComLineSettings& s = port.GetLineSettings();
        EXPECT_EQ(s.baudRate, c.settings.baudRate);
        EXPECT_EQ(s.dataBits, c.settings.dataBits);
        EXPECT_EQ(s.parity, c.settings.parity);
        EXPECT_EQ(s.stopBits, c.settings.stopBits);
        EXPECT_EQ(s.flowControl, c.settings.flowControl);
    }
}

TEST_F(PortComTest, LineSettingsReachTheTerminal) {
    // 250000 has no B constant, so its case expects this flag in the rate bits.
    const tcflag_t kOtherRate = 0010000;  // the kernel's BOTHER
    const struct {
        const char16_t* name;
        bool opens;
        tcflag_t rate;   // the c_cflag baud bits
        tcflag_t cflag;  // among CSIZE, PARENB, PARODD, CMSPAR, CSTOPB, CRTSCTS
        tcflag_t iflag;  // among INPCK, IXON, IXOFF
    } cases[] = {
        {u"COM5", true, B115200, CS8 | CRTSCTS, 0},
        {u"COM5:9600:7:2:2:0", true, B9600, CS7 | PARENB | CSTOPB | CRTSCTS, INPCK},
        {u"COM5:19200:8:1:0:1", true, B19200, CS8 | PARENB | PARODD | CRTSCTS, INPCK | IXON | IXOFF},
        {u"COM5:57600:8:3:0:2", true, B57600, CS8 | PARENB | PARODD | CMSPAR, INPCK},
        {u"COM5:4800:5:4:0:2", true, B4800, CS5 | PARENB | CMSPAR, INPCK},
        {u"COM5:250000", true, kOtherRate, CS8 | CRTSCTS, 0},
        {u"COM5:9600:8:0:1", false, 0, 0, 0},  // 1.5 stop bits
        {u"COM5:9600:9", false, 0, 0, 0},
        {u"COM5:9600:8:5", false, 0, 0, 0},
    };
    // Parity 1 gives PARENB|PARODD, 2 gives PARENB, 3 gives PARENB|PARODD|CMSPAR and 4 gives
    // PARENB|CMSPAR, each with INPCK. Stop bits 2 give CSTOPB; flow control 0 gives CRTSCTS, 1
    // adds IXON|IXOFF to it and 2 gives neither. 9 data bits, parity 5 and stop bits 1 are
    // refused.
    const tcflag_t cmask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
    for (const auto& c : cases) {
        std::string name = WideToUtf8(c.name).GetString();
        auto port = MakePort(c.name, 32);
        if (c.opens) {
            struct termios made {};
            // ApplySettings is checked on its own before the open, so a wrong conversion can be
            // told apart from what the pseudo-terminal keeps.
            CPortComDevice::ApplySettings(port->GetLineSettings(), made);
            EXPECT_EQ(made.c_cflag & cmask, c.cflag) << name;
            EXPECT_EQ(made.c_iflag & (INPCK | IXON | IXOFF), c.iflag) << name;
        }
        ASSERT_EQ(port->OpenPort(), c.opens) << name;
        if (!c.opens) {
            port->ClosePort();
            continue;
        }
        struct termios tio {};
        // Read through the master, which on Linux reports the settings of the terminal side the
        // port configured.
        ASSERT_EQ(tcgetattr(m_pty.Master(), &tio), 0);
        EXPECT_EQ(tio.c_cflag & CBAUD, c.rate) << name;
        // A pseudo-terminal keeps every line setting but the character size and parity enable.
        const tcflag_t kept = cmask & ~static_cast<tcflag_t>(CSIZE | PARENB);
        EXPECT_EQ(tio.c_cflag & kept, c.cflag & kept) << name;
        EXPECT_EQ(tio.c_iflag & (INPCK | IXON | IXOFF), c.iflag) << name;
        // The port must leave the terminal raw: no line editing, echo or signal characters.
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u) << name;
        EXPECT_EQ(port->GetConnectState(), CONNECT_STATE_ONLINE) << name;
        port->ClosePort();
    }
}

// The terminal outlives the port: after a close the port itself and any other program (a
// terminal program, socat) open it again. Exclusive mode left on answers EBUSY to anyone
// without CAP_SYS_ADMIN in the first namespace, as inside the test command's user namespace.
TEST_F(PortComTest, TheTerminalOpensAgainAfterAClose) {
    auto port = MakePort(u"COM5:9600", 32);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(port->OpenPort()) << "round " << round;
        port->ClosePort();
    }
    // O_NOCTTY keeps the test process from taking the terminal as its controlling terminal.
    const int other = ::open(m_pty.Name().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(other, 0) << "another program's open: " << std::strerror(errno);
    if (other >= 0) ::close(other);

    ASSERT_TRUE(port->OpenPort());
    const unsigned char job[] = {0x1B, 0x40};
    EXPECT_EQ(port->Write(job, 2, 0), 2);
    EXPECT_EQ(m_pty.Receive(2, 2000), (std::vector<unsigned char>{0x1B, 0x40}));
    port->ClosePort();
}

TEST_F(PortComTest, DataGoesBothWaysAndALongAnswerTakesSeveralPasses) {
    auto port = MakePort(u"COM5:9600", 32);
    ASSERT_TRUE(OpenWithReceivers(port));  // a terminal without modem lines prints

    // 10000 bytes of i*7 mod 256. The printer thread reads while the port writes, so the write
    // does not stall on a full terminal buffer.
    std::vector<unsigned char> job(10000);
    for (size_t i = 0; i < job.size(); ++i) job[i] = static_cast<unsigned char>(i * 7);
    std::thread printer([&] { EXPECT_EQ(m_pty.Receive(job.size(), 10000), job); });
    EXPECT_EQ(port->Write(job.data(), static_cast<int>(job.size()), 0), static_cast<int>(job.size()));
    printer.join();

    std::vector<unsigned char> answer(3000);
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<unsigned char>(i % 251);
    m_pty.Send(answer);
    ASSERT_TRUE(g_heard.WaitFor([] { return g_heard.data.size() >= 3000; }));
    // The lock is held for the checks because the read thread may still be calling OnData.
    std::lock_guard<std::mutex> guard(g_heard.lock);
    EXPECT_EQ(g_heard.data, answer);
    // At least three deliveries, and each receiver call carries no more than kReadChunk bytes.
    EXPECT_GE(g_heard.chunks.size(), 3u);
    for (int chunk : g_heard.chunks) EXPECT_LE(chunk, CPortInterface::kReadChunk);
}

TEST_F(PortComTest, OnAndOffLineAreReportedOncePerChange) {
    auto lines = std::make_shared<LinesDevice>();
    lines->lines = CPortComDevice::kLineCts;  // DSR down: no printer
    auto port = MakePort(u"COM5", 32, lines);
    // With DSR down the open fails; ClosePort is called before the same port object is opened
    // again.
    EXPECT_FALSE(port->OpenPort());
    port->ClosePort();

    lines->lines = CPortComDevice::kLineCts | CPortComDevice::kLineDsr;
    ASSERT_TRUE(OpenWithReceivers(port));
    ASSERT_TRUE(g_heard.WaitFor([] { return g_heard.power.size() >= 1; }));
    // Dropping CTS while DSR stays up is enough for an off-line report.
    lines->lines = CPortComDevice::kLineDsr;
    ASSERT_TRUE(g_heard.WaitFor([] { return g_heard.power.size() >= 2; }));
    EXPECT_EQ(port->GetConnectState(), CONNECT_STATE_OFFLINE);
    EXPECT_TRUE(port->IsOpen());                                  // a serial port stays open off-line
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // many passes
    lines->lines = CPortComDevice::kLineCts | CPortComDevice::kLineDsr;
    ASSERT_TRUE(g_heard.WaitFor([] { return g_heard.power.size() >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The 100 ms pauses let many 10 ms passes run over unchanged lines; exactly three reports show
    // a state is reported only when it changes.
    EXPECT_EQ(g_heard.Power(), (std::vector<bool>{true, false, true}));

    // With neither line checked the lines do not matter.
    port->ClosePort();
    lines->lines = 0;
    port->SetCheckModemStatus(false, false);
    EXPECT_TRUE(port->OpenPort());
}

TEST_F(PortComTest, SerialHangUpIsOffLine) {
    auto port = MakePort(u"COM5", 32);
    ASSERT_TRUE(OpenWithReceivers(port));
    ASSERT_TRUE(g_heard.WaitFor([] { return g_heard.power.size() >= 1; }));
    // Closing the master hangs up the terminal side; one off-line report follows, and the serial
    // port stays open.
    m_pty.Close();
    ASSERT_TRUE(g_heard.WaitFor([] { return g_heard.power.size() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g_heard.Power(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(port->IsOpen());
}

TEST_F(PortComTest, BluetoothPortReopensAfterItsLinkIsBack) {
    // Type 4 opens the same kind of terminal as a Bluetooth serial port, whose handling of a lost
    // link differs from the serial one's.
    auto port = MakePort(u"COM5:9600", 4);
    ASSERT_TRUE(OpenWithReceivers(port));
    ASSERT_TRUE(g_heard.WaitFor([] { return g_heard.power.size() >= 1; }));

    // The link is lost: the port closes its device and retries. The device name leads
    // nowhere meanwhile; a closed pseudo-terminal's number is any process's to take next.
    Link(5, m_folder.File("dev/gone"));
    m_pty.Close();
    ASSERT_TRUE(g_heard.WaitFor([] { return g_heard.power.size() >= 2; }));
    Pty again;
    ASSERT_TRUE(again.Ok());
    Link(5, again.Name());
    // The retry may be in its failure sleep when the new link appears, so the wait covers one
    // failure sleep, one success sleep and 3 seconds of slack.
    int waitMs = CPortCom::kRetryFailureSleepMs + CPortCom::kRetrySuccessSleepMs + 3000;
    ASSERT_TRUE(g_heard.WaitFor([] { return g_heard.power.size() >= 3; }, waitMs));
    EXPECT_EQ(g_heard.Power(), (std::vector<bool>{true, false, true}));
    // IsOpen is waited for apart from the on-line report, as the two need not change at the same
    // moment.
    ASSERT_TRUE(g_heard.WaitFor([&] { return port->IsOpen(); }, waitMs));

    // Data both ways through the new terminal shows the port now uses it.
    again.Send({'o', 'k'});
    ASSERT_TRUE(g_heard.WaitFor([] { return g_heard.data.size() >= 2; }));
    const unsigned char job[] = {0x1B, 0x40};
    EXPECT_EQ(port->Write(job, 2, 0), 2);
    EXPECT_EQ(again.Receive(2, 2000), (std::vector<unsigned char>{0x1B, 0x40}));

    // A close while the link is lost again ends the retries for good.
    Link(5, m_folder.File("dev/gone"));
    // As before, the link moves away before the terminal closes; the fourth report is the off-line
    // one.
    again.Close();
    ASSERT_TRUE(g_heard.WaitFor([] { return g_heard.power.size() >= 4; }));
    Pty third;
    ASSERT_TRUE(third.Ok());
    Link(5, third.Name());
    // The close comes after a third terminal is linked, so only the ended retries keep it from
    // being opened; waiting past one failure sleep gives a retry time to happen.
    port->ClosePort();
    std::this_thread::sleep_for(std::chrono::milliseconds(CPortCom::kRetryFailureSleepMs + 200));
    // POLLHUP on the third master means nothing opened its terminal side.
    EXPECT_TRUE(third.TerminalClosed());
    EXPECT_FALSE(port->IsOpen());
}

// Fails every open at the step it is given, as a driver would that refuses the settings.
class RefusingDevice : public CPortComDevice {
public:
    RefusingDevice(ComOpenError::Step step, int code) : m_step(step), m_code(code) {}
    int Open(const std::string&, const ComLineSettings&, ComOpenError& error) override {
        // Fills the error as a failed open would and returns -1 without opening anything.
        error.step = m_step;
        error.code = m_code;
        error.text = "refused by the test";
        return -1;
    }

private:
    ComOpenError::Step m_step;
    int m_code;
};

// A plain file opens but has no terminal settings, so reading them fails; a missing path fails at
// the open itself. The refusing devices report the step they were given, and SetCommState carries
// the code after '=' (EIO is 5 on Linux).
TEST_F(PortComTest, AFailedOpenTracesTheStepThatFailed) {
    const std::string notTerminal = m_folder.File("plain-file");
    ASSERT_TRUE(testfs::WriteFile(notTerminal, ""));
    const std::string missing = m_folder.File("no-such-device");
    const char* kGet = "fail to GetCommState";
    const char* kSet = "fail to SetCommState=";
    const char* kHandle = "port is INVALID_HANDLE_VALUE";
    const struct {
        const char* what;
        int type;
        std::string target;  // what dev/COM5 points at
        std::shared_ptr<CPortComDevice> device;
        std::string expected;
        std::vector<const char*> absent;
    } cases[] = {
        {"no terminal", 32, notTerminal, nullptr, "-(Serial) : fail to GetCommState", {kSet, kHandle}},
        {"no terminal, Bluetooth", 4, notTerminal, nullptr, "-(Bluetooth) : fail to GetCommState", {kSet, kHandle}},
        {"settings refused", 32, m_pty.Name(), std::make_shared<RefusingDevice>(ComOpenError::kSetState, EIO),
         "-(Serial) : fail to SetCommState=5", {kGet, kHandle}},
        {"settings not read", 32, m_pty.Name(), std::make_shared<RefusingDevice>(ComOpenError::kGetState, EIO),
         "-(Serial) : fail to GetCommState", {kSet, kHandle}},
        {"no device", 32, missing, nullptr, "-(Serial) : port is INVALID_HANDLE_VALUE", {kGet, kSet}},
    };
    // Each case gets its own trace channel id, counting up from 150, so its log file holds only
    // that case's lines; absent checks that no other step's message was written.
    int id = 150;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Link(5, c.target);
        TraceAddChannel(id, TRACE_LEVEL_NORMAL, XStringA(("Com" + std::to_string(id)).c_str()), "");
        auto port = MakePort(u"COM5:9600", c.type, c.device);
        port->SetPortId(id);
        EXPECT_FALSE(port->OpenPort());
        port->ClosePort();
        const XStringA file = CTraceManager::GetChannelFileName(id);
        // The channel's file is read from the program folder's Log directory, and the channel is
        // unregistered only afterwards.
        const std::string text = testfs::ReadFile(m_folder.File(std::string("Log/") + file.GetString()));
        TraceUnregister(id);
        ++id;
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        for (const char* line : c.absent) EXPECT_EQ(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

TEST(PortComSettings, WhatTheTerminalReportsBackIsCompared) {
    struct termios wanted {};
    // Wanted: 9600 baud, 7 data bits, parity 3 (PARENB|PARODD|CMSPAR), 2 stop bits and flow
    // control 0 (CRTSCTS); cfsetspeed then sets the rate bits.
    CPortComDevice::ApplySettings({9600, 7, 3, 2, 0}, wanted);
    cfsetspeed(&wanted, B9600);
    // Copies wanted and applies one change, so each case differs in a single setting.
    const auto with = [&](auto change) {
        struct termios got = wanted;
        change(got);
        return got;
    };
    const struct {
        const char* what;
        struct termios got;
        bool kept, keptWithoutFraming;
    } cases[] = {
        {"the same", wanted, true, true},
        {"8 bits for 7", with([](termios& t) { t.c_cflag = (t.c_cflag & ~CSIZE) | CS8; }), false, true},
        {"parity dropped", with([](termios& t) { t.c_cflag &= ~PARENB; }), false, true},
        {"mark parity dropped", with([](termios& t) { t.c_cflag &= ~CMSPAR; }), false, false},
        {"one stop bit", with([](termios& t) { t.c_cflag &= ~CSTOPB; }), false, false},
        {"no flow control", with([](termios& t) { t.c_cflag &= ~CRTSCTS; }), false, false},
        {"another rate", with([](termios& t) { cfsetspeed(&t, B19200); }), false, false},
        {"a rate as a number", with([](termios& t) { t.c_cflag = (t.c_cflag & ~CBAUD) | 0010000; }), false, false},
        {"Xon/Xoff on", with([](termios& t) { t.c_iflag |= IXON; }), false, false},
        {"not raw", with([](termios& t) { t.c_lflag |= ICANON; }), false, false},
        {"output processed", with([](termios& t) { t.c_oflag |= OPOST; }), false, false},
        {"reads that wait", with([](termios& t) { t.c_cc[VMIN] = 1; }), false, false},
    };
    for (const auto& c : cases) {
        // With the third argument true, every difference fails. With false, the character size and
        // parity enable are ignored, while mark parity, stop bits, flow control, rate, Xon/Xoff,
        // raw mode, output processing and VMIN still count.
        EXPECT_EQ(CPortComDevice::SettingsKept(wanted, c.got, true), c.kept) << c.what;
        EXPECT_EQ(CPortComDevice::SettingsKept(wanted, c.got, false), c.keptWithoutFraming) << c.what;
    }

    const struct {
        int wanted, got;
        bool kept;
    } rates[] = {{250000, 250000, true}, {250000, 245000, true}, {250000, 255000, true},
                 {250000, 244999, false}, {250000, 255001, false}, {250000, 0, false}, {0, 0, false}};
    // The got rate may differ by up to 2 percent either way, bounds included: 250000 allows 245000
    // to 255000, while 244999 and 255001 fail. A zero on either side never passes.
    for (const auto& r : rates) EXPECT_EQ(CPortComDevice::RateKept(r.wanted, r.got), r.kept) << r.wanted << " " << r.got;
}

TEST_F(PortComTest, TheManagerMakesSerialPorts) {
    // The manager depends on process-wide settings, a null driver port mover and the registered
    // device ports; the last two lines pass nullptr for the three port types and for the mover.
    SetDriverPortMover(MakeNullDriverPortMover());
    RegisterDevicePorts();
    CPortListMng* manager = CPortListMng::GetInstance();
    int id = manager->Create(PORT_TYPE_COM, u"COM5:9600", 0);
    ASSERT_GT(id, 0);
    // Open returns 1 on success, close and remove return 0, and Write and Read return byte counts;
    // Read waits up to 2000 ms for the four answer bytes.
    EXPECT_EQ(manager->OpenPort(id, 0), 1);
    const unsigned char job[] = {'a', 'b', 'c'};
    EXPECT_EQ(manager->Write(id, job, 3), 3);
    EXPECT_EQ(m_pty.Receive(3, 2000), (std::vector<unsigned char>{'a', 'b', 'c'}));
    m_pty.Send({1, 2, 3, 4});
    unsigned char answer[4] = {};
    EXPECT_EQ(manager->Read(id, 0, answer, 4, 2000), 4);
    EXPECT_EQ(answer[3], 4);
    EXPECT_EQ(manager->ClosePort(id, 0), 0);
    EXPECT_EQ(manager->Remove(id, 0), 0);
    RegisterPortClass(PORT_TYPE_BLUETOOTH | PORT_TYPE_COM | PORT_TYPE_LPT, nullptr);
    SetDriverPortMover(nullptr);
}

// Data that arrives during the read thread's pause waits for the next pass: the pause is the
// read interval in full.
TEST_F(PortComTest, DataArrivingDuringThePauseIsReadAtTheNextPass) {
    auto port = MakePort(u"COM5:9600", 32);
    // A 1500 ms interval. The first byte is heard right at a pass, so 'b' sent just after must
    // wait out the pause; asking for only 1000 ms leaves a margin for the time between that pass
    // and the clock read.
    port->SetReadInterval(1500);
    ASSERT_TRUE(OpenWithReceivers(port));
    m_pty.Send({'a'});
    ASSERT_TRUE(g_heard.WaitFor([] { return g_heard.data.size() >= 1; }));
    // Heard at a pass: the thread has just begun its pause.
    const auto sent = Clock::now();
    m_pty.Send({'b'});
    ASSERT_TRUE(g_heard.WaitFor([] { return g_heard.data.size() >= 2; }));
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(1000));
}

// A device whose readiness check, once armed, waits until the test lets it go: meanwhile the
// test closes the port and puts another file on the number the port had.
class HeldReadinessDevice : public CPortComDevice {
public:
    // opened keeps the descriptor the last open returned. armed makes one readiness check stall
    // until go is set or 5 seconds pass, and inCheck tells the test the stall has begun.
    std::atomic<int> opened{-1};
    std::atomic<bool> armed{false};
    std::atomic<bool> inCheck{false};
    std::atomic<bool> go{false};
    int Open(const std::string& path, const ComLineSettings& settings, ComOpenError& error) override {
        const int fd = CPortComDevice::Open(path, settings, error);
        opened = fd;
        return fd;
    }
    int InputWaiting(int fd) override {
        // exchange clears armed as it reads it, so only the first check after arming stalls.
        if (armed.exchange(false)) {
            inCheck = true;
            for (int i = 0; i < 500 && !go; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return CPortComDevice::InputWaiting(fd);
    }
};

// The read runs without a read thread. While its readiness check stalls, the test closes the port,
// puts a pipe's read end on the old descriptor number with dup2, writes five bytes and releases
// the read. FIONREAD still showing 5 proves the read took nothing from that file.
TEST_F(PortComTest, AReadWithoutThreadNeverReadsAFileThatTookTheClosedPortsNumber) {
    auto device = std::make_shared<HeldReadinessDevice>();
    auto port = MakePort(u"COM5:9600", 32, device);
    port->SetUseReadThread(false);
    ASSERT_TRUE(port->OpenPort());
    port->GetParser()->SetUseDevice(0, true);
    const int number = device->opened;
    ASSERT_GE(number, 0);
    m_pty.Send({'p', 't', 'y'});
    device->armed = true;
    std::thread reader([&] {
        unsigned char buffer[8] = {};
        port->Read(buffer, 8, 3000, 0);
    });
    // Waits up to 5 seconds for the reader to reach the stalled check before closing.
    for (int i = 0; i < 500 && !device->inCheck; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(device->inCheck);
    port->ClosePort();
    // Another file now holds the number the port's descriptor had.
    int other[2];
    ASSERT_EQ(::pipe(other), 0);
    ASSERT_EQ(::dup2(other[0], number), number);
    ASSERT_EQ(::write(other[1], "other", 5), 5);
    device->go = true;
    reader.join();
    int left = 0;
    ASSERT_EQ(::ioctl(number, FIONREAD, &left), 0);
    EXPECT_EQ(left, 5);  // nothing of it was read
    ::close(number);
    ::close(other[0]);
    ::close(other[1]);
}

// A job of one mebibyte in one chunk to a printer that starts reading late: the terminal
// takes it piece by piece, and every piece carries on where the last one stopped.
TEST_F(PortComTest, AWriteLargerThanTheTerminalTakesGoesOnWhereItStopped) {
    auto port = MakePort(u"COM5:115200", 32);
    // The output buffer is sized to the job. The printer starts reading 300 ms late, so the
    // terminal's buffer fills and the write has to continue in pieces.
    port->SetOutputBufferSize(1 << 20);
    port->SetUseReadThread(false);
    ASSERT_TRUE(port->OpenPort());
    m_port = port;
    std::vector<unsigned char> job(1 << 20);
    // (i*131)>>8 cut to a byte changes every one or two bytes, so a piece written twice or skipped
    // shifts the pattern and fails the comparison.
    for (size_t i = 0; i < job.size(); ++i) job[i] = static_cast<unsigned char>((i * 131) >> 8);
    std::vector<unsigned char> got;
    std::thread printer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        got = m_pty.Receive(job.size(), 30000);
    });
    EXPECT_EQ(port->Write(job.data(), static_cast<int>(job.size()), -1), static_cast<int>(job.size()));
    printer.join();
    ASSERT_EQ(got.size(), job.size());
    // EXPECT_TRUE on == keeps a failure from printing both megabyte vectors; the size check above
    // already tells how much arrived.
    EXPECT_TRUE(got == job);
}

}  // namespace
