// One evaluation of a proximity map on a grid of 10k, 100k and 1M points
// against a connected mesh of as many points, with Far 1 % of the grids' side:
// the indexed search timed by the benchmark, the literal search (every point of
// the mesh for every element) timed beside it and printed as a ratio, with a
// bit-for-bit comparison of the weights.
//
// The literal form is run in full up to 100k x 100k, which alone takes a few
// minutes. At 1M x 1M it would take hours: it is timed on an evenly spread
// sample of elements, its time scaled to all of them, and only the sampled
// weights are compared; the label says so.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "builtin_commands.h"
#include "kqProximityMapOp.h"
#include "plugin_host.h"
#include "scene.h"
#include "scene_build.h"

namespace {

using namespace XSI;
using Clock = std::chrono::steady_clock;

const double kSide = kvbench::kGridSide;
const double kFar = kSide * 0.01;
const long kSampledElements = 64;


double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

using kvbench::RunCommand;

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A grid carrying the proximity map, and a second grid of as many points, a
// little turned and lifted by half of Far, connected to it.
class CProximityScene {
public:
    bool Build(long points) {
        if (points == m_points) return true;
        kvhost::ResetScene();
        m_points = points;
        std::string error;
        if (!kvbench::BuildProximityScene(points, kFar, m_scene, error)) return Fail(error);
        m_elements = long(ClusterProperty(m_scene.map).GetElements().GetCount());
        return true;
    }

    CRef Op() const { return m_scene.op; }
    CRef OutputPort() const { return kvhost::TheScene().Ref(kvhost::TheScene().Get(m_scene.op)->op->outputPort); }
    CRef Map() const { return m_scene.map; }
    CRef Grid() const { return m_scene.grid; }
    CRef Target() const { return m_scene.target; }
    CRef Prop() const { return m_scene.prop; }
    long Elements() const { return m_elements; }

private:
    bool Fail(const std::string& why) {
        std::fprintf(stderr, "proximity_bench: %s\n", why.c_str());
        m_points = -1;
        return false;
    }
    long m_points = -1;
    long m_elements = 0;
    kvbench::ProximityScene m_scene;
};

CProximityScene& TheScene() {
    static CProximityScene scene;
    return scene;
}

// World positions as the operator computes them: an object's points through its transformation.
std::vector<double> WorldPoints(const CRef& object) {
    const X3DObject x(object);
    const MATH::CVector3Array p = x.GetActivePrimitive().GetGeometry().GetPoints().GetPositionArray();
    const MATH::CTransformation t = x.GetKinematics().GetTransform();
    std::vector<double> xyz(3 * size_t(p.GetCount()));
    for (long i = 0; i < p.GetCount(); ++i) {
        const MATH::CVector3 w = MATH::MapObjectPositionToWorldSpace(t, p[i]);
        xyz[3 * size_t(i)] = w.GetX();
        xyz[3 * size_t(i) + 1] = w.GetY();
        xyz[3 * size_t(i) + 2] = w.GetZ();
    }
    return xyz;
}

struct CLiteralFigures {
    double seconds = 0.0;  // for all the elements
    long sampled = 0;      // 0: every element was computed
    bool identical = true;
    double inRange = 0.0;  // mean number of mesh points closer than Far, over the compared elements
};

// The literal search on a sample of elements, through the same search class the
// operator uses; the weight of one connexion with factor 1 is 1 - D / Far.
CLiteralFigures SampledLiteral(const CProximityScene& scene, const std::vector<double>& fastWeights) {
    CLiteralFigures figures;
    const std::vector<double> elements = WorldPoints(scene.Grid());  // the map covers every grid point, in order
    const std::vector<double> mesh = WorldPoints(scene.Target());
    CProximityFalloff falloff;
    falloff.Set(FCurve(CustomProperty(scene.Prop()).GetParameterValue(L"Falloff")), 0.0, kFar);
    CProximityMeshSearch literal;
    literal.Prepare(falloff, mesh, kqSearchLiteral, kSampledElements);

    const long n = scene.Elements();
    const long step = n / kSampledElements;
    long inRange = 0;
    double seconds = 0.0;
    for (long e = step / 2; e < n && figures.sampled < kSampledElements; e += step, ++figures.sampled) {
        const double* w = &elements[3 * size_t(e)];
        const Clock::time_point start = Clock::now();
        const double d = literal.MeanDistance(w);
        seconds += Seconds(start);
        const double weight = (1.0 - d / kFar) * 1.0 + 0.0;
        figures.identical = figures.identical && SameBits(weight, fastWeights[size_t(e)]);
        for (size_t j = 0; j < mesh.size(); j += 3) inRange += kqProximityDistance(w, &mesh[j]) < kFar;
    }
    figures.seconds = seconds * double(n) / double(figures.sampled);
    figures.inRange = double(inRange) / double(figures.sampled);
    return figures;
}

CLiteralFigures FullLiteral(const CProximityScene& scene, const std::vector<double>& fastWeights) {
    CLiteralFigures figures;
    UpdateContext ctxt(scene.Op(), 1.0);
    XSI::OutputPort out(scene.OutputPort());
    CkqProximityMapOp op;
    op.eSearch = kqSearchLiteral;
    const Clock::time_point start = Clock::now();
    op.Update(ctxt, out);
    figures.seconds = Seconds(start);
    const std::vector<double> weights = ClusterProperty(scene.Map()).GetElements().GetArray().Std();
    figures.identical = weights.size() == fastWeights.size();
    for (size_t e = 0; figures.identical && e < weights.size(); ++e)
        figures.identical = SameBits(weights[e], fastWeights[e]);
    // The points in range, counted on a sample: counting them all is the literal cost again.
    figures.inRange = SampledLiteral(scene, fastWeights).inRange;
    return figures;
}

// Arguments: grid points, and 1 to run the literal form on every element.
void BM_Proximity(benchmark::State& state) {
    CProximityScene& scene = TheScene();
    if (!scene.Build(long(state.range(0)))) {
        state.SkipWithError("scene not built");
        return;
    }
    UpdateContext ctxt(scene.Op(), 1.0);
    XSI::OutputPort out(scene.OutputPort());
    CkqProximityMapOp op;
    double fastSeconds = 0.0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        op.Update(ctxt, out);
        fastSeconds += Seconds(start);
    }
    fastSeconds /= double(state.iterations());
    const std::vector<double> fastWeights = ClusterProperty(scene.Map()).GetElements().GetArray().Std();

