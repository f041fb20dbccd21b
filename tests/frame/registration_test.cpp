// What the plug-in registers at load time, and its menu.
#include "host_fixture.h"

namespace {

using namespace XSI;
using kvhost::Node;
using kvhost::PluginHost;

class Registration : public kvtest::HostTest {};

TEST_F(Registration, IdentityPropertiesAndCommandsInOrder) {
    const auto& r = PluginHost::Instance().Registration();
    EXPECT_EQ(r.name, L"Korvane Plug-in");
    EXPECT_EQ(r.versionMajor, 1);
    EXPECT_EQ(r.versionMinor, 0);
    EXPECT_EQ(r.categories, L"Miscellaneous Tools");
    EXPECT_FALSE(r.author.empty());
    EXPECT_FALSE(r.help.empty());
    ASSERT_EQ(r.menus.size(), 1u);
    EXPECT_EQ(r.menus[0].anchor, 23);
    EXPECT_EQ(r.menus[0].name, L"Korvane_Menu");
    EXPECT_TRUE(r.menus[0].displayName);
    EXPECT_FALSE(r.menus[0].dynamic);

    const std::vector<std::wstring> properties = {
        L"Korvane_kqExpressionMapProp", L"Korvane_kqProximityMapProp",    L"Korvane_kqTensionMapProp",
        L"Korvane_kqSmoothMapProp",     L"Korvane_kqGradientCurveMapProp", L"Korvane_kqMixMapProp",
        L"Korvane_kqCacheMapProp",      L"Korvane_kqGradientMapHairCombProp"};
    EXPECT_EQ(r.properties, properties);

    const std::vector<std::wstring> commands = {
        L"Korvane_kqExpressionMapApplyCmd",         L"Korvane_kqExpressionMapAddConnexionCmd",
        L"Korvane_kqExpressionMapRemoveConnexionCmd", L"Korvane_kqProximityMapApplyCmd",
        L"Korvane_kqProximityMapAddConnexionCmd",   L"Korvane_kqProximityMapRemoveConnexionCmd",
        L"Korvane_kqTensionMapApplyCmd",            L"Korvane_kqTensionMapResetPoseCmd",
        L"Korvane_kqSmoothMapApplyCmd",             L"Korvane_kqGradientCurveMapApplyCmd",
        L"Korvane_kqGradientCurveMapAddConnexionCmd", L"Korvane_kqGradientCurveMapRemoveConnexionCmd",
        L"Korvane_kqMixMapApplyCmd",                L"Korvane_kqMixMapAddConnexionCmd",
        L"Korvane_kqMixMapRemoveConnexionCmd",      L"Korvane_kqCacheMapApplyCmd",
        L"Korvane_kqClustersMapBuildCmd",           L"Korvane_kqGradientMapBuildCmd",
        L"Korvane_kqUVFromGradientMapCmd",          L"Korvane_kqGradientMapHairCombApplyCmd"};
    ASSERT_EQ(r.commands.size(), commands.size());
    for (size_t i = 0; i < commands.size(); ++i) {
        EXPECT_EQ(r.commands[i].first, commands[i]);
        EXPECT_EQ(r.commands[i].second, commands[i]) << "script name equals the name";
    }
}

TEST_F(Registration, MenuHoldsSevenMapsSeparatorAndToolsSubmenu) {
    Menu menu(Scene().Ref(PluginHost::Instance().MenuNode()));
    ASSERT_TRUE(menu.IsValid());
    EXPECT_EQ(menu.GetName(), L"&Korvane");
    struct Row {
        const wchar_t* label;
        const wchar_t* command;
        long style;
    };
    const Row rows[] = {
        {L"Cache Map", L"Korvane_kqCacheMapApplyCmd", 0},
        {L"Clusters Map", L"Korvane_kqClustersMapBuildCmd", 0},
        {L"Expression Map", L"Korvane_kqExpressionMapApplyCmd", 0},
        {L"Mix Map", L"Korvane_kqMixMapApplyCmd", 0},
        {L"Proximity Map", L"Korvane_kqProximityMapApplyCmd", 0},
        {L"Smooth Map", L"Korvane_kqSmoothMapApplyCmd", 0},
        {L"Tension Map", L"Korvane_kqTensionMapApplyCmd", 0},
        {L"", L"", 1},
        {L"Gradient Map", L"Korvane_kqGradientMapBuildCmd", 0},
        {L"Gradient Curve Map", L"Korvane_kqGradientCurveMapApplyCmd", 0},
        {L"Gradient Map Tools", L"", 2},
    };
    CRefArray items = menu.GetItems();
    ASSERT_EQ(items.GetCount(), LONG(std::size(rows)));
    for (LONG i = 0; i < items.GetCount(); ++i) {
        MenuItem item(items[i]);
        EXPECT_EQ(item.GetName(), rows[i].label) << i;
        EXPECT_EQ(item.GetCommand(), rows[i].command) << i;
        EXPECT_EQ(item.GetStyle(), rows[i].style) << i;
    }
    CRefArray tools = Menu(items[10]).GetItems();
    ASSERT_EQ(tools.GetCount(), 2);
    EXPECT_EQ(MenuItem(tools[0]).GetName(), L"Gradient Hair Comb");
    EXPECT_EQ(MenuItem(tools[0]).GetCommand(), L"Korvane_kqGradientMapHairCombApplyCmd");
    EXPECT_EQ(MenuItem(tools[1]).GetName(), L"UV From Gradient Map");
    EXPECT_EQ(MenuItem(tools[1]).GetCommand(), L"Korvane_kqUVFromGradientMapCmd");
}

}  // namespace
