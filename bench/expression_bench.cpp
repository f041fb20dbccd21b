// Expression map evaluations per second on 100k and 1M points, and what one
// point costs beside a bare protected call of f (in a plain Lua state, with no
// budget, f looked up by name at every call), so that the price of the
// sandbox shows in the ratio. Also: how much work a point may do under the
// limits of a whole evaluation at 1M points.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <string>

#include "kqExpressionMapOp.h"
#include "lua/kqLuaSandbox.h"
#include "plugin_host.h"
#include "scene.h"
#include "scene_build.h"

namespace {

using namespace XSI;

bool LoadPlugin() {
    static bool loaded = [] {
        std::string error;
        bool ok = kvhost::PluginHost::Instance().Load(KORVANE_PLUGIN_PATH, KORVANE_PRESETS_DIR, error);
        if (!ok) std::fprintf(stderr, "%s\n", error.c_str());
        return ok;
    }();
    return loaded;
}

CValue Run(const wchar_t* name, std::vector<CValue> args) {
    CValue result;
    Application().ExecuteCommand(name, CValueArray(std::move(args)), result);
    return result;
}

// A fresh scene with one expression map over a grid of columns x rows points.
CRef BuildScene(int columns, int rows, const wchar_t* expression) {
    kvhost::ResetScene();
    std::string error;
    kvhost::Node* object =
        kvhost::AddMeshObject(L"grid", kvhost::MakeGrid(10.0, 10.0, columns - 1, rows - 1), 0, error);
    CRef grid = kvhost::TheScene().Ref(object);
    CRef map = CValueArray(Run(L"CreateWeightMap", {CValue(L""), CValue(grid), CValue(L"ExpressionWeightMap")}))[0];
    CustomProperty prop(
        SceneItem(SIObject(map).GetParent()).AddProperty(L"Korvane_kqExpressionMapProp", false, L"Expression"));
    Run(L"ApplyOp",
        {CValue(L"kqExpressionMapOp"), CValue(map.GetAsText() + L";" + prop.GetFullName() + L";" + grid.GetAsText())});
    prop.PutParameterValue(L"Expression", CValue(expression));
    return map;
}

// The per-point call as it was first written: f looked up by name, its
// arguments pushed, a protected call, no guard of any kind. The reference of
// every ratio here.
void BareF(lua_State* L, double& w, double a, double b, double r, double x, double y, double z) {
    lua_getfield(L, LUA_GLOBALSINDEX, "f");
    lua_pushnumber(L, w);
    lua_pushnumber(L, a);
    lua_pushnumber(L, b);
    lua_pushnumber(L, r);
    lua_pushnumber(L, x);
    lua_pushnumber(L, y);
    lua_pushnumber(L, z);
    lua_pcall(L, 7, 1, 0);
    w = lua_tonumber(L, -1);
    lua_pop(L, 1);
}

// A Lua state holding a trivial f, checked once by f_errors as the operator
// does before it calls f per point.
lua_State* TrivialFState() {
    lua_State* L = luaL_newstate();
    openstdlibs(L);
    luaL_dostring(L, "function f (w, a, b, r, x, y, z) return (w) end");
    CDoubleArray none;
    double w = 0.0;
    f_errors(L, w, 0, 0, 0, 0, 0, 0, 0, none, none);
    return L;
}

// Nanoseconds of one protected call of a trivial f with its seven numbers: the
// floor of what a point can cost.
double EmptyCallNanoseconds() {
    static const double ns = [] {
        lua_State* L = TrivialFState();
        const CDoubleArray none;
        double w = 0.0;
        // The fastest of a few runs, so that a busy machine does not flatter the ratios.
        const int calls = 1000000;
        double best = 1e300;
        for (int run = 0; run < 5; ++run) {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < calls; ++i) {
                w = 0.5;
                BareF(L, w, 0.5, 2.0, 0.0, 0.0, 0.0, 0.0);
            }
            const auto stop = std::chrono::steady_clock::now();
            const double ns = std::chrono::duration<double, std::nano>(stop - start).count() / calls;
            if (ns < best) best = ns;
        }
        benchmark::DoNotOptimize(w);
        lua_close(L);
        return best;
    }();
    return ns;
}

