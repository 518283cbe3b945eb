#pragma once
// A gate that holds a fake printer controller inside an operation until the test opens it.
// Every wait is bounded, so a test that forgets to open the gate never hangs the run; the
// bound is far beyond what any test needs to do while the gate is closed, on a busy machine
// too, since a gate that opens by itself ends the request under the test's feet.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace servicetest {

class Gate {
public:
    void Close() {
        std::lock_guard<std::mutex> lk(m_lock);
        m_open = false;
    }
    void Open() {
        std::lock_guard<std::mutex> lk(m_lock);
        m_open = true;
        m_cv.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> lk(m_lock);
        ++m_waiting;
        m_cv.notify_all();
        m_cv.wait_for(lk, std::chrono::seconds(100), [&] { return m_open; });
        --m_waiting;
    }
    // True once some operation waits at the closed gate.
    bool WaitUntilHeld(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        std::unique_lock<std::mutex> lk(m_lock);
        return m_cv.wait_for(lk, limit, [&] { return m_waiting > 0; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_open = true;
    int m_waiting = 0;
};

}  // namespace servicetest
