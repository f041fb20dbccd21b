// The apply, add-connexion and remove-connexion commands of the proximity, mix
// and expression maps, run by name as a script or a page runs them.
#include <cwchar>
#include <limits>

#include "command_init.h"
#include "host_fixture.h"

namespace {

using namespace XSI;

// One row per connected map kind: the command names it builds, the map Apply makes, the operator
// preset, the port group that holds connexions, and whether inputs are weight maps or objects.
struct Kind {
    const char* name;
    const wchar_t* kind;     // "ProximityMap"
    const wchar_t* mapName;  // made on selected objects
    const wchar_t* preset;
    // The operator port group whose instances are the connexions; Targets and
    // GetNumInstancesInGroup read it: 3 for proximity and expression, 2 for mix.
    long group;
    // True when connexions take weight maps (mix, expression); false when they take objects
    // (proximity).
    bool inputsAreMaps;
    // Builds a full command name, e.g. kMix.Command(L"ApplyCmd") gives "Korvane_kqMixMapApplyCmd".
    std::wstring Command(const wchar_t* what) const { return L"Korvane_kq" + std::wstring(kind) + what; }
};

const Kind kProximity = {"proximity", L"ProximityMap", L"ProximityWeightMap", L"kqProximityMapOp", 3, false};
const Kind kMix = {"mix", L"MixMap", L"MixWeightMap", L"kqMixMapOp", 2, true};
const Kind kExpression = {"expression", L"ExpressionMap", L"ExpressionWeightMap", L"kqExpressionMapOp", 3, true};
// The three kinds most tests loop over; the gradient curve kind joins only the two-operator test.
const Kind kKinds[] = {kProximity, kMix, kExpression};

// The closing line a finished command logs; tests expect it last, or count zero of it for refused
// commands.
const std::wstring kDone = L"[KorvanePlugin] Done --------------------------------------";
// The pick prompts, counted to see how many picks an add command asked for; the spacing inside
// must match exactly.
const std::wstring kPickObject = L"[KorvanePlugin] >>  >> Pick A object";
const std::wstring kPickProperty = L"[KorvanePlugin] >>  >> Pick A property";

class ConnectedCommands : public kvtest::HostTest {
protected:
    // Gives the fake host's scene node for a reference, which exposes page state such as preset,
    // pageOpen and refreshes.
    kvhost::Node* Node(const CRef& r) { return Scene().Get(r); }

    /// A weight map "Weights" on a new grid.
    CRef MapOn(const wchar_t* object) {
        CRef obj = Grid(object, 2, 2);
        // Runs CreateWeightMap on the new grid's object text with the map name "Weights"; the made
        // map comes back as the first returned value.
        CValueArray made = Run(L"CreateWeightMap", {CValue(L""), CValue(obj.GetAsText()), CValue(L"Weights"),
                                                    CValue(L""), CValue(false)})
                               .value;
        // An empty return gives an invalid reference, so a failed creation shows up in the
        // callers' IsValid assertions.
        return made.GetCount() ? CRef(made[0]) : CRef();
    }
    // Proximity connects objects, so it gets a plain grid; the map kinds get a weight map.
    CRef NewInput(const Kind& k, const wchar_t* name) { return k.inputsAreMaps ? MapOn(name) : Grid(name, 1, 1); }
    /// Connects two new inputs "a" and "b" to `p` in one add-connexion command.
    void ConnectTwo(const Kind& k, const CustomProperty& p) {
        // Both inputs go in one comma-separated ObjectsToConnect text, so a single command makes
        // two connexions in the order a, b.
        CRef a = NewInput(k, L"a"), b = NewInput(k, L"b");
        Run(k.Command(L"AddConnexionCmd").c_str(),
            {CValue(p.GetFullName()), CValue(a.GetAsText() + L"," + b.GetAsText())});
    }

