/*
 * Builds the property pages of the map kinds. The Define helpers add the parameters in a fixed
 * order, and the layout helpers fill the page's groups from the current parameter values. The two
 * event entry points hand the work to the callbacks in a CMapPageDesc. A change to a parameter
 * named in the descriptor's rebuild list rebuilds the layout and refreshes the page. The Clean
 * Cache button only bumps CleanCacheIdx. PrepareCache sees the changed value on the next cached
 * evaluation and makes new slots.
 */
#include "kqPageHelpers.h"

#include "kqConnexionPage.h"

using namespace XSI;

// Makes the flat label/value list that a combo expects, numbering the labels from 0 in the order
// given. For example, {"A", "B"} gives "A", 0, "B", 1.
CValueArray kqComboItems(std::initializer_list<const wchar_t*> labels) {
    CValueArray items;
    long value = 0;
    for (const wchar_t* label : labels) {
        items.Add(CValue(label));
        items.Add(CValue(value++));
    }
    return items;
}

// Reads a play-control parameter through the GetValue command and converts it to a long.
long kqPlayControlFrame(const wchar_t* name) {
    CValueArray args;
    args.Add(CValue(name));
    args.Add(CValue(DBL_MAX));
    CValue frame;
    Application().ExecuteCommand(L"GetValue", args, frame);
    return long(frame);
}

// ---- Define ----------------------------------------------------------------------------
// Numeric defaults and ranges are given as longs, as the host converts them.

void kqAddEnableParam(CustomProperty& property) {
    property.AddParameter(L"Enable", CValue::siBool, 5, L"Enable", L"", CValue(true));
}

void kqAddOpModeParam(CustomProperty& property) {
    // Mode defaults to 1. Both its hard range and its suggested range are 0..4.
    property.AddParameter(L"OpMode", CValue::siInt4, 5, L"Mode", L"", CValue(1L), CValue(0L), CValue(4L), CValue(0L),
                          CValue(4L));
}

void kqAddLiveMapParams(CustomProperty& property, long postProcessDefault) {
    kqAddEnableParam(property);
    kqAddOpModeParam(property);
    // The default depends on the kind. The combo built in kqAddPostProcessGroup labels only the
    // values 0 to 2.
    property.AddParameter(L"OpWeightPostProcess", CValue::siInt4, 5, L"OpWeightPostProcess", L"",
                          CValue(postProcessDefault), CValue(0L), CValue(4L), CValue(0L), CValue(4L));
}

void kqAddRangedDouble(CustomProperty& property, const wchar_t* name, const wchar_t* label, long defaultValue,
                       long suggestedMin, long suggestedMax) {
    // Every ranged double shares the hard range -1000..1000; only the default and the suggested
    // range differ between callers.
    property.AddParameter(name, CValue::siDouble, 5, label, L"", CValue(defaultValue), CValue(-1000L), CValue(1000L),
                          CValue(suggestedMin), CValue(suggestedMax));
}

void kqAddMinMaxParams(CustomProperty& property, const wchar_t* minLabel, long minDefault, const wchar_t* maxLabel) {
    // Max always defaults to 1, and its suggested range (0..20) is wider than Min's (0..10).
    kqAddRangedDouble(property, L"Min", minLabel, minDefault, 0, 10);
    kqAddRangedDouble(property, L"Max", maxLabel, 1, 0, 20);
}

void kqAddFrameRangeParams(CustomProperty& property) {
    // The defaults are the play control's In and Out at the time the property is defined. A later
    // change of the play range does not reach existing properties.
    const long startFrame = kqPlayControlFrame(L"PlayControl.In");
    const long endFrame = kqPlayControlFrame(L"PlayControl.Out");
    kqAddFrameRangeParams(property, startFrame, endFrame);
}

