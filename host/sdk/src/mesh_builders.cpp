/*
 * Builds MeshData, which holds flat xyz positions plus polygon loops in polyVerts with running end
 * offsets in polyOffsets. Sources are primitive shapes, point and polygon lists, and OBJ files.
 * The shape makers first compute the exact counts in closed form and check them with
 * MeshCountsFit. The bounds are the fixed kMaxMesh* limits and the process-wide limit set by
 * SetMeshCountLimit, so an oversize request fails before any allocation. The list and file readers
 * validate as they go and write the output mesh only on success. BuildTopology and TakeTopology
 * run the same count checks before handing the loops to MeshTopology::Build.
 */
#include "mesh_builders.h"

#include "mesh_topology.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace kvhost {

namespace {

constexpr double kPi = 3.14159265358979323846;

// A process-wide limit that CountFits applies on top of the fixed bounds for vertices, polygons
// and samples. INT_MAX leaves only the fixed bounds in force.
int g_meshCountLimit = INT_MAX;

// Products and sums of counts that are not negative, stopping at LLONG_MAX.
long long Times(long long a, long long b) { return a != 0 && b > LLONG_MAX / a ? LLONG_MAX : a * b; }
// Both assume non-negative arguments. A saturated count still fails every bound check, where a
// wrapped one could turn negative and pass.
long long Plus(long long a, long long b) { return b > LLONG_MAX - a ? LLONG_MAX : a + b; }

// Builds the lead-in for count errors: Made("subdivX", 2, "subdivZ", 3) gives "subdivX 2 and
// subdivZ 3 make", which CountFits follows with the offending count.
std::string Made(const char* first, int a, const char* second, int b)
{
    return std::string(first) + " " + std::to_string(a) + " and " + second + " " + std::to_string(b) + " make";
}

// Checks the counts, then makes the mesh. Memory that cannot be had is an error
// naming what asked for it, as a count that is too large is; the partial mesh
// is gone by the time it is thrown.
template <typename Make>
MeshData MakeChecked(const MeshCounts& counts, const std::string& made, Make make)
{
    std::string error;
    // Runs before make(), so an oversize request allocates nothing.
    if (!MeshCountsFit(counts, made, error)) throw std::length_error(error);
    try {
        // On bad_alloc the mesh under construction inside make() unwinds first, then the error
        // names the request.
        return make();
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("not enough memory: " + made + " " + std::to_string(counts.vertices) +
                                 " vertices and " + std::to_string(counts.samples) + " samples (polygon corners)");
    }
}

void AddPoint(MeshData& mesh, double x, double y, double z)
{
    mesh.xyz.push_back(x);
    mesh.xyz.push_back(y);
    mesh.xyz.push_back(z);
}

void AddPolygon(MeshData& mesh, std::initializer_list<int> loop)
{
    mesh.polyVerts.insert(mesh.polyVerts.end(), loop);
    mesh.polyOffsets.push_back(static_cast<int>(mesh.polyVerts.size()));
}

// Ring vertices turn from +X towards -Z: a right-handed turn about +Y, so a loop
// that follows the ring winds counter-clockwise seen from above.
void AddRing(MeshData& mesh, double radius, double y, int count)
{
    // Count 4 puts points at +X, -Z, -X, +Z in that order: angle 90 degrees gives x = 0 and z =
    // -radius.
    for (int j = 0; j < count; ++j) {
        const double angle = 2.0 * kPi * j / count;
        AddPoint(mesh, radius * std::cos(angle), y, -radius * std::sin(angle));
    }
}

}  // namespace

int MeshCountLimit() { return g_meshCountLimit; }

void SetMeshCountLimit(long long limit)
{
    // The limit is clamped into 1..INT_MAX, so it fits the int and every count stays castable to
    // int; 0 or a negative limit becomes 1.
    g_meshCountLimit = static_cast<int>(std::clamp<long long>(limit, 1, INT_MAX));
}

bool CountFits(long long count, const char* what, const std::string& made, std::string& error, long long bound,
               const char* holder)
{
    // The effective bound is the smaller of the structure's bound and the global limit. A failure
    // reads like "too many vertices: subdivX 2 and subdivZ 3 make 12; <holder> holds at most 10".
    const long long most = std::min<long long>(bound, g_meshCountLimit);
    if (count <= most) return true;
    error = std::string("too many ") + what + ": " + made + " " + std::to_string(count) + "; " + holder +
            " holds at most " + std::to_string(most);
    return false;
}

