// The proximity map property: its parameters, its page, and the page's events.
#include <sstream>

#include "builtin_commands.h"
#include "host_fixture.h"
#include "param_table.h"
#include "page_text.h"

namespace {

using namespace XSI;
using kvhost::PluginHost;

// The exact log line written when a page build cannot find its operator. Tests count it with
// LogCount, so any change to its prefix or wording changes every count below.
const wchar_t* const kNotFound = L"[KorvanePlugin] >> Operator kqProximityMap not found!";

// The first tab in every mode but caching; caching adds four lines to "Mode".
const wchar_t* const kFirstTab =
    L"Tab Proximity Weightmap\n"
    L"  Group \"Execution State\"\n"
    L"    Item Enable\n"
    L"  Group \"Mode\"\n"
    L"    Item OpMode \"Mode\" [Combo] NoLabel=True {\" Hold \"=0,\" Read From Objects \"=1,"
    L"\" Read From Objects - Caching \"=2}\n"
    L"%CACHING%"
    L"  Group \"Spatial Range\"\n"
    L"    Item Near\n"
    L"    Item Far\n"
    L"    Item Falloff\n"
    L"  Group \"Post-Process\"\n"
    L"    Item OpWeightPostProcess \"Post-Process\" [Combo] {\" None \"=0,\" Clamp \"=1,\" Change Range \"=2}\n"
    L"    Item Min\n"
    L"    Item Max\n";

const wchar_t* const kCachingItems =
    L"    Button CleanCache \"Clean Cache\"\n"
    L"    Item StartFrame \"Start Frame\"\n"
    L"    Item EndFrame \"End Frame\"\n"
    L"    Item ProcessingMode \"Processing\" [Combo] NoLabel=True {\" Normal Caching \"=0,\" Keep Maximum \"=1}\n";

// Builds the expected first tab by replacing the %CACHING% marker. With caching, the four
// kCachingItems lines land inside the "Mode" group, after the OpMode combo and before "Spatial
// Range". Without caching, the marker is simply removed, so both forms share one template.
std::wstring FirstTab(bool caching) {
    std::wstring page = kFirstTab;
    // 9 is the length of "%CACHING%". find is not checked for npos because kFirstTab always holds
    // the marker exactly once.
    page.replace(page.find(L"%CACHING%"), 9, caching ? kCachingItems : L"");
    return page;
}

// Each test gets a scene with play range 5 to 50, a 1x1 grid named floor, a weight map on it, and
// a Korvane_kqProximityMapProp property beside the map. No operator exists until Apply runs, and
// op stays empty until then.
class ProximityMapProp : public kvtest::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        // These two values match the StartFrame (5) and EndFrame (50) values that the parameter
        // table expects in the first test.
        Scene().playIn = 5;
        Scene().playOut = 50;
        grid = Grid(L"floor", 1, 1);
        kvtest::CommandResult r = Run(L"CreateWeightMap", {CValue(L""), CValue(grid), CValue(L"ProximityWeightMap")});
        ASSERT_EQ(r.status, CStatus::OK);
        // The command returns an array; its first element is the new weight map.
        map = CValueArray(r.value)[0];
        // The property goes on the map's parent, so it sits beside the map rather than on it.
        prop = SceneItem(SIObject(map).GetParent())
                   .AddProperty(L"Korvane_kqProximityMapProp", false, L"ProximityWeightMap_ProximityMap");
        ASSERT_TRUE(CustomProperty(prop).IsValid());
    }

    // The operator, with the name the apply command stores.
    void Apply() {
        // OperatorFullPath is written before ApplyOp, as the map's path plus ".kqProximityMapOp".
        // Without an applied operator, every page build logs kNotFound (see
        // NotFoundOperatorEndsTheConnexionTab).
        CustomProperty(prop).PutParameterValue(L"OperatorFullPath", CValue(map.GetAsText() + L".kqProximityMapOp"));
        // The connection list is the map, grid and property joined by semicolons, in that order.
        kvtest::CommandResult r = Run(L"ApplyOp", {CValue(L"kqProximityMapOp"),
                                                   CValue(map.GetAsText() + L";" + grid.GetAsText() + L";" +
                                                          prop.GetAsText())});
        ASSERT_EQ(r.status, CStatus::OK);
        op = CValueArray(r.value)[0];
    }

    // The page as text, without the layout's attributes.
    std::wstring Page() const {
        return kvtest::PageText(prop);
    }
    std::wstring PageFirstTab() const {
        const std::wstring page = Page();
        // Everything before the connexion tab. If that tab is absent, find gives npos and substr
        // returns the whole page.
        return page.substr(0, page.find(L"Tab Connexions"));
    }
    std::wstring PageConnexionTab() const {
        const std::wstring page = Page();
        const size_t at = page.find(L"Tab Connexions");
        // Returns an empty string when the page has no "Tab Connexions", so a missing tab compares
        // unequal to any expected text.
        return at == std::wstring::npos ? std::wstring() : page.substr(at);
    }

    // A parameter changed as a user changes it on the open page.
    void Edit(const wchar_t* name, const CValue& value) {
        kvtest::EditOnPage(prop, name, value);
    }
    // Delivers a button press as a page event naming the button, with the property as both source
    // and target.
    void Press(const wchar_t* button) { PluginHost::Instance().PageEvent(prop.Id(), 4, prop.Id(), button); }
    // A running count; tests compare it before and after an action rather than expecting an
    // absolute value.
    long Refreshes() { return kvtest::PageRefreshes(prop); }

    CRef grid, map, prop, op;
};

