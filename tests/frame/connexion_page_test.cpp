// The "Connexions" tab: its groups, the pairs it adds for connexions beyond
// the defined ones, and what each button runs.
#include "connexion_fixture.h"
#include "kqConnexionPage.h"

namespace {

using namespace XSI;
using kvtest::ConnexionKind;
using kvtest::ConnexionKinds;

// Finds a kind by name. For an unknown name it records a non-fatal failure and still returns the
// first kind, so the caller keeps a valid reference and the test goes on.
const ConnexionKind& Kind(const char* name) {
    for (const ConnexionKind& k : ConnexionKinds())
        if (std::string(k.name) == name) return k;
    ADD_FAILURE() << "no kind " << name;
    return ConnexionKinds()[0];
}

class ConnexionPage : public kvtest::ConnexionTest {
public:
    // Clears the property's layout, builds only the connexion section into it for `on`, and
    // returns the layout's dump. `on` may differ from `property`: an empty CustomProperty
    // reproduces a DefineLayout build, while the layout itself always comes from `property`.
    std::wstring Section(const CConnexionPageDesc& desc, CustomProperty& on) {
        PPGLayout layout = property.GetPPGLayout();
        // Clearing first makes the dump hold only this build's entries, so the expected text
        // starts at "Tab Connexions".
        layout.Clear();
        EXPECT_EQ(kqBuildConnexionSection(layout, on, desc), CStatus::OK);
        return layout.Dump().Std();
    }
    std::wstring Section(const CConnexionPageDesc& desc) { return Section(desc, property); }

    /// A button-press context on the property, as the host makes one.
    PPGEventContext Press(const std::wstring& button, const CConnexionPageDesc& desc) {
        // Builds a hidden context node the way the host does for a click. It records the
        // property's id and generation as source, the button-clicked event, and the button name as
        // the "Button" attribute. The handler is then called, and the context is returned so tests
        // can read the "Refresh" attribute it sets.
        kvhost::Node* c = Scene().Create(siUnknownClassID, L"Context", Scene().Hidden(), false);
        c->context = std::make_unique<kvhost::ContextData>();
        c->context->source = property.GetRef().Id();
        c->context->sourceGen = property.GetRef().Generation();
        c->context->eventId = PPGEventContext::siButtonClicked;
        c->context->attributes[L"Button"] = CValue(CString(button));
        PPGEventContext ctxt(Scene().Ref(c));
        kqHandleConnexionButton(ctxt, property, button, desc);
        return ctxt;
    }
};

// Proximity groups are titled with each input's primitive path (in0.polymsh, and so on), and the
// AddMode item follows the button row.
TEST_F(ConnexionPage, ProximityGroupsAreTitledWithTheConnectedPrimitives) {
    ASSERT_NO_FATAL_FAILURE(SetUpKind(Kind("proximity")));
    ConnectInputs(3);
    std::wstring expected =
        L"Tab Connexions\n"
        L"  Row\n"
        L"    Button Connect \"Add Connexion\"\n"
        L"    Button RemoveAll \"Remove All Connexion\"\n"
        L"  Item AddMode \"Additive Mode\"\n";
    for (int i = 0; i < 3; ++i) {
        const std::wstring n = std::to_wstring(i);
        expected += L"  Group \"in" + n + L".polymsh\"\n"
                    L"    Row\n"
                    L"      Item Enabled_" + n + L" \"Enabled\"\n"
                    L"      Button Remove_" + n + L" \"Remove\"\n"
                    L"    Item WeightMap_" + n + L" \"WeightMap\"\n"
                    L"    Item Factor_" + n + L" \"Factor\"\n";
    }
    EXPECT_EQ(Section(kqProximityPage), expected);
    // Every group entry the build wrote must have a border and width 0.
    for (const kvhost::LayoutEntry& e : Scene().Get(property.GetPPGLayout().GetRef())->layout->entries) {
        if (e.type != L"Group") continue;
        EXPECT_TRUE(e.border);
        EXPECT_EQ(e.width, 0);
    }
}

// The expression kind has no AddMode item and no WeightMap item. Groups carry the full weight-map
// path, with labels "Enable w<i>" and "v<i>" for pair i.
TEST_F(ConnexionPage, ExpressionGroupsNameTheChunkVariables) {
    ASSERT_NO_FATAL_FAILURE(SetUpKind(Kind("expression")));
    ConnectInputs(2);
    std::wstring expected =
        L"Tab Connexions\n"
        L"  Row\n"
        L"    Button Connect \"Add Connexion\"\n"
        L"    Button RemoveAll \"Remove All Connexion\"\n";
    for (int i = 0; i < 2; ++i) {
        const std::wstring n = std::to_wstring(i);
        expected += L"  Group \"in" + n + L".polymsh.cls.WeightMapCls.Weights\"\n"
                    L"    Row\n"
                    L"      Item Enabled_" + n + L" \"Enable w" + n + L"\"\n"
                    L"      Button Remove_" + n + L" \"Remove\"\n"
                    L"    Item Factor_" + n + L" \"v" + n + L"\"\n";
    }
    EXPECT_EQ(Section(kqExpressionPage), expected);
}

TEST_F(ConnexionPage, EachKindTitlesItsGroupsAndNamesItsMissingOperator) {
    struct Case {
        const char* kind;
        const CConnexionPageDesc* desc;
        const wchar_t* title;  // of the first group
        const wchar_t* notFound;
        bool addMode;
    };
    const Case cases[] = {
        {"proximity", &kqProximityPage, L"in0.polymsh", L"Operator kqProximityMap not found!", true},
        {"mix", &kqMixPage, L"in0.polymsh.cls.WeightMapCls.Weights", L"Operator kqWeightMapMixer not found!", false},
        {"expression", &kqExpressionPage, L"in0.polymsh.cls.WeightMapCls.Weights",
         L"Operator kqWeightMapExpressioner not found!", false},
        {"gradient curve", &kqGradientCurvePage, L"in0.polymsh", L"Operator kqGradientCurveMap not found!", true},
    };
    // Each case resets the scene so one kind's parameters, operator and log cannot leak into the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        kvhost::ResetScene();
        ASSERT_NO_FATAL_FAILURE(SetUpKind(Kind(c.kind)));
        ConnectInputs(1);
        // The log is cleared so that a successful build must write nothing at all.
        Scene().log.clear();
        EXPECT_NE(Section(*c.desc).find(L"  Group \"" + std::wstring(c.title) + L"\"\n"), std::wstring::npos);
        EXPECT_TRUE(Scene().log.empty());

        std::wstring head =
            L"Tab Connexions\n"
            L"  Row\n"
            L"    Button Connect \"Add Connexion\"\n"
            L"    Button RemoveAll \"Remove All Connexion\"\n";
        if (c.addMode) head += L"  Item AddMode \"Additive Mode\"\n";
        const std::wstring line = L"[KorvanePlugin] >> " + std::wstring(c.notFound);

        // As DefineLayout builds it: no property at all.
        CustomProperty none;
        // With no property, only the head is built and exactly one line, of severity 2, names the
        // kind's operator.
        EXPECT_EQ(Section(*c.desc, none), head);
        ASSERT_EQ(Scene().log.size(), 1u);
        EXPECT_EQ(Scene().log[0].text, line);
        EXPECT_EQ(Scene().log[0].severity, 2);

        // A property whose operator is gone.
        Run(L"DeleteObj", {CValue(operatorPath)});
        Scene().log.clear();
        EXPECT_EQ(Section(*c.desc), head);
        EXPECT_EQ(LogCount(line), 1);
    }
}

