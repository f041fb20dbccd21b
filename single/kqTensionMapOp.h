// The tension map operator: a weight per point from how much the mesh around it
// is stretched or compressed against a reference pose kept in a user-data blob.
#pragma once

#include <vector>

#include "kqLiveMapOp.h"

/// The mean squared neighbour distance of every vertex of a polygon mesh: for
/// each polygon around a vertex, the squared distances to that polygon's
/// vertices, counting only those above zero. A vertex with nothing to count
/// measures 0. The reference pose and the live pose go through the same
/// instructions, so an unchanged pose gives exactly the stored values.
class CTensionMeasure {
public:
    /// Fills `out` with one value per vertex of `mesh`, in vertex index order.
    /// An invalid mesh gives no value.
    void Measure(const XSI::PolygonMesh& mesh, std::vector<double>& out);

private:
    // Kept from one call to the next so that a live evaluation reuses the memory.
    std::vector<double> oPositions;     // 3 doubles per vertex
    std::vector<XSI::LONG> oPolygonStart;    // polygon p's vertices: oPolygonVertices[start[p] .. start[p + 1])
    std::vector<XSI::LONG> oPolygonVertices;
    std::vector<XSI::LONG> oVertexStart;     // vertex v's polygons: oVertexPolygons[start[v] .. start[v + 1])
    std::vector<XSI::LONG> oVertexPolygons;
    std::vector<XSI::LONG> oFill;            // next free entry of each vertex while filling oVertexPolygons
};

/// The tension of one vertex from its live measure m and its reference r:
/// (m / r - 1) * factor; 0 where the reference is zero or not a number, and
/// where that value overflows.
double kqTensionOf(double measure, double reference, double factor);

/// The blob's size in bytes for a mesh of `vertexCount` vertices: 8 per vertex.
unsigned long long kqTensionBlobSize(long vertexCount);

/// The operator's user data: live-map state, per-frame cache, and the buffers
/// of an evaluation kept from one evaluation to the next.
class CkqTensionMapOp : public CLiveMapOp, public CFrameCache {
public:
    XSI::CStatus Update(XSI::UpdateContext& ctxt, XSI::OutputPort& out);

    // Steps of the shared skeleton.
    void ReadParameters(CLiveEvaluation& eval);
    void Compute(CLiveEvaluation& eval, XSI::CDoubleArray& result);

    // Parameters of the current evaluation.
    long lPostProcess = 0;
    double dMin = -1.0;
    double dMax = 1.0;
    double dFactor = 1.0;

private:
    CTensionMeasure oMeasure;
    std::vector<double> oLive;     // measure of every vertex
    std::vector<double> oTension;  // post-processed tension of every vertex
};

// ---- property and commands ---------------------------------------------------------

/// Builds the tension page on `layout` (the property's own when invalid); the
/// caching controls only when the property's OpMode is 2.
XSI::CStatus Korvane_kqTensionMapProp_RebuildLayout(XSI::CustomProperty& property, XSI::PPGLayout layout);

/// Creates the reference blob on the weight map's object, stores its name in the
/// property's BlobFullPath, writes the first reference pose and applies the operator.
XSI::CRef hlpApplyTensionMapOp(XSI::CustomProperty& property, XSI::ClusterProperty weightMap);