void kqAddFrameRangeParams(CustomProperty& property, long startFrame, long endFrame) {
    property.AddParameter(L"StartFrame", CValue::siInt4, 5, L"StartFrame", L"", CValue(startFrame), CValue(-10000L),
                          CValue(10000L), CValue(1L), CValue(100L));
    property.AddParameter(L"EndFrame", CValue::siInt4, 5, L"EndFrame", L"", CValue(endFrame), CValue(-10000L),
                          CValue(10000L), CValue(1L), CValue(100L));
}

void kqAddCleanCacheParam(CustomProperty& property) {
    // A counter whose value is never used as a number: only a change of the value counts, through
    // kqCleanCache and the comparison in PrepareCache.
    property.AddParameter(L"CleanCacheIdx", CValue::siInt4, 5, L"CleanCacheIdx", L"", CValue(false));
}

void kqAddCachedMapParams(CustomProperty& property, long postProcessDefault, const wchar_t* minLabel,
                          long minDefault, const wchar_t* maxLabel) {
    // The order of these calls sets each parameter's position. CCachedKindDesc reads OpMode,
    // StartFrame, EndFrame and CleanCacheIdx by position, so a reordering must be matched there.
    kqAddLiveMapParams(property, postProcessDefault);
    kqAddMinMaxParams(property, minLabel, minDefault, maxLabel);
    kqAddFrameRangeParams(property);
    kqAddCleanCacheParam(property);
}

void kqAddOperatorPathParam(CustomProperty& property) {
    // Starts as an empty string.
    property.AddParameter(L"OperatorFullPath", CValue::siString, 4, L"", L"", CValue(CString()));
}

// ---- layout ----------------------------------------------------------------------------

void kqStartPage(PPGLayout& layout, const CustomProperty& property, const wchar_t* helpPage) {
    // A layout that is not valid is replaced by the property's own layout. Clear then empties it
    // so that each rebuild starts from nothing.
    if (!layout.IsValid()) layout = property.GetPPGLayout();
    layout.PutAttribute(siUIHelpFile, CValue(CString::FromUtf8(KORVANE_HELP_LOCATION) + helpPage));
    layout.Clear();
}

void kqAddExecutionStateGroup(PPGLayout& layout) {
    layout.AddGroup(L"Execution State", true, 0);
    layout.AddItem(L"Enable", L"Enable");
    layout.EndGroup();
}

void kqAddModeCombo(PPGLayout& layout, const CValueArray& modes) {
    PPGItem mode = layout.AddItem(L"OpMode", L"Mode", siControlCombo);
    mode.PutUIItems(modes);
    mode.PutAttribute(siUINoLabel, CValue(true));
}

void kqAddModeGroup(PPGLayout& layout, const CustomProperty& property, const CValueArray& modes,
                    CModeGroupCaching caching, const wchar_t* processingLabel, const CValueArray& processingModes) {
    layout.AddGroup(L"Mode", true, 0);
    kqAddModeCombo(layout, modes);
    // The caching controls mean something only while the operator caches.
    if (caching == kqCachingItems && property.GetParameterValue(L"OpMode", DBL_MAX) == CValue(2L)) {
        layout.AddButton(L"CleanCache", L"Clean Cache");
        layout.AddItem(L"StartFrame", L"Start Frame");
        layout.AddItem(L"EndFrame", L"End Frame");
        // A null label leaves out the ProcessingMode combo; the caller's processingModes are then
        // not read.
        if (processingLabel) {
            PPGItem processing = layout.AddItem(L"ProcessingMode", processingLabel, siControlCombo);
            processing.PutUIItems(processingModes);
            processing.PutAttribute(siUINoLabel, CValue(true));
        }
    }
    layout.EndGroup();
}

