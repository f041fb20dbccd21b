// The expression map property: its parameters, its page with the preset
// expressions, and the page's events.
#include "kqCommon.h"
#include "kqConnexionPage.h"
#include "kqConnexions.h"
#include "kqPageHelpers.h"

using namespace XSI;

namespace {

// Defines cond(a, b, c): b when a is true, c otherwise. Lines end in CR LF as
// the page's text editor writes them.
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

// One preset button: szButton is the button's name on the page and the key that HandlePresetButton
// compares the clicked button against, and szExpression is the text written into the Expression
// parameter.
struct CExpressionPreset {
    const wchar_t* szButton;
    const wchar_t* szLabel;  // empty: the button shows its name
    // The text is stored as written. It may use w, a, b, r, x, y and z, and Funky_X also relies on
    // cond from the default Helpers.
    const wchar_t* szExpression;
};

// Five rows of three, in page order.
const CExpressionPreset kPresets[15] = {
    {L"Negate", L"", L"-w"},
    {L"Invert", L"", L"1 - w"},
    {L"Contrast", L"", L"a - (a-w)*b"},
    {L"Square", L"", L"w^2"},
    {L"Random", L"", L"r*a"},
    {L"Funky_X", L"Funky X", L"cond(y>0, r, a*r+b*x^2/2)"},
    {L"Linear_X", L"Linear X", L"x"},
    {L"Linear_Y", L"Linear Y", L"y"},
    {L"Linear_Z", L"Linear Z", L"z"},
    {L"Absolute_X", L"Absolute X", L"math.abs(x)"},
    {L"Absolute_Y", L"Absolute Y", L"math.abs(y)"},
    {L"Absolute_Z", L"Absolute Z", L"math.abs(z)"},
    {L"Radial_XY", L"Radial XY", L"x^2 + y^2"},
    {L"Radial_YZ", L"Radial YZ", L"y^2 + z^2"},
    {L"Radial_XYZ", L"Radial XYZ", L"x^2 + y^2 + z^2"},
};

// A double parameter with a range and a suggested range, empty label.
void AddRanged(CustomProperty& prop, const wchar_t* name, double def, double min, double max, double suggMin,
               double suggMax) {
    // The arguments after the capability flags are an empty name and description, then the
    // default, the hard minimum and maximum, and the slider's range. For example, Variable_b
    // defaults to 2, accepts -10000 to 10000 and has a slider from 0 to 5.
    prop.AddParameter(name, CValue::siDouble, 5, L"", L"", CValue(def), CValue(min), CValue(max), CValue(suggMin),
                      CValue(suggMax));
}

// Each row of items holds a parameter name and a label. Count must not exceed the rows the array
// holds, because nothing checks it.
void AddGroupOfItems(PPGLayout& layout, const wchar_t* group, const wchar_t* const (*items)[2], int count) {
    layout.AddGroup(group, true, 0);
    // An empty label, as Expression's row has, leaves the label unset. The empty control type
    // leaves the choice to the layout.
    for (int i = 0; i < count; ++i) layout.AddItem(items[i][0], items[i][1], L"");
    layout.EndGroup();
}

}  // namespace

