// The gradient curve map: its operator on a nine-point grid with straight
// curves whose normalized U is known by hand, its property and page, and its
// three commands run by name as a script or a page runs them.
#include <functional>
#include <sstream>

#include "builtin_commands.h"
#include "command_init.h"
#include "host_fixture.h"
#include "param_table.h"
#include "page_text.h"

namespace {

using namespace XSI;
using kvhost::PluginHost;

// The last log line of a command that ran to its end; the refused-argument tests expect it to be
// absent.
const std::wstring kDone = L"[KorvanePlugin] Done --------------------------------------";
// Logged when the operator named by the property cannot be found.
const std::wstring kNotFound = L"[KorvanePlugin] >> Operator kqGradientCurveMap not found!";
// The add command logs this text as it stands; the remove command logs it with the
// "[KorvanePlugin] >> " prefix, as RefusedArguments shows.
const std::wstring kNotAProperty =
    L"Please use the GradientCurveMap CustomProperty as the first argument of the command!";

// A transform with only the translation set; scale and rotation keep the Srt defaults.
kvhost::Srt At(double x, double y, double z) {
    kvhost::Srt s;
    s.t[0] = x;
    s.t[1] = y;
    s.t[2] = z;
    return s;
}

// A grid with its weight map and gradient curve property; the operator is
// applied as the apply command applies it.
class GradientCurveMap : public kvtest::HostTest {
public:
    using HostTest::Grid;

    // The play range is set before any property exists, because Define takes the StartFrame and
    // EndFrame defaults from it (3 and 42 in the Define test).
    void SetUp() override {
        HostTest::SetUp();
        Scene().playIn = 1;
        Scene().playOut = 100;
    }

    // The grid is 20 x 20 in XZ with 2 x 2 quads: point row * 3 + col sits at
    // x = -10 + 10 col, z = -10 + 10 row.
    void Build(bool applyOp = true) {
        // Two by two quads over 20 units gives the nine points laid out in the comment above.
        grid = Grid(L"floor", 2, 2, 20.0);
        kvtest::CommandResult r =
            Run(L"CreateWeightMap", {CValue(L""), CValue(grid), CValue(L"GradientCurveWeightMap")});
        ASSERT_EQ(r.status, CStatus::OK);
        // The property is made on the first map that CreateWeightMap returned.
        MakeProperty(CValueArray(r.value)[0], applyOp);
    }

    void MakeProperty(const CRef& weightMap, bool applyOp) {
        map = weightMap;
        // The property sits on the map's parent, its cluster, and is named as the apply command
        // names it.
        prop = SceneItem(SIObject(map).GetParent())
                   .AddProperty(L"Korvane_kqGradientCurveMapProp", false, L"GradientCurveWeightMap_GradientCurveMap");
        ASSERT_TRUE(CustomProperty(prop).IsValid());
        // Returning here leaves OperatorFullPath at its empty default; the page and argument tests
        // rely on that to cover the missing-operator path.
        if (!applyOp) return;
        // The path is written before ApplyOp, naming the operator that ApplyOp is about to make on
        // the map.
        CustomProperty(prop).PutParameterValue(L"OperatorFullPath",
                                               CValue(map.GetAsText() + L".kqGradientCurveMapOp"));
        kvtest::CommandResult r = Run(L"ApplyOp", {CValue(L"kqGradientCurveMapOp"),
                                                   CValue(map.GetAsText() + L";" + grid.GetAsText() + L";" +
                                                          prop.GetAsText())});
        ASSERT_EQ(r.status, CStatus::OK);
        // ApplyOp returns an array whose first value is the operator.
        op = CValueArray(r.value)[0];
        ASSERT_TRUE(op.IsValid());
    }

    void Set(const CString& name, const CValue& value) {
        // An ASSERT inside a helper only leaves the helper; the calling test carries on.
        ASSERT_EQ(CustomProperty(prop).PutParameterValue(name, value), CStatus::OK) << name.GetAsciiString();
    }

    // A curve object holding straight segments, each from a (u 0) to b (u 1).
    CRef Curves(const wchar_t* name, const std::vector<std::pair<kvhost::Vec3, kvhost::Vec3>>& segments) {
        kvhost::NurbsCurveListModel list;
        for (const auto& s : segments) {
            kvhost::NurbsCurveModel c;
            EXPECT_TRUE(c.SetLineSegment(s.first, s.second));
            list.AddCurve(c);
        }
        return Scene().Ref(kvhost::AddCurveObject(name, list, 0));
    }
    // One segment parallel to X, from x = -10 to 10 (or back), at height y and depth z.
    CRef Line(const wchar_t* name, double y, double z = 0.0, bool reversed = false) {
        // The grid points lie at y = 0 with x of -10, 0 or 10, matching u 0, 0.5 and 1 on this
        // segment; that is where kAlongX comes from.
        const kvhost::Vec3 a{-10, y, z}, b{10, y, z};
        return reversed ? Curves(name, {{b, a}}) : Curves(name, {{a, b}});
    }
    // Connexions are connected to group 3 of the operator; the commands and page buttons count and
    // remove them in that group too.
    void Connect(const CRef& object) { ASSERT_EQ(kvhost::ConnectToGroup(op.Id(), 3, object), CStatus::OK); }
    static void Place(const CRef& object, const kvhost::Srt& srt) {
        kvhost::SetTransform(kvhost::TheScene().Get(object), srt, nullptr);
    }

