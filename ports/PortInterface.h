#pragma once
// The base of every port class (serial, network, parallel, USB): one object stands for one
// printer port, shared by every user and every device id of it. The base owns the settings,
// the parser, the read thread and its loop, the chunked write and the queued read; a
// subclass supplies the device work.
//
// Writing a port class
// --------------------
// Put the Linux calls in a small device piece of your own (an interface the tests replace),
// and override:
//   CreateDeviceOption(portName, portType)  derive m_strDeviceName and the device settings;
//                                           no device access here.
//   OpenPort()    1. CPortInterface::OpenPort() (makes the parser; false: return false);
//                 2. open the device, non-blocking; on failure return false (the manager
//                    then calls ClosePort);
//                 3. m_bOpen = true; SetConnectState(CONNECT_STATE_ONLINE);
//                 4. if (!StartReadThread()) return false; 5. CheckVdockDevice();
//                 return true. The base OpenPort has waited for a read thread left by the
//                 last close; a descriptor that close had to leave open is closed here.
//   ClosePort()   1. m_bOpen = false;
//                 2. if (StopReadThread()) close the descriptor: only after the thread has
//                    ended is the descriptor yours alone. When StopReadThread returns false
//                    the thread is still running (it holds a share of the port): leave the
//                    descriptor open; your destructor closes it;
//                 3. CPortInterface::ClosePort() (drops the parser, traces "-End").
//   ReadPort(buffer, length)     at most length bytes the device has ready; 0 when none.
//                 Runs on the read thread (or the caller's, without one). Every wait in it
//                 must be bounded and end on a stop: WaitFd(fd, POLLIN, ms) polls the
//                 device and the wake-up eventfd together (WAIT_STOPPED: return 0), and
//                 SleepUnlessStopped(ms) sleeps. Test m_bTerminateThread before long work.
//   WritePort(data, length, afterSleep)   one chunk (at most the output buffer size);
//                 return the count written (less ends the write). Wait for POLLOUT with
//                 WaitFd, for at most ChunkWriteBound(length) in all; TraceDump every chunk
//                 written; then PauseAfterWriting(afterSleep).
//   GetReadableSize(), SetUsePing, SetNetworkTimeout, SetComPortDevCtrl,
//   SetCheckModemStatus   where the device kind has them.
// Your destructor: StopThreadForDestruction() first, then close what is still open.
// Report power changes with FirePowerStatus(online) (it reaches the current parser's
// receivers); the connection state with SetConnectState.
//
// Threads and order
// -----------------
// The read thread runs ReadPort, hands the bytes to the parser and pauses the read
// interval (only a stop ends the pause early); receivers run on it with no lock held. The parser is held by shared ownership:
// the read thread and every caller keep the parser they took for as long as they use it,
// and CheckVdockDevice replaces it atomically. Writes to one port are serialised. A
// subclass never calls ClosePort from its own read thread. Register the class in the
// factory (PortFactory.h) and add its one line to RegisterDevicePorts (DevicePorts.cpp).

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "XString.h"
#include "ZRKParser.h"
#include "ZRKThread.h"

constexpr int CONNECT_STATE_CREATED = 2000;
constexpr int CONNECT_STATE_ONLINE = 2001;
constexpr int CONNECT_STATE_OFFLINE = 2003;

constexpr int CONNECT_MODE_PRINTER = 0;
constexpr int CONNECT_MODE_VDOCK = 1;
constexpr int CONNECT_MODE_PROBE = 2;

class CPortInterface : public CZRKThread, public std::enable_shared_from_this<CPortInterface> {
public:
    static constexpr int kDefaultOutputBufferSize = 4096;
    static constexpr int kMaxOutputBufferSize = 1 << 20;
    static constexpr int kReadChunk = 1024;
    // The longest one chunk's write may take before it gives up: 10 ms per byte plus 5 s.
    static constexpr int kChunkPerByteMs = 10;
    static constexpr int kChunkConstantMs = 5000;
    static std::chrono::milliseconds ChunkWriteBound(int length);

    CPortInterface();
    ~CPortInterface() override;

    // --- Device work (see above) ---
    virtual void SetUsePing(bool /*usePing*/) {}
    virtual void SetNetworkTimeout(int /*connectTimeout*/, int /*pingTimeout*/, int /*pingCount*/) {}
    virtual void SetComPortDevCtrl(bool /*enableCtrl*/) {}
    virtual void SetCheckModemStatus(bool /*checkCts*/, bool /*checkDsr*/) {}
    virtual bool OpenPort();
    virtual void ClosePort();
    virtual bool CreateDeviceOption(const XStringW& portName, int portType);
    virtual int ReadPort(unsigned char* buffer, int length);
    virtual int GetReadableSize() { return 0; }
    virtual int WritePort(const unsigned char* data, int length, int afterSleep);

    // --- Input and output ---
    // Chunks of at most the output buffer size; 0 and "-fail to invalid parameters" when the
    // port is closed, data is missing or length is 0 or less.
    int Write(const unsigned char* data, int length, int afterSleep);
    // Up to length bytes of the device id's data, waiting up to timeoutMs (0 to 600,000).
    int Read(unsigned char* buffer, int length, int timeoutMs, int deviceId);
    int ReadQueue(unsigned char* buffer, int length, int timeoutMs, int deviceId);
    // Starts the read thread (or, without one, readies the stop for the caller's waits).
    // False, traced, when no thread could be started: the open fails.
    bool StartReadThread();
    // True when no read thread runs any more (see ClosePort above). Without a read thread it
    // still requests the stop, which wakes a caller's wait or sleep on this port.
    bool StopReadThread();
    // Connect mode 2 only: asks for an interface box and switches to mode 1 when one answers.
    void CheckVdockDevice();

