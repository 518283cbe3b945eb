#pragma once
// Incoming data of one open port, split by device id: automatic status packets go to the
// status receivers (or the status queue), data to the data receivers (or the data queues
// that Read takes from). CPrinterParser serves a printer port, CVdockParser the framed
// packets of an interface box.
//
// Receivers are plain function pointers called on the parsing thread (the port's read
// thread, or the caller of a Read on a port without one) with no lock held; they must not
// close or remove the port that calls them. The tables may be changed from any thread while
// the read thread parses.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "ZRKQueue.h"

typedef void (*PortDataReceiver)(const unsigned char* data, int length);
typedef void (*PortStatusReceiver)(const unsigned char* status);  // 4 bytes
typedef void (*PortPowerStatusReceiver)(bool online);
typedef void (*VdockPnpReceiver)(const unsigned char* payload, int length);
typedef void (*VdockAlarmReceiver)(int kind, int value1, int value2);

class CZRKParser {
public:
    static constexpr int kMaxDevices = 256;
    // Nobody may read a queue: the oldest entries give way beyond these.
    static constexpr int kStatusQueuePackets = 256;
    static constexpr int kDataQueueBytes = 1 << 20;

    CZRKParser(int deviceCount, bool interfaceBox);
    virtual ~CZRKParser();
    CZRKParser(const CZRKParser&) = delete;
    CZRKParser& operator=(const CZRKParser&) = delete;

    // The bytes read from the device.
    virtual void Parse(const unsigned char* data, int length);

    void SetPortId(int portId) { m_nPortId.store(portId); }
    int GetPortId() const { return m_nPortId.load(); }
    bool IsInterfaceBox() const { return m_bInterfaceBox; }
    int GetDeviceCount() const { return m_nDeviceCount; }
    // In range; otherwise the error line "over deviceId" under tag.
    bool CheckDeviceId(int deviceId, const char* tag) const;

    void EnqueueData(const unsigned char* data, int length, int deviceId);
    void EnqueueStatus(const unsigned char* status, int deviceId);
    void FirePowerStatusReceiver(bool online);

    // --- Tables (false and "over deviceId" for a device id out of range) ---
    bool SetDataReceiver(int deviceId, PortDataReceiver receiver);
    bool SetPowerStatusReceiver(int deviceId, PortPowerStatusReceiver receiver);
    // Automatic status on (with its receiver, which may be none) or off (receiver dropped).
    bool SetASB(int deviceId, bool enabled, PortStatusReceiver receiver);
    bool GetASB(int deviceId) const;
    void SetUseDevice(int deviceId, bool used);

    // --- Data queues, under the queue lock ---
    // Takes up to length bytes from the front of the device id's queue; the rest stays.
    int TakeData(int deviceId, unsigned char* buffer, int length);
    // Waits until the queue holds at least minBytes, the deadline passes, or WakeReaders.
    // Returns the bytes queued then.
    int WaitForData(int deviceId, int minBytes, std::chrono::steady_clock::time_point deadline);
    void ClearData(int deviceId);  // empties the queue; its bytes are wiped
    int GetDataLength(int deviceId) const;
    int GetStatusQueueLength(int deviceId) const;  // status packets nobody took
    // Ends every WaitForData now (the port is closing).
    void WakeReaders();

protected:
    // The automatic-status splitter of one device id over the bytes of one read.
    void SplitAutoStatus(int deviceId, const unsigned char* data, int length);

    struct SplitState {
        int firstCount = 0;
        unsigned char first[4] = {};
        int secondCount = 0;
        unsigned char second[4] = {};
        int pendingCount = 0;
        unsigned char pending[8] = {};
    };

    const int m_nDeviceCount;
    const bool m_bInterfaceBox;
    std::atomic<int> m_nPortId{0};
    std::array<std::atomic<PortDataReceiver>, kMaxDevices> m_DataReceivers{};
    std::array<std::atomic<PortStatusReceiver>, kMaxDevices> m_StatusReceivers{};
    std::array<std::atomic<PortPowerStatusReceiver>, kMaxDevices> m_PowerReceivers{};
    std::array<std::atomic<bool>, kMaxDevices> m_bAutoStatus{};
    std::array<std::atomic<bool>, kMaxDevices> m_bUsed{};
    std::vector<SplitState> m_SplitStates;  // parsing thread only

    mutable std::mutex m_queueLock;  // the queues, the overflow flags and m_bReadersWoken
    std::condition_variable m_queueSignal;
    std::vector<CZRKQueue> m_DataQueues;
    std::vector<CZRKQueue> m_StatusQueues;
    std::vector<bool> m_bDataOverflowTraced;
    std::vector<bool> m_bStatusOverflowTraced;
    bool m_bReadersWoken = false;
};
