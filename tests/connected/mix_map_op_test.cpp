// The mix map operator on a four-point grid: its modes, its post-processing,
// its zero-sum case, Hold, and connected maps that do not cover the output.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "float_exceptions.h"
#include "host_fixture.h"
#include "kqWeightPostProcess.h"

namespace {

using namespace XSI;

// The output map's starting weights; they come back whenever the operator passes its input
// through: no enabled factor, factors summing to 0, the first Hold, or a disabled evaluation.
const std::vector<double> kInput = {0.1, 0.2, 0.3, 0.4};

// Each test begins on a one-by-one grid with the map "Out" holding kInput and a mix operator
// applied to it. Tests that need other geometry reset the scene and repeat these three steps,
// which replaces grid, out, prop and op.
class MixMapOp : public kvtest::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        grid = Grid(L"grid", 1, 1);  // 4 points
        out = NewMap(grid, L"Out", kInput);
        ApplyMix();
    }

    // Creates a weight map on a geometry or cluster and fills it; the command's first returned
    // reference is the map. EXPECT rather than ASSERT is used because gtest's fatal assertions
    // only compile in functions returning void.
    CRef NewMap(const CRef& target, const wchar_t* name, const std::vector<double>& weights) {
        kvtest::CommandResult r = Run(L"CreateWeightMap", {CValue(L""), CValue(target), CValue(name)});
        EXPECT_EQ(r.status, CStatus::OK);
        CRef map = CValueArray(r.value)[0];
        SetWeights(map, weights);
        return map;
    }

    // Writes the map's elements through its cluster property; on the output map this sets what the
    // operator reads as its input, not the evaluated result.
    void SetWeights(const CRef& map, const std::vector<double>& weights) {
        EXPECT_EQ(ClusterProperty(map).GetElements().PutArray(CDoubleArray(weights)), CStatus::OK);
    }

    // The property on the output map's cluster, then the operator on "map;property".
    void ApplyMix() {
        prop = SceneItem(SIObject(out).GetParent()).AddProperty(L"Korvane_kqMixMapProp", false, L"Out_MixMap");
        ASSERT_TRUE(CustomProperty(prop).IsValid());
        kvtest::CommandResult r = Run(L"ApplyOp", {CValue(L"kqMixMapOp"), CValue(out.GetAsText() + L";" + prop.GetAsText())});
        ASSERT_EQ(r.status, CStatus::OK);
        // The first returned reference is the operator; op, prop and out then belong together
        // until the next ApplyMix.
        op = CValueArray(r.value)[0];
        ASSERT_TRUE(op.IsValid());
    }

    // Adds the map to connection group 2. Connexions are numbered in the order of these calls, and
    // that number names their Enabled_ and Factor_ parameters.
    void Connect(const CRef& map) {
        CValueArray args;
        args.Add(CValue(2L));
        args.Add(CValue(map));
        CValue result;
        ASSERT_EQ(CComAPIHandler(CValue(op)).Invoke(L"ConnectToGroup", 0, result, args), CStatus::OK);
    }

    void Set(const CString& name, const CValue& value) {
        // The parameter's name goes into the failure message, since several Set calls run inside
        // one loop.
        ASSERT_EQ(CustomProperty(prop).PutParameterValue(name, value), CStatus::OK) << name.GetAsciiString();
    }

    // The output is read only after a whole-scene evaluation, so every parameter set before the
    // call is in effect.
    std::vector<double> Evaluate() {
        Scene().Evaluate();
        return Weights(out);
    }

    CRef grid, out, prop, op;
};

// Sizes are checked fatally first so the loop cannot index past the shorter vector; each point
// then gets an absolute tolerance of 1e-12.
void ExpectWeights(const std::vector<double>& actual, const std::vector<double>& expected, const char* what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(actual[k], expected[k], 1e-12) << what << ", point " << k;
}

// One connected map: its weights and factor, and what is unusual about it.
struct Cnx {
    // A connexion starts enabled, with its map kept, on every grid point.
    Cnx(std::vector<double> w, double f) : weights(std::move(w)), factor(f) {}

