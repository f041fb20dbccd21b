// The shell's scripting API: a Lua 5.1 table `host` whose verbs build scenes,
// play the user, run commands and read back what the plug-in produced.
#pragma once

#include <string>

extern "C" {
#include <lua.h>
}

namespace kvshell {

/// Registers the `host` table in the state.
void OpenHostApi(lua_State* L);

/// Writes a weight map as CSV (element, point, weight, x, y, z).
bool WriteWeightsCsv(unsigned id, const std::string& path, std::string& error);
/// Writes the mesh under a weight map as ASCII PLY with vertex colours from the weights.
bool WriteWeightsPly(unsigned id, const std::string& path, std::string& error);

}  // namespace kvshell
