#include "Base64.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "TextUtils.h"

namespace {

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard alphabet in whole groups of four, "=" only as the last one or two characters.
// The decoder would otherwise stop quietly at the first stray character, or drop an
// unpadded last group, and leave zeros behind what it decoded.
bool IsBase64Text(const char* text, size_t len, int& pad) {
    pad = 0;
    if (len >= 1 && text[len - 1] == '=') pad = (len >= 2 && text[len - 2] == '=') ? 2 : 1;
    const size_t body = len - static_cast<size_t>(pad);
    for (size_t k = 0; k < body; ++k) {
        if (!IsBase64Char(text[k])) return false;
    }
    return len % 4 == 0;
}

}  // namespace

int Base64Decode(const char* text, unsigned char** buffer) {
    if (buffer == nullptr) return 0;
    *buffer = nullptr;
    if (text == nullptr) return 0;
    const size_t len = strlen(text);
    if (len == 0 || len > static_cast<size_t>(INT_MAX)) return 0;
    int pad = 0;
    if (!IsBase64Text(text, len, pad)) return 0;
    const int expected = static_cast<int>((len * 3) / 4) - pad;
    if (expected <= 0) return 0;

    auto* out = new unsigned char[static_cast<size_t>(expected) + 1]();
    BIO* source = BIO_new_mem_buf(text, static_cast<int>(len));
    BIO* filter = BIO_new(BIO_f_base64());
    int decoded = 0;
    if (source != nullptr && filter != nullptr) {
        BIO* chain = BIO_push(filter, source);
        BIO_set_flags(chain, BIO_FLAGS_BASE64_NO_NL);
        // Never more than the buffer holds; the filter may hand its output over in pieces.
        while (decoded < expected) {
            const int n = BIO_read(chain, out + decoded, expected - decoded);
            if (n <= 0) break;
            decoded += n;
        }
        BIO_free_all(chain);
    } else {
        BIO_free(source);
        BIO_free(filter);
    }
    if (decoded <= 0) {
        FreeString(expected + 1, &out);
        return 0;
    }
    *buffer = out;
    return decoded;
}

int Base64Decode(const XStringA& text, unsigned char** buffer) {
    return Base64Decode(text.GetString(), buffer);
}
