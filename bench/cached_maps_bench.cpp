// One evaluation of the tension and smooth maps on grids of 10k, 100k and 1M
// points, applied through their commands and run by the host's evaluator:
// a computed frame (live mode) beside a replayed one (caching mode, frame
// already stored), printed as a ratio. The replay is what the per-frame cache
// buys when an animation plays again.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "plugin_host.h"
#include "scene.h"
#include "scene_build.h"

namespace {

using namespace XSI;

struct CKind {
    const wchar_t* szApplyCommand;
    const wchar_t* szMapName;
    const wchar_t* szPropertyKind;
};

const CKind kKinds[] = {
    {L"Korvane_kqTensionMapApplyCmd", L"TensionWeightMap", L"TensionMap"},
    {L"Korvane_kqSmoothMapApplyCmd", L"SmoothWeightMap", L"SmoothMap"},
};

// A grid carrying one map of the kind, its property and operator.
class CCachedScene {
public:
    bool Build(long kind, long points) {
        if (kind == m_kind && points == m_points) return true;
        kvhost::ResetScene();
        m_kind = kind;
        m_points = points;
        std::string error;
        kvhost::Node* object = kvbench::AddGridOfPoints(L"grid", points, error);
        if (!object) return Fail(error);
        kvhost::Scene& scene = kvhost::TheScene();
        scene.selection.push_back(scene.Ref(object));
        CValue ignored;
        Application().ExecuteCommand(kKinds[kind].szApplyCommand, CValueArray(), ignored);
        const std::wstring mapName = L"grid.polymsh.cls.WeightMapCls." + std::wstring(kKinds[kind].szMapName);
        kvhost::Node* map = scene.FindByFullName(mapName);
        kvhost::Node* prop = scene.FindByFullName(mapName.substr(0, mapName.rfind(L'.')) + L"." +
                                                  kKinds[kind].szMapName + L"_" + kKinds[kind].szPropertyKind);
        if (!map || !prop) return Fail("the apply command made no map and property");
        m_map = map->id;
        m_property = scene.Ref(prop);
        // Some variety in the weights, so that the smooth map has work to do.
        CDoubleArray weights(ClusterProperty(scene.Ref(map)).GetElements().GetCount());
        for (LONG i = 0; i < weights.GetCount(); ++i) weights[i] = double(i % 7) / 6.0;
        ClusterProperty(scene.Ref(map)).GetElements().PutArray(weights);
        m_actualPoints = weights.GetCount();
        return true;
    }

    void SetMode(long mode) { CustomProperty(m_property).PutParameterValue(L"OpMode", CValue(mode), DBL_MAX); }
    void Evaluate() { kvhost::TheScene().EvaluateTarget(m_map); }
    long Points() const { return m_actualPoints; }

private:
    bool Fail(const std::string& why) {
        std::fprintf(stderr, "cached_maps_bench: %s\n", why.c_str());
        m_kind = m_points = -1;
        return false;
    }
    long m_kind = -1;
    long m_points = -1;
    long m_actualPoints = 0;
    uint32_t m_map = 0;
    CRef m_property;
};

CCachedScene& TheScene() {
    static CCachedScene scene;
    return scene;
}

void BM_Computed(benchmark::State& state) {
    CCachedScene& scene = TheScene();
    if (!scene.Build(long(state.range(0)), long(state.range(1)))) {
        state.SkipWithError("scene not built");
        return;
    }
    scene.SetMode(1);
    for (auto _ : state) scene.Evaluate();
    state.counters["points"] = double(scene.Points());
}

void BM_Replayed(benchmark::State& state) {
    CCachedScene& scene = TheScene();
    if (!scene.Build(long(state.range(0)), long(state.range(1)))) {
        state.SkipWithError("scene not built");
        return;
    }
    scene.SetMode(2);
    scene.Evaluate();  // stores the frame
    for (auto _ : state) scene.Evaluate();
    state.counters["points"] = double(scene.Points());
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (long kind : {0L, 1L})
        for (long points : {10000L, 100000L, 1000000L}) b->Args({kind, points});
}

// Arguments: kind (0 tension, 1 smooth), points.
BENCHMARK(BM_Computed)->Apply(Sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Replayed)->Apply(Sizes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Each computed figure beside its replay, in milliseconds.
    kvbench::CRatioReporter reporter(
        {"kind/points", 16, "BM_Computed", "computed ms", "BM_Replayed", "replayed ms", 1.0, 3, 10, 1,
         "the same frame replayed from the per-frame cache"},
        [](const benchmark::BenchmarkReporter::Run& run, double& figure) {
            figure = run.GetAdjustedRealTime();
            return true;
        });
    return kvbench::RunWithPlugin(argc, argv, "cached_maps_bench", &reporter);
}
