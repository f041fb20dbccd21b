// Operators: presets, "ApplyOp", ports, connexion instances and user data.
#include <algorithm>
#include <sstream>

#include "builtin_commands.h"
#include "plugin_host.h"
#include "scene.h"
#include "xsi_operator.h"

namespace kvhost {

using namespace XSI;

// Builds the preset in a local copy and assigns it to out only after every check passes, so out is
// left untouched on failure. Each line is a keyword followed by words. For example, "group 0 map
// dynamic" appends groups[0], which takes maps and is dynamic, and a following "port 0 weights
// self" adds port 0 to that group. A repeated "operator" or "output" line replaces the earlier
// value.
bool ParsePreset(const std::string& text, Preset& out, std::string& error) {
    Preset p;
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    // The message carries the number of the line being read. For the final checks after the loop,
    // that is the number of the last line of the text.
    auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(lineNo) + ": " + why;
        return false;
    };
    // Converts a UTF-8 word into the wide string that the preset fields hold.
    auto W = [](const std::string& s) { return CString::FromUtf8(s).Std(); };
    // These two lists are the names that AcceptsKind and Resolve below understand. A name outside
    // them is rejected here rather than left to fail at connection time.
    static const char* accepted[] = {"map", "object", "property", "blob", "cluster", "hair", "any"};
    static const char* reads[] = {"self", "cluster", "primitive", "kinematics"};
    auto known = [](const std::string& v, const char* const* list, size_t n) {
        return std::find(list, list + n, v) != list + n;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        size_t hash = line.find('#');
        // Everything from the first '#' onward is dropped, so no name, kind or type can contain
        // '#'.
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string kw;
        // Blank and comment-only lines are skipped but still counted, so error line numbers match
        // the file.
        if (!(words >> kw)) continue;
        if (kw == "operator") {
            std::string name;
            if (!(words >> name)) return fail("operator needs a name");
            p.name = W(name);
        } else if (kw == "group") {
            int index = -1;
            std::string accepts, flag;
            if (!(words >> index >> accepts)) return fail("group needs an index and what it accepts");
            // The index must equal the number of groups so far. The second group must be "group
            // 1", and a repeated "group 0" fails.
            if (index != int(p.groups.size())) return fail("groups must be numbered 0, 1, 2... in order");
            if (!known(accepts, accepted, std::size(accepted))) return fail("unknown item kind " + accepts);
            PresetGroup g;
            g.accepts = W(accepts);
            // Flags may follow in any order, and a repeated flag is harmless.
            while (words >> flag) {
                if (flag == "dynamic") g.dynamic = true;
                else if (flag == "optional") g.optional = true;
                else return fail("unknown group flag " + flag);
            }
            p.groups.push_back(std::move(g));
        } else if (kw == "port") {
            int index = -1;
            std::string name, what;
            // A port always belongs to the most recently declared group, and its numbering
            // restarts at 0 for each group.
            if (p.groups.empty()) return fail("port before any group");
            if (!(words >> index >> name >> what)) return fail("port needs an index, a name and what it reads");
            if (index != int(p.groups.back().ports.size())) return fail("ports must be numbered 0, 1, 2... in order");
            if (!known(what, reads, std::size(reads))) return fail("unknown port reading " + what);
            p.groups.back().ports.push_back({index, W(name), W(what)});
        } else if (kw == "output") {
            int group = -1;
            std::string name, what;
            // The group index is not checked here, because it may name a group declared later. The
            // range check happens once the whole text is read.
            if (!(words >> group >> name >> what)) return fail("output needs a group, a name and what it writes");
            p.outputGroup = group;
            p.outputName = W(name);
            p.outputReads = W(what);
        } else if (kw == "param") {
            std::string name, type;
            if (!(words >> name >> type)) return fail("param needs a name and a type");
            // fcurve is accepted as a type name. ApplyOperator turns it into a reference parameter
            // with an FCurve child.
            if (type != "string" && type != "fcurve" && type != "double" && type != "long" && type != "bool")
                return fail("unknown parameter type " + type);
            p.params.push_back({W(name), W(type)});
        } else {
            return fail("unknown statement " + kw);
        }
    }
    if (p.name.empty()) return fail("no operator name");
    if (p.outputName.empty()) return fail("no output port");
    // Ensures ApplyOperator can index resolved[outputGroup] without a bounds check.
    if (p.outputGroup < 0 || p.outputGroup >= int(p.groups.size())) return fail("output group out of range");
    out = std::move(p);
    return true;
}

