// The tension map operator.
#include "kqTensionMapOp.h"

#include <cmath>
#include <cstring>

#include "kqWeightPostProcess.h"

using namespace XSI;

namespace {

// Where the tension property keeps what the shared skeleton reads.
const CCachedKindDesc kTensionDesc = {2, 1, 5, 6, 7};

// Parameter positions on the property.
enum {
    kOpWeightPostProcess = 2,
    kMin = 3,
    kMax = 4,
    kFactor = 8,
    kBlobFullPath = 9,
};

const long kBlobGroup = 3;
const long kObjectGroup = 1;

}  // namespace

// ---- measure ----------------------------------------------------------------------------

void CTensionMeasure::Measure(const PolygonMesh& mesh, std::vector<double>& out) {
    out.clear();
    if (!mesh.IsValid()) return;

    const MATH::CVector3Array positions = mesh.GetVertices().GetPositionArray();
    const LONG nbVertices = positions.GetCount();
    oPositions.resize(3 * size_t(nbVertices));
    for (LONG v = 0; v < nbVertices; ++v) {
        const MATH::CVector3& p = positions[v];
        oPositions[3 * size_t(v)] = p.GetX();
        oPositions[3 * size_t(v) + 1] = p.GetY();
        oPositions[3 * size_t(v) + 2] = p.GetZ();
    }

    // The polygons' vertex lists, then their inverse: the polygons around each
    // vertex, which are the vertex's neighbour polygons at distance 1. Building
    // the inverse once costs far less than asking the host vertex by vertex.
    const CPolygonFaceRefArray polygons = mesh.GetPolygons();
    const LONG nbPolygons = polygons.GetCount();
    oPolygonStart.assign(size_t(nbPolygons) + 1, 0);
    oPolygonVertices.clear();
    oVertexStart.assign(size_t(nbVertices) + 1, 0);
    for (LONG p = 0; p < nbPolygons; ++p) {
        const CVertexRefArray vertices = polygons[p].GetVertices();
        const LONG n = vertices.GetCount();
        for (LONG i = 0; i < n; ++i) {
            const LONG v = vertices.IndexAt(i);
            // A vertex the positions do not know cannot be measured against.
            if (v < 0 || v >= nbVertices) continue;
            oPolygonVertices.push_back(v);
        }
        oPolygonStart[size_t(p) + 1] = LONG(oPolygonVertices.size());
    }

    // A polygon that names a vertex twice is still one polygon around it.
    auto forEachIncidence = [&](auto&& visit) {
        for (LONG p = 0; p < nbPolygons; ++p) {
            const LONG begin = oPolygonStart[size_t(p)];
            const LONG end = oPolygonStart[size_t(p) + 1];
            for (LONG i = begin; i < end; ++i) {
                const LONG v = oPolygonVertices[size_t(i)];
                bool seen = false;
                for (LONG j = begin; j < i && !seen; ++j) seen = oPolygonVertices[size_t(j)] == v;
                if (!seen) visit(v, p);
            }
        }
    };
    forEachIncidence([&](LONG v, LONG) { ++oVertexStart[size_t(v) + 1]; });
    for (LONG v = 0; v < nbVertices; ++v) oVertexStart[size_t(v) + 1] += oVertexStart[size_t(v)];
    oVertexPolygons.resize(size_t(oVertexStart[size_t(nbVertices)]));
    oFill.assign(oVertexStart.begin(), oVertexStart.end() - 1);
    forEachIncidence([&](LONG v, LONG p) { oVertexPolygons[size_t(oFill[size_t(v)]++)] = p; });

    out.resize(size_t(nbVertices));
    const double* xyz = oPositions.data();
    for (LONG v = 0; v < nbVertices; ++v) {
        const double* a = xyz + 3 * size_t(v);
        double sum = 0.0;
        long count = 0;
        for (LONG k = oVertexStart[size_t(v)]; k < oVertexStart[size_t(v) + 1]; ++k) {
            const LONG p = oVertexPolygons[size_t(k)];
            for (LONG i = oPolygonStart[size_t(p)]; i < oPolygonStart[size_t(p) + 1]; ++i) {
                const double* b = xyz + 3 * size_t(oPolygonVertices[size_t(i)]);
                const double dx = a[0] - b[0];
                const double dy = a[1] - b[1];
                const double dz = a[2] - b[2];
                const double d = dx * dx + dy * dy + dz * dz;
                if (d > 0.0) {
                    sum += d;
                    ++count;
                }
            }
        }
        out[size_t(v)] = count > 0 ? sum / double(count) : 0.0;
    }
}

double kqTensionOf(double measure, double reference, double factor) {
    // A vertex measured with nothing to count was stored as 0: no tension rather than a division by it.
    if (reference == 0.0 || std::isnan(reference)) return 0.0;
    // Nor from a stretch that the arithmetic cannot hold: a reference so small
    // that the ratio, or the ratio times the factor, overflows (a factor of 0
    // would then make it NaN), or a pose so large that its measure overflowed.
    const double tension = (measure / reference - 1.0) * factor;
    return std::isfinite(tension) ? tension : 0.0;
}

