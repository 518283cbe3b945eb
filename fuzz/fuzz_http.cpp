// An HTTP request as it arrives on a connection: the bytes in pieces of any size, read by the
// connection handler as the server would, then the end of the connection. No printer is
// listed, so a print request is parsed and refused; an inquiry is stopped at once.

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "DevicesList.h"
#include "HttpServiceLink.h"
#include "QevDeviceController.h"
#include "QevHTTPRequest.h"

namespace {

class NoPrinters : public IQevServiceLink {
public:
    int GetPrinterType(const XStringA&) override { return 0; }
    bool IsDuplicateCheckOn() override { return false; }
    void ShowMessage(const XStringA&, const XStringA&) override {}
};

// One controller and one empty printer list for the whole run, as the server keeps them.
std::shared_ptr<IHttpServiceLink> Link() {
    static CQevDeviceController* controller = new CQevDeviceController(std::make_shared<NoPrinters>());
    static CDevicesList* devices = new CDevicesList();
    static std::shared_ptr<IHttpServiceLink> link =
        std::make_shared<CHttpServiceLink>(*devices, [] { return controller; });
    return link;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::shared_ptr<IHttpServiceLink> link = Link();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    {
        FuzzedDataProvider in(data, size);
        CQevHTTPRequest handler(fds[0], link);
        handler.SetBodyWaitMs(0);
        int state = 0;
        while (in.remaining_bytes() > 0 && state == 0) {
            const std::vector<uint8_t> piece =
                in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 4096));
            if (::send(fds[1], piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
            state = handler.ReceiveData();
        }
        if (state == 0 && handler.IsWaitingForBody()) state = handler.OnBodyWaitOver();
        ::shutdown(fds[1], SHUT_WR);
        if (state == 0) handler.ReceiveData();
        handler.StopInquiry();
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