namespace {

// What a port reads of the item connected to its group.
uint32_t Resolve(const Scene& s, uint32_t itemId, const std::wstring& reads) {
    // Zero means "nothing to read". It is returned for a missing item and for any reading name not
    // handled below.
    const Node* item = s.Get(itemId);
    if (!item) return 0;
    if (reads == L"self") return itemId;
    if (reads == L"cluster") {
        if (item->cls == siClusterID) return itemId;
        // A cluster property reads as its parent, which is taken to be the cluster it belongs to.
        if (item->cls == siClusterPropertyID) return item->parent;
        return 0;
    }
    if (reads == L"primitive") {
        // An item with object data reads as its active primitive. Any other item is asked of the
        // scene, so a primitive can read as itself.
        if (item->object) return item->object->activePrimitive;
        return s.PrimitiveOf(itemId);
    }
    if (reads == L"kinematics") {
        // Kinematics come from the object that owns the item, so a property or cluster under an
        // object reads that object's kinematics.
        uint32_t obj = s.OwningObject(itemId);
        const Node* o = s.Get(obj);
        return o && o->object ? o->object->kinematics : 0;
    }
    return 0;
}

bool AcceptsKind(const Scene& s, const std::wstring& accepts, const Node* item) {
    if (!item) return false;
    if (accepts == L"any") return true;
    // A map is a cluster property whose type is "wtmap". Other cluster properties are refused.
    if (accepts == L"map") return item->cls == siClusterPropertyID && item->type == L"wtmap";
    // Besides any class derived from X3DObject, a bare primitive counts as an object.
    if (accepts == L"object") return s.IsA(item->cls, siX3DObjectID) || item->cls == siPrimitiveID;
    if (accepts == L"property") return item->cls == siCustomPropertyID;
    if (accepts == L"blob") return item->cls == siUserDataBlobID;
    if (accepts == L"cluster") return item->cls == siClusterID;
    if (accepts == L"hair") {
        // For an object, what decides is the type of its active primitive, not the object's own
        // type.
        if (item->object) {
            const Node* prim = s.Get(item->object->activePrimitive);
            return prim && prim->type == L"hair";
        }
        return item->cls == siPrimitiveID && item->type == L"hair";
    }
    return false;
}

// An item the group takes, and of which every port of the group finds what it reads:
// a model without geometry is an object, but no primitive port can read it.
bool Accepts(const Scene& s, const PresetGroup& g, const Node* item) {
    if (!AcceptsKind(s, g.accepts, item)) return false;
    for (const PresetPort& port : g.ports)
        if (!Resolve(s, item->id, port.reads)) return false;
    return true;
}

// Whether an operator writing `target` and reading `item` would wait for what it
// reads, and what it reads for what the operator writes: no evaluation order
// exists then.
bool ClosesCycle(const Scene& s, uint32_t item, uint32_t target) {
    // The existing comment above gives the rule. The test itself is delegated to the scene.
    return s.Needs(s.EvaluationSource(item), target);
}

// Creates one port node under the operator for each port the preset declares for the group. Each
// node records the port's index, the group, the instance number and the connected item. The ids
// come back in preset port order, and Operator::GetPortAt indexes into that list.
std::vector<uint32_t> MakeInstance(Scene& s, uint32_t opId, const PresetGroup& g, int group, int instance,
                                   uint32_t item) {
    std::vector<uint32_t> ports;
    for (const PresetPort& pp : g.ports) {
        Node* port = s.Create(siPortID, pp.name, opId, false);
        port->port = std::make_unique<PortData>();
        port->port->index = pp.index;
        port->port->group = group;
        port->port->instance = instance;
        port->port->reads = pp.reads;
        port->port->connected = item;
        // The item's generation is stored so that PortTarget can tell when the id later names a
        // different node. No item means generation 0, and PortTarget treats a zero item as
        // unconnected anyway.
        port->port->connectedGen = item ? s.Ref(item).Generation() : 0;
        port->hiddenInFullName = false;
        ports.push_back(port->id);
    }
    return ports;
}

}  // namespace

