#pragma once
// Small file helpers over stdio streams. Paths are UTF-8; a path below the program folder
// is the folder, "/" and the name, never resolved against the current directory.

#include <cstdint>
#include <cstdio>

#include "XString.h"

struct _ZRK_FILE_INFO_ {
    FILE* pFile = nullptr;
    int64_t nSize = 0;  // taken at open
};

// Opens path with a stream mode such as "rb" or "w+" and measures its size. On failure
// (a directory included) the record holds null and size 0.
bool FileOpen(const XStringA& mode, const XStringA& path, _ZRK_FILE_INFO_& info);
void FileClose(_ZRK_FILE_INFO_& info);

// With a buffer: reads the file into it, at most bufferSize bytes, and returns the bytes
// read. Without one: returns the file's size. 0 when the file cannot be opened.
int64_t ReadFileData(char* buffer, int64_t bufferSize, const XStringA& path);

// True when the file can be opened "rb"; with belowProgramFolder the path is taken inside
// the program folder.
bool FileExists(const XStringA& path, bool belowProgramFolder);

// From the start of the file, min(count, size) bytes into buffer (count is the most the
// buffer holds); without a buffer returns min(count, size). 0 when no file is open.
int64_t FileRead(char* buffer, _ZRK_FILE_INFO_& info, int64_t count);
