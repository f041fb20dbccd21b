// The smooth map operator: every weight of the map becomes the mean of the
// weights around its point, over a neighbourhood of chosen depth, for a chosen
// number of passes.
#pragma once

#include <cstdint>
#include <vector>

#include "kqLiveMapOp.h"

/// The indices of the neighbours of vertex `index` of `vertices`, in the host's
/// order: the vertices sharing an edge with it, or, with `useFaceNeighbors`, the
/// vertices of the polygons around it (the vertex itself among them).
XSI::CLongArray kqGetNeighborVertices(XSI::CVertexRefArray vertices, long index, bool useFaceNeighbors);

/// The neighbour lists of a mesh. A vertex's list is asked of the host the
/// first time a walk reaches it (or all at once by AskAll) and kept until the
/// next Reset, so that the passes, the overlapping walks of neighbouring points
/// and the evaluations that follow ask only once.
class CSmoothNeighbors {
public:
    /// Forgets every list; keeps the buffers.
    void Reset(const XSI::CVertexRefArray& vertices, bool useFaceNeighbors);
    /// Asks the lists not asked yet, then lets the mesh go. Afterwards Begin
    /// makes no call into the host and may run on any thread.
    void AskAll();
    long VertexCount() const { return lVertexCount; }
    /// Where the list of vertex v (0 <= v < VertexCount()) starts in At; it ends
    /// at Begin(v) + Length(v). Positions stay valid when later lists are added.
    long Begin(long v);
    long Length(long v) const { return oLength[size_t(v)]; }
    long At(long position) const { return oFlat[size_t(position)]; }
    /// Begin of a list already asked (after AskAll, of any vertex).
    long Asked(long v) const { return oStart[size_t(v)]; }

private:
    XSI::CVertexRefArray oVertices;
    bool bUseFaceNeighbors = false;
    long lVertexCount = 0;
    std::vector<long> oStart;   // position of each vertex's list in oFlat, -1 until asked
    std::vector<long> oLength;
    std::vector<long> oFlat;
};

/// The visited flags of the walks. Clearing them for every point would cost a
/// pass over all the vertices of the mesh per point; a new stamp clears them at once.
class CSmoothVisited {
public:
    void Reset(long vertexCount);
    void ClearAll();
    bool Is(long v) const { return oMarks[size_t(v)] == uStamp; }
    void Mark(long v) { oMarks[size_t(v)] = uStamp; }

private:
    std::vector<unsigned> oMarks;
    unsigned uStamp = 1;
};

/// One frame of the depth-first walk, kept on an explicit stack so that a deep
/// walk cannot exhaust the call stack.
struct CSmoothWalkFrame {
    long lVertex;
    long lDepth;
    long lNext;  // position of the next neighbour of lVertex to look at
    long lEnd;
};

/// The walk from `index` at `depth`: depth-first in the host's neighbour order;
/// every unvisited neighbour is counted, and walked on from (and marked) while
/// the depth it is met at is not above `maxDepth`. Adds into `sum` and `count`;
/// `stack` is scratch space.
void recursiveSmooth(CSmoothNeighbors& neighbors, const std::vector<double>& weights, long& count,
                     CSmoothVisited& visited, double& sum, long index, long depth, long maxDepth,
                     std::vector<CSmoothWalkFrame>& stack);

/// The direct neighbours of `index`, each counted as often as the host lists it.
void quickSmooth(CSmoothNeighbors& neighbors, const std::vector<double>& weights, long& count, double& sum,
                 long index);

/// A mesh's topology as the host hands it over, read at every evaluation: its
/// count of points and its whole polygon-to-point wiring (each polygon's point
/// count and point indices, in one array). The host tells no topology version;
/// edges, corners and neighbour lists all follow from these two, so a change
/// of any of them shows here.
class CSmoothTopologyKey {
public:
    /// Reads the mesh's topology; true, keeping it in place of the one kept,
    /// when it differs from that one (always at the first read).
    bool Refresh(const XSI::PolygonMesh& mesh);

private:
    long lPoints = -1;  // -1 until the first read
    XSI::CLongArray oWiring;
    // What each read fills: its storage stays from one read to the next.
    XSI::CLongArray oReading;
};

/// The sequence of vertices whose weights each element's walk adds, in the
/// order it adds them (a vertex met twice is listed twice): with it, a pass is
/// a loop over flat arrays and sums exactly what the walk sums, in its order.
class CSmoothWalks {
public:
    /// Records the walks of `elements` (depth `radius`, as recursiveSmooth and
    /// quickSmooth walk) from neighbour lists that AskAll has completed; false,
    /// with nothing kept, when they would hold more than `maxEntries` vertices.
    bool Record(const CSmoothNeighbors& neighbors, const std::vector<XSI::LONG>& elements, long radius,
                size_t maxEntries, unsigned threads);
    void Clear();
    size_t Begin(size_t element) const { return oBegin[element]; }
    size_t End(size_t element) const { return oBegin[element + 1]; }
    uint32_t At(size_t position) const { return oVertex[position]; }
    size_t Entries() const { return oVertex.size(); }

private:
    std::vector<size_t> oBegin;  // one more than the elements
    std::vector<uint32_t> oVertex;
};

/// The operator's user data: live-map state, per-frame cache, and what a
/// computation needs that depends only on the topology, the cluster, `Radius`
/// and `UseFaceNeighbors`, kept from one evaluation to the next until one of
/// them changes.
class CkqSmoothMapOp : public CLiveMapOp, public CFrameCache {
public:
    XSI::CStatus Update(XSI::UpdateContext& ctxt, XSI::OutputPort& out);

    // Steps of the shared skeleton.
    void ReadParameters(CLiveEvaluation& eval);
    void Compute(CLiveEvaluation& eval, XSI::CDoubleArray& result);

    // Parameters of the current evaluation.
    long lPostProcess = 0;
    double dMin = 0.0;
    double dMax = 1.0;
    long lRadius = 1;
    long lRepeat = 1;
    bool bUseFaceNeighbors = false;

    /// Threads for the passes (0: one per core); a small map runs on the calling thread.
    long lThreads = 0;
    /// The most vertices the recorded walks may hold; beyond, each pass walks anew.
    size_t lMaxWalkEntries = size_t(32) << 20;
    /// Below this many elements the passes stay on the calling thread.
    long lMinParallelElements = 16384;

    /// How many times the lists and the walks were made: what the tests watch.
    long lTopologyBuilds = 0;
    long lWalkBuilds = 0;

private:
    /// Brings the lists, the walks and oElements up to date.
    void Prepare(const XSI::PolygonMesh& mesh, const XSI::CLongArray& elements);

    CSmoothNeighbors oNeighbors;
    CSmoothTopologyKey oTopology;
    bool bTopologyFaces = false;
    CSmoothWalks oWalks;
    bool bWalksValid = false;     // oWalks matches the key below
    bool bWalksTooLarge = false;  // the walks of the key below would exceed lMaxWalkEntries
    long lWalksRadius = 0;
    // The cluster's elements, a plain copy: what the worker threads read, the
    // host's arrays being the host's to answer for on its own thread.
    std::vector<XSI::LONG> oElements;

    std::vector<double> oCurrent;  // one weight per vertex: the previous pass
    std::vector<double> oNext;     // one weight per vertex: the pass being made
    std::vector<double> oValues;   // one weight per element: the pass being made
};