    std::vector<double> weights;
    double factor;
    bool enabled = true;
    bool deleted = false;         // connected, then its weight map deleted
    std::vector<LONG> points;     // its cluster's points; empty: every point of the grid
    int largerGridSubdiv = 0;     // when set, the map sits on another, larger grid

    // These return changed copies, so a case can derive a variant from a or b without altering
    // them.
    Cnx Disabled() const { Cnx c = *this; c.enabled = false; return c; }
    Cnx Deleted() const { Cnx c = *this; c.deleted = true; return c; }
    Cnx OnPoints(std::vector<LONG> p) const { Cnx c = *this; c.points = std::move(p); return c; }
    Cnx OnLargerGrid(int subdiv) const { Cnx c = *this; c.largerGridSubdiv = subdiv; return c; }
};

// The cases use mode 0 for Hold, 1 for average, 2 for additive, 3 for maximum, and post-process 0
// for none, 1 for clamp, 2 for change range.
struct MixCase {
    const char* name;
    long mode;
    long postProcess;
    double rangeMin, rangeMax;
    std::vector<Cnx> connexions;
    std::vector<double> expected;
};

TEST_F(MixMapOp, LiveEvaluationCombinesTheConnectedMaps) {
    const Cnx a{{0.2, 0.4, 0.6, 0.8}, 1.0};
    // Factors 1 and 3 sum to 4, so in the average a weighs a quarter and b three quarters: point 0
    // is 0.2/4 + 1.0*3/4 = 0.8.
    const Cnx b{{1.0, 0.0, 0.4, 0.2}, 3.0};
    const double sentinel = 20000.0;  // the change-range trackers' span when nothing was tracked
    // Additive with clamping to [0, 1] turns point 1 into 1.5, then 1.0, then 1.0 - 0.8 = 0.2,
    // where clamping only the final sum would give 0.7. Change range with additive factors 1 and 1
    // sees 1..4, then 2..5, so its span runs from 1 to 5 and point 0 maps to (2 - 1) / 4 = 0.25.
    // With no connexion, each 0 maps to (0 + 10000) / 20000 = 0.5.
    const MixCase cases[] = {
        {"no connexion gives 0, also when the clamp range excludes 0", 1, 1, 0.5, 1.0, {}, {0, 0, 0, 0}},
        {"no connexion still remaps from the untouched trackers", 1, 2, 0.0, 1.0, {}, {0.5, 0.5, 0.5, 0.5}},
        {"average weighs each map by its share of the factors", 1, 0, 0, 1, {a, b},
         {0.2 / 4 + 3.0 / 4, 0.4 / 4, 0.6 / 4 + 1.2 / 4, 0.8 / 4 + 0.6 / 4}},
        {"a disabled connexion leaves the average's divisor alone", 1, 0, 0, 1, {a, b.Disabled()}, a.weights},
        {"an enabled connexion without its map still divides", 1, 0, 0, 1, {a, b.Deleted()},
         {0.2 / 4, 0.4 / 4, 0.6 / 4, 0.8 / 4}},
        {"all connexions disabled: the input", 1, 0, 0, 1, {a.Disabled(), b.Disabled()}, kInput},
        {"all factors 0: the input", 2, 0, 0, 1, {Cnx{a.weights, 0.0}, Cnx{b.weights, 0.0}}, kInput},
        {"factors 1 and -1 sum to 0: the input", 3, 0, 0, 1, {a, Cnx{b.weights, -1.0}}, kInput},
        {"zero sum with change range remaps the input", 1, 2, 0, 1, {a, Cnx{b.weights, -1.0}},
         {(0.1 + 10000) / sentinel, (0.2 + 10000) / sentinel, (0.3 + 10000) / sentinel, (0.4 + 10000) / sentinel}},
        {"additive clamps every partial sum", 2, 1, 0, 1,
         {Cnx{{0.8, 1.5, -0.3, 0.5}, 1.0}, Cnx{{0.8, -0.8, 0.1, 0.25}, 1.0}}, {1.0, 0.2, 0.1, 0.75}},
        {"mode 4 adds like the additive mode", 4, 0, 0, 1, {a, Cnx{b.weights, 2.0}}, {2.2, 0.4, 1.4, 1.2}},
        {"maximum starts from 0", 3, 0, 0, 1, {Cnx{{-0.3, 0.0, 0.5, -1.0}, 1.0}, Cnx{{0.2, -0.1, 0.25, -2.0}, 2.0}},
         {0.4, 0.0, 0.5, 0.0}},
        {"reversed clamp bounds give RangeMax", 1, 1, 1.0, 0.0, {Cnx{{0.5, 2.0, -1.0, 0.0}, 1.0}}, {0, 0, 0, 0}},
        {"change range tracks every step, not only the last", 2, 2, 0, 1,
         {Cnx{{1, 2, 3, 4}, 1.0}, Cnx{{1, 1, 1, 1}, 1.0}}, {0.25, 0.5, 0.75, 1.0}},
        {"a map on part of the points gives 0 at the others", 1, 0, 0, 1,
         {Cnx{{0.6, 0.8}, 1.0}.OnPoints({1, 3}), Cnx{{0.4, 0.4, 0.4, 0.4}, 1.0}}, {0.2, 0.5, 0.2, 0.6}},
        {"a map of a larger object is read where the points exist", 1, 0, 0, 1,
         {Cnx{{0.9, 0.8, 0.7, 0.6, 0.5, 0.4, 0.3, 0.2, 0.1}, 1.0}.OnLargerGrid(2)}, {0.9, 0.8, 0.7, 0.6}},
    };
    // Every case rebuilds the scene from nothing, so connexions, parameters and Hold state from
    // the previous case cannot reach it.
    for (const MixCase& c : cases) {
        SCOPED_TRACE(c.name);
        kvhost::ResetScene();
        grid = Grid(L"grid", 1, 1);
        out = NewMap(grid, L"Out", kInput);
        ApplyMix();
        Set(L"OpMode", CValue(c.mode));
        Set(L"OpWeightPostProcess", CValue(c.postProcess));
        Set(L"RangeMin", CValue(c.rangeMin));
        Set(L"RangeMax", CValue(c.rangeMax));
        std::vector<CRef> deleted;
        for (size_t i = 0; i < c.connexions.size(); ++i) {
            const Cnx& cnx = c.connexions[i];
            CRef target = grid;
            // A point list wins over a larger grid: the map then sits on a new vertex cluster of
            // the same grid, for example two values for points 1 and 3.
            if (!cnx.points.empty()) {
                Cluster part;
                Geometry geometry = X3DObject(grid).GetActivePrimitive().GetGeometry();
                ASSERT_EQ(geometry.AddCluster(siVertexCluster, L"Part", CLongArray(cnx.points), part), CStatus::OK);
                target = part;
            } else if (cnx.largerGridSubdiv > 0) {
                // A separate grid whose map is read by point index: with subdiv 2 it has nine
                // values, and the four output points take the first four.
                target = Grid(L"larger", cnx.largerGridSubdiv, cnx.largerGridSubdiv);
            }
            // Even a connexion that is about to be deleted gets its map created and connected, so
            // its Enabled_ and Factor_ pair exists and its factor still counts.
            CRef map = NewMap(target, L"In", cnx.weights);
            Connect(map);
            const std::wstring index = std::to_wstring(i);
            Set(L"Enabled_" + index, CValue(cnx.enabled));
            Set(L"Factor_" + index, CValue(cnx.factor));
            if (cnx.deleted) deleted.push_back(map);
        }
        // Deletion waits until every connexion is made, which leaves the operator with a connexion
        // whose map is gone.
        for (const CRef& map : deleted) ASSERT_EQ(Run(L"DeleteObj", {CValue(map)}).status, CStatus::OK);
        ExpectWeights(Evaluate(), c.expected, c.name);
    }
}