bool MeshCountsFit(const MeshCounts& counts, const std::string& made, std::string& error)
{
    // The first count that fails sets the error, checked in the order vertices, polygons, samples,
    // edges.
    if (!CountFits(counts.vertices, "vertices", made, error, kMaxMeshVertices) ||
        !CountFits(counts.polygons, "polygons", made, error, kMaxMeshPolygons) ||
        !CountFits(counts.samples, "samples (polygon corners)", made, error, kMaxMeshSamples))
        return false;
    // Not lowered by a limit of one's own: the edges follow from the polygons.
    if (counts.edges <= kMaxMeshEdges) return true;
    error = "too many edges: " + made + " " + std::to_string(counts.edges) + "; a mesh holds at most " +
            std::to_string(kMaxMeshEdges);
    return false;
}

// A product of two ints reaches 2^62, half of LLONG_MAX; only what multiplies
// or adds such products again can saturate.
MeshCounts GridCounts(int subdivX, int subdivZ)
{
    // Uses the same clamps as MakeGrid, so the counts match the mesh actually built.
    const long long x = std::max(subdivX, 1);
    const long long z = std::max(subdivZ, 1);
    MeshCounts c;
    // subdivX 2 and subdivZ 3 give 12 vertices, 6 polygons and 24 samples. They also give 17
    // edges: 2 * 4 = 8 along rows plus 3 * 3 = 9 across.
    c.vertices = (x + 1) * (z + 1);
    c.polygons = x * z;
    c.samples = Times(4, c.polygons);
    c.edges = Plus(Plus(c.polygons, x), Plus(c.polygons, z));  // x (z + 1) along rows, z (x + 1) across
    return c;
}

MeshCounts SphereCounts(int subdivU, int subdivV)
{
    const long long u = std::max(subdivU, 3);
    const long long v = std::max(subdivV, 2);
    MeshCounts c;
    // subdivU triangles at each pole and subdivV - 2 bands of subdivU quads;
    // subdivV - 1 rings of edges and subdivU meridians of subdivV edges.
    c.vertices = (v - 1) * u + 2;
    c.polygons = u * v;
    // Each pole triangle has one corner fewer than a quad, and there are 2u of them.
    c.samples = Times(4, c.polygons) - 2 * u;
    c.edges = Plus(c.polygons, c.vertices - 2);
    return c;
}

MeshCounts CylinderCounts(int subdivU, int subdivV)
{
    const long long u = std::max(subdivU, 3);
    const long long v = std::max(subdivV, 1);
    MeshCounts c;
    // subdivV bands of subdivU quads and two caps of subdivU corners each;
    // subdivV + 1 rings of edges and subdivU lines of subdivV edges.
    c.vertices = (v + 1) * u;
    c.polygons = Plus(u * v, 2);
    c.samples = Plus(Times(4, u * v), 2 * u);
    c.edges = Plus(u * v, c.vertices);
    return c;
}

MeshData MakeGrid(double sizeX, double sizeZ, int subdivX, int subdivZ)
{
    subdivX = std::max(subdivX, 1);
    subdivZ = std::max(subdivZ, 1);
    // The subdivisions are clamped before Made, so an error reports the values actually used.
    return MakeChecked(GridCounts(subdivX, subdivZ), Made("subdivX", subdivX, "subdivZ", subdivZ), [&] {
        const int columns = subdivX + 1;
        MeshData mesh;
        // Sizes were already checked by MakeChecked, so these reservations stay within the bounds.
        mesh.xyz.reserve(3 * static_cast<std::size_t>(columns) * (subdivZ + 1));
        // Vertices are stored row by row, index row * columns + column, spanning -size/2..+size/2
        // in x and z at y 0.
        for (int row = 0; row <= subdivZ; ++row)
            for (int column = 0; column <= subdivX; ++column)
                AddPoint(mesh, -0.5 * sizeX + sizeX * column / subdivX, 0.0,
                         -0.5 * sizeZ + sizeZ * row / subdivZ);

        // With x along a row and z across rows, going +Z first then +X is the
        // counter-clockwise turn seen from +Y.
        mesh.polyOffsets.reserve(static_cast<std::size_t>(subdivX) * subdivZ + 1);
        mesh.polyVerts.reserve(4 * static_cast<std::size_t>(subdivX) * subdivZ);
        for (int row = 0; row < subdivZ; ++row) {
            for (int column = 0; column < subdivX; ++column) {
                const int v = row * columns + column;
                // With subdivX 2 (columns 3), the first quad is {0, 3, 4, 1}.
                AddPolygon(mesh, {v, v + columns, v + columns + 1, v + 1});
            }
        }
        return mesh;
    });
}

