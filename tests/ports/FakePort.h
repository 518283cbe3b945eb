#pragma once
// A scripted port for the port-layer tests: reads come from a queue the test fills, every
// chunk written is recorded, writes can be cut short, and a read can block (woken only by
// the stop request) to stand for a device that hangs. Answers can be tied to writes (a
// reply queued when a given byte sequence is written).

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PortFactory.h"
#include "PortInterface.h"

class CFakePort : public CPortInterface {
public:
    using Bytes = std::vector<unsigned char>;

    ~CFakePort() override { StopThreadForDestruction(); }

    // --- Script ---
    void QueueRead(const Bytes& bytes) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_Reads.push_back(bytes);
    }
    // When the written bytes equal ask, answer is queued as the next read.
    void ReplyTo(const Bytes& ask, const Bytes& answer) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_Replies.push_back({ask, answer});
    }
    // From the nth WritePort call on (0-based), each writes only count bytes.
    void ShortWriteFrom(int nth, int count) {
        m_nShortFrom = nth;
        m_nShortCount = count;
    }
    // ReadPort blocks until the stop request (through the wake-up eventfd only).
    void BlockReads(bool block) { m_bBlock = block; }
    // A blocked read returns only this long after the stop (a device slow to let go).
    void LingerAfterStop(int ms) { m_nLingerMs = ms; }
    // ReadPort ignores the stop request for this long (a device that hangs).
    void HangReadsFor(int ms) { m_nHangMs = ms; }
    void FailOpen(bool fail) { m_bFailOpen = fail; }
    void GoOfflineOnOpen(bool offline) { m_bOffline = offline; }

    std::vector<Bytes> Chunks() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_Chunks;
    }
    int OpenCalls() const { return m_nOpenCalls; }
    int DeviceOpens() const { return m_nDeviceOpens; }
    int DeviceCloses() const { return m_nDeviceCloses; }
    bool DeviceOpen() const { return m_bDeviceOpen; }
    bool LastCloseAfterThreadEnd() const { return m_bCloseAfterJoin; }

    // --- Device work ---
    bool OpenPort() override {
        ++m_nOpenCalls;
        if (!CPortInterface::OpenPort()) return false;
        if (m_bFailOpen) return false;
        m_bDeviceOpen = true;
        ++m_nDeviceOpens;
        m_bOpen = true;
        SetConnectState(m_bOffline ? CONNECT_STATE_OFFLINE : CONNECT_STATE_ONLINE);
        if (!StartReadThread()) return false;
        CheckVdockDevice();
        return true;
    }
    void ClosePort() override {
        m_bOpen = false;
        const bool ended = StopReadThread();
        if (ended && m_bDeviceOpen) {
            m_bCloseAfterJoin = !HasThread();
            m_bDeviceOpen = false;
            ++m_nDeviceCloses;
        }
        CPortInterface::ClosePort();
    }
    bool CreateDeviceOption(const XStringW& portName, int) override {
        m_strDeviceName = portName;
        return true;
    }
    int ReadPort(unsigned char* buffer, int length) override {
        if (m_nHangMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_nHangMs.exchange(0)));
        if (m_bBlock) {
            pollfd fd = {GetWakeFd(), POLLIN, 0};
            while (!m_bTerminateThread) ::poll(&fd, 1, 1000);
            if (m_nLingerMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_nLingerMs.load()));
            return 0;
        }
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_Reads.empty()) return 0;
        Bytes& front = m_Reads.front();
        const int n = static_cast<int>(front.size()) < length ? static_cast<int>(front.size()) : length;
        std::copy(front.begin(), front.begin() + n, buffer);
        front.erase(front.begin(), front.begin() + n);
        if (front.empty()) m_Reads.pop_front();
        return n;
    }
    int WritePort(const unsigned char* data, int length, int) override {
        std::lock_guard<std::mutex> lock(m_lock);
        const int call = m_nWriteCalls++;
        int n = length;
        if (m_nShortFrom >= 0 && call >= m_nShortFrom && m_nShortCount < n) n = m_nShortCount;
        m_Chunks.emplace_back(data, data + n);
        for (auto it = m_Replies.begin(); it != m_Replies.end(); ++it) {
            if (it->first == m_Chunks.back()) {
                m_Reads.push_back(it->second);
                m_Replies.erase(it);
                break;
            }
        }
        return n;
    }

private:
    mutable std::mutex m_lock;
    std::deque<Bytes> m_Reads;
    std::vector<std::pair<Bytes, Bytes>> m_Replies;
    std::vector<Bytes> m_Chunks;
    int m_nWriteCalls = 0;
    std::atomic<int> m_nShortFrom{-1};
    std::atomic<int> m_nShortCount{0};
    std::atomic<bool> m_bBlock{false};
    std::atomic<int> m_nHangMs{0};
    std::atomic<int> m_nLingerMs{0};
    std::atomic<bool> m_bFailOpen{false};
    std::atomic<bool> m_bOffline{false};
    std::atomic<int> m_nOpenCalls{0};
    std::atomic<int> m_nDeviceOpens{0};
    std::atomic<int> m_nDeviceCloses{0};
    std::atomic<bool> m_bDeviceOpen{false};
    std::atomic<bool> m_bCloseAfterJoin{false};
};

// Registers CFakePort for every port type while it lives; Last() is the newest port made.
class CFakePortClasses {
public:
    explicit CFakePortClasses(int mask = 0x7F) : m_nMask(mask) {
        RegisterPortClass(mask, [this](int, const XStringW&) {
            auto port = std::make_shared<CFakePort>();
            std::lock_guard<std::mutex> lock(m_lock);
            m_Made.push_back(port);
            return port;
        });
    }
    ~CFakePortClasses() { RegisterPortClass(m_nMask, nullptr); }
    std::shared_ptr<CFakePort> Last() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_Made.empty() ? nullptr : m_Made.back().lock();
    }
    int Made() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return static_cast<int>(m_Made.size());
    }

private:
    int m_nMask;
    mutable std::mutex m_lock;
    std::vector<std::weak_ptr<CFakePort>> m_Made;
};
