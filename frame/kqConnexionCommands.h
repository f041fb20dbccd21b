// The bodies of the map kinds' apply commands and of the connected kinds'
// add-connexion and remove-connexion commands. The kinds differ only in data:
// each command file passes its kind's row and its own texts.
#pragma once

#include "kqConnexions.h"
#include "kqPageHelpers.h"

/// Applies a kind's operator preset on one weight map carrying the kind's property;
/// gives back the operator the host made. When it made none: an empty reference,
/// and whatever the step itself added to the scene is gone.
typedef XSI::CRef (*CApplyMapOpFn)(XSI::CustomProperty& property, XSI::ClusterProperty weightMap);

/// The 3D object a weight map lies on: the parent of its cluster's primitive.
XSI::X3DObject kqWeightMapObject(const XSI::ClusterProperty& weightMap);

/// What the apply command of one map kind needs to know about it.
struct CApplyCommandDesc {
    const wchar_t* szKind;            // "ProximityMap": names the property preset and the property
    const wchar_t* szWeightMapName;   // "ProximityWeightMap": the map made on a selected object or cluster
    const wchar_t* szOperatorSuffix;  // ".kqProximityMapOp": stored in OperatorFullPath; null: nothing stored
    bool bFullNameInLog;              // "Apply to:" shows the map's full name (else its own name)
};

/// What the connexion commands of one connected kind need to know about it.
struct CConnexionCommandDesc {
    const CConnexionSlots* pSlots;
    CRebuildLayoutFn pfnRebuildLayout;  // null when the kind's page code is not linked in
    bool bPickForOtherItems;  // an item of no connectable class asks for a pick in its place (else skipped)
};

extern const CConnexionCommandDesc kqProximityCommands;
extern const CConnexionCommandDesc kqMixCommands;
extern const CConnexionCommandDesc kqExpressionCommands;
extern const CConnexionCommandDesc kqGradientCurveCommands;

/// Init of an apply command: description, tooltip, flag 8, return value; no arguments.
XSI::CStatus kqInitApplyCommand(XSI::CRef& context, const XSI::CString& description, const XSI::CString& tooltip);
/// Init of an add-connexion command: the property argument `propertyArg`, then "ObjectsToConnect".
XSI::CStatus kqInitAddConnexionCommand(XSI::CRef& context, const XSI::CString& description,
                                       const XSI::CString& tooltip, const XSI::CString& propertyArg);
/// Init of a remove-connexion command: the property argument `propertyArg`, then "IndiceToDisconnect" (-1).
XSI::CStatus kqInitRemoveConnexionCommand(XSI::CRef& context, const XSI::CString& description,
                                          const XSI::CString& tooltip, const XSI::CString& propertyArg);

/// Turns the selected (or picked) targets into weight maps and gives each the
/// kind's property, its OperatorFullPath when the kind keeps one, the operator
/// and an open page. OK, or E_FAIL when the host made no operator for a map:
/// that map then keeps no property (the kind's apply step removes anything else
/// it added), and the other maps are still applied.
XSI::CStatus kqExecuteApplyCommand(const CApplyCommandDesc& desc, const XSI::CString& title, CApplyMapOpFn applyOp);

/// Connects the items of argument 1 (or one picked input when it is empty) to
/// the operator of the property of argument 0, then rebuilds the page.
/// E_INVALIDARG, with the given message logged untagged, when argument 0 is not
/// a custom property or the property holds no operator path; otherwise OK,
/// whatever the connexions gave.
XSI::CStatus kqExecuteAddConnexionCommand(XSI::CRef& context, const CConnexionCommandDesc& desc,
                                          const XSI::CString& title, const XSI::CString& notAPropertyMessage,
                                          const XSI::CString& noOperatorMessage);

/// Removes connexion `argument 1` (-1: all) of the property of argument 0, then
/// rebuilds the page. E_INVALIDARG, with the message logged tagged, when
/// argument 0 is not a custom property; otherwise the removal's status.
XSI::CStatus kqExecuteRemoveConnexionCommand(XSI::CRef& context, const CConnexionCommandDesc& desc,
                                             const XSI::CString& title, const XSI::CString& notAPropertyMessage);
