// Pieces every benchmark program here shares: sizing grids, running host
// commands, a reporter that prints two benchmarks' figures side by side as a
// ratio, and a main that loads the plug-in first. Header-only, since every
// bench/*.cpp is a program of its own.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "builtin_commands.h"
#include "mesh_builders.h"
#include "plugin_host.h"
#include "scene.h"
#include "scene_build.h"
#include "xsi_application.h"
#include "xsi_scene.h"
#include "xsi_value.h"

namespace kvbench {

/// Grid subdivisions whose (s + 1)^2 points come closest to the sizes asked for.
inline long GridSubdiv(long points) { return std::lround(std::sqrt(double(points))) - 1; }

/// The side of every benchmark grid.
constexpr double kGridSide = 10.0;

/// A kGridSide x kGridSide grid object of about `points` points, square in subdivisions.
inline kvhost::Node* AddGridOfPoints(const wchar_t* name, long points, std::string& error) {
    const int subdiv = int(GridSubdiv(points));
    return kvhost::AddMeshObject(name, kvhost::MakeGrid(kGridSide, kGridSide, subdiv, subdiv), 0, error);
}

inline XSI::CValue RunCommand(const wchar_t* name, const XSI::CValueArray& args) {
    XSI::CValue result;
    XSI::Application().ExecuteCommand(name, args, result);
    return result;
}

/// The proximity benchmarks' scene: a grid of about `points` points
/// carrying a proximity map (Near 0, Far `far`), and a second grid of as many
/// points, a little turned and lifted by half of Far, connected to it.
struct ProximityScene {
    XSI::CRef grid, target, map, prop, op;
};

/// Builds a ProximityScene in a new scene; false, with `error` set, when a step fails.
inline bool BuildProximityScene(long points, double far, ProximityScene& out, std::string& error) {
    using namespace XSI;
    kvhost::ResetScene();
    kvhost::Node* object = AddGridOfPoints(L"grid", points, error);
    kvhost::Node* target = AddGridOfPoints(L"target", points, error);
    if (!object || !target) return false;
    kvhost::Scene& scene = kvhost::TheScene();
    out.grid = scene.Ref(object);
    out.target = scene.Ref(target);
    kvhost::Srt srt;
    srt.r[1] = 7.0 * 3.14159265358979323846 / 180.0;
    srt.t[1] = far / 2;
    kvhost::SetTransform(scene.Get(out.target), srt, nullptr);

    CValueArray args;
    args.Add(CValue(L""));
    args.Add(CValue(out.grid));
    args.Add(CValue(L"ProximityWeightMap"));
    out.map = CValueArray(RunCommand(L"CreateWeightMap", args))[0];
    out.prop = SceneItem(SIObject(out.map).GetParent())
                   .AddProperty(L"Korvane_kqProximityMapProp", false, L"ProximityWeightMap_ProximityMap");
    CValueArray apply;
    apply.Add(CValue(L"kqProximityMapOp"));
    apply.Add(CValue(out.map.GetAsText() + L";" + out.grid.GetAsText() + L";" + out.prop.GetAsText()));
    const CValueArray ops = RunCommand(L"ApplyOp", apply);
    if (ops.GetCount() != 1) {
        error = "ApplyOp failed";
        return false;
    }
    out.op = ops[0];
    if (kvhost::ConnectToGroup(out.op.Id(), 3, out.target) != CStatus::OK) {
        error = "ConnectToGroup failed";
        return false;
    }
    CustomProperty(out.prop).PutParameterValue(L"Near", CValue(0.0));
    CustomProperty(out.prop).PutParameterValue(L"Far", CValue(far));
    return true;
}

/// How a ratio table is laid out: which two benchmarks face each other, the
/// headings, and how the figures are shown. `reference` names what the
/// denominator is, printed above the table.
struct RatioTable {
    const char* argsHeading;
    int argsWidth;
    const char* top;  // benchmark name, the ratio's numerator
    const char* topHeading;
    const char* bottom;  // benchmark name, the ratio's denominator
    const char* bottomHeading;
    double figureScale;  // figures are divided by it when printed
    int figureDecimals;
    int ratioWidth;
    int ratioDecimals;
    const char* reference = nullptr;
};

/// Prints the usual lines, then per table and per argument set the two
/// benchmarks' figures and their ratio. The figure of a run is taken by
/// `figure` (false: none). With repetitions the figures are the medians, so
/// that a run disturbed by the machine's other work does not make the ratio.
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    using Figure = std::function<bool(const Run&, double&)>;

