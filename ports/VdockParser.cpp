/*
 * Cuts an interface box's byte stream into framed packets and routes each one to the plug-and-play
 * receiver, a device's alarm receiver, automatic-status splitting or a device's data path. Parse
 * appends each read to m_Buffer and scans it to find where the last whole packet ends. It then
 * moves that decided prefix into a local queue and dispatches each packet through ParsePacket.
 * ParseBoxPacket turns channel-0 payloads into alarms through FireAlarm or into data through the
 * inherited EnqueueData. Receivers sit in atomics set by SetPnPMode and SetVdockAlarm, while
 * m_Buffer belongs to the parsing thread alone.
 */
#include "VdockParser.h"

#include <cstring>

#include "TraceManager.h"

namespace {

constexpr unsigned char kMagic[3] = {'Z', 'R', 'K'};
constexpr int kHeaderSize = 6;

// Maps a device's raw state byte to an alarm code: for example, state 2 gives 1202, state 6 gives
// 1203, and 3, 5 or any other unlisted value gives 1204.
int BoxStateCode(int state) {
    switch (state) {
        case 0: return 1200;
        case 1: return 1201;
        case 2: return 1202;
        case 4:
        case 6: return 1203;
        default: return 1204;  // 3, 5 and everything unknown
    }
}

}  // namespace

// The base is built in interface-box mode, so EnqueueData keeps queues for ids 0 and 255 even when
// they have receivers. Every device id starts out marked as used.
CVdockParser::CVdockParser() : CZRKParser(kMaxDevices, true), m_Buffer(64) {
    for (int i = 0; i < m_nDeviceCount; ++i) m_bUsed[i].store(true);
}

CVdockParser::~CVdockParser() { m_Buffer.Clear(); }

// When PnP is disabled the stored receiver is nullptr, so ParsePacket drops channel-255 packets
// instead of queueing them.
void CVdockParser::SetPnPMode(bool enabled, VdockPnpReceiver receiver) {
    m_PnpReceiver.store(enabled ? receiver : nullptr);
    m_bPnp.store(enabled);
}

bool CVdockParser::SetVdockAlarm(int deviceId, VdockAlarmReceiver receiver) {
    if (!CheckDeviceId(deviceId, "CVdockParser::SetVdockAlarm")) return false;
    m_AlarmReceivers[deviceId].store(receiver);
    return true;
}

void CVdockParser::Parse(const unsigned char* data, int length) {
    // A null or empty read still rescans whatever is left from earlier reads.
    if (data && length > 0) m_Buffer.Append(reinterpret_cast<const char*>(data), static_cast<unsigned>(length));
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(m_Buffer.GetData());
    const int total = m_Buffer.GetLength();
    int i = 0;
    // Staying at total means the whole buffer is decided: packets and stray bytes alike, and the
    // strays are dropped.
    int keepFrom = total;  // where the undecided tail starts
    while (i < total) {
        const int left = total - i;
        // A magic cut short by the end of the read may still become a packet.
        const int magicBytes = left < 3 ? left : 3;
        if (std::memcmp(bytes + i, kMagic, static_cast<size_t>(magicBytes)) != 0) {
            ++i;  // one byte at a time: "ZZRK" still holds a packet at its second byte
            continue;
        }
        if (left < kHeaderSize) {
            keepFrom = i;
            break;
        }
        // The length is big-endian: bytes 0x01 0x02 give 258, and the largest possible payload is
        // 65535.
        const int payloadLength = (bytes[i + 4] << 8) | bytes[i + 5];
        // The payload is not all here yet, so everything from this magic onward waits for the next
        // read.
        if (left - kHeaderSize < payloadLength) {
            TraceErrorId(m_nPortId.load(), "CVdockParser::IsValidPacket", __LINE__, "Invalid length");
            keepFrom = i;
            break;
        }
        i += kHeaderSize + payloadLength;
    }
    // The first packet is still incomplete and nothing lies before it, so the buffer is left
    // untouched.
    if (keepFrom == 0 && total > 0) return;  // nothing whole yet

    // Copy out what is decided, so a receiver never sees the buffer change under it.
    CZRKQueue decided(64);
    decided.Append(m_Buffer.GetData(), static_cast<unsigned>(keepFrom));
    // A null destination discards the decided bytes from the front of the buffer.
    m_Buffer.Dequeue(nullptr, keepFrom);

    const unsigned char* p = reinterpret_cast<const unsigned char*>(decided.GetData());
    const int n = decided.GetLength();
    i = 0;
    // Only whole packets and stray bytes remain here; fewer than six trailing stray bytes end the
    // loop without being read.
    while (i + kHeaderSize <= n) {
        if (std::memcmp(p + i, kMagic, 3) != 0) {
            ++i;
            continue;
        }
        const int channel = p[i + 3];
        const int payloadLength = (p[i + 4] << 8) | p[i + 5];
        if (n - i - kHeaderSize < payloadLength) break;  // cannot happen: checked above
        ParsePacket(channel, p + i + kHeaderSize, payloadLength);
        i += kHeaderSize + payloadLength;
    }
    decided.Clear();
}

void CVdockParser::ParsePacket(int channel, const unsigned char* payload, int length) {
    // Channel 255 and channel 0 are checked first. Channels 10 to 19 go to status splitting only
    // when SetASB enabled that id. Any other channel is data for the device id it names, and
    // EnqueueData drops channels at or above the device count.
    if (channel == kChannelPnp) {
        TRACE_PORT(m_nPortId.load(), TRACE_LEVEL_NORMAL, "Fire Pnp Event");
        if (VdockPnpReceiver receiver = m_PnpReceiver.load()) receiver(payload, length);
        return;
    }
    if (channel == kChannelBox) {
        ParseBoxPacket(payload, length);
        return;
    }
    if (channel >= 10 && channel <= 19 && m_bAutoStatus[channel].load()) {
        SplitAutoStatus(channel, payload, length);
        return;
    }
    EnqueueData(payload, length, channel);
}

// The first payload byte picks the kind. For 0x74 and 0x73, byte 1 is a device id. For 0x74, byte
// 2 is a state; for 0x75, bytes 1 and 2 are the event's two values. Any other kind goes whole to
// device 0's data.
void CVdockParser::ParseBoxPacket(const unsigned char* payload, int length) {
    if (length <= 0) return;
    switch (payload[0]) {
        case 0x74:  // a device's state
            if (length >= 3) FireAlarm(payload[1], 0x74, 0, BoxStateCode(payload[2]));
            break;
        case 0x75:  // an event of the box
            if (length >= 3) FireAlarm(0, 0x75, payload[1], payload[2]);
            break;
        case 0x73:  // data for a device
            // Data starts after the third byte, so a payload of exactly three bytes carries
            // nothing and is dropped.
            if (length > 3) EnqueueData(payload + 3, length - 3, payload[1]);
            break;
        default:
            EnqueueData(payload, length, 0);
            break;
    }
}

// Alarms are never queued: they are lost when the id is out of range or when no receiver is set
// for it.
void CVdockParser::FireAlarm(int deviceId, int kind, int value1, int value2) {
    if (deviceId < 0 || deviceId >= m_nDeviceCount) return;
    if (VdockAlarmReceiver receiver = m_AlarmReceivers[deviceId].load()) receiver(kind, value1, value2);
}
