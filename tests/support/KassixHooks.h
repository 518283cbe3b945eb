#pragma once
// The Kassix stand-in's test hooks for this process (kassix.h): the hooks file in the folder
// of the running test program, and the call log the library writes beside it. Both files go
// when the object does.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "kassix.h"

namespace quillet_test {

class KassixHooks {
public:
    KassixHooks() {
        const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
        m_path = (folder / (std::string(KASSIX_TEST_HOOKS_FILE ".") + std::to_string(::getpid()))).string();
        Remove();
    }
    ~KassixHooks() { Remove(); }
    KassixHooks(const KassixHooks&) = delete;
    KassixHooks& operator=(const KassixHooks&) = delete;

    // Every call is logged while on.
    void LogCalls(bool on) {
        m_log = on;
        Save();
    }
    // <name>=<code>[,...] forced results; empty forces none.
    void Fail(const std::string& entries) {
        m_fail = entries;
        Save();
    }
    std::string LogPath() const { return m_path + ".log"; }
    void ClearLog() const { std::ofstream(LogPath(), std::ios::trunc); }

private:
    // Written aside and renamed, so a call never reads half a file.
    void Save() const {
        const std::string staged = m_path + ".new";
        {
            std::ofstream out(staged, std::ios::trunc);
            if (m_log) out << "log\n";
            if (!m_fail.empty()) out << "fail=" << m_fail << "\n";
        }
        std::filesystem::rename(staged, m_path);
    }
    void Remove() const {
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
        std::filesystem::remove(LogPath(), ignored);
    }

    std::string m_path;
    bool m_log = false;
    std::string m_fail;
};

}  // namespace quillet_test
