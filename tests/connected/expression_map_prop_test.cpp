// The expression map property: its parameters, its page and the page's buttons.
#include <string>

#include "host_fixture.h"

namespace {

using namespace XSI;
using kvtest::CommandResult;

// Fixture for a property that drives an expression operator. SetUp creates a grid, a weight map on
// it, the property on the map's parent, and an operator applied with map, property and grid. It
// then writes the operator's full name into the property's OperatorFullPath. Tests connect input
// maps to the operator's group 3 through Connect, open the page with OpenPage, press its buttons
// with Press and read the page back as text with Page.
class ExpressionMapProp : public kvtest::HostTest {
protected:
    // The steps run in this order because each needs the one before: ApplyOp takes the property's
    // full name in its connection text, and OperatorFullPath can only be written once the operator
    // exists.
    void SetUp() override {
        HostTest::SetUp();
        grid = Grid(L"grid");
        map = NewMap(grid, L"ExpressionWeightMap");
        // The property is added to the map's parent rather than to the map, under the name
        // ExpressionWeightMap_ExpressionMap; ParametersInOrder adds a second one of the same kind
        // beside it.
        prop = CustomProperty(SceneItem(SIObject(map).GetParent())
                                  .AddProperty(L"Korvane_kqExpressionMapProp", false, L"ExpressionWeightMap_ExpressionMap"));
        ASSERT_TRUE(prop.IsValid());
        // The connection text joins the three targets with ';' in the order map, property, grid.
        CommandResult r = Run(L"ApplyOp", {CValue(L"kqExpressionMapOp"),
                                           CValue(map.GetAsText() + L";" + prop.GetFullName() + L";" + grid.GetAsText())});
        ASSERT_EQ(r.status, CStatus::OK);
        // ApplyOp hands back an array; its first element is taken as the new operator, and the
        // ASSERT stops the test if it is not one.
        op = Operator(CRef(CValueArray(r.value)[0]));
        ASSERT_TRUE(op.IsValid());
        prop.PutParameterValue(L"OperatorFullPath", CValue(op.GetFullName()));
    }

    // Creates a weight map under target and returns the first ref of the command's result. EXPECT
    // is used rather than ASSERT because gtest's ASSERT macros can only appear in functions
    // returning void.
    CRef NewMap(const CRef& target, const wchar_t* name) {
        CommandResult r = Run(L"CreateWeightMap", {CValue(L""), CValue(target), CValue(name)});
        EXPECT_EQ(r.status, CStatus::OK);
        return CValueArray(r.value)[0];
    }

    // Each call adds one instance to the operator's group 3, which tests count with
    // GetNumInstancesInGroup(3). The arguments go in the order group index, then the object to
    // connect.
    void Connect(const CRef& connected) {
        CValueArray args;
        args.Add(CValue(3L));
        args.Add(CValue(connected));
        CValue result;
        ASSERT_EQ(CComAPIHandler(CValue(op.GetRef())).Invoke(L"ConnectToGroup", 0, result, args), CStatus::OK);
    }

    // Inspecting the property by its full name is what builds its page; only the command's status
    // is checked here, and PageWithThreeConnexions counts the redraw it triggers.
    void OpenPage() {
        ASSERT_EQ(Run(L"InspectObj", {CValue(prop.GetFullName()), CValue(L""), CValue(L""), CValue(L"1"), CValue(true)})
                      .status,
                  CStatus::OK);
    }

    // Sends a page event straight to the plugin host, giving the property's id both as the page
    // and as the source item. The button is named by its script name as it appears in the page
    // dump, such as Funky_X or Remove_12.
    void Press(const wchar_t* button) {
        kvhost::PluginHost::Instance().PageEvent(prop.GetRef().Id(), 4, prop.GetRef().Id(), button);
    }

    // The layout is dumped as one text with a line per item, which tests compare whole or by its
    // suffix.
    std::wstring Page() { return prop.GetPPGLayout().Dump().Std(); }

