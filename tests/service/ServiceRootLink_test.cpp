// The service root as the request controller sees it, before and after the root detaches it.

#include "ServiceRootLink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DevicesList.h"
#include "ServiceSettings.h"
#include "TempFolder.h"

namespace {

// What the root's message function shows, and its latch for a message held under way.
struct MessageLog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> shown;
    bool hold = false;
    bool entered = false;
    std::atomic<bool> detached{false};  // set by the test once Detach has returned
    bool detachedWhileShowing = false;

    void Show(const XStringA& title, const XStringA& message) {
        std::unique_lock<std::mutex> g(lock);
        shown.push_back(std::string(title.GetString()) + "|" + message.GetString());
        entered = true;
        changed.notify_all();
        changed.wait_for(g, std::chrono::seconds(10), [this] { return !hold; });
        detachedWhileShowing = detached.load();
    }
    void Release() {
        std::lock_guard<std::mutex> g(lock);
        hold = false;
        changed.notify_all();
    }
    std::vector<std::string> Shown() {
        std::lock_guard<std::mutex> g(lock);
        return shown;
    }
};

class ServiceRootLinkTest : public testfs::ProgramFolderTest {
protected:
    ServiceRootLinkTest() : ProgramFolderTest("quillet-rootlink-") {
        settings.m_CheckDupReq = 1;
        auto* device = new CDeviceInfo();
        device->m_LogicalName = "Label1";
        device->SetPrinterType(1);
        device->m_PortType = 2;
        device->SetPortName("127.0.0.1");
        printers.AddDevice(device);
    }

    CServiceSettings settings;
    CDevicesList printers;
    std::shared_ptr<MessageLog> log = std::make_shared<MessageLog>();
    std::unique_ptr<CServiceRootLink> link = std::make_unique<CServiceRootLink>(
        settings, printers,
        [log = log](const XStringA& title, const XStringA& message) { log->Show(title, message); });
};

TEST_F(ServiceRootLinkTest, ADetachedLinkFindsNothingOfTheRoot) {
    ASSERT_EQ(printers.GetPrinterType("Label1"), 1);
    EXPECT_EQ(link->GetPrinterType("Label1"), 1);
    EXPECT_TRUE(link->IsDuplicateCheckOn());
    link->ShowMessage("Title", "before");

    link->Detach();
    // A request thread that outlived the root's stop still holds the link.
    EXPECT_EQ(link->GetPrinterType("Label1"), 0);
    EXPECT_FALSE(link->IsDuplicateCheckOn());
    link->ShowMessage("Title", "after");
    EXPECT_EQ(log->Shown(), std::vector<std::string>{"Title|before"});
    // The message function is gone too, and whatever it holds of the root with it.
    EXPECT_EQ(log.use_count(), 1);
}

TEST_F(ServiceRootLinkTest, DetachWaitsForAMessageUnderWay) {
    log->hold = true;
    std::thread request([&] { link->ShowMessage("Title", "held"); });
    bool entered = false;
    {
        std::unique_lock<std::mutex> g(log->lock);
        entered = log->changed.wait_for(g, std::chrono::seconds(10), [&] { return log->entered; });
    }
    EXPECT_TRUE(entered);
    std::thread root([&] {
        link->Detach();
        log->detached = true;
    });
    // Room for a Detach that does not wait to return while the message still runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log->Release();
    request.join();
    root.join();
    EXPECT_FALSE(log->detachedWhileShowing);
    EXPECT_TRUE(log->detached);
}

}  // namespace
