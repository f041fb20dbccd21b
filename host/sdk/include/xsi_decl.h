// Named constants of the host: filters, controls, attributes and cluster types.
#pragma once

#include <cfloat>

namespace XSI {

// Pick filters.
static const wchar_t* const siObjectFilter = L"object";
static const wchar_t* const siClusterFilter = L"cluster";
static const wchar_t* const siPropertyFilter = L"property";
static const wchar_t* const siCurveFilter = L"curve";
static const wchar_t* const siGenericObjectFilter = L"generic";

// Property page controls and attributes.
static const wchar_t* const siControlCombo = L"Combo";
static const wchar_t* const siControlNumber = L"Number";
static const wchar_t* const siControlFCurve = L"FCurve";
static const wchar_t* const siUIHelpFile = L"HelpFile";
static const wchar_t* const siUINoLabel = L"NoLabel";

// Cluster types.
static const wchar_t* const siVertexCluster = L"pnt";
static const wchar_t* const siPolygonCluster = L"poly";
static const wchar_t* const siEdgeCluster = L"edge";
static const wchar_t* const siSampledPointCluster = L"sample";

// Parameter capabilities (bits).
enum siCapabilities : long {
    siAnimatable = 1,
    siPersistable = 4,
    siNotInspectable = 8,
    siSilent = 16,
    siReadOnly = 32,
};

// Time used by every parameter read and write: the current time.
static const double siCurrentTime = DBL_MAX;

}  // namespace XSI
