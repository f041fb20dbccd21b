// One evaluation of the smooth map on a grid of 1M points, run by the host's
// evaluator once its neighbour lists and walks are kept (the evaluation before
// the timed ones makes them), beside the reference: the same walk over
// neighbour lists built once, one thread, nothing but the passes timed. The
// operator is timed with its threads and on one thread; each is printed as a
// ratio to the reference, whose weights it must match bit for bit.
//
// Beside the Radius-1 evaluation, the check of the topology that every
// evaluation makes: the whole wiring in one host call, compared with the kept
// one; the same complete check through the per-polygon API; and the key used
// before, counts and first use of points, which missed rewirings.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kqSmoothMapOp.h"
#include "plugin_host.h"
#include "scene.h"
#include "scene_build.h"
#include "xsi_geometry.h"

namespace {

using namespace XSI;

// A grid carrying a smooth map, its property and operator, and the neighbour
// lists of the grid built once for the reference.
class CSmoothScene {
public:
    bool Build(long points) {
        if (points == m_points) return true;
        kvhost::ResetScene();
        m_points = points;
        std::string error;
        kvhost::Node* object = kvbench::AddGridOfPoints(L"grid", points, error);
        if (!object) return Fail(error);
        kvhost::Scene& scene = kvhost::TheScene();
        m_grid = scene.Ref(object);
        scene.selection.push_back(m_grid);
        CValue ignored;
        Application().ExecuteCommand(L"Korvane_kqSmoothMapApplyCmd", CValueArray(), ignored);
        const std::wstring cluster = L"grid.polymsh.cls.WeightMapCls";
        kvhost::Node* map = scene.FindByFullName(cluster + L".SmoothWeightMap");
        kvhost::Node* prop = scene.FindByFullName(cluster + L".SmoothWeightMap_SmoothMap");
        kvhost::Node* op = scene.FindByFullName(cluster + L".SmoothWeightMap.kqSmoothMapOp");
        if (!map || !prop || !op) return Fail("the apply command made no map, property and operator");
        m_map = map->id;
        m_mapRef = scene.Ref(map);
        m_property = scene.Ref(prop);
        m_op = op;
        m_input = CDoubleArray(ClusterProperty(m_mapRef).GetElements().GetCount());
        for (LONG i = 0; i < m_input.GetCount(); ++i) m_input[i] = double(i % 7) / 6.0;
        m_elements = Cluster(SIObject(m_mapRef).GetParent()).GetElements().GetArray();
        m_neighbors.Reset(Mesh().GetVertices(), false);
        m_neighbors.AskAll();
        m_settings = {-1, -1, -1};
        return true;
    }

