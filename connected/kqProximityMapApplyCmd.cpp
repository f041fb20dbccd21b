// Korvane_kqProximityMapApplyCmd: proximity maps on the selected or picked targets.
#include "kqConnexionCommands.h"
#include "kqHelpers.h"

using namespace XSI;

static const CApplyCommandDesc kqProximityApply = {L"ProximityMap", L"ProximityWeightMap", L".kqProximityMapOp",
                                                   true};

// The operator reads the map, the map's object (geometry and kinematics) and the property.
static CRef hlpApplyProximityMapOp(CustomProperty& property, ClusterProperty weightMap) {
    const X3DObject object = kqWeightMapObject(weightMap);
    return hlpApplyOp(L"kqProximityMapOp",
               weightMap.GetFullName() + L";" + object.GetFullName() + L";" + property.GetFullName());
}

XSIPLUGINCALLBACK CStatus Korvane_kqProximityMapApplyCmd_Init(CRef& in_ctxt) {
    return kqInitApplyCommand(in_ctxt, L"Create a Proximity Weightmap.", L"Create an Proximity Weightmap.");
}

XSIPLUGINCALLBACK CStatus Korvane_kqProximityMapApplyCmd_Execute(CRef&) {
    return kqExecuteApplyCommand(kqProximityApply, L"Apply ProximityMap", hlpApplyProximityMapOp);
}
