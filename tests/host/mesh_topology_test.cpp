// The stand-in's polygon-mesh topology: neighbour orders, numbering of edges and
// samples, rings, normals, builders and OBJ import.
#include "mesh_builders.h"
#include "mesh_topology.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#ifndef KORVANE_SOURCE_DIR
#error "KORVANE_SOURCE_DIR must name the source tree: these tests read tests/data"
#endif

namespace kvhost {
namespace {

// The 3x3-quad grid, seen from +Y (x grows to the right, z down the page), so
// every quad winds counter-clockwise on this picture:
//
//    0 --- 1 --- 2 --- 3
//    | p0  | p1  | p2  |
//    4 --- 5 --- 6 --- 7
//    | p3  | p4  | p5  |
//    8 --- 9 -- 10 -- 11
//    | p6  | p7  | p8  |
//   12 -- 13 -- 14 -- 15
struct Vec {
    double x, y, z;
};

Vec Sub(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
// Right-handed: Cross((1,0,0), (0,1,0)) is (0,0,1).
Vec Cross(Vec a, Vec b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double Dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// xyz is flat, three doubles per vertex, so vertex v sits at 3v..3v+2; there is no bounds check,
// so v must be below the vertex count.
Vec Position(const MeshData& mesh, int v) { return {mesh.xyz[3 * v], mesh.xyz[3 * v + 1], mesh.xyz[3 * v + 2]}; }
// Same three-doubles-per-vertex layout as PointNormals returns.
Vec Normal(const std::vector<double>& normals, int v) { return {normals[3 * v], normals[3 * v + 1], normals[3 * v + 2]}; }

// Copies the span into a vector so EXPECT_EQ can compare it with a literal and print it on
// failure.
std::vector<int> List(IndexSpan span) { return span.ToVector(); }

std::shared_ptr<const MeshTopology> Topology(const MeshData& mesh)
{
    std::string error;
    std::shared_ptr<const MeshTopology> topology = BuildTopology(mesh, &error);
    // EXPECT rather than ASSERT, so a failed build is recorded and a null pointer is still
    // returned; callers that go on to dereference it ASSERT on it first.
    EXPECT_TRUE(topology) << error;
    return topology;
}

// Newell normal of a polygon (twice its area-weighted normal).
Vec PolygonNormal(const MeshData& mesh, const MeshTopology& topology, int p)
{
    // Newell's sum of cross products of consecutive positions; for the unit square
    // (0,0,0),(1,0,0),(1,1,0),(0,1,0) the terms are 0, (0,0,1), (0,0,1), 0, giving (0,0,2), twice
    // the area along +Z.
    Vec n{0, 0, 0};
    const IndexSpan loop = topology.PolygonVertices(p);
    for (std::size_t i = 0; i < loop.size(); ++i) {
        const Vec a = Position(mesh, loop[i]);
        // The modulo wraps the last vertex back to the first so the loop is closed.
        const Vec b = Position(mesh, loop[(i + 1) % loop.size()]);
        const Vec c = Cross(a, b);
        n = {n.x + c.x, n.y + c.y, n.z + c.z};
    }
    return n;
}

bool PolygonHas(const MeshTopology& topology, int p, int v)
{
    const IndexSpan loop = topology.PolygonVertices(p);
    return std::find(loop.begin(), loop.end(), v) != loop.end();
}

// KORVANE_SOURCE_DIR is set at compile time; the #error above stops the build if it is missing.
std::string DataPath(const std::string& name) { return std::string(KORVANE_SOURCE_DIR) + "/tests/data/" + name; }

class MeshTopologyGrid : public ::testing::Test {
protected:
    // Members initialise in declaration order, so mesh is made before topology reads it; swapping
    // the two lines would build the topology from an empty mesh.
    MeshData mesh = MakeGrid(3.0, 3.0, 3, 3);
    std::shared_ptr<const MeshTopology> topology = Topology(mesh);
};

// ---------------------------------------------------------------- counts, numbering

TEST_F(MeshTopologyGrid, CountsVerticesPolygonsEdgesAndSamples)
{
    // 3x3 subdivisions give 4 x 4 = 16 vertices and 9 quads, 4 rows of 3 horizontal edges plus 4
    // columns of 3 vertical ones = 24 edges, and 9 * 4 = 36 corners.
    EXPECT_EQ(topology->VertexCount(), 16);
    EXPECT_EQ(topology->PolygonCount(), 9);
    EXPECT_EQ(topology->EdgeCount(), 24);
    EXPECT_EQ(topology->SampleCount(), 36);
}

TEST_F(MeshTopologyGrid, NumbersEdgesByFirstAppearanceWalkingCorners)
{
    // p0 = (0 4 5 1) opens edges 0..3, p1 = (1 5 6 2) reuses 5-1 and opens 4..6.
    const std::vector<std::array<int, 2>> expected = {{0, 4}, {4, 5}, {5, 1}, {1, 0}, {5, 6}, {6, 2}, {2, 1}};
    // Each pair is in the direction first walked: p0's corners 0->4, 4->5, 5->1, 1->0, then p1's
    // 5->6, 6->2, 2->1.
    for (int e = 0; e < static_cast<int>(expected.size()); ++e)
        EXPECT_EQ(topology->EdgeVertices(e), expected[e]) << "edge " << e;
    EXPECT_EQ(List(topology->PolygonEdges(0)), (std::vector<int>{0, 1, 2, 3}));
    // Entry i is the edge leaving corner i: p1 walks 1->5 (edge 2, reused), 5->6 (4), 6->2 (5),
    // 2->1 (6).
    EXPECT_EQ(List(topology->PolygonEdges(1)), (std::vector<int>{2, 4, 5, 6}));
    // Corners are numbered across the whole mesh by polygon offset, so p1's first corner is 4
    // because p0 holds corners 0..3.
    EXPECT_EQ(topology->CornerEdge(4), 2);  // corner 0 of p1 owns 1-5, first met as 5-1
    // Edge 1 (4-5) is shared by p0 above and p3 below; edge 0 (0-4) lies on the border with one
    // polygon.
    EXPECT_EQ(List(topology->EdgePolygons(1)), (std::vector<int>{0, 3}));
    EXPECT_EQ(List(topology->EdgePolygons(0)), (std::vector<int>{0}));
}

TEST_F(MeshTopologyGrid, NumbersSamplesByPolygonThenCorner)
{
    // Polygon 4 starts at sample 4 * 4 = 16 because every polygon before it is a quad; its loop (5
    // 9 10 6) gives samples 16 -> 5 and 17 -> 9.
    EXPECT_EQ(topology->PolygonSamples(4).ToVector(), (std::vector<int>{16, 17, 18, 19}));
    EXPECT_EQ(topology->SampleVertex(16), 5);
    EXPECT_EQ(topology->SampleVertex(17), 9);
    EXPECT_EQ(topology->SamplePolygon(17), 4);
    // Vertex 5 is corner 2 of p0 (sample 2), corner 1 of p1 (5), corner 3 of p3 = (4 8 9 5) (15)
    // and corner 0 of p4 (16), listed in ascending order.
    EXPECT_EQ(List(topology->VertexSamples(5)), (std::vector<int>{2, 5, 15, 16}));
    // Every sample must appear in the list of its own vertex, so SampleVertex and VertexSamples
    // stay inverse to each other.
    for (int s = 0; s < topology->SampleCount(); ++s) {
        const std::vector<int> ofVertex = List(topology->VertexSamples(topology->SampleVertex(s)));
        EXPECT_NE(std::find(ofVertex.begin(), ofVertex.end(), s), ofVertex.end()) << "sample " << s;
    }
}

// ---------------------------------------------------------------- vertex fans

struct FanCase {
    const char* name;
    int vertex;
    // Expected neighbour vertices and polygons in fan order, and the fan kind the topology should
    // report.
    std::vector<int> vertices;
    std::vector<int> polygons;
    VertexFan kind;
};

TEST_F(MeshTopologyGrid, ListsVertexNeighboursInFanOrder)
{
    // Polygon i of a fan lies between neighbour i and neighbour i + 1: for vertex 5, p0 holds 1
    // and 4, p3 holds 4 and 9, p4 holds 9 and 6, p1 holds 6 and 1; an open fan has one more vertex
    // than polygons.
    const std::vector<FanCase> cases = {
        {"inner vertex starts at its lowest neighbour", 5, {1, 4, 9, 6}, {0, 3, 4, 1}, VertexFan::Closed},
        {"top border vertex starts at the edge opening its fan", 1, {0, 5, 2}, {0, 1}, VertexFan::Open},
        {"left border vertex starts at the edge opening its fan", 4, {8, 5, 0}, {3, 0}, VertexFan::Open},
        {"corner vertex lists its two border neighbours", 0, {4, 1}, {0}, VertexFan::Open},
        {"opposite corner vertex", 15, {11, 14}, {8}, VertexFan::Open},
    };
    for (const FanCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(List(topology->VertexNeighborVertices(c.vertex)), c.vertices);
        EXPECT_EQ(List(topology->VertexNeighborPolygons(c.vertex)), c.polygons);
        EXPECT_EQ(topology->VertexFanKind(c.vertex), c.kind);
        // Neighbour edge i joins the vertex to neighbour vertex i.
        const IndexSpan edges = topology->VertexNeighborEdges(c.vertex);
        ASSERT_EQ(edges.size(), c.vertices.size());
        for (std::size_t i = 0; i < edges.size(); ++i) {
            // Both ends are sorted because EdgeVertices keeps the direction the edge was first
            // walked, which may face away from the fan's vertex.
            std::array<int, 2> ends = topology->EdgeVertices(edges[i]);
            std::sort(ends.begin(), ends.end());
            std::array<int, 2> expected = {c.vertex, c.vertices[i]};
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(ends, expected) << "edge " << i;
        }
    }
}

TEST_F(MeshTopologyGrid, TwoPlacesAfterANeighbourIsItsOpposite)
{
    // The four inner vertices each have a closed fan of four, so neighbour i + 2 is the one across
    // the vertex and their x and z must average to the centre.
    for (int v : {5, 6, 9, 10}) {
        const IndexSpan around = topology->VertexNeighborVertices(v);
        ASSERT_EQ(around.size(), 4u) << "vertex " << v;
        const Vec centre = Position(mesh, v);
        for (std::size_t i = 0; i < 4; ++i) {
            const Vec a = Position(mesh, around[i]);
            const Vec opposite = Position(mesh, around[(i + 2) % 4]);
            EXPECT_DOUBLE_EQ(a.x + opposite.x, 2 * centre.x) << "vertex " << v << " neighbour " << i;
            EXPECT_DOUBLE_EQ(a.z + opposite.z, 2 * centre.z) << "vertex " << v << " neighbour " << i;
        }
    }
}

struct NamedMesh {
    const char* name;
    MeshData mesh;
};

// The grid has a border and so open fans; the other three are closed, so every vertex's fan is
// Closed or Open, never Irregular.
std::vector<NamedMesh> ManifoldMeshes()
{
    return {{"grid", MakeGrid(3.0, 3.0, 3, 3)},
            {"cube", MakeCube(2.0)},
            {"sphere", MakeSphere(1.0, 8, 5)},
            {"cylinder", MakeCylinder(1.0, 2.0, 6, 2)}};
}

TEST(MeshTopologyFans, ConsecutiveNeighboursShareTheirPolygonWithTheVertex)
{
    for (const NamedMesh& named : ManifoldMeshes()) {
        SCOPED_TRACE(named.name);
        const auto topology = Topology(named.mesh);
        for (int v = 0; v < topology->VertexCount(); ++v) {
            const IndexSpan around = topology->VertexNeighborVertices(v);
            const IndexSpan polygons = topology->VertexNeighborPolygons(v);
            const bool closed = topology->VertexFanKind(v) == VertexFan::Closed;
            ASSERT_TRUE(closed || topology->VertexFanKind(v) == VertexFan::Open) << "vertex " << v;
            // An open fan starts and ends on a border edge, so it lists one more vertex than
            // polygons; a closed fan lists the same number of each.
            ASSERT_EQ(polygons.size() + (closed ? 0 : 1), around.size()) << "vertex " << v;
            for (std::size_t i = 0; i < polygons.size(); ++i) {
                EXPECT_TRUE(PolygonHas(*topology, polygons[i], v));
                EXPECT_TRUE(PolygonHas(*topology, polygons[i], around[i])) << "vertex " << v << " polygon " << i;
                // The modulo only wraps on closed fans; on open fans i + 1 stays below the vertex
                // count, so the last polygon meets the last neighbour.
                EXPECT_TRUE(PolygonHas(*topology, polygons[i], around[(i + 1) % around.size()]))
                    << "vertex " << v << " polygon " << i;
            }
        }
    }
}

TEST(MeshTopologyFans, TurnCounterClockwiseSeenFromTheNormalSide)
{
    for (const NamedMesh& named : ManifoldMeshes()) {
        SCOPED_TRACE(named.name);
        const auto topology = Topology(named.mesh);
        const std::vector<double> normals = PointNormals(*topology, named.mesh.xyz);
        for (int v = 0; v < topology->VertexCount(); ++v) {
            const IndexSpan around = topology->VertexNeighborVertices(v);
            const Vec centre = Position(named.mesh, v);
            // Looping over polygons, not vertices, skips the open fan's step from its last
            // neighbour back to its first, which crosses the border gap.
            for (std::size_t i = 0; i < topology->VertexNeighborPolygons(v).size(); ++i) {
                const Vec turn = Cross(Sub(Position(named.mesh, around[i]), centre),
                                       Sub(Position(named.mesh, around[(i + 1) % around.size()]), centre));
                // The cross product of two consecutive spokes must point to the normal's side, so
                // its dot with the point normal is positive.
                EXPECT_GT(Dot(turn, Normal(normals, v)), 0.0) << "vertex " << v << " step " << i;
            }
        }
    }
}

// Sets, whatever the fan: neighbour vertices are the edge-adjacent vertices, each
// once; neighbour polygons are every polygon holding the vertex, each once.
void ExpectNeighbourSets(const MeshTopology& topology)
{
    // Brute-force sets from the loops alone: each consecutive pair marks both vertices adjacent,
    // and each corner marks its polygon as holding that vertex.
    std::vector<std::set<int>> adjacent(topology.VertexCount());
    std::vector<std::set<int>> holding(topology.VertexCount());
    for (int p = 0; p < topology.PolygonCount(); ++p) {
        const IndexSpan loop = topology.PolygonVertices(p);
        for (std::size_t i = 0; i < loop.size(); ++i) {
            const int a = loop[i];
            const int b = loop[(i + 1) % loop.size()];
            adjacent[a].insert(b);
            adjacent[b].insert(a);
            holding[a].insert(p);
        }
    }
    for (int v = 0; v < topology.VertexCount(); ++v) {
        const std::vector<int> around = List(topology.VertexNeighborVertices(v));
        const std::vector<int> polygons = List(topology.VertexNeighborPolygons(v));
        EXPECT_EQ(std::set<int>(around.begin(), around.end()), adjacent[v]) << "vertex " << v;
        // Sets drop duplicates, so these size checks are what catch a neighbour listed twice.
        EXPECT_EQ(around.size(), adjacent[v].size()) << "vertex " << v;
        EXPECT_EQ(std::set<int>(polygons.begin(), polygons.end()), holding[v]) << "vertex " << v;
        EXPECT_EQ(polygons.size(), holding[v].size()) << "vertex " << v;
        const IndexSpan edges = topology.VertexNeighborEdges(v);
        ASSERT_EQ(edges.size(), around.size());
        for (std::size_t i = 0; i < edges.size(); ++i) {
            const std::array<int, 2> ends = topology.EdgeVertices(edges[i]);
            // Either edge direction is accepted, since EdgeVertices keeps the direction first
            // walked.
            EXPECT_TRUE((ends[0] == v && ends[1] == around[i]) || (ends[1] == v && ends[0] == around[i]));
        }
    }
}

TEST(MeshTopologyFans, ListEveryNeighbourOnceOnManifoldMeshes)
{
    for (const NamedMesh& named : ManifoldMeshes()) {
        SCOPED_TRACE(named.name);
        ExpectNeighbourSets(*Topology(named.mesh));
    }
}

struct IrregularCase {
    const char* name;
    int vertexCount;
    std::vector<int> offsets;
    std::vector<int> loops;
    int vertex;
    // Expected neighbours of the chosen vertex in the fallback order.
    std::vector<int> vertices;
    std::vector<int> polygons;
};

TEST(MeshTopologyFans, FallBackToPolygonOrderOnIrregularVertices)
{
    // Fallback: polygons by index; in each, the vertex after, then the one before.
    const std::vector<IrregularCase> cases = {
        {"two fans touching at one vertex", 5, {0, 3, 6}, {0, 1, 2, 0, 3, 4}, 0, {1, 2, 3, 4}, {0, 1}},
        {"an edge of three polygons", 5, {0, 3, 6, 9}, {0, 1, 2, 1, 0, 3, 0, 1, 4}, 0, {1, 2, 3, 4}, {0, 1, 2}},
        {"two neighbours wound against each other", 4, {0, 3, 6}, {0, 1, 2, 0, 1, 3}, 1, {2, 0, 3}, {0, 1}},
    };
    for (const IrregularCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // For "two fans touching", vertex 0 is in (0 1 2) then (0 3 4): after 1, before 2, after
        // 3, before 4, giving {1,2,3,4}; in the third case vertex 1 gives 2 and 0 from (0 1 2),
        // then 3 from (0 1 3), the repeated 0 skipped.
        const auto topology = MeshTopology::Build(c.vertexCount, c.offsets, c.loops, &error);
        ASSERT_TRUE(topology) << error;
        EXPECT_EQ(topology->VertexFanKind(c.vertex), VertexFan::Irregular);
        EXPECT_EQ(List(topology->VertexNeighborVertices(c.vertex)), c.vertices);
        EXPECT_EQ(List(topology->VertexNeighborPolygons(c.vertex)), c.polygons);
        ExpectNeighbourSets(*topology);
    }
}

TEST(MeshTopologyFans, RandomPolygonSoupsMatchABruteForceOracle)
{
    // Non-manifold on purpose: edges of many polygons, flipped neighbours, bowties.
    std::mt19937 random(20240611);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // At least 6 vertices, so the shuffled pool always holds the up to 5 distinct vertices a
        // polygon draws.
        const int vertexCount = 6 + static_cast<int>(random() % 20);
        std::vector<int> offsets = {0};
        std::vector<int> loops;
        const int polygonCount = 1 + static_cast<int>(random() % 30);
        for (int p = 0; p < polygonCount; ++p) {
            std::vector<int> pool(vertexCount);
            for (int v = 0; v < vertexCount; ++v) pool[v] = v;
            std::shuffle(pool.begin(), pool.end(), random);
            // 3 + random() % 3 takes 3 to 5 vertices from a shuffle, so no loop repeats a vertex,
            // which Build would reject.
            loops.insert(loops.end(), pool.begin(), pool.begin() + 3 + random() % 3);
            offsets.push_back(static_cast<int>(loops.size()));
        }
        std::string error;
        const auto topology = MeshTopology::Build(vertexCount, offsets, loops, &error);
        ASSERT_TRUE(topology) << error;
        ExpectNeighbourSets(*topology);

        // Edges by first appearance; edge polygons and polygon neighbours by brute force.
        std::map<std::pair<int, int>, int> edgeOf;
        std::vector<std::vector<int>> polygonsOf;
        for (int p = 0; p < polygonCount; ++p) {
            for (int c = offsets[p]; c < offsets[p + 1]; ++c) {
                const int a = loops[c];
                // The corner after the last wraps to the polygon's first corner.
                const int b = loops[c + 1 < offsets[p + 1] ? c + 1 : offsets[p]];
                const auto key = std::make_pair(std::min(a, b), std::max(a, b));
                if (!edgeOf.count(key)) {
                    const int e = static_cast<int>(edgeOf.size());
                    edgeOf[key] = e;
                    polygonsOf.emplace_back();
                    // The first walk of an edge also fixes the direction EdgeVertices must report.
                    EXPECT_EQ(topology->EdgeVertices(e), (std::array<int, 2>{a, b}));
                }
                EXPECT_EQ(topology->CornerEdge(c), edgeOf[key]);
                // Loops hold distinct vertices, so a polygon meets any edge at most once and
                // appears at most once in its list.
                polygonsOf[edgeOf[key]].push_back(p);
            }
        }
        ASSERT_EQ(topology->EdgeCount(), static_cast<int>(edgeOf.size()));
        for (int e = 0; e < topology->EdgeCount(); ++e) EXPECT_EQ(List(topology->EdgePolygons(e)), polygonsOf[e]);
        for (int p = 0; p < polygonCount; ++p) {
            std::vector<int> expected;
            // Expected neighbours: the polygon's own edges in order, each edge's other polygons,
            // first appearance kept, itself and repeats dropped.
            for (int e : topology->PolygonEdges(p))
                for (int q : polygonsOf[e])
                    if (q != p && std::find(expected.begin(), expected.end(), q) == expected.end())
                        expected.push_back(q);
            EXPECT_EQ(List(topology->PolygonNeighborPolygons(p)), expected) << "polygon " << p;
        }
    }
}

TEST(MeshTopologyFans, IsolatedVertexHasNoNeighbours)
{
    // Four vertices but one triangle on 0..2, so vertex 3 belongs to nothing and gets empty lists
    // and an empty ring.
    const auto topology = MeshTopology::Build(4, {0, 3}, {0, 1, 2}, nullptr);
    ASSERT_TRUE(topology);
    EXPECT_EQ(topology->VertexFanKind(3), VertexFan::Isolated);
    EXPECT_TRUE(topology->VertexNeighborVertices(3).empty());
    EXPECT_TRUE(topology->VertexNeighborPolygons(3).empty());
    EXPECT_TRUE(topology->VertexNeighborEdges(3).empty());
    EXPECT_TRUE(topology->VertexRing(3, 2).empty());
}

TEST(MeshTopologyFans, IndicesOutOfRangeGiveEmptyAnswers)
{
    // One triangle: vertex 3, polygon 1, edge 3 and corner 3 are all one past the end, and -1 is
    // below it; spans come back empty and single indices as -1.
    const auto topology = MeshTopology::Build(3, {0, 3}, {0, 1, 2}, nullptr);
    ASSERT_TRUE(topology);
    EXPECT_TRUE(topology->VertexNeighborVertices(3).empty());
    EXPECT_TRUE(topology->VertexNeighborVertices(-1).empty());
    EXPECT_TRUE(topology->PolygonVertices(1).empty());
    EXPECT_TRUE(topology->PolygonSamples(1).empty());
    EXPECT_TRUE(topology->EdgePolygons(3).empty());
    EXPECT_EQ(topology->EdgeVertices(3), (std::array<int, 2>{-1, -1}));
    EXPECT_EQ(topology->CornerEdge(3), -1);
    EXPECT_EQ(topology->SampleVertex(-1), -1);
    EXPECT_TRUE(topology->VertexRing(7, 2).empty());
}

// ---------------------------------------------------------------- polygons

TEST_F(MeshTopologyGrid, ListsPolygonNeighboursInEdgeOrder)
{
    const struct {
        const char* name;
        int polygon;
        std::vector<int> neighbours;
    } cases[] = {
        {"centre quad: edges 5-9, 9-10, 10-6, 6-5", 4, {3, 7, 5, 1}},
        {"corner quad skips its border edges", 0, {3, 1}},
        {"border quad", 1, {0, 4, 2}},
        {"opposite corner quad", 8, {7, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(List(topology->PolygonNeighborPolygons(c.polygon)), c.neighbours);
    }
}

TEST(MeshTopologyPolygons, ListANeighbourSharingTwoEdgesOnce)
{
    // Polygon 1 folds over polygon 0 along the edges 1-2 and 2-3.
    const auto topology = MeshTopology::Build(5, {0, 4, 8}, {0, 1, 2, 3, 3, 2, 1, 4}, nullptr);
    ASSERT_TRUE(topology);
    EXPECT_EQ(List(topology->PolygonNeighborPolygons(0)), (std::vector<int>{1}));
    EXPECT_EQ(List(topology->PolygonNeighborPolygons(1)), (std::vector<int>{0}));
}

// ---------------------------------------------------------------- rings

TEST_F(MeshTopologyGrid, VertexRingGoesOutLayerByLayer)
{
    const struct {
        const char* name;
        int vertex;
        int distance;
        std::vector<int> ring;
    } cases[] = {
        {"distance 1 is the fan", 5, 1, {1, 4, 9, 6}},
        {"distance 2 adds the next layer in the order it is met", 5, 2, {1, 4, 9, 6, 0, 2, 8, 13, 10, 7}},
        {"from a corner", 0, 2, {4, 1, 8, 5, 2}},
        {"distance 0 is empty", 5, 0, {}},
    };
    // The walker and VertexRing are checked against each other for every case, so both must give
    // the same order.
    VertexRingWalker walker(*topology);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(topology->VertexRing(c.vertex, c.distance), c.ring);
        EXPECT_EQ(walker.Ring(c.vertex, c.distance), c.ring);
    }
}

TEST_F(MeshTopologyGrid, VertexRingHoldsEveryVertexWithinTheDistanceNearestFirst)
{
    VertexRingWalker walker(*topology);
    for (int v = 0; v < topology->VertexCount(); ++v) {
        for (int distance = 1; distance <= 6; ++distance) {
            const std::vector<int> ring = topology->VertexRing(v, distance);
            EXPECT_EQ(walker.Ring(v, distance), ring);
            // On the grid the edge distance is the Manhattan distance in cells.
            auto steps = [v](int w) { return std::abs(w % 4 - v % 4) + std::abs(w / 4 - v / 4); };
            std::set<int> expected;
            for (int w = 0; w < topology->VertexCount(); ++w)
                if (w != v && steps(w) <= distance) expected.insert(w);
            EXPECT_EQ(std::set<int>(ring.begin(), ring.end()), expected) << "vertex " << v << " distance " << distance;
            EXPECT_EQ(ring.size(), expected.size());
            // Nearest first: step counts never fall along the ring.
            for (std::size_t i = 1; i < ring.size(); ++i)
                EXPECT_LE(steps(ring[i - 1]), steps(ring[i])) << "vertex " << v << " distance " << distance;
        }
    }
}

// ---------------------------------------------------------------- normals

TEST_F(MeshTopologyGrid, FlatGridHasEqualUpNormals)
{
    const std::vector<double> normals = PointNormals(*topology, mesh.xyz);
    ASSERT_EQ(normals.size(), mesh.xyz.size());
    for (int v = 0; v < topology->VertexCount(); ++v) {
        // A flat grid in y = 0 with every quad facing +Y gives exactly (0,1,0) at each vertex.
        EXPECT_DOUBLE_EQ(normals[3 * v], 0.0) << "vertex " << v;
        EXPECT_DOUBLE_EQ(normals[3 * v + 1], 1.0) << "vertex " << v;
        EXPECT_DOUBLE_EQ(normals[3 * v + 2], 0.0) << "vertex " << v;
    }
}

TEST(MeshTopologyNormals, CubeCornersPointAlongTheirDiagonal)
{
    const MeshData cube = MakeCube(2.0);
    const std::vector<double> normals = PointNormals(*Topology(cube), cube.xyz);
    // Corners of the size-2 cube sit at (+-1, +-1, +-1), and the three equal faces around each
    // corner average to p / sqrt(3).
    const double k = 1.0 / std::sqrt(3.0);
    for (int v = 0; v < 8; ++v) {
        const Vec p = Position(cube, v);
        EXPECT_NEAR(normals[3 * v], p.x * k, 1e-12) << "vertex " << v;
        EXPECT_NEAR(normals[3 * v + 1], p.y * k, 1e-12) << "vertex " << v;
        EXPECT_NEAR(normals[3 * v + 2], p.z * k, 1e-12) << "vertex " << v;
    }
}

TEST(MeshTopologyNormals, WeighFacesByArea)
{
    // Vertex 0 is on a box edge between a 1x2 quad facing +Y and a 1x1 quad facing
    // +Z: it gets (0, 2, 1) normalised.
    const std::vector<double> xyz = {0, 0, 0, 1, 0, 0, 1, 0, -2, 0, 0, -2, 1, -1, 0, 0, -1, 0};
    // Polygon 0 is the 1x2 quad in y = 0 and polygon 1 the 1x1 quad in z = 0; an unweighted
    // average would give (0,1,1) / sqrt(2), so the 2:1 ratio shows area weighting.
    const auto topology = MeshTopology::Build(6, {0, 4, 8}, {0, 1, 2, 3, 1, 0, 5, 4}, nullptr);
    ASSERT_TRUE(topology);
    const std::vector<double> normals = PointNormals(*topology, xyz);
    const double length = std::sqrt(5.0);
    EXPECT_NEAR(normals[0], 0.0, 1e-12);
    EXPECT_NEAR(normals[1], 2.0 / length, 1e-12);
    EXPECT_NEAR(normals[2], 1.0 / length, 1e-12);
}

TEST(MeshTopologyNormals, SpherePointsOutwards)
{
    const MeshData sphere = MakeSphere(2.0, 12, 8);
    const std::vector<double> normals = PointNormals(*Topology(sphere), sphere.xyz);
    for (int v = 0; v < sphere.VertexCount(); ++v) {
        const Vec p = Position(sphere, v);
        // With radius 2, Dot / 2 is the cosine between normal and radius; 0.99 allows averaged
        // face normals that are not exactly radial.
        EXPECT_GT(Dot(Normal(normals, v), p) / 2.0, 0.99) << "vertex " << v;
    }
}

TEST(MeshTopologyNormals, VertexWithoutPolygonOrPositionsGetsTheUpAxis)
{
    const auto topology = MeshTopology::Build(4, {0, 3}, {0, 1, 2}, nullptr);
    ASSERT_TRUE(topology);
    std::vector<double> normals;
    // The overload with an output vector reports success; vertex 3 is in no polygon and gets the
    // up axis.
    EXPECT_TRUE(PointNormals(*topology, {0, 0, 0, 0, 0, 1, 1, 0, 0, 5, 5, 5}, normals));
    EXPECT_EQ(Normal(normals, 3).y, 1.0);
    // Three doubles are too few for four vertices: the call fails yet still fills all four normals
    // with the up axis.
    EXPECT_FALSE(PointNormals(*topology, {0, 0, 0}, normals));
    ASSERT_EQ(normals.size(), 12u);
    for (int v = 0; v < 4; ++v) EXPECT_EQ(Normal(normals, v).y, 1.0);
}

// ---------------------------------------------------------------- Build errors

TEST(MeshTopologyBuild, RefusesBadInputWithAClearError)
{
    const struct {
        const char* name;
        int vertexCount;
        std::vector<int> offsets;
        std::vector<int> loops;
        const char* error;
    } cases[] = {
        {"negative vertex count", -1, {0}, {}, "vertex count is negative (-1)"},
        {"no offsets at all", 3, {}, {}, "polygon offsets are empty"},
        {"offsets not starting at 0", 3, {1, 4}, {0, 1, 2}, "polygon offsets must start at 0, not 1"},
        {"offsets not increasing", 3, {0, 3, 3}, {0, 1, 2}, "offset 2 (3) is not above offset 1 (3)"},
        {"polygon of two vertices", 3, {0, 2}, {0, 1}, "polygon 0 has 2 vertices; a polygon needs at least 3"},
        {"last offset short of the loops", 3, {0, 3}, {0, 1, 2, 0}, "last polygon offset (3) differs"},
        {"index past the last vertex", 3, {0, 3}, {0, 1, 3},
         "polygon 0, corner 2: vertex index 3 is out of range [0, 3)"},
        {"negative index", 3, {0, 3, 6}, {0, 1, 2, 2, -1, 0}, "polygon 1, corner 1: vertex index -1 is out of range"},
        {"vertex repeated in a loop", 4, {0, 4}, {0, 1, 0, 2}, "polygon 0 uses vertex 0 more than once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(MeshTopology::Build(c.vertexCount, c.offsets, c.loops, &error));
        // The error is matched as a substring, so only the quoted part must appear; the second
        // Build checks that a null error pointer is accepted and still refuses.
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_FALSE(MeshTopology::Build(c.vertexCount, c.offsets, c.loops, nullptr));
    }
}

TEST(MeshTopologyBuild, AcceptsAMeshWithoutPolygons)
{
    // Offsets {0} alone describe zero polygons, which is valid; every vertex is then Isolated.
    const auto topology = MeshTopology::Build(2, {0}, {}, nullptr);
    ASSERT_TRUE(topology);
    EXPECT_EQ(topology->PolygonCount(), 0);
    EXPECT_EQ(topology->EdgeCount(), 0);
    EXPECT_EQ(topology->VertexFanKind(1), VertexFan::Isolated);
}

// ---------------------------------------------------------------- builders

TEST(MeshBuilders, GridIndexesVerticesRowByRowWithXFastest)
{
    // 2 x 3 subdivisions give 3 columns by 4 rows = 12 vertices and 6 quads, spanning x -1..1 and
    // z -2..2; vertex 5 is row 1, column 2, one z step of 4 / 3 down.
    const MeshData grid = MakeGrid(2.0, 4.0, 2, 3);
    ASSERT_EQ(grid.VertexCount(), 12);
    ASSERT_EQ(grid.PolygonCount(), 6);
    const Vec first = Position(grid, 0);
    const Vec rowOneColumnTwo = Position(grid, 5);
    EXPECT_DOUBLE_EQ(first.x, -1.0);
    EXPECT_DOUBLE_EQ(first.z, -2.0);
    EXPECT_DOUBLE_EQ(rowOneColumnTwo.x, 1.0);
    EXPECT_DOUBLE_EQ(rowOneColumnTwo.y, 0.0);
    EXPECT_DOUBLE_EQ(rowOneColumnTwo.z, -2.0 + 4.0 / 3.0);
    // Polygon 1 winds top-left, down, right, up, the same turn as p0 = (0 4 5 1) in the 3x3
    // picture.
    EXPECT_EQ(std::vector<int>(grid.polyVerts.begin() + 4, grid.polyVerts.begin() + 8),
              (std::vector<int>{1, 4, 5, 2}));
}

TEST(MeshBuilders, PrimitivesHaveTheirDocumentedShape)
{
    const struct {
        const char* name;
        MeshData mesh;
        int vertices, polygons, edges;
    } cases[] = {
        {"cube", MakeCube(1.0), 8, 6, 12},
        {"sphere: 8 x 3 ring vertices and two poles", MakeSphere(1.0, 8, 4), 26, 32, 56},
        {"cylinder: 3 rings of 8, 16 side quads, two caps", MakeCylinder(1.0, 2.0, 8, 2), 24, 18, 40},
        {"too few subdivisions are raised", MakeSphere(1.0, 1, 1), 5, 6, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto topology = Topology(c.mesh);
        ASSERT_TRUE(topology);
        EXPECT_EQ(topology->VertexCount(), c.vertices);
        EXPECT_EQ(topology->PolygonCount(), c.polygons);
        EXPECT_EQ(topology->EdgeCount(), c.edges);
        // Closed and consistently wound: every edge has two polygons, every vertex
        // one closed fan.
        for (int e = 0; e < topology->EdgeCount(); ++e) EXPECT_EQ(topology->EdgePolygons(e).size(), 2u);
        for (int v = 0; v < topology->VertexCount(); ++v)
            EXPECT_EQ(topology->VertexFanKind(v), VertexFan::Closed) << "vertex " << v;
    }
}

TEST(MeshBuilders, SphereHasTrianglesAtItsPolesAndQuadsElsewhere)
{
    const MeshData sphere = MakeSphere(1.5, 6, 4);
    const auto topology = Topology(sphere);
    ASSERT_TRUE(topology);
    // Pole 0 is at the top, +radius on Y, and the last vertex at the bottom.
    const int poles[2] = {0, sphere.VertexCount() - 1};
    EXPECT_DOUBLE_EQ(Position(sphere, poles[0]).y, 1.5);
    EXPECT_DOUBLE_EQ(Position(sphere, poles[1]).y, -1.5);
    for (int p = 0; p < topology->PolygonCount(); ++p) {
        const bool atPole = PolygonHas(*topology, p, poles[0]) || PolygonHas(*topology, p, poles[1]);
        EXPECT_EQ(topology->PolygonVertices(p).size(), atPole ? 3u : 4u) << "polygon " << p;
    }
    for (int v = 0; v < sphere.VertexCount(); ++v) {
        const Vec q = Position(sphere, v);
        EXPECT_NEAR(std::sqrt(Dot(q, q)), 1.5, 1e-12) << "vertex " << v;
    }
}

TEST(MeshBuilders, ClosedPrimitivesWindEveryPolygonOutwards)
{
    for (const NamedMesh& named : ManifoldMeshes()) {
        // The grid lies in y = 0, so its centroids are perpendicular to its normals and the dot
        // product would be 0.
        if (std::string(named.name) == "grid") continue;
        SCOPED_TRACE(named.name);
        const auto topology = Topology(named.mesh);
        for (int p = 0; p < topology->PolygonCount(); ++p) {
            // The centroid is left as a sum rather than a mean, since only the sign of the dot
            // product matters.
            Vec centroid{0, 0, 0};
            for (int v : topology->PolygonVertices(p)) {
                const Vec q = Position(named.mesh, v);
                centroid = {centroid.x + q.x, centroid.y + q.y, centroid.z + q.z};
            }
            // A positive dot means the polygon faces away from the origin, which the closed
            // primitives enclose.
            EXPECT_GT(Dot(PolygonNormal(named.mesh, *topology, p), centroid), 0.0) << "polygon " << p;
        }
    }
}

TEST(MeshBuilders, MeshFromPointsBuildsOrRefuses)
{
    const std::vector<std::array<double, 3>> square = {{0, 0, 0}, {0, 0, 1}, {1, 0, 1}, {1, 0, 0}};
    MeshData mesh;
    std::string error;
    ASSERT_TRUE(MeshFromPoints(square, {{0, 1, 2, 3}}, mesh, error)) << error;
    EXPECT_EQ(mesh.VertexCount(), 4);
    // One quad gives offsets {0, 4}: the start of each polygon plus the end of the last.
    EXPECT_EQ(mesh.polyOffsets, (std::vector<int>{0, 4}));
    EXPECT_EQ(mesh.polyVerts, (std::vector<int>{0, 1, 2, 3}));

    const struct {
        const char* name;
        std::vector<std::array<double, 3>> points;
        std::vector<std::vector<int>> polygons;
        const char* error;
    } cases[] = {
        {"coordinate not finite", {{0, 0, 0}, {1, 0, 0}, {0, 0, NAN}}, {{0, 1, 2}}, "point 2 has a coordinate that is not a finite number"},
        {"polygon of two vertices", square, {{0, 1, 2}, {0, 1}}, "polygon 1 has 2 vertices"},
        {"index past the last point", square, {{0, 1, 4}}, "vertex index 4 is out of range [0, 4)"},
        {"vertex repeated in a loop", square, {{0, 1, 1, 2}}, "polygon 0 uses vertex 1 more than once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The output starts as a cube, and its loops must still equal a fresh cube's after the
        // refused call.
        MeshData untouched = MakeCube(1.0);
        EXPECT_FALSE(MeshFromPoints(c.points, c.polygons, untouched, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(untouched.polyVerts, MakeCube(1.0).polyVerts);
    }
}

// ---------------------------------------------------------------- OBJ

TEST(MeshBuildersObj, ReadsPositionsAndFacesInEveryCornerForm)
{
    MeshData mesh;
    std::string error;
    ASSERT_TRUE(ReadObj(DataPath("obj/two_quads_and_a_triangle.obj"), mesh, error)) << error;
    EXPECT_EQ(mesh.xyz, (std::vector<double>{0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 0, 1, 1, 0, 1, 2, 0, 1, 3, 0, 0.5}));
    EXPECT_EQ(mesh.polyOffsets, (std::vector<int>{0, 4, 8, 11}));
    // The second face's relative indices count back from the 6 vertices read so far.
    EXPECT_EQ(mesh.polyVerts, (std::vector<int>{0, 3, 4, 1, 1, 4, 5, 2, 2, 5, 6}));
    const auto topology = Topology(mesh);
    ASSERT_TRUE(topology);
    const std::vector<double> normals = PointNormals(*topology, mesh.xyz);
    // All seven vertices lie in y = 0 with faces towards +Y, so each normal's y is 1.
    for (int v = 0; v < mesh.VertexCount(); ++v) EXPECT_DOUBLE_EQ(normals[3 * v + 1], 1.0) << "vertex " << v;
}

TEST(MeshBuildersObj, ReadsWindowsLineEndings)
{
    const std::string path = ::testing::TempDir() + "kvhost_crlf_triangle.obj";
    {
        // Binary mode keeps the \r\n bytes as written on every platform.
        std::ofstream out(path, std::ios::binary);
        out << "v 0 0 0\r\nv 0 0 1\r\nv 1 0 0\r\nf 1 2 3\r\n";
    }
    MeshData mesh;
    std::string error;
    EXPECT_TRUE(ReadObj(path, mesh, error)) << error;
    EXPECT_EQ(mesh.polyVerts, (std::vector<int>{0, 1, 2}));
    // The checks above are EXPECT, not ASSERT, so the temporary file is removed even when they
    // fail.
    std::remove(path.c_str());
}

TEST(MeshBuildersObj, RefusesMalformedFilesWithTheLineAndLeavesTheMeshUntouched)
{
    const struct {
        const char* file;
        const char* error;
    } cases[] = {
        {"face_with_two_corners.obj", "line 5: a face needs at least 3 vertices, found 2"},
        {"face_index_zero.obj", "line 4: face corner '0': index 0 is not valid"},
        {"face_index_past_last_vertex.obj", "line 5: face uses vertex 5 but the file has 3 vertices"},
        {"face_relative_index_before_first.obj", "line 4: face corner '-4' points before the first vertex (3 read so far)"},
        {"face_corner_with_four_parts.obj", "line 4: face corner '1/1/1/1' is not v, v/vt, v//vn or v/vt/vn"},
        {"face_repeats_a_vertex.obj", "line 4: face uses vertex 1 more than once"},
        {"vertex_value_not_a_number.obj", "line 2: vertex value 'two' is not a number"},
        {"vertex_with_two_values.obj", "line 2: a vertex needs x, y and z, found 2 values"},
        {"vertex_value_not_finite.obj", "line 3: vertex value 'nan' is not a finite number"},
        {"no_such_file.obj", "cannot open OBJ file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The mesh starts as a cube, and all three arrays must be unchanged after the refused
        // read; the error must name the line at fault.
        MeshData mesh = MakeCube(1.0);
        std::string error;
        EXPECT_FALSE(ReadObj(DataPath(std::string("obj/malformed/") + c.file), mesh, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        const MeshData cube = MakeCube(1.0);
        EXPECT_EQ(mesh.xyz, cube.xyz);
        EXPECT_EQ(mesh.polyOffsets, cube.polyOffsets);
        EXPECT_EQ(mesh.polyVerts, cube.polyVerts);
    }
}

}  // namespace
}  // namespace kvhost
