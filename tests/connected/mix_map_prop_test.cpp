// The mix map property: its parameters, its page and the page's events.
#include <sstream>

#include "builtin_commands.h"
#include "host_fixture.h"
#include "param_table.h"
#include "page_text.h"

namespace {

using namespace XSI;
using kvhost::PluginHost;

// The log line the page writes when it cannot find its operator; tests count it to tell how many
// times the page looked for the operator and failed.
const wchar_t* const kNotFound = L"[KorvanePlugin] >> Operator kqWeightMapMixer not found!";

class MixMapProp : public kvtest::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        // The grid must exist before NewMap, which builds every weight map on it.
        grid = Grid(L"grid", 1, 1);
        out = NewMap(L"Out");
        // The property goes on the parent of the output map, not on the map itself, under the name
        // Out_MixMap.
        prop = SceneItem(SIObject(out).GetParent()).AddProperty(L"Korvane_kqMixMapProp", false, L"Out_MixMap");
        ASSERT_TRUE(CustomProperty(prop).IsValid());
    }

    CRef NewMap(const wchar_t* name) {
        // The command takes an empty first argument, the grid and the map's name; the new map is
        // the first element of the returned array.
        kvtest::CommandResult r = Run(L"CreateWeightMap", {CValue(L""), CValue(grid), CValue(name)});
        EXPECT_EQ(r.status, CStatus::OK);
        return CValueArray(r.value)[0];
    }

    // The operator on "map;property", with the name the apply command would store.
    void ApplyMix() {
        // OperatorFullPath is stored before the operator exists, as the map's text plus
        // ".kqMixMapOp", so the page can find the operator by that path.
        CustomProperty(prop).PutParameterValue(L"OperatorFullPath", CValue(out.GetAsText() + L".kqMixMapOp"));
        // The operator's inputs are one string: the output map, then the property, joined by ';'.
        kvtest::CommandResult r = Run(L"ApplyOp", {CValue(L"kqMixMapOp"), CValue(out.GetAsText() + L";" + prop.GetAsText())});
        ASSERT_EQ(r.status, CStatus::OK);
        // Until ApplyMix runs, op stays empty, so ConnectNewMap, Instances and the button tests
        // all need it first.
        op = CValueArray(r.value)[0];
    }

    CRef ConnectNewMap(const wchar_t* name) {
        CRef map = NewMap(name);
        CValueArray args;
        // Group 2 is the group of mixed maps; Instances() counts that same group, and the Remove
        // tests read its ports 0, 1 and 2.
        args.Add(CValue(2L));
        args.Add(CValue(map));
        CValue result;
        EXPECT_EQ(CComAPIHandler(CValue(op)).Invoke(L"ConnectToGroup", 0, result, args), CStatus::OK);
        return map;
    }

    PPGLayout Layout() const { return CustomProperty(prop).GetPPGLayout(); }

    // The page as text, without the layout's attributes.
    std::wstring Page() const {
        return kvtest::PageText(prop);
    }

    // The count only matters as a difference: tests record it, act, then compare.
    long Refreshes() { return kvtest::PageRefreshes(prop); }
    long Instances() const { return Operator(op).GetNumInstancesInGroup(2); }
    // A button press is a page event with code 4, sent to the property and carrying the button's
    // name.
    void Press(const wchar_t* button) { PluginHost::Instance().PageEvent(prop.Id(), 4, prop.Id(), button); }

    CRef grid, out, prop, op;
};

// Only the settings and the first and last connexion pair are listed, at their places.
struct IndexedRow {
    LONG index;
    kvtest::ParamRow row;
};

