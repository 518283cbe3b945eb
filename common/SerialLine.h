#pragma once
// The raw serial line as termios expresses it, set up the same way by the port layer's serial
// port and by the Kassix stand-in.

#include <termios.h>

// Makes tio raw (no echo, no line editing, no output processing, reads that never wait) with
// the character size (5 to 8; anything else is 8), parity (0 none, 1 odd, 2 even, 3 mark,
// 4 space), stop bits and flow control (0 hardware, 1 hardware and Xon/Xoff, 2 none). Input
// checks and software flow left on by the line's last user are cleared; the rate is the
// caller's.
void MakeRawSerialLine(struct termios& tio, int dataBits, int parity, bool twoStopBits, int flowControl);

// The termios code of a standard rate (50 to 4000000 bits a second), or B0 when the rate has
// none.
speed_t StandardRateCode(int rate);
