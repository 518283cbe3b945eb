// Bytes from a printer or an interface box, as they come off the port in pieces of any size:
// the printer status splitter and the interface box's packets.

#include <fuzzer/FuzzedDataProvider.h>

#include "PrinterParser.h"
#include "VdockParser.h"

namespace {
void Data(const unsigned char*, int) {}
void Status(const unsigned char*) {}
void Power(bool) {}
void Pnp(const unsigned char*, int) {}
void Alarm(int, int, int) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool box = in.ConsumeBool();
    const bool asb = in.ConsumeBool();
    CPrinterParser printer(box ? 4 : 1, true);
    CVdockParser vdock;
    CZRKParser& parser = box ? static_cast<CZRKParser&>(vdock) : printer;
    for (int id = 0; id < parser.GetDeviceCount() && id < 4; ++id) {
        parser.SetUseDevice(id, true);
        parser.SetASB(id, asb, Status);
        parser.SetDataReceiver(id, in.ConsumeBool() ? Data : nullptr);
        parser.SetPowerStatusReceiver(id, Power);
        if (box) vdock.SetVdockAlarm(id, Alarm);
    }
    if (box) vdock.SetPnPMode(in.ConsumeBool(), Pnp);
    unsigned char buffer[1024];
    while (in.remaining_bytes() > 0) {
        const std::vector<unsigned char> piece =
            in.ConsumeBytes<unsigned char>(in.ConsumeIntegralInRange<size_t>(1, 1024));
        parser.Parse(piece.data(), static_cast<int>(piece.size()));
        if (in.ConsumeBool()) parser.TakeData(0, buffer, sizeof buffer);
    }
    for (int id = 0; id < parser.GetDeviceCount() && id < 4; ++id) parser.ClearData(id);
    return 0;
}