// 74 parameters are expected: fourteen settings at indices 0 to 13, then thirty Enabled/Factor
// pairs from index 14 (14 + 2 × 30 = 74).
TEST_F(ProximityMapProp, DefineMakesFourteenSettingsThenThirtyConnexionPairs) {
    // One row per setting, in index order. Falloff has no label and holds a reference, which is
    // why its row checks only the name.
    const kvtest::ParamRow rows[] = {
        {L"Enable", CValue::siBool, 5, L"Enable", CValue(true), false, 0, 0, 0, 0},
        {L"OpMode", CValue::siInt4, 5, L"Mode", CValue(1L), true, 0, 4, 0, 4},
        {L"OpWeightPostProcess", CValue::siInt4, 5, L"OpWeightPostProcess", CValue(0L), true, 0, 4, 0, 4},
        {L"Near", CValue::siDouble, 5, L"Near", CValue(0.0), true, -1000, 1000, 0, 10},
        {L"Far", CValue::siDouble, 5, L"Far", CValue(10.0), true, -1000, 1000, 0, 20},
        {L"StartFrame", CValue::siInt4, 5, L"StartFrame", CValue(5L), true, -10000, 10000, 1, 100},
        {L"EndFrame", CValue::siInt4, 5, L"EndFrame", CValue(50L), true, -10000, 10000, 1, 100},
        {L"AddMode", CValue::siBool, 5, L"AddMode", CValue(true), false, 0, 0, 0, 0},
        {L"CleanCacheIdx", CValue::siInt4, 5, L"CleanCacheIdx", CValue(0L), false, 0, 0, 0, 0},
        {L"ProcessingMode", CValue::siInt4, 5, L"ProcessingMode", CValue(0L), false, 0, 0, 0, 0},
        {L"Falloff", CValue::siRef, -1, nullptr, CValue(), false, 0, 0, 0, 0},
        {L"OperatorFullPath", CValue::siString, 4, L"", CValue(L""), false, 0, 0, 0, 0},
        {L"Min", CValue::siDouble, 5, L"Min", CValue(0.0), true, -1000, 1000, 0, 10},
        {L"Max", CValue::siDouble, 5, L"Max", CValue(1.0), true, -1000, 1000, 0, 20},
    };
    const CParameterRefArray params = CustomProperty(prop).GetParameters();
    ASSERT_EQ(params.GetCount(), 74);
    kvtest::ExpectParameterTable(params, rows);  // the fcurve row checks its name only: see below
    for (LONG i = 0; i < 30; ++i) {
        // Pair i sits at 14 + 2i and 15 + 2i. For example, pair 29 uses indices 72 and 73, the
        // last two of the 74. Every pair starts enabled with factor 1.
        const Parameter enabled = params.GetItem(14 + 2 * i), factor = params.GetItem(15 + 2 * i);
        EXPECT_EQ(enabled.GetScriptName(), L"Enabled_" + CString(std::to_wstring(i)));
        EXPECT_EQ(factor.GetScriptName(), L"Factor_" + CString(std::to_wstring(i)));
        EXPECT_EQ(enabled.GetValue(), CValue(true));
        EXPECT_EQ(factor.GetValue(), CValue(1.0));
    }

    // The falloff: 0 at Near (time 0), 1 at Far (time 100), a straight line between.
    const FCurve falloff(params.GetItem(10).GetValue());
    ASSERT_TRUE(falloff.IsValid());
    ASSERT_EQ(falloff.GetNumKeys(), 2);
    EXPECT_EQ(falloff.GetKeyTime(0), 0.0);
    EXPECT_EQ(falloff.GetKeyValue(0), 0.0);
    EXPECT_EQ(falloff.GetKeyTime(1), 100.0);
    EXPECT_EQ(falloff.GetKeyValue(1), 1.0);
    // With keys (0, 0) and (100, 1), time 25 lies a quarter of the way along, so the curve gives
    // 0.25. The tolerance absorbs floating error.
    EXPECT_NEAR(double(falloff.Eval(25.0)), 0.25, 1e-12);
}

