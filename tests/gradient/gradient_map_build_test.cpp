// The gradient map build command run by name: hop distances from a root cluster,
// the walk restricted to a map's cluster, the optional curvature map and clusters,
// the options page, the root pick and the progress bar's cancel.
#include <algorithm>
#include <cmath>

#include "command_init.h"
#include "host_fixture.h"

namespace {

using namespace XSI;

// Tests that run the gradient map build command by name through the host fixture and check its
// results. They build a grid, torus or zigzag strip, add a point cluster as the root, and set
// scripted dialog answers, picks or progress cancels on the scene before the run. They then
// compare the returned divisor, the weights written, the maps and clusters made, and the log. The
// expected gradient weights are hop distances from the root divided by that divisor.
const wchar_t* const kCommand = L"Korvane_kqGradientMapBuildCmd";
// The last log line of a run that ends normally or stops at a cancelled page or pick; a refused
// target or a cancelled progress bar never logs it.
const std::wstring kDone = L"[KorvanePlugin] Done --------------------------------------";
// Log texts are compared exactly, so any change in their wording breaks these tests.
const std::wstring kWrongTarget = L"[KorvanePlugin] >> You must select at least one target Object, Cluster or WeighMap!";
const std::wstring kOptionsCancelled = L"[KorvanePlugin] >> Command Canceled by user.";
const std::wstring kRootPickCancelled = L"[KorvanePlugin] >> Command Canceled: You must pick at least one Root cluster!";

// Scene-building helpers over HostTest. They report failures with EXPECT and carry on, so one bad
// setup does not stop the rest of a test.
class GradientMapBuild : public kvtest::HostTest {
protected:
    // Adds the mesh object with parent 0 and returns its reference; a failed add shows the host's
    // error text.
    CRef Mesh(const wchar_t* name, const kvhost::MeshData& mesh) {
        std::string error;
        kvhost::Node* n = kvhost::AddMeshObject(name, mesh, 0, error);
        EXPECT_NE(n, nullptr) << error;
        return Scene().Ref(n);
    }
    // Builds a point ("pnt") cluster on the object's active primitive from the given indices,
    // exactly as listed. The root lists used later rely on this: empty, repeated or out of range.
    CRef AddCluster(const CRef& object, const wchar_t* name, std::vector<LONG> elements) {
        PolygonMesh mesh(X3DObject(object).GetActivePrimitive().GetGeometry());
        Cluster made;
        EXPECT_EQ(mesh.AddCluster(L"pnt", name, CLongArray(elements), made), CStatus::OK);
        return made.GetRef();
    }
    // Runs CreateWeightMap with the item's text and the map name. It returns the first reference
    // made, or an invalid CRef when the command makes none.
    CRef MapOn(const CRef& item, const wchar_t* name) {
        CValueArray made =
            Run(L"CreateWeightMap", {CValue(L""), CValue(item.GetAsText()), CValue(name), CValue(L""), CValue(false)})
                .value;
        return made.GetCount() ? CRef(made[0]) : CRef();
    }
    // Passes the arguments in the order the command declares them. Here ask defaults to false,
    // though the declared default is true, so tests that are not about the options page never see
    // it.
    kvtest::CommandResult Build(const CValue& target, const CValue& root, bool curvature = false, bool singular = false,
                                bool localMax = false, bool ask = false) {
        return Run(kCommand, {target, root, CValue(curvature), CValue(singular), CValue(localMax), CValue(ask)});
    }
    // Finds a cluster by full name and returns its indices in stored order, so callers sort them
    // where the order is not the point.
    std::vector<LONG> Elements(const std::wstring& cluster) {
        CRef r = Find(cluster);
        EXPECT_TRUE(r.IsValid()) << std::string(cluster.begin(), cluster.end());
        return Cluster(r).GetElements().GetArray().Std();
    }
    static std::vector<LONG> Sorted(std::vector<LONG> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
    /// Hop distance from vertex 0 of a (n+1)x(n+1) grid, over the largest one.
    static std::vector<double> CornerGradient(int n) {
        std::vector<double> w;
        // Rows run outer and columns inner, matching the grid's row-major vertex numbers. With n =
        // 3, vertex 5 (row 1, column 1) is 2 hops out and gets 2/6.
        for (int r = 0; r <= n; ++r)
            for (int c = 0; c <= n; ++c) w.push_back(double(r + c) / (2 * n));
        return w;
    }
    /// A closed n x n quad torus: every vertex has 4 neighbours.
    static kvhost::MeshData Torus(int n) {
        std::vector<std::array<double, 3>> points;
        std::vector<std::vector<int>> polygons;
        const double pi = std::acos(-1.0);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                // a runs around the ring of radius 2 and b around the tube of radius 1. Vertex
                // i*n+j sits at ring step i, tube step j.
                const double a = 2 * pi * i / n, b = 2 * pi * j / n;
                points.push_back({(2 + std::cos(b)) * std::cos(a), std::sin(b), (2 + std::cos(b)) * std::sin(a)});
                // Each quad joins (i,j), (i+1,j), (i+1,j+1) and (i,j+1) modulo n, so the surface
                // wraps both ways and has no border.
                polygons.push_back({i * n + j, ((i + 1) % n) * n + j, ((i + 1) % n) * n + (j + 1) % n,
                                    i * n + (j + 1) % n});
            }
        kvhost::MeshData mesh;
        std::string error;
        // A failed conversion is reported, but the mesh is still returned.
        EXPECT_TRUE(kvhost::MeshFromPoints(points, polygons, mesh, error)) << error;
        return mesh;
    }
};

// The declared argument order and defaults; Build must pass its values in this same order.
TEST_F(GradientMapBuild, InitDeclaresTheArguments) {
    using K = kvhost::CommandArg;
    const wchar_t* const text = L"Create a Gradient Weightmap.";
    kvtest::ExpectCommandInit({kCommand, text, text,
                               {{L"Target", K::Collection, CValue(L"")},
                                {L"RootCluster", K::Object, CValue()},
                                {L"CreateCurvatureMap", K::Plain, CValue(false)},
                                {L"CreateSingVerticesCluster", K::Plain, CValue(false)},
                                {L"CreateLocalMaxCluster", K::Plain, CValue(false)},
                                {L"AskForParams", K::Plain, CValue(true)}}});
}

TEST_F(GradientMapBuild, CornerRootOnAGridGivesHopDistancesOverTheLargest) {
    CRef grid = Grid(L"grid", 3, 3);
    CRef root = AddCluster(grid, L"Root", {0});

    // All three optional outputs are turned on; the options page is not shown.
    kvtest::CommandResult r = Build(CValue(L"grid"), CValue(root), true, true, true);
    EXPECT_EQ(r.status, CStatus::OK);
    EXPECT_EQ(r.value.GetType(), CValue::siDouble);
    // The command returns the divisor: the largest hop, 3 + 3 from corner 0 to corner 15.
    EXPECT_EQ(double(r.value), 6.0);
    EXPECT_EQ(Weights(Find(L"grid.polymsh.cls.WeightMapCls.GradientWeightMap")), CornerGradient(3));
    // A flat mesh bends nowhere.
    EXPECT_EQ(Weights(Find(L"grid.polymsh.cls.WeightMapCls.CurvatureWeightMap")), std::vector<double>(16, 0.0));
    // The border has 2 or 3 neighbours, the four inner vertices 4.
    EXPECT_EQ(Sorted(Elements(L"grid.polymsh.cls.SingVertices")),
              (std::vector<LONG>{0, 1, 2, 3, 4, 7, 8, 11, 12, 13, 14, 15}));
    // Vertex 15 is the only vertex at hop 6.
    EXPECT_EQ(Elements(L"grid.polymsh.cls.LocalMaximaVertices"), std::vector<LONG>{15});
    EXPECT_TRUE(LogHas(L"[KorvanePlugin] [ Build GradientMap ]"));
    EXPECT_EQ(LogTexts().back(), kDone);
    // The bar runs over the vertices and advances by each level's size.
    EXPECT_EQ(Scene().progressMaximum, 16);
    EXPECT_EQ(Scene().progressValue, 16);
}

TEST_F(GradientMapBuild, RootsInsideAMapsClusterKeepTheWalkInsideIt) {
    for (bool targetTheCluster : {false, true}) {
        SCOPED_TRACE(targetTheCluster ? "the cluster as target" : "a map as target");
        kvhost::ResetScene();
        CRef grid = Grid(L"grid", 3, 3);
        // Half holds the first two grid rows, vertices 0 to 7.
        CRef half = AddCluster(grid, L"Half", {0, 1, 2, 3, 4, 5, 6, 7});
        // When the cluster itself is the target, no map exists beforehand, so the command must
        // make one.
        CRef given = targetTheCluster ? CRef() : MapOn(half, L"Given");
        CRef root = AddCluster(grid, L"Root", {0});

        kvtest::CommandResult r = Build(CValue(targetTheCluster ? half : given), CValue(root), true);
        EXPECT_EQ(r.status, CStatus::OK);
        // Levels 0..4 inside the half; the walk ends on an empty front, so the
        // divisor is the number of levels and the farthest vertex gets 4 / 5.
        EXPECT_EQ(double(r.value), 5.0);
        // A given map is written in place; a cluster gets a new one. The curvature
        // map goes on the same cluster.
        const CRef map = targetTheCluster ? Find(L"grid.polymsh.cls.Half.GradientWeightMap") : given;
        EXPECT_EQ(Find(L"grid.polymsh.cls.Half.GradientWeightMap").IsValid(), targetTheCluster);
        // Row 0 has hops 0 to 3 and row 1 has hops 1 to 4, each divided by 5. On the whole grid,
        // by contrast, the divisor 6 equals the largest hop.
        const std::vector<double> expected = {0.0, 0.2, 0.4, 0.6, 0.2, 0.4, 0.6, 0.8};
        const std::vector<double> weights = Weights(map);
        ASSERT_EQ(weights.size(), expected.size());
        // Compared one by one within a few ulps, since multiples of 1/5 are not exact doubles.
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(weights[i], expected[i]) << i;
        EXPECT_EQ(Weights(Find(L"grid.polymsh.cls.Half.CurvatureWeightMap")).size(), 8u);
    }
}

TEST_F(GradientMapBuild, RootListsThatNeedCare) {
    struct Case {
        const char* name;
        bool onLargerMesh;  // the root cluster belongs to a 6x6 grid
        std::vector<LONG> roots;
        // The value the command returns.
        double divisor;
        std::vector<double> weights;
    };
    const std::vector<double> zeros(16, 0.0);
    std::vector<LONG> everyVertex(16);
    for (LONG i = 0; i < 16; ++i) everyVertex[size_t(i)] = i;
    const Case cases[] = {
        {"an empty root cluster walks nowhere", false, {}, -1.0, zeros},
        {"every vertex a root leaves every weight 0, not a division by 0", false, everyVertex, 0.0, zeros},
        {"a repeated root is walked once", false, {0, 0}, 6.0, CornerGradient(3)},
        {"indices beyond the mesh are dropped", true, {35, 0, 20}, 6.0, CornerGradient(3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvhost::ResetScene();
        CRef grid = Grid(L"grid", 3, 3);
        // For the larger-mesh case the root cluster lives on "big", not on the target. Of its
        // indices 35, 0 and 20, only 0 is within grid's 16 vertices.
        CRef root = AddCluster(c.onLargerMesh ? Grid(L"big", 5, 5) : grid, L"Root", c.roots);

        kvtest::CommandResult r = Build(CValue(L"grid"), CValue(root));
        EXPECT_EQ(r.status, CStatus::OK);
        EXPECT_EQ(double(r.value), c.divisor);
        const std::vector<double> weights = Weights(Find(L"grid.polymsh.cls.WeightMapCls.GradientWeightMap"));
        EXPECT_EQ(weights, c.weights);
        // A -0.0 equals 0.0 in the vector comparison, so the sign is checked on its own.
        for (double w : weights) EXPECT_FALSE(std::signbit(w));
    }
}

TEST_F(GradientMapBuild, AMeshWithoutPolesGetsVertexZeroAsItsSingularCluster) {
    CRef torus = Mesh(L"torus", Torus(4));
    // Vertex 5 is ring step 1, tube step 1.
    CRef root = AddCluster(torus, L"Root", {5});

    // Singular and local-maximum clusters only; no curvature map.
    EXPECT_EQ(Build(CValue(L"torus"), CValue(root), false, true, true).status, CStatus::OK);
    // Every torus vertex has exactly 4 neighbours, so none stands out and vertex 0 is written.
    EXPECT_EQ(Elements(L"torus.polymsh.cls.SingVertices"), std::vector<LONG>{0});
    // The farthest ring from 5 on a 4x4 torus is the single vertex two steps away both ways.
    EXPECT_EQ(Elements(L"torus.polymsh.cls.LocalMaximaVertices"), std::vector<LONG>{15});
}

TEST_F(GradientMapBuild, CurvatureIsOneWhereANeighboursNormalIsPerpendicular) {
    // A zigzag strip: the normals at the first fold point up, those at the second
    // along +X, and the two folds share an edge.
    const double profile[4][2] = {{0, 0}, {1, 1}, {2, 0}, {1, -1}};
    // Profile point k gives vertex 2k at z 0 and vertex 2k+1 at z 1.
    std::vector<std::array<double, 3>> points;
    for (const auto& p : profile) {
        points.push_back({p[0], p[1], 0.0});
        points.push_back({p[0], p[1], 1.0});
    }
    std::vector<std::vector<int>> quads;
    // Quad s joins profile points s and s+1, giving three faces that fold at profile points 1 and
    // 2.
    for (int s = 0; s < 3; ++s) quads.push_back({2 * s, 2 * s + 1, 2 * s + 3, 2 * s + 2});
    kvhost::MeshData strip;
    std::string error;
    ASSERT_TRUE(kvhost::MeshFromPoints(points, quads, strip, error)) << error;
    CRef object = Mesh(L"strip", strip);
    // Both vertices at the strip's open end.
    CRef root = AddCluster(object, L"Root", {0, 1});

    ASSERT_EQ(Build(CValue(L"strip"), CValue(root), true).status, CStatus::OK);
    const std::vector<double> curvature = Weights(Find(L"strip.polymsh.cls.WeightMapCls.CurvatureWeightMap"));
    ASSERT_EQ(curvature.size(), 8u);
    // Vertices 2 to 5 sit on the two folds, whose normals are at right angles to each other.
    for (int v : {2, 3, 4, 5}) EXPECT_NEAR(curvature[size_t(v)], 1.0, 1e-12) << v;
    // The first quad rises at 45 degrees, so its normal is 45 degrees from the upward normal at
    // the first fold. That gives 1 - cos 45° = 1 - sqrt(0.5).
    EXPECT_NEAR(curvature[0], 1.0 - std::sqrt(0.5), 1e-12);
}

TEST_F(GradientMapBuild, WrongTargetsAreRefused) {
    struct Case {
        const char* name;
        const wchar_t* target;
        std::wstring error;
    };
    const Case cases[] = {
        {"an empty collection", L"", kWrongTarget},
        {"a primitive", L"grid.polymsh", kWrongTarget},
        {"an object without a polygon mesh", L"empty", L"[KorvanePlugin] >> empty is not a polygon mesh!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvhost::ResetScene();
        CRef grid = Grid(L"grid", 2, 2);
        // A null object: an object that has no polygon mesh.
        kvhost::AddNullObject(L"empty", 0);
        CRef root = AddCluster(grid, L"Root", {0});

        kvtest::CommandResult r = Build(CValue(c.target), CValue(root));
        EXPECT_EQ(r.status, CStatus::InvalidArgument);
        EXPECT_EQ(LogTexts().back(), c.error);
        EXPECT_FALSE(LogHas(kDone));
        EXPECT_TRUE(r.value.IsEmpty());
        // Neither object gains a WeightMapCls, so a refusal happens before anything is created.
        for (const wchar_t* object : {L"grid", L"empty"}) {
            const CString primitive = X3DObject(Find(object)).GetActivePrimitive().GetFullName();
            EXPECT_FALSE(Find((primitive + L".cls.WeightMapCls").Std()).IsValid()) << primitive.GetAsciiString();
        }
    }
}

// The page is answered before the target is looked at: a cancel wins over a wrong target.
TEST_F(GradientMapBuild, TheOptionsPageComesBeforeTheTargetTest) {
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "page cancelled" : "page confirmed");
        kvhost::ResetScene();
        CRef grid = Grid(L"grid", 2, 2);
        CRef root = AddCluster(grid, L"Root", {0});
        // A queued page answer made of the cancel flag and parameter values; the run consumes it.
        Scene().dialogs.push_back({cancel, {}});

        // The target names a primitive, which is refused once the page is confirmed.
        kvtest::CommandResult r = Build(CValue(L"grid.polymsh"), CValue(root), false, false, false, true);
        EXPECT_TRUE(Scene().dialogs.empty());
        // A cancelled page still returns OK.
        EXPECT_EQ(r.status, cancel ? CStatus::OK : CStatus::InvalidArgument);
        EXPECT_EQ(LogHas(kOptionsCancelled), cancel);
        EXPECT_EQ(LogHas(kWrongTarget), !cancel);
    }
}

TEST_F(GradientMapBuild, WithoutARootClusterTheUserPicksOne) {
    CRef grid = Grid(L"grid", 3, 3);
    CRef root = AddCluster(grid, L"Root", {0});
    // Queues the root for the pick the command starts when no root cluster is given.
    Pick(root);
    kvtest::CommandResult r = Build(CValue(L"grid"), CValue());
    EXPECT_EQ(r.status, CStatus::OK);
    EXPECT_EQ(double(r.value), 6.0);
    EXPECT_EQ(Weights(Find(L"grid.polymsh.cls.WeightMapCls.GradientWeightMap")), CornerGradient(3));

    // Abandoning the pick ends the command before anything is made.
    kvhost::ResetScene();
    Grid(L"grid", 3, 3);
    // Queues an abandoned pick.
    PickEnd();
    // Here the root argument names an object rather than a cluster, and the command still falls
    // back to the pick.
    r = Build(CValue(L"grid"), CValue(L"grid"));
    EXPECT_EQ(r.status, CStatus::OK);
    EXPECT_TRUE(r.value.IsEmpty());
    const std::vector<std::wstring> log = LogTexts();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], kRootPickCancelled);
    EXPECT_EQ(log.back(), kDone);
    EXPECT_FALSE(Find(L"grid.polymsh.cls.WeightMapCls").IsValid());
}

