// The expression map operator: one weight per element from a Lua expression
// evaluated per point, with the point's weight, two free variables, a random
// draw, the transformed position and the connected weight maps as its inputs.
#pragma once

#include "kqCommon.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

/// The operator's user data. Every evaluation compiles the property's texts in
/// a fresh Lua state; what it keeps is the texts that a limit last stopped, so
/// that they do not hold the host as long again at every evaluation.
class CkqExpressionMapOp {
public:
    /// One evaluation of the output port. A port other than "OutWeightMap" and a
    /// disabled property return OK untouched; an expression that fails to load,
    /// run or return a number, or that goes past the sandbox's steps, time or
    /// memory at any point, logs why and returns the generic failure, leaving
    /// the weight map as it was. A point whose result is not a finite number
    /// takes 0. Once a limit has stopped an evaluation, later ones run the text
    /// on the sandbox's short budget, and say so when it stops them too, until
    /// the Expression, the Helpers, the connexion count or the point count
    /// changes. Printed output past its bound is dropped and the evaluation
    /// ends with one line saying how much.
    XSI::CStatus Update(XSI::UpdateContext& ctxt, XSI::OutputPort& out);

private:
    class CRunRecord;

    // What ran when a limit last stopped an evaluation.
    bool bStopped = false;
    XSI::CString szStoppedExpression;
    XSI::CString szStoppedHelpers;
    XSI::LONG lStoppedConnexions = 0;
    XSI::LONG lStoppedPoints = 0;
};

/// Opens base, table, io, string, math, debug and package, each opener called
/// through lua_call with its library name, the stack emptied after each.
void openstdlibs(lua_State* L);

/// Opens the libraries as openstdlibs does and closes the sandbox whose
/// CkqLuaSandbox* is the light userdata argument: the state every evaluation
/// runs its texts in. Run it with lua_cpcall, which gives that argument.
int OpenSandboxed(lua_State* L);

/// Looks the global f up and grows the stack for the calls, inside a protected
/// call; then calls f with w, a, b, r, x, y, z and each connexion's factor and
/// weight. On success the number returned is stored in w and f stays at the top
/// of the stack for the per-point calls. A lookup or call that fails, a stack
/// that cannot grow or a result that is not a number logs its lines (severity
/// 8, no tag), leaves the stack as it was and returns the generic failure.
XSI::CStatus f_errors(lua_State* L, double& w, double a, double b, double r, double x, double y, double z, int n,
                      const XSI::CDoubleArray& factors, const XSI::CDoubleArray& weights);

/// The per-point call of the f that f_errors left at the top of the stack: no
/// result checks, a failed call or a result that is not a number stores 0 in w.
/// Relies on the stack room made by f_errors; nothing in it can raise outside
/// the protected call.
void f(lua_State* L, double& w, double a, double b, double r, double x, double y, double z, int n,
       const XSI::CDoubleArray& factors, const XSI::CDoubleArray& weights);

/// Logs every slot of the Lua stack with its type and value (severity 8).
void stackDump(lua_State* L);
