// Pieces every benchmark program here shares: sizing grids, running host
// commands, a reporter that prints two benchmarks' figures side by side as a
// ratio, and a main that loads the plug-in first. Header-only, since every
// bench/*.cpp is a program of its own.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mesh_builders.h"
#include "plugin_host.h"
#include "scene.h"
#include "scene_build.h"
#include "xsi_application.h"
#include "xsi_value.h"

namespace kvbench {

/// Grid subdivisions whose (s + 1)^2 points come closest to the sizes asked for.
inline long GridSubdiv(long points) { return std::lround(std::sqrt(double(points))) - 1; }

/// A 10 x 10 grid object of about `points` points, square in subdivisions.
inline kvhost::Node* AddGridOfPoints(const wchar_t* name, long points, std::string& error) {
    const int subdiv = int(GridSubdiv(points));
    return kvhost::AddMeshObject(name, kvhost::MakeGrid(10.0, 10.0, subdiv, subdiv), 0, error);
}

inline XSI::CValue RunCommand(const wchar_t* name, const XSI::CValueArray& args) {
    XSI::CValue result;
    XSI::Application().ExecuteCommand(name, args, result);
    return result;
}

/// How the ratio table is laid out: which two benchmarks face each other, the
/// headings, and how the figures are shown.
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
};

/// Prints the usual lines, then per argument set the two benchmarks' figures
/// and their ratio. The figure of a run is taken by `figure` (false: none).
class CRatioReporter : public benchmark::ConsoleReporter {
public:
    using Figure = std::function<bool(const Run&, double&)>;

    CRatioReporter(const RatioTable& table, Figure figure) : m_table(table), m_figure(std::move(figure)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            double value = 0.0;
            if (run.error_occurred || !m_figure(run, value)) continue;
            const std::string name = run.benchmark_name();
            const size_t slash = name.find('/');
            if (slash == std::string::npos) continue;
            const std::string args = name.substr(slash + 1);
            if (m_figures.find(args) == m_figures.end()) m_order.push_back(args);
            m_figures[args][name.substr(0, slash)] = value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const RatioTable& t = m_table;
        std::printf("\n%-*s %14s %14s %*s\n", t.argsWidth, t.argsHeading, t.topHeading, t.bottomHeading,
                    t.ratioWidth, "ratio");
        for (const std::string& args : m_order) {
            const auto& figures = m_figures[args];
            auto top = figures.find(t.top);
            auto bottom = figures.find(t.bottom);
            if (top == figures.end() || bottom == figures.end()) continue;
            std::printf("%-*s %14.*f %14.*f %*.*f\n", t.argsWidth, args.c_str(), t.figureDecimals,
                        top->second / t.figureScale, t.figureDecimals, bottom->second / t.figureScale,
                        t.ratioWidth, t.ratioDecimals, top->second / bottom->second);
        }
    }

private:
    RatioTable m_table;
    Figure m_figure;
    std::vector<std::string> m_order;
    std::map<std::string, std::map<std::string, double>> m_figures;
};

/// Loads the plug-in, then runs the benchmarks asked for on the command line,
/// through `reporter` when one is given.
inline int RunWithPlugin(int argc, char** argv, const char* program,
                         benchmark::BenchmarkReporter* reporter = nullptr) {
    std::string error;
    if (!kvhost::PluginHost::Instance().Load(KORVANE_PLUGIN_PATH, KORVANE_PRESETS_DIR, error)) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (reporter)
        benchmark::RunSpecifiedBenchmarks(reporter);
    else
        benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace kvbench