    /// Applies the kind to a selected grid "host"; returns its property.
    CustomProperty Apply(const Kind& k) {
        // The grid is selected only for the apply and deselected after it, so later commands in
        // the test do not see it selected.
        CRef host = Grid(L"host", 2, 2);
        Scene().selection = {host};
        EXPECT_EQ(Run(k.Command(L"ApplyCmd").c_str()).status, CStatus::OK);
        Scene().selection.clear();
        // The property sits beside its map, on the map's cluster.
        return CustomProperty(Find(L"host.polymsh.cls.WeightMapCls." + std::wstring(k.mapName) + L"_" + k.kind));
    }
    // Resolves the operator from the OperatorFullPath the property stores; an empty or stale path
    // gives an invalid operator.
    Operator OperatorOf(const CustomProperty& p) {
        return Operator(Find(p.GetParameterValue(L"OperatorFullPath").GetAsText().Std()));
    }
    // The targets of every instance in the group as text, in instance order, so a test can compare
    // connexion order as well as count.
    std::vector<std::wstring> Targets(const Operator& op, long group) {
        std::vector<std::wstring> out;
        for (LONG i = 0; i < op.GetNumInstancesInGroup(group); ++i)
            out.push_back(op.GetPortAt(0, group, i).GetTarget().GetAsText().Std());
        return out;
    }
    // The page's refresh count; tests take it before a command and compare after it to tell
    // whether the page was redrawn.
    long Redraws(const CustomProperty& p) { return Node(p.GetRef())->property->refreshes; }
    // A text dump of the page layout, searched for group names and for Remove_n buttons.
    std::wstring Page(const CustomProperty& p) { return p.GetPPGLayout().Dump().Std(); }
};

// Each row gives a command's name, description, tooltip and arguments as name, kind and default;
// the texts must match character for character, and apply commands take no arguments.
TEST_F(ConnectedCommands, InitDescribesEachCommand) {
    using K = kvhost::CommandArg;
    const kvtest::CommandRow cases[] = {
        {L"Korvane_kqProximityMapApplyCmd", L"Create a Proximity Weightmap.", L"Create an Proximity Weightmap.", {}},
        {L"Korvane_kqProximityMapAddConnexionCmd",
         L"Add Connexion to Proximity Map: select the ProximityMap CustomProperty and lauch it!",
         L"Add Connexion to Proximity Map",
         {{L"ProximityMapPPG", K::Object, CValue()}, {L"ObjectsToConnect", K::Collection, CValue(L"")}}},
        {L"Korvane_kqProximityMapRemoveConnexionCmd",
         L"Remove a Connexion from the Proximity Map: default behavior removes all connexions!",
         L"Remove a Connexion from the Proximity Map",
         {{L"ProximityMapPPG", K::Object, CValue()}, {L"IndiceToDisconnect", K::Plain, CValue(-1L)}}},
        {L"Korvane_kqMixMapApplyCmd", L"Create a Mix Weightmap.", L"Create an Mix Weightmap.", {}},
        {L"Korvane_kqMixMapAddConnexionCmd", L"Add Connexion to Mix Map: select the MixMap CustomProperty and lauch it!",
         L"Add Connexion to Mix Map",
         {{L"MixMapPPG", K::Object, CValue()}, {L"ObjectsToConnect", K::Collection, CValue(L"")}}},
        {L"Korvane_kqMixMapRemoveConnexionCmd",
         L"Remove a Connexion from the Mix Map: default behavior removes all connexions!",
         L"Remove a Connexion from the Mix Map",
         {{L"MixMapPPG", K::Object, CValue()}, {L"IndiceToDisconnect", K::Plain, CValue(-1L)}}},
        {L"Korvane_kqExpressionMapApplyCmd", L"Create an Expression Weightmap.", L"Create an Expression Weightmap.",
         {}},
        {L"Korvane_kqExpressionMapAddConnexionCmd",
         L"Add Connexion to Expression Map: select the ExpressionMap CustomProperty and lauch it!",
         L"Add Connexion to Expression Map",
         {{L"ExpressionMapPPG", K::Object, CValue()}, {L"ObjectsToConnect", K::Collection, CValue(L"")}}},
        {L"Korvane_kqExpressionMapRemoveConnexionCmd",
         L"Remove a Connexion from the Expression Map: default behavior removes all connexions!",
         L"Remove a Connexion from the Expression Map",
         {{L"ExpressionMapPPG", K::Object, CValue()}, {L"IndiceToDisconnect", K::Plain, CValue(-1L)}}},
    };
    // Every command is checked on its own, so one wrong row does not hide the others.
    for (const kvtest::CommandRow& c : cases) kvtest::ExpectCommandInit(c);
}

// With two objects selected, one apply makes, for each object, a weight map, a property with the
// kind's preset, a custom operator named under the map and an open page, and logs one title
// followed by one Apply-to line per object.
TEST_F(ConnectedCommands, ApplyMakesAMapPropertyOperatorAndPagePerSelectedObject) {
    // The title line of each kind, indexed in step with kKinds.
    const wchar_t* titles[] = {L"Apply ProximityMap", L"Apply MixMapOp", L"Apply ExpressionMapOp"};
    for (size_t n = 0; n < std::size(kKinds); ++n) {
        const Kind& k = kKinds[n];
        SCOPED_TRACE(k.name);
        // The scene is reset for each kind so that names such as "a.polymsh.cls.WeightMapCls" are
        // not numbered by an earlier pass.
        kvhost::ResetScene();
        CRef a = Grid(L"a", 2, 2), b = Grid(L"b", 2, 2);
        Scene().selection = {a, b};

        kvtest::CommandResult r = Run(k.Command(L"ApplyCmd").c_str());
        EXPECT_EQ(r.status, CStatus::OK);
        // The apply command returns no value.
        EXPECT_TRUE(r.value.IsEmpty()) << "no return value";

        std::vector<std::wstring> expectedLines = {L"[KorvanePlugin] [ " + std::wstring(titles[n]) + L" ]"};
        for (const wchar_t* object : {L"a", L"b"}) {
            const std::wstring cluster = std::wstring(object) + L".polymsh.cls.WeightMapCls";
            const std::wstring mapName = cluster + L"." + k.mapName;
            CRef map = Find(mapName);
            ASSERT_TRUE(map.IsValid()) << std::string(mapName.begin(), mapName.end());
            CustomProperty p(Find(cluster + L"." + k.mapName + L"_" + k.kind));
            ASSERT_TRUE(p.IsValid());
            EXPECT_EQ(Node(p.GetRef())->property->preset, L"Korvane_kq" + std::wstring(k.kind) + L"Prop");
            // The operator's name is the map's name plus the preset, e.g.
            // "a.polymsh.cls.WeightMapCls.ProximityWeightMap.kqProximityMapOp".
            const std::wstring opName = mapName + L"." + k.preset;
            EXPECT_EQ(p.GetParameterValue(L"OperatorFullPath").GetAsText().Std(), opName);
            Operator op = OperatorOf(p);
            ASSERT_TRUE(op.IsValid());
            EXPECT_EQ(op.GetClassID(), siCustomOperatorID);
            EXPECT_EQ(op.GetPresetName(), k.preset);
            EXPECT_TRUE(Node(p.GetRef())->property->pageOpen);
            expectedLines.push_back(L"[KorvanePlugin] >> Apply to: [" + mapName + L"]");
        }
        std::vector<std::wstring> lines;
        // Only the title and Apply-to lines are kept, so other log lines cannot change the
        // comparison.
        for (const std::wstring& t : LogTexts())
            if (t.rfind(L"[KorvanePlugin] [ ", 0) == 0 || t.rfind(L"[KorvanePlugin] >> Apply to", 0) == 0)
                lines.push_back(t);
        EXPECT_EQ(lines, expectedLines);
        EXPECT_EQ(LogTexts().back(), kDone);
    }
}

// A selected weight map becomes the target itself: the property is named "Weights_" plus the kind,
// and no new cluster or kind-named map appears.
TEST_F(ConnectedCommands, ApplyUsesASelectedWeightMapAsItIs) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        kvhost::ResetScene();
        CRef map = MapOn(L"g");
        Scene().selection = {map};
        EXPECT_EQ(Run(k.Command(L"ApplyCmd").c_str()).status, CStatus::OK);
        CustomProperty p(Find(L"g.polymsh.cls.WeightMapCls.Weights_" + std::wstring(k.kind)));
        ASSERT_TRUE(p.IsValid());
        EXPECT_EQ(p.GetParameterValue(L"OperatorFullPath").GetAsText(), map.GetAsText() + L"." + k.preset);
        // WeightMapCls1 is the name a second cluster on the object would take.
        EXPECT_FALSE(Find(L"g.polymsh.cls.WeightMapCls1").IsValid()) << "no second cluster";
        EXPECT_FALSE(Find(L"g.polymsh.cls.WeightMapCls." + std::wstring(k.mapName)).IsValid());
    }
}

