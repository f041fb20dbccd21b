/*
 * Builds and queries clamped NURBS curves and surfaces of degree 1 to 3. NurbsAxis checks a knot
 * vector and lists its non-empty spans. Each model's Set goes through Build and then Commit, which
 * checks the points and weights, stores them and precomputes distance samples; nothing is assigned
 * until every check passes. Evaluation clamps the parameter, finds its span with FindSpan and
 * combines DersBasis values with the weights by the quotient rule. Closest-point queries seed from
 * the nearest sample, refine it with MinimiseAlong (curves, surface borders) or RefineInPatch
 * (surface interiors), then revisit other sample minima that the cover and bound values cannot
 * rule out.
 */
#include "nurbs_model.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <sstream>

namespace kvhost {

namespace {

// Starting squared distance meaning nothing found yet; any finite distance compares below it and
// replaces it.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Sizes every fixed basis and derivative array below; Build refuses a degree above it, so span - p
// + j and the [kMaxDegree + 1] arrays never overrun.
constexpr int kMaxDegree = 3;

Vec3 Sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 Add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 Scale(double s, const Vec3& a) { return {s * a[0], s * a[1], s * a[2]}; }
double Dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// Right-handed cross product; SetCircle uses it to get the second in-plane axis from the normal
// and the first axis.
Vec3 Cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// The closest-point code compares squared distances and takes a square root only where a distance
// must be added to a cover or radius.
double Dist2(const Vec3& a, const Vec3& b) {
    const Vec3 d = Sub(a, b);
    return Dot(d, d);
}
bool IsFinite(const Vec3& a) { return std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]); }

// A null error is allowed everywhere and simply drops the message, so callers that only need the
// bool can pass null.
void Fail(std::string* error, const std::string& message) {
    if (error) {
        *error = message;
    }
}

// Basis functions of span `span` and their derivatives up to order n at u
// (the standard triangular scheme). ders[k][j] is the k-th derivative of
// N_{span-p+j}; orders above p are zero. Only called on spans of non-zero
// length, so no knot difference in a denominator is zero.
void DersBasis(const double* knots, int span, double u, int p, int n, double ders[3][kMaxDegree + 1]) {
    // ndu keeps basis values of rising degree in its upper triangle (ndu[r][j]) and the knot sums
    // right + left in its lower triangle, which the derivative pass later divides by.
    double ndu[kMaxDegree + 1][kMaxDegree + 1];
    double left[kMaxDegree + 1];
    double right[kMaxDegree + 1];
    ndu[0][0] = 1.0;
    // Each pass raises the degree by one; left[j] and right[j] are the distances from u back to
    // the knot j places before the span and forward to the knot j places after it.
    for (int j = 1; j <= p; ++j) {
        left[j] = u - knots[span + 1 - j];
        right[j] = knots[span + j] - u;
        double saved = 0.0;
        for (int r = 0; r < j; ++r) {
            ndu[j][r] = right[r + 1] + left[j - r];
            const double temp = ndu[r][j - 1] / ndu[j][r];
            ndu[r][j] = saved + right[r + 1] * temp;
            saved = left[j - r] * temp;
        }
        ndu[j][j] = saved;
    }
    // Zeroed first so that every order above the one computed reads as 0, e.g. a degree-1 curve's
    // second derivative.
    for (int k = 0; k <= 2; ++k) {
        for (int j = 0; j <= kMaxDegree; ++j) {
            ders[k][j] = 0.0;
        }
    }
    for (int j = 0; j <= p; ++j) {
        ders[0][j] = ndu[j][p];
    }
    // A degree-p basis has only p non-zero derivatives, so a request for order 2 on a linear axis
    // computes order 1 and leaves row 2 zero.
    const int order = std::min(n, p);
    double a[2][kMaxDegree + 1];
    // For each basis function r, row s2 of a gets the difference coefficients of order k from row
    // s1, and the rows swap after each order; j1..j2 keep only terms whose ndu indices lie inside
    // the triangle.
    for (int r = 0; r <= p; ++r) {
        int s1 = 0;
        int s2 = 1;
        a[0][0] = 1.0;
        for (int k = 1; k <= order; ++k) {
            double d = 0.0;
            const int rk = r - k;
            const int pk = p - k;
            if (r >= k) {
                a[s2][0] = a[s1][0] / ndu[pk + 1][rk];
                d = a[s2][0] * ndu[rk][pk];
            }
            const int j1 = rk >= -1 ? 1 : -rk;
            const int j2 = (r - 1 <= pk) ? k - 1 : p - r;
            for (int j = j1; j <= j2; ++j) {
                a[s2][j] = (a[s1][j] - a[s1][j - 1]) / ndu[pk + 1][rk + j];
                d += a[s2][j] * ndu[rk + j][pk];
            }
            if (r <= pk) {
                a[s2][k] = -a[s1][k - 1] / ndu[pk + 1][r];
                d += a[s2][k] * ndu[r][pk];
            }
            ders[k][r] = d;
            std::swap(s1, s2);
        }
    }
    // The loop above leaves order k short of the factor p(p-1)...(p-k+1); for p = 3 the first
    // derivatives are scaled by 3 and the second by 3 * 2 = 6.
    double factor = p;
    for (int k = 1; k <= order; ++k) {
        for (int j = 0; j <= p; ++j) {
            ders[k][j] *= factor;
        }
        factor *= p - k;
    }
}

double Clamp(double x, double lo, double hi) {
    // NaN goes to the low end rather than travel; it is tested apart, since an
    // ordered comparison with it raises the invalid-operation exception.
    if (std::isnan(x) || x < lo) {
        return lo;
    }
    return x > hi ? hi : x;
}

// Smallest step worth taking on a parameter near [lo, hi].
double ParamTolerance(double lo, double hi) {
    // Grows with the size of the ends because spacing between doubles does; on [0, 1] it is 4 *
    // DBL_EPSILON, about 8.9e-16, and on [1000, 1001] about a thousand times that.
    return 4.0 * DBL_EPSILON * std::max({std::fabs(lo), std::fabs(hi), hi - lo});
}

