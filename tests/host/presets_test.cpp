// "ApplyOp" with each of the eight operator presets: what each port reads, the
// operator's name, its connexion group, and the calls of its Init and Term.
#include <algorithm>
#include <functional>

#include "host_fixture.h"
#include "kqHelpers.h"

namespace {

using namespace XSI;
using kvhost::Node;

/// A scene every preset can be applied on: a mesh "ball" with a weight map, a
/// property and a blob; two more meshes with maps; a curve; a hair object
/// emitted from the ball.
struct PresetScene {
    // The mesh "ball" with its active primitive, its kinematics, the weight map "Weights", the
    // map's cluster, the "Settings" property on that cluster and the "TensionMapBlob" user data
    // blob on the ball.
    CRef ball, ballPrim, ballKine, map, cluster, prop, blob;
    CRef sideMap;  // beside the map on its cluster: an operator on the map may read it
    // Two more grids with a map each, and the curve "crv"; they are the items that connexion
    // groups take in the preset rows.
    CRef other, otherMap, third, thirdMap, crv;
    // The hair object and its primitive, the polygon cluster on the ball that emits it, and the
    // empty vertex cluster on the hair primitive.
    CRef hair, hairPrim, generatorCls, combCls;
    // A model with no geometry, which groups that read objects must refuse.
    CRef bareModel;
};

// The item that owns `r`; for a weight map this is its cluster, which map rows expect on port 1 of
// the map's group.
CRef Parent(const CRef& r) { return SIObject(r).GetParent(); }
CRef PrimOf(const CRef& object) { return X3DObject(object).GetActivePrimitive().GetRef(); }
CRef KineOf(const CRef& object) { return X3DObject(object).GetKinematics().GetRef(); }

// One expected input: port `index` of `group`, in `instance`, must read `target`.
struct PortRead {
    LONG index, group, instance;
    CRef target;
};

// One row per preset: the connection list given to ApplyOp, the item the output port writes and
// that the operator's name starts with, the output port's name, and every port it reads, listed
// group by group and in port order.
struct PresetCase {
    const wchar_t* preset;
    CString connection;
    CRef written;
    const wchar_t* outputName;
    std::vector<PortRead> reads;
    LONG connexionGroup;                // -1: the preset takes no connexions
    std::vector<CRef> connexions;       // three items the group takes
    std::function<std::vector<CRef>(const CRef&)> readsOf;  // what instance ports 0, 1 read of an item
    CRef refused;                       // an item the group cannot read
};

class Presets : public kvtest::HostTest {
protected:
    // Each map is made before the items that use it, because its cluster comes from Parent and the
    // side map and property go on that cluster.
    PresetScene Build() {
        PresetScene s;
        s.ball = Grid(L"ball");
        s.ballPrim = PrimOf(s.ball);
        s.ballKine = KineOf(s.ball);
        s.map = MapOn(s.ball, L"Weights");
        s.cluster = Parent(s.map);
        s.prop = SceneItem(s.cluster).AddProperty(L"CustomProperty", false, L"Settings");
        s.blob = SceneItem(s.ball).AddProperty(L"UserDataBlob", false, L"TensionMapBlob");
        s.sideMap = MapOn(s.cluster, L"SideWeights");
        s.other = Grid(L"other");
        s.otherMap = MapOn(s.other, L"OtherWeights");
        s.third = Grid(L"third");
        s.thirdMap = MapOn(s.third, L"ThirdWeights");
        kvhost::NurbsCurveModel line;
        std::string error;
        // Degree 1 through two points: a straight line from the origin to (1, 0, 0).
        EXPECT_TRUE(line.SetUniform(1, {{0, 0, 0}, {1, 0, 0}}, &error)) << error;
        kvhost::NurbsCurveListModel curves;
        curves.AddCurve(line);
        s.crv = Scene().Ref(kvhost::AddCurveObject(L"crv", curves, 0));

        Node* hair = Scene().CreateObject(L"hair", 0);
        Node* hairPrim = Scene().CreatePrimitive(hair, kvhost::GeometryKind::Hair);
        // Fourteen positions of three coordinates each, all zero, so the hair primitive has points
        // before clusters are added to it.
        hairPrim->geometry->xyz.assign(14 * 3, 0.0);
        s.hair = Scene().Ref(hair);
        s.hairPrim = Scene().Ref(hairPrim);
        Cluster out;
        Geometry emitter = X3DObject(s.ball).GetActivePrimitive().GetGeometry();
        // Polygon 0 of the ball becomes the emitter cluster that the hair comb preset reads on its
        // group 4.
        emitter.AddCluster(siPolygonCluster, L"Emitter", CLongArray({0}), out);
        s.generatorCls = out.GetRef();
        // An empty vertex cluster on the hair primitive, read by the hair comb preset on its group
        // 5.
        Primitive(s.hairPrim).GetGeometry().AddCluster(siVertexCluster, L"HairCombCls", CLongArray(), out);
        s.combCls = out.GetRef();
        s.bareModel = Scene().Ref(kvhost::AddModel(L"Rig", 0));
        return s;
    }

