// Korvane_kqGradientCurveMapRemoveConnexionCmd: disconnects one or all curves of a gradient curve operator.
#include "kqConnexionCommands.h"

using namespace XSI;

// Registration is the shared helper's; this kind passes its description, label and page name.
XSIPLUGINCALLBACK CStatus Korvane_kqGradientCurveMapRemoveConnexionCmd_Init(CRef& in_ctxt) {
    return kqInitRemoveConnexionCommand(
        in_ctxt, L"Remove a Connexion from the GradientCurve Map: default behavior removes all connexions!",
        L"Remove a Connexion from the GradientCurve Map", L"GradientCurveMapPPG");
}

XSIPLUGINCALLBACK CStatus Korvane_kqGradientCurveMapRemoveConnexionCmd_Execute(CRef& in_ctxt) {
    // The shared helper removes connexions through the gradient curve command table; unlike the
    // add command, no operator-missing text is passed here.
    return kqExecuteRemoveConnexionCommand(
        in_ctxt, kqGradientCurveCommands, L"GradientCurveMap: Remove Connexions",
        L"Please use the GradientCurveMap CustomProperty as the first argument of the command!");
}
