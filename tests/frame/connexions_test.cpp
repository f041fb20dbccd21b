// Connexion slots and helpers: pairs made at the right indices, connexions
// added, refused and removed with the pairs kept in step with the instances.
#include <climits>

#include "connexion_fixture.h"
#include "kqHelpers.h"
#include "page_text.h"

namespace {

using namespace XSI;
using kvtest::ConnexionKind;
using kvtest::ConnexionKinds;

class Connexions : public kvtest::ConnexionTest {
public:
    // Takes the slot layout from the fixture's kind member, which the tests read only after
    // SetUpKind. The removal helper therefore gets that kind's first pair index, its parameters
    // per connexion and its port group.
    CStatus Remove(long index) {
        const CConnexionSlots& s = *kind->slots;
        return hlpRemoveConnexionFromOp(property, index, s.lFirstParamIdx, s.lParamsPerConnexion, s.lPortGroup);
    }
    // Prefixes text the way the plugin's log lines appear, so expected messages can be written
    // bare.
    std::wstring Tagged(const std::wstring& text) const { return L"[KorvanePlugin] >> " + text; }
    // Returns the severity of the first log entry whose text matches exactly. It returns -1 when
    // no entry matches, so a missing line fails an EXPECT_EQ against 2 or 8 rather than reading
    // past the log.
    long Severity(const std::wstring& text) const {
        for (const auto& l : kvhost::TheScene().log)
            if (l.text == text) return l.severity;
        return -1;
    }
};

// Every kind's parameter list is its fixed parameters up to lFirstParamIdx, then 30 Enabled/Factor
// pairs. Pair i sits at first + 2i and first + 2i + 1. With first = 10, pair 3 is at 16 and 17.
TEST_F(Connexions, DefinedPairsFollowTheFixedParameters) {
    for (const ConnexionKind& k : ConnexionKinds()) {
        kvhost::ResetScene();
        ASSERT_NO_FATAL_FAILURE(SetUpKind(k));
        const long first = k.slots->lFirstParamIdx;
        CParameterRefArray params = property.GetParameters();
        // Exactly 60 parameters follow the fixed ones, so nothing may be appended after the pairs.
        ASSERT_EQ(params.GetCount(), first + 60) << k.name;
        for (long i = 0; i < 30; ++i) {
            const std::wstring n = std::to_wstring(i);
            Parameter enabled = params.GetItem(first + 2 * i);
            Parameter factor = params.GetItem(first + 2 * i + 1);
            ASSERT_EQ(enabled.GetScriptName(), L"Enabled_" + n) << k.name;
            ASSERT_EQ(factor.GetScriptName(), L"Factor_" + n) << k.name;
            EXPECT_EQ(enabled.GetValueType(), CValue::siBool);
            EXPECT_TRUE(bool(enabled.GetDefault()));
            EXPECT_EQ(factor.GetValueType(), CValue::siDouble);
            EXPECT_EQ(double(factor.GetDefault()), 1.0);
            EXPECT_EQ(double(factor.GetMin()), -1000.0);
            EXPECT_EQ(double(factor.GetMax()), 1000.0);
            EXPECT_EQ(double(factor.GetSuggestedMin()), 0.0);
            EXPECT_EQ(double(factor.GetSuggestedMax()), 3.0);
            // Both members of the pair share the same capabilities. Their host-side label must
            // equal the script name, and their description must be empty.
            for (const Parameter& p : {enabled, factor}) {
                EXPECT_EQ(p.GetCapabilities(), 5);
                EXPECT_EQ(Scene().Get(p.GetRef())->param->label, p.GetScriptName().Std());
                EXPECT_TRUE(p.GetDescription().IsEmpty());
            }
        }
    }
}

// Slots 0..2 hold the three connexions, slot 3 an unconnected pair that no
// removal of those three may touch.
TEST_F(Connexions, RemovalKeepsPairsInStepWithInstances) {
    // The expected state of one Enabled/Factor slot after the removal.
    struct Pair {
        bool enabled;
        double factor;
    };
    // One removal: the index passed (-1 removes all), the inputs expected to survive, all four
    // slots afterwards, and the exact log lines.
    struct Case {
        const char* what;
        long index;
        // These are indices into targets, which is captured before the removal. For example, {1,
        // 2} means instance 0 now reads what instance 1 read.
        std::vector<int> remaining;  // original inputs still connected, in instance order
        Pair slots[4];
        std::vector<std::wstring> lines;  // the helper's lines, in order
    };
    // The start is (true,0.5), (false,2), (true,3), (false,7). Removing 0 shifts pairs 1 and 2
    // down and gives slot 2 the defaults (true,1). Removing 1 shifts only pair 2. Removing 2
    // resets slot 2 alone. Removing all resets slots 0 to 2 and logs only the per-connexion
    // success lines, from 2 down to 0. Slot 3 never changes.
    const Case cases[] = {
        {"first", 0, {1, 2}, {{false, 2}, {true, 3}, {true, 1}, {false, 7}},
         {L"Removing connexion 0", L"Connexion 0 removed successfully!"}},
        {"middle", 1, {0, 2}, {{true, 0.5}, {true, 3}, {true, 1}, {false, 7}},
         {L"Removing connexion 1", L"Connexion 1 removed successfully!"}},
        {"last resets only its own slot", 2, {0, 1}, {{true, 0.5}, {false, 2}, {true, 1}, {false, 7}},
         {L"Removing connexion 2", L"Connexion 2 removed successfully!"}},
        {"all, from the last instance to the first", -1, {}, {{true, 1}, {true, 1}, {true, 1}, {false, 7}},
         {L"Connexion 2 removed successfully!", L"Connexion 1 removed successfully!",
          L"Connexion 0 removed successfully!"}},
    };
    for (const ConnexionKind& k : ConnexionKinds()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(k.name) + ": " + c.what);
            kvhost::ResetScene();
            ASSERT_NO_FATAL_FAILURE(SetUpKind(k));
            // Three instances own slots 0 to 2. Their targets are recorded so the survivors can be
            // matched by what they read.
            ConnectInputs(3);
            std::vector<std::wstring> targets;
            for (long i = 0; i < 3; ++i) targets.push_back(InstanceTarget(i));
            SetPair(0, true, 0.5);
            SetPair(1, false, 2);
            SetPair(2, true, 3);
            // Slot 3 has no instance. It is set to a non-default value so that any shift or reset
            // reaching it would show.
            SetPair(3, false, 7);
            const std::vector<std::wstring> before = ParameterTexts();
            // Clearing the log here leaves only the removal's own lines for the exact comparison
            // below.
            Scene().log.clear();

            EXPECT_EQ(Remove(c.index), CStatus::OK);

            ASSERT_EQ(Instances(), long(c.remaining.size()));
            for (size_t i = 0; i < c.remaining.size(); ++i)
                EXPECT_EQ(InstanceTarget(long(i)), targets[size_t(c.remaining[i])]);
            for (long s = 0; s < 4; ++s) {
                EXPECT_EQ(Enabled(s), c.slots[s].enabled) << "slot " << s;
                EXPECT_EQ(Factor(s), c.slots[s].factor) << "slot " << s;
            }
            const std::vector<std::wstring> after = ParameterTexts();
            ASSERT_EQ(after.size(), before.size());
            // The six parameters from pairsBegin are the three connected pairs, already checked
            // slot by slot. Every other parameter, including slot 3 and pairs 4 to 29, must keep
            // its text.
            const size_t pairsBegin = size_t(k.slots->lFirstParamIdx), pairsEnd = pairsBegin + 6;
            for (size_t i = 0; i < after.size(); ++i)
                if (i < pairsBegin || i >= pairsEnd) {
                    EXPECT_EQ(after[i], before[i]) << "parameter " << i;
                }

            std::vector<std::wstring> lines;
            for (const auto& l : Scene().log) lines.push_back(l.text);
            std::vector<std::wstring> expected;
            for (const auto& l : c.lines) expected.push_back(Tagged(l));
            // The lines are compared as a whole vector, so an extra line, a missing line or a
            // change of order all fail.
            EXPECT_EQ(lines, expected);
        }
    }
}