    // Runs CreateWeightMap on `target` under `name`; returns the first item the command returns,
    // or an invalid CRef when it returns nothing.
    CRef MapOn(const CRef& target, const wchar_t* name) {
        kvtest::CommandResult r =
            Run(L"CreateWeightMap", {CValue(L""), CValue(target), CValue(name), CValue(L""), CValue(false)});
        CValueArray made = r.value;
        return made.GetCount() ? CRef(made[0]) : CRef();
    }

    // Joins the items' paths with ";" and no leading separator, e.g. {a, b} gives "a;b"; this is
    // the connection string ApplyOp takes.
    static CString Join(std::initializer_list<CRef> items) {
        CString out;
        for (const CRef& r : items) out += (out.IsEmpty() ? CString() : CString(L";")) + r.GetAsText();
        return out;
    }

    std::vector<PresetCase> Cases(const PresetScene& s) {
        // Connecting an object fills instance ports 0 and 1 with its primitive and its kinematics.
        auto objectReads = [](const CRef& o) { return std::vector<CRef>{PrimOf(o), KineOf(o)}; };
        // Connecting a map fills instance ports 0 and 1 with the map and its cluster.
        auto mapReads = [](const CRef& m) { return std::vector<CRef>{m, Parent(m)}; };
        const std::vector<CRef> objects = {s.other, s.third, s.crv};
        // Not the map the operator writes: reading it would be a cycle.
        const std::vector<CRef> maps = {s.otherMap, s.thirdMap, s.sideMap};
        // The eight rows; the test indexes them 0 to 7. Each refused item is of the wrong kind for
        // its group: a map where objects go, an object where maps go, a model with no geometry.
        return {
            {L"kqCacheMapOp", Join({s.map, s.prop, s.ballPrim}), s.map, L"OutWeightMap",
             {{0, 0, 0, s.map}, {0, 1, 0, s.prop}, {0, 2, 0, s.ballPrim}}, -1, {}, nullptr, CRef()},
            {L"kqProximityMapOp", Join({s.map, s.ball, s.prop}), s.map, L"OutWeightMap",
             {{0, 0, 0, s.map}, {1, 0, 0, s.cluster}, {0, 1, 0, s.ballPrim}, {1, 1, 0, s.ballKine}, {0, 2, 0, s.prop}},
             3, objects, objectReads, s.otherMap},
            {L"kqMixMapOp", Join({s.map, s.prop}), s.map, L"OutWeightMap",
             {{0, 0, 0, s.map}, {1, 0, 0, s.cluster}, {2, 0, 0, s.ballPrim}, {0, 1, 0, s.prop}}, 2, maps, mapReads,
             s.other},
            {L"kqExpressionMapOp", Join({s.map, s.prop, s.ballPrim}), s.map, L"OutWeightMap",
             {{0, 0, 0, s.map}, {1, 0, 0, s.cluster}, {0, 1, 0, s.prop}, {0, 2, 0, s.ballPrim}}, 3, maps, mapReads,
             s.other},
            {L"kqTensionMapOp", Join({s.map, s.ball, s.prop, s.blob}), s.map, L"OutWeightMap",
             {{0, 0, 0, s.map}, {1, 0, 0, s.cluster}, {0, 1, 0, s.ballPrim}, {0, 2, 0, s.prop}, {0, 3, 0, s.blob}}, -1,
             {}, nullptr, CRef()},
            {L"kqSmoothMapOp", Join({s.map, s.ball, s.prop}), s.map, L"OutWeightMap",
             {{0, 0, 0, s.map}, {1, 0, 0, s.cluster}, {0, 1, 0, s.ballPrim}, {0, 2, 0, s.prop}}, -1, {}, nullptr,
             CRef()},
            {L"kqGradientCurveMapOp", Join({s.map, s.ball, s.prop}), s.map, L"OutWeightMap",
             {{0, 0, 0, s.map}, {1, 0, 0, s.cluster}, {0, 1, 0, s.ballPrim}, {1, 1, 0, s.ballKine}, {0, 2, 0, s.prop}},
             3, {s.crv, s.other, s.third}, objectReads, s.bareModel},
            {L"kqGradientMapHairCombOp", Join({s.hair, s.prop, s.map, s.ballPrim, s.generatorCls, s.combCls}),
             s.hairPrim, L"OutHairGeometry",
             {{0, 0, 0, s.hairPrim},
              {0, 1, 0, s.prop},
              {0, 2, 0, s.map},
              {1, 2, 0, s.cluster},
              {0, 3, 0, s.ballPrim},
              {0, 4, 0, s.generatorCls},
              {0, 5, 0, s.combCls}},
             -1, {}, nullptr, CRef()},
        };
    }

