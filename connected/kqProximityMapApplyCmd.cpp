// Korvane_kqProximityMapApplyCmd: proximity maps on the selected or picked targets.
#include "kqConnexionCommands.h"
#include "kqHelpers.h"

using namespace XSI;

// The operator reads the map, the map's object (geometry and kinematics) and the property.
static void hlpApplyProximityMapOp(CustomProperty& property, ClusterProperty weightMap) {
    Cluster cluster(weightMap.GetParent());
    Primitive primitive(cluster.GetParent());
    X3DObject object(primitive.GetParent());
    hlpApplyOp(L"kqProximityMapOp",
               weightMap.GetFullName() + L";" + object.GetFullName() + L";" + property.GetFullName());
}

XSIPLUGINCALLBACK CStatus Korvane_kqProximityMapApplyCmd_Init(CRef& in_ctxt) {
    return kqInitApplyCommand(in_ctxt, L"Create a Proximity Weightmap.", L"Create an Proximity Weightmap.");
}

XSIPLUGINCALLBACK CStatus Korvane_kqProximityMapApplyCmd_Execute(CRef&) {
    return kqExecuteApplyCommand(kqProximityCommands, L"Apply ProximityMap", hlpApplyProximityMapOp);
}
