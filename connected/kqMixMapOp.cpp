// The mix map operator: each connected weight map is spread over the
// geometry's points through its own cluster, weighed by its factor, combined
// (average, additive or maximum) into a per-point accumulator and read back
// through the output map's cluster.
#include "kqMixMapOp.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "kqConnexions.h"
#include "kqWeightPostProcess.h"

using namespace XSI;

namespace {

// Positions of the mix property's own parameters; the connexion pairs follow
// from kqMixSlots.lFirstParamIdx on.
const LONG kEnableIdx = 0;
const LONG kOpModeIdx = 1;
const LONG kPostProcessIdx = 2;
const LONG kRangeMinIdx = 3;
const LONG kRangeMaxIdx = 4;

const long kModeHold = 0;
const long kModeAverage = 1;
const long kModeMaximum = 3;

bool IsPoint(LONG p, LONG nPoints) { return static_cast<unsigned long>(p) < static_cast<unsigned long>(nPoints); }

// A value beyond the largest double stops at it, as the weight nearest to it.
inline double Saturated(double v) { return v > DBL_MAX ? DBL_MAX : v < -DBL_MAX ? -DBL_MAX : v; }
#if KQ_SSE2
// The same on two values: min and max return their second operand when either
// is NaN, so a NaN passes through as it does above.
inline __m128d Saturated(__m128d v) {
    return _mm_max_pd(_mm_set1_pd(-DBL_MAX), _mm_min_pd(_mm_set1_pd(DBL_MAX), v));
}
#endif

// v = w * c + a: the average mode (w = f / S) and the additive one.
struct CLinearStep {
    double dWeight;
    double operator()(double c, double a) const { return Saturated(dWeight * c + a); }
#if KQ_SSE2
    __m128d operator()(__m128d c, __m128d a) const {
        return Saturated(_mm_add_pd(_mm_mul_pd(_mm_set1_pd(dWeight), c), a));
    }
#endif
};

// f * c when it exceeds what the point holds, else what it holds.
struct CMaximumStep {
    double dFactor;
    double operator()(double c, double a) const {
        const double fc = Saturated(dFactor * c);
        return fc > a ? fc : a;
    }
#if KQ_SSE2
    __m128d operator()(__m128d c, __m128d a) const {
        return _mm_max_pd(Saturated(_mm_mul_pd(_mm_set1_pd(dFactor), c)), a);
    }
#endif
};

struct CNoPostProcess {
    double operator()(double v) const { return v; }
};

struct CWithPostProcess {
    CWeightPostProcess* pPost;
    double operator()(double v) const { return pPost->ProcessValue(v); }
};

// Where a step finds a connexion's value for output element k at point p:
// in the connexion's point array, or, when the connexion's map lies on the
// same elements as the output map, straight in its own values.
struct CByPoint {
    const double* pPointValues;
    double operator()(LONG, LONG p) const { return pPointValues[p]; }
};

// A connected map's value that is not finite would spread through the sum: it
// reads as 0, tested where the value is read rather than in a pass of its own
// (a pass would read the whole map from memory once more).
struct CByElement {
    const double* pValues;
    double operator()(LONG k, LONG) const { return kqFiniteOr0(pValues[k]); }
};

// Which point output element k names: its cluster's element k, skipped when
// the geometry has no such point; or k itself, for a cluster that names
// every point in order, which leaves the loops free to vectorise.
struct CIndexed {
    const LONG* pElements;
    LONG nPoints;
    bool operator()(LONG k, LONG& p) const {
        p = pElements[k];
        return IsPoint(p, nPoints);
    }
};

struct CIdentity {
    bool operator()(LONG k, LONG& p) const {
        p = k;
        return true;
    }
};

// One connexion's step over the output map's elements. Each step reads the
// accumulator as the previous steps left it, so a clamp bounds every partial
// sum.
template <class Source, class Index, class Step, class Post>
void CombineLoop(Source source, Index index, Step step, Post post, LONG nElements, double* pAccum) {
    for (LONG k = 0; k < nElements; ++k) {
        LONG p;
        if (!index(k, p)) continue;
        pAccum[p] = post(step(source(k, p), pAccum[p]));
    }
}

#if KQ_SSE2
// The common case, maps on the elements of an output map that names every point
// in order, without post-processing: two values a round. Tested there, a value's
// finiteness costs no time that the memory traffic does not already take.
template <class Step>
void CombineLoop(CByElement source, CIdentity, Step step, CNoPostProcess, LONG nElements, double* pAccum) {
    const double* pValues = source.pValues;
    LONG k = 0;
    for (; k + 2 <= nElements; k += 2) {
        const __m128d c = kqFiniteOr0(_mm_loadu_pd(pValues + k));
        _mm_storeu_pd(pAccum + k, step(c, _mm_loadu_pd(pAccum + k)));
    }
    for (; k < nElements; ++k) pAccum[k] = step(kqFiniteOr0(pValues[k]), pAccum[k]);
}
#endif

template <class Source, class Index, class Step>
void CombineStep(Source source, Index index, Step step, CWeightPostProcess& post, LONG nElements, double* pAccum) {
    // None (and any unknown mode) returns every value unchanged: keep the call out of the loop.
    if (post.lMode == 1 || post.lMode == 2)
        CombineLoop(source, index, step, CWithPostProcess{&post}, nElements, pAccum);
    else
        CombineLoop(source, index, step, CNoPostProcess{}, nElements, pAccum);
}

template <class Source, class Index>
void CombineStep(Source source, Index index, long opMode, double factor, double factorSum, CWeightPostProcess& post,
                 LONG nElements, double* pAccum) {
    if (opMode == kModeAverage)
        CombineStep(source, index, CLinearStep{factor / factorSum}, post, nElements, pAccum);
    else if (opMode == kModeMaximum)
        CombineStep(source, index, CMaximumStep{factor}, post, nElements, pAccum);
    else  // additive, and mode 4 alike
        CombineStep(source, index, CLinearStep{factor}, post, nElements, pAccum);
}

template <class Source>
void CombineStep(Source source, bool identity, const CLongArray& elements, LONG nPoints, long opMode, double factor,
                 double factorSum, CWeightPostProcess& post, LONG nElements, double* pAccum) {
    if (identity)
        CombineStep(source, CIdentity{}, opMode, factor, factorSum, post, nElements, pAccum);
    else
        CombineStep(source, CIndexed{elements.GetArray(), nPoints}, opMode, factor, factorSum, post, nElements,
                    pAccum);
}

// How the output map's cluster names the points, learnt once per evaluation.
struct CElementLayout {
    bool bIdentity = false;  // element k is point k, for every element
    bool bDistinct = false;  // no two elements name the same point
};

CElementLayout ReadLayout(const CLongArray& elements, LONG nPoints) {
    CElementLayout layout;
    const LONG* pElements = elements.GetArray();
    const LONG n = elements.GetCount();
    LONG k = 0;
    while (k < n && pElements[k] == k) ++k;
    if (k == n && n <= nPoints) {
        layout.bIdentity = layout.bDistinct = true;
        return layout;
    }
    std::vector<char> seen(size_t(nPoints), 0);
    for (k = 0; k < n; ++k) {
        const LONG p = pElements[k];
        if (!IsPoint(p, nPoints)) continue;
        if (seen[size_t(p)]) return layout;
        seen[size_t(p)] = 1;
    }
    layout.bDistinct = true;
    return layout;
}

// What the first pass over the connexions learns: the factor that counts in
// the factor sum and whether the connexion's map takes part in the combination.
struct CMixConnexion {
    double dFactor = 0.0;
    bool bActive = false;
    ClusterProperty oMap;
};

}  // namespace

