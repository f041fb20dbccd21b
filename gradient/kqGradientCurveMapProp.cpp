// The gradient curve map property: the operator's parameters and its page.
#include "kqConnexionPage.h"
#include "kqConnexions.h"
#include "kqPageHelpers.h"

using namespace XSI;

XSIPLUGINCALLBACK CStatus Korvane_kqGradientCurveMapProp_Define(CRef& in_ctxt) {
    Context ctxt(in_ctxt);
    CustomProperty property(ctxt.GetSource());

    // The operator reads these by position: the order is part of its contract.
    kqAddCachedMapParams(property, 0, L"Min", 0, L"Max");
    kqAddOperatorPathParam(property);
    hlpDefineConnexionSlots(property, kqGradientCurveSlots);
    return CStatus::OK;
}

CStatus Korvane_kqGradientCurveMapProp_RebuildLayout(CustomProperty& property, PPGLayout layout) {
    kqStartPage(layout, property, L"gradientcurvemap.html");
    layout.AddTab(L"GradientCurve Weightmap");
    kqAddExecutionStateGroup(layout);
    // No parameter backs the ProcessingMode item: the operator has a single way of caching.
    kqAddModeGroup(layout, property,
                   kqComboItems({L" Hold ", L" Read From Objects ", L" Read From Objects - Caching "}), kqCachingItems,
                   L"Processing Mode", kqComboItems({L" Simple Mode ", L" Keep Maximum Mode "}));
    kqAddPostProcessGroup(layout, L"Min", L"Max");

    // Without an operator the connexion tab logs its not-found line and ends
    // after "Additive Mode"; the page is still good to show.
    kqBuildConnexionSection(layout, property, kqGradientCurvePage);
    return CStatus::OK;
}

static const CMapPageDesc kqGradientCurveMapPage = {
    Korvane_kqGradientCurveMapProp_RebuildLayout, {L"OpMode", nullptr}, nullptr, &kqGradientCurvePage, false};

XSIPLUGINCALLBACK CStatus Korvane_kqGradientCurveMapProp_DefineLayout(CRef& in_ctxt) {
    return kqDefinePageLayout(in_ctxt, kqGradientCurveMapPage);
}

XSIPLUGINCALLBACK CStatus Korvane_kqGradientCurveMapProp_PPGEvent(CRef& in_ctxt) {
    return kqHandlePageEvent(in_ctxt, kqGradientCurveMapPage);
}
