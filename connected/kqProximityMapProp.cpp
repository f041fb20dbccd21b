// The proximity map property: the operator's parameters and its page.
#include "kqConnexionPage.h"
#include "kqConnexions.h"
#include "kqPageHelpers.h"

using namespace XSI;


XSIPLUGINCALLBACK CStatus Korvane_kqProximityMapProp_Define(CRef& in_ctxt) {
    Context ctxt(in_ctxt);
    CustomProperty property(ctxt.GetSource());

    // The operator reads these by position: the order is part of its contract.
    property.AddParameter(L"Enable", CValue::siBool, 5, L"Enable", L"", CValue(true));
    property.AddParameter(L"OpMode", CValue::siInt4, 5, L"Mode", L"", CValue(1L), CValue(0L), CValue(4L), CValue(0L),
                          CValue(4L));
    property.AddParameter(L"OpWeightPostProcess", CValue::siInt4, 5, L"OpWeightPostProcess", L"", CValue(0L),
                          CValue(0L), CValue(4L), CValue(0L), CValue(4L));
    property.AddParameter(L"Near", CValue::siDouble, 5, L"Near", L"", CValue(0L), CValue(-1000L), CValue(1000L),
                          CValue(0L), CValue(10L));
    property.AddParameter(L"Far", CValue::siDouble, 5, L"Far", L"", CValue(10L), CValue(-1000L), CValue(1000L),
                          CValue(0L), CValue(20L));
    property.AddParameter(L"StartFrame", CValue::siInt4, 5, L"StartFrame", L"", CValue(kqPlayControlFrame(L"PlayControl.In")),
                          CValue(-10000L), CValue(10000L), CValue(1L), CValue(100L));
    property.AddParameter(L"EndFrame", CValue::siInt4, 5, L"EndFrame", L"", CValue(kqPlayControlFrame(L"PlayControl.Out")),
                          CValue(-10000L), CValue(10000L), CValue(1L), CValue(100L));
    property.AddParameter(L"AddMode", CValue::siBool, 5, L"AddMode", L"", CValue(true));
    property.AddParameter(L"CleanCacheIdx", CValue::siInt4, 5, L"CleanCacheIdx", L"", CValue(false));
    property.AddParameter(L"ProcessingMode", CValue::siInt4, 5, L"ProcessingMode", L"", CValue(0L));

    // The falloff runs from 0 at Near to 1 at Far, the percentage of the range
    // being its time.
    Parameter falloffParam;
    property.AddFCurveParameter(L"Falloff", falloffParam);
    FCurve falloff(falloffParam.GetValue(DBL_MAX));
    falloff.RemoveKeys(CTime(DBL_MAX), CTime(DBL_MAX));
    falloff.BeginEdit();
    falloff.AddKey(CTime(0.0), CValue(0.0), 0, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, false);
    falloff.AddKey(CTime(100.0), CValue(1.0), 0, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, false);
    falloff.EndEdit();

    property.AddParameter(L"OperatorFullPath", CValue::siString, 4, L"", L"", CValue(CString()));
    property.AddParameter(L"Min", CValue::siDouble, 5, L"Min", L"", CValue(0L), CValue(-1000L), CValue(1000L),
                          CValue(0L), CValue(10L));
    property.AddParameter(L"Max", CValue::siDouble, 5, L"Max", L"", CValue(1L), CValue(-1000L), CValue(1000L),
                          CValue(0L), CValue(20L));
    hlpDefineConnexionSlots(property, kqProximitySlots);
    return CStatus::OK;
}

CStatus Korvane_kqProximityMapProp_RebuildLayout(CustomProperty& property, PPGLayout layout) {
    if (!layout.IsValid()) layout = property.GetPPGLayout();

    layout.PutAttribute(siUIHelpFile, CValue(CString::FromUtf8(KORVANE_HELP_LOCATION "proximitymap.html")));
    layout.Clear();

    layout.AddTab(L"Proximity Weightmap");
    layout.AddGroup(L"Execution State", true, 0);
    layout.AddItem(L"Enable", L"Enable");
    layout.EndGroup();

    layout.AddGroup(L"Mode", true, 0);
    PPGItem mode = layout.AddItem(L"OpMode", L"Mode", siControlCombo);
    mode.PutUIItems(kqComboItems({L" Hold ", L" Read From Objects ", L" Read From Objects - Caching "}));
    mode.PutAttribute(siUINoLabel, CValue(true));
    // The caching controls mean something only while the operator caches; an
    // empty property (DefineLayout) has no mode and shows none of them.
    if (property.GetParameterValue(L"OpMode", DBL_MAX) == CValue(2L)) {
        layout.AddButton(L"CleanCache", L"Clean Cache");
        layout.AddItem(L"StartFrame", L"Start Frame");
        layout.AddItem(L"EndFrame", L"End Frame");
        PPGItem processing = layout.AddItem(L"ProcessingMode", L"Processing", siControlCombo);
        processing.PutUIItems(kqComboItems({L" Normal Caching ", L" Keep Maximum "}));
        processing.PutAttribute(siUINoLabel, CValue(true));
    }
    layout.EndGroup();

    layout.AddGroup(L"Spatial Range", true, 0);
    layout.AddItem(L"Near", L"Near");
    layout.AddItem(L"Far", L"Far");
    layout.AddItem(L"Falloff", L"Falloff");
    layout.EndGroup();

    layout.AddGroup(L"Post-Process", true, 0);
    PPGItem postProcess = layout.AddItem(L"OpWeightPostProcess", L"Post-Process", siControlCombo);
    postProcess.PutUIItems(kqComboItems({L" None ", L" Clamp ", L" Change Range "}));
    layout.AddItem(L"Min", L"Min");
    layout.AddItem(L"Max", L"Max");
    layout.EndGroup();

    // Without an operator the connexion tab logs its not-found line and ends
    // after "Additive Mode"; the page is still good to show.
    kqBuildConnexionSection(layout, property, kqProximityPage);
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus Korvane_kqProximityMapProp_DefineLayout(CRef& in_ctxt) {
    PPGEventContext ctxt(in_ctxt);
    if (!ctxt.IsValid()) return CStatus::OK;
    CustomProperty none;
    Korvane_kqProximityMapProp_RebuildLayout(none, PPGLayout(ctxt.GetSource()));
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus Korvane_kqProximityMapProp_PPGEvent(CRef& in_ctxt) {
    PPGEventContext ctxt(in_ctxt);
    if (!ctxt.IsValid()) return CStatus::OK;

    switch (ctxt.GetEventID()) {
        case PPGEventContext::siOnInit: {
            CustomProperty property(ctxt.GetSource());
            Korvane_kqProximityMapProp_RebuildLayout(property, property.GetPPGLayout());
            ctxt.PutAttribute(L"Refresh", CValue(true));
            break;
        }
        case PPGEventContext::siParameterChange: {
            Parameter changed(ctxt.GetSource());
            const CString name = changed.GetScriptName();
            if (name == L"OpMode" || name == L"OpWeightPostProcess") {
                CustomProperty property(changed.GetParent());
                Korvane_kqProximityMapProp_RebuildLayout(property, property.GetPPGLayout());
                ctxt.PutAttribute(L"Refresh", CValue(true));
            }
            break;
        }
        case PPGEventContext::siButtonClicked: {
            // The connexion commands rebuild the page themselves.
            CustomProperty property(ctxt.GetSource());
            kqHandleConnexionButton(ctxt, property, ctxt.GetAttribute(L"Button").GetAsText(), kqProximityPage);
            break;
        }
        default:
            break;
    }
    return CStatus::OK;
}
