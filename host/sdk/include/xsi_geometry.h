// Geometry: polygon meshes and their components, NURBS curve lists and surfaces.
#pragma once

#include <memory>

#include "xsi_scene.h"

namespace kvhost {
struct GeometrySnapshot;
}

namespace XSI {

class CVertexRefArray;
class CPolygonFaceRefArray;
class CEdgeRefArray;
class CSampleRefArray;
class Cluster;

/// Shared by every component view: the geometry as it was read, and an index.
struct GeometryHandle {
    std::shared_ptr<const kvhost::GeometrySnapshot> snapshot;
};

/// A list of component indices of one geometry: an explicit list, or every
/// component 0..n-1 without storing the indices.
class CComponentRefArray {
public:
    CComponentRefArray() = default;
    CComponentRefArray(GeometryHandle geometry, std::vector<LONG> indices)
        : m_geometry(std::move(geometry)), m_indices(std::move(indices)), m_count(LONG(m_indices.size())) {}
    CComponentRefArray(GeometryHandle geometry, LONG allCount)
        : m_geometry(std::move(geometry)), m_count(allCount), m_identity(true) {}
    LONG GetCount() const { return m_count; }
    /// The component indices, in order.
    CLongArray GetIndexArray() const;
    /// The component index of entry i.
    LONG IndexAt(LONG i) const { return m_identity ? i : m_indices[size_t(i)]; }

protected:
    GeometryHandle m_geometry;
    std::vector<LONG> m_indices;
    LONG m_count = 0;
    bool m_identity = false;
};

class Point {
public:
    Point() = default;
    Point(GeometryHandle g, LONG index) : m_geometry(std::move(g)), m_index(index) {}
    LONG GetIndex() const { return m_index; }
    MATH::CVector3 GetPosition() const;
    MATH::CVector3 GetNormal() const;
    CSampleRefArray GetSamples() const;
    bool IsValid() const { return m_geometry.snapshot != nullptr && m_index >= 0; }

protected:
    GeometryHandle m_geometry;
    LONG m_index = -1;
};

class Vertex : public Point {
public:
    using Point::Point;
    /// Vertices within `distance` edge steps; at distance 1 in fan order around the vertex.
    CVertexRefArray GetNeighborVertices(LONG distance = 1) const;
    CPolygonFaceRefArray GetNeighborPolygons(LONG distance = 1) const;
    CEdgeRefArray GetNeighborEdges(LONG distance = 1) const;
};

class Sample {
public:
    Sample() = default;
    Sample(GeometryHandle g, LONG index) : m_geometry(std::move(g)), m_index(index) {}
    LONG GetIndex() const { return m_index; }

private:
    GeometryHandle m_geometry;
    LONG m_index = -1;
};

class CPointRefArray : public CComponentRefArray {
public:
    using CComponentRefArray::CComponentRefArray;
    Point operator[](LONG i) const { return Point(m_geometry, IndexAt(i)); }
    Point GetItem(LONG i) const { return (*this)[i]; }
    MATH::CVector3Array GetPositionArray() const;
    CStatus PutPositionArray(const MATH::CVector3Array& positions);
    MATH::CVector3Array GetNormalArray() const;
};

class CVertexRefArray : public CPointRefArray {
public:
    using CPointRefArray::CPointRefArray;
    Vertex operator[](LONG i) const { return Vertex(m_geometry, IndexAt(i)); }
    Vertex GetItem(LONG i) const { return (*this)[i]; }
};

class CSampleRefArray : public CComponentRefArray {
public:
    using CComponentRefArray::CComponentRefArray;
    Sample operator[](LONG i) const { return Sample(m_geometry, IndexAt(i)); }
    Sample GetItem(LONG i) const { return (*this)[i]; }
};

class Facet {
public:
    Facet() = default;
    Facet(GeometryHandle g, LONG index) : m_geometry(std::move(g)), m_index(index) {}
    LONG GetIndex() const { return m_index; }
    CSampleRefArray GetSamples() const;
    CVertexRefArray GetVertices() const;

protected:
    GeometryHandle m_geometry;
    LONG m_index = -1;
};

class PolygonFace : public Facet {
public:
    using Facet::Facet;
    /// The polygon's own vertices at distance 1.
    CVertexRefArray GetNeighborVertices(LONG distance = 1) const;
    /// Polygons sharing an edge with this one, in edge order.
    CPolygonFaceRefArray GetNeighborPolygons(LONG distance = 1) const;
    CEdgeRefArray GetEdges() const;
};

class Edge {
public:
    Edge() = default;
    Edge(GeometryHandle g, LONG index) : m_geometry(std::move(g)), m_index(index) {}
    LONG GetIndex() const { return m_index; }
    /// The edge's two vertices at distance 1.
    CVertexRefArray GetNeighborVertices(LONG distance = 1) const;
    CVertexRefArray GetVertices() const;
    CPolygonFaceRefArray GetNeighborPolygons(LONG distance = 1) const;

private:
    GeometryHandle m_geometry;
    LONG m_index = -1;
};

class CPolygonFaceRefArray : public CComponentRefArray {
public:
    using CComponentRefArray::CComponentRefArray;
    PolygonFace operator[](LONG i) const { return PolygonFace(m_geometry, IndexAt(i)); }
    PolygonFace GetItem(LONG i) const { return (*this)[i]; }
    /// The vertices of these polygons, each once, in order of first appearance.
    CVertexRefArray GetNeighborVertices(LONG distance = 1) const;
};

class CEdgeRefArray : public CComponentRefArray {
public:
    using CComponentRefArray::CComponentRefArray;
    Edge operator[](LONG i) const { return Edge(m_geometry, IndexAt(i)); }
    Edge GetItem(LONG i) const { return (*this)[i]; }
};

/// A primitive's geometry at one time. Its class id tells its kind: 25 polygon
/// mesh, 24 NURBS curve list, 23 NURBS surface mesh.
class Geometry : public SIObject {
public:
    Geometry() = default;
    Geometry(const CRef& ref);
    Geometry(const CRef& ref, GeometryHandle handle);
    const GeometryHandle& Handle() const { return m_handle; }
    CPointRefArray GetPoints() const;
    CRefArray GetClusters() const;
    /// Adds a cluster of the given type over the given element indices.
    CStatus AddCluster(const CString& type, const CString& name, const CLongArray& elements, Cluster& out);

protected:
    GeometryHandle m_handle;
};

class PolygonMesh : public Geometry {
public:
    PolygonMesh() = default;
    PolygonMesh(const CRef& ref);
    PolygonMesh(const Geometry& geometry) {
        Bind(geometry.GetRef(), siPolygonMeshID);
        if (m_ref.IsValid()) m_handle = geometry.Handle();
    }
    CVertexRefArray GetVertices() const;
    CPolygonFaceRefArray GetPolygons() const;
    CEdgeRefArray GetEdges() const;
    CSampleRefArray GetSamples() const;
    /// The whole polygon-to-point wiring in one array: for each polygon in
    /// order, its point count followed by its point indices in loop order.
    /// `data` is resized, so an array kept from call to call keeps its storage.
    /// Fails, leaving `data` empty, on a view that is no polygon mesh.
    CStatus GetPolygonPointIndices(CLongArray& data) const;
};

class NurbsCurve {
public:
    NurbsCurve() = default;
    NurbsCurve(GeometryHandle g, LONG index) : m_geometry(std::move(g)), m_index(index) {}
    /// Maps a knot-range U onto 0 at the curve's start and 1 at its end.
    CStatus GetNormalizedUFromU(double u, double& normalizedU) const;

private:
    GeometryHandle m_geometry;
    LONG m_index = -1;
};

class CNurbsCurveRefArray {
public:
    CNurbsCurveRefArray() = default;
    CNurbsCurveRefArray(GeometryHandle g, LONG count) : m_geometry(std::move(g)), m_count(count) {}
    LONG GetCount() const { return m_count; }
    NurbsCurve operator[](LONG i) const { return NurbsCurve(m_geometry, i); }
    NurbsCurve GetItem(LONG i) const { return (*this)[i]; }

private:
    GeometryHandle m_geometry;
    LONG m_count = 0;
};

class NurbsCurveList : public Geometry {
public:
    NurbsCurveList() = default;
    NurbsCurveList(const CRef& ref);
    NurbsCurveList(const Geometry& geometry) {
        Bind(geometry.GetRef(), siNurbsCurveListID);
        if (m_ref.IsValid()) m_handle = geometry.Handle();
    }
    CNurbsCurveRefArray GetCurves() const;
    /// Closest point over every curve of the list, in the list's object space.
    CStatus GetClosestCurvePosition(const MATH::CVector3& position, LONG& curveIndex, double& squaredDistance,
                                    double& u, MATH::CVector3& closest) const;
};

class NurbsSurfaceMesh : public Geometry {
public:
    NurbsSurfaceMesh() = default;
    NurbsSurfaceMesh(const CRef& ref);
    NurbsSurfaceMesh(const Geometry& geometry) {
        Bind(geometry.GetRef(), siNurbsSurfaceMeshID);
        if (m_ref.IsValid()) m_handle = geometry.Handle();
    }
    /// Closest point over every surface, in the mesh's object space.
    CStatus GetClosestSurfacePosition(const MATH::CVector3& position, LONG& surfaceIndex, double& squaredDistance,
                                      double& u, double& v, MATH::CVector3& closest) const;
};

}  // namespace XSI
