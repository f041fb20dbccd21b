// Polygon-mesh topology of the host stand-in: built once per topology into flat
// tables (offsets + indices), so that every adjacency query is a slice of an array.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace kvhost {

// A read-only view of consecutive indices inside one of the topology's tables.
// Valid as long as the MeshTopology it came from is alive.
class IndexSpan {
public:
    IndexSpan() = default;
    IndexSpan(const int* data, std::size_t size) : data_(data), size_(size) {}

    const int* begin() const { return data_; }
    const int* end() const { return data_ + size_; }
    const int* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    int operator[](std::size_t i) const { return data_[i]; }
    std::vector<int> ToVector() const { return std::vector<int>(begin(), end()); }

private:
    const int* data_ = nullptr;
    std::size_t size_ = 0;
};

// The indices first, first + 1, ..., first + size - 1, without a table behind them
// (a polygon's samples are consecutive, so nothing needs storing).
class IndexRange {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = int;
        using difference_type = std::ptrdiff_t;
        using pointer = const int*;
        using reference = int;

        explicit Iterator(int value = 0) : value_(value) {}
        int operator*() const { return value_; }
        Iterator& operator++() { ++value_; return *this; }
        Iterator operator++(int) { Iterator old = *this; ++value_; return old; }
        bool operator==(const Iterator& other) const { return value_ == other.value_; }
        bool operator!=(const Iterator& other) const { return value_ != other.value_; }

    private:
        int value_;
    };

    IndexRange() = default;
    IndexRange(int first, int size) : first_(first), size_(size) {}

    Iterator begin() const { return Iterator(first_); }
    Iterator end() const { return Iterator(first_ + size_); }
    int first() const { return first_; }
    std::size_t size() const { return static_cast<std::size_t>(size_); }
    bool empty() const { return size_ == 0; }
    int operator[](std::size_t i) const { return first_ + static_cast<int>(i); }
    std::vector<int> ToVector() const { return std::vector<int>(begin(), end()); }

private:
    int first_ = 0;
    int size_ = 0;
};

// How the polygons around a vertex fit together, which decides the order of its
// neighbour lists (see MeshTopology::VertexNeighborVertices).
enum class VertexFan : unsigned char {
    Isolated,   // in no polygon: every neighbour list is empty
    Closed,     // inner vertex: one fan that closes on itself
    Open,       // border vertex: one fan between two border edges
    Irregular,  // several fans, an edge of three or more polygons, or flipped
                // neighbours: listed in the fallback order
};

// Checks polygon loops given as CSR arrays: polyOffsets holds one entry per polygon
// plus one, starts at 0, increases by at least 3 per polygon and ends at
// polyVerts.size(); every index lies in [0, vertexCount) and no polygon uses a
// vertex twice. On failure returns false and, when error is not null, says which
// polygon and which corner are wrong.
bool ValidatePolygons(int vertexCount, const std::vector<int>& polyOffsets,
                      const std::vector<int>& polyVerts, std::string* error);

// Immutable topology of a polygon mesh: its polygon loops and everything derived
// from them (edges, samples, adjacency), computed once by Build.
//
// Numbering:
// - A corner is a (polygon, position in its loop) pair, numbered polygon by polygon
//   and, inside a polygon, in loop order. Samples are corners: sample s is corner s.
// - Corner k of a polygon owns the edge from its vertex to the vertex of the next
//   corner of the same polygon (the last corner wraps to the first). Edges are
//   numbered in order of first appearance walking the corners in order, and an
//   edge's two vertices are given in the direction of that first corner.
//
// Fan order. Polygons wind counter-clockwise when seen from the side their normal
// points to (right-hand rule, as PointNormals computes it). Around a vertex v the
// neighbours go the same way, counter-clockwise seen from the normal side: inside
// each polygon, from the vertex that follows v in the loop to the one that precedes
// it, then across that edge into the next polygon. So two neighbours in a row share
// a polygon with v, and on an inner vertex with four neighbours the one two places
// after a neighbour is its opposite.
// - Closed fan (inner vertex): starts at the lowest-index neighbour vertex.
// - Open fan (border vertex): starts at the border edge that opens the fan, the one
//   whose only polygon is the first polygon met going counter-clockwise; it ends at
//   the other border edge, so it lists one neighbour vertex more than polygons.
// - Neighbour edge i joins v to neighbour vertex i. Neighbour polygon i lies between
//   neighbour vertices i and i + 1 (cyclically on a closed fan).
// - Irregular vertex (see VertexFan): polygons in increasing index; neighbour
//   vertices and edges in order of first appearance walking those polygons, taking
//   in each the vertex after v, then the vertex before v.
//
// Queries take indices in range; an index out of range gives an empty list (or -1),
// never a crash. The object is immutable, so concurrent readers are safe.
class MeshTopology {
public:
    // Builds the topology of vertexCount vertices and the polygon loops given as
    // CSR arrays (polyOffsets holds polygon count + 1 entries). Returns null and
    // sets *error (when not null) for input that ValidatePolygons refuses, for
    // more edges than int offsets list twice (INT_MAX / 2), and when the memory
    // for the tables cannot be had.
    // Linear in the number of corners.
    static std::shared_ptr<const MeshTopology> Build(int vertexCount, std::vector<int> polyOffsets,
                                                     std::vector<int> polyVerts, std::string* error);

