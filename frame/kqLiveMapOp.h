// State that the live weight-map operators keep between evaluations, the
// per-frame result cache, and the evaluation skeleton of the cached kinds.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kqCommon.h"

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#define KQ_SSE2 1
#endif

/// Last mode and held weights of a live operator.
class CLiveMapOp {
public:
    /// OpMode of the last enabled evaluation; 0 once Hold has been entered;
    /// -1 when new and after a disabled evaluation.
    long lLastMode = -1;
    /// The weights written in Hold mode.
    XSI::CDoubleArray oHeldWeights;
};

/// One weight array per frame of [lStartFrame, lEndFrame].
class CFrameCache {
public:
    /// Slots and flags exist together (both empty when absent), at least one each.
    std::vector<XSI::CDoubleArray> pCacheSlots;
    long lStartFrame = -1;
    long lEndFrame = -1;
    std::vector<char> pCacheValid;
    long lCleanCacheIdx = -1;
    long lCurrentFrame = 0;
    long lNbElements = 0;

    /// Clears, then makes max(1, end - start + 1) empty slots, none valid.
    void CreateNewCache();
    void ClearCache();
    /// Stores a copy for the current frame; a frame out of range is dropped.
    void PutCacheValue(XSI::CDoubleArray weights);
    /// A copy of the current frame's slot; out of range: lNbElements zeros.
    XSI::CDoubleArray GetCacheValue() const;
    XSI::CDoubleArray GetCacheValueAtFrame(long frame) const;
    bool IsCacheValidNow() const;
    bool IsCacheValidAtFrame(long frame) const;
    void SetCacheIsValidNow();
    /// True when the slot arrays exist.
    bool HasCache() const { return !pCacheValid.empty(); }
};

/// Where a cached kind keeps its common parameters (by position) and its property.
struct CCachedKindDesc {
    long lPropertyGroup;     // port group of the property, port 0, instance 0
    long lOpModeIdx;         // OpMode
    long lStartFrameIdx;     // StartFrame
    long lEndFrameIdx;       // EndFrame
    long lCleanCacheIdxIdx;  // CleanCacheIdx
};

/// Rounds the current frame as the cache counts frames: single precision, half away from zero.
long kqRoundFrame(double frame);

/// Keeps the cache consistent with the property at the start of an enabled
/// evaluation; returns whether the current frame's cached weights can be used.
bool PrepareCache(const CLiveMapOp& state, CFrameCache& cache, double currentFrame, long opMode, long startFrame,
                  long endFrame, long cleanCacheIdx);

/// The value of the parameter at `index`, at the current time. Empty when the
/// property has fewer parameters (or is gone): it then reads as false and 0
/// instead of reading past the end of the array.
XSI::CValue kqParamValue(const XSI::CParameterRefArray& params, long index);

/// Whether every one of `count` values is finite (no NaN, no infinity); one
/// branch-free read of them.
bool kqAllFinite(const double* values, size_t count);
/// Weights as a live map reads them to compute: a value that is not finite (NaN
/// or an infinity, which any host array may hold) reads as 0, so that no map
/// spreads it to other points or writes it out. Works in place on the caller's
/// own copy; an array of finite weights costs one scan and is not written.
/// Returns how many values were replaced.
XSI::LONG kqZeroNonFinite(XSI::CDoubleArray& weights);
/// Whether a weight is finite, read from its bits: only NaN and the infinities
/// have every exponent bit set. No floating-point instruction touches the
/// value, so no input, a signaling NaN included, raises a floating-point
/// exception (a host may trap the invalid-operation one).
inline bool kqIsFinite(double w) {
    const uint64_t exponent = 0x7ff0000000000000ull;
    uint64_t bits;
    std::memcpy(&bits, &w, sizeof bits);
    return (bits & exponent) != exponent;
}
/// The same for one weight, for a loop that reads each value once anyway.
inline double kqFiniteOr0(double w) { return kqIsFinite(w) ? w : 0.0; }
#if KQ_SSE2
/// The same for two weights at once, without a branch, on the bits too:
/// arithmetic on the value (w - w) raises the invalid flag for an infinity.
inline __m128d kqFiniteOr0(__m128d w) {
    const __m128i exponent = _mm_set1_epi64x(0x7ff0000000000000ll);
    // The exponent lies in the upper 32 bits of each value; the lower half
    // compares 0 with 0 and always matches, so the upper half's verdict is
    // copied over the whole value.
    const __m128i upper = _mm_cmpeq_epi32(_mm_and_si128(_mm_castpd_si128(w), exponent), exponent);
    const __m128i nonFinite = _mm_shuffle_epi32(upper, _MM_SHUFFLE(3, 3, 1, 1));
    return _mm_andnot_pd(_mm_castsi128_pd(nonFinite), w);
}
#endif

/// What the skeleton hands to a kind's computation.
struct CLiveEvaluation {
    XSI::UpdateContext& ctxt;
    XSI::OutputPort& out;
    XSI::CustomProperty property;
    XSI::CParameterRefArray params;
    long lOpMode = 0;
    XSI::CDoubleArray inputWeights;  // the weight map at port (0, 0), non-finite values read as 0
    XSI::CLongArray elements;        // the point index of each element
};

/// The evaluation shared by the cached kinds: output-port test, disabled
/// evaluation, Hold, and the per-frame cache around the kind's computation.
/// `Kind` is a CLiveMapOp and a CFrameCache and provides
///   void ReadParameters(CLiveEvaluation&);              // step 3: the kind's own parameters
///   void Compute(CLiveEvaluation&, XSI::CDoubleArray&); // the weights, post-processed
template <class Kind>
XSI::CStatus kqCachedUpdate(Kind& op, const CCachedKindDesc& desc, XSI::UpdateContext& ctxt, XSI::OutputPort& out);

#include "kqLiveMapOp.inl"