    // Calls `member` on the operator by name with the two arguments; the result value is dropped
    // and only the status is returned.
    static CStatus Invoke(const CRef& op, const wchar_t* member, CValue a, CValue b) {
        CComAPIHandler handler{CValue(op)};
        CValueArray args;
        args.Add(a);
        args.Add(b);
        CValue result;
        return handler.Invoke(member, 0, result, args);
    }

    /// The count of a callback's invocations; a callback the plug-in lacks must be reported.
    long Calls(const std::wstring& callback) {
        // A callback the plug-in does not define counts as reported missing, and then its log line
        // must be there too.
        const auto& missing = Scene().missingCallbacksReported;
        if (std::find(missing.begin(), missing.end(), callback) != missing.end()) {
            EXPECT_TRUE(LogHas(L"callback not found: " + callback));
        }
        return Scene().callbacksInvoked[callback];
    }
};

// Each row gets a fresh scene and a fresh case list, since a case holds references into the scene
// Build just made.
TEST_F(Presets, EachPresetConnectsItsPortsNamesItsOperatorAndInitsAndTermsOnce) {
    for (int row = 0; row < 8; ++row) {
        kvhost::ResetScene();
        PresetScene s = Build();
        PresetCase c = Cases(s)[size_t(row)];
        const std::wstring preset = c.preset;
        SCOPED_TRACE(CString(preset).GetAsciiString());

        CRef op = hlpApplyOp(c.preset, c.connection);
        // Asserted, because every later check reads ports and parameters through this operator.
        ASSERT_EQ(op.GetClassID(), siCustomOperatorID);
        // For example, the map's path followed by ".kqMixMapOp".
        EXPECT_EQ(op.GetAsText(), c.written.GetAsText() + L"." + preset);
        EXPECT_EQ(Operator(op).GetPresetName(), preset);

        Operator view(op);
        for (const PortRead& p : c.reads)
            EXPECT_EQ(view.GetPortAt(p.index, p.group, p.instance).GetTarget(), p.target)
                << "port (" << p.index << "," << p.group << "," << p.instance << ")";
        // The same ports, listed: group by group, each in port order.
        const CRefArray inputs = view.GetInputPorts();
        // The listing must hold exactly the ports in `reads`, so no preset reads an input the row
        // does not name.
        ASSERT_EQ(size_t(inputs.GetCount()), c.reads.size());
        for (size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(Port(inputs[LONG(i)]).GetTarget(), c.reads[i].target);
        const Node* node = Scene().Get(op);
        // The output port comes from the scene node, which is the only way to check its name and
        // the item it writes.
        OutputPort out(Scene().Ref(node->op->outputPort));
        EXPECT_EQ(out.GetName(), c.outputName);
        EXPECT_EQ(CRef(out.GetValue()), c.written);

        // Init runs once on apply, and Term must not run while the operator exists.
        EXPECT_TRUE(node->op->initCalled);
        EXPECT_EQ(Calls(preset + L"_Init"), 1);
        EXPECT_EQ(Calls(preset + L"_Term"), 0);

        if (c.connexionGroup >= 0) {
            const LONG g = c.connexionGroup;
            // The three items go in order, so instance i must read what `readsOf` gives for item
            // i.
            EXPECT_EQ(view.GetNumInstancesInGroup(g), 0) << "the connexion group starts empty";
            for (const CRef& item : c.connexions)
                EXPECT_EQ(Invoke(op, L"ConnectToGroup", CValue(g), CValue(item)), CStatus::OK);
            // The refused item must fail and leave the count at three, which the next line checks.
            EXPECT_NE(Invoke(op, L"ConnectToGroup", CValue(g), CValue(c.refused)), CStatus::OK)
                << "an item the group cannot read";
            ASSERT_EQ(view.GetNumInstancesInGroup(g), 3);
            for (LONG i = 0; i < 3; ++i) {
                std::vector<CRef> expected = c.readsOf(c.connexions[size_t(i)]);
                EXPECT_EQ(view.GetPortAt(0, g, i).GetTarget(), expected[0]) << "instance " << i;
                EXPECT_EQ(view.GetPortAt(1, g, i).GetTarget(), expected[1]) << "instance " << i;
            }
            // Removing the first connexion moves the later ones down.
            EXPECT_EQ(Invoke(op, L"DisconnectGroup", CValue(g), CValue(0L)), CStatus::OK);
            // After removing instance 0, instance i reads item i + 1, and index 2 no longer
            // exists.
            ASSERT_EQ(view.GetNumInstancesInGroup(g), 2);
            for (LONG i = 0; i < 2; ++i)
                EXPECT_EQ(view.GetPortAt(0, g, i).GetTarget(), c.readsOf(c.connexions[size_t(i + 1)])[0]);
            EXPECT_FALSE(view.GetPortAt(0, g, 2).IsValid());
            // With two instances left, index 2 is out of range and must fail.
            EXPECT_NE(Invoke(op, L"DisconnectGroup", CValue(g), CValue(2L)), CStatus::OK);
        }
        // A fixed group neither takes another item nor lets its own go.
        EXPECT_NE(Invoke(op, L"ConnectToGroup", CValue(0L), CValue(c.reads[0].target)), CStatus::OK);
        // The refused connect and disconnect must leave the first port reading what it read
        // before.
        EXPECT_NE(Invoke(op, L"DisconnectGroup", CValue(0L), CValue(0L)), CStatus::OK);
        EXPECT_EQ(view.GetPortAt(c.reads[0].index, c.reads[0].group, 0).GetTarget(), c.reads[0].target);

        // Deleting the operator calls Term once, leaves the Init count at 1 and empties the
        // operator stack of the written item.
        EXPECT_EQ(Run(L"DeleteObj", {CValue(op)}).status, CStatus::OK);
        EXPECT_FALSE(op.IsValid());
        EXPECT_EQ(Calls(preset + L"_Term"), 1);
        EXPECT_EQ(Calls(preset + L"_Init"), 1);
        EXPECT_TRUE(Scene().Get(c.written)->stack.empty());
    }
}

// The cache preset's FullPath string parameter comes first, must accept a map path, and FE holds
// an FCurve.
TEST_F(Presets, CacheOperatorHasItsPathFirstAndACurveParameter) {
    PresetScene s = Build();
    CustomOperator op(hlpApplyOp(L"kqCacheMapOp", Join({s.map, s.prop, s.ballPrim})));
    ASSERT_TRUE(op.IsValid());
    CParameterRefArray params = op.GetParameters();
    ASSERT_EQ(params.GetCount(), 2);
    EXPECT_EQ(params.GetItem(0).GetScriptName(), L"FullPath");
    EXPECT_EQ(params.GetItem(0).GetValueType(), CValue::siString);
    EXPECT_EQ(op.PutParameterValue(L"FullPath", CValue(L"Scene_Root.ball.polymsh.cls.WeightMapCls.Weights")),
              CStatus::OK);
    EXPECT_EQ(CRef(op.GetParameterValue(L"FE")).GetClassID(), siFCurveID);
}

// Each case breaks one item of an otherwise valid connection list; the log line must quote that
// item's text and its port group.
TEST_F(Presets, RefusedConnectionItemFailsWithALogLineAndMakesNothing) {
    // One scene serves every case, since a refused apply must add nothing to it.
    PresetScene s = Build();
    struct Case {
        const char* what;
        const wchar_t* preset;
        CString connection;
        std::wstring log;
    };
    const Case cases[] = {
        {"object where the map goes", L"kqSmoothMapOp", Join({s.ball, s.map, s.prop}),
         L"ApplyOp: kqSmoothMapOp cannot connect \"ball\" to port group 0"},
        {"unknown name", L"kqMixMapOp", s.map.GetAsText() + L";nosuch.Settings",
         L"ApplyOp: kqMixMapOp cannot connect \"nosuch.Settings\" to port group 1"},
        {"missing item", L"kqTensionMapOp", Join({s.map, s.ball, s.prop}),
         L"ApplyOp: kqTensionMapOp cannot connect \"\" to port group 3"},
        {"model without geometry", L"kqProximityMapOp", Join({s.map, s.bareModel, s.prop}),
         L"ApplyOp: kqProximityMapOp cannot connect \"Rig\" to port group 1"},
        {"mesh where the hair goes", L"kqGradientMapHairCombOp",
         Join({s.ball, s.prop, s.map, s.ballPrim, s.generatorCls, s.combCls}),
         L"ApplyOp: kqGradientMapHairCombOp cannot connect \"ball\" to port group 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so LogHas matches only this case's line.
        Scene().log.clear();
        CRef op = ApplyOp2(c.preset, c.connection, CValue(L""), siImmediateOperation, CRef(), CValue(L""));
        EXPECT_FALSE(op.IsValid());
        EXPECT_TRUE(LogHas(c.log));
        // A refused apply must fail before it calls Init.
        EXPECT_EQ(Scene().callbacksInvoked[std::wstring(c.preset) + L"_Init"], 0);
    }
    // After all the cases, no operator has been left on the map or the hair primitive.
    EXPECT_TRUE(Scene().Get(s.map)->stack.empty());
    EXPECT_TRUE(Scene().Get(s.hairPrim)->stack.empty());
}

}  // namespace