// With nothing selected and a pick that ends without an object, apply still returns OK, makes no
// cluster and logs the closing line.
TEST_F(ConnectedCommands, ApplyWithNothingPickedEndsNormally) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        kvhost::ResetScene();
        Grid(L"g", 1, 1);
        PickEnd();
        EXPECT_EQ(Run(k.Command(L"ApplyCmd").c_str()).status, CStatus::OK);
        EXPECT_FALSE(Find(L"g.polymsh.cls.WeightMapCls").IsValid());
        EXPECT_EQ(LogTexts().back(), kDone);
    }
}

// A first argument that is not the kind's property is refused with InvalidArgument, one exact
// error line and no closing line; the add lines have no tag, and two remove lines say
// kqProximityMap and kqExpressionMap.
TEST_F(ConnectedCommands, WrongFirstArgumentIsRefusedWithoutClosingLine) {
    struct Case {
        const Kind* kind;
        const wchar_t* command;
        std::wstring line;  // exact, with or without the tag
    };
    const Case cases[] = {
        {&kProximity, L"AddConnexionCmd",
         L"Please use the ProximityMap CustomProperty as the first argument of the command!"},
        {&kProximity, L"RemoveConnexionCmd",
         L"[KorvanePlugin] >> Please use the kqProximityMap CustomProperty as the first argument of the command!"},
        {&kMix, L"AddConnexionCmd", L"Please use the MixMap CustomProperty as the first argument of the command!"},
        {&kMix, L"RemoveConnexionCmd",
         L"[KorvanePlugin] >> Please use the MixMap CustomProperty as the first argument of the command!"},
        {&kExpression, L"AddConnexionCmd",
         L"Please use the ExpressionMap CustomProperty as the first argument of the command!"},
        {&kExpression, L"RemoveConnexionCmd",
         L"[KorvanePlugin] >> Please use the kqExpressionMap CustomProperty as the first argument of the command!"},
    };
    for (const Case& c : cases) {
        for (int variant = 0; variant < 3; ++variant) {
            SCOPED_TRACE(std::string(c.kind->name) + " " + std::to_string(variant));
            kvhost::ResetScene();
            CRef mesh = Grid(L"mesh", 1, 1);
            // The first argument is the mesh itself for variant 0, an empty text for variant 1 and
            // a name that resolves to nothing for variant 2.
            const CValue first = variant == 0 ? CValue(mesh) : variant == 1 ? CValue(L"") : CValue(L"no.such.thing");
            kvtest::CommandResult r = Run(c.kind->Command(c.command).c_str(), {first});
            EXPECT_EQ(r.status, CStatus::InvalidArgument);
            EXPECT_EQ(LogTexts().back(), c.line);
            // The refusal is logged with severity 2, as in the other refusal checks.
            EXPECT_EQ(Scene().log.back().severity, 2);
            EXPECT_EQ(LogCount(kDone), 0);
        }
    }
}

