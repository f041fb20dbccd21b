// Korvane_kqExpressionMapRemoveConnexionCmd: disconnects one or all weight maps of an expression operator.
#include "kqConnexionCommands.h"

using namespace XSI;

// The shared initialiser receives the description, the label and the property page name.
XSIPLUGINCALLBACK CStatus Korvane_kqExpressionMapRemoveConnexionCmd_Init(CRef& in_ctxt) {
    return kqInitRemoveConnexionCommand(
        in_ctxt, L"Remove a Connexion from the Expression Map: default behavior removes all connexions!",
        L"Remove a Connexion from the Expression Map", L"ExpressionMapPPG");
}

// kqExpressionCommands selects this operator's connexions. The last string is the message given
// when the first argument is not a kqExpressionMap property.
XSIPLUGINCALLBACK CStatus Korvane_kqExpressionMapRemoveConnexionCmd_Execute(CRef& in_ctxt) {
    return kqExecuteRemoveConnexionCommand(
        in_ctxt, kqExpressionCommands, L"ExpressionMap: Remove Connexions",
        L"Please use the kqExpressionMap CustomProperty as the first argument of the command!");
}