    CRatioReporter(const RatioTable& table, Figure figure) : m_tables{table}, m_figure(std::move(figure)) {}
    CRatioReporter(std::vector<RatioTable> tables, Figure figure)
        : m_tables(std::move(tables)), m_figure(std::move(figure)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate;
            if (median && run.aggregate_name != "median") continue;
            double value = 0.0;
            if (run.error_occurred || !m_figure(run, value)) continue;
            const std::string args = run.run_name.args;
            const std::string name = run.run_name.function_name;
            if (args.empty()) continue;
            if (m_figures.find(args) == m_figures.end()) m_order.push_back(args);
            auto& slot = m_figures[args][name];
            // A median outranks the single runs it sums up.
            if (median || !slot.second) slot = {value, median};
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // Interleaved runs come in random order; the tables list the arguments by value.
        std::sort(m_order.begin(), m_order.end(), [](const std::string& a, const std::string& b) {
            return Numbers(a) < Numbers(b);
        });
        for (const RatioTable& t : m_tables) {
            std::printf("\n");
            if (t.reference) std::printf("ratio = %s / %s; reference: %s\n", t.top, t.bottom, t.reference);
            std::printf("%-*s %14s %14s %*s\n", t.argsWidth, t.argsHeading, t.topHeading, t.bottomHeading,
                        t.ratioWidth, "ratio");
            for (const std::string& args : m_order) {
                const auto& figures = m_figures[args];
                auto top = figures.find(t.top);
                auto bottom = figures.find(t.bottom);
                if (top == figures.end() || bottom == figures.end()) continue;
                const double a = top->second.first, b = bottom->second.first;
                std::printf("%-*s %14.*f %14.*f %*.*f%s\n", t.argsWidth, args.c_str(), t.figureDecimals,
                            a / t.figureScale, t.figureDecimals, b / t.figureScale, t.ratioWidth, t.ratioDecimals,
                            a / b, top->second.second && bottom->second.second ? "  (medians)" : "");
            }
        }
    }

private:
    static std::vector<double> Numbers(const std::string& args) {
        std::vector<double> out;
        size_t at = 0;
        while (at <= args.size()) {
            const size_t slash = std::min(args.find('/', at), args.size());
            out.push_back(std::atof(args.substr(at, slash - at).c_str()));
            at = slash + 1;
        }
        return out;
    }

    std::vector<RatioTable> m_tables;
    Figure m_figure;
    std::vector<std::string> m_order;
    std::map<std::string, std::map<std::string, std::pair<double, bool>>> m_figures;
};

/// The command line with `defaults` put before the user's own flags, which
/// then win: Google Benchmark keeps the last value of a flag.
class CDefaultFlags {
public:
    CDefaultFlags(int argc, char** argv, std::vector<std::string> defaults) : m_defaults(std::move(defaults)) {
        m_argv.push_back(argv[0]);
        for (std::string& d : m_defaults) m_argv.push_back(&d[0]);
        for (int i = 1; i < argc; ++i) m_argv.push_back(argv[i]);
        m_argc = int(m_argv.size());
        m_argv.push_back(nullptr);
    }
    int& Argc() { return m_argc; }
    char** Argv() { return m_argv.data(); }

private:
    std::vector<std::string> m_defaults;
    std::vector<char*> m_argv;
    int m_argc = 0;
};

/// Repeated runs in random order: a benchmark and its reference see the same
/// machine, and the medians of the repetitions are what the tables compare.
inline std::vector<std::string> InterleavedRuns(int repetitions) {
    return {"--benchmark_enable_random_interleaving=true",
            "--benchmark_repetitions=" + std::to_string(repetitions),
            "--benchmark_report_aggregates_only=false"};
}

/// Loads the plug-in, then runs the benchmarks asked for on the command line
/// (after the `defaults` flags), through `reporter` when one is given.
inline int RunWithPlugin(int argc, char** argv, const char* program,
                         benchmark::BenchmarkReporter* reporter = nullptr, std::vector<std::string> defaults = {}) {
    std::string error;
    if (!kvhost::PluginHost::Instance().Load(KORVANE_PLUGIN_PATH, KORVANE_PRESETS_DIR, error)) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return 1;
    }
    CDefaultFlags flags(argc, argv, std::move(defaults));
    benchmark::Initialize(&flags.Argc(), flags.Argv());
    if (reporter)
        benchmark::RunSpecifiedBenchmarks(reporter);
    else
        benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace kvbench
