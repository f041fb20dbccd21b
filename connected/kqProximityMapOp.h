// The proximity map operator: a weight per point that grows as the point comes
// closer to the connected objects.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kqLiveMapOp.h"
#include "kqWeightPostProcess.h"

/// How the candidates of a polygon-mesh connexion are found.
enum EProximitySearch {
    /// A spatial index wherever the falloff curve shows that no candidate beyond
    /// the search radius can count; every point otherwise.
    kqSearchFast = 0,
    /// Every point of the connexion for every element.
    kqSearchLiteral = 1,
};

/// The falloff of one evaluation: turns a candidate distance d into a falloff
/// distance r, which counts when it is below Far.
class CProximityFalloff {
public:
    /// `farDistance` is the Far the evaluation uses, after the guard against Far <= Near.
    void Set(const XSI::FCurve& curve, double nearDistance, double farDistance);

    /// r = Falloff(max(d - Near, 0) * 100 * V) * R + Near.
    double FalloffDistance(double d) const;
    /// The first step of r: where the curve is read, max(d - Near, 0) * 100 * V.
    /// Makes no call into the host.
    double CurveX(double d) const;
    /// The last step of r: a curve value y becomes y * R + Near.
    double Remap(double y) const;
    bool Counts(double r) const { return r < dFar; }

    /// True when the curve's keys, tangents and extrapolation guarantee that no
    /// candidate at a distance of `d0` or more counts. Conservative: false
    /// whenever the curve does not show it.
    bool NothingCountsFrom(double d0) const;

    double dNear = 0.0;
    double dFar = 0.0;
    double dRange = 0.0;     // R = Far - Near
    double dInvRange = 0.0;  // V = 1 / R
    XSI::FCurve oCurve;
};

/// The mean falloff distance D of one element to the points of a polygon-mesh
/// connexion: the mean of the counted r, or Far when none counts.
class CProximityMeshSearch {
public:
    CProximityMeshSearch();
    ~CProximityMeshSearch();
    CProximityMeshSearch(const CProximityMeshSearch&) = delete;
    CProximityMeshSearch& operator=(const CProximityMeshSearch&) = delete;

    /// Takes one connexion's points in world space (3 doubles each) and the
    /// falloff; both are kept by reference until the next Prepare. Builds the
    /// index when `mode` and the falloff allow it and when `queries`, the number
    /// of elements to come, repay its building.
    void Prepare(const CProximityFalloff& falloff, const std::vector<double>& worldPoints, EProximitySearch mode,
                 long queries);
    /// True when the last Prepare built an index.
    bool UsesIndex() const { return bIndexed; }
    /// D for an element at `w` (world space, 3 doubles).
    double MeanDistance(const double* w);

    /// What MeanDistance does before the curve, for many elements at once and
    /// from any thread: appends to `xs`, for each element whose position is
    /// `w` (3 doubles each) in order, the curve positions of its candidates in
    /// the order MeanDistance takes them, and their number to `counts`.
    /// `found` is scratch space.
    void GatherCurveX(const double* w, size_t elements, std::vector<double>& xs, std::vector<uint32_t>& counts,
                      std::vector<uint32_t>& found) const;
    /// What MeanDistance does after the curve: D from the curve values `ys` of
    /// an element's candidates, taken in the order GatherCurveX gave them.
    double MeanFromCurve(const double* ys, size_t count) const;

private:
    double LiteralMean(const double* w) const;

    struct CIndex;
    std::unique_ptr<CIndex> pIndex;
    const CProximityFalloff* pFalloff = nullptr;
    const std::vector<double>* pPoints = nullptr;
    std::vector<uint32_t> oFound;
    double dSearchRadiusSq = 0.0;
    bool bIndexed = false;
};

/// The operator's user data: live-map state, per-frame cache, and the buffers of
/// an evaluation kept from one evaluation to the next.
class CkqProximityMapOp : public CLiveMapOp, public CFrameCache {
public:
    XSI::CStatus Update(XSI::UpdateContext& ctxt, XSI::OutputPort& out);

    // Steps of the shared skeleton.
    void ReadParameters(CLiveEvaluation& eval);
    void Compute(CLiveEvaluation& eval, XSI::CDoubleArray& result);

    /// Selects how polygon-mesh connexions are searched; both give the same weights.
    EProximitySearch eSearch = kqSearchFast;
    /// Element by element through MeanDistance, the curve read for each
    /// candidate as it is met: the plain form, which the blocks must match.
    bool bPerElement = false;
    /// Threads for the candidate searches (0: one per core); the falloff curve
    /// is read on the calling thread whatever the count.
    long lThreads = 0;
    /// Below this many elements the searches stay on the calling thread.
    long lMinParallelElements = 4096;
    /// About how many candidates a block of elements gathers before the curve
    /// is read for them: what bounds the memory of an evaluation.
    size_t lBlockCandidates = size_t(1) << 21;
    /// Seconds the last evaluation spent reading the falloff curve for the
    /// candidates of polygon-mesh connexions: the part no thread can take over.
    double dCurveSeconds = 0.0;

    // Parameters of the current evaluation.
    long lPostProcess = 0;
    double dNear = 0.0;
    double dFar = 10.0;
    bool bAddMode = true;
    long lProcessingMode = 0;
    XSI::FCurve oFalloff;
    double dMin = 0.0;
    double dMax = 1.0;

private:
    /// One polygon-mesh connexion whose points oConnexionWorld holds: adds its
    /// share to every element of `result`.
    void AddMeshConnexion(XSI::CDoubleArray& result, CWeightPostProcess& post, double factor);

    std::vector<double> oElementsWorld;  // 3 doubles per element
    std::vector<double> oConnexionWorld; // 3 doubles per point of a polygon-mesh connexion
    std::vector<double> oFactors;        // factor of each connexion, 0 when disabled
    CProximityFalloff oFalloffEval;
    CProximityMeshSearch oMeshSearch;
};

/// Euclidean distance between two positions of 3 doubles.
double kqProximityDistance(const double* a, const double* b);
