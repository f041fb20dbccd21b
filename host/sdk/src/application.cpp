// The application object, the built-in commands, the selection, the progress bar
// and the scripting bridge.
#include <cstdlib>

#include "builtin_commands.h"
#include "mesh_topology.h"
#include "plugin_host.h"
#include "scene.h"
#include "xsi_application.h"
#include "xsi_geometry.h"
#include "xsi_operator.h"
#include "xsi_ppg.h"

namespace kvhost {

using namespace XSI;

// Does nothing unless the id names a property node. The layout is defined at most once, guarded by
// layoutDefined. The node is then looked up again by id rather than reusing p, and the page is
// marked open only if it still exists. The siOnInit event is sent with the property as its source
// either way.
void OpenPage(uint32_t property) {
    Scene& s = TheScene();
    Node* p = s.Get(property);
    if (!p || !p->property) return;
    PluginHost& host = PluginHost::Instance();
    if (!p->property->layoutDefined) host.DefineLayout(property);
    if ((p = s.Get(property))) p->property->pageOpen = true;
    host.PageEvent(property, PPGEventContext::siOnInit, property, L"");
}

namespace {

// Accepts a reference or a full name given as text. Any other value type, such as a number or an
// empty value, yields null.
Node* NodeOf(const CValue& v) {
    Scene& s = TheScene();
    if (v.GetType() == CValue::siRef) return s.Get(CRef(v));
    if (v.GetType() == CValue::siString) return s.FindByFullName(v.GetAsText().Std());
    return nullptr;
}

// args[1] is the target and args[2] the map name, which defaults to "WeightMap". ret is set to an
// empty array first, so every failure path returns an empty array. On success it holds a
// one-element array with the new map.
CStatus CreateWeightMap(const CValueArray& args, CValue& ret) {
    Scene& s = TheScene();
    ret = CValue(CValueArray());
    Node* target = args.GetCount() > 1 ? NodeOf(args[1]) : nullptr;
    std::wstring name = args.GetCount() > 2 ? args[2].GetAsText().Std() : L"";
    if (name.empty()) name = L"WeightMap";
    // Checked before the cluster is made, so that a refused name leaves nothing.
    if (!CheckItemNameLogged(L"CreateWeightMap", name)) return CStatus::InvalidArgument;
    Node* cluster = nullptr;
    // A cluster target is used as it is. For an object, a new point cluster is made that covers
    // every point of its active primitive at the current frame. For example, 8 points give the
    // elements 0 to 7.
    if (target && target->cls == siClusterID) {
        cluster = target;
    } else if (target && target->object) {
        Node* prim = s.Get(target->object->activePrimitive);
        if (!prim || !prim->geometry) {
            s.Log(L"CreateWeightMap: " + s.FullName(target) + L" has no geometry", siErrorMsg);
            return CStatus::InvalidArgument;
        }
        auto snap = s.Snapshot(prim->id, s.frame);
        std::vector<LONG> all(size_t(snap->PointCount()));
        for (size_t i = 0; i < all.size(); ++i) all[i] = LONG(i);
        cluster = s.CreateCluster(prim, L"pnt", L"WeightMapCls", std::move(all));
    } else {
        s.Log(L"CreateWeightMap: invalid target", siErrorMsg);
        return CStatus::InvalidArgument;
    }
    // A weight map holds one double per cluster element (value size 1), under the checked name.
    Node* map = s.CreateClusterProperty(cluster, L"wtmap", name, 1);
    CValueArray out;
    out.Add(CValue(s.Ref(map)));
    ret = CValue(out);
    return CStatus::OK;
}

// args[0] is the property and args[3] the mode; only the value 4 opens a modal page. ret stays
// false unless a modal page is cancelled, in which case it is true.
CStatus InspectObj(const CValueArray& args, CValue& ret) {
    Scene& s = TheScene();
    Node* p = args.GetCount() > 0 ? NodeOf(args[0]) : nullptr;
    ret = CValue(false);
    if (!p || !p->property) {
        s.Log(L"InspectObj: not a property", siErrorMsg);
        return CStatus::InvalidArgument;
    }
    bool modal = args.GetCount() > 3 && long(args[3]) == 4;
    if (!modal) {
        OpenPage(p->id);
        return CStatus::OK;
    }
    // A modal page waits for the user: the next scripted answer, or a cancel.
    uint32_t id = p->id;
    // The answer defaults to cancel, so an empty queue of scripted dialogs cancels the page.
    // Otherwise the oldest answer is taken and removed.
    ScriptedDialog answer;
    answer.cancel = true;
    if (!s.dialogs.empty()) {
        answer = s.dialogs.front();
        s.dialogs.erase(s.dialogs.begin());
    }
    if (answer.cancel) {
        ret = CValue(true);
        return CStatus::OK;
    }
    // Each scripted name/value pair is written to the property's parameter of that name. A missing
    // parameter, or a value PutParamValue refuses, only logs a warning, and the command still
    // returns OK.
    for (const auto& [name, value] : answer.values) {
        Node* param = s.FindParameter(s.Get(id), name);
        if (!param || !s.PutParamValue(param, value))
            s.Log(L"InspectObj: the page has no parameter " + name, siWarningMsg);
    }
    return CStatus::OK;
}

// Three PlayControl names are answered from scene fields. Any other name must be the full name of
// a parameter node, otherwise ret is emptied and the call fails.
CStatus GetValue(const CValueArray& args, CValue& ret) {
    Scene& s = TheScene();
    std::wstring name = args.GetCount() > 0 ? args[0].GetAsText().Std() : L"";
    if (name == L"PlayControl.In") ret = CValue(s.playIn);
    else if (name == L"PlayControl.Out") ret = CValue(s.playOut);
    else if (name == L"PlayControl.Current") ret = CValue(s.frame);
    else {
        Node* n = s.FindByFullName(name);
        if (!n || !n->param) {
            s.Log(L"GetValue: unknown parameter " + name, siErrorMsg);
            ret = CValue();
            return CStatus::InvalidArgument;
        }
        ret = s.ParamValue(n);
    }
    return CStatus::OK;
}


// A texture projection on a polygon-mesh object: the sample cluster
// "Texture_Coordinates_AUTO" (one element per sample, in sample order) and on it a
// UV property named by argument 4, 3 doubles per sample, filled by a planar
// projection onto the two widest axes of the mesh's bounding box. Either one that
// exists already is kept as it is, so a second run makes nothing new.
CStatus CreateProjection(const CValueArray& args, CValue& ret) {
    Scene& s = TheScene();
    ret = CValue();
    Node* object = args.GetCount() > 0 ? NodeOf(args[0]) : nullptr;
    Node* prim = object && object->object ? s.Get(object->object->activePrimitive) : nullptr;
    // A snapshot is taken only when the active primitive has geometry. A missing object, primitive
    // or geometry all end in the same error as a non-mesh.
    auto snap = prim && prim->geometry ? s.Snapshot(prim->id, s.frame) : nullptr;
    if (!snap || snap->kind != GeometryKind::PolygonMesh || !snap->topology) {
        s.Log(L"CreateProjection: not a polygon-mesh object", siErrorMsg);
        return CStatus::InvalidArgument;
    }
    // The UV name comes from args[4] and defaults to "Texture_Projection". It is checked before
    // any cluster is made, so a refused name creates nothing.
    std::wstring uvName = args.GetCount() > 4 ? args[4].GetAsText().Std() : L"";
    if (uvName.empty()) uvName = L"Texture_Projection";
    if (!CheckItemNameLogged(L"CreateProjection", uvName)) return CStatus::InvalidArgument;
    const MeshTopology& topo = *snap->topology;
    const int samples = topo.SampleCount();

    // An existing child with this name is reused only if it is a cluster node. Otherwise a new
    // sample cluster names every sample, 0 to samples-1.
    Node* cluster = s.FindChild(prim, L"Texture_Coordinates_AUTO");
    if (!cluster || !cluster->cluster) {
        std::vector<LONG> all(static_cast<size_t>(samples));
        for (int i = 0; i < samples; ++i) all[size_t(i)] = i;
        cluster = s.CreateCluster(prim, siSampledPointCluster, L"Texture_Coordinates_AUTO", std::move(all));
    }
    Node* uv = s.FindChild(cluster, uvName);
    // An existing UV property keeps its values; only a new one is filled.
    if (!uv || !uv->clusterProp) {
        uv = s.CreateClusterProperty(cluster, L"uvspace", uvName, 3);
        // The first vertex seeds lo and hi for each axis (v == 0). With no points, both stay 0.
        double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
        for (int v = 0; v < snap->PointCount(); ++v)
            for (int k = 0; k < 3; ++k) {
                double c = snap->xyz[size_t(v) * 3 + size_t(k)];
                if (v == 0 || c < lo[k]) lo[k] = c;
                if (v == 0 || c > hi[k]) hi[k] = c;
            }
        // The two widest axes, in axis order, span the projection plane.
        int narrow = 0;
        // The axis with the smallest extent is dropped; because the comparison is strict, a tie
        // keeps the lower axis. Extents x=4, y=0, z=2 give narrow=1, so U is x and V is z.
        // narrow=0 gives U=y, V=z; narrow=2 gives U=x, V=y.
        for (int k = 1; k < 3; ++k)
            if (hi[k] - lo[k] < hi[narrow] - lo[narrow]) narrow = k;
        const int axisU = narrow == 0 ? 1 : 0;
        const int axisV = narrow == 2 ? 1 : 2;
        // Maps a coordinate to 0..1 across the box. With lo=-2 and hi=2, c=1 gives 0.75. A flat
        // axis yields 0 instead of dividing by zero.
        auto unit = [&](int axis, double c) {
            double extent = hi[axis] - lo[axis];
            return extent > 0 ? (c - lo[axis]) / extent : 0.0;
        };
        // The cluster may be an older one of another size: project only the samples it names.
        const auto& elements = cluster->cluster->elements;
        std::vector<double> values(elements.size() * 3, 0.0);
        // Each element is a sample index, mapped to its vertex. Out-of-range vertices leave
        // (0,0,0), and the third component is always 0.
        for (size_t e = 0; e < elements.size(); ++e) {
            int vertex = topo.SampleVertex(int(elements[e]));
            if (vertex < 0 || vertex >= snap->PointCount()) continue;
            const double* p = &snap->xyz[size_t(vertex) * 3];
            values[e * 3] = unit(axisU, p[axisU]);
            values[e * 3 + 1] = unit(axisV, p[axisV]);
        }
        uv->clusterProp->values = std::move(values);
    }
    // Returns the UV property, whether it was just made or already existed.
    ret = CValue(s.Ref(uv));
    return CStatus::OK;
}
}  // namespace

// Returns false only for a name outside this list, letting the caller try plug-in commands. status
// is set only when it returns true.
bool RunBuiltinCommand(const CString& name, const CValueArray& args, CValue& ret, CStatus& status) {
    Scene& s = TheScene();
    const std::wstring& n = name.Std();
    if (n == L"ApplyOp") status = ApplyOperator(args, ret);
    else if (n == L"CreateWeightMap") status = CreateWeightMap(args, ret);
    else if (n == L"InspectObj") status = InspectObj(args, ret);
    else if (n == L"GetValue") status = GetValue(args, ret);
    else if (n == L"CreateProjection") status = CreateProjection(args, ret);
    else if (n == L"DeleteObj") {
        Node* target = args.GetCount() > 0 ? NodeOf(args[0]) : nullptr;
        // Refuses the scene root as well as a target that cannot be resolved.
        if (target && target->id != s.Root()) {
            s.Delete(target->id);
            status = CStatus::OK;
        } else {
            s.Log(L"DeleteObj: nothing to delete", siErrorMsg);
            status = CStatus::InvalidArgument;
        }
    } else if (n == L"kqResolvePath") {
        // Uses the scene's resolve hook when one is set. Otherwise args[0] is returned as text, or
        // an empty string when there are no arguments.
        if (s.resolvePath) {
            status = s.resolvePath(args, ret);
        } else {
            // Paths are used as given.
            ret = args.GetCount() > 0 ? CValue(args[0].GetAsText()) : CValue(CString());
            status = CStatus::OK;
        }
    } else {
        return false;
    }
    return true;
}

}  // namespace kvhost

