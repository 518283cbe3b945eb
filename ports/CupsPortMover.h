#pragma once
// The print system's side of holding a serial or parallel port: while the port layer holds a
// COM or LPT port, every CUPS queue whose device URI names that port's device is paused, so
// cupsd does not print to the device under us; when the port is given up, the queues we
// paused (and only those) are resumed. A queue its user paused before stays as it is.
//
// Which queues are ours is kept in memory per port, and in the pause records on disk so a
// later process can resume what a process that ended without giving its ports up left paused.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CupsClient.h"
#include "CupsPauseRecords.h"
#include "DriverPortMover.h"

class CCupsPortMover final : public CDriverPortMover {
public:
    // recordPath: the pause-record file; empty takes the user's default.
    explicit CCupsPortMover(std::unique_ptr<CCupsClient> client,
                            const std::string& recordPath = std::string());

    bool MoveDriverPort(const XStringA& portName) override;
    bool RestoreDriverPort(const XStringA& portName) override;
    void RecoverAbandoned() override;

    // The local device a device URI names, options dropped ("serial:/dev/ttyS0?baud=9600" gives
    // "/dev/ttyS0"); empty for a URI that names none (a network or USB queue).
    static std::string DevicePathOfUri(const std::string& uri);
    // path after every symlink; path itself when it cannot be resolved (device unplugged).
    static std::string ResolveDevice(const std::string& path);
    // The names of the queues that print to device (already resolved).
    static std::vector<std::string> QueuesOnDevice(const std::vector<CupsQueue>& queues,
                                                   const std::string& resolvedDevice);

    // The queues we paused, each with the port names that hold it.
    std::map<std::string, std::set<std::string>> HeldQueues() const;
    const CCupsPauseRecords& Records() const { return m_records; }

private:
    void TraceUnreachable();
    void TraceRefused(const std::string& queue);

    mutable std::mutex m_lock;  // held for a whole move, give-back or recovery
    std::unique_ptr<CCupsClient> m_client;
    CCupsPauseRecords m_records;
    std::map<std::string, std::set<std::string>> m_held;
    // The server's absence and its refusals are traced once until the next success, so a
    // machine without CUPS or without the rights does not get a line at every port open.
    bool m_unreachableTraced = false;
    bool m_refusedTraced = false;
};
