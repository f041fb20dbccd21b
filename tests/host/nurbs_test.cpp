/*
 * Unit tests for the curve, curve-list and surface models, covering input validation, evaluation
 * and closest-point queries. Each test builds a model through one of its setters. It then checks
 * Evaluate and ClosestPoint against answers worked out by hand, by formula or by brute-force dense
 * sampling. The ExpectClose helpers compare with a tolerance scaled by the size of the expected
 * value. Random queries come from seeded std::mt19937 engines, so every run sees the same points.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "float_exceptions.h"
#include "nurbs_model.h"

using kvhost::NurbsCurveListModel;
using kvhost::NurbsCurveModel;
using kvhost::NurbsSurfaceModel;
using kvhost::Vec3;

namespace {

Vec3 Sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double Dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double Length(const Vec3& a) { return std::sqrt(Dot(a, a)); }

// Relative comparison for the "exact, not sampled" promise.
void ExpectClose(double actual, double expected, double rel = 1e-9) {
    // The allowed error is rel times max(1, |expected|): an expected 2e6 with rel 1e-9 allows
    // 2e-3, while values below 1 get a plain absolute bound of rel. Passing rel 0 demands an exact
    // match.
    EXPECT_NEAR(actual, expected, rel * std::max(1.0, std::fabs(expected)));
}
void ExpectClose(const Vec3& actual, const Vec3& expected, double rel = 1e-9) {
    // Vectors are compared by the length of their difference, scaled by the length of the expected
    // vector rather than per component.
    const double scale = std::max(1.0, Length(expected));
    EXPECT_LE(Length(Sub(actual, expected)), rel * scale)
        << "got (" << actual[0] << ", " << actual[1] << ", " << actual[2] << ") expected (" << expected[0] << ", "
        << expected[1] << ", " << expected[2] << ")";
}

// Draws a point uniformly from the cube [-extent, extent]^3. The braced list evaluates its three
// draws left to right, so the coordinate order, and the state left in rng, are the same on every
// run.
Vec3 RandomPoint(std::mt19937& rng, double extent) {
    std::uniform_real_distribution<double> d(-extent, extent);
    return {d(rng), d(rng), d(rng)};
}

}  // namespace

// Each case calls Set on a curve that already holds a valid line segment. It checks that Set
// returns false, that the error contains the expected fragment, and that the earlier curve is
// untouched.
TEST(NurbsCurve, RejectsBadDataAndKeepsTheCurve) {
    struct Case {
        const char* what;
        int degree;
        std::vector<Vec3> points;
        std::vector<double> weights;
        std::vector<double> knots;
        const char* message;  // a fragment the error must contain
    };
    // For degree 2 these four points need 4 + 2 + 1 = 7 knots. The "knot count" case passes 6 and
    // is rejected, while the "degree 4" case passes a well-sized 9 so that only the degree is at
    // fault.
    const std::vector<Vec3> four = {{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {3, 0, 0}};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"degree 0", 0, four, {}, {0, 0, 1, 1}, "degree"},
        {"degree 4", 4, four, {}, {0, 0, 0, 0, 0, 1, 1, 1, 1}, "degree"},
        {"too few points", 3, {{0, 0, 0}, {1, 0, 0}}, {}, {0, 0, 0, 0, 1, 1}, "control points"},
        {"knot count", 2, four, {}, {0, 0, 0, 1, 1, 1}, "knots"},
        {"decreasing knots", 2, four, {}, {0, 0, 0, 2, 1, 1, 1}, "decrease"},
        {"unclamped", 2, four, {}, {0, 1, 2, 3, 4, 5, 6}, "clamped"},
        {"empty range", 1, {{0, 0, 0}, {1, 0, 0}}, {}, {1, 1, 1, 1}, "range"},
        {"inner knot breaks the curve", 1, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, {}, {0, 0, 1, 1, 2, 2},
         "repeated"},
        {"end knot repeated once more", 1, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {}, {0, 0, 1, 1, 1}, "strictly inside"},
        {"zero weight", 2, four, {1, 0, 1, 1}, {0, 0, 0, 1, 2, 2, 2}, "weight"},
        {"weight count", 2, four, {1, 1}, {0, 0, 0, 1, 2, 2, 2}, "weights"},
        {"NaN point", 2, {{0, 0, 0}, {nan, 0, 0}, {2, 1, 0}, {3, 0, 0}}, {}, {0, 0, 0, 1, 2, 2, 2}, "finite"},
        {"NaN knot", 2, four, {}, {0, 0, 0, nan, 2, 2, 2}, "finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NurbsCurveModel curve;
        // A known-good starting curve: two control points, ending at (1, 0, 0) at u = 1.
        ASSERT_TRUE(curve.SetLineSegment({0, 0, 0}, {1, 0, 0}));
        std::string error;
        EXPECT_FALSE(curve.Set(c.degree, c.points, c.weights, c.knots, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(curve.ControlPoints().size(), 2u);
        // Fails if a rejected Set had left any of its data in the curve.
        ExpectClose(curve.Evaluate(1.0), {1, 0, 0});
    }
}

// Five cubic points need 9 knots in the full form. The shorter form drops one repeat at each end,
// giving 7. Both must produce the same stored knots and, with rel 0, exactly the same point.
TEST(NurbsCurve, HostKnotFormWithoutEndRepeatsMatchesTheFullForm) {
    const std::vector<Vec3> points = {{0, 0, 0}, {1, 2, 0}, {3, 2, 1}, {4, 0, 0}, {6, 1, 0}};
    NurbsCurveModel full, host;
    ASSERT_TRUE(full.Set(3, points, {}, {0, 0, 0, 0, 1, 2, 2, 2, 2}));
    ASSERT_TRUE(host.Set(3, points, {}, {0, 0, 0, 1, 2, 2, 2}));
    EXPECT_EQ(full.Knots(), host.Knots());
    ExpectClose(host.Evaluate(1.3), full.Evaluate(1.3), 0);
}

// The segment runs from x = 1 to x = 5 over u in [0, 1], so a foot at x gives u = (x - 1) / 4; for
// x = 2.5 that is 0.375. Queries beyond either end clamp to u = 0 or u = 1.
TEST(NurbsCurve, ClosestPointOnALineIsTheProjectionOrAnEnd) {
    NurbsCurveModel line;
    ASSERT_TRUE(line.SetLineSegment({1, 1, 0}, {5, 1, 0}));
    struct Case {
        const char* what;
        Vec3 query, position;
        double u;
    };
    const Case cases[] = {
        {"inside", {2.5, 4, -4}, {2.5, 1, 0}, 0.375},
        {"on the line", {4, 1, 0}, {4, 1, 0}, 0.75},
        {"past the start", {-3, 2, 0}, {1, 1, 0}, 0.0},
        {"past the end", {9, -2, 1}, {5, 1, 0}, 1.0},
        {"far away, inside", {3e6, 1e7, 0}, {3e6 > 5 ? 5 : 3e6, 1, 0}, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto hit = line.ClosestPoint(c.query);
        ExpectClose(hit.position, c.position);
        ExpectClose(hit.u, c.u);
        // The reported squared distance must agree with the distance to the expected foot, not
        // just the position.
        ExpectClose(hit.squaredDistance, Dot(Sub(c.query, c.position), Sub(c.query, c.position)));
        // The knot range is [0, 1], so NormalizedU must give back the raw parameter unchanged.
        EXPECT_DOUBLE_EQ(line.NormalizedU(hit.u), c.u);
    }
}

// Four vertices make three unit-parameter segments, so the knots run from 0 to 3.
TEST(NurbsCurve, PolylinePicksTheNearestSegment) {
    NurbsCurveModel poly;
    ASSERT_TRUE(poly.SetPolyline({{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}}));
    EXPECT_EQ(poly.KnotMax(), 3.0);
    // The middle segment (x = 10) gives foot (10, 7, 0) at squared distance 1 + 9 = 10. The top
    // segment (y = 10) gives (9, 10, 0) at 9 + 9 = 18. So the hit is on segment 1 at 0.7 of the
    // way along: u = 1.7.
    const auto hit = poly.ClosestPoint({9, 7, 3});  // nearer the middle segment than the top one
    ExpectClose(hit.position, {10, 7, 0});
    ExpectClose(hit.u, 1.7);
    ExpectClose(poly.NormalizedU(hit.u), 1.7 / 3.0);
}

// Repeated for three normals, including one that is not unit length, which the test normalises
// itself to build expected answers.
TEST(NurbsCurve, CircleIsExactAndItsClosestPointAnalytic) {
    const Vec3 centre{1, -2, 0.5};
    const double r = 3.0;
    const Vec3 normals[] = {{0, 0, 1}, {1, 0, 0}, {0.3, -0.5, 0.8}};
    std::mt19937 rng(7);
    for (const Vec3& rawNormal : normals) {
        NurbsCurveModel circle;
        ASSERT_TRUE(circle.SetCircle(centre, r, rawNormal));
        const Vec3 n = {rawNormal[0] / Length(rawNormal), rawNormal[1] / Length(rawNormal),
                        rawNormal[2] / Length(rawNormal)};
        for (int i = 0; i <= 40; ++i) {
            // A 1e-14 bound on the radius at 41 parameters checks that the circle is represented
            // exactly rather than approximated.
            ExpectClose(Length(Sub(circle.Evaluate(i / 40.0), centre)), r, 1e-14);
        }
        ExpectClose(circle.Evaluate(0.0), circle.Evaluate(1.0), 1e-15);  // closed at the seam
        for (int i = 0; i < 200; ++i) {
            // Subtracting (-1, 2, -0.5) adds the centre, so queries fill a cube of half-width 8
            // around the circle.
            const Vec3 q = Sub(RandomPoint(rng, 8), Vec3{-1, 2, -0.5});
            const Vec3 rel = Sub(q, centre);
            // Splits the offset into a height h along the axis and an in-plane part of length rho.
            // The nearest circle point is the centre plus r along the in-plane direction, at
            // squared distance (rho - r)^2 + h^2.
            const double h = Dot(rel, n);
            const Vec3 inPlane = {rel[0] - h * n[0], rel[1] - h * n[1], rel[2] - h * n[2]};
            const double rho = Length(inPlane);
            // Near the axis every circle point is almost equally distant, so the expected point is
            // ill-defined and the query is skipped.
            if (rho < 1e-6) {
                continue;
            }
            const Vec3 expected = {centre[0] + r * inPlane[0] / rho, centre[1] + r * inPlane[1] / rho,
                                   centre[2] + r * inPlane[2] / rho};
            const auto hit = circle.ClosestPoint(q);
            ExpectClose(hit.position, expected);
            ExpectClose(hit.squaredDistance, (rho - r) * (rho - r) + h * h);
            ExpectClose(circle.Evaluate(hit.u), hit.position, 1e-12);
        }
        // The seam itself: just either side of the start point.
        const Vec3 start = circle.Evaluate(0.0);
        // start + (start - centre) lies at radius 2r straight out from the seam, so its nearest
        // point is the seam itself, reachable at either u = 0 or u = 1.
        const Vec3 outward = {2 * start[0] - centre[0], 2 * start[1] - centre[1], 2 * start[2] - centre[2]};
        ExpectClose(circle.ClosestPoint(outward).position, start);
    }
}

// On the axis every circle point is equally near, so only the radius, the distance and the range
// of u are checked.
TEST(NurbsCurve, CircleCentreAndAxisGiveAnyPointAtTheRadius) {
    NurbsCurveModel circle;
    ASSERT_TRUE(circle.SetCircle({0, 0, 0}, 2.0));
    for (const Vec3& q : {Vec3{0, 0, 0}, Vec3{0, 0, 5}}) {
        const auto hit = circle.ClosestPoint(q);
        ExpectClose(Length(hit.position), 2.0, 1e-12);
        // The expected 4 + z^2 holds only if the circle built with the default normal lies in the
        // z = 0 plane.
        ExpectClose(hit.squaredDistance, 4.0 + q[2] * q[2], 1e-12);
        EXPECT_GE(hit.u, 0.0);
        EXPECT_LE(hit.u, 1.0);
    }
}

TEST(NurbsCurve, CubicClosestPointBeatsDenseSampling) {
    // A wavy cubic with a double inner knot and rational weights: several local
    // minima per query, so a seed-only answer or a missed span shows.
    NurbsCurveModel curve;
    ASSERT_TRUE(curve.Set(3, {{0, 0, 0}, {1, 3, 0}, {2, -3, 1}, {3, 3, 0}, {4, -3, -1}, {5, 3, 0}, {6, 0, 0}},
                          {1, 2, 0.5, 1, 3, 1, 1}, {0, 0, 0, 0, 1, 1, 3, 4, 4, 4, 4}));
    std::vector<Vec3> dense;
    // 40001 samples over the knot range [0, 4]. A correct search must match or beat the best of
    // them, allowing 1e-12.
    for (int k = 0; k <= 40000; ++k) {
        dense.push_back(curve.Evaluate(4.0 * k / 40000));
    }
    std::mt19937 rng(11);
    for (int i = 0; i < 100; ++i) {
        const Vec3 q = {std::uniform_real_distribution<double>(-1, 7)(rng), RandomPoint(rng, 4)[1],
                        RandomPoint(rng, 2)[2]};
        double bruteBest = std::numeric_limits<double>::infinity();
        for (const Vec3& c : dense) {
            bruteBest = std::min(bruteBest, Dot(Sub(c, q), Sub(c, q)));
        }
        const auto hit = curve.ClosestPoint(q);
        EXPECT_LE(hit.squaredDistance, bruteBest + 1e-12);
        ExpectClose(hit.squaredDistance, Dot(Sub(hit.position, q), Sub(hit.position, q)), 1e-12);
        ExpectClose(curve.Evaluate(hit.u), hit.position, 1e-12);
        // A true minimum: the tangent is perpendicular to the offset (or an end is hit).
        Vec3 d1;
        // Asks for the first derivative only; the second-derivative output is null.
        curve.Evaluate(hit.u, &d1, nullptr);
        // At an end the minimum can be a clamp where the tangent is not perpendicular, so only
        // interior parameters are tested.
        if (hit.u > curve.KnotMin() && hit.u < curve.KnotMax()) {
            // This is the cosine of the angle between the tangent and the offset. The 1e-300 keeps
            // the division finite when the query lies on the curve.
            EXPECT_NEAR(Dot(d1, Sub(hit.position, q)) / (Length(d1) * std::sqrt(hit.squaredDistance) + 1e-300), 0,
                        1e-9);
        }
    }
}

TEST(NurbsCurve, NormalizedUIsLinearOverTheKnotRange) {
    NurbsCurveModel curve;
    // The knots run from 2 to 6, so NormalizedU(u) = (u - 2) / 4; for u = 3 that is 0.25. Values
    // outside the range clamp to 0 or 1.
    ASSERT_TRUE(curve.Set(2, {{0, 0, 0}, {1, 1, 0}, {2, 0, 0}, {3, 1, 0}}, {}, {2, 2, 2, 3, 6, 6, 6}));
    EXPECT_EQ(curve.NormalizedU(2.0), 0.0);
    EXPECT_EQ(curve.NormalizedU(6.0), 1.0);
    EXPECT_DOUBLE_EQ(curve.NormalizedU(3.0), 0.25);
    EXPECT_EQ(curve.NormalizedU(-5.0), 0.0);
    EXPECT_EQ(curve.NormalizedU(50.0), 1.0);
    // Queries past either end land on the ends, so on 0 and 1.
    EXPECT_EQ(curve.NormalizedU(curve.ClosestPoint({-5, -1, 0}).u), 0.0);
    EXPECT_EQ(curve.NormalizedU(curve.ClosestPoint({9, 1.5, 0}).u), 1.0);
}

TEST(NurbsCurve, EmptyCurvesAndNonFiniteQueriesAnswerWithoutCrashing) {
    NurbsCurveModel empty;
    // An empty model answers with an infinite squared distance instead of failing, and NormalizedU
    // gives 0.
    EXPECT_TRUE(std::isinf(empty.ClosestPoint({1, 2, 3}).squaredDistance));
    EXPECT_EQ(empty.NormalizedU(0.5), 0.0);
    NurbsCurveModel line;
    ASSERT_TRUE(line.SetLineSegment({0, 0, 0}, {1, 0, 0}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    kvhost::CurveClosestPoint hits[3];
    Vec3 at;
    bool raised = false;
    {
        // The watch lives only inside this block, so Raised covers just the calls below, and the
        // test expects it to stay false.
        kvtest::InvalidOperationWatch watch;
        hits[0] = line.ClosestPoint({nan, 0, 0});
        hits[1] = line.ClosestPoint({0, inf, 0});
        // Squaring 1e300 overflows to infinity.
        hits[2] = line.ClosestPoint({1e300, 0, 0});  // finite, yet every distance overflows
        at = line.Evaluate(nan);
        raised = watch.Raised();
    }
    EXPECT_FALSE(raised);
    // All three bad queries must fall back to u = 0 with an infinite distance.
    for (const kvhost::CurveClosestPoint& hit : hits) {
        EXPECT_EQ(hit.u, 0.0);
        EXPECT_TRUE(std::isinf(hit.squaredDistance));
    }
    // Evaluate at NaN is expected to give the start point.
    ExpectClose(at, {0, 0, 0});
    std::string error;
    EXPECT_FALSE(line.SetControlPoints({{0, 0, 0}}, &error));
    EXPECT_NE(error.find("control points"), std::string::npos);
    // Replacing the two control points turns the line vertical, so the query (1, 3, 0) projects to
    // (0, 3, 0).
    ASSERT_TRUE(line.SetControlPoints({{0, 0, 0}, {0, 4, 0}}));
    ExpectClose(line.ClosestPoint({1, 3, 0}).position, {0, 3, 0});
}

TEST(NurbsCurveList, NearestCurveWinsAndTiesGoToTheLowerIndex) {
    NurbsCurveListModel list;
    EXPECT_EQ(list.ClosestCurvePosition({0, 0, 0}).curveIndex, -1);
    NurbsCurveModel a, b, c;
    ASSERT_TRUE(a.SetLineSegment({0, 1, 0}, {10, 1, 0}));
    ASSERT_TRUE(b.SetLineSegment({0, -1, 0}, {10, -1, 0}));
    ASSERT_TRUE(c.SetCircle({20, 0, 0}, 1));
    // Index 0 holds an empty curve; its infinite distance must never be chosen.
    list.AddCurve(NurbsCurveModel());  // an empty curve never wins
    list.AddCurve(a);
    list.AddCurve(b);
    list.AddCurve(c);
    struct Case {
        const char* what;
        Vec3 query;
        long index;
        double d2, u;
    };
    // At (4, 0, 0) both lines are 1 away, so the lower index, 1, wins with u = 4/10. At (6, -0.5,
    // 0) line b is 0.5 away: d^2 = 0.25 and u = 0.6. At (23, 0, 0) the circle's nearest point is
    // (21, 0, 0): d^2 = 4 and u = 0.
    const Case cases[] = {
        {"tie between the lines", {4, 0, 0}, 1, 1.0, 0.4},
        {"nearer the lower line", {6, -0.5, 0}, 2, 0.25, 0.6},
        {"the circle", {23, 0, 0}, 3, 4.0, 0.0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const auto hit = list.ClosestCurvePosition(k.query);
        EXPECT_EQ(hit.curveIndex, k.index);
        ExpectClose(hit.squaredDistance, k.d2);
        ExpectClose(hit.u, k.u);
    }
    // There are four curves, so index 4 and index -1 both fall outside and give null.
    EXPECT_EQ(list.Curve(4), nullptr);
    EXPECT_EQ(list.Curve(-1), nullptr);
}

TEST(NurbsSurface, RejectsBadData) {
    NurbsSurfaceModel s;
    std::string error;
    // A 2 x 2 grid needs four points; three are given. The second call keeps four points but sets
    // the second degree to 4, which the error attributes to V.
    EXPECT_FALSE(s.Set(1, 1, 2, 2, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {0, 0, 1, 1}, {0, 0, 1, 1}, &error));
    EXPECT_NE(error.find("2 x 2"), std::string::npos) << error;
    EXPECT_FALSE(s.Set(1, 4, 2, 2, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {}, {0, 0, 1, 1}, {0, 0, 1, 1},
                       &error));
    EXPECT_NE(error.find("surface V"), std::string::npos) << error;
    EXPECT_FALSE(s.SetSphere({0, 0, 0}, -1, &error));
    // Every Set here failed, so the model stays empty and ClosestPoint reports an infinite
    // distance.
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_TRUE(std::isinf(s.ClosestPoint({0, 0, 0}).squaredDistance));
}

TEST(NurbsSurface, PlanePatchGivesTheFootOrTheNearestBorder) {
    NurbsSurfaceModel plane;
    // The patch covers x in [1, 5], y in [2, 4] at z = 3, with u = (x - 1) / 4 and v = (y - 2) /
    // 2. For (2, 3.5) that gives u = 0.25, v = 0.75. Feet outside the patch clamp to the nearest
    // border or corner.
    ASSERT_TRUE(plane.SetPlanePatch({1, 2, 3}, {4, 0, 0}, {0, 2, 0}));
    struct Case {
        const char* what;
        Vec3 query, position;
        double u, v;
    };
    const Case cases[] = {
        {"above the inside", {2, 3.5, 7}, {2, 3.5, 3}, 0.25, 0.75},
        {"below the inside", {4, 2.5, -1}, {4, 2.5, 3}, 0.75, 0.25},
        {"beyond the U=1 border", {9, 3, 5}, {5, 3, 3}, 1.0, 0.5},
        {"beyond the V=0 border", {3, -4, 3}, {3, 2, 3}, 0.5, 0.0},
        {"beyond a corner", {-1, 10, 0}, {1, 4, 3}, 0.0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto hit = plane.ClosestPoint(c.query);
        ExpectClose(hit.position, c.position);
        ExpectClose(hit.u, c.u);
        ExpectClose(hit.v, c.v);
        ExpectClose(hit.squaredDistance, Dot(Sub(c.query, c.position), Sub(c.query, c.position)));
    }
}

TEST(NurbsSurface, SphereIsExactAndItsClosestPointAnalytic) {
    const Vec3 centre{2, -1, 0.5};
    const double r = 1.5;
    NurbsSurfaceModel sphere;
    ASSERT_TRUE(sphere.SetSphere(centre, r));
    for (int i = 0; i <= 20; ++i) {
        for (int j = 0; j <= 20; ++j) {
            // A 1e-14 bound on the radius over a 21 x 21 parameter grid checks the exact sphere
            // representation.
            ExpectClose(Length(Sub(sphere.Evaluate(i / 20.0, j / 20.0), centre)), r, 1e-14);
        }
    }
    // The expected nearest point is the radial projection onto the sphere, at squared distance (d
    // - r)^2.
    auto check = [&](const Vec3& q) {
        const Vec3 rel = Sub(q, centre);
        const double d = Length(rel);
        const Vec3 expected = {centre[0] + r * rel[0] / d, centre[1] + r * rel[1] / d, centre[2] + r * rel[2] / d};
        const auto hit = sphere.ClosestPoint(q);
        ExpectClose(hit.position, expected);
        ExpectClose(hit.squaredDistance, (d - r) * (d - r));
        ExpectClose(sphere.Evaluate(hit.u, hit.v), hit.position, 1e-12);
    };
    std::mt19937 rng(3);
    for (int i = 0; i < 300; ++i) {
        const Vec3 q = RandomPoint(rng, 5);
        // Queries within 1e-3 of the centre have no well-defined direction, so they are skipped.
        if (Length(Sub(q, centre)) > 1e-3) {
            SCOPED_TRACE(i);
            check(q);
        }
    }
    struct Case {
        const char* what;
        Vec3 offset;
    };
    // Offsets aimed at the parametric trouble spots: the poles, the seam and a patch corner. The
    // corner offset has length 2 at 45 degrees of elevation. The "close inside" offset has length
    // about 1.25, inside the radius of 1.5.
    const Case special[] = {
        {"north pole from outside", {0, 0, 4}},
        {"south pole from inside", {0, 0, -0.5}},
        {"near a pole", {1e-7, -2e-7, 3}},
        {"on the seam", {3, 0, 0.2}},
        {"just across the seam", {3, -1e-9, -0.4}},
        {"on a patch corner", {1, 1, std::sqrt(2.0)}},
        {"close inside", {0.2, 0.3, -1.2}},
    };
    for (const Case& c : special) {
        SCOPED_TRACE(c.what);
        check({centre[0] + c.offset[0], centre[1] + c.offset[1], centre[2] + c.offset[2]});
    }
}

TEST(NurbsSurface, SphereCentreGivesAnyPointAtTheRadius) {
    NurbsSurfaceModel sphere;
    ASSERT_TRUE(sphere.SetSphere({0, 0, 0}, 2));
    // From the centre every sphere point is equally near, so only the radius and the distance are
    // checked.
    const auto hit = sphere.ClosestPoint({0, 0, 0});
    ExpectClose(Length(hit.position), 2, 1e-12);
    ExpectClose(hit.squaredDistance, 4, 1e-12);
}

TEST(NurbsSurface, CurvedCubicPatchBeatsDenseSampling) {
    // A bumpy bicubic: interior minima, border minima and several candidates per query.
    std::vector<Vec3> points;
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j) {
            // Heights alternate +1.5 and -1.5 in a checkerboard and double in row i = 2, giving
            // several local minima.
            points.push_back({double(i), double(j), ((i + j) % 2 ? 1.5 : -1.5) * (i == 2 ? 2 : 1)});
        }
    }
    NurbsSurfaceModel s;
    // A 5 x 4 grid with degrees 3 and 2 needs 5 + 3 + 1 = 9 U knots and 4 + 2 + 1 = 7 V knots,
    // both over [0, 2].
    ASSERT_TRUE(s.Set(3, 2, 5, 4, points, {}, {0, 0, 0, 0, 1, 2, 2, 2, 2}, {0, 0, 0, 1, 2, 2, 2}));
    std::vector<Vec3> dense;
    const int n = 300;
    for (int a = 0; a <= n; ++a) {
        for (int b = 0; b <= n; ++b) {
            // 301 x 301 samples over [0, 2]^2 as the brute-force reference.
            dense.push_back(s.Evaluate(2.0 * a / n, 2.0 * b / n));
        }
    }
    std::mt19937 rng(5);
    for (int i = 0; i < 60; ++i) {
        const Vec3 q = {std::uniform_real_distribution<double>(-1, 5)(rng),
                        std::uniform_real_distribution<double>(-1, 4)(rng), RandomPoint(rng, 3)[2]};
        double bruteBest = std::numeric_limits<double>::infinity();
        for (const Vec3& c : dense) {
            bruteBest = std::min(bruteBest, Dot(Sub(c, q), Sub(c, q)));
        }
        const auto hit = s.ClosestPoint(q);
        EXPECT_LE(hit.squaredDistance, bruteBest + 1e-12) << i;
        ExpectClose(hit.squaredDistance, Dot(Sub(hit.position, q), Sub(hit.position, q)), 1e-12);
        ExpectClose(s.Evaluate(hit.u, hit.v), hit.position, 1e-12);
    }
}

TEST(NurbsSurface, FindsAMinimumOnTheSurfaceBorderBetweenSamples) {
    // A steep, folded patch whose nearest point to the query lies on the u = 0
    // border in a narrow valley that no grid sample sits in.
    const std::vector<Vec3> points = {
        {0.399985, 0.702207, 2.16672},  {0.78534, 0.242537, 2.83558},  {0.658863, 1.25789, -2.84833},
        {0.472962, -0.244479, -2.7892}, {2.09168, 0.811154, -1.51503}, {0.765182, 0.863194, 2.4739},
        {1.45551, -1.15922, 1.95143},   {1.32154, 1.52648, 0.045772},  {1.94843, 1.20332, 1.401},
        {3.24812, 0.718537, 0.106267},  {2.06287, 0.38467, -0.628031}, {4.09263, 3.15647, -1.84374},
    };
    NurbsSurfaceModel s;
    // A 4 x 3 grid with degrees 2 and 1 needs 4 + 2 + 1 = 7 U knots and 3 + 1 + 1 = 5 V knots.
    ASSERT_TRUE(s.Set(2, 1, 4, 3, points, {}, {0, 0, 0, 1, 2, 2, 2}, {0, 0, 1, 2, 2}));
    const Vec3 q = {-0.23129917780809928, 0.82760374626478184, -0.63806464490453152};
    double bruteBest = std::numeric_limits<double>::infinity();
    // The reference samples only the u = 0 border, densely, because that is where the minimum is
    // expected.
    for (int k = 0; k <= 20000; ++k) {
        const Vec3 c = s.Evaluate(0.0, 2.0 * k / 20000);
        bruteBest = std::min(bruteBest, Dot(Sub(c, q), Sub(c, q)));
    }
    const auto hit = s.ClosestPoint(q);
    EXPECT_LE(hit.squaredDistance, bruteBest + 1e-12);
    // Exact equality: the search must settle exactly on the border, not merely near it.
    EXPECT_EQ(hit.u, 0.0);
}