// A property added from its preset, not by apply, has an empty OperatorFullPath. Add refuses it
// without picking or redrawing; remove returns InvalidArgument but still redraws once and closes.
TEST_F(ConnectedCommands, PropertyWithoutOperatorPath) {
    const wchar_t* addLines[] = {L"ProximityMap Operator not found in the ProximityMap CustomProperty!",
                                 L"MixMap Operator not found in the MixMap CustomProperty!",
                                 L"ExpressionMap Operator not found in the ExpressionMap CustomProperty!"};
    for (size_t n = 0; n < std::size(kKinds); ++n) {
        const Kind& k = kKinds[n];
        SCOPED_TRACE(k.name);
        kvhost::ResetScene();
        CRef map = MapOn(L"g");
        // The property sits on the map's parent under the name "Unapplied", beside the map as
        // apply would place it.
        CustomProperty p(SceneItem(SIObject(map).GetParent())
                             .AddProperty(L"Korvane_kq" + std::wstring(k.kind) + L"Prop", false, L"Unapplied"));
        ASSERT_TRUE(p.IsValid());
        ASSERT_TRUE(p.GetParameterValue(L"OperatorFullPath").GetAsText().IsEmpty());

        // The log is cleared so that back() and LogCount see only this command.
        Scene().log.clear();
        const long untouched = Redraws(p);
        EXPECT_EQ(Run(k.Command(L"AddConnexionCmd").c_str(), {CValue(p.GetFullName())}).status,
                  CStatus::InvalidArgument);
        EXPECT_EQ(LogTexts().back(), addLines[n]);
        EXPECT_EQ(Scene().log.back().severity, 2);
        EXPECT_EQ(LogCount(kDone), 0);
        // The refused add never asks for a pick.
        EXPECT_TRUE(Scene().picks.empty());
        EXPECT_EQ(Redraws(p), untouched) << "the refused command leaves the page alone";

        // The remove command reports the helper's status, and still rebuilds the page and closes.
        Scene().log.clear();
        const long redraws = Redraws(p);
        EXPECT_EQ(Run(k.Command(L"RemoveConnexionCmd").c_str(), {CValue(p.GetFullName()), CValue(0L)}).status,
                  CStatus::InvalidArgument);
        EXPECT_TRUE(LogHas(L"[KorvanePlugin] >> Operator not found: "));
        EXPECT_EQ(LogTexts().back(), kDone);
        EXPECT_EQ(Redraws(p), redraws + 1);
    }
}

