// The stand-in's own rules: names, classes and views, mesh views, weight-map
// creation, picking, command arguments, parameters and evaluation.
#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <string>

#include "host_fixture.h"
#include "kqHelpers.h"

namespace {

using namespace XSI;
using kvhost::CommandArg;
using kvhost::Node;

CRef Parent(const CRef& r) { return SIObject(r).GetParent(); }

// Where wchar_t is 16 bits, a character past U+FFFF is a surrogate pair.
constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;

// A wide string of these values, as they are, paired or not.
std::wstring Chars(std::initializer_list<long> values) {
    std::wstring out;
    // Each value is cast to wchar_t unchecked, so lone surrogates and, where wchar_t is 32 bits,
    // values past U+10FFFF reach the name checks exactly as given.
    for (long v : values) out += static_cast<wchar_t>(v);
    return out;
}
// The active primitive's reference. Its full name ends in .polymsh for a grid and in .crvlist for
// a curve, as the name cases show.
CRef PrimOf(const CRef& object) { return X3DObject(object).GetActivePrimitive().GetRef(); }

class SceneRules : public kvtest::HostTest {
protected:
    // Runs CreateWeightMap with only the target and the map's name filled in. The command's value
    // is an array whose first entry is the new map; an empty array gives an invalid CRef.
    CRef MapOn(const CRef& target, const wchar_t* name) {
        kvtest::CommandResult r =
            Run(L"CreateWeightMap", {CValue(L""), CValue(target), CValue(name), CValue(L""), CValue(false)});
        CValueArray made = r.value;
        // A refused command leaves the array empty, so callers test IsValid on the result.
        return made.GetCount() ? CRef(made[0]) : CRef();
    }
    // Adds a cluster of the given type and elements to the active primitive's geometry. A failed
    // add fails the test here, and the default Cluster's reference is returned.
    CRef AddCluster(const CRef& object, const wchar_t* type, const wchar_t* name, std::vector<LONG> elements) {
        Cluster out;
        Geometry geometry = X3DObject(object).GetActivePrimitive().GetGeometry();
        EXPECT_EQ(geometry.AddCluster(type, name, CLongArray(elements), out), CStatus::OK);
        return out.GetRef();
    }
    // One straight curve of degree 1, and a plane patch: what the curve and
    // surface makers are given.
    static kvhost::NurbsCurveListModel LineCurves() {
        kvhost::NurbsCurveModel line;
        std::string error;
        // Two control points at degree 1 make a single straight segment from the origin along x; a
        // failure prints the builder's own reason.
        EXPECT_TRUE(line.SetUniform(1, {{0, 0, 0}, {1, 0, 0}}, &error)) << error;
        kvhost::NurbsCurveListModel curves;
        curves.AddCurve(line);
        return curves;
    }
    static kvhost::NurbsSurfaceModel PlanePatch() {
        kvhost::NurbsSurfaceModel surface;
        std::string error;
        // A flat patch from the origin along x and z; the builder's reason is printed if it
        // refuses.
        EXPECT_TRUE(surface.SetPlanePatch({0, 0, 0}, {1, 0, 0}, {0, 0, 1}, &error)) << error;
        return surface;
    }
    // Parent id 0 puts the curve at the top of the scene, which is why its primitive's full name
    // is crv.crvlist.
    CRef Curve(const wchar_t* name) { return Scene().Ref(kvhost::AddCurveObject(name, LineCurves(), 0)); }
    CRef Plain(const CRef& owner, const wchar_t* name) {
        // The property gets the requested name unless a sibling already holds it. In that case a
        // number is added, as SiblingNamesStayUnique shows for blobs.
        return SceneItem(owner).AddProperty(L"CustomProperty", false, name);
    }
    CRef Apply(const wchar_t* preset, std::initializer_list<CRef> items) {
        CString set;
        // Joins the items' full names with ';' into one string, with no leading separator, for the
        // second ApplyOp argument.
        for (const CRef& r : items) set += (set.IsEmpty() ? CString() : CString(L";")) + r.GetAsText();
        CValueArray args(6);
        args[0] = CValue(preset);
        args[1] = CValue(set);
        args[2] = CValue(L"");
        args[3] = CValue(0L);
        args[4] = CValue(CRef());
        args[5] = CValue(L"");
        CValue ret;
        // The status is not checked: a refused apply shows only as an empty result, which becomes
        // an invalid CRef.
        Application().ExecuteCommand(L"ApplyOp", args, ret);
        CValueArray made = ret;
        return made.GetCount() ? CRef(made[0]) : CRef();
    }
};

// ---- names -----------------------------------------------------------------------

TEST_F(SceneRules, FullNamesWithAndWithoutAModel) {
    // This ball and the one in Model share a name, because names are unique among siblings only.
    CRef ball = Grid(L"ball");
    CRef model = Scene().Ref(kvhost::AddModel(L"Model", 0));
    // Parenting the grid to the model's id puts Model at the head of its full name.
    CRef inModel = Grid(L"ball", 3, 3, 3.0, model.Id());
    CRef inner = Scene().Ref(kvhost::AddModel(L"Inner", model.Id()));
    CRef leaf = Grid(L"leaf", 3, 3, 3.0, inner.Id());
    CRef map = MapOn(ball, L"Weights");
    CRef modelMap = MapOn(inModel, L"Weights");
    CRef prop = Plain(Parent(map), L"Settings");
    CustomProperty(prop).AddParameter(L"Near", CValue::siDouble, 5, L"", L"", CValue(1.0));
    CRef nearParam = CustomProperty(prop).GetParameter(L"Near").GetRef();
    // A blob hangs directly on the object, so its full name skips the primitive.
    CRef blob = SceneItem(ball).AddProperty(L"UserDataBlob", false, L"TensionMapBlob");
    CRef crv = Curve(L"crv");
    // The operator's full name hangs under the map, the first item passed, as the case for op
    // shows.
    CRef op = Apply(L"kqSmoothMapOp", {map, ball, prop});
    // Names that are parts of full names elsewhere.
    CRef lookalike = Scene().Ref(kvhost::AddModel(L"polymsh", 0));
    // An object named cls inside a model named polymsh gets the full name polymsh.cls. That reads
    // like a primitive's cluster path, yet it must still find this object.
    CRef clsObject = Grid(L"cls", 1, 1, 1.0, lookalike.Id());
    // The full name becomes polymsh.cls.polymsh.cls.cls: the model, the object, its primitive, the
    // clusters' segment, and then the cluster's own name.
    CRef clsCluster = AddCluster(clsObject, L"pnt", L"cls", {0});
    // A child object named polymsh under ball collides with ball's primitive, which holds that
    // name first.
    CRef child = Grid(L"polymsh", 1, 1, 1.0, ball.Id());
    // A property on the primitive itself checks that a name can go on past .polymsh without
    // passing through .cls.
    CRef primProp = Plain(PrimOf(ball), L"Look");
    CustomProperty(primProp).AddParameter(L"Near", CValue::siDouble, 5, L"", L"", CValue(1.0));

    // found stays an empty CRef unless it is given. The loop then expects the name to find ref
    // itself.
    struct Case {
        CRef ref;
        const wchar_t* name;
        CRef found{};  // what the name finds, when not the object itself
    };
    const Case cases[] = {
        {ball, L"ball"},
        {PrimOf(ball), L"ball.polymsh"},
        // A geometry answers with its primitive's name, and the name finds the primitive.
        {X3DObject(ball).GetActivePrimitive().GetGeometry().GetRef(), L"ball.polymsh", PrimOf(ball)},
        {Parent(map), L"ball.polymsh.cls.WeightMapCls"},
        {map, L"ball.polymsh.cls.WeightMapCls.Weights"},
        {prop, L"ball.polymsh.cls.WeightMapCls.Settings"},
        {nearParam, L"ball.polymsh.cls.WeightMapCls.Settings.Near"},
        {blob, L"ball.TensionMapBlob"},
        {PrimOf(crv), L"crv.crvlist"},
        {op, L"ball.polymsh.cls.WeightMapCls.Weights.kqSmoothMapOp"},
        {model, L"Model"},
        {inModel, L"Model.ball"},
        {modelMap, L"Model.ball.polymsh.cls.WeightMapCls.Weights"},
        {leaf, L"Model.Inner.leaf"},
        {Application().GetActiveSceneRoot().GetRef(), L"Scene_Root"},
        {clsObject, L"polymsh.cls"},
        {PrimOf(clsObject), L"polymsh.cls.polymsh"},
        {clsCluster, L"polymsh.cls.polymsh.cls.cls"},
        // The primitive has "polymsh" first, so the child object takes a free name.
        {child, L"ball.polymsh1"},
        {PrimOf(child), L"ball.polymsh1.polymsh"},
        {primProp, L"ball.polymsh.Look"},
        {CustomProperty(primProp).GetParameter(L"Near").GetRef(), L"ball.polymsh.Look.Near"},
    };
    // Each case is checked four ways: the ref's text, the SIObject full name, CRef::Set resolving
    // the name back, and the same name with a Scene_Root. prefix.
    for (const Case& c : cases) {
        SCOPED_TRACE(CString(c.name).GetAsciiString());
        EXPECT_EQ(c.ref.GetAsText(), c.name);
        EXPECT_EQ(SIObject(c.ref).GetFullName(), c.name);
        CRef found;
        // An unresolved name stops the test, since found would be compared meaninglessly
        // afterwards.
        ASSERT_EQ(found.Set(c.name), CStatus::OK);
        const CRef expected = c.found.IsValid() ? c.found : c.ref;
        EXPECT_EQ(found, expected);
        // The root is skipped because its own name is the prefix.
        if (std::wstring(c.name) != L"Scene_Root") {
            ASSERT_EQ(found.Set(CString(L"Scene_Root.") + c.name), CStatus::OK);
            EXPECT_EQ(found, expected);
        }
    }
    // A map outside any model reports the scene root as its model; a map inside Model reports
    // Model.
    EXPECT_EQ(ProjectItem(map).GetModel().GetName(), L"Scene_Root");
    EXPECT_EQ(ProjectItem(modelMap).GetModel().GetName(), L"Model");
    // Model.leaf fails because it skips the Inner model. Each failing Set must also empty r, even
    // though r held ball before.
    for (const wchar_t* unknown : {L"", L"nosuch", L"ball.nosuch", L"ball.polymsh.cls.Nope.Weights", L"Model.leaf"}) {
        CRef r = ball;
        EXPECT_NE(r.Set(unknown), CStatus::OK) << CString(unknown).GetAsciiString();
        EXPECT_FALSE(r.IsValid());
    }
}

TEST_F(SceneRules, SiblingNamesStayUnique) {
    CRef ball = Grid(L"ball");
    CRef other = Grid(L"other");
    auto blob = [](const CRef& owner) {
        return SceneItem(owner).AddProperty(L"UserDataBlob", false, L"TensionMapBlob");
    };
    // Three blobs of one name on one owner are named with no suffix, then 1, then 2.
    CRef b0 = blob(ball), b1 = blob(ball), b2 = blob(ball);
    EXPECT_EQ(SIObject(b0).GetName(), L"TensionMapBlob");
    EXPECT_EQ(SIObject(b1).GetName(), L"TensionMapBlob1");
    EXPECT_EQ(SIObject(b2).GetName(), L"TensionMapBlob2");
    EXPECT_EQ(SIObject(blob(other)).GetName(), L"TensionMapBlob") << "names are unique among siblings only";
    EXPECT_EQ(Run(L"DeleteObj", {CValue(b0)}).status, CStatus::OK);
    // Once TensionMapBlob is deleted, the next blob takes that name back instead of
    // TensionMapBlob3.
    EXPECT_EQ(SIObject(blob(ball)).GetName(), L"TensionMapBlob") << "the lowest free name";
    // A second top-level ball becomes ball1 by the same rule.
    EXPECT_EQ(Grid(L"ball").GetAsText(), L"ball1");

    CRef map = MapOn(ball, L"Weights");
    CRef prop = Plain(Parent(map), L"Settings");
    CRef first = Apply(L"kqSmoothMapOp", {map, ball, prop});
    // Operators on the same map are numbered like any other siblings.
    CRef second = Apply(L"kqSmoothMapOp", {map, ball, prop});
    EXPECT_EQ(first.GetAsText(), map.GetAsText() + L".kqSmoothMapOp");
    EXPECT_EQ(second.GetAsText(), map.GetAsText() + L".kqSmoothMapOp1");
}

TEST_F(SceneRules, RenamingTakesAFreeNameForWhatAUserRenames) {
    CRef ball = Grid(L"ball");
    Grid(L"floor");
    CRef map = MapOn(ball, L"Weights");
    CRef blob = SceneItem(ball).AddProperty(L"UserDataBlob", false, L"TensionMapBlob");
    // Scene().Rename returns success and the name actually given through taken. The error text is
    // dropped here, because only the outcome and the resulting names are checked.
    auto rename = [&](const CRef& r, const wchar_t* name, std::wstring* given = nullptr) {
        std::wstring taken;
        std::string error;
        const bool ok = Scene().Rename(r.Id(), name, taken, error);
        if (given) *given = taken;
        return ok;
    };
    std::wstring given;
    // Renaming the object changes the full names of everything under it, blob and map included.
    EXPECT_TRUE(rename(ball, L"rock", &given));
    EXPECT_EQ(given, L"rock");
    EXPECT_EQ(blob.GetAsText(), L"rock.TensionMapBlob") << "full names follow the new name";
    EXPECT_EQ(map.GetAsText(), L"rock.polymsh.cls.WeightMapCls.Weights");
    // floor already exists at the top of the scene, so the lowest free number is added and ball
    // becomes floor1.
    EXPECT_TRUE(rename(ball, L"floor", &given));
    EXPECT_EQ(given, L"floor1") << "a taken name gets the lowest free number";
    // An item is not counted as holding its own name, so this does not move it to floor2.
    EXPECT_TRUE(rename(ball, L"floor1", &given));
    EXPECT_EQ(given, L"floor1") << "its own name is not taken from it";
    EXPECT_TRUE(rename(blob, L"Pose", &given));
    EXPECT_EQ(blob.GetAsText(), L"floor1.Pose");
    // Renaming the cluster changes the map's full name in the middle.
    EXPECT_TRUE(rename(Parent(map), L"Skin"));
    EXPECT_EQ(map.GetAsText(), L"floor1.polymsh.cls.Skin.Weights");

    struct Refused {
        const char* what;
        CRef item;
        const wchar_t* name;
    };
    // Each of these must fail and leave the item's full name unchanged.
    const Refused refused[] = {
        {"a name with a dot", ball, L"a.b"},
        {"an empty name", ball, L""},
        {"the scene root", Scene().Ref(Scene().Root()), L"Root"},
        {"a primitive", PrimOf(ball), L"mesh"},
        {"a parameter", Scene().Ref(Scene().AddParameter(Scene().Get(Plain(ball, L"P")), L"Near", CValue::siDouble, 5,
                                                         L"Near", L"", CValue(1.0), nullptr)),
         L"Far"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        // The name is taken before the attempt so that a partial rename would show up in the
        // comparison.
        const std::wstring before = r.item.GetAsText().Std();
        EXPECT_FALSE(rename(r.item, r.name));
        EXPECT_EQ(r.item.GetAsText().Std(), before);
    }
}

// Items a name could pass for another's: "b/x" in model "a" against "x" in
// model "a/b" share one cache folder, and an object under "A.B" has a full name
// that finds nothing. Every way a script or the plug-in names an item refuses
// them and leaves the scene and the log as they were.
TEST_F(SceneRules, EveryMakerRefusesANameNoHostTakesAndMakesNothing) {
    CRef ball = Grid(L"ball");
    CRef map = MapOn(ball, L"Weights");
    CRef prop = Plain(ball, L"Settings");
    // Only the id is kept; the mesh-in-a-model maker places its objects under it.
    const uint32_t rig = kvhost::AddModel(L"Rig", 0)->id;
    // Counts a node and all its descendants recursively. Comparing the count from the root before
    // and after an attempt shows that nothing was added anywhere in the scene.
    std::function<size_t(uint32_t)> count = [&](uint32_t id) {
        size_t n = 1;
        for (uint32_t c : Scene().Get(id)->children) n += count(c);
        return n;
    };
    // Built once and shared by the curve and surface makers, so each attempt tests only the name.
    const kvhost::NurbsCurveListModel curves = LineCurves();
    const kvhost::NurbsSurfaceModel surface = PlanePatch();

    // Each maker with a name: whether it made something, and the host's error
    // line it logged ("" for the stand-in's own builders, which say why in `error`).
    struct Maker {
        const char* what;
        std::function<bool(const std::wstring&, std::string&)> make;
        // When it is not empty, this is the prefix of the single error line the call must log.
        const wchar_t* logged;
        bool emptyIsDefault = false;  // the host's calls and commands name an item by default
    };
    const auto made = [&](const Node* n) { return n != nullptr; };
    const Maker makers[] = {
        {"a mesh", [&](const std::wstring& n, std::string& e) {
             return made(kvhost::AddMeshObject(n, kvhost::MakeGrid(1, 1, 1, 1), 0, e)); }, L""},
        {"a mesh in a model", [&](const std::wstring& n, std::string& e) {
             return made(kvhost::AddMeshObject(n, kvhost::MakeCube(1), rig, e)); }, L""},
        {"a curve", [&](const std::wstring& n, std::string& e) {
             return made(kvhost::AddCurveObject(n, curves, 0, &e)); }, L""},
        {"a surface", [&](const std::wstring& n, std::string& e) {
             return made(kvhost::AddSurfaceObject(n, surface, 0, &e)); }, L""},
        {"a null", [&](const std::wstring& n, std::string& e) { return made(kvhost::AddNullObject(n, 0, &e)); }, L""},
        {"a model", [&](const std::wstring& n, std::string& e) { return made(kvhost::AddModel(n, 0, &e)); }, L""},
        {"hair", [&](const std::wstring& n, std::string& e) {
             return made(kvhost::AddHairObject(n, Scene().Get(ball), 2, e)); }, L""},
        {"hair from guides", [&](const std::wstring& n, std::string& e) {
             return made(kvhost::AddHairObject(n, Scene().Get(ball), std::vector<double>(42, 0.0), e)); }, L""},
        {"a cluster", [&](const std::wstring& n, std::string&) {
             // An empty element array, so only the name decides whether the cluster is added.
             Cluster out;
             return X3DObject(ball).GetActivePrimitive().GetGeometry().AddCluster(L"pnt", n, CLongArray(), out) ==
                    CStatus::OK;
         }, L"AddCluster: invalid name", true},
        {"a property", [&](const std::wstring& n, std::string&) {
             return SceneItem(ball).AddProperty(L"CustomProperty", false, n).IsValid(); }, L"AddProperty: invalid name", true},
        {"a blob", [&](const std::wstring& n, std::string&) {
             return SceneItem(ball).AddProperty(L"UserDataBlob", false, n).IsValid(); }, L"AddProperty: invalid name", true},
        {"a weight map on an object", [&](const std::wstring& n, std::string&) {
             // The map's name is the third argument, as in MapOn; the command's status tells
             // whether it was made.
             return Run(L"CreateWeightMap", {CValue(L""), CValue(ball), CValue(CString(n)), CValue(L""), CValue(false)})
                        .status == CStatus::OK;
         }, L"CreateWeightMap: invalid name", true},
        {"a weight map on a cluster", [&](const std::wstring& n, std::string&) {
             return Run(L"CreateWeightMap",
                        {CValue(L""), CValue(Parent(map)), CValue(CString(n)), CValue(L""), CValue(false)})
                        .status == CStatus::OK;
         }, L"CreateWeightMap: invalid name", true},
        {"a UV property", [&](const std::wstring& n, std::string&) {
             // Only the fifth argument, the UV property's name, changes from case to case; the
             // rest stay fixed.
             return Run(L"CreateProjection", {CValue(ball), CValue(7L), CValue(0L), CValue(L"Tex"),
                                              CValue(CString(n)), CValue(true), CValue(2L), CValue(L"")})
                        .status == CStatus::OK;
         }, L"CreateProjection: invalid name", true},
        {"a renamed object", [&](const std::wstring& n, std::string& e) {
             // Renames ball itself, so the checks in the loop also see whether its name changed.
             std::wstring given;
             return Scene().Rename(ball.Id(), n, given, e); }, L""},
        {"a renamed map", [&](const std::wstring& n, std::string& e) {
             std::wstring given;
             return Scene().Rename(map.Id(), n, given, e); }, L""},
        {"a property renamed through PutName", [&](const std::wstring& n, std::string&) {
             // Goes through the SIObject view rather than Scene().Rename, which is why it logs a
             // line like the other host calls.
             return SIObject(prop).PutName(n) == CStatus::OK; }, L"PutName: invalid name"},
    };
    struct Refused {
        const char* what;
        std::wstring name;
        std::string said;  // in the reason: the name as written, and its bad character
    };
    std::vector<Refused> refused = {
        {"an empty name", L"", "invalid name \"\": a name is not empty"},
        {"a slash", L"b/x", "invalid name \"b/x\": it holds '/' (U+002F)"},
        {"a backslash", L"a\\b", "invalid name \"a\\\\b\": it holds '\\' (U+005C)"},
        {"a dot", L"A.B", "invalid name \"A.B\": it holds '.' (U+002E)"},
        {"a line feed", L"a\nb", "invalid name \"a\\nb\": it holds the control character U+000A"},
        {"a tab alone", L"\t", "invalid name \"\\t\": it holds the control character U+0009"},
        {"a NUL inside", std::wstring(L"x\0y", 3), "invalid name \"x\\x00y\": it holds the control character U+0000"},
        {"DEL", L"a\x7F", "invalid name \"a\\x7F\": it holds the control character U+007F"},
        {"a C1 control", L"next\x85line", "invalid name \"next\\x85line\": it holds the control character U+0085"},
        // "Scene_Root.ball" finds the root's ball, so no item but the root is named so.
        {"the scene root's name", L"Scene_Root", "invalid name \"Scene_Root\": it is the scene root's name"},
        {"a lone high surrogate", Chars({'a', 0xD800, 'b'}), "invalid name \"a\\u{D800}b\": it holds the lone surrogate U+D800"},
        {"a lone low surrogate", Chars({0xDFFF}), "invalid name \"\\u{DFFF}\": it holds the lone surrogate U+DFFF"},
        {"a high surrogate at the end", Chars({'a', 0xDBFF}), "invalid name \"a\\u{DBFF}\": it holds the lone surrogate U+DBFF"},
        {"a low surrogate before a high one", Chars({0xDC00, 0xD800}),
         "invalid name \"\\u{DC00}\\u{D800}\": it holds the lone surrogate U+DC00"},
        {"two high surrogates", Chars({0xD800, 0xD800, 0xDC00}),
         "invalid name \"\\u{D800}" + std::string(kWideIsUtf16 ? "\xF0\x90\x80\x80" : "\\u{D800}\\u{DC00}") +
             "\": it holds the lone surrogate U+D800"},
    };
    // These names need single wchar_t values above U+FFFF, so they are added only where wchar_t is
    // 32 bits.
    if (!kWideIsUtf16) {
        // A 32-bit wchar_t holds a character whole: a surrogate in it is never part of one.
        refused.push_back({"a surrogate pair", Chars({'a', 0xD83D, 0xDE00}),
                           "invalid name \"a\\u{D83D}\\u{DE00}\": it holds the lone surrogate U+D83D"});
        // One past the last Unicode code point, so it is refused as out of range rather than as a
        // surrogate.
        refused.push_back({"past U+10FFFF", Chars({'x', 0x110000}),
                           "invalid name \"x\\u{110000}\": it holds U+110000, past the last character U+10FFFF"});
        refused.push_back({"the largest value", Chars({0x7FFFFFFF}),
                           "invalid name \"\\u{7FFFFFFF}\": it holds U+7FFFFFFF, past the last character U+10FFFF"});
    }
    // Each bad name must first be refused by CheckItemName with the expected reason prefix. Then
    // every maker must refuse it, leaving the node count and the three watched names unchanged.
    for (const Refused& r : refused) {
        std::string reason;
        EXPECT_FALSE(kvhost::CheckItemName(r.name, reason)) << r.what;
        // rfind with position 0 only matches at the start, so this is a prefix check.
        EXPECT_EQ(reason.rfind(r.said, 0), 0u) << r.what << ": " << reason;
        for (const Maker& m : makers) {
            if (r.name.empty() && m.emptyIsDefault) continue;
            SCOPED_TRACE(std::string(m.what) + ", " + r.what);
            const size_t nodes = count(Scene().Root());
            // Taken before the attempt so that a rename that went through anyway would show.
            const std::wstring ballName = SIObject(ball).GetName().Std(), mapName = SIObject(map).GetName().Std(),
                               propName = SIObject(prop).GetName().Std();
            // Cleared so that this attempt's lines alone are counted.
            Scene().log.clear();
            std::string error;
            EXPECT_FALSE(m.make(r.name, error));
            EXPECT_EQ(count(Scene().Root()), nodes);
            EXPECT_EQ(SIObject(ball).GetName().Std(), ballName);
            EXPECT_EQ(SIObject(map).GetName().Std(), mapName);
            EXPECT_EQ(SIObject(prop).GetName().Std(), propName);
            if (*m.logged) {
                ASSERT_EQ(Scene().log.size(), 1u);
                EXPECT_EQ(Scene().log[0].text.rfind(m.logged, 0), 0u) << CString(Scene().log[0].text).GetAsciiString();
                EXPECT_EQ(Scene().log[0].severity, long(siErrorMsg));
            } else {
                EXPECT_TRUE(Scene().log.empty());
                // Here the reason need only appear somewhere in error, not at its start.
                EXPECT_NE(error.find(r.said), std::string::npos) << error;
            }
        }
    }

    // Spaces, dashes and any printable character past U+009F stay names, those past
    // U+FFFF too (a surrogate pair where wchar_t is UTF-16), and a name that only
    // starts like the root's.
    for (const std::wstring& name : {std::wstring(L"two words"), std::wstring(L" x "), std::wstring(L"b\u00e4llchen"),
                                     std::wstring(L"\u00a0nbsp"), std::wstring(L"\u540d\u524d"),
                                     std::wstring(L"\U0001F600 \U0010FFFD"), std::wstring(L"Scene_Root1"),
                                     std::wstring(L"scene_root"), std::wstring(L"a-b_c+1")}) {
        // Every maker must accept every one of these names, including the renames, which rename
        // ball and map again each time.
        for (const Maker& m : makers) {
            SCOPED_TRACE(std::string(m.what) + ", " + CString(name).GetAsciiString());
            std::string error;
            EXPECT_TRUE(m.make(name, error)) << error;
        }
    }
    // Earlier makers in the same round already put an object named a-b_c+1 at the top, so ball's
    // rename gets a number after it. That is why only the prefix is checked.
    EXPECT_EQ(SIObject(ball).GetName().Std().rfind(L"a-b_c+1", 0), 0u) << "renamed, with a free number";
}

// Under a primitive, "cls" starts the clusters' full names: a property named so
// would read "ball.polymsh.cls.Near" as the cluster "Near". And an object made
// under an item that is no 3D object would have a full name that reads as that
// item's child ("ball.polymsh.cls" for an object "cls" under a primitive). Both
// are refused, and the same names stay free where they find what has them.
TEST_F(SceneRules, NoItemTakesANameWhoseFullNameFindsAnother) {
    CRef ball = Grid(L"ball");
    CRef map = MapOn(ball, L"Weights");
    CRef prim = PrimOf(ball);
    CRef onPrim = Plain(prim, L"Look");
    // Taken before the attempts so that the check after them covers the blob as well as the custom
    // property.
    const size_t before = Scene().Get(prim)->children.size();
    Scene().log.clear();

    // On the primitive, cls would start the clusters' part of the full name, so both property
    // kinds are refused.
    EXPECT_FALSE(Plain(prim, L"cls").IsValid());
    EXPECT_FALSE(SceneItem(prim).AddProperty(L"UserDataBlob", false, L"cls").IsValid());
    EXPECT_EQ(SIObject(onPrim).PutName(L"cls"), CStatus::InvalidArgument);
    std::wstring given;
    std::string error;
    // Scene().Rename refuses as well, but it reports through error rather than the log.
    EXPECT_FALSE(Scene().Rename(onPrim.Id(), L"cls", given, error));
    EXPECT_EQ(error.rfind("invalid name \"cls\": under a primitive", 0), 0u) << error;
    // Three lines are logged: the two AddProperty calls and PutName. The Rename call adds none.
    ASSERT_EQ(Scene().log.size(), 3u);
    for (const kvhost::LogLine& line : Scene().log) {
        EXPECT_EQ(line.severity, long(siErrorMsg));
        EXPECT_NE(line.text.find(L": invalid name \"cls\": under a primitive"), std::wstring::npos)
            << CString(line.text).GetAsciiString();
    }
    EXPECT_EQ(Scene().Get(prim)->children.size(), before);
    EXPECT_EQ(onPrim.GetAsText(), L"ball.polymsh.Look");

    // Where "cls" reads as nothing else, it stays a name.
    EXPECT_TRUE(Plain(ball, L"cls").IsValid());
    // A cluster may be named cls, because the full name ball.polymsh.cls.cls.Weights still
    // resolves to the map, as the next lines check.
    EXPECT_TRUE(Scene().Rename(Parent(map).Id(), L"cls", given, error)) << error;
    EXPECT_EQ(map.GetAsText(), L"ball.polymsh.cls.cls.Weights");
    CRef found;
    ASSERT_EQ(found.Set(L"ball.polymsh.cls.cls.Weights"), CStatus::OK);
    EXPECT_EQ(found, map);

    const kvhost::NurbsCurveListModel curves = LineCurves();
    const kvhost::NurbsSurfaceModel surface = PlanePatch();
    // A primitive, a cluster, a weight map and a property: none is a 3D object or a model. Every
    // object maker must refuse each of them as a parent, with the same reason.
    const CRef notObjects[] = {prim, Parent(map), map, onPrim};
    for (const CRef& parent : notObjects) {
        SCOPED_TRACE(parent.GetAsText().GetAsciiString());
        const uint32_t id = parent.Id();
        const size_t children = Scene().Get(id)->children.size();
        const std::function<Node*(std::string&)> makers[] = {
            [&](std::string& e) { return kvhost::AddMeshObject(L"cls", kvhost::MakeCube(1), id, e); },
            [&](std::string& e) { return kvhost::AddCurveObject(L"cls", curves, id, &e); },
            [&](std::string& e) { return kvhost::AddSurfaceObject(L"cls", surface, id, &e); },
            [&](std::string& e) { return kvhost::AddNullObject(L"cls", id, &e); },
            [&](std::string& e) { return kvhost::AddModel(L"cls", id, &e); },
        };
        for (const auto& make : makers) {
            std::string why;
            // A null result means nothing was made; the child count check below confirms it.
            EXPECT_EQ(make(why), nullptr);
            EXPECT_EQ(why, "an object's parent is a 3D object or a model");
        }
        EXPECT_EQ(Scene().Get(id)->children.size(), children);
    }
}

// The plug-in names its maps and properties itself, from valid parts; a name the
// host refused would come back as an empty result, which its callers already
// take as "no weight map could be made".
TEST_F(SceneRules, AWeightMapNameTheHostRefusesReachesThePlugInAsNoMap) {
    CRef ball = Grid(L"ball");
    CValueArray targets;
    targets.Add(CValue(ball));
    // Only the first two slots are filled: the targets, and an empty array into which the helper
    // puts the maps it makes.
    CValueArray args(6);
    args[0] = CValue(targets);
    args[1] = CValue(CValueArray());
    Scene().log.clear();
    // The dot in this name is refused by the host, so the helper's output array stays empty.
    hlpCreateWeightMap(args, L"Smooth.WeightMap");
    EXPECT_EQ(CValueArray(args[1]).GetCount(), 0);
    // Not even the map's cluster is left behind on the geometry.
    EXPECT_TRUE(X3DObject(ball).GetActivePrimitive().GetGeometry().GetClusters().GetCount() == 0);
    ASSERT_EQ(Scene().log.size(), 1u);
    // The host's one error line names the command and quotes the refused name.
    EXPECT_EQ(Scene().log[0].text.rfind(L"CreateWeightMap: invalid name \"Smooth.WeightMap\"", 0), 0u);
}

TEST_F(SceneRules, AnArmedCancelStopsTheNextProgressBarOnly) {
    ProgressBar bar = Application().GetUIToolkit().GetProgressBar();
    // Arming with 1 makes the next shown bar report cancel after one increment. The arming is used
    // up by that bar, so the following bar runs to its end.
    Scene().progressCancelAfter = 1;
    bar.PutVisible(true);
    EXPECT_FALSE(bar.IsCancelPressed());
    bar.Increment(1);
    EXPECT_TRUE(bar.IsCancelPressed()) << "the bar shown after arming reports the cancel";
    bar.PutVisible(false);

    bar.PutVisible(true);
    for (int i = 0; i < 3; ++i) bar.Increment(1);
    EXPECT_FALSE(bar.IsCancelPressed()) << "the next bar runs to its end";
    bar.PutVisible(false);
}

// ---- classes and views ------------------------------------------------------------

TEST_F(SceneRules, IsAFollowsTheHierarchyAndGetClassIDIsExact) {
    CRef ball = Grid(L"ball");
    CRef model = Scene().Ref(kvhost::AddModel(L"Rig", 0));
    CRef map = MapOn(ball, L"Weights");
    CRef prop = Plain(Parent(map), L"Settings");
    CRef blob = SceneItem(ball).AddProperty(L"UserDataBlob", false, L"Blob");
    CRef op = Apply(L"kqSmoothMapOp", {map, ball, prop});
    CRef geometry = X3DObject(ball).GetActivePrimitive().GetGeometry().GetRef();
    CRef crvGeometry = X3DObject(Curve(L"crv")).GetActivePrimitive().GetGeometry().GetRef();

    struct Case {
        const char* what;
        CRef ref;
        siClassID exact;
        std::vector<siClassID> isA, isNot;
    };
    // exact is what GetClassID returns. isA lists the classes IsA must accept, including bases
    // such as siPropertyID for a weight map; isNot lists classes it must refuse.
    const Case cases[] = {
        {"object", ball, siX3DObjectID, {siX3DObjectID}, {siModelID, siPropertyID}},
        {"model", model, siModelID, {siModelID, siX3DObjectID}, {siPropertyID}},
        {"weight map", map, siClusterPropertyID, {siClusterPropertyID, siPropertyID},
         {siCustomPropertyID, siClusterID}},
        {"custom property", prop, siCustomPropertyID, {siCustomPropertyID, siPropertyID}, {siClusterPropertyID}},
        {"blob", blob, siUserDataBlobID, {siUserDataBlobID, siPropertyID}, {siCustomPropertyID}},
        {"custom operator", op, siCustomOperatorID, {siCustomOperatorID, siOperatorID}, {siPropertyID}},
        {"cluster", Parent(map), siClusterID, {siClusterID}, {siPropertyID, siPrimitiveID}},
        {"primitive", PrimOf(ball), siPrimitiveID, {siPrimitiveID}, {siX3DObjectID, siGeometryID}},
        {"mesh", geometry, siPolygonMeshID, {siPolygonMeshID, siGeometryID}, {siNurbsCurveListID}},
        {"curve list", crvGeometry, siNurbsCurveListID, {siNurbsCurveListID, siGeometryID}, {siPolygonMeshID}},
        {"empty reference", CRef(), siUnknownClassID, {}, {siX3DObjectID, siUnknownClassID}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.ref.GetClassID(), c.exact);
        for (siClassID cls : c.isA) EXPECT_TRUE(c.ref.IsA(cls)) << cls;
        for (siClassID cls : c.isNot) EXPECT_FALSE(c.ref.IsA(cls)) << cls;
    }

    // A view of another class is invalid; a view of a subclass is valid.
    struct View {
        const char* what;
        bool valid;
    };
    // Entries for views that must be invalid are already negated, so the loop below just expects
    // every value to be true.
    const View views[] = {
        {"X3DObject of a model", X3DObject(model).IsValid()},
        {"Model of an object", !Model(ball).IsValid()},
        {"CustomProperty of a weight map", !CustomProperty(map).IsValid()},
        {"ClusterProperty of a custom property", !ClusterProperty(prop).IsValid()},
        {"Cluster of a weight map", !Cluster(map).IsValid()},
        {"Property of a blob", Property(blob).IsValid()},
        {"UserDataBlob of a custom property", !UserDataBlob(prop).IsValid()},
        {"Operator of a custom operator", Operator(op).IsValid()},
        {"CustomOperator of a cluster", !CustomOperator(Parent(map)).IsValid()},
        {"Primitive of an object", !Primitive(ball).IsValid()},
        {"PolygonMesh of a curve list", !PolygonMesh(crvGeometry).IsValid()},
        {"PolygonMesh of a mesh", PolygonMesh(geometry).IsValid()},
        {"X3DObject of a deleted object",
         [&] {
             CRef gone = Grid(L"gone");
             Run(L"DeleteObj", {CValue(gone)});
             // After DeleteObj, the same CRef gives invalid views of both the specific and the
             // base class.
             return !X3DObject(gone).IsValid() && !SIObject(gone).IsValid();
         }()},
    };
    for (const View& v : views) EXPECT_TRUE(v.valid) << v.what;
}

TEST_F(SceneRules, QuadGridNeighboursThroughTheMeshViews) {
    // 0  1  2  3
    // 4  5  6  7      vertex v at (x, z) = (v % 4, v / 4), one quad per cell
    // 8  9 10 11
    // 12 13 14 15
    PolygonMesh mesh(X3DObject(Grid(L"grid")).GetActivePrimitive().GetGeometry());
    ASSERT_TRUE(mesh.IsValid());
    CVertexRefArray vertices = mesh.GetVertices();
    ASSERT_EQ(vertices.GetCount(), 16);
    struct Case {
        const char* what;
        LONG vertex;
        std::vector<LONG> neighbours;
        size_t polygons;
    };
    // Neighbours come in a fixed order around the vertex. An inner vertex starts from its
    // lowest-index neighbour; a border vertex starts from the edge that opens its fan of polygons,
    // so vertex 1 gives 0, 5, 2.
    const Case cases[] = {
        {"inner vertex, from its lowest neighbour", 5, {1, 4, 9, 6}, 4},
        {"border vertex, from the edge opening its fan", 1, {0, 5, 2}, 2},
        {"left border vertex", 4, {8, 5, 0}, 2},
        {"corner vertex", 0, {4, 1}, 1},
        {"opposite corner", 15, {11, 14}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Vertex v = vertices[c.vertex];
        // The order is compared exactly, not as a set.
        EXPECT_EQ(v.GetNeighborVertices(1).GetIndexArray().Std(), c.neighbours);
        EXPECT_EQ(size_t(v.GetNeighborPolygons(1).GetCount()), c.polygons);
        CEdgeRefArray edges = v.GetNeighborEdges(1);
        ASSERT_EQ(size_t(edges.GetCount()), c.neighbours.size());
        // Edge i must join the vertex to neighbour i, so edges and neighbour vertices come in the
        // same order.
        for (LONG i = 0; i < edges.GetCount(); ++i) {
            std::vector<LONG> ends = edges[i].GetNeighborVertices(1).GetIndexArray().Std();
            ASSERT_EQ(ends.size(), 2u);
            EXPECT_TRUE((ends[0] == c.vertex && ends[1] == c.neighbours[size_t(i)]) ||
                        (ends[1] == c.vertex && ends[0] == c.neighbours[size_t(i)]))
                << "edge " << i << " joins the vertex to neighbour " << i;
        }
        // Two neighbours in a row share a polygon with the vertex.
        CPolygonFaceRefArray around = v.GetNeighborPolygons(1);
        // Consecutive neighbours sharing a polygon shows that the order walks around the vertex
        // rather than jumping across it.
        for (size_t i = 0; i + 1 < c.neighbours.size(); ++i) {
            bool shared = false;
            for (LONG p = 0; p < around.GetCount(); ++p) {
                std::vector<LONG> loop = around[p].GetVertices().GetIndexArray().Std();
                auto has = [&](LONG x) { return std::find(loop.begin(), loop.end(), x) != loop.end(); };
                shared = shared || (has(c.neighbours[i]) && has(c.neighbours[i + 1]));
            }
            EXPECT_TRUE(shared) << "neighbours " << i << " and " << i + 1;
        }
    }
    // On an inner vertex the neighbour two places after another lies opposite it.
    MATH::CVector3Array pos = mesh.GetVertices().GetPositionArray();
    // If the ring of vertex 10 starts from 6, then 6 at (2, 1) and 14 at (2, 3) sum to twice (2,
    // 2). Only a walk around the vertex puts opposite neighbours two places apart.
    std::vector<LONG> ring = vertices[10].GetNeighborVertices(1).GetIndexArray().Std();
    ASSERT_EQ(ring.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const MATH::CVector3& a = pos[ring[i]];
        const MATH::CVector3& b = pos[ring[(i + 2) % 4]];
        EXPECT_DOUBLE_EQ(a.GetX() + b.GetX(), 2 * pos[10].GetX());
        EXPECT_DOUBLE_EQ(a.GetZ() + b.GetZ(), 2 * pos[10].GetZ());
    }
    // Within two steps of a corner, nearest first.
    std::vector<LONG> two = vertices[0].GetNeighborVertices(2).GetIndexArray().Std();
    ASSERT_EQ(two.size(), 5u);
    EXPECT_EQ(std::set<LONG>(two.begin(), two.begin() + 2), (std::set<LONG>{1, 4}));
    EXPECT_EQ(std::set<LONG>(two.begin() + 2, two.end()), (std::set<LONG>{2, 5, 8}));
    // A polygon's and an edge's neighbour vertices are their own.
    PolygonFace face = mesh.GetPolygons()[4];
    EXPECT_EQ(face.GetNeighborVertices(1).GetIndexArray().Std(), face.GetVertices().GetIndexArray().Std());
    std::vector<LONG> corners = face.GetVertices().GetIndexArray().Std();
    EXPECT_EQ(std::set<LONG>(corners.begin(), corners.end()), (std::set<LONG>{5, 6, 9, 10}));
    EXPECT_EQ(face.GetNeighborPolygons(1).GetCount(), 4) << "the polygons sharing an edge with it";
}

TEST_F(SceneRules, PolygonPointIndicesGiveEveryLoopAfterItsCount) {
    // Filled with three sevens beforehand to show that the call replaces the array rather than
    // appending to it.
    CLongArray wiring(3, 7);
    // A 2 by 1 grid has six points in two rows of three, and two quads.
    ASSERT_EQ(PolygonMesh(X3DObject(Grid(L"grid", 2, 1)).GetActivePrimitive().GetGeometry())
                  .GetPolygonPointIndices(wiring),
              CStatus::OK);
    // Each loop gives its count first, then its point indices: 4 then 0 3 4 1, and 4 then 1 4 5 2.
    EXPECT_EQ(wiring.Std(), (std::vector<LONG>{4, 0, 3, 4, 1, 4, 1, 4, 5, 2}));
    // An empty mesh view fails and leaves the array empty.
    EXPECT_EQ(PolygonMesh().GetPolygonPointIndices(wiring), CStatus::Fail);
    EXPECT_EQ(wiring.GetCount(), 0);
}

// An edit of the polygons keeps the object and what hangs on it, trims the
// clusters to the new counts and gives the new neighbours.
TEST_F(SceneRules, SetPolygonsRewiresTheMeshInPlace) {
    // 0  1  2  3
    // 4  5  6  7      the 3 x 3 grid of QuadGridNeighboursThroughTheMeshViews
    // 8  9 10 11
    CRef grid = Grid(L"grid");
    const CRef prim = PrimOf(grid);
    CRef map = MapOn(grid, L"Weights");
    // Polygons 3 and 1 survive the edit below, but polygon 8 does not.
    CRef faces = AddCluster(grid, siPolygonCluster, L"Faces", {3, 8, 1});
    // Two values per element: element 3 gets 30 and 31, element 8 gets 80 and 81, element 1 gets
    // 10 and 11.
    Node* faceMap = Scene().CreateClusterProperty(Scene().Get(faces), L"wtmap", L"FaceWeights", 2);
    faceMap->clusterProp->values = {30, 31, 80, 81, 10, 11};
    // lastOutput is seeded as well, so the check below shows it is trimmed with the stored values.
    faceMap->lastOutput = faceMap->clusterProp->values;
    // Edge 23 lies beyond the 9 edges the edited mesh will have.
    CRef edges = AddCluster(grid, siEdgeCluster, L"Edges", {0, 23});
    CRef op = Apply(L"kqSmoothMapOp", {map, grid, Plain(Parent(map), L"Settings")});
    ASSERT_TRUE(op.IsValid());

    // The two top-left quads split into four triangles; the rest of the grid goes.
    const std::vector<std::vector<int>> triangles = {{0, 4, 5}, {0, 5, 1}, {1, 5, 6}, {1, 6, 2}};
    std::string error;
    ASSERT_TRUE(kvhost::SetPolygons(Scene().Get(prim), triangles, error)) << error;
    PolygonMesh mesh(X3DObject(grid).GetActivePrimitive().GetGeometry());
    EXPECT_EQ(X3DObject(grid).GetActivePrimitive().GetRef(), prim);
    EXPECT_EQ(mesh.GetVertices().GetCount(), 16) << "the points stay";
    EXPECT_EQ(mesh.GetPolygons().GetCount(), 4);
    EXPECT_EQ(mesh.GetEdges().GetCount(), 9);
    EXPECT_EQ(mesh.GetSamples().GetCount(), 12);
    std::vector<LONG> around = mesh.GetVertices()[5].GetNeighborVertices(1).GetIndexArray().Std();
    EXPECT_EQ(std::set<LONG>(around.begin(), around.end()), (std::set<LONG>{0, 1, 4, 6}));
    // Vertex 10 is now in no loop, so it has no neighbours.
    EXPECT_EQ(mesh.GetVertices()[10].GetNeighborVertices(1).GetCount(), 0) << "in no polygon any more";

    EXPECT_EQ(Cluster(Parent(map)).GetElements().GetCount(), 16) << "the points stay, and so do their elements";
    // Only polygons 0 to 3 remain, so 8 is dropped while 3 and 1 keep their order.
    EXPECT_EQ(Cluster(faces).GetElements().GetArray().Std(), (std::vector<LONG>{3, 1})) << "polygon 8 is gone";
    // The two values of element 8 go with it.
    EXPECT_EQ(faceMap->clusterProp->values, (std::vector<double>{30, 31, 10, 11})) << "with its values";
    EXPECT_EQ(*Scene().Get(faceMap->id)->lastOutput, (std::vector<double>{30, 31, 10, 11}));
    EXPECT_EQ(Cluster(edges).GetElements().GetArray().Std(), (std::vector<LONG>{0}));
    EXPECT_EQ(Scene().Get(map)->stack, std::vector<uint32_t>{op.Id()}) << "the operator stays";
    Scene().Evaluate();
    // The operator still evaluates, producing one weight per point.
    EXPECT_EQ(Weights(map).size(), 16u);

    // Loops the mesh cannot take change nothing.
    const std::vector<std::vector<std::vector<int>>> bad = {{{0, 1}}, {{0, 1, 16}}, {{0, 1, 0}}};
    for (const auto& loops : bad) {
        error.clear();
        EXPECT_FALSE(kvhost::SetPolygons(Scene().Get(prim), loops, error));
        EXPECT_FALSE(error.empty());
        // After each refusal the mesh still has the four triangles set above.
        EXPECT_EQ(PolygonMesh(X3DObject(grid).GetActivePrimitive().GetGeometry()).GetPolygons().GetCount(), 4);
    }
    // The primitive of a curve has no polygons to set.
    EXPECT_FALSE(kvhost::SetPolygons(Scene().Get(PrimOf(Curve(L"line"))), triangles, error));
    EXPECT_EQ(error, "not a polygon mesh");
}

TEST_F(SceneRules, FlatGridPointNormalsAreEqualAndFollowMovedPoints) {
    CRef grid = Grid(L"grid");
    auto normals = [&] { return X3DObject(grid).GetActivePrimitive().GetGeometry().GetPoints().GetNormalArray(); };
    MATH::CVector3Array flat = normals();
    ASSERT_EQ(flat.GetCount(), 16);
    for (LONG i = 0; i < flat.GetCount(); ++i) {
        EXPECT_NEAR(flat[i].GetX(), 0.0, 1e-12) << i;
        // On the flat default grid, every normal points straight up along y.
        EXPECT_NEAR(flat[i].GetY(), 1.0, 1e-12) << i;
        EXPECT_NEAR(flat[i].GetZ(), 0.0, 1e-12) << i;
    }
    // Lift vertex 5: normals are read anew, not from the flat grid's.
    std::vector<double> xyz = Scene().Get(PrimOf(grid))->geometry->xyz;
    // Position of vertex v, coordinate c sits at 3v + c, so this lifts vertex 5's y.
    xyz[5 * 3 + 1] = 1.0;
    std::string error;
    ASSERT_TRUE(kvhost::SetPoints(Scene().Get(PrimOf(grid)), xyz, nullptr, error)) << error;
    MATH::CVector3Array lifted = normals();
    // Vertex 0 shares the quad 0, 1, 5, 4 with the raised vertex, so its normal leans away from y.
    EXPECT_LT(lifted[0].GetY(), 0.999) << "a corner of a raised quad tilts";
    EXPECT_NEAR(lifted[15].GetY(), 1.0, 1e-12) << "far from the raised vertex";
    Point five = X3DObject(grid).GetActivePrimitive().GetGeometry().GetPoints()[5];
    // The single-point view must give the same normal as the array.
    EXPECT_NEAR(five.GetNormal().GetY(), lifted[5].GetY(), 1e-12);
}

// ---- weight maps -----------------------------------------------------------------

TEST_F(SceneRules, CreateWeightMapMakesOneElementPerVertexInVertexOrder) {
    CRef ball = Grid(L"ball");
    CRef map = MapOn(ball, L"Weights");
    ASSERT_TRUE(map.IsValid());
    Cluster cluster(Parent(map));
    EXPECT_EQ(cluster.GetName(), L"WeightMapCls");
    EXPECT_EQ(cluster.GetType(), L"pnt");
    // The expected elements are 0 to 15 in vertex order.
    std::vector<LONG> order(16);
    for (LONG v = 0; v < 16; ++v) order[size_t(v)] = v;
    EXPECT_EQ(cluster.GetElements().GetArray().Std(), order);
    EXPECT_EQ(SIObject(map).GetType(), L"wtmap");
    EXPECT_EQ(Weights(map), std::vector<double>(16, 0.0));

    // The cluster's elements are out of order on purpose; a map made on it has one weight per
    // element, three here.
    CRef picked = AddCluster(ball, siVertexCluster, L"Tip", {5, 2, 9});
    CRef onCluster = MapOn(picked, L"Weights");
    EXPECT_EQ(Parent(onCluster), picked) << "a map made on a cluster goes on it";
    EXPECT_EQ(Weights(onCluster).size(), 3u);
    // The cluster WeightMapCls already exists on ball, so a new map's cluster becomes
    // WeightMapCls1.
    EXPECT_EQ(Parent(MapOn(ball, L"Weights")).GetAsText(), L"ball.polymsh.cls.WeightMapCls1");

    // An unknown name, a custom property and an empty value are all refused as targets: an invalid
    // argument, an empty result and a logged line.
    for (CValue bad : {CValue(L"nosuch"), CValue(Plain(ball, L"Options")), CValue()}) {
        Scene().log.clear();
        kvtest::CommandResult r =
            Run(L"CreateWeightMap", {CValue(L""), bad, CValue(L"W"), CValue(L""), CValue(false)});
        EXPECT_EQ(r.status, CStatus::InvalidArgument);
        EXPECT_EQ(CValueArray(r.value).GetCount(), 0);
        EXPECT_TRUE(LogHas(L"CreateWeightMap: invalid target"));
    }
}

// ---- the user ----------------------------------------------------------------------

TEST_F(SceneRules, PickFiltersRefuseAClickAndWaitForTheNext) {
    CRef ball = Grid(L"ball");
    CRef map = MapOn(ball, L"Weights");
    CRef cluster = Parent(map);
    CRef crv = Curve(L"crv");
    struct Click {
        CRef element;
        long button, modifier;
    };
    struct Case {
        const char* what;
        const wchar_t* filter;
        std::vector<Click> clicks;
        CRef element;
        long button, modifier;
        size_t left;
    };
    // left is the number of queued clicks still waiting after the pick returns. A refused click is
    // consumed and the next one is tried; a click on nothing with button 0, or an empty queue,
    // ends picking with an empty element and zeros.
    const Case cases[] = {
        {"object filter refuses a cluster", siObjectFilter, {{cluster, 1, 0}, {ball, 1, 0}, {crv, 1, 0}}, ball, 1, 0, 1},
        {"a refused click then the end", siObjectFilter, {{cluster, 1, 0}, {CRef(), 0, 0}}, CRef(), 0, 0, 0},
        {"cluster filter", siClusterFilter, {{ball, 1, 0}, {cluster, 1, 0}}, cluster, 1, 0, 0},
        {"property filter takes a weight map", siPropertyFilter, {{ball, 1, 0}, {map, 1, 0}}, map, 1, 0, 0},
        {"curve filter refuses a mesh object", siCurveFilter, {{ball, 1, 0}, {crv, 1, 0}}, crv, 1, 0, 0},
        {"button and keys come back", siObjectFilter, {{ball, 2, 4}}, ball, 2, 4, 0},
        {"nothing queued ends picking", siObjectFilter, {}, CRef(), 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene().picks.clear();
        for (const Click& k : c.clicks) Scene().picks.push_back({k.element, k.button, k.modifier});

        // The calls the plug-in makes.
        CComAPIHandler xsi;
        ASSERT_EQ(xsi.CreateInstance(L"XSI.Application"), CStatus::OK);
        // The object made by name is asked for its Application property, and the calls go to that.
        xsi = CComAPIHandler(xsi.GetProperty(L"Application"));
        // Only the filter and the sixth argument are set; the others are left empty.
        CValueArray args(7);
        args[0] = CValue(c.filter);
        args[5] = CValue(0L);
        CValue result;
        xsi.Call(L"PickElement", result, args);
        CComAPIHandler pick(result);
        // Reads one key from the pick result through Invoke; the lookup must succeed for every
        // key.
        auto value = [&](const wchar_t* key) {
            CValueArray k(1);
            k[0] = CValue(key);
            CValue v;
            EXPECT_EQ(pick.Invoke(L"Value", 1, v, k), CStatus::OK);
            return v;
        };
        EXPECT_EQ(CRef(value(L"PickedElement")), c.element);
        EXPECT_EQ(long(value(L"ButtonPressed")), c.button);
        EXPECT_EQ(long(value(L"ModifierPressed")), c.modifier);
        EXPECT_EQ(Scene().picks.size(), c.left);
    }
}

TEST_F(SceneRules, CommandArgumentsAreConvertedAsDeclared) {
    CRef ball = Grid(L"ball");
    CRef crv = Curve(L"crv");
    CRef gone = Grid(L"gone");
    Run(L"DeleteObj", {CValue(gone)});
    // A collection with an empty-text default, an object with no default, and a plain value with
    // default -1. Every conversion returns all three, in this order.
    const std::vector<CommandArg> declared = {
        {L"Items", CValue(L""), CommandArg::Collection},
        {L"Target", CValue(), CommandArg::Object},
        {L"Index", CValue(-1L), CommandArg::Plain},
    };
    auto refs = [](const CValue& v) {
        std::vector<CRef> out;
        CValueArray a = v;
        for (LONG i = 0; i < a.GetCount(); ++i) out.push_back(CRef(a[i]));
        return out;
    };
    CValueArray mixed;
    for (CValue v : {CValue(ball), CValue(L"crv"), CValue(L"nosuch"), CValue(5L), CValue(gone)}) mixed.Add(v);
    struct Case {
        const char* what;
        CValue given;
        std::vector<CRef> expected;
    };
    // A collection always comes back as an array of references. Names are split at commas and
    // trimmed, unknown names and deleted references are dropped, and a number gives an empty
    // array.
    const Case collections[] = {
        {"empty text", CValue(L""), {}},
        {"a full name", CValue(L"ball"), {ball}},
        {"names separated by commas", CValue(L"ball,crv"), {ball, crv}},
        {"unknown names dropped, blanks trimmed", CValue(L" ball , nosuch,crv,"), {ball, crv}},
        {"a reference", CValue(ball), {ball}},
        {"a deleted reference", CValue(gone), {}},
        {"an array of references and names", CValue(mixed), {ball, crv}},
        {"an empty value takes the default", CValue(), {}},
        {"a number", CValue(3L), {}},
    };
    for (const Case& c : collections) {
        SCOPED_TRACE(c.what);
        CValueArray given(1);
        given[0] = c.given;
        // Only the first argument is given; the other two take their defaults, so the count is
        // still three.
        CValueArray got = kvhost::ConvertCommandArguments(declared, given);
        ASSERT_EQ(got.GetCount(), 3);
        EXPECT_EQ(got[0].GetType(), CValue::siArray);
        EXPECT_EQ(refs(got[0]), c.expected);
    }

    struct Rest {
        const char* what;
        std::vector<CValue> given;
        CRef target;
        long index;
    };
    // The object argument resolves a full name or keeps a reference; an unknown name becomes an
    // empty CRef. The index always comes back as a four-byte integer.
    const Rest rests[] = {
        {"missing arguments take their defaults", {}, CRef(), -1},
        {"an empty value takes the default", {CValue(L""), CValue(), CValue()}, CRef(), -1},
        {"an object by its full name", {CValue(L""), CValue(L"crv"), CValue(2L)}, crv, 2},
        {"an unknown object", {CValue(L""), CValue(L"nosuch"), CValue(0L)}, CRef(), 0},
        {"an object by reference", {CValue(L""), CValue(ball)}, ball, -1},
    };
    for (const Rest& r : rests) {
        SCOPED_TRACE(r.what);
        CValueArray got = kvhost::ConvertCommandArguments(declared, CValueArray(r.given));
        ASSERT_EQ(got.GetCount(), 3);
        EXPECT_EQ(CRef(got[1]), r.target);
        EXPECT_EQ(got[2].GetType(), CValue::siInt4);
        EXPECT_EQ(long(got[2]), r.index);
    }
}

// ---- parameters --------------------------------------------------------------------

TEST_F(SceneRules, ParametersConvertTheirDefaultsAndClampToTheirRange) {
    CustomProperty prop(Plain(Grid(L"ball"), L"Settings"));
    ASSERT_TRUE(prop.IsValid());
    const CValue none;
    // Far runs from 0 to 10, with both range pairs given as 0 and 10, so puts outside that range
    // clamp.
    prop.AddParameter(L"Far", CValue::siDouble, 5, L"", L"", CValue(5.0), CValue(0.0), CValue(10.0), CValue(0.0),
                      CValue(10.0));
    prop.AddParameter(L"Steps", CValue::siInt4, 5, L"", L"", CValue(3L), CValue(1L), CValue(100L), CValue(1L),
                      CValue(100L));
    // A bool default on an integer parameter becomes 1; the false default on Off becomes 0.
    prop.AddParameter(L"Flag", CValue::siInt4, 5, L"", L"", CValue(true), none, none, none, none);
    prop.AddParameter(L"Off", CValue::siInt4, 5, L"", L"", CValue(false), none, none, none, none);
    // Integer default and bounds on a double parameter are converted to doubles, the maximum
    // included.
    prop.AddParameter(L"Scale", CValue::siDouble, 5, L"", L"", CValue(2L), CValue(0L), CValue(10L), CValue(0L),
                      CValue(10L));
    prop.AddParameter(L"Free", CValue::siDouble, 5, L"", L"", CValue(0.0));
    prop.AddParameter(L"Label", CValue::siString, 5, L"", L"", CValue(L"a"));

    struct Default {
        const wchar_t* name;
        CValue::DataType type;
        double value;
    };
    const Default defaults[] = {
        {L"Flag", CValue::siInt4, 1}, {L"Off", CValue::siInt4, 0}, {L"Scale", CValue::siDouble, 2},
        {L"Steps", CValue::siInt4, 3},
    };
    for (const Default& d : defaults) {
        SCOPED_TRACE(CString(d.name).GetAsciiString());
        Parameter p = prop.GetParameter(d.name);
        EXPECT_EQ(p.GetDefault().GetType(), d.type);
        EXPECT_EQ(p.GetValue().GetType(), d.type);
        EXPECT_EQ(double(p.GetValue()), d.value);
    }
    EXPECT_EQ(prop.GetParameter(L"Scale").GetMax().GetType(), CValue::siDouble);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Put {
        const char* what;
        const wchar_t* name;
        CValue value;
        bool ok;
        double expected;  // the value afterwards
    };
    // Order matters: each refused put leaves Far at 7.25, the value from the text put just before
    // it. A bool reads as 1.0, a double on Steps is truncated and then clamped, and Free has no
    // range.
    const Put puts[] = {
        {"above the range", L"Far", CValue(12.0), true, 10.0},
        {"below the range", L"Far", CValue(-3L), true, 0.0},
        {"inside", L"Far", CValue(5.5), true, 5.5},
        {"a text that reads as a number", L"Far", CValue(L" 7.25 "), true, 7.25},
        {"a text that does not", L"Far", CValue(L"abc"), false, 7.25},
        {"not a number", L"Far", CValue(nan), false, 7.25},
        {"a reference", L"Far", CValue(prop.GetRef()), false, 7.25},
        {"an empty value", L"Far", CValue(), false, 7.25},
        {"a bool", L"Far", CValue(true), true, 1.0},
        {"a long truncates", L"Steps", CValue(3.7), true, 3},
        {"a huge value clamps", L"Steps", CValue(1e20), true, 100},
        {"a negative one too", L"Steps", CValue(-5L), true, 1},
        {"without a range", L"Free", CValue(1e9), true, 1e9},
    };
    for (const Put& p : puts) {
        SCOPED_TRACE(p.what);
        CStatus st = prop.PutParameterValue(p.name, p.value);
        EXPECT_EQ(st == CStatus::OK, p.ok);
        // The value is read back after every put, refused or not.
        EXPECT_EQ(double(prop.GetParameterValue(p.name)), p.expected);
    }
    // Puts of doubles on Steps keep its integer type.
    EXPECT_EQ(prop.GetParameterValue(L"Steps").GetType(), CValue::siInt4);

    // A name the property lacks: a failure, and nothing changes.
    const LONG count = prop.GetParameters().GetCount();
    std::vector<CValue> before;
    for (LONG i = 0; i < count; ++i) before.push_back(prop.GetParameters().GetItem(i).GetValue());
    EXPECT_NE(prop.PutParameterValue(L"Nope", CValue(1.0)), CStatus::OK);
    EXPECT_FALSE(prop.GetParameter(L"Nope").IsValid());
    EXPECT_TRUE(prop.GetParameterValue(L"Nope").IsEmpty());
    ASSERT_EQ(prop.GetParameters().GetCount(), count);
    for (LONG i = 0; i < count; ++i) EXPECT_EQ(prop.GetParameters().GetItem(i).GetValue(), before[size_t(i)]) << i;
}

// ---- evaluation ---------------------------------------------------------------------

// Stand-in operators: each records its run and does one plain thing to the map.
std::vector<std::wstring> g_ran;
// Set by Term: whether port 0 of group 0 still had a valid target when Term ran.
bool g_termSawItsPorts = false;

// The first input port of the given port group holds a map; its element array is returned as plain
// doubles.
std::vector<double> ReadIn(UpdateContext& ctx, LONG group = 0) {
    ClusterProperty map(CRef(ctx.GetOperator().GetInputPortAt(0, group, 0).GetValue()));
    return map.GetElements().GetArray().Std();
}
// Replaces the whole element array of the map held by the output port.
void Write(OutputPort& out, std::vector<double> values) {
    ClusterProperty(CRef(out.GetValue())).GetElements().PutArray(CDoubleArray(std::move(values)));
}
CStatus Init(UpdateContext&) { return CStatus::OK; }
// Reading the port's target shows whether the operator is still connected when Term is called
// during deletion.
CStatus Term(UpdateContext& ctx) {
    g_termSawItsPorts = ctx.GetOperator().GetPortAt(0, 0, 0).GetTarget().IsValid();
    return CStatus::OK;
}
CStatus AddOne(UpdateContext& ctx, OutputPort& out) {
    g_ran.push_back(L"add one");
    std::vector<double> w = ReadIn(ctx);
    for (double& x : w) x += 1;
    Write(out, w);
    return CStatus::OK;
}
CStatus Twice(UpdateContext& ctx, OutputPort& out) {
    g_ran.push_back(L"twice");
    std::vector<double> w = ReadIn(ctx);
    for (double& x : w) x *= 2;
    Write(out, w);
    return CStatus::OK;
}
CStatus Silent(UpdateContext&, OutputPort&) {
    g_ran.push_back(L"silent");
    return CStatus::OK;
}
// Writes only at frame 1, so any later frame shows whether the last write is kept.
CStatus SevensAtFrameOne(UpdateContext& ctx, OutputPort& out) {
    if (ctx.GetCurrentFrame() == 1.0) Write(out, std::vector<double>(ReadIn(ctx).size(), 7.0));
    return CStatus::OK;
}
/// Writes the weights of its first connexion (port group 2 of the mix preset).
CStatus CopyConnexion(UpdateContext& ctx, OutputPort& out) {
    g_ran.push_back(L"copy");
    Write(out, ReadIn(ctx, 2));
    return CStatus::OK;
}
/// Raises every hair point by one.
CStatus Lift(UpdateContext& ctx, OutputPort& out) {
    // Reads from port 0 of group 0 the primitive whose points are lifted, and writes the result to
    // the output primitive.
    CPointRefArray in = Primitive(ctx.GetOperator().GetPortAt(0, 0, 0).GetTarget()).GetGeometry().GetPoints();
    MATH::CVector3Array p = in.GetPositionArray();
    for (LONG i = 0; i < p.GetCount(); ++i) p[i].Set(p[i].GetX(), p[i].GetY() + 1, p[i].GetZ());
    // The status of the write is the update's result.
    return Primitive(CRef(out.GetValue())).GetGeometry().GetPoints().PutPositionArray(p);
}

// The update signature that Use expects for the preset's operator.
typedef CStatus (*UpdateFn)(UpdateContext&, OutputPort&);

// Each test starts from a ball with one weight map whose stored values are all 1.0 and a Settings
// property on its cluster. Operators are applied on top of that.
class Evaluation : public SceneRules {
protected:
    void SetUp() override {
        SceneRules::SetUp();
        g_ran.clear();
        g_termSawItsPorts = false;
        ball = Grid(L"ball");
        map = MapOn(ball, L"Weights");
        prop = Plain(Parent(map), L"Settings");
        Scene().WriteValues(Scene().Get(map), std::vector<double>(16, 1.0));
    }
    void TearDown() override {
        // Resets the scene and clears the callback overrides so that neither leaks into the next
        // test.
        kvhost::ResetScene();
        kvhost::PluginHost::Instance().ClearCallbackOverrides();
        SceneRules::TearDown();
    }
    /// Stands `update` in for the preset's operator.
    void Use(const char* preset, UpdateFn update) {
        auto& host = kvhost::PluginHost::Instance();
        // Overrides are looked up by the preset's name plus _Init, _Update or _Term. All presets
        // share the same Init and Term.
        host.SetCallbackOverride(std::string(preset) + "_Init", reinterpret_cast<void*>(&Init));
        host.SetCallbackOverride(std::string(preset) + "_Update", reinterpret_cast<void*>(update));
        host.SetCallbackOverride(std::string(preset) + "_Term", reinterpret_cast<void*>(&Term));
    }
    // Applied with the map first, so the operator's full name hangs under the map.
    CRef Smooth() { return Apply(L"kqSmoothMapOp", {map, ball, prop}); }
    CRef Mix() { return Apply(L"kqMixMapOp", {map, prop}); }
    // The map's stored values, as opposed to what evaluation shows through Weights.
    std::vector<double> Stored() { return Scene().Get(map)->clusterProp->values; }

    CRef ball, map, prop;
};

TEST_F(Evaluation, StackedOperatorsRunInAppliedOrderFromTheStoredValues) {
    struct Case {
        const char* what;
        bool smoothFirst;
        double result;
        std::vector<std::wstring> ran;
    };
    // From stored 1.0: add one then twice gives (1 + 1) x 2 = 4, and twice then add one gives 1 x
    // 2 + 1 = 3.
    const Case cases[] = {
        {"add one, then twice", true, 4.0, {L"add one", L"twice"}},
        {"twice, then add one", false, 3.0, {L"twice", L"add one"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Resets the scene and overrides between cases, so each case starts from one map with no
        // operators.
        TearDown();
        SetUp();
        Use("kqSmoothMapOp", AddOne);
        Use("kqMixMapOp", Twice);
        if (c.smoothFirst) {
            Smooth();
            Mix();
        } else {
            Mix();
            Smooth();
        }
        // Two passes must give the same result, so each pass starts from the stored values rather
        // than from the previous pass's output.
        for (int pass = 0; pass < 2; ++pass) {
            Scene().Evaluate();
            EXPECT_EQ(Weights(map), std::vector<double>(16, c.result)) << "pass " << pass;
        }
        EXPECT_EQ(g_ran.size(), 4u) << "each operator once per evaluation";
        // Kept to the first pass's two runs; the second pass runs them in the same order.
        g_ran.resize(2);
        EXPECT_EQ(g_ran, c.ran);
        EXPECT_EQ(Stored(), std::vector<double>(16, 1.0)) << "operators do not change the stored values";
    }
}

TEST_F(Evaluation, AnOperatorThatWritesNothingPassesItsInputOn) {
    Use("kqSmoothMapOp", Silent);
    Use("kqMixMapOp", Twice);
    CRef silent = Smooth();
    Scene().Evaluate();
    // It writes nothing, so readers see the stored 1.0.
    EXPECT_EQ(Weights(map), std::vector<double>(16, 1.0)) << "before its first write, its output is its input";
    const long writes = Scene().Get(map)->writes;
    EXPECT_EQ(Scene().Get(silent)->writes, 0);

    Mix();
    Scene().Evaluate();
    EXPECT_EQ(Weights(map), std::vector<double>(16, 2.0)) << "the operator above reads what came through";
    // Only the operator above writes, doubling the 1.0 that came through the silent one.
    EXPECT_EQ(Scene().Get(map)->writes, writes + 1) << "one write: the one above";
    EXPECT_EQ(Scene().Get(silent)->writes, 0);
}

TEST_F(Evaluation, AnOperatorKeepsWhatItLastWrote) {
    Use("kqSmoothMapOp", SevensAtFrameOne);
    CRef op = Smooth();
    // Setting the frame evaluates, so the weights read next are those of frame 1.
    kvhost::SetFrame(1.0);
    EXPECT_EQ(Weights(map), std::vector<double>(16, 7.0));
    EXPECT_EQ(Scene().Get(op)->writes, 1);
    kvhost::SetFrame(2.0);
    EXPECT_EQ(Weights(map), std::vector<double>(16, 7.0));
    EXPECT_EQ(Scene().Get(op)->writes, 1) << "no write at frame 2";
    // Two updates ran, one per frame, but only one of them wrote.
    EXPECT_EQ(Scene().Get(op)->op->updates, 2);

    EXPECT_EQ(Run(L"DeleteObj", {CValue(op)}).status, CStatus::OK);
    EXPECT_EQ(Weights(map), std::vector<double>(16, 1.0)) << "without operators the stored values show";
}

TEST_F(Evaluation, AMapReadAtAConnexionPortIsEvaluatedFirst) {
    Use("kqMixMapOp", CopyConnexion);
    Use("kqSmoothMapOp", AddOne);
    // The reading operator is applied first, so that it would come first in scene order.
    CRef reader = Mix();
    CRef other = Grid(L"other");
    CRef source = MapOn(other, L"Source");
    CRef sourceProp = Plain(Parent(source), L"Settings");
    Apply(L"kqSmoothMapOp", {source, other, sourceProp});
    // Connects the source map to port group 2 of the reading operator, which CopyConnexion reads.
    CComAPIHandler handler{CValue(reader)};
    CValueArray args(2);
    args[0] = CValue(2L);
    args[1] = CValue(source);
    CValue unused;
    ASSERT_EQ(handler.Invoke(L"ConnectToGroup", 0, unused, args), CStatus::OK);

    Scene().Evaluate();
    // The source's operator runs before the reader, even though the reader was applied first.
    EXPECT_EQ(g_ran, (std::vector<std::wstring>{L"add one", L"copy"}));
    EXPECT_EQ(Weights(map), std::vector<double>(16, 1.0)) << "the source's evaluated weights, 0 + 1";
    // A new map's stored weights are 0, so the source shows 0 + 1 after evaluation.
    EXPECT_EQ(Weights(source), std::vector<double>(16, 1.0));
}

TEST_F(Evaluation, TermSeesTheOperatorWholeWhenItOrItsMapIsDeleted) {
    Use("kqSmoothMapOp", Silent);
    CRef op = Smooth();
    EXPECT_EQ(Run(L"DeleteObj", {CValue(op)}).status, CStatus::OK);
    EXPECT_TRUE(g_termSawItsPorts);
    // Term ran once for the deleted operator, with its ports still in place.
    EXPECT_EQ(Scene().callbacksInvoked[L"kqSmoothMapOp_Term"], 1);

    g_termSawItsPorts = false;
    Smooth();
    EXPECT_EQ(Run(L"DeleteObj", {CValue(map)}).status, CStatus::OK);
    EXPECT_EQ(Scene().callbacksInvoked[L"kqSmoothMapOp_Term"], 2) << "deleting the map deletes its operators";
    EXPECT_TRUE(g_termSawItsPorts);
}

TEST_F(Evaluation, AnOperatorOnAPrimitiveChangesThePointsReadersSee) {
    // A hair object is built directly on the scene, with a primitive of 14 points, all at the
    // origin.
    Node* hair = Scene().CreateObject(L"hair", 0);
    Node* hairPrim = Scene().CreatePrimitive(hair, kvhost::GeometryKind::Hair);
    hairPrim->geometry->xyz.assign(14 * 3, 0.0);
    CRef hairRef = Scene().Ref(hair);
    CRef hairPrimRef = Scene().Ref(hairPrim);
    Use("kqGradientMapHairCombOp", Lift);
    // The hair object, the Settings property, the map and the ball's primitive are passed in this
    // order. Lift reads the hair points from port 0 of group 0.
    ASSERT_TRUE(Apply(L"kqGradientMapHairCombOp", {hairRef, prop, map, PrimOf(ball)}).IsValid());

    // Each pass lifts from the built points, so y is 1 on both passes and never 2.
    for (int pass = 0; pass < 2; ++pass) {
        Scene().Evaluate();
        MATH::CVector3Array p = Primitive(hairPrimRef).GetGeometry().GetPoints().GetPositionArray();
        ASSERT_EQ(p.GetCount(), 14);
        for (LONG i = 0; i < 14; ++i) EXPECT_EQ(p[i].GetY(), 1.0) << "pass " << pass << " point " << i;
    }
    // The operator's output is what readers see, while the primitive's own stored points stay at
    // zero.
    EXPECT_EQ(Scene().Get(hairPrimRef)->geometry->xyz, std::vector<double>(14 * 3, 0.0))
        << "the hair's own points stay as built";
}

}  // namespace
