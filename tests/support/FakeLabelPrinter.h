#pragma once
// Fake label printers for tests. The core answers the two queries a label printer answers,
// "^cu" (one status byte) and "^PI0" (its model name and CR LF), and records everything it
// receives: all bytes, and the commands apart from those two queries. Zero bytes are kept as
// they came (raster rows are full of them). Header-only.
//
//   quillet_test::FakeLabelPrinterCore core;      // behind a recording port link
//   quillet_test::FakeTcpLabelPrinter printer;    // on 127.0.0.1, ephemeral port
//   printer.SetStatus(0x40);                      // cover open
//   printer.WaitForCommands("P1,1\r\n", 2000);    // bounded

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "FakePrinter.h"

namespace quillet_test {

class FakeLabelPrinterCore {
public:
    static constexpr const char* kDefaultModel = "TL-500";

    void SetStatus(uint8_t status) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_status = status;
    }
    // A silent printer records everything and answers nothing.
    void SetAnswering(bool answering) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answering = answering;
    }
    // The exact bytes sent in answer to "^PI0" (empty: no answer).
    void SetModelReply(const std::string& reply) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_modelReply = reply;
    }

    std::string Received() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    // Everything but the status and model queries.
    std::string Commands() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_commands;
    }
    void ClearReceived() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.clear();
        m_commands.clear();
    }
    int StatusQueries() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_statusQueries;
    }
    int ModelQueries() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_modelQueries;
    }
    // Waits at most timeoutMs until the commands contain needle.
    bool WaitForCommands(const std::string& needle, int timeoutMs) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_commands.find(needle) != std::string::npos; });
    }

    // Takes received bytes and returns what the printer sends back.
    std::string Feed(const uint8_t* data, size_t length) {
        std::string answer;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (size_t i = 0; i < length; ++i) {
                const char c = static_cast<char>(data[i]);
                m_received += c;
                m_commands += c;
                if (EndsWith("^cu\r\n")) {
                    m_commands.resize(m_commands.size() - 5);
                    ++m_statusQueries;
                    if (m_answering) answer += static_cast<char>(m_status);
                } else if (EndsWith("^PI0\r\n")) {
                    m_commands.resize(m_commands.size() - 6);
                    ++m_modelQueries;
                    if (m_answering) answer += m_modelReply;
                }
            }
        }
        m_changed.notify_all();
        return answer;
    }

private:
    bool EndsWith(const char* tail) const {
        const std::string t(tail);
        return m_commands.size() >= t.size() &&
               m_commands.compare(m_commands.size() - t.size(), t.size(), t) == 0;
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::string m_received;
    std::string m_commands;
    uint8_t m_status = 0x00;
    bool m_answering = true;
    std::string m_modelReply = std::string(kDefaultModel) + "\r\n";
    int m_statusQueries = 0;
    int m_modelQueries = 0;
};

// A network label printer on 127.0.0.1 at an ephemeral port (one connection at a time is
// enough for a label printer; several are served all the same).
class FakeTcpLabelPrinter : public FakeLabelPrinterCore, public LoopbackPrinter {
public:
    FakeTcpLabelPrinter()
        : LoopbackPrinter([this](const uint8_t* data, size_t length) { return ToBytes(Feed(data, length)); }) {}
};

}  // namespace quillet_test
