// A receipt printer on USB: the web page's print request names a printer whose port is a
// USB name, and the receipt controller hands Kassix the printer's /dev node. The printer is
// a raw pseudo-terminal behind a fixture sysfs tree.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "PortListing.h"
#include "PortListingSourceImpl.h"
#include "PosTestSupport.h"
#include "QuilletService.h"
#include "TestNet.h"
#include "UsbFixture.h"
#include "ZRKDeviceTable.h"

using namespace pos_test;

namespace {

// Fixture for one USB receipt print: a pseudo-terminal stands in for the printer, its slave path
// is registered as the usblp node of a fixture USB device, and a service is started from an ini
// whose Counter printer is that model on a USB port name. Every test needs the Kassix library,
// which ProgramFolder links into the program folder.
class UsbReceiptTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the library, the link made by ProgramFolder(true) would point at nothing, so the
        // test is skipped instead of failing.
        if (!HaveKassix()) GTEST_SKIP() << "the Kassix stand-in is not built: " << KassixLibrary();
        // The master end is what the test reads. grantpt and unlockpt must succeed before the
        // slave path from ptsname can be opened.
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(m_master, 0);
        ASSERT_EQ(::grantpt(m_master), 0);
        ASSERT_EQ(::unlockpt(m_master), 0);
        const std::string slave = ::ptsname(m_master);
        m_slave = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        // Raw mode keeps the terminal's line discipline from echoing or translating the bytes the
        // controller writes, so the master sees them as sent.
        termios tio{};
        ::tcgetattr(m_slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(m_slave, TCSANOW, &tio);

        SetPortListingSource(std::make_unique<CPortListingSourceImpl>());
        m_usb.AddDevice("1-1", kMakerUsbVendorId, "0a21", "R1");  // QR-210
        // Interface 0 of device 1-1 gets the pty slave as its node, so the /dev path handed to
        // Kassix opens the pseudo-terminal.
        m_usb.AddUsblp("1-1", 0, slave);

        m_folder = std::make_unique<ProgramFolder>(true);
        // ListenPort=0 leaves the port choice to the web server, and the real port is read back at
        // the end of SetUp. The section name Counter is the one the test's URL addresses.
        WriteFile(m_folder->File("quillet.ini"),
                  "[Quillet]\nListenPort=0\nCheckDupReq=0\nShowWindow=0\nDeviceLog=0\nRestrictPublic=1\n"
                  "[Counter]\nPrinterType=2\nPhysical=QR-210\nPortType=16\nPortName=QR-210\n");
        m_service = CQuilletService::GetInstance();
        m_service->m_Settings.Load();
        m_service->CreateDeviceControllers();
        ASSERT_TRUE(m_service->StartWebServer());
        m_port = m_service->GetWebServer().GetListenPort();
        ASSERT_GT(m_port, 0);
    }

    void TearDown() override {
        // The service is deleted before the folder, the listing source and the pty are released.
        CQuilletService::DeleteInstance();
        m_folder.reset();
        SetPortListingSource(nullptr);
        if (m_slave >= 0) ::close(m_slave);
        if (m_master >= 0) ::close(m_master);
    }

    // What the printer received, waiting (bounded) for text to be among it.
    std::string ReceivedUntil(const std::string& text, int timeoutMs) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // m_received keeps growing across calls. The loop ends once text is anywhere in it or the
        // deadline passes, and each poll waits at most 20 ms, so the deadline is checked often.
        while (m_received.find(text) == std::string::npos && std::chrono::steady_clock::now() < limit) {
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(m_master, chunk, sizeof chunk);
            if (n > 0) m_received.append(chunk, static_cast<size_t>(n));
        }
        return m_received;
    }

    usbtest::UsbFixture m_usb;
    int m_master = -1;
    int m_slave = -1;
    std::string m_received;
    std::unique_ptr<ProgramFolder> m_folder;
    CQuilletService* m_service = nullptr;
    int m_port = 0;
};

TEST_F(UsbReceiptTest, APrintRequestReachesTheUsbPrinterItsModelNameFinds) {
    testnet::HttpReply reply =
        testnet::HttpPost(m_port, "/quillet/Counter",
                          R"({"id":7,"functions":{"printText":"Over USB\n|0|0|1|0|0|1|0","cutPaper":"|"}})");
    ASSERT_EQ(200, reply.status) << reply.raw;
    const std::string received = ReceivedUntil("Over USB", 10000);
    EXPECT_NE(received.find("Over USB"), std::string::npos);
}

}  // namespace
