#pragma once
// The process-wide table of printer ports. Callers never hold port objects: they create a
// port from a type and a name and get a port id (100 and up, never given twice in a
// process, whatever managers come and go), and name the port by that id (and a device id
// where one port carries several devices) in every later call.
//
// One port object is shared by every Create of the same name; users (Create/Remove) and
// openers (OpenPort/ClosePort, counted per device id) are counted apart. Every operation may
// be called from any thread: the list has a reader-writer lock and holds the ports by shared
// ownership, and a port is closed and its thread joined outside the list's lock, so a
// receiver that calls back into the manager cannot deadlock. A receiver must not open,
// close or remove its own port: those calls are refused on the port's own read thread.

#include <list>
#include <memory>
#include <shared_mutex>

#include "PortInterface.h"
#include "XString.h"

class CPortListMng {
public:
    CPortListMng();
    virtual ~CPortListMng();
    CPortListMng(const CPortListMng&) = delete;
    CPortListMng& operator=(const CPortListMng&) = delete;

    // The process-wide manager, made on first use; DeleteInstance ends it (its destructor
    // closes and deletes every port still listed).
    static CPortListMng* GetInstance();
    static void DeleteInstance();
    static bool HasInstance();

    // --- Creation and removal ---
    // Port id, or 0 when the name is not valid for the type (or no class serves the type).
    int Create(int portType, const XStringW& portName, int deviceType);
    // Users left; 0 when the port was deleted or the id is unlisted; -1, and nothing
    // changes, when called on the port's own read thread.
    int Remove(int portId, int deviceId);

    // --- Options (stored at once, open or not) ---
    void SetOutputBufferSize(int portId, int size);
    void SetConnectMode(int portId, int connectMode);
    void SetReadThreadInterval(int portId, int intervalMs);
    void SetUseReadThread(int portId, bool useThread);
    void SetUseOverlappedIO(int portId, bool useOverlapped);
    void SetUseWriteNullByte(int portId, bool useWriteNullByte);
    void SetSleepAfterWriting(int portId, int sleepMs);
    // Time-outs 0 to 600,000 ms (a negative one counts as 0), ping count 1 to 100.
    void SetNetworkTimeout(int portId, int connectTimeout, int pingTimeout, int pingCount);
    void SetComPortDevCtrl(int portId, bool enableCtrl);
    void SetCheckModemStatus(int portId, bool checkCts, bool checkDsr);
    // Device ids of a port in connect mode 0 (1 to 256, default 1).
    void SetDeviceCount(int portId, int count);

    // --- Open and close ---
    // 0 when unlisted or the open failed; 1 after a first open; else the new open count.
    int OpenPort(int portId, int deviceId);
    // -1 when unlisted, or refused (nothing changes) on the port's own read thread; the
    // openers left; 0 when the port was closed.
    int ClosePort(int portId, int deviceId);

    // --- Input and output ---
    int Write(int portId, const unsigned char* data, int length);
    int Write(int portId, int length, const unsigned char* data, int afterSleep);
    int Read(int portId, int deviceId, unsigned char* buffer, int length, int timeoutMs);
    void Clear(int portId, int deviceId);
    int ReadAvailable(int portId, int deviceId);
    bool IsConnected(int portId);
    void WriteLock(int portId, bool writing);

    // --- Receivers and modes (stored in the open port's parser) ---
    bool SetDataReceiver(int portId, int deviceId, PortDataReceiver receiver);
    void SetPowerStatusReceiver(int portId, int deviceId, PortPowerStatusReceiver receiver);
    void SetAsbMode(bool enabled, int portId, int deviceId, PortStatusReceiver receiver);
    bool GetAsbMode(int portId, int deviceId);
    void SetPnPMode(bool enabled, int portId, VdockPnpReceiver receiver);
    bool GetPnPMode(int portId);
    void SetVdockAlarmReceiver(int portId, int deviceId, VdockAlarmReceiver receiver);

    // --- Trace set-up ---
    void SetTrace(int level, bool dump);

    // --- For the deliverables and tests ---
    int GetPortCount() const;
    bool IsEmpty() const { return GetPortCount() == 0; }
    // The listed port of an id (null when unlisted).
    std::shared_ptr<CPortInterface> FindPort(int portId) const;
    // Stops and joins every port's read thread (bounded); the ports stay listed and open
    // as far as their callers know. For a host that ends with ports left.
    void StopAllThreads();

    // The next id the process will give (tests).
    static int PeekNextPortId();
    static void SetNextPortIdForTest(int id);

private:
    // The listed port of portId; "%s : pPortInterface is NULL" under caller when unlisted.
    std::shared_ptr<CPortInterface> SetObject(int portId, const char* caller) const;
    // Open count 0: closes the device, gives back moved printers and removes the dump
    // channel. The caller holds the port's count lock.
    void CloseLocked(CPortInterface& port);
    // Remove's and the destructor's end of a port that nobody lists any more.
    void DeletePort(const std::shared_ptr<CPortInterface>& port);

    mutable std::shared_mutex m_listLock;
    std::list<std::shared_ptr<CPortInterface>> m_Ports;  // newest first
    std::atomic<int> m_nTraceLevel{0};
    std::atomic<bool> m_bDump{false};
};
