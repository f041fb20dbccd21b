// The smooth map: its operator on small grids (the walk, the passes, the
// post-processing, the cache), its property and page, and its apply command.
#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>

#include "builtin_commands.h"
#include "command_init.h"
#include "host_fixture.h"
#include "param_table.h"
#include "page_text.h"
#include "kqSmoothMapOp.h"
#include "kqWeightPostProcess.h"
#include "mesh_builders.h"

namespace {

using namespace XSI;
using kvhost::PluginHost;

// A single quad: loop (0, 2, 3, 1), so corner 0 has the edge neighbours 1 and 2
// and the opposite corner 3.
const std::vector<double> kQuad = {1, 2, 4, 8};

void ExpectWeights(const std::vector<double>& actual, const std::vector<double>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(actual[k], expected[k], 1e-12) << "element " << k;
}

class SmoothMap : public kvtest::HostTest {
protected:
    // A grid, a weight map over `points` (every point when empty), the property and the operator.
    void Build(int subdiv, const std::vector<LONG>& points, const std::vector<double>& weights) {
        grid = Grid(L"grid", subdiv, subdiv);
        CRef target = grid;
        if (!points.empty()) {
            Cluster part;
            Geometry geometry = X3DObject(grid).GetActivePrimitive().GetGeometry();
            ASSERT_EQ(geometry.AddCluster(siVertexCluster, L"Part", CLongArray(points), part), CStatus::OK);
            target = part;
        }
        kvtest::CommandResult made = Run(L"CreateWeightMap", {CValue(L""), CValue(target), CValue(L"Map")});
        ASSERT_EQ(made.status, CStatus::OK);
        map = CValueArray(made.value)[0];
        Input(weights);
        prop = SceneItem(SIObject(map).GetParent()).AddProperty(L"Korvane_kqSmoothMapProp", false, L"Map_SmoothMap");
        ASSERT_TRUE(CustomProperty(prop).IsValid());
        kvtest::CommandResult applied = Run(
            L"ApplyOp",
            {CValue(L"kqSmoothMapOp"), CValue(map.GetAsText() + L";" + grid.GetAsText() + L";" + prop.GetAsText())});
        ASSERT_EQ(applied.status, CStatus::OK);
        op = CValueArray(applied.value)[0];
        ASSERT_TRUE(Operator(op).IsValid());
    }

    // The same on a mesh object of its own: a weight map over `points` (every
    // point when empty), the property and the operator.
    void BuildOn(const kvhost::MeshData& mesh, const std::vector<LONG>& points) {
        std::string error;
        grid = Scene().Ref(kvhost::AddMeshObject(L"mixed", mesh, 0, error));
        ASSERT_TRUE(grid.IsValid()) << error;
        CRef target = grid;
        if (!points.empty()) {
            Cluster part;
            ASSERT_EQ(X3DObject(grid).GetActivePrimitive().GetGeometry().AddCluster(siVertexCluster, L"Part",
                                                                                    CLongArray(points), part),
                      CStatus::OK);
            target = part;
        }
        map = CValueArray(Run(L"CreateWeightMap", {CValue(L""), CValue(target), CValue(L"Map")}).value)[0];
        prop = SceneItem(SIObject(map).GetParent()).AddProperty(L"Korvane_kqSmoothMapProp", false, L"Map_SmoothMap");
        op = CValueArray(Run(L"ApplyOp", {CValue(L"kqSmoothMapOp"), CValue(map.GetAsText() + L";" +
                                                                           grid.GetAsText() + L";" +
                                                                           prop.GetAsText())})
                             .value)[0];
        ASSERT_TRUE(Operator(op).IsValid());
    }

    void Input(const std::vector<double>& weights) {
        ASSERT_EQ(ClusterProperty(map).GetElements().PutArray(CDoubleArray(weights)), CStatus::OK);
    }
    void Set(const wchar_t* name, const CValue& value) {
        ASSERT_EQ(CustomProperty(prop).PutParameterValue(name, value), CStatus::OK) << CString(name).GetAsciiString();
    }
    std::vector<double> Evaluate(double frame = 1.0) {
        Scene().frame = frame;
        Scene().Evaluate();
        return Weights(map);
    }
    CkqSmoothMapOp* State() {
        return static_cast<CkqSmoothMapOp*>(static_cast<void*>(Scene().Get(op)->op->userData));
    }

