// The gradient curve map operator: for every point of a mesh, where along the
// nearest connected curve the point lies.
#pragma once

#include <vector>

#include "kqLiveMapOp.h"

/// The operator's user data: live-map state, per-frame cache, and the buffers of
/// an evaluation kept from one evaluation to the next.
class CkqGradientCurveMapOp : public CLiveMapOp, public CFrameCache {
public:
    XSI::CStatus Update(XSI::UpdateContext& ctxt, XSI::OutputPort& out);

    // Steps of the shared skeleton.
    void ReadParameters(CLiveEvaluation& eval);
    void Compute(CLiveEvaluation& eval, XSI::CDoubleArray& result);

    // Parameters of the current evaluation.
    long lPostProcess = 0;
    double dMin = 0.0;
    double dMax = 1.0;

private:
    std::vector<double> oPointValues;   // one per point of the mesh
    std::vector<double> oBestDistance;  // squared distance of the connexion holding each element
    std::vector<XSI::NurbsCurve> oCurves;
};

/// Applies the gradient curve operator on one weight map carrying its property.
XSI::CRef hlpApplyGradientCurveMapOp(XSI::CustomProperty& property, XSI::ClusterProperty weightMap);
