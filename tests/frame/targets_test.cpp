// Targets of the apply commands: picking, the selection, weight maps made from
// them, the kinds' properties and operators, through the plug-in's own helpers.
#include <algorithm>

#include "host_fixture.h"
#include "kqHelpers.h"

namespace {

using namespace XSI;
using kvhost::Node;

// Helpers shared by the target tests. The apply helpers work on a two-entry argument array: entry
// 0 holds the targets and entry 1 the weight maps made from them.
class Targets : public kvtest::HostTest {
protected:
    /// The argument array the apply commands start from: two empty entries.
    static CValueArray EmptyArguments() {
        // Both entries start as empty arrays, so the helpers can read and append to them without
        // first checking their type.
        CValueArray args(2);
        args[0] = CValue(CValueArray());
        args[1] = CValue(CValueArray());
        return args;
    }
    // Unpacks entry i of the argument array into references, in order, so the tests can compare
    // whole lists.
    static std::vector<CRef> Entry(const CValueArray& args, LONG i) {
        CValueArray entry = args[i];
        std::vector<CRef> out;
        for (LONG k = 0; k < entry.GetCount(); ++k) out.push_back(CRef(entry[k]));
        return out;
    }
    static CRef Parent(const CRef& r) { return SIObject(r).GetParent(); }
    /// The 3D object a weight map was made on: map, cluster, primitive, object.
    static CRef ObjectOf(const CRef& map) { return Parent(Parent(Parent(map))); }

    // The clusters on the object's active primitive geometry; used to count the clusters that a
    // helper made or did not make.
    std::vector<CRef> Clusters(const CRef& object) {
        CRefArray all = X3DObject(object).GetActivePrimitive().GetGeometry().GetClusters();
        return all.Std();
    }
    // Runs CreateWeightMap on the target under the given name. Exactly one map is expected back;
    // when none comes back an empty reference is returned, so callers fail on it instead of
    // indexing an empty array.
    CRef MapOn(const CRef& target, const wchar_t* name) {
        kvtest::CommandResult r =
            Run(L"CreateWeightMap", {CValue(L""), CValue(target), CValue(name), CValue(L""), CValue(false)});
        CValueArray made = r.value;
        EXPECT_EQ(made.GetCount(), 1);
        return made.GetCount() ? CRef(made[0]) : CRef();
    }
    // Adds a vertex cluster holding the given point indices to the object's geometry and returns
    // it.
    CRef PointCluster(const CRef& object, const wchar_t* name, std::vector<LONG> elements) {
        Cluster out;
        Geometry geometry = X3DObject(object).GetActivePrimitive().GetGeometry();
        geometry.AddCluster(siVertexCluster, name, CLongArray(elements), out);
        return out.GetRef();
    }
    /// True when `first` is logged before `second`.
    bool LoggedInOrder(const std::vector<std::wstring>& lines) const {
        // Each line is searched from just after the previous match, so the lines must appear in
        // the given order but need not be next to each other; a line expected twice must be listed
        // twice.
        auto log = LogTexts();
        auto at = log.begin();
        for (const auto& line : lines) {
            at = std::find(at, log.end(), line);
            if (at == log.end()) return false;
            ++at;
        }
        return true;
    }
};

// ---- where the targets come from ---------------------------------------------------

TEST_F(Targets, SelectedObjectsAreUsedInSelectionOrderWithoutAPick) {
    // Selected in the order c, a, b, which differs from the order they were created, so the check
    // shows that selection order is what counts.
    CRef a = Grid(L"a"), b = Grid(L"b"), c = Grid(L"c");
    Select(c);
    Select(a);
    Select(b);
    Pick(a);  // a pick the helper must leave alone

    CValueArray args = EmptyArguments();
    // With a selection present, entry 0 is expected to stay empty and entry 1 to get one map per
    // selected object.
    hlpGetWeightMapTargets(args, L"ProximityWeightMap");

    EXPECT_TRUE(Entry(args, 0).empty());
    std::vector<CRef> maps = Entry(args, 1);
    ASSERT_EQ(maps.size(), 3u);
    const CRef expected[] = {c, a, b};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ObjectOf(maps[i]), expected[i]) << i;
        EXPECT_EQ(SIObject(maps[i]).GetName(), L"ProximityWeightMap");
        EXPECT_EQ(maps[i].GetClassID(), siClusterPropertyID);
    }
    // The queued pick is still there and no prompt was logged: with a selection, the helper
    // neither prompted nor consumed a pick.
    EXPECT_EQ(Scene().picks.size(), 1u);
    EXPECT_FALSE(LogHas(L"[KorvanePlugin] >> Pick Target(s)..."));
}

