// The smooth map operator.
#include "kqSmoothMapOp.h"

#include <algorithm>

#include "kqWeightPostProcess.h"

using namespace XSI;

namespace {

// Where the smooth property keeps what the shared skeleton reads.
const CCachedKindDesc kSmoothDesc = {2, 1, 5, 6, 7};

// Parameter positions on the property.
enum {
    kOpWeightPostProcess = 2,
    kMin = 3,
    kMax = 4,
    kRadius = 8,
    kRepeat = 9,
    kUseFaceNeighbors = 10,
};

}  // namespace

// ---- neighbours ------------------------------------------------------------------------

CLongArray kqGetNeighborVertices(CVertexRefArray vertices, long index, bool useFaceNeighbors) {
    if (index < 0 || index >= vertices.GetCount()) return CLongArray();
    const Vertex vertex = vertices.GetItem(index);
    if (useFaceNeighbors) return vertex.GetNeighborPolygons(1).GetNeighborVertices(1).GetIndexArray();
    return vertex.GetNeighborVertices(1).GetIndexArray();
}

void CSmoothNeighbors::Reset(const CVertexRefArray& vertices, bool useFaceNeighbors) {
    oVertices = vertices;
    bUseFaceNeighbors = useFaceNeighbors;
    lVertexCount = vertices.GetCount();
    oStart.assign(size_t(lVertexCount), -1);
    oLength.assign(size_t(lVertexCount), 0);
    oFlat.clear();
}

long CSmoothNeighbors::Begin(long v) {
    long& start = oStart[size_t(v)];
    if (start < 0) {
        start = long(oFlat.size());
        const CLongArray found = kqGetNeighborVertices(oVertices, v, bUseFaceNeighbors);
        for (LONG i = 0; i < found.GetCount(); ++i)
            if (found[i] >= 0 && found[i] < lVertexCount) oFlat.push_back(found[i]);
        oLength[size_t(v)] = long(oFlat.size()) - start;
    }
    return start;
}

void CSmoothVisited::Reset(long vertexCount) {
    oMarks.assign(size_t(vertexCount), 0);
    uStamp = 1;
}

void CSmoothVisited::ClearAll() {
    if (++uStamp == 0) {
        // The stamps went round: old marks could read as new ones.
        std::fill(oMarks.begin(), oMarks.end(), 0u);
        uStamp = 1;
    }
}

// ---- walks ---------------------------------------------------------------------------------

void recursiveSmooth(CSmoothNeighbors& neighbors, const std::vector<double>& weights, long& count,
                     CSmoothVisited& visited, double& sum, long index, long depth, long maxDepth,
                     std::vector<CSmoothWalkFrame>& stack) {
    stack.clear();
    visited.Mark(index);
    long begin = neighbors.Begin(index);
    stack.push_back({index, depth, begin, begin + neighbors.Length(index)});
    while (!stack.empty()) {
        CSmoothWalkFrame& top = stack.back();
        if (top.lNext == top.lEnd) {
            stack.pop_back();
            continue;
        }
        const long n = neighbors.At(top.lNext++);
        if (visited.Is(n)) continue;
        sum += weights[size_t(n)];
        ++count;
        // Met beyond the depth, a vertex is counted but neither walked on nor
        // marked, so another path may count it again.
        if (top.lDepth <= maxDepth) {
            const long next = top.lDepth + 1;
            visited.Mark(n);
            begin = neighbors.Begin(n);
            stack.push_back({n, next, begin, begin + neighbors.Length(n)});
        }
    }
}

void quickSmooth(CSmoothNeighbors& neighbors, const std::vector<double>& weights, long& count, double& sum,
                 long index) {
    const long begin = neighbors.Begin(index);
    const long end = begin + neighbors.Length(index);
    for (long p = begin; p < end; ++p) {
        sum += weights[size_t(neighbors.At(p))];
        ++count;
    }
}

// ---- evaluation ------------------------------------------------------------------------------

CStatus CkqSmoothMapOp::Update(UpdateContext& ctxt, OutputPort& out) {
    return kqCachedUpdate(*this, kSmoothDesc, ctxt, out);
}

