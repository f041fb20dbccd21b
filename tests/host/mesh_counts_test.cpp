// What a mesh may hold: the makers' counts, computed before anything is made,
// against the bounds that int indices set, and memory that runs out.
#include "mesh_builders.h"
#include "mesh_topology.h"
#include "scene.h"
#include "scene_build.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#endif

namespace {

using namespace kvhost;

TEST(MeshCounts, TheMakersCountWhatTheyMake) {
    struct Row {
        const char* name;
        MeshCounts counts;
        MeshData mesh;
    };
    const Row rows[] = {
        {"grid 3 x 2", GridCounts(3, 2), MakeGrid(1, 1, 3, 2)},
        {"grid of subdivisions below 1", GridCounts(0, -4), MakeGrid(1, 1, 0, -4)},
        {"sphere 5 x 4", SphereCounts(5, 4), MakeSphere(1, 5, 4)},
        {"sphere of subdivisions below 3 and 2", SphereCounts(1, 1), MakeSphere(1, 1, 1)},
        {"cylinder 6 x 3", CylinderCounts(6, 3), MakeCylinder(1, 1, 6, 3)},
        {"cylinder of subdivisions below 3 and 1", CylinderCounts(-1, 0), MakeCylinder(1, 1, -1, 0)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string error;
        const auto topology = BuildTopology(row.mesh, &error);
        ASSERT_TRUE(topology) << error;
        EXPECT_EQ(row.counts.vertices, topology->VertexCount());
        EXPECT_EQ(row.counts.polygons, topology->PolygonCount());
        EXPECT_EQ(row.counts.samples, topology->SampleCount());
        EXPECT_EQ(row.counts.edges, topology->EdgeCount());
    }
}

// Each bound at and one past it, then the makers' counts that reach past them,
// products of ints included, none of which wraps.
TEST(MeshCounts, EachCountIsBoundByWhatAnIntIndexReaches) {
    const long long most = INT_MAX;
    struct Row {
        const char* name;
        MeshCounts counts;
        const char* error;  // null: fits
    };
    const Row rows[] = {
        {"every count at its bound", {most, most - 1, most, most / 2}, nullptr},
        {"vertices past", {most + 1, 1, 3, 3}, "too many vertices: m 2147483648; a mesh holds at most 2147483647"},
        {"polygons past: their offsets hold one more", {3, most, most, 3},
         "too many polygons: m 2147483647; a mesh holds at most 2147483646"},
        {"samples past", {3, 1, most + 1, 3},
         "too many samples (polygon corners): m 2147483648; a mesh holds at most 2147483647"},
        {"edges past: the neighbour lists hold each twice", {3, 1, 3, most / 2 + 1},
         "too many edges: m 1073741824; a mesh holds at most 1073741823"},
        {"the largest square grid", GridCounts(23169, 23169), nullptr},
        {"one more subdivision: edges past", GridCounts(23170, 23170),
         "too many edges: m 1073744140; a mesh holds at most 1073741823"},
        {"a thin grid at the edges' bound", GridCounts(1, 357913940), nullptr},
        {"a thin grid past it", GridCounts(1, 357913941), "too many edges: m 1073741824;"},
        {"a grid past the samples", GridCounts(46339, 46339), "too many samples (polygon corners): m 8589211684;"},
        {"a grid of the largest ints", GridCounts(INT_MAX, INT_MAX),
         "too many vertices: m 4611686018427387904; a mesh holds at most 2147483647"},
        {"a sphere at the polygons' bound", SphereCounts(3, 715827882), "too many samples"},
        {"a sphere past the polygons, not the vertices", SphereCounts(4, 536870912), "too many polygons: m 2147483648;"},
        {"a sphere of the largest ints", SphereCounts(INT_MAX, INT_MAX), "too many vertices: m 4611686011984936964;"},
        {"a cylinder of the largest ints", CylinderCounts(INT_MAX, INT_MAX), "too many vertices: m 4611686016279904256;"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string error;
        const bool fits = MeshCountsFit(row.counts, "m", error);
        if (row.error) {
            EXPECT_FALSE(fits);
            EXPECT_EQ(error.rfind(row.error, 0), 0u) << error;
        } else {
            EXPECT_TRUE(fits) << error;
        }
    }
    EXPECT_THROW(MakeGrid(1, 1, 1, 357913941), std::length_error);
}

// A limit of one's own lowers every bound but the edges', which follow from the polygons.
TEST(MeshCounts, ALimitOfOnesOwnLowersTheBounds) {
    SetMeshCountLimit(20);
    std::string error[4];
    const bool fits[] = {MeshCountsFit({20, 20, 20, 1073741823}, "m", error[0]),
                         MeshCountsFit({21, 1, 3, 3}, "m", error[1]),
                         MeshCountsFit({3, 1, 21, 3}, "m", error[2]),
                         CountFits(21, "points", "m", error[3], kMaxObjectPoints, "a hair object")};
    SetMeshCountLimit(INT_MAX);
    EXPECT_TRUE(fits[0]) << error[0];
    EXPECT_FALSE(fits[1]);
    EXPECT_EQ(error[1], "too many vertices: m 21; a mesh holds at most 20");
    EXPECT_FALSE(fits[2]);
    EXPECT_EQ(error[2], "too many samples (polygon corners): m 21; a mesh holds at most 20");
    EXPECT_FALSE(fits[3]);
    EXPECT_EQ(error[3], "too many points: m 21; a hair object holds at most 20");
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
// Under a cap on the address space, in a child process: a mesh within the
// bounds whose memory cannot be had is an error saying so, and the scene stays
// as it was. The cap is set a little above what the child already uses, so
// nothing near the mesh's size is ever allocated.
int InChildUnderAddressCap(long long headroomBytes, int (*body)()) {
    const pid_t pid = fork();
    if (pid == 0) {
        long long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t cap = rlim_t(pages * sysconf(_SC_PAGESIZE) + headroomBytes);
        const rlimit limit{cap, cap};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(90);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(MeshCounts, MemoryThatCannotBeHadIsAnErrorThatLosesNothing) {
    // A grid of 400 M points asks for its positions first: 9.6 GB, refused whole.
    EXPECT_EQ(InChildUnderAddressCap(256 << 20,
                                     [] {
                                         try {
                                             MakeGrid(1, 1, 20000, 20000);
                                         } catch (const std::runtime_error& e) {
                                             return std::string(e.what()) ==
                                                            "not enough memory: subdivX 20000 and subdivZ 20000 "
                                                            "make 400040001 vertices and 1600000000 samples "
                                                            "(polygon corners)"
                                                        ? 0
                                                        : 1;
                                         }
                                         return 2;
                                     }),
              0);
    // A grid of 2.25 M points is made in about 100 MB; its topology needs
    // several times that.
    EXPECT_EQ(InChildUnderAddressCap(160 << 20,
                                     [] {
                                         std::string error;
                                         if (AddMeshObject(L"g", MakeGrid(1, 1, 1500, 1500), 0, error)) return 1;
                                         if (error.rfind("not enough memory for the topology of 2253001 vertices "
                                                         "and 9000000 samples",
                                                         0) != 0)
                                             return 2;
                                         return TheScene().FindByFullName(L"g") ? 3 : 0;
                                     }),
              0);
}
#endif

}  // namespace
