// Korvane_kqProximityMapRemoveConnexionCmd: disconnects one or all objects of a proximity operator.
#include "kqConnexionCommands.h"

using namespace XSI;

// Registration is left to the shared remove-connexion helper; only the proximity map's
// description, label and page name are given here.
XSIPLUGINCALLBACK CStatus Korvane_kqProximityMapRemoveConnexionCmd_Init(CRef& in_ctxt) {
    return kqInitRemoveConnexionCommand(
        in_ctxt, L"Remove a Connexion from the Proximity Map: default behavior removes all connexions!",
        L"Remove a Connexion from the Proximity Map", L"ProximityMapPPG");
}

// The removal runs in the shared helper, given the proximity command table, a label, and the
// message that asks for the kqProximityMap property as first argument.
XSIPLUGINCALLBACK CStatus Korvane_kqProximityMapRemoveConnexionCmd_Execute(CRef& in_ctxt) {
    return kqExecuteRemoveConnexionCommand(
        in_ctxt, kqProximityCommands, L"ProximityMap: Remove Connexions",
        L"Please use the kqProximityMap CustomProperty as the first argument of the command!");
}