// "ApplyOp": preset, connection set, connect type, mode, output objects, construction mode.
CStatus ApplyOperator(const CValueArray& args, CValue& returnValue) {
    Scene& s = TheScene();
    // Set first, so every failure path below returns an empty array.
    returnValue = CValue(CValueArray());
    CString presetName = args.GetCount() > 0 ? args[0].GetAsText() : CString();
    const Preset* preset = PluginHost::Instance().FindPreset(presetName.Std());
    if (!preset) {
        s.Log(L"ApplyOp: unknown operator preset " + presetName.Std(), siErrorMsg);
        return CStatus::InvalidArgument;
    }
    // The connection set is split on ';' and item g goes to port group g. For example, "a;;c"
    // gives "a", "" and "c", and an empty set gives one empty name.
    std::wstring set = args.GetCount() > 1 ? args[1].GetAsText().Std() : L"";
    std::vector<std::wstring> items;
    size_t start = 0;
    while (true) {
        size_t semi = set.find(L';', start);
        items.push_back(set.substr(start, semi == std::wstring::npos ? std::wstring::npos : semi - start));
        if (semi == std::wstring::npos) break;
        start = semi + 1;
    }
    // Dynamic groups and skipped optional groups keep 0 here.
    std::vector<uint32_t> resolved(preset->groups.size(), 0);
    for (size_t g = 0; g < preset->groups.size(); ++g) {
        const PresetGroup& group = preset->groups[g];
        // Dynamic groups get their items later, one instance at a time, through ConnectToGroup.
        if (group.dynamic) continue;
        std::wstring name = g < items.size() ? items[g] : L"";
        // Only an empty name is skipped. A name given to an optional group must still be accepted.
        if (name.empty() && group.optional) continue;
        Node* item = s.FindByFullName(name);
        // Accepts refuses a name that finds no node, so item is non-null when resolved[g] is set.
        if (!Accepts(s, group, item)) {
            s.Log(L"ApplyOp: " + presetName.Std() + L" cannot connect \"" + name + L"\" to port group " +
                      std::to_wstring(g),
                  siErrorMsg);
            return CStatus::InvalidArgument;
        }
        resolved[g] = item->id;
    }
    // The written node is what the output group's item reads. If that group was left unresolved,
    // or its item has nothing of that kind, Resolve returns 0 and the lookup below fails before
    // anything is created.
    uint32_t target = Resolve(s, resolved[size_t(preset->outputGroup)], preset->outputReads);
    if (!s.Get(target)) {
        s.Log(L"ApplyOp: " + presetName.Std() + L" has nothing to write", siErrorMsg);
        return CStatus::InvalidArgument;
    }
    // As for "ConnectToGroup": an item whose values come through what the new
    // operator writes leaves no evaluation order, so nothing is made. The node the
    // operator writes is no such item: there it reads its own input, below it.
    for (size_t g = 0; g < preset->groups.size(); ++g) {
        // Groups without an item have nothing to check.
        if (!resolved[g] || s.EvaluationSource(resolved[g]) == target) continue;
        if (ClosesCycle(s, resolved[g], target)) {
            s.Log(L"ApplyOp: " + presetName.Std() + L" cannot connect \"" + s.FullName(s.Get(resolved[g])) +
                      L"\" to port group " + std::to_wstring(g) +
                      L": the operators would read each other's output in a cycle",
                  siErrorMsg);
            return CStatus::Fail;
        }
    }

    // The operator node is created under the node it writes. Nodes are re-read by opId after later
    // Create calls instead of keeping this pointer.
    Node* op = s.Create(siCustomOperatorID, preset->name, target);
    uint32_t opId = op->id;
    op->op = std::make_unique<OperatorData>();
    op->op->preset = preset->name;
    op->op->presetData = preset;
    op->op->outputTarget = target;
    op->op->groups.resize(preset->groups.size());
    for (const PresetParam& pp : preset->params) {
        // Any type not named here, that is fcurve, becomes a reference parameter.
        CValue::DataType t = pp.type == L"string" ? CValue::siString
                             : pp.type == L"double" ? CValue::siDouble
                             : pp.type == L"long"   ? CValue::siInt4
                             : pp.type == L"bool"   ? CValue::siBool
                                                    : CValue::siRef;
        Node* param = s.AddParameter(s.Get(opId), pp.name, t, 4, pp.name, L"", CValue(), nullptr);
        // An fcurve parameter gets an FCurve child node, and the parameter is re-read by id before
        // it is marked as using that curve.
        if (pp.type == L"fcurve" && param) {
            Node* curve = s.Create(siFCurveID, L"FCurve", param->id, false);
            curve->fcurve = std::make_unique<FCurveData>();
            param = s.Get(param->id);
            param->param->isFCurve = true;
            param->param->fcurve = curve->id;
        }
    }
    // Fixed groups get exactly one instance, numbered 0. Dynamic groups start with no instances,
    // so GetNumInstancesInGroup reports 0 until ConnectToGroup adds one.
    for (size_t g = 0; g < preset->groups.size(); ++g) {
        const PresetGroup& group = preset->groups[g];
        if (group.dynamic) continue;
        auto ports = MakeInstance(s, opId, group, int(g), 0, resolved[g]);
        s.Get(opId)->op->groups[g].push_back(std::move(ports));
    }
    Node* out = s.Create(siPortID, preset->outputName, opId, false);
    out->port = std::make_unique<PortData>();
    out->port->group = preset->outputGroup;
    out->port->output = true;
    out->port->reads = preset->outputReads;
    out->port->connected = resolved[size_t(preset->outputGroup)];
    out->port->connectedGen = s.Ref(out->port->connected).Generation();
    op = s.Get(opId);
    op->op->outputPort = out->id;
    // The operator is appended to the target's stack, so the stack lists operators in the order
    // they were applied.
    s.Get(target)->stack.push_back(opId);

    // The plug-in's _Init callback runs only after all ports and parameters exist, so it can read
    // them.
    PluginHost::Instance().OperatorInit(opId);
    CValueArray result;
    result.Add(CValue(s.Ref(opId)));
    returnValue = CValue(result);
    return CStatus::OK;
}