TEST_F(GradientMapBuild, TheOptionsPageDecidesWhatIsMade) {
    struct Case {
        const char* name;
        bool cancel;
        std::vector<std::pair<std::wstring, CValue>> answer;
        bool arguments;  // the three flags as given to the command
        bool made;       // what the command then makes
    };
    const Case cases[] = {
        {"the user turns every option on", false,
         {{L"CreateCurvatureMap", CValue(true)},
          {L"CreateSingVerticesCluster", CValue(true)},
          {L"CreateLocalMaxCluster", CValue(true)}},
         false, true},
        {"the user turns every option off", false,
         {{L"CreateCurvatureMap", CValue(false)},
          {L"CreateSingVerticesCluster", CValue(false)},
          {L"CreateLocalMaxCluster", CValue(false)}},
         true, false},
        {"the page shows the arguments as its defaults", false, {}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvhost::ResetScene();
        CRef grid = Grid(L"grid", 3, 3);
        CRef root = AddCluster(grid, L"Root", {0});
        Scene().dialogs.push_back({c.cancel, c.answer});

        // Each case passes the same value for all three flags and shows the page.
        kvtest::CommandResult r = Build(CValue(L"grid"), CValue(root), c.arguments, c.arguments, c.arguments, true);
        EXPECT_EQ(r.status, CStatus::OK);
        EXPECT_EQ(double(r.value), 6.0);
        EXPECT_EQ(Find(L"grid.polymsh.cls.WeightMapCls.CurvatureWeightMap").IsValid(), c.made);
        EXPECT_EQ(Find(L"grid.polymsh.cls.SingVertices").IsValid(), c.made);
        EXPECT_EQ(Find(L"grid.polymsh.cls.LocalMaximaVertices").IsValid(), c.made);
        // The page's property is gone once read.
        EXPECT_FALSE(Find(L"Gradient Map Parameters").IsValid());
        EXPECT_FALSE(LogHas(kOptionsCancelled));
    }

    // Cancelling the page ends the command before anything is made.
    kvhost::ResetScene();
    CRef grid = Grid(L"grid", 3, 3);
    CRef root = AddCluster(grid, L"Root", {0});
    // Cancel, with every flag set on the command line.
    Scene().dialogs.push_back({true, {}});
    kvtest::CommandResult r = Build(CValue(L"grid"), CValue(root), true, true, true, true);
    EXPECT_EQ(r.status, CStatus::OK);
    EXPECT_TRUE(r.value.IsEmpty());
    const std::vector<std::wstring> log = LogTexts();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], kOptionsCancelled);
    EXPECT_EQ(log.back(), kDone);
    EXPECT_FALSE(Find(L"grid.polymsh.cls.WeightMapCls").IsValid());
    EXPECT_FALSE(Find(L"Gradient Map Parameters").IsValid());
}

