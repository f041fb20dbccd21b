/*
 * Builds the file names of a numbered frame sequence from five path parts, and keeps three filter
 * lists (extensions, pad lengths, file names) that callers add to and remove from. SetPath takes
 * new parts and empties every list and count, so filters are added after it. The getters hand the
 * lists out by reference, so callers can also edit them in place. Format reads only the path
 * parts.
 */
#include "CFilesSequence.h"

using namespace XSI;

namespace {

// The entries of `list` that differ from `drop`, in their order.
CStringArray Without(const CStringArray& list, const CString& drop) {
    // Removes every match, not only the first: {"a", "b", "a"} without "a" leaves {"b"}.
    CStringArray kept;
    for (LONG i = 0; i < list.GetCount(); ++i)
        if (list[i] != drop) kept.Add(list[i]);
    return kept;
}

}  // namespace

// The counts start at zero; the strings and arrays start empty.
CFilesSequence::CFilesSequence() : lSequenceCount(0), lExtensionCount(0), lPadLengthCount(0) {}

CFilesSequence::~CFilesSequence() {}

bool CFilesSequence::SetPath(CString& root, CString& model, CString& object, CString& cluster, CString& map) {
    szRootPath = root;
    szModelName = model;
    szObjectName = object;
    szClusterName = cluster;
    szMapName = map;
    oExtensionFilters.Clear();
    oPadLengthFilters.Clear();
    oFileNameFilters.Clear();
    lSequenceCount = 0;
    lExtensionCount = 0;
    oExtensions.Clear();
    lPadLengthCount = 0;
    oPadLengths.Clear();
    return true;
}

CString CFilesSequence::Format(CString extension, long padLength, long frame) const {
    // Parts are joined with a backslash on Windows and a slash elsewhere. The cluster and map are
    // joined with "_" inside the file name itself.
    CString name = szRootPath + KQ_PATH_SEPARATOR + szModelName + KQ_PATH_SEPARATOR + szObjectName +
                   KQ_PATH_SEPARATOR + szClusterName + L"_" + szMapName + L".";
    // With parts r, m, o, c, w, extension "png", pad 4 and frame 7, the result is
    // r/m/o/c_w.0007.png. Frame -5 with pad 4 gives "00-5". A padLength of zero or less adds no
    // zeros.
    const CString digits = CValue(frame).GetAsText();
    // The zeros go in front of a minus sign too: the text is padded, not the number.
    if (padLength > 0 && ULONG(padLength) > digits.Length())
        name += CString(std::wstring(size_t(padLength) - digits.Length(), L'0'));
    return name + digits + L"." + extension;
}

bool CFilesSequence::AddExtensionFilter(CString& extension) {
    oExtensionFilters.Add(extension);
    return true;
}

// Returned by reference, so a caller's changes edit this object's list directly.
CStringArray& CFilesSequence::GetExtensionFilters() { return oExtensionFilters; }

bool CFilesSequence::RemExtensionFilters(CString& extension) {
    oExtensionFilters = Without(oExtensionFilters, extension);
    return true;
}

bool CFilesSequence::AddPadLengthFilter(long padLength) {
    // Stored as a CValue to fit the CValueArray; RemPadLengthFilters reads each entry back as a
    // long.
    oPadLengthFilters.Add(CValue(padLength));
    return true;
}

CValueArray& CFilesSequence::GetPadLengthFilters() { return oPadLengthFilters; }

bool CFilesSequence::RemPadLengthFilters(long padLength) {
    CValueArray kept;
    // Compares each stored value as a long, drops every match and keeps the rest in their order.
    for (LONG i = 0; i < oPadLengthFilters.GetCount(); ++i)
        if (long(oPadLengthFilters[i]) != padLength) kept.Add(oPadLengthFilters[i]);
    oPadLengthFilters = kept;
    return true;
}

bool CFilesSequence::AddFileNameFilter(CString& fileName) {
    oFileNameFilters.Add(fileName);
    return true;
}

CStringArray& CFilesSequence::GetFileNameFilters() { return oFileNameFilters; }

bool CFilesSequence::RemFileNameFilters(CString& fileName) {
    oFileNameFilters = Without(oFileNameFilters, fileName);
    return true;
}

long CFilesSequence::GetSequenceCount() { return lSequenceCount; }
long CFilesSequence::GetExtensionCount() { return lExtensionCount; }
CStringArray& CFilesSequence::GetExtensions() { return oExtensions; }
long CFilesSequence::GetPadLengthCount() { return lPadLengthCount; }
CValueArray& CFilesSequence::GetPadLengths() { return oPadLengths; }

void CFilesSequence::GetFile(long, long, CString&) {}
void CFilesSequence::GetFile(CString&, CString&, long, CString&) {}
