// Serial, Bluetooth serial and USB printers on a pseudo-terminal standing in for the device.

#include "KassixApi.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kassix_test {
namespace {

struct LineCase {
    const char* name;
    int32_t portType;
    std::string settings;  // after the device path
    speed_t speed;
    tcflag_t size;
    bool parity, odd, stick, twoStops, hardware, xonXoff;  // stick: mark or space parity
};

TEST(KassixSerial, LineSettingsFromThePortString) {
    KassixApi& api = KassixApi::Get();
    ASSERT_NE(api.module, nullptr);
    const std::vector<LineCase> cases = {
        {"defaults", 32, "", B115200, CS8, false, false, false, false, true, false},
        {"7 data bits, even parity, two stop bits, no flow", 32, ":9600:7:2:2:2", B9600, CS7, true, false,
         false, true, false, false},
        {"odd parity, Xon/Xoff", 32, ":19200:8:1:0:1", B19200, CS8, true, true, false, false, true, true},
        {"mark parity", 32, ":9600:8:3", B9600, CS8, true, true, true, false, true, false},
        {"space parity", 32, ":9600:8:4", B9600, CS8, true, false, true, false, true, false},
        {"one and a half stop bits become two", 32, ":9600:8:0:1:2", B9600, CS8, false, false, false, true,
         false, false},
        {"empty fields are skipped", 32, "::4800:7", B4800, CS7, false, false, false, false, true, false},
        {"unknown flow acts as 0", 32, ":57600:8:0:0:9", B57600, CS8, false, false, false, false, true,
         false},
        {"flow 3, the first unknown one, acts as 0", 32, ":9600:8:0:0:3", B9600, CS8, false, false, false,
         false, true, false},
        {"Bluetooth keeps only the baud rate", 4, ":9600:7:2:2:2", B9600, CS8, false, false, false, false,
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quillet_test::FakeSerialPrinter serial;
        ASSERT_TRUE(serial.IsOpen());
        int32_t h = api.selectInterface(c.portType, U16(serial.DevicePath() + c.settings).c_str());
        ASSERT_EQ(api.openService(h), 0);
        termios t{};
        ASSERT_TRUE(serial.SlaveSettings(&t));
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        // A pseudo-terminal always reports 8 bits without parity, whatever it is told, so the
        // data bits and the parity switch show only on real lines; the parity kind and the
        // parity check of the input show here.
        (void)c.size;
        EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parity);
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd);
        EXPECT_EQ((t.c_cflag & CMSPAR) != 0, c.stick);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.hardware);
        EXPECT_EQ((t.c_iflag & IXON) != 0, c.xonXoff);
        EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.xonXoff);
        // Raw: no echo, no line editing, no output processing.
        EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        api.closeService(h, 0);
    }
}

