// The gradient hair comb: the apply command, the property and its page, the
// combing of guides along a weight map, and the shell's hair verbs.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host_fixture.h"
#include "run_program.h"

namespace {

using namespace XSI;
using kvhost::Node;
using kvtest::CommandResult;

constexpr long kPoints = kvhost::kHairGuidePoints;
// Guides whose root has a neighbour on every side on the 5 x 5 emitter.
const long kInnerVertices[] = {6, 7, 8, 11, 12, 13, 16, 17, 18};

// Prefixes the plugin's log tag, so expected log lines built with it compare exactly against what
// the commands write.
std::wstring Tagged(const std::wstring& text) { return L"[KorvanePlugin] >> " + text; }

// Sums the segment lengths of one guide, starting with the segment from its root to point 0,
// because the root is not one of the guide's stored points. For a FloatingHair guide this gives
// 0.5 + 1.5 = 2.0.
double PolylineFrom(const MATH::CVector3& root, const MATH::CVector3Array& p, long guide) {
    double length = 0.0;
    MATH::CVector3 previous = root;
    // Guides are stored one after another, so guide g owns the points g * kPoints through g *
    // kPoints + kPoints - 1.
    for (long k = 0; k < kPoints; ++k) {
        length += (p[guide * kPoints + k] - previous).GetLength();
        previous = p[guide * kPoints + k];
    }
    return length;
}

// Every test starts from a fresh 5 x 5 grid named skin and a whole-emitter weight map holding
// Ramp. Tests then build a hair, apply the comb and compare the evaluated guides with the built
// ones or with positions worked out from the grid.
class HairComb : public kvtest::HostTest {
protected:
    void SetUp() override {
        // The base fixture's SetUp runs first, so the grid and map are made in the scene it
        // prepares.
        HostTest::SetUp();
        // 5 x 5 vertices one apart, x and z in -2..2, vertex 5 row + column, normal +Y.
        skin = Grid(L"skin", 4, 4, 4.0);
        // The map covers every skin vertex, so it needs exactly 25 weights.
        map = NewMap(skin, L"Gradient", Ramp());
    }

    /// Weights rising along +X, a quarter per column.
    static std::vector<double> Ramp() {
        std::vector<double> w;
        // Each weight is the vertex's column over 4, because vertex = 5 * row + column. For
        // example, vertex 13 is column 3 and gets 0.75, and vertex 12 gets 0.5.
        for (int v = 0; v < 25; ++v) w.push_back((v % 5) / 4.0);
        return w;
    }

    CRef NewMap(const CRef& target, const wchar_t* name, const std::vector<double>& weights) {
        // The first argument is an empty string. The command's value is an array whose first item
        // is the new map.
        CommandResult r = Run(L"CreateWeightMap", {CValue(L""), CValue(target), CValue(name)});
        EXPECT_EQ(r.status, CStatus::OK);
        CRef made = CValueArray(r.value)[0];
        // One weight is written per element of the target cluster. For the whole grid that is 25
        // weights; for a two-vertex cluster it is two.
        EXPECT_EQ(ClusterProperty(made).GetElements().PutArray(CDoubleArray(weights)), CStatus::OK);
        return made;
    }

    /// A hair of 2-long guides standing on the emitter.
    CRef Hair(long guides = -1, kvhost::HairOptions options = kvhost::HairOptions()) {
        // The length is forced to 2 whatever the caller passes. The expected tips below, such as
        // 2.0 along +X, rely on this.
        options.length = 2.0;
        std::string error;
        // With -1 the host chooses the guide count; the tests below loop over 25 guides for such
        // hairs.
        Node* n = kvhost::AddHairObject(L"hair", Scene().Get(skin), guides, error, options);
        EXPECT_NE(n, nullptr) << error;
        return Scene().Ref(n);
    }

    /// One guide per vertex whose first point floats half a unit above its root:
    /// 0.5 from the root to it, 1.5 from it to the tip.
    CRef FloatingHair() {
        std::vector<double> xyz;
        for (long v = 0; v < 25; ++v)
            for (long k = 0; k < kPoints; ++k) {
                // Point k sits at height 0.5 + 1.5k / 13 above its vertex: 0.5 for k = 0 and 2.0
                // for k = 13. This gives a straight guide whose length from the root is 2.
                const MATH::CVector3 p = Vertex(v) + MATH::CVector3(0.0, 0.5 + 1.5 * k / 13.0, 0.0);
                xyz.insert(xyz.end(), {p.GetX(), p.GetY(), p.GetZ()});
            }
        std::string error;
        // This overload takes explicit positions and no options.
        Node* n = kvhost::AddHairObject(L"hair", Scene().Get(skin), xyz, error);
        EXPECT_NE(n, nullptr) << error;
        return Scene().Ref(n);
    }