TEST_F(MixMapOp, OutputElementsWithoutAPointGetNothing) {
    // A cluster that names a point the geometry lacks: that element is left at 0.
    kvhost::Node* primitive = Scene().Get(X3DObject(grid).GetActivePrimitive().GetRef());
    // A point cluster made directly on the host node, whose second element names point 99 of a
    // four-point grid.
    kvhost::Node* odd = Scene().CreateCluster(primitive, L"pnt", L"Odd", {0, 99, 2, 3});
    out = NewMap(Scene().Ref(odd), L"OddOut", kInput);
    // Applying again makes a second operator and property on the map over the odd cluster; op and
    // prop now refer to those.
    ApplyMix();
    Connect(NewMap(grid, L"In", {0.5, 0.6, 0.7, 0.8}));
    // Elements 0, 2 and 3 read In at points 0, 2 and 3; element 1 has no point and stays 0.
    ExpectWeights(Evaluate(), {0.5, 0.0, 0.7, 0.8}, "odd cluster");
}

TEST_F(MixMapOp, AConnexionWithoutItsPairHasNoEffect) {
    // The property defines 30 pairs; the 31st connexion has none until its page is rebuilt.
    for (int i = 0; i < 30; ++i) Connect(NewMap(grid, L"In", {0.5, 0.5, 0.5, 0.5}));
    // All thirty maps hold 0.5 and this one holds 1.0, so any contribution from it would move some
    // point off 0.5.
    Connect(NewMap(grid, L"Extra", {1.0, 1.0, 1.0, 1.0}));
    // Connecting a 31st map adds no parameters, so index 30 has no Factor_ parameter.
    ASSERT_FALSE(CustomProperty(prop).GetParameter(L"Factor_30").IsValid());
    ExpectWeights(Evaluate(), {0.5, 0.5, 0.5, 0.5}, "31 connexions, 30 pairs");
}

