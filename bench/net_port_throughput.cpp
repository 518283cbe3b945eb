// Throughput of a network port: 64 MiB written through the port manager to a loopback sink
// that only reads, against a plain blocking send() loop of the same 4096-byte chunks to the
// same sink, in the same run. Each side runs three times, alternating; the best of each counts.
//
// It makes a network namespace of its own before anything else (loopback only), so the
// port's discovery has nowhere to broadcast:  ./build/bench/net_port_throughput

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "DevicePorts.h"
#include "PortListMng.h"
#include "PortListing.h"
#include "TestNet.h"

namespace {

// 64 MiB, that is 67,108,864 bytes or 16,384 chunks of kChunk; PlainLoop steps through the data in
// whole chunks, so kTotal must stay a multiple of kChunk.
constexpr size_t kTotal = 64u << 20;
constexpr size_t kChunk = 4096;

// Accepts connections one after the other and counts every byte read.
class Sink {
public:
    // The listening socket is made before the thread starts, because Run polls m_listen from its
    // first pass.
    Sink() {
        m_listen = testnet::ListenOn(m_port);
        m_thread = std::thread([this] { Run(); });
    }
    // Run sees m_stop within one 100 ms poll timeout. The listening socket is closed only after
    // the join, so Run never polls a closed descriptor.
    ~Sink() {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    int Port() const { return m_port; }
    // Called before each timed run so the count covers that run's bytes alone.
    void Reset() { m_count = 0; }
    // Waits (bounded) until count bytes have arrived.
    bool WaitFor(size_t count, int timeoutMs) {
        // Checks every 200 µs, so the measured end can fall up to about 0.2 ms after the last byte
        // arrives; returns false once the deadline has passed.
        const int64_t end = testnet::NowMs() + timeoutMs;
        while (m_count.load() < count) {
            if (testnet::NowMs() > end) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    size_t Count() const { return m_count.load(); }

private:
    // Serves one connection at a time: a newly accepted one replaces the current one, which is
    // closed with whatever it had unread.
    void Run() {
        std::vector<char> buffer(1 << 18);
        int client = -1;
        while (!m_stop) {
            // With no client the poll count is 1, so the second entry (descriptor -1) is not
            // looked at.
            pollfd fds[2] = {{m_listen, POLLIN, 0}, {client, POLLIN, 0}};
            // The 100 ms timeout bounds how long a stop request waits; timeouts and poll errors
            // just start the next pass.
            if (::poll(fds, client >= 0 ? 2 : 1, 100) <= 0) continue;
            if ((fds[0].revents & POLLIN) != 0) {
                const int accepted = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted >= 0) {
                    if (client >= 0) ::close(client);
                    client = accepted;
                }
            }
            // POLLHUP is included so a peer that closed is seen: recv then returns 0 and the
            // socket is closed. MSG_DONTWAIT keeps the thread from blocking in recv past a stop
            // request.
            if (client >= 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
                const ssize_t n = ::recv(client, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n > 0) {
                    m_count += static_cast<size_t>(n);
                } else if (n == 0) {
                    ::close(client);
                    client = -1;
                }
            }
        }
        if (client >= 0) ::close(client);
    }

    int m_port = 0;
    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_count{0};
    std::thread m_thread;
};

// Returns bytes per second, or 0 on any failure. Timing starts after connect and ends when the
// sink has counted every byte, not when send returns, the same end point ThroughPort uses.
double PlainLoop(Sink& sink, const std::vector<unsigned char>& data) {
    sink.Reset();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(sink.Port()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 0;
    // As the port does: small chunks go out at once.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    const auto start = std::chrono::steady_clock::now();
    for (size_t sent = 0; sent < data.size(); sent += kChunk) {
        size_t done = 0;
        // send may take only part of a chunk; the inner loop resends the rest until the whole 4096
        // bytes are out.
        while (done < kChunk) {
            const ssize_t n = ::send(fd, data.data() + sent + done, kChunk - done, MSG_NOSIGNAL);
            // With MSG_NOSIGNAL a peer that reset the connection gives an error here instead of
            // SIGPIPE ending the program.
            if (n <= 0) {
                ::close(fd);
                return 0;
            }
            done += static_cast<size_t>(n);
        }
    }
    const bool all = sink.WaitFor(data.size(), 30000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    // For example, 64 MiB in 0.5 s gives 134,217,728 B/s, printed as 128 MiB/s.
    return all ? static_cast<double>(data.size()) / seconds : 0;
}

double ThroughPort(Sink& sink, const std::vector<unsigned char>& data) {
    CPortListMng* manager = CPortListMng::GetInstance();
    const std::string name = "127.0.0.1:" + std::to_string(sink.Port());
    const int id =
        manager->Create(PORT_TYPE_ETHERNET, XStringW(std::u16string(name.begin(), name.end()).c_str()), 0);
    if (id == 0 || manager->OpenPort(id, 0) == 0) return 0;
    // Let the idle probes of the open settle before the count starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The count is reset after the settling pause, so bytes sent while the port was opening are
    // not counted.
    sink.Reset();
    const auto start = std::chrono::steady_clock::now();
    const int written = manager->Write(id, data.data(), static_cast<int>(data.size()));
    // Succeeds only if Write reports the full size and the sink receives all of it within 30 s.
    const bool all = written == static_cast<int>(data.size()) && sink.WaitFor(data.size(), 30000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    manager->ClosePort(id, 0);
    manager->Remove(id, 0);
    return all ? static_cast<double>(data.size()) / seconds : 0;
}

}  // namespace

int main() {
    // Runs before anything else, so every socket the program opens lives in the new namespace,
    // which holds only a loopback interface. This needs root or a user namespace.
    if (::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr,
                     "cannot make a network namespace of its own (run as root or under unshare -r)\n");
        return 1;
    }
    // Loopback starts down in a new namespace; without it neither side could connect.
    if (std::system("ip link set lo up") != 0) {
        std::fprintf(stderr, "cannot bring loopback up\n");
        return 1;
    }
    // Must come before the first Create through the port manager.
    RegisterDevicePorts();
    std::vector<unsigned char> data(kTotal);
    // Byte values run from 1 to 251 and are never zero; the sink only counts bytes and does not
    // check them.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(1 + i % 251);

    // One sink serves all six runs; each run's new connection replaces the previous one.
    Sink sink;
    double plainBest = 0;
    double portBest = 0;
    // The two sides alternate, so a slow stretch of the machine falls on both rather than on one.
    for (int round = 0; round < 3; ++round) {
        const double plain = PlainLoop(sink, data);
        const double port = ThroughPort(sink, data);
        std::printf("round %d: plain send loop %.1f MiB/s, network port %.1f MiB/s\n", round + 1,
                    plain / (1 << 20), port / (1 << 20));
        plainBest = std::max(plainBest, plain);
        portBest = std::max(portBest, port);
    }
    CPortListMng::DeleteInstance();
    // A best of 0 means all three rounds of that side failed.
    if (plainBest <= 0 || portBest <= 0) {
        std::printf("a run failed\n");
        return 1;
    }
    // Exit status is 0 when the port reaches at least 90 % of the plain loop, 2 below that, and 1
    // on failure. For example, 450 MiB/s against 500 MiB/s gives a ratio of 0.9 and exits 0.
    const double ratio = portBest / plainBest;
    std::printf("best: plain %.1f MiB/s, port %.1f MiB/s: %.0f %% of the plain loop (target 90 %%)\n",
                plainBest / (1 << 20), portBest / (1 << 20), ratio * 100);
    return ratio >= 0.9 ? 0 : 2;
}
