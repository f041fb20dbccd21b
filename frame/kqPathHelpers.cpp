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
// The text as UTF-8, zero-terminated, in `buffer`, whatever the locale: the
// system takes a path as bytes, and UTF-8 is what every other program reads in
// them. False, with nothing to use, for a surrogate or a value that is no
// character (UTF-8 has no form for them) and when the text with its terminating
// zero does not fit: a shortened or mangled path would name another file.
bool ToUtf8(const CString& text, char* buffer, size_t size) {
    if (HasInnerZero(text) || size == 0) return false;
    const wchar_t* wide = text.GetWideString();
    size_t used = 0;
    for (const wchar_t* at = wide; *at; ++at) {
        uint32_t c = uint32_t(*at);
        // Where wide characters are 16 bits, a character past U+FFFF is a pair.
        if (sizeof(wchar_t) == 2 && c >= 0xD800 && c < 0xDC00 && uint32_t(at[1]) >= 0xDC00 &&
            uint32_t(at[1]) < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(at[1]) - 0xDC00);
            ++at;
        }
        if ((c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) return false;
        const size_t length = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (length >= size - used) return false;
        if (length == 1) {
            buffer[used++] = char(c);
            continue;
        }
        static const unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
        for (size_t i = length; i-- > 0;) {
            buffer[used + i] = char(i == 0 ? (kLead[length] | c) : (0x80 | (c & 0x3F)));
            c >>= 6;
        }
        used += length;
    }
    buffer[used] = '\0';
    return true;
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
        uint64_t s = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (ProcessId() << 40);
        // A system without a source of randomness throws here: the clock and
        // the process then have to do.
        try {
            std::random_device device;
            s ^= (uint64_t(device()) << 32) ^ uint64_t(device());
        } catch (...) {
        }
        return s;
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
// base + "." + 16 lower-case hex digits + ".tmp", and, with `withSingleName`,
// base + ".tmp", the single name that earlier versions of the writer used for
// every write. Nothing else in the folder is ever taken for one.
template <class Char>
bool IsTemporaryOf(const std::basic_string<Char>& name, const std::basic_string<Char>& base, bool withSingleName) {
    const std::basic_string<Char> tmp = Widen<Char>(".tmp");
    if (name.size() < base.size() + tmp.size() || name.compare(0, base.size(), base) != 0 ||
        name.compare(name.size() - tmp.size(), tmp.size(), tmp) != 0)
        return false;
    const size_t middle = name.size() - base.size() - tmp.size();
    if (middle == 0) return withSingleName;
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
    if (!ToUtf8(resolved, buffer, sizeof buffer)) return -1;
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
    if (!ToUtf8(path, pathBuffer, sizeof pathBuffer) || !ToUtf8(mode, modeBuffer, sizeof modeBuffer))
        return nullptr;
    return std::fopen(pathBuffer, modeBuffer);
#endif
}

FILE* hlpFOpenPlainFile(CString path, bool& bNotAFile) {
    bNotAFile = false;
#ifdef _WIN32
    if (HasInnerZero(path) || path.IsEmpty()) return nullptr;
    const wchar_t* wide = path.GetWideString();
    // Folders open too, so that they can be told from a missing file; a pipe or
    // a device opens without waiting and is then told by its kind.
    const HANDLE handle = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD attributes = GetFileAttributesW(wide);
        bNotAFile = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(handle);
        bNotAFile = true;
        return nullptr;
    }
    const int fd = _open_osfhandle(intptr_t(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    FILE* file = _fdopen(fd, "rb");
    if (!file) _close(fd);
    return file;
#else
    char buffer[2048];
    if (!ToUtf8(path, buffer, sizeof buffer)) return nullptr;
    // Without O_NONBLOCK the open of a FIFO waits for a writer, and that of some
    // devices for the device: for ever, holding the host.
    const int fd = open(buffer, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat info;
    if (fd < 0) {
        // A socket cannot be opened at all: it is there, but no file.
        bNotAFile = errno != ENOENT && stat(buffer, &info) == 0 && !S_ISREG(info.st_mode);
        return nullptr;
    }
    const bool known = fstat(fd, &info) == 0;
    if (!known || !S_ISREG(info.st_mode)) {
        bNotAFile = known;
        close(fd);
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* file = fdopen(fd, "rb");
    if (!file) close(fd);
    return file;
#endif
}

bool hlpSameFolder(const CString& a, const CString& b) {
    if (a == b) return true;
#ifdef _WIN32
    // A folder is known by its volume and its index there, whatever the path's
    // case, separators or links.
    auto identify = [](const CString& path, BY_HANDLE_FILE_INFORMATION& info) {
        if (HasInnerZero(path) || path.IsEmpty()) return false;
        const HANDLE handle = CreateFileW(path.GetWideString(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return false;
        const bool known = GetFileInformationByHandle(handle, &info) != 0;
        CloseHandle(handle);
        return known && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    };
    BY_HANDLE_FILE_INFORMATION ia, ib;
    return identify(a, ia) && identify(b, ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
#else
    auto identify = [](const CString& path, struct stat& info) {
        char buffer[2048];
        return ToUtf8(path, buffer, sizeof buffer) && buffer[0] != '\0' && stat(buffer, &info) == 0 &&
               S_ISDIR(info.st_mode);
    };
    struct stat ia, ib;
    return identify(a, ia) && identify(b, ib) && ia.st_dev == ib.st_dev && ia.st_ino == ib.st_ino;
#endif
}

bool hlpSameFileName(const CString& a, const CString& b) {
#ifdef _WIN32
    if (HasInnerZero(a) || HasInnerZero(b)) return a == b;
    // The comparison the file system makes: each character by its upper case,
    // with no regard to the language.
    return CompareStringOrdinal(a.GetWideString(), int(a.Length()), b.GetWideString(), int(b.Length()), TRUE) ==
           CSTR_EQUAL;
#else
    return a == b;
#endif
}

// ---- replacing a file whole ----------------------------------------------------------

namespace {

#ifndef _WIN32

using NativeText = std::string;
const char* const kSeparator = "/";

// What the file to replace was before the write.
struct OldFile {
    bool exists = false;
    struct stat info;
};

// The file that `path` (in the system's form: `given`) names, each link followed
// to the file it leads to: that file gets the new text and the links stay, so
// that a frame kept in a shared place is updated there. A target that does not
// exist yet is made. False when the file may not be replaced.
bool FindTarget(const CString& path, NativeText& given, NativeText& target, OldFile& old) {
    char buffer[2048];
    if (!ToUtf8(path, buffer, sizeof buffer) || buffer[0] == '\0') return false;
    given = target = buffer;
    for (int hops = 0;; ++hops) {
        if (lstat(target.c_str(), &old.info) != 0) {
            if (errno != ENOENT) return false;
            break;
        }
        if (!S_ISLNK(old.info.st_mode)) {
            old.exists = true;
            break;
        }
        char link[4096];
        const ssize_t length = readlink(target.c_str(), link, sizeof link);
        // Past 40 links the chain is taken for a loop, as the system takes it.
        if (hops == 40 || length <= 0 || size_t(length) >= sizeof link) return false;
        const std::string next(link, size_t(length));
        const size_t slash = target.rfind('/');
        target = next[0] == '/' || slash == std::string::npos ? next : target.substr(0, slash + 1) + next;
    }
    // Writing in place would have been refused for a file that is not a plain
    // file and for one the user may not write. The super-user, whom rights do
    // not stop, still keeps off a file whose owner gave up the right to write
    // it: someone marked that frame to be kept.
    return !old.exists || (S_ISREG(old.info.st_mode) && (old.info.st_mode & S_IWUSR) != 0 &&
                           faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0);
}

// Calls `take` with each name in the folder.
template <class Take>
void ForEachName(const NativeText& folder, Take take) {
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) take(NativeText(entry->d_name));
        closedir(dir);
    }
}

// Removes a name; a link goes, never what it leads to.
void RemoveName(const NativeText& path) { unlink(path.c_str()); }

// A new file under `path`, open for writing, made here and now: a file or a
// link already under that name makes it fail rather than be written through,
// and sets `taken`.
FILE* CreateNew(const NativeText& path, const OldFile& old, bool& taken) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        taken = errno == EEXIST;
        return nullptr;
    }
    if (old.exists) {
        // The frame keeps its owner and rights, as a write in place kept them;
        // only the super-user may hand a file to another owner, so a refusal is
        // no failure.
        if (fchown(fd, old.info.st_uid, old.info.st_gid) != 0) {
        }
        fchmod(fd, old.info.st_mode & 0777);
    }
    FILE* file = fdopen(fd, "wb");
    if (!file) {
        close(fd);
        unlink(path.c_str());
    }
    return file;
}

bool SyncFile(FILE* file) { return fsync(fileno(file)) == 0; }

bool MoveOver(const NativeText& from, const NativeText& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

// The new name lives in the folder: synced too, it outlasts a crash. The file
// is in place whatever this gives; a folder that cannot be synced (some file
// systems refuse) leaves it as durable as the system makes it.
void SyncFolder(const NativeText& folder) {
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    fsync(dir);
    close(dir);
}

#else  // _WIN32

using NativeText = std::wstring;
const char* const kSeparator = "\\";

struct OldFile {};

// The file that `path` (in the system's form: `given`) names, a link followed
// to the file it leads to: that file gets the new text and the link stays. A link that leads nowhere, a
// folder and a file marked read-only may not be replaced: false.
bool FindTarget(const CString& path, NativeText& given, NativeText& target, OldFile&) {
    if (HasInnerZero(path) || path.IsEmpty()) return false;
    given = target = path.Std();
    DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        const HANDLE linked = CreateFileW(target.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (linked == INVALID_HANDLE_VALUE) return false;
        std::wstring final(32768, L'\0');
        const DWORD length = GetFinalPathNameByHandleW(linked, &final[0], DWORD(final.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        CloseHandle(linked);
        if (length == 0 || length >= final.size()) return false;
        target.assign(final, 0, length);
        attributes = GetFileAttributesW(target.c_str());
    }
    return attributes == INVALID_FILE_ATTRIBUTES ||
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// Calls `take` with each name in the folder.
template <class Take>
void ForEachName(const NativeText& folder, Take take) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        take(NativeText(found.cFileName));
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// Removes a name; a link goes, never what it leads to.
void RemoveName(const NativeText& path) { DeleteFileW(path.c_str()); }

// A new file under `path`, open for writing, made here and now: a file or a
// link already under that name makes it fail rather than be written through,
// and sets `taken`.
FILE* CreateNew(const NativeText& path, const OldFile&, bool& taken) {
    const HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
        return nullptr;
    }
    const int fd = _open_osfhandle(intptr_t(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        DeleteFileW(path.c_str());
        return nullptr;
    }
    FILE* file = _fdopen(fd, "wb");
    if (!file) {
        _close(fd);
        DeleteFileW(path.c_str());
    }
    return file;
}

bool SyncFile(FILE* file) { return FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)))) != 0; }

// A plain rename refuses an existing target here; this call replaces it, and
// returns once the move is on the disk.
bool MoveOver(const NativeText& from, const NativeText& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// The write-through move has put the folder's new entry on the disk.
void SyncFolder(const NativeText&) {}

#endif

}  // namespace

CkqFileReplacement::~CkqFileReplacement() { Abandon(); }

void CkqFileReplacement::Abandon() {
    if (pFile) std::fclose(pFile);
    pFile = nullptr;
    if (!sTemporary.empty()) RemoveName(sTemporary);
    sTemporary.clear();
}

FILE* CkqFileReplacement::Open(const CString& path) {
    Abandon();
    NativeText given, target;
    OldFile old;
    if (!FindTarget(path, given, target, old)) return nullptr;

    // What writes cut short left behind. Another writer of the same file at the
    // same time loses its temporary file and reports its write as failed,
    // leaving this one's in place. Earlier versions wrote the single name beside
    // the path as given, never beside a link's target: there, in what may be
    // anyone's shared store, only the names this writer draws are its own.
    const NativeText separator = Widen<NativeText::value_type>(kSeparator);
    NativeText folder, name;
    const auto removeLeftovers = [&](bool withSingleName) {
        ForEachName(folder, [&](const NativeText& entry) {
            if (IsTemporaryOf(entry, name, withSingleName)) RemoveName(folder + separator + entry);
        });
    };
    SplitPath(given, folder, name);
    removeLeftovers(true);
    SplitPath(target, folder, name);
    if (target != given) removeLeftovers(false);

    for (int attempt = 0; attempt < kTemporaryTries; ++attempt) {
        const NativeText temporary = target + Widen<NativeText::value_type>(".") +
                                     NewSuffix<NativeText::value_type>() + Widen<NativeText::value_type>(".tmp");
        bool taken = false;
        FILE* file = CreateNew(temporary, old, taken);
        if (file) {
            sTarget = target;
            sFolder = folder;
            sTemporary = temporary;
            pFile = file;
            return file;
        }
        if (!taken) return nullptr;
    }
    return nullptr;
}

bool CkqFileReplacement::Commit() {
    if (!pFile) return false;
    FILE* file = pFile;
    pFile = nullptr;
    bool done = std::fflush(file) == 0;
    done = SyncFile(file) && done;
    done = std::fclose(file) == 0 && done;
    done = done && MoveOver(sTemporary, sTarget);
    if (!done) {
        Abandon();
        return false;
    }
    sTemporary.clear();
    SyncFolder(sFolder);
    return true;
}
