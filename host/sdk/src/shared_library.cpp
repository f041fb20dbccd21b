/*
 * Opens a shared library, finds its symbols and closes it through the platform loader, with one
 * set of functions for Windows and one for other systems. On failure the open call returns null
 * and puts the loader's reason in `error`.
 */
#include "shared_library.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "xsi_string.h"

namespace kvhost {

#ifdef _WIN32

void* OpenSharedLibrary(const std::string& path, std::string& error) {
    // The plug-in's own DLLs (the stand-in, Lua) are looked for beside it.
    HMODULE module = LoadLibraryExW(XSI::CString::FromUtf8(path).GetWideString(), nullptr,
                                    LOAD_WITH_ALTERED_SEARCH_PATH);
    // Windows gives only a numeric code here, reported as it is.
    if (!module) error = "system error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(module);
}

void* FindSharedSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseSharedLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

#else

void* OpenSharedLibrary(const std::string& path, std::string& error) {
    // RTLD_NOW resolves every symbol at open, so a missing one fails here and not at first call;
    // RTLD_LOCAL keeps the library's symbols out of the global lookup.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror can return null, hence the fallback text.
        const char* why = dlerror();
        error = why ? why : "unknown error";
    }
    return handle;
}

void* FindSharedSymbol(void* library, const char* name) { return dlsym(library, name); }

void CloseSharedLibrary(void* library) { dlclose(library); }

#endif

}  // namespace kvhost