    bool IsConnected() const;
    bool IsPowerState() const { return IsConnected(); }
    int GetConnectState() const { return m_nConnectState.load(); }
    void SetConnectState(int state) { m_nConnectState.store(state); }
    bool IsOpen() const { return m_bOpen.load(); }

    // The current parser (none while closed); keep the share while using it.
    std::shared_ptr<CZRKParser> GetParser() const;
    void SetParser(std::shared_ptr<CZRKParser> parser);
    void FirePowerStatus(bool online);

    // --- Settings (any thread; each takes effect where it is read) ---
    int GetPortType() const { return m_nPortType; }
    void SetPortType(int type) { m_nPortType = type; }
    int GetPortId() const { return m_nPortId; }
    void SetPortId(int id);
    const XStringW& GetDeviceName() const { return m_strDeviceName; }
    const XStringW& GetPortName() const { return m_strPortName; }
    void SetPortName(const XStringW& name) { m_strPortName = name; }
    // 1 to 1 MiB; anything else gives the default 4096.
    void SetOutputBufferSize(int size);
    int GetOutputBufferSize() const { return m_nOutputBufferSize.load(); }
    void SetReadInterval(int ms);  // 0 to 600,000
    int GetReadInterval() const { return m_nReadInterval.load(); }
    void SetUseReadThread(bool use) { m_bUseReadThread.store(use); }
    bool GetUseReadThread() const { return m_bUseReadThread.load(); }
    void SetUseOverlappedIO(bool use) { m_bUseOverlapped.store(use); }
    bool GetUseOverlappedIO() const { return m_bUseOverlapped.load(); }
    void SetUseWriteNullByte(bool use) { m_bWriteNullByte.store(use); }
    bool GetUseWriteNullByte() const { return m_bWriteNullByte.load(); }
    void SetSleepAfterWriting(int ms);  // 0 to 600,000
    int GetSleepAfterWriting() const { return m_nSleepAfterWriting.load(); }
    void SetConnectMode(int mode) { m_nConnectMode.store(mode); }
    int GetConnectMode() const { return m_nConnectMode.load(); }
    void SetDeviceCount(int count);  // 1 to 256
    int GetDeviceCount() const { return m_nDeviceCount.load(); }
    // The manager's write lock; on a closed port "-m_bOpen is FALSE" and no change.
    void SetWrite(bool writing);
    bool IsWriting() const { return m_bWriting.load(); }

    // What the manager counts: users change under the manager's list lock; openers and
    // openers per device id under CountLock(), which also keeps one port's open and close
    // from overlapping. Both counts may be read without a lock.
    std::mutex& CountLock() { return m_countLock; }
    std::atomic<int> m_nUserCount{0};
    std::atomic<int> m_nOpenCount{0};
    std::map<int, int> m_DeviceOpeners;
    // Set under CountLock() when the last user has removed the port: an open that looked the
    // port up before the removal finds it here and fails, so nothing stays open unlisted.
    bool m_bRemoved = false;

protected:
    // Not replaced by a subclass: the read loop.
    void ThreadLoop() final;
    // The read thread of an earlier open that outlived its close's bound gets that bound once
    // more; false (traced) while it still runs.
    bool AwaitEarlierThread();
    // Held by Write for a whole write (every chunk of it): a subclass that sends bytes of its
    // own between writes (a probe) tries it and stays silent while a write holds it.
    std::mutex& WriteLock() { return m_writeLock; }

    // The pause after a chunk written: afterSleep when above 0, the sleep-after-writing for
    // 0, none for a negative value. A close ends it, whatever thread sleeps.
    void PauseAfterWriting(int afterSleep) const;

    // The lock Write holds for a whole write, tried without waiting: a probe or other small
    // write of the port's own sends only while the returned lock owns it, so it never falls
    // between the chunks of a caller's write. Never call it from inside WritePort.
    std::unique_lock<std::mutex> TryLockWrite() {
        return std::unique_lock<std::mutex>(m_writeLock, std::try_to_lock);
    }

    int m_nPortType = 0;
    int m_nPortId = 0;
    XStringW m_strDeviceName;
    XStringW m_strPortName;
    std::atomic<int> m_nOutputBufferSize{kDefaultOutputBufferSize};
    std::atomic<bool> m_bOpen{false};
    std::atomic<int> m_nConnectState{CONNECT_STATE_CREATED};
    std::atomic<bool> m_bWriting{false};
    std::atomic<int> m_nReadInterval{100};
    std::atomic<bool> m_bUseReadThread{true};
    std::atomic<bool> m_bUseOverlapped{true};
    std::atomic<bool> m_bWriteNullByte{true};
    std::atomic<int> m_nSleepAfterWriting{0};
    std::atomic<int> m_nConnectMode{CONNECT_MODE_PRINTER};
    std::atomic<int> m_nDeviceCount{1};

private:
    mutable std::mutex m_parserLock;  // the pointer only, never held while parsing
    std::shared_ptr<CZRKParser> m_pParser;
    std::mutex m_writeLock;  // one write at a time, held for the whole of it
    std::mutex m_countLock;
};