    const CLiteralFigures literal = state.range(1) ? FullLiteral(scene, fastWeights) : SampledLiteral(scene, fastWeights);
    state.counters["elements"] = double(scene.Elements());
    state.counters["in_range"] = literal.inRange;
    state.counters["fast_ms"] = fastSeconds * 1e3;
    state.counters["literal_ms"] = literal.seconds * 1e3;
    state.counters["literal/fast"] = literal.seconds / fastSeconds;
    state.counters["identical"] = literal.identical ? 1.0 : 0.0;
    if (literal.sampled)
        state.SetLabel("literal timed on " + std::to_string(literal.sampled) + " of " +
                       std::to_string(scene.Elements()) + " elements, scaled to all; sampled weights compared");
    else
        state.SetLabel("literal run on every element; all weights compared");
    if (!literal.identical) state.SkipWithError("the indexed weights differ from the literal ones");
}

BENCHMARK(BM_Proximity)
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Args({1000000, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The two figures of each run face each other as a ratio once the runs are done.
class CLiteralRatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto fast = run.counters.find("fast_ms");
            auto literal = run.counters.find("literal_ms");
            if (run.error_occurred || fast == run.counters.end() || literal == run.counters.end()) continue;
            m_lines.push_back({run.run_name.args, double(fast->second), double(literal->second)});
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nratio = literal / indexed; reference: the literal search, every point of the mesh for every "
                    "element, same operator and scene\n");
        std::printf("%-16s %14s %14s %10s\n", "points/full", "indexed ms", "literal ms", "ratio");
        for (const Line& l : m_lines)
            std::printf("%-16s %14.1f %14.1f %10.1f\n", l.args.c_str(), l.fast, l.literal, l.literal / l.fast);
    }

private:
    struct Line {
        std::string args;
        double fast, literal;
    };
    std::vector<Line> m_lines;
};

int main(int argc, char** argv) {
    CLiteralRatioReporter reporter;
    return kvbench::RunWithPlugin(argc, argv, "proximity_bench", &reporter);
}
