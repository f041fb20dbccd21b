// The cache map property: the operator's parameters and its page.
#include "kqPageHelpers.h"

using namespace XSI;

XSIPLUGINCALLBACK CStatus Korvane_kqCacheMapProp_Define(CRef& in_ctxt) {
    Context ctxt(in_ctxt);
    CustomProperty property(ctxt.GetSource());
    const long in = kqPlayControlFrame(L"PlayControl.In");
    const long out = kqPlayControlFrame(L"PlayControl.Out");

    // The operator reads these by position: the order is part of its contract.
    kqAddEnableParam(property);
    kqAddOpModeParam(property);
    kqAddFrameRangeParams(property, in, out);
    // Offset defaults to 0, is bounded to -10000..10000 and has a slider over -10..10.
    property.AddParameter(L"Offset", CValue::siInt4, 5, L"Offset", L"", CValue(0L), CValue(-10000L), CValue(10000L),
                          CValue(-10L), CValue(10L));
    property.AddParameter(L"RootPath", CValue::siString, 4, L"", L"", CValue());
    // TimingMode runs 0 to 2, the positions of the None, Scaling and Warping items that
    // RebuildLayout lists in its timing combo.
    property.AddParameter(L"TimingMode", CValue::siInt4, 5, L"TimingMode", L"", CValue(0L), CValue(0L), CValue(2L),
                          CValue(0L), CValue(2L));
    // TimingScale defaults to 0.0 with no real bound; only its slider is limited to -2..2.
    property.AddParameter(L"TimingScale", CValue::siDouble, 5, L"TimingScale", L"", CValue(0.0), CValue(-DBL_MAX),
                          CValue(DBL_MAX), CValue(-2.0), CValue(2.0));

    // The identity over the play range: warping with the default curve reads
    // the file of the current frame.
    Parameter warpParam;
    property.AddFCurveParameter(L"TimingWarp", warpParam);
    FCurve warp(warpParam.GetValue(DBL_MAX));
    warp.RemoveKeys(CTime(DBL_MAX, 3, 1.0), CTime(DBL_MAX, 3, 1.0), false);
    warp.BeginEdit();
    // Each key maps a frame to itself: with an In of 1 and an Out of 100, the keys are (1, 1) and
    // (100, 100).
    warp.AddKey(CTime(double(in)), CValue(in), 0, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, false);
    warp.AddKey(CTime(double(out)), CValue(out), 0, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, false);
    warp.EndEdit();
    warp.PutInterpolation(2);
    warp.PutExtrapolation(2);
    return CStatus::OK;
}

CStatus Korvane_kqCacheMapProp_RebuildLayout(CustomProperty& property, PPGLayout layout) {
    kqStartPage(layout, property, L"cachemap.html");
    kqAddExecutionStateGroup(layout);

    layout.AddGroup(L"Mode", true, 0);
    kqAddModeCombo(layout, kqComboItems({L" Hold ", L" Cache To RAM ", L" Read From File - Cache To RAM ",
                                         L" Read From File ", L" Write To File "}));
    layout.AddItem(L"StartFrame", L"Start Frame");
    layout.AddItem(L"EndFrame", L"End Frame");
    layout.EndGroup();

    // These four values decide which groups appear and how far the warp curve's view reaches.
    const long opMode = long(property.GetParameterValue(L"OpMode", DBL_MAX));
    const long timingMode = long(property.GetParameterValue(L"TimingMode", DBL_MAX));
    const long startFrame = long(property.GetParameterValue(L"StartFrame", DBL_MAX));
    const long endFrame = long(property.GetParameterValue(L"EndFrame", DBL_MAX));

    // Only the reading modes retime; an empty property (DefineLayout) has no
    // mode and shows none of it.
    if (opMode == 2 || opMode == 3) {
        layout.AddGroup(L"Time", true, 0);
        layout.AddItem(L"Offset", L"Offset", siControlNumber);

        layout.AddGroup(L"Processing", true, 0);
        PPGItem timing = layout.AddItem(L"TimingMode", L"Mode", siControlCombo);
        timing.PutUIItems(kqComboItems({L" None ", L" Scaling ", L" Warping "}));
        timing.PutAttribute(siUINoLabel, CValue(true));
        // The scale field shows only in Scaling mode (1), and the warp curve only in Warping mode
        // (2); None shows the combo alone.
        if (timingMode == 1) layout.AddItem(L"TimingScale", L"Scale", siControlNumber);
        if (timingMode == 2) {
            layout.AddGroup(L"Warp", true, 0);
            PPGItem curve = layout.AddFCurve(L"TimingWarp", 150);
            // The view pads the frame range by 10 across and 20 up and down: a range of 1 to 100
            // gives X from -9 to 110 and Y from -19 to 120.
            curve.PutAttribute(L"ViewMinX", CValue(startFrame - 10));
            curve.PutAttribute(L"ViewMaxX", CValue(endFrame + 10));
            curve.PutAttribute(L"ViewMinY", CValue(startFrame - 20));
            curve.PutAttribute(L"ViewMaxY", CValue(endFrame + 20));
            layout.EndGroup();
        }
        // These close Processing and then Time; the Warp group was already closed inside its own
        // branch, so the groups nest in the order they were opened.
        layout.EndGroup();
        layout.EndGroup();
    }
    return CStatus::OK;
}

// The cache page has no buttons.
static const CMapPageDesc kqCacheMapPage = {
    Korvane_kqCacheMapProp_RebuildLayout, {L"OpMode", L"TimingMode"}, nullptr, nullptr, false};

XSIPLUGINCALLBACK CStatus Korvane_kqCacheMapProp_DefineLayout(CRef& in_ctxt) {
    // DefineLayout and PPGEvent share one descriptor, so the first build and later events draw the
    // page through the same RebuildLayout.
    return kqDefinePageLayout(in_ctxt, kqCacheMapPage);
}

XSIPLUGINCALLBACK CStatus Korvane_kqCacheMapProp_PPGEvent(CRef& in_ctxt) {
    return kqHandlePageEvent(in_ctxt, kqCacheMapPage);
}
