// Label pictures and text: a 2,000 x 1,500 photo made here, converted to a dithered 1-bit
// "LCR" raster, against `gm convert -monochrome` on the same file; and TrueType text items a
// second (20 characters at 24 points). Prints the figures; never part of the test suite.

#include <Magick++.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "LabelImageFacade.h"
#include "TempFolder.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Soft gradients, a few shapes and sensor noise: something a photo's histogram looks like.
std::vector<uint8_t> MakePhoto(int width, int height) {
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    std::mt19937 noise(7);
    std::normal_distribution<double> grain(0, 6);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double u = double(x) / width, v = double(y) / height;
            double r = 120 + 90 * std::sin(6 * u + 2 * v), g = 110 + 80 * std::cos(4 * v - 3 * u),
                   b = 100 + 70 * std::sin(9 * u * v);
            const double dx = x - width * 0.6, dy = y - height * 0.4;
            if (dx * dx + dy * dy < 300.0 * 300.0) r = g = b = 40 + 0.1 * dx;
            if (x > 200 && x < 700 && y > 900 && y < 1300) r = g = b = 230;
            uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = static_cast<uint8_t>(std::clamp(r + grain(noise), 0.0, 255.0));
            p[1] = static_cast<uint8_t>(std::clamp(g + grain(noise), 0.0, 255.0));
            p[2] = static_cast<uint8_t>(std::clamp(b + grain(noise), 0.0, 255.0));
        }
    return rgb;
}

}  // namespace

int main() {
    const int width = 2000, height = 1500, runs = 5;
    Magick::InitializeMagick(nullptr);
    const std::vector<uint8_t> rgb = MakePhoto(width, height);
    Magick::Image photo(width, height, "RGB", Magick::CharPixel, rgb.data());
    photo.quality(90);
    photo.magick("JPEG");
    Magick::Blob blob;
    photo.write(&blob);
    testfs::TempFolder dir("quillet-bench-");
    const std::string in = dir.File("photo.jpg"), out = dir.File("photo.pbm");
    if (FILE* f = std::fopen(in.c_str(), "wb")) {
        std::fwrite(blob.data(), 1, blob.length(), f);
        std::fclose(f);
    }

    std::vector<double> ours, theirs;
    size_t rasterBytes = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        CLabelImageFacade image;
        if (!image.LoadFile(in.c_str()) || !image.ImageToCompressedRaster(image.GetWidth(), 0, 0, 0, -1)) {
            std::fprintf(stderr, "conversion failed\n");
            return 1;
        }
        rasterBytes = static_cast<size_t>(image.GetLength());
        ours.push_back(Seconds(start));
    }
    const std::string command = "gm convert '" + in + "' -monochrome '" + out + "'";
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "gm convert failed\n");
            return 1;
        }
        theirs.push_back(Seconds(start));
    }
    std::printf("photo %dx%d JPEG (%zu bytes), median of %d runs\n", width, height, blob.length(), runs);
    std::printf("  ours (read, decode, dither, threshold, LCR): %.3f s, %zu raster bytes\n", Median(ours),
                rasterBytes);
    std::printf("  gm convert -monochrome (to PBM):             %.3f s\n", Median(theirs));
    std::printf("  ratio ours / gm:                             %.2f\n", Median(ours) / Median(theirs));

    const char* text = "Quillet label 123456";  // 20 characters
    int items = 0;
    const auto start = std::chrono::steady_clock::now();
    while (Seconds(start) < 2.0) {
        CLabelImageFacade image;
        if (!image.LoadText(text, "DejaVu Sans", 24, false, false, false, TextWidthRule::Tight) ||
            !image.TextToRaster(0, 10, 10, true)) {
            std::fprintf(stderr, "text failed\n");
            return 1;
        }
        ++items;
    }
    std::printf("TrueType items (20 characters, 24 points, LCR): %.0f a second\n", items / Seconds(start));
    return 0;
}
