#include <gtest/gtest.h>

#include <memory>

#include "PortListing.h"
#include "PortManagerLink.h"
#include "Ports.h"

namespace {

class RecordingLink : public IPortManagerLink {
public:
    explicit RecordingLink(int& alive) : m_alive(alive) { ++m_alive; }
    ~RecordingLink() override { --m_alive; }
    int Create(int portType, const XStringA& portName) override {
        lastType = portType;
        lastName = portName;
        return 100;
    }
    int Remove(int, int) override { return 0; }
    void SetConnectMode(int, int) override {}
    void SetUseReadThread(int, bool) override {}
    void SetUseOverlappedIO(int, bool) override {}
    void SetUseWriteNullByte(int, bool) override {}
    int OpenPort(int, int) override { return 1; }
    int ClosePort(int, int) override { return 0; }
    int Write(int, const unsigned char*, int length) override { return length; }
    int Read(int, int, unsigned char*, int, int) override { return 0; }
    void Clear(int, int) override {}
    int ReadAvailable(int, int) override { return 0; }
    bool IsConnected(int) override { return true; }

    int lastType = 0;
    XStringA lastName;

private:
    int& m_alive;
};

}  // namespace

// Without a port layer no port is ever made, so printer control fails its opens as for an
// absent printer; an unknown id is answered as such.
TEST(PortManagerLink, TheNullLinkMakesNoPort) {
    SetPortManagerLink(nullptr);
    std::shared_ptr<IPortManagerLink> link = GetPortManagerLink();
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->Create(16, "USB001"), 0);
    EXPECT_EQ(link->OpenPort(100, 1), 0);
    EXPECT_EQ(link->ClosePort(100, 1), -1);
    const unsigned char data[] = {0x1b, 0x40};
    EXPECT_EQ(link->Write(100, data, 2), 0);
    EXPECT_FALSE(link->IsConnected(100));
}

// An installed link is owned: it serves every caller, and one replaced while a controller still
// holds it stays alive until that controller lets it go.
TEST(PortManagerLink, AnInstalledLinkServesUntilReplacedAndItsLastHolderIsDone) {
    int alive = 0;
    auto owned = std::make_unique<RecordingLink>(alive);
    RecordingLink* fake = owned.get();
    SetPortManagerLink(std::move(owned));
    std::shared_ptr<IPortManagerLink> held = GetPortManagerLink();
    EXPECT_EQ(held->Create(2, "127.0.0.1:9100"), 100);
    EXPECT_EQ(fake->lastType, 2);
    EXPECT_STREQ(fake->lastName.c_str(), "127.0.0.1:9100");

    SetPortManagerLink(nullptr);
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(GetPortManagerLink()->Create(2, "127.0.0.1:9100"), 0);
    held.reset();
    EXPECT_EQ(alive, 0);
}

// One call starts the whole port layer: the host kind is set, the device ports are made through
// the real manager link, and the listing answers from the model table.
TEST(PortManagerLink, TheStartUpInstallsHostPortsListingAndLink) {
    ASSERT_FALSE(CZRKDeviceTable::Rows().empty());
    const XStringA model = CZRKDeviceTable::GetInstance().GetDeviceName(CZRKDeviceTable::Rows().front().key);
    ASSERT_TRUE(model.IsNotEmpty());
    SetPortManagerLink(nullptr);
    SetPortListingSource(nullptr);
    ASSERT_TRUE(GetPortListingSource()->GetModelPid(model).IsEmpty());

    StartPortLayer(EPortHost::Qn4port);
    EXPECT_EQ(GetPortHost(), EPortHost::Qn4port);
    std::shared_ptr<IPortManagerLink> link = GetPortManagerLink();
    const int portId = link->Create(PORT_TYPE_LPT, "LPT1");
    EXPECT_GE(portId, 100);
    EXPECT_EQ(link->Remove(portId, 0), 0);
    EXPECT_TRUE(GetPortListingSource()->GetModelPid(model).IsNotEmpty());

    SetPortHost(EPortHost::Quillet);
    SetPortManagerLink(nullptr);
    SetPortListingSource(nullptr);
}
