/*
 * Carries SIGTERM and SIGINT from a signal handler into the Qt event loop over a socket pair: the
 * handler writes the signal number as one byte to the write end, and a QSocketNotifier on the read
 * end calls the stored handler on the GUI thread. Both descriptors are file-scope globals because
 * the handler cannot reach the object, so only one bridge can be installed per process. The
 * destructor restores the default handlers before it closes the descriptors.
 */
#include "SignalBridge.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {
// One bridge per process: the handler can reach nothing but this descriptor.
volatile sig_atomic_t g_writeFd = -1;
int g_readFd = -1;

void OnSignal(int signal) {
    // write can change errno, and the interrupted code may be in the middle of reading it, so
    // errno is restored on the way out.
    const int saved = errno;
    const int fd = g_writeFd;
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
    }
    errno = saved;
}
}  // namespace

CSignalBridge::CSignalBridge(std::function<void(int)> handler) : m_handler(std::move(handler)) {}

CSignalBridge::~CSignalBridge() {
    if (g_readFd >= 0) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
        delete m_pNotifier;
        m_pNotifier = nullptr;
        // The global is cleared before the close, so a signal arriving now finds -1 and does not
        // write into a closed or reused descriptor.
        const int writeFd = g_writeFd;
        g_writeFd = -1;
        close(writeFd);
        close(g_readFd);
        g_readFd = -1;
    }
}

bool CSignalBridge::Install() {
    if (g_readFd >= 0) return false;
    int fds[2];
    // Non-blocking, so a full buffer makes the handler's write fail instead of blocking inside the
    // handler; close-on-exec keeps both ends out of child processes.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return false;
    g_readFd = fds[0];
    g_writeFd = fds[1];
    m_pNotifier = new QSocketNotifier(g_readFd, QSocketNotifier::Read);
    connect(m_pNotifier, &QSocketNotifier::activated, this, [this] { OnReadable(); });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes interrupted slow system calls instead of failing them with EINTR.
    action.sa_flags = SA_RESTART;
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}

void CSignalBridge::OnReadable() {
    unsigned char bytes[16];
    // Up to 16 queued bytes are read at once and only the last is passed on, so a burst of signals
    // gives one call; bytes SIGINT then SIGTERM call the handler with SIGTERM.
    const ssize_t n = read(g_readFd, bytes, sizeof(bytes));
    if (n <= 0) return;
    if (m_handler) m_handler(bytes[n - 1]);
}
