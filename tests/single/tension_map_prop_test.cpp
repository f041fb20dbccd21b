// The tension map property, its page and events, and the apply command.
#include <cstring>
#include <sstream>

#include "builtin_commands.h"
#include "command_init.h"
#include "host_fixture.h"
#include "param_table.h"
#include "page_text.h"

namespace {

using namespace XSI;
using kvhost::PluginHost;

// The page text up to the Mode combo; its three choices are numbered 0 to 2, and the caching items
// are inserted right after this part, still inside the Mode group.
const std::wstring kPageStart =
    L"Tab Tension Weightmap\n"
    L"  Group \"Execution State\"\n"
    L"    Item Enable\n"
    L"  Button ResetPose \"Reset Reference Pose\"\n"
    L"  Group \"Mode\"\n"
    L"    Item OpMode \"Mode\" [Combo] NoLabel=True {\" Hold \"=0,\" Read From Blob \"=1,"
    L"\" Read From Blob - Caching \"=2}\n";
// These lines appear only while OpMode is 2, the caching choice in the combo above.
const std::wstring kCachingItems =
    L"    Button CleanCache \"Clean Cache\"\n"
    L"    Item StartFrame \"Start Frame\"\n"
    L"    Item EndFrame \"End Frame\"\n";
const std::wstring kPageEnd =
    L"  Group \"Post-Process\"\n"
    L"    Item Factor\n"
    L"    Item OpWeightPostProcess \"Post-Process\" [Combo] {\" None \"=0,\" Clamp \"=1,\" Change Range \"=2}\n"
    L"    Item Min\n"
    L"    Item Max\n";

// Builds the page the tests expect: ExpectedPage(false) is kPageStart followed directly by
// kPageEnd, and ExpectedPage(true) adds the three caching lines between them.
std::wstring ExpectedPage(bool caching) { return kPageStart + (caching ? kCachingItems : L"") + kPageEnd; }

// Fixture for the apply command and its property page; Apply must run first, since it fills the
// five references that the other helpers use.
class TensionMapProp : public kvtest::HostTest {
protected:
    // Applies the command to a selected 2 x 2 grid "host" and finds what it made.
    void Apply() {
        // The command works on the selection, so the host is selected before the command runs and
        // the selection is cleared afterwards, so that later commands do not pick it up.
        host = Grid(L"host", 2, 2);
        Scene().selection = {host};
        ASSERT_EQ(Run(L"Korvane_kqTensionMapApplyCmd").status, CStatus::OK);
        Scene().selection.clear();
        // The map, its property (named after the map with a _TensionMap suffix) and the operator
        // sit under the mesh's cluster; the blob is a property of the object itself.
        map = Find(L"host.polymsh.cls.WeightMapCls.TensionWeightMap");
        prop = Find(L"host.polymsh.cls.WeightMapCls.TensionWeightMap_TensionMap");
        blob = Find(L"host.TensionMapBlob");
        op = Find(L"host.polymsh.cls.WeightMapCls.TensionWeightMap.kqTensionMapOp");
        ASSERT_TRUE(map.IsValid() && prop.IsValid() && blob.IsValid() && op.IsValid());
    }

    std::wstring Page() const {
        return kvtest::PageText(prop);
    }
    void Edit(const wchar_t* name, const CValue& value) {
        kvtest::EditOnPage(prop, name, value);
    }
    // Sends a page event carrying the button's name; the tests rely on it running that button's
    // handler.
    void Press(const wchar_t* button) { PluginHost::Instance().PageEvent(prop.Id(), 4, prop.Id(), button); }
    long Refreshes() { return kvtest::PageRefreshes(prop); }
    CValue Get(const wchar_t* name) { return CustomProperty(prop).GetParameterValue(name); }

    // Reads the blob as packed doubles, 8 bytes each, and drops any trailing bytes; an empty blob
    // gives an empty vector and skips the copy.
    static std::vector<double> BlobValues(const CRef& b) {
        const unsigned char* bytes = nullptr;
        unsigned int size = 0;
        UserDataBlob(b).GetValue(bytes, size);
        std::vector<double> values(size / 8);
        if (size) std::memcpy(values.data(), bytes, values.size() * 8);
        return values;
    }

