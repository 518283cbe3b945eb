#pragma once
// What the queue mover needs of a CUPS server: the local queues with their device URIs and
// states, and pausing and resuming one queue. CCupsIppClient speaks IPP through libcups;
// tests put a recording fake in its place.

#include <string>
#include <vector>

struct CupsQueue {
    std::string name;
    std::string deviceUri;  // as the server gives it, options included
    bool paused = false;    // the queue is stopped (Pause-Printer or cupsdisable)
};

enum class CupsResult {
    Ok,
    Unreachable,  // no server answered within the time-out
    Refused,      // the server answered but would not do it for this user
    NotFound,     // no such queue
    Failed,       // any other answer
};

class CCupsClient {
public:
    virtual ~CCupsClient() = default;
    // The server this client talks to, as the pause records name it.
    virtual std::string Server() const = 0;
    virtual CupsResult ListQueues(std::vector<CupsQueue>& queues) = 0;
    virtual CupsResult PauseQueue(const std::string& name) = 0;
    virtual CupsResult ResumeQueue(const std::string& name) = 0;
};