TEST_F(MixMapProp, DefineMakesTheSettingsThenThirtyConnexionPairs) {
    // There are 6 settings, then an Enabled and Factor pair per connexion. Pair i starts at 6 + 2
    // i, so pair 29 sits at 64 and 65.
    const IndexedRow rows[] = {
        {0, {L"Enable", CValue::siBool, 5, L"Enable", CValue(true), false, 0, 0, 0, 0}},
        {1, {L"OpMode", CValue::siInt4, 5, L"Mode", CValue(1L), true, 0, 4, 0, 4}},
        {2, {L"OpWeightPostProcess", CValue::siInt4, 5, L"OpWeightPostProcess", CValue(0L), true, 0, 4, 0, 4}},
        {3, {L"RangeMin", CValue::siDouble, 5, L"RangeMin", CValue(0.0), true, -1000, 1000, -2, 2}},
        {4, {L"RangeMax", CValue::siDouble, 5, L"RangeMax", CValue(1.0), true, -1000, 1000, -2, 2}},
        {5, {L"OperatorFullPath", CValue::siString, 4, L"", CValue(L""), false, 0, 0, 0, 0}},
        {6, {L"Enabled_0", CValue::siBool, 5, L"Enabled_0", CValue(true), false, 0, 0, 0, 0}},
        {7, {L"Factor_0", CValue::siDouble, 5, L"Factor_0", CValue(1.0), true, -1000, 1000, 0, 3}},
        {64, {L"Enabled_29", CValue::siBool, 5, L"Enabled_29", CValue(true), false, 0, 0, 0, 0}},
        {65, {L"Factor_29", CValue::siDouble, 5, L"Factor_29", CValue(1.0), true, -1000, 1000, 0, 3}},
    };
    CParameterRefArray params = CustomProperty(prop).GetParameters();
    // 66 = 6 settings + 30 pairs × 2.
    ASSERT_EQ(params.GetCount(), 66);
    for (const IndexedRow& r : rows) kvtest::ExpectParameter(params.GetItem(r.index), r.row);
    // Cache and frame parameters must not exist on this property.
    EXPECT_FALSE(CustomProperty(prop).GetParameter(L"CleanCacheIdx").IsValid());
    EXPECT_FALSE(CustomProperty(prop).GetParameter(L"StartFrame").IsValid());
}

TEST_F(MixMapProp, PageShowsTheSettingsAndOneGroupPerConnectedMap) {
    ApplyMix();
    const CRef a = ConnectNewMap(L"A");
    const CRef b = ConnectNewMap(L"B");
    kvhost::OpenPage(prop.Id());

    // Builds the expected group of connexion i. The group is titled with the map's full name and
    // holds its Enabled checkbox and Remove button on one row, then its WeightMap and Factor.
    auto group = [](const CRef& map, const wchar_t* i) {
        const std::wstring n(i);
        return L"  Group \"" + map.GetAsText().Std() + L"\"\n" +
               L"    Row\n"
               L"      Item Enabled_" + n + L" \"Enabled\"\n" +
               L"      Button Remove_" + n + L" \"Remove\"\n" +
               L"    Item WeightMap_" + n + L" \"WeightMap\"\n" +
               L"    Item Factor_" + n + L" \"Factor\"\n";
    };
    // The Connexions tab lists one group per connected map in port order, so a follows b only if
    // it was connected after it.
    const std::wstring expected =
        L"Tab Weightmap Mixer\n"
        L"  Group \"Execution State\"\n"
        L"    Item Enable\n"
        L"  Group \"Mode\"\n"
        L"    Item OpMode \"Mode\" [Combo] NoLabel=True"
        L" {\" Hold \"=0,\" Live - Average \"=1,\" Live - Addititive \"=2,\" Live - Maximum \"=3}\n"
        L"  Group \"Post-Process\"\n"
        L"    Item OpWeightPostProcess \"Post-Process\" [Combo] {\" None \"=0,\" Clamp \"=1,\" Change Range \"=2}\n"
        L"    Item RangeMin \"Min\"\n"
        L"    Item RangeMax \"Max\"\n"
        L"Tab Connexions\n"
        L"  Row\n"
        L"    Button Connect \"Add Connexion\"\n"
        L"    Button RemoveAll \"Remove All Connexion\"\n" +
        group(a, L"0") + group(b, L"1");
    EXPECT_EQ(Page(), expected);

    const std::wstring help = Layout().GetAttribute(siUIHelpFile).GetAsText().Std();
    // 11 is the length of "mixmap.html", so only the end of the help path is checked.
    EXPECT_EQ(help.substr(help.size() - 11), L"mixmap.html");
    // DefineLayout builds the page without its property: its operator is not found once.
    EXPECT_EQ(LogCount(kNotFound), 1);
    // Opening the page is expected to redraw it exactly once.
    EXPECT_EQ(Refreshes(), 1);
}

