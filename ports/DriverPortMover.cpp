/*
 * Keeps the process-wide mover in a heap slot guarded by g_moverLock. GetDriverPortMover makes the
 * CUPS mover on first use, or after SetDriverPortMover(nullptr). The null mover answers every call
 * with success and does nothing.
 */
#include "DriverPortMover.h"

#include <mutex>

#include "CupsIppClient.h"
#include "CupsPortMover.h"

namespace {

class CNullDriverPortMover final : public CDriverPortMover {
public:
    bool MoveDriverPort(const XStringA&) override { return true; }
    bool RestoreDriverPort(const XStringA&) override { return true; }
    void RecoverAbandoned() override {}
};

std::mutex g_moverLock;

// Never destroyed: a port manager torn down at exit still gives its ports back through it.
std::unique_ptr<CDriverPortMover>& MoverSlot() {
    static auto* slot = new std::unique_ptr<CDriverPortMover>();
    return *slot;
}

}  // namespace

std::unique_ptr<CDriverPortMover> MakeDefaultDriverPortMover() {
    // The IPP client gets an empty server and the mover an empty record path, so the user's CUPS
    // server and default pause-record file are used.
    return std::make_unique<CCupsPortMover>(std::make_unique<CCupsIppClient>());
}

std::unique_ptr<CDriverPortMover> MakeNullDriverPortMover() {
    return std::make_unique<CNullDriverPortMover>();
}

CDriverPortMover& GetDriverPortMover() {
    std::lock_guard<std::mutex> lock(g_moverLock);
    std::unique_ptr<CDriverPortMover>& slot = MoverSlot();
    if (!slot) slot = MakeDefaultDriverPortMover();
    // The returned reference outlives the lock. A later SetDriverPortMover destroys the object it
    // refers to, so callers must not keep it across one.
    return *slot;
}

void SetDriverPortMover(std::unique_ptr<CDriverPortMover> mover) {
    std::lock_guard<std::mutex> lock(g_moverLock);
    MoverSlot() = std::move(mover);
}