    // Sets the parameters and the operator's threads; the first evaluation with
    // new parameters, which makes what the operator keeps, is left out of the
    // timing. Returns its milliseconds when it made the walks, else 0.
    double Prepare(long radius, long repeat, long threads) {
        CustomProperty p(m_property);
        p.PutParameterValue(L"Radius", CValue(radius), DBL_MAX);
        p.PutParameterValue(L"Repeat", CValue(repeat), DBL_MAX);
        Op()->lThreads = threads;
        if (m_settings == std::vector<long>{radius, repeat, threads}) return 0.0;
        const long builds = Op()->lWalkBuilds;
        const auto start = std::chrono::steady_clock::now();
        Evaluate();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        m_settings = {radius, repeat, threads};
        return Op()->lWalkBuilds != builds ? ms : 0.0;
    }
    void Evaluate() {
        ClusterProperty(m_mapRef).GetElements().PutArray(m_input);
        kvhost::TheScene().EvaluateTarget(m_map);
    }
    std::vector<double> Output() const { return ClusterProperty(m_mapRef).GetElements().GetArray().Std(); }
    PolygonMesh Mesh() const { return PolygonMesh(X3DObject(m_grid).GetActivePrimitive().GetGeometry()); }
    CkqSmoothMapOp* Op() const { return static_cast<CkqSmoothMapOp*>(static_cast<void*>(m_op->op->userData)); }
    const CDoubleArray& Input() const { return m_input; }
    const CLongArray& Elements() const { return m_elements; }
    CSmoothNeighbors& Neighbors() { return m_neighbors; }
    long Points() const { return m_input.GetCount(); }

private:
    bool Fail(const std::string& why) {
        std::fprintf(stderr, "smooth_bench: %s\n", why.c_str());
        m_points = -1;
        return false;
    }
    long m_points = -1;
    CRef m_grid, m_mapRef, m_property;
    uint32_t m_map = 0;
    kvhost::Node* m_op = nullptr;
    CDoubleArray m_input;
    CLongArray m_elements;
    CSmoothNeighbors m_neighbors;
    std::vector<long> m_settings;
};

CSmoothScene& TheScene() {
    static CSmoothScene scene;
    return scene;
}

bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The reference passes: at depth 1 the two rings written out (the point, its
// neighbours, theirs, as the walk meets them), deeper the walk itself; the
// lists are there already. Returns the weights of the elements.
std::vector<double> ReferencePasses(CSmoothScene& scene, long radius, long repeat, std::vector<double>& current,
                                    std::vector<double>& next, CSmoothVisited& visited,
                                    std::vector<CSmoothWalkFrame>& stack) {
    CSmoothNeighbors& lists = scene.Neighbors();
    const CLongArray& elements = scene.Elements();
    const LONG count = elements.GetCount();
    std::fill(current.begin(), current.end(), 0.0);
    std::fill(next.begin(), next.end(), 0.0);
    for (LONG k = 0; k < count; ++k) current[size_t(elements[k])] = scene.Input()[k];
    for (long pass = 0; pass < repeat; ++pass) {
        for (LONG k = 0; k < count; ++k) {
            const long i = elements[k];
            double sum = 0.0;
            long found = 0;
            visited.ClearAll();
            if (radius == 1) {
                visited.Mark(i);
                const long b = lists.Asked(i), e = b + lists.Length(i);
                for (long p = b; p < e; ++p) {
                    const long n = lists.At(p);
                    if (visited.Is(n)) continue;
                    sum += current[size_t(n)];
                    ++found;
                    visited.Mark(n);
                    const long nb = lists.Asked(n), ne = nb + lists.Length(n);
                    for (long q = nb; q < ne; ++q) {
                        const long m = lists.At(q);
                        if (visited.Is(m)) continue;
                        sum += current[size_t(m)];
                        ++found;
                    }
                }
            } else {
                recursiveSmooth(lists, current, found, visited, sum, i, 1, radius, stack);
            }
            next[size_t(i)] = found > 0 ? sum / double(found) : current[size_t(i)];
        }
        std::copy(next.begin(), next.end(), current.begin());
    }
    std::vector<double> out(static_cast<size_t>(count));
    for (LONG k = 0; k < count; ++k) out[size_t(k)] = next[size_t(elements[k])];
    return out;
}

// Arguments: points, Radius, Repeat.
void Operator(benchmark::State& state, long threads) {
    CSmoothScene& scene = TheScene();
    if (!scene.Build(long(state.range(0)))) {
        state.SkipWithError("scene not built");
        return;
    }
    const double first = scene.Prepare(long(state.range(1)), long(state.range(2)), threads);
    for (auto _ : state) scene.Evaluate();
    // The evaluation before the timed ones when it made the walks (the very
    // first made the lists as well): what a change of Radius costs once.
    static std::map<std::string, double> firsts;
    const std::string setting = std::to_string(state.range(1)) + "/" + std::to_string(state.range(2));
    if (first > 0.0) firsts[setting] = first;
    state.counters["walks_made_ms"] = firsts[setting];
    state.counters["points"] = double(scene.Points());
    state.counters["threads"] = double(threads);
    // The weights, against the reference's, once per size and setting.
    static std::vector<std::string> checked;
    const std::string key = std::to_string(state.range(0)) + "/" + std::to_string(state.range(1)) + "/" +
                            std::to_string(state.range(2)) + "/" + std::to_string(threads);
    if (std::find(checked.begin(), checked.end(), key) == checked.end()) {
        checked.push_back(key);
        std::vector<double> current(size_t(scene.Neighbors().VertexCount())), next(current.size());
        CSmoothVisited visited;
        visited.Reset(scene.Neighbors().VertexCount());
        std::vector<CSmoothWalkFrame> stack;
        if (!SameBits(scene.Output(),
                      ReferencePasses(scene, long(state.range(1)), long(state.range(2)), current, next, visited,
                                      stack)))
            state.SkipWithError("the operator's weights differ from the reference's");
    }
}

void BM_SmoothOperator(benchmark::State& state) { Operator(state, 0); }
void BM_SmoothOperator1T(benchmark::State& state) { Operator(state, 1); }

void BM_SmoothReference(benchmark::State& state) {
    CSmoothScene& scene = TheScene();
    if (!scene.Build(long(state.range(0)))) {
        state.SkipWithError("scene not built");
        return;
    }
    std::vector<double> current(size_t(scene.Neighbors().VertexCount())), next(current.size());
    CSmoothVisited visited;
    visited.Reset(scene.Neighbors().VertexCount());
    std::vector<CSmoothWalkFrame> stack;
    for (auto _ : state) {
        std::vector<double> out =
            ReferencePasses(scene, long(state.range(1)), long(state.range(2)), current, next, visited, stack);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["points"] = double(scene.Points());
}

// Times `changed`, which reads the topology and tells whether it differs from
// its reading before; the first call, untimed, makes the first reading.
void TopologyCheck(benchmark::State& state, std::function<bool(const PolygonMesh&)> changed) {
    CSmoothScene& scene = TheScene();
    if (!scene.Build(long(state.range(0)))) {
        state.SkipWithError("scene not built");
        return;
    }
    changed(scene.Mesh());
    for (auto _ : state)
        if (changed(scene.Mesh())) state.SkipWithError("the topology reads as changed");
    state.counters["points"] = double(scene.Points());
}

// A check that fills an array with what `read` reads of the topology and
// compares it with the array of the reading before.
std::function<bool(const PolygonMesh&)> Compared(std::function<void(const PolygonMesh&, std::vector<LONG>&)> read) {
    auto kept = std::make_shared<std::vector<LONG>>();
    auto reading = std::make_shared<std::vector<LONG>>();
    return [=](const PolygonMesh& mesh) {
        read(mesh, *reading);
        const bool changed = *reading != *kept;
        std::swap(*kept, *reading);
        return changed;
    };
}

void BM_SmoothTopologyCheck(benchmark::State& state) {
    CSmoothTopologyKey key;
    TopologyCheck(state, [&](const PolygonMesh& mesh) { return key.Refresh(mesh); });
}

void BM_SmoothTopologyCheckPerPolygon(benchmark::State& state) {
    TopologyCheck(state, Compared([](const PolygonMesh& mesh, std::vector<LONG>& out) {
        out.clear();
        out.push_back(mesh.GetVertices().GetCount());
        const CPolygonFaceRefArray polygons = mesh.GetPolygons();
        for (LONG p = 0; p < polygons.GetCount(); ++p) {
            const CLongArray loop = polygons[p].GetVertices().GetIndexArray();
            out.push_back(loop.GetCount());
            out.insert(out.end(), loop.GetArray(), loop.GetArray() + loop.GetCount());
        }
    }));
}

void BM_SmoothTopologyKeyBefore(benchmark::State& state) {
    TopologyCheck(state, Compared([](const PolygonMesh& mesh, std::vector<LONG>& out) {
        const CPolygonFaceRefArray polygons = mesh.GetPolygons();
        out = {mesh.GetVertices().GetCount(), polygons.GetCount(), mesh.GetEdges().GetCount(),
               mesh.GetSamples().GetCount()};
        const CLongArray firstUse = polygons.GetNeighborVertices(1).GetIndexArray();
        out.insert(out.end(), firstUse.GetArray(), firstUse.GetArray() + firstUse.GetCount());
    }));
}

void Settings(benchmark::internal::Benchmark* b) {
    b->Args({1000000, 1, 1})->Args({1000000, 1, 10})->Args({1000000, 3, 1})->Args({1000000, 3, 10});
}

BENCHMARK(BM_SmoothOperator)->Apply(Settings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmoothOperator1T)->Apply(Settings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmoothReference)->Apply(Settings)->Unit(benchmark::kMillisecond);
// Beside the Radius-1 evaluation at 1M points.
BENCHMARK(BM_SmoothTopologyCheck)->Args({1000000, 1, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmoothTopologyCheckPerPolygon)->Args({1000000, 1, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmoothTopologyKeyBefore)->Args({1000000, 1, 1})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const char* reference = "the same walk over neighbour lists built once, one thread, passes only";
    const char* evaluation = "one whole evaluation of the operator, its topology check included";
    auto ms = [](const benchmark::BenchmarkReporter::Run& run, double& figure) {
        figure = run.GetAdjustedRealTime();
        return true;
    };
    kvbench::CRatioReporter reporter(
        {{"points/radius/repeat", 22, "BM_SmoothOperator", "operator ms", "BM_SmoothReference", "reference ms", 1.0,
          2, 8, 2, reference},
         {"points/radius/repeat", 22, "BM_SmoothOperator1T", "1 thread ms", "BM_SmoothReference", "reference ms", 1.0,
          2, 8, 2, reference},
         {"points/radius/repeat", 22, "BM_SmoothTopologyCheck", "check ms", "BM_SmoothOperator", "operator ms", 1.0,
          2, 8, 2, evaluation},
         {"points/radius/repeat", 22, "BM_SmoothTopologyCheckPerPolygon", "per polygon ms", "BM_SmoothOperator",
          "operator ms", 1.0, 2, 8, 2, evaluation},
         {"points/radius/repeat", 22, "BM_SmoothTopologyKeyBefore", "key before ms", "BM_SmoothOperator",
          "operator ms", 1.0, 2, 8, 2, evaluation}},
        ms);
    return kvbench::RunWithPlugin(argc, argv, "smooth_bench", &reporter, kvbench::InterleavedRuns(5));
}
