#pragma once
// The serial port's Linux calls: a tty opened raw and exclusive with the port's line settings,
// its modem lines, its input queue and the purges. CPortCom holds the logic; tests replace
// this piece where a pseudo-terminal cannot do what a UART does (modem lines).

#include <termios.h>

#include <string>

// The line settings of a COM port name, in the values the port names use.
struct ComLineSettings {
    int baudRate = 115200;
    int dataBits = 8;
    int parity = 0;       // 0 none, 1 odd, 2 even, 3 mark, 4 space
    int stopBits = 0;     // 0 one, 1 one and a half, 2 two
    int flowControl = 0;  // 0 DTR/DSR (hardware), 1 hardware and Xon/Xoff, 2 none
};

// Where an open failed, for the port's trace: the device would not open, its settings could
// not be read, or they could not be set as asked.
struct ComOpenError {
    enum Step { kOpen, kGetState, kSetState };
    Step step = kOpen;
    int code = 0;      // errno of the call that failed
    std::string text;  // the reason in words
};

class CPortComDevice {
public:
    // Modem-line bits of ModemLines.
    static constexpr int kLineCts = 0x10;
    static constexpr int kLineDsr = 0x20;

    virtual ~CPortComDevice() = default;

    // Opens path non-blocking, without becoming its controlling terminal, exclusive, raw, with
    // settings, and reads them back. The descriptor, or -1 with the step and reason in error.
    virtual int Open(const std::string& path, const ComLineSettings& settings, ComOpenError& error);
    virtual void Close(int fd);
    // The lines the printer drives (kLineCts, kLineDsr). False when they cannot be read. A
    // tty without modem lines (a pseudo-terminal, an rfcomm link) counts as both lines up.
    virtual bool ModemLines(int fd, int& lines);
    // Bytes waiting in the input queue; 0 when none or unknown.
    virtual int InputWaiting(int fd);
    virtual void Purge(int fd, bool input, bool output);

    // False (and why) for what termios cannot express: 1.5 stop bits, data bits outside 5 to 8,
    // an unknown parity, a rate of 0 or less.
    static bool CheckSettings(const ComLineSettings& settings, std::string& error);
    // Makes tio raw with settings (checked ones); the rate is left to the caller.
    static void ApplySettings(const ComLineSettings& settings, struct termios& tio);
    // Whether the terminal kept what was set: a driver that cannot do a setting changes it
    // rather than refuse it, and tcsetattr succeeds when any one change took. Compares the
    // rate code, the line settings and raw mode; framing false leaves out the character size
    // and parity enable, which a pseudo-terminal (it has no line) always reports as 8 bits
    // without parity.
    static bool SettingsKept(const struct termios& wanted, const struct termios& got, bool framing);
    // A rate set as a number: the driver reports the rate it can make, kept when within 2% of
    // the one asked, the closeness at which the kernel itself reports a fixed rate as kept.
    static bool RateKept(int wanted, int got);
};
