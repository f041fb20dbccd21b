/*
 * Holds the scene as a table of nodes addressed by id, each slot with a generation so that a
 * reference to a deleted node resolves to null. Nodes form a tree under the root model and under a
 * hidden node that holds the application and short-lived script and context nodes. Objects,
 * primitives, clusters, properties and parameters are built on Create, with names checked against
 * one rule. Evaluation runs each target's operator stack after the targets it reads, with
 * runningOperator, runningTarget and runningInput set so that ReadValues, WriteValues and Snapshot
 * serve the stack's values in progress.
 */
#include "scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "mesh_topology.h"
#include "plugin_host.h"

namespace kvhost {

using namespace XSI;

namespace {
// Created on first use by TheScene. ResetScene empties this scene rather than replacing it, so the
// ids of the hidden node, the root and the application stay the same.
std::unique_ptr<Scene> g_scene;

// Parent classes: a model is a 3D object, a custom operator an operator, every
// property kind a property.
siClassID ParentClass(siClassID cls) {
    // One step of the class chain that IsA walks. For example, siUserDataBlobID gives
    // siPropertyID, which falls to the default siUnknownClassID, where the walk stops.
    switch (cls) {
        case siModelID: return siX3DObjectID;
        case siCustomOperatorID: return siOperatorID;
        case siCustomPropertyID: return siPropertyID;
        case siUserDataBlobID: return siPropertyID;
        case siClusterPropertyID: return siPropertyID;
        case siPolygonMeshID:
        case siNurbsCurveListID:
        case siNurbsSurfaceMeshID:
        case siHairGeometryID: return siGeometryID;
        default: return siUnknownClassID;
    }
}
}  // namespace

namespace {
// C0 and C1 controls and DEL: invisible in a log, and a line feed would split a line.
bool IsControl(uint32_t u) { return u < 0x20 || (u >= 0x7F && u <= 0x9F); }

bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The length of the character at name[i] when it encodes one (2 for a surrogate
// pair where wchar_t is UTF-16), or 0 for a value that is no character: a
// surrogate outside a pair, or a value past U+10FFFF. No text file, path or UTF-8
// log line can hold those.
size_t CharacterAt(const std::wstring& name, size_t i) {
    // Surrogate pairs are recognised only where wchar_t has two bytes. Where it has four, any
    // surrogate value reports 0. A high surrogate at the end of the name, or followed by a non-low
    // unit, also reports 0.
    const uint32_t u = uint32_t(name[i]);
    if (u > 0x10FFFF) return 0;
    if (sizeof(wchar_t) == 2 && IsHighSurrogate(u) && i + 1 < name.size() && IsLowSurrogate(uint32_t(name[i + 1])))
        return 2;
    return IsHighSurrogate(u) || IsLowSurrogate(u) ? 0 : 1;
}

// At least four hex digits: 0x2E gives "U+002E".
std::string CodeText(uint32_t u) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", unsigned(u));
    return code;
}

// The name as a script writes it in double quotes, so that a message shows it on
// one line and says which characters are there; a long one is cut. A value that
// is no character shows as its number, as UTF-8 cannot carry it.
std::string QuotedName(const std::wstring& name) {
    const size_t kShown = 200;
    std::wstring shown;
    for (size_t i = 0; i < name.size() && i < kShown; ++i) {
        const wchar_t c = name[i];
        const uint32_t u = uint32_t(c);
        const size_t length = CharacterAt(name, i);
        // A backslash or a double quote gets a backslash in front, so the quoted text reads back
        // as the same script string.
        if (c == L'\\' || c == L'"') {
            shown += L'\\';
            shown += c;
        } else if (c == L'\n') shown += L"\\n";
        else if (c == L'\t') shown += L"\\t";
        else if (c == L'\r') shown += L"\\r";
        else if (IsControl(u)) {
            const wchar_t* digits = L"0123456789ABCDEF";
            shown += L"\\x";
            shown += digits[u >> 4];
            shown += digits[u & 15];
        } else if (length == 0) {
            char escaped[24];
            std::snprintf(escaped, sizeof escaped, "\\u{%X}", unsigned(u));
            for (const char* e = escaped; *e; ++e) shown += wchar_t(*e);
        } else {
            // For a surrogate pair, both halves are copied and i skips the low half.
            shown.append(name, i, length);
            i += length - 1;
        }
    }
    std::string quoted = "\"" + CString(shown).GetAsciiString() + "\"";
    // The count is of wchar_t units in the whole name. For example, a 250-unit name shows its
    // first 200 and adds " (cut, 250 characters)".
    if (name.size() > kShown) quoted += " (cut, " + std::to_string(name.size()) + " characters)";
    return quoted;
}

// Appended to every name error, so each message states the whole rule, not just the part that
// failed.
const char* const kNameRule =
    "a name is not empty, is not \"Scene_Root\" and holds no '.', '/', '\\', control character, lone surrogate "
    "or value past U+10FFFF";
}  // namespace

// Checks the rules in order and reports only the first offending character. For example, "a.b"
// fails with "invalid name \"a.b\": it holds '.' (U+002E); " followed by the rule.
bool CheckItemName(const std::wstring& name, std::string& error) {
    if (name.empty()) {
        error = std::string("invalid name \"\": ") + kNameRule;
        return false;
    }
    // The scene root's name starts a full name as well as it names the root, so
    // "Scene_Root.ball" would find the root's ball and not a ball in this item.
    if (name == L"Scene_Root") {
        error = "invalid name \"Scene_Root\": it is the scene root's name; " + std::string(kNameRule);
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        const wchar_t c = name[i];
        const uint32_t u = uint32_t(c);
        const size_t length = CharacterAt(name, i);
        std::string what;
        // The length test comes first, so a lone surrogate or an out-of-range value is reported as
        // such and never reaches the other tests.
        if (length == 0)
            what = u > 0x10FFFF ? CodeText(u) + ", past the last character U+10FFFF"
                                : std::string("the lone surrogate ") + CodeText(u);
        else if (IsControl(u))
            what = "the control character " + CodeText(u);
        else if (c == L'.' || c == L'/' || c == L'\\')
            what = std::string("'") + char(c) + "' (" + CodeText(u) + ")";
        if (what.empty()) {
            // Here length is 1 or 2, because a length of 0 always sets what. Adding length - 1
            // steps over the low half of a pair.
            i += length - 1;
            continue;
        }
        error = "invalid name " + QuotedName(name) + ": it holds " + what + "; " + kNameRule;
        return false;
    }
    return true;
}

// Checks under the given parent, so the "cls" rule applies too. On failure the UTF-8 error is
// logged as an error message prefixed by who.
bool CheckItemNameLogged(const wchar_t* who, const std::wstring& name, uint32_t parent) {
    std::string error;
    if (TheScene().CheckNameUnder(parent, name, error)) return true;
    TheScene().Log(std::wstring(who) + L": " + CString::FromUtf8(error).Std(), siErrorMsg);
    return false;
}

Scene& TheScene() {
    if (!g_scene) g_scene = std::make_unique<Scene>();
    return *g_scene;
}

// The root's children are copied before deletion, because Delete edits that list. They are deleted
// last-created first.
void ResetScene() {
    Scene& s = TheScene();
    // Operators get their Term callback, as when the host closes a scene. The
    // plug-in's registration (commands, menus) stays, as the plug-in stays loaded.
    std::vector<uint32_t> items = s.Get(s.Root())->children;
    for (auto it = items.rbegin(); it != items.rend(); ++it) s.Delete(*it);
    // Of the hidden node's children, only script and context nodes go. The Application node and
    // any others stay.
    std::vector<uint32_t> hidden = s.Get(s.Hidden())->children;
    for (uint32_t id : hidden) {
        Node* n = s.Get(id);
        if (n && (n->script || n->context)) s.Delete(id);
    }
    s.frame = 1.0;
    s.playIn = 1.0;
    s.playOut = 100.0;
    s.log.clear();
    s.selection.clear();
    s.picks.clear();
    s.dialogs.clear();
    // A negative progressCancelAfter and progressCancelActive, together with zeroed counters,
    // return the progress state to its starting values.
    s.progressCancelAfter = -1;
    s.progressCancelActive = -1;
    s.progressIncrements = 0;
    s.progressValue = 0;
    s.missingCallbacksReported.clear();
    s.callbacksInvoked.clear();
    s.resolvePath = nullptr;
}

// Slot 0 stays empty so that id 0 means no node. The hidden node is created first and the root
// second, both with parent 0, so neither is anyone's child; the application then goes under the
// hidden node.
Scene::Scene() {
    m_nodes.emplace_back();  // id 0: no node
    m_gens.push_back(0);
    m_hidden = Create(siUnknownClassID, L"", 0, false)->id;
    Node* root = Create(siModelID, L"Scene_Root", 0, false);
    root->object = std::make_unique<ObjectData>();
    root->object->isModel = true;
    m_root = root->id;
    m_application = Create(siUnknownClassID, L"Application", m_hidden, false)->id;
}

// Ignores generations: a freed slot answers null only because it was reset.
Node* Scene::Get(uint32_t id) const { return id < m_nodes.size() ? m_nodes[id].get() : nullptr; }

// A reference resolves only while its generation matches the slot's. After Delete bumps the
// generation, old references answer null.
Node* Scene::Get(const CRef& ref) const {
    if (ref.Id() == 0 || ref.Id() >= m_nodes.size()) return nullptr;
    if (m_gens[ref.Id()] != ref.Generation()) return nullptr;
    return m_nodes[ref.Id()].get();
}

// A reference is stamped with the slot's current generation, so it goes stale when that node is
// deleted.
CRef Scene::Ref(const Node* node) const { return node ? CRef(node->id, m_gens[node->id]) : CRef(); }
CRef Scene::Ref(uint32_t id) const { return Ref(Get(id)); }

// Appends the first free number. For example, with "ball" and "ball1" taken, "ball" becomes
// "ball2". Every child counts, including nodes hidden from full names.
std::wstring Scene::UniqueChildName(uint32_t parent, const std::wstring& name) const {
    const Node* p = Get(parent);
    if (!p) return name;
    auto taken = [&](const std::wstring& n) {
        for (uint32_t c : p->children)
            if (m_nodes[c] && m_nodes[c]->name == n) return true;
        return false;
    };
    if (!taken(name)) return name;
    for (int k = 1;; ++k) {
        std::wstring candidate = name + std::to_wstring(k);
        if (!taken(candidate)) return candidate;
    }
}

// Ids are never reused: each node takes a new slot at the end, and a deleted slot stays null with
// its generation bumped. Generations start at 1. With a parent of 0, or one that no longer exists,
// the node is kept but linked into no child list.
Node* Scene::Create(siClassID cls, const std::wstring& name, uint32_t parent, bool uniqueName) {
    auto node = std::make_unique<Node>();
    node->id = uint32_t(m_nodes.size());
    node->cls = cls;
    node->name = uniqueName ? UniqueChildName(parent, name) : name;
    node->parent = parent;
    Node* raw = node.get();
    m_nodes.push_back(std::move(node));
    m_gens.push_back(1);
    if (Node* p = Get(parent)) p->children.push_back(raw->id);
    return raw;
}

// Tears down a subtree, running the plug-in's Term callbacks, and invalidates references to each
// node.
void Scene::Delete(uint32_t id) {
    Node* node = Get(id);
    // The hidden node is never deleted; it holds the application node.
    if (!node || id == m_hidden) return;
    // An operator terminates while its ports and parameters still stand, as it
    // was when it last ran. The host's own operators (a hair generator) have no
    // preset and no plug-in callbacks to call.
    if (node->op) {
        // The Term callback may change the scene, even deleting this node, so the node is looked
        // up again.
        if (node->op->presetData) PluginHost::Instance().OperatorTerm(id);
        node = Get(id);
        if (!node) return;
        // Removing the operator from its target's stack stops evaluation from calling it again.
        if (Node* target = Get(node->op->outputTarget)) {
            auto& st = target->stack;
            st.erase(std::remove(st.begin(), st.end(), id), st.end());
        }
    }
    // Children next, so that operators applied on a map terminate before it goes.
    std::vector<uint32_t> children = node->children;
    for (auto it = children.rbegin(); it != children.rend(); ++it) Delete(*it);
    // Deleting children runs their callbacks too, so the node is fetched again.
    node = Get(id);
    if (!node) return;
    selection.erase(std::remove_if(selection.begin(), selection.end(),
                                   [&](const CRef& r) { return r.Id() == id; }),
                    selection.end());
    if (Node* p = Get(node->parent)) {
        auto& ch = p->children;
        ch.erase(std::remove(ch.begin(), ch.end(), id), ch.end());
    }
    // The root keeps its slot and generation, so references to it stay valid; only its children
    // are gone.
    if (id == m_root) return;  // the root stays until the scene goes
    m_nodes[id].reset();
    ++m_gens[id];
}

// Walks up the parent classes. For example, IsA(siCustomOperatorID, siOperatorID) is true, while
// asking for siUnknownClassID is always false because the walk stops before reaching it.
bool Scene::IsA(siClassID exact, siClassID asked) const {
    for (siClassID c = exact; c != siUnknownClassID; c = ParentClass(c))
        if (c == asked) return true;
    return false;
}

// Children of the root are named without a "Scene_Root." prefix. Nodes hidden from full names,
// such as geometry and layout nodes, take their parent's name, and clusters insert ".cls.". For
// example, cluster pts on primitive polymsh of object ball is "ball.polymsh.cls.pts".
std::wstring Scene::FullName(const Node* node) const {
    if (!node) return L"";
    if (node->id == m_root) return node->name;
    const Node* parent = Get(node->parent);
    if (node->hiddenInFullName) return FullName(parent);
    if (!parent || parent->id == m_hidden) return node->name;
    if (parent->id == m_root) return node->name;
    std::wstring base = FullName(parent);
    if (node->cls == siClusterID) return base + L".cls." + node->name;
    return base + L"." + node->name;
}

// Skips nodes hidden from full names, so "geometry" or "PPGLayout" can never be reached by name.
// With duplicate names, the first child wins.
Node* Scene::FindChild(const Node* parent, const std::wstring& name) const {
    if (!parent) return nullptr;
    for (uint32_t c : parent->children) {
        Node* n = Get(c);
        if (n && !n->hiddenInFullName && n->name == name) return n;
    }
    return nullptr;
}

// Splits at every dot, so "a..b" looks for a child with an empty name. The search starts at the
// root whether or not the path begins with "Scene_Root".
Node* Scene::FindByFullName(const std::wstring& fullName) const {
    if (fullName.empty()) return nullptr;
    std::vector<std::wstring> parts;
    size_t start = 0;
    while (true) {
        size_t dot = fullName.find(L'.', start);
        parts.push_back(fullName.substr(start, dot == std::wstring::npos ? std::wstring::npos : dot - start));
        if (dot == std::wstring::npos) break;
        start = dot + 1;
    }
    Node* node = Get(m_root);
    size_t i = 0;
    if (parts[0] == L"Scene_Root") {
        i = 1;
    }
    for (; i < parts.size(); ++i) {
        // "cls" followed by a name, under a primitive, selects that cluster child; if names
        // repeat, the last match wins. Elsewhere, "cls" is an ordinary child name.
        if (parts[i] == L"cls" && node->cls == siPrimitiveID && i + 1 < parts.size()) {
            Node* cluster = nullptr;
            for (uint32_t c : node->children) {
                Node* n = Get(c);
                if (n && n->cls == siClusterID && n->name == parts[i + 1]) cluster = n;
            }
            if (!cluster) return nullptr;
            node = cluster;
            ++i;
            continue;
        }
        Node* next = FindChild(node, parts[i]);
        if (!next) return nullptr;
        node = next;
    }
    // The root itself is returned only for the bare name "Scene_Root".
    return node == Get(m_root) && parts[0] != L"Scene_Root" ? nullptr : node;
}

// Returns the nearest node at or above id that holds object data, never the root; 0 when there is
// none.
uint32_t Scene::OwningObject(uint32_t id) const {
    for (const Node* n = Get(id); n; n = Get(n->parent))
        if (n->object && n->id != m_root) return n->id;
    return 0;
}

// Starts from the parent, so a model gets its enclosing model, not itself. It falls back to the
// root, and returns 0 only for an id with no node.
uint32_t Scene::OwningModel(uint32_t id) const {
    const Node* n = Get(id);
    if (!n) return 0;
    for (n = Get(n->parent); n; n = Get(n->parent))
        if (n->object && n->object->isModel) return n->id;
    return m_root;
}

// Returns the node itself when it is a primitive, else its nearest primitive ancestor; 0 outside
// any primitive.
uint32_t Scene::PrimitiveOf(uint32_t id) const {
    for (const Node* n = Get(id); n; n = Get(n->parent))
        if (n->cls == siPrimitiveID) return n->id;
    return 0;
}

bool Scene::CheckNameUnder(uint32_t parent, const std::wstring& name, std::string& error) const {
    if (!CheckItemName(name, error)) return false;
    // A primitive's clusters are named "<primitive>.cls.<cluster>": another item
    // named "cls" under it would have a full name, and give its children full
    // names, that find a cluster or nothing.
    const Node* p = Get(parent);
    if (p && p->cls == siPrimitiveID && name == L"cls") {
        error = "invalid name \"cls\": under a primitive it starts the full names of the clusters; only a "
                "cluster is named so there";
        return false;
    }
    return true;
}

// A cluster may be named "cls", so clusters skip the check under the parent. A new name is made
// unique among the siblings: renaming to a sibling's "ball" gives "ball1". Keeping the current
// name leaves it as is.
bool Scene::Rename(uint32_t id, const std::wstring& name, std::wstring& given, std::string& error) {
    const Node* n = Get(id);
    const bool renamable = n && id != m_root && !n->hiddenInFullName &&
                           (n->object || n->cluster || n->clusterProp || n->property || n->blob);
    if (!renamable) {
        error = "only scene objects, clusters, properties and blobs take a new name";
        return false;
    }
    if (n->cluster ? !CheckItemName(name, error) : !CheckNameUnder(n->parent, name, error)) return false;
    if (name == n->name) {
        given = name;
        return true;
    }
    given = UniqueChildName(n->parent, name);
    // n points to const, so the node is fetched again to write its name.
    Get(id)->name = given;
    return true;
}

// onLog sees the entry as stored in the log, after the push.
void Scene::Log(const std::wstring& text, long severity) {
    log.push_back({text, severity});
    if (onLog) onLog(log.back());
}

// ---- objects -------------------------------------------------------------------

Node* Scene::CreateObject(const std::wstring& name, uint32_t parent, bool isModel) {
    std::string unused;
    // A parent of 0 means the root; any other parent must pass CanParentObjects. A bad name or
    // parent returns null and creates nothing.
    if (!CheckItemName(name, unused) || (parent && !CanParentObjects(parent))) return nullptr;
    Node* obj = Create(isModel ? siModelID : siX3DObjectID, name, parent ? parent : m_root);
    obj->object = std::make_unique<ObjectData>();
    obj->object->isModel = isModel;
    // Every object gets a "kine" kinematics child, whose id is stored in the object's data.
    Node* kine = Create(siKinematicStateID, L"kine", obj->id, false);
    obj->object->kinematics = kine->id;
    return obj;
}

Node* Scene::CreatePrimitive(Node* object, GeometryKind kind) {
    const wchar_t* name = L"polymsh";
    siClassID geomClass = siPolygonMeshID;
    switch (kind) {
        case GeometryKind::PolygonMesh: break;
        case GeometryKind::NurbsCurveList: name = L"crvlist"; geomClass = siNurbsCurveListID; break;
        case GeometryKind::NurbsSurfaceMesh: name = L"surfmsh"; geomClass = siNurbsSurfaceMeshID; break;
        case GeometryKind::Hair: name = L"hair"; geomClass = siHairGeometryID; break;
        case GeometryKind::Other: name = L"geom"; geomClass = siGeometryID; break;
    }
    // The new primitive becomes the object's active primitive. Earlier primitives stay as
    // children.
    Node* prim = Create(siPrimitiveID, name, object->id);
    prim->geometry = std::make_unique<GeometryData>();
    prim->geometry->kind = kind;
    if (kind == GeometryKind::Hair) prim->type = L"hair";
    // The geometry node is hidden from full names, so the primitive's full name also names its
    // geometry.
    Node* geom = Create(geomClass, L"geometry", prim->id, false);
    geom->hiddenInFullName = true;
    prim->geometry->geometryNode = geom->id;
    object->object->activePrimitive = prim->id;
    return prim;
}

// Only the general name rule is checked, not the "cls" rule, since clusters are the one item
// allowed to bear it under a primitive.
Node* Scene::CreateCluster(Node* primitive, const std::wstring& type, const std::wstring& name,
                           std::vector<LONG> elements) {
    std::string unused;
    if (!primitive || !CheckItemName(name, unused)) return nullptr;
    Node* cls = Create(siClusterID, name, primitive->id);
    cls->type = type;
    cls->cluster = std::make_unique<ClusterData>();
    cls->cluster->elements = std::move(elements);
    return cls;
}

Node* Scene::CreateClusterProperty(Node* cluster, const std::wstring& type, const std::wstring& name,
                                   int valueSize) {
    std::string unused;
    if (!cluster || !cluster->cluster || !CheckItemName(name, unused)) return nullptr;
    Node* prop = Create(siClusterPropertyID, name, cluster->id);
    prop->type = type;
    prop->clusterProp = std::make_unique<ClusterPropData>();
    prop->clusterProp->valueSize = valueSize;
    // One zeroed slot per element per component. For example, 4 elements with a valueSize of 3
    // give 12 zeros.
    prop->clusterProp->values.assign(cluster->cluster->elements.size() * size_t(valueSize), 0.0);
    return prop;
}

// Keys map a frame to an Srt. Before the first key, the first key holds; after the last, the last
// holds. Between keys, each scale, rotation and translation component is interpolated linearly.
// For example, keys at 1 and 11 read at frame 6 give t = 0.5.
Srt Scene::LocalTransformAt(const Node* object, double f) const {
    if (!object || !object->object || object->object->keys.empty()) return Srt();
    const auto& keys = object->object->keys;
    auto hi = keys.lower_bound(f);
    if (hi == keys.begin()) return hi->second;
    if (hi == keys.end()) return std::prev(hi)->second;
    if (hi->first == f) return hi->second;
    auto lo = std::prev(hi);
    double t = (f - lo->first) / (hi->first - lo->first);
    Srt out;
    for (int k = 0; k < 3; ++k) {
        out.s[k] = lo->second.s[k] + t * (hi->second.s[k] - lo->second.s[k]);
        out.r[k] = lo->second.r[k] + t * (hi->second.r[k] - lo->second.r[k]);
        out.t[k] = lo->second.t[k] + t * (hi->second.t[k] - lo->second.t[k]);
    }
    return out;
}

// Recurses up the parents until a node without object data or the root, which yields the identity.
// Scaling, rotation and translation are set on the local transform, which is then multiplied with
// the parent's global transform.
MATH::CTransformation Scene::GlobalTransformAt(uint32_t objectId, double f) const {
    MATH::CTransformation global;
    const Node* obj = Get(objectId);
    if (!obj || !obj->object || objectId == m_root) return global;
    Srt srt = LocalTransformAt(obj, f);
    MATH::CTransformation local;
    local.SetScalingFromValues(srt.s[0], srt.s[1], srt.s[2]);
    local.SetRotationFromXYZAnglesValues(srt.r[0], srt.r[1], srt.r[2]);
    local.SetTranslationFromValues(srt.t[0], srt.t[1], srt.t[2]);
    MATH::CTransformation parent = GlobalTransformAt(obj->parent, f);
    global.Mul(local, parent);
    return global;
}

std::shared_ptr<const GeometrySnapshot> Scene::Snapshot(uint32_t primitive, double f) const {
    const Node* prim = Get(primitive);
    if (!prim || !prim->geometry) return nullptr;
    // Operators stacked on a primitive (hair combing) change the points readers see:
    // the stack's state while one of them runs, its last result afterwards.
    const std::vector<double>* evaluated = nullptr;
    // While an operator runs on this primitive, its in-progress input is served; afterwards the
    // stack's last result is served. Either one replaces the points only when its length matches
    // the base.
    if (runningInput && runningTarget == primitive) evaluated = runningInput;
    else if (!prim->stack.empty() && prim->lastOutput) evaluated = &*prim->lastOutput;
    std::shared_ptr<const GeometrySnapshot> base = BaseSnapshot(primitive, f);
    if (!evaluated || evaluated->size() != base->xyz.size()) return base;
    auto snap = std::make_shared<GeometrySnapshot>();
    snap->kind = base->kind;
    snap->primitive = primitive;
    snap->topology = base->topology;
    snap->curves = base->curves;
    snap->surface = base->surface;
    snap->xyz = *evaluated;
    return snap;
}

// Static geometry is cached per primitive and reused while its version is unchanged. Animated
// points are rebuilt on every call.
std::shared_ptr<const GeometrySnapshot> Scene::BaseSnapshot(uint32_t primitive, double f) const {
    const Node* prim = Get(primitive);
    if (!prim || !prim->geometry) return nullptr;
    const GeometryData& g = *prim->geometry;
    bool animated = !g.animatedXyz.empty();
    auto cached = m_snapshots.find(primitive);
    if (!animated && cached != m_snapshots.end() && cached->second.first == g.version) return cached->second.second;
    auto snap = std::make_shared<GeometrySnapshot>();
    snap->kind = g.kind;
    snap->primitive = primitive;
    snap->topology = g.topology;
    snap->curves = g.curves;
    snap->surface = g.surface;
    if (!animated) {
        snap->xyz = g.xyz;
    } else {
        auto hi = g.animatedXyz.lower_bound(f);
        if (hi == g.animatedXyz.begin()) snap->xyz = hi->second;
        else if (hi == g.animatedXyz.end()) snap->xyz = std::prev(hi)->second;
        else if (hi->first == f) snap->xyz = hi->second;
        else {
            auto lo = std::prev(hi);
            double t = (f - lo->first) / (hi->first - lo->first);
            // The result takes the earlier key's length. Where the later key is shorter, the extra
            // points keep 0.
            snap->xyz.resize(lo->second.size());
            for (size_t k = 0; k < snap->xyz.size() && k < hi->second.size(); ++k)
                snap->xyz[k] = lo->second[k] + t * (hi->second[k] - lo->second[k]);
        }
    }
    if (!animated) m_snapshots[primitive] = {g.version, snap};
    return snap;
}

// ---- properties ------------------------------------------------------------------

namespace {
// An empty value becomes the type's zero, for example 0L for siInt4. Empty stays empty for types
// not listed. Anything else goes through ChangeType.
CValue Coerce(const CValue& v, CValue::DataType type) {
    if (v.IsEmpty()) {
        switch (type) {
            case CValue::siString: return CValue(CString());
            case CValue::siBool: return CValue(false);
            case CValue::siInt4: return CValue(0L);
            case CValue::siUInt4: return CValue(0UL);
            case CValue::siDouble: return CValue(0.0);
            case CValue::siFloat: return CValue(0.0f);
            default: return v;
        }
    }
    CValue out = v;
    out.ChangeType(type);
    return out;
}
bool IsNumeric(CValue::DataType t) {
    return t == CValue::siInt4 || t == CValue::siUInt4 || t == CValue::siDouble || t == CValue::siFloat;
}
// True for texts such as "2", " -0.5 " or "1e3", whole.
bool ReadsAsNumber(const std::wstring& text) {
    // Spaces and tabs at either end are ignored. Non-ASCII characters become '?', so strtod stops
    // there and the text is rejected. For example, "1e3" passes, while "2x" and "" do not.
    size_t b = text.find_first_not_of(L" \t");
    if (b == std::wstring::npos) return false;
    size_t e = text.find_last_not_of(L" \t");
    std::string ascii;
    for (size_t i = b; i <= e; ++i) ascii += text[i] < 128 ? char(text[i]) : '?';
    char* end = nullptr;
    std::strtod(ascii.c_str(), &end);
    return end && end != ascii.c_str() && *end == '\0';
}
}  // namespace

// Rejects an empty or duplicate script name. The range holds min, max, suggested min and suggested
// max; limits are enforced only when both min and max are given. The value starts at the default.
Node* Scene::AddParameter(Node* property, const std::wstring& scriptName, CValue::DataType type, long caps,
                          const std::wstring& label, const std::wstring& description, const CValue& def,
                          const CValue* range) {
    if (!property || scriptName.empty() || FindParameter(property, scriptName)) return nullptr;
    Node* p = Create(siParameterID, scriptName, property->id, false);
    p->param = std::make_unique<ParamData>();
    ParamData& d = *p->param;
    d.type = type;
    d.caps = caps;
    d.label = label;
    d.description = description;
    d.def = Coerce(def, type);
    if (range && IsNumeric(type)) {
        d.hasRange = !range[0].IsEmpty() && !range[1].IsEmpty();
        d.min = Coerce(range[0], type);
        d.max = Coerce(range[1], type);
        d.suggMin = Coerce(range[2], type);
        d.suggMax = Coerce(range[3], type);
    }
    d.value = d.def;
    // With a range, the value is clamped while def is not. For example, a default of 15 with a
    // range of 0 to 10 stores a value of 10.
    if (d.hasRange) PutParamValue(p, d.def);
    return p;
}

Node* Scene::FindParameter(const Node* property, const std::wstring& scriptName) const {
    if (!property) return nullptr;
    for (uint32_t c : property->children) {
        Node* n = Get(c);
        if (n && n->param && n->name == scriptName) return n;
    }
    return nullptr;
}

CValue Scene::ParamValue(const Node* param) const {
    if (!param || !param->param) return CValue();
    // An f-curve parameter answers with a reference to its f-curve node.
    if (param->param->isFCurve) return CValue(Ref(param->param->fcurve));
    return param->param->value;
}

// Refuses f-curve parameters. A bool counts as a number here.
bool Scene::PutParamValue(Node* param, const CValue& value) {
    if (!param || !param->param || param->param->isFCurve) return false;
    ParamData& d = *param->param;
    // A number parameter takes numbers and texts that read as one; anything else
    // would arrive as 0 and overwrite the value.
    if (IsNumeric(d.type) && !IsNumeric(value.GetType()) && value.GetType() != CValue::siBool) {
        if (value.GetType() != CValue::siString || !ReadsAsNumber(value.GetAsText().Std())) return false;
    }
    CValue v = Coerce(value, d.type);
    // Refuses a value that coerces to empty, unless the parameter's type is itself empty.
    if (v.IsEmpty() && d.type != CValue::siEmpty) return false;
    if (d.hasRange) {
        double x = double(v);
        // NaN would pass both comparisons, so it is refused.
        if (std::isnan(x)) return false;
        // Out-of-range values are clamped, not refused. For example, 12 in a range of 0 to 10
        // stores 10.
        if (x < double(d.min)) v = d.min;
        else if (x > double(d.max)) v = d.max;
    }
    d.value = v;
    return true;
}

// A blob may be added under any owner. Otherwise the preset must be "CustomProperty" or one the
// plug-in registered. A given name must pass the name checks under the owner, while an empty name
// takes the preset's name, made unique.
Node* Scene::AddProperty(uint32_t owner, const std::wstring& preset, const std::wstring& name) {
    Node* o = Get(owner);
    std::string unused;
    if (!o || (!name.empty() && !CheckNameUnder(owner, name, unused))) return nullptr;
    PluginHost& host = PluginHost::Instance();
    if (preset == L"UserDataBlob") {
        Node* blob = Create(siUserDataBlobID, name.empty() ? L"UserDataBlob" : name, owner);
        blob->blob = std::make_unique<BlobData>();
        return blob;
    }
    bool registered = host.IsRegisteredProperty(preset);
    if (preset != L"CustomProperty" && !registered) return nullptr;
    Node* prop = Create(siCustomPropertyID, name.empty() ? preset : name, owner);
    prop->property = std::make_unique<PropertyData>();
    prop->property->preset = preset;
    // Each custom property gets a layout child hidden from full names, so PPGLayout calls and
    // Refresh reach the property through it.
    Node* layout = Create(siPPGLayoutID, L"PPGLayout", prop->id, false);
    layout->hiddenInFullName = true;
    layout->layout = std::make_unique<LayoutData>();
    prop->property->layout = layout->id;
    // DefineProperty runs the plug-in's callbacks, which may change the scene, so the property is
    // looked up again.
    if (registered) host.DefineProperty(prop->id);
    return Get(prop->id);
}

// ---- weight maps and evaluation ---------------------------------------------------

const std::vector<double>& Scene::ReadValues(const Node* prop) const {
    // Returns, in order: the input of the stack now running on this property, the stack's last
    // result, or the stored values.
    static const std::vector<double> empty;
    if (!prop || !prop->clusterProp) return empty;
    if (runningInput && runningTarget == prop->id) return *runningInput;
    if (!prop->stack.empty() && prop->lastOutput) return *prop->lastOutput;
    return prop->clusterProp->values;
}

void Scene::WriteValues(Node* prop, std::vector<double> values) {
    if (!prop || !prop->clusterProp) return;
    ++prop->writes;
    // During an operator's update, writes to its target go into the operator's lastOutput and
    // leave the stored values alone. Outside evaluation, the stored values are replaced and the
    // stack's cached result is dropped.
    if (runningOperator && runningTarget == prop->id) {
        if (Node* op = Get(runningOperator)) {
            op->lastOutput = std::move(values);
            ++op->writes;
        }
        return;
    }
    prop->clusterProp->values = std::move(values);
    prop->lastOutput.reset();
}

void Scene::Evaluate() {
    // A new pass number lets each target be evaluated at most once per pass, through m_doneInPass.
    ++m_evaluationPass;
    std::vector<uint32_t> targets;
    for (const auto& n : m_nodes)
        if (n && !n->stack.empty()) targets.push_back(n->id);
    std::vector<uint32_t> visiting;
    for (uint32_t t : targets) EvaluateTargetRec(t, visiting);
}

void Scene::EvaluateTarget(uint32_t target) {
    ++m_evaluationPass;
    std::vector<uint32_t> visiting;
    EvaluateTargetRec(target, visiting);
}

uint32_t Scene::EvaluationSource(uint32_t itemId) const {
    const Node* item = Get(itemId);
    if (!item) return 0;
    // For an object, the node evaluated is its active primitive. Any other item evaluates as
    // itself.
    if ((item->cls == siX3DObjectID || item->cls == siModelID) && item->object) return item->object->activePrimitive;
    return itemId;
}

// Depth-first search from source through the operators on each node's stack and their connected
// ports. It is true when target is reachable. Connections whose generation no longer matches are
// skipped.
bool Scene::Needs(uint32_t source, uint32_t target) const {
    std::vector<uint32_t> pending{source};
    std::vector<uint32_t> seen;
    while (!pending.empty()) {
        const uint32_t id = pending.back();
        pending.pop_back();
        if (id == target) return true;
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
        seen.push_back(id);
        const Node* n = Get(id);
        if (!n) continue;
        for (uint32_t opId : n->stack) {
            const Node* op = Get(opId);
            if (!op || !op->op) continue;
            for (const auto& group : op->op->groups)
                for (const auto& instance : group)
                    for (uint32_t portId : instance) {
                        const Node* port = Get(portId);
                        if (!port || !port->port || !port->port->connected) continue;
                        if (m_gens[port->port->connected] != port->port->connectedGen) continue;
                        // An operator reading the node it writes reads its own input, below it.
                        const uint32_t read = EvaluationSource(port->port->connected);
                        if (read && read != id) pending.push_back(read);
                    }
        }
    }
    return false;
}

void Scene::EvaluateTargetRec(uint32_t targetId, std::vector<uint32_t>& visiting) {
    Node* target = Get(targetId);
    if (!target || target->stack.empty()) return;
    if (m_doneInPass[targetId] == m_evaluationPass) return;
    // A target already in progress further up the recursion is skipped, so a cycle ends there. The
    // reader then sees that target's previous result.
    if (std::find(visiting.begin(), visiting.end(), targetId) != visiting.end()) return;
    visiting.push_back(targetId);

    // Whatever the stack reads elsewhere is brought up to date first.
    std::vector<uint32_t> ops = target->stack;
    for (uint32_t opId : ops) {
        Node* op = Get(opId);
        if (!op || !op->op) continue;
        for (const auto& group : op->op->groups)
            for (const auto& instance : group)
                for (uint32_t portId : instance) {
                    Node* port = Get(portId);
                    if (!port || !port->port) continue;
                    Node* item = Get(port->port->connected);
                    if (!item || m_gens[item->id] != port->port->connectedGen) continue;
                    uint32_t source = EvaluationSource(item->id);
                    if (source != targetId) EvaluateTargetRec(source, visiting);
                }
    }

    std::vector<double> input;
    if (target->clusterProp) input = target->clusterProp->values;
    else if (target->geometry) input = BaseSnapshot(targetId, frame)->xyz;
    std::vector<double> current = input;
    for (uint32_t opId : ops) {
        Node* op = Get(opId);
        if (!op || !op->op) continue;
        runningOperator = opId;
        runningTarget = targetId;
        runningInput = &current;
        PluginHost::Instance().OperatorUpdate(opId);
        runningOperator = 0;
        runningTarget = 0;
        runningInput = nullptr;
        op = Get(opId);
        // An operator that wrote nothing leaves current unchanged for the next one.
        if (op && op->lastOutput) current = *op->lastOutput;
    }
    target = Get(targetId);
    // The stack's result is stored even when no operator wrote, so readers then see the unchanged
    // input.
    if (target) target->lastOutput = std::move(current);
    m_doneInPass[targetId] = m_evaluationPass;
    visiting.pop_back();
}

}  // namespace kvhost
