/*
 * Keeps keys in a vector sorted by x with unique x, and evaluates the curve from them. AddKey and
 * RemoveKeys redo every automatic handle through ResolveHandles after each edit, so Eval and the
 * accessors only read stored handles. Eval holds or extrapolates outside the keyed range, using
 * EndSlope for linear extrapolation. Inside the range it finds the segment and dispatches on its
 * left key's interpolation. For cubic segments, EvalCubic solves the Bezier's x(t) for t and then
 * returns y(t). Accessors go through At, which gives null for a bad index.
 */
#include "fcurve_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kvhost {

namespace {

// Either component at DBL_MAX makes the whole handle automatic, so (DBL_MAX, 2.0) is automatic and
// its 2.0 is dropped.
bool IsAutomatic(double dx, double dy) { return dx == DBL_MAX || dy == DBL_MAX; }

// A handle component is a finite offset or the DBL_MAX marker; NaN and the
// infinities would poison every segment they touch.
bool IsHandleValue(double v) { return v == DBL_MAX || std::isfinite(v); }

// The error pointer is optional; with null the caller only sees the false return.
void Fail(std::string* error, const std::string& message) {
    if (error) {
        *error = message;
    }
}

}  // namespace

const FCurveModel::Key* FCurveModel::At(long i) const {
    if (i < 0 || i >= KeyCount()) {
        return nullptr;
    }
    return &m_keys[static_cast<size_t>(i)];
}

bool FCurveModel::AddKey(double x, double y, long interpolation, double leftDx, double leftDy, double rightDx,
                         double rightDy, std::string* error) {
    // Every check runs before anything is stored, so a rejected key leaves the curve exactly as it
    // was.
    if (!std::isfinite(x) || !std::isfinite(y)) {
        Fail(error, "FCurve key: time and value must be finite numbers");
        return false;
    }
    if (interpolation < kDefault || interpolation > kCubic) {
        Fail(error, "FCurve key: unknown interpolation " + std::to_string(interpolation) +
                        " (0 default, 1 constant, 2 linear, 3 cubic)");
        return false;
    }
    if (!IsHandleValue(leftDx) || !IsHandleValue(leftDy) || !IsHandleValue(rightDx) || !IsHandleValue(rightDy)) {
        Fail(error, "FCurve key: tangent handles must be finite numbers (or DBL_MAX for automatic)");
        return false;
    }
    Key key;
    key.x = x;
    key.y = y;
    // kDefault is resolved now to the curve's current setting; if that is kDefault too the key
    // keeps 0, which Eval's switch evaluates as cubic.
    key.interpolation = interpolation == kDefault ? m_interpolation : interpolation;
    key.autoLeft = IsAutomatic(leftDx, leftDy);
    key.autoRight = IsAutomatic(rightDx, rightDy);
    // Manual handles are stored as given; automatic ones stay at 0 until ResolveHandles fills them
    // below.
    if (!key.autoLeft) {
        key.leftDx = leftDx;
        key.leftDy = leftDy;
    }
    if (!key.autoRight) {
        key.rightDx = rightDx;
        key.rightDy = rightDy;
    }
    // lower_bound finds the first key with x at or after the new one. An equal x replaces the
    // whole key, handles and interpolation included, so no two keys share x and no segment has
    // zero width. Keys at 0 and 10: adding 5 inserts between them, adding 10 replaces the second.
    auto it = std::lower_bound(m_keys.begin(), m_keys.end(), x, [](const Key& k, double v) { return k.x < v; });
    if (it != m_keys.end() && it->x == x) {
        *it = key;
    } else {
        m_keys.insert(it, key);
    }
    // Insertion changes the neighbours of nearby keys, so all automatic handles are recomputed.
    ResolveHandles();
    return true;
}

long FCurveModel::RemoveKeys(double xStart, double xEnd) {
    // A NaN bound would make every comparison false anyway; returning early also skips the handle
    // pass.
    if (std::isnan(xStart) || std::isnan(xEnd)) {
        return 0;
    }
    // DBL_MAX opens that side of the range: RemoveKeys(DBL_MAX, 5) removes every key with x <= 5.
    // A start above the end removes nothing.
    const double lo = xStart == DBL_MAX ? -std::numeric_limits<double>::infinity() : xStart;
    const double hi = xEnd == DBL_MAX ? std::numeric_limits<double>::infinity() : xEnd;
    const size_t before = m_keys.size();
    // remove_if keeps the survivors in order, so the sort by x still holds.
    m_keys.erase(std::remove_if(m_keys.begin(), m_keys.end(), [&](const Key& k) { return k.x >= lo && k.x <= hi; }),
                 m_keys.end());
    ResolveHandles();
    return static_cast<long>(before - m_keys.size());
}

