#pragma once
// Shared pieces of the label-printing tests: a clock whose sleeps only move its own time, and a
// recording port-manager link whose ports lead to fake label printers (or to scripted replies).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "FakeLabelPrinter.h"
#include "PortFacade.h"
#include "PortManagerLink.h"
#include "XString.h"

namespace label_test {

// Time that passes only when someone waits.
class FakeClock : public ILabelClock {
public:
    int64_t NowMs() override { return m_now.load(); }
    void SleepMs(int ms) override {
        if (ms > 0) m_now += ms;
    }
    void Advance(int ms) { SleepMs(ms); }

private:
    std::atomic<int64_t> m_now{1000000};
};

// A port manager as printer control sees it, recording every call. Writes go to the printer
// attached to the port's name (its answers become the port's input); bytes can also be put
// into a port's input directly. Reads that find nothing let the time-out pass on the fake
// clock (when there is one) and return at once.
class RecordingPortLink : public IPortManagerLink {
public:
    explicit RecordingPortLink(FakeClock* clock = nullptr) : m_clock(clock) {}

    void Attach(const std::string& portName, quillet_test::FakeLabelPrinterCore* printer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_printers[portName] = printer;
    }
    // Next Create calls fail (port id 0) / next opens fail / writes take at most this many bytes.
    void RefuseCreate(bool refuse) { m_refuseCreate = refuse; }
    void FailOpen(bool fail) { m_failOpen = fail; }
    void LimitWrites(int bytes) { m_writeLimit = bytes; }
    void SetConnected(bool connected) { m_connected = connected; }

    // Puts bytes into the input of every open port.
    void Script(const std::string& bytes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [id, port] : m_ports) port.input.insert(port.input.end(), bytes.begin(), bytes.end());
    }

    std::string Written() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_written;
    }
    void ClearWritten() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_written.clear();
        m_calls.clear();
    }
    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    bool Called(const std::string& call) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::find(m_calls.begin(), m_calls.end(), call) != m_calls.end();
    }
    // Ports created and not removed.
    int PortCount() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(m_ports.size());
    }
    int OpenCount(int portId) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_ports.find(portId);
        return it == m_ports.end() ? -1 : it->second.openCount;
    }

    int Create(int portType, const XStringA& portName) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        Log("Create(" + std::to_string(portType) + "," + portName.GetString() + ")");
        if (m_refuseCreate || portName.IsEmpty()) return 0;
        // One port object for one name, as the port manager keeps it.
        for (auto& [id, port] : m_ports)
            if (port.name == portName.GetString()) {
                ++port.users;
                return id;
            }
        int id = m_nextId++;
        Port& port = m_ports[id];
        port.name = portName.GetString();
        return id;
    }
    int Remove(int portId, int deviceId) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        Log("Remove(" + std::to_string(portId) + "," + std::to_string(deviceId) + ")");
        auto it = m_ports.find(portId);
        if (it == m_ports.end()) return 0;
        if (--it->second.users > 0) return it->second.users;
        m_ports.erase(it);
        return 0;
    }
    void SetConnectMode(int portId, int mode) override { Note("SetConnectMode", portId, mode); }
    void SetUseReadThread(int portId, bool on) override { Note("SetUseReadThread", portId, on); }
    void SetUseOverlappedIO(int portId, bool on) override { Note("SetUseOverlappedIO", portId, on); }
    void SetUseWriteNullByte(int portId, bool on) override { Note("SetUseWriteNullByte", portId, on); }
    int OpenPort(int portId, int deviceId) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        Log("OpenPort(" + std::to_string(portId) + "," + std::to_string(deviceId) + ")");
        auto it = m_ports.find(portId);
        if (it == m_ports.end() || m_failOpen) return 0;
        return ++it->second.openCount;
    }
    int ClosePort(int portId, int deviceId) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        Log("ClosePort(" + std::to_string(portId) + "," + std::to_string(deviceId) + ")");
        auto it = m_ports.find(portId);
        if (it == m_ports.end()) return -1;
        if (it->second.openCount > 0) --it->second.openCount;
        return it->second.openCount;
    }
    int Write(int portId, const unsigned char* data, int length) override {
        quillet_test::FakeLabelPrinterCore* printer = nullptr;
        int taken = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_ports.find(portId);
            if (it == m_ports.end() || it->second.openCount == 0) return 0;
            taken = m_writeLimit >= 0 ? std::min(length, m_writeLimit.load()) : length;
            m_written.append(reinterpret_cast<const char*>(data), static_cast<size_t>(taken));
            auto p = m_printers.find(it->second.name);
            if (p != m_printers.end()) printer = p->second;
        }
        if (printer) {
            std::string answer = printer->Feed(data, static_cast<size_t>(taken));
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_ports.find(portId);
            if (it != m_ports.end())
                it->second.input.insert(it->second.input.end(), answer.begin(), answer.end());
        }
        return taken;
    }
    int Read(int portId, int deviceId, unsigned char* buffer, int length, int timeoutMs) override {
        (void)deviceId;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_ports.find(portId);
            if (it != m_ports.end() && !it->second.input.empty()) {
                int n = std::min(length, static_cast<int>(it->second.input.size()));
                for (int i = 0; i < n; ++i) {
                    buffer[i] = static_cast<unsigned char>(it->second.input.front());
                    it->second.input.pop_front();
                }
                return n;
            }
        }
        if (m_clock) m_clock->Advance(timeoutMs);
        return 0;
    }
    void Clear(int portId, int deviceId) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        Log("Clear(" + std::to_string(portId) + "," + std::to_string(deviceId) + ")");
        auto it = m_ports.find(portId);
        if (it != m_ports.end()) it->second.input.clear();
    }
    int ReadAvailable(int portId, int deviceId) override {
        (void)deviceId;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_ports.find(portId);
        return it == m_ports.end() ? 0 : static_cast<int>(it->second.input.size());
    }
    bool IsConnected(int portId) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connected && m_ports.count(portId) != 0;
    }

