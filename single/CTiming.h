// Turns an evaluation's current time into the cache map's frames: the memory slot
// of the current frame and the frame of the cache file after retiming and offset.
#pragma once

/// What the cache operator knows of the current evaluation.
struct TIME_IN_s {
    double dTime;         // current frame
    long lStart;          // StartFrame
    long lEnd;            // EndFrame
    double dOffset;       // frames subtracted from the retimed time
    long lTimingMode;     // 0 none, 1 scaling, 2 warping
    double dTimingScale;  // scaling factor
    double dWarpedTime;   // the warp curve's value at the current frame
};

struct TIME_OUT_s {
    long lCount;         // lEnd - lStart + 1
    long lFrameIndex;    // memory slot of the clamped current frame
    bool bCountChanged;  // set, never cleared, when lCount differs from the previous Update's
    bool bIntegerFrame;  // the final time lies on a whole frame
    double dFraction;    // final time - lFrame; 0 on a whole frame
    long lFrame;         // frame of the cache file: the final time truncated toward zero
    float fTime;         // the final time: clamped, retimed, offset
};

class CTiming {
public:
    CTiming();
    ~CTiming();

    /// Fills every field of `out` but bCountChanged, which the caller clears
    /// before the call and which this only ever sets.
    void Update(TIME_IN_s& in, TIME_OUT_s& out);

    long lLastCount;
};
