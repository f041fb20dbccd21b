// Korvane_kqSmoothMapApplyCmd: smooth maps on the selected or picked targets.
#include "kqConnexionCommands.h"
#include "kqHelpers.h"

using namespace XSI;

// The smooth map has no connexions: its property keeps no operator path.
static const CApplyCommandDesc kqSmoothApply = {L"SmoothMap", L"SmoothWeightMap", nullptr, true};

// The operator reads the map, the map's object (its geometry) and the property.
static CRef hlpApplySmoothMapOp(CustomProperty& property, ClusterProperty weightMap) {
    const X3DObject object = kqWeightMapObject(weightMap);
    return hlpApplyOp(L"kqSmoothMapOp",
               weightMap.GetFullName() + L";" + object.GetFullName() + L";" + property.GetFullName());
}

XSIPLUGINCALLBACK CStatus Korvane_kqSmoothMapApplyCmd_Init(CRef& in_ctxt) {
    return kqInitApplyCommand(in_ctxt, L"Apply a Smooth to a Weightmap.", L"Apply a Smooth to a Weightmap.");
}

XSIPLUGINCALLBACK CStatus Korvane_kqSmoothMapApplyCmd_Execute(CRef&) {
    return kqExecuteApplyCommand(kqSmoothApply, L"Apply SmoothMap", hlpApplySmoothMapOp);
}
