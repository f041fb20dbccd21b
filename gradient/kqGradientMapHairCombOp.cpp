// The gradient hair comb operator.
#include "kqGradientMapHairCombOp.h"

#include <cmath>
#include <vector>

#include "kqHelpers.h"
#include "kqLiveMapOp.h"

using namespace XSI;

namespace {

// The profile and the comb offsets advance by this step per guide point, so the
// tip sits at the end of both (t = 1).
const double kStep = 1.0 / 14.0;

double Distance(const MATH::CVector3& a, const MATH::CVector3& b) { return (a - b).GetLength(); }

// The emitter vertex of each guide; -1 for a guide that has none.
void RootList(const PolygonMesh& mesh, const Cluster& generatorCluster, long guides, long vertexCount,
              std::vector<LONG>& roots) {
    roots.assign(size_t(guides), -1);
    if (guides == vertexCount) {
        for (long i = 0; i < guides; ++i) roots[size_t(i)] = LONG(i);
        return;
    }
    if (!generatorCluster.IsValid()) {
        hlpLogError(L"Sorry, unable to retrieve the Hair Polygon Cluster!");
        return;
    }
    // The generator grows guides over its polygons' vertices in the cluster's
    // order, each vertex once.
    const CLongArray polygonIndices = generatorCluster.GetElements().GetArray();
    const CPolygonFaceRefArray polygons = mesh.GetPolygons();
    const LONG polygonCount = polygons.GetCount();
    std::vector<char> seen(size_t(vertexCount), 0);
    long next = 0;
    for (LONG e = 0; e < polygonIndices.GetCount() && next < guides; ++e) {
        const LONG p = polygonIndices[e];
        if (p < 0 || p >= polygonCount) continue;
        const CVertexRefArray corners = polygons[p].GetNeighborVertices(1);
        for (LONG c = 0; c < corners.GetCount() && next < guides; ++c) {
            const LONG v = corners.IndexAt(c);
            if (v < 0 || v >= vertexCount || seen[size_t(v)]) continue;
            seen[size_t(v)] = 1;
            roots[size_t(next++)] = v;
        }
    }
}

// The map's weight at every emitter vertex; vertices the map does not cover weigh 0.
void VertexWeights(const ClusterProperty& map, const Cluster& mapCluster, long vertexCount,
                   std::vector<double>& weights) {
    weights.assign(size_t(vertexCount), 0.0);
    CDoubleArray values = map.GetElements().GetArray();
    kqZeroNonFinite(values);
    const LONG count = values.GetCount();
    if (count == vertexCount) {
        for (LONG i = 0; i < count; ++i) weights[size_t(i)] = values[i];
        return;
    }
    if (!mapCluster.IsValid()) {
        hlpLogError(L"Sorry, unable to retrieve the Gradient Weightmap Cluster!");
        return;
    }
    const CLongArray elements = mapCluster.GetElements().GetArray();
    for (LONG j = 0; j < count && j < elements.GetCount(); ++j) {
        const LONG v = elements[j];
        if (v >= 0 && v < vertexCount) weights[size_t(v)] = values[j];
    }
}

// The mean position of the neighbours whose weight is `weight`; false when none has it.
bool MeanAt(const CVertexRefArray& neighbours, const MATH::CVector3Array& positions,
            const std::vector<double>& weights, double weight, MATH::CVector3& mean) {
    MATH::CVector3 sum;
    long n = 0;
    for (LONG k = 0; k < neighbours.GetCount(); ++k) {
        const LONG v = neighbours.IndexAt(k);
        if (weights[size_t(v)] != weight) continue;
        sum.AddInPlace(positions[v]);
        ++n;
    }
    if (n == 0) return false;
    mean = sum * (1.0 / double(n));
    return true;
}

}  // namespace