TEST_F(MixMapOp, HoldCapturesOnlyAfterCreationOrADisabledEvaluation) {
    const CRef in = NewMap(grid, L"In", {0.5, 0.6, 0.7, 0.8});
    Connect(in);

    // A new operator in Hold outputs its input and keeps it, whatever changes.
    Set(L"OpMode", CValue(0L));
    // The first Hold evaluation after creation captures the input, kInput, not the connected map.
    ExpectWeights(Evaluate(), kInput, "first Hold");
    // Changing both the output's input and the connected map shows that Hold reads neither; the
    // 0.9 set here on the output is what the last step captures.
    SetWeights(out, {0.9, 0.9, 0.9, 0.9});
    SetWeights(in, {0.0, 0.0, 0.0, 0.0});
    ExpectWeights(Evaluate(), kInput, "Hold keeps what it captured");

    // Leaving a live mode for Hold freezes the last live result, not the input.
    Set(L"OpMode", CValue(1L));
    SetWeights(in, {0.3, 0.3, 0.3, 0.3});
    // An average over one enabled map gives that map's weights.
    ExpectWeights(Evaluate(), {0.3, 0.3, 0.3, 0.3}, "live");
    Set(L"OpMode", CValue(0L));
    SetWeights(in, {1.0, 1.0, 1.0, 1.0});
    // The map's change to 1.0 is ignored; Hold keeps the last live result, 0.3.
    ExpectWeights(Evaluate(), {0.3, 0.3, 0.3, 0.3}, "Hold after live");

    // Disabled then enabled again while in Hold: the current input is captured.
    Set(L"Enable", CValue(false));
    // A disabled evaluation is what lets the next Hold evaluation capture the current input, the
    // 0.9 set above, in place of the frozen 0.3.
    Evaluate();
    Set(L"Enable", CValue(true));
    ExpectWeights(Evaluate(), {0.9, 0.9, 0.9, 0.9}, "Hold after a disabled evaluation");
}

