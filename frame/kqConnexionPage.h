// The "Connexions" tab of the connected kinds' pages and its buttons.
#pragma once

#include "kqConnexions.h"

/// What differs between the kinds' connexion sections.
struct CConnexionPageDesc {
    const CConnexionSlots* pSlots;
    bool bAddModeItem;                   // the item AddMode "Additive Mode" after the button row
    const wchar_t* szNotFoundMessage;    // "Operator kqProximityMap not found!"...
    const wchar_t* szAddConnexionCmd;    // run by "Connect"
    const wchar_t* szRemoveConnexionCmd; // run by "Remove_<i>" and "RemoveAll"
    const wchar_t* szEnabledLabel;       // label of Enabled_<i>: "Enabled" ("Enable w" for the expression map)
    const wchar_t* szFactorLabel;        // label of Factor_<i>: "Factor" ("v" for the expression map)
    bool bNumberedLabels;                // both labels followed by the connexion index ("Enable w0", "v0")
    bool bWeightMapItem;                 // the item WeightMap_<i> "WeightMap", which no parameter backs
};

extern const CConnexionPageDesc kqProximityPage;
extern const CConnexionPageDesc kqMixPage;
extern const CConnexionPageDesc kqExpressionPage;
extern const CConnexionPageDesc kqGradientCurvePage;

/// Adds the tab, the buttons, the kind's own items and one group per connexion.
/// `property` may be invalid (DefineLayout): the not-found line is logged and the section ends early.
XSI::CStatus kqBuildConnexionSection(XSI::PPGLayout& layout, XSI::CustomProperty& property,
                                     const CConnexionPageDesc& desc);

/// Handles "Connect", "CleanCache", "Remove_<i>" and "RemoveAll" (page event 4).
void kqHandleConnexionButton(XSI::PPGEventContext& ctxt, XSI::CustomProperty& property, const XSI::CString& button,
                             const CConnexionPageDesc& desc);

/// Each connected kind's page builder, defined beside its property callbacks
/// with external linkage: the add-connexion and remove-connexion commands call
/// it to rebuild the page after changing the connexions.
XSI::CStatus Korvane_kqProximityMapProp_RebuildLayout(XSI::CustomProperty& property, XSI::PPGLayout layout);
XSI::CStatus Korvane_kqMixMapProp_RebuildLayout(XSI::CustomProperty& property, XSI::PPGLayout layout);
XSI::CStatus Korvane_kqExpressionMapProp_RebuildLayout(XSI::CustomProperty& property, XSI::PPGLayout layout);
XSI::CStatus Korvane_kqGradientCurveMapProp_RebuildLayout(XSI::CustomProperty& property, XSI::PPGLayout layout);