// Each refused removal must leave every parameter's text as it was. It must log exactly one line,
// at severity 2. The status is OK when the operator cannot be resolved and InvalidArgument for an
// empty path or a bad index.
TEST_F(Connexions, RemovalThatCannotProceedChangesNothing) {
    struct Case {
        const char* what;
        // Runs after the three pairs are set and before the snapshot, so whatever it changes is
        // part of the state that must survive.
        void (*prepare)(Connexions&);
        long index;
        CStatus::Code status;
        std::wstring error;  // {path} stands for the operator's full name
    };
    // The index cases cover -2, one past the three instances, far past them, and both ends of
    // long. Each must be rejected with the index echoed exactly as to_wstring prints it.
    const Case cases[] = {
        {"empty operator path", [](Connexions& t) { t.property.PutParameterValue(L"OperatorFullPath", CValue(L"")); },
         0, CStatus::InvalidArgument, L"Operator not found: "},
        {"deleted operator", [](Connexions& t) { t.Run(L"DeleteObj", {CValue(t.operatorPath)}); }, 0, CStatus::OK,
         L"Operator {path} not found!"},
        {"path naming something else",
         [](Connexions& t) { t.property.PutParameterValue(L"OperatorFullPath", CValue(t.map.GetAsText())); }, 0,
         CStatus::OK, L"Operator host.polymsh.cls.WeightMapCls.Weights not found!"},
        {"index below -1", [](Connexions&) {}, -2, CStatus::InvalidArgument, L"Connexion -2 not found!"},
        {"index of no instance", [](Connexions&) {}, 3, CStatus::InvalidArgument, L"Connexion 3 not found!"},
        {"index far past the instances", [](Connexions&) {}, 40, CStatus::InvalidArgument,
         L"Connexion 40 not found!"},
        {"largest index", [](Connexions&) {}, LONG_MAX, CStatus::InvalidArgument,
         L"Connexion " + std::to_wstring(LONG_MAX) + L" not found!"},
        {"smallest index", [](Connexions&) {}, LONG_MIN, CStatus::InvalidArgument,
         L"Connexion " + std::to_wstring(LONG_MIN) + L" not found!"},
    };
    for (const ConnexionKind& k : ConnexionKinds()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(k.name) + ": " + c.what);
            kvhost::ResetScene();
            ASSERT_NO_FATAL_FAILURE(SetUpKind(k));
            ConnectInputs(3);
            SetPair(0, true, 0.5);
            SetPair(1, false, 2);
            SetPair(2, true, 3);
            c.prepare(*this);
            // Read after prepare: once the operator is deleted its instances cannot be counted.
            // The instance check then applies only to cases where the operator still exists.
            const bool opAlive = op.IsValid();
            const std::vector<std::wstring> before = ParameterTexts();
            Scene().log.clear();

            EXPECT_EQ(Remove(c.index), c.status);

            // Compares the whole list, pairs included, unlike the success test, which exempts the
            // connected pairs.
            EXPECT_EQ(ParameterTexts(), before);
            if (opAlive) {
                EXPECT_EQ(Instances(), 3);
            }
            std::wstring error = c.error;
            const size_t at = error.find(L"{path}");
            // Replaces the first "{path}" (6 characters) with this scene's operator path. Lines
            // without it are left as written.
            if (at != std::wstring::npos) error.replace(at, 6, operatorPath.Std());
            // Exactly one line: the refusal is reported once, with nothing logged before or after
            // it.
            ASSERT_EQ(Scene().log.size(), 1u);
            EXPECT_EQ(Scene().log[0].text, Tagged(error));
            EXPECT_EQ(Scene().log[0].severity, 2);
        }
    }
}