    CRef host, map, prop, blob, op;
};

TEST_F(TensionMapProp, DefineMakesTheTenParameters) {
    const kvtest::ParamRow rows[] = {
        {L"Enable", CValue::siBool, 5, L"Enable", CValue(true), false, 0, 0, 0, 0},
        {L"OpMode", CValue::siInt4, 5, L"Mode", CValue(1L), true, 0, 4, 0, 4},
        {L"OpWeightPostProcess", CValue::siInt4, 5, L"OpWeightPostProcess", CValue(1L), true, 0, 4, 0, 4},
        {L"Min", CValue::siDouble, 5, L"Near", CValue(-1.0), true, -1000, 1000, 0, 10},
        {L"Max", CValue::siDouble, 5, L"Far", CValue(1.0), true, -1000, 1000, 0, 20},
        {L"StartFrame", CValue::siInt4, 5, L"StartFrame", CValue(5L), true, -10000, 10000, 1, 100},
        {L"EndFrame", CValue::siInt4, 5, L"EndFrame", CValue(50L), true, -10000, 10000, 1, 100},
        {L"CleanCacheIdx", CValue::siInt4, 5, L"CleanCacheIdx", CValue(0L), false, 0, 0, 0, 0},
        {L"Factor", CValue::siDouble, 5, L"Factor", CValue(1.0), true, -1000, 1000, -10, 10},
        {L"BlobFullPath", CValue::siString, 4, L"", CValue(L""), false, 0, 0, 0, 0},
    };
    // The play range is set so that the StartFrame and EndFrame defaults in the table, 5 and 50,
    // can be checked against it.
    Scene().playIn = 5;
    Scene().playOut = 50;
    CRef grid = Grid(L"floor", 1, 1);
    const CustomProperty p = SceneItem(grid).AddProperty(L"Korvane_kqTensionMapProp", false, L"t");
    const CParameterRefArray params = p.GetParameters();
    ASSERT_EQ(params.GetCount(), 10);
    kvtest::ExpectParameterTable(params, rows);
}

TEST_F(TensionMapProp, InitDescribesBothCommands) {
    const wchar_t* const apply = L"Create a Tension Weightmap.";
    const wchar_t* const reset = L"Reset kqTensionMap UserDataBlob Pose";
    // The apply command takes no arguments; the reset command takes a single collection argument,
    // udbTensionMap, which defaults to an empty value.
    kvtest::ExpectCommandInit({L"Korvane_kqTensionMapApplyCmd", apply, apply, {}});
    kvtest::ExpectCommandInit({L"Korvane_kqTensionMapResetPoseCmd", reset, reset,
                               {{L"udbTensionMap", kvhost::CommandArg::Collection, CValue(L"")}}});
}

TEST_F(TensionMapProp, ApplyMakesMapPropertyBlobOperatorAndPage) {
    Apply();
    EXPECT_EQ(Scene().Get(prop)->property->preset, L"Korvane_kqTensionMapProp");
    EXPECT_EQ(Get(L"BlobFullPath").GetAsText(), L"host.TensionMapBlob");
    // A 2 x 2 grid has 3 x 3 = 9 points, so the blob holds 9 doubles; every point of the regular
    // grid has the same reference measure.
    EXPECT_EQ(BlobValues(blob), std::vector<double>(9, 3.0));
    EXPECT_TRUE(Scene().Get(prop)->property->pageOpen);

    // The operator reads the map, the object's primitive, the property and the blob.
    const Operator oper(op);
    EXPECT_EQ(oper.GetPresetName(), L"kqTensionMapOp");
    // The port order the operator expects: map, primitive, property, then blob.
    EXPECT_EQ(oper.GetPortAt(0, 0, 0).GetTarget(), map);
    EXPECT_EQ(oper.GetPortAt(0, 1, 0).GetTarget(), X3DObject(host).GetActivePrimitive().GetRef());
    EXPECT_EQ(oper.GetPortAt(0, 2, 0).GetTarget(), prop);
    EXPECT_EQ(oper.GetPortAt(0, 3, 0).GetTarget(), blob);

    const std::vector<std::wstring> expected = {
        L"[KorvanePlugin] [ Apply TensionMapOp ]",
        L"[KorvanePlugin] >> Apply to: [TensionWeightMap]",
        L"[KorvanePlugin] [ Reset TensionMap Pose ]",
        L"Setting TensionMap Reference Pose : UserDataBlob host.TensionMapBlob",
    };
    // Only lines containing Apply or Pose are kept, which shows that applying runs the pose reset
    // after the map is made.
    std::vector<std::wstring> lines;
    for (const std::wstring& t : LogTexts())
        if (t.find(L"Apply") != std::wstring::npos || t.find(L"Pose") != std::wstring::npos) lines.push_back(t);
    EXPECT_EQ(lines, expected);

    // The reset pose gives no tension: the map, clamped to [-1, 1], holds zeros.
    kvhost::SetFrame(1);
    EXPECT_EQ(Weights(map), std::vector<double>(9, 0.0));
}

TEST_F(TensionMapProp, ApplyWithNothingPickedEndsNormally) {
    PickEnd();
    // With nothing picked the command still returns OK, creates no blob and ends with its closing
    // log line.
    EXPECT_EQ(Run(L"Korvane_kqTensionMapApplyCmd").status, CStatus::OK);
    EXPECT_FALSE(Find(L"host.TensionMapBlob").IsValid());
    EXPECT_EQ(LogTexts().back(), L"[KorvanePlugin] Done --------------------------------------");
}

TEST_F(TensionMapProp, CachingItemsFollowTheMode) {
    Apply();
    EXPECT_EQ(Page(), ExpectedPage(false));
    EXPECT_NE(CustomProperty(prop).GetPPGLayout().GetAttribute(siUIHelpFile).GetAsText().Std().find(
                  L"tensionmap.html"),
              std::wstring::npos);

    // Caching items are expected while OpMode is 2, including after the post-process change, and
    // disappear once OpMode is set back to 0.
    const kvtest::PageStep steps[] = {
        {L"OpMode", CValue(2L), true, true},
        {L"OpWeightPostProcess", CValue(2L), true, false},
        {L"OpMode", CValue(0L), false, true},
    };
    kvtest::ExpectPageSteps(prop, steps, [&] { return Page(); }, ExpectedPage);

    // DefineLayout has no property: no caching items until the open event.
    CustomProperty(prop).PutParameterValue(L"OpMode", CValue(2L));
    PluginHost::Instance().DefineLayout(prop.Id());
    EXPECT_EQ(Page(), ExpectedPage(false));
    PluginHost::Instance().PageEvent(prop.Id(), 1, prop.Id(), L"");
    EXPECT_EQ(Page(), ExpectedPage(true));
}

TEST_F(TensionMapProp, ButtonsCleanTheCacheAndResetThePose) {
    Apply();
    const long before = Refreshes();
    // Each press raises CleanCacheIdx by one, from 0 to 2.
    Press(L"CleanCache");
    Press(L"CleanCache");
    EXPECT_EQ(Get(L"CleanCacheIdx"), CValue(2L));

    // Reset Reference Pose reads the object's current geometry.
    std::vector<double> xyz;
    const MATH::CVector3Array p = X3DObject(host).GetActivePrimitive().GetGeometry().GetPoints().GetPositionArray();
    // Every coordinate is doubled. The measure is built from squared edge lengths, so it grows by
    // 4, from 3.0 to 12.0.
    for (long i = 0; i < p.GetCount(); ++i) xyz.insert(xyz.end(), {2 * p[i].GetX(), 2 * p[i].GetY(), 2 * p[i].GetZ()});
    std::string error;
    ASSERT_TRUE(kvhost::SetPoints(Scene().Get(X3DObject(host).GetActivePrimitive().GetRef()), xyz, nullptr, error));
    Press(L"ResetPose");
    EXPECT_EQ(BlobValues(blob), std::vector<double>(9, 12.0));
    // Neither button refreshes the page.
    EXPECT_EQ(Refreshes(), before);

    // A name that finds nothing resets nothing.
    CustomProperty(prop).PutParameterValue(L"BlobFullPath", CValue(L"gone.TensionMapBlob"));
    // The points are flattened so that any reset that did run would change the blob; it must still
    // hold 12.0.
    ASSERT_TRUE(kvhost::SetPoints(Scene().Get(X3DObject(host).GetActivePrimitive().GetRef()), std::vector<double>(xyz.size(), 0.0), nullptr, error));
    Press(L"ResetPose");
    EXPECT_EQ(BlobValues(blob), std::vector<double>(9, 12.0));
}

}  // namespace
