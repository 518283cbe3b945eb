// Large and hostile request bodies against the print service's HTTP front, over loopback.
//
//   http_large [MiB-per-body] [time-limit-seconds]
//
// Runs only inside a private network namespace (bench/run_large.sh makes one). For each shape a
// body of the given size (8 MiB by default) is posted once; 100 ms later another client posts
// a small print request. Prints, per shape, the time until the large request was answered, the
// small request's latency, the peak resident memory during the shape (the peak is reset before
// each shape), how far that peak grew over the resident memory before the shape as a multiple of
// the body, the time as a multiple of the plain string's ("one long string") and the resident
// memory afterwards. Then eight clients post valid bodies of that size at once, four rounds, and
// the answers that were not 200 are counted. Then uploads are cut short while one client goes on
// with small GET requests: rounds of 20 clients that each declare a body of the largest length
// the service takes (64 MiB), send one byte of it and close; the small requests' worst and median
// times are given. Last, the resident memory 10 s after the run next to its value before the run.

#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HttpBench.h"
#include "LargeBodies.h"
#include "HttpServiceLink.h"
#include "QevDeviceController.h"
#include "QuilletService.h"
#include "TestNet.h"
#include "WebServer.h"
#include "WinHelper.h"

namespace {

using bench::Clock;
using bench::MsSince;

// Kilobytes of a line of /proc/self/status ("VmHWM:", "VmRSS:").
long StatusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
    }
    return -1;
}

// Lets VmHWM start again from the current resident size.
void ResetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

struct Answer {
    int status = 0;
    double ms = 0;
};

Answer Post(int port, const std::string& body, int timeoutMs) {
    const bench::TimedReply reply = bench::PostJson(port, "/quillet/Pos1", body, timeoutMs);
    return {reply.status, reply.ms};
}

}  // namespace