    CommandResult Apply(const CRef& hair, const CRef& weightMap) {
        // The command takes one string holding both full names joined by a comma, in the order
        // given.
        return Run(L"Korvane_kqGradientMapHairCombApplyCmd", {CValue(hair.GetAsText() + L"," + weightMap.GetAsText())});
    }
    CommandResult Apply(const CRef& hair) { return Apply(hair, map); }

    static CRef PrimitiveOf(const CRef& hair) { return X3DObject(hair).GetActivePrimitive().GetRef(); }
    // The first apply on a hair makes this property. Later applies add the suffix 1, 2 and so on.
    CustomProperty Property(const wchar_t* name = L"hair.GradientMapHairComb") {
        return CustomProperty(Scene().Ref(Scene().FindByFullName(name)));
    }

    /// The guides as the scene shows them after an evaluation.
    MATH::CVector3Array Combed(const CRef& hair) {
        // Evaluating first lets the operator stack run, so the positions read back include the
        // comb.
        Scene().Evaluate();
        return Primitive(PrimitiveOf(hair)).GetGeometry().GetPoints().GetPositionArray();
    }
    /// The guides as they were built.
    MATH::CVector3Array Built(const CRef& hair) {
        // Reads the raw stored positions, which skip the operators. Each triple becomes one point,
        // and the i + 2 < size test drops any trailing partial triple.
        const std::vector<double>& xyz = Scene().Get(PrimitiveOf(hair))->geometry->xyz;
        MATH::CVector3Array out;
        for (size_t i = 0; i + 2 < xyz.size(); i += 3) out.Add(MATH::CVector3(xyz[i], xyz[i + 1], xyz[i + 2]));
        return out;
    }
    MATH::CVector3 Vertex(long v) {
        // Vertex v sits at column v % 5 and row v / 5, one unit apart, with x and z in -2..2;
        // vertex 12 is the origin.
        return Primitive(X3DObject(skin).GetActivePrimitive()).GetGeometry().GetPoints().GetPositionArray()[v];
    }

    static void ExpectSameGuide(const MATH::CVector3Array& a, const MATH::CVector3Array& b, long guide) {
        // The 1e-12 tolerance means "unchanged", not merely "close".
        for (long k = 0; k < kPoints; ++k)
            EXPECT_TRUE(a[guide * kPoints + k].EpsilonEquals(b[guide * kPoints + k], 1e-12))
                << "guide " << guide << " point " << k;
    }

    // Both are reassigned inside the map-kind test after the scene is reset.
    CRef skin, map;
};

// ---- apply command ------------------------------------------------------------------

TEST_F(HairComb, ApplyConnectsHairPropertyMapEmitterAndGeneratorCluster) {
    CRef hair = Hair();
    ASSERT_EQ(Apply(hair).status, CStatus::OK);

    const std::vector<std::wstring> expected = {
        L"[KorvanePlugin] [ Apply GradientMapHairComb ]",
        Tagged(L"Object Argument 0 : hair"),
        Tagged(L"Object Argument 1 : wtmap"),
        Tagged(L"Apply to: [hair]"),
        Tagged(L"Nb Connected clusters: 1"),
        Tagged(L"Cluster found on the Hair Generator: skin.polymsh.cls.HairEmitterCls"),
    };
    // Other log lines may come in between. Each expected line is searched for starting from the
    // previous match, so the order is enforced.
    std::vector<std::wstring> log = LogTexts();
    auto at = log.begin();
    for (const std::wstring& line : expected) {
        at = std::find(at, log.end(), line);
        ASSERT_NE(at, log.end()) << "missing or out of order: " << CString(line).GetAsciiString();
    }

    CustomProperty property = Property();
    ASSERT_TRUE(property.IsValid());
    // Applying opens the property's page.
    EXPECT_TRUE(Scene().Get(property.GetRef())->property->pageOpen);
    // The comb cluster is made on the hair's primitive, as a point cluster with no elements.
    Node* combCluster = Scene().FindByFullName(L"hair.hair.cls.HairCombCls");
    ASSERT_NE(combCluster, nullptr);
    EXPECT_EQ(combCluster->type, L"pnt");
    EXPECT_TRUE(combCluster->cluster->elements.empty());

    const std::vector<uint32_t>& stack = Scene().Get(PrimitiveOf(hair))->stack;
    // A single apply stacks exactly one operator on the hair primitive.
    ASSERT_EQ(stack.size(), 1u);
    Operator op(Scene().Ref(stack[0]));
    struct Port {
        LONG index, group;
        CString target;
    };
    // The operator's port groups, in order: the hair primitive, the property, the map, the emitter
    // mesh, the generator cluster and the comb cluster. The cycle message below names group 2, the
    // map.
    const Port ports[] = {
        {0, 0, L"hair.hair"},
        {0, 1, L"hair.GradientMapHairComb"},
        {0, 2, map.GetAsText()},
        {0, 3, L"skin.polymsh"},
        {0, 4, L"skin.polymsh.cls.HairEmitterCls"},
        {0, 5, L"hair.hair.cls.HairCombCls"},
    };
    for (const Port& p : ports)
        EXPECT_EQ(op.GetPortAt(p.index, p.group, 0).GetTarget().GetAsText(), p.target) << "group " << p.group;
}

TEST_F(HairComb, EveryRunAddsItsOwnSetupWhicheverFormAndOrderTheArgumentsTake) {
    CRef hair = Hair();
    struct Case {
        const char* what;
        CRef first, second;
        const wchar_t* property;
        const wchar_t* cluster;
    };
    // The same hair receives three applies, so each case expects the next suffix on both the
    // property and the cluster.
    const Case cases[] = {
        {"hair then map", hair, map, L"hair.GradientMapHairComb", L"hair.hair.cls.HairCombCls"},
        {"map then hair", map, hair, L"hair.GradientMapHairComb1", L"hair.hair.cls.HairCombCls1"},
        {"the hair's primitive", PrimitiveOf(hair), map, L"hair.GradientMapHairComb2", L"hair.hair.cls.HairCombCls2"},
    };
    // Counts the operators that should now be on the stack; it grows by one per case.
    size_t applied = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Apply(c.first, c.second).status, CStatus::OK);
        EXPECT_TRUE(Property(c.property).IsValid());
        EXPECT_NE(Scene().FindByFullName(c.cluster), nullptr);
        EXPECT_EQ(Scene().Get(PrimitiveOf(hair))->stack.size(), ++applied);
    }
    // Passing the primitive instead of the object logs the primitive's full name.
    EXPECT_TRUE(LogHas(Tagged(L"Apply to: [hair.hair]")));
}