// Overwrites per-key settings made in AddKey. Handles are not recomputed, since ResolveHandles
// does not read interpolation.
bool FCurveModel::PutInterpolation(long interpolation, std::string* error) {
    if (interpolation < kDefault || interpolation > kCubic) {
        Fail(error, "FCurve: unknown interpolation " + std::to_string(interpolation) +
                        " (0 default, 1 constant, 2 linear, 3 cubic)");
        return false;
    }
    m_interpolation = interpolation;
    for (Key& k : m_keys) {
        k.interpolation = interpolation;
    }
    return true;
}

bool FCurveModel::PutExtrapolation(long extrapolation, std::string* error) {
    if (extrapolation < 0 || extrapolation > kExtrapolateLinear) {
        Fail(error, "FCurve: unknown extrapolation " + std::to_string(extrapolation) + " (1 constant, 2 linear)");
        return false;
    }
    // 0 is stored as constant, so after a successful call GetExtrapolation returns 1 or 2.
    m_extrapolation = extrapolation == 0 ? kExtrapolateConstant : extrapolation;
    return true;
}

double FCurveModel::KeyX(long i) const {
    const Key* k = At(i);
    return k ? k->x : 0.0;
}

double FCurveModel::KeyY(long i) const {
    const Key* k = At(i);
    return k ? k->y : 0.0;
}

long FCurveModel::KeyInterpolation(long i) const {
    const Key* k = At(i);
    return k ? k->interpolation : 0;
}

bool FCurveModel::GetKeyTangents(long i, double& leftDx, double& leftDy, double& rightDx, double& rightDy) const {
    const Key* k = At(i);
    if (!k) {
        return false;
    }
    leftDx = k->leftDx;
    leftDy = k->leftDy;
    rightDx = k->rightDx;
    rightDy = k->rightDy;
    return true;
}

void FCurveModel::ResolveHandles() {
    // A key's automatic handles depend on its neighbours, so every edit redoes
    // them all; curves hold few keys and evaluation then reads them as they are.
    const size_t n = m_keys.size();
    for (size_t i = 0; i < n; ++i) {
        Key& k = m_keys[i];
        const Key* prev = i > 0 ? &m_keys[i - 1] : nullptr;
        const Key* next = i + 1 < n ? &m_keys[i + 1] : nullptr;
        double slope = 0.0;
        if (prev && next) {
            // An interior key takes the chord between its neighbours: prev (0,0) and next (10,20)
            // give slope 2. Keys never share x, so none of these divisions is by zero.
            slope = (next->y - prev->y) / (next->x - prev->x);
        } else if (next) {
            slope = (next->y - k.y) / (next->x - k.x);
        } else if (prev) {
            slope = (k.y - prev->y) / (k.x - prev->x);
        }
        // An end key's outer handle mirrors its inner one, so linear extrapolation
        // leaves it along the same slope.
        const double leftLength = prev ? (k.x - prev->x) / 3.0 : (next ? (next->x - k.x) / 3.0 : 0.0);
        // Each side reaches a third of its gap. With keys at 0 and 9, the first key's right length
        // is 3 and its mirrored left length is 3 too. A lone key gets slope 0 and zero-length
        // handles.
        const double rightLength = next ? (next->x - k.x) / 3.0 : (prev ? (k.x - prev->x) / 3.0 : 0.0);
        if (k.autoLeft) {
            k.leftDx = -leftLength;
            k.leftDy = -slope * leftLength;
        }
        if (k.autoRight) {
            k.rightDx = rightLength;
            k.rightDy = slope * rightLength;
        }
    }
}

// Called from Eval only when at least one key exists. The end segment's interpolation is read from
// its left key, as Eval does: for "after" that is key n-2. Keys (0,0) linear and (4,8) give slope
// 2, so linear extrapolation gives Eval(-1) = -2.
double FCurveModel::EndSlope(bool after) const {
    const size_t n = m_keys.size();
    const Key& end = after ? m_keys[n - 1] : m_keys[0];
    if (n >= 2) {
        const Key& a = after ? m_keys[n - 2] : m_keys[0];
        const Key& b = after ? m_keys[n - 1] : m_keys[1];
        if (a.interpolation == kConstant) {
            return 0.0;
        }
        if (a.interpolation == kLinear) {
            return (b.y - a.y) / (b.x - a.x);
        }
    }
    // The outer handle sets the direction the curve leaves in; a vertical or
    // zero-length one has no usable slope, so the inner handle stands in.
    const double outDx = after ? end.rightDx : end.leftDx;
    const double outDy = after ? end.rightDy : end.leftDy;
    // Reached for cubic end segments and for a lone key; a lone automatic key has all-zero handles
    // and gets slope 0.
    if (outDx != 0.0) {
        return outDy / outDx;
    }
    const double inDx = after ? end.leftDx : end.rightDx;
    const double inDy = after ? end.leftDy : end.rightDy;
    return inDx != 0.0 ? inDy / inDx : 0.0;
}

