// Korvane_kqGradientCurveMapAddConnexionCmd: connects curves to a gradient curve operator.
#include "kqConnexionCommands.h"

using namespace XSI;

// All registration is done by the shared helper; only this kind's description, label and page name
// are passed.
XSIPLUGINCALLBACK CStatus Korvane_kqGradientCurveMapAddConnexionCmd_Init(CRef& in_ctxt) {
    return kqInitAddConnexionCommand(
        in_ctxt, L"Add Connexion to GradientCurve Map: select the GradientCurveMap CustomProperty and lauch it!",
        L"Add Connexion to GradientCurve Map", L"GradientCurveMapPPG");
}

XSIPLUGINCALLBACK CStatus Korvane_kqGradientCurveMapAddConnexionCmd_Execute(CRef& in_ctxt) {
    // The shared helper does the work on the gradient curve command table; the two last texts are
    // the error lines it can log, one about the first argument, one about a missing operator.
    return kqExecuteAddConnexionCommand(
        in_ctxt, kqGradientCurveCommands, L"GradientCurveMap: Add Connexion",
        L"Please use the GradientCurveMap CustomProperty as the first argument of the command!",
        L"GradientCurveMap Operator not found in the GradientCurveMap CustomProperty!");
}
