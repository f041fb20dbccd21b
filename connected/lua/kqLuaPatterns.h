// Lua 5.1's pattern calls with a bounded depth and a step count. Lua's own
// matcher recurses once per pattern item and may backtrack without end; these
// follow the same rules, charge every attempt to the sandbox's run and refuse
// nesting deeper than kqLuaMaxMatchDepth.
#pragma once

extern "C" {
#include <lua.h>
}

/// Puts the bounded find, match, gmatch and gsub (and gfind, where the library
/// has it) in place of Lua's own in the string table at the top of the stack.
/// The state belongs to a CkqLuaSandbox, whose run the calls charge.
void kqOpenBoundedPatterns(lua_State* L);
