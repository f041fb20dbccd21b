// The smooth map operator.
#include "kqSmoothMapOp.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "kqParallel.h"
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

void CSmoothNeighbors::AskAll() {
    for (long v = 0; v < lVertexCount; ++v) Begin(v);
    // Every list is kept: the mesh (and its points) need not stay alive for them.
    oVertices = CVertexRefArray();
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

// ---- kept between evaluations --------------------------------------------------------------

bool CSmoothTopologyKey::Refresh(const PolygonMesh& mesh) {
    // One call for the whole wiring: through the polygons one by one, reading
    // it would cost more than a pass of the smoothing itself.
    const long points = mesh.GetVertices().GetCount();
    if (mesh.GetPolygonPointIndices(oReading) != CStatus::OK) oReading.Clear();
    const LONG length = oReading.GetCount();
    const bool same = points == lPoints && length == oWiring.GetCount() &&
                      (length == 0 ||
                       std::memcmp(oReading.GetArray(), oWiring.GetArray(), sizeof(LONG) * size_t(length)) == 0);
    if (same) return false;
    lPoints = points;
    std::swap(oWiring, oReading);
    return true;
}

namespace {

// The walk of recursiveSmooth from `index`, recording each vertex it counts
// where recursiveSmooth adds its weight. Stops (false) past `room` entries.
bool RecordWalk(const CSmoothNeighbors& neighbors, CSmoothVisited& visited, long index, long maxDepth,
                std::vector<CSmoothWalkFrame>& stack, std::vector<uint32_t>& out, size_t room) {
    stack.clear();
    visited.Mark(index);
    long begin = neighbors.Asked(index);
    stack.push_back({index, 1, begin, begin + neighbors.Length(index)});
    while (!stack.empty()) {
        CSmoothWalkFrame& top = stack.back();
        if (top.lNext == top.lEnd) {
            stack.pop_back();
            continue;
        }
        const long n = neighbors.At(top.lNext++);
        if (visited.Is(n)) continue;
        if (out.size() >= room) return false;
        out.push_back(uint32_t(n));
        if (top.lDepth <= maxDepth) {
            visited.Mark(n);
            begin = neighbors.Asked(n);
            stack.push_back({n, top.lDepth + 1, begin, begin + neighbors.Length(n)});
        }
    }
    return true;
}

}  // namespace

void CSmoothWalks::Clear() {
    oBegin = std::vector<size_t>();
    oVertex = std::vector<uint32_t>();
}

bool CSmoothWalks::Record(const CSmoothNeighbors& neighbors, const std::vector<LONG>& elements, long radius,
                          size_t maxEntries, unsigned threads) {
    Clear();
    const long nbVertices = neighbors.VertexCount();
    const size_t count = elements.size();
    // Walks list vertices in 32 bits. The bound is compared in 64 bits: a long
    // may be 32 bits wide, and UINT32_MAX would not fit in it.
    if (static_cast<long long>(nbVertices) > static_cast<long long>(UINT32_MAX)) return false;
    const size_t chunks = threads > 1 ? size_t(threads) * 4 : 1;
    std::vector<std::vector<uint32_t>> walks(chunks);
    std::vector<size_t> lengths(count, 0);
    std::atomic<size_t> total{0};
    std::atomic<bool> tooLarge{false};
    kqParallelChunks(count, chunks, threads, [&](size_t c, size_t from, size_t to) {
        CSmoothVisited visited;
        if (radius > 0) visited.Reset(nbVertices);
        std::vector<CSmoothWalkFrame> stack;
        std::vector<uint32_t>& out = walks[c];
        for (size_t k = from; k < to && !tooLarge.load(std::memory_order_relaxed); ++k) {
            const LONG i = elements[k];
            if (i < 0 || i >= nbVertices) continue;  // no walk: the element keeps its weight
            const size_t before = out.size();
            const size_t room = before + (maxEntries - std::min(maxEntries, total.load()));
            bool complete = true;
            if (radius > 0) {
                visited.ClearAll();
                complete = RecordWalk(neighbors, visited, i, radius, stack, out, room);
            } else {
                const long begin = neighbors.Asked(i);
                const long length = neighbors.Length(i);
                if (out.size() + size_t(length) > room) complete = false;
                for (long p = 0; complete && p < length; ++p) out.push_back(uint32_t(neighbors.At(begin + p)));
            }
            lengths[k] = out.size() - before;
            if (!complete || total.fetch_add(lengths[k]) + lengths[k] > maxEntries) tooLarge = true;
        }
    });
    if (tooLarge) return false;

    oBegin.resize(count + 1);
    oBegin[0] = 0;
    for (size_t k = 0; k < count; ++k) oBegin[k + 1] = oBegin[k] + lengths[k];
    oVertex.reserve(oBegin[count]);
    for (std::vector<uint32_t>& w : walks) {
        oVertex.insert(oVertex.end(), w.begin(), w.end());
        w = std::vector<uint32_t>();
    }
    return true;
}

void CkqSmoothMapOp::Prepare(const PolygonMesh& mesh, const CLongArray& elements) {
    if (oTopology.Refresh(mesh) || bUseFaceNeighbors != bTopologyFaces) {
        bTopologyFaces = bUseFaceNeighbors;
        oNeighbors.Reset(mesh.GetVertices(), bUseFaceNeighbors);
        oNeighbors.AskAll();
        ++lTopologyBuilds;
        bWalksValid = bWalksTooLarge = false;
        oWalks.Clear();
    }
    // Every depth up to 0 walks the direct neighbours alike.
    const long radius = std::max(lRadius, 0L);
    const LONG count = elements.GetCount();
    const bool sameElements = size_t(count) == oElements.size() &&
                              (count == 0 || std::memcmp(elements.GetArray(), oElements.data(),
                                                         sizeof(LONG) * size_t(count)) == 0);
    if (!sameElements) oElements.assign(elements.GetArray(), elements.GetArray() + count);
    if ((bWalksValid || bWalksTooLarge) && radius == lWalksRadius && sameElements) return;
    lWalksRadius = radius;
    bWalksValid = oWalks.Record(oNeighbors, oElements, radius, lMaxWalkEntries,
                                count >= lMinParallelElements ? kqThreadCount(lThreads) : 1);
    bWalksTooLarge = !bWalksValid;
    ++lWalkBuilds;
}

namespace {

// What a walk made anew needs: visited flags over the whole mesh. A chunk takes
// a set while it runs, so that there are no more sets than threads at work.
struct CWalkScratch {
    CSmoothVisited visited;
    std::vector<CSmoothWalkFrame> stack;
};

class CWalkScratchPool {
public:
    CWalkScratch* Take(long vertexCount) {
        std::lock_guard<std::mutex> lock(oLock);
        if (oFree.empty()) {
            oAll.emplace_back(new CWalkScratch());
            oAll.back()->visited.Reset(vertexCount);
            return oAll.back().get();
        }
        CWalkScratch* s = oFree.back();
        oFree.pop_back();
        return s;
    }
    void Give(CWalkScratch* s) {
        std::lock_guard<std::mutex> lock(oLock);
        oFree.push_back(s);
    }

private:
    std::mutex oLock;
    std::vector<std::unique_ptr<CWalkScratch>> oAll;
    std::vector<CWalkScratch*> oFree;
};

}  // namespace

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
    Prepare(PolygonMesh(primitive.GetGeometry()), eval.elements);
    const long nbVertices = oNeighbors.VertexCount();

    const LONG count = std::min(result.GetCount(), LONG(oElements.size()));
    const LONG nbInputs = eval.inputWeights.GetCount();
    const LONG* elements = oElements.data();
    auto input = [&](LONG k) { return k < nbInputs ? eval.inputWeights[k] : 0.0; };
    auto onMesh = [&](LONG k) { return elements[k] >= 0 && elements[k] < nbVertices; };

    // The vertices outside the cluster weigh 0 in every pass.
    oCurrent.assign(size_t(nbVertices), 0.0);
    oNext.assign(size_t(nbVertices), 0.0);
    oValues.assign(size_t(count), 0.0);
    for (LONG k = 0; k < count; ++k)
        if (onMesh(k)) oCurrent[size_t(elements[k])] = input(k);

    // The trackers of Change Range follow every pass, not only the last. Each
    // chunk tracks its own values; folded in chunk order after each pass, they
    // give what one tracker sees going through the elements in order.
    CWeightPostProcess post(lPostProcess, dMin, dMax);
    const unsigned threads = count >= lMinParallelElements ? kqThreadCount(lThreads) : 1;
    // More chunks than threads, so that a thread slowed by other work holds up little.
    const size_t chunks = size_t(threads) * 4;
    std::vector<CWeightPostProcess> chunkPosts;
    CWalkScratchPool scratchPool;

    // The sum and the count of the weights that element k (on point i) averages,
    // read from `weights`: the walk's vertices in the walk's order when walks
    // are kept (the same sum, bit for bit), else a walk made anew.
    auto neighbourSum = [&](const std::vector<double>& weights, size_t k, long i, CWalkScratch* scratch, double& sum,
                            long& found) {
        if (bWalksValid) {
            const size_t end = oWalks.End(k);
            for (size_t p = oWalks.Begin(k); p < end; ++p) sum += weights[oWalks.At(p)];
            found = long(end - oWalks.Begin(k));
        } else if (lRadius > 0) {
            scratch->visited.ClearAll();
            recursiveSmooth(oNeighbors, weights, found, scratch->visited, sum, i, 1, lRadius, scratch->stack);
        } else {
            quickSmooth(oNeighbors, weights, found, sum, i);
        }
    };

    // Weights so large that a sum of them overflows are summed again scaled
    // down by a power of two, which only the smallest of them do not survive
    // exactly, from a scaled copy made once a pass.
    const double kDown = 0x1p-600, kUp = 0x1p600;
    std::vector<double> scaled;
    auto scaledMean = [&](size_t k, long i, CWalkScratch* scratch, std::once_flag& scaledOnce) {
        std::call_once(scaledOnce, [&] {
            scaled.resize(oCurrent.size());
            for (size_t p = 0; p < oCurrent.size(); ++p) scaled[p] = oCurrent[p] * kDown;
        });
        double sum = 0.0;
        long found = 0;
        neighbourSum(scaled, k, i, scratch, sum, found);
        const double v = sum / double(found) * kUp;
        return std::isfinite(v) || std::isnan(v) ? v : std::copysign(DBL_MAX, v);
    };

    for (long pass = 0; pass < lRepeat; ++pass) {
        std::once_flag scaledOnce;
        chunkPosts.assign(chunks, CWeightPostProcess(lPostProcess, dMin, dMax));
        kqParallelChunks(size_t(count), chunks, threads, [&](size_t c, size_t from, size_t to) {
            CWeightPostProcess& chunkPost = chunkPosts[c];
            CWalkScratch* scratch = bWalksValid || lRadius <= 0 ? nullptr : scratchPool.Take(nbVertices);
            const double* current = oCurrent.data();
            for (size_t k = from; k < to; ++k) {
                if (!onMesh(LONG(k))) continue;
                const long i = elements[k];
                double sum = 0.0;
                long found = 0;
                neighbourSum(oCurrent, k, i, scratch, sum, found);
                // A point without neighbours has no mean: it keeps its weight.
                double v = found > 0 ? sum / double(found) : current[i];
                if (!std::isfinite(v) && found > 0) v = scaledMean(k, i, scratch, scaledOnce);
                oValues[k] = chunkPost.ProcessValue(v);
            }
            if (scratch) scratchPool.Give(scratch);
        });
        for (const CWeightPostProcess& chunkPost : chunkPosts) post.Merge(chunkPost);
        // In element order, as a single loop would write them: of two elements
        // on one point, the later one's value stays.
        for (LONG k = 0; k < count; ++k)
            if (onMesh(k)) oNext[size_t(elements[k])] = oValues[size_t(k)];
        // A pass reads only the previous one, whatever the order of the points.
        std::copy(oNext.begin(), oNext.end(), oCurrent.begin());
    }

    // An element whose point the mesh does not have (the cluster outlived a
    // change of topology) keeps its input weight rather than lose it.
    for (LONG k = 0; k < count; ++k) result[k] = onMesh(k) ? oNext[size_t(elements[k])] : input(k);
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
