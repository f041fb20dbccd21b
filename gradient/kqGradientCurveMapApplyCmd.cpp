// Korvane_kqGradientCurveMapApplyCmd: gradient curve maps on the selected or picked targets.
#include "kqConnexionCommands.h"
#include "kqGradientCurveMapOp.h"

using namespace XSI;

// The names of this kind that the shared apply helper uses.
static const CApplyCommandDesc kqGradientCurveApply = {L"GradientCurveMap", L"GradientCurveWeightMap",
                                                       L".kqGradientCurveMapOp", true};

XSIPLUGINCALLBACK CStatus Korvane_kqGradientCurveMapApplyCmd_Init(CRef& in_ctxt) {
    return kqInitApplyCommand(in_ctxt, L"Create a GradientCurve Weightmap.", L"Create an GradientCurve Weightmap.");
}

// The context goes unused: the shared helper is handed hlpApplyGradientCurveMapOp, which connects
// the operator to a weight map, the map's object and the property.
XSIPLUGINCALLBACK CStatus Korvane_kqGradientCurveMapApplyCmd_Execute(CRef&) {
    return kqExecuteApplyCommand(kqGradientCurveApply, L"Apply GradientCurveMap", hlpApplyGradientCurveMapOp);
}
