// Vectors, vector arrays and affine transformations, with the helpers that map
// positions between an object's space and world space.
#pragma once

#include <vector>

namespace XSI {
namespace MATH {

class CTransformation;

/// A 3-D vector or position.
class CVector3 {
public:
    /// The zero vector.
    CVector3() = default;
    CVector3(double x, double y, double z) : m_x(x), m_y(y), m_z(z) {}

    double GetX() const { return m_x; }
    double GetY() const { return m_y; }
    double GetZ() const { return m_z; }
    void PutX(double x) { m_x = x; }
    void PutY(double y) { m_y = y; }
    void PutZ(double z) { m_z = z; }
    CVector3& Set(double x, double y, double z);
    void Get(double& x, double& y, double& z) const;

    /// this = a + b.
    CVector3& Add(const CVector3& a, const CVector3& b);
    /// this = this + v.
    CVector3& AddInPlace(const CVector3& v);
    /// this = a - b.
    CVector3& Sub(const CVector3& a, const CVector3& b);
    /// this = this - v.
    CVector3& SubInPlace(const CVector3& v);
    /// this = s * v.
    CVector3& Scale(double s, const CVector3& v);
    /// this = s * this.
    CVector3& ScaleInPlace(double s);
    /// this = -this.
    CVector3& NegateInPlace();
    /// this = a x b; either argument may be this vector itself.
    CVector3& Cross(const CVector3& a, const CVector3& b);
    double Dot(const CVector3& v) const;

    double GetLength() const;
    double GetLengthSquared() const;
    /// Scales to unit length; a zero vector stays zero.
    CVector3& NormalizeInPlace();
    /// this = v scaled to unit length (zero stays zero).
    CVector3& Normalize(const CVector3& v);

    /// Applies the transformation to this position: scaling, rotation, translation.
    CVector3& MulByTransformationInPlace(const CTransformation& t);
    /// this = v transformed by t.
    CVector3& MulByTransformation(const CVector3& v, const CTransformation& t);

    /// True when every component differs from v's by at most epsilon.
    bool EpsilonEquals(const CVector3& v, double epsilon) const;

    CVector3 operator+(const CVector3& v) const { return CVector3(m_x + v.m_x, m_y + v.m_y, m_z + v.m_z); }
    CVector3 operator-(const CVector3& v) const { return CVector3(m_x - v.m_x, m_y - v.m_y, m_z - v.m_z); }
    CVector3 operator-() const { return CVector3(-m_x, -m_y, -m_z); }
    CVector3 operator*(double s) const { return CVector3(m_x * s, m_y * s, m_z * s); }
    friend CVector3 operator*(double s, const CVector3& v) { return v * s; }

private:
    double m_x = 0.0;
    double m_y = 0.0;
    double m_z = 0.0;
};

/// A resizable array of vectors.
class CVector3Array {
public:
    CVector3Array() = default;
    /// `count` zero vectors; a negative count gives an empty array.
    explicit CVector3Array(long count);

    long GetCount() const { return static_cast<long>(m_items.size()); }
    /// Element i. An index outside 0..count-1 gives a zero vector that is not part of
    /// the array (and that writes through the non-const form do not keep), so a bad
    /// index never reaches past the buffer.
    const CVector3& operator[](long i) const;
    CVector3& operator[](long i);
    /// Changes the count, keeping the leading elements and zeroing new ones.
    /// Returns false and changes nothing for a negative count.
    bool Resize(long count);
    /// Appends v; returns its index.
    long Add(const CVector3& v);
    void Clear() { m_items.clear(); }

private:
    std::vector<CVector3> m_items;
    CVector3 m_outOfRange;
};

/// An affine transformation. Applied to a point it scales, then rotates about X,
/// then Y, then Z, then translates. It is held as a matrix, so products of
/// transformations (parent chains, non-uniform scaling under rotation) stay exact.
class CTransformation {
public:
    /// The identity.
    CTransformation();

    void SetIdentity();
    /// Replaces the translation; the linear part is kept as it is.
    void SetTranslationFromValues(double x, double y, double z);
    void SetTranslation(const CVector3& t) { SetTranslationFromValues(t.GetX(), t.GetY(), t.GetZ()); }
    /// Sets the rotation from angles in radians about X, then Y, then Z; the scaling
    /// kept is the one last set or read back from a product.
    void SetRotationFromXYZAnglesValues(double rx, double ry, double rz);
    /// Sets the scaling; the rotation kept is the one last set or read back from a product.
    void SetScalingFromValues(double sx, double sy, double sz);
    void SetScaling(const CVector3& s) { SetScalingFromValues(s.GetX(), s.GetY(), s.GetZ()); }

    void GetTranslationValues(double& x, double& y, double& z) const;
    CVector3 GetTranslation() const;
    /// The XYZ angles in radians: those set, or for a product those read back from
    /// its matrix (exact unless the product shears).
    void GetRotationFromXYZAnglesValues(double& rx, double& ry, double& rz) const;
    void GetScalingValues(double& sx, double& sy, double& sz) const;
    CVector3 GetScaling() const;

    /// this = apply a, then b. Either argument may be this transformation.
    CTransformation& Mul(const CTransformation& a, const CTransformation& b);
    /// this = apply this, then t.
    CTransformation& MulInPlace(const CTransformation& t);
    /// Inverts; returns false and changes nothing when the transformation is
    /// singular (a zero scale).
    bool InvertInPlace();
    /// this = the inverse of t; false (and this unchanged) when t is singular.
    bool Invert(const CTransformation& t);

    /// Element (row, col) of the 3x4 matrix [linear | translation] that maps a column
    /// position; 0 outside the matrix.
    double GetMatrixValue(int row, int col) const;
    /// Applies the transformation to a position.
    CVector3 MapPoint(const CVector3& p) const;
    /// Maps a world position back through the transformation. A singular
    /// transformation has no inverse: the zero-scaled axes are then dropped
    /// (their component comes back 0) instead of dividing by zero.
    CVector3 UnmapPoint(const CVector3& p) const;

private:
    void RebuildLinear();
    void ReadBackSRT();

    double m_m[3][4];
    double m_scale[3] = {1.0, 1.0, 1.0};
    double m_rot[3] = {0.0, 0.0, 0.0};
};

/// Object space to world space, given the object's global transformation.
CVector3 MapObjectPositionToWorldSpace(const CTransformation& objectGlobal, const CVector3& position);
/// World space to object space, given the object's global transformation.
CVector3 MapWorldPositionToObjectSpace(const CTransformation& objectGlobal, const CVector3& position);
/// From the space of one object to the space of another, given both global transformations.
CVector3 MapObjectPositionToObjectSpace(const CTransformation& fromGlobal, const CTransformation& toGlobal,
                                        const CVector3& position);

}  // namespace MATH
}  // namespace XSI
