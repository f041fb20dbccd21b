// What the sandbox's charges stand for: nanoseconds of one Lua instruction (a
// step), of compiling, of making a coroutine, and of the collector's work
// inside a single instruction, each measured in a plain Lua state, so that a
// charge in steps follows from a time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "kqExpressionMapOp.h"
#include "lua/kqLuaSandbox.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

using Clock = std::chrono::steady_clock;

lua_State* PlainState(const char* code) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    if (luaL_dostring(L, code) != 0) {
        lua_close(L);
        return nullptr;
    }
    return L;
}

// Nanoseconds of calling the global `name` with `n` and getting its result.
double TimedCall(lua_State* L, const char* name, lua_Integer n) {
    const Clock::time_point start = Clock::now();
    lua_getglobal(L, name);
    lua_pushinteger(L, n);
    lua_pcall(L, 1, 0, 0);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// A Lua loop of n iterations of `body`, against the same loop with an empty
// body: the difference is what the body costs, the collection of what it
// leaves behind included. Also the ns of one instruction of the empty loop
// (FORLOOP and an ADD), the step.
void BM_LibraryCallNs(benchmark::State& state, const char* body) {
    const std::string code = "function base(n) local s = 0 for i = 1, n do s = s + i end end\n"
                             "local fn = function() end\n"
                             "function work(n) local s = 0 for i = 1, n do s = s + i " +
                             std::string(body) + " end end";
    lua_State* L = PlainState(code.c_str());
    if (!L) {
        state.SkipWithError("the code does not compile");
        return;
    }
    const lua_Integer n = 200000;
    double bestBase = 1e300, bestWork = 1e300;
    for (auto _ : state) {
        bestBase = std::min(bestBase, TimedCall(L, "base", n));
        bestWork = std::min(bestWork, TimedCall(L, "work", n));
    }
    lua_close(L);
    const double nsPerStep = bestBase / (2.0 * double(n));
    state.counters["ns/step"] = nsPerStep;
    state.counters["ns/call"] = (bestWork - bestBase) / double(n);
    state.counters["steps/call"] = (bestWork - bestBase) / double(n) / nsPerStep;
}

// Instructions of a coroutine under a count hook every `interval`
// instructions: what a shorter interval for new threads costs them.
void BM_CoroutineHookInterval(benchmark::State& state) {
    lua_State* L = PlainState(
        "co = coroutine.wrap(function() while true do local s = 0 for i = 1, 1000 do s = s + i end"
        " coroutine.yield() end end)\n"
        "function run(n) for i = 1, n do co() end end");
    const int interval = int(state.range(0));
    lua_sethook(L, [](lua_State*, lua_Debug*) {}, LUA_MASKCOUNT, interval);
    // The coroutine takes the hook of the thread that creates it.
    luaL_dostring(L,
                  "co = coroutine.wrap(function() while true do local s = 0 for i = 1, 1000 do s = s + i end"
                  " coroutine.yield() end end)");
    double best = 1e300;
    const lua_Integer n = 2000;
    for (auto _ : state) best = std::min(best, TimedCall(L, "run", n));
    lua_close(L);
    state.counters["ns/instruction"] = best / (double(n) * 2000.0);
}

// One instruction of a plain loop in the sandbox, on the main thread (its
// count checked every kqLuaHookInterval instructions) or inside a coroutine
// (every kqLuaThreadHookInterval): what the shorter interval costs.
void BM_SandboxedInstruction(benchmark::State& state, bool inCoroutine) {
    CkqLuaSandbox sandbox;
    lua_State* L = sandbox.State();
    openstdlibs(L);
    sandbox.CloseUnsafe();
    sandbox.ArmChunk();
    luaL_dostring(L,
                  "local function loop(n) local s = 0 for i = 1, n do s = s + i end return s end\n"
                  "function main(n) return loop(n) end\n"
                  "function threaded(n) return coroutine.wrap(loop)(n) end");
    const lua_Integer n = 1000000;  // two instructions a turn: FORLOOP and ADD
    double best = 1e300;
    for (auto _ : state) {
        sandbox.ArmChunk();
        best = std::min(best, TimedCall(L, inCoroutine ? "threaded" : "main", n));
    }
    if (sandbox.Tripped()) state.SkipWithError("the sandbox stopped the loop");
    state.counters["ns/step"] = best / (2.0 * double(n));
}

// The longest time the collector takes inside one instruction, with a live
// heap of state.range(0) MiB of small tables and the collector's step
// multiplier at state.range(1) (0: a whole cycle at every step), while a loop
// allocates twice the heap.
void BM_CollectorPause(benchmark::State& state) {
    const long long mib = state.range(0);
    const int stepmul = int(state.range(1));
    for (auto _ : state) {
        // The live tables in rows of a thousand: Lua marks one table in one go,
        // and a single table of millions would show its own pause, whatever the multiplier.
        lua_State* L = PlainState("function live(n) keep = {} for r = 1, n / 1000 do local row = {} keep[r] = row"
                                  " for i = 1, 1000 do row[i] = {i} end end end\n"
                                  "function churn(n) for i = 1, n do local t = {i} end end");
        // A table {i} is about 72 bytes and 16 more of the row that holds it.
        const lua_Integer tables = lua_Integer(mib << 20) / 88;
        lua_getglobal(L, "live");
        lua_pushinteger(L, tables);
        lua_pcall(L, 1, 0, 0);
        lua_gc(L, LUA_GCCOLLECT, 0);
        lua_gc(L, LUA_GCSETSTEPMUL, stepmul);
        static Clock::time_point last;
        static double longest;
        longest = 0;
        last = Clock::now();
        lua_sethook(
            L,
            [](lua_State*, lua_Debug*) {
                const Clock::time_point now = Clock::now();
                longest = std::max(longest, std::chrono::duration<double, std::micro>(now - last).count());
                last = now;
            },
            LUA_MASKCOUNT, 1);
        lua_getglobal(L, "churn");
        lua_pushinteger(L, tables * 2);
        lua_pcall(L, 1, 0, 0);
        lua_sethook(L, nullptr, 0, 0);
        state.counters["longest_us"] = longest;
        // A whole collection of the same heap, for the charge of "collect".
        const double kb = lua_gc(L, LUA_GCCOUNT, 0);
        const Clock::time_point start = Clock::now();
        lua_gc(L, LUA_GCCOLLECT, 0);
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        state.counters["collect_ms"] = ns / 1e6;
        state.counters["collect_ns/64B"] = ns / (kb * 1024.0 / 64.0);
        lua_close(L);
    }
}

// Compiling a text in a plain Lua state: ns a byte, and the steps that the
// sandbox charges for it at kqLuaStepNanoseconds a step. Ordinary text costs a
// few steps a byte; a chain of and grows with the square of its length.
void BM_Compile(benchmark::State& state, const char* kind) {
    const size_t bytes = size_t(state.range(0));
    std::string text;
    if (std::string(kind) == "data") {
        text = "data = {";
        for (int i = 0; text.size() < bytes; ++i) text += std::to_string(i * 37 % 1000) + "." + std::to_string(i % 97) + ", ";
        text += "}";
    } else if (std::string(kind) == "code") {
        for (int i = 0; text.size() < bytes; ++i)
            text += "function f" + std::to_string(i % 50) + "(a, b) if a > b then return a * " + std::to_string(i) +
                    " else return b + " + std::to_string(i) + " end end\n";
    } else {
        text = "return x";
        while (text.size() < bytes) text += " and x";
    }
    lua_State* L = luaL_newstate();
    double best = 1e300;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const int status = luaL_loadbuffer(L, text.data(), text.size(), "text");
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        if (status != 0) state.SkipWithError(lua_tostring(L, -1));
        lua_pop(L, 1);
    }
    lua_close(L);
    state.counters["ns/byte"] = best / double(text.size());
    state.counters["steps"] = best / kqLuaStepNanoseconds;
}

}  // namespace

