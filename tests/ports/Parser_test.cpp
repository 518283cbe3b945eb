/*
 * Exercises two byte-stream parsers through their public calls. CPrinterParser splits four-byte
 * automatic statuses out of a printer's stream and hands the rest to per-device queues.
 * CVdockParser unpacks interface-box frames (the magic ZRK, a channel byte, a two-byte big-endian
 * length, then the payload) into per-device queues, alarm calls and plug-and-play calls. Receivers
 * are plain function pointers that append to the global g_rec under its mutex, so the fixture and
 * each looped case clear it first. Data not handed to a receiver stays queued and is read back
 * with GetDataLength and TakeData.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "PrinterParser.h"
#include "VdockParser.h"

namespace {

using Bytes = std::vector<unsigned char>;

// What the receivers saw (plain function pointers, so the record is process-wide).
struct Record {
    std::mutex lock;
    std::vector<Bytes> data;
    std::vector<Bytes> statuses;
    std::vector<Bytes> pnp;
    std::vector<std::vector<int>> alarms;
    void Reset() {
        std::lock_guard<std::mutex> g(lock);
        data.clear();
        statuses.clear();
        pnp.clear();
        alarms.clear();
    }
};
Record g_rec;

void OnData(const unsigned char* d, int n) {
    std::lock_guard<std::mutex> g(g_rec.lock);
    g_rec.data.emplace_back(d, d + n);
}
// The status receiver gets no length, so four bytes are copied, the size of every status in these
// tests.
void OnStatus(const unsigned char* s) {
    std::lock_guard<std::mutex> g(g_rec.lock);
    g_rec.statuses.emplace_back(s, s + 4);
}
void OnPnp(const unsigned char* d, int n) {
    std::lock_guard<std::mutex> g(g_rec.lock);
    g_rec.pnp.emplace_back(d, d + n);
}
void OnAlarm(int kind, int v1, int v2) {
    std::lock_guard<std::mutex> g(g_rec.lock);
    g_rec.alarms.push_back({kind, v1, v2});
}

// Sizes the buffer to the whole queued length and drains it in one call; an empty queue returns an
// empty vector without calling TakeData.
Bytes Take(CZRKParser& parser, int deviceId) {
    Bytes out(static_cast<size_t>(parser.GetDataLength(deviceId)));
    if (!out.empty()) parser.TakeData(deviceId, out.data(), static_cast<int>(out.size()));
    return out;
}

// Each element is one Parse call, standing for one read from the port, so a test can place status
// or frame boundaries across reads.
void Feed(CZRKParser& parser, const std::vector<Bytes>& reads) {
    for (const auto& r : reads) parser.Parse(r.data(), static_cast<int>(r.size()));
}

// Packet(10, {0x31, 0x32, 0x33}) gives 5A 52 4B 0A 00 03 31 32 33. The channel is cut to one byte,
// so 255 is the highest, and the length field holds at most 65535.
Bytes Packet(int channel, const Bytes& payload) {
    Bytes p = {'Z', 'R', 'K', static_cast<unsigned char>(channel), static_cast<unsigned char>(payload.size() >> 8),
               static_cast<unsigned char>(payload.size() & 0xFF)};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class ParserTest : public ::testing::Test {
protected:
    void SetUp() override { g_rec.Reset(); }
};

// The automatic-status splitter over reads as they come: statuses to the receiver, the rest
// as data (one piece per read), undecided bytes carried to the next read.
TEST_F(ParserTest, AutoStatusSplitsStatusFromData) {
    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        std::vector<Bytes> statuses;
        std::vector<Bytes> data;
    };
    // A status is four bytes led by a start byte of its kind; when a byte breaks it, what was
    // gathered goes out as data. In the restart case, the second 0x14 begins a new candidate, so
    // 0x14 0x00 goes out as data. Around an embedded status, the data still arrives as one piece
    // per read.
    const Case cases[] = {
        {"status inside data", {{0x41, 0x42, 0x14, 0x00, 0x00, 0x0F, 0x43}}, {{0x14, 0x00, 0x00, 0x0F}}, {{0x41, 0x42, 0x43}}},
        {"status split over two reads", {{0x14, 0x00}, {0x00, 0x0F}}, {{0x14, 0x00, 0x00, 0x0F}}, {}},
        {"second kind", {{0x35, 0x40, 0x41, 0x00}}, {{0x35, 0x40, 0x41, 0x00}}, {}},
        {"kinds mixed are data", {{0x14, 0x35}}, {}, {{0x14, 0x35}}},
        {"broken status is data", {{0x14, 0x00, 0x41}}, {}, {{0x14, 0x00, 0x41}}},
        {"byte that restarts a status", {{0x14, 0x00, 0x14, 0x00, 0x00, 0x0F}}, {{0x14, 0x00, 0x00, 0x0F}}, {{0x14, 0x00}}},
        {"two statuses back to back",
         {{0x5C, 0x60, 0x80, 0x4F, 0x35, 0x4C, 0x42, 0x00}},
         {{0x5C, 0x60, 0x80, 0x4F}, {0x35, 0x4C, 0x42, 0x00}},
         {}},
        {"plain text", {{'A', 'B', 'C'}}, {}, {{'A', 'B', 'C'}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_rec.Reset();
        // One device. SetASB(0, true, ...) turns status splitting on for device 0, and the data
        // receiver takes the rest instead of the queue.
        CPrinterParser parser(1, true);
        parser.SetASB(0, true, OnStatus);
        parser.SetDataReceiver(0, OnData);
        Feed(parser, c.reads);
        EXPECT_EQ(g_rec.statuses, c.statuses);
        EXPECT_EQ(g_rec.data, c.data);
    }
}

TEST_F(ParserTest, StatusWithoutReceiverIsQueuedAndCapped) {
    CPrinterParser parser(1, true);
    parser.SetASB(0, true, nullptr);
    const Bytes status = {0x10, 0x00, 0x00, 0x00};
    // Ten statuses beyond the cap are fed with no status receiver: the queue stops at
    // kStatusQueuePackets, and none of them fall through into the data queue.
    for (int i = 0; i < CZRKParser::kStatusQueuePackets + 10; ++i) parser.Parse(status.data(), 4);
    EXPECT_EQ(parser.GetStatusQueueLength(0), CZRKParser::kStatusQueuePackets);
    EXPECT_EQ(parser.GetDataLength(0), 0);
}

TEST_F(ParserTest, DataQueueKeepsTheNewestMebibyte) {
    CPrinterParser parser(1, true);
    Bytes chunk(64 * 1024);
    for (int i = 0; i < 20; ++i) {
        std::fill(chunk.begin(), chunk.end(), static_cast<unsigned char>(i));
        parser.Parse(chunk.data(), static_cast<int>(chunk.size()));
    }
    EXPECT_EQ(parser.GetDataLength(0), CZRKParser::kDataQueueBytes);
    unsigned char first = 0xFF;
    parser.TakeData(0, &first, 1);
    // 20 chunks of 65536 bytes make 1310720 bytes. Keeping the newest 1048576 drops 262144, the
    // first four chunks, so the oldest byte left is chunk 4's fill value.
    EXPECT_EQ(first, 4);  // chunks 0-3 gave way
}

TEST_F(ParserTest, PrinterParserCopiesToEveryDeviceInUse) {
    // With false as the second argument, no device takes data until SetUseDevice turns it on, so
    // device 1 stays empty while devices 0 and 2 each get their own copy.
    CPrinterParser parser(3, false);
    parser.SetUseDevice(0, true);
    parser.SetUseDevice(2, true);
    const Bytes bytes = {1, 2, 3};
    parser.Parse(bytes.data(), 3);
    EXPECT_EQ(Take(parser, 0), bytes);
    EXPECT_TRUE(Take(parser, 1).empty());
    EXPECT_EQ(Take(parser, 2), bytes);
    // Out of range: refused, nothing stored.
    EXPECT_FALSE(parser.SetDataReceiver(3, OnData));
    EXPECT_FALSE(parser.GetASB(-1));
}

TEST_F(ParserTest, TakeDeliversExactCountAndKeepsTheRest) {
    CPrinterParser parser(1, true);
    const Bytes a = {1, 2, 3}, b = {4, 5};
    parser.Parse(a.data(), 3);
    parser.Parse(b.data(), 2);
    unsigned char out[4] = {};
    // TakeData returns how many bytes it copied, taking them across both Parse calls; the fifth
    // byte stays queued.
    EXPECT_EQ(parser.TakeData(0, out, 4), 4);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(Take(parser, 0), Bytes{5});
}

// Interface-box packets: data per channel, the box channel's kinds, plug-and-play.
TEST_F(ParserTest, VdockPacketsReachTheirDevices) {
    CVdockParser parser;
    parser.SetVdockAlarm(5, OnAlarm);
    parser.SetVdockAlarm(0, OnAlarm);
    parser.SetPnPMode(true, OnPnp);
    // The 0x73 box packet routes its data by the byte after the kind (0x21), and one more byte
    // precedes the data. Channel 255 goes to the plug-and-play receiver, and an empty payload on
    // channel 20 leaves no queue and no pending bytes.
    const Bytes stream = Concat({
        Packet(10, {0x31, 0x32, 0x33}),
        {'x', 'y'},                        // bytes between packets are dropped
        Packet(0, {0x74, 0x05, 0x04}),     // device 5's state 4
        Packet(0, {0x75, 0x07, 0x08}),     // a box event
        Packet(0, {0x73, 0x21, 0x00, 'd', 'a'}),  // data for device 0x21
        Packet(0, {0x74, 0x05}),           // too short: ignored
        Packet(0, {0x41, 0x42}),           // other kind: data of device 0
        Packet(255, {0x01, 0x02}),
        Packet(20, {}),
    });
    parser.Parse(stream.data(), static_cast<int>(stream.size()));
    EXPECT_EQ(Take(parser, 10), (Bytes{0x31, 0x32, 0x33}));
    EXPECT_EQ(Take(parser, 0x21), (Bytes{'d', 'a'}));
    EXPECT_EQ(Take(parser, 0), (Bytes{0x41, 0x42}));
    // The state alarm for device 5 arrives as kind 0x74, then 0, then the code for state 4 from
    // the next test's table; the box event passes its two bytes through as 7 and 8.
    EXPECT_EQ(g_rec.alarms, (std::vector<std::vector<int>>{{0x74, 0, 1203}, {0x75, 7, 8}}));
    EXPECT_EQ(g_rec.pnp, (std::vector<Bytes>{{0x01, 0x02}}));
    EXPECT_EQ(parser.GetPendingLength(), 0);
}

TEST_F(ParserTest, VdockBoxStatesGiveTheirCodes) {
    // The state byte indexes this table: the alarm's third value must be codes[state], and several
    // states share a code.
    const int codes[] = {1200, 1201, 1202, 1204, 1203, 1204, 1203, 1204, 1204};
    for (int state = 0; state < 9; ++state) {
        g_rec.Reset();
        CVdockParser parser;
        parser.SetVdockAlarm(3, OnAlarm);
        const Bytes p = Packet(0, {0x74, 0x03, static_cast<unsigned char>(state)});
        parser.Parse(p.data(), static_cast<int>(p.size()));
        ASSERT_EQ(g_rec.alarms.size(), 1u) << state;
        EXPECT_EQ(g_rec.alarms[0][2], codes[state]) << state;
    }
}

// Two packets cut at every byte position, magic and header included, are both delivered
// whole and in order.
TEST_F(ParserTest, VdockPacketsSplitAtEveryByte) {
    // A 256-byte payload makes the length's high byte 1, so cuts between the two length bytes meet
    // a nonzero high byte. cut runs over every boundary in both frames, and both payloads land in
    // channel 12's queue in order.
    Bytes payload(0x100);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(i);
    const Bytes stream = Concat({Packet(12, payload), Packet(12, {'e', 'n', 'd'})});
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        CVdockParser parser;
        Feed(parser, {Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)),
                      Bytes(stream.begin() + static_cast<long>(cut), stream.end())});
        Bytes expected = payload;
        expected.insert(expected.end(), {'e', 'n', 'd'});
        ASSERT_EQ(Take(parser, 12), expected) << "cut at " << cut;
        ASSERT_EQ(parser.GetPendingLength(), 0) << "cut at " << cut;
    }
}

TEST_F(ParserTest, VdockMagicAfterPartialMatchIsFound) {
    struct Case {
        const char* name;
        Bytes prefix;
    };
    // Each prefix ends partway through the magic, and the packet's own Z starts it again; the
    // parser must retry from that Z instead of skipping it.
    const Case cases[] = {{"ZZRK", {'Z'}}, {"ZRZRK", {'Z', 'R'}}, {"ZRZZRK", {'Z', 'R', 'Z'}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CVdockParser parser;
        const Bytes stream = Concat({c.prefix, Packet(30, {'o', 'k'})});
        parser.Parse(stream.data(), static_cast<int>(stream.size()));
        EXPECT_EQ(Take(parser, 30), (Bytes{'o', 'k'}));
    }
}

TEST_F(ParserTest, VdockAutoStatusChannelsAndReceivers) {
    CVdockParser parser;
    parser.SetASB(11, true, OnStatus);
    parser.SetDataReceiver(11, OnData);
    parser.SetDataReceiver(0, OnData);  // the box's own ids keep their queues
    parser.SetASB(20, true, OnStatus);  // outside 10-19: plain data
    const Bytes stream = Concat({Packet(11, {'a', 0x14, 0x00, 0x00, 0x0F}), Packet(0, {0x41}),
                                 Packet(20, {0x14, 0x00, 0x00, 0x0F})});
    parser.Parse(stream.data(), static_cast<int>(stream.size()));
    EXPECT_EQ(g_rec.statuses, (std::vector<Bytes>{{0x14, 0x00, 0x00, 0x0F}}));
    // Channel 11's 'a' before the status reaches the data receiver as one piece, while channel 0's
    // 0x41 stays queued despite its receiver.
    EXPECT_EQ(g_rec.data, (std::vector<Bytes>{{'a'}}));
    EXPECT_EQ(Take(parser, 0), Bytes{0x41});
    EXPECT_EQ(Take(parser, 20), (Bytes{0x14, 0x00, 0x00, 0x0F}));
}

TEST_F(ParserTest, VdockLengthBeyondTheBytesWaits) {
    CVdockParser parser;
    Bytes head = {'Z', 'R', 'K', 10, 0xFF, 0xFF, 'a'};
    parser.Parse(head.data(), static_cast<int>(head.size()));
    EXPECT_EQ(parser.GetDataLength(10), 0);
    EXPECT_EQ(parser.GetPendingLength(), 7);
}

// Every byte that may begin a status of the first kind begins one; its neighbours do not.
TEST_F(ParserTest, EveryFirstKindStartByteBeginsAStatus) {
    // Each start byte followed by 00 00 0F must give one status and no data. The neighbours only
    // need to give no status; what becomes of their bytes is not checked.
    const unsigned char starts[] = {0x10, 0x14, 0x18, 0x1C, 0x30, 0x34, 0x38, 0x3C, 0x54, 0x58, 0x5C};
    const unsigned char others[] = {0x00, 0x11, 0x12, 0x1D, 0x20, 0x50, 0x5D, 0x7C};
    for (const unsigned char start : starts) {
        SCOPED_TRACE(static_cast<int>(start));
        g_rec.Reset();
        CPrinterParser parser(1, true);
        parser.SetASB(0, true, OnStatus);
        parser.SetDataReceiver(0, OnData);
        const Bytes status = {start, 0x00, 0x00, 0x0F};
        parser.Parse(status.data(), 4);
        EXPECT_EQ(g_rec.statuses, std::vector<Bytes>{status});
        EXPECT_TRUE(g_rec.data.empty());
    }
    for (const unsigned char other : others) {
        SCOPED_TRACE(static_cast<int>(other));
        g_rec.Reset();
        CPrinterParser parser(1, true);
        parser.SetASB(0, true, OnStatus);
        parser.SetDataReceiver(0, OnData);
        const Bytes bytes = {other, 0x00, 0x00, 0x0F};
        parser.Parse(bytes.data(), 4);
        EXPECT_TRUE(g_rec.statuses.empty());
    }
}

// Automatic status on the interface box covers channels 10 to 19, both ends included.
TEST_F(ParserTest, VdockAutoStatusChannelsTenToNineteen) {
    const struct {
        int channel;
        bool status;
    } cases[] = {{9, false}, {10, true}, {15, true}, {19, true}, {20, false}};
    const Bytes status = {0x14, 0x00, 0x00, 0x0F};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        g_rec.Reset();
        CVdockParser parser;
        parser.SetASB(c.channel, true, OnStatus);
        const Bytes stream = Packet(c.channel, status);
        parser.Parse(stream.data(), static_cast<int>(stream.size()));
        EXPECT_EQ(g_rec.statuses.size(), c.status ? 1u : 0u);
        // A status taken by the receiver leaves the channel's queue empty; outside the range, the
        // four bytes stay queued as data.
        EXPECT_EQ(Take(parser, c.channel), c.status ? Bytes{} : status);
    }
}

// The interface box's own device ids, 0 and 255, keep their data queued even with a receiver.
TEST_F(ParserTest, TheBoxsOwnDeviceIdsKeepTheirQueues) {
    const struct {
        int deviceId;
        bool queued;
    } cases[] = {{0, true}, {255, true}, {1, false}, {254, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deviceId);
        g_rec.Reset();
        CVdockParser parser;
        ASSERT_TRUE(parser.IsInterfaceBox());
        parser.SetDataReceiver(c.deviceId, OnData);
        const Bytes bytes = {0x41, 0x42};
        // EnqueueData puts bytes straight onto a device's path, skipping the framing, so only the
        // choice between queue and receiver is tested.
        parser.EnqueueData(bytes.data(), 2, c.deviceId);
        EXPECT_EQ(Take(parser, c.deviceId), c.queued ? bytes : Bytes{});
        EXPECT_EQ(g_rec.data.size(), c.queued ? 0u : 1u);
    }
}

// Data parsed on one thread and taken on another arrives whole and in order (the thread
// sanitizer pass reads the queue's lock here).
TEST_F(ParserTest, DataParsedAndTakenOnTwoThreadsArrivesInOrder) {
    CPrinterParser parser(1, false);
    parser.SetUseDevice(0, true);
    constexpr int kChunks = 2000;
    std::thread producer([&] {
        for (int i = 0; i < kChunks; ++i) {
            // Chunk i carries i mod 251 and (i+1) mod 251 (chunk 250 gives 250 and 0), so any
            // lost, repeated or reordered chunk breaks the sequence checked below.
            const Bytes chunk = {static_cast<unsigned char>(i % 251), static_cast<unsigned char>((i + 1) % 251)};
            parser.Parse(chunk.data(), 2);
        }
    });
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The taker spins without sleeping; the 10-second deadline makes lost bytes fail the size
    // check instead of hanging.
    while (got.size() < 2u * kChunks && std::chrono::steady_clock::now() < end) {
        unsigned char buffer[64];
        const int n = parser.TakeData(0, buffer, sizeof buffer);
        got.insert(got.end(), buffer, buffer + n);
    }
    // Joined before the asserts, since destroying a joinable std::thread when an ASSERT returns
    // would call std::terminate.
    producer.join();
    ASSERT_EQ(got.size(), 2u * kChunks);
    for (int i = 0; i < kChunks; ++i) {
        ASSERT_EQ(got[2 * i], i % 251) << i;
        ASSERT_EQ(got[2 * i + 1], (i + 1) % 251) << i;
    }
}

}  // namespace