private:
    struct Port {
        std::string name;
        int users = 1;
        int openCount = 0;
        std::deque<char> input;
    };

    void Log(const std::string& call) { m_calls.push_back(call); }
    void Note(const char* what, int portId, int value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        Log(std::string(what) + "(" + std::to_string(portId) + "," + std::to_string(value) + ")");
    }

    FakeClock* m_clock;
    mutable std::mutex m_mutex;
    std::map<int, Port> m_ports;
    std::map<std::string, quillet_test::FakeLabelPrinterCore*> m_printers;
    std::string m_written;
    std::vector<std::string> m_calls;
    int m_nextId = 100;
    std::atomic<bool> m_refuseCreate{false};
    std::atomic<bool> m_failOpen{false};
    std::atomic<int> m_writeLimit{-1};
    std::atomic<bool> m_connected{true};
};

// Hands every call to a link the test keeps, so that a test can install its recording link as
// the process-wide one (which takes ownership of what it is given) and still read it.
class ForwardingLink : public IPortManagerLink {
public:
    explicit ForwardingLink(IPortManagerLink& target) : m_target(target) {}
    int Create(int portType, const XStringA& portName) override {
        return m_target.Create(portType, portName);
    }
    int Remove(int portId, int deviceId) override { return m_target.Remove(portId, deviceId); }
    void SetConnectMode(int portId, int mode) override { m_target.SetConnectMode(portId, mode); }
    void SetUseReadThread(int portId, bool on) override { m_target.SetUseReadThread(portId, on); }
    void SetUseOverlappedIO(int portId, bool on) override { m_target.SetUseOverlappedIO(portId, on); }
    void SetUseWriteNullByte(int portId, bool on) override { m_target.SetUseWriteNullByte(portId, on); }
    int OpenPort(int portId, int deviceId) override { return m_target.OpenPort(portId, deviceId); }
    int ClosePort(int portId, int deviceId) override { return m_target.ClosePort(portId, deviceId); }
    int Write(int portId, const unsigned char* data, int length) override {
        return m_target.Write(portId, data, length);
    }
    int Read(int portId, int deviceId, unsigned char* buffer, int length, int timeoutMs) override {
        return m_target.Read(portId, deviceId, buffer, length, timeoutMs);
    }
    void Clear(int portId, int deviceId) override { m_target.Clear(portId, deviceId); }
    int ReadAvailable(int portId, int deviceId) override { return m_target.ReadAvailable(portId, deviceId); }
    bool IsConnected(int portId) override { return m_target.IsConnected(portId); }

private:
    IPortManagerLink& m_target;
};

}  // namespace label_test

#include <gtest/gtest.h>

#include <memory>

#include "LabelController.h"
#include "LabelImageFacade.h"
#include "PortListing.h"
#include "ResultCode.h"
#include "WebPrintData.h"
#include "ZrkSDK.h"

