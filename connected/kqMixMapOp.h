// The mix map operator: a weight map made from a weighted combination of the
// weight maps connected to it, live or held.
#pragma once

#include "kqLiveMapOp.h"

/// The operator's user data. It keeps the live-map state alone (no frame
/// cache): every live evaluation also stores its result in oHeldWeights, so
/// that switching to Hold freezes the last live result; only a Hold that
/// follows creation or a disabled evaluation captures the input weights.
class CkqMixMapOp : public CLiveMapOp {
public:
    /// One evaluation of the output port. Every path returns OK; a port other
    /// than "OutWeightMap" and a disabled property leave the output untouched.
    XSI::CStatus Update(XSI::UpdateContext& ctxt, XSI::OutputPort& out);
};
