/*
 * A threaded host of qn4port:
 *   qn4port_threads_host
 * It plays its own network printer on loopback (every connection gets a steady stream of
 * bytes and has what it sends read and dropped), then
 *   1. creates, opens, writes, closes and removes one shared port from several threads at
 *      once, and checks that nothing of it is left once every thread has removed it;
 *   2. reopens one port with and without its read thread, and each open must read;
 *   3. leaves a port open whose receiver keeps calling exports, and calls exit() meanwhile.
 * Exit status 0 when it got as far as exit(); another value names the step that failed.
 * Loopback only: run it inside a network namespace of its own, as the suite does.
 */
#include <qn4port.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host_clock.h"

enum { kThreads = 4, kRounds = 6 };

static int g_listener = -1;
static char g_name[64];
static atomic_int g_liveConnections;
static atomic_int g_received;
static atomic_int g_exportCalls;

/* One printer connection: a status byte every 2 ms, until the port closes it. */
static void* Connection(void* arg) {
    const int fd = (int)(long)arg;
    const unsigned char status = 0x12;
    unsigned char sink[512];
    for (;;) {
        if (send(fd, &status, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
        struct pollfd one = {fd, POLLIN, 0};
        if (poll(&one, 1, 2) > 0) {
            const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) break;
        }
    }
    close(fd);
    atomic_fetch_sub(&g_liveConnections, 1);
    return NULL;
}

static void* Printer(void* arg) {
    (void)arg;
    for (;;) {
        const int fd = accept(g_listener, NULL, NULL);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return NULL;
        }
        atomic_fetch_add(&g_liveConnections, 1);
        pthread_t thread;
        if (pthread_create(&thread, NULL, Connection, (void*)(long)fd) != 0) {
            close(fd);
            atomic_fetch_sub(&g_liveConnections, 1);
            continue;
        }
        pthread_detach(thread);
    }
}

static int StartPrinter(void) {
    g_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (g_listener < 0 || bind(g_listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(g_listener, 64) != 0 || getsockname(g_listener, (struct sockaddr*)&address, &size) != 0)
        return 0;
    snprintf(g_name, sizeof g_name, "127.0.0.1:%d", ntohs(address.sin_port));
    pthread_t thread;
    if (pthread_create(&thread, NULL, Printer, NULL) != 0) return 0;
    pthread_detach(thread);
    return 1;
}

/* --- 1. one shared port from several threads --- */

static atomic_int g_highestId;

static void* UseSharedPort(void* arg) {
    (void)arg;
    for (int i = 0; i < kRounds; ++i) {
        const int id = CreatePortA(QN4PORT_TYPE_ETHERNET, g_name, 0);
        if (id == 0) continue;
        int highest = atomic_load(&g_highestId);
        while (id > highest && !atomic_compare_exchange_weak(&g_highestId, &highest, id)) {
        }
        SetReadThreadInterval(id, 5);
        if (OpenPort(id, 0) > 0) {
            const unsigned char job[] = "threaded\r\n";
            Write(job, (int)sizeof job - 1, id);
            ClosePort(id, 0);
        }
        RemovePort(id, 0);
    }
    return NULL;
}

static int SharedPortFromThreads(void) {
    pthread_t threads[kThreads];
    for (int t = 0; t < kThreads; ++t)
        if (pthread_create(&threads[t], NULL, UseSharedPort, NULL) != 0) return 0;
    for (int t = 0; t < kThreads; ++t) pthread_join(threads[t], NULL);
    /* Nothing listed: the same name makes a new port. */
    const int again = CreatePortA(QN4PORT_TYPE_ETHERNET, g_name, 0);
    if (again <= atomic_load(&g_highestId)) {
        fprintf(stderr, "the port is still listed after every user removed it\n");
        return 0;
    }
    if (RemovePort(again, 0) != 0) return 0;
    /* Nothing open: the printer sees every connection end. */
    const long end = NowMs() + 5000;
    while (atomic_load(&g_liveConnections) > 0 && NowMs() < end) SleepMs(10);
    if (atomic_load(&g_liveConnections) != 0) {
        fprintf(stderr, "%d connections left open\n", atomic_load(&g_liveConnections));
        return 0;
    }
    return 1;
}

/* --- 2. reopened with and without read thread --- */

static void QN4PORT_CALL CountData(const unsigned char* data, int length) {
    (void)data;
    atomic_fetch_add(&g_received, length);
}

static int ReopenWithAndWithoutThread(void) {
    const int id = CreatePortA(QN4PORT_TYPE_ETHERNET, g_name, 0);
    if (id == 0) return 0;
    SetReadThreadInterval(id, 5);
    const bool threads[] = {true, false, true, false, false};
    for (size_t k = 0; k < sizeof threads / sizeof threads[0]; ++k) {
        SetUseReadThread(id, threads[k]);
        if (OpenPort(id, 0) != 1) {
            fprintf(stderr, "open %zu (read thread %d) failed\n", k, threads[k]);
            return 0;
        }
        int heard = 0;
        if (threads[k]) {
            atomic_store(&g_received, 0);
            if (!SetDataReceiver(id, 0, CountData)) return 0;
            const long end = NowMs() + 5000;
            while (atomic_load(&g_received) == 0 && NowMs() < end) SleepMs(5);
            heard = atomic_load(&g_received);
        } else {
            unsigned char buffer[4];
            heard = Read(buffer, 4, 3000, id, 0);
        }
        if (heard <= 0 || !IsPowerState(id)) {
            fprintf(stderr, "open %zu (read thread %d) read %d bytes, on-line %d\n", k, threads[k], heard,
                    IsPowerState(id));
            return 0;
        }
        if (ClosePort(id, 0) != 0) return 0;
    }
    return RemovePort(id, 0) == 0;
}

/* --- 3. exit while a receiver calls exports --- */

static void QN4PORT_CALL CallExports(const unsigned char* data, int length) {
    (void)data;
    (void)length;
    static char list[QN4PORT_LIST_MAX];
    static char name[QN4PORT_TEXT_MAX];
    for (int i = 0; i < 20; ++i) {
        GetPortListA(QN4PORT_TYPE_USB | QN4PORT_TYPE_COM | QN4PORT_TYPE_LPT, list, 0);
        GetDeviceNameA("0a02", name);
        GetDevicePidA("QR-410", name);
        atomic_fetch_add(&g_exportCalls, 1);
    }
}

static int OpenWithBusyReceiver(void) {
    const int id = CreatePortA(QN4PORT_TYPE_ETHERNET, g_name, 0);
    if (id == 0) return 0;
    SetReadThreadInterval(id, 1);
    if (OpenPort(id, 0) != 1 || !SetDataReceiver(id, 0, CallExports)) return 0;
    const long end = NowMs() + 5000;
    while (atomic_load(&g_exportCalls) < 40 && NowMs() < end) SleepMs(5);
    return atomic_load(&g_exportCalls) >= 40;
}

int main(void) {
    if (!StartPrinter()) return 2;
    if (!SharedPortFromThreads()) return 3;
    if (!ReopenWithAndWithoutThread()) return 4;
    if (!OpenWithBusyReceiver()) return 5;
    printf("exiting with a receiver calling exports\n");
    fflush(stdout);
    exit(0);
}