// The property defines 30 pairs, so the 31st input has none. The build appends pair 30 right after
// them: 30 × 2 = 60 past lFirstParamIdx, which the check at 548 ties to `defined`.
TEST_F(ConnexionPage, ThirtyFirstConnexionGetsAPairThatStartsWithoutEffect) {
    ASSERT_NO_FATAL_FAILURE(SetUpKind(Kind("proximity")));
    ConnectInputs(31);
    const LONG defined = property.GetParameters().GetCount();
    const std::wstring dump = Section(kqProximityPage);
    EXPECT_NE(dump.find(L"  Group \"in30.polymsh\"\n"), std::wstring::npos);
    EXPECT_NE(dump.find(L"Button Remove_30 \"Remove\""), std::wstring::npos);

    CParameterRefArray params = property.GetParameters();
    ASSERT_EQ(params.GetCount(), defined + 2);
    Parameter enabled = params.GetItem(defined);
    Parameter factor = params.GetItem(defined + 1);
    EXPECT_EQ(enabled.GetScriptName(), L"Enabled_30");
    EXPECT_EQ(factor.GetScriptName(), L"Factor_30");
    EXPECT_EQ(defined, kqProximitySlots.lFirstParamIdx + 60) << "the pair continues the slot indices";
    EXPECT_EQ(enabled.GetValueType(), CValue::siBool);
    EXPECT_TRUE(bool(enabled.GetValue()));
    EXPECT_TRUE(bool(enabled.GetDefault()));
    EXPECT_EQ(factor.GetValueType(), CValue::siDouble);
    // The new pair starts enabled but with factor 0, limited to the range 0 to 4, so the extra
    // connexion has no effect until its factor is raised.
    EXPECT_EQ(double(factor.GetValue()), 0.0);
    EXPECT_EQ(double(factor.GetDefault()), 0.0);
    EXPECT_EQ(double(factor.GetMin()), 0.0);
    EXPECT_EQ(double(factor.GetMax()), 4.0);
    EXPECT_EQ(double(factor.GetSuggestedMin()), 0.0);
    EXPECT_EQ(double(factor.GetSuggestedMax()), 4.0);
    for (const Parameter& p : {enabled, factor}) {
        EXPECT_EQ(p.GetCapabilities(), 5);
        EXPECT_EQ(Scene().Get(p.GetRef())->param->label, p.GetScriptName().Std());
    }

    // A second build finds the pair and keeps its value.
    factor.PutValue(CValue(2.5));
    Section(kqProximityPage);
    EXPECT_EQ(property.GetParameters().GetCount(), defined + 2);
    EXPECT_EQ(double(factor.GetValue()), 2.5);
}

