// The smooth map property: the operator's parameters and its page.
#include "kqPageHelpers.h"

using namespace XSI;

XSIPLUGINCALLBACK CStatus Korvane_kqSmoothMapProp_Define(CRef& in_ctxt) {
    Context ctxt(in_ctxt);
    CustomProperty property(ctxt.GetSource());

    // The operator reads these by position: the order is part of its contract.
    property.AddParameter(L"Enable", CValue::siBool, 5, L"Enable", L"", CValue(true));
    property.AddParameter(L"OpMode", CValue::siInt4, 5, L"Mode", L"", CValue(1L), CValue(0L), CValue(4L), CValue(0L),
                          CValue(4L));
    property.AddParameter(L"OpWeightPostProcess", CValue::siInt4, 5, L"OpWeightPostProcess", L"", CValue(0L),
                          CValue(0L), CValue(4L), CValue(0L), CValue(4L));
    property.AddParameter(L"Min", CValue::siDouble, 5, L"Min", L"", CValue(0L), CValue(-1000L), CValue(1000L),
                          CValue(0L), CValue(10L));
    property.AddParameter(L"Max", CValue::siDouble, 5, L"Max", L"", CValue(1L), CValue(-1000L), CValue(1000L),
                          CValue(0L), CValue(20L));
    property.AddParameter(L"StartFrame", CValue::siInt4, 5, L"StartFrame", L"",
                          CValue(kqPlayControlFrame(L"PlayControl.In")), CValue(-10000L), CValue(10000L), CValue(1L),
                          CValue(100L));
    property.AddParameter(L"EndFrame", CValue::siInt4, 5, L"EndFrame", L"",
                          CValue(kqPlayControlFrame(L"PlayControl.Out")), CValue(-10000L), CValue(10000L),
                          CValue(1L), CValue(100L));
    property.AddParameter(L"CleanCacheIdx", CValue::siInt4, 5, L"CleanCacheIdx", L"", CValue(false));
    property.AddParameter(L"Radius", CValue::siInt4, 5, L"Recursivity", L"", CValue(1L), CValue(1L), CValue(10L),
                          CValue(1L), CValue(3L));
    property.AddParameter(L"Repeat", CValue::siInt4, 5, L"Repetitivity", L"", CValue(1L), CValue(1L), CValue(10L),
                          CValue(1L), CValue(10L));
    property.AddParameter(L"UseFaceNeighbors", CValue::siBool, 5, L"UseFaceNeighbors", L"", CValue(false));
    return CStatus::OK;
}

CStatus Korvane_kqSmoothMapProp_RebuildLayout(CustomProperty& property, PPGLayout layout) {
    if (!layout.IsValid()) layout = property.GetPPGLayout();

    layout.PutAttribute(siUIHelpFile, CValue(CString::FromUtf8(KORVANE_HELP_LOCATION "smoothmap.html")));
    layout.Clear();

    layout.AddTab(L"Smooth Weightmap");
    layout.AddGroup(L"Execution State", true, 0);
    layout.AddItem(L"Enable", L"Enable");
    layout.EndGroup();

    layout.AddGroup(L"Mode", true, 0);
    PPGItem mode = layout.AddItem(L"OpMode", L"Mode", siControlCombo);
    mode.PutUIItems(kqComboItems({L" Hold ", L" Read From Input ", L" Read From Input - Caching "}));
    mode.PutAttribute(siUINoLabel, CValue(true));
    // The caching controls mean something only while the operator caches; an
    // empty property (DefineLayout) has no mode and shows none of them.
    if (property.GetParameterValue(L"OpMode", DBL_MAX) == CValue(2L)) {
        layout.AddButton(L"CleanCache", L"Clean Cache");
        layout.AddItem(L"StartFrame", L"Start Frame");
        layout.AddItem(L"EndFrame", L"End Frame");
    }
    layout.EndGroup();

    layout.AddGroup(L"Smooth", true, 0);
    layout.AddItem(L"Radius", L"Radius");
    layout.AddItem(L"Repeat", L"Repeat");
    layout.AddItem(L"UseFaceNeighbors", L"Use Face Neighbors");
    layout.EndGroup();

    layout.AddGroup(L"Post-Process", true, 0);
    layout.AddItem(L"Min", L"Min");
    layout.AddItem(L"Max", L"Max");
    PPGItem postProcess = layout.AddItem(L"OpWeightPostProcess", L"Post-Process", siControlCombo);
    postProcess.PutUIItems(kqComboItems({L" None ", L" Clamp ", L" Change Range "}));
    layout.EndGroup();
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus Korvane_kqSmoothMapProp_DefineLayout(CRef& in_ctxt) {
    PPGEventContext ctxt(in_ctxt);
    if (!ctxt.IsValid()) return CStatus::OK;
    CustomProperty none;
    Korvane_kqSmoothMapProp_RebuildLayout(none, PPGLayout(ctxt.GetSource()));
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus Korvane_kqSmoothMapProp_PPGEvent(CRef& in_ctxt) {
    PPGEventContext ctxt(in_ctxt);
    if (!ctxt.IsValid()) return CStatus::OK;

    switch (ctxt.GetEventID()) {
        case PPGEventContext::siOnInit: {
            CustomProperty property(ctxt.GetSource());
            Korvane_kqSmoothMapProp_RebuildLayout(property, property.GetPPGLayout());
            ctxt.PutAttribute(L"Refresh", CValue(true));
            break;
        }
        case PPGEventContext::siParameterChange: {
            Parameter changed(ctxt.GetSource());
            if (changed.GetScriptName() == L"OpMode") {
                CustomProperty property(changed.GetParent());
                Korvane_kqSmoothMapProp_RebuildLayout(property, property.GetPPGLayout());
                ctxt.PutAttribute(L"Refresh", CValue(true));
            }
            break;
        }
        case PPGEventContext::siButtonClicked: {
            if (ctxt.GetAttribute(L"Button").GetAsText() == L"CleanCache") {
                // A new index makes the next caching evaluation start a fresh cache.
                CustomProperty property(ctxt.GetSource());
                const long index = long(property.GetParameterValue(L"CleanCacheIdx", DBL_MAX));
                property.PutParameterValue(L"CleanCacheIdx", CValue(index + 1), DBL_MAX);
            }
            break;
        }
        default:
            break;
    }
    return CStatus::OK;
}