CStatus CkqMixMapOp::Update(UpdateContext& ctxt, OutputPort& out) {
    if (out.GetName() != CString(L"OutWeightMap")) return CStatus::OK;

    Operator op = ctxt.GetOperator();
    CustomProperty property(op.GetInputPortAt(0, 1, 0).GetValue());
    CParameterRefArray params = property.GetParameters();

    if (!bool(kqParamValue(params, kEnableIdx))) {
        lLastMode = -1;
        return CStatus::OK;
    }

    const long opMode = long(kqParamValue(params, kOpModeIdx));
    CWeightPostProcess post(long(kqParamValue(params, kPostProcessIdx)), double(kqParamValue(params, kRangeMinIdx)),
                            double(kqParamValue(params, kRangeMaxIdx)), CWeightPostProcess::kLowerThenUpper);
    property.PutParameterValue(L"OperatorFullPath", CValue(op.GetFullName()), kqCurrentTime);

    ClusterProperty outMap(out.GetValue());
    // The input's values matter only to Hold and to the zero-sum case; a live
    // evaluation otherwise needs their count alone.
    CClusterPropertyElementArray input = ClusterProperty(op.GetInputPortAt(0, 0, 0).GetValue()).GetElements();

    if (opMode == kModeHold) {
        // Only a Hold after creation or after a disabled evaluation captures the
        // input; otherwise the held array is the last live result.
        if (lLastMode == -1) {
            lLastMode = 0;
            oHeldWeights = input.GetArray();
            kqZeroNonFinite(oHeldWeights);
        }
        outMap.GetElements().PutArray(oHeldWeights);
        return CStatus::OK;
    }

    lLastMode = opMode;
    const LONG nPoints = Primitive(op.GetInputPortAt(2, 0, 0).GetValue()).GetGeometry().GetPoints().GetCount();
    const Cluster outCluster(op.GetInputPortAt(1, 0, 0).GetValue());
    const CLongArray elements = outCluster.GetElements().GetArray();
    const LONG nInput = input.GetCount();
    const LONG nResult = outMap.GetElements().GetCount();
    // Elements that have both an input weight and a point index.
    const LONG nCombined = std::min(nInput, elements.GetCount());
    CDoubleArray result(nResult, 0.0);

    const CConnexionSlots& slots = kqMixSlots;
    const LONG nConnexions = op.GetNumInstancesInGroup(slots.lPortGroup);
    std::vector<CMixConnexion> connexions(size_t(std::max<LONG>(nConnexions, 0)));
    double factorSum = 0.0;
    for (LONG i = 0; i < nConnexions; ++i) {
        CMixConnexion& cnx = connexions[size_t(i)];
        const LONG pairIdx = slots.lFirstParamIdx + i * slots.lParamsPerConnexion;
        if (bool(kqParamValue(params, pairIdx))) {
            cnx.dFactor = double(kqParamValue(params, pairIdx + 1));
            cnx.oMap = ClusterProperty(op.GetInputPortAt(0, slots.lPortGroup, i).GetValue());
            // An enabled connexion whose map is gone adds nothing, yet its factor
            // still divides the others' contributions in the average.
            cnx.bActive = cnx.oMap.IsValid();
        }
        factorSum += cnx.dFactor;
    }
    // A sum so close to 0 that a share of it overflows (factors that cancel but
    // for a sliver) averages nothing, as a sum of 0 does.
    bool noShares = factorSum == 0.0;
    for (LONG i = 0; i < nConnexions && opMode == kModeAverage && std::isfinite(factorSum) && !noShares; ++i) {
        const double f = connexions[size_t(i)].dFactor;
        noShares = std::isfinite(f) && !std::isfinite(f / factorSum);
    }

    if (nConnexions > 0 && noShares) {
        CDoubleArray weights = input.GetArray();
        kqZeroNonFinite(weights);
        const LONG n = std::min(weights.GetCount(), nResult);
        std::copy(weights.GetArray(), weights.GetArray() + n, result.GetArray());
    } else if (nConnexions > 0) {
        const CElementLayout layout = ReadLayout(elements, nPoints);
        // When element k is point k the result itself is the accumulator: it
        // starts at 0 and needs no reading back.
        const bool accumulateInResult = layout.bIdentity && nResult >= nCombined;
        std::vector<double> accum(accumulateInResult ? 0 : size_t(nPoints), 0.0);
        double* pAccum = accumulateInResult ? result.GetArray() : accum.data();
        // Made on first need; one array serves every connexion in turn: spread,
        // combine, then put back to 0 only the points its cluster named.
        std::vector<double> pointValues;
        for (LONG i = 0; i < nConnexions; ++i) {
            const CMixConnexion& cnx = connexions[size_t(i)];
            const double f = cnx.bActive ? cnx.dFactor : 0.0;
            if (f == 0.0) continue;  // a NaN factor is not 0 and is combined

            const CDoubleArray values = cnx.oMap.GetElements().GetArray();
            const Cluster cnxCluster(op.GetInputPortAt(1, slots.lPortGroup, i).GetValue());
            // A map on the output's own cluster needs neither its elements read nor spreading.
            const bool sameCluster = outCluster.IsValid() && cnxCluster.GetRef() == outCluster.GetRef();
            const CLongArray cnxElements = sameCluster ? CLongArray() : cnxCluster.GetElements().GetArray();

            // On the same elements, each naming its own point, element k's value
            // is the connexion's value k, as spreading it would make it.
            if (layout.bDistinct && values.GetCount() >= nCombined && (sameCluster || cnxElements == elements)) {
                CombineStep(CByElement{values.GetArray()}, layout.bIdentity, elements, nPoints, opMode, f,
                            factorSum, post, nCombined, pAccum);
                continue;
            }

            const CLongArray& spreadElements = sameCluster ? elements : cnxElements;
            if (pointValues.empty()) pointValues.assign(size_t(nPoints), 0.0);
            const LONG nSpread = std::min(values.GetCount(), spreadElements.GetCount());
            const LONG* pCnxElements = spreadElements.GetArray();
            const double* pValues = values.GetArray();
            for (LONG j = 0; j < nSpread; ++j)
                if (IsPoint(pCnxElements[j], nPoints)) pointValues[size_t(pCnxElements[j])] = kqFiniteOr0(pValues[j]);
            CombineStep(CByPoint{pointValues.data()}, layout.bIdentity, elements, nPoints, opMode, f, factorSum,
                        post, nCombined, pAccum);
            for (LONG j = 0; j < nSpread; ++j)
                if (IsPoint(pCnxElements[j], nPoints)) pointValues[size_t(pCnxElements[j])] = 0.0;
        }
        if (!accumulateInResult) {
            const LONG n = std::min(nCombined, nResult);
            const LONG* pElements = elements.GetArray();
            for (LONG k = 0; k < n; ++k)
                if (IsPoint(pElements[k], nPoints)) result[k] = accum[size_t(pElements[k])];
        }
    }

    // Also when no step ran: an evaluation that tracked nothing still remaps.
    post.ChangeRange(result);

    oHeldWeights = std::move(result);
    outMap.GetElements().PutArray(oHeldWeights);
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus kqMixMapOp_Init(UpdateContext& ctxt) {
    CkqMixMapOp* pOp = new CkqMixMapOp();
    ctxt.PutUserData(CValue(static_cast<void*>(pOp)));
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus kqMixMapOp_Update(UpdateContext& ctxt, OutputPort& out) {
    CkqMixMapOp* pOp = static_cast<CkqMixMapOp*>(static_cast<void*>(ctxt.GetUserData()));
    if (pOp == nullptr) return CStatus::OK;
    return pOp->Update(ctxt, out);
}

XSIPLUGINCALLBACK CStatus kqMixMapOp_Term(UpdateContext& ctxt) {
    CkqMixMapOp* pOp = static_cast<CkqMixMapOp*>(static_cast<void*>(ctxt.GetUserData()));
    delete pOp;
    ctxt.PutUserData(CValue(static_cast<void*>(nullptr)));
    return CStatus::OK;
}