TEST_F(ConnexionPage, ButtonsRunTheKindsCommands) {
    struct Case {
        const wchar_t* button;
        std::vector<int> remaining;  // of the three inputs, then -1 for one picked input
        bool refresh;
        const wchar_t* title;  // of the command run, or null for none
    };
    // Connect appends the picked map after the three inputs. Remove_<i> drops instance i and keeps
    // the order of the rest. RemoveAll empties the group. Every other name changes nothing, runs
    // no command and leaves Refresh false.
    const Case cases[] = {
        {L"Connect", {0, 1, 2, -1}, true, L"MixMap: Add Connexion"},
        {L"Remove_0", {1, 2}, true, L"MixMap: Remove Connexions"},
        {L"Remove_2", {0, 1}, true, L"MixMap: Remove Connexions"},
        {L"RemoveAll", {}, true, L"MixMap: Remove Connexions"},
        {L"CleanCache", {0, 1, 2}, false, nullptr},
        // Only "Remove_" and decimal digits remove a connexion.
        {L"Remove_", {0, 1, 2}, false, nullptr},
        {L"Remove_x", {0, 1, 2}, false, nullptr},
        {L"Remove_1a", {0, 1, 2}, false, nullptr},
        {L"Remove_-1", {0, 1, 2}, false, nullptr},
        {L"Remove_+1", {0, 1, 2}, false, nullptr},
        {L"Remove_ 1", {0, 1, 2}, false, nullptr},
        {L"remove_1", {0, 1, 2}, false, nullptr},
        {L"Remove_99999999999999999999", {0, 1, 2}, false, nullptr},
        {L"Removeall", {0, 1, 2}, false, nullptr},
        {L"Linear_X", {0, 1, 2}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.button, c.button + wcslen(c.button)));
        kvhost::ResetScene();
        ASSERT_NO_FATAL_FAILURE(SetUpKind(Kind("mix")));
        ConnectInputs(3);
        std::vector<std::wstring> targets;
        for (long i = 0; i < 3; ++i) targets.push_back(InstanceTarget(i));
        // The picked map is made after the three connexions, so only Connect can add it.
        CRef picked = MapOn(L"picked");
        Pick(picked);
        Scene().log.clear();

        PPGEventContext ctxt = Press(c.button, kqMixPage);

        // Refresh is true exactly when a command ran.
        EXPECT_EQ(bool(ctxt.GetAttribute(L"Refresh")), c.refresh);
        ASSERT_EQ(Instances(), long(c.remaining.size()));
        for (size_t i = 0; i < c.remaining.size(); ++i)
            EXPECT_EQ(InstanceTarget(long(i)), c.remaining[i] < 0 ? picked.GetAsText().Std()
                                                                   : targets[size_t(c.remaining[i])]);
        if (c.title) {
            EXPECT_EQ(LogCount(L"[KorvanePlugin] [ " + std::wstring(c.title) + L" ]"), 1);
        } else {
            EXPECT_TRUE(Scene().log.empty()) << "no command ran";
        }
    }
}

// With thirteen inputs, Remove_12 needs both digits. Reading only "1" would remove the wrong
// instance, and the last target would still be connected.
TEST_F(ConnexionPage, RemoveButtonReadsEveryDigitOfItsIndex) {
    ASSERT_NO_FATAL_FAILURE(SetUpKind(Kind("mix")));
    ConnectInputs(13);
    const std::wstring last = InstanceTarget(12);
    Press(L"Remove_12", kqMixPage);
    ASSERT_EQ(Instances(), 12);
    for (long i = 0; i < 12; ++i) EXPECT_NE(InstanceTarget(i), last);
    EXPECT_TRUE(LogHas(L"[KorvanePlugin] >> Connexion 12 removed successfully!"));
}

// Each press raises CleanCacheIdx by one (1, 2, 3). The Refresh attribute stays empty, and the
// property's redraw count never changes.
TEST_F(ConnexionPage, CleanCacheCountsUpWithoutRedrawing) {
    ASSERT_NO_FATAL_FAILURE(SetUpKind(Kind("proximity")));
    const long redraws = Scene().Get(property.GetRef())->property->refreshes;
    for (long expected = 1; expected <= 3; ++expected) {
        PPGEventContext ctxt = Press(L"CleanCache", kqProximityPage);
        EXPECT_EQ(long(property.GetParameterValue(L"CleanCacheIdx")), expected);
        EXPECT_TRUE(ctxt.GetAttribute(L"Refresh").IsEmpty());
    }
    EXPECT_EQ(Scene().Get(property.GetRef())->property->refreshes, redraws);
}

}  // namespace