CStatus CkqGradientMapHairCombOp::Update(UpdateContext& ctxt, OutputPort& out) {
    Operator op = ctxt.GetOperator();
    CustomProperty property(op.GetInputPortAt(0, 1, 0).GetValue());
    if (!bool(property.GetParameterValue(L"Enable", DBL_MAX))) return CStatus::OK;

    const double combHigh = property.GetParameterValue(L"CombHigh", DBL_MAX);
    const double combWidth = property.GetParameterValue(L"CombWidth", DBL_MAX);
    const FCurve shape(property.GetParameterValue(L"Shape", DBL_MAX));

    const CPointRefArray hairPoints = Primitive(op.GetInputPortAt(0, 0, 0).GetValue()).GetGeometry().GetPoints();
    MATH::CVector3Array result = hairPoints.GetPositionArray();
    const long guides = result.GetCount() / kqHairGuidePoints;

    const PolygonMesh emitter(Primitive(op.GetInputPortAt(0, 3, 0).GetValue()).GetGeometry());
    const CVertexRefArray vertices = emitter.GetVertices();
    const MATH::CVector3Array positions = vertices.GetPositionArray();
    const MATH::CVector3Array normals = vertices.GetNormalArray();
    const long vertexCount = vertices.GetCount();

    std::vector<LONG> roots;
    RootList(emitter, Cluster(op.GetInputPortAt(0, 4, 0).GetValue()), guides, vertexCount, roots);

    std::vector<double> weights;
    VertexWeights(ClusterProperty(op.GetInputPortAt(0, 2, 0).GetValue()), Cluster(op.GetInputPortAt(1, 2, 0).GetValue()),
                  vertexCount, weights);

    // Both the profile and the offsets take t from the same running sum, so a
    // guide point and its profile value always pair up.
    double steps[kqHairGuidePoints];
    double profile[kqHairGuidePoints];
    double t = kStep;
    for (long k = 0; k < kqHairGuidePoints; ++k) {
        steps[k] = t;
        profile[k] = double(shape.Eval(CTime(100.0 * t))) / 100.0;
        t += kStep;
    }

    MATH::CVector3 offsets[kqHairGuidePoints];
    for (long i = 0; i < guides; ++i) {
        const LONG r = roots[size_t(i)];
        if (r < 0) continue;
        const CVertexRefArray neighbours = vertices[r].GetNeighborVertices(1);
        // A root without neighbours has no gradient to follow.
        if (neighbours.GetCount() == 0) continue;

        double highest = -2.0;
        double lowest = 2.0;
        for (LONG k = 0; k < neighbours.GetCount(); ++k) {
            const double w = weights[size_t(neighbours.IndexAt(k))];
            if (w >= highest) highest = w;
            if (w <= lowest) lowest = w;
        }
        if (highest == lowest) continue;

        const MATH::CVector3& root = positions[r];
        const MATH::CVector3& normal = normals[r];
        // Weights beyond the scan's starting bounds (or not numbers) can leave an
        // extreme that no neighbour holds: there is no gradient to follow then.
        MATH::CVector3 high, low;
        if (!MeanAt(neighbours, positions, weights, highest, high) ||
            !MeanAt(neighbours, positions, weights, lowest, low))
            continue;
        MATH::CVector3 gradient;
        gradient.Sub(high, low);
        MATH::CVector3 comb;
        comb.Cross(normal, gradient);
        comb.Cross(comb, normal);
        if (comb.GetLengthSquared() != 0.0) comb.NormalizeInPlace();

        const long first = i * kqHairGuidePoints;
        double newLength = 0.0;
        double oldLength = 0.0;
        for (long k = 0; k < kqHairGuidePoints; ++k) {
            offsets[k] = combWidth * steps[k] * comb + combHigh * profile[k] * normal;
            newLength += k == 0 ? offsets[0].GetLength() : Distance(offsets[k], offsets[k - 1]);
            oldLength += k == 0 ? Distance(root, result[first]) : Distance(result[first + k], result[first + k - 1]);
        }
        // With both sliders at 0 every offset is the root itself: no length to
        // match, so the guide stays as it came rather than collapsing.
        // NaN apart, as an ordered comparison with it raises the invalid-operation exception.
        if (std::isnan(newLength) || newLength <= 0.0) continue;

        const double ratio = oldLength / newLength;
        for (long k = 0; k < kqHairGuidePoints; ++k) result[first + k] = root + ratio * offsets[k];
    }

    Primitive(CRef(out.GetValue())).GetGeometry().GetPoints().PutPositionArray(result);
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus kqGradientMapHairCombOp_Init(UpdateContext& ctxt) {
    ctxt.PutUserData(CValue(static_cast<void*>(new CkqGradientMapHairCombOp())));
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus kqGradientMapHairCombOp_Update(UpdateContext& ctxt, OutputPort& out) {
    CkqGradientMapHairCombOp* op = static_cast<CkqGradientMapHairCombOp*>(static_cast<void*>(ctxt.GetUserData()));
    // Without the user data of its Init the hair keeps what it holds.
    if (!op) return CStatus::OK;
    return op->Update(ctxt, out);
}

XSIPLUGINCALLBACK CStatus kqGradientMapHairCombOp_Term(UpdateContext& ctxt) {
    CkqGradientMapHairCombOp* op = static_cast<CkqGradientMapHairCombOp*>(static_cast<void*>(ctxt.GetUserData()));
    delete op;
    ctxt.PutUserData(CValue());
    return CStatus::OK;
}
