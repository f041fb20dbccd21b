// Building and animating scene content from the host side: the shell and the
// tests use these to make the scenes the plug-in then works on.
#pragma once

#include <string>
#include <vector>

#include "mesh_builders.h"
#include "nurbs_model.h"
#include "scene.h"

namespace kvhost {

/// A polygon-mesh object; null with `error` set when the mesh is invalid.
Node* AddMeshObject(const std::wstring& name, const MeshData& mesh, uint32_t parent, std::string& error);
/// A NURBS curve-list object.
Node* AddCurveObject(const std::wstring& name, const NurbsCurveListModel& curves, uint32_t parent);
/// A NURBS surface object.
Node* AddSurfaceObject(const std::wstring& name, const NurbsSurfaceModel& surface, uint32_t parent);
/// A null object (no geometry to speak of: its points are its centre).
Node* AddNullObject(const std::wstring& name, uint32_t parent);
/// A model, to nest objects in.
Node* AddModel(const std::wstring& name, uint32_t parent);
/// Sets the local transformation, at a frame (animated, linear in between) or for all time.
void SetTransform(Node* object, const Srt& srt, const double* frame);
/// Replaces the points of a primitive, at a frame (animated) or for all time.
bool SetPoints(Node* primitive, const std::vector<double>& xyz, const double* frame, std::string& error);
/// Moves the scene to a frame and evaluates every operator.
void SetFrame(double frame);

}  // namespace kvhost
