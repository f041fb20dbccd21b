// Frame timing: the memory slot, the file frame and the fraction of an
// evaluation's time, through clamping, retiming and offset.
#include <gtest/gtest.h>

#include <cmath>

#include "CTiming.h"
#include "float_exceptions.h"

namespace {

struct TimingCase {
    const char* name;
    TIME_IN_s in;
    long frame;
    long frameIndex;
    double fraction;  // 0 on a whole frame
};

TIME_IN_s At(double time, long mode = 0, double scale = 0.0, double warp = 0.0, double offset = 0.0, long start = 1,
             long end = 100) {
    return TIME_IN_s{time, start, end, offset, mode, scale, warp};
}

TEST(Timing, UpdateGivesTheSlotFrameAndFraction) {
    const TimingCase cases[] = {
        {"a time past the end is clamped to it", At(150), 100, 99, 0.0},
        {"a fractional time keeps its fraction", At(10.5), 10, 9, 0.5},
        {"scaling by 2 runs from the start", At(10, 1, 2.0), 19, 9, 0.0},
        {"a negative scale runs back from the end", At(10, 1, -1.0), 91, 9, 0.0},
        {"scale 0 maps every time to the start", At(57.25, 1, 0.0), 1, 56, 0.0},
        {"scale 0 then the offset", At(57, 1, 0.0, 0, 3.0), -2, 56, 0.0},
        {"warping takes the curve's value whole", At(10, 2, 0, 42.25), 42, 9, 0.25},
        {"a warped time is not clamped", At(10, 2, 0, 500.0), 500, 9, 0.0},
        {"the offset is subtracted", At(10, 0, 0, 0, 5.0), 5, 9, 0.0},
        {"the offset may go below the start", At(1, 0, 0, 0, 3.0), -2, 0, 0.0},
        {"a negative time truncates toward zero", At(10, 2, 0, -2.5), -2, 9, -0.5},
        {"a reversed range: the start wins", At(7, 0, 0, 0, 0, 10, 5), 10, 0, 0.0},
        // Single precision: the time loses what a float cannot hold, and a
        // final time within epsilon of its frame lies on it.
        {"a float time drops a tiny excess", At(10.0000001), 10, 9, 0.0},
        {"within epsilon of a frame is whole", At(10, 2, 0, 1e-7), 0, 9, 0.0},
        // Beyond the frame range a time saturates instead of converting to nothing.
        {"an enormous warp saturates", At(10, 2, 0, 1e30), 2147483647L, 9, 0.0},
        {"a NaN warp reads as frame 0", At(10, 2, 0, std::nan("")), 0, 9, 0.0},
    };
    for (const TimingCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTiming timing;
        TIME_IN_s in = c.in;
        TIME_OUT_s out{};
        bool raised = false;
        {
            kvtest::InvalidOperationWatch watch;
            timing.Update(in, out);
            raised = watch.Raised();
        }
        EXPECT_FALSE(raised);
        EXPECT_EQ(out.lFrame, c.frame);
        EXPECT_EQ(out.lFrameIndex, c.frameIndex);
        if (!(std::fabs(c.in.dWarpedTime) < 1e9)) continue;  // no fraction to speak of
        EXPECT_EQ(out.bIntegerFrame, c.fraction == 0.0);
        EXPECT_DOUBLE_EQ(out.dFraction, c.fraction);
        EXPECT_EQ(out.lCount, c.in.lEnd - c.in.lStart + 1);
    }
}

TEST(Timing, CountChangeIsReportedOnlyWhenTheCountChanges) {
    CTiming timing;
    struct Step {
        long start, end;
        bool changed;
    };
    const Step steps[] = {{1, 100, true}, {1, 100, false}, {11, 110, false}, {1, 50, true}, {10, 5, true}};
    for (const Step& s : steps) {
        TIME_IN_s in = At(3, 0, 0, 0, 0, s.start, s.end);
        TIME_OUT_s out{};
        out.bCountChanged = false;
        timing.Update(in, out);
        EXPECT_EQ(out.bCountChanged, s.changed) << s.start << ".." << s.end;
        // Update only ever sets the flag: a caller's true survives an unchanged count.
        out.bCountChanged = true;
        timing.Update(in, out);
        EXPECT_TRUE(out.bCountChanged);
    }
}

}  // namespace
