/*
 * A host that ends with a port still created and open, its read thread running:
 *   qn4port_exit_host <printer address:port>
 * Exit status 0 when it got as far as returning from main; a crash at exit shows as a signal.
 */
#include <qn4port.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

static void QN4PORT_CALL OnData(const unsigned char* data, int length) {
    (void)data;
    (void)length;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int port = CreatePortA(QN4PORT_TYPE_ETHERNET, argv[1], 0);
    if (port == 0) return 3;
    if (OpenPort(port, 0) <= 0) return 4;
    SetDataReceiver(port, 0, OnData);
    const char line[] = "left open\r\n";
    Write((const unsigned char*)line, (int)strlen(line), port);
    struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, NULL);
    printf("leaving with port %d open\n", port);
    return 0;
}