// A cube needs no count check: it always has 8 vertices and 6 quads. Bits 0, 1 and 2 of i pick the
// sign of x, y and z, so vertex 5 is (+s, -s, +s).
MeshData MakeCube(double size)
{
    const double s = 0.5 * size;
    MeshData mesh;
    for (int i = 0; i < 8; ++i) AddPoint(mesh, i & 1 ? s : -s, i & 2 ? s : -s, i & 4 ? s : -s);
    AddPolygon(mesh, {0, 4, 6, 2});  // -X
    AddPolygon(mesh, {1, 3, 7, 5});  // +X
    AddPolygon(mesh, {0, 1, 5, 4});  // -Y
    AddPolygon(mesh, {2, 6, 7, 3});  // +Y
    AddPolygon(mesh, {0, 2, 3, 1});  // -Z
    AddPolygon(mesh, {4, 5, 7, 6});  // +Z
    return mesh;
}

MeshData MakeSphere(double radius, int subdivU, int subdivV)
{
    subdivU = std::max(subdivU, 3);
    subdivV = std::max(subdivV, 2);
    return MakeChecked(SphereCounts(subdivU, subdivV), Made("subdivU", subdivU, "subdivV", subdivV), [&] {
        const int rings = subdivV - 1;
        MeshData mesh;
        // The top pole is vertex 0, the rings follow in order, and the bottom pole comes last, at
        // index bottom.
        AddPoint(mesh, 0.0, radius, 0.0);
        for (int k = 1; k <= rings; ++k) {
            // The polar angle is measured from +Y and steps by pi / subdivV, with the poles
            // excluded; subdivV 2 gives one ring at the equator.
            const double polar = kPi * k / subdivV;
            AddRing(mesh, radius * std::sin(polar), radius * std::cos(polar), subdivU);
        }
        AddPoint(mesh, 0.0, -radius, 0.0);
        const int top = 0;
        const int bottom = 1 + rings * subdivU;
        // The % wraps j, so j + 1 == subdivU closes each ring back to its first vertex.
        auto ring = [subdivU](int k, int j) { return 1 + (k - 1) * subdivU + j % subdivU; };

        // Top triangles follow the ring's counter-clockwise turn to face up; the bottom ones take
        // j + 1 before j to face down.
        for (int j = 0; j < subdivU; ++j) AddPolygon(mesh, {top, ring(1, j), ring(1, j + 1)});
        // Runs rings - 1 = subdivV - 2 bands of quads between consecutive rings.
        for (int k = 1; k < rings; ++k)
            for (int j = 0; j < subdivU; ++j)
                AddPolygon(mesh, {ring(k, j), ring(k + 1, j), ring(k + 1, j + 1), ring(k, j + 1)});
        for (int j = 0; j < subdivU; ++j) AddPolygon(mesh, {bottom, ring(rings, j + 1), ring(rings, j)});
        return mesh;
    });
}

MeshData MakeCylinder(double radius, double height, int subdivU, int subdivV)
{
    subdivU = std::max(subdivU, 3);
    subdivV = std::max(subdivV, 1);
    return MakeChecked(CylinderCounts(subdivU, subdivV), Made("subdivU", subdivU, "subdivV", subdivV), [&] {
        MeshData mesh;
        // subdivV + 1 rings are spaced evenly from -height/2 to +height/2.
        for (int k = 0; k <= subdivV; ++k) AddRing(mesh, radius, -0.5 * height + height * k / subdivV, subdivU);
        auto ring = [subdivU](int k, int j) { return k * subdivU + j % subdivU; };

        for (int k = 0; k < subdivV; ++k)
            for (int j = 0; j < subdivU; ++j)
                AddPolygon(mesh, {ring(k, j), ring(k, j + 1), ring(k + 1, j + 1), ring(k + 1, j)});
        // The bottom cap runs against the ring's turn so that it faces -Y.
        mesh.polyVerts.push_back(ring(0, 0));
        // With subdivU 4 the bottom cap is 0, 3, 2, 1. The caps are pushed directly because their
        // length varies, which AddPolygon's initializer_list cannot take.
        for (int j = subdivU - 1; j > 0; --j) mesh.polyVerts.push_back(ring(0, j));
        mesh.polyOffsets.push_back(static_cast<int>(mesh.polyVerts.size()));
        // The top cap follows the ring's own order, so it faces +Y.
        for (int j = 0; j < subdivU; ++j) mesh.polyVerts.push_back(ring(subdivV, j));
        mesh.polyOffsets.push_back(static_cast<int>(mesh.polyVerts.size()));
        return mesh;
    });
}

