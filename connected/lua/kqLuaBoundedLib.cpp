// Bounded library calls of the expression sandbox.
#include "kqLuaBoundedLib.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "kqLuaSandbox.h"

namespace {

void Charge(lua_State* L, long long steps) { CkqLuaSandbox::Of(L)->Charge(L, steps); }

// Steps for copying or scanning `bytes` bytes.
long long ByBytes(size_t bytes) { return 1 + (long long)(bytes / kqLuaBytesPerStep); }

// Beyond any int, yet small enough that sums and differences of two cannot overflow.
const long long kFar = 1LL << 53;

// An integer argument, truncated toward zero as Lua 5.1 reads one, held in 64
// bits: Lua's own reading of a number outside int is undefined, and its counts
// then overflow.
long long IntArg(lua_State* L, int arg) {
    const double d = luaL_checknumber(L, arg);
    // NaN tested first and apart: an ordered comparison with it raises the
    // invalid-operation exception, which a host may trap.
    if (std::isnan(d) || d <= double(-kFar)) return -kFar;
    if (d > double(kFar)) return kFar;
    return (long long)d;
}

long long OptIntArg(lua_State* L, int arg, long long otherwise) {
    return lua_isnoneornil(L, arg) ? otherwise : IntArg(L, arg);
}

// t[k] of the table at `t` pushed, or the value at the top stored there; a
// key outside int is the number itself, as Lua stores it.
void RawGet(lua_State* L, int t, long long k) {
    if (k >= INT_MIN && k <= INT_MAX) {
        lua_rawgeti(L, t, int(k));
    } else {
        lua_pushnumber(L, lua_Number(k));
        lua_rawget(L, t < 0 ? t - 1 : t);
    }
}

void RawSet(lua_State* L, int t, long long k) {
    if (k >= INT_MIN && k <= INT_MAX) {
        lua_rawseti(L, t, int(k));
    } else {
        lua_pushnumber(L, lua_Number(k));
        lua_insert(L, -2);
        lua_rawset(L, t < 0 ? t - 1 : t);
    }
}

long long Length(lua_State* L, int t) { return (long long)lua_objlen(L, t); }

void CallBack(lua_State* L, int nargs, int nresults) { CkqLuaSandbox::Of(L)->CallBack(L, nargs, nresults); }

// ---------------------------------------------------------------------------
// Lua's own calls, charged before they run by what they are given.

enum ChargeBy {
    kStringArgs,  // the bytes of every string argument
    kFormat,      // the same, and what each %q conversion writes
    kArgCount,    // one step per argument
    kWritten,     // afterwards, every byte of the string it returns, written piece by piece
    kHeap,        // what a collection walks; the collector's tuning held to its range
    kNewThread,   // making a thread, and its instructions after its last count
    kName,        // a step per byte of the first argument: each dot of a module name may make a table
};

// %q writes its string a byte at a time through Lua's buffer, an escape
// through a call of its own: measured, a byte copied as it is takes up to four
// steps' time, a byte of an escape up to ten ("\000" for a zero byte, four
// bytes; a backslash before a quote, a backslash, a newline or "r" for a
// carriage return, two).
const long long kQuotedPlainSteps = 4;
const long long kQuotedEscapeSteps = 10;

long long QuotedSteps(const char* s, size_t length) {
    long long steps = 0;
    for (size_t i = 0; i < length; ++i) {
        switch (s[i]) {
            case '\0': steps += 4 * kQuotedEscapeSteps; break;
            case '"':
            case '\\':
            case '\n':
            case '\r': steps += 2 * kQuotedEscapeSteps; break;
            default: steps += kQuotedPlainSteps; break;
        }
    }
    return steps;
}

// Steps for the %q conversions of string.format's arguments, found as Lua
// reads the format: a '%' not doubled takes the next argument, after its
// flags, width and precision. A format that Lua refuses is charged as far as
// it reads like one, which is no less than Lua writes before refusing it.
long long FormatSteps(lua_State* L, int top) {
    size_t length = 0;
    const char* format = lua_type(L, 1) == LUA_TSTRING ? lua_tolstring(L, 1, &length) : nullptr;
    long long steps = 0;
    int arg = 1;
    for (size_t i = 0; format && i < length; ++i) {
        if (format[i] != '%') continue;
        if (++i < length && format[i] == '%') continue;
        ++arg;
        while (i < length && format[i] != '\0' && std::strchr("-+ #0123456789.", format[i])) ++i;
        if (i < length && format[i] == 'q' && arg <= top && lua_type(L, arg) == LUA_TSTRING) {
            size_t bytes = 0;
            const char* s = lua_tolstring(L, arg, &bytes);
            steps += QuotedSteps(s, bytes);
        }
    }
    return steps;
}

// The collector's tuning, held where one of its steps stays as short as with
// Lua's defaults and the memory cap measures what a text keeps. A step does
// ten units (about bytes) of work per point of the multiplier, inside the
// instruction or the allocation that triggers it: measured with 200 MiB of
// small tables alive, the longest pause inside one instruction stays at 1-4.5
// ms from 100 to 10,000 (the floor of what a loaded machine shows), and is
// 6 ms at 100,000, 25-31 ms at a million, 130 ms at ten million and 210-240 ms
// at 0 (Lua's "no limit": a whole cycle at every step). Below 100 the
// collector falls behind the text and may never end a cycle, so that garbage
// rather than what the text keeps reaches the cap; past a pause of 1000 a
// text's garbage grows ten times what it keeps before a cycle starts ("stop"
// remains for a text that wants none).
const int kMinPause = 0;
const int kMaxPause = 1000;
const int kMinStepMul = 100;
const int kMaxStepMul = 10000;
// A whole collection of small tables takes 35-90 ns per 64 bytes of heap:
// about a step (3.65 ns) per 4 bytes.
const long long kCollectedBytesPerStep = 4;

// What making a coroutine costs besides its instructions: measured 230-460 ns
// for create or wrap and the later collection of the thread, at 2.5-3.7 ns a
// step. Its last instructions, which its count never reaches, are charged
// with it as well (kqLuaThreadHookInterval).
const long long kNewThreadSteps = 200;

// Steps for a collectgarbage call, whose tuning values it holds to their range first.
long long CollectorSteps(lua_State* L) {
    static const char* const options[] = {"stop", "restart", "collect", "count", "step", "setpause", "setstepmul",
                                          nullptr};
    const int option = luaL_checkoption(L, 1, "collect", options);
    const long long value = OptIntArg(L, 2, 0);
    const char* name = options[option];
    const bool pause = std::strcmp(name, "setpause") == 0;
    if (pause || std::strcmp(name, "setstepmul") == 0) {
        long long held = 0;
        if (pause)
            held = std::clamp(value, (long long)kMinPause, (long long)kMaxPause);
        else if (value == 0 || value > INT_MAX)  // no limit at all: the most the range allows
            held = kMaxStepMul;
        else
            held = std::clamp(value, (long long)kMinStepMul, (long long)kMaxStepMul);
        lua_settop(L, 1);
        lua_pushinteger(L, lua_Integer(held));
        return 0;
    }
    const long long heap = (long long)lua_gc(L, LUA_GCCOUNT, 0) * 1024 + lua_gc(L, LUA_GCCOUNTB, 0);
    if (std::strcmp(name, "collect") == 0) return heap / kCollectedBytesPerStep;
    if (std::strcmp(name, "step") == 0) {
        // One collector step per kilobyte asked and one more, each of ten units a
        // point of the multiplier; never more than a whole cycle.
        // Lua 5.1 reads the multiplier only by setting it: put back at once.
        const long long stepMul = lua_gc(L, LUA_GCSETSTEPMUL, 0);
        lua_gc(L, LUA_GCSETSTEPMUL, int(stepMul));
        // Lua reads a negative count as a huge one, and one past int not at all:
        // both ask for the whole memory, a whole cycle.
        const long long whole = (long long)(kqLuaMemoryLimit >> 10);
        const long long kilobytes = value < 0 || value > whole ? whole : value;
        lua_settop(L, 1);
        lua_pushinteger(L, lua_Integer(kilobytes));
        return std::min(heap, (kilobytes + 1) * 10 * stepMul) / kCollectedBytesPerStep;
    }
    return 0;  // "count", "stop", "restart": a field read or written
}

int ChargedCall(lua_State* L) {
    const ChargeBy by = ChargeBy(lua_tointeger(L, lua_upvalueindex(2)));
    const int n = lua_gettop(L);
    long long steps = 1 + n;
    if (by == kStringArgs || by == kFormat) {
        size_t bytes = 0;
        for (int i = 1; i <= n; ++i)
            if (lua_type(L, i) == LUA_TSTRING) bytes += lua_objlen(L, i);
        steps += ByBytes(bytes);
        if (by == kFormat) steps += FormatSteps(L, n);
    } else if (by == kHeap) {
        steps += CollectorSteps(L);
    } else if (by == kName) {
        if (lua_type(L, 1) == LUA_TSTRING) steps += (long long)lua_objlen(L, 1);
    } else if (by == kNewThread) {
        steps += kNewThreadSteps + kqLuaThreadHookInterval;
    }
    Charge(L, steps);
    // Run in this call's own frame, so that its messages name and locate the
    // caller as Lua's own call does. None of these calls uses upvalues.
    const int results = lua_tocfunction(L, lua_upvalueindex(1))(L);
    if (by == kWritten) Charge(L, (long long)lua_objlen(L, -1));
    if (by == kNewThread) {
        // create hands back the thread, wrap a function that holds it as its upvalue.
        if (lua_isthread(L, -1)) {
            CkqLuaSandbox::Of(L)->HookNewThread(lua_tothread(L, -1));
        } else if (lua_getupvalue(L, -1, 1)) {
            if (lua_isthread(L, -1)) CkqLuaSandbox::Of(L)->HookNewThread(lua_tothread(L, -1));
            lua_pop(L, 1);
        }
    }
    return results;
}

void Charged(lua_State* L, const char* name, ChargeBy by) {
    lua_getfield(L, -1, name);
    if (!lua_iscfunction(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_pushinteger(L, by);
    lua_pushcclosure(L, ChargedCall, 2);
    lua_setfield(L, -2, name);
}

// ---------------------------------------------------------------------------
// Error handling.

// An xpcall's handler as Lua calls it: where the error is raised, before the
// stack unwinds. Upvalue 1 is the text's handler. An error that a limit raises
// comes from inside the count hook, where Lua runs no hooks, so the text's
// handler would run there beyond every budget: once the run is stopped its
// message passes unchanged, and the run ends at its next instruction anyway.
// An error inside the text's handler comes back here, as in Lua, until Lua
// gives up with "error in error handling".
int XpcallHandler(lua_State* L) {
    if (CkqLuaSandbox::Of(L)->Tripped()) return 1;
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
}

// A handler that is no function is handed to Lua as it is: Lua answers
// "error in error handling" without calling it.
int Xpcall(lua_State* L) {
    luaL_checkany(L, 2);
    lua_settop(L, 2);
    if (lua_isfunction(L, 2)) {
        lua_pushcclosure(L, XpcallHandler, 1);
    }
    lua_insert(L, 1);  // the handler under the function to call
    const int status = lua_pcall(L, 0, LUA_MULTRET, 1);
    lua_pushboolean(L, status == 0);
    lua_replace(L, 1);
    return lua_gettop(L);
}

// True when frame `ar` of `co` is an xpcall handler's own: not the text's, so
// not a level that the text counts.
bool IsHandlerFrame(lua_State* co, lua_Debug* ar) {
    if (!lua_checkstack(co, 1) || !lua_getinfo(co, "f", ar)) return false;
    const bool handler = lua_tocfunction(co, -1) == XpcallHandler;
    lua_pop(co, 1);
    return handler;
}

// The stack level of `co` that a text's `level` names, counting from the
// calling function (level 0) and leaving out the handlers' own frames. Each
// look at a level walks the stack down to it: the walk is charged.
int TextLevel(lua_State* L, lua_State* co, int level) {
    lua_Debug ar;
    // Past the deepest frame the text's level names no frame either.
    if (level == 0 || !lua_getstack(co, level, &ar)) return level;
    int real = 0;
    for (int seen = 0; seen < level;) {
        if (!lua_getstack(co, ++real, &ar)) return real + (level - seen) - 1;
        Charge(L, 1 + real / 8);
        if (!IsHandlerFrame(co, &ar)) ++seen;
    }
    return real;
}

// ---------------------------------------------------------------------------
// Base library.

// The count is checked against the stack before anything is pushed: Lua's own
// count overflows for a range as wide as int and its values go past the stack.
int Unpack(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    const long long first = OptIntArg(L, 2, 1);
    const long long last = lua_isnoneornil(L, 3) ? Length(L, 1) : IntArg(L, 3);
    if (first > last) return 0;
    const long long n = last - first + 1;
    if (n >= INT_MAX || !lua_checkstack(L, int(n))) return luaL_error(L, "too many results to unpack");
    Charge(L, n);
    for (long long k = first; k <= last; ++k) RawGet(L, 1, k);
    return int(n);
}

// Called from Lua directly, so that its level counts from the caller as Lua's own does.
int Error(lua_State* L) {
    const long long level = OptIntArg(L, 2, 1);
    lua_settop(L, 1);
    if (lua_isstring(L, 1) && level > 0) {
        Charge(L, ByBytes(lua_objlen(L, 1)));
        luaL_where(L, TextLevel(L, L, int(std::min(level, (long long)INT_MAX / 2))));
        lua_pushvalue(L, 1);
        lua_concat(L, 2);
    }
    return lua_error(L);
}

// Writes what fits of `length` bytes of a print to standard output; false
// when some of them were dropped.
bool WriteOutput(CkqLuaSandbox* sandbox, const char* text, size_t length) {
    const size_t kept = sandbox->TakeOutput(length);
    if (kept > 0) std::fwrite(text, 1, kept, stdout);
    return kept == length;
}

// Lua's print, to the same standard output and with the same bytes (each
// argument through the global tostring, written up to its first zero byte as
// fputs writes it, tabs between, a newline), within the evaluation's bound on
// printed output: a print that crosses it writes the part that fits, and what
// goes past is only counted, so that a huge string costs its charge and no
// copying.
int Print(lua_State* L) {
    CkqLuaSandbox* sandbox = CkqLuaSandbox::Of(L);
    const int n = lua_gettop(L);
    Charge(L, 1 + n);
    lua_getfield(L, LUA_GLOBALSINDEX, "tostring");
    bool whole = true;
    for (int i = 1; i <= n; ++i) {
        lua_pushvalue(L, -1);
        lua_pushvalue(L, i);
        CallBack(L, 1, 1);
        size_t length = 0;
        const char* s = lua_tolstring(L, -1, &length);
        if (!s) return luaL_error(L, LUA_QL("tostring") " must return a string to " LUA_QL("print"));
        Charge(L, ByBytes(length));
        const char* zero = static_cast<const char*>(std::memchr(s, '\0', length));
        if (i > 1) whole = WriteOutput(sandbox, "\t", 1) && whole;
        whole = WriteOutput(sandbox, s, zero ? size_t(zero - s) : length) && whole;
        lua_pop(L, 1);
    }
    whole = WriteOutput(sandbox, "\n", 1) && whole;
    if (!whole) sandbox->CountCutPrint();
    return 0;
}

int LoadResult(lua_State* L, int status) {
    if (status == 0) return 1;
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
}

// loadstring and load hand back nil and a message for text that does not
// compile, as Lua's own do, and so for text the sandbox refuses to compile.
int LoadString(lua_State* L) {
    size_t length;
    const char* text = luaL_checklstring(L, 1, &length);
    const char* name = luaL_optstring(L, 2, text);
    const int status = kqLuaCompile(L, text, length, 0, name);
    Charge(L, 0);  // a compilation past the run's budget stops the run here
    return LoadResult(L, status);
}

int Load(lua_State* L) {
    const char* name = luaL_optstring(L, 2, "=(load)");
    luaL_checktype(L, 1, LUA_TFUNCTION);
    const int status = kqLuaCompile(L, nullptr, 0, 1, name);
    Charge(L, 0);
    return LoadResult(L, status);
}

// ---------------------------------------------------------------------------
// Table library. Positions are read in 64 bits, where Lua 5.1's int would
// overflow; every element moved, compared or visited is charged.

int TableInsert(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    const long long end = Length(L, 1) + 1;  // the first empty element
    long long pos = end;
    switch (lua_gettop(L)) {
        case 2: break;
        case 3:
            // As in Lua 5.1: past the end the element goes where it is asked
            // and nothing moves; anywhere else, below 1 too, the elements from
            // there up move one place. Every move is charged before it is made,
            // so a position far below the table stops the run, not the host.
            pos = IntArg(L, 2);
            if (pos > end) break;
            Charge(L, 1 + (end - pos));
            for (long long i = end; i > pos; --i) {
                RawGet(L, 1, i - 1);
                RawSet(L, 1, i);
            }
            break;
        default: return luaL_error(L, "wrong number of arguments to 'insert'");
    }
    RawSet(L, 1, pos);
    return 0;
}

// A position outside the elements removes nothing, as in Lua 5.1.
int TableRemove(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    const long long end = Length(L, 1);
    long long pos = OptIntArg(L, 2, end);
    if (!(1 <= pos && pos <= end)) return 0;
    Charge(L, 1 + (end - pos));
    RawGet(L, 1, pos);
    for (; pos < end; ++pos) {
        RawGet(L, 1, pos + 1);
        RawSet(L, 1, pos);
    }
    lua_pushnil(L);
    RawSet(L, 1, end);
    return 1;
}

int TableMaxn(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_Number max = 0;
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        lua_pop(L, 1);
        Charge(L, 1);
        if (lua_type(L, -1) == LUA_TNUMBER) max = std::max(max, lua_tonumber(L, -1));
    }
    lua_pushnumber(L, max);
    return 1;
}

int TableConcat(lua_State* L) {
    size_t separatorLength;
    const char* separator = luaL_optlstring(L, 2, "", &separatorLength);
    luaL_checktype(L, 1, LUA_TTABLE);
    long long i = OptIntArg(L, 3, 1);
    const long long last = lua_isnoneornil(L, 4) ? Length(L, 1) : IntArg(L, 4);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (; i <= last; ++i) {
        RawGet(L, 1, i);
        if (!lua_isstring(L, -1))
            return luaL_error(L, "invalid value (%s) at index %d in table for 'concat'", luaL_typename(L, -1),
                              int(std::clamp(i, (long long)INT_MIN, (long long)INT_MAX)));
        Charge(L, ByBytes(lua_objlen(L, -1) + separatorLength));
        luaL_addvalue(&b);
        if (i < last) luaL_addlstring(&b, separator, separatorLength);
    }
    luaL_pushresult(&b);
    return 1;
}

int TableForeachi(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    const long long n = Length(L, 1);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    for (long long i = 1; i <= n; ++i) {
        Charge(L, 1);
        lua_pushvalue(L, 2);
        lua_pushinteger(L, lua_Integer(i));
        RawGet(L, 1, i);
        CallBack(L, 2, 1);
        if (!lua_isnil(L, -1)) return 1;
        lua_pop(L, 1);
    }
    return 0;
}

int TableForeach(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        Charge(L, 1);
        lua_pushvalue(L, 2);
        lua_pushvalue(L, -3);
        lua_pushvalue(L, -3);
        CallBack(L, 2, 1);
        if (!lua_isnil(L, -1)) return 1;
        lua_pop(L, 2);
    }
    return 0;
}

// Lua 5.1's quicksort, each comparison charged: a comparison of two strings
// by their length, as the comparison itself scans them.
bool SortLess(lua_State* L, int a, int b) {
    if (!lua_isnil(L, 2)) {
        Charge(L, 1);
        lua_pushvalue(L, 2);
        lua_pushvalue(L, a - 1);
        lua_pushvalue(L, b - 2);
        CallBack(L, 2, 1);
        const bool less = lua_toboolean(L, -1);
        lua_pop(L, 1);
        return less;
    }
    if (lua_type(L, a) == LUA_TSTRING && lua_type(L, b) == LUA_TSTRING)
        Charge(L, ByBytes(std::min(lua_objlen(L, a), lua_objlen(L, b))));
    else
        Charge(L, 1);
    return lua_lessthan(L, a, b);
}

void Set2(lua_State* L, long long i, long long j) {
    RawSet(L, 1, i);
    RawSet(L, 1, j);
}

void SortRange(lua_State* L, long long lo, long long up) {
    while (lo < up) {
        RawGet(L, 1, lo);
        RawGet(L, 1, up);
        if (SortLess(L, -1, -2))
            Set2(L, lo, up);
        else
            lua_pop(L, 2);
        if (up - lo == 1) break;
        long long i = lo + (up - lo) / 2;
        RawGet(L, 1, i);
        RawGet(L, 1, lo);
        if (SortLess(L, -2, -1)) {
            Set2(L, i, lo);
        } else {
            lua_pop(L, 1);
            RawGet(L, 1, up);
            if (SortLess(L, -1, -2))
                Set2(L, i, up);
            else
                lua_pop(L, 2);
        }
        if (up - lo == 2) break;
        RawGet(L, 1, i);  // the pivot
        lua_pushvalue(L, -1);
        RawGet(L, 1, up - 1);
        Set2(L, i, up - 1);
        i = lo;
        long long j = up - 1;
        for (;;) {
            while (RawGet(L, 1, ++i), SortLess(L, -1, -2)) {
                if (i > up) luaL_error(L, "invalid order function for sorting");
                lua_pop(L, 1);
            }
            while (RawGet(L, 1, --j), SortLess(L, -3, -1)) {
                if (j < lo) luaL_error(L, "invalid order function for sorting");
                lua_pop(L, 1);
            }
            if (j < i) {
                lua_pop(L, 3);
                break;
            }
            Set2(L, i, j);
        }
        RawGet(L, 1, up - 1);
        RawGet(L, 1, i);
        Set2(L, up - 1, i);
        // The smaller part recursively, the larger one in this loop: the depth stays logarithmic.
        if (i - lo < up - i) {
            j = lo;
            i = i - 1;
            lo = i + 2;
        } else {
            j = i + 1;
            i = up;
            up = j - 2;
        }
        SortRange(L, j, i);
    }
}

int TableSort(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    const long long n = Length(L, 1);
    luaL_checkstack(L, 40, "");
    if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_settop(L, 2);
    SortRange(L, 1, n);
    return 0;
}

// ---------------------------------------------------------------------------
// String library: what Lua does in one loop over a count or a length.

int StrByte(lua_State* L) {
    size_t length;
    const char* s = luaL_checklstring(L, 1, &length);
    ptrdiff_t first = kqLuaRelativePosition(OptIntArg(L, 2, 1), length);
    ptrdiff_t last = lua_isnoneornil(L, 3) ? first : kqLuaRelativePosition(IntArg(L, 3), length);
    if (first <= 0) first = 1;
    if (size_t(last) > length) last = ptrdiff_t(length);
    if (first > last) return 0;
    const ptrdiff_t n = last - first + 1;
    if (n >= INT_MAX) return luaL_error(L, "string slice too long");
    luaL_checkstack(L, int(n), "string slice too long");
    Charge(L, n);
    for (ptrdiff_t i = 0; i < n; ++i) lua_pushinteger(L, static_cast<unsigned char>(s[first + i - 1]));
    return int(n);
}

int StrRep(lua_State* L) {
    size_t l;
    const char* s = luaL_checklstring(L, 1, &l);
    const lua_Integer n = luaL_checkinteger(L, 2);
    if (n <= 0 || l == 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    if (size_t(n) > kqLuaMemoryLimit / l) return luaL_error(L, "resulting string too large");
    Charge(L, n + (long long)(size_t(n) * l / kqLuaBytesPerStep));
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (lua_Integer i = 0; i < n; i++) luaL_addlstring(&b, s, l);
    luaL_pushresult(&b);
    return 1;
}

int StrSub(lua_State* L) {
    size_t length;
    const char* s = luaL_checklstring(L, 1, &length);
    ptrdiff_t first = kqLuaRelativePosition(IntArg(L, 2), length);
    ptrdiff_t last = kqLuaRelativePosition(OptIntArg(L, 3, -1), length);
    if (first < 1) first = 1;
    if (last > ptrdiff_t(length)) last = ptrdiff_t(length);
    if (first > last) {
        lua_pushliteral(L, "");
        return 1;
    }
    Charge(L, ByBytes(size_t(last - first + 1)));
    lua_pushlstring(L, s + first - 1, size_t(last - first + 1));
    return 1;
}

// ---------------------------------------------------------------------------
// debug.traceback: Lua's own looks for the last levels of a deep stack one
// level at a time, each look walking the stack again.

const int kTracebackFirst = 12;
const int kTracebackLast = 10;

// The deepest level of `co` at or below which there is a frame, given one that has one.
int DeepestLevel(lua_State* co, int known) {
    lua_Debug ar;
    int lo = known;
    int step = 1;
    while (step < INT_MAX / 4 && lua_getstack(co, lo + step, &ar)) {
        lo += step;
        step *= 2;
    }
    int hi = lo + step;  // has no frame
    while (hi - lo > 1) {
        const int mid = lo + (hi - lo) / 2;
        if (lua_getstack(co, mid, &ar))
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

// A negative or NaN level is read as 0: Lua 5.1 takes every negative level
// for a lost tail call and would write a line for each.
// The text is built once in a buffer, each line charged as it is written.
int Traceback(lua_State* L) {
    int arg = 0;
    lua_State* co = L;
    if (lua_isthread(L, 1)) {
        arg = 1;
        co = lua_tothread(L, 1);
    }
    int level = (L == co) ? 1 : 0;
    if (lua_isnumber(L, arg + 2)) {
        level = int(std::clamp(IntArg(L, arg + 2), 0LL, (long long)INT_MAX / 2));
        lua_pop(L, 1);
    }
    level = TextLevel(L, co, level);
    // As in Lua 5.1, whatever stands from the message up is joined in front
    // of the traceback: a level that is no number too.
    const int top = lua_gettop(L);
    if (top > arg && !lua_isstring(L, arg + 1)) return 1;
    size_t joined = 0;
    for (int i = arg + 1; i <= top; ++i)
        if (lua_type(L, i) == LUA_TSTRING) joined += lua_objlen(L, i);
    Charge(L, ByBytes(joined));
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    if (top > arg) luaL_addchar(&b, '\n');
    luaL_addstring(&b, "stack traceback:");
    bool firstPart = true;
    int hidden = 0;  // the handlers' own frames passed, which the text does not count
    lua_Debug ar;
    while (lua_getstack(co, level++, &ar)) {
        Charge(L, 1);
        if (IsHandlerFrame(co, &ar)) {
            ++hidden;
            continue;
        }
        if (level - hidden > kTracebackFirst && firstPart) {
            if (!lua_getstack(co, level + kTracebackLast, &ar)) {
                level--;
            } else {
                luaL_addstring(&b, "\n\t...");
                level = DeepestLevel(co, level + kTracebackLast) + 1 - kTracebackLast;
            }
            firstPart = false;
            continue;
        }
        luaL_addstring(&b, "\n\t");
        lua_getinfo(co, "Snl", &ar);
        luaL_addstring(&b, ar.short_src);
        luaL_addchar(&b, ':');
        if (ar.currentline > 0) {
            lua_pushfstring(L, "%d:", ar.currentline);
            luaL_addvalue(&b);
        }
        if (*ar.namewhat != '\0')
            lua_pushfstring(L, " in function '%s'", ar.name);
        else if (*ar.what == 'm')
            lua_pushliteral(L, " in main chunk");
        else if (*ar.what == 'C' || *ar.what == 't')
            lua_pushliteral(L, " ?");
        else
            lua_pushfstring(L, " in function <%s:%d>", ar.short_src, ar.linedefined);
        luaL_addvalue(&b);
    }
    luaL_pushresult(&b);
    lua_concat(L, lua_gettop(L) - arg);
    return 1;
}

}  // namespace

namespace {

// Bytes of a text in memory that the compiler is handed at a time, so that
// its time is charged as it goes.
const size_t kCompilePieceBytes = 4096;

// What the compiler reads: a text in memory, or the pieces that a reader
// function hands back. Each read charges the compiler's time since the last
// one, so that a compilation past the run's budget stops at its next read.
struct CompileFeed {
    CkqLuaSandbox* sandbox;
    const char* text;  // null: the reader's pieces
    size_t left;
    int reader;  // the reader function's stack index
    int piece;   // the slot that holds the reader's last piece while it is read
    size_t total;
    std::chrono::steady_clock::time_point since;  // when the compiler last took over

    long long CompilerSteps() {
        const auto now = std::chrono::steady_clock::now();
        const double ns = std::chrono::duration<double, std::nano>(now - since).count();
        since = now;
        return (long long)(ns / kqLuaStepNanoseconds);
    }
};

// A refusal raised inside the compiler's protection, which load and
// loadstring hand back as their message.
[[noreturn]] void Refuse(lua_State* L, const char* message) {
    lua_pushstring(L, message);
    lua_error(L);
    std::abort();  // lua_error does not return
}

const char* ReadFeed(lua_State* L, void* data, size_t* size) {
    CompileFeed& feed = *static_cast<CompileFeed*>(data);
    feed.sandbox->Charge(L, feed.CompilerSteps());
    const char* piece = nullptr;
    *size = 0;
    if (feed.text) {
        *size = std::min(feed.left, kCompilePieceBytes);
        piece = feed.text;
        feed.text += *size;
        feed.left -= *size;
        feed.total += *size;
    } else {
        // As Lua's own load calls its reader, one piece at a time as the compiler asks.
        luaL_checkstack(L, 2, "too many nested functions");
        lua_pushvalue(L, feed.reader);
        feed.sandbox->CallBack(L, 0, 1);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
        } else {
            if (!lua_isstring(L, -1)) luaL_error(L, "reader function must return a string");
            lua_replace(L, feed.piece);
            piece = lua_tolstring(L, feed.piece, size);
            feed.total += *size;
            if (feed.total > kqLuaMaxSourceBytes) {
                char message[96];
                std::snprintf(message, sizeof message, "source text too large (more than %d bytes)",
                              int(kqLuaMaxSourceBytes));
                Refuse(L, message);
            }
            feed.sandbox->Charge(L, ByBytes(*size));
        }
    }
    // The compiler takes a first piece that begins with the escape byte for a precompiled chunk.
    if (feed.total == *size && *size > 0 && piece[0] == LUA_SIGNATURE[0])
        Refuse(L, "precompiled chunks are not accepted");
    feed.since = std::chrono::steady_clock::now();
    return piece;
}

}  // namespace

int kqLuaCompile(lua_State* L, const char* text, size_t length, int reader, const char* name) {
    CkqLuaSandbox* sandbox = CkqLuaSandbox::Of(L);
    // A text in memory past the cap is refused before the compiler reads any of it.
    if (text && length > kqLuaMaxSourceBytes) {
        lua_pushfstring(L, "source text too large (%d bytes, at most %d)", int(std::min(length, size_t(INT_MAX))),
                        int(kqLuaMaxSourceBytes));
        return LUA_ERRSYNTAX;
    }
    if (reader < 0) reader = lua_gettop(L) + reader + 1;
    // Lua 5.1's parser makes a string of the name that nothing anchors until
    // its first function is made, and a collection in between would free it;
    // made from a name already pushed, that string is the one on the stack.
    lua_pushstring(L, name);
    const int base = lua_gettop(L);
    lua_pushnil(L);  // the reader's piece
    CompileFeed feed{sandbox, text, length, reader, base + 1, 0, std::chrono::steady_clock::now()};
    const int status = lua_load(L, ReadFeed, &feed, lua_tostring(L, base));
    // The compiler's last stretch, paid at the next count or charge.
    sandbox->Count(feed.CompilerSteps());
    lua_replace(L, base);
    lua_settop(L, base);
    return status;
}

void kqOpenBoundedLib(lua_State* L) {
    // A row either puts a bounded call in place of Lua's own, or charges Lua's own call.
    struct Row {
        const char* library;  // null: the globals
        const char* name;
        lua_CFunction replacement;
        ChargeBy charge;
    };
    const Row rows[] = {
        {nullptr, "unpack", Unpack, kArgCount},
        {nullptr, "loadstring", LoadString, kArgCount},
        {nullptr, "load", Load, kArgCount},
        {nullptr, "error", Error, kArgCount},
        {nullptr, "xpcall", Xpcall, kArgCount},
        {nullptr, "tonumber", nullptr, kStringArgs},
        {nullptr, "assert", nullptr, kStringArgs},
        {nullptr, "print", Print, kArgCount},
        {nullptr, "select", nullptr, kArgCount},
        {nullptr, "collectgarbage", nullptr, kHeap},
        {nullptr, "module", nullptr, kName},
        {"coroutine", "create", nullptr, kNewThread},
        {"coroutine", "wrap", nullptr, kNewThread},
        {"table", "insert", TableInsert, kArgCount},
        {"table", "remove", TableRemove, kArgCount},
        {"table", "maxn", TableMaxn, kArgCount},
        {"table", "concat", TableConcat, kArgCount},
        {"table", "sort", TableSort, kArgCount},
        {"table", "foreach", TableForeach, kArgCount},
        {"table", "foreachi", TableForeachi, kArgCount},
        {"string", "byte", StrByte, kArgCount},
        {"string", "sub", StrSub, kArgCount},
        {"string", "rep", StrRep, kArgCount},
        {"string", "char", nullptr, kArgCount},
        {"string", "format", nullptr, kFormat},
        {"string", "lower", nullptr, kStringArgs},
        {"string", "upper", nullptr, kStringArgs},
        {"string", "reverse", nullptr, kStringArgs},
        {"string", "dump", nullptr, kWritten},
        {"math", "max", nullptr, kArgCount},
        {"math", "min", nullptr, kArgCount},
        {"debug", "traceback", Traceback, kArgCount},
    };
    for (const Row& row : rows) {
        if (row.library)
            lua_getfield(L, LUA_GLOBALSINDEX, row.library);
        else
            lua_pushvalue(L, LUA_GLOBALSINDEX);
        if (lua_istable(L, -1)) {
            if (row.replacement)
                kqLuaSetFunction(L, row.name, row.replacement);
            else
                Charged(L, row.name, row.charge);
        }
        lua_pop(L, 1);
    }
}
