/*
 * Implements 3D vector arithmetic, a growable vector array with bounds-checked indexing, and an
 * affine transformation that keeps a 3x4 matrix alongside separate per-axis scale and XYZ rotation
 * angles. Setting rotation or scaling rebuilds the 3x3 linear part from those cached values.
 * Multiplying or inverting works on the matrix and then reads scale and angles back from it, so
 * the two forms stay in step. Translation lives in the fourth column, and the rebuild never
 * touches it. Points map forward through the matrix and back through its affine inverse, with a
 * least-squares pseudo-inverse when the linear part is singular. The free functions at the end
 * compose these for object and world space conversions.
 */
#include "xsi_math.h"

#include <algorithm>
#include <cmath>

namespace XSI {
namespace MATH {

// ---------------------------------------------------------------- CVector3

CVector3& CVector3::Set(double x, double y, double z) {
    m_x = x;
    m_y = y;
    m_z = z;
    return *this;
}

void CVector3::Get(double& x, double& y, double& z) const {
    x = m_x;
    y = m_y;
    z = m_z;
}

// Set receives fully computed arguments before it stores anything, so a or b may be *this; each
// InPlace form depends on that by passing *this as an operand.
CVector3& CVector3::Add(const CVector3& a, const CVector3& b) { return Set(a.m_x + b.m_x, a.m_y + b.m_y, a.m_z + b.m_z); }
CVector3& CVector3::AddInPlace(const CVector3& v) { return Add(*this, v); }
CVector3& CVector3::Sub(const CVector3& a, const CVector3& b) { return Set(a.m_x - b.m_x, a.m_y - b.m_y, a.m_z - b.m_z); }
CVector3& CVector3::SubInPlace(const CVector3& v) { return Sub(*this, v); }
// Each component is multiplied by s, and s may be negative or zero; ScaleInPlace(0) collapses the
// vector.
CVector3& CVector3::Scale(double s, const CVector3& v) { return Set(s * v.m_x, s * v.m_y, s * v.m_z); }
CVector3& CVector3::ScaleInPlace(double s) { return Scale(s, *this); }
CVector3& CVector3::NegateInPlace() { return Set(-m_x, -m_y, -m_z); }

CVector3& CVector3::Cross(const CVector3& a, const CVector3& b) {
    // Components are computed before any is stored, so a or b may be *this.
    const double x = a.m_y * b.m_z - a.m_z * b.m_y;
    const double y = a.m_z * b.m_x - a.m_x * b.m_z;
    const double z = a.m_x * b.m_y - a.m_y * b.m_x;
    return Set(x, y, z);
}

double CVector3::Dot(const CVector3& v) const { return m_x * v.m_x + m_y * v.m_y + m_z * v.m_z; }
double CVector3::GetLengthSquared() const { return Dot(*this); }
// For very large components the squared length can overflow to infinity, which NormalizeInPlace
// then refuses to divide by.
double CVector3::GetLength() const { return std::sqrt(GetLengthSquared()); }

// Divides by the length, so (3,0,4) with length 5 becomes (0.6,0,0.8); a zero or non-finite length
// leaves the vector exactly as it was.
CVector3& CVector3::NormalizeInPlace() {
    const double length = GetLength();
    // Zero (or a length that underflowed) has no direction; dividing would make NaNs.
    if (length > 0.0 && std::isfinite(length)) {
        ScaleInPlace(1.0 / length);
    }
    return *this;
}

// Copies v first, so a zero v yields the unchanged copy rather than NaNs.
CVector3& CVector3::Normalize(const CVector3& v) {
    *this = v;
    return NormalizeInPlace();
}

// Applies the full affine map, translation included, so the vector is treated as a point and not
// as a direction.
CVector3& CVector3::MulByTransformationInPlace(const CTransformation& t) { return *this = t.MapPoint(*this); }

CVector3& CVector3::MulByTransformation(const CVector3& v, const CTransformation& t) { return *this = t.MapPoint(v); }

// Compares each component separately against epsilon, not the distance between the vectors: with
// epsilon 0.1, (0,0,0) equals (0.1,0.1,0.1) although they are about 0.17 apart; any NaN component
// makes the result false.
bool CVector3::EpsilonEquals(const CVector3& v, double epsilon) const {
    return std::fabs(m_x - v.m_x) <= epsilon && std::fabs(m_y - v.m_y) <= epsilon && std::fabs(m_z - v.m_z) <= epsilon;
}

// ----------------------------------------------------------- CVector3Array

CVector3Array::CVector3Array(long count) { Resize(count); }

// An out-of-range read returns one shared static default-constructed vector instead of touching
// storage.
const CVector3& CVector3Array::operator[](long i) const {
    static const CVector3 zero;
    if (i < 0 || i >= GetCount()) {
        return zero;
    }
    return m_items[static_cast<size_t>(i)];
}

// An out-of-range access hands back the array's own scratch member, so a write through it changes
// no element.
CVector3& CVector3Array::operator[](long i) {
    if (i < 0 || i >= GetCount()) {
        // Reset on every bad access so a stray write is never read back as data.
        m_outOfRange = CVector3();
        return m_outOfRange;
    }
    return m_items[static_cast<size_t>(i)];
}

// A negative count is refused with false and leaves the contents unchanged; growing appends
// default-constructed vectors and shrinking drops the tail.
bool CVector3Array::Resize(long count) {
    if (count < 0) {
        return false;
    }
    m_items.resize(static_cast<size_t>(count));
    return true;
}

// Returns the index of the appended element, which is the new count minus one.
long CVector3Array::Add(const CVector3& v) {
    m_items.push_back(v);
    return GetCount() - 1;
}

// --------------------------------------------------------- CTransformation

namespace {

using Mat3 = double[3][3];

// Cofactor expansion along the first row of the 3x3 linear part; the translation column is
// ignored.
double Det3(const double m[3][4]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Length of linear column c, the image of the unit axis c; c must be 0, 1 or 2.
double ColumnLength(const double m[3][4], int c) {
    return std::sqrt(m[0][c] * m[0][c] + m[1][c] * m[1][c] + m[2][c] * m[2][c]);
}

// A linear part whose determinant is negligible next to its column lengths has
// collapsed an axis (or two columns coincide); inverting it would blow up.
bool IsSingular(const double m[3][4]) {
    // The product of the column lengths bounds |det|, so the test is relative and independent of
    // overall size: a uniform scale of 1e-5 has det 1e-15 and product 1e-15, a ratio of 1, and is
    // not singular.
    const double scale = ColumnLength(m, 0) * ColumnLength(m, 1) * ColumnLength(m, 2);
    // The negated comparison also sends a NaN product to the singular branch, as it does for zero
    // and infinity.
    if (!std::isfinite(scale) || !(scale > 0.0)) {
        return true;
    }
    return std::fabs(Det3(m)) <= 1e-12 * scale;
}

// Inverse of [L | t] is [L^-1 | -L^-1 t]; false for a singular L.
bool InvertAffine(const double m[3][4], double inv[3][4]) {
    if (IsSingular(m)) {
        return false;
    }
    // The inverse of the linear part is its adjugate, the transposed cofactors, divided by the
    // determinant.
    const double invDet = 1.0 / Det3(m);
    inv[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) * invDet;
    inv[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) * invDet;
    inv[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * invDet;
    inv[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) * invDet;
    inv[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * invDet;
    inv[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) * invDet;
    inv[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) * invDet;
    inv[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) * invDet;
    inv[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * invDet;
    // Translation of the inverse is -L^-1 t: a pure translation by (1,2,3) inverts to a
    // translation by (-1,-2,-3).
    for (int r = 0; r < 3; ++r) {
        inv[r][3] = -(inv[r][0] * m[0][3] + inv[r][1] * m[1][3] + inv[r][2] * m[2][3]);
    }
    return true;
}

// Eigen-decomposition of a symmetric 3x3 matrix by cyclic Jacobi rotations:
// a becomes diagonal (the eigenvalues), v holds the eigenvectors as columns.
void JacobiEigen(Mat3& a, Mat3& v) {
    // v starts as the identity and accumulates each rotation, ending as the matrix of
    // eigenvectors.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            v[i][j] = i == j ? 1.0 : 0.0;
        }
    }
    // At most 50 sweeps; if convergence is not reached, a and v are left in their last state.
    for (int sweep = 0; sweep < 50; ++sweep) {
        const double off = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
        const double diag = a[0][0] * a[0][0] + a[1][1] * a[1][1] + a[2][2] * a[2][2];
        // Stops once the off-diagonal energy is negligible next to the diagonal; the off == 0 test
        // also ends the loop for an all-zero matrix, whose diagonal sum is 0.
        if (off <= 1e-30 * diag || off == 0.0) {
            return;
        }
        for (int p = 0; p < 2; ++p) {
            for (int q = p + 1; q < 3; ++q) {
                // Entries that are already zero are skipped, which also keeps theta from dividing
                // by zero.
                if (a[p][q] == 0.0) {
                    continue;
                }
                const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
                // t is the smaller-magnitude root of t^2 + 2 theta t - 1 = 0, so the rotation
                // stays within 45 degrees; this form avoids cancellation when theta is large.
                const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                // The column update followed by the row update forms J^T A J, which zeroes
                // a[p][q].
                for (int k = 0; k < 3; ++k) {
                    const double akp = a[k][p];
                    const double akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                for (int k = 0; k < 3; ++k) {
                    const double apk = a[p][k];
                    const double aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                // Right-multiplying v by the same rotation keeps a equal to V^T A0 V throughout.
                for (int k = 0; k < 3; ++k) {
                    const double vkp = v[k][p];
                    const double vkq = v[k][q];
                    v[k][p] = c * vkp - s * vkq;
                    v[k][q] = s * vkp + c * vkq;
                }
            }
        }
    }
}

}  // namespace

CTransformation::CTransformation() { SetIdentity(); }

// Resets the matrix to identity with zero translation, and resets the cached scale to 1 and the
// angles to 0 so the cached values describe the matrix.
void CTransformation::SetIdentity() {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            m_m[r][c] = r == c ? 1.0 : 0.0;
        }
    }
    for (int i = 0; i < 3; ++i) {
        m_scale[i] = 1.0;
        m_rot[i] = 0.0;
    }
}

// Overwrites the three linear columns with R * diag(scale); the translation column is kept.
void CTransformation::RebuildLinear() {
    const double cx = std::cos(m_rot[0]), sx = std::sin(m_rot[0]);
    const double cy = std::cos(m_rot[1]), sy = std::sin(m_rot[1]);
    const double cz = std::cos(m_rot[2]), sz = std::sin(m_rot[2]);
    // R = Rz * Ry * Rx: rotation about X is applied first.
    const double r[3][3] = {
        {cz * cy, cz * sy * sx - sz * cx, cz * sy * cx + sz * sx},
        {sz * cy, sz * sy * sx + cz * cx, sz * sy * cx - cz * sx},
        {-sy, cy * sx, cy * cx},
    };
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            // Column col of the rotation is scaled by its own axis scale: zero angles with scale
            // (2,3,4) give the diagonal 2, 3, 4.
            m_m[row][col] = r[row][col] * m_scale[col];
        }
    }
}

// Recovers scale as the column lengths and angles from the unit columns; n[c] holds column c, so n
// is the transpose of the rotation.
void CTransformation::ReadBackSRT() {
    double n[3][3];  // unit columns
    bool present[3];
    int missing = 0;
    for (int c = 0; c < 3; ++c) {
        const double length = ColumnLength(m_m, c);
        m_scale[c] = length;
        // A zero, infinite or NaN column cannot be normalised and is marked missing; its unit
        // column is left as zeros.
        present[c] = length > 0.0 && std::isfinite(length);
        for (int r = 0; r < 3; ++r) {
            n[c][r] = present[c] ? m_m[r][c] / length : 0.0;
        }
        missing += present[c] ? 0 : 1;
    }
    // With every axis collapsed there is no orientation, so the angles reset to zero and the
    // scales stay at their zero lengths.
    if (missing == 3) {
        m_rot[0] = m_rot[1] = m_rot[2] = 0.0;
        return;
    }
    // Normalised cross product; a zero result is left as zero rather than divided.
    auto cross = [](const double* a, const double* b, double* out) {
        out[0] = a[1] * b[2] - a[2] * b[1];
        out[1] = a[2] * b[0] - a[0] * b[2];
        out[2] = a[0] * b[1] - a[1] * b[0];
        const double l = std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]);
        if (l > 0.0) {
            out[0] /= l;
            out[1] /= l;
            out[2] /= l;
        }
    };
    if (missing == 2) {
        // One axis survives: complete it with any perpendicular frame.
        int a = present[0] ? 0 : (present[1] ? 1 : 2);
        const int b = (a + 1) % 3;
        const int c = (a + 2) % 3;
        const double helper[3] = {std::fabs(n[a][0]) < 0.9 ? 1.0 : 0.0, std::fabs(n[a][0]) < 0.9 ? 0.0 : 1.0, 0.0};
        cross(n[a], helper, n[c]);
        cross(n[c], n[a], n[b]);
    } else if (missing == 1) {
        // k is the missing axis, rebuilt as the cross product of the other two in cyclic order so
        // the frame stays right-handed.
        const int k = present[0] ? (present[1] ? 2 : 1) : 0;
        cross(n[(k + 1) % 3], n[(k + 2) % 3], n[k]);
    }
    // A mirroring product shows as a negative determinant; give the sign to X.
    if (Det3(m_m) < 0.0) {
        m_scale[0] = -m_scale[0];
        for (int r = 0; r < 3; ++r) {
            n[0][r] = -n[0][r];
        }
    }
    // R = Rz Ry Rx; R[row][col] is n[col][row].
    const double r20 = std::max(-1.0, std::min(1.0, n[0][2]));
    // ry is returned within [-pi/2, pi/2], so angles set outside that range come back as an
    // equivalent triple.
    m_rot[1] = std::asin(-r20);
    if (std::fabs(std::cos(m_rot[1])) > 1e-12) {
        // rx comes from R[2][1] = cy sx and R[2][2] = cy cx, and rz from R[1][0] = sz cy and
        // R[0][0] = cz cy; the positive cy factor cancels in atan2.
        m_rot[0] = std::atan2(n[1][2], n[2][2]);
        m_rot[2] = std::atan2(n[0][1], n[0][0]);
    } else {
        // Gimbal lock: only rz - rx (or rz + rx) is defined; put it all in rz.
        m_rot[0] = 0.0;
        // With rx = 0 the matrix has R[0][1] = -sin(rz) and R[1][1] = cos(rz), which gives rz.
        m_rot[2] = std::atan2(-n[1][0], n[1][1]);
    }
}

