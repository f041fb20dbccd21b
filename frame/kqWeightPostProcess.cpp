// Post-processing of computed weights: none, clamp, or change range.
#include "kqWeightPostProcess.h"

#include <cfloat>
#include <cmath>

using namespace XSI;

// The trackers start beyond any real weight so that the first value replaces both.
CWeightPostProcess::CWeightPostProcess(long mode, double minValue, double maxValue, EClampOrder order)
    : lMode(mode), dMin(minValue), dMax(maxValue), dTrackedMax(-10000.0), dTrackedMin(10000.0), eClampOrder(order) {}

double CWeightPostProcess::ProcessValue(double w) {
    if (lMode == 1) {
        // The bound applied last wins when Min is not below Max. Each comparison
        // is false for a NaN, so a NaN ends on a bound instead of passing through.
        if (eClampOrder == kUpperThenLower) {
            const double m = dMax > w ? w : dMax;
            return m > dMin ? m : dMin;
        }
        const double m = w > dMin ? w : dMin;
        return dMax > m ? m : dMax;
    }
    if (lMode == 2) {
        if (w > dTrackedMax) dTrackedMax = w;
        if (w < dTrackedMin) dTrackedMin = w;
    }
    return w;
}

void CWeightPostProcess::Merge(const CWeightPostProcess& later) {
    // The same strict comparisons as ProcessValue: of equal extremes (0 and -0)
    // the first met stays.
    if (later.dTrackedMax > dTrackedMax) dTrackedMax = later.dTrackedMax;
    if (later.dTrackedMin < dTrackedMin) dTrackedMin = later.dTrackedMin;
}

void CWeightPostProcess::ChangeRange(CDoubleArray& weights) const {
    // This runs also when nothing was tracked: the starting values differ, and
    // the scale is then (Max - Min) / -20000.
    if (lMode != 2 || dTrackedMax == dTrackedMin) return;
    const double spread = dTrackedMax - dTrackedMin;
    const double scale = (dMax - dMin) / spread;
    // Tracked values closer together than the scale can express (it overflows):
    // each value is placed by its share of the tracked spread instead. Tracked
    // values so far apart that their spread overflows, or a value so far from the
    // tracked minimum that its distance does: the share is taken of halves, which
    // cannot overflow. A value far outside the spread stops at the largest double.
    const bool halves = !std::isfinite(spread);
    const bool shares = halves || !std::isfinite(scale);
    auto halvedShare = [&](double w) {
        const double offset = 0.5 * w - 0.5 * dTrackedMin;
        const double x = offset >= 0.0 ? offset : -0.5 * w - 0.5 * dTrackedMin;
        return x / (0.5 * dTrackedMax - 0.5 * dTrackedMin) * (dMax - dMin) + dMin;
    };
    double* w = weights.GetArray();
    const LONG count = weights.GetCount();
    for (LONG i = 0; i < count; ++i) {
        const double offset = w[i] - dTrackedMin;
        // Below the tracked minimum x is -w - minimum; with the starting trackers
        // that maps a weight w linearly to Min + (Max - Min) * (w + 10000) / 20000.
        const double x = offset >= 0.0 ? offset : -w[i] - dTrackedMin;
        double v;
        if (!shares && std::isfinite(x))
            v = scale * x + dMin;
        else if (!halves && std::isfinite(x))
            v = x / spread * (dMax - dMin) + dMin;
        else
            v = halvedShare(w[i]);
        w[i] = std::isfinite(v) || std::isnan(v) ? v : std::copysign(DBL_MAX, v);
    }
}