BENCHMARK_CAPTURE(BM_Compile, data, "data")->Arg(60 << 10)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compile, code, "code")->Arg(60 << 10)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compile, and_chain, "and")
    ->Arg(12 << 10)
    ->Arg(20 << 10)
    ->Arg(64 << 10)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibraryCallNs, create, "coroutine.create(fn)")->Iterations(20);
BENCHMARK_CAPTURE(BM_LibraryCallNs, wrap, "coroutine.wrap(fn)")->Iterations(20);
BENCHMARK_CAPTURE(BM_LibraryCallNs, wrap_and_run, "coroutine.wrap(fn)()")->Iterations(20);
BENCHMARK_CAPTURE(BM_LibraryCallNs, count, "collectgarbage('count')")->Iterations(20);
BENCHMARK_CAPTURE(BM_SandboxedInstruction, main_thread, false)->Iterations(30);
BENCHMARK_CAPTURE(BM_SandboxedInstruction, coroutine, true)->Iterations(30);
BENCHMARK(BM_CoroutineHookInterval)->Arg(1000)->Arg(250)->Arg(100)->Arg(50)->Iterations(10);
// 200 MiB live: near the memory cap. Step multipliers from Lua's default to a whole cycle.
BENCHMARK(BM_CollectorPause)
    ->ArgsProduct({{200}, {100, 200, 10000, 100000, 1000000, 10000000, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
