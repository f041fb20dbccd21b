// The proximity map operator.
#include "kqProximityMapOp.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <nanoflann.hpp>

#include "kqParallel.h"
#include "kqWeightPostProcess.h"

using namespace XSI;

namespace {

// Where the proximity property keeps what the shared skeleton reads.
const CCachedKindDesc kProximityDesc = {2, 1, 5, 6, 8};

// Parameter positions on the property.
enum {
    kOpWeightPostProcess = 2,
    kNear = 3,
    kFar = 4,
    kAddMode = 7,
    kProcessingMode = 9,
    kFalloff = 10,
    kMin = 12,
    kMax = 13,
    kFirstConnexion = 14,
};

const long kConnexionGroup = 3;

// Below this many elements the literal search costs less than building an index.
const long kMinIndexedQueries = 16;


void Put(std::vector<double>& xyz, size_t i, const MATH::CVector3& v) {
    xyz[3 * i] = v.GetX();
    xyz[3 * i + 1] = v.GetY();
    xyz[3 * i + 2] = v.GetZ();
}

bool Finite3(const double* p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// A contribution that the arithmetic cannot hold (a Far so close to 0 that the
// ratio overflows, or a falloff curve of extreme values) counts nothing.
inline double Accumulated(double contribution, double current) {
    const double sum = contribution + current;
    return std::isfinite(sum) ? sum : current;
}

// A slope given as a handle (dx, dy) that does not fall: a zero dx gives no slope.
bool NotFalling(double dx, double dy) { return dx == 0.0 || dy / dx >= 0.0; }

}  // namespace

double kqProximityDistance(const double* a, const double* b) {
    const double dx = a[0] - b[0];
    const double dy = a[1] - b[1];
    const double dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// ---- falloff ----------------------------------------------------------------------

void CProximityFalloff::Set(const FCurve& curve, double nearDistance, double farDistance) {
    oCurve = curve;
    dNear = nearDistance;
    dFar = farDistance;
    dRange = dFar - dNear;
    dInvRange = 1.0 / dRange;
}

double CProximityFalloff::CurveX(double d) const {
    const double e = d - dNear;
    return (e < 0.0 ? 0.0 : e) * 100.0 * dInvRange;
}

double CProximityFalloff::FalloffDistance(double d) const { return Remap(double(oCurve.Eval(CurveX(d)))); }

// Out of line so that the bound below and every candidate go through the very
// same instructions.
__attribute__((noinline)) double CProximityFalloff::Remap(double y) const { return y * dRange + dNear; }

bool CProximityFalloff::NothingCountsFrom(double d0) const {
    // NaN is tested apart: an ordered comparison with it raises the
    // invalid-operation exception, which a host may trap.
    if (std::isnan(dRange) || dRange <= 0.0 || !std::isfinite(dInvRange) || !std::isfinite(dNear) ||
        std::isnan(dFar) || dFar <= 0.0 || !std::isfinite(d0))
        return false;
    // Every operation from d to r is monotonic (R and V are positive), so a
    // candidate at d0 or beyond has x >= x0 and r >= Remap(L), L being a lower
    // bound of the curve over [x0, inf).
    const double e0 = d0 - dNear;
    const double x0 = (e0 < 0.0 ? 0.0 : e0) * 100.0 * dInvRange;
    if (!std::isfinite(x0)) return false;

    const LONG n = oCurve.GetNumKeys();
    if (n <= 0) return false;
    const long extrapolation = oCurve.GetExtrapolation();
    const bool linear = extrapolation == 2;
    if (!linear && extrapolation != 0 && extrapolation != 1) return false;

    const double lastY = oCurve.GetKeyValue(n - 1);
    double lower = lastY;  // the curve after its last key, constant or rising
    if (linear) {
        // Whatever the host takes for the outgoing slope (a handle or the last
        // chord), none may fall.
        double lx, ly, rx, ry;
        oCurve.GetKeyTangents(n - 1, lx, ly, rx, ry);
        if (!NotFalling(rx, ry) || !NotFalling(lx, ly)) return false;
        if (n >= 2 && !(lastY >= oCurve.GetKeyValue(n - 2))) return false;
    }
    const double firstT = oCurve.GetKeyTime(0);
    if (x0 < firstT) {
        // Before the first key: a linear extrapolation may fall towards x0.
        if (linear) return false;
        lower = std::min(lower, oCurve.GetKeyValue(0));
    }
    for (LONG i = 0; i + 1 < n; ++i) {
        if (!(oCurve.GetKeyTime(i + 1) > x0)) continue;
        // A segment, whatever its interpolation, stays within the hull of its
        // keys and their inner handles; the margin covers the rounding of its
        // evaluation.
        double alx, aly, arx, ary, blx, bly, brx, bry;
        oCurve.GetKeyTangents(i, alx, aly, arx, ary);
        oCurve.GetKeyTangents(i + 1, blx, bly, brx, bry);
        const double ay = oCurve.GetKeyValue(i);
        const double by = oCurve.GetKeyValue(i + 1);
        const double c[4] = {ay, ay + ary, by + bly, by};
        double lo = c[0];
        double mag = std::fabs(c[0]);
        for (double v : c) {
            lo = std::min(lo, v);
            mag = std::max(mag, std::fabs(v));
        }
        lower = std::min(lower, lo - (mag + 1.0) * 1e-12);
    }
    if (!std::isfinite(lower)) return false;
    return Remap(lower) >= dFar;
}

// ---- polygon-mesh search -------------------------------------------------------------

namespace {

struct CPointCloud {
    const std::vector<double>* xyz = nullptr;
    size_t kdtree_get_point_count() const { return xyz->size() / 3; }
    double kdtree_get_pt(size_t i, size_t dim) const { return (*xyz)[3 * i + dim]; }
    template <class BBox>
    bool kdtree_get_bbox(BBox&) const {
        return false;
    }
};

// Collects the indices within the radius; the caller keeps the vector between
// queries so that its capacity is reused.
struct CIndexCollector {
    double radius;
    std::vector<uint32_t>* found;
    size_t size() const { return found->size(); }
    bool full() const { return true; }
    bool addPoint(double dist, uint32_t index) {
        if (dist < radius) found->push_back(index);
        return true;
    }
    double worstDist() const { return radius; }
};

using CKdTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, CPointCloud, double, uint32_t>,
                                                    CPointCloud, 3, uint32_t>;

}  // namespace

struct CProximityMeshSearch::CIndex {
    CPointCloud cloud;
    std::unique_ptr<CKdTree> tree;
};

CProximityMeshSearch::CProximityMeshSearch() : pIndex(new CIndex()) {}
CProximityMeshSearch::~CProximityMeshSearch() = default;

void CProximityMeshSearch::Prepare(const CProximityFalloff& falloff, const std::vector<double>& worldPoints,
                                   EProximitySearch mode, long queries) {
    pFalloff = &falloff;
    pPoints = &worldPoints;
    pIndex->tree.reset();
    bIndexed = false;
    const size_t count = worldPoints.size() / 3;
    if (mode == kqSearchLiteral || count == 0 || count > size_t(UINT32_MAX)) return;
    // Building costs about as much as a dozen literal queries on a large mesh.
    if (queries < kMinIndexedQueries) return;

    // Candidates a little beyond Far are searched too and tested as the literal
    // form tests them, so that the rounding of x near Far cannot lose one; from
    // this radius on the curve must show that nothing counts.
    const double radius = falloff.dFar + (std::fabs(falloff.dFar) + std::fabs(falloff.dRange)) * 1e-9;
    if (!falloff.NothingCountsFrom(radius)) return;
    for (size_t i = 0; i < count; ++i)
        if (!Finite3(&worldPoints[3 * i])) return;

    // The tree compares squared distances summed its own way: a slightly larger
    // radius keeps every point the literal distance puts inside.
    const double searchRadius = radius * (1.0 + 1e-9);
    dSearchRadiusSq = searchRadius * searchRadius;
    pIndex->cloud.xyz = &worldPoints;
    pIndex->tree.reset(new CKdTree(3, pIndex->cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16)));
    bIndexed = true;
}

namespace {

// Both searches count a candidate through this one function: the same
// instructions then compute r whatever the search, which keeps their weights
// bit-identical even where a compiler would fuse a multiply and an add in one
// inlined copy and not in another.
__attribute__((noinline)) void AddCandidate(const CProximityFalloff& falloff, const double* w, const double* q,
                                            double& sum, long& counted) {
    const double r = falloff.FalloffDistance(kqProximityDistance(w, q));
    if (falloff.Counts(r)) {
        sum += r;
        ++counted;
    }
}

}  // namespace

double CProximityMeshSearch::LiteralMean(const double* w) const {
    const std::vector<double>& q = *pPoints;
    const size_t count = q.size() / 3;
    double sum = 0.0;
    long counted = 0;
    for (size_t j = 0; j < count; ++j) AddCandidate(*pFalloff, w, &q[3 * j], sum, counted);
    return counted ? sum / double(counted) : pFalloff->dFar;
}

double CProximityMeshSearch::MeanDistance(const double* w) {
    if (!bIndexed || !Finite3(w)) return LiteralMean(w);
    oFound.clear();
    CIndexCollector collector{dSearchRadiusSq, &oFound};
    pIndex->tree->findNeighbors(collector, w, nanoflann::SearchParams(32, 0.0f, false));
    // The literal search sums in point order; the same order gives the same bits.
    std::sort(oFound.begin(), oFound.end());
    const std::vector<double>& q = *pPoints;
    double sum = 0.0;
    long counted = 0;
    for (uint32_t j : oFound) AddCandidate(*pFalloff, w, &q[3 * size_t(j)], sum, counted);
    return counted ? sum / double(counted) : pFalloff->dFar;
}

void CProximityMeshSearch::GatherCurveX(const double* w, size_t elements, std::vector<double>& xs,
                                        std::vector<uint32_t>& counts, std::vector<uint32_t>& found) const {
    const std::vector<double>& q = *pPoints;
    const size_t points = q.size() / 3;
    for (size_t e = 0; e < elements; ++e, w += 3) {
        const size_t before = xs.size();
        if (!bIndexed || !Finite3(w)) {
            for (size_t j = 0; j < points; ++j) xs.push_back(pFalloff->CurveX(kqProximityDistance(w, &q[3 * j])));
        } else {
            found.clear();
            CIndexCollector collector{dSearchRadiusSq, &found};
            pIndex->tree->findNeighbors(collector, w, nanoflann::SearchParams(32, 0.0f, false));
            std::sort(found.begin(), found.end());
            for (uint32_t j : found) xs.push_back(pFalloff->CurveX(kqProximityDistance(w, &q[3 * size_t(j)])));
        }
        counts.push_back(uint32_t(xs.size() - before));
    }
}

double CProximityMeshSearch::MeanFromCurve(const double* ys, size_t count) const {
    double sum = 0.0;
    long counted = 0;
    for (size_t c = 0; c < count; ++c) {
        const double r = pFalloff->Remap(ys[c]);
        if (pFalloff->Counts(r)) {
            sum += r;
            ++counted;
        }
    }
    return counted ? sum / double(counted) : pFalloff->dFar;
}

// ---- evaluation ----------------------------------------------------------------------

CStatus CkqProximityMapOp::Update(UpdateContext& ctxt, OutputPort& out) {
    return kqCachedUpdate(*this, kProximityDesc, ctxt, out);
}

void CkqProximityMapOp::ReadParameters(CLiveEvaluation& eval) {
    const CParameterRefArray& params = eval.params;
    lPostProcess = long(kqParamValue(params, kOpWeightPostProcess));
    dNear = double(kqParamValue(params, kNear));
    dFar = double(kqParamValue(params, kFar));
    bAddMode = bool(kqParamValue(params, kAddMode));
    lProcessingMode = long(kqParamValue(params, kProcessingMode));
    oFalloff = FCurve(kqParamValue(params, kFalloff));

    // The connexion section and the connexion commands find the operator by this name.
    eval.property.PutParameterValue(L"OperatorFullPath", CValue(eval.ctxt.GetOperator().GetFullName()),
                                    kqCurrentTime);

    dMin = double(kqParamValue(params, kMin));
    dMax = double(kqParamValue(params, kMax));

    // Far must lie beyond Near for the falloff range to mean anything.
    if (dNear + 0.0001 >= dFar) {
        dFar = dNear + 0.0001;
        Application().LogMessage(L"Far Range internally set to " + CValue(dFar).GetAsText() + L"!", siWarningMsg);
    }
}

void CkqProximityMapOp::Compute(CLiveEvaluation& eval, CDoubleArray& result) {
    dCurveSeconds = 0.0;
    CWeightPostProcess post(lPostProcess, dMin, dMax);
    const LONG count = result.GetCount();

    // Keep Maximum compares with the final weights of the frame before, when it was stored.
    CDoubleArray previous;
    bool keepMaximum = false;
    if (eval.lOpMode == 2 && lProcessingMode == 1 && HasCache() && IsCacheValidAtFrame(lCurrentFrame - 1)) {
        previous = GetCacheValueAtFrame(lCurrentFrame - 1);
        keepMaximum = true;
    }

    Operator op = eval.ctxt.GetOperator();
    const LONG n = op.GetNumInstancesInGroup(kConnexionGroup);
    if (n > 0) {
        const CParameterRefArray& params = eval.params;
        oFactors.assign(size_t(n), 0.0);
        double sum = 0.0;
        for (LONG i = 0; i < n; ++i) {
            // A connexion whose pair the page has not made yet has no factor.
            const LONG at = kFirstConnexion + 2 * i;
            if (at + 1 >= params.GetCount()) continue;
            if (bool(kqParamValue(params, at))) oFactors[size_t(i)] = double(kqParamValue(params, at + 1));
            sum += oFactors[size_t(i)];
        }

        if (sum == 0.0) {
            const LONG m = std::min(count, eval.inputWeights.GetCount());
            for (LONG e = 0; e < m; ++e) result[e] = eval.inputWeights[e];
        } else {
            Primitive primitive(CRef(InputPort(op.GetPortAt(0, 1, 0).GetRef()).GetValue()));
            KinematicState kinematics(CRef(InputPort(op.GetPortAt(1, 1, 0).GetRef()).GetValue()));
            const MATH::CVector3Array points = primitive.GetGeometry().GetPoints().GetPositionArray();
            const MATH::CTransformation objectGlobal = kinematics.GetTransform();
            oElementsWorld.resize(3 * size_t(count));
            for (LONG e = 0; e < count; ++e)
                Put(oElementsWorld, size_t(e),
                    MATH::MapObjectPositionToWorldSpace(objectGlobal, points[eval.elements[e]]));

            oFalloffEval.Set(oFalloff, dNear, dFar);
            for (LONG i = 0; i < n; ++i) {
                const double f = oFactors[size_t(i)];
                // A Far of 0 or less reaches no distance (and the weight divides by it):
                // such a connexion counts nothing.
                if (f == 0.0 || !(dFar > 0.0)) continue;
                const double factor = bAddMode ? f : f / sum;

                Primitive connected(CRef(InputPort(op.GetPortAt(0, kConnexionGroup, i).GetRef()).GetValue()));
                KinematicState connectedKine(
                    CRef(InputPort(op.GetPortAt(1, kConnexionGroup, i).GetRef()).GetValue()));
                if (!connected.IsValid() || !connectedKine.IsValid()) {
                    // A deleted object leaves its ports reading nothing. Like a geometry
                    // that cannot answer, it gives no candidate: D is Far for every element.
                    const double d = dFar;
                    for (LONG e = 0; e < count; ++e)
                        result[e] = post.ProcessValue(Accumulated((1.0 - d / dFar) * factor, result[e]));
                    continue;
                }
                const Geometry geometry = connected.GetGeometry();
                const MATH::CTransformation global = connectedKine.GetTransform();
                const siClassID cls = geometry.GetRef().GetClassID();

                if (cls == siPolygonMeshID) {
                    const MATH::CVector3Array q = geometry.GetPoints().GetPositionArray();
                    oConnexionWorld.resize(3 * size_t(q.GetCount()));
                    for (long j = 0; j < q.GetCount(); ++j)
                        Put(oConnexionWorld, size_t(j), MATH::MapObjectPositionToWorldSpace(global, q[j]));
                    oMeshSearch.Prepare(oFalloffEval, oConnexionWorld, eSearch, count);
                    if (!bPerElement) {
                        AddMeshConnexion(result, post, factor);
                        continue;
                    }
                    for (LONG e = 0; e < count; ++e) {
                        const double d = oMeshSearch.MeanDistance(&oElementsWorld[3 * size_t(e)]);
                        result[e] = post.ProcessValue(Accumulated((1.0 - d / dFar) * factor, result[e]));
                    }
                    continue;
                }

                // Every other class gives one candidate per element: the closest
                // point of a surface or a curve list, or the object's centre.
                const bool closestQuery = cls == siNurbsSurfaceMeshID || cls == siNurbsCurveListID;
                const NurbsSurfaceMesh surface(geometry);
                const NurbsCurveList curves(geometry);
                const MATH::CVector3 origin = MATH::MapObjectPositionToWorldSpace(global, MATH::CVector3());
                const double centre[3] = {origin.GetX(), origin.GetY(), origin.GetZ()};

                for (LONG e = 0; e < count; ++e) {
                    const double* w = &oElementsWorld[3 * size_t(e)];
                    bool found = true;
                    double closest[3] = {centre[0], centre[1], centre[2]};
                    if (closestQuery) {
                        const MATH::CVector3 local =
                            MATH::MapWorldPositionToObjectSpace(global, MATH::CVector3(w[0], w[1], w[2]));
                        MATH::CVector3 position;
                        LONG index = 0;
                        double squared = 0.0, u = 0.0, v = 0.0;
                        // A geometry that cannot answer gives no candidate.
                        found = (cls == siNurbsSurfaceMeshID
                                     ? surface.GetClosestSurfacePosition(local, index, squared, u, v, position)
                                     : curves.GetClosestCurvePosition(local, index, squared, u, position))
                                    .Succeeded();
                        const MATH::CVector3 world = MATH::MapObjectPositionToWorldSpace(global, position);
                        closest[0] = world.GetX();
                        closest[1] = world.GetY();
                        closest[2] = world.GetZ();
                    }
                    double d = dFar;
                    if (found) {
                        const double r = oFalloffEval.FalloffDistance(kqProximityDistance(w, closest));
                        if (oFalloffEval.Counts(r)) d = r;
                    }
                    result[e] = post.ProcessValue(Accumulated((1.0 - d / dFar) * factor, result[e]));
                }
            }
        }
    }

    post.ChangeRange(result);

    if (keepMaximum) {
        const LONG m = std::min(count, previous.GetCount());
        for (LONG e = 0; e < m; ++e) result[e] = result[e] > previous[e] ? result[e] : previous[e];
    }
}

namespace {

// A block of elements on its way: the candidates' curve positions gathered by
// chunk, turned into curve values in place on the calling thread, then summed.
struct CProximityBlock {
    size_t from = 0;
    size_t to = 0;
    std::vector<std::vector<double>> values;   // per chunk: x, then the curve's value at x
    std::vector<std::vector<uint32_t>> counts;  // per chunk: candidates of each element
    std::vector<CWeightPostProcess> posts;      // per chunk: what its elements tracked
    size_t Candidates() const {
        size_t n = 0;
        for (const std::vector<double>& v : values) n += v.size();
        return n;
    }
};

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

void CkqProximityMapOp::AddMeshConnexion(CDoubleArray& result, CWeightPostProcess& post, double factor) {
    const size_t count = size_t(result.GetCount());
    if (count == 0) return;
    const unsigned threads = long(count) >= lMinParallelElements ? kqThreadCount(lThreads) : 1;
    // More chunks than threads, so that a thread slowed by other work holds up little.
    const size_t chunksPerBlock = threads > 1 ? size_t(threads) * 2 : 1;
    const size_t points = oConnexionWorld.size() / 3;
    const size_t target = std::max<size_t>(lBlockCandidates, 1);
    // The number of candidates of an element is known once some are gathered;
    // until then a block is sized as though each had a few dozen.
    size_t candidatesPerElement = oMeshSearch.UsesIndex() ? 32 : std::max<size_t>(points, 1);

    // Three blocks in turn: while the calling thread reads the curve for one,
    // the others gather the next and sum the one before.
    CProximityBlock blocks[3];
    size_t next = 0;  // first element of the next block to gather
    // The first block is small: the curve cannot be read before it is gathered.
    size_t blockTarget = std::max<size_t>(target / 16, 1);
    auto plan = [&](CProximityBlock& b) {
        const size_t size = std::max<size_t>(1, blockTarget / std::max<size_t>(candidatesPerElement, 1));
        blockTarget = target;
        b.from = next;
        b.to = std::min(count, next + size);
        next = b.to;
        const size_t chunks = std::min(chunksPerBlock, b.to - b.from);
        b.values.resize(chunks);
        b.counts.resize(chunks);
        for (size_t c = 0; c < chunks; ++c) {
            b.values[c].clear();
            b.counts[c].clear();
        }
        b.posts.assign(chunks, CWeightPostProcess(post.lMode, post.dMin, post.dMax, post.eClampOrder));
    };
    auto gather = [&](CProximityBlock& b, size_t c, std::vector<uint32_t>& found) {
        const size_t from = b.from + kqChunkBegin(b.to - b.from, b.values.size(), c);
        const size_t to = b.from + kqChunkBegin(b.to - b.from, b.values.size(), c + 1);
        oMeshSearch.GatherCurveX(&oElementsWorld[3 * from], to - from, b.values[c], b.counts[c], found);
    };
    double* weights = result.GetArray();
    auto sum = [&](CProximityBlock& b, size_t c) {
        const size_t from = b.from + kqChunkBegin(b.to - b.from, b.values.size(), c);
        const double* ys = b.values[c].data();
        CWeightPostProcess& chunkPost = b.posts[c];
        for (size_t k = 0; k < b.counts[c].size(); ++k) {
            const double d = oMeshSearch.MeanFromCurve(ys, b.counts[c][k]);
            ys += b.counts[c][k];
            double& w = weights[from + k];
            w = chunkPost.ProcessValue(Accumulated((1.0 - d / dFar) * factor, w));
        }
    };
    // Each chunk's scratch space for the index's answers, kept across blocks.
    std::vector<std::vector<uint32_t>> found(chunksPerBlock * 2);

    CProximityBlock* reading = &blocks[0];
    plan(*reading);
    kqParallelChunks(reading->values.size(), reading->values.size(), threads,
                     [&](size_t c, size_t, size_t) { gather(*reading, c, found[c]); });
    CProximityBlock* summing = nullptr;
    size_t turn = 0;
    bool haveLast = false;
    double lastX = 0.0, lastY = 0.0;
    while (reading) {
        if (reading->to > reading->from)
            candidatesPerElement = std::max<size_t>(1, reading->Candidates() / (reading->to - reading->from));
        CProximityBlock* gathering = nullptr;
        if (next < count) {
            gathering = &blocks[(turn + 1) % 3];
            plan(*gathering);
        }
        const size_t gatherChunks = gathering ? gathering->values.size() : 0;
        const size_t sumChunks = summing ? summing->values.size() : 0;
        CParallelTask task;
        task.Start(gatherChunks + sumChunks, gatherChunks + sumChunks, threads - 1, [&](size_t c, size_t, size_t) {
            if (c < gatherChunks)
                gather(*gathering, c, found[c]);
            else
                sum(*summing, c - gatherChunks);
        });
        // The curve belongs to the host: it is read here, on the calling thread
        // only. Candidates in a row at the same position (inside Near, all at
        // 0) read it once.
        const auto curveStart = std::chrono::steady_clock::now();
        for (std::vector<double>& values : reading->values)
            for (double& x : values) {
                if (!haveLast || !SameBits(x, lastX)) {
                    lastX = x;
                    lastY = double(oFalloffEval.oCurve.Eval(x));
                    haveLast = true;
                }
                x = lastY;
            }
        dCurveSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - curveStart).count();
        task.Wait();
        // In element order, as one tracker going through the elements would.
        if (summing)
            for (const CWeightPostProcess& chunkPost : summing->posts) post.Merge(chunkPost);
        summing = reading;
        reading = gathering;
        ++turn;
    }
    kqParallelChunks(summing->values.size(), summing->values.size(), threads,
                     [&](size_t c, size_t, size_t) { sum(*summing, c); });
    for (const CWeightPostProcess& chunkPost : summing->posts) post.Merge(chunkPost);
}

// ---- callbacks --------------------------------------------------------------------------

XSIPLUGINCALLBACK CStatus kqProximityMapOp_Init(UpdateContext& ctxt) {
    ctxt.PutUserData(CValue(static_cast<void*>(new CkqProximityMapOp())));
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus kqProximityMapOp_Update(UpdateContext& ctxt, OutputPort& out) {
    CkqProximityMapOp* op = static_cast<CkqProximityMapOp*>(static_cast<void*>(ctxt.GetUserData()));
    // Without the state of its Init the operator has nothing to run on; the
    // output then keeps what it holds.
    if (!op) return CStatus::OK;
    return op->Update(ctxt, out);
}

XSIPLUGINCALLBACK CStatus kqProximityMapOp_Term(UpdateContext& ctxt) {
    CkqProximityMapOp* op = static_cast<CkqProximityMapOp*>(static_cast<void*>(ctxt.GetUserData()));
    delete op;
    ctxt.PutUserData(CValue());
    return CStatus::OK;
}
