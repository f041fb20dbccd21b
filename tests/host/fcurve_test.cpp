#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include "fcurve_model.h"

using kvhost::FCurveModel;

namespace {

// Point of a cubic Bezier in one coordinate.
double Bezier(double p0, double p1, double p2, double p3, double t) {
    const double s = 1.0 - t;
    return s * s * s * p0 + 3 * s * s * t * p1 + 3 * s * t * t * p2 + t * t * t * p3;
}

}  // namespace

TEST(FCurve, DefaultTwoKeyFalloffRisesFromZeroToOneAndHolds) {
    FCurveModel curve;
    ASSERT_TRUE(curve.AddKey(0, 0));
    ASSERT_TRUE(curve.AddKey(100, 1));
    struct Case {
        double x, y;
    };
    // Automatic handles on two keys both take the slope between them, so the
    // segment is the straight line; constant extrapolation holds the ends.
    const Case cases[] = {{0, 0}, {50, 0.5}, {100, 1}, {150, 1}, {-10, 0}, {25, 0.25}, {1e300, 1}};
    for (const Case& c : cases) {
        EXPECT_NEAR(curve.Eval(c.x), c.y, 1e-12) << "x = " << c.x;
    }
    EXPECT_EQ(curve.Eval(100), 1.0);
    EXPECT_EQ(curve.Eval(0), 0.0);
}

