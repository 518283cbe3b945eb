#include "PortComDevice.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "SerialLine.h"

// termios2 carries any rate as a number; glibc 2.36 knows only the fixed rates, and the kernel
// header that has it clashes with <termios.h>, so its few names are given here.
#include <asm/ioctls.h>

namespace {

#ifndef BOTHER
constexpr tcflag_t BOTHER = 0010000;
#endif

struct termios2 {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed;
    speed_t c_ospeed;
};

bool SetOtherRate(int fd, int rate) {
    struct termios2 settings {};
    if (ioctl(fd, TCGETS2, &settings) != 0) return false;
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    settings.c_cflag |= BOTHER;
    settings.c_ispeed = static_cast<speed_t>(rate);
    settings.c_ospeed = static_cast<speed_t>(rate);
    return ioctl(fd, TCSETS2, &settings) == 0;
}

bool GetOtherRate(int fd, int& rate) {
    struct termios2 settings {};
    if (ioctl(fd, TCGETS2, &settings) != 0) return false;
    rate = static_cast<int>(settings.c_ospeed);
    return true;
}

// The kernel's pseudo-terminal slaves (majors 136 to 143).
bool IsPseudoTerminal(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) return false;
    const unsigned int kind = major(info.st_rdev);
    return kind >= 136 && kind <= 143;
}

std::string Reason(const char* what, int code) { return std::string(what) + ": " + strerror(code); }

}  // namespace

bool CPortComDevice::CheckSettings(const ComLineSettings& settings, std::string& error) {
    if (settings.baudRate <= 0) {
        error = "baud rate " + std::to_string(settings.baudRate);
        return false;
    }
    if (settings.dataBits < 5 || settings.dataBits > 8) {
        error = "data bits " + std::to_string(settings.dataBits);
        return false;
    }
    if (settings.parity < 0 || settings.parity > 4) {
        error = "parity " + std::to_string(settings.parity);
        return false;
    }
    if (settings.stopBits != 0 && settings.stopBits != 2) {
        error = settings.stopBits == 1 ? "1.5 stop bits" : "stop bits " + std::to_string(settings.stopBits);
        return false;
    }
    return true;
}

void CPortComDevice::ApplySettings(const ComLineSettings& settings, struct termios& tio) {
    MakeRawSerialLine(tio, settings.dataBits, settings.parity, settings.stopBits == 2, settings.flowControl);
}

bool CPortComDevice::SettingsKept(const struct termios& wanted, const struct termios& got, bool framing) {
    tcflag_t cflags = CBAUD | PARODD | CMSPAR | CSTOPB | CRTSCTS;
    if (framing) cflags |= CSIZE | PARENB;
    const tcflag_t iflags = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | INPCK | IXON | IXOFF | IXANY;
    const tcflag_t lflags = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
    return (wanted.c_cflag & cflags) == (got.c_cflag & cflags) && (wanted.c_iflag & iflags) == (got.c_iflag & iflags) &&
           (wanted.c_oflag & OPOST) == (got.c_oflag & OPOST) && (wanted.c_lflag & lflags) == (got.c_lflag & lflags) &&
           wanted.c_cc[VMIN] == got.c_cc[VMIN] && wanted.c_cc[VTIME] == got.c_cc[VTIME];
}

bool CPortComDevice::RateKept(int wanted, int got) {
    if (wanted <= 0 || got <= 0) return false;
    const int64_t difference = static_cast<int64_t>(wanted) - got;
    return (difference < 0 ? -difference : difference) <= wanted / 50;
}

int CPortComDevice::Open(const std::string& path, const ComLineSettings& settings, ComOpenError& error) {
    error = ComOpenError{};
    if (!CheckSettings(settings, error.text)) {
        error.code = EINVAL;
        return -1;
    }
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error.code = errno;
        error.text = Reason("open", error.code);
        return -1;
    }
    auto fail = [&](ComOpenError::Step step, const char* what, int code) {
        error.step = step;
        error.code = code;
        error.text = code != 0 ? Reason(what, code) : std::string(what);
        ::close(fd);
        return -1;
    };
    // A device that is no terminal has no settings to read: that, not the exclusive use,
    // is what tells the caller it named the wrong thing.
    struct termios tio {};
    if (tcgetattr(fd, &tio) != 0) return fail(ComOpenError::kGetState, "tcgetattr", errno);
    if (ioctl(fd, TIOCEXCL) != 0) return fail(ComOpenError::kOpen, "TIOCEXCL", errno);
    ApplySettings(settings, tio);

    const speed_t code = StandardRateCode(settings.baudRate);
    const bool standard = code != B0;
    if (standard) cfsetspeed(&tio, code);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return fail(ComOpenError::kSetState, "tcsetattr", errno);
    if (!standard && !SetOtherRate(fd, settings.baudRate))
        return fail(ComOpenError::kSetState, "baud rate", errno);

    struct termios kept {};
    if (tcgetattr(fd, &kept) != 0) return fail(ComOpenError::kGetState, "tcgetattr", errno);
    if (!standard) {
        tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CBAUD)) | BOTHER;
        int rate = 0;
        if (!GetOtherRate(fd, rate)) return fail(ComOpenError::kGetState, "baud rate", errno);
        if (!RateKept(settings.baudRate, rate))
            return fail(ComOpenError::kSetState, "baud rate not kept", EINVAL);
    }
    if (!SettingsKept(tio, kept, !IsPseudoTerminal(fd)))
        return fail(ComOpenError::kSetState, "line settings not kept", EINVAL);

    // DTR and RTS up for the flow-controlled modes, down without flow control. A tty without
    // modem lines refuses this, which changes nothing for it.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, settings.flowControl == 2 ? TIOCMBIC : TIOCMBIS, &lines);
    tcflush(fd, TCIOFLUSH);
    return fd;
}

void CPortComDevice::Close(int fd) {
    if (fd < 0) return;
    // Exclusive mode belongs to the tty, not to the descriptor: a terminal that outlives this
    // close (a pseudo-terminal, a virtual port made by socat or a Bluetooth bridge) would
    // answer EBUSY to every later open, ours included, by anyone without CAP_SYS_ADMIN.
    ioctl(fd, TIOCNXCL);
    ::close(fd);
}

bool CPortComDevice::ModemLines(int fd, int& lines) {
    int bits = 0;
    if (ioctl(fd, TIOCMGET, &bits) != 0) {
        if (errno == ENOTTY || errno == EINVAL) {
            lines = kLineCts | kLineDsr;
            return true;
        }
        return false;
    }
    lines = ((bits & TIOCM_CTS) ? kLineCts : 0) | ((bits & TIOCM_DSR) ? kLineDsr : 0);
    return true;
}

int CPortComDevice::InputWaiting(int fd) {
    int count = 0;
    if (ioctl(fd, FIONREAD, &count) != 0 || count < 0) return 0;
    return count;
}

void CPortComDevice::Purge(int fd, bool input, bool output) {
    if (input && output)
        tcflush(fd, TCIOFLUSH);
    else if (input)
        tcflush(fd, TCIFLUSH);
    else if (output)
        tcflush(fd, TCOFLUSH);
}
