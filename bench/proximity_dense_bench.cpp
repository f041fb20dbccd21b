// One evaluation of a proximity map on a grid of 1M points against a connected
// grid of as many points, a little turned and lifted by half of Far, with Far
// such that about 28 (Far 0.35 % of the side) or about 228 (Far 1 %) target
// points lie within Far of each point: the operator with its threads beside
// the same operator on one thread, printed as a ratio, and their weights
// compared bit for bit. The falloff curve is read on the calling thread in
// both, so that part of the time does not shrink with threads.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "builtin_commands.h"
#include "kqParallel.h"
#include "kqProximityMapOp.h"
#include "plugin_host.h"
#include "scene.h"
#include "scene_build.h"

namespace {

using namespace XSI;

const double kSide = kvbench::kGridSide;

using kvbench::RunCommand;

// Far in ten-thousandths of the side.
double FarOf(long farTenThousandths) { return kSide * double(farTenThousandths) * 1e-4; }

class CDenseScene {
public:
    bool Build(long points, long farTenThousandths) {
        if (points == m_points && farTenThousandths == m_far) return true;
        kvhost::ResetScene();
        m_points = points;
        m_far = farTenThousandths;
        std::string error;
        if (!kvbench::BuildProximityScene(points, FarOf(farTenThousandths), m_scene, error)) return Fail(error);
        return true;
    }

    CRef Op() const { return m_scene.op; }
    CRef OutputPort() const { return kvhost::TheScene().Ref(kvhost::TheScene().Get(m_scene.op)->op->outputPort); }
    std::vector<double> Weights() const { return ClusterProperty(m_scene.map).GetElements().GetArray().Std(); }
    long Key() const { return m_points * 1000 + m_far; }
    // The weights of the first form timed on each scene, which every other form
    // must give; kept when the interleaved runs build the scene anew.
    std::map<long, std::vector<double>> m_weights;

private:
    bool Fail(const std::string& why) {
        std::fprintf(stderr, "proximity_dense_bench: %s\n", why.c_str());
        m_points = -1;
        return false;
    }
    long m_points = -1;
    long m_far = -1;
    kvbench::ProximityScene m_scene;
};

CDenseScene& TheScene() {
    static CDenseScene scene;
    return scene;
}

// Arguments: grid points, Far in ten-thousandths of the side.
void Dense(benchmark::State& state, long threads) {
    CDenseScene& scene = TheScene();
    if (!scene.Build(long(state.range(0)), long(state.range(1)))) {
        state.SkipWithError("scene not built");
        return;
    }
    UpdateContext ctxt(scene.Op(), 1.0);
    XSI::OutputPort out(scene.OutputPort());
    CkqProximityMapOp op;
    op.lThreads = threads;
    double curve = 0.0;
    for (auto _ : state) {
        op.Update(ctxt, out);
        curve += op.dCurveSeconds;
    }
    state.counters["curve_ms"] = curve * 1e3 / double(state.iterations());
    const std::vector<double> weights = scene.Weights();
    auto first = scene.m_weights.emplace(scene.Key(), weights).first;
    const bool same = first->second.size() == weights.size() &&
                      std::memcmp(first->second.data(), weights.data(), weights.size() * sizeof(double)) == 0;
    state.counters["threads"] = double(kqThreadCount(threads));
    state.counters["identical"] = same ? 1.0 : 0.0;
    if (!same) state.SkipWithError("the weights differ from those of the other form");
}

void BM_ProximityDense(benchmark::State& state) { Dense(state, 0); }
void BM_ProximityDense1T(benchmark::State& state) { Dense(state, 1); }

void Sizes(benchmark::internal::Benchmark* b) { b->Args({1000000, 35})->Args({1000000, 100}); }

BENCHMARK(BM_ProximityDense)->Apply(Sizes)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ProximityDense1T)->Apply(Sizes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    kvbench::CRatioReporter reporter(
        {"points/far", 16, "BM_ProximityDense", "threads ms", "BM_ProximityDense1T", "1 thread ms", 1.0, 1, 8, 3,
         "the same operator and scene on one thread (curve read on the calling thread in both)"},
        [](const benchmark::BenchmarkReporter::Run& run, double& figure) {
            figure = run.GetAdjustedRealTime();
            return true;
        });
    return kvbench::RunWithPlugin(argc, argv, "proximity_dense_bench", &reporter, kvbench::InterleavedRuns(5));
}
