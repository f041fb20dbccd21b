// What the plug-in registers at load time, and its menu.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host_fixture.h"
#include "run_program.h"

namespace {

using namespace XSI;
using kvhost::Node;
using kvhost::PluginHost;

// The eight property names in the order the plug-in registers them. The whole vector is compared
// with the registration, so order and count both matter, and the --info listing test walks the
// same order.
const std::vector<std::wstring> kProperties = {
    L"Korvane_kqExpressionMapProp", L"Korvane_kqProximityMapProp",    L"Korvane_kqTensionMapProp",
    L"Korvane_kqSmoothMapProp",     L"Korvane_kqGradientCurveMapProp", L"Korvane_kqMixMapProp",
    L"Korvane_kqCacheMapProp",      L"Korvane_kqGradientMapHairCombProp"};

// The twenty command names in registration order. Each command's script name is expected to equal
// its name, and the --info test looks for them in this order, one after another.
const std::vector<std::wstring> kCommands = {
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

// Adds nothing to the host fixture; it only groups the registration tests under one name.
class Registration : public kvtest::HostTest {};

TEST_F(Registration, IdentityPropertiesAndCommandsInOrder) {
    const auto& r = PluginHost::Instance().Registration();
    EXPECT_EQ(r.name, L"Korvane Plug-in");
    EXPECT_EQ(r.versionMajor, 1);
    EXPECT_EQ(r.versionMinor, 0);
    EXPECT_EQ(r.categories, L"Miscellaneous Tools");
    EXPECT_FALSE(r.author.empty());
    EXPECT_FALSE(r.url.empty());
    EXPECT_FALSE(r.email.empty());
    EXPECT_FALSE(r.help.empty());
    // ASSERT rather than EXPECT, so menus[0] is never read when no menu was registered.
    ASSERT_EQ(r.menus.size(), 1u);
    // The same anchor value, 23, appears again in the menu heading that the --info listing test
    // expects.
    EXPECT_EQ(r.menus[0].anchor, 23);
    EXPECT_EQ(r.menus[0].name, L"Korvane_Menu");
    EXPECT_TRUE(r.menus[0].displayName);
    EXPECT_FALSE(r.menus[0].dynamic);

    EXPECT_EQ(r.properties, kProperties);

    // The sizes must match before the loop, so that r.commands[i] is never read past its end.
    ASSERT_EQ(r.commands.size(), kCommands.size());
    for (size_t i = 0; i < kCommands.size(); ++i) {
        EXPECT_EQ(r.commands[i].first, kCommands[i]);
        EXPECT_EQ(r.commands[i].second, kCommands[i]) << "script name equals the name";
    }

    // The welcome line carries its own version text, not the registered 1.0.
    Run(L"Korvane_kqMixMapApplyCmd");
    EXPECT_TRUE(LogHas(L"[KorvanePlugin] Version 1.0a1 -------------------------------"));
}

TEST_F(Registration, MenuHoldsSevenMapsSeparatorAndToolsSubmenu) {
    // The plug-in host gives the menu as a node; the scene turns it into a reference the Menu
    // wrapper can read.
    Menu menu(Scene().Ref(PluginHost::Instance().MenuNode()));
    ASSERT_TRUE(menu.IsValid());
    EXPECT_EQ(menu.GetName(), L"&Korvane");
    struct Row {
        const wchar_t* label;
        const wchar_t* command;
        long style;
    };
    // The expected items in menu order: the seven maps sorted by label, a style 1 row with no
    // label or command as the separator, the two gradient maps, and the style 2 "Gradient Map
    // Tools" row, which has no command because it is the submenu.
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
    // The counts must match before the loop indexes rows[i], so an extra menu item cannot read
    // past the table.
    ASSERT_EQ(items.GetCount(), LONG(std::size(rows)));
    for (LONG i = 0; i < items.GetCount(); ++i) {
        MenuItem item(items[i]);
        EXPECT_EQ(item.GetName(), rows[i].label) << i;
        EXPECT_EQ(item.GetCommand(), rows[i].command) << i;
        EXPECT_EQ(item.GetStyle(), rows[i].style) << i;
    }
    // Item 10 is the last row, the "Gradient Map Tools" submenu; its own items are the two tools
    // checked below.
    CRefArray tools = Menu(items[10]).GetItems();
    ASSERT_EQ(tools.GetCount(), 2);
    EXPECT_EQ(MenuItem(tools[0]).GetName(), L"Gradient Hair Comb");
    EXPECT_EQ(MenuItem(tools[0]).GetCommand(), L"Korvane_kqGradientMapHairCombApplyCmd");
    EXPECT_EQ(MenuItem(tools[1]).GetName(), L"UV From Gradient Map");
    EXPECT_EQ(MenuItem(tools[1]).GetCommand(), L"Korvane_kqUVFromGradientMapCmd");
}

// A plain TEST, not the fixture: it runs the shell program as a separate process with --info and
// checks only its standard output.
TEST(RegistrationListing, ShellInfoListsIdentityItemsInOrderAndTheMenuTree) {
    std::string out;
    {
        // Standard output and error go to files in this scratch directory; an empty path means the
        // directory could not be made.
        const std::filesystem::path dir = kvtest::MakeScratchDir("korvane-info");
        ASSERT_FALSE(dir.empty());
        const int code = kvtest::RunProgram(KORVANE_SHELL_PATH, {"--info"}, dir / "out", dir / "err");
        std::stringstream text;
        // The output is read in binary mode so that any "\r" reaches the splitting loop unchanged
        // and is stripped there.
        text << std::ifstream(dir / "out", std::ios::binary).rdbuf();
        out = text.str();
        std::error_code ignored;
        // The directory is removed before the exit code is asserted, so a failing run does not
        // leave it behind; the error_code overload reports a failure to remove instead of
        // throwing.
        std::filesystem::remove_all(dir, ignored);
        ASSERT_EQ(code, 0);
    }
    std::vector<std::string> lines;
    // Splits on '\n'. When no '\n' is left, find gives npos and min clamps it to out.size(), so
    // the last piece is still taken and the loop ends. For "a\nb" this gives "a" (end 1), then "b"
    // (end 3). For "a\n" the loop stops after "a", so a final newline adds no empty line.
    for (size_t at = 0, end; at < out.size(); at = end + 1) {
        end = std::min(out.find('\n', at), out.size());
        lines.push_back(out.substr(at, end - at));
        // Windows writes text output with "\r\n".
        if (!lines.back().empty() && lines.back().back() == '\r') lines.back().pop_back();
    }
    // Index of the first line equal to `line`, searching from `from`, or lines.size() when there
    // is none; `from` is clamped so a start past the end also gives lines.size().
    auto find = [&](const std::string& line, size_t from = 0) {
        return size_t(std::find(lines.begin() + long(std::min(from, lines.size())), lines.end(), line) - lines.begin());
    };
    // True only when some line starts with the prefix and has more text after it, so a bare
    // "author: " with an empty value fails.
    auto startingWith = [&](const std::string& prefix) {
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0 && l.size() > prefix.size()) return true;
        return false;
    };
    // Narrows each wide character to one char; enough for the ASCII-only names compared here.
    auto ascii = [](const std::wstring& w) { return std::string(w.begin(), w.end()); };

    for (const char* line : {"name: Korvane Plug-in", "version: 1.0", "category: Miscellaneous Tools"})
        EXPECT_LT(find(line), lines.size()) << line;
    EXPECT_TRUE(startingWith("author: "));
    EXPECT_TRUE(startingWith("help: "));

    // The properties must follow their heading on consecutive lines, each indented two spaces;
    // lines.at throws instead of reading past the end if the listing is short.
    size_t at = find("properties (8):");
    ASSERT_LT(at, lines.size());
    for (const auto& p : kProperties) EXPECT_EQ(lines.at(++at), "  " + ascii(p));

    // Each command in registration order, with its script name, description, tooltip and arguments.
    at = find("commands (20):");
    ASSERT_LT(at, lines.size());
    // Each search starts where the previous command was found, so the commands must appear in
    // kCommands order. The three lines after each name must be its script name, description and
    // tooltip; the ASSERT keeps at + 3 inside the lines.
    for (const auto& c : kCommands) {
        at = find("  " + ascii(c), at);
        ASSERT_LT(at + 3, lines.size()) << ascii(c);
        EXPECT_EQ(lines[at + 1], "    script name: " + ascii(c));
        EXPECT_EQ(lines[at + 2].rfind("    description: ", 0), 0u) << ascii(c);
        EXPECT_EQ(lines[at + 3].rfind("    tooltip: ", 0), 0u) << ascii(c);
    }
    // The arguments of this command come after its tooltip, at offsets 4 and 5 from its name line.
    at = find("  Korvane_kqMixMapRemoveConnexionCmd");
    ASSERT_LT(at + 5, lines.size());
    EXPECT_EQ(lines[at + 4].rfind("    argument MixMapPPG ", 0), 0u);
    EXPECT_EQ(lines[at + 5].rfind("    argument IndiceToDisconnect ", 0), 0u);

    // The menu tree as the listing prints it: two more spaces of indent for each level, "->"
    // before a command, "----" for the separator and a trailing ">" on the submenu.
    const std::vector<std::string> menu = {
        "  &Korvane",
        "    Cache Map -> Korvane_kqCacheMapApplyCmd",
        "    Clusters Map -> Korvane_kqClustersMapBuildCmd",
        "    Expression Map -> Korvane_kqExpressionMapApplyCmd",
        "    Mix Map -> Korvane_kqMixMapApplyCmd",
        "    Proximity Map -> Korvane_kqProximityMapApplyCmd",
        "    Smooth Map -> Korvane_kqSmoothMapApplyCmd",
        "    Tension Map -> Korvane_kqTensionMapApplyCmd",
        "    ----",
        "    Gradient Map -> Korvane_kqGradientMapBuildCmd",
        "    Gradient Curve Map -> Korvane_kqGradientCurveMapApplyCmd",
        "    Gradient Map Tools >",
        "      Gradient Hair Comb -> Korvane_kqGradientMapHairCombApplyCmd",
        "      UV From Gradient Map -> Korvane_kqUVFromGradientMapCmd",
    };
    at = find("menu Korvane_Menu (anchor 23):");
    // The tree must follow the heading at once, line by line; the ASSERT keeps every ++at inside
    // the lines.
    ASSERT_LT(at + menu.size(), lines.size());
    for (const auto& line : menu) EXPECT_EQ(lines[++at], line);
}

}  // namespace
