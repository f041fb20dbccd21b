// Korvane_kqSmoothMapApplyCmd: smooth maps on the selected or picked targets.
#include "kqConnexionCommands.h"
#include "kqHelpers.h"

using namespace XSI;

// The smooth map has no connexions: only the apply command's data is filled.
// Its property keeps no operator path, so the path the apply command stores
// finds no parameter and is not kept.
static const CConnexionCommandDesc kqSmoothCommands = {
    nullptr, L"SmoothMap", L"SmoothWeightMap", L".kqSmoothMapOp", nullptr, false};

// The operator reads the map, the map's object (its geometry) and the property.
static void hlpApplySmoothMapOp(CustomProperty& property, ClusterProperty weightMap) {
    Cluster cluster(weightMap.GetParent());
    Primitive primitive(cluster.GetParent());
    X3DObject object(primitive.GetParent());
    hlpApplyOp(L"kqSmoothMapOp",
               weightMap.GetFullName() + L";" + object.GetFullName() + L";" + property.GetFullName());
}

XSIPLUGINCALLBACK CStatus Korvane_kqSmoothMapApplyCmd_Init(CRef& in_ctxt) {
    return kqInitApplyCommand(in_ctxt, L"Apply a Smooth to a Weightmap.", L"Apply a Smooth to a Weightmap.");
}

XSIPLUGINCALLBACK CStatus Korvane_kqSmoothMapApplyCmd_Execute(CRef&) {
    return kqExecuteApplyCommand(kqSmoothCommands, L"Apply SmoothMap", hlpApplySmoothMapOp);
}