void CkqSmoothMapOp::ReadParameters(CLiveEvaluation& eval) {
    const CParameterRefArray& params = eval.params;
    lPostProcess = long(kqParamValue(params, kOpWeightPostProcess));
    dMin = double(kqParamValue(params, kMin));
    dMax = double(kqParamValue(params, kMax));
    lRadius = long(kqParamValue(params, kRadius));
    lRepeat = long(kqParamValue(params, kRepeat));
    bUseFaceNeighbors = bool(kqParamValue(params, kUseFaceNeighbors));
}

void CkqSmoothMapOp::Compute(CLiveEvaluation& eval, CDoubleArray& result) {
    Operator op = eval.ctxt.GetOperator();
    const Primitive primitive(CRef(InputPort(op.GetPortAt(0, 1, 0).GetRef()).GetValue()));
    const CVertexRefArray vertices = PolygonMesh(primitive.GetGeometry()).GetVertices();
    oNeighbors.Reset(vertices, bUseFaceNeighbors);
    const long nbVertices = oNeighbors.VertexCount();

    const LONG count = std::min(result.GetCount(), eval.elements.GetCount());
    const LONG nbInputs = eval.inputWeights.GetCount();
    auto input = [&](LONG k) { return k < nbInputs ? eval.inputWeights[k] : 0.0; };
    auto onMesh = [&](LONG k) { return eval.elements[k] >= 0 && eval.elements[k] < nbVertices; };

    // The vertices outside the cluster weigh 0 in every pass.
    oCurrent.assign(size_t(nbVertices), 0.0);
    oNext.assign(size_t(nbVertices), 0.0);
    for (LONG k = 0; k < count; ++k)
        if (onMesh(k)) oCurrent[size_t(eval.elements[k])] = input(k);

    // The trackers of Change Range follow every pass, not only the last.
    CWeightPostProcess post(lPostProcess, dMin, dMax);
    if (lRadius > 0) oVisited.Reset(nbVertices);
    for (long pass = 0; pass < lRepeat; ++pass) {
        for (LONG k = 0; k < count; ++k) {
            if (!onMesh(k)) continue;
            const long i = eval.elements[k];
            double sum = 0.0;
            long found = 0;
            if (lRadius > 0) {
                oVisited.ClearAll();
                recursiveSmooth(oNeighbors, oCurrent, found, oVisited, sum, i, 1, lRadius, oStack);
            } else {
                quickSmooth(oNeighbors, oCurrent, found, sum, i);
            }
            // A point without neighbours has no mean: it keeps its weight.
            const double v = found > 0 ? sum / double(found) : oCurrent[size_t(i)];
            oNext[size_t(i)] = post.ProcessValue(v);
        }
        // A pass reads only the previous one, whatever the order of the points.
        std::copy(oNext.begin(), oNext.end(), oCurrent.begin());
    }

    // An element whose point the mesh does not have (the cluster outlived a
    // change of topology) keeps its input weight rather than lose it.
    for (LONG k = 0; k < count; ++k) result[k] = onMesh(k) ? oNext[size_t(eval.elements[k])] : input(k);
    post.ChangeRange(result);
}

// ---- callbacks ---------------------------------------------------------------------------------

XSIPLUGINCALLBACK CStatus kqSmoothMapOp_Init(UpdateContext& ctxt) {
    ctxt.PutUserData(CValue(static_cast<void*>(new CkqSmoothMapOp())));
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus kqSmoothMapOp_Update(UpdateContext& ctxt, OutputPort& out) {
    CkqSmoothMapOp* op = static_cast<CkqSmoothMapOp*>(static_cast<void*>(ctxt.GetUserData()));
    // Without the state of its Init the operator has nothing to run on; the
    // output then keeps what it holds.
    if (!op) return CStatus::OK;
    return op->Update(ctxt, out);
}

XSIPLUGINCALLBACK CStatus kqSmoothMapOp_Term(UpdateContext& ctxt) {
    CkqSmoothMapOp* op = static_cast<CkqSmoothMapOp*>(static_cast<void*>(ctxt.GetUserData()));
    delete op;
    ctxt.PutUserData(CValue());
    return CStatus::OK;
}
