// Bounded versions of the Lua 5.1 library calls whose counts, positions or
// loops no instruction count sees: each checks what it is given as later Lua
// versions do, charges its work to the sandbox's run, and keeps the C stack
// that calls back into Lua within the sandbox's nesting bound.
#pragma once

#include <cstddef>

struct lua_State;

/// Puts the bounded calls in place of Lua's own in the state's library tables
/// (base, coroutine, string, table, debug). The state belongs to a
/// CkqLuaSandbox, whose run the calls charge.
void kqOpenBoundedLib(lua_State* L);

/// False, with the reason pushed, when source text may not be compiled: a
/// precompiled chunk (its loader trusts its bytes) or text over
/// kqLuaMaxSourceBytes.
bool kqLuaCheckSource(lua_State* L, const char* text, size_t length);
