// Path and file helpers: the only place where the platform's file calls differ.
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#ifdef _WIN32
#include <direct.h>
#else
#include <sys/stat.h>
#include <sys/types.h>
#endif

#include "kqHelpers.h"

// Last, so that its macros cannot rename anything the host's headers declare.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

using namespace XSI;

namespace {

// A zero inside the text would end the C string early and name another file.
bool HasInnerZero(const CString& text) { return std::wcslen(text.GetWideString()) != text.Length(); }

#ifndef _WIN32
// The text in the locale's multibyte form, zero-terminated, in `buffer`. False,
// with nothing to use, when a character has no encoding in the locale or when the
// text with its terminating zero does not fit: a shortened path would name
// another file.
bool ToMultibyte(const CString& text, char* buffer, size_t size) {
    if (HasInnerZero(text)) return false;
    const wchar_t* wide = text.GetWideString();
    const size_t needed = std::wcstombs(nullptr, wide, 0);
    if (needed == static_cast<size_t>(-1) || needed >= size) return false;
    return std::wcstombs(buffer, wide, size) == needed;
}
#endif

}  // namespace

CString hlpResolvePath(CString path) {
    CValueArray arguments(1);
    arguments[0] = CValue(path);
    CValue result;
    // A failing or missing command leaves the result empty, which reads as "".
    Application().ExecuteCommand(L"kqResolvePath", arguments, result);
    if (result.IsEmpty()) return CString();
    return CString(result);
}

int hlpMkDir(CString path) {
    const CString resolved = hlpResolvePath(path);
#ifdef _WIN32
    if (HasInnerZero(resolved)) return -1;
    return _wmkdir(resolved.GetWideString());
#else
    char buffer[2048];
    if (!ToMultibyte(resolved, buffer, sizeof buffer)) return -1;
    return mkdir(buffer, 0775);
#endif
}

FILE* hlpFOpen(CString path, CString mode) {
#ifdef _WIN32
    if (HasInnerZero(path) || HasInnerZero(mode)) return nullptr;
    return _wfopen(path.GetWideString(), mode.GetWideString());
#else
    char pathBuffer[2048];
    char modeBuffer[4];
    if (!ToMultibyte(path, pathBuffer, sizeof pathBuffer) || !ToMultibyte(mode, modeBuffer, sizeof modeBuffer))
        return nullptr;
    return std::fopen(pathBuffer, modeBuffer);
#endif
}

bool hlpReplaceFile(CString from, CString to) {
#ifdef _WIN32
    if (HasInnerZero(from) || HasInnerZero(to)) return false;
    // A plain rename refuses an existing target here; this call replaces it.
    return MoveFileExW(from.GetWideString(), to.GetWideString(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
           0;
#else
    char fromBuffer[2048];
    char toBuffer[2048];
    if (!ToMultibyte(from, fromBuffer, sizeof fromBuffer) || !ToMultibyte(to, toBuffer, sizeof toBuffer))
        return false;
    return std::rename(fromBuffer, toBuffer) == 0;
#endif
}

bool hlpRemoveFile(CString path) {
#ifdef _WIN32
    if (HasInnerZero(path)) return false;
    return _wremove(path.GetWideString()) == 0;
#else
    char buffer[2048];
    if (!ToMultibyte(path, buffer, sizeof buffer)) return false;
    return std::remove(buffer) == 0;
#endif
}