// Writes only the translation column; the cached scale and angles are unaffected.
void CTransformation::SetTranslationFromValues(double x, double y, double z) {
    m_m[0][3] = x;
    m_m[1][3] = y;
    m_m[2][3] = z;
}

// Angles are in radians. The linear part is rebuilt with the current scale, and translation is
// kept.
void CTransformation::SetRotationFromXYZAnglesValues(double rx, double ry, double rz) {
    m_rot[0] = rx;
    m_rot[1] = ry;
    m_rot[2] = rz;
    RebuildLinear();
}

// A zero scale collapses that axis, which makes the transform singular for Invert and sends
// UnmapPoint to its pseudo-inverse branch.
void CTransformation::SetScalingFromValues(double sx, double sy, double sz) {
    m_scale[0] = sx;
    m_scale[1] = sy;
    m_scale[2] = sz;
    RebuildLinear();
}

void CTransformation::GetTranslationValues(double& x, double& y, double& z) const {
    x = m_m[0][3];
    y = m_m[1][3];
    z = m_m[2][3];
}

CVector3 CTransformation::GetTranslation() const { return CVector3(m_m[0][3], m_m[1][3], m_m[2][3]); }

// Returns the cached angles: exactly those last set, or after Mul or Invert those reconstructed by
// ReadBackSRT.
void CTransformation::GetRotationFromXYZAnglesValues(double& rx, double& ry, double& rz) const {
    rx = m_rot[0];
    ry = m_rot[1];
    rz = m_rot[2];
}