    CRef grid, map, prop, op;
};

struct SmoothCase {
    const char* name;
    int subdiv;
    std::vector<LONG> points;  // the map's cluster; empty: the whole grid
    std::vector<double> input;
    long radius, repeat;
    bool faces;
    long postProcess;
    double min, max;
    std::vector<double> expected;
};

TEST_F(SmoothMap, EachPointBecomesTheMeanOfWhatItsWalkCounts) {
    // The first pass of the quad: corner 0 counts 2, 1 and the opposite corner
    // 3 twice (met from 1 and from 2, beyond the depth, so never marked).
    const std::vector<double> pass1 = {5.5, 4.25, 3.25, 2.0};
    // The second pass reads only the first: each corner from pass1 the same way.
    const std::vector<double> pass2 = {2.875, 3.5, 4.0, 4.625};
    const SmoothCase cases[] = {
        {"edge neighbours, depth 1", 1, {}, kQuad, 1, 1, false, 0, 0, 1, pass1},
        {"a second pass smooths the first, never the pass being made", 1, {}, kQuad, 1, 2, false, 0, 0, 1, pass2},
        // Depth 2 from corner 0: 2, then 3 (walked on), then 1 beyond the
        // depth; 1 again from 0, now walked on: 3 and 2 are marked by then.
        {"depth 2 marks the corner the first branch walked into", 1, {}, kQuad, 2, 1, false, 0, 0, 1,
         {(4 + 8 + 2 * 2) / 4.0, (1 + 4 + 2 * 8) / 4.0, (8 + 2 + 2 * 1) / 4.0, (1 + 2 + 2 * 4) / 4.0}},
        // Face neighbours list the whole quad in its loop order 0, 2, 3, 1 for
        // every corner, the corner itself already marked; of the other three
        // the later ones are met again from each earlier one (beyond the depth).
        {"face neighbours", 1, {}, kQuad, 1, 1, true, 0, 0, 1,
         {(4 + 2 * 8 + 3 * 2) / 6.0, (1 + 2 * 4 + 3 * 8) / 6.0, (1 + 2 * 8 + 3 * 2) / 6.0, (1 + 2 * 4 + 3 * 2) / 6.0}},
        {"clamp", 1, {}, kQuad, 1, 1, false, 1, 3, 5, {5.0, 4.25, 3.25, 3.0}},
        {"clamp with Min above Max gives Min", 1, {}, kQuad, 1, 1, false, 1, 2, 1, {2, 2, 2, 2}},
        {"change range of one pass reaches Min and Max", 1, {}, kQuad, 1, 1, false, 2, 0, 1,
         {1.0, 2.25 / 3.5, 1.25 / 3.5, 0.0}},
        {"change range remembers the extremes of the earlier passes", 1, {}, kQuad, 1, 2, false, 2, 0, 1,
         {0.875 / 3.5, 1.5 / 3.5, 2.0 / 3.5, 2.625 / 3.5}},
        {"post-process modes 3 and 4 do nothing", 1, {}, kQuad, 1, 1, false, 3, 10, 20, pass1},
        {"a constant stays constant, deep and repeated", 3, {}, std::vector<double>(16, 0.7), 3, 4, true, 0, 0, 1,
         std::vector<double>(16, 0.7)},
        // Points outside the cluster weigh 0: corner 0 counts 3 twice and
        // zeros, corner 3 counts 0 twice and zeros; the elements keep their order.
        {"a part of the quad, listed out of order", 1, {3, 0}, {8, 1}, 1, 1, false, 0, 0, 1, {0.5, 4.0}},
        {"a point whose walk meets only points outside the cluster becomes 0", 2, {0, 8}, {5, 7}, 1, 1, false, 0, 0,
         1, {0, 0}},
    };
    for (const SmoothCase& c : cases) {
        SCOPED_TRACE(c.name);
        kvhost::ResetScene();
        Build(c.subdiv, c.points, c.input);
        Set(L"Radius", CValue(c.radius));
        Set(L"Repeat", CValue(c.repeat));
        Set(L"UseFaceNeighbors", CValue(c.faces));
        Set(L"OpWeightPostProcess", CValue(c.postProcess));
        Set(L"Min", CValue(c.min));
        Set(L"Max", CValue(c.max));
        ExpectWeights(Evaluate(), c.expected);
    }
}

// The weights as one evaluation computes them walking every point anew at every
// pass: what the kept walks and the passes spread over threads must give, bit
// for bit.
std::vector<double> WalkedWeights(const CRef& object, const std::vector<LONG>& elements,
                                  const std::vector<double>& input, long radius, long repeat, bool faces,
                                  long postProcess, double min, double max) {
    CSmoothNeighbors neighbors;
    neighbors.Reset(PolygonMesh(X3DObject(object).GetActivePrimitive().GetGeometry()).GetVertices(), faces);
    const long nbVertices = neighbors.VertexCount();
    std::vector<double> current(size_t(nbVertices), 0.0), next(size_t(nbVertices), 0.0);
    for (size_t k = 0; k < elements.size(); ++k) current[size_t(elements[k])] = input[k];
    CWeightPostProcess post(postProcess, min, max);
    CSmoothVisited visited;
    visited.Reset(nbVertices);
    std::vector<CSmoothWalkFrame> stack;
    for (long pass = 0; pass < repeat; ++pass) {
        for (LONG i : elements) {
            double sum = 0.0;
            long found = 0;
            if (radius > 0) {
                visited.ClearAll();
                recursiveSmooth(neighbors, current, found, visited, sum, i, 1, radius, stack);
            } else {
                quickSmooth(neighbors, current, found, sum, i);
            }
            next[size_t(i)] = post.ProcessValue(found > 0 ? sum / double(found) : current[size_t(i)]);
        }
        current = next;
    }
    CDoubleArray result(LONG(elements.size()));
    for (size_t k = 0; k < elements.size(); ++k) result[LONG(k)] = next[size_t(elements[k])];
    post.ChangeRange(result);
    return result.Std();
}

// A 6 x 6 grid whose quads are, one in three, split in two triangles, so that
// points have 4 to 8 neighbours; `swap` exchanges the numbers of two points
// in the loops, which keeps every count of the mesh.
kvhost::MeshData MixedGrid(bool swap) {
    const kvhost::MeshData grid = kvhost::MakeGrid(6, 6, 6, 6);
    kvhost::MeshData mesh;
    mesh.xyz = grid.xyz;
    for (int p = 0; p < grid.PolygonCount(); ++p) {
        std::vector<int> loop(grid.polyVerts.begin() + grid.polyOffsets[p],
                              grid.polyVerts.begin() + grid.polyOffsets[p + 1]);
        for (int& v : loop)
            if (swap && (v == 8 || v == 30)) v = v == 8 ? 30 : 8;
        auto add = [&](std::vector<int> l) {
            mesh.polyVerts.insert(mesh.polyVerts.end(), l.begin(), l.end());
            mesh.polyOffsets.push_back(int(mesh.polyVerts.size()));
        };
        if (p % 3 == 1) {
            add({loop[0], loop[1], loop[2]});
            add({loop[0], loop[2], loop[3]});
        } else {
            add(loop);
        }
    }
    return mesh;
}

bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST_F(SmoothMap, KeptWalksGiveTheWeightsOfWalkingAnewBitForBit) {
    // A part of the mesh listed out of order, so that the walks also meet points outside it.
    std::vector<LONG> part;
    for (LONG v = 48; v >= 0; --v)
        if (v % 5 != 2) part.push_back(v);
    std::mt19937 random(11);
    std::uniform_real_distribution<double> weight(-0.5, 1.5);
    std::vector<double> input(part.size());
    for (double& w : input) w = weight(random);
    BuildOn(MixedGrid(false), part);

    struct Setting {
        const char* name;
        long threads;            // 0: the operator's own choice, which keeps a map this small on one thread
        size_t maxWalkEntries;   // 0: every pass walks anew
    };
    const Setting settings[] = {
        {"kept walks, one thread", 0, size_t(32) << 20},
        {"kept walks, four threads", 4, size_t(32) << 20},
        {"walks too large to keep, four threads", 4, 0},
    };
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.name);
        State()->lThreads = setting.threads;
        State()->lMinParallelElements = setting.threads ? 1 : 16384;
        State()->lMaxWalkEntries = setting.maxWalkEntries;
        for (long radius : {1L, 2L, 3L})
            for (bool faces : {false, true})
                for (long postProcess : {0L, 1L, 2L}) {
                    SCOPED_TRACE(testing::Message() << "radius " << radius << " faces " << faces << " post "
                                                    << postProcess);
                    Set(L"Radius", CValue(radius));
                    Set(L"Repeat", CValue(3L));
                    Set(L"UseFaceNeighbors", CValue(faces));
                    Set(L"OpWeightPostProcess", CValue(postProcess));
                    Set(L"Min", CValue(0.25));
                    Set(L"Max", CValue(0.75));
                    Input(input);
                    EXPECT_TRUE(SameBits(Evaluate(), WalkedWeights(grid, part, input, radius, 3, faces,
                                                                   postProcess, 0.25, 0.75)));
                }
    }
}