CStatus ConnectToGroup(uint32_t opId, long group, const CRef& item) {
    Scene& s = TheScene();
    Node* op = s.Get(opId);
    Node* it = s.Get(item);
    if (!op || !op->op || !op->op->presetData) return CStatus::InvalidArgument;
    const Preset& preset = *op->op->presetData;
    // The group index is checked against the preset, which also sized op->op->groups at creation.
    if (group < 0 || group >= long(preset.groups.size())) return CStatus::InvalidArgument;
    const PresetGroup& g = preset.groups[size_t(group)];
    // Only dynamic groups grow here. Fixed groups are connected once by ApplyOperator.
    if (!g.dynamic || !Accepts(s, g, it)) return CStatus::Fail;
    // Unlike ApplyOperator, no item is exempted for reading the written node itself.
    if (ClosesCycle(s, it->id, op->op->outputTarget)) {
        s.Log(L"ConnectToGroup: " + s.FullName(it) + L" cannot be connected to " + s.FullName(op) +
                  L": the operators would read each other's output in a cycle",
              siErrorMsg);
        return CStatus::Fail;
    }
    // The new instance takes the next number. With two instances already present, it becomes
    // instance 2.
    int instance = int(op->op->groups[size_t(group)].size());
    auto ports = MakeInstance(s, opId, g, int(group), instance, it->id);
    s.Get(opId)->op->groups[size_t(group)].push_back(std::move(ports));
    return CStatus::OK;
}

CStatus DisconnectGroup(uint32_t opId, long group, long instance) {
    Scene& s = TheScene();
    Node* op = s.Get(opId);
    if (!op || !op->op || group < 0 || group >= long(op->op->groups.size())) return CStatus::InvalidArgument;
    // Only connexion groups lose instances: a fixed group's item is what the operator works on.
    if (!op->op->presetData || !op->op->presetData->groups[size_t(group)].dynamic) return CStatus::InvalidArgument;
    auto& instances = op->op->groups[size_t(group)];
    if (instance < 0 || instance >= long(instances.size())) return CStatus::InvalidArgument;
    // The port ids are copied before the erase, so they can still be deleted afterwards.
    std::vector<uint32_t> ports = instances[size_t(instance)];
    instances.erase(instances.begin() + instance);
    // Later instances shift down one place and their ports are renumbered to match. Removing
    // instance 1 of three turns the old instance 2 into instance 1.
    for (size_t k = size_t(instance); k < instances.size(); ++k)
        for (uint32_t p : instances[k])
            if (Node* port = s.Get(p)) port->port->instance = int(k);
    for (uint32_t p : ports) s.Delete(p);
    return CStatus::OK;
}

}  // namespace kvhost