// Minimises |C(u) - p|^2 on [lo, hi] starting from `start`, a sample that is a
// local minimum of the sampled distances. Works on f(u) = C'(u).(C(u) - p),
// whose root is the minimum: the sign of f at `start` picks the side, a bracket
// with a sign change is kept, and Newton steps that would leave it are
// replaced by bisection, so the loop always ends and converges to rounding.
template <class Eval>
double MinimiseAlong(const Eval& eval, const Vec3& p, double lo, double hi, double start) {
    // c, d1 and d2 are shared by every call of f and overwritten by eval, so they only hold the
    // values of the latest f call.
    Vec3 c;
    Vec3 d1;
    Vec3 d2;
    // f is the derivative of half the squared distance; *fp is its derivative C'.C' + C''.(C - p),
    // the slope the Newton step uses.
    auto f = [&](double u, double* fp) {
        eval(u, c, d1, d2);
        const Vec3 r = Sub(c, p);
        if (fp) {
            *fp = Dot(d1, d1) + Dot(d2, r);
        }
        return Dot(d1, r);
    };
    const double fs = f(start, nullptr);
    // Written with != so that zero is caught here; a NaN then fails isfinite. Either way start is
    // already stationary or cannot be judged, and is returned as it is.
    if (!(fs != 0.0) || !std::isfinite(fs)) {
        return start;
    }
    double l = start;
    double h = start;
    // f > 0 means the distance grows at start, so the minimum lies below it; the side is used only
    // if f(lo) < 0 gives a sign change, otherwise start is kept. The else branch mirrors this
    // towards hi.
    if (fs > 0.0) {
        if (start <= lo) {
            return start;
        }
        l = lo;
        if (!(f(l, nullptr) < 0.0)) {
            return start;
        }
    } else {
        if (start >= hi) {
            return start;
        }
        h = hi;
        if (!(f(h, nullptr) > 0.0)) {
            return start;
        }
    }
    const double tol = ParamTolerance(lo, hi);
    double u = start;
    // The bracket keeps f(l) < 0 < f(h): each evaluation replaces the end with the same sign, so
    // the root stays inside; 100 steps cap the loop.
    for (int it = 0; it < 100; ++it) {
        double fp = 0.0;
        const double fu = f(u, &fp);
        if (fu == 0.0 || !std::isfinite(fu)) {
            return u;
        }
        if (fu < 0.0) {
            l = u;
        } else {
            h = u;
        }
        double next = 0.5 * (l + h);
        // A Newton step is used only with a positive slope and when it lands strictly inside the
        // bracket; otherwise the midpoint halves the bracket.
        if (fp > 0.0) {
            const double newton = u - fu / fp;
            if (newton > l && newton < h) {
                next = newton;
            }
        }
        // Stops once the step or the whole bracket is below the tolerance; next always lies in [l,
        // h], so the answer never leaves [lo, hi].
        if (std::fabs(next - u) <= tol || h - l <= tol) {
            return next;
        }
        u = next;
    }
    return u;
}

// Default stream formatting (six significant digits); used only to put numbers into error
// messages.
std::string ToText(double x) {
    std::ostringstream out;
    out << x;
    return out.str();
}

}  // namespace

// ---------------------------------------------------------------- NurbsAxis

int NurbsAxis::FindSpan(double u) const {
    // Clamping first means any u, even NaN or one outside the range, maps to a valid span.
    const double x = Clamp(u, Min(), Max());
    // First knot after x, searched among the knots that can open a span.
    const auto first = knots.begin() + degree;
    const auto last = knots.begin() + count;
    // Example: degree 2, count 4, knots {0,0,0,1,2,2,2} search indices 2..3 ({0, 1}). u = 0.5
    // stops at index 3, giving span 2 = [0, 1]; u = 2 runs to index 4, giving span 3 = [1, 2]. A
    // repeated knot is passed over, so the span found is non-empty.
    const auto it = std::upper_bound(first, last, x);
    int span = static_cast<int>(it - knots.begin()) - 1;
    // At the very end of the range the span is the last non-empty one.
    return std::max(degree, std::min(span, count - 1));
}

// Every check runs before degree, count, knots and spans are written at the end, so a failing call
// leaves the axis as it was.
bool NurbsAxis::Build(int deg, int n, const std::vector<double>& given, const std::string& what, std::string* error) {
    if (deg < 1 || deg > kMaxDegree) {
        Fail(error, what + ": degree must be 1, 2 or 3, got " + std::to_string(deg));
        return false;
    }
    if (n < deg + 1) {
        Fail(error, what + ": degree " + std::to_string(deg) + " needs at least " + std::to_string(deg + 1) +
                        " control points, got " + std::to_string(n));
        return false;
    }
    // A full clamped vector has n + deg + 1 knots: degree 3 with 4 control points needs 8.
    const size_t full = static_cast<size_t>(n + deg + 1);
    std::vector<double> k;
    if (given.size() == full) {
        k = given;
    } else if (given.size() == full - 2) {
        // The host form leaves out one repeat at each end of a clamped vector.
        k.reserve(full);
        // Reached only with at least two given knots (n >= deg + 1 makes full - 2 >= 2 deg), so
        // front and back exist. Degree 3 given {0,0,0,1,1,1} becomes {0,0,0,0,1,1,1,1}.
        k.push_back(given.front());
        k.insert(k.end(), given.begin(), given.end());
        k.push_back(given.back());
    } else {
        Fail(error, what + ": expected " + std::to_string(full) + " knots (or " + std::to_string(full - 2) +
                        " without the end repeats), got " + std::to_string(given.size()));
        return false;
    }
    // Finite, non-decreasing knots are what the span search and the later range and multiplicity
    // checks assume.
    for (size_t i = 0; i < k.size(); ++i) {
        if (!std::isfinite(k[i])) {
            Fail(error, what + ": knot " + std::to_string(i) + " is not a finite number");
            return false;
        }
        if (i > 0 && k[i] < k[i - 1]) {
            Fail(error, what + ": knots must not decrease (knot " + std::to_string(i) + " = " + ToText(k[i]) +
                            " after " + ToText(k[i - 1]) + ")");
            return false;
        }
    }
    // Since full - 1 - deg = n, the tail test makes k[n] through k[full - 1] equal, so k[deg] and
    // k[n] are the two ends of the parameter range.
    for (int i = 1; i <= deg; ++i) {
        if (k[static_cast<size_t>(i)] != k[0] || k[full - 1 - static_cast<size_t>(i)] != k[full - 1]) {
            Fail(error, what + ": knot vector must be clamped (the first and last " + std::to_string(deg + 1) +
                            " knots equal)");
            return false;
        }
    }
    if (!(k[static_cast<size_t>(deg)] < k[static_cast<size_t>(n)])) {
        Fail(error, what + ": knot range is empty");
        return false;
    }
    for (int i = deg + 1; i < n; ++i) {
        // A knot that repeats an end value adds an empty span and a control point
        // that no parameter reaches.
        if (!(k[static_cast<size_t>(i)] > k[static_cast<size_t>(deg)] &&
              k[static_cast<size_t>(i)] < k[static_cast<size_t>(n)])) {
            Fail(error, what + ": inner knot " + std::to_string(i) + " = " + ToText(k[static_cast<size_t>(i)]) +
                            " must lie strictly inside the knot range (an end knot is repeated too often)");
            return false;
        }
    }
    std::vector<int> spanList;
    int multiplicity = 1;
    // Counting restarts at deg + 1 because k[deg] is the range start and every inner knot is
    // already strictly above it. With degree 2, an inner knot appearing twice passes; three times
    // reaches 3 > 2 and is refused.
    for (int i = deg + 1; i < n; ++i) {
        multiplicity = k[static_cast<size_t>(i)] == k[static_cast<size_t>(i - 1)] ? multiplicity + 1 : 1;
        if (multiplicity > deg) {
            Fail(error, what + ": inner knot " + ToText(k[static_cast<size_t>(i)]) + " is repeated more than " +
                            std::to_string(deg) + " times (the curve would break there)");
            return false;
        }
    }
    // Only spans of positive length are listed; the circle's degree-2 vector of 12 knots gives
    // spans 2, 4, 6 and 8, one per quarter.
    for (int i = deg; i < n; ++i) {
        if (k[static_cast<size_t>(i)] < k[static_cast<size_t>(i + 1)]) {
            spanList.push_back(i);
        }
    }
    degree = deg;
    count = n;
    knots = std::move(k);
    spans = std::move(spanList);
    return true;
}

// ----------------------------------------------------------- NurbsCurveModel

