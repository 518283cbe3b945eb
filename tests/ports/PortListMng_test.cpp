#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "DriverPortMover.h"
#include "FakePort.h"
#include "PortListMng.h"
#include "PortListing.h"
#include "TempFolder.h"
#include "TextUtils.h"
#include "TraceManager.h"

namespace {

using Bytes = CFakePort::Bytes;

XStringW W(const char* text) { return Utf8ToWideString(text); }

// A manager of its own over fake ports, in a program folder of its own.
class ManagerTest : public ::testing::Test {
protected:
    testfs::TempProgramFolder folder;
    CFakePortClasses classes;
    std::unique_ptr<CPortListMng> mng = std::make_unique<CPortListMng>();
};

TEST_F(ManagerTest, IdsCountUpAndNeverRepeat) {
    CPortListMng::SetNextPortIdForTest(100);
    EXPECT_EQ(mng->Create(PORT_TYPE_ETHERNET, W("127.0.0.1"), 0), 100);
    EXPECT_EQ(mng->Create(PORT_TYPE_ETHERNET, W("127.0.0.2"), 0), 101);
    EXPECT_EQ(mng->Remove(100, 0), 0);
    EXPECT_EQ(mng->Create(PORT_TYPE_ETHERNET, W("127.0.0.3"), 0), 102);
    // A manager made again carries on from the same counter.
    mng = std::make_unique<CPortListMng>();
    EXPECT_EQ(mng->Create(PORT_TYPE_ETHERNET, W("127.0.0.1"), 0), 103);
}

TEST_F(ManagerTest, OpenersOfOneDeviceAreCountedEach) {
    const int id = mng->Create(PORT_TYPE_ETHERNET, W("127.0.0.1"), 0);
    ASSERT_GT(id, 0);
    EXPECT_EQ(mng->OpenPort(id, 0), 1);
    EXPECT_EQ(mng->OpenPort(id, 0), 2);
    auto port = classes.Last();
    port->QueueRead({'a'});
    EXPECT_EQ(mng->ClosePort(id, 0), 1);
    // The second opener of device 0 still receives.
    port->QueueRead({'b', 'c'});
    unsigned char buffer[8] = {};
    EXPECT_EQ(mng->Read(id, 0, buffer, 3, 2000), 3);
    EXPECT_EQ(mng->ClosePort(id, 0), 0);
    EXPECT_FALSE(port->DeviceOpen());
}

}  // namespace
