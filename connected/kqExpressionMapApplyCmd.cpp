// Korvane_kqExpressionMapApplyCmd: expression maps on the selected or picked targets.
#include "kqConnexionCommands.h"
#include "kqHelpers.h"

using namespace XSI;

static const CApplyCommandDesc kqExpressionApply = {L"ExpressionMap", L"ExpressionWeightMap",
                                                    L".kqExpressionMapOp", true};

// The operator reads the map, the property and the positions of the map's object.
static CRef hlpApplyExpressionMapOp(CustomProperty& property, ClusterProperty weightMap) {
    const X3DObject object = kqWeightMapObject(weightMap);
    return hlpApplyOp(L"kqExpressionMapOp", weightMap.GetFullName() + L";" + property.GetFullName() + L";" +
                                         object.GetActivePrimitive().GetFullName());
}

XSIPLUGINCALLBACK CStatus Korvane_kqExpressionMapApplyCmd_Init(CRef& in_ctxt) {
    return kqInitApplyCommand(in_ctxt, L"Create an Expression Weightmap.", L"Create an Expression Weightmap.");
}

XSIPLUGINCALLBACK CStatus Korvane_kqExpressionMapApplyCmd_Execute(CRef&) {
    return kqExecuteApplyCommand(kqExpressionApply, L"Apply ExpressionMapOp", hlpApplyExpressionMapOp);
}
