// The connexion model of the kinds that read a variable set of inputs: one
// instance of the operator's connexion port group plus one pair of property
// parameters (Enabled_<i>, Factor_<i>) per connexion.
#pragma once

#include "kqCommon.h"

/// One kind's connexions.
struct CConnexionSlots {
    long lPortGroup;           // the port group whose instance i is connexion i
    long lFirstParamIdx;       // index of Enabled_0 among the property's parameters
    long lParamsPerConnexion;  // 2: Enabled_<i>, Factor_<i>
    long lNbSlots;             // 30 pairs made by the property's Define
    const wchar_t* szPickFilter;
    XSI::siClassID lClassID;   // what a picked connexion must be
};

extern const CConnexionSlots kqProximitySlots;
extern const CConnexionSlots kqMixSlots;
extern const CConnexionSlots kqExpressionSlots;
extern const CConnexionSlots kqGradientCurveSlots;

/// Adds the kind's 30 pairs (Enabled_<i> true, Factor_<i> 1 in -1000..1000,
/// suggested 0..3) at the end of the property's parameters.
void hlpDefineConnexionSlots(XSI::CustomProperty& property, const CConnexionSlots& slots);
