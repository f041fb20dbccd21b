// The shell's scripting API: a Lua 5.1 table `host` whose verbs build scenes,
// play the user, run commands and read back what the plug-in produced.
#pragma once

#include <string>

extern "C" {
#include <lua.h>
}

#include "xsi_value.h"

namespace kvhost {
struct Node;
}

namespace kvshell {

/// A verb's failure. Lua raises its errors with a long jump, which would skip the
/// destructors of the verb's C++ objects: verbs and their helpers throw this
/// instead, and the guard every verb is registered behind raises the Lua error
/// once they are gone. Verbs therefore never call luaL_error, luaL_argerror or the
/// luaL_check and luaL_opt readers, but the readers below.
struct VerbError {
    std::string message;
};

/// Throws the formatted message (printf-style) with the script's position, as luaL_error words it.
[[noreturn]] int Raise(lua_State* L, const char* format, ...) __attribute__((format(printf, 2, 3)));
/// Throws "bad argument #idx to 'verb' (message)", as luaL_argerror words it.
[[noreturn]] int ArgError(lua_State* L, int idx, const char* message);

const char* CheckString(lua_State* L, int idx);
const char* OptString(lua_State* L, int idx, const char* fallback);
double CheckNumber(lua_State* L, int idx);
double OptNumber(lua_State* L, int idx, double fallback);
long CheckInteger(lua_State* L, int idx);
long OptInteger(lua_State* L, int idx, long fallback);
void CheckTable(lua_State* L, int idx);
/// A whole number a long holds (a count, an index). Throws for any other number
/// (a fraction, NaN, an infinity, one past a long): "<what> 0.5 is not a whole
/// number", `what` formatted printf-style only then. The readers of integers
/// above refuse the same numbers.
long WholeNumber(lua_State* L, double d, const char* what, ...) __attribute__((format(printf, 3, 4)));
/// A string argument as wide text, read whole (a "\0" in it too).
std::wstring CheckText(lua_State* L, int idx);
/// The name of an item a verb makes: CheckText, refused as the scene refuses
/// a name (kvhost::CheckItemName) with that reason.
std::wstring CheckName(lua_State* L, int idx);
/// Pushes t[key] without metamethods (a script's __index cannot raise in a verb).
void RawField(lua_State* L, int table, const char* key);

/// An object argument of a verb: a Ref or a full name; throws when there is none.
kvhost::Node* CheckNode(lua_State* L, int idx);
/// Pushes the Ref of a node (nil for none), as every verb returns objects.
void PushNode(lua_State* L, const kvhost::Node* node);
/// Pushes a host value as Lua sees it (numbers, texts, Refs, tables for arrays).
void PushValue(lua_State* L, const XSI::CValue& value);
/// Reads a Lua value as the host value a command or parameter takes.
XSI::CValue ToValue(lua_State* L, int idx);
/// The type word of a parameter ("double", "long", "bool", "string", "fcurve"...).
const char* TypeWord(XSI::CValue::DataType type, bool fcurve);

/// Registers the `host` table in the state, with every verb registered below.
void OpenHostApi(lua_State* L);

/// Adds a verb to the `host` table from any file of the shell: a file for one
/// area of the host declares `static kvshell::HostVerb v("name", fn);`.
struct HostVerb {
    HostVerb(const char* name, lua_CFunction fn);
};

/// Writes a weight map as CSV (element, point, weight, x, y, z).
bool WriteWeightsCsv(unsigned id, const std::string& path, std::string& error);
/// Writes the mesh under a weight map as ASCII PLY with vertex colours from the weights.
bool WriteWeightsPly(unsigned id, const std::string& path, std::string& error);

}  // namespace kvshell
