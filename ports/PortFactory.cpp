/*
 * Maps single port type flags to creator functions under one mutex: registration splits a mask
 * into its flags, and creation copies the creator out under the lock and calls it after releasing
 * it.
 */
#include "PortFactory.h"

#include <map>
#include <mutex>

#include "PortInterface.h"

namespace {

// Never destroyed: a port made while the process ends still finds its class.
std::mutex g_factoryLock;

std::map<int, PortCreator>& Creators() {
    static auto* creators = new std::map<int, PortCreator>();
    return *creators;
}

}  // namespace

void RegisterPortClass(int portTypeMask, PortCreator creator) {
    std::lock_guard<std::mutex> lock(g_factoryLock);
    // Only bits 0 to 30 are used, since 1 << 31 overflows int; a mask of 0x5 stores the creator
    // under 1 and under 4.
    for (int bit = 0; bit < 31; ++bit) {
        const int flag = 1 << bit;
        if (!(portTypeMask & flag)) continue;
        if (creator)
            Creators()[flag] = creator;
        else
            Creators().erase(flag);
    }
}

std::shared_ptr<CPortInterface> CreatePortObject(int portType, const XStringW& portName) {
    PortCreator creator;
    {
        std::lock_guard<std::mutex> lock(g_factoryLock);
        auto it = Creators().find(portType);
        if (it == Creators().end()) return nullptr;
        creator = it->second;
    }
    return creator(portType, portName);
}

void ClearPortClasses() {
    std::lock_guard<std::mutex> lock(g_factoryLock);
    Creators().clear();
}