bool MeshFromPoints(const std::vector<std::array<double, 3>>& points,
                    const std::vector<std::vector<int>>& polygons, MeshData& mesh, std::string& error)
{
    // Every point gets the vertex check before any copying.
    if (!CountFits(static_cast<long long>(points.size()), "vertices", "the point list holds", error, kMaxMeshVertices))
        return false;
    MeshData data;
    data.xyz.reserve(3 * points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (double value : points[i]) {
            if (!std::isfinite(value)) {
                error = "point " + std::to_string(i) + " has a coordinate that is not a finite number";
                return false;
            }
            data.xyz.push_back(value);
        }
    }
    // The polygons are checked against data, whose positions are already filled; mesh is assigned
    // only once both steps succeed.
    if (!SetMeshPolygons(polygons, data, error)) return false;
    mesh = std::move(data);
    return true;
}

// Replaces only the loops of mesh and keeps its positions. On any failure mesh is left untouched.
bool SetMeshPolygons(const std::vector<std::vector<int>>& polygons, MeshData& mesh, std::string& error)
{
    MeshData data;
    // Checked before ValidatePolygons, which would see an empty loop only as
    // offsets that do not increase.
    for (std::size_t p = 0; p < polygons.size(); ++p) {
        if (polygons[p].size() < 3) {
            error = "polygon " + std::to_string(p) + " has " + std::to_string(polygons[p].size()) +
                    " vertices; a polygon needs at least 3";
            return false;
        }
    }
    if (!CountFits(static_cast<long long>(polygons.size()), "polygons", "the polygon list holds", error,
                   kMaxMeshPolygons))
        return false;
    // Each loop is shorter than the memory holding it, so the sum does not wrap.
    std::size_t cornerCount = 0;
    // Every loop passed the bound checks in CountFits, and CountFits caps counts at INT_MAX
    // through g_meshCountLimit, so the int offsets below cannot overflow.
    for (const std::vector<int>& loop : polygons) cornerCount += loop.size();
    if (!CountFits(static_cast<long long>(cornerCount), "samples (polygon corners)", "the polygons hold", error,
                   kMaxMeshSamples))
        return false;
    data.polyOffsets.reserve(polygons.size() + 1);
    data.polyVerts.reserve(cornerCount);
    for (const std::vector<int>& loop : polygons) {
        data.polyVerts.insert(data.polyVerts.end(), loop.begin(), loop.end());
        data.polyOffsets.push_back(static_cast<int>(data.polyVerts.size()));
    }
    // The loops are validated against mesh's own vertex count, so its positions must be set before
    // this call.
    if (!ValidatePolygons(mesh.VertexCount(), data.polyOffsets, data.polyVerts, &error)) return false;
    mesh.polyOffsets = std::move(data.polyOffsets);
    mesh.polyVerts = std::move(data.polyVerts);
    return true;
}

namespace {

// '\n' is absent because getline has already stripped it; '\r' counts as blank, so CRLF files
// tokenize cleanly.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Splits a line into whitespace-separated tokens, reusing `tokens`' storage.
void Tokenize(const std::string& line, std::vector<std::pair<const char*, const char*>>& tokens)
{
    // Tokens point into line and become invalid when the next getline overwrites it.
    tokens.clear();
    const char* p = line.data();
    const char* end = p + line.size();
    while (p < end) {
        while (p < end && IsBlank(*p)) ++p;
        const char* start = p;
        while (p < end && !IsBlank(*p)) ++p;
        if (p > start) tokens.emplace_back(start, p);
    }
}

// Locale-independent number reading over the whole token; a leading '+' is allowed
// since some writers emit it and std::from_chars does not take it.
template <typename T>
bool ParseWhole(const char* begin, const char* end, T& value)
{
    // Only one sign is accepted, so "+-5" and "++5" are rejected.
    if (begin < end && *begin == '+') {
        ++begin;
        if (begin < end && (*begin == '+' || *begin == '-')) return false;
    }
    const std::from_chars_result result = std::from_chars(begin, end, value);
    // The whole token must be consumed and must not be empty, so "1.5x" and "" both fail.
    return begin != end && result.ec == std::errc() && result.ptr == end;
}

}  // namespace