TEST_F(MixMapProp, WithoutItsOperatorThePageEndsAfterTheConnexionButtons) {
    kvhost::OpenPage(prop.Id());
    // Without ApplyMix, op is empty, so no connexion groups can follow the buttons.
    const std::wstring page = Page();
    EXPECT_NE(page.find(L"Tab Weightmap Mixer\n"), std::wstring::npos);
    const std::wstring tail = L"Tab Connexions\n  Row\n    Button Connect \"Add Connexion\"\n"
                              L"    Button RemoveAll \"Remove All Connexion\"\n";
    ASSERT_GE(page.size(), tail.size());
    EXPECT_EQ(page.substr(page.size() - tail.size()), tail);
    EXPECT_EQ(LogCount(kNotFound), 2);  // DefineLayout, then the open event

    // A parameter change neither rebuilds nor redraws the page.
    const long refreshes = Refreshes();
    CRef mode = CustomProperty(prop).GetParameter(L"OpMode").GetRef();
    // Event code 3 carries the changed parameter's id and no button name.
    PluginHost::Instance().PageEvent(prop.Id(), 3, mode.Id(), L"");
    EXPECT_EQ(LogCount(kNotFound), 2);
    EXPECT_EQ(Refreshes(), refreshes);
    EXPECT_EQ(Page(), page);
}

TEST_F(MixMapProp, ThirtyFirstConnexionGetsItsPairWithFactorZero) {
    ApplyMix();
    // Thirty connexions fill the pairs the property defines, and the thirty-first needs a new
    // pair. Opening the page is what creates that pair, at 6 + 2 × 30 = 66.
    for (int i = 0; i < 31; ++i) ConnectNewMap(L"In");
    kvhost::OpenPage(prop.Id());

    CParameterRefArray params = CustomProperty(prop).GetParameters();
    // 66 defined parameters plus the one pair added for Enabled_30 and Factor_30.
    ASSERT_EQ(params.GetCount(), 68);
    Parameter enabled = params.GetItem(66);
    Parameter factor = params.GetItem(67);
    EXPECT_EQ(enabled.GetScriptName().Std(), L"Enabled_30");
    EXPECT_EQ(enabled.GetValue(), CValue(true));
    EXPECT_EQ(factor.GetScriptName().Std(), L"Factor_30");
    EXPECT_EQ(factor.GetValue(), CValue(0.0));
    EXPECT_EQ(double(factor.GetMin()), 0.0);
    EXPECT_EQ(double(factor.GetMax()), 4.0);
    EXPECT_EQ(double(factor.GetSuggestedMax()), 4.0);
    EXPECT_NE(Page().find(L"    Item Factor_30 \"Factor\"\n"), std::wstring::npos);
}

TEST_F(MixMapProp, ButtonsRunTheMixConnexionCommands) {
    ApplyMix();
    std::vector<CRef> maps;
    for (int i = 0; i < 3; ++i) maps.push_back(ConnectNewMap(L"In"));
    kvhost::OpenPage(prop.Id());
    long refreshes = Refreshes();

    // The button of connexion 2 removes that connexion and no other.
    Press(L"Remove_2");
    ASSERT_EQ(Instances(), 2);
    EXPECT_EQ(Operator(op).GetPortAt(0, 2, 0).GetTarget(), maps[0]);
    EXPECT_EQ(Operator(op).GetPortAt(0, 2, 1).GetTarget(), maps[1]);
    EXPECT_GT(Refreshes(), refreshes);

    refreshes = Refreshes();
    Press(L"RemoveAll");
    EXPECT_EQ(Instances(), 0);
    EXPECT_GT(Refreshes(), refreshes);

    // "Connect" lets the user pick the weight map to connect.
    const CRef picked = NewMap(L"Picked");
    // The pick is set up before the press that asks for it.
    Pick(picked);
    refreshes = Refreshes();
    Press(L"Connect");
    ASSERT_EQ(Instances(), 1);
    EXPECT_GT(Refreshes(), refreshes);
    // After RemoveAll, the picked map lands in the first port of group 2.
    EXPECT_EQ(Operator(op).GetPortAt(0, 2, 0).GetTarget(), picked);
}

}  // namespace