namespace XSI {

using kvhost::Node;
using kvhost::TheScene;

// Binds the view to the scene's application node.
Application::Application() { m_ref = TheScene().Ref(TheScene().Application()); }

CStatus Application::LogMessage(const CString& text, long severity) const {
    TheScene().Log(text.Std(), severity);
    return CStatus::OK;
}

// Built-ins are tried first, so a plug-in command with the same name is never reached. An unknown
// name is logged and fails.
CStatus Application::ExecuteCommand(const CString& name, const CValueArray& args, CValue& ret) const {
    CStatus st;
    if (kvhost::RunBuiltinCommand(name, args, ret, st)) return st;
    kvhost::PluginHost& host = kvhost::PluginHost::Instance();
    if (uint32_t cmd = host.CommandNode(name.Std())) return host.RunCommand(cmd, args, ret);
    TheScene().Log(L"Unknown command: " + name.Std(), siErrorMsg);
    return CStatus::Fail;
}

Model Application::GetActiveSceneRoot() const { return Model(TheScene().Ref(TheScene().Root())); }

// The scene's own path wins, then the environment variable, then a folder under the home
// directory. When no home is set, "C:" or "/tmp" stands in for it. The argument is ignored.
CString Application::GetInstallationPath(long) const {
    kvhost::Scene& s = TheScene();
    if (!s.installationPath.empty()) return CString(s.installationPath);
#ifdef _WIN32
    if (const wchar_t* env = _wgetenv(L"KORVANE_USER_PATH")) return CString(env);
    const wchar_t* home = _wgetenv(L"USERPROFILE");
    return CString(std::wstring(home ? home : L"C:") + L"\\.korvane");
#else
    if (const char* env = std::getenv("KORVANE_USER_PATH")) return CString::FromUtf8(env);
    const char* home = std::getenv("HOME");
    return CString::FromUtf8(std::string(home ? home : "/tmp") + "/.korvane");
#endif
}

LONG Selection::GetCount() const { return LONG(TheScene().selection.size()); }
// An index outside the selection gives an empty reference.
CRef Selection::GetItem(LONG i) const {
    const auto& sel = TheScene().selection;
    return i >= 0 && i < LONG(sel.size()) ? sel[size_t(i)] : CRef();
}
// Rejects invalid references but not repeats, so the same item can appear twice. The mode argument
// is ignored.
CStatus Selection::Add(const CRef& item, long) {
    if (!item.IsValid()) return CStatus::InvalidArgument;
    TheScene().selection.push_back(item);
    return CStatus::OK;
}
CStatus Selection::Clear() {
    TheScene().selection.clear();
    return CStatus::OK;
}

CStatus ProgressBar::PutMaximum(LONG m) { TheScene().progressMaximum = m; return CStatus::OK; }
LONG ProgressBar::GetMaximum() const { return TheScene().progressMaximum; }
// The minimum is ignored; the value starts at 0 each time the bar is shown.
CStatus ProgressBar::PutMinimum(LONG) { return CStatus::OK; }
CStatus ProgressBar::PutStep(LONG step) { TheScene().progressStep = step; return CStatus::OK; }
// Showing the bar resets the value and the increment count. It arms any cancel queued in
// progressCancelAfter and consumes it by setting it to -1. Hiding the bar disarms the cancel.
CStatus ProgressBar::PutVisible(bool visible) {
    kvhost::Scene& s = TheScene();
    if (visible) {
        s.progressValue = 0;
        s.progressIncrements = 0;
        s.progressCancelActive = s.progressCancelAfter;
        s.progressCancelAfter = -1;
    } else {
        s.progressCancelActive = -1;
    }
    return CStatus::OK;
}
CStatus ProgressBar::PutCaption(const CString&) { return CStatus::OK; }
CStatus ProgressBar::PutStatusText(const CString&) { return CStatus::OK; }
// A zero argument adds the step instead. With step 5, Increment(0) twice returns 5, then 10. Every
// call counts toward the cancel, whatever its size.
LONG ProgressBar::Increment(LONG steps) {
    kvhost::Scene& s = TheScene();
    ++s.progressIncrements;
    s.progressValue += steps ? steps : s.progressStep;
    return s.progressValue;
}
LONG ProgressBar::GetValue() const { return TheScene().progressValue; }
// Once armed at 3, this reports a cancel from the third Increment on. An armed value of -1 never
// reports one.
bool ProgressBar::IsCancelPressed() const {
    const kvhost::Scene& s = TheScene();
    return s.progressCancelActive >= 0 && s.progressIncrements >= s.progressCancelActive;
}

// ---- the scripting bridge ------------------------------------------------------------

namespace {

// Script objects live under the hidden node, named by their kind, with empty script data.
Node* NewScriptObject(const std::wstring& kind) {
    kvhost::Scene& s = TheScene();
    Node* n = s.Create(siUnknownClassID, kind, s.Hidden(), false);
    n->script = std::make_unique<kvhost::ScriptObjectData>();
    n->script->kind = kind;
    return n;
}

// Reuses the first hidden child of this kind, so repeated calls share one object until it is
// deleted.
Node* SingletonScriptObject(const std::wstring& kind) {
    kvhost::Scene& s = TheScene();
    Node* hidden = s.Get(s.Hidden());
    for (uint32_t c : hidden->children) {
        Node* n = s.Get(c);
        if (n && n->script && n->script->kind == kind) return n;
    }
    return NewScriptObject(kind);
}

// What a pick filter admits.
bool Admits(const std::wstring& filter, const CRef& element) {
    // Dead references are rejected, and an unrecognized filter admits everything. The curve filter
    // needs an object whose active primitive is a NURBS curve list.
    kvhost::Scene& s = TheScene();
    Node* n = s.Get(element);
    if (!n) return false;
    if (filter == siObjectFilter) return s.IsA(n->cls, siX3DObjectID);
    if (filter == siClusterFilter) return n->cls == siClusterID;
    if (filter == siPropertyFilter) return s.IsA(n->cls, siPropertyID);
    if (filter == siCurveFilter) {
        if (!n->object) return false;
        Node* prim = s.Get(n->object->activePrimitive);
        return prim && prim->geometry && prim->geometry->kind == kvhost::GeometryKind::NurbsCurveList;
    }
    return true;
}

// Scripted picks are consumed oldest first. Button 0 ends picking with nothing chosen, while a
// refused element is discarded and the next pick tried. If the queue runs out, the result holds an
// empty element and button 0.
CStatus PickElement(const CValueArray& args, CValue& result) {
    kvhost::Scene& s = TheScene();
    std::wstring filter = args.GetCount() > 0 ? args[0].GetAsText().Std() : L"";
    Node* pick = NewScriptObject(L"PickResult");
    uint32_t id = pick->id;
    CValue element, button(0L), modifier(0L);
    // The user clicks until the filter takes the element or a button ends picking.
    while (!s.picks.empty()) {
        kvhost::ScriptedPick p = s.picks.front();
        s.picks.erase(s.picks.begin());
        if (p.button == 0) break;
        if (!Admits(filter, p.element)) continue;
        element = CValue(p.element);
        button = CValue(p.button);
        modifier = CValue(p.modifier);
        break;
    }
    // The three named values are what Invoke("Value", name) later reads back from this PickResult.
    pick = s.Get(id);
    pick->script->values[L"PickedElement"] = element;
    pick->script->values[L"ButtonPressed"] = button;
    pick->script->values[L"ModifierPressed"] = modifier;
    result = CValue(s.Ref(id));
    return CStatus::OK;
}

}  // namespace

CComAPIHandler::CComAPIHandler(const CValue& object) : m_object(object) {}

// Only "XSI.Application" is known, and it always yields the shared singleton.
CStatus CComAPIHandler::CreateInstance(const CString& className) {
    if (className != L"XSI.Application") return CStatus::Fail;
    m_object = CValue(TheScene().Ref(SingletonScriptObject(L"XSI.Application")));
    return CStatus::OK;
}

// XSI.Application exposes Application, and the application node or an Application object exposes
// Dictionary. Other names are read from the object's stored values, and anything else gives an
// empty value.
CValue CComAPIHandler::GetProperty(const CString& name) const {
    kvhost::Scene& s = TheScene();
    Node* n = s.Get(CRef(m_object));
    if (!n) return CValue();
    bool isApplication = n->id == s.Application() || (n->script && n->script->kind == L"Application");
    if (n->script && n->script->kind == L"XSI.Application" && name == L"Application")
        return CValue(s.Ref(SingletonScriptObject(L"Application")));
    if (isApplication && name == L"Dictionary") return CValue(s.Ref(SingletonScriptObject(L"Dictionary")));
    if (n->script) {
        auto it = n->script->values.find(name.Std());
        if (it != n->script->values.end()) return it->second;
    }
    return CValue();
}

// Always fails with NotImpl, so script objects are read-only from here.
CStatus CComAPIHandler::PutProperty(const CString&, const CValue&) { return CStatus::NotImpl; }

// Dispatches on the object's kind: PickElement on the application, GetObject on Dictionary, Find
// on Collection. Every other combination returns NotImpl with an empty result.
CStatus CComAPIHandler::Call(const CString& method, CValue& result, const CValueArray& args) {
    kvhost::Scene& s = TheScene();
    Node* n = s.Get(CRef(m_object));
    result = CValue();
    if (!n) return CStatus::Fail;
    bool isApplication = n->id == s.Application() || (n->script && n->script->kind == L"Application");
    if (isApplication && method == L"PickElement") return PickElement(args, result);
    if (n->script && n->script->kind == L"Dictionary" && method == L"GetObject") {
        Node* found = args.GetCount() > 0 ? s.FindByFullName(args[0].GetAsText().Std()) : nullptr;
        if (!found) return CStatus::Fail;
        result = CValue(s.Ref(found));
        return CStatus::OK;
    }
    // Returns the first item whose name, type or operator preset equals the argument. With no
    // match it still returns OK, leaving result empty.
    if (n->script && n->script->kind == L"Collection" && method == L"Find") {
        std::wstring what = args.GetCount() > 0 ? args[0].GetAsText().Std() : L"";
        for (const CRef& r : n->script->items) {
            Node* item = s.Get(r);
            if (item && (item->name == what || item->type == what || (item->op && item->op->preset == what))) {
                result = CValue(r);
                return CStatus::OK;
            }
        }
        return CStatus::OK;
    }
    return CStatus::NotImpl;
}

// Wraps the single argument in a one-element array.
CStatus CComAPIHandler::Call(const CString& method, CValue& result, const CValue& argument) {
    CValueArray args;
    args.Add(argument);
    return Call(method, result, args);
}

CStatus CComAPIHandler::Call(const CString& method, CValue& result) { return Call(method, result, CValueArray()); }

// The dispatch flags are ignored. "Value" needs a PickResult and a known name, and the group calls
// need an operator node and two arguments. Any other member returns NotImpl.
CStatus CComAPIHandler::Invoke(const CString& member, long, CValue& result, const CValueArray& args) {
    kvhost::Scene& s = TheScene();
    Node* n = s.Get(CRef(m_object));
    result = CValue();
    if (!n) return CStatus::Fail;
    if (n->script && n->script->kind == L"PickResult" && member == L"Value") {
        if (args.GetCount() < 1) return CStatus::InvalidArgument;
        auto it = n->script->values.find(args[0].GetAsText().Std());
        if (it == n->script->values.end()) return CStatus::InvalidArgument;
        result = it->second;
        return CStatus::OK;
    }
    if (n->op && member == L"ConnectToGroup") {
        if (args.GetCount() < 2) return CStatus::InvalidArgument;
        return kvhost::ConnectToGroup(n->id, long(args[0]), CRef(args[1]));
    }
    if (n->op && member == L"DisconnectGroup") {
        if (args.GetCount() < 2) return CStatus::InvalidArgument;
        return kvhost::DisconnectGroup(n->id, long(args[0]), long(args[1]));
    }
    // Each call builds a new Collection of the primitive's operator children in child order.
    if (n->cls == siPrimitiveID && member == L"ConstructionHistory") {
        uint32_t prim = n->id;
        Node* coll = NewScriptObject(L"Collection");
        for (uint32_t c : s.Get(prim)->children) {
            Node* ch = s.Get(c);
            if (ch && ch->op) coll->script->items.push_back(s.Ref(ch));
        }
        result = CValue(s.Ref(coll));
        return CStatus::OK;
    }
    return CStatus::NotImpl;
}

}  // namespace XSI