TEST_F(MixMapOp, DisabledWritesNothingAndEnabledKeepsItsPathCurrent) {
    Connect(NewMap(grid, L"In", {0.5, 0.6, 0.7, 0.8}));
    // The path is emptied first so that a later write by the operator can be seen.
    Set(L"OperatorFullPath", CValue(L""));
    Set(L"Enable", CValue(false));
    // The host counts writes to the output node; the count taken before evaluating is the baseline
    // for both checks below.
    const long writesBefore = Scene().Get(out)->writes;
    // Disabled, the evaluated output equals the input, and the write count must stay at the
    // baseline.
    ExpectWeights(Evaluate(), kInput, "disabled");
    EXPECT_EQ(Scene().Get(out)->writes, writesBefore);
    EXPECT_EQ(CustomProperty(prop).GetParameterValue(L"OperatorFullPath").GetAsText().Std(), L"");

    // Every enabled evaluation writes the operator's name back, Hold included.
    Set(L"Enable", CValue(true));
    Set(L"OpMode", CValue(0L));
    Evaluate();
    EXPECT_GT(Scene().Get(out)->writes, writesBefore);
    EXPECT_EQ(CustomProperty(prop).GetParameterValue(L"OperatorFullPath").GetAsText().Std(), op.GetAsText().Std());
    EXPECT_EQ(op.GetAsText().Std(), out.GetAsText().Std() + L".kqMixMapOp");
}

// The combination as plainly as it can be written: one zeroed point array per
// connexion, the accumulator over every point, then the output's elements read
// back. The operator takes shortcuts (shared clusters, elements in point
// order, one reused point array); this is what they must match.
struct PlainConnexion {
    bool enabled;
    double factor;
    // False for a connexion whose map is deleted: its factor still enters the sum, but its values
    // do not.
    bool valid;
    std::vector<double> values;
    // The point index of each value, in order; it may be shuffled or partial, or name a point
    // twice.
    std::vector<LONG> elements;
};

// Each connexion's values are scattered into its own zeroed array of nPoints. Disabled connexions
// add 0 to the factor sum; deleted ones add their factor but contribute nothing. A zero sum
// returns the input. Otherwise each contributing connexion updates the accumulator at every output
// element's point, post-processing each partial value, and the output's elements read it back.
// ChangeRange runs last on every path.
std::vector<double> PlainMix(long mode, long postProcess, double rangeMin, double rangeMax,
                             const std::vector<double>& input, const std::vector<LONG>& elements, LONG nPoints,
                             const std::vector<PlainConnexion>& connexions) {
    // One post-processor serves every step, so its change-range trackers see each partial value,
    // and ChangeRange at the end uses the span of all of them.
    CWeightPostProcess post(postProcess, rangeMin, rangeMax, CWeightPostProcess::kLowerThenUpper);
    // Zero-filled: with no connexion, and at elements that name no point, the output stays 0
    // before ChangeRange.
    std::vector<double> result(input.size(), 0.0);
    // Indices outside [0, nPoints), such as 99 on a four-point grid, are neither written nor read.
    auto isPoint = [&](LONG p) { return p >= 0 && p < nPoints; };
    if (!connexions.empty()) {
        std::vector<std::vector<double>> pointArrays;
        std::vector<double> factors;
        double sum = 0.0;
        for (const PlainConnexion& c : connexions) {
            // Because j ascends, a point named twice keeps the later value.
            std::vector<double> points(size_t(nPoints), 0.0);
            const double factor = c.enabled ? c.factor : 0.0;
            if (c.enabled && c.valid)
                for (size_t j = 0; j < c.values.size() && j < c.elements.size(); ++j)
                    if (isPoint(c.elements[j])) points[size_t(c.elements[j])] = c.values[j];
            pointArrays.push_back(points);
            // Only enabled connexions that still have a map weigh in; a zero factor skips the
            // connexion entirely in the loop below.
            factors.push_back(c.enabled && c.valid ? factor : 0.0);
            sum += factor;
        }
        // Factors 1 and -1 give 0 here, and the input passes through unchanged, still subject to
        // ChangeRange.
        if (sum == 0.0) {
            result = input;
        } else {
            std::vector<double> accum(size_t(nPoints), 0.0);
            for (size_t i = 0; i < connexions.size(); ++i) {
                const double f = factors[i];
                if (f == 0.0) continue;
                // The loop follows the output's elements, so a point the output names twice is
                // updated twice for one connexion.
                for (size_t k = 0; k < input.size(); ++k) {
                    const LONG p = elements[k];
                    if (!isPoint(p)) continue;
                    const double c = pointArrays[i][size_t(p)];
                    const double a = accum[size_t(p)];
                    // Mode 1 scales by the factor's share of the sum. Mode 3 keeps the larger of
                    // f*c and the accumulator, which starts at 0, so c = -0.3 with f = 1 leaves 0.
                    // Every other mode, 4 included, adds f*c.
                    double v = mode == 1 ? (f / sum) * c + a : mode == 3 ? (f * c > a ? f * c : a) : f * c + a;
                    accum[size_t(p)] = post.ProcessValue(v);
                }
            }
            for (size_t k = 0; k < input.size(); ++k)
                if (isPoint(elements[k])) result[k] = accum[size_t(elements[k])];
        }
    }
    CDoubleArray out(result);
    post.ChangeRange(out);
    return out.Std();
}

