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

// The most vertices, polygons and samples (polygon corners) one mesh may hold,
// each; it bounds the points of a hair, curve or surface object too. The default
// keeps the largest mesh and its topology within a few GB; a limit set is at
// most INT_MAX, since every index is an int.
constexpr int kDefaultMeshCountLimit = 1 << 24;
int MeshCountLimit();
// Sets the limit, clamped into 1..INT_MAX (korvane-host --max-mesh-count).
void SetMeshCountLimit(long long limit);

// Whether `count` items of the kind `what` ("vertices", "polygons"...) stay within
// MeshCountLimit(). Otherwise false, with `error` saying "too many <what>: <made>
// <count>; <holder> holds at most <limit>", where `made` tells what asked for them
// ("subdivX 5000 and subdivZ 5000 make", "the point list holds").
bool CountFits(long long count, const char* what, const std::string& made, std::string& error,
               const char* holder = "a mesh");
// The same for the counts of a whole mesh, named as a mesh's ("the mesh has").
bool MeshCountsFit(long long vertices, long long polygons, long long samples, const std::string& made,
                   std::string& error);

// The makers of a mesh from counts (grid, sphere, cylinder) check the mesh they
// would make against MeshCountLimit() before they build or compute any index,
// and throw std::length_error saying which count is too large (CountFits's message).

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
// Refuses non-finite coordinates, counts past MeshCountLimit() and the polygons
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
// that cannot be read, is malformed or holds more than MeshCountLimit() vertices,
// faces or face corners (checked as it reads) returns false, with the line
// number in `error`, and leaves `mesh` untouched.
bool ReadObj(const std::string& path, MeshData& mesh, std::string& error);

// The topology of a mesh (MeshTopology::Build on its loops); null with `error` set
// when the loops are invalid or the counts pass MeshCountLimit().
std::shared_ptr<const MeshTopology> BuildTopology(const MeshData& mesh, std::string* error);

}  // namespace kvhost