bool ReadObj(const std::string& path, MeshData& mesh, std::string& error)
{
    // The file is opened in binary, with no newline translation; stray '\r' is dropped by
    // Tokenize.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open OBJ file '" + path + "'";
        return false;
    }

    MeshData data;
    std::vector<int> faceLines;  // the line of each face, for errors found at the end
    std::vector<std::pair<const char*, const char*>> tokens;
    std::vector<int> sortedLoop;
    std::string line;
    long long lineNumber = 0;
    auto fail = [&](long long at, const std::string& message) {
        error = path + ", line " + std::to_string(at) + ": " + message;
        return false;
    };

    while (std::getline(in, line)) {
        ++lineNumber;
        Tokenize(line, tokens);
        // A first token starting with '#' marks a comment. Keywords other than v and f are skipped
        // silently.
        if (tokens.empty() || *tokens[0].first == '#') continue;
        const std::string keyword(tokens[0].first, tokens[0].second);

        if (keyword == "v") {
            const std::size_t values = tokens.size() - 1;
            // Only x, y and z are kept, but any fourth to seventh value is still parsed and must
            // be finite.
            if (values < 3) return fail(lineNumber, "a vertex needs x, y and z, found " + std::to_string(values) + " values");
            if (values > 7) return fail(lineNumber, "a vertex has at most 7 values (x y z, then w or r g b), found " + std::to_string(values));
            for (std::size_t i = 1; i < tokens.size(); ++i) {
                double value = 0.0;
                const std::string text(tokens[i].first, tokens[i].second);
                if (!ParseWhole(tokens[i].first, tokens[i].second, value))
                    return fail(lineNumber, "vertex value '" + text + "' is not a number");
                if (!std::isfinite(value))
                    return fail(lineNumber, "vertex value '" + text + "' is not a finite number");
                if (i <= 3) data.xyz.push_back(value);
            }
            std::string tooMany;
            // The check runs per vertex, so an oversize file stops at the first vertex past the
            // bound instead of growing.
            if (!CountFits(static_cast<long long>(data.xyz.size() / 3), "vertices", "the file has at least", tooMany,
                           kMaxMeshVertices))
                return fail(lineNumber, tooMany);
        } else if (keyword == "f") {
            const std::size_t corners = tokens.size() - 1;
            if (corners < 3)
                return fail(lineNumber, "a face needs at least 3 vertices, found " + std::to_string(corners));
            // Negative indices count back from the vertices read so far. With 5 read, -1 becomes
            // zero-based 4, -5 becomes 0, and -6 fails.
            const int readSoFar = static_cast<int>(data.xyz.size() / 3);
            for (std::size_t i = 1; i < tokens.size(); ++i) {
                const std::string text(tokens[i].first, tokens[i].second);
                // For "3/7/2", slash1 and slash2 split the index from the texture and normal
                // parts. Those parts are parsed only for their form, and their values are dropped.
                const char* slash1 = std::find(tokens[i].first, tokens[i].second, '/');
                const char* slash2 = slash1 == tokens[i].second ? slash1 : std::find(slash1 + 1, tokens[i].second, '/');
                int index = 0;
                int ignored = 0;
                bool wellFormed = ParseWhole(tokens[i].first, slash1, index);
                if (wellFormed && slash1 != tokens[i].second) {
                    if (slash2 == tokens[i].second) {
                        wellFormed = ParseWhole(slash1 + 1, slash2, ignored);  // v/vt
                    } else {
                        // An empty middle is allowed only before a normal: "3//2" passes, while
                        // "3//" and "3/" fail because ParseWhole rejects an empty part.
                        wellFormed = (slash1 + 1 == slash2 || ParseWhole(slash1 + 1, slash2, ignored)) &&
                                     ParseWhole(slash2 + 1, tokens[i].second, ignored);  // v//vn, v/vt/vn
                    }
                }
                if (!wellFormed)
                    return fail(lineNumber, "face corner '" + text + "' is not v, v/vt, v//vn or v/vt/vn");
                if (index == 0)
                    return fail(lineNumber, "face corner '" + text + "': index 0 is not valid, OBJ indices start at 1");
                if (index < 0) {
                    if (-static_cast<long long>(index) > readSoFar)
                        return fail(lineNumber, "face corner '" + text + "' points before the first vertex (" +
                                                    std::to_string(readSoFar) + " read so far)");
                    data.polyVerts.push_back(readSoFar + index);
                } else {
                    // Positive indices become zero-based; their upper range is checked after the
                    // whole file is read.
                    data.polyVerts.push_back(index - 1);
                }
            }
            // The face's corners are copied and sorted, so a repeat shows up next to its twin: "f
            // 1 2 1" reports vertex 1.
            sortedLoop.assign(data.polyVerts.end() - static_cast<std::ptrdiff_t>(corners), data.polyVerts.end());
            std::sort(sortedLoop.begin(), sortedLoop.end());
            const auto repeat = std::adjacent_find(sortedLoop.begin(), sortedLoop.end());
            if (repeat != sortedLoop.end())
                return fail(lineNumber, "face uses vertex " + std::to_string(*repeat + 1) + " more than once");
            std::string tooMany;
            // The bounds are checked before the face's offset is recorded, so reading stops at the
            // first face past them.
            if (!CountFits(static_cast<long long>(data.polyOffsets.size()), "polygons", "the file has at least",
                           tooMany, kMaxMeshPolygons) ||
                !CountFits(static_cast<long long>(data.polyVerts.size()), "samples (polygon corners)",
                           "the file has at least", tooMany, kMaxMeshSamples))
                return fail(lineNumber, tooMany);
            data.polyOffsets.push_back(static_cast<int>(data.polyVerts.size()));
            // Line numbers above INT_MAX are stored as INT_MAX.
            faceLines.push_back(static_cast<int>(std::min<long long>(lineNumber, INT_MAX)));
        }
    }
    // bad() separates a real read error from the failbit that getline sets at the normal end of
    // the file.
    if (in.bad()) {
        error = "error while reading OBJ file '" + path + "'";
        return false;
    }

    // A face may name a vertex defined further down, so the range is checked last.
    const int vertexCount = data.VertexCount();
    for (int f = 0; f < data.PolygonCount(); ++f) {
        // The offsets of faces f and f + 1 bound face f's corners, and faceLines[f] gives the line
        // an error names.
        for (int c = data.polyOffsets[f]; c < data.polyOffsets[f + 1]; ++c) {
            if (data.polyVerts[c] >= vertexCount)
                return fail(faceLines[f], "face uses vertex " + std::to_string(data.polyVerts[c] + 1) +
                                              " but the file has " + std::to_string(vertexCount) + " vertices");
        }
    }
    mesh = std::move(data);
    return true;
}

