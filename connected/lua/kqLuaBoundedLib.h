// Bounded versions of the Lua 5.1 library calls whose counts, positions or
// loops no instruction count sees: each checks what it is given as later Lua
// versions do, charges its work to the sandbox's run, and keeps the C stack
// that calls back into Lua within the sandbox's nesting bound.
#pragma once

#include <cstddef>

extern "C" {
#include <lua.h>
}

/// Nodes of a table's hash part at most: 65,536 keys outside the array part,
/// as in any lookup by name or by id that a text builds. Keys built to share
/// one hash chain make every reinsertion of a rehash walk that chain,
/// quadratic inside one instruction: the rehash into this many nodes takes
/// about a second at worst, the one into twice as many four times that.
constexpr size_t kqLuaMaxHashNodes = size_t(1) << 16;

/// Bytes of a string's block besides its characters on 64-bit systems: a
/// 24-byte header and the closing zero.
constexpr size_t kqLuaStringBlockBytes = 25;

/// True for an allocation of a table's hash part (a node vector of 2^k nodes
/// of 40 bytes on 64-bit systems, a size no array part of 16-byte values or
/// other vector of Lua's takes) larger than kqLuaMaxHashNodes. The allocator
/// is not told what a block is for: a string whose block has exactly such a
/// size (40 * 2^k - kqLuaStringBlockBytes characters, k >= 17: 5,242,855
/// characters and every doubling of its block) is taken for one too.
inline bool kqLuaIsLargeNodeVector(size_t bytes) {
    const size_t nodeBytes = 40;
    if (sizeof(void*) != 8 || bytes % nodeBytes != 0) return false;
    const size_t nodes = bytes / nodeBytes;
    return nodes > kqLuaMaxHashNodes && (nodes & (nodes - 1)) == 0;
}

/// Replaces field `name` of the table at the top of the stack with `fn`.
inline void kqLuaSetFunction(lua_State* L, const char* name, lua_CFunction fn) {
    lua_pushcfunction(L, fn);
    lua_setfield(L, -2, name);
}

/// A string position as the string library reads it: a negative one counts
/// from the end (-1 is the last byte), and one before the start is 0.
inline ptrdiff_t kqLuaRelativePosition(long long pos, size_t length) {
    if (pos < 0) pos += (long long)length + 1;
    return pos >= 0 ? ptrdiff_t(pos) : 0;
}

/// Puts the bounded calls in place of Lua's own in the state's library tables
/// (base, coroutine, string, table, debug). The state belongs to a
/// CkqLuaSandbox, whose run the calls charge.
void kqOpenBoundedLib(lua_State* L);

/// Compiles source text into a function pushed on the stack and returns 0, or
/// pushes the message and returns the loader's status, as lua_load does. The
/// text is `length` bytes at `text`, or, when `text` is null, the pieces that
/// the function at stack index `reader` hands back, read only as far as the
/// compiler reads. Precompiled chunks and text over kqLuaMaxSourceBytes are
/// refused the same way. The compiler's time is charged to the sandbox's run
/// as it reads: a compilation past the run's budget fails with the run stopped.
/// Raises nothing but a memory error for the chunk's name.
int kqLuaCompile(lua_State* L, const char* text, size_t length, int reader, const char* name);
