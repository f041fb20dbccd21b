// The stand-in's scene: every object the plug-in can reach lives here as a
// Node, addressed by id and generation. The public XSI views in the SDK headers
// are thin wrappers that look nodes up through this store.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fcurve_model.h"
#include "xsi_application.h"
#include "xsi_math.h"
#include "xsi_value.h"

namespace kvhost {

struct MeshTopology;
class NurbsCurveListModel;
class NurbsSurfaceModel;
struct Preset;
struct LayoutData;

/// Local transformation of an object: scaling, rotation about X, Y, Z (radians), translation.
struct Srt {
    double s[3] = {1, 1, 1};
    double r[3] = {0, 0, 0};
    double t[3] = {0, 0, 0};
};

struct ObjectData {
    bool isModel = false;
    std::map<double, Srt> keys;  // frame -> local transform; empty means identity
    uint32_t activePrimitive = 0;
    uint32_t kinematics = 0;
};

enum class GeometryKind { PolygonMesh, NurbsCurveList, NurbsSurfaceMesh, Hair, Other };

/// A primitive's geometry: the topology and the point positions (object space).
struct GeometryData {
    GeometryKind kind = GeometryKind::PolygonMesh;
    std::shared_ptr<const MeshTopology> topology;       // polygon mesh, hair emitters
    std::shared_ptr<const NurbsCurveListModel> curves;  // curve list
    std::shared_ptr<const NurbsSurfaceModel> surface;   // surface mesh
    std::vector<double> xyz;                            // points, 3 doubles each
    std::map<double, std::vector<double>> animatedXyz;  // frame -> points, linear in between
    uint64_t version = 1;                               // bumps on every change
    uint32_t geometryNode = 0;                          // the node answering class 23/24/25
    uint32_t clusterContainer = 0;
};

/// What a geometry view reads: the points at one time, with the shared topology.
struct GeometrySnapshot {
    GeometryKind kind = GeometryKind::PolygonMesh;
    uint32_t primitive = 0;
    std::shared_ptr<const MeshTopology> topology;
    std::shared_ptr<const NurbsCurveListModel> curves;
    std::shared_ptr<const NurbsSurfaceModel> surface;
    std::vector<double> xyz;
    mutable std::vector<double> normals;  // filled on first use
    int PointCount() const { return int(xyz.size() / 3); }
};

struct ClusterData {
    std::vector<XSI::LONG> elements;
};

/// A cluster property's values and the operators stacked on it.
struct ClusterPropData {
    int valueSize = 1;
    std::vector<double> values;  // stored values, valueSize per element
};

struct ParamData {
    XSI::CValue::DataType type = XSI::CValue::siEmpty;
    XSI::CValue value, def, min, max, suggMin, suggMax;
    bool hasRange = false;
    long caps = 0;
    std::wstring label, description;
    bool isFCurve = false;
    uint32_t fcurve = 0;  // the curve node when isFCurve
};

struct PropertyData {
    std::wstring preset;  // "Korvane_kqProximityMapProp", "CustomProperty", ...
    uint32_t layout = 0;  // the page layout node
    bool pageOpen = false;
    bool layoutDefined = false;
    long refreshes = 0;  // redraws asked by "Refresh" on an event context or the layout
    long layoutDefines = 0;
};

struct BlobData {
    std::vector<unsigned char> bytes;
};

struct FCurveData {
    FCurveModel model;
};

/// A port of an operator: index and group, the instance it belongs to, and the
/// sub-object it reads of the item connected to its group.
struct PortData {
    int index = 0;
    int group = 0;
    int instance = 0;
    bool output = false;
    std::wstring reads;  // "self", "cluster", "primitive", "kinematics", "geometry"
    uint32_t connected = 0;  // item connected to the group instance
    uint32_t connectedGen = 0;
};

struct OperatorData {
    std::wstring preset;
    const Preset* presetData = nullptr;
    std::vector<std::vector<std::vector<uint32_t>>> groups;  // group -> instance -> port nodes
    uint32_t outputPort = 0;
    uint32_t outputTarget = 0;  // node written (weight map or primitive)
    XSI::CValue userData;
    bool initCalled = false;
    long updates = 0;
};

/// The per-node layout tree of a page.
struct LayoutEntry {
    std::wstring type;  // Item, Button, String, FCurve, Group, EndGroup, Row, EndRow, Tab
    std::wstring name, label, control;
    std::map<std::wstring, XSI::CValue> attributes;
    XSI::CValueArray uiItems;
    bool multiline = false;
    long height = 0;
    bool border = false;
    long width = 0;
};
struct LayoutData {
    std::vector<LayoutEntry> entries;
    std::map<std::wstring, XSI::CValue> attributes;
};

struct CommandArg {
    std::wstring name;
    XSI::CValue defaultValue;
    enum Kind { Plain, Object, Collection } kind = Plain;
};
struct CommandData {
    std::wstring scriptName;
    std::wstring description, tooltip;
    std::map<long, bool> flags;
    bool returnValue = false;
    std::vector<CommandArg> args;
    bool initRan = false;
};

struct MenuData {
    std::wstring command;
    long style = 0;  // 0 command, 1 separator, 2 submenu
};

struct ContextData {
    uint32_t source = 0;
    uint32_t sourceGen = 0;
    std::map<std::wstring, XSI::CValue> attributes;
    long eventId = 0;
};

/// Scripting-model objects reached through CComAPIHandler.
struct ScriptObjectData {
    std::wstring kind;  // "XSI.Application", "Application", "Dictionary", "PickResult", "Collection"
    std::map<std::wstring, XSI::CValue> values;
    std::vector<XSI::CRef> items;
};

struct Node {
    uint32_t id = 0;
    XSI::siClassID cls = XSI::siUnknownClassID;
    std::wstring name;
    std::wstring type;
    uint32_t parent = 0;
    std::vector<uint32_t> children;
    bool hiddenInFullName = false;  // geometry nodes answer with their primitive's name