// The page is built in call order. The header comes from kqStartPage, followed by the expression,
// offsets and helpers tabs, and the connexion section last.
CStatus Korvane_kqExpressionMapProp_RebuildLayout(CustomProperty& property, PPGLayout layout) {
    kqStartPage(layout, property, L"expressionmap.html");
    layout.AddTab(L"Weightmap Expression");
    layout.AddItem(L"Enable", L"", L"");
    static const wchar_t* const general[][2] = {
        {L"Expression", L""}, {L"Variable_a", L"Variable a"}, {L"Variable_b", L"Variable b"},
        {L"Random_Seed", L"Random Seed"}};
    // The count matches the four rows of general.
    AddGroupOfItems(layout, L"General", general, 4);

    layout.AddGroup(L"Post Processing", true, 0);
    // The entries keep the padding spaces written around their labels.
    layout.AddEnumControl(L"PostProcessing", kqComboItems({L" None ", L" Clamp ", L" Change Range "}), L"Post-Process", siControlCombo);
    layout.AddItem(L"PostProcMin", L"Minimum Value", L"");
    layout.AddItem(L"PostProcMax", L"Maximum Value", L"");
    layout.EndGroup();

    layout.AddGroup(L"Presets", true, 0);
    // Rows and columns walk kPresets in order as row*3+column. For example, row 1, column 2 gives
    // index 5, which is Funky_X. Five rows of three cover all fifteen entries once.
    for (int row = 0; row < 5; ++row) {
        layout.AddRow();
        for (int column = 0; column < 3; ++column) {
            const CExpressionPreset& preset = kPresets[row * 3 + column];
            layout.AddButton(preset.szButton, preset.szLabel);
        }
        layout.EndRow();
    }
    layout.EndGroup();

    layout.AddTab(L"Transformation Offsets");
    static const wchar_t* const position[][2] = {
        {L"Translation_X", L"Translation X"}, {L"Translation_Y", L"Translation Y"}, {L"Translation_Z", L"Translation Z"}};
    static const wchar_t* const rotation[][2] = {
        {L"Rotation_X", L"Rotation X"}, {L"Rotation_Y", L"Rotation Y"}, {L"Rotation_Z", L"Rotation Z"}};
    static const wchar_t* const scale[][2] = {{L"Scale_X", L"Scale X"}, {L"Scale_Y", L"Scale Y"}, {L"Scale_Z", L"Scale Z"}};
    AddGroupOfItems(layout, L"Position Offsets", position, 3);
    AddGroupOfItems(layout, L"Rotation Offsets", rotation, 3);
    AddGroupOfItems(layout, L"Scale Offsets", scale, 3);

    layout.AddTab(L"LUA Helpers");
    layout.AddGroup(L"Helpers", true, 0);
    // The helpers are edited in a multi-line box 180 high, with siUINoLabel hiding its label.
    PPGItem helpers = layout.AddString(L"Helpers", L"", true, 180);
    helpers.PutAttribute(siUINoLabel, CValue(true));
    layout.EndGroup();

    // kqExpressionPage selects this operator's connexion layout.
    kqBuildConnexionSection(layout, property, kqExpressionPage);
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus Korvane_kqExpressionMapProp_Define(CRef& in_ctxt) {
    CustomProperty prop(Context(in_ctxt).GetSource());
    kqAddEnableParam(prop);
    // The default expression "w" returns each point's weight unchanged.
    prop.AddParameter(L"Expression", CValue::siString, 5, L"", L"", CValue(L"w"));
    AddRanged(prop, L"PostProcMin", 0.0, -10000.0, 10000.0, -1.0, 1.0);
    AddRanged(prop, L"PostProcMax", 1.0, -10000.0, 10000.0, -1.0, 1.0);
    AddRanged(prop, L"Variable_a", 0.5, -10000.0, 10000.0, 0.0, 1.0);
    AddRanged(prop, L"Variable_b", 2.0, -10000.0, 10000.0, 0.0, 5.0);
    // No suggested range for the seed.
    prop.AddParameter(L"Random_Seed", CValue::siInt4, 5, L"", L"", CValue(0L), CValue(0L), CValue(100L), CValue(),
                      CValue());
    // Post-processing has a default of 2 and no range.
    prop.AddParameter(L"PostProcessing", CValue::siInt4, 5, L"", L"", CValue(2L));
    // Translation and scale use a -10..10 slider and rotation uses -180..180. Only scale defaults
    // to 1, so the default offsets change nothing.
    for (const wchar_t* name : {L"Translation_X", L"Translation_Y", L"Translation_Z"})
        AddRanged(prop, name, 0.0, -10000.0, 10000.0, -10.0, 10.0);
    for (const wchar_t* name : {L"Rotation_X", L"Rotation_Y", L"Rotation_Z"})
        AddRanged(prop, name, 0.0, -10000.0, 10000.0, -180.0, 180.0);
    for (const wchar_t* name : {L"Scale_X", L"Scale_Y", L"Scale_Z"})
        AddRanged(prop, name, 1.0, -10000.0, 10000.0, -10.0, 10.0);
    // This default lets the Funky_X preset find cond.
    prop.AddParameter(L"Helpers", CValue::siString, 5, L"", L"", CValue(kDefaultHelpers));
    kqAddOperatorPathParam(prop);
    // kqExpressionSlots fixes the connexion parameters that the page and the remove command rely
    // on.
    hlpDefineConnexionSlots(prop, kqExpressionSlots);
    return CStatus::OK;
}

namespace {

// A preset only writes its expression; the page stays as it is.
bool HandlePresetButton(CustomProperty& property, const CString& button) {
    // The search is linear over the fifteen presets, and the first preset whose name equals the
    // button wins.
    for (const CExpressionPreset& preset : kPresets) {
        if (button == preset.szButton) {
            // The value is written at kqCurrentTime. Returning true marks the event as handled.
            property.PutParameterValue(L"Expression", CValue(preset.szExpression), kqCurrentTime);
            return true;
        }
    }
    // Any other button returns false and is left to the shared handler.
    return false;
}

// Nothing on the page depends on a parameter's value.
const CMapPageDesc kqExpressionMapPage = {
    Korvane_kqExpressionMapProp_RebuildLayout, {nullptr, nullptr}, HandlePresetButton, &kqExpressionPage, false};

}  // namespace

XSIPLUGINCALLBACK CStatus Korvane_kqExpressionMapProp_DefineLayout(CRef& in_ctxt) {
    // kqExpressionMapPage supplies the layout builder, the button handler and the connexion page.
    return kqDefinePageLayout(in_ctxt, kqExpressionMapPage);
}

XSIPLUGINCALLBACK CStatus Korvane_kqExpressionMapProp_PPGEvent(CRef& in_ctxt) {
    // Events go through the same descriptor, so preset buttons reach HandlePresetButton.
    return kqHandlePageEvent(in_ctxt, kqExpressionMapPage);
}