namespace {

// weights is taken by reference: an empty vector is filled with count ones here, and Commit then
// stores that filled copy.
bool CheckPointsAndWeights(const std::vector<Vec3>& points, std::vector<double>& weights, size_t count,
                           const std::string& what, std::string* error) {
    for (size_t i = 0; i < points.size(); ++i) {
        if (!IsFinite(points[i])) {
            Fail(error, what + ": control point " + std::to_string(i) + " is not finite");
            return false;
        }
    }
    if (weights.empty()) {
        weights.assign(count, 1.0);
    }
    if (weights.size() != count) {
        Fail(error, what + ": expected " + std::to_string(count) + " weights, got " + std::to_string(weights.size()));
        return false;
    }
    for (size_t i = 0; i < weights.size(); ++i) {
        // Positive weights keep the rational denominator away from zero everywhere.
        if (!std::isfinite(weights[i]) || !(weights[i] > 0.0)) {
            Fail(error, what + ": weight " + std::to_string(i) + " must be a positive finite number, got " +
                            ToText(weights[i]));
            return false;
        }
    }
    return true;
}

// Degree 2 with 5 points gives 3 spans and {0,0,0,1,2,3,3,3}: count + degree + 1 = 8 knots, one
// parameter unit per span over [0, 3].
std::vector<double> UniformClampedKnots(int degree, int count) {
    std::vector<double> knots;
    const int inner = count - degree;  // number of spans
    for (int i = 0; i <= degree; ++i) {
        knots.push_back(0.0);
    }
    for (int i = 1; i < inner; ++i) {
        knots.push_back(i);
    }
    for (int i = 0; i <= degree; ++i) {
        knots.push_back(inner);
    }
    return knots;
}

// Unit-circle control points and weights of the nine-point rational quadratic
// circle: corners of the enclosing square carry weight sqrt(2)/2.
const double kCircleXY[9][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}, {1, 0}};
// Degree 2 with 9 points needs 12 knots; the double knots at each quarter make every quarter arc
// its own span, with point 2k reached at u = 0.25 k.
const std::vector<double> kCircleKnots = {0, 0, 0, 0.25, 0.25, 0.5, 0.5, 0.75, 0.75, 1, 1, 1};

// Points on the circle (even indices) weigh 1, square corners (odd indices) weigh sqrt(0.5).
double CircleWeight(int i) { return i % 2 == 0 ? 1.0 : std::sqrt(0.5); }

}  // namespace

// The control point count comes from points.size(), and the knots must match it in full form or
// without the end repeats.
bool NurbsCurveModel::Set(int degree, const std::vector<Vec3>& points, const std::vector<double>& weights,
                          const std::vector<double>& knots, std::string* error) {
    NurbsAxis axis;
    if (!axis.Build(degree, static_cast<int>(points.size()), knots, "NURBS curve", error)) {
        return false;
    }
    return Commit(std::move(axis), points, weights, error);
}

// Taking axis, points and weights by value lets SetControlPoints pass the current m_axis and
// m_weights without them being overwritten while still being read.
bool NurbsCurveModel::Commit(NurbsAxis axis, std::vector<Vec3> points, std::vector<double> weights,
                             std::string* error) {
    if (!CheckPointsAndWeights(points, weights, points.size(), "NURBS curve", error)) {
        return false;
    }
    m_axis = std::move(axis);
    m_points = std::move(points);
    m_weights = std::move(weights);
    BuildSamples();
    return true;
}

bool NurbsCurveModel::SetLineSegment(const Vec3& a, const Vec3& b, std::string* error) {
    return SetUniform(1, {a, b}, error);
}

// Degree 1 with uniform knots puts point i at parameter i, so each segment spans one unit;
// SetLineSegment thus runs from a at 0 to b at 1.
bool NurbsCurveModel::SetPolyline(const std::vector<Vec3>& points, std::string* error) {
    return SetUniform(1, points, error);
}

// The Build call here only words the message: it fails on the degree or count test before the
// empty knot list is ever read.
bool NurbsCurveModel::SetUniform(int degree, const std::vector<Vec3>& points, std::string* error) {
    if (degree < 1 || degree > kMaxDegree || points.size() < static_cast<size_t>(degree) + 1) {
        // Let Build word the message.
        NurbsAxis axis;
        axis.Build(degree, static_cast<int>(points.size()), {}, "NURBS curve", error);
        return false;
    }
    return Set(degree, points, {}, UniformClampedKnots(degree, static_cast<int>(points.size())), error);
}

bool NurbsCurveModel::SetCircle(const Vec3& centre, double radius, const Vec3& normal, std::string* error) {
    if (!IsFinite(centre) || !IsFinite(normal)) {
        Fail(error, "NURBS circle: centre and normal must be finite");
        return false;
    }
    if (!std::isfinite(radius) || !(radius > 0.0)) {
        Fail(error, "NURBS circle: radius must be a positive finite number, got " + ToText(radius));
        return false;
    }
    const double nl = std::sqrt(Dot(normal, normal));
    if (std::isnan(nl) || nl <= 0.0) {
        Fail(error, "NURBS circle: normal must not be zero");
        return false;
    }
    const Vec3 n = Scale(1.0 / nl, normal);
    // X (or Y when the normal is along X) with its normal component removed.
    const Vec3 helper = std::fabs(n[0]) < 0.9 ? Vec3{1.0, 0.0, 0.0} : Vec3{0.0, 1.0, 0.0};
    // X is used unless |n.x| >= 0.9, in which case |n.y| is at most about 0.44, so removing the
    // normal component never leaves a zero vector to normalise.
    Vec3 ax = Sub(helper, Scale(Dot(helper, n), n));
    ax = Scale(1.0 / std::sqrt(Dot(ax, ax)), ax);
    // ay = n x ax completes a right-handed frame: the circle starts at centre + radius ax at u =
    // 0, reaches centre + radius ay at u = 0.25 and runs counter-clockwise seen from the normal
    // side.
    const Vec3 ay = Cross(n, ax);
    std::vector<Vec3> points;
    std::vector<double> weights;
    for (int i = 0; i < 9; ++i) {
        // Point i is centre + radius (x ax + y ay) with (x, y) from the square table; the ninth
        // point repeats the first and closes the loop.
        points.push_back(Add(centre, Add(Scale(radius * kCircleXY[i][0], ax), Scale(radius * kCircleXY[i][1], ay))));
        weights.push_back(CircleWeight(i));
    }
    return Set(2, points, weights, kCircleKnots, error);
}

// Only positions change: the axis and weights are kept, so the count must match, and the new
// points still pass Commit's finiteness check.
bool NurbsCurveModel::SetControlPoints(const std::vector<Vec3>& points, std::string* error) {
    if (points.size() != m_points.size()) {
        Fail(error, "NURBS curve: expected " + std::to_string(m_points.size()) + " control points, got " +
                        std::to_string(points.size()));
        return false;
    }
    return Commit(m_axis, points, m_weights, error);
}

