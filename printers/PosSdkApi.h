#pragma once
// CPosSdkApi: the binding record through which a receipt controller reaches the Kassix
// library: the loaded module, the printer's interface handle and one entry point per
// exported function, each looked up by name.
//
// The library is always loaded by absolute path, "<program folder>/libkassix.so", never
// through the library search path, so a stray copy elsewhere on the system is never
// picked up. An entry point the library lacks stays null and is never called; Invoke
// reports that as a failed call, and the caller fails its operation.

#include <cstdint>

#include "XString.h"
#include "kassix.h"  // the C interface only; the library itself is never linked

// The entry points of the binding record, as KASSIX_ENTRY_POINTS lists them.
inline constexpr int POS_SDK_ENTRY_POINT_COUNT = 37;

class CPosSdkApi {
public:
    static constexpr const char* LIBRARY_FILE_NAME = "libkassix.so";

    CPosSdkApi();
    ~CPosSdkApi();  // unloads

    CPosSdkApi(const CPosSdkApi&) = delete;
    CPosSdkApi& operator=(const CPosSdkApi&) = delete;

    // Loads "<program folder>/libkassix.so" and looks the entry points up. False when the
    // library cannot be loaded; every entry point is null then.
    bool Load();
    // The same from an explicit path (tests load a library that lacks entry points). A path
    // that is not absolute is refused: it would go through the library search path.
    bool LoadFrom(const XStringA& libraryPath);
    // Releases the module and clears every entry point (nothing when nothing is loaded).
    void Unload();

    bool IsLoaded() const { return m_hModule != nullptr; }
    // The path Load uses.
    static XStringA GetDefaultLibraryPath();
    // Number of entry points found by the last load.
    int GetEntryPointCount() const;

    // Calls entry point Member with the interface handle in front of args. False, with an
    // error trace naming entryName, when the library lacks it; result is then untouched.
    template <auto Member, class... A>
    bool Invoke(const char* entryName, int32_t& result, A... args) {
        auto fn = this->*Member;
        if (fn == nullptr) {
            TraceMissing(entryName);
            return false;
        }
        result = fn(m_hInterface, args...);
        return true;
    }

    // The three forwarding operations. Each returns the call's result, or
    // KASSIX_ERR_UNSUPPORTED (traced) when the library lacks the entry point.
    int32_t PrintBitmapFile(const char16_t* fileName, int32_t width, int32_t alignment, int32_t level,
                            int32_t dither, int32_t compress);
    int32_t Print1DBarcode(const char16_t* data, int32_t symbology, int32_t height, int32_t width,
                           int32_t alignment, int32_t textPosition);
    int32_t PrintPDF417(const char16_t* data, int32_t type, int32_t alignment, int32_t columns, int32_t rows,
                        int32_t rowHeight, int32_t moduleWidth, int32_t eccLevel);

    // The printer's model name in the ANSI code page: the text getModelName leaves in a
    // zero-filled buffer of 128 wide characters, up to its first zero (all 128 when there is
    // none). Empty when there is no name or no entry point.
    XStringA GetModelName();

    // The record's fields, in order. The controller reads and replaces the handle; tests may
    // put their own functions in place of entry points.
    void* m_hModule = nullptr;
    int32_t m_hInterface = 0;
#define POS_SDK_DECLARE_ENTRY(name) decltype(&::name) m_##name = nullptr;
    KASSIX_ENTRY_POINTS(POS_SDK_DECLARE_ENTRY)
#undef POS_SDK_DECLARE_ENTRY

private:
    static void TraceMissing(const char* entryName);
    void ClearEntryPoints();
};