void BM_Evaluate(benchmark::State& state, const wchar_t* expression) {
    if (!LoadPlugin()) {
        state.SkipWithError("plug-in not loaded");
        return;
    }
    const int columns = int(state.range(0));
    const int rows = int(state.range(1));
    const double points = double(columns) * rows;
    CRef map = BuildScene(columns, rows, expression);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        kvhost::TheScene().Evaluate();
        benchmark::DoNotOptimize(kvhost::TheScene().Get(map)->lastOutput);
    }
    const double elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    if (!kvhost::TheScene().log.empty()) state.SkipWithError("the evaluation logged a failure");
    state.SetItemsProcessed(int64_t(double(state.iterations()) * points));
    state.counters["evaluations/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    // What a point costs in a whole evaluation, beside the bare protected call of f.
    const double perPoint = elapsed / (double(state.iterations()) * points);
    state.counters["ns/point"] = perPoint;
    state.counters["x_empty_f"] = perPoint / EmptyCallNanoseconds();
    kvhost::ResetScene();
}

// The bare call of the first version, and the operator's per-point call (f
// kept by the trial call) in a plain state.
void BM_EmptyFCall(benchmark::State& state, bool bare) {
    lua_State* L = TrivialFState();
    const CDoubleArray none;
    double w = 0.0;
    for (auto _ : state) {
        w = 0.5;
        if (bare)
            BareF(L, w, 0.5, 2.0, 0.0, 0.0, 0.0, 0.0);
        else
            f(L, w, 0.5, 2.0, 0.0, 0.0, 0.0, 0.0, 0, none, none);
        benchmark::DoNotOptimize(w);
    }
    state.SetItemsProcessed(state.iterations());
    lua_close(L);
}

// The same calls in the sandbox, its budget renewed per call as the operator
// does, its watchdog running.
void BM_SandboxedFCall(benchmark::State& state, bool bare) {
    CkqLuaSandbox sandbox;
    lua_State* L = sandbox.State();
    openstdlibs(L);
    sandbox.CloseUnsafe();
    sandbox.ArmChunk();
    luaL_dostring(L, "function f (w, a, b, r, x, y, z) return (w) end");
    const CDoubleArray none;
    double w = 0.0;
    sandbox.ArmCall();
    f_errors(L, w, 0, 0, 0, 0, 0, 0, 0, none, none);
    for (auto _ : state) {
        w = 0.5;
        sandbox.NextCall();
        if (bare)
            BareF(L, w, 0.5, 2.0, 0.0, 0.0, 0.0, 0.0);
        else
            f(L, w, 0.5, 2.0, 0.0, 0.0, 0.0, 0.0, 0, none, none);
        benchmark::DoNotOptimize(w);
    }
    if (sandbox.Tripped()) state.SkipWithError("the sandbox stopped a trivial f");
    state.SetItemsProcessed(state.iterations());
}

// One library call of the sandbox's pattern matcher per iteration, on the
// patterns texts ordinarily use over a 1 KB text.
void BM_Pattern(benchmark::State& state, const char* call) {
    CkqLuaSandbox sandbox;
    lua_State* L = sandbox.State();
    openstdlibs(L);
    sandbox.CloseUnsafe();
    sandbox.ArmChunk();
    luaL_dostring(L, "text = string.rep('The quick brown fox, 42 jumps over the lazy dog. ', 22):sub(1, 1024)");
    const std::string source = std::string("function run() return ") + call + " end";
    luaL_dostring(L, source.c_str());
    for (auto _ : state) {
        sandbox.NextCall();
        lua_getfield(L, LUA_GLOBALSINDEX, "run");
        lua_pcall(L, 0, 1, 0);
        lua_pop(L, 1);
    }
    if (sandbox.Tripped()) state.SkipWithError("the sandbox stopped an ordinary pattern");
    state.SetItemsProcessed(state.iterations());
}

