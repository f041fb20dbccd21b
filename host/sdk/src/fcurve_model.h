// An animation curve: keys with tangent handles, evaluated as 2-D cubic Bezier
// segments solved for x.
#pragma once

#include <cfloat>
#include <string>
#include <vector>

namespace kvhost {

/// Keys (x = frame, y = value), each with a left and a right tangent handle given as
/// (dx, dy) offsets from the key. A handle with a component at DBL_MAX is automatic:
/// it takes the slope of the key's neighbours, (y_next - y_prev) / (x_next - x_prev),
/// and reaches one third of the interval on its side; an end key takes the slope
/// towards its single neighbour (and its outer handle mirrors its inner one).
class FCurveModel {
public:
    /// Interpolation codes. A key added with kDefault takes the curve's interpolation;
    /// kDefault on the curve means cubic.
    static constexpr long kDefault = 0;
    static constexpr long kConstant = 1;
    static constexpr long kLinear = 2;
    static constexpr long kCubic = 3;
    /// Extrapolation codes; 0 is read as constant.
    static constexpr long kExtrapolateConstant = 1;
    static constexpr long kExtrapolateLinear = 2;

    /// Adds a key, keeping keys sorted by x; a key at an x already present replaces
    /// that key. The segment from this key to the next uses `interpolation`.
    /// Returns false with a message in *error, and changes nothing, for a non-finite
    /// x or y, a NaN or infinite handle component, or an unknown interpolation.
    bool AddKey(double x, double y, long interpolation = kDefault, double leftDx = DBL_MAX,
                double leftDy = DBL_MAX, double rightDx = DBL_MAX, double rightDy = DBL_MAX,
                std::string* error = nullptr);
    /// Removes the keys with xStart <= x <= xEnd. DBL_MAX as xStart reaches back to the
    /// first key and as xEnd on to the last, so DBL_MAX for both removes every key.
    /// Returns the number of keys removed.
    long RemoveKeys(double xStart = DBL_MAX, double xEnd = DBL_MAX);
    void Clear() { m_keys.clear(); }

    /// The value at x: 0 with no key, the key's value with one key (unless linear
    /// extrapolation gives it a slope), exact at every key. NaN for a NaN x.
    double Eval(double x) const;

    /// Sets the curve's interpolation and that of every key (0..3).
    bool PutInterpolation(long interpolation, std::string* error = nullptr);
    long GetInterpolation() const { return m_interpolation; }
    /// 0 or 1 constant, 2 linear.
    bool PutExtrapolation(long extrapolation, std::string* error = nullptr);
    long GetExtrapolation() const { return m_extrapolation; }

    long KeyCount() const { return static_cast<long>(m_keys.size()); }
    /// Key i's x, y and interpolation; 0 for an index outside 0..count-1.
    double KeyX(long i) const;
    double KeyY(long i) const;
    long KeyInterpolation(long i) const;
    /// Key i's handles as used by evaluation (automatic ones resolved, before the
    /// per-segment clamp). False, and the outputs left alone, for a bad index.
    bool GetKeyTangents(long i, double& leftDx, double& leftDy, double& rightDx, double& rightDy) const;

private:
    struct Key {
        double x = 0.0;
        double y = 0.0;
        long interpolation = kDefault;
        bool autoLeft = true;
        bool autoRight = true;
        double leftDx = 0.0;   // resolved when automatic
        double leftDy = 0.0;
        double rightDx = 0.0;
        double rightDy = 0.0;
    };
    void ResolveHandles();
    double EndSlope(bool after) const;
    double EvalCubic(const Key& a, const Key& b, double x) const;
    const Key* At(long i) const;

    std::vector<Key> m_keys;
    long m_interpolation = kDefault;
    long m_extrapolation = kExtrapolateConstant;
};

}  // namespace kvhost
