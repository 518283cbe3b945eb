#pragma once
// CSignalBridge: turns SIGTERM and SIGINT into a call on the GUI thread. The signal handler
// only writes a byte to a socket pair; a notifier on the other end runs the handler in the
// Qt event loop.

#include <QObject>

#include <functional>

class QSocketNotifier;

class CSignalBridge : public QObject {
    Q_OBJECT
public:
    explicit CSignalBridge(std::function<void(int signal)> handler);
    ~CSignalBridge() override;

    // Installs the handlers for SIGTERM and SIGINT; false when the socket pair or the handlers
    // cannot be set up.
    bool Install();

private:
    void OnReadable();

    std::function<void(int)> m_handler;
    QSocketNotifier* m_pNotifier = nullptr;
};
