/*
 * Checks the XSI-style math layer: CTransformation built from scaling, XYZ rotation angles and
 * translation, composed with Mul and MulInPlace, inverted, and used to map points between object
 * and world space, plus CVector3 arithmetic and how CVector3Array treats bad indices and counts.
 * Srt fixes the order of setter calls that every transform case goes through, and ExpectNear
 * compares vectors component by component. Mapping cases check both directions, so a fault in
 * either the forward map or its inverse shows up.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "xsi_math.h"

using XSI::MATH::CTransformation;
using XSI::MATH::CVector3;
using XSI::MATH::CVector3Array;

namespace {

// acos(-1) gives pi to double precision without relying on M_PI, which standard C++ does not
// define.
const double kPi = std::acos(-1.0);

// Each setter must change only its own component (checked in SettersKeepTheirValuesForTheGetters),
// so the order of the three calls here does not change the resulting transform.
CTransformation Srt(const CVector3& s, const CVector3& r, const CVector3& t) {
    CTransformation x;
    x.SetScalingFromValues(s.GetX(), s.GetY(), s.GetZ());
    x.SetRotationFromXYZAnglesValues(r.GetX(), r.GetY(), r.GetZ());
    x.SetTranslationFromValues(t.GetX(), t.GetY(), t.GetZ());
    return x;
}

// Absolute tolerance per component; a tolerance of 0 demands exact equality, used below where
// values are stored rather than computed.
void ExpectNear(const CVector3& actual, const CVector3& expected, double tol = 1e-12) {
    EXPECT_NEAR(actual.GetX(), expected.GetX(), tol);
    EXPECT_NEAR(actual.GetY(), expected.GetY(), tol);
    EXPECT_NEAR(actual.GetZ(), expected.GetZ(), tol);
}

}  // namespace

TEST(MathTransform, AppliesScaleThenRotXYZThenTranslation) {
    struct Case {
        const char* what;
        CVector3 s, r, t, point, expected;
    };
    // cos(q) comes out near 6e-17 rather than exactly 0, which the default 1e-12 tolerance
    // absorbs.
    const double q = kPi / 2;
    const Case cases[] = {
        {"translation x 1 adds 1 to x", {1, 1, 1}, {0, 0, 0}, {1, 0, 0}, {3, 4, 5}, {4, 4, 5}},
        {"scaling per axis", {2, 3, 4}, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}, {2, 3, 4}},
        {"quarter turn about X takes Y to Z", {1, 1, 1}, {q, 0, 0}, {0, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {"quarter turn about Y takes Z to X", {1, 1, 1}, {0, q, 0}, {0, 0, 0}, {0, 0, 1}, {1, 0, 0}},
        {"quarter turn about Z takes X to Y", {1, 1, 1}, {0, 0, q}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
        // (1,2,3) -S-> (2,6,12) -X-> (2,-12,6) -Y-> (6,-12,-2) -Z-> (12,6,-2) -T-> (22,26,28);
        // any other order lands elsewhere.
        {"all in order", {2, 3, 4}, {q, q, q}, {10, 20, 30}, {1, 2, 3}, {22, 26, 28}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CTransformation x = Srt(c.s, c.r, c.t);
        CVector3 v;
        // The same point is mapped four ways: into a fresh vector, in place, through the
        // object-to-world helper, and back through the world-to-object helper, which must return
        // the input point.
        v.MulByTransformation(c.point, x);
        ExpectNear(v, c.expected);
        CVector3 w = c.point;
        w.MulByTransformationInPlace(x);
        ExpectNear(w, c.expected);
        ExpectNear(XSI::MATH::MapObjectPositionToWorldSpace(x, c.point), c.expected);
        ExpectNear(XSI::MATH::MapWorldPositionToObjectSpace(x, c.expected), c.point);
    }
}

TEST(MathTransform, SettersKeepTheirValuesForTheGetters) {
    CTransformation x;
    x.SetRotationFromXYZAnglesValues(0.1, -0.2, 0.3);
    x.SetScalingFromValues(2, 3, 4);  // must not reset the rotation
    x.SetTranslationFromValues(5, 6, 7);
    double a, b, c;
    x.GetScalingValues(a, b, c);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 3);
    EXPECT_EQ(c, 4);
    x.GetRotationFromXYZAnglesValues(a, b, c);
    EXPECT_EQ(a, 0.1);
    EXPECT_EQ(b, -0.2);
    EXPECT_EQ(c, 0.3);
    x.GetTranslationValues(a, b, c);
    EXPECT_EQ(a, 5);
    EXPECT_EQ(c, 7);
}

TEST(MathTransform, ParentChainComposesExactlyAndInvertsBack) {
    // Non-uniform child scale under a rotated, scaled parent: no single SRT
    // triple describes the product, but points must still map exactly.
    const CTransformation child = Srt({1, 2, 0.5}, {0, 0.4, 0.7}, {1, 0, 0});
    const CTransformation parent = Srt({2, 2, 3}, {0.9, 0, -0.3}, {0, 0, 5});
    CTransformation global;
    // Mul(child, parent) applies child first, then parent, as the loop checks against the nested
    // MapPoint calls.
    global.Mul(child, parent);
    const CVector3 points[] = {{0, 0, 0}, {1, 2, 3}, {-4, 0.5, 7}};
    for (const CVector3& p : points) {
        const CVector3 world = parent.MapPoint(child.MapPoint(p));
        ExpectNear(XSI::MATH::MapObjectPositionToWorldSpace(global, p), world, 1e-12);
        ExpectNear(XSI::MATH::MapWorldPositionToObjectSpace(global, world), p, 1e-12);
    }

    CTransformation inverse = global;
    // Inversion succeeds because every scale factor is non-zero, so the matrix is not singular.
    ASSERT_TRUE(inverse.InvertInPlace());
    CTransformation identity;
    identity.Mul(global, inverse);
    // Only the top three rows are read; column 3 holds the translation, which must also cancel to
    // 0.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            EXPECT_NEAR(identity.GetMatrixValue(r, c), r == c ? 1.0 : 0.0, 1e-12) << r << "," << c;
        }
    }

    // MulInPlace is "then": the same product written the other way.
    CTransformation chained = child;
    chained.MulInPlace(parent);
    ExpectNear(chained.MapPoint({1, 2, 3}), global.MapPoint({1, 2, 3}));
}

TEST(MathTransform, ProductReadsBackScalingAndAngles) {
    // Both rotations are about Z only and both scales are uniform, so the product reads back as
    // scale 2 * 3 = 6 and angle 0.5 + 0.25 = 0.75; b's translation affects neither.
    CTransformation a = Srt({2, 2, 2}, {0, 0, 0.5}, {0, 0, 0});
    const CTransformation b = Srt({3, 3, 3}, {0, 0, 0.25}, {1, 2, 3});
    a.MulInPlace(b);
    double x, y, z;
    a.GetScalingValues(x, y, z);
    EXPECT_NEAR(x, 6, 1e-12);
    EXPECT_NEAR(z, 6, 1e-12);
    a.GetRotationFromXYZAnglesValues(x, y, z);
    EXPECT_NEAR(x, 0, 1e-12);
    EXPECT_NEAR(y, 0, 1e-12);
    EXPECT_NEAR(z, 0.75, 1e-12);

    const CTransformation general = Srt({1.5, 0.5, 2}, {0.3, -1.1, 2.5}, {0, 0, 0});
    CTransformation rebuilt;
    rebuilt.Mul(general, CTransformation());  // forces a read-back from the matrix
    rebuilt.SetTranslationFromValues(0, 0, 0);
    rebuilt.GetRotationFromXYZAnglesValues(x, y, z);
    // XYZ angles are not unique, so the read-back angles are judged by rebuilding a transform and
    // comparing mapped points rather than comparing angles.
    CTransformation again = Srt(rebuilt.GetScaling(), {x, y, z}, {0, 0, 0});
    ExpectNear(again.MapPoint({1, 2, 3}), general.MapPoint({1, 2, 3}));
}

TEST(MathTransform, SingularTransformNeitherInvertsNorBlowsUp) {
    // A Y scale of 0 flattens every point onto a plane, so the matrix has determinant 0.
    CTransformation flat = Srt({1, 0, 1}, {0, 0, 0.3}, {1, 2, 3});
    const CTransformation before = flat;
    // A failed inversion returns false and leaves the matrix as it was; row 0 is compared entry by
    // entry with the copy.
    EXPECT_FALSE(flat.InvertInPlace());
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(flat.GetMatrixValue(0, c), before.GetMatrixValue(0, c));
    }
    // The collapsed axis comes back as 0; the others round-trip.
    const CVector3 back = XSI::MATH::MapWorldPositionToObjectSpace(flat, flat.MapPoint({4, 9, -2}));
    ExpectNear(back, {4, 0, -2}, 1e-9);
}

TEST(MathTransform, ObjectToObjectGoesThroughWorld) {
    const CTransformation a = Srt({2, 1, 1}, {0.2, 0, 0}, {1, 1, 1});
    const CTransformation b = Srt({1, 1, 4}, {0, 0, -1.2}, {-3, 0, 2});
    const CVector3 p(0.5, -1, 2);
    // The point in b's space whose world image equals a's world image of p.
    const CVector3 inB = XSI::MATH::MapObjectPositionToObjectSpace(a, b, p);
    ExpectNear(b.MapPoint(inB), a.MapPoint(p));
}

TEST(MathVector, ArithmeticInTheHostStyle) {
    CVector3 v(1, 2, 3);
    const CVector3 w(4, 5, 6);
    // (1,2,3) x (4,5,6) = (2*6 - 3*5, 3*4 - 1*6, 1*5 - 2*4) = (-3, 6, -3); the inputs must be read
    // before the result is written.
    v.Cross(v, w);  // the result aliases an argument
    ExpectNear(v, {-3, 6, -3});
    CVector3 d;
    d.Sub(w, CVector3(1, 1, 1));
    ExpectNear(d, {3, 4, 5});
    // d = (3,4,5), so its length is sqrt(9 + 16 + 25) = sqrt(50).
    EXPECT_DOUBLE_EQ(d.GetLength(), std::sqrt(50.0));
    EXPECT_DOUBLE_EQ(d.Dot(CVector3(1, 0, 0)), 3);
    // 2 * (3,4,5) - (4,5,6) = (2,3,4).
    ExpectNear(2.0 * d - w, {2, 3, 4});

    CVector3 zero;
    // Normalising the zero vector leaves it exactly zero rather than dividing by a zero length.
    zero.NormalizeInPlace();
    ExpectNear(zero, {0, 0, 0}, 0);
    d.NormalizeInPlace();
    EXPECT_NEAR(d.GetLength(), 1, 1e-15);
}

TEST(MathVector, ArrayIgnoresBadIndicesAndCounts) {
    CVector3Array a(2);
    a[1] = CVector3(1, 2, 3);
    a[5] = CVector3(9, 9, 9);  // lands nowhere
    a[-1] = CVector3(9, 9, 9);
    EXPECT_EQ(a.GetCount(), 2);
    // Reading past the end gives a zero vector, showing the earlier write at index 5 stored
    // nothing.
    ExpectNear(a[5], {0, 0, 0}, 0);
    ExpectNear(a[1], {1, 2, 3}, 0);
    EXPECT_FALSE(a.Resize(-3));
    EXPECT_EQ(a.GetCount(), 2);
    // Add returns the new element's index, 2, and raises the count to 3; the resize to 4 then
    // zero-fills slot 3.
    EXPECT_EQ(a.Add(CVector3(7, 7, 7)), 2);
    ASSERT_TRUE(a.Resize(4));
    ExpectNear(a[3], {0, 0, 0}, 0);
    // A negative count at construction gives an empty array, as Resize(-3) refuses above.
    EXPECT_EQ(CVector3Array(-1).GetCount(), 0);
}
