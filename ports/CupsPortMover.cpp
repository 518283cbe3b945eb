/*
 * Pauses the CUPS queues whose device URI resolves to the same device as a held COM or LPT port,
 * and resumes them when the last port holding them is released. m_held maps each queue this object
 * paused to the set of port names holding it. The pause records on disk repeat each pause under
 * this process's id and start time, so RecoverAbandoned in a later process can resume queues left
 * paused by one that ended. The three public operations each run under m_lock, so their CUPS calls
 * never interleave.
 */
#include "CupsPortMover.h"

#include <limits.h>
#include <stdlib.h>

#include <cctype>
#include <cstring>

#include "PortListing.h"
#include "TraceManager.h"

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes "%" plus two hex digits, so "/dev/my%20port" gives "/dev/my port". An incomplete escape
// is kept as it is.
std::string PercentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

CCupsPortMover::CCupsPortMover(std::unique_ptr<CCupsClient> client, const std::string& recordPath)
    : m_client(std::move(client)), m_records(recordPath) {}

std::string CCupsPortMover::DevicePathOfUri(const std::string& uri) {
    size_t colon = uri.find(':');
    // The scheme must be non-empty and made only of letters, digits, "+", "-" and "."; anything
    // else means no device.
    if (colon == std::string::npos || colon == 0) return std::string();
    for (size_t i = 0; i < colon; ++i) {
        char c = uri[i];
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::string();
    }
    std::string rest = uri.substr(colon + 1);
    // The query and fragment are cut off first, so "serial:/dev/ttyS0?baud=9600" leaves
    // "/dev/ttyS0".
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.compare(0, 2, "//") == 0) {
        // Only an empty authority ("file:///dev/lp0") names this machine's file system.
        size_t pathStart = rest.find('/', 2);
        if (pathStart != 2) return std::string();
        rest = rest.substr(2);
    }
    if (rest.empty() || rest[0] != '/') return std::string();
    return PercentDecoded(rest);
}

std::string CCupsPortMover::ResolveDevice(const std::string& path) {
    char buffer[PATH_MAX];
    // When realpath fails, such as for an unplugged device, the path's own text is compared
    // instead.
    if (::realpath(path.c_str(), buffer) == nullptr) return path;
    return buffer;
}

std::vector<std::string> CCupsPortMover::QueuesOnDevice(const std::vector<CupsQueue>& queues,
                                                        const std::string& resolvedDevice) {
    std::vector<std::string> names;
    // An empty device matches no queue, even one whose URI also yields nothing.
    if (resolvedDevice.empty()) return names;
    for (const CupsQueue& queue : queues) {
        std::string device = DevicePathOfUri(queue.deviceUri);
        // Each queue's device is resolved at call time, so a by-id symlink that points at the
        // port's resolved device matches it.
        if (!device.empty() && ResolveDevice(device) == resolvedDevice) names.push_back(queue.name);
    }
    return names;
}

std::map<std::string, std::set<std::string>> CCupsPortMover::HeldQueues() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_held;
}

void CCupsPortMover::TraceUnreachable() {
    if (m_unreachableTraced) return;
    m_unreachableTraced = true;
    TRACE_APP(TRACE_LEVEL_NORMAL, "no CUPS server answers at <%s>: no print queue is paused",
              m_client->Server().c_str());
}

void CCupsPortMover::TraceRefused(const std::string& queue) {
    if (m_refusedTraced) return;
    m_refusedTraced = true;
    TRACE_ERR("CUPS refused to pause or resume <%s>: pausing print queues needs the lpadmin group",
              queue.c_str());
}

bool CCupsPortMover::MoveDriverPort(const XStringA& portName) {
    std::string port = portName.GetString();
    XStringA device = PortNameToDevicePath(portName);
    // A port name that maps to no device has nothing to pause and counts as success.
    if (device.IsEmpty()) return true;
    std::string resolved = ResolveDevice(device.GetString());

    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<CupsQueue> queues;
    CupsResult listed = m_client->ListQueues(queues);
    // An unreachable server counts as success and is traced only once. m_unreachableTraced is
    // cleared below after a listing succeeds, so the next outage is traced again.
    if (listed == CupsResult::Unreachable) {
        TraceUnreachable();
        return true;
    }
    if (listed != CupsResult::Ok) {
        TRACE_ERR("cannot list the CUPS queues (%d)", static_cast<int>(listed));
        return false;
    }
    m_unreachableTraced = false;

    bool result = true;
    for (const std::string& name : QueuesOnDevice(queues, resolved)) {
        auto held = m_held.find(name);
        if (held != m_held.end()) {
            // Another of our ports names the same device and paused it already.
            held->second.insert(port);
            continue;
        }
        bool pausedBefore = false;
        // A queue already paused is neither paused nor recorded, so RestoreDriverPort never
        // resumes a pause made by its user.
        for (const CupsQueue& queue : queues)
            if (queue.name == name) pausedBefore = queue.paused;
        if (pausedBefore) {
            TRACE_APP(TRACE_LEVEL_NORMAL, "queue <%s> on %s was paused already; left as it is", name.c_str(),
                      port.c_str());
            continue;
        }
        CupsPauseRecord record = CCupsPauseRecords::ForThisProcess(m_client->Server(), name);
        // Written before the pause: a crash between the two leaves a record of a queue that is
        // not paused, which recovery drops; the other way round would leave a queue paused.
        bool recorded = m_records.Add(record);
        CupsResult paused = m_client->PauseQueue(name);
        if (paused == CupsResult::Ok) {
            m_held[name].insert(port);
            m_refusedTraced = false;
            TRACE_APP(TRACE_LEVEL_NORMAL, "queue <%s> paused while %s is held", name.c_str(), port.c_str());
            continue;
        }
        // The pause failed, so its record is dropped and recovery will not later resume a queue
        // this process never paused.
        if (recorded) m_records.Remove(record);
        // One queue that will not pause does not stop the pausing of the others: every queue
        // left printing to a device this program holds fails its jobs, so each one paused
        // still spares its jobs.
        result = false;
        if (paused == CupsResult::Refused) {
            TraceRefused(name);
        } else if (paused == CupsResult::Unreachable) {
            TraceUnreachable();
            // Once the server is gone, the remaining queues would fail the same way, so the loop
            // stops.
            break;
        } else {
            TRACE_ERR("cannot pause queue <%s> (%d)", name.c_str(), static_cast<int>(paused));
        }
    }
    return result;
}

