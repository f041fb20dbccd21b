// The cache map operator and its frame files.
#include "kqCacheMapOp.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "kqHelpers.h"
#include "kqLiveMapOp.h"

using namespace XSI;

namespace {

// Parameter positions on the property.
enum {
    kEnable = 0,
    kOpMode = 1,
    kStartFrame = 2,
    kEndFrame = 3,
    kOffset = 4,
    kRootPath = 5,
    kTimingMode = 6,
    kTimingScale = 7,
    kTimingWarp = 8,
};

enum { kHold = 0, kCacheToRam = 1, kReadCacheToRam = 2, kReadFromFile = 3, kWriteToFile = 4 };

const long kPadLength = 5;
const wchar_t* const kExtension = L"wmc";

void Log(const CString& text, long severity) { Application().LogMessage(text, severity); }

// Byte order is fixed by the format, not by the machine.
void PutLE(unsigned char* bytes, uint64_t v, int size) {
    for (int i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint64_t GetLE(const unsigned char* bytes, int size) {
    uint64_t v = 0;
    for (int i = 0; i < size; ++i) v |= uint64_t(bytes[i]) << (8 * i);
    return v;
}

// FullPath split at every ".": one empty part to start, a new one at each dot.
std::vector<CString> SplitAtDots(const CString& text) {
    std::vector<CString> parts(1);
    for (ULONG i = 0; i < text.Length(); ++i) {
        if (text[i] == L'.')
            parts.emplace_back();
        else
            parts.back() += text[i];
    }
    return parts;
}

// A frame travels with a scene from anyone: one NaN or infinity read from it
// would spread through every map computed from this one.
const wchar_t* const kNotFinite = L" (holds a value that is not a finite number)";
bool AllFinite(const std::vector<double>& values) { return kqAllFinite(values.data(), values.size()); }

void LogNoRoot() { hlpLogError(L"The cache map's RootPath is empty: no cache file is read or written!"); }

// A part that the split did not produce names nothing: it reads as empty.
CString Part(const std::vector<CString>& parts, size_t i) { return i < parts.size() ? parts[i] : CString(); }

// The folder and file parts of a map's full name, ending in
// object.primitive.container.cluster.map. Every field before the object names
// the models it sits in, outermost first; together they make one folder, joined
// with "." as in the full name, so that maps of nested models keep their own
// files. A name of six fields or fewer reads as model.object.primitive.container
// .cluster.map, its missing fields empty.
struct MapPathParts {
    CString model, object, cluster, map;
};
MapPathParts PathParts(const std::vector<CString>& parts) {
    if (parts.size() <= 6) return {Part(parts, 0), Part(parts, 1), Part(parts, 4), Part(parts, 5)};
    const size_t objectAt = parts.size() - 5;
    MapPathParts out{parts[0], parts[objectAt], parts[parts.size() - 2], parts[parts.size() - 1]};
    for (size_t i = 1; i < objectAt; ++i) out.model += L"." + parts[i];
    return out;
}

// ---- the scene's cache maps -------------------------------------------------------
// The frame files of two maps can be the same files: "A_B" + "_" + "W" and
// "A" + "_" + "B_W" are one name, a renamed object's map keeps the name it was
// applied under, two roots may be one folder. Each map would then read the
// other's frames and write over them, so a map refuses any frame file that
// another cache map in the scene names.
//
// Every cache operator alive is listed here with the names it was last seen to
// give, so that an evaluation compares names without reading every other map's
// parameters: a map is seen when it evaluates in a file mode, and the first
// time by whichever map looks first. Only a map whose names match is read
// afresh, its root resolved and its folder looked up on the disk. A map whose
// FullPath has changed since it was seen is missed until it evaluates in a file
// mode; until then it reads and writes nothing, and then it sees the others.
// A host may evaluate on several threads: the list is only read and written
// under its lock, and the host is called outside it.

// The file name of a frame without its frame number and extension.
CString FileNameOf(const MapPathParts& names) { return names.cluster + L"_" + names.map; }

struct CSeenCacheMap {
    CRef op;
    bool bSeen = false;
    CString fullPath;
    MapPathParts names;
    CString fileName;
};

std::mutex gCacheMapsLock;
std::vector<CSeenCacheMap> gCacheMaps;

void AddCacheMap(const CRef& op) {
    std::lock_guard<std::mutex> lock(gCacheMapsLock);
    CSeenCacheMap entry;
    entry.op = op;
    gCacheMaps.push_back(entry);
}

void RemoveCacheMap(const CRef& op) {
    std::lock_guard<std::mutex> lock(gCacheMapsLock);
    gCacheMaps.erase(std::remove_if(gCacheMaps.begin(), gCacheMaps.end(),
                                    [&](const CSeenCacheMap& e) { return e.op == op; }),
                     gCacheMaps.end());
}

// Notes what a map was seen to name; nothing when it has left the list.
void Seen(CSeenCacheMap& entry, const CString& fullPath, const MapPathParts& names) {
    if (entry.bSeen && entry.fullPath == fullPath) return;
    entry.bSeen = true;
    entry.fullPath = fullPath;
    entry.names = names;
    entry.fileName = FileNameOf(names);
}
void Seen(const CRef& op, const CString& fullPath, const MapPathParts& names) {
    std::lock_guard<std::mutex> lock(gCacheMapsLock);
    for (CSeenCacheMap& e : gCacheMaps)
        if (e.op == op) Seen(e, fullPath, names);
}

// The folder that holds a map's frame files.
CString FolderOf(const CString& root, const MapPathParts& names) {
    return root + KQ_PATH_SEPARATOR + names.model + KQ_PATH_SEPARATOR + names.object;
}

// How two names compare as names of one folder's entries. Case counts in
// Linux names, but a cache root may sit on a file system that ignores it (an
// SMB share, a vfat or exFAT drive, an ext4 folder with casefold), where names
// that differ only in case are one: for those only the disk can tell.
enum ENameMatch { kOtherName, kSameName, kCaseOnly };

#ifndef _WIN32
// A letter of ASCII or Latin-1 by its upper case, with no regard to the
// language; any other character as it is.
wchar_t UpperCase(wchar_t c) {
    if ((c >= L'a' && c <= L'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return wchar_t(c - 0x20);
    return c;
}
#endif

ENameMatch MatchName(const CString& a, const CString& b) {
    if (hlpSameFileName(a, b)) return kSameName;
#ifdef _WIN32
    return kOtherName;
#else
    if (a.Length() != b.Length()) return kOtherName;
    for (ULONG i = 0; i < a.Length(); ++i)
        if (UpperCase(a[i]) != UpperCase(b[i])) return kOtherName;
    return kCaseOnly;
#endif
}

// How two maps' names compare below their roots: the file names and the object
// and model folders.
struct CNamesMatch {
    bool bMaybeOne;      // the names are one, or may be where case is ignored
    bool bFileCaseOnly;  // the file names differ, but only in case
};
CNamesMatch MatchNames(const MapPathParts& a, const CString& aFile, const MapPathParts& b, const CString& bFile) {
    const ENameMatch file = MatchName(aFile, bFile);
    return {file != kOtherName && MatchName(a.object, b.object) != kOtherName &&
                MatchName(a.model, b.model) != kOtherName,
            file == kCaseOnly};
}

// Whether the file system ignores case in a map's folder: whether that folder,
// its model and object names spelled in the other case, is still the same
// folder. A file system that ignores case does so from its top (vfat, exFAT,
// SMB), and a casefold folder passes the rule on to the folders made in it.
bool CaseIgnoredIn(const CString& root, const MapPathParts& names) {
    MapPathParts other = names;
    for (CString* part : {&other.model, &other.object}) {
        CString swapped;
        for (ULONG i = 0; i < part->Length(); ++i) {
            const wchar_t c = (*part)[i];
            swapped += c >= L'a' && c <= L'z' ? wchar_t(c - 0x20) : c >= L'A' && c <= L'Z' ? wchar_t(c + 0x20) : c;
        }
        *part = swapped;
    }
    const CString folder = FolderOf(root, names), otherFolder = FolderOf(root, other);
    // Names without an ASCII letter ask nothing: case is taken to count.
    return otherFolder != folder && hlpSameFolder(folder, otherFolder);
}

CString FullPathOf(const Operator& op) { return CString(kqParamValue(op.GetParameters(), 0)); }

// The weight map (its full name) of a cache map other than `self` whose frame
// files are those that `fullPath` (split into `names`) names under the resolved
// `root`; "" when there is none. A map counts whatever its mode: it reads or
// writes those files as soon as it is switched to a file mode. One whose
// property is gone reads none. `self` is noted as seen with these names.
CString SharerOf(const CRef& self, const CString& fullPath, const MapPathParts& names, const CString& root) {
    const CString fileName = FileNameOf(names);
    std::vector<CRef> toRead;
    {
        std::lock_guard<std::mutex> lock(gCacheMapsLock);
        for (CSeenCacheMap& e : gCacheMaps) {
            if (e.op == self)
                Seen(e, fullPath, names);
            else if (!e.bSeen || MatchNames(names, fileName, e.names, e.fileName).bMaybeOne)
                toRead.push_back(e.op);
        }
    }
    const CString folder = FolderOf(root, names);
    for (const CRef& ref : toRead) {
        const Operator other(ref);
        if (!other.IsValid()) continue;
        const CString theirPath = FullPathOf(other);
        const MapPathParts theirs = PathParts(SplitAtDots(theirPath));
        Seen(ref, theirPath, theirs);
        const CNamesMatch match = MatchNames(names, fileName, theirs, FileNameOf(theirs));
        if (!match.bMaybeOne) continue;
        const CustomProperty property(other.GetInputPortAt(0, 1, 0).GetValue());
        if (!property.IsValid()) continue;
        const CString theirRoot = hlpResolvePath(CString(kqParamValue(property.GetParameters(), kRootPath)));
        // Object or model names that differ only in case name one folder
        // exactly where the file system ignores case: the folder question
        // answers for them. File names in one folder need the folder's rule.
        if (theirRoot.IsEmpty() || !hlpSameFolder(folder, FolderOf(theirRoot, theirs))) continue;
        if (match.bFileCaseOnly && !CaseIgnoredIn(root, names)) continue;
        const CRef map = other.GetInputPortAt(0, 0, 0).GetTarget();
        return map.IsValid() ? map.GetAsText() : other.GetFullName();
    }
    return CString();
}

// Whether this evaluation may not touch its frame files; says why when so.
bool FilesRefused(bool noRoot, const CString& sharer, const CString& current) {
    if (noRoot) {
        LogNoRoot();
        return true;
    }
    if (sharer.IsEmpty()) return false;
    Log(L"[kqCacheMapOp] > Refused: " + current + L" is also a frame file of the cache map on " + sharer +
            L"; no cache file is read or written!",
        siErrorMsg);
    return true;
}

}  // namespace

CString kqCacheMapSharingFiles(const CString& fullPath, const CString& rootPath, const CRef& self) {
    const CString root = hlpResolvePath(rootPath);
    // Without a root a map reads and writes nothing.
    if (root.IsEmpty()) return CString();
    return SharerOf(self, fullPath, PathParts(SplitAtDots(fullPath)), root);
}

// ---- frame files ------------------------------------------------------------------

bool kqWriteCacheFile(FILE* file, const double* values, long count) {
    unsigned char bytes[8];
    PutLE(bytes, uint64_t(uint32_t(int32_t(count))), 4);
    if (std::fwrite(bytes, 1, 4, file) != 4) return false;
    for (long i = 0; i < count; ++i) {
        uint64_t bits;
        std::memcpy(&bits, &values[i], sizeof bits);
        PutLE(bytes, bits, 8);
        if (std::fwrite(bytes, 1, 8, file) != 8) return false;
    }
    return true;
}

bool kqReadCacheCount(FILE* file, long& count) {
    unsigned char bytes[4];
    if (std::fread(bytes, 1, 4, file) != 4) return false;
    count = long(int32_t(uint32_t(GetLE(bytes, 4))));
    return true;
}

bool kqReadCacheValues(FILE* file, long count, std::vector<double>& values) {
    values.clear();
    if (count < 0) return false;
    // Grown as values arrive rather than sized by the count: a count that the
    // file does not back must not cost its memory.
    unsigned char bytes[8];
    for (long i = 0; i < count; ++i) {
        if (std::fread(bytes, 1, 8, file) != 8) {
            values.clear();
            return false;
        }
        const uint64_t bits = GetLE(bytes, 8);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        values.push_back(value);
    }
    return true;
}

// ---- operator -----------------------------------------------------------------------

CkqCacheMapOp::CkqCacheMapOp() : lLastMode(-1) {}

void CkqCacheMapOp::ResetStore(long count) {
    lStoreCount = count > 0 ? count : 0;
    pFrameStore.reset(lStoreCount > 0 ? new CDoubleArray[size_t(lStoreCount)] : nullptr);
}

CDoubleArray* CkqCacheMapOp::Slot(long index) {
    if (index < 0 || index >= lStoreCount) return nullptr;
    return &pFrameStore[size_t(index)];
}

CStatus CkqCacheMapOp::Update(UpdateContext& ctxt, OutputPort& out) {
    if (out.GetName() != CString(L"OutWeightMap")) return CStatus::OK;

    Operator oper = ctxt.GetOperator();
    CustomProperty property(oper.GetInputPortAt(0, 1, 0).GetValue());
    const CParameterRefArray params = property.GetParameters();
    if (!bool(kqParamValue(params, kEnable))) {
        lLastMode = -1;
        return CStatus::OK;
    }

    const long opMode = long(kqParamValue(params, kOpMode));
    TIME_IN_s timeIn;
    timeIn.dTime = ctxt.GetCurrentFrame();
    timeIn.lStart = long(kqParamValue(params, kStartFrame));
    timeIn.lEnd = long(kqParamValue(params, kEndFrame));
    timeIn.dOffset = double(kqParamValue(params, kOffset));
    timeIn.lTimingMode = long(kqParamValue(params, kTimingMode));
    timeIn.dTimingScale = double(kqParamValue(params, kTimingScale));
    timeIn.dWarpedTime = double(FCurve(kqParamValue(params, kTimingWarp)).Eval(CTime(timeIn.dTime)));
    TIME_OUT_s timing;
    timing.bCountChanged = false;
    oTiming.Update(timeIn, timing);

    CString current;
    CString next;
    CString sharer;
    bool noRoot = false;
    if (opMode >= kReadCacheToRam) {
        const CString fullPath = FullPathOf(oper);
        const std::vector<CString> parts = SplitAtDots(fullPath);
        CString root = hlpResolvePath(CString(kqParamValue(params, kRootPath)));
        // Without a root the names would start at the top of the file system:
        // nothing is made, read or written there.
        noRoot = root.IsEmpty();
        if (!noRoot) {
            MapPathParts names = PathParts(parts);

            hlpMkDir(root + KQ_PATH_SEPARATOR + names.model);
            const CString objectDir = FolderOf(root, names);
            if (hlpMkDir(objectDir) == 0) Log(L"[kqCacheMapOp] > Created : " + objectDir, siInfoMsg);

            oFiles.SetPath(root, names.model, names.object, names.cluster, names.map);
            current = oFiles.Format(kExtension, kPadLength, timing.lFrame);
            if (!timing.bIntegerFrame) next = oFiles.Format(kExtension, kPadLength, timing.lFrame + 1);
            sharer = SharerOf(oper.GetRef(), fullPath, names, root);
        }
    }

    // Every mode starts from the input: unless a step below writes again, the
    // output is the input.
    ClusterProperty input(oper.GetInputPortAt(0, 0, 0).GetValue());
    ClusterProperty output(out.GetValue());
    oLastWeights = input.GetElements().GetArray();
    kqZeroNonFinite(oLastWeights);
    output.GetElements().PutArray(oLastWeights);

    if (timing.bCountChanged) ResetStore(timing.lCount);
    if (lLastMode != opMode)
        for (long i = 0; i < lStoreCount; ++i) pFrameStore[size_t(i)].Clear();

    CDoubleArray* slot = Slot(timing.lFrameIndex);
    switch (opMode) {
        case kHold:
            output.GetElements().PutArray(oLastWeights);
            break;
        case kCacheToRam:
            lLastMode = kCacheToRam;
            // A range without a slot for this frame (EndFrame before StartFrame)
            // records nothing and passes the input through.
            if (slot) {
                if (slot->GetCount() == 0) *slot = oLastWeights;
                output.GetElements().PutArray(*slot);
            }
            break;
        case kReadCacheToRam:
        case kReadFromFile:
            lLastMode = opMode;
            if (FilesRefused(noRoot, sharer, current)) break;
            if (opMode == kReadCacheToRam && slot && slot->GetCount() > 0) {
                output.GetElements().PutArray(*slot);
                return CStatus::OK;
            }
            if (ReadFrame(current, next, timing)) {
                output.GetElements().PutArray(oLastWeights);
                if (opMode == kReadCacheToRam && slot) *slot = oLastWeights;
            }
            break;
        case kWriteToFile:
            lLastMode = kWriteToFile;
            if (!FilesRefused(noRoot, sharer, current)) WriteFrame(current);
            break;
        default:
            break;
    }
    lLastMode = opMode;
    return CStatus::OK;
}

bool CkqCacheMapOp::ReadFrame(const CString& current, const CString& next, const TIME_OUT_s& timing) {
    const bool blend = !timing.bIntegerFrame;
    // A FIFO, a device or a folder under a frame's name is refused without
    // waiting on it: reading a FIFO that no one writes would hold the host for ever.
    bool notAFile = false, nextNotAFile = false;
    FILE* file = hlpFOpenPlainFile(current, notAFile);
    FILE* nextFile = blend && !notAFile ? hlpFOpenPlainFile(next, nextNotAFile) : nullptr;
    if (!file || (blend && !nextFile)) {
        if (file) std::fclose(file);
        if (nextFile) std::fclose(nextFile);
        if (notAFile || (file && nextNotAFile))
            Log(L"[kqCacheMapOp] > Invalid cache file: " + (notAFile ? current : next) + L" (not a plain file)",
                siErrorMsg);
        else
            Log(L"[kqCacheMapOp] > Not found: " + current, siWarningMsg);
        return false;
    }
    Log(L"[kqCacheMapOp] > Read from: " + current, siInfoMsg);

    // Only a file that holds one value per element of the map is used: anything
    // else would leave elements without a value read from the file, or write
    // past the map.
    const long elements = oLastWeights.GetCount();
    CString problem;
    CString badPath = current;
    long count = 0;
    long nextCount = 0;
    if (!kqReadCacheCount(file, count)) {
        problem = L" (no value count)";
    } else if (count != elements) {
        problem = L" (" + CValue(count).GetAsText() + L" values for a weight map of " +
                  CValue(elements).GetAsText() + L")";
    } else if (!kqReadCacheValues(file, count, oFileValues)) {
        problem = L" (ends before its " + CValue(count).GetAsText() + L" values)";
    } else if (!AllFinite(oFileValues)) {
        problem = kNotFinite;
    } else if (blend) {
        // The next file's own count is not used: the blend takes as many values
        // from it as the current file holds.
        badPath = next;
        if (!kqReadCacheCount(nextFile, nextCount))
            problem = L" (no value count)";
        else if (!kqReadCacheValues(nextFile, count, oNextValues))
            problem = L" (ends before " + CValue(count).GetAsText() + L" values)";
        else if (!AllFinite(oNextValues))
            problem = kNotFinite;
    }
    std::fclose(file);
    if (nextFile) std::fclose(nextFile);
    if (!problem.IsEmpty()) {
        Log(L"[kqCacheMapOp] > Invalid cache file: " + badPath + problem, siErrorMsg);
        return false;
    }

    double* result = oLastWeights.GetArray();
    if (blend) {
        const double t = timing.dFraction;
        for (long i = 0; i < count; ++i) result[i] = (1.0 - t) * oFileValues[size_t(i)] + t * oNextValues[size_t(i)];
    } else {
        for (long i = 0; i < count; ++i) result[i] = oFileValues[size_t(i)];
    }
    return true;
}

void CkqCacheMapOp::WriteFrame(const CString& current) {
    // The frame replaces the old file only once all of it is on the disk: a full
    // disk, a size limit or a write killed half-way must not leave a cut file
    // where a good frame was.
    CkqFileReplacement replacement;
    FILE* file = replacement.Open(current);
    if (!file) {
        hlpLogError(L"Unable to Create: " + current);
        return;
    }
    Log(L"[kqCacheMapOp] > Write to: " + current, siInfoMsg);
    if (!kqWriteCacheFile(file, oLastWeights.GetArray(), oLastWeights.GetCount()) || !replacement.Commit())
        hlpLogError(L"Unable to Write: " + current + L" (the file there is kept)");
}

// ---- callbacks ----------------------------------------------------------------------

XSIPLUGINCALLBACK CStatus kqCacheMapOp_Init(UpdateContext& ctxt) {
    ctxt.PutUserData(CValue(static_cast<void*>(new CkqCacheMapOp())));
    AddCacheMap(ctxt.GetOperator().GetRef());
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus kqCacheMapOp_Update(UpdateContext& ctxt, OutputPort& out) {
    CkqCacheMapOp* op = static_cast<CkqCacheMapOp*>(static_cast<void*>(ctxt.GetUserData()));
    // Without the state of its Init the operator has nothing to run on; the
    // output then keeps what it holds.
    if (!op) return CStatus::OK;
    return op->Update(ctxt, out);
}

XSIPLUGINCALLBACK CStatus kqCacheMapOp_Term(UpdateContext& ctxt) {
    CkqCacheMapOp* op = static_cast<CkqCacheMapOp*>(static_cast<void*>(ctxt.GetUserData()));
    delete op;
    ctxt.PutUserData(CValue());
    RemoveCacheMap(ctxt.GetOperator().GetRef());
    return CStatus::OK;
}