// Eval calls this only for a.x < x < b.x, so width is positive.
double FCurveModel::EvalCubic(const Key& a, const Key& b, double x) const {
    const double width = b.x - a.x;
    // Handles are kept inside the segment (shortened along their own direction when
    // too long, made vertical when pointing backwards): then x(t) never turns back
    // and each x has exactly one t.
    double rdx = a.rightDx, rdy = a.rightDy;
    // Shortening keeps the direction: width 6 with a handle (9, 3) becomes (6, 2).
    if (rdx > width) {
        rdy *= width / rdx;
        rdx = width;
    } else if (rdx < 0.0) {
        rdx = 0.0;
    }
    double ldx = b.leftDx, ldy = b.leftDy;
    if (ldx < -width) {
        ldy *= -width / ldx;
        ldx = -width;
    } else if (ldx > 0.0) {
        ldx = 0.0;
    }
    // Work on x normalised to 0..1 across the segment.
    const double x1 = rdx / width;
    // After the clamp, x1 and x2 both lie in 0..1, so bezierX rises from 0 at t=0 to 1 at t=1
    // without turning back.
    const double x2 = 1.0 + ldx / width;
    const double target = (x - a.x) / width;
    auto bezierX = [&](double t) {
        const double s = 1.0 - t;
        return 3.0 * s * s * t * x1 + 3.0 * s * t * t * x2 + t * t * t;
    };
    auto bezierDx = [&](double t) {
        const double s = 1.0 - t;
        return 3.0 * s * s * x1 + 6.0 * s * t * (x2 - x1) + 3.0 * t * t * (1.0 - x2);
    };
    double lo = 0.0;
    double hi = 1.0;
    // The first guess is target itself, which is already exact when the handles sit at thirds (x1
    // = 1/3, x2 = 2/3 give x(t) = t).
    double t = std::min(1.0, std::max(0.0, target));
    for (int it = 0; it < 100; ++it) {
        const double e = bezierX(t) - target;
        if (e == 0.0) {
            break;
        }
        // The bracket [lo, hi] always keeps the root, whatever step is taken next.
        if (e < 0.0) {
            lo = t;
        } else {
            hi = t;
        }
        const double slope = bezierDx(t);
        double next = 0.5 * (lo + hi);
        // Newton is used only with a positive derivative and a step landing strictly inside the
        // bracket; otherwise the step bisects. Zero-length handles flatten x(t) at the ends, which
        // would stall plain Newton.
        if (slope > 0.0) {
            const double newton = t - e / slope;
            if (newton > lo && newton < hi) {
                next = newton;
            }
        }
        // Stops once the step or the bracket falls to 1e-16; the loop is capped at 100 steps.
        if (std::fabs(next - t) <= 1e-16 || hi - lo <= 1e-16) {
            t = next;
            break;
        }
        t = next;
    }
    const double s = 1.0 - t;
    // The y control points use the clamped dy values, matching the x control points.
    const double y1 = a.y + rdy;
    const double y2 = b.y + ldy;
    return s * s * s * a.y + 3.0 * s * s * t * y1 + 3.0 * s * t * t * y2 + t * t * t * b.y;
}

double FCurveModel::Eval(double x) const {
    // NaN passes straight through.
    if (std::isnan(x)) {
        return x;
    }
    const size_t n = m_keys.size();
    if (n == 0) {
        return 0.0;
    }
    const Key& first = m_keys.front();
    const Key& last = m_keys.back();
    if (x < first.x || x > last.x) {
        const bool after = x > last.x;
        const Key& end = after ? last : first;
        // Any extrapolation other than linear holds the end key's value.
        if (m_extrapolation != kExtrapolateLinear) {
            return end.y;
        }
        const double slope = EndSlope(after);
        // A flat end stays flat even at infinite x, where 0 * inf would be NaN.
        return slope == 0.0 ? end.y : end.y + slope * (x - end.x);
    }
    // Last key at or before x; exact hits return the stored value untouched.
    const auto it = std::upper_bound(m_keys.begin(), m_keys.end(), x, [](double v, const Key& k) { return v < k.x; });
    const size_t i = static_cast<size_t>(it - m_keys.begin()) - 1;
    const Key& a = m_keys[i];
    if (x == a.x || i + 1 >= n) {
        return a.y;
    }
    const Key& b = m_keys[i + 1];
    // kCubic and the stored 0 of kDefault both fall to the cubic branch.
    switch (a.interpolation) {
        case kConstant:
            return a.y;
        case kLinear:
            // Keys (0,0) and (10,5) at x=4 give 0 + 5 * 0.4 = 2.
            return a.y + (b.y - a.y) * ((x - a.x) / (b.x - a.x));
        default:
            return EvalCubic(a, b, x);
    }
}

}  // namespace kvhost
