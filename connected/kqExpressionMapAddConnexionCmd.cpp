// Korvane_kqExpressionMapAddConnexionCmd: connects weight maps to an expression operator.
#include "kqConnexionCommands.h"

using namespace XSI;

// Registers the command through the shared add-connexion setup, passing its help text, its label
// and the name "ExpressionMapPPG", and returns that setup's status.
XSIPLUGINCALLBACK CStatus Korvane_kqExpressionMapAddConnexionCmd_Init(CRef& in_ctxt) {
    return kqInitAddConnexionCommand(
        in_ctxt, L"Add Connexion to Expression Map: select the ExpressionMap CustomProperty and lauch it!",
        L"Add Connexion to Expression Map", L"ExpressionMapPPG");
}

XSIPLUGINCALLBACK CStatus Korvane_kqExpressionMapAddConnexionCmd_Execute(CRef& in_ctxt) {
    // The shared routine does the work with kqExpressionCommands. The two last texts are its
    // messages for a first argument that is not the ExpressionMap property and for a property
    // holding no operator.
    return kqExecuteAddConnexionCommand(
        in_ctxt, kqExpressionCommands, L"ExpressionMap: Add Connexion",
        L"Please use the ExpressionMap CustomProperty as the first argument of the command!",
        L"ExpressionMap Operator not found in the ExpressionMap CustomProperty!");
}
