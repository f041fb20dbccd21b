// Path and file helpers: the only place where the platform's file calls differ.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <random>
#include <string>

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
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

// How many tries a new temporary name gets before the write gives up: a clash
// needs another writer's draw of the same 64 bits.
const int kTemporaryTries = 8;
const size_t kSuffixDigits = 16;

uint64_t ProcessId() {
#ifdef _WIN32
    return uint64_t(_getpid());
#else
    return uint64_t(getpid());
#endif
}

// The middle of a temporary file's name: 16 lower-case hex digits that another
// writer of the same file, in this process or another one, is unlikely to draw.
// The exclusive create makes sure; a clash only costs another draw.
template <class Char>
std::basic_string<Char> NewSuffix() {
    static const uint64_t seed = [] {
        std::random_device device;
        uint64_t s = (uint64_t(device()) << 32) ^ uint64_t(device());
        s ^= uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
        return s ^ (ProcessId() << 40);
    }();
    static std::atomic<uint64_t> counter{0};
    // splitmix64: consecutive counts give unrelated digits.
    uint64_t z = seed + 0x9E3779B97F4A7C15ull * (counter.fetch_add(1) + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::basic_string<Char> digits(kSuffixDigits, Char('0'));
    for (size_t i = 0; i < kSuffixDigits; ++i) digits[i] = Char("0123456789abcdef"[(z >> (4 * (15 - i))) & 15]);
    return digits;
}

template <class Char>
std::basic_string<Char> Widen(const char* text) {
    return std::basic_string<Char>(text, text + std::char_traits<char>::length(text));
}

// Whether `name` is one of the temporary files of the file named `base`:
// base + "." + 16 lower-case hex digits + ".tmp", or base + ".tmp", the single
// name that earlier versions of the writer used. Nothing else in the folder is
// ever taken for one.
template <class Char>
bool IsTemporaryOf(const std::basic_string<Char>& name, const std::basic_string<Char>& base) {
    const std::basic_string<Char> tmp = Widen<Char>(".tmp");
    if (name.size() < base.size() + tmp.size() || name.compare(0, base.size(), base) != 0 ||
        name.compare(name.size() - tmp.size(), tmp.size(), tmp) != 0)
        return false;
    const size_t middle = name.size() - base.size() - tmp.size();
    if (middle == 0) return true;
    if (middle != kSuffixDigits + 1 || name[base.size()] != Char('.')) return false;
    for (size_t i = base.size() + 1; i < base.size() + 1 + kSuffixDigits; ++i) {
        const Char c = name[i];
        if (!((c >= Char('0') && c <= Char('9')) || (c >= Char('a') && c <= Char('f')))) return false;
    }
    return true;
}

// The folder and the name of a path: everything before its last separator,
// and what follows it.
template <class Char>
void SplitPath(const std::basic_string<Char>& path, std::basic_string<Char>& folder, std::basic_string<Char>& name) {
#ifdef _WIN32
    const size_t at = path.find_last_of(Widen<Char>("\\/"));
#else
    const size_t at = path.rfind(Char('/'));
#endif
    if (at == std::basic_string<Char>::npos) {
        folder = Widen<Char>(".");
        name = path;
        return;
    }
    folder = path.substr(0, at == 0 ? 1 : at);
    name = path.substr(at + 1);
}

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

// ---- replacing a file whole ----------------------------------------------------------

CkqFileReplacement::~CkqFileReplacement() { Abandon(); }

#ifndef _WIN32

void CkqFileReplacement::Abandon() {
    if (pFile) std::fclose(pFile);
    pFile = nullptr;
    if (!sTemporary.empty()) unlink(sTemporary.c_str());
    sTemporary.clear();
}

FILE* CkqFileReplacement::Open(const CString& path) {
    Abandon();
    char buffer[2048];
    if (!ToMultibyte(path, buffer, sizeof buffer) || buffer[0] == '\0') return nullptr;

    // A link is followed, link after link, to the file it leads to: that file
    // gets the new text and the links stay, so that a frame kept in a shared
    // place is updated there. A target that does not exist yet is made.
    std::string target = buffer;
    struct stat old;
    bool exists = false;
    for (int hops = 0;; ++hops) {
        if (lstat(target.c_str(), &old) != 0) {
            if (errno != ENOENT) return nullptr;
            break;
        }
        if (!S_ISLNK(old.st_mode)) {
            exists = true;
            break;
        }
        char link[4096];
        const ssize_t length = readlink(target.c_str(), link, sizeof link);
        // Past 40 links the chain is taken for a loop, as the system takes it.
        if (hops == 40 || length <= 0 || size_t(length) >= sizeof link) return nullptr;
        const std::string next(link, size_t(length));
        const size_t slash = target.rfind('/');
        target = next[0] == '/' || slash == std::string::npos ? next : target.substr(0, slash + 1) + next;
    }

    // Writing in place would have been refused for a file that is not a plain
    // file, for one the user may not write, and for one marked read-only. The
    // super-user, whom rights do not stop, still keeps off a file whose owner
    // gave up the right to write it: someone marked that frame to be kept.
    if (exists &&
        (!S_ISREG(old.st_mode) || (old.st_mode & S_IWUSR) == 0 ||
         faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0))
        return nullptr;

    std::string folder, name;
    SplitPath(target, folder, name);
    // What writes cut short left behind. Removing a name never follows a link;
    // another writer of the same file at the same time loses its temporary file
    // and reports its write as failed, leaving this one's frame in place.
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir))
            if (IsTemporaryOf(std::string(entry->d_name), name)) unlinkat(dirfd(dir), entry->d_name, 0);
        closedir(dir);
    }

    for (int attempt = 0; attempt < kTemporaryTries; ++attempt) {
        const std::string temporary = target + "." + NewSuffix<char>() + ".tmp";
        // A new name, made here and now: a file or a link planted under it
        // makes the create fail rather than be written through.
        const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        if (exists) {
            // The frame keeps its owner and rights, as a write in place kept
            // them; only the super-user may hand a file to another owner, so a
            // refusal is no failure.
            if (fchown(fd, old.st_uid, old.st_gid) != 0) {
            }
            fchmod(fd, old.st_mode & 0777);
        }
        FILE* file = fdopen(fd, "wb");
        if (!file) {
            close(fd);
            unlink(temporary.c_str());
            return nullptr;
        }
        sTarget = target;
        sFolder = folder;
        sTemporary = temporary;
        pFile = file;
        return file;
    }
    return nullptr;
}

