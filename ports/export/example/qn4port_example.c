/*
 * qn4port example: lists the ports of a type mask, then prints one line on a network
 * printer and shows its answer.
 *
 *   qn4port_example <type mask> <printer address[:TCP port]> [line]
 *
 * Exit status 0 when the line was written whole.
 */
#include <qn4port.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <type mask> <printer address[:port]> [line]\n", argv[0]);
        return 2;
    }
    const int mask = (int)strtol(argv[1], NULL, 0);
    const char* address = argv[2];
    const char* text = argc > 3 ? argv[3] : "hello from qn4port";

    static char list[QN4PORT_LIST_MAX];
    const int count = GetPortListA(mask, list, 0);
    printf("ports (%d): %s\n", count, list);

    const int port = CreatePortA(QN4PORT_TYPE_ETHERNET, address, 0);
    if (port == 0) {
        fprintf(stderr, "cannot create a port for %s\n", address);
        return 1;
    }
    int status = 1;
    if (OpenPort(port, 0) > 0) {
        char line[512];
        snprintf(line, sizeof line, "%s\r\n", text);
        const int length = (int)strlen(line);
        const int written = Write((const unsigned char*)line, length, port);
        printf("written %d of %d bytes\n", written, length);

        unsigned char answer[256];
        const int got = Read(answer, (int)sizeof answer - 1, 1000, port, 0);
        answer[got > 0 ? got : 0] = 0;
        printf("answer (%d bytes): %s\n", got, (const char*)answer);
        status = written == length ? 0 : 1;
        ClosePort(port, 0);
    } else {
        fprintf(stderr, "cannot open %s\n", address);
    }
    RemovePort(port, 0);
    return status;
}
