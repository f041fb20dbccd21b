// Small pieces that several property pages and Define callbacks share. The
// kinds differ in data (labels, parameter names, their page builder), so each
// passes that data to one piece of code here.
#pragma once

#include <initializer_list>

#include "kqCommon.h"

struct CConnexionPageDesc;

/// Rebuilds a kind's page for a property on the given layout (the property's
/// own when `layout` is invalid).
typedef XSI::CStatus (*CRebuildLayoutFn)(XSI::CustomProperty& property, XSI::PPGLayout layout);

/// Combo entries for consecutive values: label 0, 0, label 1, 1...
XSI::CValueArray kqComboItems(std::initializer_list<const wchar_t*> labels);

/// A play control value ("PlayControl.In", "PlayControl.Out") read as a script
/// reads it, as a frame number: the cache range defaults of the cached kinds.
long kqPlayControlFrame(const wchar_t* name);

// ---- Define ----------------------------------------------------------------------------

/// "Enable": bool, on.
void kqAddEnableParam(XSI::CustomProperty& property);
/// "OpMode", labelled "Mode": 0 to 4, Live (1) by default.
void kqAddOpModeParam(XSI::CustomProperty& property);
/// The parameters the live kinds' operators read at positions 0 to 2: Enable,
/// OpMode and "OpWeightPostProcess" (0 to 4, `postProcessDefault` by default).
void kqAddLiveMapParams(XSI::CustomProperty& property, long postProcessDefault);
/// A double from -1000 to 1000 with the given default and suggested range.
void kqAddRangedDouble(XSI::CustomProperty& property, const wchar_t* name, const wchar_t* label, long defaultValue,
                       long suggestedMin, long suggestedMax);
/// "Min" (default `minDefault`, suggested 0 to 10) and "Max" (default 1,
/// suggested 0 to 20) of the post-process, under the given labels.
void kqAddMinMaxParams(XSI::CustomProperty& property, const wchar_t* minLabel, long minDefault,
                       const wchar_t* maxLabel);
/// "StartFrame" and "EndFrame" of a cache range, defaulting to the play range.
void kqAddFrameRangeParams(XSI::CustomProperty& property);
/// The same with the defaults given.
void kqAddFrameRangeParams(XSI::CustomProperty& property, long startFrame, long endFrame);
/// "CleanCacheIdx": the index the "Clean Cache" button raises.
void kqAddCleanCacheParam(XSI::CustomProperty& property);
/// The parameters the cached kinds' operators read at positions 0 to 7: those
/// of kqAddLiveMapParams, Min and Max (as kqAddMinMaxParams), StartFrame,
/// EndFrame and CleanCacheIdx.
void kqAddCachedMapParams(XSI::CustomProperty& property, long postProcessDefault, const wchar_t* minLabel,
                          long minDefault, const wchar_t* maxLabel);
/// "OperatorFullPath": the hidden name of the operator the property drives, empty.
void kqAddOperatorPathParam(XSI::CustomProperty& property);

// ---- layout ----------------------------------------------------------------------------

/// Takes the property's own layout when `layout` is invalid, points the page
/// at its help file (`helpPage` under the help location) and empties it.
void kqStartPage(XSI::PPGLayout& layout, const XSI::CustomProperty& property, const wchar_t* helpPage);

/// The "Execution State" group with its "Enable" item.
void kqAddExecutionStateGroup(XSI::PPGLayout& layout);

/// The OpMode combo, labelled "Mode" and shown without its label.
void kqAddModeCombo(XSI::PPGLayout& layout, const XSI::CValueArray& modes);

/// Whether a "Mode" group has caching items.
enum CModeGroupCaching { kqNoCachingItems, kqCachingItems };

/// The "Mode" group: the OpMode combo with `modes`. With kqCachingItems, while
/// the property's OpMode is 2 the group also shows "Clean Cache", "Start Frame"
/// and "End Frame", then, when `processingLabel` is given, the ProcessingMode
/// combo with `processingModes`. An empty property (DefineLayout) has no mode
/// and shows none of the caching items.
void kqAddModeGroup(XSI::PPGLayout& layout, const XSI::CustomProperty& property, const XSI::CValueArray& modes,
                    CModeGroupCaching caching, const wchar_t* processingLabel = nullptr,
                    const XSI::CValueArray& processingModes = XSI::CValueArray());

/// Where the Min and Max items of a "Post-Process" group stand.
enum CPostProcessOrder { kqComboThenRange, kqRangeThenCombo };

/// The "Post-Process" group: the OpWeightPostProcess combo and the `minParam`
/// and `maxParam` items labelled "Min" and "Max", in `order`, after
/// `leadingItem` (labelled with its name) when one is given.
void kqAddPostProcessGroup(XSI::PPGLayout& layout, const wchar_t* minParam, const wchar_t* maxParam,
                           CPostProcessOrder order = kqComboThenRange, const wchar_t* leadingItem = nullptr);

// ---- events ----------------------------------------------------------------------------

/// A kind's own buttons; true when `button` was one of them.
typedef bool (*CPageButtonFn)(XSI::CustomProperty& property, const XSI::CString& button);

/// How a kind's page is built and answers its events.
struct CMapPageDesc {
    CRebuildLayoutFn pfnRebuildLayout;
    const wchar_t* aRebuildOn[2];          // parameters whose change rebuilds the page; null: none
    CPageButtonFn pfnButton;               // the kind's own buttons, tried first; null: none
    const CConnexionPageDesc* pConnexions; // the connexion buttons, "CleanCache" among them; null: none
    bool bCleanCacheButton;                // "CleanCache" on a page without connexions
};

/// DefineLayout: the page of an empty property on the context's layout.
XSI::CStatus kqDefinePageLayout(XSI::CRef& in_ctxt, const CMapPageDesc& desc);

/// PPGEvent: on opening and on a change of a rebuilding parameter, rebuilds the
/// page and asks for a refresh; a pressed button goes to the kind's buttons,
/// then to "CleanCache" or the connexion buttons.
XSI::CStatus kqHandlePageEvent(XSI::CRef& in_ctxt, const CMapPageDesc& desc);

/// "CleanCache": raises CleanCacheIdx, which the operator compares with the
/// index its cache was built for; the page stays as it is.
void kqCleanCache(XSI::CustomProperty& property);

/// Opens the property's page, non-modal, as the apply commands leave it.
void kqInspectProperty(const XSI::CustomProperty& property);
