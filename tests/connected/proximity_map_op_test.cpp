// The proximity map operator: its cases known by hand on a nine-point grid, the
// far-range guard, Keep Maximum across frames, and the indexed search of
// polygon-mesh connexions against the literal one, bit for bit.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "builtin_commands.h"
#include "host_fixture.h"
#include "kqProximityMapOp.h"

namespace {

using namespace XSI;

// The grid is 20 x 20 in XZ with 2 x 2 quads: point row * 3 + col sits at
// x = -10 + 10 col, z = -10 + 10 row.
const std::vector<double> kInput = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8};
const double kPi = 3.14159265358979323846;

class ProximityMapOp : public kvtest::HostTest {
public:
    void SetUp() override {
        HostTest::SetUp();
        Build(2, 2, 20.0);
        SetWeights(kInput);
    }

    // A grid with the weight map, its proximity property and the operator on them.
    void Build(int subdivX, int subdivZ, double size) {
        grid = Grid(L"floor", subdivX, subdivZ, size);
        kvtest::CommandResult r = Run(L"CreateWeightMap", {CValue(L""), CValue(grid), CValue(L"ProximityWeightMap")});
        ASSERT_EQ(r.status, CStatus::OK);
        map = CValueArray(r.value)[0];
        prop = SceneItem(SIObject(map).GetParent())
                   .AddProperty(L"Korvane_kqProximityMapProp", false, L"ProximityWeightMap_ProximityMap");
        ASSERT_TRUE(CustomProperty(prop).IsValid());
        r = Run(L"ApplyOp", {CValue(L"kqProximityMapOp"),
                             CValue(map.GetAsText() + L";" + grid.GetAsText() + L";" + prop.GetAsText())});
        ASSERT_EQ(r.status, CStatus::OK);
        op = CValueArray(r.value)[0];
        ASSERT_TRUE(op.IsValid());
    }

    void SetWeights(const std::vector<double>& w) {
        ASSERT_EQ(ClusterProperty(map).GetElements().PutArray(CDoubleArray(w)), CStatus::OK);
    }

    void Set(const CString& name, const CValue& value) {
        ASSERT_EQ(CustomProperty(prop).PutParameterValue(name, value), CStatus::OK) << name.GetAsciiString();
    }

    void Connect(const CRef& object) { ASSERT_EQ(kvhost::ConnectToGroup(op.Id(), 3, object), CStatus::OK); }

    static kvhost::Srt At(double x, double y, double z) {
        kvhost::Srt s;
        s.t[0] = x;
        s.t[1] = y;
        s.t[2] = z;
        return s;
    }
    static void Place(const CRef& object, const kvhost::Srt& srt, const double* frame = nullptr) {
        kvhost::SetTransform(kvhost::TheScene().Get(object), srt, frame);
    }

    CRef Null(const wchar_t* name, double x, double y, double z) {
        CRef r = Scene().Ref(kvhost::AddNullObject(name, 0));
        Place(r, At(x, y, z));
        return r;
    }
    CRef Mesh(const wchar_t* name, const std::vector<std::array<double, 3>>& points) {
        kvhost::MeshData mesh;
        std::string error;
        EXPECT_TRUE(kvhost::MeshFromPoints(points, {{0, 1, 2}}, mesh, error)) << error;
        kvhost::Node* n = kvhost::AddMeshObject(name, mesh, 0, error);
        EXPECT_NE(n, nullptr) << error;
        return Scene().Ref(n);
    }

    std::vector<double> EvaluateAt(double frame) {
        kvhost::SetFrame(frame);
        return Weights(map);
    }

    long WarningCount(const std::wstring& text) const {
        long n = 0;
        for (const auto& l : kvhost::TheScene().log)
            if (l.text == text && l.severity == siWarningMsg) ++n;
        return n;
    }

    CRef grid, map, prop, op;
};

struct HandCase {
    const char* name;
    std::function<void(ProximityMapOp&)> setup;
    std::vector<double> expected;
};

