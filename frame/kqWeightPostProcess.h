// Post-processing of computed weights: none, clamp, or change range.
#pragma once

#include "kqCommon.h"

/// Lives for one evaluation: set up from the kind's parameters, every computed
/// value goes through ProcessValue, the finished array through ChangeRange.
class CWeightPostProcess {
public:
    /// Which bound a clamp applies last, and so which one wins when Min is not below Max.
    enum EClampOrder {
        kUpperThenLower,  // limit by Max, then by Min: Min wins (every kind but the mix map)
        kLowerThenUpper,  // limit by Min, then by Max: Max wins (the mix map)
    };

    CWeightPostProcess(long mode, double minValue, double maxValue, EClampOrder order = kUpperThenLower);

    /// Clamps (mode 1) or tracks (mode 2) one value; other modes return it unchanged.
    double ProcessValue(double w);
    /// Takes in what a copy of this one tracked over values that come after all
    /// the values this one has seen: then the tracked range is the one of
    /// processing every value here, in order.
    void Merge(const CWeightPostProcess& later);
    /// Mode 2: remaps the array from the tracked range onto [Min, Max].
    void ChangeRange(XSI::CDoubleArray& weights) const;

    long lMode;
    double dMin;
    double dMax;
    double dTrackedMax;
    double dTrackedMin;
    EClampOrder eClampOrder;
};
