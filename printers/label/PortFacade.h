#pragma once
// CPortFacade: a label printer's way to the port layer. It keeps the port id the port manager
// gave the printer's port, whether that port is open and the model record found at connect,
// and the little state that belongs to one printer: the status bytes it sent that nobody has
// read yet and the cutter setting its last SetConfigOfPrinterII chose.
//
// The facade reaches the port manager only through IPortManagerLink (port id first, then
// device id) and always uses device id 0 of its port. It has no lock of its own: the
// printer's controller serialises its users.

#include <array>
#include <cstdint>
#include <memory>

#include "XString.h"

class IPortManagerLink;
class CZRKDeviceInfo;

// Time as the label printer's waits see it. Tests put a clock in its place whose sleeps only
// move its own time forward.
class ILabelClock {
public:
    virtual ~ILabelClock() = default;
    virtual int64_t NowMs() = 0;
    virtual void SleepMs(int ms) = 0;
};

// The steady clock and real sleeps.
ILabelClock& SystemLabelClock();

class CPortFacade {
public:
    static constexpr int kDeviceId = 0;
    static constexpr int kCommandSize = 6;
    static constexpr int kReplySize = 128;
    static constexpr int kStatusCapacity = 1024;
    static constexpr uint8_t kNoStatus = 100;

    // Null arguments take the process-wide link (GetPortManagerLink, taken again at each open
    // and held while the port is) and the system clock. Given ones must outlive the facade.
    explicit CPortFacade(IPortManagerLink* link = nullptr, ILabelClock* clock = nullptr);
    virtual ~CPortFacade();

    CPortFacade(const CPortFacade&) = delete;
    CPortFacade& operator=(const CPortFacade&) = delete;

    // Creates the port, sets the label printer's options and opens it; a port that does not
    // open is removed again. False also when the manager refuses the name (port id 0).
    bool OpenPort(const XStringA& portName, int portType, bool useReadThread, bool useOverlappedIO);

    // Closes device 0 of the port and, unless the manager no longer knows it, removes the
    // port and clears the open flag.
    void ClosePort();

    // Writes the six command bytes; 0 when not open, else the bytes written.
    int SendCommand(const uint8_t command[kCommandSize]);
    // Waits until the device's queue holds a byte, the time-out passes or the port closes;
    // the last count seen (0 when nothing came).
    int WaitReadable(int timeoutMs, int deviceId);
    // Sends the command and collects the reply byte by byte until the terminator has come
    // (and, with count >= 0, at least count bytes) or the time-out passes. The terminator's
    // bytes are part of the reply; at most kReplySize - 1 bytes are stored (later ones are still
    // read and matched against the terminator) and the reply is always zero-terminated. Returns
    // the bytes stored.
    int ReadReply(const uint8_t command[kCommandSize], int timeoutMs, int count, const uint8_t terminator[2],
                  uint8_t reply[kReplySize]);
    // ReadReply's text up to its first zero byte.
    XStringA Query(const uint8_t command[kCommandSize], int timeoutMs, int count,
                   const uint8_t terminator[2]);

    int GetPortId() const { return m_nPortId; }
    bool IsOpen() const { return m_bOpen; }
    const CZRKDeviceInfo* GetModel() const { return m_pModel; }
    void SetModel(const CZRKDeviceInfo* model) { m_pModel = model; }

    IPortManagerLink& Link() { return m_pGivenLink ? *m_pGivenLink : *m_heldLink; }
    ILabelClock& Clock() { return *m_pClock; }

    // Status bytes the printer sent that no status read has taken yet (oldest first).
    void AppendStatus(const uint8_t* bytes, int count);
    // The oldest pending byte, removed; false when none is pending.
    bool TakeStatus(uint8_t& byte);
    void ClearStatus();
    int GetPendingStatusCount() const { return m_nPendingStatus; }

    // The cutter setting that SetConfigOfPrinterII stores and Prints applies.
    void SetCutter(char letter, int count) {
        m_bCutterSet = true;
        m_cCutter = letter;
        m_nCutCount = count;
    }
    bool IsCutterSet() const { return m_bCutterSet; }
    char GetCutterLetter() const { return m_cCutter; }
    int GetCutCount() const { return m_nCutCount; }

private:
    IPortManagerLink* m_pGivenLink;
    std::shared_ptr<IPortManagerLink> m_heldLink;  // the process-wide one, when none was given
    ILabelClock* m_pClock;
    int m_nPortId = 0;
    bool m_bOpen = false;
    const CZRKDeviceInfo* m_pModel = nullptr;  // owned by the model table

    std::array<uint8_t, kStatusCapacity> m_pendingStatus{};
    int m_nPendingStatus = 0;

    bool m_bCutterSet = false;
    char m_cCutter = 'n';
    int m_nCutCount = 0;
};
