// The UV-from-gradient command: a UV set laid out in strips that climb a gradient
// map from its roots, on a quad grid whose gradient rises row by row.
#include <array>
#include <cmath>

#include "command_init.h"
#include "host_fixture.h"

namespace {

using namespace XSI;

const wchar_t* kCommand = L"Korvane_kqUVFromGradientMapCmd";
const std::wstring kTag = L"[KorvanePlugin]";

// A 3 x 4 quad grid: 4 vertices per row, vertex = row * 4 + column, gradient row / 4,
// so the 4 vertices of row 0 are the roots and the top row holds 1.
constexpr int kColumns = 3;
constexpr int kRows = 4;
constexpr int kPerRow = kColumns + 1;

class UVFromGradient : public kvtest::HostTest {
protected:
    CRef MeshObject(const wchar_t* name, const kvhost::MeshData& mesh) {
        std::string error;
        kvhost::Node* n = kvhost::AddMeshObject(name, mesh, 0, error);
        EXPECT_NE(n, nullptr) << error;
        return Scene().Ref(n);
    }
    CRef RowGrid(const wchar_t* name) { return Grid(name, kColumns, kRows, 4.0); }
    static std::vector<double> RowWeights(int vertices) {
        std::vector<double> w(static_cast<size_t>(vertices));
        for (int v = 0; v < vertices; ++v) w[size_t(v)] = double(v / kPerRow) / kRows;
        return w;
    }

    /// A weight map over the whole object, holding `weights` by vertex.
    CRef GradientMap(const CRef& object, const std::vector<double>& weights) {
        CValueArray made = Run(L"CreateWeightMap", {CValue(L""), CValue(object.GetAsText()), CValue(L"Gradient"),
                                                    CValue(L""), CValue(false)})
                               .value;
        CRef map = made[0];
        EXPECT_EQ(ClusterProperty(map).GetElements().PutArray(CDoubleArray(weights)), CStatus::OK);
        return map;
    }

    kvtest::CommandResult RunUV(const CValue& target, long root = -1, bool normalize = true, bool autoShift = true,
                                double shift = 0.0) {
        return Run(kCommand, {target, CValue(shift), CValue(normalize), CValue(autoShift), CValue(root),
                              CValue(false)});
    }

    PolygonMesh Mesh(const CRef& object) { return PolygonMesh(X3DObject(object).GetActivePrimitive().GetGeometry()); }