TEST_F(SmoothMap, ListsAndWalksAreMadeAgainOnlyWhenWhatTheyDependOnChanges) {
    BuildOn(MixedGrid(false), {});
    std::string error;
    std::vector<LONG> all(49);
    for (LONG v = 0; v < 49; ++v) all[size_t(v)] = v;
    std::vector<double> input(49);
    for (size_t v = 0; v < input.size(); ++v) input[v] = double(v % 7) / 6.0;

    auto expectBuilds = [&](long topology, long walks, bool faces, long radius) {
        EXPECT_TRUE(SameBits(Evaluate(), WalkedWeights(grid, all, input, radius, 1, faces, 0, 0, 1)));
        EXPECT_EQ(State()->lTopologyBuilds, topology);
        EXPECT_EQ(State()->lWalkBuilds, walks);
    };
    Input(input);
    expectBuilds(1, 1, false, 1);
    // New weights and new positions: nothing to make again.
    for (double& w : input) w = 1.0 - w;
    Input(input);
    std::vector<double> xyz = Scene().Get(X3DObject(grid).GetActivePrimitive())->geometry->xyz;
    for (double& c : xyz) c *= 2.0;
    ASSERT_TRUE(kvhost::SetPoints(Scene().Get(X3DObject(grid).GetActivePrimitive()), xyz, nullptr, error));
    expectBuilds(1, 1, false, 1);
    // Another depth: the same lists, new walks.
    Set(L"Radius", CValue(2L));
    expectBuilds(1, 2, false, 2);
    // The lists through the polygons: new lists, new walks.
    Set(L"UseFaceNeighbors", CValue(true));
    expectBuilds(2, 3, true, 2);
    // Two points renumbered in the loops: every count stays, the lists change.
    kvhost::Node* primitive = Scene().Get(X3DObject(grid).GetActivePrimitive());
    primitive->geometry->topology = kvhost::BuildTopology(MixedGrid(true), &error);
    ASSERT_TRUE(primitive->geometry->topology) << error;
    ++primitive->geometry->version;
    expectBuilds(3, 4, true, 2);
    // The cluster's first two elements exchanged: the same lists, new walks.
    std::vector<LONG>& elements = Scene().Get(SIObject(map).GetParent())->cluster->elements;
    std::swap(elements[0], elements[1]);
    std::swap(all[0], all[1]);
    std::swap(input[0], input[1]);
    Input(input);
    expectBuilds(3, 5, true, 2);
}