bool CkqFileReplacement::Commit() {
    if (!pFile) return false;
    FILE* file = pFile;
    pFile = nullptr;
    bool done = std::fflush(file) == 0;
    done = fsync(fileno(file)) == 0 && done;
    done = std::fclose(file) == 0 && done;
    done = done && std::rename(sTemporary.c_str(), sTarget.c_str()) == 0;
    if (!done) {
        Abandon();
        return false;
    }
    sTemporary.clear();
    // The new name lives in the folder: synced too, it outlasts a crash. The
    // frame is in place whatever this gives; a folder that cannot be synced
    // (some file systems refuse) leaves it as durable as the system makes it.
    const int dir = open(sFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

#else  // _WIN32

void CkqFileReplacement::Abandon() {
    if (pFile) std::fclose(pFile);
    pFile = nullptr;
    if (!sTemporary.empty()) DeleteFileW(sTemporary.c_str());
    sTemporary.clear();
}

FILE* CkqFileReplacement::Open(const CString& path) {
    Abandon();
    if (HasInnerZero(path) || path.IsEmpty()) return nullptr;

    // A link is followed to the file it leads to: that file gets the new text
    // and the link stays. A link that leads nowhere is refused.
    std::wstring target = path.Std();
    DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        const HANDLE linked = CreateFileW(target.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (linked == INVALID_HANDLE_VALUE) return nullptr;
        std::wstring final(32768, L'\0');
        const DWORD length = GetFinalPathNameByHandleW(linked, &final[0], DWORD(final.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        CloseHandle(linked);
        if (length == 0 || length >= final.size()) return nullptr;
        target.assign(final, 0, length);
        attributes = GetFileAttributesW(target.c_str());
    }

    // Writing in place would have been refused for a folder and for a file
    // marked read-only.
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return nullptr;

    std::wstring folder, name;
    SplitPath(target, folder, name);
    // What writes cut short left behind. Deleting a name never follows a link;
    // the search also matches short names, so each name is checked whole.
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L"\\" + name + L".*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (IsTemporaryOf(std::wstring(found.cFileName), name))
                DeleteFileW((folder + L"\\" + found.cFileName).c_str());
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }

    for (int attempt = 0; attempt < kTemporaryTries; ++attempt) {
        const std::wstring temporary = target + L"." + NewSuffix<wchar_t>() + L".tmp";
        // A new name, made here and now: a file or a link planted under it
        // makes the create fail rather than be written through.
        const HANDLE handle =
            CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
            return nullptr;
        }
        const int fd = _open_osfhandle(intptr_t(handle), _O_WRONLY | _O_BINARY);
        if (fd < 0) {
            CloseHandle(handle);
            DeleteFileW(temporary.c_str());
            return nullptr;
        }
        FILE* file = _fdopen(fd, "wb");
        if (!file) {
            _close(fd);
            DeleteFileW(temporary.c_str());
            return nullptr;
        }
        sTarget = target;
        sFolder = folder;
        sTemporary = temporary;
        pFile = file;
        return file;
    }
    return nullptr;
}

bool CkqFileReplacement::Commit() {
    if (!pFile) return false;
    FILE* file = pFile;
    pFile = nullptr;
    bool done = std::fflush(file) == 0;
    done = FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)))) != 0 && done;
    done = std::fclose(file) == 0 && done;
    // A plain rename refuses an existing target here; this call replaces it, and
    // returns once the move is on the disk.
    done = done && MoveFileExW(sTemporary.c_str(), sTarget.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!done) {
        Abandon();
        return false;
    }
    sTemporary.clear();
    return true;
}

#endif