    /// The clusters of that name on the object's mesh.
    std::vector<Cluster> Clusters(const CRef& object, const wchar_t* name) {
        std::vector<Cluster> out;
        CRefArray all = Mesh(object).GetClusters();
        for (LONG i = 0; i < all.GetCount(); ++i)
            if (Cluster(all[i]).GetName() == name) out.push_back(Cluster(all[i]));
        return out;
    }
    /// U, V, W per sample of the UV property, or nothing when it is missing.
    std::vector<double> UVs(const CRef& object) {
        for (const Cluster& c : Clusters(object, L"Texture_Coordinates_AUTO")) {
            CRefArray props = c.GetProperties();
            for (LONG i = 0; i < props.GetCount(); ++i)
                if (ClusterProperty(props[i]).GetName() == L"kqGradientUVs")
                    return ClusterProperty(props[i]).GetElements().GetArray().Std();
        }
        return {};
    }
    std::vector<std::wstring> ChainLines() {
        std::vector<std::wstring> out;
        for (const auto& line : LogTexts())
            if (line.rfind(kTag + L" >> Vertex ", 0) == 0) out.push_back(line.substr(kTag.size() + 4));
        return out;
    }
};

// Each strip lays the polygon column on its right: the strip of root k (the last
// root lays the last column again, and wins) spans U = k/R .. (k+1)/R, its own
// vertices on the (k+1)/R side; V is the gradient of the step's two path vertices.
TEST_F(UVFromGradient, RootRowLaysOneColumnPerRootWithVFromTheGradient) {
    CRef plane = RowGrid(L"plane");
    CRef map = GradientMap(plane, RowWeights(kPerRow * (kRows + 1)));

    kvtest::CommandResult r = RunUV(CValue(map));
    ASSERT_EQ(r.status, CStatus::OK);
    EXPECT_EQ(double(r.value), 4.0);  // R roots times a U maximum of 1
    EXPECT_EQ(ChainLines(), (std::vector<std::wstring>{L"Vertex 0 : 0", L"Vertex 1 : 1", L"Vertex 2 : 2",
                                                         L"Vertex 3 : 3"}));
    EXPECT_TRUE(LogHas(kTag + L" >> Vertical Incrementation: 0.25"));
    EXPECT_TRUE(LogHas(L"Nb Vertices20"));
    EXPECT_TRUE(LogHas(L"Gradient Map" + map.GetAsText().Std()));

    const std::vector<double> uv = UVs(plane);
    PolygonMesh mesh = Mesh(plane);
    ASSERT_EQ(uv.size(), size_t(mesh.GetSamples().GetCount()) * 3);
    CPolygonFaceRefArray polygons = mesh.GetPolygons();
    for (LONG p = 0; p < polygons.GetCount(); ++p) {
        const int column = int(p) % kColumns;
        const int strip = column == kColumns - 1 ? kColumns : column;
        CSampleRefArray samples = polygons[p].GetSamples();
        CVertexRefArray vertices = polygons[p].GetVertices();
        for (LONG i = 0; i < samples.GetCount(); ++i) {
            const LONG v = vertices.IndexAt(i);
            const size_t s = size_t(samples.IndexAt(i));
            const double u = v % kPerRow == strip ? (strip + 1) / 4.0 : strip / 4.0;
            EXPECT_DOUBLE_EQ(uv[s * 3], u) << "polygon " << p << " vertex " << v;
            EXPECT_DOUBLE_EQ(uv[s * 3 + 1], double(v / kPerRow) / kRows) << "polygon " << p << " vertex " << v;
        }
    }
    EXPECT_EQ(LogCount(kTag + L" Done --------------------------------------"), 1);
    EXPECT_TRUE(LogHas(kTag + L" [ Build UV from Gradient Map ]"));
    // Four stages, the bar advanced before each of the last three.
    EXPECT_EQ(Scene().progressMaximum, 4);
    EXPECT_EQ(Scene().progressValue, 3);
}

// Strips along both borders, on both windings: a border vertex's neighbours form an
// open fan, and the polygon a strip lays next must be the one on its own side, not
// the one reached by wrapping round that fan. Every corner gets its vertex's weight.
TEST_F(UVFromGradient, BorderStripsGiveEveryCornerItsOwnWeightOnBothWindings) {
    struct Case {
        const char* name;
        int columns, rows;  // quads
        bool flipped;       // loops (v, v + 1, v + n + 1, v + n) instead of the grid's
        long root;          // the chain's first root; from the last one, the first strip lays last
    };
    const Case cases[] = {
        {"two quads stacked, grid winding", 1, 2, false, -1},
        {"two quads stacked, other winding", 1, 2, true, -1},
        {"5 x 5 sheet, grid winding", 4, 4, false, -1},
        {"5 x 5 sheet, other winding", 4, 4, true, -1},
        {"5 x 5 sheet, grid winding, chain from the last root", 4, 4, false, 4},
        {"5 x 5 sheet, other winding, chain from the last root", 4, 4, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvhost::ResetScene();
        const int perRow = c.columns + 1;
        std::vector<std::array<double, 3>> points;
        std::vector<double> w;
        for (int r = 0; r <= c.rows; ++r)
            for (int x = 0; x < perRow; ++x) {
                points.push_back({double(x), 0.0, double(r)});
                w.push_back(double(r) / c.rows);
            }
        std::vector<std::vector<int>> loops;
        for (int r = 0; r < c.rows; ++r)
            for (int x = 0; x < c.columns; ++x) {
                const int v = r * perRow + x;
                loops.push_back(c.flipped ? std::vector<int>{v, v + 1, v + perRow + 1, v + perRow}
                                          : std::vector<int>{v, v + perRow, v + perRow + 1, v + 1});
            }
        kvhost::MeshData mesh;
        std::string error;
        ASSERT_TRUE(kvhost::MeshFromPoints(points, loops, mesh, error)) << error;
        CRef object = MeshObject(L"sheet", mesh);
        ASSERT_EQ(RunUV(CValue(GradientMap(object, w)), c.root).status, CStatus::OK);

        const std::vector<double> uv = UVs(object);
        CPolygonFaceRefArray polygons = Mesh(object).GetPolygons();
        for (LONG p = 0; p < polygons.GetCount(); ++p) {
            CSampleRefArray samples = polygons[p].GetSamples();
            CVertexRefArray vertices = polygons[p].GetVertices();
            for (LONG i = 0; i < samples.GetCount(); ++i) {
                const LONG v = vertices.IndexAt(i);
                const size_t s = size_t(samples.IndexAt(i));
                EXPECT_DOUBLE_EQ(uv[s * 3 + 1], w[size_t(v)]) << "polygon " << p << " vertex " << v;
                if (c.columns == 1) {
                    // Root 1's strip lays the one column last, its own side at U 1.
                    EXPECT_DOUBLE_EQ(uv[s * 3], v % 2 == 1 ? 1.0 : 0.5) << "polygon " << p << " vertex " << v;
                }
            }
        }
    }
}

// The map the gradient build writes from the root row is the row gradient itself,
// so the layout matches the one from the hand-written map.
TEST_F(UVFromGradient, BuiltGradientMapGivesTheSameLayout) {
    CRef byHand = RowGrid(L"byHand"), built = RowGrid(L"built");
    ASSERT_EQ(RunUV(CValue(GradientMap(byHand, RowWeights(kPerRow * (kRows + 1))))).status, CStatus::OK);

    Cluster roots;
    ASSERT_EQ(Mesh(built).AddCluster(L"pnt", L"Roots", CLongArray(std::vector<LONG>{0, 1, 2, 3}), roots),
              CStatus::OK);
    kvtest::CommandResult b = Run(L"Korvane_kqGradientMapBuildCmd", {CValue(built), CValue(roots.GetRef()),
                                                                      CValue(false), CValue(false), CValue(false),
                                                                      CValue(false)});
    ASSERT_EQ(b.status, CStatus::OK);
    CRef map;
    map.Set(L"built.polymsh.cls.WeightMapCls.GradientWeightMap");
    ASSERT_TRUE(map.IsValid());
    kvtest::CommandResult r = RunUV(CValue(map));
    ASSERT_EQ(r.status, CStatus::OK);
    EXPECT_EQ(double(r.value), 4.0);
    EXPECT_EQ(UVs(built), UVs(byHand));
}

TEST_F(UVFromGradient, ProjectionIsMadeOnceAndReused) {
    CRef plane = RowGrid(L"plane");
    CRef map = GradientMap(plane, RowWeights(kPerRow * (kRows + 1)));

    ASSERT_EQ(RunUV(CValue(map)).status, CStatus::OK);
    EXPECT_EQ(LogCount(L"Before CreateProjection!"), 1);
    EXPECT_EQ(LogCount(L"After CreateProjection!"), 1);
    const std::vector<double> first = UVs(plane);

    ASSERT_EQ(RunUV(CValue(map)).status, CStatus::OK);
    EXPECT_EQ(LogCount(L"Before CreateProjection!"), 1);
    ASSERT_EQ(Clusters(plane, L"Texture_Coordinates_AUTO").size(), 1u);
    EXPECT_EQ(Clusters(plane, L"Texture_Coordinates_AUTO")[0].GetProperties().GetCount(), 1);
    EXPECT_EQ(UVs(plane), first);
}

// The host's projection alone: one sample cluster in sample order and a planar
// projection over the two widest axes, kept as it is on a second run.
TEST_F(UVFromGradient, HostProjectionCoversEverySampleOnce) {
    CRef plane = Grid(L"plane", 2, 1, 2.0);
    CValueArray args(8);
    args[0] = CValue(plane.GetAsText());
    args[1] = CValue(7L);
    args[2] = CValue(0L);
    args[3] = CValue(L"kqGradient_Texture");
    args[4] = CValue(L"kqGradientUVs");
    args[5] = CValue(true);
    args[6] = CValue(2L);
    args[7] = CValue(L"");
    CValue made;
    ASSERT_EQ(Application().ExecuteCommand(L"CreateProjection", args, made), CStatus::OK);
    ClusterProperty uvs{CRef(made)};
    ASSERT_TRUE(uvs.IsValid());
    EXPECT_EQ(uvs.GetType(), L"uvspace");
    Cluster cluster(uvs.GetParent());
    EXPECT_EQ(cluster.GetName(), L"Texture_Coordinates_AUTO");
    EXPECT_EQ(cluster.GetElements().GetArray().Std(), (std::vector<LONG>{0, 1, 2, 3, 4, 5, 6, 7}));
    // Polygon 0 is (0, 3, 4, 1): x 0, 0, 0.5, 0.5 and z 0, 1, 1, 0 over a 2 x 2 plane.
    const std::vector<double> uv = uvs.GetElements().GetArray().Std();
    EXPECT_EQ(std::vector<double>(uv.begin(), uv.begin() + 12),
              (std::vector<double>{0, 0, 0, 0, 1, 0, 0.5, 1, 0, 0.5, 0, 0}));

    CValue again;
    ASSERT_EQ(Application().ExecuteCommand(L"CreateProjection", args, again), CStatus::OK);
    EXPECT_EQ(CRef(again), CRef(made));
    EXPECT_EQ(Clusters(plane, L"Texture_Coordinates_AUTO").size(), 1u);
}

TEST_F(UVFromGradient, RootChoiceStartsTheChainOnlyOnARoot) {
    struct Case {
        const char* name;
        long root;
        std::vector<std::wstring> chain;
    };
    const std::vector<std::wstring> fromFirst = {L"Vertex 0 : 0", L"Vertex 1 : 1", L"Vertex 2 : 2",
                                                 L"Vertex 3 : 3"};
    const Case cases[] = {
        {"none", -1, fromFirst},
        {"not a root", 5, fromFirst},
        {"past the last vertex", 99, fromFirst},
        // From 2 the chain runs 2, 1, 0 and meets no further root: the root left out joins it.
        {"a middle root", 2, {L"Vertex 0 : 2", L"Vertex 1 : 1", L"Vertex 2 : 0", L"Vertex 3 : 3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvhost::ResetScene();
        CRef plane = RowGrid(L"plane");
        CRef map = GradientMap(plane, RowWeights(kPerRow * (kRows + 1)));
        ASSERT_EQ(RunUV(CValue(map), c.root).status, CStatus::OK);
        EXPECT_EQ(ChainLines(), c.chain);
    }
}

// A triangle on the top edge of column 0, level with the top row: every strip stops
// below it, so it gets a unit cell at the lowest UV of the quad it shares an edge with.
TEST_F(UVFromGradient, UnreachedTriangleGetsACellBesideItsPlacedNeighbour) {
    kvhost::MeshData mesh = kvhost::MakeGrid(4.0, 4.0, kColumns, kRows);
    const int top0 = kRows * kPerRow, top1 = top0 + 1, apex = kPerRow * (kRows + 1);
    mesh.xyz.insert(mesh.xyz.end(), {-1.5, 0.0, 2.5});
    mesh.polyVerts.insert(mesh.polyVerts.end(), {top1, top0, apex});
    mesh.polyOffsets.push_back(int(mesh.polyVerts.size()));
    CRef object = MeshObject(L"capped", mesh);
    std::vector<double> w = RowWeights(apex + 1);
    w[size_t(apex)] = 1.0;
    CRef map = GradientMap(object, w);

    ASSERT_EQ(RunUV(CValue(map)).status, CStatus::OK);
    const std::vector<double> uv = UVs(object);
    PolygonFace triangle = Mesh(object).GetPolygons()[kColumns * kRows];
    CSampleRefArray samples = triangle.GetSamples();
    ASSERT_EQ(samples.GetCount(), 3);
    // The quad below lays top1 at U 0 and top0 at U 1/4, both at V 1; the cell is
    // one column (1/4) wide and one gradient step (1/4) high.
    const double expected[3][2] = {{0.0, 1.0}, {0.25, 1.0}, {0.25, 1.25}};
    for (LONG i = 0; i < 3; ++i) {
        const size_t s = size_t(samples.IndexAt(i));
        EXPECT_DOUBLE_EQ(uv[s * 3], expected[i][0]) << "corner " << i;
        EXPECT_DOUBLE_EQ(uv[s * 3 + 1], expected[i][1]) << "corner " << i;
    }
}

// Three roots under three middle vertices; the middle one is a pole (5 neighbours)
// that reaches two top vertices through a triangle. Its strip takes one of them;
// the pole starts a second row whose strip lays the last quad from the other.
//
//   6 ---- 7 -- 8 ---- 9        weights: top 1, middle 0.5, roots 0
//   |  P2   \P3/   P4  |
//   3 ------- 4 ------- 5
//   |   P0    |   P1    |
//   0 ------- 1 ------- 2
class UVFromGradientPole : public UVFromGradient {
protected:
    static constexpr LONG kSecondRowPolygon = 4;

    CRef PoleMap(const wchar_t* name) {
        kvhost::MeshData mesh;
        std::string error;
        EXPECT_TRUE(kvhost::MeshFromPoints({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 0, 1}, {1, 0, 1}, {2, 0, 1},
                                            {0, 0, 2}, {0.67, 0, 2}, {1.33, 0, 2}, {2, 0, 2}},
                                           {{0, 3, 4, 1}, {1, 4, 5, 2}, {3, 6, 7, 4}, {4, 7, 8}, {4, 8, 9, 5}},
                                           mesh, error))
            << error;
        CRef object = MeshObject(name, mesh);
        objects.push_back(object);
        return GradientMap(object, {0, 0, 0, 0.5, 0.5, 0.5, 1, 1, 1, 1});
    }
    /// (U, V) of every corner, polygon by polygon.
    std::vector<std::vector<std::pair<double, double>>> CornerUVs(const CRef& object) {
        const std::vector<double> uv = UVs(object);
        std::vector<std::vector<std::pair<double, double>>> out;
        CPolygonFaceRefArray polygons = Mesh(object).GetPolygons();
        for (LONG p = 0; p < polygons.GetCount(); ++p) {
            out.emplace_back();
            CSampleRefArray samples = polygons[p].GetSamples();
            for (LONG i = 0; i < samples.GetCount(); ++i) {
                const size_t s = size_t(samples.IndexAt(i));
                out.back().emplace_back(uv[s * 3], uv[s * 3 + 1]);
            }
        }
        return out;
    }
    std::vector<CRef> objects;
};

TEST_F(UVFromGradientPole, RightShiftMovesOnlyTheLaterRows) {
    struct Case {
        const char* name;
        bool autoShift;
        double shift;
        double secondRowDelta;
    };
    const Case cases[] = {
        {"auto shift ignores the shift", true, 0.5, 0.0},
        {"manual shift", false, 0.5, 0.5},
        {"manual shift of nothing", false, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvhost::ResetScene();
        objects.clear();
        CRef base = PoleMap(L"base"), shifted = PoleMap(L"shifted");
        ASSERT_EQ(RunUV(CValue(base), -1, false, true, 0.0).status, CStatus::OK);
        kvtest::CommandResult r = RunUV(CValue(shifted), -1, false, c.autoShift, c.shift);
        ASSERT_EQ(r.status, CStatus::OK);
        EXPECT_EQ(double(r.value), 3.0);  // not normalised: the root count
        const auto expected = CornerUVs(objects[0]), got = CornerUVs(objects[1]);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t p = 0; p < got.size(); ++p) {
            const double delta = LONG(p) == kSecondRowPolygon ? c.secondRowDelta : 0.0;
            ASSERT_EQ(got[p].size(), expected[p].size());
            for (size_t i = 0; i < got[p].size(); ++i) {
                EXPECT_DOUBLE_EQ(got[p][i].first, expected[p][i].first + delta) << "polygon " << p << " corner " << i;
                EXPECT_DOUBLE_EQ(got[p][i].second, expected[p][i].second) << "polygon " << p << " corner " << i;
            }
        }
    }
}

// A shift of 2 carries the second row's strip to U = 1/3 + 2, past the unit square:
// normalising divides every U by that maximum and returns R times it.
TEST_F(UVFromGradientPole, NormalisingDividesByTheLargestU) {
    CRef raw = PoleMap(L"raw"), normalised = PoleMap(L"normalised");
    ASSERT_EQ(RunUV(CValue(raw), -1, false, false, 2.0).status, CStatus::OK);
    kvtest::CommandResult r = RunUV(CValue(normalised), -1, true, false, 2.0);
    ASSERT_EQ(r.status, CStatus::OK);
    const double uMax = 1.0 / 3.0 + 2.0;
    EXPECT_NEAR(double(r.value), 3.0 * uMax, 1e-12);
    const std::vector<double> expected = UVs(objects[0]), got = UVs(objects[1]);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t s = 0; s < got.size(); s += 3) {
        EXPECT_NEAR(got[s], expected[s] / uMax, 1e-12) << "sample " << s / 3;
        EXPECT_EQ(got[s + 1], expected[s + 1]) << "sample " << s / 3;
    }
}

// Poles, triangles and n-gons on closed meshes: every sample ends with finite UVs
// and V inside the gradient's range plus one step (the cells of unreached polygons).
TEST_F(UVFromGradient, ClosedMeshesWithPolesAndNGonsGetFiniteUVs) {
    struct Case {
        const char* name;
        kvhost::MeshData mesh;
        int rings;      // gradient = ring / rings
        int perRing;    // vertices per ring
        bool topPole;   // vertex 0 alone on ring 0, the last vertex alone on the last ring
    };
    const Case cases[] = {
        {"sphere rooted at a pole of valence 6", kvhost::MakeSphere(1.0, 6, 4), 4, 6, true},
        {"capped cylinder rooted at its bottom ring", kvhost::MakeCylinder(1.0, 2.0, 5, 3), 3, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvhost::ResetScene();
        CRef object = MeshObject(L"closed", c.mesh);
        const int n = c.mesh.VertexCount();
        std::vector<double> w(static_cast<size_t>(n));
        for (int v = 0; v < n; ++v) {
            const int ring = !c.topPole ? v / c.perRing : v == 0 ? 0 : v == n - 1 ? c.rings : 1 + (v - 1) / c.perRing;
            w[size_t(v)] = double(ring) / c.rings;
        }
        kvtest::CommandResult r = RunUV(CValue(GradientMap(object, w)));
        ASSERT_EQ(r.status, CStatus::OK);
        EXPECT_GE(double(r.value), c.topPole ? 1.0 : double(c.perRing));
        const std::vector<double> uv = UVs(object);
        ASSERT_EQ(uv.size(), size_t(Mesh(object).GetSamples().GetCount()) * 3);
        for (size_t s = 0; s < uv.size(); s += 3) {
            // U may pass 1: a strip reports its start as its reach, not its far side.
            EXPECT_TRUE(std::isfinite(uv[s]) && uv[s] >= 0.0) << "sample " << s / 3 << " U " << uv[s];
            EXPECT_TRUE(uv[s + 1] >= 0.0 && uv[s + 1] <= 1.0 + 1.0 / c.rings) << "sample " << s / 3 << " V " << uv[s + 1];
        }
    }
}

// A weight that is not finite lays the UVs out as a weight of 0 there would: one
// more root, and no corner's V nor any cell's height beyond a number.
TEST_F(UVFromGradient, NonFiniteWeightsReadAs0) {
    struct Case {
        const char* name;
        double weight;
    };
    const Case cases[] = {{"0", 0.0}, {"NaN", std::nan("")}, {"+inf", HUGE_VAL}, {"-inf", -HUGE_VAL}};
    const size_t kTopVertex = size_t(kRows * kPerRow + 1);
    std::vector<double> expected;
    double expectedValue = 0.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvhost::ResetScene();
        CRef plane = RowGrid(L"plane");
        std::vector<double> w = RowWeights(kPerRow * (kRows + 1));
        w[kTopVertex] = c.weight;
        kvtest::CommandResult r = RunUV(CValue(GradientMap(plane, w)));
        ASSERT_EQ(r.status, CStatus::OK);
        const std::vector<double> uv = UVs(plane);
        ASSERT_EQ(uv.size(), size_t(Mesh(plane).GetSamples().GetCount()) * 3);
        for (size_t i = 0; i < uv.size(); ++i) EXPECT_TRUE(std::isfinite(uv[i])) << "sample " << i / 3;
        if (c.weight == 0.0) {
            expected = uv;
            expectedValue = double(r.value);
            continue;
        }
        EXPECT_EQ(uv, expected);
        EXPECT_EQ(double(r.value), expectedValue);
    }
}

TEST_F(UVFromGradient, CancelledPageEndsWithoutTouchingTheMesh) {
    CRef plane = RowGrid(L"plane");
    CRef map = GradientMap(plane, RowWeights(kPerRow * (kRows + 1)));
    Scene().dialogs.push_back({true, {}});

    kvtest::CommandResult r = Run(kCommand, {CValue(map)});
    EXPECT_EQ(r.status, CStatus::OK);
    EXPECT_TRUE(LogHas(kTag + L" >> Command Canceled by user."));
    EXPECT_EQ(LogCount(kTag + L" Done --------------------------------------"), 1);
    EXPECT_TRUE(Clusters(plane, L"Texture_Coordinates_AUTO").empty());
}

TEST_F(UVFromGradient, InitDeclaresTheArguments) {
    using K = kvhost::CommandArg;
    const wchar_t* const text = L"Create an UV Set from a Gradient Weightmap.";
    kvtest::ExpectCommandInit({kCommand, text, text,
                               {{L"gradientWeightMap", K::Collection, CValue(L"")},
                                {L"uvRightShift", K::Plain, CValue(0.0)},
                                {L"uvNormalize", K::Plain, CValue(true)},
                                {L"autoShift", K::Plain, CValue(true)},
                                {L"rootVerticeIdx", K::Plain, CValue(-1L)},
                                {L"AskForParams", K::Plain, CValue(true)}}});
}

// The page as the user sees it while it is up, and the arguments left as they were
// when the user presses OK without a change (the unsigned root index included).
TEST_F(UVFromGradient, OptionsPageShowsTheArgumentsAndKeepsThemOnOK) {
    CRef plane = RowGrid(L"plane");
    CRef map = GradientMap(plane, RowWeights(kPerRow * (kRows + 1)));
    std::wstring layout, parameters;
    Scene().onLog = [&](const kvhost::LogLine&) {
        kvhost::Node* page = Scene().FindByFullName(L"Gradient Map UV Parameters");
        if (!page || !layout.empty()) return;
        layout = CustomProperty(Scene().Ref(page)).GetPPGLayout().Dump().Std();
        for (uint32_t id : page->children) {
            const kvhost::Node* p = Scene().Get(id);
            if (p->param)
                parameters += p->name + L" " + std::to_wstring(p->param->type) + L" " +
                              std::to_wstring(p->param->caps) + L" " + p->param->def.GetAsText().Std() + L"\n";
        }
    };
    // An answer naming no parameter of the page makes the host speak while the page is up.
    Scene().dialogs.push_back({false, {{L"Probe", CValue(true)}}});
    kvtest::CommandResult r = Run(kCommand, {CValue(map), CValue(0.25), CValue(false)});
    Scene().onLog = nullptr;

    ASSERT_EQ(r.status, CStatus::OK);
    EXPECT_EQ(layout,
              L"Tab Gradient Map UV Parameters\n"
              L"  Group \"UV Creation\"\n"
              L"    Item uvNormalize \"Normalize UV\"\n"
              L"    Item uvRightShift \"U Right Shift\"\n"
              L"    Item autoShift \"Auto Shift U\"\n"
              L"    Item rootVerticeIdx \"Root Vertice IDX\"\n");
    // -1 as an unsigned value: the page cannot show "no root chosen" any other way.
    // The stand-in keeps it in the platform's unsigned long (32 bits on Windows).
#ifdef _WIN32
    const wchar_t* const unsignedMinusOne = L"4294967295";
#else
    const wchar_t* const unsignedMinusOne = L"18446744073709551615";
#endif
    EXPECT_EQ(parameters, L"uvRightShift 5 4 0.25\nuvNormalize 11 4 False\nautoShift 11 4 True\n"
                          L"rootVerticeIdx 19 4 " + std::wstring(unsignedMinusOne) + L"\n");
    EXPECT_FALSE(Scene().FindByFullName(L"Gradient Map UV Parameters"));
    EXPECT_EQ(ChainLines().front(), L"Vertex 0 : 0");
}

TEST_F(UVFromGradient, PageValuesReplaceTheArguments) {
    CRef plane = RowGrid(L"plane");
    CRef map = GradientMap(plane, RowWeights(kPerRow * (kRows + 1)));
    Scene().dialogs.push_back({false, {{L"rootVerticeIdx", CValue(3L)}, {L"uvNormalize", CValue(false)}}});

    kvtest::CommandResult r = Run(kCommand, {CValue(map)});
    ASSERT_EQ(r.status, CStatus::OK);
    EXPECT_EQ(ChainLines().front(), L"Vertex 0 : 3");
    EXPECT_EQ(double(r.value), 4.0);
}

// Targets the command cannot lay UVs from: refused with nothing made on the mesh.
TEST_F(UVFromGradient, UnusableTargetsAreRefusedBeforeAnythingIsMade) {
    struct Case {
        const char* name;
        std::wstring error;
    };
    const std::wstring notAMap = kTag + L" >> You must select a Gradient WeighMap!";
    const Case cases[] = {
        {"nothing", notAMap},
        {"the object", notAMap},
        {"no root", kTag + L" >> The Gradient WeighMap has no root vertex (weight 0)!"},
        {"half of the mesh",
         kTag + L" >> The Gradient WeighMap must give every vertex of its mesh one weight!"},
        {"a map on a NURBS surface", kTag + L" >> The Gradient WeighMap must lie on a polygon mesh!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvhost::ResetScene();
        CRef plane = RowGrid(L"plane");
        CValue target(CString(L""));
        const std::string name = c.name;
        if (name == "the object") target = CValue(plane);
        if (name == "no root") {
            std::vector<double> w = RowWeights(kPerRow * (kRows + 1));
            for (double& x : w) x += 1.0;
            target = CValue(GradientMap(plane, w));
        }
        if (name == "half of the mesh") {
            Cluster half;
            ASSERT_EQ(Mesh(plane).AddCluster(L"pnt", L"Half", CLongArray(std::vector<LONG>{0, 1, 2, 3, 4, 5}), half),
                      CStatus::OK);
            CValueArray made = Run(L"CreateWeightMap", {CValue(L""), CValue(half.GetRef()), CValue(L"Gradient"),
                                                        CValue(L""), CValue(false)})
                                   .value;
            target = made[0];
        }
        if (name == "a map on a NURBS surface") {
            kvhost::NurbsSurfaceModel surface;
            ASSERT_TRUE(surface.SetPlanePatch({0, 0, 0}, {1, 0, 0}, {0, 0, 1}));
            CRef sheet = Scene().Ref(kvhost::AddSurfaceObject(L"sheet", surface, 0));
            CValueArray made = Run(L"CreateWeightMap", {CValue(L""), CValue(sheet), CValue(L"Gradient"), CValue(L""),
                                                        CValue(false)})
                                   .value;
            ASSERT_EQ(made.GetCount(), 1);
            target = made[0];
        }
        EXPECT_EQ(RunUV(target).status, CStatus::InvalidArgument);
        EXPECT_TRUE(LogHas(c.error));
        // The target's line comes first, whatever becomes of it.
        const CRef given = target.GetType() == CValue::siRef ? CRef(target) : CRef();
        EXPECT_TRUE(LogHas(L"Gradient Map" + given.GetAsText().Std()));
        EXPECT_TRUE(Clusters(plane, L"Texture_Coordinates_AUTO").empty());
        EXPECT_EQ(LogCount(L"Before CreateProjection!"), 0);
    }
}

// A "kqGradientUVs" that does not hold one UV per sample in sample order would be
// written past its end: the command refuses it and leaves it as it was.
TEST_F(UVFromGradient, UVPropertyOfAnotherLayoutIsRefused) {
    CRef plane = RowGrid(L"plane");
    CRef map = GradientMap(plane, RowWeights(kPerRow * (kRows + 1)));
    kvhost::Node* primitive = Scene().Get(X3DObject(plane).GetActivePrimitive().GetRef());
    kvhost::Node* cluster = Scene().CreateCluster(primitive, L"sample", L"Texture_Coordinates_AUTO", {0, 1, 2});
    kvhost::Node* uvs = Scene().CreateClusterProperty(cluster, L"uvspace", L"kqGradientUVs", 3);
    const std::vector<double> before = ClusterProperty(Scene().Ref(uvs)).GetElements().GetArray().Std();
    ASSERT_EQ(before.size(), 9u);

    kvtest::CommandResult r = RunUV(CValue(map));
    EXPECT_EQ(r.status, CStatus::Fail);
    EXPECT_TRUE(LogHas(kTag + L" >> The UV property kqGradientUVs must hold one UV per sample of the mesh!"));
    EXPECT_EQ(LogCount(L"Before CreateProjection!"), 0);
    EXPECT_EQ(ClusterProperty(Scene().Ref(uvs)).GetElements().GetArray().Std(), before);
    EXPECT_EQ(LogCount(kTag + L" Done --------------------------------------"), 0);
}

}  // namespace
