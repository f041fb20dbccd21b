// Clamping and range changes of computed weights.
#include <gtest/gtest.h>

#include <cfloat>
#include <vector>

#include "kqWeightPostProcess.h"

namespace {

using Order = CWeightPostProcess::EClampOrder;

// Bound order only matters when Min is above Max. With Min 1, Max 0 and input 0.5: upper then
// lower gives min(0.5, 0) = 0, then max(0, 1) = 1, so Min wins; lower then upper gives max(0.5, 1)
// = 1, then min(1, 0) = 0, so Max wins.
TEST(WeightPostProcess, Clamp) {
    const struct {
        const char* what;
        Order order;
        double min, max, in, out;
    } cases[] = {
        {"below", CWeightPostProcess::kUpperThenLower, 0, 1, -0.5, 0},
        {"inside", CWeightPostProcess::kUpperThenLower, 0, 1, 0.25, 0.25},
        {"above", CWeightPostProcess::kUpperThenLower, 0, 1, 3, 1},
        {"mix order, below", CWeightPostProcess::kLowerThenUpper, 0, 1, -0.5, 0},
        {"mix order, inside", CWeightPostProcess::kLowerThenUpper, 0, 1, 0.25, 0.25},
        {"mix order, above", CWeightPostProcess::kLowerThenUpper, 0, 1, 3, 1},
        {"reversed bounds: Min wins, low value", CWeightPostProcess::kUpperThenLower, 1, 0, -5, 1},
        {"reversed bounds: Min wins, middle value", CWeightPostProcess::kUpperThenLower, 1, 0, 0.5, 1},
        {"reversed bounds: Min wins, high value", CWeightPostProcess::kUpperThenLower, 1, 0, 5, 1},
        {"reversed bounds, mix order: Max wins, low value", CWeightPostProcess::kLowerThenUpper, 1, 0, -5, 0},
        {"reversed bounds, mix order: Max wins, middle value", CWeightPostProcess::kLowerThenUpper, 1, 0, 0.5, 0},
        {"reversed bounds, mix order: Max wins, high value", CWeightPostProcess::kLowerThenUpper, 1, 0, 5, 0},
    };
    for (const auto& c : cases) {
        // Mode 1 is the clamp; the first argument selects the mode.
        CWeightPostProcess post(1, c.min, c.max, c.order);
        EXPECT_EQ(post.ProcessValue(c.in), c.out) << c.what;
    }
}

// Mode 2 returns each value unchanged from ProcessValue while tracking the smallest and largest
// seen; ChangeRange then maps that tracked span linearly onto [min, max]. For tracked 2..6 onto
// [0, 1], 4 gives (4 - 2) / 4 = 0.5; for tracked 0..8, 2 gives 0.25.
TEST(WeightPostProcess, ChangeRange) {
    const struct {
        const char* what;
        double min, max;
        std::vector<double> tracked;  // the values passed through ProcessValue
        std::vector<double> in, out;
    } cases[] = {
        {"2, 4, 6 onto [0, 1]", 0, 1, {2, 4, 6}, {2, 4, 6}, {0, 0.5, 1}},
        {"onto [-1, 1]", -1, 1, {0, 10}, {0, 5, 10}, {-1, 0, 1}},
        {"intermediate values widen the range", 0, 1, {0, 8, 2, 4}, {2, 4}, {0.25, 0.5}},
        {"all equal: left as computed", 0, 1, {3, 3, 3}, {3, 3, 3}, {3, 3, 3}},
        {"nothing tracked still remaps", 0, 1, {}, {0, 1}, {0.5, 0.50005}},
        {"below the tracked minimum: x is -w - minimum", 0, 1, {2, 6}, {1}, {-0.75}},
        {"a tracked spread beyond the largest double", 0, 1, {-1e308, 0, 1e308}, {-1e308, 0, 1e308}, {0, 0.5, 1}},
        {"a distance to the tracked minimum beyond the largest double", 0, 1, {-1e308, 0}, {1e308}, {2}},
        {"far outside the tracked spread: the largest double", 0, 1, {0, 1e-300}, {1e10, -1e10},
         {DBL_MAX, DBL_MAX}},
    };
    for (const auto& c : cases) {
        // The clamp order argument is left at its default, since mode 2 does no clamping.
        CWeightPostProcess post(2, c.min, c.max);
        for (double w : c.tracked) EXPECT_EQ(post.ProcessValue(w), w) << c.what << ": tracking keeps the value";
        XSI::CDoubleArray weights(c.in);
        post.ChangeRange(weights);
        // ChangeRange keeps the element count.
        ASSERT_EQ(weights.GetCount(), XSI::LONG(c.out.size())) << c.what;
        for (size_t i = 0; i < c.out.size(); ++i)
            EXPECT_DOUBLE_EQ(weights[XSI::LONG(i)], c.out[i]) << c.what << " #" << i;
    }
}

TEST(WeightPostProcess, OtherModesChangeNothing) {
    // Modes other than 1 and 2, including negative ones, leave values unchanged in both calls.
    for (long mode : {0L, 3L, 4L, -1L}) {
        CWeightPostProcess post(mode, 0, 1);
        EXPECT_EQ(post.ProcessValue(-7.5), -7.5) << mode;
        EXPECT_EQ(post.ProcessValue(3.0), 3.0) << mode;
        XSI::CDoubleArray weights(std::vector<double>{-7.5, 3.0});
        post.ChangeRange(weights);
        EXPECT_EQ(weights.Std(), (std::vector<double>{-7.5, 3.0})) << mode;
    }
    // A clamp never remaps afterwards.
    CWeightPostProcess clamp(1, 0, 1);
    XSI::CDoubleArray weights(std::vector<double>{0.2, 0.4});
    clamp.ChangeRange(weights);
    EXPECT_EQ(weights.Std(), (std::vector<double>{0.2, 0.4}));
}

}  // namespace
