// The tension map property: the operator's parameters and its page.
#include "kqPageHelpers.h"
#include "kqTensionMapOp.h"

using namespace XSI;

XSIPLUGINCALLBACK CStatus Korvane_kqTensionMapProp_Define(CRef& in_ctxt) {
    Context ctxt(in_ctxt);
    CustomProperty property(ctxt.GetSource());

    // The operator reads these by position: the order is part of its contract.
    property.AddParameter(L"Enable", CValue::siBool, 5, L"Enable", L"", CValue(true));
    property.AddParameter(L"OpMode", CValue::siInt4, 5, L"Mode", L"", CValue(1L), CValue(0L), CValue(4L), CValue(0L),
                          CValue(4L));
    property.AddParameter(L"OpWeightPostProcess", CValue::siInt4, 5, L"OpWeightPostProcess", L"", CValue(1L),
                          CValue(0L), CValue(4L), CValue(0L), CValue(4L));
    property.AddParameter(L"Min", CValue::siDouble, 5, L"Near", L"", CValue(-1L), CValue(-1000L), CValue(1000L),
                          CValue(0L), CValue(10L));
    property.AddParameter(L"Max", CValue::siDouble, 5, L"Far", L"", CValue(1L), CValue(-1000L), CValue(1000L),
                          CValue(0L), CValue(20L));
    property.AddParameter(L"StartFrame", CValue::siInt4, 5, L"StartFrame", L"",
                          CValue(kqPlayControlFrame(L"PlayControl.In")), CValue(-10000L), CValue(10000L), CValue(1L),
                          CValue(100L));
    property.AddParameter(L"EndFrame", CValue::siInt4, 5, L"EndFrame", L"",
                          CValue(kqPlayControlFrame(L"PlayControl.Out")), CValue(-10000L), CValue(10000L), CValue(1L),
                          CValue(100L));
    property.AddParameter(L"CleanCacheIdx", CValue::siInt4, 5, L"CleanCacheIdx", L"", CValue(false));
    property.AddParameter(L"Factor", CValue::siDouble, 5, L"Factor", L"", CValue(1L), CValue(-1000L), CValue(1000L),
                          CValue(-10L), CValue(10L));
    property.AddParameter(L"BlobFullPath", CValue::siString, 4, L"", L"", CValue(CString()));
    return CStatus::OK;
}

CStatus Korvane_kqTensionMapProp_RebuildLayout(CustomProperty& property, PPGLayout layout) {
    if (!layout.IsValid()) layout = property.GetPPGLayout();

    layout.PutAttribute(siUIHelpFile, CValue(CString::FromUtf8(KORVANE_HELP_LOCATION "tensionmap.html")));
    layout.Clear();

    layout.AddTab(L"Tension Weightmap");
    layout.AddGroup(L"Execution State", true, 0);
    layout.AddItem(L"Enable", L"Enable");
    layout.EndGroup();

    layout.AddButton(L"ResetPose", L"Reset Reference Pose");

    layout.AddGroup(L"Mode", true, 0);
    PPGItem mode = layout.AddItem(L"OpMode", L"Mode", siControlCombo);
    mode.PutUIItems(kqComboItems({L" Hold ", L" Read From Blob ", L" Read From Blob - Caching "}));
    mode.PutAttribute(siUINoLabel, CValue(true));
    // The caching controls mean something only while the operator caches; an
    // empty property (DefineLayout) has no mode and shows none of them.
    if (property.GetParameterValue(L"OpMode", DBL_MAX) == CValue(2L)) {
        layout.AddButton(L"CleanCache", L"Clean Cache");
        layout.AddItem(L"StartFrame", L"Start Frame");
        layout.AddItem(L"EndFrame", L"End Frame");
    }
    layout.EndGroup();

    layout.AddGroup(L"Post-Process", true, 0);
    layout.AddItem(L"Factor", L"Factor");
    PPGItem postProcess = layout.AddItem(L"OpWeightPostProcess", L"Post-Process", siControlCombo);
    postProcess.PutUIItems(kqComboItems({L" None ", L" Clamp ", L" Change Range "}));
    layout.AddItem(L"Min", L"Min");
    layout.AddItem(L"Max", L"Max");
    layout.EndGroup();
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus Korvane_kqTensionMapProp_DefineLayout(CRef& in_ctxt) {
    PPGEventContext ctxt(in_ctxt);
    if (!ctxt.IsValid()) return CStatus::OK;
    CustomProperty none;
    Korvane_kqTensionMapProp_RebuildLayout(none, PPGLayout(ctxt.GetSource()));
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus Korvane_kqTensionMapProp_PPGEvent(CRef& in_ctxt) {
    PPGEventContext ctxt(in_ctxt);
    if (!ctxt.IsValid()) return CStatus::OK;

    switch (ctxt.GetEventID()) {
        case PPGEventContext::siOnInit: {
            CustomProperty property(ctxt.GetSource());
            Korvane_kqTensionMapProp_RebuildLayout(property, property.GetPPGLayout());
            ctxt.PutAttribute(L"Refresh", CValue(true));
            break;
        }
        case PPGEventContext::siParameterChange: {
            Parameter changed(ctxt.GetSource());
            if (changed.GetScriptName() == L"OpMode") {
                CustomProperty property(changed.GetParent());
                Korvane_kqTensionMapProp_RebuildLayout(property, property.GetPPGLayout());
                ctxt.PutAttribute(L"Refresh", CValue(true));
            }
            break;
        }
        case PPGEventContext::siButtonClicked: {
            CustomProperty property(ctxt.GetSource());
            const CString button = ctxt.GetAttribute(L"Button").GetAsText();
            if (button == L"CleanCache") {
                // The operator compares this with the index its cache was built for.
                const long clean = property.GetParameterValue(L"CleanCacheIdx", DBL_MAX);
                property.PutParameterValue(L"CleanCacheIdx", CValue(clean + 1), DBL_MAX);
            } else if (button == L"ResetPose") {
                // The command's handler finds the blob from its name; an empty
                // or stale name resets nothing.
                CValueArray args;
                args.Add(property.GetParameterValue(L"BlobFullPath", DBL_MAX));
                CValue unused;
                Application().ExecuteCommand(L"Korvane_kqTensionMapResetPoseCmd", args, unused);
            }
            break;
        }
        default:
            break;
    }
    return CStatus::OK;
}