// Precondition: a caller passing d2 must also pass d1, since order 2 writes *d1 as well.
void NurbsCurveModel::EvalInSpan(int span, double u, Vec3& c, Vec3* d1, Vec3* d2) const {
    const int p = m_axis.degree;
    const int order = d2 ? 2 : (d1 ? 1 : 0);
    double ders[3][kMaxDegree + 1];
    DersBasis(m_axis.knots.data(), span, u, p, order, ders);
    double a[3][3] = {};
    double w[3] = {};
    // Sums A^(k) = sum N^(k) w P and w^(k) = sum N^(k) w over the p + 1 control points span - p ..
    // span that are non-zero on this span.
    for (int j = 0; j <= p; ++j) {
        const size_t idx = static_cast<size_t>(span - p + j);
        const double weight = m_weights[idx];
        const Vec3& point = m_points[idx];
        for (int k = 0; k <= order; ++k) {
            const double b = ders[k][j] * weight;
            w[k] += b;
            a[k][0] += b * point[0];
            a[k][1] += b * point[1];
            a[k][2] += b * point[2];
        }
    }
    // Quotient rule on A / w, one order at a time.
    const double inv = 1.0 / w[0];
    // w[0] is positive because every weight is positive and the non-negative basis functions sum
    // to one, so the division is defined.
    c = {a[0][0] * inv, a[0][1] * inv, a[0][2] * inv};
    if (order == 0) {
        return;
    }
    Vec3 first;
    for (int i = 0; i < 3; ++i) {
        // C' = (A' - w' C) / w.
        first[static_cast<size_t>(i)] = (a[1][i] - w[1] * c[static_cast<size_t>(i)]) * inv;
    }
    *d1 = first;
    if (order < 2) {
        return;
    }
    for (int i = 0; i < 3; ++i) {
        // C'' = (A'' - 2 w' C' - w'' C) / w, using the C' just computed.
        const size_t s = static_cast<size_t>(i);
        (*d2)[s] = (a[2][i] - 2.0 * w[1] * first[s] - w[2] * c[s]) * inv;
    }
}

Vec3 NurbsCurveModel::Evaluate(double u) const { return Evaluate(u, nullptr, nullptr); }

// An empty model gives the origin and zero derivatives. A u beyond the range is clamped, so
// derivatives there are the one-sided ones of the end span.
Vec3 NurbsCurveModel::Evaluate(double u, Vec3* d1, Vec3* d2) const {
    Vec3 c{0.0, 0.0, 0.0};
    Vec3 first{0.0, 0.0, 0.0};
    Vec3 second{0.0, 0.0, 0.0};
    if (!IsEmpty()) {
        const double x = Clamp(u, KnotMin(), KnotMax());
        // first is passed whenever d2 is requested too, as EvalInSpan requires.
        EvalInSpan(m_axis.FindSpan(x), x, c, (d1 || d2) ? &first : nullptr, d2 ? &second : nullptr);
    }
    if (d1) {
        *d1 = first;
    }
    if (d2) {
        *d2 = second;
    }
    return c;
}

// Range [2, 6] and u = 3 give 0.25; values outside the range give 0 or 1. Build guarantees a range
// of positive length, so the division is defined.
double NurbsCurveModel::NormalizedU(double u) const {
    if (IsEmpty()) {
        return 0.0;
    }
    return Clamp((u - KnotMin()) / (KnotMax() - KnotMin()), 0.0, 1.0);
}

void NurbsCurveModel::BuildSamples() {
    // A linear span has one distance minimum at most, so its ends and middle are
    // enough; curved spans are sampled densely enough that each sample interval
    // turns little.
    m_samplesPerSpan = m_axis.degree == 1 ? 2 : 4 * m_axis.degree;
    // Degree 1 gives 2 intervals, degree 2 gives 8 and degree 3 gives 12. per counts both ends, so
    // neighbouring spans each store their shared knot point; sample j of span s sits at s * per +
    // j.
    const int per = m_samplesPerSpan + 1;
    m_samples.assign(m_axis.spans.size() * static_cast<size_t>(per), Vec3{0.0, 0.0, 0.0});
    m_spanCover.assign(m_axis.spans.size(), 0.0);
    for (size_t s = 0; s < m_axis.spans.size(); ++s) {
        const int k = m_axis.spans[s];
        const double a = m_axis.knots[static_cast<size_t>(k)];
        const double b = m_axis.knots[static_cast<size_t>(k) + 1];
        double cover = 0.0;
        for (int j = 0; j < per; ++j) {
            // The last sample is taken at b itself rather than a + (b - a) n / n, so it lands on
            // the knot without rounding.
            const double u = j == m_samplesPerSpan ? b : a + (b - a) * j / m_samplesPerSpan;
            Vec3& sample = m_samples[s * static_cast<size_t>(per) + static_cast<size_t>(j)];
            EvalInSpan(k, u, sample, nullptr, nullptr);
            if (j > 0) {
                // cover becomes the longest chord between consecutive samples of the span.
                cover = std::max(cover, std::sqrt(Dist2(sample, m_samples[s * static_cast<size_t>(per) + j - 1])));
            }
        }
        // Any point of an interval lies within about one chord of a sample; the
        // margin covers the bulge of a curved interval.
        m_spanCover[s] = 1.5 * cover;
    }
}

// The result always carries a parameter and position; squaredDistance stays infinite for an empty
// model or a non-finite query.
CurveClosestPoint NurbsCurveModel::ClosestPoint(const Vec3& p) const {
    CurveClosestPoint best;
    best.u = KnotMin();
    best.squaredDistance = kInf;
    if (IsEmpty()) {
        return best;
    }
    best.position = Evaluate(best.u);
    // A query that is not finite is nearest to nothing. Answered before any
    // distance is compared: an ordered comparison with the NaN distances it
    // makes would raise the invalid-operation exception.
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
        return best;
    }
    const int per = m_samplesPerSpan + 1;
    const size_t total = m_samples.size();
    size_t first = total;
    double firstD2 = kInf;
    // Strict < keeps the lowest index on ties, and an infinite or NaN distance never wins.
    for (size_t i = 0; i < total; ++i) {
        const double d2 = Dist2(m_samples[i], p);
        if (d2 < firstD2) {
            firstD2 = d2;
            first = i;
        }
    }
    if (first == total) {
        // A query so far that every distance overflows.
        return best;
    }
    // refine turns a sample index into its span s and position j, then minimises between the
    // neighbouring samples' parameters, clipped to the span: on [0, 1] with 8 intervals, j = 3
    // searches [0.25, 0.5] from 0.375.
    auto refine = [&](size_t sample) {
        const size_t s = sample / static_cast<size_t>(per);
        const int j = static_cast<int>(sample % static_cast<size_t>(per));
        const int k = m_axis.spans[s];
        const double a = m_axis.knots[static_cast<size_t>(k)];
        const double b = m_axis.knots[static_cast<size_t>(k) + 1];
        const int n = m_samplesPerSpan;
        auto at = [&](int i) { return i >= n ? b : a + (b - a) * i / n; };
        const double lo = j > 0 ? at(j - 1) : a;
        const double hi = j < n ? at(j + 1) : b;
        auto eval = [&](double u, Vec3& c, Vec3& d1, Vec3& d2) { EvalInSpan(k, u, c, &d1, &d2); };
        const double start = at(j);
        const double u = MinimiseAlong(eval, p, lo, hi, start);
        Vec3 c;
        EvalInSpan(k, u, c, nullptr, nullptr);
        double d2 = Dist2(c, p);
        double foundU = u;
        const double sampleD2 = Dist2(m_samples[sample], p);
        // MinimiseAlong can stop at a worse point than the sample it began from, so the stored
        // sample is kept when nearer, with its parameter start.
        if (sampleD2 < d2) {
            c = m_samples[sample];
            d2 = sampleD2;
            foundU = start;
        }
        // Only a strictly nearer point replaces best.
        if (d2 < best.squaredDistance) {
            best.squaredDistance = d2;
            best.u = foundU;
            best.position = c;
        }
    };
    refine(first);
    // Other local minima of the sampled distance may hide a nearer point; one whose
    // samples are too far for any point of its span to beat the best is skipped.
    for (size_t i = 0; i < total; ++i) {
        if (i == first) {
            continue;
        }
        const int j = static_cast<int>(i % static_cast<size_t>(per));
        const double d2 = Dist2(m_samples[i], p);
        // A sample counts as a local minimum only if strictly nearer than the previous one and no
        // farther than the next, so on a plateau only the first counts; the j tests keep both
        // neighbours inside the same span.
        if (j > 0 && !(d2 < Dist2(m_samples[i - 1], p))) {
            continue;
        }
        if (j < m_samplesPerSpan && d2 > Dist2(m_samples[i + 1], p)) {
            continue;
        }
        // reach is a lower bound on how near any point around this sample can be. Example: sample
        // at distance 5, cover 1, best 3: reach 4, and 16 > 9, so it is skipped.
        const double reach = std::sqrt(d2) - m_spanCover[i / static_cast<size_t>(per)];
        if (reach > 0.0 && reach * reach > best.squaredDistance) {
            continue;
        }
        refine(i);
    }
    return best;
}

