// One evaluation of a cache map in its reading modes, on maps of 100 and 10k
// points, alone in the scene and beside 15 and 63 other cache maps (on objects
// of their own, each with the default names): a frame read from its file
// (Read From File) and one replayed from memory (Read From File - Cache To RAM,
// frame already read), printed as a ratio. Each evaluation also looks at the
// scene's other cache maps, so that none of them names the same frame files;
// the figures beside 15 and 63 others show what that costs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "plugin_host.h"
#include "scene.h"
#include "scene_build.h"

namespace {

using namespace XSI;

// A grid carrying a cache map whose frame 1 is on the disk, and `others` more
// cache maps on grids of their own.
class CCacheScene {
public:
    bool Build(long points, long others) {
        if (points == m_points && others == m_others) return true;
        kvhost::ResetScene();
        m_points = points;
        m_others = others;
        kvhost::Scene& scene = kvhost::TheScene();
        // Beside the plug-in, in the build tree.
        const std::filesystem::path home = std::filesystem::path(KORVANE_PLUGIN_PATH).parent_path() / "cache-map-bench";
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home);
        scene.installationPath = home.wstring();

        std::string error;
        for (long i = 0; i < others; ++i)
            if (!Apply((L"other" + std::to_wstring(i)).c_str(), 100, error)) return Fail(error);
        kvhost::Node* map = Apply(L"grid", points, error);
        if (!map) return Fail(error);
        m_map = map->id;
        m_property = scene.Ref(scene.FindByFullName(scene.FullName(map) + L"_CacheMap"));
        if (!m_property.IsValid()) return Fail("the apply command made no property");
        CDoubleArray weights(ClusterProperty(scene.Ref(map)).GetElements().GetCount());
        for (LONG i = 0; i < weights.GetCount(); ++i) weights[i] = double(i % 7) / 6.0;
        ClusterProperty(scene.Ref(map)).GetElements().PutArray(weights);
        m_actualPoints = weights.GetCount();
        SetMode(4);
        Evaluate();  // writes frame 1
        return true;
    }

    void SetMode(long mode) { CustomProperty(m_property).PutParameterValue(L"OpMode", CValue(mode), DBL_MAX); }
    void Evaluate() { kvhost::TheScene().EvaluateTarget(m_map); }
    long Points() const { return m_actualPoints; }

private:
    // The cache map applied by its command on a new grid; its weight map.
    static kvhost::Node* Apply(const wchar_t* name, long points, std::string& error) {
        kvhost::Node* object = kvbench::AddGridOfPoints(name, points, error);
        if (!object) return nullptr;
        kvhost::Scene& scene = kvhost::TheScene();
        scene.selection = {scene.Ref(object)};
        kvbench::RunCommand(L"Korvane_kqCacheMapApplyCmd", CValueArray());
        scene.selection.clear();
        kvhost::Node* map =
            scene.FindByFullName(std::wstring(name) + L".polymsh.cls.WeightMapCls.CacheWeightMap");
        if (!map) error = "the apply command made no map";
        return map;
    }
    bool Fail(const std::string& why) {
        std::fprintf(stderr, "cache_map_bench: %s\n", why.c_str());
        m_points = m_others = -1;
        return false;
    }
    long m_points = -1;
    long m_others = -1;
    long m_actualPoints = 0;
    uint32_t m_map = 0;
    CRef m_property;
};

CCacheScene& TheScene() {
    static CCacheScene scene;
    return scene;
}

void BM_ReadFromFile(benchmark::State& state) {
    CCacheScene& scene = TheScene();
    if (!scene.Build(long(state.range(0)), long(state.range(1)))) {
        state.SkipWithError("scene not built");
        return;
    }
    scene.SetMode(3);
    for (auto _ : state) scene.Evaluate();
    state.counters["points"] = double(scene.Points());
}

void BM_Replayed(benchmark::State& state) {
    CCacheScene& scene = TheScene();
    if (!scene.Build(long(state.range(0)), long(state.range(1)))) {
        state.SkipWithError("scene not built");
        return;
    }
    scene.SetMode(2);
    scene.Evaluate();  // reads the frame into memory
    for (auto _ : state) scene.Evaluate();
    state.counters["points"] = double(scene.Points());
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (long points : {100L, 10000L})
        for (long others : {0L, 15L, 63L}) b->Args({points, others});
}

// Arguments: points, other cache maps in the scene.
BENCHMARK(BM_ReadFromFile)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Replayed)->Apply(Sizes)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Each read from the file beside its replay from memory, in microseconds.
    kvbench::CRatioReporter reporter(
        {"points/others", 16, "BM_ReadFromFile", "file us", "BM_Replayed", "memory us", 1.0, 2, 10, 2,
         "the same frame replayed from memory"},
        [](const benchmark::BenchmarkReporter::Run& run, double& figure) {
            figure = run.GetAdjustedRealTime();
            return true;
        });
    return kvbench::RunWithPlugin(argc, argv, "cache_map_bench", &reporter, kvbench::InterleavedRuns(5));
}
