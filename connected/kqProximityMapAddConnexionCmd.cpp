// Korvane_kqProximityMapAddConnexionCmd: connects objects to a proximity operator.
#include "kqConnexionCommands.h"

using namespace XSI;

// This mirrors the mix map's add command: the same shared helper, with the ProximityMapPPG page
// name and proximity texts.
XSIPLUGINCALLBACK CStatus Korvane_kqProximityMapAddConnexionCmd_Init(CRef& in_ctxt) {
    return kqInitAddConnexionCommand(
        in_ctxt, L"Add Connexion to Proximity Map: select the ProximityMap CustomProperty and lauch it!",
        L"Add Connexion to Proximity Map", L"ProximityMapPPG");
}

XSIPLUGINCALLBACK CStatus Korvane_kqProximityMapAddConnexionCmd_Execute(CRef& in_ctxt) {
    // The call matches the mix map's add command, but passes kqProximityCommands, so the proximity
    // operator's connexions are the ones changed; the messages cover a wrong first argument and a
    // missing operator.
    return kqExecuteAddConnexionCommand(
        in_ctxt, kqProximityCommands, L"ProximityMap: Add Connexion",
        L"Please use the ProximityMap CustomProperty as the first argument of the command!",
        L"ProximityMap Operator not found in the ProximityMap CustomProperty!");
}