// ------------------------------------------------------- NurbsCurveListModel

const NurbsCurveModel* NurbsCurveListModel::Curve(long i) const {
    // Out-of-range indices, negative ones included, give null.
    if (i < 0 || i >= CurveCount()) {
        return nullptr;
    }
    return &m_curves[static_cast<size_t>(i)];
}

NurbsCurveModel* NurbsCurveListModel::Curve(long i) {
    if (i < 0 || i >= CurveCount()) {
        return nullptr;
    }
    return &m_curves[static_cast<size_t>(i)];
}

// Empty curves are skipped; with none left, only squaredDistance changes from the result's
// defaults, to infinity.
CurveListClosestPoint NurbsCurveListModel::ClosestCurvePosition(const Vec3& p) const {
    CurveListClosestPoint best;
    best.squaredDistance = kInf;
    for (size_t i = 0; i < m_curves.size(); ++i) {
        if (m_curves[i].IsEmpty()) {
            continue;
        }
        const CurveClosestPoint hit = m_curves[i].ClosestPoint(p);
        // Strictly nearer only, so equal distances stay with the lower index.
        if (best.curveIndex < 0 || hit.squaredDistance < best.squaredDistance) {
            // The curveIndex < 0 test takes the first non-empty curve whatever its distance, so a
            // non-finite query, which leaves every distance infinite, still names a curve.
            best.curveIndex = static_cast<long>(i);
            best.squaredDistance = hit.squaredDistance;
            best.u = hit.u;
            best.position = hit.position;
        }
    }
    return best;
}

// --------------------------------------------------------- NurbsSurfaceModel

bool NurbsSurfaceModel::Set(int degreeU, int degreeV, int countU, int countV, const std::vector<Vec3>& points,
                            const std::vector<double>& weights, const std::vector<double>& knotsU,
                            const std::vector<double>& knotsV, std::string* error) {
    // Both axes are built before the point count is checked, so degree and knot errors are
    // reported first. Points are u-major: point (i, j) is at i * countV + j.
    NurbsAxis u;
    NurbsAxis v;
    if (!u.Build(degreeU, countU, knotsU, "NURBS surface U", error) ||
        !v.Build(degreeV, countV, knotsV, "NURBS surface V", error)) {
        return false;
    }
    // The product is formed in size_t so a large countU * countV does not overflow int.
    const size_t expected = static_cast<size_t>(countU) * static_cast<size_t>(countV);
    if (points.size() != expected) {
        Fail(error, "NURBS surface: expected " + std::to_string(countU) + " x " + std::to_string(countV) + " = " +
                        std::to_string(expected) + " control points, got " + std::to_string(points.size()));
        return false;
    }
    return Commit(std::move(u), std::move(v), points, weights, error);
}

bool NurbsSurfaceModel::Commit(NurbsAxis u, NurbsAxis v, std::vector<Vec3> points, std::vector<double> weights,
                               std::string* error) {
    if (!CheckPointsAndWeights(points, weights, points.size(), "NURBS surface", error)) {
        return false;
    }
    m_u = std::move(u);
    m_v = std::move(v);
    m_points = std::move(points);
    m_weights = std::move(weights);
    BuildSamples();
    return true;
}

bool NurbsSurfaceModel::SetPlanePatch(const Vec3& origin, const Vec3& uEdge, const Vec3& vEdge, std::string* error) {
    // In u-major order the points are (0,0) origin, (0,1) origin + vEdge, (1,0) origin + uEdge,
    // (1,1) both; the bilinear patch is origin + u uEdge + v vEdge over [0, 1] x [0, 1], a flat
    // parallelogram.
    const std::vector<Vec3> points = {origin, Add(origin, vEdge), Add(origin, uEdge), Add(Add(origin, uEdge), vEdge)};
    return Set(1, 1, 2, 2, points, {}, {0, 0, 1, 1}, {0, 0, 1, 1}, error);
}

bool NurbsSurfaceModel::SetSphere(const Vec3& centre, double radius, std::string* error) {
    if (!IsFinite(centre)) {
        Fail(error, "NURBS sphere: centre must be finite");
        return false;
    }
    if (!std::isfinite(radius) || !(radius > 0.0)) {
        Fail(error, "NURBS sphere: radius must be a positive finite number, got " + ToText(radius));
        return false;
    }
    // A half circle (south pole to north pole) swept by the full circle; both are
    // rational quadratics, and their product stays exact.
    const double rho[5] = {0.0, radius, radius, radius, 0.0};
    // With rho this gives the profile (rho, z) from the south pole through a square corner, the
    // equator and a corner to the north pole, with weights 1, sqrt(0.5), 1, sqrt(0.5), 1 from
    // CircleWeight(j).
    const double z[5] = {-radius, -radius, 0.0, radius, radius};
    std::vector<Vec3> points;
    std::vector<double> weights;
    for (int i = 0; i < 9; ++i) {
        for (int j = 0; j < 5; ++j) {
            // The poles lie along the world z axis through the centre; u sweeps round from the +x
            // side. Rows j = 0 and 4 collapse to single points, where the u derivative vanishes.
            points.push_back({centre[0] + rho[j] * kCircleXY[i][0], centre[1] + rho[j] * kCircleXY[i][1],
                              centre[2] + z[j]});
            weights.push_back(CircleWeight(i) * CircleWeight(j));
        }
    }
    // u reuses the circle knots; v has 5 points of degree 2, hence 8 knots and two spans, with v =
    // 0 at the south pole and v = 1 at the north pole.
    return Set(2, 2, 9, 5, points, weights, kCircleKnots, {0, 0, 0, 0.5, 0.5, 1, 1, 1}, error);
}

// Like the curve case: knots and weights stay, and the count must match the current one.
bool NurbsSurfaceModel::SetControlPoints(const std::vector<Vec3>& points, std::string* error) {
    if (points.size() != m_points.size()) {
        Fail(error, "NURBS surface: expected " + std::to_string(m_points.size()) + " control points, got " +
                        std::to_string(points.size()));
        return false;
    }
    return Commit(m_u, m_v, points, m_weights, error);
}