void CTransformation::GetScalingValues(double& sx, double& sy, double& sz) const {
    sx = m_scale[0];
    sy = m_scale[1];
    sz = m_scale[2];
}

CVector3 CTransformation::GetScaling() const { return CVector3(m_scale[0], m_scale[1], m_scale[2]); }

// The result goes to a temporary first, so a or b may be *this. If a translates by (1,0,0) and b
// scales by 2, the origin maps to (2,0,0): out[r][3] = b's translation plus b's linear part times
// a's translation.
CTransformation& CTransformation::Mul(const CTransformation& a, const CTransformation& b) {
    // Points are columns: applying a then b is the matrix product B * A.
    double out[3][4];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            double sum = c == 3 ? b.m_m[r][3] : 0.0;
            for (int k = 0; k < 3; ++k) {
                sum += b.m_m[r][k] * a.m_m[k][c];
            }
            out[r][c] = sum;
        }
    }
    std::copy(&out[0][0], &out[0][0] + 12, &m_m[0][0]);
    // Re-deriving scale and angles keeps the getters consistent with the new matrix; the
    // previously set angles are discarded.
    ReadBackSRT();
    return *this;
}

// t is applied after the current transform.
CTransformation& CTransformation::MulInPlace(const CTransformation& t) { return Mul(*this, t); }

