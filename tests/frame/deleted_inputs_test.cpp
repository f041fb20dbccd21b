// Deleting what an operator reads: the port stays and reads nothing, and every
// kind copes: a deleted connexion counts nothing, its page still lists it and
// removes it; the tension map's deleted blob and the cache map's deleted
// property leave the operators running.
#include <string>
#include <vector>

#include "builtin_commands.h"
#include "host_fixture.h"
#include "kqHelpers.h"

namespace {

using namespace XSI;

// Describes one connexion kind: the commands' name part, the map its apply makes, the operator's
// connexion port group, and which input NewInput builds.
struct Kind {
    const char* name;
    const wchar_t* kind;     // "ProximityMap"
    const wchar_t* mapName;  // the weight map the apply command makes
    long group;
    enum Input { Object, Map, Curve } input;
};

// Mix uses port group 2, and the other three use group 3.
const Kind kKinds[] = {
    {"proximity", L"ProximityMap", L"ProximityWeightMap", 3, Kind::Object},
    {"mix", L"MixMap", L"MixWeightMap", 2, Kind::Map},
    {"expression", L"ExpressionMap", L"ExpressionWeightMap", 3, Kind::Map},
    {"gradient curve", L"GradientCurveMap", L"GradientCurveWeightMap", 3, Kind::Curve},
};

class DeletedInputs : public kvtest::HostTest {
protected:
    /// Applies `kind` by its command on a new 3 x 3 grid "host"; returns its property.
    CustomProperty Apply(const std::wstring& kind, const std::wstring& mapName) {
        CRef host = Grid(L"host", 2, 2);
        Scene().selection = {host};
        EXPECT_EQ(Run((L"Korvane_kq" + kind + L"ApplyCmd").c_str()).status, CStatus::OK);
        Scene().selection.clear();
        map = Find(L"host.polymsh.cls.WeightMapCls." + mapName);
        return CustomProperty(Find(L"host.polymsh.cls.WeightMapCls." + mapName + L"_" + kind));
    }

    /// An input the kind's connexions take, lying across the host grid.
    CRef NewInput(Kind::Input input) {
        switch (input) {
            case Kind::Object: return Grid(L"input", 1, 1, 1.0);
            case Kind::Map: {
                CRef grid = Grid(L"input", 2, 2);
                CValueArray made = Run(L"CreateWeightMap", {CValue(L""), CValue(grid), CValue(L"Weights")}).value;
                CRef m = made[0];
                // Nine weights of 1.0, one per point of the new map's grid.
                ClusterProperty(m).GetElements().PutArray(CDoubleArray(9, 1.0));
                return m;
            }
            case Kind::Curve: {
                kvhost::NurbsCurveModel line;
                std::string error;
                // A degree-1 line from (-1,0,0) to (1,0,0).
                EXPECT_TRUE(line.SetUniform(1, {{-1, 0, 0}, {1, 0, 0}}, &error)) << error;
                kvhost::NurbsCurveListModel curves;
                curves.AddCurve(line);
                return Scene().Ref(kvhost::AddCurveObject(L"input", curves, 0));
            }
        }
        return CRef();
    }

    std::vector<double> Evaluate() {
        Scene().Evaluate();
        return Weights(map);
    }
    std::wstring Page(const CustomProperty& p) { return p.GetPPGLayout().Dump().Std(); }
    // Sends the property's page a button event naming the button, as the tests' click on it.
    void Press(const CustomProperty& p, const wchar_t* button) {
        kvhost::PluginHost::Instance().PageEvent(p.GetRef().Id(), 4, p.GetRef().Id(), button);
    }