// What a step costs (one Lua instruction of a plain loop in the sandbox), and
// so how much work a point may do at 1M points before the evaluation's limits
// stop it: by steps, by time, and the smaller of the two.
void BM_WorkPerPointAt1M(benchmark::State& state) {
    CkqLuaSandbox sandbox;
    lua_State* L = sandbox.State();
    openstdlibs(L);
    sandbox.CloseUnsafe();
    sandbox.ArmChunk();
    luaL_dostring(L, "function loop (n) local s = 0 for i = 1, n do s = s + i end return s end");
    const int iterations = 1000000;  // two instructions each: FORLOOP and ADD
    // Processor time, the fastest of the runs: what a step costs on a core of its own.
    double best = 1e300;
    for (auto _ : state) {
        sandbox.ArmChunk();
        const std::clock_t start = std::clock();
        lua_getfield(L, LUA_GLOBALSINDEX, "loop");
        lua_pushinteger(L, iterations);
        lua_pcall(L, 1, 1, 0);
        lua_pop(L, 1);
        const double ns = double(std::clock() - start) * 1e9 / CLOCKS_PER_SEC;
        if (ns < best) best = ns;
    }
    if (sandbox.Tripped()) state.SkipWithError("the sandbox stopped the loop");
    const double nsPerStep = best / (2.0 * iterations);
    const double points = 1e6;
    const double stepsBySteps = double(kqLuaEvaluationSteps) / points;
    const double stepsByTime = kqLuaEvaluationSeconds * 1e9 / points / nsPerStep;
    state.counters["ns/step"] = nsPerStep;
    state.counters["steps/point_by_steps"] = stepsBySteps;
    state.counters["steps/point_by_time"] = stepsByTime;
    state.counters["steps/point"] = stepsBySteps < stepsByTime ? stepsBySteps : stepsByTime;
    state.counters["us/point_by_time"] = kqLuaEvaluationSeconds * 1e6 / points;
}

}  // namespace

// 400 x 250 = 100k points, 1000 x 1000 = 1M points.
BENCHMARK_CAPTURE(BM_Evaluate, w, L"w")->Args({400, 250})->Args({1000, 1000})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Evaluate, radial, L"x^2 + y^2 + z^2")
    ->Args({400, 250})
    ->Args({1000, 1000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Evaluate, random, L"r*a")->Args({400, 250})->Args({1000, 1000})->Unit(benchmark::kMillisecond);
// The Funky X preset: the default Helpers' cond, the random draw and the position.
BENCHMARK_CAPTURE(BM_Evaluate, funky, L"cond(y>0, r, a*r+b*x^2/2)")
    ->Args({400, 250})
    ->Args({1000, 1000})
    ->Unit(benchmark::kMillisecond);
// 500 steps a point at 1M points, well inside the evaluation's limits.
BENCHMARK_CAPTURE(BM_Evaluate, steps500, L"(function() local s = w for i = 1, 250 do s = s + i end return s end)()")
    ->Args({1000, 1000})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EmptyFCall, bare, true);
BENCHMARK_CAPTURE(BM_EmptyFCall, kept, false);
BENCHMARK_CAPTURE(BM_SandboxedFCall, bare, true);
BENCHMARK_CAPTURE(BM_SandboxedFCall, kept, false);
BENCHMARK_CAPTURE(BM_Pattern, gsub_1k, "(text:gsub('%w+', '<%0>'))");
BENCHMARK_CAPTURE(BM_Pattern, gsub_1k_class, "(text:gsub('[%a_][%w_]*', string.upper))");
BENCHMARK_CAPTURE(BM_Pattern, find_short_class, "text:find('[;:!]')");
BENCHMARK_CAPTURE(BM_Pattern, match_short_class, "text:match('[%a ]+,')");
BENCHMARK(BM_WorkPerPointAt1M)->Iterations(20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