TEST_F(ProximityMapProp, CachingItemsFollowTheMode) {
    Apply();
    kvhost::OpenPage(prop.Id());
    // OpMode defaults to 1, so a freshly opened page has no caching items.
    EXPECT_EQ(PageFirstTab(), FirstTab(false));
    EXPECT_TRUE(CustomProperty(prop).GetPPGLayout().GetAttribute(siUIHelpFile).GetAsText().Std().find(
                    L"proximitymap.html") != std::wstring::npos);

    // The third field follows OpMode: true while the mode is 2 (caching), false for modes 0 and 1.
    // It stays true through the post-process and Near edits, which leave the mode at 2.
    const kvtest::PageStep steps[] = {
        {L"OpMode", CValue(2L), true, true},
        {L"OpWeightPostProcess", CValue(1L), true, true},  // Min and Max stay in every post-process mode
        {L"OpWeightPostProcess", CValue(2L), true, true},
        {L"Near", CValue(1.0), true, false},
        {L"OpMode", CValue(0L), false, true},
        {L"OpMode", CValue(2L), true, true},
        {L"OpMode", CValue(1L), false, true},
    };
    // The lambda reads the current first tab after each step, and FirstTab builds the expected
    // text from the step's flag.
    kvtest::ExpectPageSteps(prop, steps, [&] { return PageFirstTab(); }, FirstTab);
}

// Three cubes are connected to operator group 3. Each gets a group titled with its active
// primitive's full name, containing Enabled and Remove in a row, then WeightMap and Factor,
// numbered 0 to 2 in connect order. AddMode precedes them.
TEST_F(ProximityMapProp, ConnexionTabListsTheConnectedPrimitives) {
    Apply();
    std::string error;
    std::vector<CRef> balls;
    for (const wchar_t* name : {L"a", L"b", L"c"}) {
        balls.push_back(Scene().Ref(kvhost::AddMeshObject(name, kvhost::MakeCube(1), 0, error)));
        ASSERT_EQ(kvhost::ConnectToGroup(op.Id(), 3, balls.back()), CStatus::OK);
    }
    kvhost::OpenPage(prop.Id());
    std::wstring expected =
        L"Tab Connexions\n"
        L"  Row\n"
        L"    Button Connect \"Add Connexion\"\n"
        L"    Button RemoveAll \"Remove All Connexion\"\n"
        L"  Item AddMode \"Additive Mode\"\n";
    for (int i = 0; i < 3; ++i) {
        const std::wstring n = std::to_wstring(i);
        expected += L"  Group \"" + X3DObject(balls[size_t(i)]).GetActivePrimitive().GetFullName().Std() + L"\"\n" +
                    L"    Row\n      Item Enabled_" + n + L" \"Enabled\"\n      Button Remove_" + n +
                    L" \"Remove\"\n    Item WeightMap_" + n + L" \"WeightMap\"\n    Item Factor_" + n +
                    L" \"Factor\"\n";
    }
    EXPECT_EQ(PageConnexionTab(), expected);
}

