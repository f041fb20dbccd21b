// A Lua 5.1 state for text that arrives inside scene files: it reaches no file,
// stream, process, native code or host memory, and every run in it is bounded
// in steps, time and memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

/// All the memory one state may hold: far beyond any expression, far below the machine.
constexpr size_t kqLuaMemoryLimit = size_t(256) << 20;
/// Steps for running the chunk once: room for Helpers to build tables, about a second of looping.
constexpr long long kqLuaChunkSteps = 100000000LL;
/// Steps for one call of f: a thousand times a preset's need, yet a fraction of a millisecond.
constexpr long long kqLuaCallSteps = 100000LL;
/// Instructions between two budget checks: nothing per point, little overshoot when stopping.
constexpr int kqLuaHookInterval = 1000;
/// Wall-clock bound of the chunk, for library work no instruction count sees (very long strings).
constexpr double kqLuaChunkSeconds = 10.0;
/// Wall-clock bound of one call of f, for the same reason.
constexpr double kqLuaCallSeconds = 1.0;
/// Nesting of the pattern matcher, one C frame per level: far from the end of any C stack.
constexpr int kqLuaMaxMatchDepth = 200;
/// Bytes of copying, scanning or compiling that count as one step (about one instruction's time).
constexpr size_t kqLuaBytesPerStep = 64;
/// Bytes of source one compilation takes: far beyond any expression and its
/// helpers, while the compiler's worst case (one long and/or/elseif chain,
/// quadratic in its length) stays near half a second.
constexpr size_t kqLuaMaxSourceBytes = size_t(64) << 10;
/// Library calls that call back into Lua, one inside another: a level takes
/// under 1.5 KB of C stack, so with liblua's own bound of 200 levels of C calls
/// the deepest text stays under 400 KB, well inside a Windows main thread's 1 MB.
constexpr int kqLuaMaxNesting = 100;

/// Steps charged for compiling `length` bytes of source: the compiler's worst
/// case grows with the square of the length.
inline long long kqLuaCompileSteps(size_t length) {
    return (long long)length * (1 + (long long)(length / kqLuaBytesPerStep));
}

class CkqLuaSandbox {
public:
    /// Creates the state with its own capped allocator. State() is null when
    /// even that did not fit.
    CkqLuaSandbox();
    /// Closes the state under a fresh call budget.
    ~CkqLuaSandbox();
    CkqLuaSandbox(const CkqLuaSandbox&) = delete;
    CkqLuaSandbox& operator=(const CkqLuaSandbox&) = delete;

    lua_State* State() const { return L; }

    /// After the standard libraries are open: takes away every way out of the
    /// state (files, streams, processes, native code, the registry, hooks,
    /// finalisers, precompiled chunks) and puts bounded versions in place of
    /// the library calls whose work no instruction count sees.
    void CloseUnsafe();

    /// A fresh budget for running the chunk.
    void ArmChunk() { Arm(kqLuaChunkSteps, kqLuaChunkSeconds); }
    /// A fresh budget for one call of f, the count hook set anew.
    void ArmCall() { Arm(kqLuaCallSteps, kqLuaCallSeconds); }
    /// A fresh budget for the next call of f after a call that did not trip:
    /// the hook stays as it is, so this costs a few stores per point. The
    /// instructions since the hook last counted go to this call, which errs on
    /// the safe side by less than one hook interval.
    void NextCall() {
        lSpent = 0;
        bClockStarted = false;
    }

    /// True once the current run went past its steps, its time or the memory
    /// limit, even when the text caught the error itself.
    bool Tripped() const { return bTripped; }
    /// LUA_ERRMEM when the memory limit stopped the run, LUA_ERRRUN otherwise.
    int TripStatus() const { return lTripStatus; }
    /// The message of what stopped the run.
    const std::string& TripMessage() const { return szTripMessage; }

    /// Adds work done outside the interpreter to the current run; stops the
    /// run with a Lua error (raised on L) when it goes past its steps.
    void Charge(lua_State* state, long long steps) {
        lSpent += steps;
        if (lSpent > lBudget) StopForSteps(state, 1);
    }

    /// lua_pcall for library calls that call back into Lua, one nesting level
    /// deeper; raises a "C stack overflow" error on `state` instead past
    /// kqLuaMaxNesting levels. The level is left however the call ends.
    int CallBackProtected(lua_State* state, int nargs, int nresults) {
        if (iNesting >= kqLuaMaxNesting) luaL_error(state, "C stack overflow");
        ++iNesting;
        const int status = lua_pcall(state, nargs, nresults, 0);
        --iNesting;
        return status;
    }
    /// lua_call for library calls that call back into Lua, counted as above.
    void CallBack(lua_State* state, int nargs, int nresults) {
        if (CallBackProtected(state, nargs, nresults) != 0) lua_error(state);
    }

    /// Compiles source text into a function pushed on the stack and returns 0;
    /// on failure pushes the message and returns the loader's status. Refuses
    /// precompiled chunks and text over kqLuaMaxSourceBytes, and charges the
    /// compilation to the current run. Raises nothing.
    int Load(const char* text, size_t length, const char* name);

    /// The sandbox that owns a state, from inside a hook or a library call.
    static CkqLuaSandbox* Of(lua_State* state) {
        void* owner = nullptr;
        lua_getallocf(state, &owner);
        return static_cast<CkqLuaSandbox*>(owner);
    }

private:
    void Arm(long long steps, double seconds) {
        lSpent = 0;
        lBudget = steps;
        dSeconds = seconds;
        bClockStarted = false;
        bTripped = false;
        lua_sethook(L, Hook, LUA_MASKCOUNT, kqLuaHookInterval);
    }

    static void* Allocate(void* owner, void* block, size_t oldSize, size_t newSize);
    static void Hook(lua_State* state, lua_Debug* ar);
    [[noreturn]] void StopForSteps(lua_State* state, int level);
    // Raises the error that ends the run and makes every later instruction of
    // the run raise it again, so that a pcall in the text cannot carry on.
    [[noreturn]] void Stop(lua_State* state, int level, const char* why);

    lua_State* L = nullptr;
    size_t lUsed = 0;
    long long lSpent = 0;
    long long lBudget = kqLuaChunkSteps;
    double dSeconds = kqLuaChunkSeconds;
    bool bClockStarted = false;
    std::chrono::steady_clock::time_point oStart;
    bool bTripped = false;
    int lTripStatus = 0;
    int iNesting = 0;
    std::string szTripMessage;
};
