// An HTTP request as it arrives on a connection: the bytes in pieces of any size, read by the
// connection handler as the server would, then the end of the connection. No printer is
// listed, so a print request is parsed and refused; an inquiry is stopped at once. The answer
// goes nowhere (no socket).

#include <fuzzer/FuzzedDataProvider.h>

#include <memory>

#include "ByteSource.h"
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
    FuzzedDataProvider in(data, size);
    CMemoryByteSource peer;
    HttpLimits limits;
    limits.bodyWaitMs = 0;
    CQevHTTPRequest handler(peer, -1, link, limits);
    int state = 0;
    while (in.remaining_bytes() > 0 && state == 0) {
        const std::string piece = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 4096));
        peer.Feed(piece);
        state = handler.ReceiveData();
    }
    if (state == 0 && handler.IsWaitingForBody()) state = handler.OnBodyWaitOver();
    peer.Close();
    if (state == 0) handler.ReceiveData();
    handler.StopInquiry();
    return 0;
}