// The polygon loops of a mesh, one list each.
std::vector<std::vector<int>> Loops(const kvhost::MeshData& mesh) {
    std::vector<std::vector<int>> loops;
    for (int p = 0; p < mesh.PolygonCount(); ++p)
        loops.emplace_back(mesh.polyVerts.begin() + mesh.polyOffsets[p], mesh.polyVerts.begin() + mesh.polyOffsets[p + 1]);
    return loops;
}

// Rewirings that keep the counts of points, polygons, edges and corners, and
// the order in which the polygons first use each point: only the wiring itself
// tells them.
TEST_F(SmoothMap, RewiringThatKeepsEveryCountIsSeen) {
    struct Edit {
        const char* name;
        std::vector<std::vector<int>> from, to;  // neighbouring loops of MixedGrid, and what they become
    };
    const Edit edits[] = {
        {"a triangle diagonal flipped", {{8, 15, 16}, {8, 16, 9}}, {{8, 15, 9}, {15, 16, 9}}},
        {"a quad edge spun: two quads become a pentagon and a triangle", {{16, 23, 24, 17}, {17, 24, 25, 18}},
         {{16, 23, 24, 18, 17}, {24, 25, 18}}},
    };
    std::vector<LONG> all(49);
    for (LONG v = 0; v < 49; ++v) all[size_t(v)] = v;
    std::mt19937 random(5);
    std::uniform_real_distribution<double> weight(0.0, 1.0);
    std::vector<double> input(49);
    for (double& w : input) w = weight(random);
    for (const Edit& edit : edits)
        for (long radius : {1L, 3L})
            for (bool faces : {false, true}) {
                SCOPED_TRACE(testing::Message() << edit.name << ", radius " << radius << ", faces " << faces);
                kvhost::ResetScene();
                BuildOn(MixedGrid(false), {});
                Set(L"Radius", CValue(radius));
                Set(L"UseFaceNeighbors", CValue(faces));
                Input(input);
                const std::vector<double> before = Evaluate();
                ASSERT_TRUE(SameBits(before, WalkedWeights(grid, all, input, radius, 1, faces, 0, 0, 1)));

                std::vector<std::vector<int>> loops = Loops(MixedGrid(false));
                for (size_t k = 0; k < edit.from.size(); ++k) {
                    auto found = std::find(loops.begin(), loops.end(), edit.from[k]);
                    ASSERT_NE(found, loops.end()) << "loop " << k;
                    *found = edit.to[k];
                }
                std::string error;
                ASSERT_TRUE(kvhost::SetPolygons(Scene().Get(X3DObject(grid).GetActivePrimitive()), loops, error))
                    << error;
                const std::vector<double> after = Evaluate();
                EXPECT_FALSE(SameBits(after, before)) << "the edit moves some weights";
                EXPECT_TRUE(SameBits(after, WalkedWeights(grid, all, input, radius, 1, faces, 0, 0, 1)));
                EXPECT_EQ(State()->lTopologyBuilds, 2);
            }
}