// The first partial derivatives are always computed; with second false the second-order ones are
// set to zero.
void NurbsSurfaceModel::EvalInPatch(int spanU, int spanV, double u, double v, Derivs& out, bool second) const {
    const int pu = m_u.degree;
    const int pv = m_v.degree;
    const int order = second ? 2 : 1;
    double nu[3][kMaxDegree + 1];
    double nv[3][kMaxDegree + 1];
    DersBasis(m_u.knots.data(), spanU, u, pu, order, nu);
    DersBasis(m_v.knots.data(), spanV, v, pv, order, nv);
    double a[3][3][3] = {};
    double w[3][3] = {};
    // The patch touches rows spanU - pu .. spanU and columns spanV - pv .. spanV of the u-major
    // point grid.
    for (int i = 0; i <= pu; ++i) {
        for (int j = 0; j <= pv; ++j) {
            const size_t idx = static_cast<size_t>(spanU - pu + i) * static_cast<size_t>(m_v.count) +
                               static_cast<size_t>(spanV - pv + j);
            const double weight = m_weights[idx];
            const Vec3& point = m_points[idx];
            for (int k = 0; k <= order; ++k) {
                // k + l <= order keeps only the terms the quotient rule needs: for order 2 that is
                // (0,0), (1,0), (0,1), (2,0), (1,1) and (0,2).
                for (int l = 0; k + l <= order; ++l) {
                    const double b = nu[k][i] * nv[l][j] * weight;
                    w[k][l] += b;
                    a[k][l][0] += b * point[0];
                    a[k][l][1] += b * point[1];
                    a[k][l][2] += b * point[2];
                }
            }
        }
    }
    // Quotient rule on A / w for the mixed partial derivatives up to order two.
    const double inv = 1.0 / w[0][0];
    for (size_t c = 0; c < 3; ++c) {
        const double s = a[0][0][c] * inv;
        const double su = (a[1][0][c] - w[1][0] * s) * inv;
        const double sv = (a[0][1][c] - w[0][1] * s) * inv;
        out.s[c] = s;
        out.su[c] = su;
        out.sv[c] = sv;
        if (second) {
            out.suu[c] = (a[2][0][c] - 2.0 * w[1][0] * su - w[2][0] * s) * inv;
            out.svv[c] = (a[0][2][c] - 2.0 * w[0][1] * sv - w[0][2] * s) * inv;
            // S_uv = (A_uv - w_uv S - w_u S_v - w_v S_u) / w.
            out.suv[c] = (a[1][1][c] - w[1][1] * s - w[1][0] * sv - w[0][1] * su) * inv;
        } else {
            out.suu[c] = out.svv[c] = out.suv[c] = 0.0;
        }
    }
}

// Only the position is returned, though EvalInPatch still computes the first derivatives.
Vec3 NurbsSurfaceModel::Evaluate(double u, double v) const {
    if (IsEmpty()) {
        return {0.0, 0.0, 0.0};
    }
    const double x = Clamp(u, MinU(), MaxU());
    const double y = Clamp(v, MinV(), MaxV());
    Derivs d;
    EvalInPatch(m_u.FindSpan(x), m_v.FindSpan(y), x, y, d, false);
    return d.s;
}

void NurbsSurfaceModel::BuildSamples() {
    // Unlike a curve's linear span, a bilinear patch can twist, so every degree
    // gets a grid fine enough to follow its bends.
    m_samplesU = 4 * m_u.degree;
    // Degree 1 gives 4 intervals (a 5 x 5 grid per patch); degree 3 gives 12 intervals, 13 samples
    // per direction.
    m_samplesV = 4 * m_v.degree;
    const size_t perU = static_cast<size_t>(m_samplesU) + 1;
    const size_t perV = static_cast<size_t>(m_samplesV) + 1;
    // Patches are numbered u span major: patch / vSpanCount picks the u span and patch %
    // vSpanCount the v span; within a patch, sample (i, j) sits at i * perV + j.
    const size_t patches = m_u.spans.size() * m_v.spans.size();
    m_samples.assign(patches * perU * perV, Vec3{0.0, 0.0, 0.0});
    m_patchBounds.assign(patches, PatchBound());
    for (size_t patch = 0; patch < patches; ++patch) {
        const int su = m_u.spans[patch / m_v.spans.size()];
        const int sv = m_v.spans[patch % m_v.spans.size()];
        const double ua = m_u.knots[static_cast<size_t>(su)], ub = m_u.knots[static_cast<size_t>(su) + 1];
        const double va = m_v.knots[static_cast<size_t>(sv)], vb = m_v.knots[static_cast<size_t>(sv) + 1];
        Vec3* grid = &m_samples[patch * perU * perV];
        Derivs d;
        for (size_t i = 0; i < perU; ++i) {
            const double u = i + 1 == perU ? ub : ua + (ub - ua) * static_cast<double>(i) / m_samplesU;
            for (size_t j = 0; j < perV; ++j) {
                const double v = j + 1 == perV ? vb : va + (vb - va) * static_cast<double>(j) / m_samplesV;
                EvalInPatch(su, sv, u, v, d, false);
                grid[i * perV + j] = d.s;
            }
        }
        double cover = 0.0;
        for (size_t i = 0; i + 1 < perU; ++i) {
            for (size_t j = 0; j + 1 < perV; ++j) {
                // Both diagonals of every grid cell are measured; cover holds the largest squared
                // one until the square root below.
                cover = std::max({cover, Dist2(grid[i * perV + j], grid[(i + 1) * perV + j + 1]),
                                  Dist2(grid[(i + 1) * perV + j], grid[i * perV + j + 1])});
            }
        }
        PatchBound& bound = m_patchBounds[patch];
        // A point of a grid cell lies within about one cell diagonal of a corner.
        bound.cover = 1.5 * std::sqrt(cover);
        // The bound is a sphere round the samples only: its centre is the midpoint of their
        // bounding box and its radius reaches the farthest sample, which is what sampleFloor
        // relies on.
        Vec3 lo = grid[0], hi = grid[0];
        for (size_t k = 1; k < perU * perV; ++k) {
            for (size_t c = 0; c < 3; ++c) {
                lo[c] = std::min(lo[c], grid[k][c]);
                hi[c] = std::max(hi[c], grid[k][c]);
            }
        }
        bound.centre = Scale(0.5, Add(lo, hi));
        bound.radius = 0.0;
        for (size_t k = 0; k < perU * perV; ++k) {
            bound.radius = std::max(bound.radius, std::sqrt(Dist2(grid[k], bound.centre)));
        }
    }
}