// A singular input returns false and leaves *this unchanged.
bool CTransformation::Invert(const CTransformation& t) {
    double inv[3][4];
    if (!InvertAffine(t.m_m, inv)) {
        return false;
    }
    std::copy(&inv[0][0], &inv[0][0] + 12, &m_m[0][0]);
    ReadBackSRT();
    return true;
}

bool CTransformation::InvertInPlace() { return Invert(*this); }

// An index outside 3 rows by 4 columns reads as 0.0.
double CTransformation::GetMatrixValue(int row, int col) const {
    if (row < 0 || row > 2 || col < 0 || col > 3) {
        return 0.0;
    }
    return m_m[row][col];
}

// Computes L p + t with the 3x3 linear part L and translation t.
CVector3 CTransformation::MapPoint(const CVector3& p) const {
    const double x = p.GetX(), y = p.GetY(), z = p.GetZ();
    return CVector3(m_m[0][0] * x + m_m[0][1] * y + m_m[0][2] * z + m_m[0][3],
                    m_m[1][0] * x + m_m[1][1] * y + m_m[1][2] * z + m_m[1][3],
                    m_m[2][0] * x + m_m[2][1] * y + m_m[2][2] * z + m_m[2][3]);
}

// Translation is removed before the inverse linear part is applied, so the inverse's own
// translation column goes unused. The inverse is recomputed on each call.
CVector3 CTransformation::UnmapPoint(const CVector3& p) const {
    const double d[3] = {p.GetX() - m_m[0][3], p.GetY() - m_m[1][3], p.GetZ() - m_m[2][3]};
    double inv[3][4];
    if (InvertAffine(m_m, inv)) {
        return CVector3(inv[0][0] * d[0] + inv[0][1] * d[1] + inv[0][2] * d[2],
                        inv[1][0] * d[0] + inv[1][1] * d[1] + inv[1][2] * d[2],
                        inv[2][0] * d[0] + inv[2][1] * d[1] + inv[2][2] * d[2]);
    }
    // Pseudo-inverse M+ = V L+ V^T M^T from the eigen-decomposition of M^T M:
    // the least-squares preimage with no component along the collapsed axes.
    Mat3 a, v;
    // a = M^T M, which is symmetric, so the Jacobi solver applies; its eigenvalues are the squared
    // singular values of M.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            a[i][j] = m_m[0][i] * m_m[0][j] + m_m[1][i] * m_m[1][j] + m_m[2][i] * m_m[2][j];
        }
    }
    JacobiEigen(a, v);
    const double lambdaMax = std::max({std::fabs(a[0][0]), std::fabs(a[1][1]), std::fabs(a[2][2])});
    double mtd[3];  // M^T d
    for (int i = 0; i < 3; ++i) {
        mtd[i] = m_m[0][i] * d[0] + m_m[1][i] * d[1] + m_m[2][i] * d[2];
    }
    double out[3] = {0.0, 0.0, 0.0};
    for (int k = 0; k < 3; ++k) {
        const double lambda = a[k][k];
        // Eigenvalues tiny next to the largest, zero, negative or NaN are skipped, leaving no
        // component along those directions: M = diag(1,1,0) maps d = (x,y,z) back to (x,y,0).
        if (!(lambda > 1e-20 * lambdaMax) || lambda <= 0.0) {
            continue;
        }
        // The coefficient along eigenvector k is v_k . (M^T d) / lambda_k.
        const double coefficient = (v[0][k] * mtd[0] + v[1][k] * mtd[1] + v[2][k] * mtd[2]) / lambda;
        for (int i = 0; i < 3; ++i) {
            out[i] += coefficient * v[i][k];
        }
    }
    return CVector3(out[0], out[1], out[2]);
}

// ------------------------------------------------------- space mappings

CVector3 MapObjectPositionToWorldSpace(const CTransformation& objectGlobal, const CVector3& position) {
    return objectGlobal.MapPoint(position);
}

CVector3 MapWorldPositionToObjectSpace(const CTransformation& objectGlobal, const CVector3& position) {
    // Uses UnmapPoint, so a singular object transform still gives the least-squares preimage
    // instead of failing.
    return objectGlobal.UnmapPoint(position);
}

CVector3 MapObjectPositionToObjectSpace(const CTransformation& fromGlobal, const CTransformation& toGlobal,
                                        const CVector3& position) {
    // Goes through world space: out of the source frame, then into the target frame.
    return toGlobal.UnmapPoint(fromGlobal.MapPoint(position));
}

}  // namespace MATH
}  // namespace XSI
