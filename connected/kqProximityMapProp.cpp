// The proximity map property: the operator's parameters and its page.
#include "kqConnexionPage.h"
#include "kqConnexions.h"
#include "kqPageHelpers.h"

using namespace XSI;

XSIPLUGINCALLBACK CStatus Korvane_kqProximityMapProp_Define(CRef& in_ctxt) {
    Context ctxt(in_ctxt);
    CustomProperty property(ctxt.GetSource());

    // The operator reads these by position: the order is part of its contract.
    kqAddLiveMapParams(property, 0);
    kqAddRangedDouble(property, L"Near", L"Near", 0, 0, 10);
    kqAddRangedDouble(property, L"Far", L"Far", 10, 0, 20);
    kqAddFrameRangeParams(property);
    property.AddParameter(L"AddMode", CValue::siBool, 5, L"AddMode", L"", CValue(true));
    kqAddCleanCacheParam(property);
    property.AddParameter(L"ProcessingMode", CValue::siInt4, 5, L"ProcessingMode", L"", CValue(0L));

    // The falloff runs from 0 at Near to 1 at Far, the percentage of the range
    // being its time.
    Parameter falloffParam;
    property.AddFCurveParameter(L"Falloff", falloffParam);
    FCurve falloff(falloffParam.GetValue(DBL_MAX));
    falloff.RemoveKeys(CTime(DBL_MAX), CTime(DBL_MAX));
    falloff.BeginEdit();
    falloff.AddKey(CTime(0.0), CValue(0.0), 0, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, false);
    falloff.AddKey(CTime(100.0), CValue(1.0), 0, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, false);
    falloff.EndEdit();

    kqAddOperatorPathParam(property);
    kqAddMinMaxParams(property, L"Min", 0, L"Max");
    hlpDefineConnexionSlots(property, kqProximitySlots);
    return CStatus::OK;
}

CStatus Korvane_kqProximityMapProp_RebuildLayout(CustomProperty& property, PPGLayout layout) {
    kqStartPage(layout, property, L"proximitymap.html");
    layout.AddTab(L"Proximity Weightmap");
    kqAddExecutionStateGroup(layout);
    kqAddModeGroup(layout, property,
                   kqComboItems({L" Hold ", L" Read From Objects ", L" Read From Objects - Caching "}), kqCachingItems,
                   L"Processing", kqComboItems({L" Normal Caching ", L" Keep Maximum "}));

    layout.AddGroup(L"Spatial Range", true, 0);
    layout.AddItem(L"Near", L"Near");
    layout.AddItem(L"Far", L"Far");
    layout.AddItem(L"Falloff", L"Falloff");
    layout.EndGroup();

    kqAddPostProcessGroup(layout, L"Min", L"Max");

    // Without an operator the connexion tab logs its not-found line and ends
    // after "Additive Mode"; the page is still good to show.
    kqBuildConnexionSection(layout, property, kqProximityPage);
    return CStatus::OK;
}

static const CMapPageDesc kqProximityMapPage = {
    Korvane_kqProximityMapProp_RebuildLayout, {L"OpMode", L"OpWeightPostProcess"}, nullptr, &kqProximityPage, false};

XSIPLUGINCALLBACK CStatus Korvane_kqProximityMapProp_DefineLayout(CRef& in_ctxt) {
    return kqDefinePageLayout(in_ctxt, kqProximityMapPage);
}

XSIPLUGINCALLBACK CStatus Korvane_kqProximityMapProp_PPGEvent(CRef& in_ctxt) {
    return kqHandlePageEvent(in_ctxt, kqProximityMapPage);
}