// Minimises |S - p|^2 within the patch starting from (u, v); best is replaced only when the final
// distance is strictly smaller, so a caller may seed best with the starting sample.
void NurbsSurfaceModel::RefineInPatch(size_t patch, double u, double v, const Vec3& p,
                                      SurfaceClosestPoint& best) const {
    const int su = m_u.spans[patch / m_v.spans.size()];
    const int sv = m_v.spans[patch % m_v.spans.size()];
    const double ua = m_u.knots[static_cast<size_t>(su)], ub = m_u.knots[static_cast<size_t>(su) + 1];
    const double va = m_v.knots[static_cast<size_t>(sv)], vb = m_v.knots[static_cast<size_t>(sv) + 1];
    const double tolU = ParamTolerance(ua, ub);
    const double tolV = ParamTolerance(va, vb);
    Derivs d;
    EvalInPatch(su, sv, u, v, d, true);
    Vec3 r = Sub(d.s, p);
    double g = Dot(r, r);
    // gu, gv and huu, huv, hvv are half the gradient and Hessian of |S - p|^2; the common factor
    // cancels in every step. At most 64 iterations, and the loop stops once the distance is not
    // finite.
    for (int it = 0; it < 64 && std::isfinite(g); ++it) {
        const double gu = Dot(d.su, r);
        const double gv = Dot(d.sv, r);
        // A parameter held at its bound by a gradient that points outwards stays
        // there; the search goes on along the border with the other one.
        const bool fixU = (u <= ua && gu > 0.0) || (u >= ub && gu < 0.0);
        const bool fixV = (v <= va && gv > 0.0) || (v >= vb && gv < 0.0);
        // Both parameters pinned by an outward gradient: the corner is a constrained minimum and
        // the search ends.
        if (fixU && fixV) {
            break;
        }
        const double a11 = Dot(d.su, d.su), a12 = Dot(d.su, d.sv), a22 = Dot(d.sv, d.sv);
        const double huu = a11 + Dot(d.suu, r), huv = a12 + Dot(d.suv, r), hvv = a22 + Dot(d.svv, r);
        // Damping for the Gauss-Newton fallback: tiny next to the metric, and
        // non-zero where a pole makes the metric singular.
        const double mu = 1e-9 * (a11 + a22) + DBL_MIN;
        double du = 0.0;
        double dv = 0.0;
        bool newton = false;
        if (fixU || fixV) {
            // With one parameter pinned, the step moves the other alone: a Newton step when its
            // curvature is positive, otherwise a gradient step scaled by the metric plus mu.
            const double h = fixU ? hvv : huu;
            const double a = fixU ? a22 : a11;
            const double grad = fixU ? gv : gu;
            const double step = h > 0.0 ? -grad / h : -grad / (a + mu);
            newton = h > 0.0;
            (fixU ? dv : du) = step;
        } else {
            const double det = huu * hvv - huv * huv;
            // Full Newton only where the Hessian is positive definite and not close to singular
            // relative to its diagonal; otherwise the curvature terms are dropped for a damped
            // Gauss-Newton step.
            if (huu > 0.0 && hvv > 0.0 && det > 1e-12 * huu * hvv) {
                du = (-gu * hvv + gv * huv) / det;
                dv = (-gv * huu + gu * huv) / det;
                newton = true;
            } else {
                const double b11 = a11 + mu, b22 = a22 + mu;
                const double bdet = b11 * b22 - a12 * a12;
                // A non-positive or NaN determinant leaves no usable step, so the search stops at
                // the current point.
                if (!(bdet > 0.0)) {
                    break;
                }
                du = (-gu * b22 + gv * a12) / bdet;
                dv = (-gv * b11 + gu * a12) / bdet;
            }
        }
        if (!std::isfinite(du) || !std::isfinite(dv)) {
            break;
        }
        // Backtrack until the distance does not grow. Close to the minimum the
        // change in distance drowns in rounding, so a short Newton step is taken
        // on the strength of the gradient alone.
        double t = 1.0;
        bool accepted = false;
        double un = u, vn = v;
        Derivs dn;
        Vec3 rn = r;
        double gn = g;
        for (int half = 0; half < 40; ++half) {
            // Trial points are clamped into the patch, so the search never leaves its span; when
            // clamping leaves both parameters unchanged the backtracking stops without accepting.
            un = Clamp(u + t * du, ua, ub);
            vn = Clamp(v + t * dv, va, vb);
            if (un == u && vn == v) {
                break;
            }
            EvalInPatch(su, sv, un, vn, dn, true);
            rn = Sub(dn.s, p);
            gn = Dot(rn, rn);
            // On a patch of width 1 a Newton step of at most 1e-6 in both parameters is accepted
            // even if rounding makes the distance rise slightly.
            const bool shortStep = newton && std::fabs(un - u) <= 1e-6 * (ub - ua) && std::fabs(vn - v) <= 1e-6 * (vb - va);
            if (gn <= g || shortStep) {
                accepted = true;
                break;
            }
            t *= 0.5;
        }
        // No acceptable point in 40 halvings, or no movement possible: the search ends at the
        // current point.
        if (!accepted) {
            break;
        }
        // The accepted point is adopted before the convergence test breaks the loop, so the final
        // state is the newest one.
        const bool converged = std::fabs(un - u) <= tolU && std::fabs(vn - v) <= tolV;
        u = un;
        v = vn;
        d = dn;
        r = rn;
        g = gn;
        if (converged) {
            break;
        }
    }
    if (g < best.squaredDistance) {
        best.squaredDistance = g;
        best.u = u;
        best.v = v;
        best.position = d.s;
    }
}

// Handles minima on the surface's outer borders by minimising along the border curve, since a
// minimum held at a border need not be a minimum of the sample grid.
void NurbsSurfaceModel::SearchPatchBorders(size_t patch, const Vec3& p, SurfaceClosestPoint& best) const {
    const int su = m_u.spans[patch / m_v.spans.size()];
    const int sv = m_v.spans[patch % m_v.spans.size()];
    const double ua = m_u.knots[static_cast<size_t>(su)], ub = m_u.knots[static_cast<size_t>(su) + 1];
    const double va = m_v.knots[static_cast<size_t>(sv)], vb = m_v.knots[static_cast<size_t>(sv) + 1];
    const size_t perU = static_cast<size_t>(m_samplesU) + 1;
    const size_t perV = static_cast<size_t>(m_samplesV) + 1;
    const Vec3* grid = &m_samples[patch * perU * perV];
    const double cover = m_patchBounds[patch].cover;
    // Border 0 and 1: u at ua or ub, v running; 2 and 3: v at va or vb, u running.
    // Only the borders of the whole surface are searched: a minimum on a border
    // between two patches is an inner point of the surface, which the grid
    // minima of either patch lead to.
    const bool onEdge[4] = {ua == MinU(), ub == MaxU(), va == MinV(), vb == MaxV()};
    for (int border = 0; border < 4; ++border) {
        if (!onEdge[border]) {
            continue;
        }
        const bool alongV = border < 2;
        const double fixed = alongV ? (border == 0 ? ua : ub) : (border == 2 ? va : vb);
        const double lo = alongV ? va : ua;
        const double hi = alongV ? vb : ub;
        const size_t n = alongV ? perV : perU;
        const int intervals = alongV ? m_samplesV : m_samplesU;
        // Borders 0 and 1 read grid row i = 0 or the last row with k running over j; borders 2 and
        // 3 read column j = 0 or the last column with k running over i.
        auto sample = [&](size_t k) -> const Vec3& {
            return alongV ? grid[(border == 0 ? 0 : perU - 1) * perV + k] : grid[k * perV + (border == 2 ? 0 : perV - 1)];
        };
        auto at = [&](size_t k) { return k + 1 == n ? hi : lo + (hi - lo) * static_cast<double>(k) / intervals; };
        // Restricts the surface to the border, giving the position and the derivatives along the
        // running parameter that MinimiseAlong needs.
        auto eval = [&](double t, Vec3& c, Vec3& d1, Vec3& d2) {
            Derivs d;
            EvalInPatch(su, sv, alongV ? fixed : t, alongV ? t : fixed, d, true);
            c = d.s;
            d1 = alongV ? d.sv : d.su;
            d2 = alongV ? d.svv : d.suu;
        };
        for (size_t k = 0; k < n; ++k) {
            const double d2 = Dist2(sample(k), p);
            // limit is recomputed for each sample because best may have shrunk. A sample beyond
            // it, or one not a local minimum along the border (strictly nearer than the previous,
            // no farther than the next), is skipped.
            const double limit = std::sqrt(best.squaredDistance) + cover;
            if (d2 > limit * limit || (k > 0 && !(d2 < Dist2(sample(k - 1), p))) ||
                (k + 1 < n && d2 > Dist2(sample(k + 1), p))) {
                continue;
            }
            // The bracket spans the neighbouring samples' parameters, clipped to the border's
            // span.
            const double t = MinimiseAlong(eval, p, k > 0 ? at(k - 1) : lo, k + 1 < n ? at(k + 1) : hi, at(k));
            Vec3 c, d1, dd;
            eval(t, c, d1, dd);
            const double g = Dist2(c, p);
            if (g < best.squaredDistance) {
                best.squaredDistance = g;
                best.u = alongV ? fixed : t;
                best.v = alongV ? t : fixed;
                best.position = c;
            }
        }
    }
}