TEST_F(MixMapOp, MatchesThePlainCombinationOnRandomClusters) {
    // A fixed seed makes every trial and every failure repeatable.
    std::mt19937 random(2024);
    auto pick = [&](int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(random)); };
    auto weights = [&](size_t n) {
        std::vector<double> w(n);
        // Weights from -1 to 2 fall outside most of the clamp ranges drawn below.
        for (double& x : w) x = std::uniform_real_distribution<double>(-1.0, 2.0)(random);
        return w;
    };
    // A three-by-three grid has four by four points.
    const LONG nPoints = 16;
    kvhost::Node* primitive = nullptr;
    // Output and connexion clusters: every point in order, shuffled subsets, or
    // subsets that name some points twice.
    auto randomElements = [&]() {
        std::vector<LONG> e;
        // Kind 0 lists every point in order; kind 1 is a shuffled subset of about two thirds of
        // the points; kind 2 is the same with one element repeated at the end. An empty subset
        // becomes one random point.
        const int kind = pick(3);
        if (kind == 0) {
            for (LONG p = 0; p < nPoints; ++p) e.push_back(p);
        } else {
            for (LONG p = 0; p < nPoints; ++p)
                if (pick(3) != 0) e.push_back(p);
            std::shuffle(e.begin(), e.end(), random);
            if (kind == 2 && !e.empty()) e.push_back(e[size_t(pick(int(e.size())))]);
            if (e.empty()) e.push_back(LONG(pick(int(nPoints))));
        }
        return e;
    };
    // Uses the current trial's primitive, which is set before the first call.
    auto newCluster = [&](const std::vector<LONG>& e) { return Scene().Ref(Scene().CreateCluster(primitive, L"pnt", L"C", e)); };

    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        kvhost::ResetScene();
        grid = Grid(L"grid", 3, 3);
        primitive = Scene().Get(X3DObject(grid).GetActivePrimitive().GetRef());
        const std::vector<LONG> outElements = randomElements();
        const CRef outCluster = newCluster(outElements);
        const std::vector<double> input = weights(outElements.size());
        out = NewMap(outCluster, L"Out", input);
        ApplyMix();

        // Modes 1 to 4 and post-processes 0 to 2; rangeMin may exceed rangeMax, which covers
        // reversed bounds.
        const long mode = 1 + pick(4);
        const long postProcess = pick(3);
        const double rangeMin = std::uniform_real_distribution<double>(-0.5, 1.0)(random);
        const double rangeMax = std::uniform_real_distribution<double>(-0.5, 1.5)(random);
        Set(L"OpMode", CValue(mode));
        Set(L"OpWeightPostProcess", CValue(postProcess));
        Set(L"RangeMin", CValue(rangeMin));
        Set(L"RangeMax", CValue(rangeMax));

        std::vector<PlainConnexion> plain;
        std::vector<CRef> toDelete;
        // Zero to four connexions, so the no-connexion path is among the trials.
        const int nConnexions = pick(5);
        for (int i = 0; i < nConnexions; ++i) {
            // On the output's own cluster, on one with the same elements, or on another.
            const int where = pick(3);
            // where 0 shares the output's cluster, 1 makes a new cluster of the same elements, and
            // 2 makes a new cluster of random elements.
            const std::vector<LONG> e = where == 2 ? randomElements() : outElements;
            const CRef cluster = where == 0 ? outCluster : newCluster(e);
            // About three in four connexions are enabled and seven in eight keep their map; the
            // factor is drawn from a list that holds 0 and a negative value.
            PlainConnexion c{pick(4) != 0, std::vector<double>{0.0, 1.0, -1.0, 0.5, 2.0, 3.0}[size_t(pick(6))],
                             pick(8) != 0, weights(e.size()), e};
            const CRef map = NewMap(cluster, L"In", c.values);
            Connect(map);
            const std::wstring index = std::to_wstring(i);
            Set(L"Enabled_" + index, CValue(c.enabled));
            Set(L"Factor_" + index, CValue(c.factor));
            if (!c.valid) toDelete.push_back(map);
            plain.push_back(c);
        }
        // Maps are deleted only after every connexion has its parameters set.
        for (const CRef& map : toDelete) ASSERT_EQ(Run(L"DeleteObj", {CValue(map)}).status, CStatus::OK);

        const std::vector<double> expected =
            PlainMix(mode, postProcess, rangeMin, rangeMax, input, outElements, nPoints, plain);
        const std::vector<double> actual = Evaluate();
        ASSERT_EQ(actual.size(), expected.size());
        // EXPECT_DOUBLE_EQ allows 4 units in the last place, looser than the bit comparison used
        // later.
        for (size_t k = 0; k < expected.size(); ++k) EXPECT_DOUBLE_EQ(actual[k], expected[k]) << "element " << k;
    }
}

}  // namespace

