// Names the files of a numbered file sequence: one file per frame, in a directory
// tree described by five path parts.
#pragma once

#include "kqCommon.h"

/// The separator with which the path parts are joined.
#ifdef _WIN32
#define KQ_PATH_SEPARATOR L"\\"
#else
#define KQ_PATH_SEPARATOR L"/"
#endif

class CFilesSequence {
public:
    CFilesSequence();
    virtual ~CFilesSequence();

    /// Takes the five parts (root, model, object, cluster, map) and forgets every
    /// filter and result. Always true.
    bool SetPath(XSI::CString& root, XSI::CString& model, XSI::CString& object, XSI::CString& cluster,
                 XSI::CString& map);
    /// root/model/object/cluster_map.<frame padded with zeros to padLength>.<extension>;
    /// the extension comes without its dot. A longer frame text is never cut.
    XSI::CString Format(XSI::CString extension, long padLength, long frame) const;

    bool AddExtensionFilter(XSI::CString& extension);
    XSI::CStringArray& GetExtensionFilters();
    /// Drops every entry equal to the argument, keeping the order of the others.
    bool RemExtensionFilters(XSI::CString& extension);
    bool AddPadLengthFilter(long padLength);
    XSI::CValueArray& GetPadLengthFilters();
    bool RemPadLengthFilters(long padLength);
    bool AddFileNameFilter(XSI::CString& fileName);
    XSI::CStringArray& GetFileNameFilters();
    bool RemFileNameFilters(XSI::CString& fileName);

    long GetSequenceCount();
    long GetExtensionCount();
    XSI::CStringArray& GetExtensions();
    long GetPadLengthCount();
    XSI::CValueArray& GetPadLengths();

    /// Kept for the interface; they find nothing and change nothing.
    void GetFile(long index, long frame, XSI::CString& file);
    void GetFile(XSI::CString& extension, XSI::CString& padLength, long frame, XSI::CString& file);

    XSI::CString szRootPath;
    XSI::CString szModelName;
    XSI::CString szObjectName;
    XSI::CString szClusterName;
    XSI::CString szMapName;
    XSI::CStringArray oExtensionFilters;
    XSI::CValueArray oPadLengthFilters;
    XSI::CStringArray oFileNameFilters;
    long lSequenceCount;
    long lExtensionCount;
    XSI::CStringArray oExtensions;
    long lPadLengthCount;
    XSI::CValueArray oPadLengths;
};
