/*
 * Tests CIcmpHelper::Ping inside a network namespace made for each test. Loopback must answer
 * first through the raw socket, then through the datagram socket once ping_group_range admits the
 * process's groups. A silent host must time out, return early when the wake eventfd fires, and
 * report kUnavailable when no socket can be opened. Each body runs on another thread, so skip
 * reasons travel out in a string and GTEST_SKIP is issued back on the test's thread.
 */
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "DiscoveryNet.h"
#include "IcmpHelper.h"
#include "TestNet.h"

namespace {

// The groups this process's user namespace maps, as "first last": the widest range the kernel
// lets ping_group_range hold here ("0 0" in a namespace that maps root alone).
std::string MappedGroups() {
    // Only the first line of gid_map is read; later mapping ranges are ignored.
    unsigned long long inside = 0, outside = 0, count = 0;
    FILE* map = std::fopen("/proc/self/gid_map", "r");
    if (!map) return "0 0";
    const bool read = std::fscanf(map, "%llu %llu %llu", &inside, &outside, &count) == 3;
    std::fclose(map);
    if (!read || count == 0) return "0 0";
    const unsigned long long kGroupMax = 2147483647;  // the sysctl's own upper end
    // The last mapped group is clamped to the sysctl's maximum: "0 100000 65536" gives "0 65535",
    // and "0 0 1" gives "0 0".
    const unsigned long long last = std::min(inside + count - 1, kGroupMax);
    return std::to_string(inside) + " " + std::to_string(last);
}

bool WritePingGroupRange(const std::string& range) {
    // Per network namespace: this changes only the test's own.
    FILE* f = std::fopen("/proc/sys/net/ipv4/ping_group_range", "w");
    if (!f) return false;
    // The fputs result is kept apart because a buffered write can fail only at fclose, and both
    // must succeed.
    const bool ok = std::fputs(range.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
}

TEST(IcmpHelper, LoopbackAnswersThroughEitherKindOfSocket) {
    std::string skipped;
    const bool ran = discovery_test::RunInOwnNetNamespace([&] {
        testnet::RunIp("link set lo up");
        CIcmpHelper icmp;
        // A new namespace allows no unprivileged ICMP: the raw socket is the one left.
        const int rawRtt = icmp.Ping(XStringA("127.0.0.1"));
        // kUnavailable means no ICMP socket of either kind could be opened, which is an
        // environment limit rather than a failure.
        if (rawRtt == CIcmpHelper::kUnavailable) {
            skipped = "no ICMP socket can be opened here";
            return;
        }
        EXPECT_GE(rawRtt, 0);
        EXPECT_LT(rawRtt, 1000);
        EXPECT_TRUE(CIcmpHelper::LastPingUsedRawSocket());

        // After this write the datagram socket becomes usable, so the next Ping must report that
        // it did not use the raw socket.
        if (!WritePingGroupRange(MappedGroups())) {
            skipped = "cannot allow unprivileged ICMP in the test's namespace";
            return;
        }
        const int datagramRtt = icmp.Ping(XStringA("127.0.0.1"));
        EXPECT_GE(datagramRtt, 0);
        EXPECT_FALSE(CIcmpHelper::LastPingUsedRawSocket());

        // An unparsable address yields kNoReply, not kUnavailable.
        EXPECT_EQ(icmp.Ping(XStringA("not an address")), CIcmpHelper::kNoReply);
    });
    if (!ran) GTEST_SKIP() << "cannot make a network namespace here";
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(IcmpHelper, SilentHostTimesOutOrIsWokenAndMissingRightsAreReported) {
    std::string skipped;
    const bool ran = discovery_test::RunInOwnNetNamespace([&] {
        // A link whose far end has no address: nobody answers 10.99.0.5.
        if (!testnet::RunIp("link add qi0 type veth peer name qi1")) {
            skipped = "cannot add a veth pair here";
            return;
        }
        testnet::RunIp("addr add 10.99.0.1/24 dev qi0");
        testnet::RunIp("link set qi0 up");
        testnet::RunIp("link set qi1 up");
        CIcmpHelper icmp;
        int64_t start = testnet::NowMs();
        const int silent = icmp.Ping(XStringA("10.99.0.5"));
        int64_t elapsed = testnet::NowMs() - start;
        if (silent == CIcmpHelper::kUnavailable) {
            skipped = "no ICMP socket can be opened here";
            return;
        }
        EXPECT_EQ(silent, CIcmpHelper::kNoReply);
        // A silent ping must take between 1.9 and 3 seconds.
        EXPECT_GE(elapsed, 1900);
        EXPECT_LT(elapsed, 3000);

        const int wake = ::eventfd(0, EFD_CLOEXEC);
        // The eventfd is written after 100 ms, so a Ping that honours it finishes well under the
        // 1000 ms bound.
        std::thread waker([wake] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const uint64_t one = 1;
            (void)!::write(wake, &one, sizeof(one));
        });
        start = testnet::NowMs();
        EXPECT_EQ(icmp.Ping(XStringA("10.99.0.5"), wake), CIcmpHelper::kNoReply);
        elapsed = testnet::NowMs() - start;
        waker.join();
        ::close(wake);
        EXPECT_LT(elapsed, 1000);

        // An opener that returns -1 for either socket kind forces kUnavailable; the empty function
        // then restores the real opener for later tests.
        CIcmpHelper::SetSocketOpenerForTest([](bool) { return -1; });
        EXPECT_EQ(icmp.Ping(XStringA("127.0.0.1")), CIcmpHelper::kUnavailable);
        CIcmpHelper::SetSocketOpenerForTest({});
        testnet::RunIp("link del qi0");
    });
    if (!ran) GTEST_SKIP() << "cannot make a network namespace here";
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
