// Live-map state, the per-frame result cache and the step that keeps the cache
// in step with the property.
#include "kqLiveMapOp.h"

#include <cmath>
#include <cstdint>
#include <cstring>

using namespace XSI;

namespace {

// Index of a frame's slot, or -1. Besides the range test, the index is checked
// against the slots that exist, so that an operation on an absent cache (or on
// a range changed since the slots were made) touches nothing.
long SlotOf(const CFrameCache& cache, long frame) {
    if (frame < cache.lStartFrame || frame > cache.lEndFrame) return -1;
    const long long index = static_cast<long long>(frame) - cache.lStartFrame;
    if (index >= static_cast<long long>(cache.pCacheValid.size()) ||
        index >= static_cast<long long>(cache.pCacheSlots.size()))
        return -1;
    return static_cast<long>(index);
}

}  // namespace

void CFrameCache::CreateNewCache() {
    ClearCache();
    long long count = static_cast<long long>(lEndFrame) - lStartFrame + 1;
    if (count < 1) count = 1;
    pCacheSlots.assign(static_cast<size_t>(count), CDoubleArray());
    pCacheValid.assign(static_cast<size_t>(count), 0);
}

void CFrameCache::ClearCache() {
    // Assigning empty vectors gives the memory back; clear() would keep it.
    pCacheSlots = std::vector<CDoubleArray>();
    pCacheValid = std::vector<char>();
}

void CFrameCache::PutCacheValue(CDoubleArray weights) {
    const long slot = SlotOf(*this, lCurrentFrame);
    if (slot >= 0) pCacheSlots[size_t(slot)] = std::move(weights);
}

CDoubleArray CFrameCache::GetCacheValue() const { return GetCacheValueAtFrame(lCurrentFrame); }

CDoubleArray CFrameCache::GetCacheValueAtFrame(long frame) const {
    const long slot = SlotOf(*this, frame);
    if (slot < 0) return CDoubleArray(lNbElements, 0.0);
    return pCacheSlots[size_t(slot)];
}

bool CFrameCache::IsCacheValidNow() const { return IsCacheValidAtFrame(lCurrentFrame); }

bool CFrameCache::IsCacheValidAtFrame(long frame) const {
    const long slot = SlotOf(*this, frame);
    return slot >= 0 && pCacheValid[size_t(slot)] != 0;
}

void CFrameCache::SetCacheIsValidNow() {
    const long slot = SlotOf(*this, lCurrentFrame);
    if (slot >= 0) pCacheValid[size_t(slot)] = 1;
}

long kqRoundFrame(double frame) {
    // Frame numbers are 32-bit. A frame beyond that range (or not a number) would
    // make the conversions below undefined, so it saturates; NaN lands on the
    // lowest frame, which no cache range reaches.
    const double lowest = double(INT32_MIN);
    const double highest = double(INT32_MAX);
    if (std::isnan(frame) || frame <= lowest) return INT32_MIN;
    if (frame >= highest) return INT32_MAX;
    // Rounding in single precision on purpose: 2.4999999 is 2.5 as a float and
    // counts as frame 3, as the host's own frame numbers do.
    const float f = static_cast<float>(frame);
    const float shifted = f >= 0.0f ? f + 0.5f : f - 0.5f;
    long long rounded = static_cast<long long>(shifted);
    if (rounded > INT32_MAX) rounded = INT32_MAX;
    if (rounded < INT32_MIN) rounded = INT32_MIN;
    return static_cast<long>(rounded);
}

bool PrepareCache(const CLiveMapOp& state, CFrameCache& cache, double currentFrame, long opMode, long startFrame,
                  long endFrame, long cleanCacheIdx) {
    const bool rangeChanged = startFrame != cache.lStartFrame || endFrame != cache.lEndFrame;
    cache.lStartFrame = startFrame;
    cache.lEndFrame = endFrame;
    cache.lCurrentFrame = kqRoundFrame(currentFrame);

    if (opMode != 2) {
        cache.ClearCache();
        return false;
    }
    // lLastMode is still the previous evaluation's mode here: anything but 2 means
    // the slots may hold results of another mode, of a disabled stretch, or none.
    if (rangeChanged || state.lLastMode != 2 || cleanCacheIdx != cache.lCleanCacheIdx) cache.CreateNewCache();
    cache.lCleanCacheIdx = cleanCacheIdx;
    return cache.HasCache() && cache.IsCacheValidNow();
}

bool kqAllFinite(const double* w, size_t count) {
    // Only NaN and the infinities have every exponent bit set; adding one to the
    // exponent then carries into the sign bit. Tested on the bits, the scan has
    // no branch in its loop: it costs one read of the values, about the time of
    // copying them.
    const uint64_t exponent = 0x7ff0000000000000ull;
    const uint64_t exponentOne = 0x0010000000000000ull;
    uint64_t carried = 0;
    size_t i = 0;
#if KQ_SSE2
    // Eight values a round in four independent lanes: the compiler does not
    // vectorise the plain loop at the optimisation level of a release build.
    const __m128i exponents = _mm_set1_epi64x(static_cast<long long>(exponent));
    const __m128i ones = _mm_set1_epi64x(static_cast<long long>(exponentOne));
    __m128i lanes[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    for (; i + 8 <= count; i += 8)
        for (int k = 0; k < 4; ++k) {
            const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i + 2 * k));
            lanes[k] = _mm_or_si128(lanes[k], _mm_add_epi64(_mm_and_si128(bits, exponents), ones));
        }
    const __m128i all = _mm_or_si128(_mm_or_si128(lanes[0], lanes[1]), _mm_or_si128(lanes[2], lanes[3]));
    if (_mm_movemask_pd(_mm_castsi128_pd(all)) != 0) return false;
#endif
    for (; i < count; ++i) {
        uint64_t bits;
        std::memcpy(&bits, &w[i], sizeof bits);
        carried |= (bits & exponent) + exponentOne;
    }
    return (carried >> 63) == 0;
}

LONG kqZeroNonFinite(CDoubleArray& weights) {
    double* w = weights.GetArray();
    const LONG count = weights.GetCount();
    // An array of finite weights is only read, not written.
    if (count <= 0 || kqAllFinite(w, size_t(count))) return 0;
    LONG replaced = 0;
    for (LONG i = 0; i < count; ++i)
        if (!kqIsFinite(w[i])) {
            w[i] = 0.0;
            ++replaced;
        }
    return replaced;
}

CValue kqParamValue(const CParameterRefArray& params, long index) {
    if (index < 0 || index >= params.GetCount()) return CValue();
    return params.GetItem(index).GetValue(kqCurrentTime);
}
