// The gradient curve map operator.
#include "kqGradientCurveMapOp.h"

#include <algorithm>

#include "kqHelpers.h"
#include "kqWeightPostProcess.h"

using namespace XSI;

namespace {

// Where the gradient curve property keeps what the shared skeleton reads.
const CCachedKindDesc kGradientCurveDesc = {2, 1, 5, 6, 7};

// Parameter positions on the property.
enum {
    kOpWeightPostProcess = 2,
    kMin = 3,
    kMax = 4,
    kFirstConnexion = 9,
};

const long kConnexionGroup = 3;

// A point farther than this (squared) from every enabled curve is claimed by none.
const double kUnclaimedDistance = 1000000.0;

}  // namespace

CStatus CkqGradientCurveMapOp::Update(UpdateContext& ctxt, OutputPort& out) {
    return kqCachedUpdate(*this, kGradientCurveDesc, ctxt, out);
}

void CkqGradientCurveMapOp::ReadParameters(CLiveEvaluation& eval) {
    const CParameterRefArray& params = eval.params;
    lPostProcess = long(kqParamValue(params, kOpWeightPostProcess));
    dMin = double(kqParamValue(params, kMin));
    dMax = double(kqParamValue(params, kMax));
    // The connexion section and the connexion commands find the operator by this name.
    eval.property.PutParameterValue(L"OperatorFullPath", CValue(eval.ctxt.GetOperator().GetFullName()),
                                    kqCurrentTime);
}

void CkqGradientCurveMapOp::Compute(CLiveEvaluation& eval, CDoubleArray& result) {
    Operator op = eval.ctxt.GetOperator();
    const LONG n = op.GetNumInstancesInGroup(kConnexionGroup);
    // Without connexions the zeros stand as they are, not even range-changed.
    if (n <= 0) return;

    CWeightPostProcess post(lPostProcess, dMin, dMax);
    Primitive primitive(CRef(InputPort(op.GetPortAt(0, 1, 0).GetRef()).GetValue()));
    KinematicState kinematics(CRef(InputPort(op.GetPortAt(1, 1, 0).GetRef()).GetValue()));
    const MATH::CVector3Array points = PolygonMesh(primitive.GetGeometry()).GetVertices().GetPositionArray();
    const MATH::CTransformation objectGlobal = kinematics.GetTransform();
    const LONG pointCount = points.GetCount();

    // The weight map lives on the cluster, so both counts agree; should they not,
    // only the elements both describe are computed.
    const LONG m = std::min(eval.inputWeights.GetCount(), std::min(eval.elements.GetCount(), result.GetCount()));
    oPointValues.assign(size_t(pointCount), 0.0);
    oBestDistance.assign(size_t(m), kUnclaimedDistance);

    const CParameterRefArray& params = eval.params;
    for (LONG i = 0; i < n; ++i) {
        // A connexion whose pair the page has not made yet reads as disabled.
        const bool enabled = bool(kqParamValue(params, kFirstConnexion + 2 * i));
        const double factor = double(kqParamValue(params, kFirstConnexion + 2 * i + 1));
        if (!enabled) {
            // Its geometry is not even fetched.
            Application().LogMessage(L"Connexion Not Enabled", siInfoMsg);
            continue;
        }
        Application().LogMessage(L"Connexion Enabled", siInfoMsg);

        Primitive connected(CRef(InputPort(op.GetPortAt(0, kConnexionGroup, i).GetRef()).GetValue()));
        KinematicState connectedKine(CRef(InputPort(op.GetPortAt(1, kConnexionGroup, i).GetRef()).GetValue()));
        const NurbsCurveList list(connected.GetGeometry());
        const MATH::CTransformation curveGlobal = connectedKine.GetTransform();
        const CNurbsCurveRefArray curves = list.GetCurves();
        oCurves.clear();
        for (LONG k = 0; k < curves.GetCount(); ++k) oCurves.push_back(curves[k]);

        for (LONG e = 0; e < m; ++e) {
            const LONG p = eval.elements[e];
            if (p < 0 || p >= pointCount) continue;
            const MATH::CVector3 q = MATH::MapObjectPositionToObjectSpace(objectGlobal, curveGlobal, points[p]);
            LONG k = 0;
            double d2 = 0.0, u = 0.0;
            MATH::CVector3 closest;
            // Something that is not a curve list (or holds no curve) has no
            // closest point: its connexion claims nothing.
            if (!list.GetClosestCurvePosition(q, k, d2, u, closest).Succeeded()) continue;
            if (k < 0 || size_t(k) >= oCurves.size()) continue;
            if (!(oBestDistance[size_t(e)] > d2)) continue;
            double normalized = 0.0;
            oCurves[size_t(k)].GetNormalizedUFromU(u, normalized);
            oPointValues[size_t(p)] = post.ProcessValue(normalized * factor);
            oBestDistance[size_t(e)] = d2;
        }
    }

    for (LONG e = 0; e < m; ++e) {
        const LONG p = eval.elements[e];
        if (p >= 0 && p < pointCount) result[e] = oPointValues[size_t(p)];
    }
    post.ChangeRange(result);
}

CRef hlpApplyGradientCurveMapOp(CustomProperty& property, ClusterProperty weightMap) {
    // The operator reads the map, the map's object (geometry and kinematics) and the property.
    Cluster cluster(weightMap.GetParent());
    Primitive primitive(cluster.GetParent());
    X3DObject object(primitive.GetParent());
    return hlpApplyOp(L"kqGradientCurveMapOp",
               weightMap.GetFullName() + L";" + object.GetFullName() + L";" + property.GetFullName());
}

// ---- callbacks --------------------------------------------------------------------------

XSIPLUGINCALLBACK CStatus kqGradientCurveMapOp_Init(UpdateContext& ctxt) {
    ctxt.PutUserData(CValue(static_cast<void*>(new CkqGradientCurveMapOp())));
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus kqGradientCurveMapOp_Update(UpdateContext& ctxt, OutputPort& out) {
    CkqGradientCurveMapOp* op = static_cast<CkqGradientCurveMapOp*>(static_cast<void*>(ctxt.GetUserData()));
    // Without the state of its Init the operator has nothing to run on; the
    // output then keeps what it holds.
    if (!op) return CStatus::OK;
    return op->Update(ctxt, out);
}

XSIPLUGINCALLBACK CStatus kqGradientCurveMapOp_Term(UpdateContext& ctxt) {
    CkqGradientCurveMapOp* op = static_cast<CkqGradientCurveMapOp*>(static_cast<void*>(ctxt.GetUserData()));
    delete op;
    ctxt.PutUserData(CValue());
    return CStatus::OK;
}
