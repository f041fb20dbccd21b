// Korvane_kqTensionMapApplyCmd: tension maps on the selected or picked targets.
#include "kqConnexionCommands.h"
#include "kqHelpers.h"
#include "kqTensionMapOp.h"

using namespace XSI;

// The tension property keeps its blob's name, not its operator's.
static const CApplyCommandDesc kqTensionApply = {L"TensionMap", L"TensionWeightMap", nullptr, false};

CRef hlpApplyTensionMapOp(CustomProperty& property, ClusterProperty weightMap) {
    X3DObject object = kqWeightMapObject(weightMap);
    UserDataBlob blob(object.AddProperty(L"UserDataBlob", false, L"TensionMapBlob"));
    property.PutParameterValue(L"BlobFullPath", CValue(blob.GetFullName()), DBL_MAX);

    // The reference is the object's pose at the frame of the apply.
    CValueArray resetArgs;
    resetArgs.Add(CValue(blob.GetRef()));
    CValue unused;
    Application().ExecuteCommand(L"Korvane_kqTensionMapResetPoseCmd", resetArgs, unused);

    const CRef op = hlpApplyOp(L"kqTensionMapOp", weightMap.GetFullName() + L";" + object.GetFullName() + L";" +
                                                     property.GetFullName() + L";" + blob.GetFullName());
    if (!op.IsValid()) hlpDeleteObj(blob.GetRef());
    return op;
}

XSIPLUGINCALLBACK CStatus Korvane_kqTensionMapApplyCmd_Init(CRef& in_ctxt) {
    return kqInitApplyCommand(in_ctxt, L"Create a Tension Weightmap.", L"Create a Tension Weightmap.");
}

XSIPLUGINCALLBACK CStatus Korvane_kqTensionMapApplyCmd_Execute(CRef&) {
    return kqExecuteApplyCommand(kqTensionApply, L"Apply TensionMapOp", hlpApplyTensionMapOp);
}
