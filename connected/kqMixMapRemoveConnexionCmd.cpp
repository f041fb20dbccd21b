// Korvane_kqMixMapRemoveConnexionCmd: disconnects one or all weight maps of a mix operator.
#include "kqConnexionCommands.h"

using namespace XSI;

XSIPLUGINCALLBACK CStatus Korvane_kqMixMapRemoveConnexionCmd_Init(CRef& in_ctxt) {
    return kqInitRemoveConnexionCommand(
        in_ctxt, L"Remove a Connexion from the Mix Map: default behavior removes all connexions!",
        L"Remove a Connexion from the Mix Map", L"MixMapPPG");
}

XSIPLUGINCALLBACK CStatus Korvane_kqMixMapRemoveConnexionCmd_Execute(CRef& in_ctxt) {
    // Unlike the add command, this passes only one message, for a first argument that is not the
    // MixMap property; it passes kqMixCommands to its helper, as the add command does.
    return kqExecuteRemoveConnexionCommand(
        in_ctxt, kqMixCommands, L"MixMap: Remove Connexions",
        L"Please use the MixMap CustomProperty as the first argument of the command!");
}