    int VertexCount() const { return vertexCount_; }
    int PolygonCount() const { return static_cast<int>(polyOffsets_.size()) - 1; }
    int EdgeCount() const { return static_cast<int>(edgeVerts_.size() / 2); }
    int SampleCount() const { return static_cast<int>(polyVerts_.size()); }

    // The loops as given to Build.
    const std::vector<int>& PolygonOffsets() const { return polyOffsets_; }
    const std::vector<int>& PolygonVertexIndices() const { return polyVerts_; }

    // Polygons.
    IndexSpan PolygonVertices(int polygon) const;   // the loop
    IndexSpan PolygonEdges(int polygon) const;      // edge k is owned by corner k
    IndexRange PolygonSamples(int polygon) const;   // its corners
    // Polygons sharing an edge with this one, in the order of its edges, each once.
    IndexSpan PolygonNeighborPolygons(int polygon) const;

    // Corners and samples (the same numbers).
    int CornerEdge(int corner) const;
    int SampleVertex(int sample) const;
    int SamplePolygon(int sample) const;

    // Edges.
    std::array<int, 2> EdgeVertices(int edge) const;  // {-1, -1} when out of range
    IndexSpan EdgePolygons(int edge) const;           // increasing polygon index

    // Vertices.
    IndexSpan VertexSamples(int vertex) const;        // increasing sample index
    IndexSpan VertexNeighborVertices(int vertex) const;  // fan order
    IndexSpan VertexNeighborEdges(int vertex) const;     // fan order
    IndexSpan VertexNeighborPolygons(int vertex) const;  // fan order, every adjacent polygon
    VertexFan VertexFanKind(int vertex) const;

    // Every vertex within `distance` edge steps of `vertex`, excluding it, nearest
    // first. Breadth-first: the first layer is VertexNeighborVertices(vertex); each
    // next layer lists new vertices as they are met walking the previous layer in
    // its order, each vertex's neighbours in fan order. Empty for distance <= 0.
    // Allocates per call; a loop over many vertices should use VertexRingWalker.
    std::vector<int> VertexRing(int vertex, int distance) const;

private:
    MeshTopology() = default;

    template <typename Visit>
    void WalkRing(int vertex, int distance, std::vector<int>& ring, Visit&& firstVisit) const;
    bool BuildEdges(std::string* error);
    void BuildVertexFans();
    void BuildPolygonNeighbors();

    friend class VertexRingWalker;

    int vertexCount_ = 0;
    std::vector<int> polyOffsets_;          // P + 1
    std::vector<int> polyVerts_;            // C: vertex of each corner
    std::vector<int> cornerPolygon_;        // C
    std::vector<int> cornerEdge_;           // C
    std::vector<int> edgeVerts_;            // 2E
    std::vector<int> edgePolyOffsets_;      // E + 1
    std::vector<int> edgePolys_;            // C
    std::vector<int> vertexSampleOffsets_;  // V + 1, also the offsets of vertexNeighborPolys_
    std::vector<int> vertexSamples_;        // C
    std::vector<int> vertexNeighborPolys_;  // C
    std::vector<int> vertexNeighborOffsets_;  // V + 1, for vertices and edges alike
    std::vector<int> vertexNeighborVerts_;  // 2E
    std::vector<int> vertexNeighborEdges_;  // 2E
    std::vector<VertexFan> vertexFan_;      // V
    std::vector<int> polyNeighborOffsets_;  // P + 1
    std::vector<int> polyNeighbors_;        // at most C
};

// Computes vertex rings (MeshTopology::VertexRing) over and over without allocating
// per call: the visited marks are sized once for the mesh and reset by a generation
// counter. One walker per thread; the topology must outlive it.
class VertexRingWalker {
public:
    explicit VertexRingWalker(const MeshTopology& topology);

    // The ring, valid until the next call.
    const std::vector<int>& Ring(int vertex, int distance);

private:
    const MeshTopology& topology_;
    std::vector<unsigned> stamp_;
    unsigned generation_ = 0;
    std::vector<int> ring_;
};

// Point normals: for each vertex, the normalised sum of the area-weighted normals
// of the polygons around it. A polygon's area-weighted normal is half its Newell
// sum, so a planar polygon contributes its area times its unit normal (right-hand
// rule on its loop). A vertex in no polygon, or whose sum is zero or not finite,
// gets (0, 1, 0), the up axis, so that callers never meet a zero-length normal.
// xyz holds 3 doubles per vertex. Returns 3 doubles per vertex.
std::vector<double> PointNormals(const MeshTopology& topology, const std::vector<double>& xyz);

// Same, into `normals` (resized to 3 per vertex), so a per-frame caller reuses its
// buffer. Returns false, with every normal (0, 1, 0), when xyz does not hold exactly
// 3 doubles per vertex.
bool PointNormals(const MeshTopology& topology, const std::vector<double>& xyz,
                  std::vector<double>& normals);

}  // namespace kvhost
