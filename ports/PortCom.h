#pragma once
// A printer on a COM port: a serial port (port type 32) or the rfcomm tty of a Bluetooth
// serial link (port type 4). The line settings come from the port name (COM3:9600:8:0:0:0);
// CTS and DSR, as far as checked, are the printer's on-line signal. A Bluetooth port that
// loses its link closes its device and its read thread opens it again until the link is back.

#include <atomic>
#include <memory>
#include <mutex>

#include "PortComDevice.h"
#include "PortInterface.h"
#include "PortListing.h"

class CPortCom : public CPortInterface {
public:
    static constexpr int kReadIntervalMs = 100;
    static constexpr int kBluetoothReadCount = 512;
    static constexpr int kBluetoothReadWaitMs = 50;
    static constexpr int kRetrySuccessSleepMs = 1000;
    static constexpr int kRetryFailureSleepMs = 2000;

    // device: the tty calls (null takes the real ones).
    explicit CPortCom(std::shared_ptr<CPortComDevice> device = nullptr);
    ~CPortCom() override;

    void SetComPortDevCtrl(bool enableCtrl) override { m_bDeviceCtrl.store(enableCtrl); }
    void SetCheckModemStatus(bool checkCts, bool checkDsr) override;
    bool CreateDeviceOption(const XStringW& portName, int portType) override;
    bool OpenPort() override;
    void ClosePort() override;
    int ReadPort(unsigned char* buffer, int length) override;
    int WritePort(const unsigned char* data, int length, int afterSleep) override;

    bool OpenPortSerial();
    bool OpenPortBluetooth();
    bool CheckModemStatus();

    const ComLineSettings& GetLineSettings() const { return m_settings; }

private:
    bool IsBluetooth() const { return m_nPortType == PORT_TYPE_BLUETOOTH; }
    const char* Label() const { return IsBluetooth() ? "Bluetooth" : "Serial"; }
    void CloseDevice();
    // Sees a hang-up (the link or the device went away) without reading.
    void CheckHangUp();

    std::shared_ptr<CPortComDevice> m_device;
    std::mutex m_deviceLock;  // opening and closing the descriptor, and each write
    std::atomic<int> m_fd{-1};
    ComLineSettings m_settings;
    std::atomic<bool> m_bRetry{false};
    std::atomic<int> m_nLastModemStatus{0};
    std::atomic<bool> m_bDeviceCtrl{false};
    std::atomic<bool> m_bCheckCts{true};
    std::atomic<bool> m_bCheckDsr{true};
    std::atomic<int> m_nLastReportedState{CONNECT_STATE_CREATED};
    std::atomic<bool> m_bHungUp{false};
};
