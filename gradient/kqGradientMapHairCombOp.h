// The gradient hair comb operator: lays each guide hair of a hair object down
// along the gradient of a weight map painted on the emitter mesh.
#pragma once

#include "kqCommon.h"

/// Points per guide hair: guide i is points 14 i to 14 i + 13, root first.
static const long kqHairGuidePoints = 14;

/// The operator's user data. It keeps nothing between evaluations: every update
/// recomputes every guide from the hair as it arrives.
class CkqGradientMapHairCombOp {
public:
    /// Combs the guides of the hair at port (0,0) and writes them to `out`.
    XSI::CStatus Update(XSI::UpdateContext& ctxt, XSI::OutputPort& out);
};
