#pragma once
// CCupsClient over libcups: one connection per request, every request bounded by a short
// connect and read time-out, and never a password prompt (a user without the rights to pause
// a queue gets Refused, not a question on the terminal of the host program).

#include "CupsClient.h"

class CCupsIppClient final : public CCupsClient {
public:
    static constexpr int kConnectTimeoutMs = 1000;
    static constexpr double kReplyTimeoutSeconds = 2.0;

    // server: a host name, "host:port" or the path of a local socket; empty takes the
    // user's CUPS server (CUPS_SERVER, client.conf, else the local socket or localhost).
    explicit CCupsIppClient(const std::string& server = std::string());

    std::string Server() const override { return m_server; }
    CupsResult ListQueues(std::vector<CupsQueue>& queues) override;
    CupsResult PauseQueue(const std::string& name) override;
    CupsResult ResumeQueue(const std::string& name) override;

private:
    CupsResult SetPaused(const std::string& name, bool paused);

    std::string m_host;  // what the connection is made to
    int m_port = 0;
    std::string m_server;  // m_host, with ":port" for a network server
};