namespace {

// The checks BuildTopology makes before the topology's own.
bool TopologyInputFits(const MeshData& mesh, std::string* error)
{
    // Partial positions are rejected before the counts are derived from them.
    if (mesh.xyz.size() % 3 != 0) {
        if (error) *error = "positions hold " + std::to_string(mesh.xyz.size()) + " values, not 3 per vertex";
        return false;
    }
    MeshCounts counts;
    counts.vertices = static_cast<long long>(mesh.xyz.size() / 3);
    counts.polygons = static_cast<long long>(mesh.polyOffsets.size()) - 1;
    counts.samples = static_cast<long long>(mesh.polyVerts.size());
    std::string tooMany;
    if (MeshCountsFit(counts, "the mesh has", tooMany)) return true;
    if (error) *error = tooMany;
    return false;
}

}  // namespace

std::shared_ptr<const MeshTopology> BuildTopology(const MeshData& mesh, std::string* error)
{
    // Build receives the loops as const references here; a bad_alloc from it becomes an error
    // message and a null result.
    if (!TopologyInputFits(mesh, error)) return nullptr;
    try {
        return MeshTopology::Build(mesh.VertexCount(), mesh.polyOffsets, mesh.polyVerts, error);
    } catch (const std::bad_alloc&) {
        if (error) *error = "not enough memory to copy the polygons of the mesh";
        return nullptr;
    }
}

std::shared_ptr<const MeshTopology> TakeTopology(MeshData& mesh, std::string* error)
{
    if (!TopologyInputFits(mesh, error)) return nullptr;
    // mesh's loop arrays are passed as rvalues, so Build may take their storage; treat them as
    // spent after this call.
    return MeshTopology::Build(mesh.VertexCount(), std::move(mesh.polyOffsets), std::move(mesh.polyVerts), error);
}

}  // namespace kvhost
