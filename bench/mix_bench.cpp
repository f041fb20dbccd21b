// One live evaluation of the mix map operator with 1, 2, 8 and 16 connected
// maps on 100k and 1M points, the maps sitting on the output map's own cluster
// (0) or each on a cluster of its own over the same points (1), as maps made
// one by one on an object are. An evaluation must at least read every
// connected map and write the result, (N + 1) x P doubles; its throughput over
// those bytes is printed beside a plain copy that moves as many bytes (reads
// half, writes half), the two run interleaved and repeated, their medians
// compared as a ratio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "kqMixMapOp.h"
#include "plugin_host.h"
#include "scene.h"
#include "scene_build.h"

namespace {

using namespace XSI;

using kvbench::GridSubdiv;
using kvbench::RunCommand;

// A grid with its output map, the mix property and operator, and N connected
// maps of random weights, on the output map's cluster or on clusters of their own.
class CMixScene {
public:
    bool Build(long nMaps, long points, bool ownClusters) {
        if (nMaps == m_nMaps && points == m_points && ownClusters == m_ownClusters) return true;
        kvhost::ResetScene();
        m_nMaps = nMaps;
        m_points = points;
        m_ownClusters = ownClusters;
        std::string error;
        kvhost::Node* object = kvbench::AddGridOfPoints(L"grid", points, error);
        if (!object) return Fail(error);
        kvhost::Scene& scene = kvhost::TheScene();
        const CRef grid = scene.Ref(object);

        CValueArray args;
        args.Add(CValue(L""));
        args.Add(CValue(grid));
        args.Add(CValue(L"Out"));
        const CRef out = CValueArray(RunCommand(L"CreateWeightMap", args))[0];
        const CRef cluster = SIObject(out).GetParent();
        const CRef prop = SceneItem(cluster).AddProperty(L"Korvane_kqMixMapProp", false, L"Out_MixMap");
        CValueArray apply;
        apply.Add(CValue(L"kqMixMapOp"));
        apply.Add(CValue(out.GetAsText() + L";" + prop.GetAsText()));
        const CValueArray ops = RunCommand(L"ApplyOp", apply);
        if (ops.GetCount() != 1) return Fail("ApplyOp failed");
        m_op = ops[0];

        std::mt19937 random(7);
        std::uniform_real_distribution<double> weight(0.0, 1.0);
        for (long i = 0; i < nMaps; ++i) {
            args[1] = ownClusters ? CValue(grid) : CValue(cluster);
            args[2] = CValue(L"In");
            const CRef map = CValueArray(RunCommand(L"CreateWeightMap", args))[0];
            CDoubleArray weights(ClusterProperty(map).GetElements().GetCount());
            for (double& w : weights.Std()) w = weight(random);
            ClusterProperty(map).GetElements().PutArray(weights);
            CValueArray connect;
            connect.Add(CValue(2L));
            connect.Add(CValue(map));
            CValue ignored;
            if (CComAPIHandler(CValue(m_op)).Invoke(L"ConnectToGroup", 0, ignored, connect) != CStatus::OK)
                return Fail("ConnectToGroup failed");
        }
        m_actualPoints = long(ClusterProperty(out).GetElements().GetCount());
        return true;
    }

    CRef Operator() const { return m_op; }
    CRef OutputPort() const { return kvhost::TheScene().Ref(kvhost::TheScene().Get(m_op)->op->outputPort); }
    long Points() const { return m_actualPoints; }

private:
    bool Fail(const std::string& why) {
        std::fprintf(stderr, "mix_bench: %s\n", why.c_str());
        m_nMaps = m_points = -1;
        return false;
    }
    long m_nMaps = -1;
    long m_points = -1;
    bool m_ownClusters = false;
    long m_actualPoints = 0;
    CRef m_op;
};

CMixScene& TheMixScene() {
    static CMixScene scene;
    return scene;
}

double BytesMoved(long nMaps, long points) { return double(nMaps + 1) * double(points) * sizeof(double); }

void BM_MixLive(benchmark::State& state) {
    const long nMaps = long(state.range(0));
    CMixScene& scene = TheMixScene();
    if (!scene.Build(nMaps, long(state.range(1)), state.range(2) != 0)) {
        state.SkipWithError("scene not built");
        return;
    }
    UpdateContext ctxt(scene.Operator(), 1.0);
    XSI::OutputPort out(scene.OutputPort());
    CkqMixMapOp op;
    for (auto _ : state) op.Update(ctxt, out);
    state.SetBytesProcessed(int64_t(double(state.iterations()) * BytesMoved(nMaps, scene.Points())));
    state.counters["points"] = double(scene.Points());
}

// Moves BytesMoved(N, P) bytes: reads half of them and writes the other half.
void BM_PlainCopy(benchmark::State& state) {
    const long nMaps = long(state.range(0));
    const long points = (GridSubdiv(long(state.range(1))) + 1) * (GridSubdiv(long(state.range(1))) + 1);
    const size_t bytes = size_t(BytesMoved(nMaps, points) / 2);
    std::vector<unsigned char> from(bytes, 1), to(bytes, 0);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(double(state.iterations()) * BytesMoved(nMaps, points)));
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (long points : {100000L, 1000000L})
        for (long nMaps : {1L, 2L, 8L, 16L})
            for (long ownClusters : {0L, 1L}) b->Args({nMaps, points, ownClusters});
}

// Arguments: connected maps, points, clusters (0 shared with the output, 1 their own).
BENCHMARK(BM_MixLive)->Apply(Sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCopy)->Apply(Sizes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Each mix figure beside its plain copy, in GB/s.
    kvbench::CRatioReporter reporter(
        {"maps/points/own", 18, "BM_MixLive", "mix GB/s", "BM_PlainCopy", "copy GB/s", 1e9, 2, 8, 3,
         "a plain copy moving the bytes the mix must move, (N + 1) x P doubles, read half and written half"},
        [](const benchmark::BenchmarkReporter::Run& run, double& figure) {
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) return false;
            figure = double(it->second);
            return true;
        });
    return kvbench::RunWithPlugin(argc, argv, "mix_bench", &reporter, kvbench::InterleavedRuns(5));
}