    std::unique_ptr<ObjectData> object;
    std::unique_ptr<GeometryData> geometry;
    std::unique_ptr<ClusterData> cluster;
    std::unique_ptr<ClusterPropData> clusterProp;
    std::unique_ptr<ParamData> param;
    std::unique_ptr<PropertyData> property;
    std::unique_ptr<BlobData> blob;
    std::unique_ptr<FCurveData> fcurve;
    std::unique_ptr<PortData> port;
    std::unique_ptr<OperatorData> op;
    std::unique_ptr<LayoutData> layout;
    std::unique_ptr<CommandData> command;
    std::unique_ptr<MenuData> menu;
    std::unique_ptr<ContextData> context;
    std::unique_ptr<ScriptObjectData> script;

    /// Operators applied on this node (weight map or primitive), in applied order.
    std::vector<uint32_t> stack;
    /// Last output of an operator, when it has written one.
    std::optional<std::vector<double>> lastOutput;
    long writes = 0;
};

/// One logged line.
struct LogLine {
    std::wstring text;
    long severity;
};

/// A scripted user pick: what the user clicks, with which button and keys.
struct ScriptedPick {
    XSI::CRef element;
    long button = 1;
    long modifier = 0;
};

/// A scripted answer to a modal page: OK with parameter values, or cancel.
struct ScriptedDialog {
    bool cancel = false;
    std::vector<std::pair<std::wstring, XSI::CValue>> values;
};

class Scene {
public:
    Scene();

    // ---- nodes ---------------------------------------------------------------
    Node* Get(const XSI::CRef& ref) const;
    Node* Get(uint32_t id) const;
    XSI::CRef Ref(const Node* node) const;
    XSI::CRef Ref(uint32_t id) const;
    /// Creates a node under `parent`; `uniqueName` makes the name free among its siblings.
    Node* Create(XSI::siClassID cls, const std::wstring& name, uint32_t parent, bool uniqueName = true);
    /// Deletes a node and everything under it; operators get their Term callback first.
    void Delete(uint32_t id);
    std::wstring FullName(const Node* node) const;
    Node* FindByFullName(const std::wstring& fullName) const;
    Node* FindChild(const Node* parent, const std::wstring& name) const;
    std::wstring UniqueChildName(uint32_t parent, const std::wstring& name) const;
    bool IsA(XSI::siClassID exact, XSI::siClassID asked) const;

