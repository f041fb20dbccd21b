// The mix map property: the mix operator's parameters and its page.
#include "kqConnexionPage.h"
#include "kqConnexions.h"
#include "kqPageHelpers.h"

using namespace XSI;

XSIPLUGINCALLBACK CStatus Korvane_kqMixMapProp_Define(CRef& in_ctxt) {
    Context ctxt(in_ctxt);
    CustomProperty property(ctxt.GetSource());

    // The operator reads these by position: the order is part of its contract.
    // Numeric defaults and ranges are given as longs, as the host converts them.
    property.AddParameter(L"Enable", CValue::siBool, 5, L"Enable", L"", CValue(true));
    property.AddParameter(L"OpMode", CValue::siInt4, 5, L"Mode", L"", CValue(1L), CValue(0L), CValue(4L), CValue(0L),
                          CValue(4L));
    property.AddParameter(L"OpWeightPostProcess", CValue::siInt4, 5, L"OpWeightPostProcess", L"", CValue(0L),
                          CValue(0L), CValue(4L), CValue(0L), CValue(4L));
    property.AddParameter(L"RangeMin", CValue::siDouble, 5, L"RangeMin", L"", CValue(0L), CValue(-1000L),
                          CValue(1000L), CValue(-2L), CValue(2L));
    property.AddParameter(L"RangeMax", CValue::siDouble, 5, L"RangeMax", L"", CValue(1L), CValue(-1000L),
                          CValue(1000L), CValue(-2L), CValue(2L));
    property.AddParameter(L"OperatorFullPath", CValue::siString, 4, L"", L"", CValue());
    hlpDefineConnexionSlots(property, kqMixSlots);
    return CStatus::OK;
}

CStatus Korvane_kqMixMapProp_RebuildLayout(CustomProperty& property, PPGLayout layout) {
    if (!layout.IsValid()) layout = property.GetPPGLayout();

    layout.PutAttribute(siUIHelpFile, CValue(CString::FromUtf8(KORVANE_HELP_LOCATION "mixmap.html")));
    layout.Clear();

    layout.AddTab(L"Weightmap Mixer");
    layout.AddGroup(L"Execution State", true, 0);
    layout.AddItem(L"Enable", L"Enable");
    layout.EndGroup();

    layout.AddGroup(L"Mode", true, 0);
    PPGItem mode = layout.AddItem(L"OpMode", L"Mode", siControlCombo);
    mode.PutUIItems(kqComboItems({L" Hold ", L" Live - Average ", L" Live - Addititive ", L" Live - Maximum "}));
    mode.PutAttribute(siUINoLabel, CValue(true));
    layout.EndGroup();

    layout.AddGroup(L"Post-Process", true, 0);
    PPGItem postProcess = layout.AddItem(L"OpWeightPostProcess", L"Post-Process", siControlCombo);
    postProcess.PutUIItems(kqComboItems({L" None ", L" Clamp ", L" Change Range "}));
    layout.AddItem(L"RangeMin", L"Min");
    layout.AddItem(L"RangeMax", L"Max");
    layout.EndGroup();

    // The connexion tab logs its not-found line and ends after its buttons when
    // the property names no operator; the page is still good to show.
    kqBuildConnexionSection(layout, property, kqMixPage);
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus Korvane_kqMixMapProp_DefineLayout(CRef& in_ctxt) {
    Context ctxt(in_ctxt);
    if (!ctxt.IsValid()) return CStatus::OK;
    CustomProperty none;
    Korvane_kqMixMapProp_RebuildLayout(none, PPGLayout(ctxt.GetSource()));
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus Korvane_kqMixMapProp_PPGEvent(CRef& in_ctxt) {
    PPGEventContext ctxt(in_ctxt);
    if (!ctxt.IsValid()) return CStatus::OK;

    switch (ctxt.GetEventID()) {
        case PPGEventContext::siOnInit: {
            CustomProperty property(ctxt.GetSource());
            Korvane_kqMixMapProp_RebuildLayout(property, property.GetPPGLayout());
            ctxt.PutAttribute(L"Refresh", CValue(true));
            break;
        }
        case PPGEventContext::siButtonClicked: {
            // The connexion commands rebuild the page themselves.
            CustomProperty property(ctxt.GetSource());
            kqHandleConnexionButton(ctxt, property, ctxt.GetAttribute(L"Button").GetAsText(), kqMixPage);
            break;
        }
        default:
            // Nothing on the page depends on a parameter's value.
            break;
    }
    return CStatus::OK;
}