namespace label_test {

inline constexpr const char* kPortName = "COM7";

// Whether this build renders TrueType text at all (the label image converter may still be
// the stand-in that fails every picture).
inline bool ImagingWorks() {
    CLabelImageFacade image;
    return image.LoadText("A", "DejaVu Sans", 12, false, false, false, TextWidthRule::Tight);
}

// One function of a request, as the request model makes it from "name": "params".
inline std::unique_ptr<CWebPrintFuncData> Function(const std::string& name, const std::string& params) {
    auto f = std::make_unique<CWebPrintFuncData>();
    f->Parse(XStringA(name.c_str()), XStringA(params.c_str()));
    return f;
}

// A label controller on a serial port whose fake printer answers, connected, with what the
// connect wrote already cleared away.
class LabelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        m_link.Attach(kPortName, &m_printer);
        m_controller = std::make_unique<CLabelController>(&m_link, &m_clock);
        m_controller->SetDevice("Label", PORT_TYPE_COM, kPortName, 1);
        m_controller->SetMessageHandler([this](const XStringA& title, const XStringA& text) {
            m_messages.push_back(std::string(title.GetString()) + ": " + text.GetString());
        });
        ASSERT_TRUE(m_controller->Connect());
        m_link.ClearWritten();
        m_printer.ClearReceived();
    }

    int New(const std::string& name, const std::string& params) {
        return m_controller->CallNewAPI(*Function(name, params), "Label", 7, "RESP");
    }
    int Old(const std::string& name, const std::string& params) {
        return m_controller->CallOldAPI(*Function(name, params), "Label", 7, "RESP", m_readStatus);
    }

    FakeClock m_clock;
    RecordingPortLink m_link{&m_clock};
    quillet_test::FakeLabelPrinterCore m_printer;
    std::unique_ptr<CLabelController> m_controller;
    std::vector<std::string> m_messages;
    XStringA m_readStatus;
};

}  // namespace label_test

#include "PortFactory.h"
#include "PortInterface.h"
#include "TextUtils.h"

namespace label_test {

// A device port of the port layer whose device is a fake label printer: the real port
// manager, its read thread and its queues run over it, with no network or device involved.
class LabelDevicePort : public CPortInterface {
public:
    explicit LabelDevicePort(quillet_test::FakeLabelPrinterCore* printer) : m_printer(printer) {}
    ~LabelDevicePort() override { StopThreadForDestruction(); }

    bool OpenPort() override {
        if (!CPortInterface::OpenPort()) return false;
        if (m_printer == nullptr) return false;
        m_bOpen = true;
        SetConnectState(CONNECT_STATE_ONLINE);
        StartReadThread();
        CheckVdockDevice();
        return true;
    }
    void ClosePort() override {
        m_bOpen = false;
        StopReadThread();
        CPortInterface::ClosePort();
    }
    bool CreateDeviceOption(const XStringW& portName, int) override {
        m_strDeviceName = portName;
        return true;
    }
    int ReadPort(unsigned char* buffer, int length) override {
        std::lock_guard<std::mutex> lock(m_lock);
        int n = std::min(length, static_cast<int>(m_input.size()));
        for (int i = 0; i < n; ++i) {
            buffer[i] = static_cast<unsigned char>(m_input.front());
            m_input.pop_front();
        }
        return n;
    }
    int WritePort(const unsigned char* data, int length, int) override {
        std::string answer = m_printer->Feed(data, static_cast<size_t>(length));
        std::lock_guard<std::mutex> lock(m_lock);
        m_input.insert(m_input.end(), answer.begin(), answer.end());
        return length;
    }

private:
    quillet_test::FakeLabelPrinterCore* m_printer;
    std::mutex m_lock;
    std::deque<char> m_input;
};

// Serves the port types of mask with LabelDevicePorts, each leading to the printer attached
// to its name, while the object lives.
class LabelDevicePorts {
public:
    explicit LabelDevicePorts(int mask) : m_mask(mask) {
        RegisterPortClass(mask, [this](int, const XStringW& name) -> std::shared_ptr<CPortInterface> {
            std::lock_guard<std::mutex> lock(m_lock);
            auto it = m_printers.find(WideToUtf8(name).GetString());
            return std::make_shared<LabelDevicePort>(it == m_printers.end() ? nullptr : it->second);
        });
    }
    ~LabelDevicePorts() { RegisterPortClass(m_mask, nullptr); }
    void Attach(const std::string& portName, quillet_test::FakeLabelPrinterCore* printer) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_printers[portName] = printer;
    }

private:
    int m_mask;
    std::mutex m_lock;
    std::map<std::string, quillet_test::FakeLabelPrinterCore*> m_printers;
};

}  // namespace label_test