// Weights of a point at distance d with Near 0 and Far 10 under the default
// falloff, which is the straight line from (0, 0) to (100, 1): 1 - d / 10.
TEST_F(ProximityMapOp, CasesKnownByHand) {
    // Far 100 around the centre: corners weigh 1 - sqrt(200) / 100, edges 0.9,
    // the centre 1; Change Range maps the corners to 0 and the centre to 1.
    const double corner = 1 - std::sqrt(200.0) / 100;
    const double edge = (0.9 - corner) / (1 - corner);
    const std::vector<HandCase> cases = {
        {"no connexion gives zeros", [](ProximityMapOp&) {}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"no connexion under Change Range remaps from the starting trackers",
         [](ProximityMapOp& t) { t.Set(L"OpWeightPostProcess", CValue(2L)); },
         {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}},
        {"factors 1 and -1 pass the input",
         [](ProximityMapOp& t) {
             t.Connect(t.Null(L"a", -10, 0, -10));
             t.Connect(t.Null(L"b", 10, 0, 10));
             t.Set(L"Factor_1", CValue(-1.0));
         },
         kInput},
        {"a disabled connexion counts 0 in the sum",
         [](ProximityMapOp& t) {
             t.Connect(t.Null(L"a", -10, 0, -10));
             t.Set(L"Enabled_0", CValue(false));
         },
         kInput},
        {"factor 1 at distance 0 gives 1, at 10 or more 0",
         [](ProximityMapOp& t) { t.Connect(t.Null(L"a", -10, 0, -10)); },
         {1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"factors 1 and 3 without AddMode weigh 0.25 and 0.75",
         [](ProximityMapOp& t) {
             t.Connect(t.Null(L"a", -10, 0, -10));
             t.Connect(t.Null(L"b", 10, 0, 10));
             t.Set(L"Factor_1", CValue(3.0));
             t.Set(L"AddMode", CValue(false));
         },
         {0.25, 0, 0, 0, 0, 0, 0, 0, 0.75}},
        {"factors 1 and 3 with AddMode add as given",
         [](ProximityMapOp& t) {
             t.Connect(t.Null(L"a", -10, 0, -10));
             t.Connect(t.Null(L"b", 10, 0, 10));
             t.Set(L"Factor_1", CValue(3.0));
         },
         {1, 0, 0, 0, 0, 0, 0, 0, 3}},
        // Were the zero-factor connexion run, its zeros would reach the range tracker.
        {"a zero factor is skipped, even with AddMode",
         [](ProximityMapOp& t) {
             t.Connect(t.Null(L"a", 50, 0, 50));
             t.Connect(t.Null(L"b", 0, 0, 0));
             t.Set(L"Factor_0", CValue(0.0));
             t.Set(L"Far", CValue(100.0));
             t.Set(L"OpWeightPostProcess", CValue(2L));
         },
         {0, edge, 0, edge, 1, edge, 0, edge, 0}},
        {"Near 5 and Far 5 run with Far 5.0001",
         [](ProximityMapOp& t) {
             t.Connect(t.Null(L"a", -10, 0, -10));
             t.Set(L"Near", CValue(5.0));
             t.Set(L"Far", CValue(5.0));
         },
         {1 - 5 / 5.0001, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"a mesh partly in range averages the points that count",
         [](ProximityMapOp& t) { t.Connect(t.Mesh(L"tri", {{-10, 2, -10}, {-10, 4, -10}, {-10, 30, -9}})); },
         {0.7, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"a mesh beyond Far contributes nothing",
         [](ProximityMapOp& t) { t.Connect(t.Mesh(L"tri", {{-10, 30, -10}, {0, 30, 0}, {10, 30, 5}})); },
         {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // The patch lies in its object's XZ plane; turned about Z it stands at x = -12.
        {"a NURBS surface gives its closest point, through its transformation",
         [](ProximityMapOp& t) {
             kvhost::NurbsSurfaceModel s;
             ASSERT_TRUE(s.SetPlanePatch({-20, 0, -20}, {40, 0, 0}, {0, 0, 40}));
             CRef sheet = kvhost::TheScene().Ref(kvhost::AddSurfaceObject(L"sheet", s, 0));
             kvhost::Srt srt = At(-12, 0, 0);
             srt.r[2] = kPi / 2;
             Place(sheet, srt);
             t.Connect(sheet);
         },
         {0.8, 0, 0, 0.8, 0, 0, 0.8, 0, 0}},
        {"a NURBS curve gives its closest point, through its transformation",
         [](ProximityMapOp& t) {
             kvhost::NurbsCurveModel c;
             ASSERT_TRUE(c.SetLineSegment({-20, 0, 0}, {20, 0, 0}));
             kvhost::NurbsCurveListModel list;
             list.AddCurve(c);
             CRef line = kvhost::TheScene().Ref(kvhost::AddCurveObject(L"line", list, 0));
             Place(line, At(0, 3, -10));
             t.Connect(line);
         },
         {0.7, 0.7, 0.7, 0, 0, 0, 0, 0, 0}},
        // An unanswered query leaves no position to measure to; reading one
        // anyway would measure to the object's centre, here on point 0.
        {"a curve list without curves gives no candidate",
         [](ProximityMapOp& t) {
             CRef none = kvhost::TheScene().Ref(kvhost::AddCurveObject(L"none", kvhost::NurbsCurveListModel(), 0));
             Place(none, At(-10, 0, -10));
             t.Connect(none);
         },
         {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"a surface without a patch gives no candidate",
         [](ProximityMapOp& t) {
             CRef none = kvhost::TheScene().Ref(kvhost::AddSurfaceObject(L"none", kvhost::NurbsSurfaceModel(), 0));
             Place(none, At(-10, 0, -10));
             t.Connect(none);
         },
         {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"another class gives the object's centre, and the map's object moves its points",
         [](ProximityMapOp& t) {
             Place(t.grid, At(10, 0, 10));
             t.Connect(t.Null(L"a", 0, 2, 0));
         },
         {0.8, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const HandCase& c : cases) {
        SCOPED_TRACE(c.name);
        kvhost::ResetScene();
        SetUp();
        c.setup(*this);
        const std::vector<double> w = EvaluateAt(1);
        ASSERT_EQ(w.size(), c.expected.size());
        for (size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], c.expected[i], 1e-9) << "point " << i;
    }
}

TEST_F(ProximityMapOp, FarGuardWarnsAtEveryEvaluationHoldIncluded) {
    const std::wstring warning = L"Far Range internally set to 5.0001!";
    Set(L"Near", CValue(5.0));
    Set(L"Far", CValue(5.0));
    const long before = WarningCount(warning);
    EvaluateAt(1);
    EvaluateAt(2);
    Set(L"OpMode", CValue(0L));
    EvaluateAt(3);
    EXPECT_EQ(WarningCount(warning) - before, 3);
    // The parameter keeps its value: only the evaluation uses the guarded one.
    EXPECT_EQ(double(CustomProperty(prop).GetParameterValue(L"Far")), 5.0);

    Set(L"Far", CValue(6.0));
    EvaluateAt(4);
    EXPECT_EQ(WarningCount(warning) - before, 3);
}

TEST_F(ProximityMapOp, EveryEnabledEvaluationWritesTheOperatorPath) {
    for (long mode : {0L, 1L, 2L}) {
        Set(L"OpMode", CValue(mode));
        Set(L"OperatorFullPath", CValue(L""));
        EvaluateAt(1);
        EXPECT_EQ(CustomProperty(prop).GetParameterValue(L"OperatorFullPath").GetAsText(),
                  map.GetAsText() + L".kqProximityMapOp")
            << "mode " << mode;
    }
}

// A ball that sits on point 0 at frame 1 and on point 8 from frame 2 on.
TEST_F(ProximityMapOp, KeepMaximumTakesTheLargerOfThisAndThePreviousFrame) {
    CRef ball = Null(L"ball", -10, 0, -10);
    const double f1 = 1, f2 = 2;
    Place(ball, At(-10, 0, -10), &f1);
    Place(ball, At(10, 0, 10), &f2);
    Connect(ball);
    Set(L"OpMode", CValue(2L));
    Set(L"StartFrame", CValue(1L));
    Set(L"EndFrame", CValue(10L));

    const std::vector<double> first = {1, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<double> own = {0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::vector<double> both = {1, 0, 0, 0, 0, 0, 0, 0, 1};

    // Normal caching: each frame is its own.
    EXPECT_EQ(EvaluateAt(1), first);
    EXPECT_EQ(EvaluateAt(2), own);

    Set(L"ProcessingMode", CValue(1L));
    Set(L"CleanCacheIdx", CValue(1L));
    EXPECT_EQ(EvaluateAt(1), first);
    EXPECT_EQ(EvaluateAt(2), both);
    EXPECT_EQ(EvaluateAt(3), both);  // frame 2's final weights carry on

    // A frame whose predecessor was never stored is computed without it.
    Set(L"CleanCacheIdx", CValue(2L));
    EXPECT_EQ(EvaluateAt(3), own);
    // Outside caching mode there is no previous frame to keep.
    Set(L"OpMode", CValue(1L));
    EXPECT_EQ(EvaluateAt(2), own);
}

// A 31st connexion has no parameter pair until the page makes one: it must
// neither read past the property's parameters nor count.
TEST_F(ProximityMapOp, AConnexionWithoutItsPairIsSkipped) {
    for (int i = 0; i < 31; ++i) {
        Connect(Null((L"n" + std::to_wstring(i)).c_str(), -10, 0, -10));
        if (i < 30) Set(L"Enabled_" + CString(std::to_wstring(i)), CValue(false));
    }
    EXPECT_EQ(EvaluateAt(1), kInput);
}

// An update that reaches an operator whose state is gone must neither touch the
// freed state nor the output.
TEST_F(ProximityMapOp, AnUpdateAfterTermWritesNothing) {
    Connect(Null(L"a", -10, 0, -10));
    ASSERT_EQ(EvaluateAt(1), (std::vector<double>{1, 0, 0, 0, 0, 0, 0, 0, 0}));
    kvhost::PluginHost& host = kvhost::PluginHost::Instance();
    ASSERT_EQ(host.OperatorTerm(op.Id()), CStatus::OK);
    const long writes = Scene().Get(map)->writes;
    EXPECT_EQ(host.OperatorUpdate(op.Id()), CStatus::OK);
    EXPECT_EQ(Scene().Get(map)->writes, writes);
}

// ---- the indexed search against the literal one -----------------------------------------

uint64_t Bits(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

struct CurveCase {
    const char* name;
    std::function<void(FCurve&)> build;
    double nearDistance, farDistance;
    bool indexed;  // whether the curve shows that nothing beyond Far counts
};

void Keys(FCurve& c, std::initializer_list<std::array<double, 2>> keys) {
    for (const auto& k : keys) c.AddKey(CTime(k[0]), CValue(k[1]));
}

const std::vector<CurveCase>& CurveCases() {
    static const std::vector<CurveCase> cases = {
        {"the default line", [](FCurve& c) { Keys(c, {{0, 0}, {100, 1}}); }, 0, 2, true},
        {"the default line with Near", [](FCurve& c) { Keys(c, {{0, 0}, {100, 1}}); }, 0.5, 2, true},
        // With Far 1.27, x rounds to just below 100 at Far: points at Far and a
        // hair beyond still count.
        {"the default line where x at Far rounds below 100", [](FCurve& c) { Keys(c, {{0, 0}, {100, 1}}); }, 0,
         1.27, true},
        {"the default line with a negative Near", [](FCurve& c) { Keys(c, {{0, 0}, {100, 1}}); }, -1, 1.5, true},
        {"reaching 1 at half the range", [](FCurve& c) { Keys(c, {{0, 0}, {50, 1}}); }, 0, 2, true},
        {"rising on beyond the range, linearly",
         [](FCurve& c) {
             Keys(c, {{0, 0}, {100, 1}});
             c.PutExtrapolation(2);
         },
         0.2, 2, true},
        {"keys beyond the range that stay above 1",
         [](FCurve& c) {
             Keys(c, {{0, 0}, {90, 1.05}, {140, 1.5}});
             c.PutInterpolation(2);
         },
         0, 2, true},
        // Every candidate beyond Far counts with r = 0.5 R + Near.
        {"ending below 1", [](FCurve& c) { Keys(c, {{0, 0}, {100, 0.5}}); }, 0, 2, false},
        {"dipping back after the range", [](FCurve& c) { Keys(c, {{0, 0}, {100, 1}, {150, 0.2}, {200, 1}}); }, 0, 2,
         false},
        {"falling linearly beyond its last key",
         [](FCurve& c) {
             Keys(c, {{0, 0}, {80, 1.2}, {100, 1.1}});
             c.PutExtrapolation(2);
         },
         0, 2, false},
        {"a cubic handle that swings below 1 past Far",
         [](FCurve& c) {
             c.AddKey(CTime(0), CValue(0.0));
             c.AddKey(CTime(100), CValue(1.0), 0, DBL_MAX, DBL_MAX, 30.0, -5.0);
             c.AddKey(CTime(200), CValue(1.0));
         },
         0, 2, false},
        {"no key", [](FCurve&) {}, 0, 2, false},
    };
    return cases;
}

// Points spread through a box, some on spheres around the queries at Far and
// a hair either side of it, where the rounding of x decides what counts.
std::vector<double> Cloud(std::mt19937& rng, double farDistance, const std::vector<double>& queries) {
    std::uniform_real_distribution<double> box(-3, 3), unit(-1, 1);
    std::vector<double> xyz;
    for (int i = 0; i < 600; ++i)
        for (int k = 0; k < 3; ++k) xyz.push_back(box(rng));
    for (size_t q = 0; q + 2 < queries.size(); q += 3 * 7) {
        for (double scale : {1.0 - 1e-15, 1.0, 1.0 + 1e-15, 1.0 + 1e-13, 1.0 + 1e-10}) {
            double d[3] = {unit(rng), unit(rng), unit(rng)};
            const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            for (int k = 0; k < 3; ++k) xyz.push_back(queries[q + size_t(k)] + d[k] / len * farDistance * scale);
        }
    }
    xyz.insert(xyz.end(), xyz.begin(), xyz.begin() + 30);  // duplicates
    return xyz;
}

TEST(ProximityMeshSearch, IndexedSearchMatchesTheLiteralOneBitForBit) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> box(-3.5, 3.5);
    std::vector<double> queries;
    for (int i = 0; i < 300; ++i)
        for (int k = 0; k < 3; ++k) queries.push_back(box(rng));
    for (const CurveCase& c : CurveCases()) {
        SCOPED_TRACE(c.name);
        FCurve curve;
        c.build(curve);
        CProximityFalloff falloff;
        falloff.Set(curve, c.nearDistance, c.farDistance);
        const std::vector<double> points = Cloud(rng, c.farDistance, queries);

        CProximityMeshSearch literal, fast;
        literal.Prepare(falloff, points, kqSearchLiteral, long(queries.size() / 3));
        fast.Prepare(falloff, points, kqSearchFast, long(queries.size() / 3));
        EXPECT_FALSE(literal.UsesIndex());
        EXPECT_EQ(fast.UsesIndex(), c.indexed);
        for (size_t q = 0; q < queries.size(); q += 3)
            ASSERT_EQ(Bits(fast.MeanDistance(&queries[q])), Bits(literal.MeanDistance(&queries[q]))) << "query " << q / 3;
    }
}

// Curves drawn at random: whatever the index decision, the results agree.
TEST(ProximityMeshSearch, RandomCurvesAgreeWithTheLiteralSearch) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> value(-0.5, 1.5), time(0, 200), unit(0, 1);
    std::vector<double> queries;
    for (int i = 0; i < 60; ++i)
        for (int k = 0; k < 3; ++k) queries.push_back(6 * unit(rng) - 3);
    long indexed = 0;
    for (int round = 0; round < 60; ++round) {
        // Half the curves keep every key from 95 on at or above 1, as a falloff
        // usually ends; the others go anywhere.
        FCurve curve;
        const bool risingTail = unit(rng) < 0.5;
        curve.AddKey(CTime(0.0), CValue(0.0));
        if (risingTail) curve.AddKey(CTime(95.0), CValue(1.0 + unit(rng)));
        for (int k = int(unit(rng) * 4); k >= 0; --k) {
            const double t = time(rng);
            curve.AddKey(CTime(t), CValue(risingTail && t > 95.0 ? 1.0 + unit(rng) : value(rng)));
        }
        curve.PutInterpolation(long(unit(rng) * 4));
        curve.PutExtrapolation(unit(rng) < 0.5 ? 1 : 2);
        const double nearDistance = unit(rng) - 0.3, farDistance = nearDistance + 0.2 + 2 * unit(rng);
        CProximityFalloff falloff;
        falloff.Set(curve, nearDistance, farDistance);
        const std::vector<double> points = Cloud(rng, farDistance, queries);
        CProximityMeshSearch literal, fast;
        literal.Prepare(falloff, points, kqSearchLiteral, long(queries.size() / 3));
        fast.Prepare(falloff, points, kqSearchFast, long(queries.size() / 3));
        indexed += fast.UsesIndex();
        for (size_t q = 0; q < queries.size(); q += 3)
            ASSERT_EQ(Bits(fast.MeanDistance(&queries[q])), Bits(literal.MeanDistance(&queries[q])))
                << "round " << round << " query " << q / 3;
    }
    EXPECT_GT(indexed, 5);  // the draw must exercise both paths
    EXPECT_LT(indexed, 55);
}

// Whole evaluations through the operator on random scenes: grid and meshes under
// random transformations, random falloffs and post-processing.
TEST_F(ProximityMapOp, IndexedEvaluationMatchesTheLiteralOneOnRandomScenes) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        kvhost::ResetScene();
        Build(14, 10, 6.0);

        auto randomSrt = [&](double spread) {
            kvhost::Srt s;
            for (int k = 0; k < 3; ++k) {
                s.t[k] = spread * (2 * unit(rng) - 1);
                s.r[k] = 6.3 * unit(rng);
                s.s[k] = 0.5 + unit(rng);
            }
            return s;
        };
        Place(grid, randomSrt(0.5));
        std::string error;
        // The meshes last, so that what their blocks track decides the range.
        Connect(Null(L"centre", unit(rng), unit(rng), unit(rng)));
        for (int k = 0; k < 2; ++k) {
            CRef ball = Scene().Ref(
                kvhost::AddMeshObject(L"ball", kvhost::MakeSphere(1 + unit(rng), 12 + k * 5, 9), 0, error));
            Place(ball, randomSrt(1.5));
            Connect(ball);
        }
        Set(L"Factor_1", CValue(0.5 + 2 * unit(rng)));
        Set(L"AddMode", CValue(unit(rng) < 0.5));
        Set(L"OpWeightPostProcess", CValue(long(unit(rng) * 3)));
        const CurveCase& c = CurveCases()[size_t(unit(rng) * (CurveCases().size() - 1))];
        Set(L"Near", CValue(c.nearDistance));
        Set(L"Far", CValue(c.farDistance));
        FCurve falloff(CustomProperty(prop).GetParameterValue(L"Falloff"));
        falloff.RemoveKeys();
        c.build(falloff);

        kvhost::Node* opNode = Scene().Get(op);
        OutputPort out(Scene().Ref(opNode->op->outputPort));
        // The plain form first: every point of every mesh, element by element.
        struct Form {
            const char* name;
            EProximitySearch search;
            bool perElement;
            long threads;
            size_t blockCandidates;
        };
        const Form forms[] = {
            {"literal, element by element", kqSearchLiteral, true, 1, 0},
            {"indexed, element by element", kqSearchFast, true, 1, 0},
            {"indexed, in blocks", kqSearchFast, false, 0, size_t(1) << 21},
            {"indexed, small blocks over four threads", kqSearchFast, false, 4, 40},
            {"literal, small blocks over three threads", kqSearchLiteral, false, 3, 700},
        };
        std::vector<double> weights[std::size(forms)];
        for (size_t f = 0; f < std::size(forms); ++f) {
            CkqProximityMapOp state;
            state.eSearch = forms[f].search;
            state.bPerElement = forms[f].perElement;
            state.lThreads = forms[f].threads;
            state.lMinParallelElements = 1;
            state.lBlockCandidates = forms[f].blockCandidates;
            UpdateContext ctxt(op, 1.0);
            ASSERT_EQ(state.Update(ctxt, out), CStatus::OK);
            weights[f] = Weights(map);
            ASSERT_EQ(weights[0].size(), weights[f].size());
            for (size_t i = 0; i < weights[0].size(); ++i)
                ASSERT_EQ(Bits(weights[0][i]), Bits(weights[f][i])) << c.name << ", " << forms[f].name << ", point " << i;
        }
        EXPECT_GT(*std::max_element(weights[0].begin(), weights[0].end()), 0.0) << c.name;
    }
}

}  // namespace
