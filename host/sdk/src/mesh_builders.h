// Polygon meshes for the stand-in's scene and shell: primitives (grid, cube, sphere,
// cylinder), meshes from given points and polygons, and OBJ import.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace kvhost {

class MeshTopology;

// Positions and polygon loops of a mesh, in the CSR form MeshTopology::Build takes.
// Every builder winds its polygons counter-clockwise seen from outside (right-hand
// rule), so PointNormals points outwards.
struct MeshData {
    std::vector<double> xyz;            // 3 doubles per vertex
    std::vector<int> polyOffsets{0};    // polygon count + 1 entries, starting at 0
    std::vector<int> polyVerts;         // the loops, one after the other

    int VertexCount() const { return static_cast<int>(xyz.size() / 3); }
    int PolygonCount() const { return static_cast<int>(polyOffsets.size()) - 1; }
};

// What one mesh may hold, set by the index type of its tables: every index and
// offset of a mesh and of its topology is an int. Vertices and samples (polygon
// corners) reach INT_MAX; polygons one fewer, since their offsets hold one entry
// more than there are polygons; edges half as many, since the neighbour lists
// hold every edge at both of its vertices. A hair, curve or surface object holds
// up to INT_MAX points.
constexpr long long kMaxMeshVertices = 2147483647;
constexpr long long kMaxMeshPolygons = 2147483646;
constexpr long long kMaxMeshSamples = 2147483647;
constexpr long long kMaxMeshEdges = 1073741823;
constexpr long long kMaxObjectPoints = 2147483647;

// A limit of one's own (korvane-host --max-mesh-count) lowers every bound above
// but the edges' to at most that many; by default there is none (INT_MAX).
int MeshCountLimit();
// Sets the limit, clamped into 1..INT_MAX.
void SetMeshCountLimit(long long limit);

// Whether `count` items of the kind `what` ("vertices", "polygons"...) stay within
// `bound`, lowered to MeshCountLimit(). Otherwise false, with `error` saying "too
// many <what>: <made> <count>; <holder> holds at most <bound>", where `made` tells
// what asked for them ("subdivX 5000 and subdivZ 5000 make", "the point list holds").
bool CountFits(long long count, const char* what, const std::string& made, std::string& error,
               long long bound, const char* holder = "a mesh");

// The counts of a mesh, in 64 bits. The makers' counts saturate at LLONG_MAX,
// which only a count past its bound reaches (see MeshCountsFit's order).
struct MeshCounts {
    long long vertices = 0;
    long long polygons = 0;
    long long samples = 0;
    long long edges = 0;  // 0 when not known before the topology is built
};
// The counts of MakeGrid, MakeSphere and MakeCylinder for these subdivisions
// (clamped as they clamp them), computed without making anything.
MeshCounts GridCounts(int subdivX, int subdivZ);
MeshCounts SphereCounts(int subdivU, int subdivV);
MeshCounts CylinderCounts(int subdivU, int subdivV);
// CountFits on vertices, polygons, samples, then edges, against the bounds above;
// `error` names the first count past its bound. Vertices and polygons come first:
// within their bounds, the makers' other counts are exact.
bool MeshCountsFit(const MeshCounts& counts, const std::string& made, std::string& error);

// The makers of a mesh from counts (grid, sphere, cylinder) check the mesh they
// would make with MeshCountsFit before they build or compute any index, and
// throw std::length_error saying which count is too large (CountFits's message);
// when the memory for a mesh within the bounds cannot be had, they throw
// std::runtime_error saying so and what asked for it, and hold nothing.

// A grid in the XZ plane (y = 0), centred on the origin, normals +Y.
// subdivX x subdivZ quads; vertex index = row * (subdivX + 1) + column, with x
// growing along a row and z from row to row; quad index = row * subdivX + column,
// its loop (v, v + subdivX + 1, v + subdivX + 2, v + 1) from its lowest vertex v.
// Subdivisions below 1 count as 1.
MeshData MakeGrid(double sizeX, double sizeZ, int subdivX, int subdivZ);

// A cube of edge `size` centred on the origin: 8 vertices, vertex i at
// (i & 1 ? +s : -s, i & 2 ? +s : -s, i & 4 ? +s : -s) with s = size / 2, and 6 quads
// in the order -X, +X, -Y, +Y, -Z, +Z.
MeshData MakeCube(double size);

// A UV sphere centred on the origin, poles on the Y axis. Vertex 0 is the top pole
// (0, +radius, 0); then subdivV - 1 rings of subdivU vertices from top to bottom,
// each ring starting on +X; the last vertex is the bottom pole. Polygons: subdivU
// triangles around the top pole, quads band by band, subdivU triangles around the
// bottom pole. subdivU below 3 counts as 3, subdivV below 2 as 2.
MeshData MakeSphere(double radius, int subdivU, int subdivV);

// A capped cylinder centred on the origin, axis Y, from y = -height/2 to +height/2:
// subdivV + 1 rings of subdivU vertices from bottom to top (vertex = ring * subdivU
// + j, each ring starting on +X), subdivV * subdivU side quads band by band, then
// the bottom cap and the top cap, each a single subdivU-gon on the end ring (no
// centre vertex, so the mesh is closed and every vertex sits on the side).
// subdivU below 3 counts as 3, subdivV below 1 as 1.
MeshData MakeCylinder(double radius, double height, int subdivU, int subdivV);

// A mesh from explicit points and polygon loops (vertex indices into points).
// Refuses non-finite coordinates, counts past the bounds above and the polygons
// MeshTopology::Build refuses (fewer than 3 vertices, an index out of range, a
// vertex used twice in one loop). On failure returns false, says why in `error`
// and leaves `mesh` untouched.
bool MeshFromPoints(const std::vector<std::array<double, 3>>& points,
                    const std::vector<std::vector<int>>& polygons, MeshData& mesh, std::string& error);

// Gives `mesh` these polygon loops in place of its own (its points stay), refusing
// the loops MeshFromPoints refuses. On failure returns false, says why in `error`
// and leaves `mesh` untouched.
bool SetMeshPolygons(const std::vector<std::vector<int>>& polygons, MeshData& mesh, std::string& error);

// Reads a Wavefront OBJ file: `v x y z` lines (up to 4 more numbers after the
// position, a w or a colour, are ignored) and `f` lines whose corners are `v`, `v/vt`,
// `v//vn` or `v/vt/vn`, with 1-based indices or negative ones counted back from the
// last vertex read so far. Every other statement (vt, vn, g, o, s, usemtl, l,
// comments...) is ignored; a `\` line continuation is not supported. On a file
// that cannot be read, is malformed or holds more vertices, faces or face corners
// than a mesh holds (checked as it reads) returns false, with the line
// number in `error`, and leaves `mesh` untouched.
bool ReadObj(const std::string& path, MeshData& mesh, std::string& error);

// The topology of a mesh (MeshTopology::Build on its loops); null with `error` set
// when the loops are invalid, a count passes its bound or the memory for the
// tables cannot be had.
std::shared_ptr<const MeshTopology> BuildTopology(const MeshData& mesh, std::string* error);
// The same, taking the loops out of `mesh` instead of copying them: a mesh of
// millions of corners is not held twice. On failure `mesh` keeps its points but
// may have lost its loops.
std::shared_ptr<const MeshTopology> TakeTopology(MeshData& mesh, std::string* error);

}  // namespace kvhost
