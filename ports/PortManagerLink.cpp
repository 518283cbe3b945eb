#include "PortManagerLink.h"

#include <mutex>

namespace {

// Until the port layer is installed there is no port to make: every port name is refused, so
// printer control fails its opens the way it does for a printer that is not there.
class CNullPortManagerLink : public IPortManagerLink {
public:
    int Create(int /*portType*/, const XStringA& /*portName*/) override { return 0; }
    int Remove(int /*portId*/, int /*deviceId*/) override { return 0; }
    void SetConnectMode(int /*portId*/, int /*connectMode*/) override {}
    void SetUseReadThread(int /*portId*/, bool /*useThread*/) override {}
    void SetUseOverlappedIO(int /*portId*/, bool /*useOverlapped*/) override {}
    void SetUseWriteNullByte(int /*portId*/, bool /*useWriteNullByte*/) override {}
    int OpenPort(int /*portId*/, int /*deviceId*/) override { return 0; }
    int ClosePort(int /*portId*/, int /*deviceId*/) override { return -1; }
    int Write(int /*portId*/, const unsigned char* /*data*/, int /*length*/) override { return 0; }
    int Read(int /*portId*/, int /*deviceId*/, unsigned char* /*buffer*/, int /*length*/,
             int /*timeoutMs*/) override {
        return 0;
    }
    void Clear(int /*portId*/, int /*deviceId*/) override {}
    int ReadAvailable(int /*portId*/, int /*deviceId*/) override { return 0; }
    bool IsConnected(int /*portId*/) override { return false; }
};

std::mutex& LinkLock() {
    static std::mutex lock;
    return lock;
}

// Never destroyed: a controller may still close its port while static destructors run.
std::shared_ptr<IPortManagerLink>& LinkSlot() {
    static auto* slot = new std::shared_ptr<IPortManagerLink>(std::make_shared<CNullPortManagerLink>());
    return *slot;
}

}  // namespace

std::shared_ptr<IPortManagerLink> GetPortManagerLink() {
    std::lock_guard<std::mutex> guard(LinkLock());
    return LinkSlot();
}

void SetPortManagerLink(std::unique_ptr<IPortManagerLink> link) {
    std::shared_ptr<IPortManagerLink> installed =
        link ? std::shared_ptr<IPortManagerLink>(std::move(link)) : std::make_shared<CNullPortManagerLink>();
    std::lock_guard<std::mutex> guard(LinkLock());
    LinkSlot().swap(installed);
}
