// Building and animating scene content from the host side: the shell and the
// tests use these to make the scenes the plug-in then works on.
#pragma once

#include <string>
#include <vector>

#include "mesh_builders.h"
#include "nurbs_model.h"
#include "scene.h"

namespace kvhost {

// Every maker below makes nothing and returns null, with why in `error` when
// given, for a name that CheckItemName refuses and for a parent that is no 3D
// object or model (Scene::CanParentObjects).

/// A polygon-mesh object, which takes the mesh's tables over (pass a mesh to keep
/// as a copy); null with `error` set when the mesh is invalid or its topology
/// cannot be had in memory.
Node* AddMeshObject(const std::wstring& name, MeshData mesh, uint32_t parent, std::string& error);
/// A NURBS curve-list object.
Node* AddCurveObject(const std::wstring& name, const NurbsCurveListModel& curves, uint32_t parent,
                     std::string* error = nullptr);
/// A NURBS surface object.
Node* AddSurfaceObject(const std::wstring& name, const NurbsSurfaceModel& surface, uint32_t parent,
                       std::string* error = nullptr);
/// A null object (no geometry to speak of: its points are its centre).
Node* AddNullObject(const std::wstring& name, uint32_t parent, std::string* error = nullptr);
/// A model, to nest objects in.
Node* AddModel(const std::wstring& name, uint32_t parent, std::string* error = nullptr);
/// How a hair object grows on its emitter.
struct HairOptions {
    /// Length of each built guide, standing straight along its root's normal.
    double length = 1.0;
    /// The emitter polygons the hair generator grows from; empty for all of them.
    std::vector<XSI::LONG> polygons;
    /// False builds the hair without its generator operator.
    bool generator = true;
};
/// Points per hair guide, root first.
constexpr int kHairGuidePoints = 14;
/// A hair object grown on a polygon-mesh emitter object: both the object and its
/// primitive have type "hair"; its points form guides of 14 points. A negative
/// `guideCount` grows one guide per emitter vertex, guide i on vertex i; any
/// other count roots guide i on the i-th vertex met walking the generator's
/// polygons in order (each vertex once, starting over past the last). The
/// primitive carries the hair generator operator "hairGenOp" (class 53) whose
/// port group 1 reads a new polygon cluster of the emitter over those polygons.
/// Null with `error` set when the emitter is not a polygon mesh or a polygon
/// index is out of range.
Node* AddHairObject(const std::wstring& name, Node* emitter, long guideCount, std::string& error,
                    const HairOptions& options = HairOptions());
/// The same with the guides' points given (3 doubles each, 14 points per guide).
Node* AddHairObject(const std::wstring& name, Node* emitter, const std::vector<double>& guides, std::string& error,
                    const HairOptions& options = HairOptions());
/// Sets the local transformation, at a frame (animated, linear in between) or for all time.
void SetTransform(Node* object, const Srt& srt, const double* frame);
/// Replaces the points of a primitive, at a frame (animated) or for all time.
bool SetPoints(Node* primitive, const std::vector<double>& xyz, const double* frame, std::string& error);
/// Rewires a polygon mesh in place, as a modelling tool does: the primitive gets
/// these polygon loops over its own points, and its edges, samples and adjacency
/// are derived anew. The object, its operators and its clusters stay; a
/// polygon, edge or sample cluster loses the elements past the new counts, and
/// its cluster properties the values of those elements. False, with `error`
/// set and nothing changed, when the primitive is no polygon mesh or the loops
/// are invalid.
bool SetPolygons(Node* primitive, const std::vector<std::vector<int>>& polygons, std::string& error);
/// Moves the scene to a frame and evaluates every operator.
void SetFrame(double frame);

}  // namespace kvhost