    CRef map;
};

// For each kind, deleting the connexion's input must leave its instance in step with its pair,
// with ports 0 and 1 reading nothing. The weights must equal those with the pair disabled. The
// page must still list the connexion and remove it on Remove_0.
TEST_F(DeletedInputs, ADeletedConnexionCountsNothingAndStaysListedAndRemovable) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        kvhost::ResetScene();
        CustomProperty prop = Apply(k.kind, k.mapName);
        ASSERT_TRUE(prop.IsValid());
        Operator op(Find(prop.GetParameterValue(L"OperatorFullPath").GetAsText().Std()));
        ASSERT_TRUE(op.IsValid());
        CRef input = NewInput(k.input);
        ASSERT_EQ(hlpConnectToGroup(op.GetRef(), k.group, input), CStatus::OK);

        // What the map shows when the connexion takes no part.
        prop.PutParameterValue(L"Enabled_0", CValue(false));
        const std::vector<double> withoutIt = Evaluate();
        prop.PutParameterValue(L"Enabled_0", CValue(true));
        // The pair is re-enabled and the map evaluated, so the deletion follows a run in which the
        // connexion counted.
        Evaluate();

        ASSERT_EQ(Run(L"DeleteObj", {CValue(input)}).status, CStatus::OK);
        ASSERT_EQ(op.GetNumInstancesInGroup(k.group), 1) << "the connexion stays, in step with its pair";
        for (LONG port = 0; port < 2; ++port)
            EXPECT_FALSE(op.GetPortAt(port, k.group, 0).GetTarget().IsValid()) << "port " << port << " reads nothing";
        // Checked at two frames, so more than one evaluation must leave the deleted input out.
        for (double frame : {1.0, 2.0}) {
            kvhost::SetFrame(frame);
            EXPECT_EQ(Weights(map), withoutIt) << "frame " << frame;
        }

        // The page is opened before its layout is read or its buttons are pressed.
        kvhost::OpenPage(prop.GetRef().Id());
        EXPECT_NE(Page(prop).find(L"Remove_0"), std::wstring::npos) << "the page lists the connexion";
        Scene().log.clear();
        Press(prop, L"Remove_0");
        EXPECT_EQ(op.GetNumInstancesInGroup(k.group), 0);
        EXPECT_TRUE(LogHas(L"[KorvanePlugin] >> Connexion 0 removed successfully!"));
        EXPECT_EQ(Page(prop).find(L"Remove_0"), std::wstring::npos);
    }
}

// The ball sits at (50,0,50), far beyond Far = 1, and "near" at (-1.5,0,-1.5) by a floor corner.
// Point 0, the corner, gets weight from "near". Point 4, the centre of the nine, gets none.
// Deleting the far ball must leave all nine unchanged.
TEST_F(DeletedInputs, AProximityMapDoesNotMeasureToADeletedObject) {
    // A ball near one corner of the floor, and the floor's centre at the world's origin.
    CustomProperty prop = Apply(L"ProximityMap", L"ProximityWeightMap");
    Operator op(Find(prop.GetParameterValue(L"OperatorFullPath").GetAsText().Std()));
    CRef ball = Grid(L"ball", 1, 1, 0.2);
    kvhost::Srt away;
    away.t[0] = away.t[2] = 50.0;
    kvhost::SetTransform(Scene().Get(ball), away, nullptr);
    CRef near = Grid(L"near", 1, 1, 0.2);
    kvhost::Srt corner;
    corner.t[0] = corner.t[2] = -1.5;
    kvhost::SetTransform(Scene().Get(near), corner, nullptr);
    prop.PutParameterValue(L"Near", CValue(0.0));
    prop.PutParameterValue(L"Far", CValue(1.0));
    ASSERT_EQ(hlpConnectToGroup(op.GetRef(), 3, ball), CStatus::OK);
    ASSERT_EQ(hlpConnectToGroup(op.GetRef(), 3, near), CStatus::OK);
    // The ball lies far beyond Far: deleted, it must weigh what it weighed there.
    const std::vector<double> beyondFar = Evaluate();
    EXPECT_GT(beyondFar[0], 0.0) << "the near object counts at the corner";
    EXPECT_EQ(beyondFar[4], 0.0) << "and not at the centre";

    ASSERT_EQ(Run(L"DeleteObj", {CValue(ball)}).status, CStatus::OK);
    EXPECT_EQ(Evaluate(), beyondFar);
}

