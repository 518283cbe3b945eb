// Load run of the print service's HTTP front over loopback, with nginx as the reference.
//
//   http_load [seconds-per-level] [rounds] [nginx-binary]
//
// Runs only inside a private network namespace (bench/run_load.sh makes one). Small print
// requests are posted with "Connection: close" by 1, 8 and 32 concurrent clients; Quillet (its
// printer a fake that finishes at once) and nginx (one worker, a fixed answer of the same size)
// are run level by level, one after the other, over several rounds, and the ratio of their
// rates is given as min/median/max per level. One run prints on a receipt printer: the real
// receipt controller and the Kassix stand-in writing to a fake TCP printer, each client posting
// a request and inquiring its result. Then a 1 MiB body is posted to Quillet.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ControllerFactory.h"
#include "FakePrinter.h"
#include "HttpBench.h"
#include "HttpServiceLink.h"
#include "QevDeviceController.h"
#include "QuilletService.h"
#include "TestNet.h"
#include "WebServer.h"
#include "WinHelper.h"

extern char** environ;

namespace {

using bench::Clock;
using bench::MsSince;

// One request on a fresh connection; its latency in ms, ok when it was answered 200.
double OneRequest(int port, const std::string& request, bool* ok) {
    const bench::TimedReply reply = bench::Exchange(port, request, 5000);
    *ok = reply.status == 200;
    return reply.ms;
}

struct LevelResult {
    int clients = 0;
    long done = 0;
    long failed = 0;
    double seconds = 0;
    double p50 = 0;
    double p99 = 0;
};

LevelResult RunLevel(int port, const std::string& request, int clients, double seconds, long cap) {
    std::atomic<long> issued{0};
    std::atomic<long> failed{0};
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            auto& mine = latencies[static_cast<size_t>(c)];
            while (Clock::now() < end && issued.fetch_add(1) < cap) {
                bool ok = false;
                double ms = OneRequest(port, request, &ok);
                if (ok) {
                    mine.push_back(ms);
                } else {
                    ++failed;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    LevelResult r;
    r.clients = clients;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    r.done = static_cast<long>(all.size());
    r.failed = failed;
    if (!all.empty()) {
        r.p50 = all[all.size() / 2];
        r.p99 = all[std::min(all.size() - 1, static_cast<size_t>(static_cast<double>(all.size()) * 0.99))];
    }
    return r;
}

// One print request and the inquiry for its result, each on a fresh connection.
double PrintAndInquire(int port, const std::string& request, const std::string& printer, bool* ok) {
    *ok = false;
    const Clock::time_point start = Clock::now();
    testnet::HttpReply posted = testnet::HttpExchange(port, request, 5000);
    const size_t at = posted.body.find("\"ResponseID\":\"");
    if (posted.status != 200 || at == std::string::npos) return -1;
    const std::string id = posted.body.substr(at + 14, 8);
    testnet::HttpReply result = testnet::HttpGet(port, "/quillet/" + printer + "/" + id, 10000);
    *ok = result.status == 200 && result.body.find("\"Result\":\"success\"") != std::string::npos;
    return MsSince(start);
}

LevelResult RunCycles(int port, const std::string& request, const std::string& printer, int clients,
                      double seconds) {
    std::atomic<long> failed{0};
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    const Clock::time_point start = Clock::now();
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            while (Clock::now() < end) {
                bool ok = false;
                double ms = PrintAndInquire(port, request, printer, &ok);
                if (ok) {
                    latencies[static_cast<size_t>(c)].push_back(ms);
                } else {
                    ++failed;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    LevelResult r;
    r.clients = clients;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    r.done = static_cast<long>(all.size());
    r.failed = failed;
    if (!all.empty()) {
        r.p50 = all[all.size() / 2];
        r.p99 = all[std::min(all.size() - 1, static_cast<size_t>(static_cast<double>(all.size()) * 0.99))];
    }
    return r;
}

double Rate(const LevelResult& r) { return r.seconds > 0 ? static_cast<double>(r.done) / r.seconds : 0.0; }

bool WaitForListener(int port, int timeoutMs) {
    for (int i = 0; i < timeoutMs / 20; ++i) {
        const int fd = testnet::ConnectLoopback(port, 20);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

pid_t StartNginx(const std::string& binary, const std::string& folder, int port, const std::string& answer) {
    std::filesystem::create_directories(folder + "/logs");
    std::ofstream conf(folder + "/nginx.conf");
    std::string escaped;
    for (char c : answer) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    // As root in the benchmark's user namespace nginx would switch its worker to "nobody", a
    // user the namespace does not map: it keeps the user it was started as.
    if (::geteuid() == 0) conf << "user root root;\n";
    conf << "worker_processes 1;\n"
            "daemon off;\n"
            "pid "
         << folder
         << "/nginx.pid;\n"
            "error_log "
         << folder
         << "/logs/error.log;\n"
            "events { worker_connections 1024; }\n"
            "http {\n"
            "  access_log off;\n"
            "  keepalive_timeout 0;\n"
            "  client_body_temp_path "
         << folder
         << "/body;\n"
            "  proxy_temp_path "
         << folder
         << "/proxy;\n"
            "  fastcgi_temp_path "
         << folder
         << "/fastcgi;\n"
            "  uwsgi_temp_path "
         << folder
         << "/uwsgi;\n"
            "  scgi_temp_path "
         << folder
         << "/scgi;\n"
            "  server {\n"
            "    listen 127.0.0.1:"
         << port
         << ";\n"
            "    location / { default_type application/json; return 200 \""
         << escaped
         << "\"; }\n"
            "  }\n"
            "}\n";
    conf.close();
    std::string confPath = folder + "/nginx.conf";
    std::vector<std::string> args = {binary, "-p", folder, "-c", confPath};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return 0;
    return pid;
}

void StopNginx(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGQUIT);
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

void Print(const char* who, const LevelResult& r) {
    std::printf(
        "%-8s clients=%-3d requests=%-7ld failed=%-4ld rate=%9.0f req/s  p50=%7.3f ms  p99=%7.3f ms\n", who,
        r.clients, r.done, r.failed, r.seconds > 0 ? static_cast<double>(r.done) / r.seconds : 0.0, r.p50,
        r.p99);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string nginx = argc > 3 ? argv[3] : "/usr/sbin/nginx";
    if (!testnet::InPrivateNetNamespace()) {
        std::fprintf(stderr,
                     "http_load runs only inside a private network namespace (use bench/run_load.sh)\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);

    char pattern[] = "/tmp/quillet-bench-XXXXXX";
    const char* dirText = ::mkdtemp(pattern);
    if (!dirText) return 1;
    const std::string dir = dirText;
    // The receipt printer of the printing run: the stand-in library beside the program, as
    // Quillet finds it, writing to a fake network printer.
    quillet_test::FakeTcpPrinter receiptPrinter;
    const std::string kassix = std::string(QUILLET_PROGRAM_DIR) + "/libkassix.so";
    std::error_code linkError;
    std::filesystem::create_symlink(kassix, dir + "/libkassix.so", linkError);
    {
        std::ofstream ini(dir + "/quillet.ini", std::ios::binary);
        ini << "[Quillet]\r\nListenPort=0\r\nCheckDupReq=0\r\n\r\n"
               "[Pos1]\r\nPrinterType=2\r\nPhysical=Bench\r\nPortType=2\r\nPortName=127.0.0.1:9\r\n\r\n"
               "[Pos2]\r\nPrinterType=2\r\nPhysical=Bench Receipt\r\nPortType=2\r\nPortName=127.0.0.1\r\n"
               "BaudRate="
            << receiptPrinter.Port() << "\r\n";
    }
    CWinHelper::SetProgramFolderForTest(XStringA(dir.c_str()));
    CQuilletService::GetInstance()->m_DevicesList.Load();

    // Pos1 (made first) finishes at once; Pos2 gets the real receipt controller.
    bool instant = true;
    auto controller = std::make_unique<CQevDeviceController>(
        std::make_shared<bench::BenchLink>(), [&instant](int type) -> std::shared_ptr<CDeviceController> {
            if (std::exchange(instant, false)) return std::make_shared<bench::InstantController>();
            return CreateDeviceController(type);
        });
    controller->CreateController("Pos1", 2, "127.0.0.1:9");
    const bool havePrinter = !linkError && receiptPrinter.IsListening() &&
                             controller->CreateController("Pos2", 2, receiptPrinter.PortString().c_str());

    CWebServer server;
    server.SetServiceLink(std::make_shared<CHttpServiceLink>(CQuilletService::GetInstance()->m_DevicesList,
                                                             [&controller] { return controller.get(); }));
    if (!server.Start() || !server.AddListenPort(0, true)) {
        std::fprintf(stderr, "cannot start the server\n");
        return 1;
    }
    const int quilletPort = server.GetListenPort();

    // A receipt's text and a cut, with the parameter counts the receipt controller takes.
    const std::string body = R"({"id":1,"functions":{"printText":"Hello bench\n|0|0|0|0|0|0|0","cutPaper":"|"}})";
    const std::string request = bench::JsonPost("/quillet/Pos1", body);
    const long cap = 20000;
    const int levels[] = {1, 8, 32};

    // The reference: nginx answering the same size of answer, alive beside Quillet.
    const std::string answer = R"({"RequestID":1,"ResponseID":"AbCdEfGh","Result":"ready"})";
    const int nginxPort = testnet::FreeLoopbackPort();
    pid_t pid = StartNginx(nginx, dir + "/nginx", nginxPort, answer);
    const bool haveNginx = pid > 0 && WaitForListener(nginxPort, 3000);
    if (!haveNginx) std::printf("nginx did not start; no reference\n");

    std::printf("Loopback load, %.1f s per level, %d rounds (at most %ld requests a level), Connection: close\n",
                seconds, rounds, cap);
    std::vector<std::vector<double>> ratios(std::size(levels));
    for (int round = 1; round <= rounds; ++round) {
        for (size_t l = 0; l < std::size(levels); ++l) {
            LevelResult q = RunLevel(quilletPort, request, levels[l], seconds, cap);
            Print("quillet", q);
            if (!haveNginx) continue;
            LevelResult n = RunLevel(nginxPort, request, levels[l], seconds, cap);
            Print("nginx", n);
            if (Rate(n) > 0) ratios[l].push_back(Rate(q) / Rate(n));
        }
    }
    // The HTTP front alone, without the request controller behind it.
    const std::string rootGet = "GET /quillet HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    Print("q-GET", RunLevel(quilletPort, rootGet, 8, seconds, cap));

    // Printing: post, then inquire until the receipt controller has written it to the printer.
    if (havePrinter) {
        const std::string printRequest = bench::JsonPost("/quillet/Pos2", body);
        for (int clients : {1, 8}) Print("q-print", RunCycles(quilletPort, printRequest, "Pos2", clients, seconds));
        std::printf("receipt printer received %zu bytes\n", receiptPrinter.Received().size());
    } else {
        std::printf("no receipt printer run (the stand-in library is not at %s)\n", kassix.c_str());
    }

    // A 1 MiB body: the time from connect to the closed answer.
    std::string bigBody = R"({"id":2,"functions":{"printText":")" + std::string(1024 * 1024, 'x') + R"("}})";
    const std::string bigRequest = bench::JsonPost("/quillet/Pos1", bigBody);
    std::vector<double> big;
    for (int i = 0; i < 10; ++i) {
        bool ok = false;
        double ms = OneRequest(quilletPort, bigRequest, &ok);
        if (ok) big.push_back(ms);
    }
    std::sort(big.begin(), big.end());

    StopNginx(pid);
    server.Stop();
    controller.reset();
    CQuilletService::DeleteInstance();

    if (!big.empty()) {
        std::printf("1 MiB body: %zu/10 accepted, median %.2f ms, worst %.2f ms\n", big.size(),
                    big[big.size() / 2], big.back());
    } else {
        std::printf("1 MiB body: not accepted\n");
    }
    for (size_t l = 0; l < std::size(levels); ++l) {
        std::vector<double>& r = ratios[l];
        if (r.empty()) continue;
        std::sort(r.begin(), r.end());
        std::printf("clients=%-3d quillet/nginx rate over %zu rounds: min %.0f %%, median %.0f %%, max %.0f %%\n",
                    levels[l], r.size(), 100 * r.front(), 100 * r[r.size() / 2], 100 * r.back());
    }

    CWinHelper::SetProgramFolderForTest(XStringA());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