void kqAddPostProcessGroup(PPGLayout& layout, const wchar_t* minParam, const wchar_t* maxParam,
                           CPostProcessOrder order, const wchar_t* leadingItem) {
    layout.AddGroup(L"Post-Process", true, 0);
    if (leadingItem) layout.AddItem(leadingItem, leadingItem);
    // The order value puts Min and Max either before or after the combo.
    if (order == kqRangeThenCombo) {
        layout.AddItem(minParam, L"Min");
        layout.AddItem(maxParam, L"Max");
    }
    PPGItem postProcess = layout.AddItem(L"OpWeightPostProcess", L"Post-Process", siControlCombo);
    postProcess.PutUIItems(kqComboItems({L" None ", L" Clamp ", L" Change Range "}));
    if (order == kqComboThenRange) {
        layout.AddItem(minParam, L"Min");
        layout.AddItem(maxParam, L"Max");
    }
    layout.EndGroup();
}

// ---- events ----------------------------------------------------------------------------

CStatus kqDefinePageLayout(CRef& in_ctxt, const CMapPageDesc& desc) {
    PPGEventContext ctxt(in_ctxt);
    if (!ctxt.IsValid()) return CStatus::OK;
    // The layout event carries no property, so the rebuild callback gets an empty property and
    // must build from the layout alone.
    CustomProperty none;
    desc.pfnRebuildLayout(none, PPGLayout(ctxt.GetSource()));
    return CStatus::OK;
}

CStatus kqHandlePageEvent(CRef& in_ctxt, const CMapPageDesc& desc) {
    PPGEventContext ctxt(in_ctxt);
    if (!ctxt.IsValid()) return CStatus::OK;

    switch (ctxt.GetEventID()) {
        case PPGEventContext::siOnInit: {
            CustomProperty property(ctxt.GetSource());
            desc.pfnRebuildLayout(property, property.GetPPGLayout());
            // Refresh makes the open page show the rebuilt layout.
            ctxt.PutAttribute(L"Refresh", CValue(true));
            break;
        }
        case PPGEventContext::siParameterChange: {
            Parameter changed(ctxt.GetSource());
            const CString name = changed.GetScriptName();
            // Null entries in the rebuild list are skipped. The first matching name rebuilds the
            // page once and stops the scan.
            for (const wchar_t* rebuildOn : desc.aRebuildOn) {
                if (rebuildOn && name == rebuildOn) {
                    CustomProperty property(changed.GetParent());
                    desc.pfnRebuildLayout(property, property.GetPPGLayout());
                    ctxt.PutAttribute(L"Refresh", CValue(true));
                    break;
                }
            }
            break;
        }
        case PPGEventContext::siButtonClicked: {
            // The connexion commands rebuild the page themselves.
            CustomProperty property(ctxt.GetSource());
            const CString button = ctxt.GetAttribute(L"Button").GetAsText();
            // The kind's own button callback goes first; a true return means it handled the
            // button.
            if (desc.pfnButton && desc.pfnButton(property, button)) break;
            // In a kind with connexions every other button goes to the connexion handler.
            // CleanCache then works only if that handler deals with it.
            if (desc.pConnexions) kqHandleConnexionButton(ctxt, property, button, *desc.pConnexions);
            else if (desc.bCleanCacheButton && button == L"CleanCache") kqCleanCache(property);
            break;
        }
        default:
            break;
    }
    return CStatus::OK;
}

void kqCleanCache(CustomProperty& property) {
    // Read, add 1, write back; reaching a new value is all that matters.
    const long clean = property.GetParameterValue(L"CleanCacheIdx", DBL_MAX);
    property.PutParameterValue(L"CleanCacheIdx", CValue(clean + 1), DBL_MAX);
}

void kqInspectProperty(const CustomProperty& property) {
    CValueArray inspect(5);
    inspect[0] = CValue(property.GetFullName());
    inspect[1] = CValue(CString());
    inspect[2] = CValue(CString());
    inspect[3] = CValue(L"1");
    inspect[4] = CValue(true);
    CValue opened;
    // Opens the property's page through the InspectObj command, passing the property's full name
    // as its first argument.
    Application().ExecuteCommand(L"InspectObj", inspect, opened);
}
