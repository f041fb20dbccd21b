// The cache map operator: records and plays back a weight map per frame, in
// memory or in one binary file per frame.
#pragma once

#include <cstdio>
#include <memory>
#include <vector>

#include "CFilesSequence.h"
#include "CTiming.h"
#include "kqCommon.h"

// ---- frame files ------------------------------------------------------------------
// A frame file is a signed 32-bit count N, then N doubles, all little-endian,
// nothing before or after: 4 + 8N bytes.

/// Writes `count` values as one frame file. False when a write is short.
bool kqWriteCacheFile(FILE* file, const double* values, long count);
/// Reads the count at the start of a frame file. False when the file ends first.
bool kqReadCacheCount(FILE* file, long& count);
/// Reads the `count` values that follow the count into `values`. False, with
/// `values` empty, when the count is negative or the file ends before them.
bool kqReadCacheValues(FILE* file, long count, std::vector<double>& values);

// ---- operator -----------------------------------------------------------------------

/// The operator's user data.
class CkqCacheMapOp {
public:
    CkqCacheMapOp();

    /// One evaluation of the output port; always OK, failures are log lines.
    XSI::CStatus Update(XSI::UpdateContext& ctxt, XSI::OutputPort& out);

    long lLastMode;  // OpMode of the last enabled evaluation; -1 when new or after a disabled one
    CTiming oTiming;
    CFilesSequence oFiles;
    /// One slot per frame StartFrame..EndFrame; null when new.
    std::unique_ptr<XSI::CDoubleArray[]> pFrameStore;
    long lStoreCount = 0;  // slots in pFrameStore: none for a reversed range
    /// This evaluation's input, replaced by what a successful read gives.
    XSI::CDoubleArray oLastWeights;

private:
    void ResetStore(long count);
    /// The slot of a frame index, or null when the store has none for it.
    XSI::CDoubleArray* Slot(long index);
    /// Reads the current (and, between frames, the next) file into oLastWeights.
    bool ReadFrame(const XSI::CString& current, const XSI::CString& next, const TIME_OUT_s& timing);
    void WriteFrame(const XSI::CString& current);

    // Buffers of a read, kept so that their capacity is reused from frame to frame.
    std::vector<double> oFileValues;
    std::vector<double> oNextValues;
};

// ---- apply ----------------------------------------------------------------------------

/// The weight map (its full name) of a cache map in the scene, `self` aside,
/// whose frame files are those of a map with this FullPath under this RootPath
/// (as stored: it is resolved here); "" when there is none.
XSI::CString kqCacheMapSharingFiles(const XSI::CString& fullPath, const XSI::CString& rootPath, const XSI::CRef& self);
/// The default cache root, "CacheMap" under the installation path; made (and
/// logged) when it does not exist yet.
XSI::CString hlpGetPathRoot();
/// Applies the cache operator to the weight map with the property as its
/// property input, and sets the operator's own parameters; returns the operator.
/// Applies nothing, and gives an empty reference with an error line, when the
/// map's frame files under the property's RootPath would be another cache map's.
XSI::CRef hlpApplyCacheMapOp(XSI::CustomProperty& property, XSI::ClusterProperty weightMap);