    uint32_t Root() const { return m_root; }
    uint32_t Application() const { return m_application; }
    uint32_t Hidden() const { return m_hidden; }

    /// The object (class 72 or model) that owns a node, or 0.
    uint32_t OwningObject(uint32_t id) const;
    /// The model that holds an object ("Scene_Root" at the top).
    uint32_t OwningModel(uint32_t id) const;

    // ---- time, log, user -----------------------------------------------------
    double frame = 1.0;
    double playIn = 1.0;
    double playOut = 100.0;
    std::vector<LogLine> log;
    std::function<void(const LogLine&)> onLog;
    std::vector<XSI::CRef> selection;
    std::vector<ScriptedPick> picks;
    std::vector<ScriptedDialog> dialogs;
    /// Armed by a script or a test: the next progress bar shown reports a cancel
    /// after this many increments (-1: it does not). Showing a bar takes it and
    /// disarms it, so one cancelled build does not cancel the next.
    long progressCancelAfter = -1;
    long progressCancelActive = -1;  // what the bar shown now took
    long progressIncrements = 0;
    long progressValue = 0;
    long progressMaximum = 100;
    long progressStep = 1;
    std::wstring installationPath;
    /// The host side of "kqResolvePath" when set (a test's own resolution, or a
    /// failure); unset, paths are used as given.
    std::function<XSI::CStatus(const XSI::CValueArray& args, XSI::CValue& ret)> resolvePath;
    std::vector<std::wstring> missingCallbacksReported;
    /// How many times the host invoked each callback by name, found in the plug-in or not.
    std::map<std::wstring, long> callbacksInvoked;

    void Log(const std::wstring& text, long severity);

    // ---- objects -------------------------------------------------------------
    // The makers of named items make nothing, and return null, for a name that
    // CheckItemName refuses; their callers check it first to say why.
    /// A 3D object with a kinematic state, under `parent` (0: the scene root);
    /// null, too, when `parent` cannot hold objects (CanParentObjects).
    Node* CreateObject(const std::wstring& name, uint32_t parent, bool isModel = false);
    /// Gives an object its active primitive of that kind.
    Node* CreatePrimitive(Node* object, GeometryKind kind);
    /// A new cluster on a primitive.
    Node* CreateCluster(Node* primitive, const std::wstring& type, const std::wstring& name,
                        std::vector<XSI::LONG> elements);
    /// A new cluster property on a cluster.
    Node* CreateClusterProperty(Node* cluster, const std::wstring& type, const std::wstring& name, int valueSize);
    /// The local transformation of an object at a frame.
    Srt LocalTransformAt(const Node* object, double frame) const;
    XSI::MATH::CTransformation GlobalTransformAt(uint32_t object, double frame) const;
    std::shared_ptr<const GeometrySnapshot> Snapshot(uint32_t primitive, double frame) const;
    /// The primitive of a node that is, or sits under, a primitive; 0 when none.
    uint32_t PrimitiveOf(uint32_t id) const;
    /// CheckItemName for an item other than a cluster made or renamed under
    /// `parent` (0: none): a primitive's other children may not take "cls",
    /// which starts its clusters' full names.
    bool CheckNameUnder(uint32_t parent, const std::wstring& name, std::string& error) const;
    /// Whether objects may be made under this node: a 3D object or a model (the
    /// scene root too). Any other item would give them full names that read as
    /// its own children's, and no model to be cached under.
    bool CanParentObjects(uint32_t id) const {
        const Node* n = Get(id);
        return n && n->object;
    }
    /// Gives a node a new name, made free among its siblings as a new one would be
    /// ("ball" taken: "ball1"). Only what a user renames takes a name: objects,
    /// clusters, properties and blobs. False, with the reason in `error`, otherwise
    /// and for a name CheckItemName refuses. `given` receives the name taken.
    bool Rename(uint32_t id, const std::wstring& name, std::wstring& given, std::string& error);