namespace XSI {

using kvhost::Node;
using kvhost::TheScene;

namespace {
// Null when the reference is not a port node.
kvhost::PortData* PortOf(const CRef& r) {
    Node* n = TheScene().Get(r);
    return n ? n->port.get() : nullptr;
}
uint32_t PortTarget(const CRef& r) {
    kvhost::Scene& s = TheScene();
    kvhost::PortData* p = PortOf(r);
    // Zero when the port is unconnected, or when the connected id's generation has changed since
    // connection, meaning the item it named is gone.
    if (!p || !p->connected || s.Ref(p->connected).Generation() != p->connectedGen) return 0;
    // The target is resolved on every call, so a primitive port follows a change of the item's
    // active primitive.
    return kvhost::Resolve(s, p->connected, p->reads);
}
}  // namespace

// A reference that is not a port becomes an empty reference, so the accessors below see no port.
Port::Port(const CRef& ref) { m_ref = PortOf(ref) ? ref : CRef(); }
CRef Port::GetTarget() const { return TheScene().Ref(PortTarget(m_ref)); }
bool Port::IsConnected() const { return PortTarget(m_ref) != 0; }
InputPort::InputPort(const CRef& ref) : Port(ref) {}
// An input port's value is its target, wrapped as a reference.
CValue InputPort::GetValue() const { return CValue(GetTarget()); }
OutputPort::OutputPort(const CRef& ref) : Port(ref) {}
CValue OutputPort::GetValue() const { return CValue(GetTarget()); }

Operator::Operator(const CRef& ref) { Bind(ref, siOperatorID); }
// A group index out of range reads as having no instances.
LONG Operator::GetNumInstancesInGroup(LONG group) const {
    Node* n = TheScene().Get(m_ref);
    if (!n || !n->op || group < 0 || group >= LONG(n->op->groups.size())) return 0;
    return LONG(n->op->groups[size_t(group)].size());
}
// Index, group and instance are each range-checked, and any miss gives an empty Port. The output
// port is not in any group list, so it is never returned here.
Port Operator::GetPortAt(LONG index, LONG group, LONG instance) const {
    Node* n = TheScene().Get(m_ref);
    if (!n || !n->op || group < 0 || group >= LONG(n->op->groups.size())) return Port();
    const auto& instances = n->op->groups[size_t(group)];
    if (instance < 0 || instance >= LONG(instances.size())) return Port();
    const auto& ports = instances[size_t(instance)];
    if (index < 0 || index >= LONG(ports.size())) return Port();
    return Port(TheScene().Ref(ports[size_t(index)]));
}
// Ports are listed by group, then instance, then preset port order. The output port is not
// included.
CRefArray Operator::GetInputPorts() const {
    CRefArray ports;
    Node* n = TheScene().Get(m_ref);
    if (!n || !n->op) return ports;
    for (const auto& instances : n->op->groups)
        for (const auto& instance : instances)
            for (uint32_t port : instance) ports.Add(TheScene().Ref(port));
    return ports;
}
CString Operator::GetPresetName() const {
    Node* n = TheScene().Get(m_ref);
    return n && n->op ? CString(n->op->preset) : CString();
}
CustomOperator::CustomOperator(const CRef& ref) { Bind(ref, siCustomOperatorID); }

// User data lives on the operator node, so it persists between update calls.
// PluginHost::OperatorTerm clears it.
CValue UpdateContext::GetUserData() const {
    Node* n = TheScene().Get(m_op);
    return n && n->op ? n->op->userData : CValue();
}
CStatus UpdateContext::PutUserData(const CValue& data) {
    Node* n = TheScene().Get(m_op);
    if (!n || !n->op) return CStatus::Fail;
    n->op->userData = data;
    return CStatus::OK;
}

}  // namespace XSI