// A line its last user left with input checks and software flow on is set from the port
// string alone.
TEST(KassixSerial, WhatTheLastUserLeftOnTheLineIsCleared) {
    KassixApi& api = KassixApi::Get();
    ASSERT_NE(api.module, nullptr);
    quillet_test::FakeSerialPrinter serial;
    ASSERT_TRUE(serial.IsOpen());
    {
        const int fd = ::open(serial.DevicePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        termios left{};
        ASSERT_EQ(::tcgetattr(fd, &left), 0);
        left.c_iflag |= INPCK | IXANY | IXOFF | IXON;
        ASSERT_EQ(::tcsetattr(fd, TCSANOW, &left), 0);
        ::close(fd);
    }
    int32_t h = api.selectInterface(32, U16(serial.DevicePath() + ":9600:8:0:0:2").c_str());
    ASSERT_EQ(api.openService(h), 0);
    termios t{};
    ASSERT_TRUE(serial.SlaveSettings(&t));
    EXPECT_EQ(t.c_iflag & (INPCK | IXANY | IXOFF | IXON), 0u);
    api.closeService(h, 0);
}

// What the printer sent while no one had the line open is thrown away at the open: nothing of
// it waits on the line once the open has returned, and the first query sees its own answer
// alone, though the old bytes look like answers too.
TEST(KassixSerial, WhatThePrinterSentBeforeTheOpenIsNotTakenForTheAnswer) {
    KassixApi& api = KassixApi::Get();
    ASSERT_NE(api.module, nullptr);
    const struct {
        const char* name;
        Bytes stale;
        bool modelQuery;  // else the status check
    } cases[] = {
        {"a model answer cut short", quillet_test::ToBytes("_QX-OLD"), true},
        {"an off-line status", B({0x1E}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quillet_test::FakeSerialPrinter serial;
        ASSERT_TRUE(serial.IsOpen());
        serial.SetModelName("QX-S80");
        ASSERT_TRUE(serial.Send(c.stale));
        const int stale = static_cast<int>(c.stale.size());
        for (int i = 0; i < 200 && serial.WaitingInput() != stale; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(serial.WaitingInput(), stale);
        int32_t h = api.selectInterface(32, U16(serial.DevicePath() + ":9600").c_str());
        ASSERT_EQ(api.openService(h), 0);
        EXPECT_EQ(serial.WaitingInput(), 0) << "what the printer sent before the open still waits on the line";
        if (c.modelQuery) {
            char16_t name[KASSIX_MODEL_NAME_CHARS];
            EXPECT_EQ(api.getModelName(h, name), 0);
            EXPECT_EQ(std::u16string(name), u"QX-S80");
        } else {
            EXPECT_EQ(api.checkPrinterStatus(h), 0);
        }
        api.closeService(h, 0);
    }
}

TEST(KassixSerial, BytesAndAnswersTravelUnchanged) {
    KassixApi& api = KassixApi::Get();
    ASSERT_NE(api.module, nullptr);
    quillet_test::FakeSerialPrinter serial;
    ASSERT_TRUE(serial.IsOpen());
    serial.SetModelName("QX-S80");
    int32_t h = api.selectInterface(32, U16(serial.DevicePath() + ":9600").c_str());
    ASSERT_EQ(api.openService(h), 0);
    // A line feed must not become CR LF on the way, nor a 0x11 vanish as Xon.
    static const uint8_t data[] = {'a', '\n', '\r', 0x11, 0x13, 0x00, 0xFF};
    EXPECT_EQ(api.directIO(h, data, 7), 0);
    EXPECT_TRUE(serial.WaitForBytes(7, 3000));
    EXPECT_EQ(quillet_test::ToHex(serial.Received()), "610A0D111300FF");
    EXPECT_EQ(api.checkPrinterStatus(h), 0);
    char16_t name[KASSIX_MODEL_NAME_CHARS];
    EXPECT_EQ(api.getModelName(h, name), 0);
    EXPECT_EQ(std::u16string(name), u"QX-S80");
    EXPECT_EQ(api.closeService(h, 0), 0);
}

TEST(KassixSerial, UsbPrinterDeviceIsWrittenAsItIs) {
    KassixApi& api = KassixApi::Get();
    ASSERT_NE(api.module, nullptr);
    quillet_test::FakeSerialPrinter device;
    ASSERT_TRUE(device.IsOpen());
    termios before{};
    ASSERT_TRUE(device.SlaveSettings(&before));
    int32_t h = api.selectInterface(16, U16(device.DevicePath()).c_str());
    ASSERT_EQ(api.openService(h), 0);
    EXPECT_EQ(api.cutPaper(h, 49), 0);
    EXPECT_TRUE(device.WaitForSequence(B({0x1D, 0x56, 49}), 3000));
    termios after{};
    ASSERT_TRUE(device.SlaveSettings(&after));
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));  // no line set-up for USB
    api.closeService(h, 0);
}

TEST(KassixSerial, ComNameThroughTheProgramFoldersDeviceLink) {
    KassixApi& api = KassixApi::Get();
    ASSERT_NE(api.module, nullptr);
    quillet_test::FakeSerialPrinter serial;
    ASSERT_TRUE(serial.IsOpen());
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    std::string folder(exe, static_cast<size_t>(n));
    folder = folder.substr(0, folder.rfind('/'));
    std::string devDir = folder + "/dev";
    ::mkdir(devDir.c_str(), 0755);
    // A number of this process's own, so parallel runs of the suite do not meet.
    int com = 200 + static_cast<int>(::getpid() % 50);
    std::string link = devDir + "/COM" + std::to_string(com);
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(serial.DevicePath().c_str(), link.c_str()), 0);

    int32_t h = api.selectInterface(32, U16("com" + std::to_string(com) + ":9600:8:0:0:2").c_str());
    EXPECT_EQ(api.openService(h), 0);
    EXPECT_EQ(api.cutPaper(h, 0), 0);
    EXPECT_TRUE(serial.WaitForSequence(B({0x1D, 0x56, 0}), 3000));
    termios t{};
    ASSERT_TRUE(serial.SlaveSettings(&t));
    EXPECT_EQ(cfgetospeed(&t), B9600);
    api.closeService(h, 0);
    ::unlink(link.c_str());
    ::rmdir(devDir.c_str());  // only when no other run still uses it
}

}  // namespace
}  // namespace kassix_test