// Bit for bit, so that -0 and the subnormals are told apart from 0.
void ExpectSameBits(const std::vector<double>& actual, const std::vector<double>& expected) {
    // Sizes are checked fatally so the loop stays within both vectors.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        uint64_t a, e;
        // memcpy reads each double's representation without breaking aliasing rules; comparing the
        // integers also tells NaNs apart by sign and payload.
        std::memcpy(&a, &actual[k], sizeof a);
        std::memcpy(&e, &expected[k], sizeof e);
        EXPECT_EQ(a, e) << "element " << k << ": " << actual[k] << ", not " << expected[k];
    }
}

TEST_F(MixMapOp, NoWeightRaisesTheInvalidOperationAndNonFiniteOnesReadAs0) {
    // NaNs of both signs, a signalling NaN, both infinities, both zeros, subnormals, extremes and
    // two ordinary values; in each row, each one is written at three places of one map.
    const double specials[] = {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::signaling_NaN(), HUGE_VAL, -HUGE_VAL, -0.0, 0.0,
                               5e-324, -5e-324, 2.2250738585072009e-308, DBL_MIN, DBL_MAX, -DBL_MAX, 1.0, -0.375};
    // kOwnCluster and kInput put the first map on the output's own cluster; kSameElements puts it
    // on a new cluster of every point; kPartOfThePoints puts it on a new cluster of the even
    // points in descending order. kInput also moves the special values into the output's input.
    enum Where { kOwnCluster, kSameElements, kPartOfThePoints, kInput };
    struct Row {
        const char* name;
        long mode, postProcess;
        Where where;
        double secondFactor;  // of a second, ordinary map; 0: no second map
    };
    const Row rows[] = {
        {"average, on the output's cluster, two values a round", 1, 0, kOwnCluster, 0.5},
        {"additive, on the output's cluster", 2, 0, kOwnCluster, 0.5},
        {"maximum, on the output's cluster", 3, 0, kOwnCluster, 0.5},
        {"additive, on a cluster of the same elements", 2, 0, kSameElements, 0.0},
        {"average, clamped, one value at a time", 1, 1, kOwnCluster, 0.5},
        {"maximum, range changed", 3, 2, kSameElements, 0.5},
        {"additive, spread from part of the points", 2, 0, kPartOfThePoints, 0.5},
        {"Hold captures the input", 0, 0, kInput, 0.0},
        {"factors summing to 0 pass the input", 1, 0, kInput, -1.0},
    };
    const int subdiv = 4;  // 25 points: pairs, and a last value on its own
    const LONG nPoints = (subdiv + 1) * (subdiv + 1);
    // Lane 0 and lane 1 of a pair, and the last, unpaired value.
    const size_t n = static_cast<size_t>(nPoints);
    const size_t places[] = {0, 13, n - 1};
    std::vector<LONG> all(n), part;
    for (LONG p = 0; p < nPoints; ++p) all[size_t(p)] = p;
    // 24, 22, ..., 0 is thirteen points, so the places 0, 13 and 24 clamp below to indices 0, 12
    // and 12.
    for (LONG p = nPoints - 1; p >= 0; p -= 2) part.push_back(p);

    for (const Row& row : rows) {
        for (double special : specials) {
            SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(special));
            std::vector<double> input(n), first(n), second(n);
            for (size_t k = 0; k < input.size(); ++k) {
                // input runs from -0.4 to 0.8 in steps of 0.05, crossing both clamp bounds -0.25
                // and 0.75; first repeats 1.0 down to 0.25, and second runs from 0 up to 0.25.
                input[k] = 0.05 * double(k) - 0.4;
                first[k] = 1.0 - 0.125 * double(k % 7);
                second[k] = 0.0625 * double(k % 5);
            }
            const std::vector<LONG>& firstElements = row.where == kPartOfThePoints ? part : all;
            // Under kPartOfThePoints, the first map has one value per element of part.
            first.resize(firstElements.size());
            std::vector<double>& bad = row.where == kInput ? input : first;
            for (size_t at : places) bad[std::min(at, bad.size() - 1)] = special;

            kvhost::ResetScene();
            grid = Grid(L"grid", subdiv, subdiv);
            out = NewMap(grid, L"Out", input);
            ApplyMix();
            Set(L"OpMode", CValue(row.mode));
            Set(L"OpWeightPostProcess", CValue(row.postProcess));
            Set(L"RangeMin", CValue(-0.25));
            Set(L"RangeMax", CValue(0.75));
            // The output map's parent is its cluster, which the first map shares unless a new
            // cluster is built below.
            CRef firstTarget = SIObject(out).GetParent();
            if (row.where != kOwnCluster && row.where != kInput) {
                Cluster own;
                Geometry geometry = X3DObject(grid).GetActivePrimitive().GetGeometry();
                ASSERT_EQ(geometry.AddCluster(siVertexCluster, L"Own", CLongArray(firstElements), own), CStatus::OK);
                firstTarget = own;
            }
            Connect(NewMap(firstTarget, L"First", first));
            // The model gives the first connexion factor 1 and the second, when present, the value
            // set on Factor_1.
            std::vector<PlainConnexion> plain = {{true, 1.0, true, first, firstElements}};
            // A secondFactor of -1 with the first's 1 sums to 0, which makes that row pass the
            // input.
            if (row.secondFactor != 0.0) {
                Connect(NewMap(grid, L"Second", second));
                Set(L"Factor_1", CValue(row.secondFactor));
                plain.push_back({true, row.secondFactor, true, second, all});
            }

            // What the combination makes of the same maps with 0 where a value is not finite.
            for (PlainConnexion& c : plain)
                for (double& w : c.values) w = std::isfinite(w) ? w : 0.0;
            // Non-finite values are replaced by 0 only in these copies, which feed the expected
            // result; the maps in the scene keep the specials.
            std::vector<double> finiteInput = input;
            for (double& w : finiteInput) w = std::isfinite(w) ? w : 0.0;
            // Hold rows capture the input, so their expected result is the cleaned input itself.
            // Other rows use every point as the output's elements, since the output lies on the
            // whole grid.
            const std::vector<double> expected =
                row.mode == 0 ? finiteInput
                              : PlainMix(row.mode, row.postProcess, -0.25, 0.75, finiteInput, all, nPoints, plain);

            bool raised = false;
            {
                // The watch spans only the evaluation, so flags raised while building the scene do
                // not count.
                kvtest::InvalidOperationWatch watch;
                Scene().Evaluate();
                raised = watch.Raised();
            }
            EXPECT_FALSE(raised);
            // The bits must match, so a -0 or a subnormal left where the model holds another value
            // fails.
            ExpectSameBits(Weights(out), expected);
        }
    }
}