int main(int argc, char** argv) {
    const double mib = argc > 1 ? std::atof(argv[1]) : 8.0;
    const int limitS = argc > 2 ? std::atoi(argv[2]) : 60;
    if (!testnet::InPrivateNetNamespace()) {
        std::fprintf(stderr, "http_large runs only inside a private network namespace (use bench/run_large.sh)\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const size_t size = static_cast<size_t>(mib * 1024 * 1024);

    char pattern[] = "/tmp/quillet-bench-XXXXXX";
    const char* dirText = ::mkdtemp(pattern);
    if (!dirText) return 1;
    const std::string dir = dirText;
    {
        std::ofstream ini(dir + "/quillet.ini", std::ios::binary);
        ini << "[Quillet]\r\nListenPort=0\r\nCheckDupReq=0\r\n\r\n"
               "[Pos1]\r\nPrinterType=2\r\nPhysical=Bench\r\nPortType=2\r\nPortName=127.0.0.1:9\r\n";
    }
    CWinHelper::SetProgramFolderForTest(XStringA(dir.c_str()));
    CQuilletService::GetInstance()->m_DevicesList.Load();

    auto controller = std::make_unique<CQevDeviceController>(
        std::make_shared<bench::BenchLink>(),
        [](int) -> std::shared_ptr<CDeviceController> { return std::make_shared<bench::InstantController>(); });
    controller->CreateController("Pos1", 2, "127.0.0.1:9");

    CWebServer server;
    server.SetServiceLink(std::make_shared<CHttpServiceLink>(CQuilletService::GetInstance()->m_DevicesList,
                                                             [&controller] { return controller.get(); }));
    if (!server.Start() || !server.AddListenPort(0, false)) {
        std::fprintf(stderr, "cannot start the server\n");
        return 1;
    }
    const int port = server.GetListenPort();
    const std::string small = R"({"id":9,"functions":{"printText":"Hello|0|0|0|0|0|0|0","cutPaper":"|"}})";

    const std::vector<bench::ShapeCase> shapes = bench::LargeBodyShapes(size);

    malloc_trim(0);
    const long idleKb = StatusKb("VmRSS:");
    std::printf("Large bodies, %.1f MiB each (limit %d s per request); resident at idle %ld KiB\n", mib, limitS,
                idleKb);
    std::printf("%-26s %8s %10s %10s %12s %8s %12s\n", "shape", "status", "large ms", "small ms", "peak KiB",
                "growth", "after KiB");
    struct Row {
        const char* name;
        double ms;
    };
    std::vector<Row> rows;
    for (const bench::ShapeCase& shape : shapes) {
        malloc_trim(0);
        const long beforeKb = StatusKb("VmRSS:");
        ResetPeak();
        Answer large, smallAnswer;
        std::thread big([&] { large = Post(port, shape.body, limitS * 1000); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        smallAnswer = Post(port, small, limitS * 1000);
        big.join();
        const long peak = StatusKb("VmHWM:");
        // Let the request thread finish the request and give its memory back.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const long after = StatusKb("VmRSS:");
        const double growth = static_cast<double>(peak - beforeKb) * 1024.0 / static_cast<double>(shape.body.size());
        std::printf("%-26s %8d %10.0f %10.0f %12ld %7.2fx %12ld\n", shape.name, large.status, large.ms,
                    smallAnswer.ms, peak, growth, after);
        rows.push_back(Row{shape.name, large.ms});
        std::fflush(stdout);
        if (large.status == 0 && large.ms >= limitS * 1000.0 - 100) {
            std::printf("  (no answer within the limit: the rest would only queue behind it)\n");
            break;
        }
    }

    double plainMs = 0;
    for (const Row& r : rows) {
        if (std::strcmp(r.name, "one long string") == 0) plainMs = r.ms;
    }
    if (plainMs > 0) {
        std::printf("time as a multiple of the plain string's:");
        for (const Row& r : rows) std::printf("  %s %.2fx;", r.name, r.ms / plainMs);
        std::printf("\n");
    }

    // Eight concurrent uploads of a valid body of that size, four rounds.
    // The bodies are posted without a copy: the resident memory measured is the server's alone.
    const std::string* valid = &shapes[0].body;
    for (const bench::ShapeCase& shape : shapes) {
        if (std::strcmp(shape.name, "one long string") == 0) valid = &shape.body;
    }
    std::atomic<int> notOk{0};
    std::atomic<int> total{0};
    ResetPeak();
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&] {
            for (int round = 0; round < 4; ++round) {
                Answer a = Post(port, *valid, limitS * 1000);
                ++total;
                if (a.status != 200) ++notOk;
            }
        });
    }
    for (auto& t : clients) t.join();
    std::printf("8 concurrent uploads x 4 rounds: %d of %d not answered 200, %.0f ms in all, peak %ld KiB\n",
                notOk.load(), total.load(), MsSince(start), StatusKb("VmHWM:"));

    // Uploads cut short: each costs the server what came, one byte, whatever length it declared.
    {
        constexpr int kCutClients = 20;
        constexpr int kCutRounds = 10;
        const std::string cutHead = testnet::MakeHttpRequest(
            "POST", "/quillet/Pos1", {},
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(64 * 1024 * 1024) + "\r\n");
        const std::string rootGet = "GET /quillet HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        std::atomic<bool> cutting{true};
        std::vector<double> getMs;
        int getFailed = 0;
        std::thread getter([&] {
            while (cutting.load()) {
                const bench::TimedReply reply = bench::Exchange(port, rootGet, limitS * 1000);
                getMs.push_back(reply.ms);
                if (reply.status != 200) ++getFailed;
            }
        });
        const Clock::time_point cutStart = Clock::now();
        int cutSent = 0;
        for (int round = 0; round < kCutRounds; ++round) {
            std::vector<int> fds;
            for (int c = 0; c < kCutClients; ++c) {
                const int fd = testnet::ConnectTcp("127.0.0.1", port, nullptr, limitS * 1000);
                if (fd < 0) continue;
                if (testnet::SendAll(fd, cutHead + "{", limitS * 1000)) ++cutSent;
                fds.push_back(fd);
            }
            for (int fd : fds) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const double cutMs = MsSince(cutStart);
        // One more small request after the last cut-short upload has been sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cutting = false;
        getter.join();
        std::sort(getMs.begin(), getMs.end());
        if (!getMs.empty()) {
            std::printf("%d cut-short uploads (64 MiB declared, 1 byte sent) in %.0f ms: small GET worst %.2f ms, "
                        "median %.2f ms, %zu requests, %d not 200\n",
                        cutSent, cutMs, getMs.back(), getMs[getMs.size() / 2], getMs.size(), getFailed);
        }
    }

    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long settledKb = StatusKb("VmRSS:");
    std::printf("resident before the run %ld KiB, 10 s after it %ld KiB (%+ld KiB)\n", idleKb, settledKb,
                settledKb - idleKb);

    server.Stop();
    controller.reset();
    CQuilletService::DeleteInstance();
    CWinHelper::SetProgramFolderForTest(XStringA());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