unsigned long long kqTensionBlobSize(long vertexCount) {
    return vertexCount > 0 ? 8ULL * static_cast<unsigned long long>(vertexCount) : 0ULL;
}

// ---- evaluation ----------------------------------------------------------------------

CStatus CkqTensionMapOp::Update(UpdateContext& ctxt, OutputPort& out) {
    return kqCachedUpdate(*this, kTensionDesc, ctxt, out);
}

void CkqTensionMapOp::ReadParameters(CLiveEvaluation& eval) {
    const CParameterRefArray& params = eval.params;
    lPostProcess = long(kqParamValue(params, kOpWeightPostProcess));
    dMin = double(kqParamValue(params, kMin));
    dMax = double(kqParamValue(params, kMax));
    dFactor = double(kqParamValue(params, kFactor));

    // BlobFullPath follows a renaming of the object or of the blob, so that the
    // page's Reset Reference Pose button still finds it. A blob that is gone has
    // no name to give: the last one known is kept.
    const UserDataBlob blob(eval.ctxt.GetOperator().GetInputPortAt(0, kBlobGroup, 0).GetValue());
    Parameter blobFullPath = params.GetItem(kBlobFullPath);
    if (blob.IsValid() && blobFullPath.IsValid()) {
        const CString name = blob.GetFullName();
        if (blobFullPath.GetValue(kqCurrentTime).GetAsText() != name) blobFullPath.PutValue(CValue(name), kqCurrentTime);
    }
}

void CkqTensionMapOp::Compute(CLiveEvaluation& eval, CDoubleArray& result) {
    Operator op = eval.ctxt.GetOperator();
    const Primitive primitive(op.GetInputPortAt(0, kObjectGroup, 0).GetValue());
    const PolygonMesh mesh(primitive.GetGeometry(kqCurrentTime));
    const UserDataBlob blob(op.GetInputPortAt(0, kBlobGroup, 0).GetValue());

    const long nbVertices = mesh.IsValid() ? long(mesh.GetVertices().GetCount()) : 0;
    const unsigned char* bytes = nullptr;
    unsigned int size = 0;
    if (blob.IsValid()) blob.GetValue(bytes, size);
    if (size != kqTensionBlobSize(nbVertices) || (size > 0 && bytes == nullptr)) {
        // The zeros the result starts with are what a frame without a usable reference shows.
        Application().LogMessage(
            L"UserDataBlob has not the expected Size, please refresh it by clicking on the Reset Reference Pose "
            L"button",
            siErrorMsg);
        return;
    }
    oMeasure.Measure(mesh, oLive);
    // Both counts come from one geometry; the guard keeps every read below inside the blob.
    if (long(oLive.size()) != nbVertices) return;

    CWeightPostProcess post(lPostProcess, dMin, dMax);
    oTension.resize(size_t(nbVertices));
    for (long v = 0; v < nbVertices; ++v) {
        // The blob's bytes carry no alignment guarantee.
        double reference;
        std::memcpy(&reference, bytes + 8 * size_t(v), sizeof reference);
        oTension[size_t(v)] = post.ProcessValue(kqTensionOf(oLive[size_t(v)], reference, dFactor));
    }

    const LONG count = result.GetCount();
    const LONG nbElements = eval.elements.GetCount() < count ? eval.elements.GetCount() : count;
    for (LONG k = 0; k < nbElements; ++k) {
        const LONG v = eval.elements[k];
        // An element naming no vertex of the mesh keeps its zero.
        if (v >= 0 && v < nbVertices) result[k] = oTension[size_t(v)];
    }
    post.ChangeRange(result);
}

// ---- callbacks --------------------------------------------------------------------------

XSIPLUGINCALLBACK CStatus kqTensionMapOp_Init(UpdateContext& ctxt) {
    ctxt.PutUserData(CValue(static_cast<void*>(new CkqTensionMapOp())));
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus kqTensionMapOp_Update(UpdateContext& ctxt, OutputPort& out) {
    CkqTensionMapOp* op = static_cast<CkqTensionMapOp*>(static_cast<void*>(ctxt.GetUserData()));
    // Without the state of its Init the operator has nothing to run on; the
    // output then keeps what it holds.
    if (!op) return CStatus::OK;
    return op->Update(ctxt, out);
}

XSIPLUGINCALLBACK CStatus kqTensionMapOp_Term(UpdateContext& ctxt) {
    CkqTensionMapOp* op = static_cast<CkqTensionMapOp*>(static_cast<void*>(ctxt.GetUserData()));
    delete op;
    ctxt.PutUserData(CValue());
    return CStatus::OK;
}
