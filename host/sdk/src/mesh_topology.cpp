#include "mesh_topology.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <unordered_set>
#include <utility>

namespace kvhost {

namespace {

bool Fail(std::string* error, std::string message)
{
    if (error) *error = std::move(message);
    return false;
}

std::string Str(long long value) { return std::to_string(value); }

// Turns per-bucket counts stored at offsets[b + 1] into CSR offsets.
void PrefixSum(std::vector<int>& offsets)
{
    for (std::size_t i = 1; i < offsets.size(); ++i) offsets[i] += offsets[i - 1];
}

// Counting-sort fill: `offsets` holds CSR offsets on entry; each item is written at
// its bucket's cursor, using offsets[b] itself as the cursor so that no second
// array is needed, and the offsets are shifted back into place afterwards.
template <typename BucketOf, typename ValueOf>
void FillBuckets(std::vector<int>& offsets, std::vector<int>& items, int itemCount,
                 BucketOf bucketOf, ValueOf valueOf)
{
    for (int i = 0; i < itemCount; ++i) items[offsets[bucketOf(i)]++] = valueOf(i);
    for (std::size_t b = offsets.size() - 1; b > 0; --b) offsets[b] = offsets[b - 1];
    offsets[0] = 0;
}

}  // namespace

bool ValidatePolygons(int vertexCount, const std::vector<int>& polyOffsets,
                      const std::vector<int>& polyVerts, std::string* error)
{
    if (vertexCount < 0)
        return Fail(error, "vertex count is negative (" + Str(vertexCount) + ")");
    if (polyOffsets.empty())
        return Fail(error, "polygon offsets are empty: they need one entry per polygon plus a final one");
    if (polyOffsets.size() - 1 > static_cast<std::size_t>(INT_MAX) ||
        polyVerts.size() > static_cast<std::size_t>(INT_MAX))
        return Fail(error, "too many polygons or polygon vertices for int indices");
    if (polyOffsets[0] != 0)
        return Fail(error, "polygon offsets must start at 0, not " + Str(polyOffsets[0]));

    const int polygonCount = static_cast<int>(polyOffsets.size()) - 1;
    for (int p = 0; p < polygonCount; ++p) {
        const long long size = static_cast<long long>(polyOffsets[p + 1]) - polyOffsets[p];
        if (size <= 0)
            return Fail(error, "polygon offsets must increase: offset " + Str(p + 1) + " (" +
                                   Str(polyOffsets[p + 1]) + ") is not above offset " + Str(p) +
                                   " (" + Str(polyOffsets[p]) + ")");
        if (size < 3)
            return Fail(error, "polygon " + Str(p) + " has " + Str(size) +
                                   " vertices; a polygon needs at least 3");
    }
    if (static_cast<std::size_t>(polyOffsets.back()) != polyVerts.size())
        return Fail(error, "the last polygon offset (" + Str(polyOffsets.back()) +
                               ") differs from the number of polygon vertices (" +
                               Str(static_cast<long long>(polyVerts.size())) + ")");

    // lastPolygon[v] is the last polygon that used v, which finds a repeat in one
    // linear pass without sorting each loop.
    std::vector<int> lastPolygon(static_cast<std::size_t>(vertexCount), -1);
    for (int p = 0; p < polygonCount; ++p) {
        for (int c = polyOffsets[p]; c < polyOffsets[p + 1]; ++c) {
            const int v = polyVerts[c];
            if (v < 0 || v >= vertexCount)
                return Fail(error, "polygon " + Str(p) + ", corner " + Str(c - polyOffsets[p]) +
                                       ": vertex index " + Str(v) + " is out of range [0, " +
                                       Str(vertexCount) + ")");
            if (lastPolygon[v] == p)
                return Fail(error, "polygon " + Str(p) + " uses vertex " + Str(v) + " more than once");
            lastPolygon[v] = p;
        }
    }
    return true;
}

std::shared_ptr<const MeshTopology> MeshTopology::Build(int vertexCount, std::vector<int> polyOffsets,
                                                        std::vector<int> polyVerts, std::string* error)
{
    const long long corners = static_cast<long long>(polyVerts.size());  // before the loops move
    try {
        if (!ValidatePolygons(vertexCount, polyOffsets, polyVerts, error)) return nullptr;

        std::shared_ptr<MeshTopology> topology(new MeshTopology());
        MeshTopology& t = *topology;
        t.vertexCount_ = vertexCount;
        t.polyOffsets_ = std::move(polyOffsets);
        t.polyVerts_ = std::move(polyVerts);

        const int polygonCount = t.PolygonCount();
        const int cornerCount = t.SampleCount();

        t.cornerPolygon_.resize(cornerCount);
        for (int p = 0; p < polygonCount; ++p)
            std::fill(t.cornerPolygon_.begin() + t.polyOffsets_[p],
                      t.cornerPolygon_.begin() + t.polyOffsets_[p + 1], p);

        t.vertexSampleOffsets_.assign(static_cast<std::size_t>(vertexCount) + 1, 0);
        for (int v : t.polyVerts_) ++t.vertexSampleOffsets_[v + 1];
        PrefixSum(t.vertexSampleOffsets_);
        t.vertexSamples_.resize(cornerCount);
        FillBuckets(t.vertexSampleOffsets_, t.vertexSamples_, cornerCount,
                    [&](int c) { return t.polyVerts_[c]; }, [](int c) { return c; });

        if (!t.BuildEdges(error)) return nullptr;
        t.BuildVertexFans();
        t.BuildPolygonNeighbors();
        return topology;
    } catch (const std::bad_alloc&) {
        Fail(error, "not enough memory for the topology of " + Str(vertexCount) + " vertices and " +
                        Str(corners) + " samples (polygon corners)");
        return nullptr;
    }
}

bool MeshTopology::BuildEdges(std::string* error)
{
    const int cornerCount = SampleCount();
    auto nextCorner = [this](int c) {
        const int p = cornerPolygon_[c];
        return c + 1 == polyOffsets_[p + 1] ? polyOffsets_[p] : c + 1;
    };

    // Bucket the corners by the lower vertex of the edge they own, corners in
    // increasing order inside a bucket: the first corner of each (lower, higher)
    // pair met in a bucket is then the edge's first corner overall, found without
    // hashing or sorting.
    std::vector<int> bucketOffsets(static_cast<std::size_t>(vertexCount_) + 1, 0);
    for (int c = 0; c < cornerCount; ++c)
        ++bucketOffsets[std::min(polyVerts_[c], polyVerts_[nextCorner(c)]) + 1];
    PrefixSum(bucketOffsets);
    std::vector<int> bucket(cornerCount);
    FillBuckets(bucketOffsets, bucket, cornerCount,
                [&](int c) { return std::min(polyVerts_[c], polyVerts_[nextCorner(c)]); },
                [](int c) { return c; });

    // cornerEdge_ first holds each corner's representative: the first corner that
    // owns the same undirected edge.
    cornerEdge_.resize(cornerCount);
    std::vector<int> seenInBucket(static_cast<std::size_t>(vertexCount_), -1);
    std::vector<int> firstCorner(static_cast<std::size_t>(vertexCount_));
    int edgeCount = 0;
    for (int lo = 0; lo < vertexCount_; ++lo) {
        for (int i = bucketOffsets[lo]; i < bucketOffsets[lo + 1]; ++i) {
            const int c = bucket[i];
            const int hi = std::max(polyVerts_[c], polyVerts_[nextCorner(c)]);
            if (seenInBucket[hi] != lo) {
                seenInBucket[hi] = lo;
                firstCorner[hi] = c;
                ++edgeCount;
            }
            cornerEdge_[c] = firstCorner[hi];
        }
    }

    // Every edge is listed at both of its vertices, at int offsets; edge numbers
    // are doubled into int indices too.
    if (edgeCount > INT_MAX / 2)
        return Fail(error, "too many edges: the polygons make " + Str(edgeCount) + "; a mesh holds at most " +
                               Str(INT_MAX / 2));

    // Walking corners in order, a corner that is its own representative opens a new
    // edge; any other one's representative comes earlier and already holds its
    // edge number, so the table turns into edge numbers in place.
    edgeVerts_.resize(2 * static_cast<std::size_t>(edgeCount));
    int edge = 0;
    for (int c = 0; c < cornerCount; ++c) {
        const int representative = cornerEdge_[c];
        if (representative == c) {
            edgeVerts_[2 * edge] = polyVerts_[c];
            edgeVerts_[2 * edge + 1] = polyVerts_[nextCorner(c)];
            cornerEdge_[c] = edge++;
        } else {
            cornerEdge_[c] = cornerEdge_[representative];
        }
    }

    edgePolyOffsets_.assign(static_cast<std::size_t>(edgeCount) + 1, 0);
    for (int e : cornerEdge_) ++edgePolyOffsets_[e + 1];
    PrefixSum(edgePolyOffsets_);
    edgePolys_.resize(cornerCount);
    FillBuckets(edgePolyOffsets_, edgePolys_, cornerCount,
                [&](int c) { return cornerEdge_[c]; }, [&](int c) { return cornerPolygon_[c]; });
    return true;
}

void MeshTopology::BuildVertexFans()
{
    const int edgeCount = EdgeCount();
    auto nextCorner = [this](int c) {
        const int p = cornerPolygon_[c];
        return c + 1 == polyOffsets_[p + 1] ? polyOffsets_[p] : c + 1;
    };
    auto prevCorner = [this](int c) {
        const int p = cornerPolygon_[c];
        return c == polyOffsets_[p] ? polyOffsets_[p + 1] - 1 : c - 1;
    };

    // Every edge at a vertex is one neighbour, whatever the fan looks like.
    vertexNeighborOffsets_.assign(static_cast<std::size_t>(vertexCount_) + 1, 0);
    for (int e = 0; e < edgeCount; ++e) {
        ++vertexNeighborOffsets_[edgeVerts_[2 * e] + 1];
        ++vertexNeighborOffsets_[edgeVerts_[2 * e + 1] + 1];
    }
    PrefixSum(vertexNeighborOffsets_);
    vertexNeighborVerts_.resize(2 * static_cast<std::size_t>(edgeCount));
    vertexNeighborEdges_.resize(2 * static_cast<std::size_t>(edgeCount));
    vertexNeighborPolys_.resize(vertexSamples_.size());
    vertexFan_.assign(static_cast<std::size_t>(vertexCount_), VertexFan::Isolated);

    // outStamp[e] == v: edge e leaves v in the loop of the corner outLocal[e] (a
    // position among v's corners). A value of -(v + 2) marks an edge already listed
    // by the irregular fallback for v. Both are reset by the stamp, not by clearing.
    std::vector<int> outStamp(static_cast<std::size_t>(edgeCount), -1);
    std::vector<int> outLocal(static_cast<std::size_t>(edgeCount));
    std::vector<int> successor;   // per local corner: the next corner of the fan, or -1
    std::vector<int> predecessors;  // per local corner: how many corners lead to it

    for (int v = 0; v < vertexCount_; ++v) {
        const int* corners = vertexSamples_.data() + vertexSampleOffsets_[v];
        const int cornerCount = vertexSampleOffsets_[v + 1] - vertexSampleOffsets_[v];
        const int neighborCount = vertexNeighborOffsets_[v + 1] - vertexNeighborOffsets_[v];
        int* neighborVerts = vertexNeighborVerts_.data() + vertexNeighborOffsets_[v];
        int* neighborEdges = vertexNeighborEdges_.data() + vertexNeighborOffsets_[v];
        int* neighborPolys = vertexNeighborPolys_.data() + vertexSampleOffsets_[v];
        if (cornerCount == 0) continue;

        // Two corners leaving v along one edge means an edge of three or more
        // polygons, or two neighbours wound against each other: no single fan.
        bool regular = true;
        for (int i = 0; i < cornerCount; ++i) {
            const int e = cornerEdge_[corners[i]];
            if (outStamp[e] == v) regular = false;
            outStamp[e] = v;
            outLocal[e] = i;
        }

        // The fan goes from a polygon into the one that leaves v along the edge
        // by which the first polygon enters v.
        VertexFan kind = VertexFan::Irregular;
        int start = -1;
        if (regular) {
            successor.assign(cornerCount, -1);
            predecessors.assign(cornerCount, 0);
            for (int i = 0; i < cornerCount; ++i) {
                const int in = cornerEdge_[prevCorner(corners[i])];
                if (outStamp[in] == v) {
                    successor[i] = outLocal[in];
                    ++predecessors[outLocal[in]];
                }
            }
            bool reachedTwice = false;
            int starts = 0;
            for (int i = 0; i < cornerCount; ++i) {
                if (predecessors[i] > 1) reachedTwice = true;
                if (predecessors[i] == 0) {
                    ++starts;
                    start = i;
                }
            }
            if (starts == 0 && !reachedTwice) {
                // A closed fan starts at the corner whose next vertex is the lowest.
                start = 0;
                for (int i = 1; i < cornerCount; ++i)
                    if (polyVerts_[nextCorner(corners[i])] < polyVerts_[nextCorner(corners[start])])
                        start = i;
            }
            if (!reachedTwice && starts <= 1) {
                // With no corner reached twice the fans are chains and cycles; the
                // walk covers every corner only when there is just the one.
                int length = 0;
                int i = start;
                do {
                    ++length;
                    i = successor[i];
                } while (i >= 0 && i != start && length <= cornerCount);
                const bool closed = starts == 0 && i == start;
                const bool open = starts == 1 && i < 0;
                if (length == cornerCount && (closed || open) &&
                    neighborCount == cornerCount + (open ? 1 : 0))
                    kind = closed ? VertexFan::Closed : VertexFan::Open;
            }
        }
        vertexFan_[v] = kind;

        if (kind != VertexFan::Irregular) {
            int i = start;
            int last = -1;
            for (int k = 0; k < cornerCount; ++k) {
                const int c = corners[i];
                neighborVerts[k] = polyVerts_[nextCorner(c)];
                neighborEdges[k] = cornerEdge_[c];
                neighborPolys[k] = cornerPolygon_[c];
                last = c;
                i = successor[i];
            }
            if (kind == VertexFan::Open) {
                const int closing = prevCorner(last);
                neighborVerts[cornerCount] = polyVerts_[closing];
                neighborEdges[cornerCount] = cornerEdge_[closing];
            }
            continue;
        }

        // Fallback: polygons by index, each giving the vertex after v, then the
        // one before, each neighbour once.
        const int listed = -v - 2;  // not -(v + 2), which overflows for the last vertex an int numbers
        int k = 0;
        for (int i = 0; i < cornerCount; ++i) {
            const int c = corners[i];
            neighborPolys[i] = cornerPolygon_[c];
            const int sides[2] = {c, prevCorner(c)};
            for (int side = 0; side < 2; ++side) {
                const int e = cornerEdge_[sides[side]];
                if (outStamp[e] == listed || k >= neighborCount) continue;
                outStamp[e] = listed;
                neighborEdges[k] = e;
                neighborVerts[k] = side == 0 ? polyVerts_[nextCorner(c)] : polyVerts_[sides[1]];
                ++k;
            }
        }
    }
}

void MeshTopology::BuildPolygonNeighbors()
{
    const int polygonCount = PolygonCount();
    polyNeighborOffsets_.assign(static_cast<std::size_t>(polygonCount) + 1, 0);
    polyNeighbors_.clear();
    polyNeighbors_.reserve(polyVerts_.size());
    // listedFor[q] == p: q is already a neighbour of p (or is p itself).
    std::vector<int> listedFor(static_cast<std::size_t>(polygonCount), -1);
    for (int p = 0; p < polygonCount; ++p) {
        listedFor[p] = p;
        for (int c = polyOffsets_[p]; c < polyOffsets_[p + 1]; ++c) {
            const int e = cornerEdge_[c];
            for (int i = edgePolyOffsets_[e]; i < edgePolyOffsets_[e + 1]; ++i) {
                const int q = edgePolys_[i];
                if (listedFor[q] == p) continue;
                listedFor[q] = p;
                polyNeighbors_.push_back(q);
            }
        }
        polyNeighborOffsets_[p + 1] = static_cast<int>(polyNeighbors_.size());
    }
}

namespace {

bool InRange(int index, std::size_t count) { return static_cast<std::size_t>(index) < count; }

IndexSpan Slice(const std::vector<int>& offsets, const std::vector<int>& items, int index)
{
    if (!InRange(index, offsets.size() - 1)) return IndexSpan();
    return IndexSpan(items.data() + offsets[index],
                     static_cast<std::size_t>(offsets[index + 1] - offsets[index]));
}

}  // namespace

IndexSpan MeshTopology::PolygonVertices(int polygon) const
{
    return Slice(polyOffsets_, polyVerts_, polygon);
}

IndexSpan MeshTopology::PolygonEdges(int polygon) const
{
    return Slice(polyOffsets_, cornerEdge_, polygon);
}

IndexRange MeshTopology::PolygonSamples(int polygon) const
{
    if (!InRange(polygon, polyOffsets_.size() - 1)) return IndexRange();
    return IndexRange(polyOffsets_[polygon], polyOffsets_[polygon + 1] - polyOffsets_[polygon]);
}

IndexSpan MeshTopology::PolygonNeighborPolygons(int polygon) const
{
    return Slice(polyNeighborOffsets_, polyNeighbors_, polygon);
}

int MeshTopology::CornerEdge(int corner) const
{
    return InRange(corner, cornerEdge_.size()) ? cornerEdge_[corner] : -1;
}

int MeshTopology::SampleVertex(int sample) const
{
    return InRange(sample, polyVerts_.size()) ? polyVerts_[sample] : -1;
}

int MeshTopology::SamplePolygon(int sample) const
{
    return InRange(sample, cornerPolygon_.size()) ? cornerPolygon_[sample] : -1;
}

std::array<int, 2> MeshTopology::EdgeVertices(int edge) const
{
    if (!InRange(edge, edgeVerts_.size() / 2)) return {-1, -1};
    return {edgeVerts_[2 * edge], edgeVerts_[2 * edge + 1]};
}

IndexSpan MeshTopology::EdgePolygons(int edge) const
{
    return Slice(edgePolyOffsets_, edgePolys_, edge);
}

IndexSpan MeshTopology::VertexSamples(int vertex) const
{
    return Slice(vertexSampleOffsets_, vertexSamples_, vertex);
}

IndexSpan MeshTopology::VertexNeighborVertices(int vertex) const
{
    return Slice(vertexNeighborOffsets_, vertexNeighborVerts_, vertex);
}

IndexSpan MeshTopology::VertexNeighborEdges(int vertex) const
{
    return Slice(vertexNeighborOffsets_, vertexNeighborEdges_, vertex);
}

IndexSpan MeshTopology::VertexNeighborPolygons(int vertex) const
{
    return Slice(vertexSampleOffsets_, vertexNeighborPolys_, vertex);
}

VertexFan MeshTopology::VertexFanKind(int vertex) const
{
    return InRange(vertex, vertexFan_.size()) ? vertexFan_[vertex] : VertexFan::Isolated;
}

template <typename Visit>
void MeshTopology::WalkRing(int vertex, int distance, std::vector<int>& ring, Visit&& firstVisit) const
{
    ring.clear();
    if (!InRange(vertex, static_cast<std::size_t>(vertexCount_)) || distance <= 0) return;
    firstVisit(vertex);
    for (int w : VertexNeighborVertices(vertex))
        if (firstVisit(w)) ring.push_back(w);
    std::size_t layerBegin = 0;
    for (int step = 2; step <= distance; ++step) {
        const std::size_t layerEnd = ring.size();
        if (layerBegin == layerEnd) break;
        // Indexing, not iterators: the ring grows while its last layer is walked.
        for (std::size_t i = layerBegin; i < layerEnd; ++i)
            for (int w : VertexNeighborVertices(ring[i]))
                if (firstVisit(w)) ring.push_back(w);
        layerBegin = layerEnd;
    }
}

std::vector<int> MeshTopology::VertexRing(int vertex, int distance) const
{
    // A hash set keeps a single query proportional to its ring, not to the mesh.
    std::unordered_set<int> visited;
    std::vector<int> ring;
    WalkRing(vertex, distance, ring, [&](int w) { return visited.insert(w).second; });
    return ring;
}

VertexRingWalker::VertexRingWalker(const MeshTopology& topology)
    : topology_(topology), stamp_(static_cast<std::size_t>(topology.VertexCount()), 0u)
{
}

const std::vector<int>& VertexRingWalker::Ring(int vertex, int distance)
{
    if (++generation_ == 0) {
        // The counter wrapped: old stamps could now look current.
        std::fill(stamp_.begin(), stamp_.end(), 0u);
        generation_ = 1;
    }
    const unsigned generation = generation_;
    topology_.WalkRing(vertex, distance, ring_, [&](int w) {
        if (stamp_[w] == generation) return false;
        stamp_[w] = generation;
        return true;
    });
    return ring_;
}

bool PointNormals(const MeshTopology& topology, const std::vector<double>& xyz,
                  std::vector<double>& normals)
{
    const int vertexCount = topology.VertexCount();
    normals.assign(3 * static_cast<std::size_t>(vertexCount), 0.0);
    const bool sized = xyz.size() == normals.size();

    if (sized) {
        const std::vector<int>& offsets = topology.PolygonOffsets();
        const std::vector<int>& loops = topology.PolygonVertexIndices();
        for (std::size_t p = 0; p + 1 < offsets.size(); ++p) {
            const int begin = offsets[p];
            const int end = offsets[p + 1];
            // Newell's sum over the loop's edges: twice the area times the unit normal
            // for a planar polygon, and a sound average for a warped one.
            double n[3] = {0.0, 0.0, 0.0};
            for (int c = begin; c < end; ++c) {
                const double* a = &xyz[3 * static_cast<std::size_t>(loops[c])];
                const double* b = &xyz[3 * static_cast<std::size_t>(loops[c + 1 < end ? c + 1 : begin])];
                n[0] += (a[1] - b[1]) * (a[2] + b[2]);
                n[1] += (a[2] - b[2]) * (a[0] + b[0]);
                n[2] += (a[0] - b[0]) * (a[1] + b[1]);
            }
            for (int c = begin; c < end; ++c) {
                double* out = &normals[3 * static_cast<std::size_t>(loops[c])];
                out[0] += 0.5 * n[0];
                out[1] += 0.5 * n[1];
                out[2] += 0.5 * n[2];
            }
        }
    }

    for (int v = 0; v < vertexCount; ++v) {
        double* n = &normals[3 * static_cast<std::size_t>(v)];
        const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        if (length > 0.0 && std::isfinite(length)) {
            n[0] /= length;
            n[1] /= length;
            n[2] /= length;
        } else {
            n[0] = 0.0;
            n[1] = 1.0;
            n[2] = 0.0;
        }
    }
    return sized;
}

std::vector<double> PointNormals(const MeshTopology& topology, const std::vector<double>& xyz)
{
    std::vector<double> normals;
    PointNormals(topology, xyz, normals);
    return normals;
}

}  // namespace kvhost
