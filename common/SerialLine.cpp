/*
 * Sets up a termios structure as a raw serial line with a given frame and flow control, and maps
 * bit rates to termios speed codes. MakeRawSerialLine leaves the speed alone; the caller sets the
 * code that StandardRateCode gives.
 */
#include "SerialLine.h"

namespace {

struct StandardRate {
    int rate;
    speed_t code;
};

// Searched linearly by StandardRateCode; a rate absent here, such as 14400, has no code and gives
// B0.
constexpr StandardRate kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

void MakeRawSerialLine(struct termios& tio, int dataBits, int parity, bool twoStopBits, int flowControl) {
    cfmakeraw(&tio);
    // CLOCAL makes the line ignore the modem control lines, and CREAD turns on the receiver.
    tio.c_cflag |= CLOCAL | CREAD;
    // Size, parity, stop and hardware-flow bits are cleared first, so settings from the
    // structure's previous use cannot combine with the new ones.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    // e.g. 7 data bits picks kSizes[2], which is CS7.
    tio.c_cflag |= dataBits >= 5 && dataBits <= 8 ? kSizes[dataBits - 5] : CS8;
    switch (parity) {
        case 1:
            tio.c_cflag |= PARENB | PARODD;
            break;
        case 2:
            tio.c_cflag |= PARENB;
            break;
        case 3:
            tio.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case 4:
            tio.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    tio.c_iflag &= ~static_cast<tcflag_t>(INPCK | IXON | IXOFF | IXANY);
    if (parity != 0) tio.c_iflag |= INPCK;
    if (twoStopBits) tio.c_cflag |= CSTOPB;
    // Any value other than 2 turns on RTS/CTS.
    if (flowControl != 2) tio.c_cflag |= CRTSCTS;
    if (flowControl == 1) tio.c_iflag |= IXON | IXOFF;
    // With VMIN and VTIME both 0, a read returns at once with whatever bytes are waiting, possibly
    // none.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
}

speed_t StandardRateCode(int rate) {
    for (const StandardRate& r : kRates)
        if (r.rate == rate) return r.code;
    return B0;
}