// Without an operator the page still builds, ends after "Additive Mode", and
// every rebuild says so; DefineLayout, which has no property, always does.
TEST_F(ProximityMapProp, NotFoundOperatorEndsTheConnexionTab) {
    const std::wstring shortTab =
        L"Tab Connexions\n"
        L"  Row\n"
        L"    Button Connect \"Add Connexion\"\n"
        L"    Button RemoveAll \"Remove All Connexion\"\n"
        L"  Item AddMode \"Additive Mode\"\n";
    kvhost::OpenPage(prop.Id());  // DefineLayout, then the open event
    // Two messages: one from DefineLayout, which never has the property, and one from the open
    // event's rebuild.
    EXPECT_EQ(LogCount(kNotFound), 2);
    EXPECT_EQ(PageConnexionTab(), shortTab);
    EXPECT_EQ(PageFirstTab(), FirstTab(false));
    // Editing OpMode rebuilds the page, adding exactly one more message, and the tab still ends
    // after "Additive Mode".
    Edit(L"OpMode", CValue(2L));
    EXPECT_EQ(LogCount(kNotFound), 3);
    EXPECT_EQ(PageConnexionTab(), shortTab);
    for (const auto& line : Scene().log) {
        if (line.text == kNotFound) {
            // Every occurrence is logged as an error, not as a warning or info line.
            EXPECT_EQ(line.severity, siErrorMsg);
        }
    }

    // With its operator, only DefineLayout misses it.
    kvhost::ResetScene();
    // SetUp is called again after ResetScene, so the fixture rebuilds grid, map and property in
    // the fresh scene before the operator is applied.
    SetUp();
    Apply();
    kvhost::OpenPage(prop.Id());
    // The open event now finds the operator, so only DefineLayout's message remains.
    EXPECT_EQ(LogCount(kNotFound), 1);
}

// DefineLayout builds without the property, so a caching operator's page shows
// its caching items only once the open event has rebuilt it, and only the open
// event asks for a redraw.
TEST_F(ProximityMapProp, DefineLayoutBuildsWithoutThePropertyAndTheOpenEventWithIt) {
    Apply();
    // Set directly rather than through Edit, so no page event rebuilds the page before
    // DefineLayout runs.
    CustomProperty(prop).PutParameterValue(L"OpMode", CValue(2L));
    const long before = Refreshes();

    // Built without the property, the layout cannot see OpMode = 2: no caching items appear, one
    // not-found line is logged, and no redraw is requested.
    PluginHost::Instance().DefineLayout(prop.Id());
    EXPECT_EQ(PageFirstTab(), FirstTab(false));
    EXPECT_EQ(LogCount(kNotFound), 1);
    EXPECT_EQ(Refreshes(), before);

    // The open event rebuilds with the property. The caching items appear, the operator is found
    // (the count stays 1), and exactly one redraw is requested.
    PluginHost::Instance().PageEvent(prop.Id(), 1, prop.Id(), L"");
    EXPECT_EQ(PageFirstTab(), FirstTab(true));
    EXPECT_EQ(LogCount(kNotFound), 1);
    EXPECT_EQ(Refreshes(), before + 1);
}

TEST_F(ProximityMapProp, PageButtonsReachTheConnexions) {
    Apply();
    kvhost::OpenPage(prop.Id());

    long before = Refreshes();
    Press(L"CleanCache");
    // CleanCacheIdx counts presses, from 0 to 1 here, and the press does not redraw the page.
    EXPECT_EQ(CustomProperty(prop).GetParameterValue(L"CleanCacheIdx"), CValue(1L));
    EXPECT_EQ(Refreshes(), before);

    std::string error;
    CRef ball = Scene().Ref(kvhost::AddMeshObject(L"ball", kvhost::MakeCube(1), 0, error));
    // Connect reads the current pick, so the ball must be picked before the press.
    Pick(ball);
    Press(L"Connect");
    // The ball becomes group 3's only instance, and the page gains its pair as index 0.
    ASSERT_EQ(Operator(op).GetNumInstancesInGroup(3), 1);
    EXPECT_NE(PageConnexionTab().find(L"Item Factor_0 \"Factor\""), std::wstring::npos);
    EXPECT_GT(Refreshes(), before);

    // Remove_0 disconnects instance 0, leaving the group empty.
    Press(L"Remove_0");
    EXPECT_EQ(Operator(op).GetNumInstancesInGroup(3), 0);
}

}  // namespace
