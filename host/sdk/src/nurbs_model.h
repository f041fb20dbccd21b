// NURBS curves, curve lists and surfaces behind the host's NURBS geometries:
// evaluation and exact closest-point queries.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace kvhost {

using Vec3 = std::array<double, 3>;

/// One parametric direction of a NURBS: degree, clamped knot vector and the
/// non-empty knot spans, found once when the data is set.
struct NurbsAxis {
    int degree = 0;
    int count = 0;                 ///< control points along this direction
    std::vector<double> knots;     ///< full clamped vector: count + degree + 1 values
    std::vector<int> spans;        ///< knot index k of each span [knots[k], knots[k+1]) of non-zero length

    double Min() const { return knots.empty() ? 0.0 : knots[static_cast<size_t>(degree)]; }
    double Max() const { return knots.empty() ? 0.0 : knots[static_cast<size_t>(count)]; }
    /// Knot index of the span holding u (clamped into the domain).
    int FindSpan(double u) const;
    /// Checks the data and fills the axis. Accepts the full knot vector (count + degree + 1
    /// values) or the host form without the two outermost repeats (count + degree - 1).
    /// On failure returns false, writes a message into *error and leaves the axis alone.
    bool Build(int degree, int count, const std::vector<double>& knots, const std::string& what,
               std::string* error);
};

/// Result of a closest-point query on one curve.
struct CurveClosestPoint {
    double u = 0.0;
    Vec3 position{0.0, 0.0, 0.0};
    double squaredDistance = 0.0;
};

/// Result of a closest-point query on a curve list.
struct CurveListClosestPoint {
    long curveIndex = -1;  ///< -1 when the list has no curve
    double squaredDistance = 0.0;
    double u = 0.0;
    Vec3 position{0.0, 0.0, 0.0};
};

/// Result of a closest-point query on a surface.
struct SurfaceClosestPoint {
    double u = 0.0;
    double v = 0.0;
    Vec3 position{0.0, 0.0, 0.0};
    double squaredDistance = 0.0;
};

/// A rational B-spline curve of degree 1 to 3 with a clamped knot vector.
/// A default-constructed curve is empty: it evaluates to the origin and its
/// closest point is infinitely far.
class NurbsCurveModel {
public:
    NurbsCurveModel() = default;

    /// Sets the whole curve. `weights` may be empty (all 1). On bad data returns
    /// false with a message in *error and keeps the curve as it was.
    bool Set(int degree, const std::vector<Vec3>& points, const std::vector<double>& weights,
             const std::vector<double>& knots, std::string* error = nullptr);
    /// The segment from a (u = 0) to b (u = 1).
    bool SetLineSegment(const Vec3& a, const Vec3& b, std::string* error = nullptr);
    /// Degree 1 through the points; point i sits at u = i.
    bool SetPolyline(const std::vector<Vec3>& points, std::string* error = nullptr);
    /// Non-rational curve of the given degree on uniform clamped knots 0, 1, ..., count - degree.
    bool SetUniform(int degree, const std::vector<Vec3>& points, std::string* error = nullptr);
    /// Exact circle (rational quadratic, nine control points, u in 0..1) around `normal`,
    /// starting on the side of the X axis (of Y when the normal is along X), turning
    /// counter-clockwise seen from the normal's tip.
    bool SetCircle(const Vec3& centre, double radius, const Vec3& normal = Vec3{0.0, 0.0, 1.0},
                   std::string* error = nullptr);
    /// Moves the control points, keeping degree, weights and knots; the count must match.
    bool SetControlPoints(const std::vector<Vec3>& points, std::string* error = nullptr);

    bool IsEmpty() const { return m_points.empty(); }
    int Degree() const { return m_axis.degree; }
    const std::vector<Vec3>& ControlPoints() const { return m_points; }
    const std::vector<double>& Weights() const { return m_weights; }
    /// The full clamped knot vector.
    const std::vector<double>& Knots() const { return m_axis.knots; }
    double KnotMin() const { return m_axis.Min(); }
    double KnotMax() const { return m_axis.Max(); }

    /// Position at u, clamped into the knot range.
    Vec3 Evaluate(double u) const;
    /// Position and first and second derivatives with respect to u (either pointer may be null).
    Vec3 Evaluate(double u, Vec3* d1, Vec3* d2) const;
    /// (u - KnotMin) / (KnotMax - KnotMin), clamped to 0..1: linear in the parameter.
    double NormalizedU(double u) const;
    /// The closest point of the curve to p, exact to rounding: per-span samples seed
    /// safeguarded Newton iterations. Ties keep the first point found.
    CurveClosestPoint ClosestPoint(const Vec3& p) const;

private:
    bool Commit(NurbsAxis axis, std::vector<Vec3> points, std::vector<double> weights, std::string* error);
    void BuildSamples();
    void EvalInSpan(int span, double u, Vec3& c, Vec3* d1, Vec3* d2) const;

