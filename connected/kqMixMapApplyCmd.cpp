// Korvane_kqMixMapApplyCmd: mix maps on the selected or picked targets.
#include "kqConnexionCommands.h"
#include "kqHelpers.h"

using namespace XSI;

static const CApplyCommandDesc kqMixApply = {L"MixMap", L"MixWeightMap", L".kqMixMapOp", true};

// The operator reads the map (with its cluster and geometry) and the property.
static CRef hlpApplyMixMapOp(CustomProperty& property, ClusterProperty weightMap) {
    return hlpApplyOp(L"kqMixMapOp", weightMap.GetFullName() + L";" + property.GetFullName());
}

XSIPLUGINCALLBACK CStatus Korvane_kqMixMapApplyCmd_Init(CRef& in_ctxt) {
    return kqInitApplyCommand(in_ctxt, L"Create a Mix Weightmap.", L"Create an Mix Weightmap.");
}

XSIPLUGINCALLBACK CStatus Korvane_kqMixMapApplyCmd_Execute(CRef&) {
    return kqExecuteApplyCommand(kqMixApply, L"Apply MixMapOp", hlpApplyMixMapOp);
}
