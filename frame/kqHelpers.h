// The helper library shared by every map kind: logging, picking and selection,
// weight-map, property and operator creation, connexions, paths and files.
#pragma once

#include <cstdio>
#include <string>

#include "kqCommon.h"

// ---- log ---------------------------------------------------------------------
/// Two information lines: the tag with the version text, then the command's title.
void hlpLogWelcome(const XSI::CString& title);
/// Tag, " >> " and the text, as information.
void hlpLog(XSI::CString text);
/// Tag, " >> " and the text, as a warning.
void hlpLogWarning(XSI::CString text);
/// Tag, " >> " and the text, as an error.
void hlpLogError(XSI::CString text);
/// The closing line of a command that ran to its end.
void hlpLogDone();

// ---- picking and selection -------------------------------------------------------
/// One interactive pick through the scripting model; always OK.
XSI::CStatus hlpPickElement(const XSI::CString& filter, const XSI::CString& prompt, const XSI::CString& prompt2,
                            long mode, XSI::CValue& picked, long& button, long& modifier);
/// Picks until the user ends picking; appends the picks to entry 0.
void hlpPickTargets(XSI::CValueArray& arguments, const wchar_t* filter);
/// Appends the selected items to entry 0.
void hlpGetSelection(XSI::CValueArray& arguments);
/// Targets from the selection (or picks when nothing is selected), turned into weight maps in entry 1.
void hlpGetWeightMapTargets(XSI::CValueArray& arguments, XSI::CString name);
/// One pick of a connexion candidate.
void hlpPickConnexions(XSI::CRef& picked, const wchar_t* filter);

// ---- weight maps, properties and operators ----------------------------------------
/// Runs "ApplyOp" with its six arguments; returns the new operator, or an empty
/// reference after an error line when the host made none.
XSI::CRef ApplyOp2(const XSI::CString& preset, const XSI::CString& connectionSet, const XSI::CValue& connectType,
                   XSI::siOperationMode mode, const XSI::CRef& outputObjects, const XSI::CValue& constructionMode);
/// Applies an operator preset with a connection string.
XSI::CRef hlpApplyOp(const XSI::CString& preset, const XSI::CString& connectionSet);
/// Deletes a scene item (nothing for an empty reference).
void hlpDeleteObj(const XSI::CRef& item);
/// Adds the kind's property ("Korvane_kq" + kind + "Prop") to the weight map's cluster.
XSI::CustomProperty hlpAddCustomProp(XSI::CValue& weightMap, XSI::CString kind);
/// Adds the kind's property to any scene item, named after the kind.
XSI::CustomProperty hlpAddCustomPropOnObject(XSI::CRef& target, XSI::CString kind);
/// Turns the targets of entry 0 into weight maps appended to entry 1; entry 0 ends empty.
void hlpCreateWeightMap(XSI::CValueArray& arguments, XSI::CString name);

// ---- connexions --------------------------------------------------------------------
/// Resolves a full name through the scripting model's dictionary.
XSI::CStatus hlpGetObject(XSI::CRef& object, XSI::CString fullName);
/// The custom operator of that full name when it reads `property` (at its
/// property port), or an empty reference.
XSI::CRef hlpGetOperator(XSI::CustomProperty& property, const XSI::CString& fullName);
XSI::CStatus hlpConnectToGroup(XSI::CRef op, long group, const XSI::CRef& object);
XSI::CStatus hlpDisconnectGroup(XSI::CRef op, long group, long instance);
XSI::CStatus hlpAddConnexionWithObject(XSI::CustomProperty& property, XSI::CString& operatorPath, const wchar_t* filter,
                                       XSI::siClassID classId, long group, XSI::CRef object);
XSI::CStatus hlpAddConnexion(XSI::CustomProperty& property, XSI::CString& operatorPath, const wchar_t* filter,
                             XSI::siClassID classId, long group);
void hlpRemoveConnexion(XSI::CustomProperty& property, long index, XSI::CString operatorPath, long group);
XSI::CStatus hlpRemoveConnexionFromOp(XSI::CustomProperty& property, long index, long firstParamIdx,
                                      long paramsPerConnexion, long group);

// ---- paths and files -------------------------------------------------------------------
/// The path to use in place of the given one, as the host resolves it; "" when it cannot.
XSI::CString hlpResolvePath(XSI::CString path);
/// Makes one directory; 0 when it was created, -1 otherwise.
int hlpMkDir(XSI::CString path);
/// Opens a file; null when it cannot be opened.
FILE* hlpFOpen(XSI::CString path, XSI::CString mode);
/// Opens a plain file for reading ("rb"), never waiting on what the path names.
/// Null when it cannot be opened; `bNotAFile` then tells whether the path names
/// something other than a plain file (a FIFO, a device, a folder, a socket).
FILE* hlpFOpenPlainFile(XSI::CString path, bool& bNotAFile);
/// Whether two folder paths name one folder: the same text, or two existing
/// folders that the file system takes for one (another spelling, a link to it).
bool hlpSameFolder(const XSI::CString& a, const XSI::CString& b);
/// Whether two names name one file in a folder: the same text, and on Windows,
/// whose file names ignore letter case, the same text but for case.
bool hlpSameFileName(const XSI::CString& a, const XSI::CString& b);

/// A file written whole or not at all. The new text goes to a temporary file of
/// its own beside the file and replaces it only once it is on the disk; a write
/// cut short leaves the old file as it was. When the path is a symbolic link the
/// file it leads to is replaced and the link stays.
class CkqFileReplacement {
public:
    CkqFileReplacement() = default;
    /// Closes and removes a temporary file that was not committed.
    ~CkqFileReplacement();
    CkqFileReplacement(const CkqFileReplacement&) = delete;
    CkqFileReplacement& operator=(const CkqFileReplacement&) = delete;

    /// Removes the temporary files that earlier writes of the file left behind,
    /// then makes a new one and returns it open for writing. Null when the file
    /// may not be replaced (it is not a plain file, it is marked read-only, or the
    /// user could not write it) or when no temporary file can be made beside it.
    FILE* Open(const XSI::CString& path);
    /// Flushes the temporary file to the disk, closes it and moves it over the
    /// file. False when a step fails: the temporary file is then removed and the
    /// file is left as it was.
    bool Commit();

private:
    void Abandon();

#ifdef _WIN32
    std::wstring sTarget, sFolder, sTemporary;
#else
    std::string sTarget, sFolder, sTemporary;
#endif
    FILE* pFile = nullptr;
};
