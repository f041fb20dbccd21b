#include "CTiming.h"

#include <cmath>

namespace {

// Truncation toward zero. A time beyond the 32-bit frame range (a huge scale or
// offset, an infinite warp) saturates, and a NaN time reads as frame 0: a plain
// conversion of such a float has no defined result.
long Truncate(float t) {
    if (std::isnan(t)) return 0;
    if (t >= 2147483647.0f) return 2147483647L;
    if (t <= -2147483648.0f) return -2147483647L - 1;
    return long(t);
}

}  // namespace

CTiming::CTiming() : lLastCount(-1) {}

CTiming::~CTiming() {}

void CTiming::Update(TIME_IN_s& in, TIME_OUT_s& out) {
    // Single precision throughout: the whole-frame test below relies on it.
    out.fTime = float(in.dTime);

    out.lCount = in.lEnd - in.lStart + 1;
    if (lLastCount != out.lCount) {
        out.bCountChanged = true;
        lLastCount = out.lCount;
    }

    // When the range is reversed the start wins.
    const float e = float(in.lEnd);
    const float s = float(in.lStart);
    const float m = out.fTime > e ? e : out.fTime;
    out.fTime = s > m ? s : m;

    // The slot follows the clamped time, before any retiming or offset.
    out.lFrameIndex = Truncate(out.fTime) - in.lStart;

    if (in.lTimingMode == 1) {
        const float k = float(in.dTimingScale);
        // A negative scale plays the range backwards from its end.
        const float base = in.dTimingScale >= 0.0 ? s : e;
        out.fTime = (out.fTime - s) * k + base;
    } else if (in.lTimingMode == 2) {
        out.fTime = float(in.dWarpedTime);
    }

    out.fTime = out.fTime - float(in.dOffset);
    out.lFrame = Truncate(out.fTime);

    const float f = float(out.lFrame);
    const float eps = 1.1920929e-7f;
    // A time beyond the frame range (or not a number) reads as the frame it
    // saturated to: it has no next frame to blend with, and the distance to its
    // frame would weigh that blend by an infinity.
    // NaN is tested apart: ordered comparisons with it raise the invalid-operation
    // exception, which a host may trap.
    const bool inRange = !std::isnan(out.fTime) && out.fTime > -2147483648.0f && out.fTime < 2147483648.0f;
    if (inRange && (f - eps > out.fTime || out.fTime > f + eps)) {
        out.bIntegerFrame = false;
        out.dFraction = double(out.fTime - f);
    } else {
        out.bIntegerFrame = true;
        out.dFraction = 0.0;
    }
}
