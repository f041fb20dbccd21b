/*
 * Makes and edits scene content on the host side: objects of each geometry kind, models, hair
 * grown on a mesh emitter, transforms, points and polygon rewiring. Every maker first runs the
 * same name and parent checks, then any count or topology check, and only then creates nodes in
 * the scene, so a refusal leaves the scene as it was. Nodes are kept by id across later Create
 * calls and looked up again with Scene::Get before use or return. SetPolygons also trims the
 * mesh's clusters and their property values to the new element counts.
 */
#include "scene_build.h"

#include <algorithm>

#include "mesh_topology.h"

namespace kvhost {

using namespace XSI;

namespace {

// The name and parent checks of the makers, with the reason kept where the
// caller wants it.
bool CanMake(const std::wstring& name, uint32_t parent, std::string* error) {
    // Takes CheckItemName's reason into a local first, so a caller that passes no error pointer
    // still gets the check.
    std::string why;
    if (!CheckItemName(name, why)) {
        if (error) *error = why;
        return false;
    }
    // A parent of 0 means the scene root and skips the parent check.
    if (parent && !TheScene().CanParentObjects(parent)) {
        if (error) *error = "an object's parent is a 3D object or a model";
        return false;
    }
    return true;
}

// The point count of an object that is no polygon mesh, against what one holds.
bool PointsFit(long long count, const std::string& made, const char* holder, std::string* error) {
    std::string why;
    // CountFits fills `why` only on refusal; the reason is copied out only when the caller wants
    // it.
    if (CountFits(count, "control points", made, why, kMaxObjectPoints, holder)) return true;
    if (error) *error = why;
    return false;
}

}  // namespace

// `mesh` is taken by value so its point table can be moved into the primitive rather than copied.
Node* AddMeshObject(const std::wstring& name, MeshData mesh, uint32_t parent, std::string& error) {
    if (!CanMake(name, parent, &error)) return nullptr;
    // Everything is had before the scene changes: memory that runs out leaves
    // no half-made object behind.
    auto topology = TakeTopology(mesh, &error);
    if (!topology) return nullptr;
    Scene& s = TheScene();
    Node* obj = s.CreateObject(name, parent);
    Node* prim = s.CreatePrimitive(obj, GeometryKind::PolygonMesh);
    prim->geometry->topology = std::move(topology);
    prim->geometry->xyz = std::move(mesh.xyz);
    return s.Get(obj->id);
}

Node* AddCurveObject(const std::wstring& name, const NurbsCurveListModel& curves, uint32_t parent,
                     std::string* error) {
    if (!CanMake(name, parent, error)) return nullptr;
    long long points = 0;
    // Counts in long long over every curve before anything is made: curves of 4 and 5 control
    // points give 9 points, later 27 doubles in xyz.
    for (long c = 0; c < curves.CurveCount(); ++c) points += static_cast<long long>(curves.Curve(c)->ControlPoints().size());
    if (!PointsFit(points, "the curves hold", "a curve object", error)) return nullptr;
    Scene& s = TheScene();
    Node* obj = s.CreateObject(name, parent);
    Node* prim = s.CreatePrimitive(obj, GeometryKind::NurbsCurveList);
    // The primitive keeps its own copy of the curve list; the caller's model is not held.
    prim->geometry->curves = std::make_shared<NurbsCurveListModel>(curves);
    // The points of a curve list are its control points.
    for (long c = 0; c < curves.CurveCount(); ++c)
        for (const Vec3& p : curves.Curve(c)->ControlPoints()) prim->geometry->xyz.insert(prim->geometry->xyz.end(), p.begin(), p.end());
    return s.Get(obj->id);
}

Node* AddSurfaceObject(const std::wstring& name, const NurbsSurfaceModel& surface, uint32_t parent,
                       std::string* error) {
    if (!CanMake(name, parent, error)) return nullptr;
    // A surface's points are its control points, as for curves, so the same limit applies to them.
    if (!PointsFit(static_cast<long long>(surface.ControlPoints().size()), "the surface has", "a surface object", error))
        return nullptr;
    Scene& s = TheScene();
    Node* obj = s.CreateObject(name, parent);
    Node* prim = s.CreatePrimitive(obj, GeometryKind::NurbsSurfaceMesh);
    prim->geometry->surface = std::make_shared<NurbsSurfaceModel>(surface);
    for (const Vec3& p : surface.ControlPoints()) prim->geometry->xyz.insert(prim->geometry->xyz.end(), p.begin(), p.end());
    return s.Get(obj->id);
}

Node* AddNullObject(const std::wstring& name, uint32_t parent, std::string* error) {
    if (!CanMake(name, parent, error)) return nullptr;
    Scene& s = TheScene();
    Node* obj = s.CreateObject(name, parent);
    Node* prim = s.CreatePrimitive(obj, GeometryKind::Other);
    // A null's single point at the origin gives it one point to read.
    prim->geometry->xyz = {0.0, 0.0, 0.0};
    return s.Get(obj->id);
}

Node* AddModel(const std::wstring& name, uint32_t parent, std::string* error) {
    if (!CanMake(name, parent, error)) return nullptr;
    // The trailing true makes the object a model, which CanParentObjects accepts as a parent for
    // later makers.
    return TheScene().CreateObject(name, parent, true);
}

namespace {

// The emitter's primitive when it is a polygon mesh.
Node* EmitterPrimitive(Node* emitter, std::string& error) {
    Scene& s = TheScene();
    // A missing emitter, a node with no object part, or an active primitive that is not found all
    // fall through to the same error.
    Node* prim = emitter && emitter->object ? s.Get(emitter->object->activePrimitive) : nullptr;
    // Only a primitive with mesh topology qualifies; curve and surface primitives have geometry
    // but no topology.
    if (!prim || !prim->geometry || !prim->geometry->topology) {
        error = "the emitter must be a polygon-mesh object";
        return nullptr;
    }
    return prim;
}

// Builds the hair object, its generator and the generator's cluster on the emitter.
Node* BuildHair(const std::wstring& name, Node* emitterPrim, std::vector<double> xyz,
                const std::vector<LONG>& polygons, bool generator) {
    Scene& s = TheScene();
    const uint32_t emitterId = emitterPrim->id;
    // The primitive's parent is the emitter object; group 0 reads that object, not the primitive
    // id.
    const uint32_t emitterObject = emitterPrim->parent;
    // Hair is always made at the scene root, which is why AddHairObject checks its name against
    // parent 0.
    Node* hair = s.CreateObject(name, 0);
    hair->type = L"hair";
    const uint32_t hairId = hair->id;
    Node* prim = s.CreatePrimitive(hair, GeometryKind::Hair);
    prim->geometry->xyz = std::move(xyz);
    const uint32_t primId = prim->id;
    // Without a generator no cluster is added to the emitter, so the emitter is left untouched.
    if (!generator) return s.Get(hairId);

    // The cluster on the emitter lists the generator polygons, so the operator grows only from
    // them.
    const uint32_t cluster = s.CreateCluster(s.Get(emitterId), L"poly", L"HairEmitterCls", polygons)->id;
    const uint32_t op = s.Create(siOperatorID, L"hairGenOp", primId)->id;
    s.Get(op)->op = std::make_unique<OperatorData>();
    s.Get(op)->op->preset = L"hairGenOp";
    s.Get(op)->op->outputTarget = primId;
    // Group 0 reads the emitter's geometry, group 1 the polygons it grows from.
    const std::pair<uint32_t, const wchar_t*> reads[] = {{emitterObject, L"primitive"}, {cluster, L"self"}};
    for (int g = 0; g < 2; ++g) {
        Node* port = s.Create(siPortID, g == 0 ? L"InGeometry" : L"InCluster", op, false);
        port->port = std::make_unique<PortData>();
        port->port->group = g;
        port->port->reads = reads[g].second;
        port->port->connected = reads[g].first;
        // The connected node's generation is stored with its id, which lets a later reader tell
        // the port's target from a node that reuses that id.
        port->port->connectedGen = s.Ref(reads[g].first).Generation();
        const uint32_t portId = port->id;
        // Each port goes in its own group, index g, so the group order matches the port's `group`
        // field.
        s.Get(op)->op->groups.push_back({{portId}});
    }
    return s.Get(hairId);
}

// The polygons the generator grows from, checked against the emitter.
bool GeneratorPolygons(const MeshTopology& topology, const HairOptions& options, std::vector<LONG>& polygons,
                       std::string& error) {
    // Starts from a copy of the options, so an empty list can be filled with every polygon without
    // touching them.
    polygons = options.polygons;
    if (polygons.empty())
        for (int p = 0; p < topology.PolygonCount(); ++p) polygons.push_back(p);
    // Every index is checked, including ones filled in, so an emitter with no polygons yields an
    // empty list and no error.
    for (LONG p : polygons)
        if (p < 0 || p >= topology.PolygonCount()) {
            error = "polygon " + std::to_string(p) + " is not on the emitter";
            return false;
        }
    return true;
}

}  // namespace

Node* AddHairObject(const std::wstring& name, Node* emitter, long guideCount, std::string& error,
                    const HairOptions& options) {
    // Parent 0 because BuildHair always makes hair at the root.
    if (!CanMake(name, 0, &error)) return nullptr;
    Node* emitterPrim = EmitterPrimitive(emitter, error);
    if (!emitterPrim) return nullptr;
    const MeshTopology& topology = *emitterPrim->geometry->topology;
    std::vector<LONG> polygons;
    if (!GeneratorPolygons(topology, options, polygons, error)) return nullptr;

    // Checked before any root is listed: a count a long holds would otherwise
    // ask for its guides' memory whole.
    const long long guides = guideCount < 0 ? topology.VertexCount() : static_cast<long long>(guideCount);
    if (!CountFits(guides * kHairGuidePoints, "points",
                   std::to_string(guides) + " guides of " + std::to_string(kHairGuidePoints) + " points make", error,
                   kMaxObjectPoints, "a hair object"))
        return nullptr;

    // The roots: every vertex in order, or the generator polygons' vertices as met.
    std::vector<int> roots;
    if (guideCount < 0) {
        for (int v = 0; v < topology.VertexCount(); ++v) roots.push_back(v);
    } else {
        // `seen` gives each vertex once in first-met order; the polygons come from
        // GeneratorPolygons, so every vertex index lies within the emitter.
        std::vector<char> seen(size_t(topology.VertexCount()), 0);
        std::vector<int> met;
        for (LONG p : polygons)
            for (int v : topology.PolygonVertices(int(p)))
                if (!seen[size_t(v)]) {
                    seen[size_t(v)] = 1;
                    met.push_back(v);
                }
        // A guide count of 0 with no vertices met is allowed and builds an empty hair object.
        if (met.empty() && guideCount > 0) {
            error = "the emitter has no vertex to grow guides on";
            return nullptr;
        }
        // Roots wrap round the met vertices: met {0,1,2,3} with 6 guides gives roots 0,1,2,3,0,1.
        for (long i = 0; i < guideCount; ++i) roots.push_back(met[size_t(i) % met.size()]);
    }

    const std::vector<double>& at = emitterPrim->geometry->xyz;
    // Normals are taken per point from the emitter's current points, so guides stand along the
    // shape as it is now.
    const std::vector<double> normals = PointNormals(topology, at);
    std::vector<double> xyz;
    xyz.reserve(roots.size() * kHairGuidePoints * 3);
    for (int v : roots)
        for (int k = 0; k < kHairGuidePoints; ++k) {
            // Points are spaced evenly from the root (k 0, along 0) to the tip (k 13, along the
            // full length); length 1 puts point 1 at about 0.077.
            const double along = options.length * k / (kHairGuidePoints - 1);
            for (int c = 0; c < 3; ++c) xyz.push_back(at[size_t(v) * 3 + c] + along * normals[size_t(v) * 3 + c]);
        }
    return BuildHair(name, emitterPrim, std::move(xyz), polygons, options.generator);
}

// Given guides keep their order; nothing ties them to emitter vertices, only their count is
// checked.
Node* AddHairObject(const std::wstring& name, Node* emitter, const std::vector<double>& guides, std::string& error,
                    const HairOptions& options) {
    if (!CanMake(name, 0, &error)) return nullptr;
    Node* emitterPrim = EmitterPrimitive(emitter, error);
    if (!emitterPrim) return nullptr;
    if (guides.size() % (3 * kHairGuidePoints) != 0) {
        error = "guides need 14 points (42 numbers) each";
        return nullptr;
    }
    if (!CountFits(static_cast<long long>(guides.size() / 3), "points", "the guides hold", error, kMaxObjectPoints,
                   "a hair object"))
        return nullptr;
    std::vector<LONG> polygons;
    if (!GeneratorPolygons(*emitterPrim->geometry->topology, options, polygons, error)) return nullptr;
    // `guides` is copied here, since BuildHair takes the points by value and the caller keeps its
    // vector.
    return BuildHair(name, emitterPrim, guides, polygons, options.generator);
}

void SetTransform(Node* object, const Srt& srt, const double* frame) {
    if (!object || !object->object) return;
    // Without a frame every key is dropped and one key at 0 holds the transform, so it holds for
    // all time.
    if (!frame) object->object->keys.clear();
    object->object->keys[frame ? *frame : 0.0] = srt;
}

bool SetPoints(Node* primitive, const std::vector<double>& xyz, const double* frame, std::string& error) {
    if (!primitive || !primitive->geometry) {
        error = "not a primitive";
        return false;
    }
    GeometryData& g = *primitive->geometry;
    // The point count cannot change here; a different count is refused with both counts in points.
    if (xyz.size() != g.xyz.size()) {
        error = "expected " + std::to_string(g.xyz.size() / 3) + " points, got " + std::to_string(xyz.size() / 3);
        return false;
    }
    // A frame adds or replaces one animated sample and leaves the base points; no frame clears all
    // samples and sets the base.
    if (frame) g.animatedXyz[*frame] = xyz;
    else {
        g.animatedXyz.clear();
        g.xyz = xyz;
    }
    // The version rises on every accepted change, including animated ones, to mark the geometry as
    // changed.
    ++g.version;
    return true;
}

namespace {

// Drops the elements of a cluster at or past `limit`, with their values in the
// cluster's properties (stored and last evaluated alike).
void TrimCluster(Scene& s, Node* cluster, LONG limit) {
    std::vector<LONG>& elements = cluster->cluster->elements;
    std::vector<char> keep(elements.size());
    // The flags are taken before anything moves, so values and elements are dropped by the same
    // positions.
    for (size_t k = 0; k < elements.size(); ++k) keep[k] = elements[k] < limit;
    // When every element is kept, nothing is touched.
    if (std::find(keep.begin(), keep.end(), 0) == keep.end()) return;
    // Compacts a flat table of `size` values per element in place: elements {0,5,2}, limit 3, size
    // 2 turn [a0,a1,b0,b1,c0,c1] into [a0,a1,c0,c1].
    auto kept = [&](std::vector<double>& values, int size) {
        // A table not sized to elements times size is left as it is rather than cut at the wrong
        // places.
        if (values.size() != elements.size() * size_t(size)) return;
        size_t w = 0;
        for (size_t k = 0; k < elements.size(); ++k)
            if (keep[k])
                for (int c = 0; c < size; ++c) values[w++] = values[k * size_t(size) + size_t(c)];
        values.resize(w);
    };
    for (uint32_t c : cluster->children) {
        Node* prop = s.Get(c);
        if (!prop || !prop->clusterProp) continue;
        kept(prop->clusterProp->values, prop->clusterProp->valueSize);
        if (prop->lastOutput) kept(*prop->lastOutput, prop->clusterProp->valueSize);
    }
    // Elements are erased only after the tables are compacted, since the lambda measures against
    // the old element count.
    elements.erase(std::remove_if(elements.begin(), elements.end(), [&](LONG e) { return e >= limit; }),
                   elements.end());
}

}  // namespace

bool SetPolygons(Node* primitive, const std::vector<std::vector<int>>& polygons, std::string& error) {
    if (!primitive || !primitive->geometry || primitive->geometry->kind != GeometryKind::PolygonMesh ||
        !primitive->geometry->topology) {
        error = "not a polygon mesh";
        return false;
    }
    GeometryData& g = *primitive->geometry;
    MeshData mesh;
    // The new polygons are built over a copy of the primitive's own points, so the point count
    // stays the same.
    mesh.xyz = g.xyz;
    if (!SetMeshPolygons(polygons, mesh, error)) return false;
    // Both the polygon check and the topology build happen before `g` changes, so a failure leaves
    // the mesh as it was.
    std::shared_ptr<const MeshTopology> topology = TakeTopology(mesh, &error);
    if (!topology) return false;
    g.topology = std::move(topology);
    ++g.version;
    Scene& s = TheScene();
    const MeshTopology& t = *g.topology;
    for (uint32_t c : primitive->children) {
        Node* cluster = s.Get(c);
        if (!cluster || !cluster->cluster) continue;
        // Point clusters, and any type not named below, are trimmed by the vertex count.
        LONG limit = t.VertexCount();
        if (cluster->type == siPolygonCluster) limit = t.PolygonCount();
        else if (cluster->type == siEdgeCluster) limit = t.EdgeCount();
        else if (cluster->type == siSampledPointCluster) limit = t.SampleCount();
        TrimCluster(s, cluster, limit);
    }
    return true;
}

void SetFrame(double frame) {
    Scene& s = TheScene();
    // The frame is set first because evaluation reads the scene's frame.
    s.frame = frame;
    s.Evaluate();
}

}  // namespace kvhost
