#pragma once
// Base64 text (the image data of print requests) to bytes.

#include "XString.h"

// Decodes standard base64 into a new zero-filled buffer (new[]; free it with FreeString)
// and returns the number of bytes really decoded. Text that is empty or not base64 gives 0
// and no buffer (*buffer is set to null).
int Base64Decode(const char* text, unsigned char** buffer);
int Base64Decode(const XStringA& text, unsigned char** buffer);