// Each ObjectsToConnect item proximity cannot take, such as the map's own object or geometry or a
// weight map, is replaced in place by one pick, as is an empty list.
TEST_F(ConnectedCommands, ProximityAddPicksInPlaceOfWhatItCannotConnect) {
    struct Case {
        const char* what;
        const wchar_t* items;     // the ObjectsToConnect text
        std::vector<std::wstring> connected;  // the port targets, in order
        long picks;
    };
    // For example, "o1,wm...,o2" connects o1, then the picked grid, then o2, with one pick prompt.
    const Case cases[] = {
        {"none: the page's Connect", L"", {L"picked.polymsh"}, 1},
        {"two other objects", L"o1,o2", {L"o1.polymsh", L"o2.polymsh"}, 0},
        {"another object's geometry", L"o1.polymsh", {L"o1.polymsh"}, 0},
        {"the map's own object", L"host", {L"picked.polymsh"}, 1},
        {"the map's own geometry", L"host.polymsh", {L"picked.polymsh"}, 1},
        {"a weight map", L"o1,wm.polymsh.cls.WeightMapCls.Weights,o2",
         {L"o1.polymsh", L"picked.polymsh", L"o2.polymsh"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvhost::ResetScene();
        CustomProperty p = Apply(kProximity);
        ASSERT_TRUE(p.IsValid());
        Grid(L"o1", 1, 1);
        Grid(L"o2", 1, 1);
        MapOn(L"wm");
        // "picked" is the grid the pick prompts in this test receive.
        Pick(Grid(L"picked", 1, 1));
        Scene().log.clear();
        const long redraws = Redraws(p);

        kvtest::CommandResult r = Run(L"Korvane_kqProximityMapAddConnexionCmd", {CValue(p.GetFullName()), CValue(c.items)});
        EXPECT_EQ(r.status, CStatus::OK);
        // Group 3 holds the connexions, and the targets are geometries (".polymsh") even when
        // objects are named.
        EXPECT_EQ(Targets(OperatorOf(p), 3), c.connected);
        EXPECT_EQ(LogCount(kPickObject), c.picks);
        // The first log line is the version banner.
        EXPECT_EQ(LogTexts().front(), L"[KorvanePlugin] Version 1.0a1 -------------------------------");
        EXPECT_TRUE(LogHas(L"[KorvanePlugin] [ ProximityMap: Add Connexion ]"));
        EXPECT_EQ(LogTexts().back(), kDone);
        // The page is rebuilt with one group per connexion and redrawn.
        EXPECT_EQ(Redraws(p), redraws + 1);
        // Every connected target is named by a group on the rebuilt page.
        for (const std::wstring& t : c.connected)
            EXPECT_NE(Page(p).find(L"Group \"" + t + L"\""), std::wstring::npos);
    }
}

// Maps in the list are connected without a pick; a mesh among them is replaced in place by a
// picked map; a cancelled pick with an empty list logs Invalid Object yet returns OK.
TEST_F(ConnectedCommands, MapKindsConnectGivenMapsAndPickForTheRest) {
    for (const Kind* k : {&kMix, &kExpression}) {
        SCOPED_TRACE(k->name);
        kvhost::ResetScene();
        CustomProperty p = Apply(*k);
        ASSERT_TRUE(p.IsValid());
        CRef m1 = MapOn(L"m1"), m2 = MapOn(L"m2"), m3 = MapOn(L"m3"), picked = MapOn(L"picked");
        Grid(L"mesh", 1, 1);
        const std::wstring list = m1.GetAsText().Std() + L"," + m2.GetAsText().Std() + L"," + m3.GetAsText().Std();
        const std::wstring add = k->Command(L"AddConnexionCmd");

        Scene().log.clear();
        EXPECT_EQ(Run(add.c_str(), {CValue(p.GetFullName()), CValue(list)}).status, CStatus::OK);
        EXPECT_EQ(Targets(OperatorOf(p), k->group),
                  (std::vector<std::wstring>{m1.GetAsText().Std(), m2.GetAsText().Std(), m3.GetAsText().Std()}));
        EXPECT_EQ(LogCount(kPickProperty), 0);

        // A mesh among the maps: the user picks a map in its place, in the order given.
        Run(k->Command(L"RemoveConnexionCmd").c_str(), {CValue(p.GetFullName())});
        // The remove just above gave no index and so dropped every connexion, which lets the next
        // add start from none.
        Pick(picked);
        Scene().log.clear();
        EXPECT_EQ(Run(add.c_str(), {CValue(p.GetFullName()), CValue(m1.GetAsText() + L",mesh," + m2.GetAsText())})
                      .status,
                  CStatus::OK);
        EXPECT_EQ(Targets(OperatorOf(p), k->group),
                  (std::vector<std::wstring>{m1.GetAsText().Std(), picked.GetAsText().Std(), m2.GetAsText().Std()}));
        EXPECT_EQ(LogCount(kPickProperty), 1);

        // A cancelled pick is reported by the helper; the command still succeeds.
        PickEnd();
        Scene().log.clear();
        EXPECT_EQ(Run(add.c_str(), {CValue(p.GetFullName()), CValue(L"")}).status, CStatus::OK);
        EXPECT_TRUE(LogHas(L"[KorvanePlugin] >> Invalid Object: "));
        // The three connexions from the previous add are kept.
        EXPECT_EQ(OperatorOf(p).GetNumInstancesInGroup(k->group), 3);
        EXPECT_EQ(LogTexts().back(), kDone);
    }
}

// A remove with only the property drops every connexion, logs each index once, resets its factor,
// redraws the page once and closes.
TEST_F(ConnectedCommands, RemoveDefaultsToEveryConnexion) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        kvhost::ResetScene();
        CustomProperty p = Apply(k);
        ASSERT_TRUE(p.IsValid());
        ConnectTwo(k, p);
        ASSERT_EQ(OperatorOf(p).GetNumInstancesInGroup(k.group), 2);
        // A factor away from its default, so the reset to 1.0 after the removal can be seen.
        p.PutParameterValue(L"Factor_1", CValue(2.5));

        Scene().log.clear();
        const long redraws = Redraws(p);
        kvtest::CommandResult r = Run(k.Command(L"RemoveConnexionCmd").c_str(), {CValue(p.GetFullName())});
        EXPECT_EQ(r.status, CStatus::OK);
        EXPECT_EQ(OperatorOf(p).GetNumInstancesInGroup(k.group), 0);
        EXPECT_EQ(double(p.GetParameterValue(L"Factor_1")), 1.0);
        EXPECT_EQ(LogCount(L"[KorvanePlugin] >> Connexion 1 removed successfully!"), 1);
        EXPECT_EQ(LogCount(L"[KorvanePlugin] >> Connexion 0 removed successfully!"), 1);
        EXPECT_TRUE(LogHas(L"[KorvanePlugin] [ " + std::wstring(k.kind) + L": Remove Connexions ]"));
        EXPECT_EQ(LogTexts().back(), kDone);
        EXPECT_EQ(Redraws(p), redraws + 1);
        // No Remove_0 button remains once the page has no connexion.
        EXPECT_EQ(Page(p).find(L"Remove_0"), std::wstring::npos) << "the page shows no connexion";
    }
}

