// A deliberately incomplete build of the Kassix stand-in: it exports only the calls a
// connect, a cut and a disconnect need, so that a binding can be tested against a library
// that lacks the rest (printText, getModelName, checkBattStatus, ...). It talks to no
// printer: every call succeeds. Calls are logged to KASSIX_CALL_LOG in the main library's
// line format.

#include "kassix.h"

#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>

namespace {

std::mutex g_lock;
int32_t g_nextHandle = 1;
std::set<int32_t> g_open;

void Log(const std::string& line) {
    const char* path = std::getenv("KASSIX_CALL_LOG");
    if (!path || !*path) return;
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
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
