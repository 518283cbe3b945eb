#pragma once
// A printer on a parallel port (port type 64, LPTn -> /dev/lp(n-1)). Every pass of the read
// thread asks the port for the printer's status and reports a change between on-line and
// off-line once; a pass that reads nothing sends one 0x00 byte as a probe, unless a write is
// going on (the manager's write flag is set, or a caller's Write is between its chunks).

#include <memory>
#include <mutex>

#include "PortInterface.h"
#include "PortLptDevice.h"

// The printer status byte (the bits the on-line rule reads).
constexpr unsigned char LPT_STATUS_SELECTED = 0x80;
constexpr unsigned char LPT_STATUS_BUSY = 0x40;
constexpr unsigned char LPT_STATUS_NOT_CONNECTED = 0x20;
constexpr unsigned char LPT_STATUS_POWER_OFF = 0x10;
constexpr unsigned char LPT_STATUS_OFF_LINE = 0x08;
constexpr unsigned char LPT_STATUS_PAPER_EMPTY = 0x04;

// The printer status byte of a status register as LPGETSTATUS gives it. The register's busy
// line reads inverted and its error line is active low; a register with every line high
// means nothing is connected, every line low a printer without power.
unsigned char LptStatusFromRegister(int reg);
// On-line by the status byte: selected and powered, or (not selected) paper empty.
bool LptStatusIsOnline(unsigned char status);

class CPortLpt : public CPortInterface {
public:
    static constexpr int kReadIntervalMs = 300;
    static constexpr int kReadCount = 20;
    static constexpr int kOutputBufferSize = 4096;
    // A write may take 1 ms per byte plus 3 s before it gives up.
    static constexpr int kWritePerByteMs = 1;
    static constexpr int kWriteConstantMs = 3000;
    static constexpr int kBusyRetryMs = 10;  // a device without a descriptor to wait on

    // device: the lp calls (null takes the real ones).
    explicit CPortLpt(std::shared_ptr<CPortLptDevice> device = nullptr);
    ~CPortLpt() override;

    bool CreateDeviceOption(const XStringW& portName, int portType) override;
    bool OpenPort() override;
    void ClosePort() override;
    int ReadPort(unsigned char* buffer, int length) override;
    int WritePort(const unsigned char* data, int length, int afterSleep) override;

    bool CheckDeviceIoControl();
    void WriteNullByte();

private:
    // Writes under the device lock until done, an error, the deadline or a stop.
    int WriteLocked(const unsigned char* data, int length);
    void CloseDevice();

    std::shared_ptr<CPortLptDevice> m_device;
    std::mutex m_deviceLock;  // the device's open state and every call on it
    std::atomic<int> m_nLastReportedState{CONNECT_STATE_CREATED};
};