// The page's Connect button adds whatever the pick receives, Remove_0 drops the first connexion so
// the second moves up, and RemoveAll clears the group.
TEST_F(ConnectedCommands, PageButtonsDriveTheConnexions) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        kvhost::ResetScene();
        CustomProperty p = Apply(k);
        ASSERT_TRUE(p.IsValid());
        // The property's id addresses the page and is also the source of each simulated button
        // event.
        const uint32_t id = p.GetRef().Id();
        kvhost::PluginHost& host = kvhost::PluginHost::Instance();
        CRef first = NewInput(k, L"first"), second = NewInput(k, L"second");

        for (const CRef& input : {first, second}) {
            Pick(input);
            host.PageEvent(id, PPGEventContext::siButtonClicked, id, L"Connect");
        }
        Operator op = OperatorOf(p);
        ASSERT_EQ(op.GetNumInstancesInGroup(k.group), 2);
        EXPECT_NE(Page(p).find(L"Remove_1"), std::wstring::npos);

        // The second target is taken before Remove_0, since it should be the only one left
        // afterwards.
        const std::wstring secondTarget = Targets(op, k.group)[1];
        const long redraws = Redraws(p);
        host.PageEvent(id, PPGEventContext::siButtonClicked, id, L"Remove_0");
        EXPECT_EQ(Targets(op, k.group), std::vector<std::wstring>{secondTarget});
        // At least one redraw is required; the button may redraw more than once.
        EXPECT_GE(Redraws(p), redraws + 1);
        EXPECT_EQ(Page(p).find(L"Remove_1"), std::wstring::npos);

        host.PageEvent(id, PPGEventContext::siButtonClicked, id, L"RemoveAll");
        EXPECT_EQ(op.GetNumInstancesInGroup(k.group), 0);
    }
}

