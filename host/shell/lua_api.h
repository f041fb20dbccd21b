// The shell's scripting API: a Lua 5.1 table `host` whose verbs build scenes,
// play the user, run commands and read back what the plug-in produced.
#pragma once

#include <string>

extern "C" {
#include <lua.h>
}

namespace kvhost {
struct Node;
}

namespace kvshell {

/// An object argument of a verb: a Ref or a full name; raises a Lua error when there is none.
kvhost::Node* CheckNode(lua_State* L, int idx);
/// Pushes the Ref of a node (nil for none), as every verb returns objects.
void PushNode(lua_State* L, const kvhost::Node* node);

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
