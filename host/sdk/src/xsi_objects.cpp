// The object views of the scene: references, objects, clusters, weight maps,
// properties, parameters, fcurves and blobs.
#include <algorithm>

#include "plugin_host.h"
#include "scene.h"
#include "xsi_geometry.h"
#include "xsi_operator.h"
#include "xsi_ppg.h"
#include "xsi_scene.h"

namespace XSI {

using kvhost::Node;
using kvhost::TheScene;

namespace {
// Resolves a reference to its scene node; every view below treats a null result as a dead or empty
// reference.
Node* N(const CRef& r) { return TheScene().Get(r); }

// Class ids not listed here, siUnknownClassID and siPropertyID among them, are named Unknown.
const wchar_t* ClassName(siClassID cls) {
    switch (cls) {
        case siNurbsSurfaceMeshID: return L"NurbsSurfaceMesh";
        case siNurbsCurveListID: return L"NurbsCurveList";
        case siPolygonMeshID: return L"PolygonMesh";
        case siOperatorID: return L"Operator";
        case siPrimitiveID: return L"Primitive";
        case siClusterPropertyID: return L"ClusterProperty";
        case siClusterID: return L"Cluster";
        case siX3DObjectID: return L"X3DObject";
        case siUserDataBlobID: return L"UserDataBlob";
        case siCustomOperatorID: return L"CustomOperator";
        case siModelID: return L"Model";
        case siCustomPropertyID: return L"CustomProperty";
        case siParameterID: return L"Parameter";
        case siKinematicStateID: return L"KinematicState";
        case siFCurveID: return L"FCurve";
        case siPortID: return L"Port";
        case siMenuID: return L"Menu";
        case siMenuItemID: return L"MenuItem";
        case siCommandID: return L"Command";
        case siPPGLayoutID: return L"PPGLayout";
        case siHairGeometryID: return L"HairGeometry";
        default: return L"Unknown";
    }
}
}  // namespace

// ---- CRef ------------------------------------------------------------------------

siClassID CRef::GetClassID() const {
    // A dead reference reports siUnknownClassID.
    Node* n = N(*this);
    return n ? n->cls : siUnknownClassID;
}

// The class test is the scene's, applied to the node's class; a dead reference is never any class.
bool CRef::IsA(siClassID cls) const {
    Node* n = N(*this);
    return n && TheScene().IsA(n->cls, cls);
}

CString CRef::GetAsText() const { return CString(TheScene().FullName(N(*this))); }
CString CRef::GetClassIDName() const { return ClassName(GetClassID()); }
bool CRef::IsValid() const { return N(*this) != nullptr; }

// On failure the reference is still overwritten, with the scene's reference for a null node, and
// InvalidArgument is returned.
CStatus CRef::Set(const CString& fullName) {
    Node* n = TheScene().FindByFullName(fullName.Std());
    *this = TheScene().Ref(n);
    return n ? CStatus::OK : CStatus::InvalidArgument;
}

// Matches the short name, not the full name; the first match wins, dead entries are skipped, and
// no match returns an empty CRef.
CRef CRefArray::GetItem(const CString& name) const {
    for (const CRef& r : m_items) {
        Node* n = N(r);
        if (n && n->name == name.Std()) return r;
    }
    return CRef();
}

// ---- views -------------------------------------------------------------------------

void CBase::Bind(const CRef& ref, siClassID cls) { m_ref = ref.IsA(cls) ? ref : CRef(); }

// Accepts any live reference whatever its class, unlike the views that bind through Bind.
SIObject::SIObject(const CRef& ref) { m_ref = ref.IsValid() ? ref : CRef(); }
CString SIObject::GetName() const {
    Node* n = N(m_ref);
    return n ? CString(n->name) : CString();
}
// A dead reference returns InvalidArgument without logging.
CStatus SIObject::PutName(const CString& name) {
    Node* n = N(m_ref);
    if (!n) return CStatus::InvalidArgument;
    // A menu's name is its label, which no full name or path is built from.
    if (n->cls == siMenuID || n->cls == siMenuItemID) {
        n->name = name.Std();
        return CStatus::OK;
    }
    // A scene item is renamed as a user renames it: the same name rule, and a
    // name free among its siblings.
    std::wstring given;
    std::string error;
    // The scene reports the name it actually gave in given, which this method discards, and
    // explains a refusal in error, which is logged.
    if (!TheScene().Rename(n->id, name.Std(), given, error)) {
        TheScene().Log(L"PutName: " + CString::FromUtf8(error).Std(), siErrorMsg);
        return CStatus::InvalidArgument;
    }
    return CStatus::OK;
}
CString SIObject::GetFullName() const { return m_ref.GetAsText(); }
CString SIObject::GetType() const {
    Node* n = N(m_ref);
    return n ? CString(n->type) : CString();
}
// A dead reference has no parent.
CRef SIObject::GetParent() const {
    Node* n = N(m_ref);
    if (!n) return CRef();
    Node* p = TheScene().Get(n->parent);
    // A geometry answers for its primitive, so its parent is the primitive's.
    if (n->hiddenInFullName && p) p = TheScene().Get(p->parent);
    // A node whose parent is the scene's hidden root, or which has no parent, reports an empty
    // reference.
    if (!p || p->id == TheScene().Hidden()) return CRef();
    return TheScene().Ref(p);
}

ProjectItem::ProjectItem(const CRef& ref) : SIObject(ref) {}

// Direct children carrying parameter data only, in child order; a dead reference gives an empty
// array.
CParameterRefArray ProjectItem::GetParameters() const {
    CParameterRefArray out;
    Node* n = N(m_ref);
    if (!n) return out;
    for (uint32_t c : n->children) {
        Node* p = TheScene().Get(c);
        if (p && p->param) out.Add(TheScene().Ref(p));
    }
    return out;
}

// A missing parameter gives the scene's reference for a null node, so the returned Parameter is
// invalid.
Parameter ProjectItem::GetParameter(const CString& scriptName) const {
    return Parameter(TheScene().Ref(TheScene().FindParameter(N(m_ref), scriptName.Std())));
}

// The time argument is ignored; the value is the scene's current one.
CValue ProjectItem::GetParameterValue(const CString& scriptName, double) const {
    return TheScene().ParamValue(TheScene().FindParameter(N(m_ref), scriptName.Std()));
}

// An unknown script name and a value the scene rejects both report Fail.
CStatus ProjectItem::PutParameterValue(const CString& scriptName, const CValue& value, double) {
    Node* p = TheScene().FindParameter(N(m_ref), scriptName.Std());
    if (!p) return CStatus::Fail;
    return TheScene().PutParamValue(p, value) ? CStatus::OK : CStatus::Fail;
}

// Only nodes carrying property data have a layout; others give an empty PPGLayout.
PPGLayout ProjectItem::GetPPGLayout() const {
    Node* n = N(m_ref);
    if (!n || !n->property) return PPGLayout();
    return PPGLayout(TheScene().Ref(n->property->layout));
}

Model ProjectItem::GetModel() const {
    if (!m_ref.IsValid()) return Model();
    return Model(TheScene().Ref(TheScene().OwningModel(m_ref.Id())));
}

SceneItem::SceneItem(const CRef& ref) : ProjectItem(ref) {}

// An empty name skips the name check and goes to the scene as given; a non-empty one must pass the
// logged check first. The bool argument is ignored.
CRef SceneItem::AddProperty(const CString& preset, bool, const CString& name) {
    Node* n = N(m_ref);
    if (!n) return CRef();
    if (!name.IsEmpty() && !kvhost::CheckItemNameLogged(L"AddProperty", name.Std(), n->id)) return CRef();
    return TheScene().Ref(TheScene().AddProperty(n->id, preset.Std(), name.Std()));
}

// Direct children whose class the scene counts as siPropertyID.
CRefArray SceneItem::GetProperties() const {
    CRefArray out;
    Node* n = N(m_ref);
    if (!n) return out;
    for (uint32_t c : n->children) {
        Node* p = TheScene().Get(c);
        if (p && TheScene().IsA(p->cls, siPropertyID)) out.Add(TheScene().Ref(p));
    }
    return out;
}

// Bind leaves the view empty unless the reference is an X3DObject.
X3DObject::X3DObject(const CRef& ref) { Bind(ref, siX3DObjectID); }
Primitive X3DObject::GetActivePrimitive() const {
    Node* n = N(m_ref);
    return n && n->object ? Primitive(TheScene().Ref(n->object->activePrimitive)) : Primitive();
}
KinematicState X3DObject::GetKinematics() const {
    Node* n = N(m_ref);
    return n && n->object ? KinematicState(TheScene().Ref(n->object->kinematics)) : KinematicState();
}
// Only children carrying object data are listed, so properties and parameters under the object are
// left out.
CRefArray X3DObject::GetChildren() const {
    CRefArray out;
    Node* n = N(m_ref);
    if (!n) return out;
    for (uint32_t c : n->children) {
        Node* ch = TheScene().Get(c);
        if (ch && ch->object) out.Add(TheScene().Ref(ch));
    }
    return out;
}

Model::Model(const CRef& ref) { Bind(ref, siModelID); }

Primitive::Primitive(const CRef& ref) { Bind(ref, siPrimitiveID); }

KinematicState::KinematicState(const CRef& ref) { Bind(ref, siKinematicStateID); }
// The transform is the global one of the kinematic state's parent node; DBL_MAX stands for the
// scene's current frame.
MATH::CTransformation KinematicState::GetTransform(double frame) const {
    Node* n = N(m_ref);
    if (!n) return MATH::CTransformation();
    kvhost::Scene& s = TheScene();
    return s.GlobalTransformAt(n->parent, frame == DBL_MAX ? s.frame : frame);
}

Cluster::Cluster(const CRef& ref) { Bind(ref, siClusterID); }
// The element array keeps the cluster reference and reads the live element list on each call.
CClusterElementArray Cluster::GetElements() const { return CClusterElementArray(m_ref); }

CLongArray CClusterElementArray::GetArray() const {
    Node* n = N(m_cluster);
    return n && n->cluster ? CLongArray(n->cluster->elements) : CLongArray();
}
LONG CClusterElementArray::GetCount() const {
    Node* n = N(m_cluster);
    return n && n->cluster ? LONG(n->cluster->elements.size()) : 0;
}

ClusterProperty::ClusterProperty(const CRef& ref) { Bind(ref, siClusterPropertyID); }
CClusterPropertyElementArray ClusterProperty::GetElements() const { return CClusterPropertyElementArray(m_ref); }

CDoubleArray CClusterPropertyElementArray::GetArray() const {
    Node* n = N(m_property);
    return n ? CDoubleArray(TheScene().ReadValues(n)) : CDoubleArray();
}
// PutArray refuses data of any other size and writes nothing.
CStatus CClusterPropertyElementArray::PutArray(const CDoubleArray& values) {
    Node* n = N(m_property);
    if (!n || !n->clusterProp) return CStatus::InvalidArgument;
    Node* cluster = TheScene().Get(n->parent);
    // Under a cluster the size is the element count times valueSize, so 4 elements of size 3 need
    // 12 doubles; without a cluster parent the stored size is kept.
    size_t expected = cluster && cluster->cluster
                          ? cluster->cluster->elements.size() * size_t(n->clusterProp->valueSize)
                          : n->clusterProp->values.size();
    // A write of the wrong size would leave elements without values: refuse it whole.
    if (values.Std().size() != expected) return CStatus::InvalidArgument;
    TheScene().WriteValues(n, values.Std());
    return CStatus::OK;
}
// Counts elements as stored doubles divided by valueSize.
LONG CClusterPropertyElementArray::GetCount() const {
    Node* n = N(m_property);
    if (!n || !n->clusterProp) return 0;
    return LONG(TheScene().ReadValues(n).size() / size_t(n->clusterProp->valueSize));
}
LONG CClusterPropertyElementArray::GetValueSize() const {
    Node* n = N(m_property);
    return n && n->clusterProp ? n->clusterProp->valueSize : 0;
}

Property::Property(const CRef& ref) { Bind(ref, siPropertyID); }
CustomProperty::CustomProperty(const CRef& ref) { Bind(ref, siCustomPropertyID); }

// The range array goes to the scene in the order min, max, suggested min, suggested max. out is
// set even on failure, then to an invalid Parameter.
CStatus CustomProperty::AddParameter(const CString& scriptName, CValue::DataType type, long caps, const CString& name,
                                     const CString& description, const CValue& def, const CValue& minValue,
                                     const CValue& maxValue, const CValue& suggestedMin,
                                     const CValue& suggestedMax, Parameter& out) {
    CValue range[4] = {minValue, maxValue, suggestedMin, suggestedMax};
    Node* p = TheScene().AddParameter(N(m_ref), scriptName.Std(), type, caps, name.Std(), description.Std(), def,
                                      range);
    out = Parameter(TheScene().Ref(p));
    return p ? CStatus::OK : CStatus::Fail;
}
// Convenience form that discards the created parameter.
CStatus CustomProperty::AddParameter(const CString& scriptName, CValue::DataType type, long caps, const CString& name,
                                     const CString& description, const CValue& def, const CValue& minValue,
                                     const CValue& maxValue, const CValue& suggestedMin,
                                     const CValue& suggestedMax) {
    Parameter unused;
    return AddParameter(scriptName, type, caps, name, description, def, minValue, maxValue, suggestedMin,
                        suggestedMax, unused);
}
// Without range values a null range pointer is passed to the scene.
CStatus CustomProperty::AddParameter(const CString& scriptName, CValue::DataType type, long caps, const CString& name,
                                     const CString& description, const CValue& def, Parameter& out) {
    Node* p = TheScene().AddParameter(N(m_ref), scriptName.Std(), type, caps, name.Std(), description.Std(), def,
                                      nullptr);
    out = Parameter(TheScene().Ref(p));
    return p ? CStatus::OK : CStatus::Fail;
}
CStatus CustomProperty::AddParameter(const CString& scriptName, CValue::DataType type, long caps, const CString& name,
                                     const CString& description, const CValue& def) {
    Parameter unused;
    return AddParameter(scriptName, type, caps, name, description, def, unused);
}
// Creates a reference-typed parameter whose display name is its script name, then an FCurve node
// under it, and links the two.
CStatus CustomProperty::AddFCurveParameter(const CString& scriptName, Parameter& out) {
    kvhost::Scene& s = TheScene();
    Node* p = s.AddParameter(N(m_ref), scriptName.Std(), CValue::siRef, 0, scriptName.Std(), L"", CValue(), nullptr);
    if (!p) return CStatus::Fail;
    Node* curve = s.Create(siFCurveID, L"FCurve", p->id, false);
    curve->fcurve = std::make_unique<kvhost::FCurveData>();
    // The parameter is looked up again by id after Create, so the link is written through a
    // pointer fetched after the new node exists.
    p = s.Get(p->id);
    p->param->isFCurve = true;
    p->param->fcurve = curve->id;
    out = Parameter(s.Ref(p));
    return CStatus::OK;
}
CStatus CustomProperty::AddFCurveParameter(const CString& scriptName) {
    Parameter unused;
    return AddFCurveParameter(scriptName, unused);
}

Parameter::Parameter(const CRef& ref) { Bind(ref, siParameterID); }
// The time argument is ignored.
CValue Parameter::GetValue(double) const { return TheScene().ParamValue(N(m_ref)); }
CStatus Parameter::PutValue(const CValue& value, double) {
    return TheScene().PutParamValue(N(m_ref), value) ? CStatus::OK : CStatus::Fail;
}
// Each generated getter returns an empty CValue for a dead reference or a node without parameter
// data.
#define KV_PARAM_FIELD(getter, field)                  \
    CValue Parameter::getter() const {                 \
        Node* n = N(m_ref);                            \
        return n && n->param ? n->param->field : CValue(); \
    }
KV_PARAM_FIELD(GetDefault, def)
KV_PARAM_FIELD(GetMin, min)
KV_PARAM_FIELD(GetMax, max)
KV_PARAM_FIELD(GetSuggestedMin, suggMin)
KV_PARAM_FIELD(GetSuggestedMax, suggMax)
#undef KV_PARAM_FIELD
CValue::DataType Parameter::GetValueType() const {
    Node* n = N(m_ref);
    return n && n->param ? n->param->type : CValue::siEmpty;
}
long Parameter::GetCapabilities() const {
    Node* n = N(m_ref);
    return n && n->param ? n->param->caps : 0;
}
// A parameter's script name is its node name.
CString Parameter::GetScriptName() const { return GetName(); }
CString Parameter::GetDescription() const {
    Node* n = N(m_ref);
    return n && n->param ? CString(n->param->description) : CString();
}

// The first live entry whose name matches wins; no match gives an invalid Parameter.
Parameter CParameterRefArray::GetItem(const CString& scriptName) const {
    for (const CRef& r : m_items) {
        Node* n = N(r);
        if (n && n->name == scriptName.Std()) return Parameter(r);
    }
    return Parameter();
}
// An unknown name reads through an invalid Parameter, so the result is whatever the scene returns
// for a null node.
CValue CParameterRefArray::GetValue(const CString& scriptName, double time) const {
    return GetItem(scriptName).GetValue(time);
}

// ---- FCurve ----------------------------------------------------------------------

namespace {
// A live node yields its curve model, or null when it carries none; an empty or dead reference
// falls back to the caller's local model, which may itself be null.
kvhost::FCurveModel* CurveOf(const CRef& ref, void* local) {
    if (Node* n = N(ref)) return n->fcurve ? &n->fcurve->model : nullptr;
    return static_cast<kvhost::FCurveModel*>(local);
}
}  // namespace

// An unbound FCurve owns a local model, which CurveOf uses while no node is bound.
FCurve::FCurve() : m_local(new kvhost::FCurveModel()) {}
FCurve::FCurve(const CRef& ref) { Bind(ref, siFCurveID); }
// The local model is deep-copied so each FCurve owns, and later deletes, its own.
FCurve::FCurve(const FCurve& o) : CBase(o) {
    if (o.m_local) m_local = new kvhost::FCurveModel(*static_cast<kvhost::FCurveModel*>(o.m_local));
}
// The self-assignment check stops the model being deleted before it is copied.
FCurve& FCurve::operator=(const FCurve& o) {
    if (this == &o) return *this;
    delete static_cast<kvhost::FCurveModel*>(m_local);
    m_local = o.m_local ? new kvhost::FCurveModel(*static_cast<kvhost::FCurveModel*>(o.m_local)) : nullptr;
    m_ref = o.m_ref;
    return *this;
}
FCurve::~FCurve() { delete static_cast<kvhost::FCurveModel*>(m_local); }

// Begin and end only report whether a curve is reachable; no edits are batched between them.
CStatus FCurve::BeginEdit() { return CurveOf(m_ref, m_local) ? CStatus::OK : CStatus::Fail; }
CStatus FCurve::EndEdit() { return CurveOf(m_ref, m_local) ? CStatus::OK : CStatus::Fail; }
CStatus FCurve::RemoveKeys(CTime start, CTime end, bool) {
    kvhost::FCurveModel* m = CurveOf(m_ref, m_local);
    if (!m) return CStatus::Fail;
    m->RemoveKeys(start.GetTime(), end.GetTime());
    return CStatus::OK;
}
CStatus FCurve::AddKey(CTime time, const CValue& value, long interpolation, double lx, double ly, double rx, double ry,
                       double, bool) {
    kvhost::FCurveModel* m = CurveOf(m_ref, m_local);
    if (!m) return CStatus::Fail;
    // The value is converted to double, and a key the model rejects returns InvalidArgument.
    return m->AddKey(time.GetTime(), double(value), interpolation, lx, ly, rx, ry) ? CStatus::OK : CStatus::InvalidArgument;
}
CValue FCurve::Eval(CTime time) const {
    kvhost::FCurveModel* m = CurveOf(m_ref, m_local);
    if (!m) return CValue(0.0);
    // DBL_MAX stands for the scene's current frame.
    double t = time.GetTime() == DBL_MAX ? TheScene().frame : time.GetTime();
    return CValue(m->Eval(t));
}
CStatus FCurve::PutInterpolation(long interpolation) {
    kvhost::FCurveModel* m = CurveOf(m_ref, m_local);
    if (!m) return CStatus::Fail;
    return m->PutInterpolation(interpolation) ? CStatus::OK : CStatus::InvalidArgument;
}
long FCurve::GetInterpolation() const {
    kvhost::FCurveModel* m = CurveOf(m_ref, m_local);
    return m ? m->GetInterpolation() : 0;
}
CStatus FCurve::PutExtrapolation(long extrapolation) {
    kvhost::FCurveModel* m = CurveOf(m_ref, m_local);
    if (!m) return CStatus::Fail;
    return m->PutExtrapolation(extrapolation) ? CStatus::OK : CStatus::InvalidArgument;
}
long FCurve::GetExtrapolation() const {
    kvhost::FCurveModel* m = CurveOf(m_ref, m_local);
    // Without a curve the extrapolation reads as 1 and the interpolation as 0.
    return m ? m->GetExtrapolation() : 1;
}
LONG FCurve::GetNumKeys() const {
    kvhost::FCurveModel* m = CurveOf(m_ref, m_local);
    return m ? LONG(m->KeyCount()) : 0;
}
double FCurve::GetKeyTime(LONG i) const {
    kvhost::FCurveModel* m = CurveOf(m_ref, m_local);
    return m ? m->KeyX(i) : 0.0;
}
double FCurve::GetKeyValue(LONG i) const {
    kvhost::FCurveModel* m = CurveOf(m_ref, m_local);
    return m ? m->KeyY(i) : 0.0;
}
// Outputs are zeroed first, so a missing curve or an index outside the keys leaves them at 0.
void FCurve::GetKeyTangents(LONG i, double& lx, double& ly, double& rx, double& ry) const {
    lx = ly = rx = ry = 0.0;
    kvhost::FCurveModel* m = CurveOf(m_ref, m_local);
    if (!m || i < 0 || i >= LONG(m->KeyCount())) return;
    m->GetKeyTangents(i, lx, ly, rx, ry);
}

// Reuses the parameter's existing curve node or creates and links one, copies the caller's keys
// into it, then rebinds the caller's curve to that node.
CStatus Parameter::AddFCurve(long, FCurve& curve) {
    kvhost::Scene& s = TheScene();
    Node* p = N(m_ref);
    if (!p || !p->param) return CStatus::Fail;
    Node* node = nullptr;
    if (p->param->isFCurve) node = s.Get(p->param->fcurve);
    if (!node) {
        node = s.Create(siFCurveID, L"FCurve", p->id, false);
        node->fcurve = std::make_unique<kvhost::FCurveData>();
        p = s.Get(m_ref);
        p->param->isFCurve = true;
        p->param->fcurve = node->id;
    }
    // A bound source curve is read through its node; otherwise the caller's local model is used,
    // and with neither the node keeps its keys.
    kvhost::FCurveModel* src = CurveOf(curve.GetRef(), nullptr);
    if (!src) src = static_cast<kvhost::FCurveModel*>(curve.m_local);
    if (src) node->fcurve->model = *src;
    // The caller's curve now stands for the bound one.
    curve = FCurve(s.Ref(node));
    return CStatus::OK;
}

// ---- UserDataBlob ------------------------------------------------------------------

UserDataBlob::UserDataBlob(const CRef& ref) { Bind(ref, siUserDataBlobID); }
// buffer points into the blob's own storage rather than a copy; an empty blob gives a null buffer
// and size 0.
CStatus UserDataBlob::GetValue(const unsigned char*& buffer, unsigned int& size) const {
    Node* n = N(m_ref);
    if (!n || !n->blob) {
        buffer = nullptr;
        size = 0;
        return CStatus::Fail;
    }
    buffer = n->blob->bytes.empty() ? nullptr : n->blob->bytes.data();
    size = unsigned(n->blob->bytes.size());
    return CStatus::OK;
}
CStatus UserDataBlob::PutValue(const unsigned char* buffer, unsigned int size) {
    Node* n = N(m_ref);
    // A null buffer with a non-zero size is refused; size 0 empties the blob.
    if (!n || !n->blob || (size && !buffer)) return CStatus::Fail;
    n->blob->bytes.assign(buffer, buffer + size);
    return CStatus::OK;
}

}  // namespace XSI
