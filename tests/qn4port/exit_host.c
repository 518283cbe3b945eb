/*
 * A host that ends with ports still created and open, each read thread inside a busy receiver:
 *   qn4port_exit_host <printer address:port> [<second printer address:port>]
 * Each port's first receiver call stays busy until the library's exit is next and a while
 * beyond it, so the exit finds every read thread inside its receiver, with another answer
 * waiting behind it. The library's exit must wait for each of those calls, so "busy receiver
 * N returned" is written before the process ends; a receiver call that begins after main has
 * returned writes "receiver N called after the exit began".
 * Exit status 0 when it got as far as returning from main; a crash at exit shows as a signal.
 */
#include <qn4port.h>

#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "host_clock.h"

enum { kMaxPorts = 2 };

static atomic_int g_calls[kMaxPorts];
static atomic_int g_exitBegun;
static atomic_int g_libraryExitNext;

/* One write a line, no stdio: receivers may still run while the process takes itself apart. */
static void Say(const char* format, int n) {
    char line[128];
    const int length = snprintf(line, sizeof line, format, n);
    if (length > 0) (void)!write(1, line, (size_t)length);
}

/* The host is finalised before the library it depends on: the library's exit comes next. */
__attribute__((destructor)) static void LibraryExitComesNext(void) { atomic_store(&g_libraryExitNext, 1); }

static void Busy(int k) {
    if (atomic_load(&g_exitBegun)) Say("receiver %d called after the exit began\n", k);
    if (atomic_fetch_add(&g_calls[k], 1) != 0) return;
    /* At most 10 s for the exit to reach the library, then long enough past it that the
       library's stop request comes while this call is still under way. */
    for (int i = 0; i < 1000 && !atomic_load(&g_libraryExitNext); ++i) SleepMs(10);
    SleepMs(300);
    Say("busy receiver %d returned\n", k);
}

static void QN4PORT_CALL BusyReceiver0(const unsigned char* data, int length) {
    (void)data;
    (void)length;
    Busy(0);
}

static void QN4PORT_CALL BusyReceiver1(const unsigned char* data, int length) {
    (void)data;
    (void)length;
    Busy(1);
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int count = argc - 1 < kMaxPorts ? argc - 1 : kMaxPorts;
    const PortDataReceiver receivers[kMaxPorts] = {BusyReceiver0, BusyReceiver1};
    const unsigned char query[] = {0x10, 0x04, 0x01};
    int ports[kMaxPorts];
    for (int k = 0; k < count; ++k) {
        ports[k] = CreatePortA(QN4PORT_TYPE_ETHERNET, argv[k + 1], 0);
        if (ports[k] == 0) return 3;
        if (OpenPort(ports[k], 0) <= 0) return 4;
        if (!SetDataReceiver(ports[k], 0, receivers[k])) return 5;
        const char line[] = "left open\r\n";
        Write((const unsigned char*)line, (int)strlen(line), ports[k]);
        Write(query, (int)sizeof query, ports[k]);
    }
    /* Every receiver busy, then one more answer each that waits behind it. */
    const long end = NowMs() + 5000;
    for (int k = 0; k < count; ++k)
        while (atomic_load(&g_calls[k]) == 0 && NowMs() < end) SleepMs(5);
    for (int k = 0; k < count; ++k) {
        if (atomic_load(&g_calls[k]) == 0) return 6;
        Write(query, (int)sizeof query, ports[k]);
    }
    for (int k = 0; k < count; ++k) Say("leaving with port %d open, its receiver busy\n", ports[k]);
    atomic_store(&g_exitBegun, 1);
    return 0;
}
