// The mix map property: the mix operator's parameters and its page.
#include "kqConnexionPage.h"
#include "kqConnexions.h"
#include "kqPageHelpers.h"

using namespace XSI;

XSIPLUGINCALLBACK CStatus Korvane_kqMixMapProp_Define(CRef& in_ctxt) {
    Context ctxt(in_ctxt);
    CustomProperty property(ctxt.GetSource());

    // The operator reads these by position: the order is part of its contract.
    kqAddLiveMapParams(property, 0);
    kqAddRangedDouble(property, L"RangeMin", L"RangeMin", 0, -2, 2);
    kqAddRangedDouble(property, L"RangeMax", L"RangeMax", 1, -2, 2);
    kqAddOperatorPathParam(property);
    hlpDefineConnexionSlots(property, kqMixSlots);
    return CStatus::OK;
}

CStatus Korvane_kqMixMapProp_RebuildLayout(CustomProperty& property, PPGLayout layout) {
    kqStartPage(layout, property, L"mixmap.html");
    layout.AddTab(L"Weightmap Mixer");
    kqAddExecutionStateGroup(layout);
    kqAddModeGroup(layout, property,
                   kqComboItems({L" Hold ", L" Live - Average ", L" Live - Addititive ", L" Live - Maximum "}),
                   kqNoCachingItems);
    kqAddPostProcessGroup(layout, L"RangeMin", L"RangeMax");

    // The connexion tab logs its not-found line and ends after its buttons when
    // the property names no operator; the page is still good to show.
    kqBuildConnexionSection(layout, property, kqMixPage);
    return CStatus::OK;
}

// Nothing on the page depends on a parameter's value.
static const CMapPageDesc kqMixMapPage = {
    Korvane_kqMixMapProp_RebuildLayout, {nullptr, nullptr}, nullptr, &kqMixPage, false};

XSIPLUGINCALLBACK CStatus Korvane_kqMixMapProp_DefineLayout(CRef& in_ctxt) {
    return kqDefinePageLayout(in_ctxt, kqMixMapPage);
}

XSIPLUGINCALLBACK CStatus Korvane_kqMixMapProp_PPGEvent(CRef& in_ctxt) {
    return kqHandlePageEvent(in_ctxt, kqMixMapPage);
}
