// Label pictures and text. Each picture case is made here, converted to a 1-bit raster command
// the way a label request converts it, and the same picture is given to
// `gm convert -resize <width>x -monochrome` for the same output size; then TrueType text items
// a second (20 characters at 24 points). Prints the figures; never part of the test suite.
//
//   imaging_bench [case ...]    the cases named (all when none), one line each
//   imaging_bench --list        the case names
//
// Per case: the median of the runs for reading and decoding plus converting ("total"), for the
// conversion alone (resampling, reduction, packing, run-length code: "convert", and its CPU
// time "cpu" with the rate in output Mpixel a second of CPU time, which a loaded machine does
// not change much), the peak memory the conversion took beyond the decoded picture, in bytes
// per output pixel, and gm's time for the whole job.

#include <Magick++.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "LabelImageFacade.h"
#include "TempFolder.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// CPU time of this thread: what the conversion cost on its one core, whatever else the
// machine runs meanwhile.
double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// kB of a line of /proc/self/status ("VmHWM:", "VmRSS:").
long StatusKb(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0) kb = std::strtol(line + n, nullptr, 10);
    std::fclose(f);
    return kb;
}

// Sets the peak resident size back to the present one, so that the next peak is the next step's.
bool ResetPeak() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

using Rgba = std::function<void(int x, int y, uint8_t* p)>;

std::vector<uint8_t> Encode(const char* magick, int width, int height, const Rgba& pixel, bool alpha,
                            int quality = 90) {
    std::vector<uint8_t> raw(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) pixel(x, y, &raw[(static_cast<size_t>(y) * width + x) * 4]);
    Magick::Image image(static_cast<unsigned>(width), static_cast<unsigned>(height), "RGBA",
                        Magick::CharPixel, raw.data());
    image.matte(alpha);
    image.quality(quality);
    image.magick(magick);
    Magick::Blob blob;
    image.write(&blob);
    const uint8_t* p = static_cast<const uint8_t*>(blob.data());
    return std::vector<uint8_t>(p, p + blob.length());
}

// A small logo: a dark ring and a bar in grey and brown, on white or on transparent pixels
// stored as (0, 0, 0, 0).
Rgba Logo(bool transparent) {
    return [transparent](int x, int y, uint8_t* p) {
        const double dx = x - 12.5, dy = y - 9.5, r = std::sqrt(dx * dx + dy * dy);
        const bool ring = r > 5 && r < 8.5, bar = x >= 24 && x < 37 && y >= 6 && y < 13;
        if (ring) {
            p[0] = p[1] = p[2] = 80;
            p[3] = 255;
        } else if (bar) {
            p[0] = 140, p[1] = 90, p[2] = 40, p[3] = 255;
        } else if (transparent) {
            p[0] = p[1] = p[2] = p[3] = 0;
        } else {
            p[0] = p[1] = p[2] = p[3] = 255;
        }
    };
}

// Soft gradients, a few shapes and sensor noise: something a photo's histogram looks like.
Rgba Photo(int width, int height) {
    auto noise = std::make_shared<std::mt19937>(7);
    return [=](int x, int y, uint8_t* p) {
        std::normal_distribution<double> grain(0, 6);
        const double u = double(x) / width, v = double(y) / height;
        double r = 120 + 90 * std::sin(6 * u + 2 * v), g = 110 + 80 * std::cos(4 * v - 3 * u),
               b = 100 + 70 * std::sin(9 * u * v);
        const double dx = x - width * 0.6, dy = y - height * 0.4, ring = height * 0.2;
        if (dx * dx + dy * dy < ring * ring) r = g = b = 40 + 0.1 * dx;
        if (x > width / 10 && x < width * 7 / 20 && y > height * 6 / 10 && y < height * 13 / 15)
            r = g = b = 230;
        p[0] = static_cast<uint8_t>(std::clamp(r + grain(*noise), 0.0, 255.0));
        p[1] = static_cast<uint8_t>(std::clamp(g + grain(*noise), 0.0, 255.0));
        p[2] = static_cast<uint8_t>(std::clamp(b + grain(*noise), 0.0, 255.0));
        p[3] = 255;
    };
}

struct Case {
    const char* name;
    const char* what;
    const char* magick;
    int width, height;  // of the picture
    bool alpha;
    int to;      // the width asked for
    int method;  // the reduction method of the request
    int level;   // -1: automatic
    int runs;
    std::function<Rgba()> pixels;
    int quality = 90;  // of a JPEG
};