// Two operators of one kind on one weight map: the host numbers the second one's
// name, and its property must lead the connexion commands and the page to it, not
// to the first, before either operator has been evaluated.
TEST_F(ConnectedCommands, SecondOperatorOfAKindOnOneMapIsReachedThroughItsOwnProperty) {
    // The gradient curve kind connects objects through group 3 and joins only this test.
    const Kind kGradientCurve = {"gradient curve", L"GradientCurveMap", L"GradientCurveWeightMap",
                                 L"kqGradientCurveMapOp", 3, false};
    for (const Kind& k : {kProximity, kMix, kExpression, kGradientCurve}) {
        SCOPED_TRACE(k.name);
        kvhost::ResetScene();
        CRef map = MapOn(L"g");
        Scene().selection = {map};
        ASSERT_EQ(Run(k.Command(L"ApplyCmd").c_str()).status, CStatus::OK);
        // A second apply on the same selected map makes a second operator, whose name the host
        // ends with "1".
        ASSERT_EQ(Run(k.Command(L"ApplyCmd").c_str()).status, CStatus::OK);
        Scene().selection.clear();

        std::vector<CustomProperty> props;
        // The map's parent holds both properties; only the custom ones are collected.
        CRefArray all = SceneItem(SIObject(map).GetParent()).GetProperties();
        for (LONG i = 0; i < all.GetCount(); ++i)
            if (CustomProperty(all[i]).IsValid()) props.push_back(CustomProperty(all[i]));
        ASSERT_EQ(props.size(), 2u);
        const std::wstring prefix = map.GetAsText().Std() + L"." + k.preset;
        EXPECT_EQ(props[0].GetParameterValue(L"OperatorFullPath").GetAsText().Std(), prefix);
        EXPECT_EQ(props[1].GetParameterValue(L"OperatorFullPath").GetAsText().Std(), prefix + L"1");
        Operator first = OperatorOf(props[0]), second = OperatorOf(props[1]);
        ASSERT_TRUE(first.IsValid());
        ASSERT_TRUE(second.IsValid());
        ASSERT_NE(first.GetRef(), second.GetRef());

        // b and c go to the second operator and a to the first, so each property must reach its
        // own operator.
        CRef a = NewInput(k, L"a"), b = NewInput(k, L"b"), c = NewInput(k, L"c");
        Run(k.Command(L"AddConnexionCmd").c_str(),
            {CValue(props[1].GetFullName()), CValue(b.GetAsText() + L"," + c.GetAsText())});
        Run(k.Command(L"AddConnexionCmd").c_str(), {CValue(props[0].GetFullName()), CValue(a.GetAsText())});
        EXPECT_EQ(Targets(first, k.group).size(), 1u);
        EXPECT_EQ(Targets(second, k.group).size(), 2u);
        // Only the second operator's page has a second connexion and so a Remove_1 button.
        EXPECT_NE(Page(props[1]).find(L"Remove_1"), std::wstring::npos);
        EXPECT_EQ(Page(props[0]).find(L"Remove_1"), std::wstring::npos);

        const std::vector<std::wstring> secondTargets = Targets(second, k.group);
        // Removing index 0 through the second property leaves only its second target and does not
        // touch the first operator.
        EXPECT_EQ(Run(k.Command(L"RemoveConnexionCmd").c_str(), {CValue(props[1].GetFullName()), CValue(0L)}).status,
                  CStatus::OK);
        EXPECT_EQ(Targets(second, k.group), std::vector<std::wstring>{secondTargets[1]});
        EXPECT_EQ(Targets(first, k.group).size(), 1u);
        EXPECT_NE(Page(props[1]).find(secondTargets[1]), std::wstring::npos);
        EXPECT_EQ(Page(props[1]).find(L"Remove_1"), std::wstring::npos);
        // The first operator's page still shows its one connexion.
        EXPECT_NE(Page(props[0]).find(L"Remove_0"), std::wstring::npos);
    }
}

// A rename of the map's object changes its operator's name: an enabled
// evaluation writes the new one, so the page and the add command find it again.
TEST_F(ConnectedCommands, OperatorIsFoundAgainAfterItsObjectIsRenamed) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        kvhost::ResetScene();
        CustomProperty p = Apply(k);
        ASSERT_TRUE(p.IsValid());
        std::wstring given;
        std::string error;
        // Renaming host to body changes every name under it, including the operator's.
        ASSERT_TRUE(Scene().Rename(Node(Find(L"host"))->id, L"body", given, error)) << error;
        const std::wstring renamed = L"body.polymsh.cls.WeightMapCls." + std::wstring(k.mapName) + L"." + k.preset;
        ASSERT_TRUE(Find(renamed).IsValid());

        // The evaluation is what writes the operator's new name into OperatorFullPath.
        Scene().Evaluate();
        EXPECT_EQ(p.GetParameterValue(L"OperatorFullPath").GetAsText().Std(), renamed);

        Scene().log.clear();
        CRef input = NewInput(k, L"a");
        EXPECT_EQ(Run(k.Command(L"AddConnexionCmd").c_str(), {CValue(p.GetFullName()), CValue(input.GetAsText())})
                      .status,
                  CStatus::OK);
        EXPECT_EQ(Targets(OperatorOf(p), k.group).size(), 1u);
        EXPECT_NE(Page(p).find(L"Remove_0"), std::wstring::npos);
        // No log line may report an operator as not found.
        for (const std::wstring& line : LogTexts()) EXPECT_EQ(line.find(L"not found"), std::wstring::npos) << line;
    }
}

