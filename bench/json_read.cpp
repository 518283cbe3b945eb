// Reading large print-request bodies into the request model, without the HTTP front: the part
// of a large request's time that the server thread spends on the body once it has arrived.
//
//   json_read [MiB-per-body] [rounds] [as-server]
//
// For each shape (those of http_large) the body is read `rounds` times (3 by default) in place,
// as the server reads it; prints the best and the median time per body and the rate of the best
// in MiB/s. The request's end (on the request thread in the server) is not timed. With
// as-server 1 the allocator is set up as the server sets it and freed memory goes back to the
// system after each body, as the server does after a large one: each body then starts on fresh
// pages, as in the server. Runs on one core; no network.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "LargeBodies.h"
#include "WebPrintData.h"
#include "XString.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const double mib = argc > 1 ? std::atof(argv[1]) : 8.0;
    const int rounds = std::clamp(argc > 2 ? std::atoi(argv[2]) : 3, 1, 100);
    const bool asServer = argc > 3 && std::atoi(argv[3]) == 1;
    if (asServer) {
        mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
        mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    }
    const size_t size = static_cast<size_t>(mib * 1024 * 1024);
    const std::vector<bench::ShapeCase> shapes = bench::LargeBodyShapes(size);
    std::printf("Reading bodies of %.1f MiB into the request model, %d rounds each%s\n", mib, rounds,
                asServer ? ", allocator as in the server" : "");
    std::printf("%-26s %10s %10s %10s\n", "shape", "best ms", "median ms", "MiB/s");
    for (const bench::ShapeCase& shape : shapes) {
        XStringA body;
        body.AppendBytes(shape.body.data(), static_cast<int>(shape.body.size()));
        std::vector<double> times;
        for (int r = 0; r < rounds; ++r) {
            auto request = std::make_unique<CWebPrintData>();
            XStringA given(body);  // the server gives its body up to the reading
            const Clock::time_point start = Clock::now();
            const bool ok = request->ParseInPlace("Pos1", given);
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            request.reset();
            if (asServer) malloc_trim(0);
            if (!ok) {
                std::printf("%-26s not read\n", shape.name);
                break;
            }
        }
        std::sort(times.begin(), times.end());
        const double best = times.front();
        std::printf("%-26s %10.1f %10.1f %10.0f\n", shape.name, best, times[times.size() / 2],
                    best > 0 ? mib * 1000.0 / best : 0.0);
    }
    return 0;
}