    // Setting the frame makes the operator evaluate; the weights are then read back from the map.
    std::vector<double> EvaluateAt(double frame) {
        kvhost::SetFrame(frame);
        return Weights(map);
    }
    // The operator writes one such line per connexion each time it evaluates, so their count and
    // order show which connexions were read; each must have severity 8.
    std::vector<std::wstring> ConnexionLines() const {
        std::vector<std::wstring> out;
        for (const auto& l : kvhost::TheScene().log)
            if (l.text == L"Connexion Enabled" || l.text == L"Connexion Not Enabled") {
                EXPECT_EQ(l.severity, 8);
                out.push_back(l.text);
            }
        return out;
    }

    CRef grid, map, prop, op;
};

// ---- operator ----------------------------------------------------------------------------

const std::vector<double> kAlongX = {0, 0.5, 1, 0, 0.5, 1, 0, 0.5, 1};
// The weights a reversed line gives, running from 10 back to -10.
const std::vector<double> kBackAlongX = {1, 0.5, 0, 1, 0.5, 0, 1, 0.5, 0};

// A named setup run on a freshly built scene, with the nine weights expected after evaluation at
// frame 1.
struct OpCase {
    const char* name;
    std::function<void(GradientCurveMap&)> setup;
    std::vector<double> expected;
};

using OpMap = GradientCurveMap;

TEST_F(OpMap, CasesKnownByHand) {
    const std::vector<OpCase> cases = {
        {"no connexion leaves zeros", [](OpMap&) {}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // With no connexion nothing is tracked and nothing is remapped.
        {"no connexion under Change Range leaves zeros",
         [](OpMap& t) { t.Set(L"OpWeightPostProcess", CValue(2L)); },
         {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"start of the curve 0, its end the factor",
         [](OpMap& t) { t.Connect(t.Line(L"c", 5)); },
         kAlongX},
        {"factor 2 with Clamp 0..1 stores at most 1",
         [](OpMap& t) {
             t.Connect(t.Line(L"c", 5));
             // u times 2 gives 0, 1 and 2, which the clamp to 0..1 turns into 0, 1 and 1.
             t.Set(L"Factor_0", CValue(2.0));
             t.Set(L"OpWeightPostProcess", CValue(1L));
         },
         {0, 1, 1, 0, 1, 1, 0, 1, 1}},
        {"Clamp with Min 1 and Max 0 makes every claimed element 1",
         [](OpMap& t) {
             t.Connect(t.Line(L"c", 5));
             t.Set(L"OpWeightPostProcess", CValue(1L));
             // Reversed bounds: as in the post-process test, Min is applied last, so every claimed
             // element becomes 1, including those at u 0.
             t.Set(L"Min", CValue(1.0));
             t.Set(L"Max", CValue(0.0));
         },
         {1, 1, 1, 1, 1, 1, 1, 1, 1}},
        // Stored values 1/3, 1/2 and 2/3 span the tracked range; 1/2 lands halfway.
        {"Change Range onto 0..10",
         [](OpMap& t) {
             // Grid x of -10, 0 and 10 on a segment from -30 to 30 gives u of 1/3, 1/2 and 2/3;
             // Change Range maps 1/3 to 0 and 2/3 to 10, so 1/2 goes to (1/2 - 1/3) / (1/3) * 10 =
             // 5.
             t.Connect(t.Curves(L"c", {{{-30, 5, 0}, {30, 5, 0}}}));
             t.Set(L"OpWeightPostProcess", CValue(2L));
             t.Set(L"Max", CValue(10.0));
         },
         {0, 5, 10, 0, 5, 10, 0, 5, 10}},
        {"a negative factor gives negative values",
         [](OpMap& t) {
             t.Connect(t.Line(L"c", 5));
             t.Set(L"Factor_0", CValue(-1.0));
         },
         {0, -0.5, -1, 0, -0.5, -1, 0, -0.5, -1}},
        {"equal distances: the lower connexion index keeps the element",
         [](OpMap& t) {
             t.Connect(t.Line(L"a", 5));
             // Both lines are 5 from the grid, the second one reversed; kAlongX shows that the
             // first connexion keeps each element.
             t.Connect(t.Line(L"b", -5, 0, true));
         },
         kAlongX},
        {"a strictly nearer later connexion wins",
         [](OpMap& t) {
             t.Connect(t.Line(L"a", 5));
             // At distance 4 the reversed line is strictly nearer than the one at 5, so it wins
             // every element.
             t.Connect(t.Line(L"b", -4, 0, true));
         },
         kBackAlongX},
        {"a nearer disabled curve does not hide a farther enabled one",
         [](OpMap& t) {
             t.Connect(t.Line(L"a", 1));
             t.Connect(t.Line(L"b", 8, 0, true));
             // The line at height 1 is nearest but disabled, so the reversed line at 8 claims
             // everything.
             t.Set(L"Enabled_0", CValue(false));
         },
         kBackAlongX},
        {"a zero factor still claims its nearest elements, with 0",
         [](OpMap& t) {
             t.Connect(t.Line(L"a", 1));
             t.Connect(t.Line(L"b", 8));
             // The nearest line, at height 1, keeps every element and writes u times 0; the line
             // at 8 claims none.
             t.Set(L"Factor_0", CValue(0.0));
         },
         {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"a curve 1000 or more away claims nothing",
         [](OpMap& t) { t.Connect(t.Line(L"c", 1000)); },
         {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // Row 0 and row 1 are nearer curve 0 (z = -6), row 2 nearer curve 1 (z = 10, reversed).
        {"several curves in one object: the nearest curve's own U",
         [](OpMap& t) { t.Connect(t.Curves(L"c", {{{-10, 5, -6}, {10, 5, -6}}, {{10, 5, 10}, {-10, 5, 10}}})); },
         {0, 0.5, 1, 0, 0.5, 1, 1, 0.5, 0}},
        {"the curve object's transformation places the curve",
         [](OpMap& t) {
             // The segment runs along Z, so u follows the grid row: z -10 gives 0, z 0 gives 0.5
             // and z 10 gives 1; the transform lifts it to height 5.
             CRef c = t.Curves(L"c", {{{0, 0, -10}, {0, 0, 10}}});
             t.Place(c, At(0, 5, 0));
             t.Connect(c);
         },
         {0, 0, 0, 0.5, 0.5, 0.5, 1, 1, 1}},
        // World distances 5 and 3, but 3 becomes 30 in the space of the object scaled by 0.1.
        {"distances are compared in each curve object's own space",
         [](OpMap& t) {
             t.Connect(t.Line(L"a", 5));
             CRef b = t.Line(L"b", -30, 0, true);
             kvhost::Srt small;
             small.s[0] = small.s[1] = small.s[2] = 0.1;
             // After the 0.1 scale this line is 3 away in world space, nearer than the other at 5,
             // but in its own space it is 30 away, so the unscaled line keeps every element.
             t.Place(b, small);
             t.Connect(b);
         },
         kAlongX},
        {"a moved mesh object is measured where it now stands",
         [](OpMap& t) {
             t.Connect(t.Curves(L"c", {{{-10, 0, 0}, {10, 0, 0}}, {{10, 0, 100}, {-10, 0, 100}}}));
             // Moving the grid to z 100 puts it on the second, reversed curve, which then claims
             // every element.
             t.Place(t.grid, At(0, 0, 100));
         },
         kBackAlongX},
        // What cannot answer a closest-curve query claims nothing, and does not
        // stand in the way of a real curve.
        {"a connexion that is not a curve, or a curve list without curves",
         [](OpMap& t) {
             // A mesh and an empty curve list are connected before the real curve, so kAlongX
             // shows that neither one blocks it.
             t.Connect(t.Grid(L"mesh", 1, 1));
             t.Connect(kvhost::TheScene().Ref(kvhost::AddCurveObject(L"none", kvhost::NurbsCurveListModel(), 0)));
             t.Connect(t.Line(L"c", 5));
         },
         kAlongX},
    };
    for (const OpCase& c : cases) {
        SCOPED_TRACE(c.name);
        kvhost::ResetScene();
        Build();
        // Every element starts at 0.25, so an expected 0 shows that the operator wrote it rather
        // than leaving the input.
        ASSERT_EQ(ClusterProperty(map).GetElements().PutArray(CDoubleArray(std::vector<double>(9, 0.25))),
                  CStatus::OK);
        c.setup(*this);
        const std::vector<double> w = EvaluateAt(1);
        ASSERT_EQ(w.size(), c.expected.size());
        for (size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], c.expected[i], 1e-9) << "element " << i;
    }
}

// Each element stands for its own point, whatever the order of the cluster; an
// element naming a point the mesh does not have is left at 0, not read past the points.
TEST_F(OpMap, PartialClusterReadsThePointOfEachElement) {
    grid = Grid(L"floor", 2, 2, 20.0);
    kvhost::Node* primitive = Scene().Get(X3DObject(grid).GetActivePrimitive().GetRef());
    // Elements name points 8, 0, 4, 2 and 99. Point 8 (row 2, col 2, x 10) gives 1, point 0 gives
    // 0, point 4 (x 0) gives 0.5, point 2 (x 10) gives 1, and 99 is past the nine points, so it
    // gives 0.
    kvhost::Node* cluster = Scene().CreateCluster(primitive, L"pnt", L"Some", {8, 0, 4, 2, 99});
    ASSERT_NE(cluster, nullptr);
    kvtest::CommandResult r = Run(L"CreateWeightMap", {CValue(L""), CValue(Scene().Ref(cluster)), CValue(L"W")});
    ASSERT_EQ(r.status, CStatus::OK);
    MakeProperty(CValueArray(r.value)[0], true);
    Connect(Line(L"c", 5));
    EXPECT_EQ(EvaluateAt(1), (std::vector<double>{1, 0, 0.5, 1, 0}));
}

TEST_F(OpMap, LogsOneLinePerConnexionInOrder) {
    Build();
    Connect(Line(L"a", 5));
    Connect(Line(L"b", 6));
    Connect(Line(L"c", 7));
    // Only the middle connexion is disabled, so the middle log line reads "Not Enabled".
    Set(L"Enabled_1", CValue(false));
    // The log is cleared so that only the lines of the next evaluation are counted.
    Scene().log.clear();
    EvaluateAt(1);
    EXPECT_EQ(ConnexionLines(),
              (std::vector<std::wstring>{L"Connexion Enabled", L"Connexion Not Enabled", L"Connexion Enabled"}));
}

// A connexion past the thirty pairs of Define has no pair until the page makes
// it: it reads as disabled rather than past the parameters, then claims its
// elements with the page's factor 0.
TEST_F(OpMap, AThirtyFirstConnexionWaitsForItsPair) {
    Build();
    // Thirty lines at heights 10 to 39 fill the thirty defined pairs; the nearest line, at height
    // 1, becomes connexion 30.
    for (int i = 0; i < 30; ++i) Connect(Line((L"c" + std::to_wstring(i)).c_str(), 10 + i));
    Connect(Line(L"nearest", 1));
    Scene().log.clear();
    // Connexion 30 has no pair yet and counts as disabled, so the farther lines claim the elements
    // and give kAlongX.
    EXPECT_EQ(EvaluateAt(1), kAlongX);
    std::vector<std::wstring> expected(30, L"Connexion Enabled");
    expected.push_back(L"Connexion Not Enabled");
    EXPECT_EQ(ConnexionLines(), expected);

    // Opening the page makes the Enabled_30 and Factor_30 pair, with factor 0, so the nearest line
    // then claims every element and writes 0.
    kvhost::OpenPage(prop.Id());
    ASSERT_TRUE(CustomProperty(prop).GetParameter(L"Factor_30").IsValid());
    Scene().log.clear();
    EXPECT_EQ(EvaluateAt(2), std::vector<double>(9, 0.0));
    EXPECT_EQ(ConnexionLines(), std::vector<std::wstring>(31, L"Connexion Enabled"));
}

TEST_F(OpMap, DisabledAndHeldEvaluations) {
    Build();
    const std::vector<double> input = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
    ClusterProperty(map).GetElements().PutArray(CDoubleArray(input));
    Connect(Line(L"c", 5));
    const CString opName = Operator(op).GetFullName();

    // Disabled: nothing written, the path not refreshed.
    Set(L"Enable", CValue(false));
    // A stale value is written so that the test can see whether the disabled evaluation rewrites
    // the path.
    Set(L"OperatorFullPath", CValue(L"stale"));
    Scene().log.clear();
    EXPECT_EQ(EvaluateAt(1), input);
    EXPECT_EQ(CustomProperty(prop).GetParameterValue(L"OperatorFullPath").GetAsText(), CString(L"stale"));
    EXPECT_TRUE(ConnexionLines().empty());

    // Hold captures the input as it is now and reads no connexion, but keeps the path current.
    Set(L"Enable", CValue(true));
    // Mode 0 is Hold.
    Set(L"OpMode", CValue(0L));
    EXPECT_EQ(EvaluateAt(2), input);
    EXPECT_EQ(CustomProperty(prop).GetParameterValue(L"OperatorFullPath").GetAsText(), opName);
    EXPECT_TRUE(ConnexionLines().empty());

    // Hold keeps what it captured while the input moves; after a disabled
    // evaluation the next Hold captures afresh.
    const std::vector<double> moved(9, 0.75);
    // The input changes while Hold is on, but the next frame still returns what Hold captured.
    ClusterProperty(map).GetElements().PutArray(CDoubleArray(moved));
    EXPECT_EQ(EvaluateAt(3), input);
    Set(L"Enable", CValue(false));
    // This disabled evaluation drops the capture, so the following Hold captures the moved input.
    EvaluateAt(4);
    Set(L"Enable", CValue(true));
    EXPECT_EQ(EvaluateAt(5), moved);
    EXPECT_TRUE(ConnexionLines().empty());

    // Mode 1 reads the connexions again.
    Set(L"OpMode", CValue(1L));
    EXPECT_EQ(EvaluateAt(6), kAlongX);
}

TEST_F(OpMap, CachingReplaysFramesWithoutComputing) {
    Build();
    CRef c = Line(L"c", 5);
    Connect(c);
    // Mode 2 caches the frames 1 to 10 set below.
    Set(L"OpMode", CValue(2L));
    Set(L"StartFrame", CValue(1L));
    Set(L"EndFrame", CValue(10L));
    // The curve slides along X by one unit per frame: every frame differs.
    std::vector<std::vector<double>> first;
    Scene().log.clear();
    for (int f = 1; f <= 10; ++f) {
        // Before each frame the curve is moved to x = f.
        Place(c, At(f, 0, 0));
        first.push_back(EvaluateAt(f));
    }
    EXPECT_EQ(ConnexionLines().size(), 10u);

    // The curve goes back to the origin; the replayed frames still match the first pass, and no
    // connexion line is logged, so the values come from the cache.
    Place(c, At(0, 0, 0));
    Scene().log.clear();
    for (int f = 1; f <= 10; ++f) EXPECT_EQ(EvaluateAt(f), first[size_t(f - 1)]) << "frame " << f;
    EXPECT_TRUE(ConnexionLines().empty());

    // Clean Cache makes the next pass compute again, with the curve where it now is.
    Set(L"CleanCacheIdx", CValue(1L));
    EXPECT_EQ(EvaluateAt(3), kAlongX);
    EXPECT_EQ(ConnexionLines().size(), 1u);
}

// ---- property and page ---------------------------------------------------------------------

using PropMap = GradientCurveMap;

std::wstring PageOf(const CRef& prop) { return kvtest::PageText(prop); }

// The expected page text; the four caching items appear only when `caching` is true.
std::wstring FirstTab(bool caching) {
    std::wstring page =
        L"Tab GradientCurve Weightmap\n"
        L"  Group \"Execution State\"\n"
        L"    Item Enable\n"
        L"  Group \"Mode\"\n"
        L"    Item OpMode \"Mode\" [Combo] NoLabel=True {\" Hold \"=0,\" Read From Objects \"=1,"
        L"\" Read From Objects - Caching \"=2}\n";
    if (caching)
        page +=
            L"    Button CleanCache \"Clean Cache\"\n"
            L"    Item StartFrame \"Start Frame\"\n"
            L"    Item EndFrame \"End Frame\"\n"
            L"    Item ProcessingMode \"Processing Mode\" [Combo] NoLabel=True {\" Simple Mode \"=0,"
            L"\" Keep Maximum Mode \"=1}\n";
    page +=
        L"  Group \"Post-Process\"\n"
        L"    Item OpWeightPostProcess \"Post-Process\" [Combo] {\" None \"=0,\" Clamp \"=1,\" Change Range \"=2}\n"
        L"    Item Min\n"
        L"    Item Max\n"
        L"Tab Connexions\n"
        L"  Row\n"
        L"    Button Connect \"Add Connexion\"\n"
        L"    Button RemoveAll \"Remove All Connexion\"\n"
        L"  Item AddMode \"Additive Mode\"\n";
    return page;
}

TEST_F(PropMap, DefineMakesNineSettingsThenThirtyConnexionPairs) {
    // This play range shows up as the StartFrame and EndFrame defaults, 3 and 42, in the rows
    // below.
    Scene().playIn = 3;
    Scene().playOut = 42;
    Build(false);
    const kvtest::ParamRow rows[] = {
        {L"Enable", CValue::siBool, 5, L"Enable", CValue(true), false, 0, 0, 0, 0},
        {L"OpMode", CValue::siInt4, 5, L"Mode", CValue(1L), true, 0, 4, 0, 4},
        {L"OpWeightPostProcess", CValue::siInt4, 5, L"OpWeightPostProcess", CValue(0L), true, 0, 4, 0, 4},
        {L"Min", CValue::siDouble, 5, L"Min", CValue(0.0), true, -1000, 1000, 0, 10},
        {L"Max", CValue::siDouble, 5, L"Max", CValue(1.0), true, -1000, 1000, 0, 20},
        {L"StartFrame", CValue::siInt4, 5, L"StartFrame", CValue(3L), true, -10000, 10000, 1, 100},
        {L"EndFrame", CValue::siInt4, 5, L"EndFrame", CValue(42L), true, -10000, 10000, 1, 100},
        {L"CleanCacheIdx", CValue::siInt4, 5, L"CleanCacheIdx", CValue(0L), false, 0, 0, 0, 0},
        {L"OperatorFullPath", CValue::siString, 4, L"", CValue(L""), false, 0, 0, 0, 0},
    };
    const CParameterRefArray params = CustomProperty(prop).GetParameters();
    // 69 is the nine settings plus thirty Enabled and Factor pairs.
    ASSERT_EQ(params.GetCount(), 69);
    kvtest::ExpectParameterTable(params, rows);
    for (LONG i = 0; i < 30; ++i) {
        // Pair i sits at positions 9 + 2i and 10 + 2i, right after the nine settings.
        const Parameter enabled = params.GetItem(9 + 2 * i), factor = params.GetItem(10 + 2 * i);
        EXPECT_EQ(enabled.GetScriptName(), L"Enabled_" + CString(std::to_wstring(i)));
        EXPECT_EQ(factor.GetScriptName(), L"Factor_" + CString(std::to_wstring(i)));
        EXPECT_EQ(enabled.GetValue(), CValue(true));
        EXPECT_EQ(factor.GetValue(), CValue(1.0));
    }
}

TEST_F(PropMap, PageFollowsTheModeOnly) {
    Build();
    kvhost::OpenPage(prop.Id());
    EXPECT_EQ(PageOf(prop), FirstTab(false));
    EXPECT_NE(CustomProperty(prop).GetPPGLayout().GetAttribute(siUIHelpFile).GetAsText().Std().find(
                  L"gradientcurvemap.html"),
              std::wstring::npos);
    EXPECT_EQ(LogCount(kNotFound), 1) << "only DefineLayout, which has no property, misses the operator";

    // The steps change the mode and the post-process settings; the page is expected to match
    // FirstTab for the current mode alone.
    const kvtest::PageStep steps[] = {
        {L"OpMode", CValue(2L), true, true},
        {L"OpWeightPostProcess", CValue(2L), true, false},
        {L"Min", CValue(0.5), true, false},
        {L"Max", CValue(3.0), true, false},
        {L"OpMode", CValue(1L), false, true},
    };
    kvtest::ExpectPageSteps(prop, steps, [&] { return PageOf(prop); }, FirstTab, kvtest::PageCheck::kOnRebuild);
}

TEST_F(PropMap, WithoutOperatorThePageEndsAfterAdditiveMode) {
    Build(false);
    kvhost::OpenPage(prop.Id());
    EXPECT_EQ(PageOf(prop), FirstTab(false));
    // Without an operator path the missing operator is reported twice, each time as an error.
    EXPECT_EQ(LogCount(kNotFound), 2);
    for (const auto& line : Scene().log) {
        if (line.text == kNotFound) {
            EXPECT_EQ(line.severity, siErrorMsg);
        }
    }
}

TEST_F(PropMap, ConnexionGroupsAndTheThirtyFirstPair) {
    Build();
    std::vector<CRef> curves;
    for (int i = 0; i < 31; ++i) {
        curves.push_back(Line((L"c" + std::to_wstring(i)).c_str(), 5 + i));
        Connect(curves.back());
    }
    CustomProperty p(prop);
    // Thirty-one connexions, but Define made only thirty pairs; the page is what adds pair 30.
    ASSERT_FALSE(p.GetParameter(L"Enabled_30").IsValid());
    kvhost::OpenPage(prop.Id());

    const std::wstring page = PageOf(prop);
    for (int i : {0, 30}) {
        const std::wstring n = std::to_wstring(i);
        // Each connexion's group is titled with the full name of its curve primitive and holds its
        // Enabled, Remove, WeightMap and Factor items.
        const std::wstring group =
            L"  Group \"" + X3DObject(curves[size_t(i)]).GetActivePrimitive().GetFullName().Std() + L"\"\n" +
            L"    Row\n      Item Enabled_" + n + L" \"Enabled\"\n      Button Remove_" + n +
            L" \"Remove\"\n    Item WeightMap_" + n + L" \"WeightMap\"\n    Item Factor_" + n + L" \"Factor\"\n";
        EXPECT_NE(page.find(group), std::wstring::npos) << "connexion " << i;
    }
    const Parameter enabled = p.GetParameter(L"Enabled_30"), factor = p.GetParameter(L"Factor_30");
    ASSERT_TRUE(enabled.IsValid());
    ASSERT_TRUE(factor.IsValid());
    EXPECT_EQ(enabled.GetValue(), CValue(true));
    // The pair made by the page starts with factor 0 and a range of 0 to 4.
    EXPECT_EQ(double(factor.GetValue()), 0.0);
    EXPECT_EQ(double(factor.GetMin()), 0.0);
    EXPECT_EQ(double(factor.GetMax()), 4.0);
}

TEST_F(PropMap, PageButtons) {
    Build();
    for (int i = 0; i < 3; ++i) Connect(Line((L"c" + std::to_wstring(i)).c_str(), 5 + i));
    kvhost::OpenPage(prop.Id());
    // A page event for the named button on the open property.
    auto press = [&](const wchar_t* button) { PluginHost::Instance().PageEvent(prop.Id(), 4, prop.Id(), button); };
    auto refreshes = [&] { return Scene().Get(prop)->property->refreshes; };

    long before = refreshes();
    press(L"CleanCache");
    press(L"CleanCache");
    // Each press adds one to CleanCacheIdx, so two presses from 0 give 2, and neither press
    // refreshes the page.
    EXPECT_EQ(CustomProperty(prop).GetParameterValue(L"CleanCacheIdx"), CValue(2L));
    EXPECT_EQ(refreshes(), before);

    Scene().log.clear();
    press(L"Remove_2");
    EXPECT_TRUE(LogHas(L"[KorvanePlugin] >> Removing connexion 2"));
    EXPECT_TRUE(LogHas(L"[KorvanePlugin] [ GradientCurveMap: Remove Connexions ]"));
    // Remove_2 takes out the third connexion, leaving two, and refreshes the page.
    EXPECT_EQ(Operator(op).GetNumInstancesInGroup(3), 2);
    EXPECT_GT(refreshes(), before);

    Scene().log.clear();
    press(L"RemoveAll");
    // RemoveAll empties group 3; the two log checks pin down what it reports while doing so.
    EXPECT_EQ(Operator(op).GetNumInstancesInGroup(3), 0);
    EXPECT_FALSE(LogHas(L"[KorvanePlugin] >> Removing connexion -1"));
    EXPECT_EQ(LogCount(L"[KorvanePlugin] >> Connexion 0 removed successfully!"), 1);

    CRef picked = Line(L"picked", 5);
    Pick(picked);
    Scene().log.clear();
    // The Connect button prompts for a curve and connects the queued pick.
    press(L"Connect");
    EXPECT_TRUE(LogHas(L"[KorvanePlugin] >>  >> Pick A curve"));
    ASSERT_EQ(Operator(op).GetNumInstancesInGroup(3), 1);
}

// ---- commands ----------------------------------------------------------------------------

class Commands : public GradientCurveMap {
protected:
    // The apply command's property, found by its full path on the named object's weight map.
    CustomProperty PropertyOn(const std::wstring& object) {
        return CustomProperty(
            Find(object + L".polymsh.cls.WeightMapCls.GradientCurveWeightMap_GradientCurveMap"));
    }
    Operator OperatorOf(const CustomProperty& p) {
        // The property records the operator's full path; that path is used to look the operator
        // up.
        return Operator(Find(p.GetParameterValue(L"OperatorFullPath").GetAsText().Std()));
    }
    // The text name of each target connected to group 3, in connexion order.
    std::vector<std::wstring> Targets(const Operator& o) {
        std::vector<std::wstring> out;
        for (LONG i = 0; i < o.GetNumInstancesInGroup(3); ++i)
            out.push_back(o.GetPortAt(0, 3, i).GetTarget().GetAsText().Std());
        return out;
    }
    // The apply command on one selected grid "host".
    CustomProperty ApplyOnHost() {
        // The selection is cleared after the command, so later commands in the test start with
        // nothing selected.
        Scene().selection = {Grid(L"host", 2, 2)};
        EXPECT_EQ(Run(L"Korvane_kqGradientCurveMapApplyCmd").status, CStatus::OK);
        Scene().selection.clear();
        return PropertyOn(L"host");
    }
};

TEST_F(Commands, InitDescribesEachCommand) {
    using K = kvhost::CommandArg;
    const kvtest::CommandRow cases[] = {
        {L"Korvane_kqGradientCurveMapApplyCmd", L"Create a GradientCurve Weightmap.",
         L"Create an GradientCurve Weightmap.", {}},
        {L"Korvane_kqGradientCurveMapAddConnexionCmd",
         L"Add Connexion to GradientCurve Map: select the GradientCurveMap CustomProperty and lauch it!",
         L"Add Connexion to GradientCurve Map",
         {{L"GradientCurveMapPPG", K::Object, CValue()}, {L"ObjectsToConnect", K::Collection, CValue(L"")}}},
        {L"Korvane_kqGradientCurveMapRemoveConnexionCmd",
         L"Remove a Connexion from the GradientCurve Map: default behavior removes all connexions!",
         L"Remove a Connexion from the GradientCurve Map",
         {{L"GradientCurveMapPPG", K::Object, CValue()}, {L"IndiceToDisconnect", K::Plain, CValue(-1L)}}},
    };
    for (const kvtest::CommandRow& c : cases) kvtest::ExpectCommandInit(c);
}

TEST_F(Commands, ApplyOnTwoMeshesAndOnASelectedMap) {
    Scene().selection = {Grid(L"a", 2, 2), Grid(L"b", 2, 2)};
    kvtest::CommandResult r = Run(L"Korvane_kqGradientCurveMapApplyCmd");
    EXPECT_EQ(r.status, CStatus::OK);
    // The apply command succeeds without returning a value.
    EXPECT_TRUE(r.value.IsEmpty());
    EXPECT_TRUE(LogHas(L"[KorvanePlugin] [ Apply GradientCurveMap ]"));
    for (const wchar_t* object : {L"a", L"b"}) {
        const std::wstring mapName = std::wstring(object) + L".polymsh.cls.WeightMapCls.GradientCurveWeightMap";
        EXPECT_TRUE(Find(mapName).IsValid());
        CustomProperty p = PropertyOn(object);
        ASSERT_TRUE(p.IsValid());
        EXPECT_EQ(Scene().Get(p.GetRef())->property->preset, L"Korvane_kqGradientCurveMapProp");
        EXPECT_EQ(p.GetParameterValue(L"OperatorFullPath").GetAsText().Std(), mapName + L".kqGradientCurveMapOp");
        Operator o = OperatorOf(p);
        ASSERT_TRUE(o.IsValid());
        EXPECT_EQ(o.GetPresetName(), CString(L"kqGradientCurveMapOp"));
        // The apply command leaves the property page open.
        EXPECT_TRUE(Scene().Get(p.GetRef())->property->pageOpen);
        EXPECT_EQ(LogCount(L"[KorvanePlugin] >> Apply to: [" + mapName + L"]"), 1);
    }
    EXPECT_EQ(LogTexts().back(), kDone);

    // A selected weight map is used as it is.
    kvhost::ResetScene();
    CRef g = Grid(L"g", 1, 1);
    CRef existing = CValueArray(Run(L"CreateWeightMap", {CValue(L""), CValue(g), CValue(L"Weights")}).value)[0];
    Scene().selection = {existing};
    EXPECT_EQ(Run(L"Korvane_kqGradientCurveMapApplyCmd").status, CStatus::OK);
    // A selected weight map gets the property named after that map, Weights, and no new
    // GradientCurveWeightMap is made.
    CustomProperty p(Find(L"g.polymsh.cls.WeightMapCls.Weights_GradientCurveMap"));
    ASSERT_TRUE(p.IsValid());
    EXPECT_EQ(p.GetParameterValue(L"OperatorFullPath").GetAsText(), existing.GetAsText() + L".kqGradientCurveMapOp");
    EXPECT_FALSE(Find(L"g.polymsh.cls.WeightMapCls.GradientCurveWeightMap").IsValid());
}

TEST_F(Commands, AddConnectsCurvesPicksForTheMapsOwnObjectAndSkipsTheRest) {
    struct Case {
        const char* what;
        const wchar_t* items;
        std::vector<std::wstring> connected;
        long picks;
    };
    // Items that are not curves to connect — the map's own object or primitive, or a cluster — are
    // left out; when nothing is left, the user is asked to pick, which the picks column counts.
    const Case cases[] = {
        {"nothing given: the user picks", L"", {L"picked.crvlist"}, 1},
        {"two curve objects", L"c1,c2", {L"c1.crvlist", L"c2.crvlist"}, 0},
        {"a curve primitive", L"c1.crvlist", {L"c1.crvlist"}, 0},
        {"the map's own object", L"host", {L"picked.crvlist"}, 1},
        {"the map's own primitive", L"host.polymsh", {L"picked.crvlist"}, 1},
        {"a cluster is skipped", L"c1,host.polymsh.cls.WeightMapCls,c2", {L"c1.crvlist", L"c2.crvlist"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvhost::ResetScene();
        CustomProperty p = ApplyOnHost();
        ASSERT_TRUE(p.IsValid());
        Line(L"c1", 5);
        Line(L"c2", 6);
        // The picked curve is queued in every case; only the cases expecting a pick consume it.
        Pick(Line(L"picked", 7));
        Scene().log.clear();
        // The refresh count before the command; each add is expected to refresh the page exactly
        // once.
        const long redraws = Scene().Get(p.GetRef())->property->refreshes;

        kvtest::CommandResult r =
            Run(L"Korvane_kqGradientCurveMapAddConnexionCmd", {CValue(p.GetFullName()), CValue(c.items)});
        EXPECT_EQ(r.status, CStatus::OK);
        EXPECT_EQ(Targets(OperatorOf(p)), c.connected);
        EXPECT_EQ(LogCount(L"[KorvanePlugin] >>  >> Pick A curve"), c.picks);
        EXPECT_TRUE(LogHas(L"[KorvanePlugin] [ GradientCurveMap: Add Connexion ]"));
        EXPECT_EQ(LogTexts().back(), kDone);
        EXPECT_EQ(Scene().Get(p.GetRef())->property->refreshes, redraws + 1);
        for (const std::wstring& t : c.connected)
            EXPECT_NE(PageOf(p.GetRef()).find(L"Group \"" + t + L"\""), std::wstring::npos);
    }
}

TEST_F(Commands, RefusedArguments) {
    CRef mesh = Grid(L"mesh", 1, 1);
    struct Case {
        const wchar_t* command;
        std::wstring line;
    };
    const Case cases[] = {
        {L"Korvane_kqGradientCurveMapAddConnexionCmd", kNotAProperty},
        {L"Korvane_kqGradientCurveMapRemoveConnexionCmd", L"[KorvanePlugin] >> " + kNotAProperty},
    };
    for (const Case& c : cases) {
        // A mesh, an empty string and a path that names nothing are each refused as the first
        // argument.
        for (const CValue& first : {CValue(mesh), CValue(L""), CValue(L"no.such.thing")}) {
            SCOPED_TRACE(CString(c.command).GetAsciiString() + " " + first.GetAsText().GetAsciiString());
            Scene().log.clear();
            EXPECT_EQ(Run(c.command, {first}).status, CStatus::InvalidArgument);
            EXPECT_EQ(LogTexts().back(), c.line);
            EXPECT_EQ(Scene().log.back().severity, 2);
            EXPECT_EQ(LogCount(kDone), 0);
        }
    }

    // A property without an operator path.
    Build(false);
    Scene().log.clear();
    EXPECT_EQ(Run(L"Korvane_kqGradientCurveMapAddConnexionCmd", {CValue(prop)}).status, CStatus::InvalidArgument);
    EXPECT_EQ(LogTexts().back(), L"GradientCurveMap Operator not found in the GradientCurveMap CustomProperty!");
    EXPECT_EQ(Scene().log.back().severity, 2);
    EXPECT_EQ(LogCount(kDone), 0);
    EXPECT_TRUE(Scene().picks.empty());
}

TEST_F(Commands, RemoveShiftsTheLaterPairsAndMinusOneRemovesAll) {
    CustomProperty p = ApplyOnHost();
    ASSERT_TRUE(p.IsValid());
    Line(L"c0", 5);
    Line(L"c1", 6);
    Line(L"c2", 7);
    Run(L"Korvane_kqGradientCurveMapAddConnexionCmd", {CValue(p.GetFullName()), CValue(L"c0,c1,c2")});
    ASSERT_EQ(OperatorOf(p).GetNumInstancesInGroup(3), 3);
    // Pairs 1 and 2 get values that differ from the defaults, so the shift after removal can be
    // seen.
    p.PutParameterValue(L"Enabled_1", CValue(false));
    p.PutParameterValue(L"Factor_1", CValue(2.0));
    p.PutParameterValue(L"Enabled_2", CValue(false));
    p.PutParameterValue(L"Factor_2", CValue(3.0));

    // An index that is no whole number, as text or otherwise, removes nothing.
    for (const CValue& notAnIndex : {CValue(L"abc"), CValue(L""), CValue(true)}) {
        EXPECT_EQ(Run(L"Korvane_kqGradientCurveMapRemoveConnexionCmd", {CValue(p.GetFullName()), notAnIndex}).status,
                  CStatus::InvalidArgument);
        EXPECT_EQ(OperatorOf(p).GetNumInstancesInGroup(3), 3);
    }

    Scene().log.clear();
    // The index is given as text with spaces around it, and it is still read as 0.
    EXPECT_EQ(Run(L"Korvane_kqGradientCurveMapRemoveConnexionCmd", {CValue(p.GetFullName()), CValue(L" 0 ")}).status,
              CStatus::OK);
    EXPECT_EQ(Targets(OperatorOf(p)), (std::vector<std::wstring>{L"c1.crvlist", L"c2.crvlist"}));
    // Pairs 1 and 2 move down to 0 and 1, and the freed last pair goes back to enabled with factor
    // 1.
    EXPECT_EQ(p.GetParameterValue(L"Enabled_0"), CValue(false));
    EXPECT_EQ(double(p.GetParameterValue(L"Factor_0")), 2.0);
    EXPECT_EQ(p.GetParameterValue(L"Enabled_1"), CValue(false));
    EXPECT_EQ(double(p.GetParameterValue(L"Factor_1")), 3.0);
    EXPECT_EQ(p.GetParameterValue(L"Enabled_2"), CValue(true));
    EXPECT_EQ(double(p.GetParameterValue(L"Factor_2")), 1.0);
    EXPECT_EQ(LogTexts().back(), kDone);

    // With no index given, the default of -1 set in the command's init removes every connexion.
    EXPECT_EQ(Run(L"Korvane_kqGradientCurveMapRemoveConnexionCmd", {CValue(p.GetFullName())}).status, CStatus::OK);
    EXPECT_EQ(OperatorOf(p).GetNumInstancesInGroup(3), 0);
    // With no connexion left, the page has no Remove button.
    EXPECT_EQ(PageOf(p.GetRef()).find(L"Remove_0"), std::wstring::npos);
}

}  // namespace
