#include "scene_build.h"

#include "mesh_topology.h"

namespace kvhost {

using namespace XSI;

Node* AddMeshObject(const std::wstring& name, const MeshData& mesh, uint32_t parent, std::string& error) {
    auto topology = BuildTopology(mesh, &error);
    if (!topology) return nullptr;
    Scene& s = TheScene();
    Node* obj = s.CreateObject(name, parent);
    Node* prim = s.CreatePrimitive(obj, GeometryKind::PolygonMesh);
    prim->geometry->topology = std::move(topology);
    prim->geometry->xyz = mesh.xyz;
    return s.Get(obj->id);
}

Node* AddCurveObject(const std::wstring& name, const NurbsCurveListModel& curves, uint32_t parent) {
    Scene& s = TheScene();
    Node* obj = s.CreateObject(name, parent);
    Node* prim = s.CreatePrimitive(obj, GeometryKind::NurbsCurveList);
    prim->geometry->curves = std::make_shared<NurbsCurveListModel>(curves);
    // The points of a curve list are its control points.
    for (long c = 0; c < curves.CurveCount(); ++c)
        for (const Vec3& p : curves.Curve(c)->ControlPoints()) prim->geometry->xyz.insert(prim->geometry->xyz.end(), p.begin(), p.end());
    return s.Get(obj->id);
}

Node* AddSurfaceObject(const std::wstring& name, const NurbsSurfaceModel& surface, uint32_t parent) {
    Scene& s = TheScene();
    Node* obj = s.CreateObject(name, parent);
    Node* prim = s.CreatePrimitive(obj, GeometryKind::NurbsSurfaceMesh);
    prim->geometry->surface = std::make_shared<NurbsSurfaceModel>(surface);
    for (const Vec3& p : surface.ControlPoints()) prim->geometry->xyz.insert(prim->geometry->xyz.end(), p.begin(), p.end());
    return s.Get(obj->id);
}

Node* AddNullObject(const std::wstring& name, uint32_t parent) {
    Scene& s = TheScene();
    Node* obj = s.CreateObject(name, parent);
    Node* prim = s.CreatePrimitive(obj, GeometryKind::Other);
    prim->geometry->xyz = {0.0, 0.0, 0.0};
    return s.Get(obj->id);
}

Node* AddModel(const std::wstring& name, uint32_t parent) { return TheScene().CreateObject(name, parent, true); }

void SetTransform(Node* object, const Srt& srt, const double* frame) {
    if (!object || !object->object) return;
    if (!frame) object->object->keys.clear();
    object->object->keys[frame ? *frame : 0.0] = srt;
}

bool SetPoints(Node* primitive, const std::vector<double>& xyz, const double* frame, std::string& error) {
    if (!primitive || !primitive->geometry) {
        error = "not a primitive";
        return false;
    }
    GeometryData& g = *primitive->geometry;
    if (xyz.size() != g.xyz.size()) {
        error = "expected " + std::to_string(g.xyz.size() / 3) + " points, got " + std::to_string(xyz.size() / 3);
        return false;
    }
    if (frame) g.animatedXyz[*frame] = xyz;
    else {
        g.animatedXyz.clear();
        g.xyz = xyz;
    }
    ++g.version;
    return true;
}

void SetFrame(double frame) {
    Scene& s = TheScene();
    s.frame = frame;
    s.Evaluate();
}

}  // namespace kvhost
