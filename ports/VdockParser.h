#pragma once
// The parser of a port behind an interface box: framed packets ("ZRK", channel, big-endian
// payload length, payload) for up to 256 device ids. Channel 255 is plug-and-play, channel
// 0 the box itself, 10 to 19 devices whose payload may carry automatic status, the rest
// plain data of the device id that the channel names.
//
// A packet may be split anywhere between reads, the magic included: whatever cannot be
// decided yet is kept for the next read. Bytes outside packets are dropped.

#include "ZRKParser.h"

class CVdockParser : public CZRKParser {
public:
    static constexpr int kChannelPnp = 255;
    static constexpr int kChannelBox = 0;

    CVdockParser();
    ~CVdockParser() override;

    void Parse(const unsigned char* data, int length) override;

    void SetPnPMode(bool enabled, VdockPnpReceiver receiver);
    bool GetPnPMode() const { return m_bPnp.load(); }
    bool SetVdockAlarm(int deviceId, VdockAlarmReceiver receiver);

    // Bytes kept for the next read (a packet not yet whole).
    int GetPendingLength() const { return m_Buffer.GetLength(); }

private:
    void ParsePacket(int channel, const unsigned char* payload, int length);
    void ParseBoxPacket(const unsigned char* payload, int length);
    void FireAlarm(int deviceId, int kind, int value1, int value2);

    std::atomic<VdockPnpReceiver> m_PnpReceiver{nullptr};
    std::array<std::atomic<VdockAlarmReceiver>, kMaxDevices> m_AlarmReceivers{};
    std::atomic<bool> m_bPnp{false};
    CZRKQueue m_Buffer;  // parsing thread only
};
