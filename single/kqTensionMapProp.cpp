// The tension map property: the operator's parameters and its page.
#include "kqPageHelpers.h"
#include "kqTensionMapOp.h"

using namespace XSI;

XSIPLUGINCALLBACK CStatus Korvane_kqTensionMapProp_Define(CRef& in_ctxt) {
    Context ctxt(in_ctxt);
    CustomProperty property(ctxt.GetSource());

    // The operator reads these by position: the order is part of its contract.
    kqAddCachedMapParams(property, 1, L"Near", -1, L"Far");
    kqAddRangedDouble(property, L"Factor", L"Factor", 1, -10, 10);
    property.AddParameter(L"BlobFullPath", CValue::siString, 4, L"", L"", CValue(CString()));
    return CStatus::OK;
}

CStatus Korvane_kqTensionMapProp_RebuildLayout(CustomProperty& property, PPGLayout layout) {
    kqStartPage(layout, property, L"tensionmap.html");
    layout.AddTab(L"Tension Weightmap");
    kqAddExecutionStateGroup(layout);
    layout.AddButton(L"ResetPose", L"Reset Reference Pose");
    kqAddModeGroup(layout, property,
                   kqComboItems({L" Hold ", L" Read From Blob ", L" Read From Blob - Caching "}), kqCachingItems);
    kqAddPostProcessGroup(layout, L"Min", L"Max", kqComboThenRange, L"Factor");
    return CStatus::OK;
}

namespace {

bool HandleTensionButton(CustomProperty& property, const CString& button) {
    if (button != L"ResetPose") return false;
    // The command's handler finds the blob from its name; an empty or stale
    // name resets nothing.
    CValueArray args;
    args.Add(property.GetParameterValue(L"BlobFullPath", DBL_MAX));
    CValue unused;
    Application().ExecuteCommand(L"Korvane_kqTensionMapResetPoseCmd", args, unused);
    return true;
}

const CMapPageDesc kqTensionMapPage = {
    Korvane_kqTensionMapProp_RebuildLayout, {L"OpMode", nullptr}, HandleTensionButton, nullptr, true};

}  // namespace

XSIPLUGINCALLBACK CStatus Korvane_kqTensionMapProp_DefineLayout(CRef& in_ctxt) {
    return kqDefinePageLayout(in_ctxt, kqTensionMapPage);
}

XSIPLUGINCALLBACK CStatus Korvane_kqTensionMapProp_PPGEvent(CRef& in_ctxt) {
    return kqHandlePageEvent(in_ctxt, kqTensionMapPage);
}