// The walks on their own, for what the property's ranges keep the operator
// from reaching: the direct form and the depths beyond any call stack.
TEST_F(SmoothMap, WalksOnTheirOwn) {
    Build(1, {}, kQuad);
    CSmoothNeighbors neighbors;
    neighbors.Reset(PolygonMesh(X3DObject(grid).GetActivePrimitive().GetGeometry()).GetVertices(), false);
    const std::vector<double> w = kQuad;

    long count = 0;
    double sum = 0.0;
    quickSmooth(neighbors, w, count, sum, 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(sum, 2 + 4);

    // Recorded, a walk lists what it counts in the order it adds it; depth 0
    // (which the property's range keeps the operator from) lists the direct neighbours.
    neighbors.AskAll();
    CSmoothWalks walks;
    ASSERT_TRUE(walks.Record(neighbors, std::vector<LONG>{0, 3}, 0, 100, 1));
    auto listed = [&](size_t k) {
        std::vector<uint32_t> out;
        for (size_t p = walks.Begin(k); p < walks.End(k); ++p) out.push_back(walks.At(p));
        return out;
    };
    EXPECT_EQ(listed(0), (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(listed(1), (std::vector<uint32_t>{1, 2}));
    ASSERT_TRUE(walks.Record(neighbors, std::vector<LONG>{0, 99}, 2, 100, 1));
    EXPECT_EQ(listed(0), (std::vector<uint32_t>{2, 3, 1, 1})) << "depth 2 from corner 0";
    EXPECT_EQ(listed(1), std::vector<uint32_t>()) << "a point the mesh does not have walks nowhere";
    EXPECT_FALSE(walks.Record(neighbors, std::vector<LONG>{0, 3}, 2, 7, 1)) << "more than allowed";

    // A long strip of quads walked to a depth that reaches its far end.
    kvhost::ResetScene();
    const int n = 200000;
    std::string error;
    CRef strip = Scene().Ref(kvhost::AddMeshObject(L"strip", kvhost::MakeGrid(n, 1, n, 1), 0, error));
    neighbors.Reset(PolygonMesh(X3DObject(strip).GetActivePrimitive().GetGeometry()).GetVertices(), false);
    const std::vector<double> ones(size_t(neighbors.VertexCount()), 1.0);
    CSmoothVisited visited;
    visited.Reset(neighbors.VertexCount());
    std::vector<CSmoothWalkFrame> stack;
    count = 0;
    sum = 0.0;
    recursiveSmooth(neighbors, ones, count, visited, sum, 0, 1, 10 * n, stack);
    EXPECT_GE(count, neighbors.VertexCount() - 1) << "every other point is reached";
    EXPECT_EQ(sum, double(count));
}

TEST_F(SmoothMap, WeightsWhoseSumOverflowsKeepTheirMean) {
    // Every weight near the largest double: each sum overflows, the mean does not.
    const double huge = 1.5e308;
    Build(3, {}, std::vector<double>(16, huge));
    const struct {
        const char* name;
        long threads;
        size_t maxWalkEntries;  // 0: every pass walks anew
    } settings[] = {{"kept walks", 0, size_t(32) << 20}, {"walks anew, four threads", 4, 0}};
    for (const auto& setting : settings) {
        State()->lThreads = setting.threads;
        State()->lMinParallelElements = setting.threads ? 1 : 16384;
        State()->lMaxWalkEntries = setting.maxWalkEntries;
        for (long radius : {0L, 3L}) {
            SCOPED_TRACE(testing::Message() << setting.name << ", radius " << radius);
            Set(L"Radius", CValue(radius));
            Input(std::vector<double>(16, huge));
            for (double w : Evaluate()) EXPECT_DOUBLE_EQ(w, huge);
        }
    }
}

TEST_F(SmoothMap, ElementWithoutItsPointKeepsItsWeight) {
    Build(1, {}, kQuad);
    // The cluster outlived a change of topology: its last element names a point
    // the mesh no longer has.
    Scene().Get(SIObject(map).GetParent())->cluster->elements[3] = 99;
    // Vertex 3 is outside the map now and weighs 0 in the walks of the others.
    ExpectWeights(Evaluate(), {(2 + 4) / 4.0, (1 + 2 * 4) / 4.0, (1 + 2 * 2) / 4.0, 8.0});
}

// A point that no polygon uses has no neighbour and so no mean: it keeps its
// weight, and the division by a zero count never happens.
TEST_F(SmoothMap, PointWithoutNeighboursKeepsItsWeight) {
    kvhost::MeshData mesh;
    std::string error;
    ASSERT_TRUE(kvhost::MeshFromPoints({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {5, 0, 5}}, {{0, 2, 1}}, mesh, error))
        << error;
    ASSERT_NE(kvhost::AddMeshObject(L"lone", mesh, 0, error), nullptr) << error;
    Build(1, {}, kQuad);  // the grid is only there for the fixture
    kvtest::CommandResult made = Run(L"CreateWeightMap", {CValue(L""), CValue(L"lone"), CValue(L"Map")});
    ASSERT_EQ(made.status, CStatus::OK);
    map = CValueArray(made.value)[0];
    Input({1, 2, 4, 8});
    ASSERT_EQ(Run(L"ApplyOp", {CValue(L"kqSmoothMapOp"), CValue(map.GetAsText() + L";lone;" + prop.GetAsText())})
                  .status,
              CStatus::OK);
    for (long faces : {0L, 1L}) {
        SCOPED_TRACE(faces);
        Set(L"UseFaceNeighbors", CValue(faces != 0));
        Input({1, 2, 4, 8});
        // On a triangle the depth-1 walk counts the corner it meets second
        // twice: once from the first, once from the point. Only the order of
        // the host's lists differs, at corner 2.
        const double corner2 = faces ? (1 + 2 * 2) / 3.0 : (2 + 2 * 1) / 3.0;
        const std::vector<double> expected = {(4 + 2 * 2) / 3.0, (1 + 2 * 4) / 3.0, corner2, 8.0};
        ExpectWeights(Evaluate(), expected);
    }
}

TEST_F(SmoothMap, CachingModeReplaysAFrameUntilTheCacheIsCleaned) {
    Build(1, {}, kQuad);
    Set(L"StartFrame", CValue(1L));
    Set(L"EndFrame", CValue(10L));
    Set(L"OpMode", CValue(2L));
    const std::vector<double> first = Evaluate(3);
    ExpectWeights(first, {5.5, 4.25, 3.25, 2.0});

    Input({0, 0, 0, 0});
    ExpectWeights(Evaluate(3), first);

    kvhost::OpenPage(prop.Id());
    PluginHost::Instance().PageEvent(prop.Id(), 4, prop.Id(), L"CleanCache");
    EXPECT_EQ(CustomProperty(prop).GetParameterValue(L"CleanCacheIdx"), CValue(1L));
    Input({0, 0, 0, 0});
    ExpectWeights(Evaluate(3), {0, 0, 0, 0});

    // Modes 3 and 4 compute as mode 1 and drop the cache.
    for (long mode : {3L, 4L}) {
        SCOPED_TRACE(mode);
        Set(L"OpMode", CValue(mode));
        Input(kQuad);
        ExpectWeights(Evaluate(3), first);
        EXPECT_FALSE(State()->HasCache());
        Input({0, 0, 0, 0});
        ExpectWeights(Evaluate(3), {0, 0, 0, 0});
    }
}

// ---- property and page ----------------------------------------------------------------

TEST_F(SmoothMap, DefineMakesElevenParameters) {
    Scene().playIn = 5;
    Scene().playOut = 50;
    Build(1, {}, kQuad);
    const kvtest::ParamRow rows[] = {
        {L"Enable", CValue::siBool, 5, L"Enable", CValue(true), false, 0, 0, 0, 0},
        {L"OpMode", CValue::siInt4, 5, L"Mode", CValue(1L), true, 0, 4, 0, 4},
        {L"OpWeightPostProcess", CValue::siInt4, 5, L"OpWeightPostProcess", CValue(0L), true, 0, 4, 0, 4},
        {L"Min", CValue::siDouble, 5, L"Min", CValue(0.0), true, -1000, 1000, 0, 10},
        {L"Max", CValue::siDouble, 5, L"Max", CValue(1.0), true, -1000, 1000, 0, 20},
        {L"StartFrame", CValue::siInt4, 5, L"StartFrame", CValue(5L), true, -10000, 10000, 1, 100},
        {L"EndFrame", CValue::siInt4, 5, L"EndFrame", CValue(50L), true, -10000, 10000, 1, 100},
        {L"CleanCacheIdx", CValue::siInt4, 5, L"CleanCacheIdx", CValue(0L), false, 0, 0, 0, 0},
        {L"Radius", CValue::siInt4, 5, L"Recursivity", CValue(1L), true, 1, 10, 1, 3},
        {L"Repeat", CValue::siInt4, 5, L"Repetitivity", CValue(1L), true, 1, 10, 1, 10},
        {L"UseFaceNeighbors", CValue::siBool, 5, L"UseFaceNeighbors", CValue(false), false, 0, 0, 0, 0},
    };
    const CParameterRefArray params = CustomProperty(prop).GetParameters();
    ASSERT_EQ(params.GetCount(), LONG(std::size(rows)));
    kvtest::ExpectParameterTable(params, rows);
}

const wchar_t* const kPage =
    L"Tab Smooth Weightmap\n"
    L"  Group \"Execution State\"\n"
    L"    Item Enable\n"
    L"  Group \"Mode\"\n"
    L"    Item OpMode \"Mode\" [Combo] NoLabel=True {\" Hold \"=0,\" Read From Input \"=1,"
    L"\" Read From Input - Caching \"=2}\n"
    L"%CACHING%"
    L"  Group \"Smooth\"\n"
    L"    Item Radius\n"
    L"    Item Repeat\n"
    L"    Item UseFaceNeighbors \"Use Face Neighbors\"\n"
    L"  Group \"Post-Process\"\n"
    L"    Item Min\n"
    L"    Item Max\n"
    L"    Item OpWeightPostProcess \"Post-Process\" [Combo] {\" None \"=0,\" Clamp \"=1,\" Change Range \"=2}\n";

std::wstring ExpectedPage(bool caching) {
    std::wstring page = kPage;
    page.replace(page.find(L"%CACHING%"), 9,
                 caching ? L"    Button CleanCache \"Clean Cache\"\n"
                           L"    Item StartFrame \"Start Frame\"\n"
                           L"    Item EndFrame \"End Frame\"\n"
                         : L"");
    return page;
}

class SmoothMapPage : public SmoothMap {
protected:
    std::wstring Page() const {
        return kvtest::PageText(prop);
    }
    void Edit(const wchar_t* name, const CValue& value) {
        kvtest::EditOnPage(prop, name, value);
    }
    long Refreshes() { return kvtest::PageRefreshes(prop); }
};

TEST_F(SmoothMapPage, CachingItemsFollowTheMode) {
    Build(1, {}, kQuad);
    Set(L"OpMode", CValue(2L));
    // DefineLayout has no property: no caching items until the open event.
    PluginHost::Instance().DefineLayout(prop.Id());
    EXPECT_EQ(Page(), ExpectedPage(false));
    EXPECT_NE(CustomProperty(prop).GetPPGLayout().GetAttribute(siUIHelpFile).GetAsText().Std().find(
                  L"smoothmap.html"),
              std::wstring::npos);
    long before = Refreshes();
    PluginHost::Instance().PageEvent(prop.Id(), 1, prop.Id(), L"");
    EXPECT_EQ(Page(), ExpectedPage(true));
    EXPECT_EQ(Refreshes(), before + 1);

    const kvtest::PageStep steps[] = {
        {L"Radius", CValue(3L), true, false},
        {L"Repeat", CValue(2L), true, false},
        {L"UseFaceNeighbors", CValue(true), true, false},
        {L"OpWeightPostProcess", CValue(2L), true, false},
        {L"OpMode", CValue(1L), false, true},
        {L"OpMode", CValue(2L), true, true},
        {L"OpMode", CValue(0L), false, true},
    };
    kvtest::ExpectPageSteps(prop, steps, [&] { return Page(); }, ExpectedPage);

    // Only Clean Cache does something, and the page stays as it is.
    before = Refreshes();
    for (const wchar_t* button : {L"CleanCache", L"Connect", L"CleanCache"})
        PluginHost::Instance().PageEvent(prop.Id(), 4, prop.Id(), button);
    EXPECT_EQ(CustomProperty(prop).GetParameterValue(L"CleanCacheIdx"), CValue(2L));
    EXPECT_EQ(Refreshes(), before);
}

// ---- apply command ------------------------------------------------------------------------

TEST_F(SmoothMap, ApplyCommandDescribesItself) {
    kvtest::ExpectCommandInit(
        {L"Korvane_kqSmoothMapApplyCmd", L"Apply a Smooth to a Weightmap.", L"Apply a Smooth to a Weightmap.", {}});
}

TEST_F(SmoothMap, ApplySmoothsEverySelectedObjectWithTheDefaults) {
    CRef a = Grid(L"a", 1, 1), b = Grid(L"b", 1, 1);
    Scene().selection = {a, b};
    kvtest::CommandResult r = Run(L"Korvane_kqSmoothMapApplyCmd");
    EXPECT_EQ(r.status, CStatus::OK);
    EXPECT_TRUE(r.value.IsEmpty());

    std::vector<std::wstring> expected = {L"[KorvanePlugin] [ Apply SmoothMap ]"};
    for (const wchar_t* object : {L"a", L"b"}) {
        const std::wstring cluster = std::wstring(object) + L".polymsh.cls.WeightMapCls";
        CRef found;
        found.Set(cluster + L".SmoothWeightMap");
        ASSERT_TRUE(found.IsValid());
        CRef property;
        property.Set(cluster + L".SmoothWeightMap_SmoothMap");
        ASSERT_TRUE(CustomProperty(property).IsValid());
        EXPECT_EQ(Scene().Get(property)->property->preset, L"Korvane_kqSmoothMapProp");
        EXPECT_TRUE(Scene().Get(property)->property->pageOpen);
        EXPECT_EQ(CustomProperty(property).GetParameters().GetCount(), 11) << "no operator path is kept";
        CRef oper;
        oper.Set(cluster + L".SmoothWeightMap.kqSmoothMapOp");
        ASSERT_TRUE(Operator(oper).IsValid());
        EXPECT_EQ(Operator(oper).GetPresetName(), L"kqSmoothMapOp");
        expected.push_back(L"[KorvanePlugin] >> Apply to: [" + cluster + L".SmoothWeightMap]");

        // With the defaults every weight becomes the mean its depth-1 walk counts.
        map = found;
        Input(kQuad);
        ExpectWeights(Evaluate(), {5.5, 4.25, 3.25, 2.0});
    }
    std::vector<std::wstring> lines;
    for (const std::wstring& t : LogTexts())
        if (t.rfind(L"[KorvanePlugin] [ ", 0) == 0 || t.rfind(L"[KorvanePlugin] >> Apply to", 0) == 0)
            lines.push_back(t);
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(LogTexts().back(), L"[KorvanePlugin] Done --------------------------------------");
}

TEST_F(SmoothMap, ApplyWithNothingPickedEndsNormally) {
    Grid(L"g", 1, 1);
    PickEnd();
    EXPECT_EQ(Run(L"Korvane_kqSmoothMapApplyCmd").status, CStatus::OK);
    CRef cluster;
    cluster.Set(L"g.polymsh.cls.WeightMapCls");
    EXPECT_FALSE(cluster.IsValid());
    EXPECT_EQ(LogTexts().back(), L"[KorvanePlugin] Done --------------------------------------");
}

}  // namespace