    // ---- properties ----------------------------------------------------------
    Node* AddParameter(Node* property, const std::wstring& scriptName, XSI::CValue::DataType type, long caps,
                       const std::wstring& label, const std::wstring& description, const XSI::CValue& def,
                       const XSI::CValue* range /* min, max, suggMin, suggMax or null */);
    Node* FindParameter(const Node* property, const std::wstring& scriptName) const;
    XSI::CValue ParamValue(const Node* param) const;
    bool PutParamValue(Node* param, const XSI::CValue& value);
    /// A custom property on `owner`, built from a registered preset or plain; an
    /// empty name takes the preset's ("UserDataBlob" for a blob).
    Node* AddProperty(uint32_t owner, const std::wstring& preset, const std::wstring& name);

    // ---- weight maps and evaluation ------------------------------------------
    /// Values of a cluster property as the reader sees them now.
    const std::vector<double>& ReadValues(const Node* prop) const;
    void WriteValues(Node* prop, std::vector<double> values);
    /// Runs every operator once for the current frame.
    void Evaluate();
    /// Runs the operators that write `target` (and what they read) for the current frame.
    void EvaluateTarget(uint32_t target);
    /// What an operator reading `item` waits for: the node whose operator stack
    /// gives its values (an object's active primitive; any other item itself).
    uint32_t EvaluationSource(uint32_t item) const;
    /// Whether bringing `source` up to date runs the operators that write `target`,
    /// directly or through what its operators read (also when both are the same).
    bool Needs(uint32_t source, uint32_t target) const;

    // evaluation state: the operator running now and the input it is given
    uint32_t runningOperator = 0;
    uint32_t runningTarget = 0;
    const std::vector<double>* runningInput = nullptr;

private:
    void EvaluateTargetRec(uint32_t target, std::vector<uint32_t>& visiting);
    /// The primitive's own points at a frame, before any operator of its stack.
    std::shared_ptr<const GeometrySnapshot> BaseSnapshot(uint32_t primitive, double frame) const;
    std::vector<std::unique_ptr<Node>> m_nodes;
    std::vector<uint32_t> m_gens;
    uint32_t m_root = 0;
    uint32_t m_application = 0;
    uint32_t m_hidden = 0;
    mutable std::map<uint32_t, std::pair<uint64_t, std::shared_ptr<const GeometrySnapshot>>> m_snapshots;
    std::vector<uint32_t> m_evaluated;
    uint64_t m_evaluationPass = 0;
    std::map<uint32_t, uint64_t> m_doneInPass;
};

/// Whether a scene item may take `name`, as a host checks every name it is
/// given: it is not empty, is not "Scene_Root" (the root's, which also starts a
/// full name), and holds no '.', '/', '\', no control character (U+0000-U+001F,
/// U+007F-U+009F) and no value that is no character: a surrogate outside a pair
/// (any surrogate where wchar_t is 32 bits) or a value past U+10FFFF. A full
/// name joins names with '.' and a cache path with the platform separator, so
/// such a name would read as the name of another item or folder, or could not
/// be written in a path at all. False, with why in `error` (the name as a
/// script writes it and its bad character), for any other.
bool CheckItemName(const std::wstring& name, std::string& error);
/// CheckItemName (Scene::CheckNameUnder with a parent) for a name a command or
/// the plug-in gives the host: a refused name is an error line in the host log,
/// "<who>: <why>".
bool CheckItemNameLogged(const wchar_t* who, const std::wstring& name, uint32_t parent = 0);

/// The one scene of the process, as a host has one.
Scene& TheScene();
/// Forgets everything and starts a new scene (tests and scripts).
void ResetScene();

}  // namespace kvhost
