/*
 * Loads the Kassix library from an absolute path with dlopen and looks up one function pointer
 * with dlsym for each name that KASSIX_ENTRY_POINTS lists. Print calls go through Invoke, which
 * puts the interface handle in front of the caller's arguments. LoadFrom always unloads first, and
 * Unload clears the entry points before it calls dlclose, so no pointer outlives its module. A
 * missing entry point stays null: the load still succeeds with the shortfall traced, and each
 * forwarding method then returns KASSIX_ERR_UNSUPPORTED.
 */
#include "PosSdkApi.h"

#include <dlfcn.h>

#include <type_traits>

#include "TextUtils.h"
#include "TraceManager.h"
#include "WinHelper.h"

CPosSdkApi::CPosSdkApi() = default;

CPosSdkApi::~CPosSdkApi() { Unload(); }

XStringA CPosSdkApi::GetDefaultLibraryPath() {
    XStringA path = CWinHelper::GetModuleDirectory();
    path += "/";
    path += LIBRARY_FILE_NAME;
    return path;
}

bool CPosSdkApi::Load() { return LoadFrom(GetDefaultLibraryPath()); }

bool CPosSdkApi::LoadFrom(const XStringA& libraryPath) {
    // Unloading first means a failed load leaves neither the earlier module nor its entry points
    // behind.
    Unload();
    if (!libraryPath.StartsWith("/")) {
        TRACE_ERR("refused library path without folder: %s", libraryPath.GetString());
        return false;
    }
    // The library stays mapped once loaded: the image libraries it brings along start worker
    // threads and keep runtime state that does not survive being unmapped and mapped again.
    void* module = ::dlopen(libraryPath.GetString(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    // dlerror may give null here; the trace then shows an empty reason.
    if (module == nullptr) {
        const char* reason = ::dlerror();
        TRACE_ERR("cannot load %s: %s", libraryPath.GetString(), reason ? reason : "");
        return false;
    }
    m_hModule = module;
    // dlsym hands out untyped addresses; the types come from kassix.h.
#define POS_SDK_LOOKUP_ENTRY(name) m_##name = reinterpret_cast<decltype(m_##name)>(::dlsym(module, #name));
    KASSIX_ENTRY_POINTS(POS_SDK_LOOKUP_ENTRY)
#undef POS_SDK_LOOKUP_ENTRY
    int found = GetEntryPointCount();
    if (found == POS_SDK_ENTRY_POINT_COUNT)
        TRACE_APP(TRACE_LEVEL_DETAIL, "%s loaded", libraryPath.GetString());
    else
        TRACE_APP(TRACE_LEVEL_NORMAL, "%s loaded with %d of %d entry points", libraryPath.GetString(), found,
                  POS_SDK_ENTRY_POINT_COUNT);
    return true;
}

void CPosSdkApi::Unload() {
    ClearEntryPoints();
    // Because of RTLD_NODELETE, dlclose releases only the handle and the image stays mapped.
    if (m_hModule != nullptr) {
        ::dlclose(m_hModule);
        m_hModule = nullptr;
    }
}

void CPosSdkApi::ClearEntryPoints() {
#define POS_SDK_CLEAR_ENTRY(name) m_##name = nullptr;
    KASSIX_ENTRY_POINTS(POS_SDK_CLEAR_ENTRY)
#undef POS_SDK_CLEAR_ENTRY
}

int CPosSdkApi::GetEntryPointCount() const {
    int count = 0;
// Each non-null pointer adds one, so the count reflects what the last dlsym pass found.
#define POS_SDK_COUNT_ENTRY(name) count += (m_##name != nullptr) ? 1 : 0;
    KASSIX_ENTRY_POINTS(POS_SDK_COUNT_ENTRY)
#undef POS_SDK_COUNT_ENTRY
    return count;
}

void CPosSdkApi::TraceMissing(const char* entryName) { TRACE_ERR("Kassix has no entry point %s", entryName); }

int32_t CPosSdkApi::PrintBitmapFile(const char16_t* fileName, int32_t width, int32_t alignment, int32_t level,
                                    int32_t dither, int32_t compress) {
    // The result starts at KASSIX_ERR_UNSUPPORTED because Invoke leaves it untouched when the
    // entry point is null.
    int32_t result = KASSIX_ERR_UNSUPPORTED;
    Invoke<&CPosSdkApi::m_printBitmapFile>("printBitmapFile", result, fileName, width, alignment, level,
                                           dither, compress);
    return result;
}

int32_t CPosSdkApi::Print1DBarcode(const char16_t* data, int32_t symbology, int32_t height, int32_t width,
                                   int32_t alignment, int32_t textPosition) {
    int32_t result = KASSIX_ERR_UNSUPPORTED;
    Invoke<&CPosSdkApi::m_print1DBarcode>("print1DBarcode", result, data, symbology, height, width, alignment,
                                          textPosition);
    return result;
}

int32_t CPosSdkApi::PrintPDF417(const char16_t* data, int32_t type, int32_t alignment, int32_t columns,
                                int32_t rows, int32_t rowHeight, int32_t moduleWidth, int32_t eccLevel) {
    int32_t result = KASSIX_ERR_UNSUPPORTED;
    Invoke<&CPosSdkApi::m_printPDF417>("printPDF417", result, data, type, alignment, columns, rows, rowHeight,
                                       moduleWidth, eccLevel);
    return result;
}

XStringA CPosSdkApi::GetModelName() {
    XStringA name;
    char16_t buffer[KASSIX_MODEL_NAME_CHARS] = {};
    // Only the presence of the entry point is checked; the return code of getModelName is ignored.
    int32_t result = 0;
    if (!Invoke<&CPosSdkApi::m_getModelName>("getModelName", result, buffer)) return name;
    // A library that fills the buffer to its end leaves no terminator: never read past it.
    int length = 0;
    while (length < KASSIX_MODEL_NAME_CHARS && buffer[length] != 0) ++length;
    // A buffer holding "TM20" followed by zeros gives a length of 4; a buffer that begins with
    // zero skips conversion and returns an empty name.
    if (length > 0) {
        char* ansi = nullptr;
        int n = WideToCodePage(CODE_PAGE_ANSI, buffer, length, &ansi);
        if (n > 0 && ansi != nullptr) name = ansi;
        // The buffer is freed even when conversion failed, with its size then passed as 0.
        FreeString(n > 0 ? n : 0, &ansi);
    }
    return name;
}