// More instances than pairs (connected from a script, page never rebuilt): the
// instances past slot 29 own no parameters, and no parameter past the pairs moves.
TEST_F(Connexions, RemovalBeyondTheDefinedPairsTouchesOnlyThePairs) {
    // Uses kind 1 only. There are 32 connected inputs but only 30 pairs, so instances 30 and 31
    // own no parameters.
    const struct {
        const char* what;
        long index;
        long instancesLeft;
    } cases[] = {
        {"first of 32", 0, 31},
        {"all of 32", -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kvhost::ResetScene();
        ASSERT_NO_FATAL_FAILURE(SetUpKind(ConnexionKinds()[1]));
        ConnectInputs(32);
        // Pair s starts enabled when s is even, with factor s + 0.5. Slot 0 is (true,0.5) and slot
        // 1 is (false,1.5).
        for (long s = 0; s < 30; ++s) SetPair(s, s % 2 == 0, double(s) + 0.5);
        const std::vector<std::wstring> before = ParameterTexts();

        EXPECT_EQ(Remove(c.index), CStatus::OK);

        EXPECT_EQ(Instances(), c.instancesLeft);
        const std::vector<std::wstring> after = ParameterTexts();
        // The parameter count stays the same, so neither the removal nor the two extra instances
        // make new pairs.
        ASSERT_EQ(after.size(), before.size()) << "no pair is made for the instances without one";
        // Every fixed parameter before the pairs keeps its text.
        for (long k = 0; k < kind->slots->lFirstParamIdx; ++k) EXPECT_EQ(after[size_t(k)], before[size_t(k)]);
        for (long s = 0; s < 30; ++s) {
            // Removing the first moves pairs 1..29 down; the last pair's source has
            // no parameters, so it takes its defaults. Removing all resets every pair.
            const bool shifted = c.index == 0 && s < 29;
            // After removing 0, slot s takes pair s + 1. Slot 0 becomes (false,1.5) and slot 28
            // becomes (false,29.5). Slot 29's source, instance 30, has no pair, so it takes
            // (true,1.0).
            EXPECT_EQ(Enabled(s), shifted ? (s + 1) % 2 == 0 : true) << "slot " << s;
            EXPECT_EQ(Factor(s), shifted ? double(s + 1) + 0.5 : 1.0) << "slot " << s;
        }
    }
}

// With no instances, removing all returns OK, logs nothing and leaves even a non-default pair 0 as
// it was. Pairs are reset only alongside instances that are actually removed.
TEST_F(Connexions, RemoveAllWithoutConnexionsDoesNothing) {
    ASSERT_NO_FATAL_FAILURE(SetUpKind(ConnexionKinds()[0]));
    SetPair(0, false, 4);
    const std::vector<std::wstring> before = ParameterTexts();
    Scene().log.clear();
    EXPECT_EQ(Remove(-1), CStatus::OK);
    EXPECT_EQ(ParameterTexts(), before);
    EXPECT_TRUE(Scene().log.empty());
}

// Each case queues the user's pick, then adds through hlpAddConnexion. The log must show the
// prompt with the kind's pick filter and the outcome naming the element. A wrong-kind pick fails
// and adds no instance.
TEST_F(Connexions, PickedConnexionIsTestedThenConnectedAsPicked) {
    struct Case {
        const char* what;
        int kindIndex;
        // Queues the user's clicks; returns the element expected in the lines ("" for none).
        std::wstring (*user)(Connexions&);
        CStatus::Code status;
        std::wstring line;  // {e} stands for the element's text
        long instances;
    };
    const Case cases[] = {
        {"a mesh object for a proximity map", 0,
         [](Connexions& t) {
             CRef other = t.Grid(L"other", 1, 1);
             t.Pick(other);
             return other.GetAsText().Std();
         },
         CStatus::OK, L"Connexion to {e} added successfully!", 1},
        {"a weight map for a mix map", 1,
         [](Connexions& t) {
             CRef other = t.MapOn(L"other");
             t.Pick(other);
             return other.GetAsText().Std();
         },
         CStatus::OK, L"Connexion to {e} added successfully!", 1},
        {"a property that is no weight map", 2,
         [](Connexions& t) {
             // Picks the map's own custom property, which kind 2 must refuse.
             t.Pick(t.property.GetRef());
             return t.property.GetFullName().Std();
         },
         CStatus::Fail, L"Invalid Object: {e}", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvhost::ResetScene();
        ASSERT_NO_FATAL_FAILURE(SetUpKind(ConnexionKinds()[size_t(c.kindIndex)]));
        std::wstring element = c.user(*this);
        Scene().log.clear();
        const CConnexionSlots& s = *kind->slots;
        EXPECT_EQ(hlpAddConnexion(property, operatorPath, s.szPickFilter, s.lClassID, s.lPortGroup), c.status);
        EXPECT_EQ(Instances(), c.instances);
        std::wstring line = c.line;
        // Every case's line contains "{e}". Without it, find would return npos and replace would
        // throw.
        line.replace(line.find(L"{e}"), 3, element);
        EXPECT_TRUE(LogHas(Tagged(line))) << std::string(line.begin(), line.end());
        EXPECT_TRUE(LogHas(Tagged(std::wstring(L" >> Pick A ") + s.szPickFilter)));
    }
}

// After PickEnd, adding fails for every kind. The Invalid Object line has no element after it and
// is logged at severity 2, and the one existing instance stays.
TEST_F(Connexions, CancelledPickFailsForEveryKind) {
    for (const ConnexionKind& k : ConnexionKinds()) {
        SCOPED_TRACE(k.name);
        kvhost::ResetScene();
        ASSERT_NO_FATAL_FAILURE(SetUpKind(k));
        ConnectInputs(1);
        PickEnd();
        const CConnexionSlots& s = *k.slots;
        EXPECT_EQ(hlpAddConnexion(property, operatorPath, s.szPickFilter, s.lClassID, s.lPortGroup),
                  CStatus::Fail);
        EXPECT_EQ(Severity(Tagged(L"Invalid Object: ")), 2);
        EXPECT_EQ(Instances(), 1);
    }
}

// Three adds in order. An item of the type the port group refuses fails at severity 2. A path
// naming no operator fails with "not found" at severity 2. An accepted input succeeds at severity
// 8. Only the last one adds an instance.
TEST_F(Connexions, ConnexionWithGivenObjectReportsEachOutcome) {
    for (const ConnexionKind& k : ConnexionKinds()) {
        SCOPED_TRACE(k.name);
        kvhost::ResetScene();
        ASSERT_NO_FATAL_FAILURE(SetUpKind(k));
        const CConnexionSlots& s = *k.slots;
        // The port group takes objects or weight maps, never the other.
        CRef refused = k.inputsAreMaps ? Grid(L"plain", 1, 1) : MapOn(L"mapped");
        EXPECT_EQ(hlpAddConnexionWithObject(property, operatorPath, s.szPickFilter, s.lClassID, s.lPortGroup, refused),
                  CStatus::Fail);
        EXPECT_EQ(Severity(Tagged(L"Connexion to " + refused.GetAsText().Std() + L" failed!")), 2);
        EXPECT_EQ(Instances(), 0);

        // An operator path under "gone.", which nothing in the scene is named.
        CString stale = L"gone." + CString(k.preset);
        EXPECT_EQ(hlpAddConnexionWithObject(property, stale, s.szPickFilter, s.lClassID, s.lPortGroup,
                                            NewInput(L"in")),
                  CStatus::Fail);
        EXPECT_EQ(Severity(Tagged(L"Operator " + stale.Std() + L" not found!")), 2);
        EXPECT_EQ(Instances(), 0);

        CRef taken = NewInput(L"taken");
        EXPECT_EQ(hlpAddConnexionWithObject(property, operatorPath, s.szPickFilter, s.lClassID, s.lPortGroup, taken),
                  CStatus::OK);
        EXPECT_EQ(Severity(Tagged(L"Connexion to " + taken.GetAsText().Std() + L" added successfully!")), 8);
        EXPECT_EQ(Instances(), 1);
    }
}

// hlpGetOperator resolves the path only when it names an operator that reads the given property.
// An empty property, another property, a weight map's path, an empty path and a deleted operator
// all give an invalid reference.
TEST_F(Connexions, OperatorIsFoundByFullNameWhenItReadsTheProperty) {
    ASSERT_NO_FATAL_FAILURE(SetUpKind(ConnexionKinds()[1]));
    EXPECT_EQ(hlpGetOperator(property, operatorPath), op.GetRef());
    CustomProperty none;
    EXPECT_FALSE(hlpGetOperator(none, operatorPath).IsValid()) << "no property: no operator reads it";
    CustomProperty other(SceneItem(SIObject(map).GetParent()).AddProperty(L"CustomProperty", false, L"Other"));
    EXPECT_FALSE(hlpGetOperator(other, operatorPath).IsValid()) << "the operator reads another property";
    EXPECT_FALSE(hlpGetOperator(property, map.GetAsText()).IsValid()) << "a weight map is no operator";
    EXPECT_FALSE(hlpGetOperator(property, L"").IsValid());

    // hlpGetObject fills the reference on success.
    CRef found;
    EXPECT_EQ(hlpGetObject(found, map.GetAsText()), CStatus::OK);
    EXPECT_EQ(found, map);
    EXPECT_NE(hlpGetObject(found, L"nowhere.at.all"), CStatus::OK);
    // A failed lookup clears the reference: found held the map, and after the failure it is
    // invalid.
    EXPECT_FALSE(found.IsValid());

    Run(L"DeleteObj", {CValue(operatorPath)});
    EXPECT_FALSE(hlpGetOperator(property, operatorPath).IsValid());
}

// The property's OperatorFullPath is a name written at apply and at each
// evaluation: between the rename of the map's object and the next evaluation
// it names whichever operator has taken the old name since. Every resolution
// through it (adding, removing, the page's section) must then find nothing
// rather than act on that other object's operator.
class StaleOperatorPath : public kvtest::HostTest {
public:
    // Describes one kind for the stale-path test. The group is its connexion port group, notFound
    // is the page's own not-found line, and inputs chooses what Input builds.
    struct Kind {
        const char* name;
        const wchar_t* kind;     // "MixMap"
        const wchar_t* mapName;  // the map the apply command makes
        long group;
        const wchar_t* notFound;  // the page's line
        enum { Objects, Maps, Curves } inputs;
        // Builds command names such as L"Korvane_kqMixMapAddConnexionCmd".
        std::wstring Command(const wchar_t* what) const { return L"Korvane_kq" + std::wstring(kind) + what; }
    };

    /// Applies the kind to a new grid; gives back its property.
    CustomProperty Apply(const Kind& k, const wchar_t* object) {
        // The apply command works on the selection. The selection is set to the new grid and
        // cleared afterwards, so later commands do not see it.
        Scene().selection = {Grid(object, 2, 2)};
        EXPECT_EQ(Run(k.Command(L"ApplyCmd").c_str()).status, CStatus::OK);
        Scene().selection.clear();
        // The property is named <map>_<kind> under the grid's weight-map cluster, for example
        // ball.polymsh.cls.WeightMapCls.MixWeightMap_MixMap.
        return CustomProperty(
            Find(std::wstring(object) + L".polymsh.cls.WeightMapCls." + k.mapName + L"_" + k.kind));
    }
    /// An item the kind connects, at the origin like the maps' grids.
    CRef Input(const Kind& k, const wchar_t* name) {
        if (k.inputs == Kind::Objects) return Grid(name, 1, 1);
        if (k.inputs == Kind::Curves) {
            kvhost::NurbsCurveListModel list;
            kvhost::NurbsCurveModel c;
            // A straight line at y = 0.5 from x = -2 to 2, crossing the grids at the origin.
            EXPECT_TRUE(c.SetLineSegment({-2, 0.5, 0}, {2, 0.5, 0}));
            list.AddCurve(c);
            return Scene().Ref(kvhost::AddCurveObject(name, list, 0));
        }
        CRef obj = Grid(name, 2, 2);
        CValueArray made = Run(L"CreateWeightMap", {CValue(L""), CValue(obj.GetAsText()), CValue(L"Weights"),
                                                    CValue(L""), CValue(false)})
                               .value;
        CRef map = made[0];
        // Nine weights of 0.7, one per point of the 2 x 2 grid.
        ClusterProperty(map).GetElements().PutArray(CDoubleArray(std::vector<double>(9, 0.7)));
        return map;
    }
    void Connect(const Kind& k, const CustomProperty& p, const CRef& item) {
        EXPECT_EQ(Run(k.Command(L"AddConnexionCmd").c_str(), {CValue(p.GetFullName()), CValue(item.GetAsText())})
                      .status,
                  CStatus::OK);
    }
    /// The operator that reads the property: the one on its map.
    Operator OperatorOn(const CustomProperty& p) {
        const std::wstring name = p.GetName().Std();
        const std::wstring map = name.substr(0, name.rfind(L'_'));
        kvhost::Node* m = Scene().Get(Find(SIObject(p.GetParent()).GetFullName().Std() + L"." + map));
        return m && m->stack.size() == 1 ? Operator(Scene().Ref(m->stack[0])) : Operator();
    }
    // Lists what port 0 of each instance in the kind's group reads, in instance order.
    std::vector<std::wstring> Targets(const Kind& k, const CustomProperty& p) {
        Operator op = OperatorOn(p);
        std::vector<std::wstring> out;
        for (LONG i = 0; i < op.GetNumInstancesInGroup(k.group); ++i)
            out.push_back(op.GetPortAt(0, k.group, i).GetTarget().GetAsText().Std());
        return out;
    }
};

// Rock is applied as "ball" and then renamed, so its OperatorFullPath still holds the old name,
// which the new ball's operator then takes. The command run on rock must report not found, log no
// success, show no connexion group, and leave both rock's and ball's targets unchanged. The next
// evaluation must give ball twin's weights and write rock's own path.
TEST_F(StaleOperatorPath, ACommandOnTheRenamedObjectsPageLeavesTheOtherObjectAlone) {
    const StaleOperatorPath::Kind kinds[] = {
        {"mix", L"MixMap", L"MixWeightMap", 2, L"Operator kqWeightMapMixer not found!", Kind::Maps},
        {"proximity", L"ProximityMap", L"ProximityWeightMap", 3, L"Operator kqProximityMap not found!",
         Kind::Objects},
        {"expression", L"ExpressionMap", L"ExpressionWeightMap", 3, L"Operator kqWeightMapExpressioner not found!",
         Kind::Maps},
        {"gradient curve", L"GradientCurveMap", L"GradientCurveWeightMap", 3,
         L"Operator kqGradientCurveMap not found!", Kind::Curves},
    };
    const struct {
        const char* what;
        bool add;
        // The index is used only by the removals. The add passes an empty CValue that is never
        // read.
        CValue index;  // of the removal
    } commands[] = {{"add", true, CValue()}, {"remove one", false, CValue(0L)}, {"remove all", false, CValue(-1L)}};
    for (const Kind& k : kinds) {
        for (const auto& c : commands) {
            SCOPED_TRACE(std::string(k.name) + ": " + c.what);
            kvhost::ResetScene();
            // Each map reads an input of its own; "twin" is "ball" as it should
            // stay, an oracle for its weights.
            CustomProperty rock = Apply(k, L"ball");
            ASSERT_TRUE(rock.IsValid());
            Connect(k, rock, Input(k, L"rockIn"));
            std::wstring given;
            std::string error;
            ASSERT_TRUE(Scene().Rename(Find(L"ball").Id(), L"rock", given, error)) << error;
            CustomProperty ball = Apply(k, L"ball");
            CustomProperty twin = Apply(k, L"twin");
            ASSERT_TRUE(ball.IsValid() && twin.IsValid());
            Connect(k, ball, Input(k, L"ballIn"));
            Connect(k, twin, Input(k, L"twinIn"));
            const std::wstring stale = rock.GetParameterValue(L"OperatorFullPath").GetAsText().Std();
            // Confirms the trap is set: rock's stored path resolves to ball's operator, not rock's
            // own.
            ASSERT_EQ(stale, OperatorOn(ball).GetFullName().Std()) << "the path names ball's operator";
            const std::vector<std::wstring> rockTargets = Targets(k, rock), ballTargets = Targets(k, ball);
            ASSERT_EQ(ballTargets.size(), 1u);
            Scene().log.clear();

            kvtest::CommandResult r =
                c.add ? Run(k.Command(L"AddConnexionCmd").c_str(),
                            {CValue(rock.GetFullName()), CValue(Input(k, L"extra").GetAsText())})
                      : Run(k.Command(L"RemoveConnexionCmd").c_str(), {CValue(rock.GetFullName()), c.index});

            EXPECT_EQ(r.status, CStatus::OK);
            EXPECT_TRUE(LogHas(L"[KorvanePlugin] >> Operator " + stale + L" not found!"));
            EXPECT_TRUE(LogHas(L"[KorvanePlugin] >> " + std::wstring(k.notFound))) << "the rebuilt page";
            // No line of any severity may report success.
            for (const auto& l : Scene().log) EXPECT_EQ(l.text.find(L"successfully"), std::wstring::npos) << l.text;
            // The section ends at its not-found line: no connexion group, ball's least of all.
            EXPECT_EQ(kvtest::PageText(rock.GetRef()).find(L"Remove_0"), std::wstring::npos);
            EXPECT_EQ(Targets(k, ball), ballTargets);
            EXPECT_EQ(Targets(k, rock), rockTargets);

            // The evaluation must both leave ball's weights as an untouched twin's would be and
            // rewrite rock's stored path.
            Scene().Evaluate();
            EXPECT_EQ(Weights(Find(SIObject(ball.GetParent()).GetFullName().Std() + L"." + k.mapName)),
                      Weights(Find(SIObject(twin.GetParent()).GetFullName().Std() + L"." + k.mapName)));
            // The evaluation wrote rock's own name: its page finds its operator again.
            EXPECT_EQ(rock.GetParameterValue(L"OperatorFullPath").GetAsText(), OperatorOn(rock).GetFullName());
        }
    }
}

}  // namespace