bool CCupsPortMover::RestoreDriverPort(const XStringA& portName) {
    std::string port = portName.GetString();
    std::lock_guard<std::mutex> guard(m_lock);
    bool result = true;
    for (auto it = m_held.begin(); it != m_held.end();) {
        // The port is removed from each queue's set, and a queue is resumed only when its set
        // becomes empty. If COM1 and LPT1 both hold queue q, releasing COM1 leaves {LPT1}, and
        // releasing LPT1 resumes q.
        if (it->second.erase(port) == 0 || !it->second.empty()) {
            ++it;
            continue;
        }
        CupsResult resumed = m_client->ResumeQueue(it->first);
        // NotFound counts as done: a queue that was deleted has nothing left to resume.
        if (resumed == CupsResult::Ok || resumed == CupsResult::NotFound) {
            // ForThisProcess rebuilds the same pid, start time, server and queue used by the Add
            // in MoveDriverPort, so SameKey finds that record.
            m_records.Remove(CCupsPauseRecords::ForThisProcess(m_client->Server(), it->first));
            TRACE_APP(TRACE_LEVEL_NORMAL, "queue <%s> resumed after %s", it->first.c_str(), port.c_str());
        } else {
            // The record stays: once this process has ended, the next one resumes the queue.
            result = false;
            if (resumed == CupsResult::Refused)
                TraceRefused(it->first);
            else if (resumed == CupsResult::Unreachable)
                TraceUnreachable();
            else
                TRACE_ERR("cannot resume queue <%s> (%d)", it->first.c_str(), static_cast<int>(resumed));
        }
        // The entry leaves m_held even when the resume failed; the record on disk is what lets a
        // later process retry it.
        it = m_held.erase(it);
    }
    return result;
}

void CCupsPortMover::RecoverAbandoned() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::string server = m_client->Server();
    std::vector<CupsPauseRecord> abandoned;
    std::set<std::string> heldByLive;
    for (const CupsPauseRecord& record : m_records.Load()) {
        // Only records for this client's server are considered, so records made against another
        // server are left alone.
        if (record.server != server) continue;
        if (CCupsPauseRecords::IsAlive(record))
            heldByLive.insert(record.queue);
        else
            abandoned.push_back(record);
    }
    // With nothing abandoned, CUPS is not contacted at all.
    if (abandoned.empty()) return;

    std::vector<CupsQueue> queues;
    CupsResult listed = m_client->ListQueues(queues);
    if (listed != CupsResult::Ok) {
        // The records stay for a later try.
        if (listed == CupsResult::Unreachable) TraceUnreachable();
        return;
    }
    std::set<std::string> resumed;
    for (const CupsPauseRecord& record : abandoned) {
        const CupsQueue* queue = nullptr;
        for (const CupsQueue& q : queues)
            if (q.name == record.queue) queue = &q;
        // A queue is resumed only when it exists and is paused, and no live process, this object
        // or an earlier record in this pass holds it. If two ended processes both recorded q, the
        // first resumes q; the second finds q in resumed and only its record is removed.
        bool stillOurs = queue != nullptr && queue->paused && heldByLive.count(record.queue) == 0 &&
                         m_held.count(record.queue) == 0 && resumed.count(record.queue) == 0;
        if (stillOurs) {
            CupsResult result = m_client->ResumeQueue(record.queue);
            if (result == CupsResult::Refused) {
                TraceRefused(record.queue);
                // A refused or failed resume keeps the record for a later recovery.
                continue;
            }
            if (result != CupsResult::Ok && result != CupsResult::NotFound) {
                TRACE_ERR("cannot resume queue <%s> (%d)", record.queue.c_str(), static_cast<int>(result));
                continue;
            }
            resumed.insert(record.queue);
            TRACE_APP(TRACE_LEVEL_NORMAL, "queue <%s> resumed: process %ld paused it and ended",
                      record.queue.c_str(), record.pid);
        }
        // Reached after a resume, or when the queue is no longer ours to resume (gone, not paused
        // or held elsewhere); either way, the record is finished.
        m_records.Remove(record);
    }
}
