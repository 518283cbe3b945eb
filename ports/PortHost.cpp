/*
 * Keeps the host kind in an atomic, so any thread may read it.
 */
#include "PortHost.h"

#include <atomic>

namespace {
std::atomic<EPortHost> g_host{EPortHost::Quillet};
}

void SetPortHost(EPortHost host) { g_host.store(host); }

EPortHost GetPortHost() { return g_host.load(); }
