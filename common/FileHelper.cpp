/*
 * Wraps stdio streams in a record that keeps the stream and the size measured when it was opened.
 * FileOpen fills the record and refuses folders, FileClose releases it, and FileRead reads from
 * the start of the stream. ReadFileData and FileExists each open, use and close a record of their
 * own. Every open adds close-on-exec to the mode, and a failed open leaves the record null with
 * size 0.
 */
#include "FileHelper.h"

#include <sys/stat.h>

#include <cerrno>

#include "WinHelper.h"

namespace {

// The stream mode plus "e" (close-on-exec), so helper programs we start never inherit it.
XStringA CloseOnExecMode(const XStringA& mode) {
    // "rb" becomes "rbe"; a mode that already holds 'e' is left as it is.
    XStringA m(mode);
    if (m.FindChar('e') < 0) m += 'e';
    return m;
}

}  // namespace

bool FileOpen(const XStringA& mode, const XStringA& path, _ZRK_FILE_INFO_& info) {
    info.pFile = nullptr;
    info.nSize = 0;
    if (path.IsEmpty() || mode.IsEmpty()) return false;
    FILE* f = fopen(path.GetString(), CloseOnExecMode(mode).GetString());
    if (f == nullptr) return false;
    // A folder opens as a stream here but is no file to read or write.
    struct stat st {};
    // fstat on the open stream checks the very file that was opened, not whatever the path names
    // afterwards.
    if (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
        fclose(f);
        return false;
    }
    int64_t size = 0;
    // If seeking or ftello fails (ftello gives -1), the size stays 0 and the open still succeeds.
    if (fseeko(f, 0, SEEK_END) == 0) {
        const off_t end = ftello(f);
        size = end > 0 ? static_cast<int64_t>(end) : 0;
    }
    // Back to the start, so the first read begins at byte 0.
    fseeko(f, 0, SEEK_SET);
    info.pFile = f;
    info.nSize = size;
    return true;
}

void FileClose(_ZRK_FILE_INFO_& info) {
    if (info.pFile != nullptr) {
        fclose(info.pFile);
        info.pFile = nullptr;
    }
}

// The read is capped at the size measured at open. A file that grew since then is not read past
// that size; a 0-byte or negative bufferSize reads nothing and returns 0.
int64_t ReadFileData(char* buffer, int64_t bufferSize, const XStringA& path) {
    _ZRK_FILE_INFO_ info;
    if (!FileOpen(XStringA("rb"), path, info)) return 0;
    int64_t result = info.nSize;
    if (buffer != nullptr) {
        const int64_t want = bufferSize < info.nSize ? bufferSize : info.nSize;
        result = want > 0 ? static_cast<int64_t>(fread(buffer, 1, static_cast<size_t>(want), info.pFile)) : 0;
    }
    FileClose(info);
    return result;
}

// Existence means that the file opens for reading, so an unreadable file counts as absent, and so
// does a folder.
bool FileExists(const XStringA& path, bool belowProgramFolder) {
    XStringA full;
    if (belowProgramFolder) {
        full = CWinHelper::GetModuleDirectory();
        // Without a known program folder the name would land in "/" or the current folder.
        if (full.IsEmpty()) return false;
        full += "/";
    }
    full += path;
    _ZRK_FILE_INFO_ info;
    if (!FileOpen(XStringA("rb"), full, info)) return false;
    FileClose(info);
    return true;
}

// Every call seeks back to the start, so calling it twice reads the same first bytes again rather
// than continuing.
int64_t FileRead(char* buffer, _ZRK_FILE_INFO_& info, int64_t count) {
    if (info.pFile == nullptr) return 0;
    const int64_t want = count < info.nSize ? count : info.nSize;
    if (buffer == nullptr) return want > 0 ? want : 0;
    if (want <= 0) return 0;
    // A failed seek returns 0, the same as an empty file.
    if (fseeko(info.pFile, 0, SEEK_SET) != 0) return 0;
    return static_cast<int64_t>(fread(buffer, 1, static_cast<size_t>(want), info.pFile));
}