// An index that names no whole connexion is refused like one past the last: no
// connexion goes, no pair moves, and the error line names the argument as given.
TEST_F(ConnectedCommands, RemoveRefusesIndicesThatAreNotWholeNumbers) {
    // NaN and the infinities are built here for the case table.
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    CValueArray table;
    table.Add(CValue(1L));
    table.Add(CValue(L"x"));
    // Each case gives an index argument and the exact text the error line must show for it.
    const struct {
        const char* name;
        CValue index;
        const wchar_t* text;  // null: the property's full name (the index is the property itself)
    } cases[] = {
        {"NaN", CValue(nan), L"nan"},
        {"a fraction", CValue(1.5), L"1.5"},
        {"a negative fraction", CValue(-0.5), L"-0.5"},
        {"infinity", CValue(inf), L"inf"},
        {"minus infinity", CValue(-inf), L"-inf"},
        {"a whole number past any long", CValue(1e30), L"1e+30"},
        {"a text fraction", CValue(L"0.25"), L"\"0.25\""},
        {"a word", CValue(L"abc"), L"\"abc\""},
        {"an empty text", CValue(L""), L"\"\""},
        {"a blank text", CValue(L" "), L"\" \""},
        {"digits then letters", CValue(L"1abc"), L"\"1abc\""},
        {"an exponent", CValue(L"1e-400"), L"\"1e-400\""},
        {"a line end", CValue(L"1\n"), L"\"1\\n\""},
        {"a sign alone", CValue(L"-"), L"\"-\""},
        {"a blank after the sign", CValue(L"- 1"), L"\"- 1\""},
        {"a text past any long", CValue(L"2147483648"), L"\"2147483648\""},
        {"a text far past any long", CValue(L"-99999999999999999999999"), L"\"-99999999999999999999999\""},
        {"false", CValue(false), L"False"},
        {"true", CValue(true), L"True"},
        {"an empty table", CValue(CValueArray()), L"[]"},
        {"a table", CValue(table), L"[1, \"x\"]"},
        {"an object", CValue(), nullptr},
    };
    // Each refused index returns InvalidArgument, keeps both targets in order, keeps both factors
    // and logs "Connexion <text> not found!".
    for (const Kind& k : kKinds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(k.name) + ", " + c.name);
            kvhost::ResetScene();
            CustomProperty p = Apply(k);
            ASSERT_TRUE(p.IsValid());
            ConnectTwo(k, p);
            // Distinct factors, so that any shift of factor pairs between connexions would show.
            p.PutParameterValue(L"Factor_0", CValue(0.5));
            p.PutParameterValue(L"Factor_1", CValue(2.0));
            const std::vector<std::wstring> before = Targets(OperatorOf(p), k.group);
            ASSERT_EQ(before.size(), 2u);

            Scene().log.clear();
            // The case with no text passes the property's own reference as the index.
            const CValue index = c.text ? c.index : CValue(p.GetRef());
            kvtest::CommandResult r = Run(k.Command(L"RemoveConnexionCmd").c_str(), {CValue(p.GetFullName()), index});
            EXPECT_EQ(r.status, CStatus::InvalidArgument);
            EXPECT_EQ(Targets(OperatorOf(p), k.group), before);
            EXPECT_EQ(double(p.GetParameterValue(L"Factor_0")), 0.5);
            EXPECT_EQ(double(p.GetParameterValue(L"Factor_1")), 2.0);
            const std::wstring text = c.text ? c.text : p.GetFullName().Std();
            EXPECT_TRUE(LogHas(L"[KorvanePlugin] >> Connexion " + text + L" not found!"));
        }
    }
}

// A text that reads wholly as a whole number is that index.
TEST_F(ConnectedCommands, RemoveReadsWholeNumberTexts) {
    // Each text and the inputs it keeps: " 1\t" removes b and keeps a; "+0" and "-0" remove a and
    // keep b; " -1 " removes both, like the default.
    const struct {
        const wchar_t* index;
        std::vector<size_t> kept;  // of the inputs "a" and "b"
    } cases[] = {
        {L"1", {0}}, {L" 1\t", {0}}, {L"+0", {1}}, {L"-0", {1}}, {L"001", {0}}, {L" -1 ", {}},
    };
    for (const Kind& k : kKinds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(k.name) + ", index text [" + std::string(c.index, c.index + wcslen(c.index)) +
                         "]");
            kvhost::ResetScene();
            CustomProperty p = Apply(k);
            ASSERT_TRUE(p.IsValid());
            ConnectTwo(k, p);
            const std::vector<std::wstring> before = Targets(OperatorOf(p), k.group);
            ASSERT_EQ(before.size(), 2u);

            EXPECT_EQ(Run(k.Command(L"RemoveConnexionCmd").c_str(), {CValue(p.GetFullName()), CValue(c.index)}).status,
                      CStatus::OK);
            std::vector<std::wstring> expected;
            // The expected targets are those of before at the kept positions, in order.
            for (size_t i : c.kept) expected.push_back(before[i]);
            EXPECT_EQ(Targets(OperatorOf(p), k.group), expected);
        }
    }
}

}  // namespace