TEST_F(GradientMapBuild, TheOptionsPageIsATemporaryPropertyOnTheSceneRoot) {
    CRef grid = Grid(L"grid", 1, 1);
    CRef root = AddCluster(grid, L"Root", {0});
    std::wstring layout;
    std::wstring parameters;
    // Runs on every log line. The first time the page exists, it records the page's layout and
    // each parameter's name, type, caps and default, as the host dumps them.
    Scene().onLog = [&](const kvhost::LogLine&) {
        kvhost::Node* page = Scene().FindByFullName(L"Gradient Map Parameters");
        if (!page || !layout.empty()) return;
        EXPECT_EQ(page->parent, Scene().Root());
        layout = CustomProperty(Scene().Ref(page)).GetPPGLayout().Dump().Std();
        for (uint32_t id : page->children) {
            const kvhost::Node* p = Scene().Get(id);
            if (!p->param) continue;
            parameters += p->name + L" " + std::to_wstring(p->param->type) + L" " + std::to_wstring(p->param->caps) +
                          L" " + p->param->def.GetAsText().Std() + L"\n";
        }
    };
    // An answer naming no parameter of the page makes the host speak while the page is up.
    Scene().dialogs.push_back({false, {{L"Probe", CValue(true)}}});
    // The flags true, false, true reappear below as the page's defaults.
    EXPECT_EQ(Build(CValue(L"grid"), CValue(root), true, false, true, true).status, CStatus::OK);
    Scene().onLog = nullptr;

    EXPECT_EQ(layout,
              L"Tab Gradient Map Parameters\n"
              L"  Group \"WeightMap Creation\"\n"
              L"    Item CreateCurvatureMap \"Create Curvature Map\"\n"
              L"  Group \"Clusters Creation\"\n"
              L"    Item CreateSingVerticesCluster \"Create Singular Vertices Cluster\"\n"
              L"    Item CreateLocalMaxCluster \"Create Local Maxima Cluster\"\n");
    EXPECT_EQ(parameters,
              L"CreateCurvatureMap 11 4 True\n"
              L"CreateSingVerticesCluster 11 4 False\n"
              L"CreateLocalMaxCluster 11 4 True\n");
    EXPECT_FALSE(Find(L"Gradient Map Parameters").IsValid());
}

