// The smooth map property: the operator's parameters and its page.
#include "kqPageHelpers.h"

using namespace XSI;

// Registers the property's parameters in the positional order the operator reads them: the
// cached-map ones first, then Radius, Repeat and UseFaceNeighbors.
XSIPLUGINCALLBACK CStatus Korvane_kqSmoothMapProp_Define(CRef& in_ctxt) {
    Context ctxt(in_ctxt);
    CustomProperty property(ctxt.GetSource());

    // The operator reads these by position: the order is part of its contract.
    kqAddCachedMapParams(property, 0, L"Min", 0, L"Max");
    // Radius is an integer with default 1, accepted from 1 to 10, with a slider range of 1 to 3.
    property.AddParameter(L"Radius", CValue::siInt4, 5, L"Recursivity", L"", CValue(1L), CValue(1L), CValue(10L),
                          CValue(1L), CValue(3L));
    // Repeat also defaults to 1 and is accepted from 1 to 10, but its slider covers the whole 1 to
    // 10.
    property.AddParameter(L"Repeat", CValue::siInt4, 5, L"Repetitivity", L"", CValue(1L), CValue(1L), CValue(10L),
                          CValue(1L), CValue(10L));
    // A boolean that is off by default.
    property.AddParameter(L"UseFaceNeighbors", CValue::siBool, 5, L"UseFaceNeighbors", L"", CValue(false));
    return CStatus::OK;
}

// Builds the page from top to bottom: execution state, mode combo, the Smooth group, then
// post-processing over Min and Max.
CStatus Korvane_kqSmoothMapProp_RebuildLayout(CustomProperty& property, PPGLayout layout) {
    kqStartPage(layout, property, L"smoothmap.html");
    layout.AddTab(L"Smooth Weightmap");
    kqAddExecutionStateGroup(layout);
    // The three mode labels appear in the combo in this order.
    kqAddModeGroup(layout, property,
                   kqComboItems({L" Hold ", L" Read From Input ", L" Read From Input - Caching "}), kqCachingItems);

    layout.AddGroup(L"Smooth", true, 0);
    layout.AddItem(L"Radius", L"Radius");
    layout.AddItem(L"Repeat", L"Repeat");
    layout.AddItem(L"UseFaceNeighbors", L"Use Face Neighbors");
    layout.EndGroup();

    // Puts the range controls before the combo; the tension page uses the opposite order.
    kqAddPostProcessGroup(layout, L"Min", L"Max", kqRangeThenCombo);
    return CStatus::OK;
}

// Holds the rebuild function and a null-terminated list naming OpMode, with no button handler in
// the third field.
static const CMapPageDesc kqSmoothMapPage = {
    Korvane_kqSmoothMapProp_RebuildLayout, {L"OpMode", nullptr}, nullptr, nullptr, true};

// Both page callbacks pass the same descriptor, so the layout and its events share one rebuild
// function.
XSIPLUGINCALLBACK CStatus Korvane_kqSmoothMapProp_DefineLayout(CRef& in_ctxt) {
    return kqDefinePageLayout(in_ctxt, kqSmoothMapPage);
}

XSIPLUGINCALLBACK CStatus Korvane_kqSmoothMapProp_PPGEvent(CRef& in_ctxt) {
    return kqHandlePageEvent(in_ctxt, kqSmoothMapPage);
}
