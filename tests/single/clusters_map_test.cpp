// The clusters map build command: covered area, cropping, naming, picking and
// the inputs it refuses.
#include <climits>
#include <set>

#include "command_init.h"
#include "host_fixture.h"
#include "nurbs_model.h"

namespace {

using namespace XSI;

// The command's registered name; every run in these tests goes through Build with it.
const wchar_t* const kCommand = L"Korvane_kqClustersMapBuildCmd";
const std::wstring kTag = L"[KorvanePlugin]";
// The closing line the command logs once it has finished; the refusal tests expect it to be
// absent.
const std::wstring kDone = kTag + L" Done --------------------------------------";

class ClustersMap : public kvtest::HostTest {
protected:
    // Adds a cluster of the given type ("pnt", "poly", "edge", "sample") to the object's active
    // primitive and returns its reference. A failed add is recorded as a test failure without
    // stopping the test.
    CRef AddCluster(const CRef& object, const wchar_t* type, const wchar_t* name, std::vector<LONG> elements) {
        Cluster out;
        Geometry geometry = X3DObject(object).GetActivePrimitive().GetGeometry();
        EXPECT_EQ(geometry.AddCluster(type, name, CLongArray(elements), out), CStatus::OK);
        return out.GetRef();
    }
    // An empty cropping value lets the command use its own default. The cropping test expects that
    // default to act as 1.
    kvtest::CommandResult Build(const CValue& clusters, const CValue& cropping = CValue()) {
        return Run(kCommand, {clusters, cropping});
    }
    /// The weight map of that name on any cluster of the object, or an empty reference.
    CRef MapNamed(const CRef& object, const std::wstring& name) {
        // Searches the object's clusters in order and returns the first child with that name. A
        // map made on another object is therefore never found, which lets tests check that `other`
        // and `big` get no map.
        CRefArray clusters = X3DObject(object).GetActivePrimitive().GetGeometry().GetClusters();
        for (LONG i = 0; i < clusters.GetCount(); ++i)
            if (kvhost::Node* map = Scene().FindChild(Scene().Get(clusters[i]), name)) return Scene().Ref(map);
        return CRef();
    }
    LONG ClusterCount(const CRef& object) {
        return X3DObject(object).GetActivePrimitive().GetGeometry().GetClusters().GetCount();
    }
    /// The vertices holding 1; every value must be exactly 0 or 1.
    static std::set<LONG> Ones(const std::vector<double>& weights) {
        std::set<LONG> out;
        for (size_t v = 0; v < weights.size(); ++v) {
            EXPECT_TRUE(weights[v] == 0.0 || weights[v] == 1.0) << "vertex " << v << ": " << weights[v];
            if (weights[v] == 1.0) out.insert(LONG(v));
        }
        return out;
    }
    /// Vertices of a grid with `columns` per row over rows r0..r1 and columns c0..c1, minus `except`.
    static std::set<LONG> Block(LONG columns, LONG r0, LONG r1, LONG c0, LONG c1, std::set<LONG> except = {}) {
        std::set<LONG> out;
        for (LONG r = r0; r <= r1; ++r)
            for (LONG c = c0; c <= c1; ++c)
                if (!except.count(r * columns + c)) out.insert(r * columns + c);
        return out;
    }
};

TEST_F(ClustersMap, InitDescribesTheCommand) {
    // Expects two arguments: Clusters as a collection defaulting to an empty string, and Cropping
    // as a plain value defaulting to 1.
    kvtest::ExpectCommandInit(
        {kCommand,
         L"Create a Weightmap with full value where selected clusters are defined and null value where else. "
         L"Negative cropping is possible to only keep borders of clusters.",
         L"Create a Clusters Weightmap.",
         {{L"Clusters", kvhost::CommandArg::Collection, CValue(L"")},
          {L"Cropping", kvhost::CommandArg::Plain, CValue(1L)}}});
}

// A 7 x 7 vertex grid with its centre 5 x 5 block covered: rows and columns 1..5.
TEST_F(ClustersMap, CroppingKeepsTheInsideOrTheBorderOfTheCoveredArea) {
    const LONG n = 7;
    // 3 * 7 + 3 = 24, the middle vertex of the grid.
    const LONG centre = 3 * n + 3;
    struct Case {
        const char* what;
        CValue cropping;
        std::set<LONG> ones;
        const wchar_t* cropLine;  // null: no crop line
    };
    // A positive width removes rings from the outside in: 1 leaves 9 vertices, 2 leaves the
    // centre, 3 leaves nothing. A negative width keeps only that many outer rings, so -3 keeps all
    // 25. The crop line always shows the width's magnitude.
    const Case cases[] = {
        {"no cropping: the covered vertices", CValue(0L), Block(n, 1, 5, 1, 5), nullptr},
        {"default 1: minus the outer ring", CValue(), Block(n, 2, 4, 2, 4), L"Crop Clusters Area of 1"},
        {"2: only the centre is two steps from outside", CValue(2L), {centre}, L"Crop Clusters Area of 2"},
        {"3: nothing is far enough inside", CValue(3L), {}, L"Crop Clusters Area of 3"},
        {"-1: only the outer ring", CValue(-1L), Block(n, 1, 5, 1, 5, Block(n, 2, 4, 2, 4)),
         L"Crop Clusters Area of 1"},
        {"-2: all but the centre", CValue(-2L), Block(n, 1, 5, 1, 5, {centre}), L"Crop Clusters Area of 2"},
        {"-3: every covered vertex", CValue(-3L), Block(n, 1, 5, 1, 5), L"Crop Clusters Area of 3"},
        {"the most negative width: every covered vertex", CValue(LONG_MIN), Block(n, 1, 5, 1, 5),
         sizeof(long) == 4 ? L"Crop Clusters Area of 2147483648" : L"Crop Clusters Area of 9223372036854775808"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty scene, so the only map named WMFromA is this case's.
        kvhost::ResetScene();
        // Six subdivisions each way give 7 x 7 = 49 vertices, matching n * n.
        CRef grid = Grid(L"grid", 6, 6, 6.0);
        const std::set<LONG> block = Block(n, 1, 5, 1, 5);
        CRef cls = AddCluster(grid, L"pnt", L"A", std::vector<LONG>(block.begin(), block.end()));
        ASSERT_EQ(Build(CValue(cls), c.cropping).status, CStatus::OK);
        CRef map = MapNamed(grid, L"WMFromA");
        ASSERT_TRUE(map.IsValid());
        std::vector<double> weights = Weights(map);
        // There is one weight per vertex of the whole grid, covered or not.
        ASSERT_EQ(weights.size(), size_t(n * n));
        EXPECT_EQ(Ones(weights), c.ones);
        if (c.cropLine) {
            EXPECT_EQ(LogCount(kTag + L" >> " + c.cropLine), 1);
        } else {
            // Cropping 0 must log no crop line at all.
            EXPECT_EQ(LogCount(kTag + L" >> Crop Clusters Area of 0"), 0);
        }
        EXPECT_TRUE(LogHas(kDone));
    }
}

TEST_F(ClustersMap, AWholeMeshHasNoBorder) {
    // Every vertex is covered, so no vertex lies on a border. Non-negative widths keep all 16 at
    // 1; negative widths, which keep only borders, leave all at 0.
    for (long cropping : {0L, 1L, 3L, -1L, -3L}) {
        SCOPED_TRACE(cropping);
        kvhost::ResetScene();
        CRef grid = Grid(L"grid", 3, 3);
        // A 3 x 3 grid has 9 quads and 16 vertices; this cluster lists every quad.
        CRef all = AddCluster(grid, L"poly", L"All", {0, 1, 2, 3, 4, 5, 6, 7, 8});
        ASSERT_EQ(Build(CValue(all), CValue(cropping)).status, CStatus::OK);
        std::vector<double> weights = Weights(MapNamed(grid, L"WMFromAll"));
        ASSERT_EQ(weights.size(), 16u);
        EXPECT_EQ(weights, std::vector<double>(16, cropping >= 0 ? 1.0 : 0.0));
    }
}

// Grid of 4 x 4 vertices: quad q of row r, column c has the loop (v, v+4, v+5, v+1), v = 4r + c.
TEST_F(ClustersMap, EachClusterTypeCoversItsVertices) {
    CRef grid = Grid(L"grid", 3, 3);
    PolygonMesh mesh(X3DObject(grid).GetActivePrimitive().GetGeometry());
    // Edge 5's ends are read from the mesh rather than written out, so the case does not depend on
    // the edge numbering.
    CVertexRefArray edgeEnds = mesh.GetEdges()[5].GetVertices();
    ASSERT_EQ(edgeEnds.GetCount(), 2);
    struct Case {
        const wchar_t* type;
        std::vector<LONG> elements;
        std::set<LONG> ones;
    };
    const Case cases[] = {
        {L"pnt", {0, 15, 0}, {0, 15}},
        {L"poly", {4}, {5, 9, 10, 6}},
        {L"poly", {0, 1}, {0, 4, 5, 1, 6, 2}},
        {L"edge", {5}, {edgeEnds.IndexAt(0), edgeEnds.IndexAt(1)}},
        {L"sample", {0, 1, 2, 3}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::wstring(c.type));
        CRef cls = AddCluster(grid, c.type, L"C", c.elements);
        // Cropping 0 makes the ones exactly the covered vertices.
        ASSERT_EQ(Build(CValue(cls), CValue(0L)).status, CStatus::OK);
        CRef map = MapNamed(grid, L"WMFromC");
        EXPECT_EQ(Ones(Weights(map)), c.ones);
        // The next case makes its own map of the same name.
        Scene().Delete(Scene().Get(SIObject(map).GetParent())->id);
        Scene().Delete(Scene().Get(cls)->id);
    }
}

TEST_F(ClustersMap, ClustersJoinInNameAndArea) {
    CRef grid = Grid(L"grid", 3, 3);
    CRef a = AddCluster(grid, L"pnt", L"A", {0, 1});
    CRef b = AddCluster(grid, L"pnt", L"B", {1, 2, 3});
    CRef other = Grid(L"other");
    Select(other);

    // Given by name, as a script gives them, with an item that is no cluster among them.
    CString names = SIObject(a).GetFullName() + L"," + SIObject(grid).GetFullName() + L"," + SIObject(b).GetFullName();
    kvtest::CommandResult r = Build(CValue(names), CValue(0L));
    ASSERT_EQ(r.status, CStatus::OK);
    EXPECT_TRUE(r.value.IsEmpty());

    CRef map = MapNamed(grid, L"WMFromAB");
    ASSERT_TRUE(map.IsValid());
    // The union of {0, 1} and {1, 2, 3}.
    EXPECT_EQ(Ones(Weights(map)), (std::set<LONG>{0, 1, 2, 3}));
    const std::vector<std::wstring> log = LogTexts();
    // The whole log must be exactly these four lines.
    const std::vector<std::wstring> expected = {
        kTag + L" Version 1.0a1 -------------------------------",
        kTag + L" [ Build ClustersMap ]",
        kTag + L" >> Build Clusters into: [" + SIObject(map).GetFullName().Std() + L"]",
        kDone,
    };
    EXPECT_EQ(log, expected);
    // `other` was selected before the run; afterwards only the first cluster's object is selected.
    ASSERT_EQ(Scene().selection.size(), 1u);
    EXPECT_EQ(Scene().selection[0], grid) << "the object of the first cluster replaces the selection";
    EXPECT_FALSE(MapNamed(other, L"WMFromAB").IsValid());
}

TEST_F(ClustersMap, WithoutAGivenClusterTheUserPicks) {
    CRef grid = Grid(L"grid", 3, 3);
    CRef a = AddCluster(grid, L"pnt", L"A", {5});
    Pick(a);
    PickEnd();
    // Only the object is given, not a cluster, so the command logs a request to pick and builds
    // from the picked cluster A.
    ASSERT_EQ(Build(CValue(SIObject(grid).GetFullName()), CValue(0L)).status, CStatus::OK);
    EXPECT_TRUE(LogHas(kTag + L" >> Please pick at least one cluster..."));
    EXPECT_EQ(Ones(Weights(MapNamed(grid, L"WMFromA"))), (std::set<LONG>{5}));
    ASSERT_EQ(Scene().selection.size(), 1u);
    EXPECT_EQ(Scene().selection[0], grid);
}

TEST_F(ClustersMap, NoClusterGivenOrPickedMakesNothing) {
    CRef grid = Grid(L"grid", 3, 3);
    // Picking ends without a cluster, so the command has nothing to build from.
    PickEnd();
    kvtest::CommandResult r = Build(CValue(L""));
    EXPECT_EQ(r.status, CStatus::InvalidArgument);
    EXPECT_EQ(LogCount(kTag + L" >> You must select or pick at least one cluster!"), 1);
    for (const auto& line : Scene().log) {
        if (line.text == kTag + L" >> You must select or pick at least one cluster!") {
            // The refusal is logged with severity 2.
            EXPECT_EQ(line.severity, 2);
        }
    }
    EXPECT_FALSE(LogHas(kDone));
    // Nothing is made: the grid still has no cluster.
    EXPECT_EQ(ClusterCount(grid), 0);
}

// Clusters of other geometry name indices that do not belong to this mesh:
// they cover nothing here, and nothing outside the mesh's vertices is touched.
TEST_F(ClustersMap, IndicesForeignToTheMeshCoverNothing) {
    // One subdivision each way gives a single quad with 4 vertices.
    CRef grid = Grid(L"grid", 1, 1);  // 4 vertices
    CRef big = Grid(L"big", 6, 6);
    CRef a = AddCluster(grid, L"pnt", L"A", {0});
    // A cluster on another object is skipped with a log line, but its name still joins the map
    // name, giving WMFromAFPE.
    CRef foreign = AddCluster(big, L"pnt", L"F", {1, 40});
    // A cluster left over from a denser topology.
    CRef stale = AddCluster(grid, L"poly", L"S", {0});
    // Elements are written straight into the scene so they can name indices beyond the mesh or
    // below zero: poly 7 and -1, edge 99, points 1000 and -3.
    Scene().Get(stale)->cluster->elements = {0, 7, -1};
    CRef staleEdges = AddCluster(grid, L"edge", L"E", {});
    Scene().Get(staleEdges)->cluster->elements = {99};
    CRef stalePoints = AddCluster(grid, L"pnt", L"P", {});
    Scene().Get(stalePoints)->cluster->elements = {1000, -3};

    std::vector<CValue> items = {CValue(a), CValue(foreign), CValue(stalePoints), CValue(staleEdges)};
    ASSERT_EQ(Build(CValue(CValueArray(items)), CValue(0L)).status, CStatus::OK);
    EXPECT_TRUE(LogHas(kTag + L" >> Cluster not on the mesh of the first cluster, skipped: [" +
                       SIObject(foreign).GetFullName().Std() + L"]"));
    // Only vertex 0, from A, is covered; the out-of-range indices add nothing.
    EXPECT_EQ(Ones(Weights(MapNamed(grid, L"WMFromAFPE"))), (std::set<LONG>{0}));
    EXPECT_FALSE(MapNamed(big, L"WMFromAFPE").IsValid());

    ASSERT_EQ(Build(CValue(stale), CValue(-1L)).status, CStatus::OK);
    // Polygon 0 is the only quad, so it covers the whole mesh. With cropping -1, which keeps
    // borders only, every weight is 0.
    EXPECT_EQ(Weights(MapNamed(grid, L"WMFromS")), std::vector<double>(4, 0.0)) << "the whole quad: no border";
}

TEST_F(ClustersMap, AClusterOffAPolygonMeshIsRefused) {
    kvhost::NurbsCurveModel c;
    // A single line segment, so the cluster sits on a curve, not on a polygon mesh.
    ASSERT_TRUE(c.SetLineSegment({-2, 0, 0}, {2, 0, 0}));
    kvhost::NurbsCurveListModel list;
    list.AddCurve(c);
    CRef curve = Scene().Ref(kvhost::AddCurveObject(L"curve", list, 0));
    CRef cls = AddCluster(curve, L"pnt", L"K", {0});
    Select(curve);

    // With the default cropping the command refuses with InvalidArgument before making anything.
    EXPECT_EQ(Build(CValue(cls)).status, CStatus::InvalidArgument);
    EXPECT_TRUE(LogHas(kTag + L" >> The clusters must belong to a polygon mesh: [" +
                       SIObject(cls).GetFullName().Std() + L"]"));
    EXPECT_FALSE(LogHas(kDone));
    // Only K remains; no cluster was added for a map.
    EXPECT_EQ(ClusterCount(curve), 1) << "no weight map made";
}

}  // namespace
