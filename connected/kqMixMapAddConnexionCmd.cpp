// Korvane_kqMixMapAddConnexionCmd: connects weight maps to a mix operator.
#include "kqConnexionCommands.h"

using namespace XSI;

// Setup comes entirely from the shared add-connexion helper; only the help texts and the page name
// MixMapPPG are specific to the mix map.
XSIPLUGINCALLBACK CStatus Korvane_kqMixMapAddConnexionCmd_Init(CRef& in_ctxt) {
    return kqInitAddConnexionCommand(in_ctxt,
                                     L"Add Connexion to Mix Map: select the MixMap CustomProperty and lauch it!",
                                     L"Add Connexion to Mix Map", L"MixMapPPG");
}

XSIPLUGINCALLBACK CStatus Korvane_kqMixMapAddConnexionCmd_Execute(CRef& in_ctxt) {
    // The shared helper does the work with kqMixCommands: the first message is for a first
    // argument that is not the MixMap property, the second for a property without its operator.
    return kqExecuteAddConnexionCommand(in_ctxt, kqMixCommands, L"MixMap: Add Connexion",
                                        L"Please use the MixMap CustomProperty as the first argument of the command!",
                                        L"MixMap Operator not found in the MixMap CustomProperty!");
}
