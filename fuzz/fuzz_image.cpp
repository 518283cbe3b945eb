// Picture bytes from a request or a file: decoding within the limits, then the conversion to
// a raster command with the width, method, level, rotation and position the input picks.

#include <fuzzer/FuzzedDataProvider.h>

#include "LabelImageFacade.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int kind = in.ConsumeIntegralInRange(0, 2);
    const int width = in.ConsumeBool() ? -11 : in.ConsumeIntegralInRange(-2, 1024);
    const int method = in.ConsumeIntegralInRange(-2, 9);
    const int level = in.ConsumeIntegralInRange(-1, 256);
    const int rotation = in.ConsumeIntegralInRange(-1, 4);
    const int x = in.ConsumeIntegralInRange(-70000, 70000);
    const int y = in.ConsumeIntegralInRange(-10, 70000);
    const std::vector<uint8_t> picture = in.ConsumeRemainingBytes<uint8_t>();
    CLabelImageFacade image;
    if (!image.LoadMemory(picture.data(), static_cast<int>(picture.size()))) return 0;
    image.Rotate(rotation);
    switch (kind) {
        case 0:
            image.ImageToRaster(width, method, x, y);
            break;
        case 1:
            image.ImageToCompressedRaster(width, method, x, y, level);
            break;
        default:
            image.TextToRaster(rotation, x, y, level & 1);
            break;
    }
    return 0;
}
