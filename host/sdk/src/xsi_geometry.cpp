// Geometry views: every read goes through a snapshot of the primitive's points at
// one time, sharing the topology tables built once per topology.
#include <algorithm>

#include "mesh_topology.h"
#include "nurbs_model.h"
#include "scene.h"
#include "xsi_geometry.h"

namespace XSI {

using kvhost::GeometryKind;
using kvhost::GeometrySnapshot;
using kvhost::MeshTopology;
using kvhost::Node;
using kvhost::TheScene;

namespace {

// Null when there is no snapshot or its geometry has no mesh topology, such as curves and
// surfaces; every topology query below then returns an empty array.
const MeshTopology* Topo(const GeometryHandle& g) {
    return g.snapshot && g.snapshot->topology ? g.snapshot->topology.get() : nullptr;
}

template <typename Span>
std::vector<LONG> ToLongs(const Span& span) {
    std::vector<LONG> out;
    out.reserve(span.size());
    for (int v : span) out.push_back(LONG(v));
    return out;
}

// Normals are built on first use and cached in the snapshot; they are only built when each point
// is a mesh vertex, else the table stays empty and callers return zero vectors.
const std::vector<double>& Normals(const GeometrySnapshot& s) {
    if (s.normals.empty() && s.topology && s.topology->VertexCount() == s.PointCount())
        s.normals = kvhost::PointNormals(*s.topology, s.xyz);
    return s.normals;
}

GeometryHandle HandleOf(const CRef& geometryNode) {
    kvhost::Scene& sc = TheScene();
    Node* g = sc.Get(geometryNode);
    if (!g) return GeometryHandle();
    // The geometry node's parent is the primitive, so this snapshots the primitive's points at the
    // scene's current frame.
    return GeometryHandle{sc.Snapshot(g->parent, sc.frame)};
}

}  // namespace

CLongArray CComponentRefArray::GetIndexArray() const {
    // An identity array keeps only a count; its indices are made here as 0 to count minus 1.
    if (!m_identity) return CLongArray(m_indices);
    CLongArray out(m_count);
    for (LONG i = 0; i < m_count; ++i) out[i] = i;
    return out;
}

// ---- components ------------------------------------------------------------------

MATH::CVector3 Point::GetPosition() const {
    const GeometrySnapshot* s = m_geometry.snapshot.get();
    // An index out of range, or no snapshot, gives a zero vector rather than an error.
    if (!s || m_index < 0 || m_index >= s->PointCount()) return MATH::CVector3();
    const double* p = &s->xyz[size_t(m_index) * 3];
    return MATH::CVector3(p[0], p[1], p[2]);
}

MATH::CVector3 Point::GetNormal() const {
    const GeometrySnapshot* s = m_geometry.snapshot.get();
    if (!s || m_index < 0 || m_index >= s->PointCount()) return MATH::CVector3();
    const auto& n = Normals(*s);
    // Guards against the empty normals table of a geometry that is no mesh.
    if (n.size() < size_t(m_index + 1) * 3) return MATH::CVector3();
    return MATH::CVector3(n[size_t(m_index) * 3], n[size_t(m_index) * 3 + 1], n[size_t(m_index) * 3 + 2]);
}

CSampleRefArray Point::GetSamples() const {
    const MeshTopology* t = Topo(m_geometry);
    if (!t) return CSampleRefArray();
    return CSampleRefArray(m_geometry, ToLongs(t->VertexSamples(int(m_index))));
}

CVertexRefArray Vertex::GetNeighborVertices(LONG distance) const {
    const MeshTopology* t = Topo(m_geometry);
    // A distance below 1 returns no vertices; distance 1 is the direct neighbours, larger ones go
    // to VertexRing.
    if (!t || distance < 1) return CVertexRefArray();
    if (distance == 1) return CVertexRefArray(m_geometry, ToLongs(t->VertexNeighborVertices(int(m_index))));
    return CVertexRefArray(m_geometry, ToLongs(t->VertexRing(int(m_index), int(distance))));
}

CPolygonFaceRefArray Vertex::GetNeighborPolygons(LONG) const {
    const MeshTopology* t = Topo(m_geometry);
    if (!t) return CPolygonFaceRefArray();
    return CPolygonFaceRefArray(m_geometry, ToLongs(t->VertexNeighborPolygons(int(m_index))));
}

CEdgeRefArray Vertex::GetNeighborEdges(LONG) const {
    const MeshTopology* t = Topo(m_geometry);
    if (!t) return CEdgeRefArray();
    return CEdgeRefArray(m_geometry, ToLongs(t->VertexNeighborEdges(int(m_index))));
}

CSampleRefArray Facet::GetSamples() const {
    const MeshTopology* t = Topo(m_geometry);
    if (!t) return CSampleRefArray();
    return CSampleRefArray(m_geometry, ToLongs(t->PolygonSamples(int(m_index))));
}

CVertexRefArray Facet::GetVertices() const {
    const MeshTopology* t = Topo(m_geometry);
    if (!t) return CVertexRefArray();
    return CVertexRefArray(m_geometry, ToLongs(t->PolygonVertices(int(m_index))));
}

CVertexRefArray PolygonFace::GetNeighborVertices(LONG) const { return GetVertices(); }

CPolygonFaceRefArray PolygonFace::GetNeighborPolygons(LONG) const {
    const MeshTopology* t = Topo(m_geometry);
    if (!t) return CPolygonFaceRefArray();
    return CPolygonFaceRefArray(m_geometry, ToLongs(t->PolygonNeighborPolygons(int(m_index))));
}

CEdgeRefArray PolygonFace::GetEdges() const {
    const MeshTopology* t = Topo(m_geometry);
    if (!t) return CEdgeRefArray();
    return CEdgeRefArray(m_geometry, ToLongs(t->PolygonEdges(int(m_index))));
}

CVertexRefArray Edge::GetVertices() const {
    const MeshTopology* t = Topo(m_geometry);
    if (!t) return CVertexRefArray();
    auto ends = t->EdgeVertices(int(m_index));
    // A negative first end marks an index that has no edge, which gives an empty array.
    if (ends[0] < 0) return CVertexRefArray();
    return CVertexRefArray(m_geometry, std::vector<LONG>{ends[0], ends[1]});
}

CVertexRefArray Edge::GetNeighborVertices(LONG) const { return GetVertices(); }

CPolygonFaceRefArray Edge::GetNeighborPolygons(LONG) const {
    const MeshTopology* t = Topo(m_geometry);
    if (!t) return CPolygonFaceRefArray();
    return CPolygonFaceRefArray(m_geometry, ToLongs(t->EdgePolygons(int(m_index))));
}

CVertexRefArray CPolygonFaceRefArray::GetNeighborVertices(LONG) const {
    const MeshTopology* t = Topo(m_geometry);
    if (!t) return CVertexRefArray();
    std::vector<LONG> out;
    LONG corners = 0;
    // Counts the corners first to pick how duplicates are found.
    for (LONG i = 0; i < m_count; ++i) corners += LONG(t->PolygonVertices(int(IndexAt(i))).size());
    // The polygons around one vertex have a few corners: a look through what is
    // kept costs less than flags over the whole mesh, which made a query per
    // vertex cost the size of the mesh.
    if (corners <= 64) {
        // Vertices come once each, in the order first met in the polygons.
        for (LONG i = 0; i < m_count; ++i)
            for (int v : t->PolygonVertices(int(IndexAt(i))))
                if (std::find(out.begin(), out.end(), LONG(v)) == out.end()) out.push_back(v);
        return CVertexRefArray(m_geometry, std::move(out));
    }
    std::vector<char> seen(size_t(t->VertexCount()), 0);
    for (LONG i = 0; i < m_count; ++i)
        for (int v : t->PolygonVertices(int(IndexAt(i))))
            if (!seen[size_t(v)]) {
                seen[size_t(v)] = 1;
                out.push_back(v);
            }
    return CVertexRefArray(m_geometry, std::move(out));
}

// ---- point arrays ------------------------------------------------------------------

MATH::CVector3Array CPointRefArray::GetPositionArray() const {
    // Sized before the null check, so points out of range are left as zero vectors; no snapshot
    // returns an empty array.
    MATH::CVector3Array out(m_count);
    const GeometrySnapshot* s = m_geometry.snapshot.get();
    if (!s) return MATH::CVector3Array();
    const LONG n = s->PointCount();
    for (LONG i = 0; i < m_count; ++i) {
        LONG idx = IndexAt(i);
        if (idx < 0 || idx >= n) continue;
        const double* p = &s->xyz[size_t(idx) * 3];
        out[i].Set(p[0], p[1], p[2]);
    }
    return out;
}

CStatus CPointRefArray::PutPositionArray(const MATH::CVector3Array& positions) {
    kvhost::Scene& sc = TheScene();
    const GeometrySnapshot* s = m_geometry.snapshot.get();
    if (!s || positions.GetCount() != m_count) return CStatus::InvalidArgument;
    Node* prim = sc.Get(s->primitive);
    if (!prim || !prim->geometry) return CStatus::Fail;
    // While an operator runs on this primitive, writes start from the points it is given, not the
    // stored ones, so its earlier steps in the run are kept.
    std::vector<double> xyz = sc.runningTarget == prim->id && sc.runningInput ? *sc.runningInput : prim->geometry->xyz;
    const LONG n = LONG(xyz.size() / 3);
    for (LONG i = 0; i < m_count; ++i) {
        LONG idx = IndexAt(i);
        // Every index is checked while only the local copy is changed, so a bad index returns with
        // the primitive untouched.
        if (idx < 0 || idx >= n) return CStatus::InvalidArgument;
        positions[i].Get(xyz[size_t(idx) * 3], xyz[size_t(idx) * 3 + 1], xyz[size_t(idx) * 3 + 2]);
    }
    ++prim->writes;
    // Inside an operator run the result becomes the operator's output and the stored points stay;
    // outside, the points are replaced and the version rises.
    if (sc.runningOperator && sc.runningTarget == prim->id) {
        if (Node* op = sc.Get(sc.runningOperator)) {
            op->lastOutput = std::move(xyz);
            ++op->writes;
        }
        return CStatus::OK;
    }
    prim->geometry->xyz = std::move(xyz);
    ++prim->geometry->version;
    return CStatus::OK;
}

MATH::CVector3Array CPointRefArray::GetNormalArray() const {
    MATH::CVector3Array out(m_count);
    const GeometrySnapshot* s = m_geometry.snapshot.get();
    if (!s) return MATH::CVector3Array();
    const auto& normals = Normals(*s);
    for (LONG i = 0; i < m_count; ++i) {
        size_t idx = size_t(IndexAt(i));
        // Indices past the normals table, including every one when there are no normals, keep zero
        // vectors.
        if (normals.size() < (idx + 1) * 3) continue;
        out[i].Set(normals[idx * 3], normals[idx * 3 + 1], normals[idx * 3 + 2]);
    }
    return out;
}

// ---- geometries ----------------------------------------------------------------------

Geometry::Geometry(const CRef& ref) {
    Bind(ref, siGeometryID);
    if (m_ref.IsValid()) m_handle = HandleOf(m_ref);
}

Geometry::Geometry(const CRef& ref, GeometryHandle handle) : m_handle(std::move(handle)) {
    Bind(ref, siGeometryID);
    // A handle given with an invalid reference is dropped, so such a Geometry reads as empty.
    if (!m_ref.IsValid()) m_handle = GeometryHandle();
}

CPointRefArray Geometry::GetPoints() const {
    if (!m_handle.snapshot) return CPointRefArray();
    return CPointRefArray(m_handle, LONG(m_handle.snapshot->PointCount()));
}

CRefArray Geometry::GetClusters() const {
    CRefArray out;
    kvhost::Scene& sc = TheScene();
    Node* prim = m_handle.snapshot ? sc.Get(m_handle.snapshot->primitive) : nullptr;
    if (!prim) return out;
    for (uint32_t c : prim->children) {
        Node* n = sc.Get(c);
        // Only children of the cluster class are listed; other children of the primitive are
        // skipped.
        if (n && n->cls == siClusterID) out.Add(sc.Ref(n));
    }
    return out;
}

CStatus Geometry::AddCluster(const CString& type, const CString& name, const CLongArray& elements, Cluster& out) {
    kvhost::Scene& sc = TheScene();
    Node* prim = m_handle.snapshot ? sc.Get(m_handle.snapshot->primitive) : nullptr;
    if (!prim) return CStatus::Fail;
    // Element limits: points for any type by default, polygon, edge or sample counts when the
    // geometry has mesh topology.
    LONG limit = m_handle.snapshot->PointCount();
    if (const MeshTopology* t = Topo(m_handle)) {
        if (type == L"poly") limit = t->PolygonCount();
        else if (type == L"edge") limit = t->EdgeCount();
        else if (type == L"sample") limit = t->SampleCount();
    }
    for (LONG e : elements.Std())
        if (e < 0 || e >= limit) return CStatus::InvalidArgument;
    // An empty name is given "Cluster" before the name check.
    const std::wstring given = name.IsEmpty() ? L"Cluster" : name.Std();
    if (!kvhost::CheckItemNameLogged(L"AddCluster", given)) return CStatus::InvalidArgument;
    Node* cluster = sc.CreateCluster(prim, type.Std(), given, elements.Std());
    out = Cluster(sc.Ref(cluster));
    return CStatus::OK;
}

PolygonMesh::PolygonMesh(const CRef& ref) {
    Bind(ref, siPolygonMeshID);
    if (m_ref.IsValid()) m_handle = HandleOf(m_ref);
}
CVertexRefArray PolygonMesh::GetVertices() const {
    const MeshTopology* t = Topo(m_handle);
    return t ? CVertexRefArray(m_handle, LONG(t->VertexCount())) : CVertexRefArray();
}
CPolygonFaceRefArray PolygonMesh::GetPolygons() const {
    const MeshTopology* t = Topo(m_handle);
    return t ? CPolygonFaceRefArray(m_handle, LONG(t->PolygonCount())) : CPolygonFaceRefArray();
}
CEdgeRefArray PolygonMesh::GetEdges() const {
    const MeshTopology* t = Topo(m_handle);
    return t ? CEdgeRefArray(m_handle, LONG(t->EdgeCount())) : CEdgeRefArray();
}
CSampleRefArray PolygonMesh::GetSamples() const {
    const MeshTopology* t = Topo(m_handle);
    return t ? CSampleRefArray(m_handle, LONG(t->SampleCount())) : CSampleRefArray();
}

CStatus PolygonMesh::GetPolygonPointIndices(CLongArray& data) const {
    const MeshTopology* t = Topo(m_handle);
    std::vector<LONG>& out = data.Std();
    if (!t) {
        out.clear();
        return CStatus::Fail;
    }
    const std::vector<int>& offsets = t->PolygonOffsets();
    const std::vector<int>& loops = t->PolygonVertexIndices();
    // Each polygon gives its corner count and then its vertex indices: a triangle (0,1,2) and a
    // quad (1,3,4,2) give [3,0,1,2,4,1,3,4,2], 9 values for 2 polygons and 7 corners.
    out.resize(size_t(t->PolygonCount()) + loops.size());
    LONG* w = out.data();
    for (int p = 0; p < t->PolygonCount(); ++p) {
        *w++ = LONG(offsets[size_t(p) + 1] - offsets[size_t(p)]);
        for (int c = offsets[size_t(p)]; c < offsets[size_t(p) + 1]; ++c) *w++ = LONG(loops[size_t(c)]);
    }
    return CStatus::OK;
}

CStatus NurbsCurve::GetNormalizedUFromU(double u, double& normalizedU) const {
    const GeometrySnapshot* s = m_geometry.snapshot.get();
    // A curve index with no curve, or geometry with no curve list, is refused with normalizedU set
    // to 0.
    const kvhost::NurbsCurveModel* c = s && s->curves ? s->curves->Curve(m_index) : nullptr;
    if (!c) {
        normalizedU = 0.0;
        return CStatus::InvalidArgument;
    }
    normalizedU = c->NormalizedU(u);
    return CStatus::OK;
}

NurbsCurveList::NurbsCurveList(const CRef& ref) {
    Bind(ref, siNurbsCurveListID);
    if (m_ref.IsValid()) m_handle = HandleOf(m_ref);
}
CNurbsCurveRefArray NurbsCurveList::GetCurves() const {
    const GeometrySnapshot* s = m_handle.snapshot.get();
    return CNurbsCurveRefArray(m_handle, s && s->curves ? LONG(s->curves->CurveCount()) : 0);
}
CStatus NurbsCurveList::GetClosestCurvePosition(const MATH::CVector3& position, LONG& curveIndex,
                                                double& squaredDistance, double& u, MATH::CVector3& closest) const {
    const GeometrySnapshot* s = m_handle.snapshot.get();
    // No snapshot, no curve list or one with no curves fails with the outputs left as they were.
    if (!s || !s->curves || s->curves->CurveCount() == 0) return CStatus::Fail;
    auto r = s->curves->ClosestCurvePosition({position.GetX(), position.GetY(), position.GetZ()});
    curveIndex = LONG(r.curveIndex);
    squaredDistance = r.squaredDistance;
    u = r.u;
    closest.Set(r.position[0], r.position[1], r.position[2]);
    return CStatus::OK;
}

NurbsSurfaceMesh::NurbsSurfaceMesh(const CRef& ref) {
    Bind(ref, siNurbsSurfaceMeshID);
    if (m_ref.IsValid()) m_handle = HandleOf(m_ref);
}
CStatus NurbsSurfaceMesh::GetClosestSurfacePosition(const MATH::CVector3& position, LONG& surfaceIndex,
                                                    double& squaredDistance, double& u, double& v,
                                                    MATH::CVector3& closest) const {
    const GeometrySnapshot* s = m_handle.snapshot.get();
    if (!s || !s->surface || s->surface->IsEmpty()) return CStatus::Fail;
    auto r = s->surface->ClosestPoint({position.GetX(), position.GetY(), position.GetZ()});
    // The geometry holds one surface, so its index is 0.
    surfaceIndex = 0;
    squaredDistance = r.squaredDistance;
    u = r.u;
    v = r.v;
    closest.Set(r.position[0], r.position[1], r.position[2]);
    return CStatus::OK;
}

}  // namespace XSI

namespace XSI {

Geometry Primitive::GetGeometry(double frame) const {
    kvhost::Scene& sc = TheScene();
    Node* prim = sc.Get(m_ref);
    if (!prim || !prim->geometry) return Geometry();
    // DBL_MAX stands for the scene's current frame; any other value snapshots the points at that
    // frame.
    double f = frame == DBL_MAX ? sc.frame : frame;
    auto snap = sc.Snapshot(prim->id, f);
    return Geometry(sc.Ref(prim->geometry->geometryNode), GeometryHandle{snap});
}

}  // namespace XSI