TEST_F(Targets, SelectionIsAppendedAfterWhatTheListHolds) {
    CRef a = Grid(L"a"), b = Grid(L"b"), held = Grid(L"held");
    Select(a);
    Select(b);
    CValueArray args = EmptyArguments();
    CValueArray list;
    list.Add(CValue(held));
    args[0] = CValue(list);
    // The selection is appended after what entry 0 already held, not put in its place.
    hlpGetSelection(args);
    EXPECT_EQ(Entry(args, 0), (std::vector<CRef>{held, a, b}));
}

TEST_F(Targets, TwoPicksThenCancelMakeTwoMapsInPickOrder) {
    CRef a = Grid(L"a"), b = Grid(L"b");
    // Picks are queued before the helper runs; PickEnd queues the cancel that ends picking.
    Pick(b);
    Pick(a);
    PickEnd();

    CValueArray args = EmptyArguments();
    hlpGetWeightMapTargets(args, L"MixWeightMap");

    EXPECT_TRUE(LoggedInOrder({L"[KorvanePlugin] >> Pick Target(s)...", L"[KorvanePlugin] >> Picked : b",
                               L"[KorvanePlugin] >> Picked : a"}));
    // The picked objects end up selected in pick order, b then a.
    EXPECT_EQ(Scene().selection, (std::vector<CRef>{b, a})) << "the picks stay selected";
    std::vector<CRef> maps = Entry(args, 1);
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(ObjectOf(maps[0]), b);
    EXPECT_EQ(ObjectOf(maps[1]), a);
    // All queued picks, including the cancel, were consumed.
    EXPECT_TRUE(Scene().picks.empty());
}

