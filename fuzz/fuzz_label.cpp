// The label command builder's raw paths: text written as it came (with and without the line
// end added) and hex text turned into bytes, over a port link that only records, so no device
// is ever opened.

#include <cstdint>
#include <string>

#include "PortFacade.h"
#include "PortListing.h"
#include "PortManagerLink.h"
#include "TextUtils.h"
#include "XString.h"
#include "ZrkSDK.h"

namespace {

// One port that opens, takes every byte and never answers.
class RecordingLink : public IPortManagerLink {
public:
    int Create(int, const XStringA&) override { return 1; }
    int Remove(int, int) override { return 0; }
    void SetConnectMode(int, int) override {}
    void SetUseReadThread(int, bool) override {}
    void SetUseOverlappedIO(int, bool) override {}
    void SetUseWriteNullByte(int, bool) override {}
    int OpenPort(int, int) override { return 1; }
    int ClosePort(int, int) override { return 0; }
    int Write(int, const unsigned char* data, int length) override {
        written.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        return length;
    }
    int Read(int, int, unsigned char*, int, int) override { return 0; }
    void Clear(int, int) override {}
    int ReadAvailable(int, int) override { return 0; }
    bool IsConnected(int) override { return true; }

    std::string written;
};

// Sleeps cost nothing: a time-out in the facade must not slow the fuzzer down.
class NoWaitClock : public ILabelClock {
public:
    int64_t NowMs() override { return m_now; }
    void SleepMs(int ms) override { m_now += ms > 0 ? ms : 0; }

private:
    int64_t m_now = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RecordingLink link;
    NoWaitClock clock;
    CPortFacade facade(&link, &clock);
    if (!facade.OpenPort("COM7", PORT_TYPE_COM, false, false)) return 0;

    CZrkSDK::PrintDirect(facade, data, size, true);
    CZrkSDK::PrintDirect(facade, data, size, false);
    const std::string text(reinterpret_cast<const char*>(data), size);
    CZrkSDK::PrintDirect(facade, XStringA(text.c_str()), true);

    // The hex path as a request's hex text takes it: blanks dropped, then decoded and written.
    XStringA hex(text.c_str());
    hex.Replace(" ", "");
    hex.Trim();
    unsigned char* bytes = nullptr;
    const int count = HexTextToBytes(hex, &bytes);
    if (count > 0) {
        CZrkSDK::Write(count, facade, bytes);
        if (!IsHexText(hex)) __builtin_trap();  // decoded what the check refuses
    }
    delete[] bytes;
    return 0;
}
