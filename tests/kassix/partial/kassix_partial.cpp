// A deliberately incomplete build of the Kassix stand-in: it exports only the calls a
// connect, a cut and a disconnect need, so that a binding can be tested against a library
// that lacks the rest (printText, getModelName, checkBattStatus, ...). It talks to no
// printer: every call succeeds. Calls are logged in the main library's line format, when its
// test hooks file turns the log on.

#include "kassix.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>

namespace {

std::mutex g_lock;
int32_t g_nextHandle = 1;
std::set<int32_t> g_open;

// The main library's hooks file: "kassix-test-hooks.<pid>" in the program's folder.
std::string HooksPath() {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    std::string path(exe, static_cast<size_t>(n));
    path.erase(path.rfind('/') + 1);
    return path + KASSIX_TEST_HOOKS_FILE "." + std::to_string(::getpid());
}

bool LogHookOn(const std::string& hooksPath) {
    std::ifstream in(hooksPath);
    for (std::string line; std::getline(in, line);)
        if (line == "log") return true;
    return false;
}

void Log(const std::string& line) {
    const std::string hooks = HooksPath();
    if (hooks.empty() || !LogHookOn(hooks)) return;
    const std::string path = hooks + ".log";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

std::string Call(const char* name, std::initializer_list<int32_t> args) {
    std::string line = std::string(name) + "(";
    bool first = true;
    for (int32_t a : args) {
        if (!first) line += ",";
        first = false;
        line += std::to_string(a);
    }
    return line + ")";
}

// Port strings here are plain ASCII; anything else is shown as "?".
std::string Quote(const char16_t* text) {
    if (!text) return "null";
    std::string out = "\"";
    for (; *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out + "\"";
}

}  // namespace

extern "C" {

int32_t selectInterface(int32_t portType, const char16_t* port) {
    Log("selectInterface(" + std::to_string(portType) + "," + Quote(port) + ")");
    std::lock_guard<std::mutex> lock(g_lock);
    return g_nextHandle++;
}

int32_t selectCommandMode(int32_t h, int32_t mode) {
    Log(Call("selectCommandMode", {h, mode}));
    return KASSIX_SUCCESS;
}

int32_t openService(int32_t h) {
    Log(Call("openService", {h}));
    std::lock_guard<std::mutex> lock(g_lock);
    g_open.insert(h);
    return KASSIX_SUCCESS;
}

int32_t getResult(int32_t h) {
    Log(Call("getResult", {h}));
    return KASSIX_SUCCESS;
}

int32_t isOpen(int32_t h) {
    Log(Call("isOpen", {h}));
    std::lock_guard<std::mutex> lock(g_lock);
    return g_open.count(h) ? 1 : 0;
}

int32_t closeService(int32_t h, int32_t reserved) {
    Log(Call("closeService", {h, reserved}));
    std::lock_guard<std::mutex> lock(g_lock);
    g_open.erase(h);
    return KASSIX_SUCCESS;
}

int32_t cutPaper(int32_t h, int32_t type) {
    Log(Call("cutPaper", {h, type}));
    return KASSIX_SUCCESS;
}

}  // extern "C"
