/*
 * Helpers for the label printer SDK: printf-style formatting, writing text and raster bytes to a
 * port, converting ANSI text to UTF-8 within a byte limit, and checked reading of request files
 * and pictures. Path helpers turn a file name into a full path next to the module, and
 * ProgramFolderPath also refuses anything that resolves outside that folder. Size and picture
 * checks trace the refusal and return false, so callers only need to test the result.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "LabelImageFacade.h"
#include "TextUtils.h"
#include "TraceManager.h"
#include "WinHelper.h"
#include "ZrkSDK.h"
#include "ZrkSDKInternal.h"

namespace zrk_detail {

// Formats in two passes: a 256-byte stack buffer serves short results, and a longer result is
// formatted again into a string of the exact length vsnprintf reported. For a 300-character result
// n is 300, the string gets 301 bytes for the terminator, then is cut back to 300. A format error
// gives an empty string.
std::string Format(const char* format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    // va_start is repeated because the first vsnprintf used up args.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(out.data(), out.size(), format, args);
    va_end(args);
    out.resize(static_cast<size_t>(n));
    return out;
}

// The text's length is cast to int, the length type that CZrkSDK::Write takes.
bool WriteText(CPortFacade& facade, const std::string& text) {
    return CZrkSDK::Write(static_cast<int>(text.size()), facade, text.data());
}

// Converts to UTF-8 and, if longer than maxBytes, cuts back over continuation bytes (10xxxxxx).
// With maxBytes 4 and "abc" followed by a two-byte character at offsets 3 and 4, out[4] is a
// continuation byte, so the cut moves to 3 and "abc" is returned.
std::string AnsiToUtf8(const XStringA& text, size_t maxBytes) {
    XStringA utf8 = CodePageToUtf8(text, CODE_PAGE_ANSI);
    std::string out = Bytes(utf8);
    if (out.size() > maxBytes) {
        size_t cut = maxBytes;
        // Never leave half a character at the end.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

// Fills bytes with the whole file and returns true only if at least one byte was read; bytes is
// empty on every early refusal.
bool ReadRequestFile(const std::string& path, std::vector<uint8_t>& bytes) {
    bytes.clear();
    if (path.empty()) return false;
    // Non-blocking, so that a FIFO without writer cannot hold the request thread at the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        TRACE_ERR("cannot open %s (errno %d)", path.c_str(), errno);
        return false;
    }
    struct stat st {};
    // FIFOs, devices and directories fail S_ISREG, and empty or oversized files fail the size
    // bounds, before any buffer is allocated.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
              st.st_size <= CZrkSDK::kMaxFileBytes;
    if (!ok) {
        TRACE_ERR("%s is no regular file of 1 to %lld bytes", path.c_str(),
                  static_cast<long long>(CZrkSDK::kMaxFileBytes));
        ::close(fd);
        return false;
    }
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        // An interrupted read is retried; end of file (0) or any other error stops the loop with
        // what was read so far.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    // A file that shrank while it was read is taken as far as it went.
    bytes.resize(done);
    if (done == 0) TRACE_ERR("nothing could be read from %s", path.c_str());
    return done > 0;
}

// Absolute names are returned as they are; relative names are joined to the module directory
// without checking that the file exists.
std::string PicturePath(const XStringA& fileName) {
    if (fileName.IsEmpty()) return std::string();
    XStringA utf8 = CodePageToUtf8(fileName, CODE_PAGE_ANSI);
    std::string name = Bytes(utf8);
    if (name[0] == '/') return name;
    return Bytes(CWinHelper::GetModuleDirectory()) + "/" + name;
}

// Returns the resolved path only for a file that exists below the resolved module folder,
// otherwise an empty string.
std::string ProgramFolderPath(const XStringA& fileName) {
    if (fileName.IsEmpty()) return std::string();
    std::string folder = Bytes(CWinHelper::GetModuleDirectory());
    char resolvedFolder[PATH_MAX];
    if (::realpath(folder.c_str(), resolvedFolder) == nullptr) return std::string();
    std::string name = Bytes(CodePageToUtf8(fileName, CODE_PAGE_ANSI));
    std::string path = name[0] == '/' ? name : folder + "/" + name;
    char resolved[PATH_MAX];
    // realpath follows symbolic links and ".." steps, so a name like "../x" is judged by where it
    // really leads.
    if (::realpath(path.c_str(), resolved) == nullptr) {
        TRACE_ERR("no file %s", path.c_str());
        return std::string();
    }
    // The trailing slash keeps a sibling folder whose name merely starts with the same characters
    // from passing, and refuses the folder itself.
    std::string inside = std::string(resolvedFolder) + "/";
    if (std::strncmp(resolved, inside.c_str(), inside.size()) != 0) {
        TRACE_ERR("%s lies outside the program folder: refused", path.c_str());
        return std::string();
    }
    return resolved;
}

// Both sides must be at least 1 and within their own limits, and their product within the pixel
// limit.
bool PictureSizeAllowed(int64_t width, int64_t height) {
    if (width >= 1 && width <= CZrkSDK::kMaxPictureWidth && height >= 1 &&
        height <= CZrkSDK::kMaxPictureHeight && width * height <= CZrkSDK::kMaxPicturePixels)
        return true;
    TRACE_ERR("picture size %lld x %lld refused", static_cast<long long>(width),
              static_cast<long long>(height));
    return false;
}

bool WriteRaster(CPortFacade& facade, const CLabelImageFacade& image) {
    // An empty image is refused instead of being written as zero bytes.
    if (image.GetLength() <= 0) return false;
    return CZrkSDK::Write(image.GetLength(), facade, image.GetData());
}

bool LoadPicture(CLabelImageFacade& image, const std::vector<uint8_t>& bytes) {
    // The upper bound keeps the size within the int that LoadMemory takes.
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX)) return false;
    if (image.LoadMemory(bytes.data(), static_cast<int>(bytes.size()))) return true;
    TRACE_ERR("the data is no picture");
    return false;
}

}  // namespace zrk_detail
