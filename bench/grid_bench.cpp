// Making a grid object as the shell's grid verb does: the positions and loops
// (MakeGrid), then the topology tables and the object (AddMeshObject), on
// square grids up to 4096 x 4096 subdivisions (16.8 M points). Each size is
// timed in its two steps, and the peak resident memory after it is printed:
// sizes run from small to large, so each peak is the largest grid's so far.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#if defined(__linux__)
#include <sys/resource.h>
#endif

#include "bench_support.h"
#include "mesh_builders.h"
#include "mesh_topology.h"
#include "scene.h"
#include "scene_build.h"

namespace {

double PeakResidentGB() {
#if defined(__linux__)
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) * 1024.0 / 1e9;  // kB on Linux
#else
    return 0.0;
#endif
}

void BM_MakeGrid(benchmark::State& state) {
    const int subdiv = int(state.range(0));
    for (auto _ : state) {
        kvhost::MeshData mesh = kvhost::MakeGrid(10.0, 10.0, subdiv, subdiv);
        benchmark::DoNotOptimize(mesh.xyz.data());
    }
    state.counters["points"] = double(subdiv + 1) * double(subdiv + 1);
}

void BM_GridObject(benchmark::State& state) {
    const int subdiv = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        kvhost::ResetScene();
        kvhost::MeshData mesh = kvhost::MakeGrid(10.0, 10.0, subdiv, subdiv);
        state.ResumeTiming();
        std::string error;
        if (!kvhost::AddMeshObject(L"grid", std::move(mesh), 0, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    // The last grid stays until the next size's first iteration, untimed.
    state.counters["points"] = double(subdiv + 1) * double(subdiv + 1);
    state.counters["peak_GB"] = PeakResidentGB();
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int subdiv : {316, 1000, 2048, 3000, 4096}) b->Arg(subdiv);
}

BENCHMARK(BM_MakeGrid)->Apply(Sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridObject)->Apply(Sizes)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) { return kvbench::RunWithPlugin(argc, argv, "grid_bench"); }