TEST_F(HairComb, ApplyWithoutBothAHairAndAMapIsRefused) {
    CRef hair = Hair();
    struct Case {
        const char* what;
        CString items;
    };
    // Each case lacks a hair, a map, or both. A plain mesh does not count as a hair.
    const Case cases[] = {
        {"no argument", L""},
        {"a hair alone", hair.GetAsText()},
        {"a map alone", map.GetAsText()},
        {"a mesh and a map", skin.GetAsText() + L"," + map.GetAsText()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log is cleared before each case, so back() is this run's last line.
        Scene().log.clear();
        EXPECT_EQ(Run(L"Korvane_kqGradientMapHairCombApplyCmd", {CValue(c.items)}).status, CStatus::InvalidArgument);
        ASSERT_FALSE(Scene().log.empty());
        EXPECT_EQ(Scene().log.back().text,
                  Tagged(L"Please select a hair object and a weightmap (or use it at command argument)!"));
        EXPECT_EQ(Scene().log.back().severity, siErrorMsg);
    }
    // A refused run creates no property and stacks no operator.
    EXPECT_FALSE(Property().IsValid());
    EXPECT_TRUE(Scene().Get(PrimitiveOf(hair))->stack.empty());
}

TEST_F(HairComb, WithoutGeneratorTheApplyWarnsAndTheCombRootsOneGuidePerVertex) {
    kvhost::HairOptions noGenerator;
    noGenerator.generator = false;
    // The hair has no generator, so the cluster lookup has nothing to read.
    CRef hair = Hair(-1, noGenerator);
    ASSERT_EQ(Apply(hair).status, CStatus::OK);

    long warnings = 0;
    for (const kvhost::LogLine& line : Scene().log) warnings += line.severity == siWarningMsg;
    // Exactly two warnings are expected, and one of them is the missing-generator message counted
    // just below.
    EXPECT_EQ(warnings, 2);
    EXPECT_EQ(LogCount(Tagged(L"No Hair Generator found on the hair: cannot find if there is a Input cluster, sorry!")), 1);
    EXPECT_FALSE(LogHas(Tagged(L"Nb Connected clusters: 0")));
    // The run still finishes with the closing line.
    EXPECT_EQ(Scene().log.back().text, L"[KorvanePlugin] Done --------------------------------------");

    const MATH::CVector3Array built = Built(hair);
    const MATH::CVector3Array combed = Combed(hair);
    // Compares the last point of guide 12, the centre guide. The ramp rises along +X, so the tip
    // must move more than 0.5 that way.
    EXPECT_GT(combed[12 * kPoints + kPoints - 1].GetX(), built[12 * kPoints + kPoints - 1].GetX() + 0.5);
}

// A comb on a hair whose gradient map reads that hair would read its own output:
// the host refuses to apply it, the command says so and keeps nothing of the run.
TEST_F(HairComb, ApplyClosingACycleThroughTheMapIsRefusedAndLeavesNothing) {
    CRef hair = Hair();
    // A proximity map is applied on the skin's map, and the hair is connected to it. The map then
    // reads the hair, so a comb on that hair reading the map would close a cycle.
    Scene().selection = {map};
    ASSERT_EQ(Run(L"Korvane_kqProximityMapApplyCmd").status, CStatus::OK);
    Scene().selection.clear();
    const CRef proximity = Find(map.GetAsText().Std() + L"_ProximityMap");
    ASSERT_TRUE(proximity.IsValid());
    ASSERT_EQ(Run(L"Korvane_kqProximityMapAddConnexionCmd", {CValue(proximity.GetAsText()), CValue(hair)}).status,
              CStatus::OK);
    Scene().log.clear();
    // The run fails rather than being refused as an invalid argument.
    EXPECT_EQ(Apply(hair).status, CStatus::Fail);
    EXPECT_TRUE(LogHas(L"ApplyOp: kqGradientMapHairCombOp cannot connect \"" + map.GetAsText().Std() +
                       L"\" to port group 2: the operators would read each other's output in a cycle"));
    // The failure lists every port target in port-group order, joined by ";".
    EXPECT_TRUE(LogHas(Tagged(L"Unable to apply kqGradientMapHairCombOp to: hair;hair.GradientMapHairComb;" +
                              map.GetAsText().Std() + L";skin.polymsh;skin.polymsh.cls.HairEmitterCls;" +
                              L"hair.hair.cls.HairCombCls")));
    EXPECT_EQ(Scene().log.back().severity, siErrorMsg);
    // No closing line is written after the failure.
    EXPECT_FALSE(LogHas(L"[KorvanePlugin] Done --------------------------------------"));
    EXPECT_FALSE(Property().IsValid());
    EXPECT_EQ(Scene().FindByFullName(L"hair.hair.cls.HairCombCls"), nullptr);
    EXPECT_TRUE(Scene().Get(PrimitiveOf(hair))->stack.empty());
    const MATH::CVector3Array built = Built(hair);
    const MATH::CVector3Array evaluated = Combed(hair);
    // The evaluated guides equal the built ones, since no operator is left to move them.
    for (long g = 0; g < 25; ++g) ExpectSameGuide(evaluated, built, g);
}

// The map kinds that read their object: applied on a map of a hair whose comb
// reads that map, they would read their own output. Each such map is refused
// and keeps nothing of the run; the other selected maps are still applied.
TEST_F(HairComb, MapKindReadingACombedHairWhoseCombReadsItsMapIsRefused) {
    // Each kind is paired with the operator preset named in its log messages.
    const struct {
        const wchar_t* kind;
        const wchar_t* preset;
    } kinds[] = {
        {L"ProximityMap", L"kqProximityMapOp"},
        {L"TensionMap", L"kqTensionMapOp"},
        {L"SmoothMap", L"kqSmoothMapOp"},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(CString(k.kind).GetAsciiString());
        // Each kind starts from a fresh scene, so the operators left by the previous kind cannot
        // change the outcome.
        kvhost::ResetScene();
        skin = Grid(L"skin", 4, 4, 4.0);
        map = NewMap(skin, L"Gradient", Ramp());
        CRef hair = Hair();
        // A map on the hair needs one weight per hair point, 25 * kPoints, all zero here.
        const CRef hairMap = NewMap(hair, L"Length", std::vector<double>(size_t(25 * kPoints), 0.0));
        // The comb now reads hairMap. A map operator applied on hairMap would read the hair, which
        // is the comb's output.
        ASSERT_EQ(Apply(hair, hairMap).status, CStatus::OK);

        Scene().log.clear();
        // Both maps are selected: hairMap must be refused while the skin's map still gets applied.
        Scene().selection = {hairMap, map};
        // The command's status is Fail even though one of the two maps was applied.
        EXPECT_EQ(Run((L"Korvane_kq" + std::wstring(k.kind) + L"ApplyCmd").c_str()).status, CStatus::Fail);
        Scene().selection.clear();
        EXPECT_TRUE(LogHas(L"ApplyOp: " + std::wstring(k.preset) +
                           L" cannot connect \"hair\" to port group 1: the operators would read each other's "
                           L"output in a cycle"));
        const std::wstring unable =
            Tagged(L"Unable to apply " + std::wstring(k.preset) + L" to: " + hairMap.GetAsText().Std() + L";hair;");
        EXPECT_EQ(std::count_if(Scene().log.begin(), Scene().log.end(),
                                [&](const kvhost::LogLine& l) {
                                    return l.text.rfind(unable, 0) == 0 && l.severity == siErrorMsg;
                                }),
                  1);
        // Nothing of the hair's map run is left: no property, no operator, no blob.
        EXPECT_EQ(Scene().Get(hairMap)->stack.size(), 0u);
        EXPECT_FALSE(Find(L"hair.hair.cls.WeightMapCls.Length_" + std::wstring(k.kind)).IsValid());
        EXPECT_FALSE(Find(L"hair.TensionMapBlob").IsValid());
        // The skin's map got its property, operator and page.
        EXPECT_EQ(Scene().Get(map)->stack.size(), 1u);
        const CustomProperty applied(Find(map.GetAsText().Std() + L"_" + k.kind));
        ASSERT_TRUE(applied.IsValid());
        EXPECT_TRUE(Scene().Get(applied.GetRef())->property->pageOpen);
        // The log still ends with the closing line, because the skin's map finished after the
        // refusal.
        EXPECT_EQ(LogTexts().back(), L"[KorvanePlugin] Done --------------------------------------");
    }
}

// ---- property ------------------------------------------------------------------------

TEST_F(HairComb, PropertyDefinesTheCombSettingsAndItsPage) {
    ASSERT_EQ(Apply(Hair()).status, CStatus::OK);
    CustomProperty property = Property();
    struct Case {
        const wchar_t* name;
        CValue::DataType type;
        CValue def, min, max;
    };
    const Case cases[] = {
        {L"Enable", CValue::siBool, CValue(true), CValue(), CValue()},
        {L"CombHigh", CValue::siDouble, CValue(1.0), CValue(0.0), CValue(1.0)},
        {L"CombWidth", CValue::siDouble, CValue(1.0), CValue(0.0), CValue(1.0)},
    };
    CParameterRefArray params = property.GetParameters();
    // There are four parameters. The first three are checked field by field, and the fourth is the
    // Shape curve.
    ASSERT_EQ(params.GetCount(), 4);
    for (LONG i = 0; i < 3; ++i) {
        const Case& c = cases[i];
        Parameter p = params.GetItem(i);
        SCOPED_TRACE(p.GetScriptName().GetAsciiString());
        EXPECT_EQ(p.GetScriptName(), c.name);
        EXPECT_EQ(p.GetValueType(), c.type);
        // Every slider parameter shares the same capability flags.
        EXPECT_EQ(p.GetCapabilities(), 5);
        EXPECT_EQ(p.GetDefault(), c.def);
        EXPECT_EQ(p.GetMin(), c.min);
        EXPECT_EQ(p.GetMax(), c.max);
        EXPECT_EQ(p.GetSuggestedMin(), c.min);
        EXPECT_EQ(p.GetSuggestedMax(), c.max);
        EXPECT_EQ(p.GetDescription(), L"");
    }
    EXPECT_EQ(params.GetItem(3).GetScriptName(), L"Shape");

    // The default profile: flat at the root, a quarter near 40 %, a tenth at the tip.
    FCurve shape(property.GetParameterValue(L"Shape", DBL_MAX));
    ASSERT_EQ(shape.GetNumKeys(), 3);
    // Key times run from 0 to 100 along the guide and values are percentages, so 40 maps to 25 and
    // 100 maps to 10.
    EXPECT_EQ(double(shape.Eval(CTime(0.0))), 0.0);
    EXPECT_NEAR(double(shape.Eval(CTime(40.0))), 25.0, 1e-9);
    EXPECT_NEAR(double(shape.Eval(CTime(100.0))), 10.0, 1e-9);
    double lx, ly, rx, ry;
    shape.GetKeyTangents(0, lx, ly, rx, ry);
    // The first key's tangents are symmetric about the key.
    EXPECT_EQ(std::vector<double>({lx, ly, rx, ry}), std::vector<double>({0.0, -30.0, 0.0, 30.0}));

    const Node* layout = Scene().Get(Scene().Get(property.GetRef())->property->layout);
    ASSERT_NE(layout, nullptr);
    // Only the end of the help path is compared, so the folder part may vary.
    const std::wstring help = layout->layout->attributes.at(siUIHelpFile).GetAsText().Std();
    const std::wstring page = L"/gradienthaircomb.html";
    ASSERT_GT(help.size(), page.size());
    EXPECT_EQ(help.substr(help.size() - page.size()), page);
    std::vector<std::wstring> entries;
    for (const kvhost::LayoutEntry& e : layout->layout->entries) entries.push_back(e.type + L" " + e.name + L"|" + e.label);
    // Enable sits outside the group, and the group holds the two sliders and the curve in this
    // order.
    EXPECT_EQ(entries, (std::vector<std::wstring>{L"Item Enable|", L"Group |General", L"Item CombHigh|Comb High",
                                                  L"Item CombWidth|Comb Width", L"Item Shape|Shape", L"EndGroup |"}));
}

// ---- combing ---------------------------------------------------------------------------

TEST_F(HairComb, GuideOnARampLiesInTheGradientPlaneFollowsTheShapeAndKeepsItsLengthFromTheRoot) {
    // The guides float above their roots, so the length from the root, 0.5 + 1.5, must survive
    // combing.
    CRef hair = FloatingHair();
    ASSERT_EQ(Apply(hair).status, CStatus::OK);
    const MATH::CVector3Array p = Combed(hair);
    FCurve shape(Property().GetParameterValue(L"Shape", DBL_MAX));

    for (long v : kInnerVertices) {
        SCOPED_TRACE("guide " + std::to_string(v));
        const MATH::CVector3 root = Vertex(v);
        EXPECT_NEAR(PolylineFrom(root, p, v), 2.0, 1e-9);
        // Point k sits at ratio (t_k, profile_k) in the plane through the root spanned by +X and +Y.
        const double ratio = (p[v * kPoints].GetX() - root.GetX()) * 14.0;
        for (long k = 0; k < kPoints; ++k) {
            const MATH::CVector3& q = p[v * kPoints + k];
            // Point k sits at t = (k + 1) / 14, so the tip, k = 13, is at t = 1.
            const double t = (k + 1) / 14.0;
            EXPECT_NEAR(q.GetZ(), root.GetZ(), 1e-12) << "point " << k;
            EXPECT_NEAR(q.GetX() - root.GetX(), ratio * t, 1e-9) << "point " << k;
            EXPECT_NEAR(q.GetY(), ratio * double(shape.Eval(CTime(100.0 * t))) / 100.0, 1e-9) << "point " << k;
        }
    }
    // The default profile peaks near the 6th point at about a quarter and ends at a tenth.
    const double ratio = (p[12 * kPoints].GetX() - Vertex(12).GetX()) * 14.0;
    long peak = 0;
    for (long k = 1; k < kPoints; ++k)
        if (p[12 * kPoints + k].GetY() > p[12 * kPoints + peak].GetY()) peak = k;
    EXPECT_GE(peak, 4);
    EXPECT_LE(peak, 6);
    // Point 5 is at t = 6/14, about 0.43, where the curve is near 25 %, so y / ratio comes out
    // about 0.25.
    EXPECT_NEAR(p[12 * kPoints + 5].GetY() / ratio, 0.25, 0.01);
    // The tip is at t = 1, where the curve gives 10 %, so y / ratio is 0.1.
    EXPECT_NEAR(p[12 * kPoints + 13].GetY() / ratio, 0.1, 1e-9);
}

TEST_F(HairComb, CombHighZeroLaysGuidesFlatAndEvenlySpacedAlongTheGradient) {
    CRef hair = Hair();
    ASSERT_EQ(Apply(hair).status, CStatus::OK);
    // With CombHigh at 0, the Shape curve does not lift the guides, so they lie flat in the skin
    // plane.
    Property().PutParameterValue(L"CombHigh", CValue(0.0), DBL_MAX);
    const MATH::CVector3Array p = Combed(hair);
    for (long v : kInnerVertices) {
        const MATH::CVector3 root = Vertex(v);
        for (long k = 0; k < kPoints; ++k) {
            // The full 2-unit length is spread evenly along +X. For example, the tip (k = 13) ends
            // exactly 2.0 past the root.
            const MATH::CVector3 expected = root + MATH::CVector3(2.0 * (k + 1) / 14.0, 0.0, 0.0);
            EXPECT_TRUE(p[v * kPoints + k].EpsilonEquals(expected, 1e-9)) << "guide " << v << " point " << k;
        }
    }
}

TEST_F(HairComb, GuidesWithNothingToFollowStayAsTheyCame) {
    CRef hair = Hair();
    ASSERT_EQ(Apply(hair).status, CStatus::OK);
    CustomProperty property = Property();
    // The operator node stays in place across cases, so its write counter can be compared before
    // and after each evaluation.
    const Node* op = Scene().Get(Scene().Get(PrimitiveOf(hair))->stack[0]);
    struct Case {
        const char* what;
        std::vector<double> weights;
        double combHigh, combWidth;
        bool enable;
        // Whether the operator writes at all: only the disabled comb skips writing, while the
        // other cases write guides equal to the built ones.
        bool written;
    };
    // Adding a constant keeps the ramp's shape but moves every weight outside the scan's starting
    // extremes.
    auto shifted = [](double by) {
        std::vector<double> w = Ramp();
        for (double& x : w) x += by;
        return w;
    };
    const Case cases[] = {
        {"every weight the same", std::vector<double>(25, 0.5), 1.0, 1.0, true, true},
        {"both sliders at 0", Ramp(), 0.0, 0.0, true, true},
        {"comb disabled", Ramp(), 1.0, 1.0, false, false},
        // The scan starts its highest at -2 and its lowest at 2: weights beyond
        // them leave one extreme held by no neighbour, so there is no gradient.
        {"every weight above 2", shifted(5.0), 1.0, 1.0, true, true},
        {"every weight below -2", shifted(-6.0), 0.0, 1.0, true, true},
        {"weights that are not numbers", std::vector<double>(25, std::nan("")), 1.0, 1.0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClusterProperty(map).GetElements().PutArray(CDoubleArray(c.weights));
        property.PutParameterValue(L"CombHigh", CValue(c.combHigh), DBL_MAX);
        property.PutParameterValue(L"CombWidth", CValue(c.combWidth), DBL_MAX);
        property.PutParameterValue(L"Enable", CValue(c.enable), DBL_MAX);
        // The write counter is read before the evaluation, so the comparison measures this case
        // only.
        const long writesBefore = op->writes;
        const MATH::CVector3Array p = Combed(hair);
        EXPECT_EQ(op->writes > writesBefore, c.written);
        const MATH::CVector3Array built = Built(hair);
        // Whether or not it wrote, the operator must leave every guide exactly as built.
        for (long g = 0; g < 25; ++g) ExpectSameGuide(p, built, g);
    }
}

// A weight that is no number combs as a weight of 0 would: every guide stays
// finite, and the guides around it follow the gradient toward or away from it.
TEST_F(HairComb, ANonFiniteWeightCombsAsA0) {
    CRef hair = Hair();
    ASSERT_EQ(Apply(hair).status, CStatus::OK);
    std::vector<double> weights = Ramp();
    // The baseline is computed with a real 0 at vertex 13, and each bad value must reproduce it
    // exactly.
    weights[13] = 0.0;
    ClusterProperty(map).GetElements().PutArray(CDoubleArray(weights));
    const MATH::CVector3Array expected = Combed(hair);
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        SCOPED_TRACE(bad);
        weights[13] = bad;
        ClusterProperty(map).GetElements().PutArray(CDoubleArray(weights));
        const MATH::CVector3Array p = Combed(hair);
        ASSERT_EQ(p.GetCount(), expected.GetCount());
        for (LONG i = 0; i < p.GetCount(); ++i)
            ASSERT_TRUE(std::isfinite(p[i].GetX()) && std::isfinite(p[i].GetY()) && std::isfinite(p[i].GetZ()))
                << "point " << i;
        for (long g = 0; g < 25; ++g) ExpectSameGuide(p, expected, g);
    }
}

// Around vertex 12, +X (13) and +Z (17) share the highest weight, -X (11) alone
// holds the lowest: the gradient runs from 11 to the midpoint of 13 and 17.
TEST_F(HairComb, NeighboursSharingAnExtremeCountByTheirMeanPosition) {
    std::vector<double> weights(25, 0.0);
    // Vertex 7 (-Z) gets 0.5, and vertices 11 and the rest of the grid get 0.
    weights[13] = weights[17] = 1.0;
    weights[7] = 0.5;
    ClusterProperty(map).GetElements().PutArray(CDoubleArray(weights));
    CRef hair = Hair();
    ASSERT_EQ(Apply(hair).status, CStatus::OK);
    // CombHigh 0 lays the guide flat, so its tip is 2 times the unit gradient direction.
    Property().PutParameterValue(L"CombHigh", CValue(0.0), DBL_MAX);
    const MATH::CVector3 tip = Combed(hair)[12 * kPoints + kPoints - 1] - Vertex(12);
    // The highest pair, 13 and 17, averages to (0.5, 0, 0.5) relative to 12, and the lowest, 11,
    // is at (-1, 0, 0). Their difference is (1.5, 0, 0.5), of length sqrt(10) / 2, so the tip is
    // (3, 0, 1) * 2 / sqrt(10).
    const double s = 2.0 / std::sqrt(10.0);
    EXPECT_TRUE(tip.EpsilonEquals(MATH::CVector3(3.0 * s, 0.0, 1.0 * s), 1e-9))
        << tip.GetX() << " " << tip.GetY() << " " << tip.GetZ();
}

TEST_F(HairComb, AMapOnPartOfTheEmitterWeighsItsClusterVertices) {
    // Only the centre (0) and its +X neighbour (1) carry weights; every other vertex weighs 0.
    Cluster pair;
    ASSERT_EQ(Primitive(X3DObject(skin).GetActivePrimitive()).GetGeometry().AddCluster(siVertexCluster, L"Pair",
                                                                                      CLongArray(std::vector<LONG>{12, 13}), pair),
              CStatus::OK);
    // The two weights follow the cluster's element order: vertex 12 gets 0 and vertex 13 gets 1.
    CRef partial = NewMap(pair.GetRef(), L"Partial", {0.0, 1.0});
    CRef hair = Hair();
    ASSERT_EQ(Apply(hair, partial).status, CStatus::OK);
    Property().PutParameterValue(L"CombHigh", CValue(0.0), DBL_MAX);
    const MATH::CVector3Array p = Combed(hair);

    struct Case {
        long guide;
        double towardsX;  // +1 combed to +X, -1 to -X, 0 left standing
    };
    // Guide 12 sees 13 at 1 and its other neighbours at 0, whose mean is (-1/3, 0, 0), so it is
    // combed to +X. Guide 14, on the edge, sees 13 at -X and its two 0 neighbours averaging to its
    // own position, so it is combed to -X. The neighbours of guides 6 and 0 all weigh 0, so those
    // guides do not move.
    const Case cases[] = {{12, 1.0}, {14, -1.0}, {6, 0.0}, {0, 0.0}};
    const MATH::CVector3Array built = Built(hair);
    for (const Case& c : cases) {
        SCOPED_TRACE("guide " + std::to_string(c.guide));
        // A zero expected direction means the guide must be unchanged rather than combed a zero
        // distance.
        if (c.towardsX == 0.0) {
            ExpectSameGuide(p, built, c.guide);
            continue;
        }
        const MATH::CVector3 tip = p[c.guide * kPoints + kPoints - 1] - Vertex(c.guide);
        // The tip lies the full length 2 from its root, along the expected sign of X.
        EXPECT_TRUE(tip.EpsilonEquals(MATH::CVector3(2.0 * c.towardsX, 0.0, 0.0), 1e-9));
    }
}

TEST_F(HairComb, GeneratorClusterRootsGuidesInItsPolygonsOrderAndNoFurther) {
    // Polygon 5 is the loop 6, 11, 12, 7; guides 4 and 5 lie beyond the four roots it gives.
    kvhost::HairOptions onePolygon;
    onePolygon.polygons = {5};
    // The hair asks for six guides, but the generator cluster covers only polygon 5.
    CRef hair = Hair(6, onePolygon);
    ASSERT_EQ(Apply(hair).status, CStatus::OK);
    Property().PutParameterValue(L"CombHigh", CValue(0.0), DBL_MAX);
    const MATH::CVector3Array p = Combed(hair);
    const MATH::CVector3Array built = Built(hair);

    const long roots[] = {6, 11, 12, 7};
    // The roots follow the polygon's vertex order, and all four are inner vertices, so the ramp
    // combs each one +2 along X.
    for (long g = 0; g < 4; ++g) {
        const MATH::CVector3 tip = p[g * kPoints + kPoints - 1] - Vertex(roots[g]);
        EXPECT_TRUE(tip.EpsilonEquals(MATH::CVector3(2.0, 0.0, 0.0), 1e-9)) << "guide " << g;
    }
    // The guides beyond the polygon's four roots stay as built.
    ExpectSameGuide(p, built, 4);
    ExpectSameGuide(p, built, 5);
}

TEST_F(HairComb, MissingGeneratorClusterIsReportedOnEveryUpdateAndLeavesTheGuides) {
    kvhost::HairOptions noGenerator;
    noGenerator.generator = false;
    CRef hair = Hair(3, noGenerator);
    ASSERT_EQ(Apply(hair).status, CStatus::OK);
    const std::wstring message = Tagged(L"Sorry, unable to retrieve the Hair Polygon Cluster!");
    // The apply step may already have logged the message, so the count is taken relative to it.
    const long before = LogCount(message);
    Combed(hair);
    // The frame moves between the two evaluations. The count expects one message from each.
    Scene().frame = 2.0;
    const MATH::CVector3Array p = Combed(hair);
    EXPECT_EQ(LogCount(message), before + 2);
    const MATH::CVector3Array built = Built(hair);
    // The three guides stay as built on both evaluations.
    for (long g = 0; g < 3; ++g) ExpectSameGuide(p, built, g);
}

// ---- shell -------------------------------------------------------------------------------

TEST(HairShell, HairVerbsGrowGuidesAndReadThemBackCombed) {
    namespace fs = std::filesystem;
    // An empty path means the scratch folder could not be made.
    const fs::path dir = kvtest::MakeScratchDir("korvane-hair");
    ASSERT_FALSE(dir.empty());
    // The script builds the same scene as the fixture through the shell. It then prints the guide
    // and point counts, applies the comb with CombHigh at 0, and prints one tip.
    std::ofstream(dir / "hair.lua") << R"(
local skin = host.grid('skin', 4, 4, 4, 4)
local st, maps = host.run('CreateWeightMap', '', skin, 'Gradient')
local w = {}
for v = 0, 24 do w[#w + 1] = (v % 5) / 4 end
host.set_weights(maps[1], w)
local hair = host.hair('hair', skin, nil, {length = 2})
local given = {}
for k = 0, 13 do given[#given + 1] = {0, k, 0} end
host.hair('tuft', 'skin', given, {generator = false})
print(#host.hair_points(hair), #host.hair_points(hair)[1], #host.hair_points('tuft'))
host.run('Korvane_kqGradientMapHairCombApplyCmd', hair:fullname() .. ',' .. maps[1]:fullname())
host.set(host.find('hair.GradientMapHairComb'), 'CombHigh', 0)
host.evaluate()
local tip = host.hair_points(hair)[13][14]
print(string.format('%.6f %.6f %.6f', tip[1], tip[2], tip[3]))
)";
    // The shell's output goes to the out file, which is read back after the run.
    const int code = kvtest::RunProgram(KORVANE_SHELL_PATH,
                                        {"--quiet", "--user-path", dir.string(), (dir / "hair.lua").string()}, dir / "out");
    std::stringstream out;
    out << std::ifstream(dir / "out").rdbuf();
    std::error_code ignored;
    // The folder is removed before the assertions, because a failing ASSERT returns at once and
    // would otherwise leave it behind.
    fs::remove_all(dir, ignored);
    ASSERT_EQ(code, 0) << out.str();
    // The first line gives 25 guides, 14 points per guide and one tuft guide. Lua counts from 1,
    // so guide 13, point 14 is the tip of guide 12, rooted at the origin and laid flat 2 along +X.
    EXPECT_EQ(out.str(), "25\t14\t1\n2.000000 0.000000 0.000000\n");
}

}  // namespace