const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"logo-threshold", "40x20 PNG logo to 11000 wide, plain threshold, automatic level", "PNG24", 40, 20,
         false, 11000, -1, -1, 3, [] { return Logo(false); }},
        {"logo-dither", "40x20 PNG logo to 11000 wide, Floyd-Steinberg, automatic level", "PNG24", 40, 20,
         false, 11000, 0, -1, 3, [] { return Logo(false); }},
        {"logo-ordered", "40x20 PNG logo to 11000 wide, ordered 4x4, level 255", "PNG24", 40, 20, false,
         11000, 1, 255, 3, [] { return Logo(false); }},
        {"logo-alpha", "40x20 PNG logo on transparent pixels to 11000 wide, automatic level", "PNG32", 40, 20,
         true, 11000, 0, -1, 3, [] { return Logo(true); }},
        {"photo", "2000x1500 JPEG photo at its width, Floyd-Steinberg, automatic level", "JPEG", 2000, 1500,
         false, 2000, 0, -1, 5, [] { return Photo(2000, 1500); }},
        {"photo-up", "2000x1500 JPEG photo to 6000 wide, Floyd-Steinberg, automatic level", "JPEG", 2000,
         1500, false, 6000, 0, -1, 3, [] { return Photo(2000, 1500); }},
        {"photo-64m", "8192x8192 JPEG photo (64 Mpixel) at its width, Floyd-Steinberg, automatic level",
         "JPEG", 8192, 8192, false, 8192, 0, -1, 3, [] { return Photo(8192, 8192); }, 40},
    };
    return cases;
}

bool Run(const Case& c, const testfs::TempFolder& dir) {
    const std::vector<uint8_t> bytes = Encode(c.magick, c.width, c.height, c.pixels(), c.alpha, c.quality);
    const std::string in = dir.File(std::string(c.name) + "." + (c.magick[0] == 'J' ? "jpg" : "png"));
    const std::string out = dir.File(std::string(c.name) + ".pbm");
    if (FILE* f = std::fopen(in.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    std::vector<double> totals, converts, cpus, peaks;
    size_t rasterBytes = 0;
    int64_t outPixels = 0;
    for (int i = 0; i < c.runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        CLabelImageFacade image;
        if (!image.LoadFile(in.c_str())) {
            std::fprintf(stderr, "%s: the picture does not load\n", c.name);
            return false;
        }
        const bool peakKnown = ResetPeak();
        const long before = StatusKb("VmRSS:");
        const auto convertStart = std::chrono::steady_clock::now();
        const double cpuStart = ThreadCpuSeconds();
        if (!image.ImageToCompressedRaster(c.to, c.method, 0, 0, c.level)) {
            std::fprintf(stderr, "%s: the conversion failed\n", c.name);
            return false;
        }
        cpus.push_back(ThreadCpuSeconds() - cpuStart);
        converts.push_back(Seconds(convertStart));
        totals.push_back(Seconds(start));
        outPixels = int64_t(image.GetWidth()) * image.GetHeight();
        if (peakKnown)
            peaks.push_back((StatusKb("VmHWM:") - before) * 1024.0 / static_cast<double>(outPixels));
        rasterBytes = static_cast<size_t>(image.GetLength());
    }
    // gm takes many seconds for the large cases: its runs stop once 20 s have gone by.
    std::vector<double> theirs;
    const std::string command =
        "gm convert '" + in + "' -resize " + std::to_string(c.to) + "x -monochrome '" + out + "'";
    const auto gmStart = std::chrono::steady_clock::now();
    for (int i = 0; i < c.runs && (i == 0 || Seconds(gmStart) < 20); ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "%s: gm convert failed\n", c.name);
            return false;
        }
        theirs.push_back(Seconds(start));
    }
    const double convert = Median(converts), cpu = Median(cpus), total = Median(totals), gm = Median(theirs);
    std::printf(
        "%-15s total %7.3f s  convert %7.3f s  cpu %7.3f s  %7.1f Mpx/s  peak %s B/px  gm %7.3f s"
        "  ours/gm %.3f  (%.1f Mpx, %zu raster bytes)\n",
        c.name, total, convert, cpu, outPixels / cpu / 1e6,
        peaks.empty() ? "  ?" : std::to_string(Median(peaks)).substr(0, 4).c_str(), gm, total / gm,
        outPixels / 1e6, rasterBytes);
    std::fflush(stdout);
    return true;
}

bool RunText() {
    const char* text = "Quillet label 123456";  // 20 characters
    int items = 0;
    const auto start = std::chrono::steady_clock::now();
    while (Seconds(start) < 2.0) {
        CLabelImageFacade image;
        if (!image.LoadText(text, "DejaVu Sans", 24, false, false, false, TextWidthRule::Tight) ||
            !image.TextToRaster(0, 10, 10, true)) {
            std::fprintf(stderr, "text failed\n");
            return false;
        }
        ++items;
    }
    std::printf("%-15s %.0f items a second (20 characters, 24 points, LCR)\n", "truetype",
                items / Seconds(start));
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> names(argv + 1, argv + argc);
    if (names.size() == 1 && names[0] == "--list") {
        for (const Case& c : Cases()) std::printf("%s\t%s\n", c.name, c.what);
        std::printf("truetype\tTrueType text items a second\n");
        return 0;
    }
    Magick::InitializeMagick(nullptr);
    testfs::TempFolder dir("quillet-bench-");
    bool ok = true;
    for (const Case& c : Cases())
        if (names.empty() || std::find(names.begin(), names.end(), c.name) != names.end())
            ok = Run(c, dir) && ok;
    if (names.empty() || std::find(names.begin(), names.end(), "truetype") != names.end())
        ok = RunText() && ok;
    return ok ? 0 : 1;
}
