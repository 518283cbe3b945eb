#include "DriverPortMover.h"

#include <mutex>

namespace {

// Where there is no print system to ask, nothing is ever moved.
class CNullDriverPortMover final : public CDriverPortMover {
public:
    bool MoveDriverPort(const XStringA&) override { return true; }
    bool RestoreDriverPort(const XStringA&) override { return true; }
    void RecoverAbandoned() override {}
};

std::mutex g_moverLock;
std::unique_ptr<CDriverPortMover> g_mover;

}  // namespace

CDriverPortMover& GetDriverPortMover() {
    std::lock_guard<std::mutex> lock(g_moverLock);
    if (!g_mover) g_mover = std::make_unique<CNullDriverPortMover>();
    return *g_mover;
}

void SetDriverPortMover(std::unique_ptr<CDriverPortMover> mover) {
    std::lock_guard<std::mutex> lock(g_moverLock);
    g_mover = std::move(mover);
}