TEST_F(GradientMapBuild, CancellingTheProgressBarWritesNothingFurther) {
    for (long cancelAfter : {0L, 2L}) {
        SCOPED_TRACE(cancelAfter);
        kvhost::ResetScene();
        CRef grid = Grid(L"grid", 3, 3);
        CRef map = MapOn(grid, L"Given");
        // Filled with 0.5 beforehand so that any write to the map would show.
        ClusterProperty(map).GetElements().PutArray(CDoubleArray(16, 0.5));
        CRef root = AddCluster(grid, L"Root", {0});
        // Two cancel points for the progress bar.
        Scene().progressCancelAfter = cancelAfter;

        kvtest::CommandResult r = Build(CValue(map), CValue(root), true, true, true);
        EXPECT_EQ(r.status, CStatus::OK);
        EXPECT_TRUE(r.value.IsEmpty());
        // At either cancel point the given map is left untouched. The curvature map already
        // exists, but neither cluster nor the Done line does.
        EXPECT_EQ(Weights(map), std::vector<double>(16, 0.5));
        EXPECT_TRUE(Find(L"grid.polymsh.cls.WeightMapCls.CurvatureWeightMap").IsValid());
        EXPECT_FALSE(Find(L"grid.polymsh.cls.SingVertices").IsValid());
        EXPECT_FALSE(Find(L"grid.polymsh.cls.LocalMaximaVertices").IsValid());
        EXPECT_FALSE(LogHas(kDone));
    }
}

}  // namespace