TEST(FCurve, AutomaticHandlesFollowTheNeighbours) {
    FCurveModel curve;
    ASSERT_TRUE(curve.AddKey(30, 0));  // added out of order on purpose
    ASSERT_TRUE(curve.AddKey(0, 0));
    ASSERT_TRUE(curve.AddKey(10, 10));
    ASSERT_EQ(curve.KeyCount(), 3);
    EXPECT_EQ(curve.KeyX(0), 0);
    EXPECT_EQ(curve.KeyX(1), 10);
    EXPECT_EQ(curve.KeyY(1), 10);
    struct Case {
        const char* what;
        long key;
        double ldx, ldy, rdx, rdy;
    };
    const Case cases[] = {
        // End key: slope towards its neighbour (1), outer handle mirrors the inner.
        {"first key", 0, -10.0 / 3, -10.0 / 3, 10.0 / 3, 10.0 / 3},
        // Neighbours (0,0) and (30,0): flat; a third of each interval.
        {"middle key", 1, -10.0 / 3, 0, 20.0 / 3, 0},
        {"last key", 2, -20.0 / 3, 10.0 / 3, 20.0 / 3, -10.0 / 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        double ldx, ldy, rdx, rdy;
        ASSERT_TRUE(curve.GetKeyTangents(c.key, ldx, ldy, rdx, rdy));
        EXPECT_NEAR(ldx, c.ldx, 1e-12);
        EXPECT_NEAR(ldy, c.ldy, 1e-12);
        EXPECT_NEAR(rdx, c.rdx, 1e-12);
        EXPECT_NEAR(rdy, c.rdy, 1e-12);
    }
    double a = 7, b = 7, c = 7, d = 7;
    EXPECT_FALSE(curve.GetKeyTangents(3, a, b, c, d));
    EXPECT_EQ(a, 7);
    EXPECT_EQ(curve.KeyX(-1), 0.0);
    // The middle key is a maximum: the curve stays below it on both sides.
    EXPECT_LT(curve.Eval(9), 10);
    EXPECT_LT(curve.Eval(11), 10);
    EXPECT_EQ(curve.Eval(10), 10);
}

TEST(FCurve, ExplicitHandlesShapeTheBezier) {
    // Handles at one third of the interval keep x(t) linear, so y follows the
    // Bezier in t = x / width directly.
    FCurveModel straightX;
    ASSERT_TRUE(straightX.AddKey(0, 0, 0, -10, -10, 10, 10));
    ASSERT_TRUE(straightX.AddKey(30, 0, 0, -10, 10, 10, -10));
    EXPECT_NEAR(straightX.Eval(15), 7.5, 1e-12);
    EXPECT_NEAR(straightX.Eval(6), Bezier(0, 10, 10, 0, 0.2), 1e-12);

    // Otherwise x(t) is not linear and the solver must find t from x. Each row
    // is a segment from (0, 1) to (20, -2) with the handles given; x1, y1, x2, y2
    // are the inner Bezier points they should produce.
    struct Case {
        const char* what;
        double rdx, rdy, ldx, ldy;
        double x1, y1, x2, y2;
    };
    const Case cases[] = {
        {"uneven handles", 18, 3, -2, 5, 18, 4, 18, 3},
        // x(t) stalls at t = 0.5 (zero slope): Newton alone overshoots there.
        {"full-width handles", 20, 2, -20, 1, 20, 3, 0, -1},
        // Too long: shortened along its own direction to the segment's width.
        {"handle past the next key", 40, 8, -5, 0, 20, 5, 15, -2},
        // Pointing backwards: made vertical.
        {"backward handle", -6, 2, 3, 1, 0, 3, 20, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FCurveModel curve;
        ASSERT_TRUE(curve.AddKey(0, 1, 0, DBL_MAX, DBL_MAX, c.rdx, c.rdy));
        ASSERT_TRUE(curve.AddKey(20, -2, 0, c.ldx, c.ldy, DBL_MAX, DBL_MAX));
        for (double t : {0.05, 0.3, 0.45, 0.5, 0.55, 0.77, 0.99}) {
            const double x = Bezier(0, c.x1, c.x2, 20, t);
            EXPECT_NEAR(curve.Eval(x), Bezier(1, c.y1, c.y2, -2, t), 1e-9) << "t = " << t;
        }
    }

    // Vertical handles (dx 0) and a handle reaching past the next key: still one
    // finite value per x, exact at the keys and continuous through them.
    FCurveModel steep;
    ASSERT_TRUE(steep.AddKey(0, 0, 0, 0, -30, 0, 30));
    ASSERT_TRUE(steep.AddKey(40, 25, 0, -80, 0, 200, 10));
    ASSERT_TRUE(steep.AddKey(100, 10));
    EXPECT_EQ(steep.Eval(0), 0);
    EXPECT_EQ(steep.Eval(40), 25);
    EXPECT_GT(steep.Eval(1e-6), 0.0);  // leaves upwards along the vertical handle
    EXPECT_NEAR(steep.Eval(1e-12), 0, 1e-2);
    EXPECT_NEAR(steep.Eval(40 - 1e-9), 25, 1e-6);
    EXPECT_NEAR(steep.Eval(40 + 1e-9), 25, 1e-6);
    for (int i = 0; i <= 1000; ++i) {
        ASSERT_TRUE(std::isfinite(steep.Eval(i * 0.1))) << "x = " << i * 0.1;
    }
}

TEST(FCurve, ConstantAndLinearInterpolation) {
    FCurveModel curve;
    ASSERT_TRUE(curve.AddKey(0, 0));
    ASSERT_TRUE(curve.AddKey(10, 5));
    ASSERT_TRUE(curve.AddKey(20, 1));
    ASSERT_TRUE(curve.PutInterpolation(FCurveModel::kConstant));
    EXPECT_EQ(curve.Eval(9.999), 0);
    EXPECT_EQ(curve.Eval(10), 5);
    EXPECT_EQ(curve.Eval(19), 5);
    EXPECT_EQ(curve.Eval(20), 1);

    ASSERT_TRUE(curve.PutInterpolation(FCurveModel::kLinear));
    for (int i = 0; i <= 200; ++i) {
        const double x = i * 0.1;
        const double line = x <= 10 ? 0.5 * x : 5 - 0.4 * (x - 10);
        EXPECT_NEAR(curve.Eval(x), line, 1e-12) << "x = " << x;
    }

    // A key's own interpolation applies to the segment it opens; default keys
    // follow the curve.
    FCurveModel mixed;
    ASSERT_TRUE(mixed.AddKey(0, 0, FCurveModel::kLinear));
    ASSERT_TRUE(mixed.AddKey(10, 10, FCurveModel::kConstant));
    ASSERT_TRUE(mixed.AddKey(20, 0));
    EXPECT_NEAR(mixed.Eval(4), 4, 1e-12);
    EXPECT_EQ(mixed.Eval(15), 10);
    EXPECT_EQ(mixed.KeyInterpolation(2), FCurveModel::kDefault);
}

TEST(FCurve, LinearExtrapolationContinuesTheEnds) {
    struct Case {
        const char* what;
        long interpolation;
        double before, after;  // values at x = -10 and x = 30
    };
    // Keys (0,0), (10,10), (20,0) with automatic handles.
    const Case cases[] = {
        {"cubic: slope towards the neighbour", FCurveModel::kCubic, -10, -10},
        {"linear: slope of the end segment", FCurveModel::kLinear, -10, -10},
        {"constant: flat", FCurveModel::kConstant, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FCurveModel curve;
        ASSERT_TRUE(curve.PutExtrapolation(FCurveModel::kExtrapolateLinear));
        ASSERT_TRUE(curve.AddKey(0, 0));
        ASSERT_TRUE(curve.AddKey(10, 10));
        ASSERT_TRUE(curve.AddKey(20, 0));
        ASSERT_TRUE(curve.PutInterpolation(c.interpolation));
        EXPECT_NEAR(curve.Eval(-10), c.before, 1e-12);
        EXPECT_NEAR(curve.Eval(30), c.after, 1e-12);
    }
    // An explicit outer handle sets the slope past the last key.
    FCurveModel handle;
    ASSERT_TRUE(handle.PutExtrapolation(FCurveModel::kExtrapolateLinear));
    ASSERT_TRUE(handle.AddKey(0, 0));
    ASSERT_TRUE(handle.AddKey(10, 1, 0, -1, 0, 2, 1));
    EXPECT_NEAR(handle.Eval(14), 3, 1e-12);
    // 0 reads as constant.
    ASSERT_TRUE(handle.PutExtrapolation(0));
    EXPECT_EQ(handle.Eval(14), 1);
}

TEST(FCurve, EditingKeys) {
    FCurveModel curve;
    EXPECT_EQ(curve.Eval(5), 0.0);  // no key
    ASSERT_TRUE(curve.AddKey(3, 7));
    EXPECT_EQ(curve.Eval(-100), 7);  // one key
    EXPECT_EQ(curve.Eval(100), 7);
    ASSERT_TRUE(curve.AddKey(3, 8));  // same x: replaced
    EXPECT_EQ(curve.KeyCount(), 1);
    EXPECT_EQ(curve.Eval(3), 8);

    for (int x = 0; x <= 20; x += 5) {
        ASSERT_TRUE(curve.AddKey(x, x * x));
    }
    EXPECT_EQ(curve.KeyCount(), 6);
    EXPECT_EQ(curve.RemoveKeys(5, 15), 3);
    EXPECT_EQ(curve.KeyCount(), 3);
    // Key (3, 8) keeps its automatic handles, now redone from its new
    // neighbours (0, 0) and (20, 400): slope 20, a third of 3 and of 17.
    double ldx, ldy, rdx, rdy;
    ASSERT_TRUE(curve.GetKeyTangents(1, ldx, ldy, rdx, rdy));
    EXPECT_NEAR(ldx, -1, 1e-12);
    EXPECT_NEAR(ldy, -20, 1e-12);
    EXPECT_NEAR(rdx, 17.0 / 3, 1e-12);
    EXPECT_NEAR(rdy, 20 * 17.0 / 3, 1e-12);

    EXPECT_EQ(curve.RemoveKeys(DBL_MAX, 2), 1);  // open start
    EXPECT_EQ(curve.RemoveKeys(DBL_MAX, DBL_MAX), 2);
    EXPECT_EQ(curve.KeyCount(), 0);
    EXPECT_EQ(curve.Eval(10), 0.0);
}

TEST(FCurve, RejectsBadInputAndKeepsTheCurve) {
    FCurveModel curve;
    ASSERT_TRUE(curve.AddKey(0, 1));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        double x, y;
        long interpolation;
        double ldx;
    };
    const Case cases[] = {
        {"NaN time", nan, 0, 0, DBL_MAX},
        {"infinite value", 1, inf, 0, DBL_MAX},
        {"unknown interpolation", 1, 0, 7, DBL_MAX},
        {"negative interpolation", 1, 0, -1, DBL_MAX},
        {"NaN handle", 1, 0, 0, nan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(curve.AddKey(c.x, c.y, c.interpolation, c.ldx, 0, DBL_MAX, DBL_MAX, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(curve.KeyCount(), 1);
    }
    std::string error;
    EXPECT_FALSE(curve.PutInterpolation(4, &error));
    EXPECT_FALSE(curve.PutExtrapolation(3, &error));
    EXPECT_NE(error.find("extrapolation"), std::string::npos);
    EXPECT_EQ(curve.GetExtrapolation(), FCurveModel::kExtrapolateConstant);
    EXPECT_TRUE(std::isnan(curve.Eval(nan)));
    EXPECT_EQ(curve.RemoveKeys(nan, 5), 0);
    EXPECT_EQ(curve.Eval(0), 1);
}