TEST_F(DeletedInputs, ATensionMapWhoseBlobIsDeletedWritesZerosAndKeepsItsPath) {
    CustomProperty prop = Apply(L"TensionMap", L"TensionWeightMap");
    ASSERT_TRUE(prop.IsValid());
    CRef blob = Find(L"host.TensionMapBlob");
    ASSERT_TRUE(blob.IsValid());
    // In mode 1, doubling every point coordinate stretches the grid against the blob's pose,
    // giving weight 1.0 everywhere.
    prop.PutParameterValue(L"OpMode", CValue(1L));
    std::vector<double> scaled;
    for (double x : Scene().Get(X3DObject(Find(L"host")).GetActivePrimitive().GetRef())->geometry->xyz)
        scaled.push_back(2.0 * x);
    std::string error;
    ASSERT_TRUE(kvhost::SetPoints(Scene().Get(X3DObject(Find(L"host")).GetActivePrimitive().GetRef()), scaled,
                                  nullptr, error))
        << error;
    EXPECT_EQ(Evaluate(), std::vector<double>(9, 1.0)) << "stretched against the blob";

    ASSERT_EQ(Run(L"DeleteObj", {CValue(blob)}).status, CStatus::OK);
    Scene().log.clear();
    // With the blob gone, every weight is 0.0, and a refresh message is logged.
    EXPECT_EQ(Evaluate(), std::vector<double>(9, 0.0));
    EXPECT_TRUE(LogHas(L"UserDataBlob has not the expected Size, please refresh it by clicking on the Reset "
                       L"Reference Pose button"));
    // The stored blob path keeps its old text.
    EXPECT_EQ(prop.GetParameterValue(L"BlobFullPath").GetAsText(), L"host.TensionMapBlob")
        << "a blob that is gone gives no name to store";
    // Pressing ResetPose with no blob must still run to the closing Done line.
    Press(prop, L"ResetPose");
    EXPECT_EQ(LogTexts().back(), L"[KorvanePlugin] Done --------------------------------------");
}

// Deleting the cache map's property leaves its settings port empty. Evaluation then performs no
// write, counted by writes, and the output stays 0.25 although 0.5 was just put into the map.
// Deleting the map removes the operator, calling its Term callback once.
TEST_F(DeletedInputs, ACacheMapWhosePropertyIsDeletedLeavesItsOutputAsItWas) {
    CustomProperty prop = Apply(L"CacheMap", L"CacheWeightMap");
    ASSERT_TRUE(prop.IsValid());
    Operator op(Find(map.GetAsText().Std() + L".kqCacheMapOp"));
    ASSERT_TRUE(op.IsValid());
    ClusterProperty(map).GetElements().PutArray(CDoubleArray(9, 0.25));
    EXPECT_EQ(Evaluate(), std::vector<double>(9, 0.25));

    ASSERT_EQ(Run(L"DeleteObj", {CValue(prop.GetRef())}).status, CStatus::OK);
    EXPECT_FALSE(op.GetPortAt(0, 1, 0).GetTarget().IsValid());
    const long writes = Scene().Get(op.GetRef())->writes;
    ClusterProperty(map).GetElements().PutArray(CDoubleArray(9, 0.5));
    EXPECT_EQ(Evaluate(), std::vector<double>(9, 0.25)) << "without its settings the operator writes nothing";
    EXPECT_EQ(Scene().Get(op.GetRef())->writes, writes);

    ASSERT_EQ(Run(L"DeleteObj", {CValue(map)}).status, CStatus::OK);
    EXPECT_FALSE(op.IsValid());
    EXPECT_EQ(Scene().callbacksInvoked[L"kqCacheMapOp_Term"], 1) << "the map takes its operator with it";
    // A last evaluation with the operator gone must still run.
    Scene().Evaluate();
}

}  // namespace
