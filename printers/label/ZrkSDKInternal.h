#pragma once
// Pieces the label command builder's files share.

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "LabelImageFacade.h"
#include "XString.h"

class CPortFacade;

namespace zrk_detail {

// printf into a string. Never fails for the short formats used here.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text's bytes, zero bytes included.
inline std::string Bytes(const XStringA& text) {
    return std::string(text.GetString(), static_cast<size_t>(text.GetLength()));
}

bool WriteText(CPortFacade& facade, const std::string& text);

// ANSI text as UTF-8, cut to at most maxBytes bytes at a character boundary.
std::string AnsiToUtf8(const XStringA& text, size_t maxBytes);

// A request's picture or data file, read whole. False (traced) when it is no regular file, is
// larger than CZrkSDK::kMaxFileBytes or cannot be read; FIFOs and devices are refused on the
// open descriptor, before any read.
bool ReadRequestFile(const std::string& path, std::vector<uint8_t>& bytes);
// A picture file named by a request: an absolute path as given, a relative one in the program
// folder.
std::string PicturePath(const XStringA& fileName);
// A raw data file named by a request: only inside the program folder (a relative name is taken
// there; the resolved path must stay inside). Empty when refused.
std::string ProgramFolderPath(const XStringA& fileName);

// False (traced) for a width outside 1..CZrkSDK::kMaxPictureWidth, a height outside
// 1..CZrkSDK::kMaxPictureHeight or a picture of more than CZrkSDK::kMaxPicturePixels.
bool PictureSizeAllowed(int64_t width, int64_t height);

// Writes what the converter produced; false when it produced nothing or the write failed.
bool WriteRaster(CPortFacade& facade, const CLabelImageFacade& image);

// Loads a picture from bytes into the converter.
bool LoadPicture(CLabelImageFacade& image, const std::vector<uint8_t>& bytes);

}  // namespace zrk_detail
