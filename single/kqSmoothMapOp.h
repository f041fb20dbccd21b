// The smooth map operator: every weight of the map becomes the mean of the
// weights around its point, over a neighbourhood of chosen depth, for a chosen
// number of passes.
#pragma once

#include <vector>

#include "kqLiveMapOp.h"

/// The indices of the neighbours of vertex `index` of `vertices`, in the host's
/// order: the vertices sharing an edge with it, or, with `useFaceNeighbors`, the
/// vertices of the polygons around it (the vertex itself among them).
XSI::CLongArray kqGetNeighborVertices(XSI::CVertexRefArray vertices, long index, bool useFaceNeighbors);

/// The neighbour lists of one evaluation. A vertex's list is asked of the host
/// the first time a walk reaches it and kept until the next Reset, so that the
/// passes and the overlapping walks of neighbouring points ask only once.
class CSmoothNeighbors {
public:
    /// Forgets every list; keeps the buffers for the next evaluation.
    void Reset(const XSI::CVertexRefArray& vertices, bool useFaceNeighbors);
    long VertexCount() const { return lVertexCount; }
    /// Where the list of vertex v (0 <= v < VertexCount()) starts in At; it ends
    /// at Begin(v) + Length(v). Positions stay valid when later lists are added.
    long Begin(long v);
    long Length(long v) const { return oLength[size_t(v)]; }
    long At(long position) const { return oFlat[size_t(position)]; }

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

/// The operator's user data: live-map state, per-frame cache, and the working
/// arrays of a computation, kept from one evaluation to the next.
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

private:
    CSmoothNeighbors oNeighbors;
    std::vector<double> oCurrent;  // one weight per vertex: the previous pass
    std::vector<double> oNext;     // one weight per vertex: the pass being made
    CSmoothVisited oVisited;
    std::vector<CSmoothWalkFrame> oStack;
};