    NurbsAxis m_axis;
    std::vector<Vec3> m_points;
    std::vector<double> m_weights;
    int m_samplesPerSpan = 0;          // intervals; each span holds m_samplesPerSpan + 1 samples
    std::vector<Vec3> m_samples;       // span-major
    std::vector<double> m_spanCover;   // how far a curve point of the span can be from its nearest sample
};

/// Several curves, queried together.
class NurbsCurveListModel {
public:
    void Clear() { m_curves.clear(); }
    void AddCurve(const NurbsCurveModel& curve) { m_curves.push_back(curve); }
    long CurveCount() const { return static_cast<long>(m_curves.size()); }
    /// Curve i, or null outside 0..count-1.
    const NurbsCurveModel* Curve(long i) const;
    NurbsCurveModel* Curve(long i);
    /// Closest point over every non-empty curve; the nearest curve wins and ties go to
    /// the lower index. With no curve, index -1 and an infinite distance.
    CurveListClosestPoint ClosestCurvePosition(const Vec3& p) const;

private:
    std::vector<NurbsCurveModel> m_curves;
};

/// A rational tensor-product B-spline surface of degree 1 to 3 in U and V.
/// Control point (i, j), i along U and j along V, sits at index i * countV + j.
/// A default-constructed surface is empty.
class NurbsSurfaceModel {
public:
    NurbsSurfaceModel() = default;

    /// Sets the whole surface. `weights` may be empty (all 1). On bad data returns
    /// false with a message in *error and keeps the surface as it was.
    bool Set(int degreeU, int degreeV, int countU, int countV, const std::vector<Vec3>& points,
             const std::vector<double>& weights, const std::vector<double>& knotsU,
             const std::vector<double>& knotsV, std::string* error = nullptr);
    /// Bilinear patch origin + u * uEdge + v * vEdge, u and v in 0..1.
    bool SetPlanePatch(const Vec3& origin, const Vec3& uEdge, const Vec3& vEdge, std::string* error = nullptr);
    /// Exact sphere: U (0..1) goes around the Z axis from the +X side, V (0..1) from the
    /// south pole (-Z) to the north pole.
    bool SetSphere(const Vec3& centre, double radius, std::string* error = nullptr);
    /// Moves the control points, keeping the rest; the count must match.
    bool SetControlPoints(const std::vector<Vec3>& points, std::string* error = nullptr);

    bool IsEmpty() const { return m_points.empty(); }
    int DegreeU() const { return m_u.degree; }
    int DegreeV() const { return m_v.degree; }
    int CountU() const { return m_u.count; }
    int CountV() const { return m_v.count; }
    const std::vector<Vec3>& ControlPoints() const { return m_points; }
    const std::vector<double>& Weights() const { return m_weights; }
    const std::vector<double>& KnotsU() const { return m_u.knots; }
    const std::vector<double>& KnotsV() const { return m_v.knots; }
    double MinU() const { return m_u.Min(); }
    double MaxU() const { return m_u.Max(); }
    double MinV() const { return m_v.Min(); }
    double MaxV() const { return m_v.Max(); }

    /// Position at (u, v), each clamped into its knot range.
    Vec3 Evaluate(double u, double v) const;
    /// The closest point of the surface to p, exact to rounding: per-patch sample grids
    /// seed a projected Newton iteration that follows the patch borders.
    SurfaceClosestPoint ClosestPoint(const Vec3& p) const;

private:
    struct Derivs {
        Vec3 s, su, sv, suu, suv, svv;
    };
    bool Commit(NurbsAxis u, NurbsAxis v, std::vector<Vec3> points, std::vector<double> weights,
                std::string* error);
    void BuildSamples();
    void EvalInPatch(int spanU, int spanV, double u, double v, Derivs& out, bool second) const;
    void RefineInPatch(size_t patch, double u, double v, const Vec3& p, SurfaceClosestPoint& best) const;
    void SearchPatchBorders(size_t patch, const Vec3& p, SurfaceClosestPoint& best) const;

    NurbsAxis m_u;
    NurbsAxis m_v;
    std::vector<Vec3> m_points;
    std::vector<double> m_weights;
    int m_samplesU = 0;                // grid intervals per patch along U
    int m_samplesV = 0;
    std::vector<Vec3> m_samples;       // patch-major, then U-major inside a patch
    struct PatchBound {
        Vec3 centre{0.0, 0.0, 0.0};  // bounding sphere of the patch's samples
        double radius = 0.0;
        double cover = 0.0;          // how far a patch point can be from its nearest sample
    };
    std::vector<PatchBound> m_patchBounds;
};

}  // namespace kvhost
