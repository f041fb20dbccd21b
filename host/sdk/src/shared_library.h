// Opens a shared library and finds its symbols by name: dlopen on Linux,
// LoadLibrary on Windows.
#pragma once

#include <string>

namespace kvhost {

/// The library's handle, or null with the system's reason in `error`. The path
/// is UTF-8.
void* OpenSharedLibrary(const std::string& path, std::string& error);
void* FindSharedSymbol(void* library, const char* name);
void CloseSharedLibrary(void* library);

}  // namespace kvhost