    // Set by SetUp in this order and valid for the whole test: grid holds map, prop is the
    // property on map's parent, and op is the operator applied to the three.
    CRef grid, map;
    CustomProperty prop;
    Operator op;
};

// The default of the Helpers parameter, compared byte for byte, so its CRLF line ends and trailing
// blank line matter; the Funky_X preset's expression calls the cond function it defines.
const wchar_t* const kDefaultHelpers =
    L"-----------------------------------------------------------\r\n"
    L"-- This Function returns b if a is true, c if a is false --\r\n"
    L"-----------------------------------------------------------\r\n"
    L"function cond (a,b,c)\r\n"
    L"    if a then return b\r\n"
    L"    else return c\r\n"
    L"    end\r\n"
    L"end\r\n"
    L"\r\n";

// Walks the parameters of a fresh property in declaration order, checking name, type, default,
// current value, capabilities, label, description and whichever bounds a row gives.
TEST_F(ExpressionMapProp, ParametersInOrder) {
    struct Row {
        const wchar_t* name;
        CValue::DataType type;
        CValue def;
        // An empty CValue skips that bound: Random_Seed checks only min 0 and max 100, and Enable
        // checks none.
        CValue min, max, suggMin, suggMax;  // empty: not checked
        long caps;
        const wchar_t* label;
    };
    const CValue none;
    const Row rows[] = {
        {L"Enable", CValue::siBool, CValue(true), none, none, none, none, 5, L"Enable"},
        {L"Expression", CValue::siString, CValue(L"w"), none, none, none, none, 5, L""},
        {L"PostProcMin", CValue::siDouble, CValue(0.0), CValue(-10000.0), CValue(10000.0), CValue(-1.0), CValue(1.0), 5, L""},
        {L"PostProcMax", CValue::siDouble, CValue(1.0), CValue(-10000.0), CValue(10000.0), CValue(-1.0), CValue(1.0), 5, L""},
        {L"Variable_a", CValue::siDouble, CValue(0.5), CValue(-10000.0), CValue(10000.0), CValue(0.0), CValue(1.0), 5, L""},
        {L"Variable_b", CValue::siDouble, CValue(2.0), CValue(-10000.0), CValue(10000.0), CValue(0.0), CValue(5.0), 5, L""},
        {L"Random_Seed", CValue::siInt4, CValue(0L), CValue(0L), CValue(100L), none, none, 5, L""},
        {L"PostProcessing", CValue::siInt4, CValue(2L), none, none, none, none, 5, L""},
        {L"Translation_X", CValue::siDouble, CValue(0.0), CValue(-10000.0), CValue(10000.0), CValue(-10.0), CValue(10.0), 5, L""},
        {L"Translation_Y", CValue::siDouble, CValue(0.0), CValue(-10000.0), CValue(10000.0), CValue(-10.0), CValue(10.0), 5, L""},
        {L"Translation_Z", CValue::siDouble, CValue(0.0), CValue(-10000.0), CValue(10000.0), CValue(-10.0), CValue(10.0), 5, L""},
        {L"Rotation_X", CValue::siDouble, CValue(0.0), CValue(-10000.0), CValue(10000.0), CValue(-180.0), CValue(180.0), 5, L""},
        {L"Rotation_Y", CValue::siDouble, CValue(0.0), CValue(-10000.0), CValue(10000.0), CValue(-180.0), CValue(180.0), 5, L""},
        {L"Rotation_Z", CValue::siDouble, CValue(0.0), CValue(-10000.0), CValue(10000.0), CValue(-180.0), CValue(180.0), 5, L""},
        {L"Scale_X", CValue::siDouble, CValue(1.0), CValue(-10000.0), CValue(10000.0), CValue(-10.0), CValue(10.0), 5, L""},
        {L"Scale_Y", CValue::siDouble, CValue(1.0), CValue(-10000.0), CValue(10000.0), CValue(-10.0), CValue(10.0), 5, L""},
        {L"Scale_Z", CValue::siDouble, CValue(1.0), CValue(-10000.0), CValue(10000.0), CValue(-10.0), CValue(10.0), 5, L""},
        {L"Helpers", CValue::siString, CValue(kDefaultHelpers), none, none, none, none, 5, L""},
        {L"OperatorFullPath", CValue::siString, CValue(L""), none, none, none, none, 4, L""},
    };
    // A second property named Fresh is used so that its values are still the defaults, untouched
    // by SetUp writing OperatorFullPath on prop.
    CParameterRefArray params = CustomProperty(SceneItem(SIObject(map).GetParent()).AddProperty(
                                                   L"Korvane_kqExpressionMapProp", false, L"Fresh"))
                                    .GetParameters();
    // Nineteen fixed parameters followed by thirty Enabled_/Factor_ pairs, 79 in all.
    ASSERT_EQ(params.GetCount(), 19 + 2 * 30);
    // The label is read from the host's scene model for the parameter's ref.
    auto label = [&](const Parameter& p) { return Scene().Get(p.GetRef())->param->label; };
    for (LONG i = 0; i < LONG(std::size(rows)); ++i) {
        const Row& row = rows[i];
        Parameter p = params.GetItem(i);
        SCOPED_TRACE(CString(row.name).GetAsciiString());
        EXPECT_EQ(p.GetScriptName(), row.name);
        EXPECT_EQ(p.GetValueType(), row.type);
        EXPECT_EQ(p.GetDefault(), row.def);
        // GetValue equal to the default shows that nothing has written to a new property's
        // parameters.
        EXPECT_EQ(p.GetValue(), row.def);
        EXPECT_EQ(p.GetCapabilities(), row.caps);
        EXPECT_EQ(label(p), row.label);
        EXPECT_EQ(p.GetDescription(), L"");
        // Both arrays keep the order min, max, suggested min, suggested max, so "bound 2" in a
        // failure means the suggested minimum.
        const CValue bounds[4] = {p.GetMin(), p.GetMax(), p.GetSuggestedMin(), p.GetSuggestedMax()};
        const CValue expected[4] = {row.min, row.max, row.suggMin, row.suggMax};
        for (int k = 0; k < 4; ++k) {
            if (!expected[k].IsEmpty()) {
                EXPECT_EQ(bounds[k], expected[k]) << "bound " << k;
            }
        }
    }
    // Pair i sits at 19 + 2i and 20 + 2i: pair 12 is Enabled_12 at 43 and Factor_12 at 44.
    for (LONG i = 0; i < 30; ++i) {
        const std::wstring n = std::to_wstring(i);
        Parameter enabled = params.GetItem(19 + 2 * i), factor = params.GetItem(20 + 2 * i);
        EXPECT_EQ(enabled.GetScriptName(), L"Enabled_" + n);
        EXPECT_EQ(enabled.GetDefault(), CValue(true));
        EXPECT_EQ(factor.GetScriptName(), L"Factor_" + n);
        EXPECT_EQ(factor.GetDefault(), CValue(1.0));
    }
}

TEST_F(ExpressionMapProp, PageWithThreeConnexions) {
    std::vector<std::wstring> names;
    for (int i = 0; i < 3; ++i) {
        // Each input lives on its own grid in0, in1 or in2, so the three group titles, taken from
        // the inputs' GetAsText, differ.
        CRef in = NewMap(Grid((L"in" + std::to_wstring(i)).c_str()), L"In");
        names.push_back(in.GetAsText().Std());
        Connect(in);
    }
    // Read after connecting, so that only the opening of the page is counted: exactly one refresh.
    const long refreshes = Scene().Get(prop.GetRef())->property->refreshes;
    OpenPage();
    EXPECT_EQ(Scene().Get(prop.GetRef())->property->refreshes, refreshes + 1) << "opening asks for a redraw";

    // The help location is a setting of the build; the page name is the kind's.
    const std::wstring help = CString(prop.GetPPGLayout().GetAttribute(siUIHelpFile)).Std();
    const std::wstring page = L"expressionmap.html";
    // Guards the substr below, which needs help to be longer than the page name.
    ASSERT_GT(help.size(), page.size());
    EXPECT_EQ(help.substr(help.size() - page.size()), page);

    std::wstring expected =
        L"@HelpFile=" + help + L"\n"
        L"Tab Weightmap Expression\n"
        L"  Item Enable\n"
        L"  Group \"General\"\n"
        L"    Item Expression\n"
        L"    Item Variable_a \"Variable a\"\n"
        L"    Item Variable_b \"Variable b\"\n"
        L"    Item Random_Seed \"Random Seed\"\n"
        L"  Group \"Post Processing\"\n"
        L"    Item PostProcessing \"Post-Process\" [Combo] {\" None \"=0,\" Clamp \"=1,\" Change Range \"=2}\n"
        L"    Item PostProcMin \"Minimum Value\"\n"
        L"    Item PostProcMax \"Maximum Value\"\n"
        L"  Group \"Presets\"\n"
        L"    Row\n"
        L"      Button Negate\n"
        L"      Button Invert\n"
        L"      Button Contrast\n"
        L"    Row\n"
        L"      Button Square\n"
        L"      Button Random\n"
        L"      Button Funky_X \"Funky X\"\n"
        L"    Row\n"
        L"      Button Linear_X \"Linear X\"\n"
        L"      Button Linear_Y \"Linear Y\"\n"
        L"      Button Linear_Z \"Linear Z\"\n"
        L"    Row\n"
        L"      Button Absolute_X \"Absolute X\"\n"
        L"      Button Absolute_Y \"Absolute Y\"\n"
        L"      Button Absolute_Z \"Absolute Z\"\n"
        L"    Row\n"
        L"      Button Radial_XY \"Radial XY\"\n"
        L"      Button Radial_YZ \"Radial YZ\"\n"
        L"      Button Radial_XYZ \"Radial XYZ\"\n"
        L"Tab Transformation Offsets\n"
        L"  Group \"Position Offsets\"\n"
        L"    Item Translation_X \"Translation X\"\n"
        L"    Item Translation_Y \"Translation Y\"\n"
        L"    Item Translation_Z \"Translation Z\"\n"
        L"  Group \"Rotation Offsets\"\n"
        L"    Item Rotation_X \"Rotation X\"\n"
        L"    Item Rotation_Y \"Rotation Y\"\n"
        L"    Item Rotation_Z \"Rotation Z\"\n"
        L"  Group \"Scale Offsets\"\n"
        L"    Item Scale_X \"Scale X\"\n"
        L"    Item Scale_Y \"Scale Y\"\n"
        L"    Item Scale_Z \"Scale Z\"\n"
        L"Tab LUA Helpers\n"
        L"  Group \"Helpers\"\n"
        L"    String Helpers multiline height=180 NoLabel=True\n"
        L"Tab Connexions\n"
        L"  Row\n"
        L"    Button Connect \"Add Connexion\"\n"
        L"    Button RemoveAll \"Remove All Connexion\"\n";
    // One group per connection, titled with the input's name: a row with Enabled_i labelled
    // "Enable w<i>" and a Remove_i button, then Factor_i labelled "v<i>". Only the three connected
    // pairs show, not all thirty.
    for (int i = 0; i < 3; ++i) {
        const std::wstring n = std::to_wstring(i);
        expected += L"  Group \"" + names[size_t(i)] + L"\"\n"
                    L"    Row\n"
                    L"      Item Enabled_" + n + L" \"Enable w" + n + L"\"\n"
                    L"      Button Remove_" + n + L" \"Remove\"\n"
                    L"    Item Factor_" + n + L" \"v" + n + L"\"\n";
    }
    EXPECT_EQ(Page(), expected);

    // The page is built once without its property when it is defined.
    ASSERT_EQ(LogCount(L"[KorvanePlugin] >> Operator kqWeightMapExpressioner not found!"), 1);
    // Every line logged in the test, the not-found message included, must have severity 2.
    for (const auto& line : Scene().log) EXPECT_EQ(line.severity, 2);
}

// With OperatorFullPath cleared, the page stops after the Connexions row even though one input is
// connected. The not-found message is logged a second time, on top of the one from the page's
// definition.
TEST_F(ExpressionMapProp, PageWithoutOperatorEndsAfterTheConnexionButtons) {
    Connect(NewMap(Grid(L"in0"), L"In"));
    prop.PutParameterValue(L"OperatorFullPath", CValue(L""));
    OpenPage();
    const std::wstring page = Page();
    const std::wstring tail = L"Tab Connexions\n"
                              L"  Row\n"
                              L"    Button Connect \"Add Connexion\"\n"
                              L"    Button RemoveAll \"Remove All Connexion\"\n";
    ASSERT_GE(page.size(), tail.size());
    EXPECT_EQ(page.substr(page.size() - tail.size()), tail);
    EXPECT_EQ(LogCount(L"[KorvanePlugin] >> Operator kqWeightMapExpressioner not found!"), 2);
}

// Each preset button must set Expression to its own text and leave everything else as it was: the
// other parameters, the connection count, the page text, the refresh count and the log.
TEST_F(ExpressionMapProp, PresetButtonsWriteTheirExpressionAndNothingElse) {
    const std::pair<const wchar_t*, const wchar_t*> presets[] = {
        {L"Negate", L"-w"},
        {L"Invert", L"1 - w"},
        {L"Contrast", L"a - (a-w)*b"},
        {L"Square", L"w^2"},
        {L"Random", L"r*a"},
        {L"Funky_X", L"cond(y>0, r, a*r+b*x^2/2)"},
        {L"Linear_X", L"x"},
        {L"Linear_Y", L"y"},
        {L"Linear_Z", L"z"},
        {L"Absolute_X", L"math.abs(x)"},
        {L"Absolute_Y", L"math.abs(y)"},
        {L"Absolute_Z", L"math.abs(z)"},
        {L"Radial_XY", L"x^2 + y^2"},
        {L"Radial_YZ", L"y^2 + z^2"},
        {L"Radial_XYZ", L"x^2 + y^2 + z^2"},
    };
    Connect(NewMap(Grid(L"in0"), L"In"));
    Connect(NewMap(Grid(L"in1"), L"In"));
    OpenPage();
    // A non-default value on the second connection's factor, which the presets must leave alone.
    prop.PutParameterValue(L"Factor_1", CValue(2.5));
    auto values = [&] {
        std::vector<CValue> out;
        CParameterRefArray params = prop.GetParameters();
        for (LONG i = 0; i < params.GetCount(); ++i)
            if (params.GetItem(i).GetScriptName() != L"Expression") out.push_back(params.GetItem(i).GetValue());
        return out;
    };
    for (const auto& [button, expression] : presets) {
        SCOPED_TRACE(CString(button).GetAsciiString());
        // Expression is reset to "w" before each press, so every preset starts from the same text;
        // Negate then turns it into "-w".
        prop.PutParameterValue(L"Expression", CValue(L"w"));
        const std::vector<CValue> before = values();
        const std::wstring page = Page();
        const long refreshes = Scene().Get(prop.GetRef())->property->refreshes;
        // Cleared so that any line the press logs makes the log non-empty.
        Scene().log.clear();

        Press(button);
        EXPECT_EQ(CString(prop.GetParameterValue(L"Expression")), expression);
        EXPECT_EQ(values(), before);
        EXPECT_EQ(op.GetNumInstancesInGroup(3), 2);
        EXPECT_EQ(Page(), page);
        EXPECT_EQ(Scene().Get(prop.GetRef())->property->refreshes, refreshes);
        EXPECT_TRUE(Scene().log.empty());
    }
}

// Removing connection 12 of 14 must take the whole two-digit suffix as the index. Afterwards 13
// instances remain, position 11 still holds inputs[11], and position 12 holds what was inputs[13].
TEST_F(ExpressionMapProp, RemoveButtonWithATwoDigitIndex) {
    std::vector<CRef> inputs;
    for (int i = 0; i < 14; ++i) {
        inputs.push_back(NewMap(Grid((L"in" + std::to_wstring(i)).c_str()), L"In"));
        Connect(inputs.back());
    }
    OpenPage();
    Press(L"Remove_12");
    ASSERT_EQ(op.GetNumInstancesInGroup(3), 13);
    EXPECT_EQ(op.GetPortAt(0, 3, 11).GetTarget(), inputs[11]);
    EXPECT_EQ(op.GetPortAt(0, 3, 12).GetTarget(), inputs[13]);
    // With 13 connections left, the highest button is Remove_12, so Remove_13 must be gone from
    // the rebuilt page.
    EXPECT_EQ(Page().find(L"Remove_13"), std::wstring::npos) << "the page shows the connexions left";
}

}  // namespace