// For an empty model or a non-finite query the result keeps the (MinU, MinV) start with infinite
// distance.
SurfaceClosestPoint NurbsSurfaceModel::ClosestPoint(const Vec3& p) const {
    SurfaceClosestPoint best;
    best.u = MinU();
    best.v = MinV();
    best.squaredDistance = kInf;
    if (IsEmpty()) {
        return best;
    }
    best.position = Evaluate(best.u, best.v);
    const size_t perU = static_cast<size_t>(m_samplesU) + 1;
    const size_t perV = static_cast<size_t>(m_samplesV) + 1;
    const size_t perPatch = perU * perV;
    const size_t patches = m_patchBounds.size();
    // Converts a patch and grid position to parameters exactly as BuildSamples placed them, with
    // the last sample on the upper knot.
    auto paramsOf = [&](size_t patch, size_t local, double& u, double& v) {
        const int su = m_u.spans[patch / m_v.spans.size()];
        const int sv = m_v.spans[patch % m_v.spans.size()];
        const size_t i = local / perV;
        const size_t j = local % perV;
        const double ua = m_u.knots[static_cast<size_t>(su)], ub = m_u.knots[static_cast<size_t>(su) + 1];
        const double va = m_v.knots[static_cast<size_t>(sv)], vb = m_v.knots[static_cast<size_t>(sv) + 1];
        u = i + 1 == perU ? ub : ua + (ub - ua) * static_cast<double>(i) / m_samplesU;
        v = j + 1 == perV ? vb : va + (vb - va) * static_cast<double>(j) / m_samplesV;
    };
    // No sample of a patch is nearer than its bounding sphere allows.
    auto sampleFloor = [&](size_t patch) {
        const PatchBound& b = m_patchBounds[patch];
        // No sample lies nearer than the distance to the centre minus the radius, clamped at 0
        // when p is inside the sphere.
        return std::max(0.0, std::sqrt(Dist2(b.centre, p)) - b.radius);
    };
    // Pass 1: the nearest sample of all seeds the first refinement, which gives a
    // distance to beat. The patch whose bound comes nearest is scanned first so
    // that the bound can skip most others.
    size_t nearestPatch = 0;
    double nearestFloor = kInf;
    for (size_t patch = 0; patch < patches; ++patch) {
        const double f = sampleFloor(patch);
        if (f < nearestFloor) {
            nearestFloor = f;
            nearestPatch = patch;
        }
    }
    const size_t total = m_samples.size();
    size_t first = total;
    double firstD2 = kInf;
    for (size_t n = 0; n < patches; ++n) {
        // Visits nearestPatch first and then the rest in order, each once: with 5 patches and
        // nearest 2 the order is 2, 0, 1, 3, 4.
        const size_t patch = n == 0 ? nearestPatch : (n <= nearestPatch ? n - 1 : n);
        const double f = sampleFloor(patch);
        // Both sides are squared: a patch whose floor cannot beat the best sample so far is
        // skipped.
        if (f * f > firstD2) {
            continue;
        }
        for (size_t local = 0; local < perPatch; ++local) {
            const double dk = Dist2(m_samples[patch * perPatch + local], p);
            if (dk < firstD2) {
                firstD2 = dk;
                first = patch * perPatch + local;
            }
        }
    }
    // A non-finite query makes every distance NaN, which never compares below kInf, so first stays
    // at total.
    if (first == total) {
        return best;  // non-finite query
    }
    double u = 0.0, v = 0.0;
    paramsOf(first / perPatch, first % perPatch, u, v);
    best.u = u;
    best.v = v;
    best.position = m_samples[first];
    // best is seeded with the sample, so RefineInPatch keeps its result only if nearer.
    best.squaredDistance = firstD2;
    RefineInPatch(first / perPatch, u, v, p, best);
    // Pass 2: every other local minimum of a patch's sample grid may lead to a
    // nearer point, and so may the surface's borders, where a minimum need not be
    // a minimum of the grid. Surface points lie within `cover` of a sample, so a
    // sample farther than the best distance plus `cover` leads nowhere useful,
    // and a patch whose bound is that far is skipped whole. On a plateau only the
    // first sample in scan order counts as a minimum.
    for (size_t patch = 0; patch < patches; ++patch) {
        const Vec3* grid = &m_samples[patch * perPatch];
        const double cover = m_patchBounds[patch].cover;
        double limit = std::sqrt(best.squaredDistance) + cover;
        // A skipped patch also skips its border search.
        if (sampleFloor(patch) > limit) {
            continue;
        }
        for (size_t local = 0; local < perPatch; ++local) {
            if (patch * perPatch + local == first) {
                continue;
            }
            const double d2 = Dist2(grid[local], p);
            if (d2 > limit * limit) {
                continue;
            }
            const size_t i = local / perV;
            const size_t j = local % perV;
            bool isMinimum = true;
            // Compares with up to eight grid neighbours inside the patch: earlier ones in scan
            // order must be strictly farther, later ones no nearer, so on a plateau only the first
            // sample qualifies.
            for (int di = -1; di <= 1 && isMinimum; ++di) {
                for (int dj = -1; dj <= 1 && isMinimum; ++dj) {
                    if ((di == 0 && dj == 0) || (di < 0 && i == 0) || (dj < 0 && j == 0) ||
                        (di > 0 && i + 1 == perU) || (dj > 0 && j + 1 == perV)) {
                        continue;
                    }
                    const size_t oi = di < 0 ? i - 1 : (di > 0 ? i + 1 : i);
                    const size_t oj = dj < 0 ? j - 1 : (dj > 0 ? j + 1 : j);
                    const size_t other = oi * perV + oj;
                    const double od = Dist2(grid[other], p);
                    isMinimum = other < local ? d2 < od : d2 <= od;
                }
            }
            if (!isMinimum) {
                continue;
            }
            paramsOf(patch, local, u, v);
            RefineInPatch(patch, u, v, p, best);
            // A refinement can lower the best distance, and the tighter limit lets later samples
            // of this patch be skipped.
            limit = std::sqrt(best.squaredDistance) + cover;
        }
        // Runs for every patch not skipped; SearchPatchBorders itself passes over borders that lie
        // inside the surface.
        SearchPatchBorders(patch, p, best);
    }
    return best;
}

}  // namespace kvhost