TEST_F(Targets, CancelledPickingMakesNothing) {
    struct Case {
        const char* what;
        bool refusedClickFirst;
        bool cancelClick;
    };
    const Case cases[] = {
        {"an immediate cancel", false, true},
        {"no click at all", false, false},
        {"a click the object filter refuses, then cancel", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh scene, so clusters, selection and log from the previous
        // case cannot leak into it.
        kvhost::ResetScene();
        CRef a = Grid(L"a");
        if (c.refusedClickFirst) Pick(PointCluster(a, L"Corner", {0}));
        if (c.cancelClick) PickEnd();

        CValueArray args = EmptyArguments();
        hlpGetWeightMapTargets(args, L"TensionWeightMap");

        EXPECT_TRUE(Entry(args, 0).empty());
        EXPECT_TRUE(Entry(args, 1).empty());
        EXPECT_EQ(Clusters(a).size(), c.refusedClickFirst ? 1u : 0u) << "no cluster made for a map";
        EXPECT_TRUE(Scene().selection.empty());
        EXPECT_TRUE(LogHas(L"[KorvanePlugin] >> Pick Target(s)..."));
        for (const auto& line : LogTexts()) EXPECT_EQ(line.find(L"Picked : "), std::wstring::npos) << "logged a pick";
    }
}

TEST_F(Targets, TheSameObjectPickedTwiceIsListedTwice) {
    CRef a = Grid(L"a");
    Pick(a);
    Pick(a);
    PickEnd();
    CValueArray args = EmptyArguments();
    // With the object filter each admitted click is appended to entry 0, even when it repeats an
    // object.
    hlpPickTargets(args, siObjectFilter);
    EXPECT_EQ(Entry(args, 0), (std::vector<CRef>{a, a}));
    EXPECT_EQ(LogCount(L"[KorvanePlugin] >> Picked : a"), 2);

    // The second map on the same object goes into a new cluster: WeightMapCls, then WeightMapCls1.
    hlpCreateWeightMap(args, L"SmoothWeightMap");
    std::vector<CRef> maps = Entry(args, 1);
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_NE(maps[0], maps[1]);
    EXPECT_EQ(maps[0].GetAsText(), L"a.polymsh.cls.WeightMapCls.SmoothWeightMap");
    EXPECT_EQ(maps[1].GetAsText(), L"a.polymsh.cls.WeightMapCls1.SmoothWeightMap");
}

TEST_F(Targets, ConnexionPickLogsItsPromptAndTakesOneAdmittedClick) {
    struct Case {
        const wchar_t* filter;
        const wchar_t* log;
    };
    const Case cases[] = {
        {siObjectFilter, L"[KorvanePlugin] >>  >> Pick A object"},
        {siPropertyFilter, L"[KorvanePlugin] >>  >> Pick A property"},
        {siCurveFilter, L"[KorvanePlugin] >>  >> Pick A curve"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(CString(c.filter).GetAsciiString()));
        kvhost::ResetScene();
        CRef grid = Grid(L"grid");
        CRef map = MapOn(grid, L"Weights");
        std::string error;
        kvhost::NurbsCurveModel line;
        ASSERT_TRUE(line.SetUniform(1, {{0, 0, 0}, {1, 0, 0}}, &error)) << error;
        kvhost::NurbsCurveListModel curves;
        curves.AddCurve(line);
        CRef curve = Scene().Ref(kvhost::AddCurveObject(L"crv", curves, 0));
        // The object that this case's filter is expected to admit: the weight map for the property
        // filter, the curve object for the curve filter, otherwise the grid.
        CRef wanted = CString(c.filter) == siPropertyFilter ? map : CString(c.filter) == siCurveFilter ? curve : grid;

        // A cluster is admitted by none of these filters: the next click is taken.
        Pick(PointCluster(grid, L"Corner", {0}));
        Pick(wanted);
        Pick(grid);
        CRef picked;
        hlpPickConnexions(picked, c.filter);
        EXPECT_EQ(picked, wanted);
        EXPECT_EQ(LogCount(c.log), 1);
        EXPECT_EQ(Scene().picks.size(), 1u) << "one pick only";

        // The leftover pick is cleared so that the next call meets only the cancel.
        Scene().picks.clear();
        PickEnd();
        hlpPickConnexions(picked, c.filter);
        EXPECT_FALSE(picked.IsA(siX3DObjectID)) << "a cancel fails the caller's class test";
        EXPECT_FALSE(picked.IsA(siPropertyID));
    }
}

// ---- weight maps, properties, operators -------------------------------------------

TEST_F(Targets, WeightMapsComeInTargetOrderAndEntryZeroEndsEmpty) {
    CRef a = Grid(L"a"), b = Grid(L"b");
    CRef existing = MapOn(a, L"Painted");
    CRef cluster = PointCluster(b, L"Tip", {5, 2, 9});
    CRef property = SceneItem(b).AddProperty(L"CustomProperty", false, L"Options");
    CRef model = Scene().Ref(kvhost::AddModel(L"Rig", 0));
    CRef already = Grid(L"already");

    CValueArray args = EmptyArguments();
    CValueArray targets;
    // Targets of every kind: an existing weight map, an object, a cluster, a primitive, a property
    // and a model.
    for (CRef r : {existing, b, cluster, X3DObject(b).GetActivePrimitive().GetRef(), property, model})
        targets.Add(CValue(r));
    args[0] = CValue(targets);
    CValueArray made;
    // Entry 1 already holds a reference, to show that new maps are appended after it.
    made.Add(CValue(already));
    args[1] = CValue(made);

    hlpCreateWeightMap(args, L"SmoothWeightMap");

    EXPECT_TRUE(Entry(args, 0).empty());
    std::vector<CRef> maps = Entry(args, 1);
    ASSERT_EQ(maps.size(), 4u) << "appended after what entry 1 held; primitive, property and model dropped";
    EXPECT_EQ(maps[0], already);
    EXPECT_EQ(maps[1], existing) << "a weight map passes through unchanged";
    EXPECT_EQ(maps[2].GetAsText(), L"b.polymsh.cls.WeightMapCls.SmoothWeightMap");
    // A map for a selected cluster is made in that cluster, Tip, not in a new WeightMapCls.
    EXPECT_EQ(maps[3].GetAsText(), L"b.polymsh.cls.Tip.SmoothWeightMap");
    EXPECT_EQ(Weights(maps[3]).size(), 3u) << "the map covers the selected cluster";
    EXPECT_EQ(Clusters(a).size(), 1u) << "no second map for a selected weight map";
    // The existing map's cluster still holds only that map.
    EXPECT_EQ(SceneItem(Parent(existing)).GetProperties().GetCount(), 1);

    // The property of a selected map goes on that map's own cluster.
    CValue value(existing);
    // The property name is the map's own name, Painted, joined to the kind with "_".
    CustomProperty prop = hlpAddCustomProp(value, L"SmoothMap");
    ASSERT_TRUE(prop.IsValid());
    EXPECT_EQ(prop.GetParent(), Parent(existing));
    EXPECT_EQ(prop.GetName(), L"Painted_SmoothMap");
}

TEST_F(Targets, EachKindsPropertyIsNamedAfterItsMapAndDefinedBeforeItReturns) {
    struct Case {
        const wchar_t* kind;
        const wchar_t* map;
    };
    const Case cases[] = {
        {L"CacheMap", L"CacheWeightMap"},         {L"ProximityMap", L"ProximityWeightMap"},
        {L"MixMap", L"MixWeightMap"},             {L"ExpressionMap", L"ExpressionWeightMap"},
        {L"TensionMap", L"TensionWeightMap"},     {L"SmoothMap", L"SmoothWeightMap"},
        {L"GradientCurveMap", L"GradientCurveWeightMap"},
    };
    for (const Case& c : cases) {
        const std::wstring kind = c.kind;
        SCOPED_TRACE(CString(kind).GetAsciiString());
        kvhost::ResetScene();
        CRef map = MapOn(Grid(L"ball"), c.map);
        // The name of the Define callback for this kind; the scene counts calls and reports
        // missing callbacks by this name.
        const std::wstring define = L"Korvane_kq" + kind + L"Prop_Define";

        CValue value(map);
        CustomProperty prop = hlpAddCustomProp(value, kind);
        // Read right after the helper returns, so later calls on the property cannot change the
        // count.
        const long definesAtReturn = Scene().callbacksInvoked[define];

        ASSERT_TRUE(prop.IsValid()) << "the property exists whether or not its Define is written";
        EXPECT_EQ(prop.GetName(), std::wstring(c.map) + L"_" + kind);
        EXPECT_EQ(prop.GetParent(), Parent(map));
        EXPECT_EQ(Scene().Get(prop.GetRef())->property->preset, L"Korvane_kq" + kind + L"Prop");
        EXPECT_EQ(definesAtReturn, 1);
        const auto& missing = Scene().missingCallbacksReported;
        // Two outcomes are accepted: a reported missing Define with its log line, or defined
        // parameters whose first is Enable.
        if (std::find(missing.begin(), missing.end(), define) != missing.end()) {
            EXPECT_TRUE(LogHas(L"callback not found: " + define));
        } else {
            CParameterRefArray params = prop.GetParameters();
            ASSERT_GT(params.GetCount(), 0);
            EXPECT_EQ(params.GetItem(0).GetScriptName(), L"Enable");
        }
    }
}

TEST_F(Targets, PropertyOnAnObjectIsNamedAfterTheKindAndMayBeAddedTwice) {
    CRef hair = Grid(L"hair");
    CustomProperty first = hlpAddCustomPropOnObject(hair, L"GradientMapHairComb");
    CustomProperty second = hlpAddCustomPropOnObject(hair, L"GradientMapHairComb");
    ASSERT_TRUE(first.IsValid());
    ASSERT_TRUE(second.IsValid());
    EXPECT_EQ(first.GetFullName(), L"hair.GradientMapHairComb");
    // A second property of the same kind on the same object gets the suffix 1 rather than failing.
    EXPECT_EQ(second.GetFullName(), L"hair.GradientMapHairComb1");
    EXPECT_EQ(Scene().Get(first.GetRef())->property->preset, L"Korvane_kqGradientMapHairCombProp");
    // Define ran once for each of the two properties.
    EXPECT_EQ(Scene().callbacksInvoked[L"Korvane_kqGradientMapHairCombProp_Define"], 2);
}

TEST_F(Targets, PropertyOfSomethingThatIsNotAWeightMapIsNotMade) {
    CRef ball = Grid(L"ball");
    // A plain object, not a weight map, wrapped as the value for hlpAddCustomProp below.
    CValue value(ball);
    CustomProperty prop = hlpAddCustomPropOnObject(ball, L"NoSuchKind");
    EXPECT_FALSE(prop.IsValid()) << "an unregistered preset makes nothing";
    prop = hlpAddCustomProp(value, L"MixMap");
    EXPECT_FALSE(prop.IsValid());
    EXPECT_EQ(SceneItem(ball).GetProperties().GetCount(), 0);
}

TEST_F(Targets, ApplyOpReturnsTheOperatorOrAnEmptyReference) {
    CRef ball = Grid(L"ball");
    CRef map = MapOn(ball, L"SmoothWeightMap");
    CRef prop = SceneItem(Parent(map)).AddProperty(L"CustomProperty", false, L"Settings");
    // The connection set is a semicolon-separated list: the weight map, the object and the
    // property.
    const CString set = map.GetAsText() + L";" + ball.GetAsText() + L";" + prop.GetAsText();

    CRef op = hlpApplyOp(L"kqSmoothMapOp", set);
    EXPECT_EQ(op.GetClassID(), siCustomOperatorID);
    // The operator is made on the weight map and named after its preset.
    EXPECT_EQ(op.GetAsText(), map.GetAsText() + L".kqSmoothMapOp");

    EXPECT_FALSE(hlpApplyOp(L"kqNoSuchOp", set).IsValid());
    EXPECT_TRUE(LogHas(L"ApplyOp: unknown operator preset kqNoSuchOp"));
    EXPECT_FALSE(hlpApplyOp(L"kqSmoothMapOp", L"").IsValid());
    // Only the first, successful call left an operator on the map's stack.
    EXPECT_EQ(Scene().Get(map)->stack.size(), 1u) << "failed applications leave nothing behind";
}

}  // namespace
