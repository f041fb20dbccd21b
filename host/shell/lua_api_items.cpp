// Shell verbs that reach what an item carries beyond its values: a parameter's
// details and animation curve, a blob's bytes, and the item's name.
#include <cfloat>
#include <cstring>
#include <string>

#include "lua_api.h"
#include "scene.h"

namespace kvshell {
namespace {

using kvhost::FCurveModel;
using kvhost::Node;
using kvhost::TheScene;

// Lua strings reach the scene as UTF-8 decoded to wide text; Narrow turns the scene's wide names
// back into the narrow text that messages and results carry.
std::wstring Wide(const std::string& s) { return XSI::CString::FromUtf8(s).Std(); }
std::string Narrow(const std::wstring& s) { return XSI::CString(s).GetAsciiString(); }

// Finds the parameter named by the string at nameIdx on the object at objIdx. Raise throws, so a
// caller never sees null, and the message names the owner by its full name.
Node* Param(lua_State* L, int objIdx, int nameIdx) {
    Node* owner = CheckNode(L, objIdx);
    const char* name = CheckString(L, nameIdx);
    Node* p = TheScene().FindParameter(owner, Wide(name));
    if (!p) Raise(L, "%s has no parameter '%s'", Narrow(TheScene().FullName(owner)).c_str(), name);
    return p;
}

// Follows the parameter to the node of its animation curve and returns that node's model by
// reference, so a verb that assigns to it changes the scene's curve itself. A parameter not marked
// as an fcurve, or whose curve node is missing or carries no curve, is refused.
FCurveModel& Curve(lua_State* L, int objIdx, int nameIdx) {
    Node* p = Param(L, objIdx, nameIdx);
    Node* curve = p->param->isFCurve ? TheScene().Get(p->param->fcurve) : nullptr;
    if (!curve || !curve->fcurve) Raise(L, "'%s' is not an fcurve parameter", Narrow(p->name).c_str());
    return curve->fcurve->model;
}

// Any code other than constant or linear, the cubic code included, is reported as "cubic".
const char* InterpolationWord(long code) {
    switch (code) {
        case FCurveModel::kConstant: return "constant";
        case FCurveModel::kLinear: return "linear";
        default: return "cubic";
    }
}

// A word or a code: "constant" (1), "linear" (2), "cubic" (3).
long InterpolationCode(lua_State* L, int idx, const char* what) {
    // Numbers are tried first, and lua_isnumber also accepts a numeric string: "2" is read as the
    // code 2, and "2.5" is refused by WholeNumber. A value that is neither a number nor a string
    // gives a null word and falls through to the error.
    if (lua_isnumber(L, idx)) return WholeNumber(L, lua_tonumber(L, idx), "%s", what);
    const char* word = lua_tostring(L, idx);
    if (word && std::strcmp(word, "constant") == 0) return FCurveModel::kConstant;
    if (word && std::strcmp(word, "linear") == 0) return FCurveModel::kLinear;
    if (word && std::strcmp(word, "cubic") == 0) return FCurveModel::kCubic;
    // Raise is noreturn, so no return value is needed after it.
    Raise(L, "%s: \"constant\", \"linear\" or \"cubic\" expected", what);
}

// Pushes {a, b} as a two-entry array, the form of a key's left and right handles.
void PushPair(lua_State* L, double a, double b) {
    lua_createtable(L, 2, 0);
    lua_pushnumber(L, a);
    lua_rawseti(L, -2, 1);
    lua_pushnumber(L, b);
    lua_rawseti(L, -2, 2);
}

// A key's handle {dx, dy}; absent, the handle stays automatic (DBL_MAX).
void ReadHandle(lua_State* L, int key, const char* field, int index, double& dx, double& dy) {
    // Both are set first, so a missing field leaves both axes of the handle automatic.
    dx = dy = DBL_MAX;
    RawField(L, key, field);
    if (!lua_isnil(L, -1)) {
        const int handle = lua_gettop(L);
        // A handle must be a table of exactly two entries: {1}, {1, 2, 3} or a plain number is
        // refused before any entry is read.
        if (!lua_istable(L, handle) || lua_objlen(L, handle) != 2)
            Raise(L, "key %d: %s is {dx, dy}", index, field);
        // Both entries go on the stack, dx at -2 and dy at -1, and they are popped together after
        // the check.
        lua_rawgeti(L, handle, 1);
        lua_rawgeti(L, handle, 2);
        if (!lua_isnumber(L, -2) || !lua_isnumber(L, -1)) Raise(L, "key %d: %s is {dx, dy}", index, field);
        dx = lua_tonumber(L, -2);
        dy = lua_tonumber(L, -1);
        lua_pop(L, 2);
    }
    // Pops the field itself, whether nil or the handle table, so the stack is left as it was.
    lua_pop(L, 1);
}

// Reads a required numeric field of a key. A missing field is nil and fails the check like a wrong
// type. The index in the message is 1-based, as the script counts.
double KeyNumber(lua_State* L, int key, const char* field, int index) {
    RawField(L, key, field);
    if (!lua_isnumber(L, -1)) Raise(L, "key %d: %s must be a number", index, field);
    const double v = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return v;
}

// host.param_info(obj, name) -> {name=, label=, description=, type=, capabilities=,
// value=, default=, min=, max=, suggested_min=, suggested_max=}
int l_param_info(lua_State* L) {
    Node* p = Param(L, 1, 2);
    const kvhost::ParamData& d = *p->param;
    // Leaves room for the 11 fields the verb can set; the four range fields are set only when the
    // parameter has them.
    lua_createtable(L, 0, 11);
    lua_pushstring(L, Narrow(p->name).c_str());
    lua_setfield(L, -2, "name");
    lua_pushstring(L, Narrow(d.label).c_str());
    lua_setfield(L, -2, "label");
    lua_pushstring(L, Narrow(d.description).c_str());
    lua_setfield(L, -2, "description");
    lua_pushstring(L, TypeWord(d.type, d.isFCurve));
    lua_setfield(L, -2, "type");
    // The capability flags go out as their raw number.
    lua_pushnumber(L, double(d.caps));
    lua_setfield(L, -2, "capabilities");
    // The current value comes from the scene, so it can differ from the default stored with the
    // parameter.
    PushValue(L, TheScene().ParamValue(p));
    lua_setfield(L, -2, "value");
    PushValue(L, d.def);
    lua_setfield(L, -2, "default");
    const std::pair<const XSI::CValue*, const char*> bounds[] = {
        {&d.min, "min"}, {&d.max, "max"}, {&d.suggMin, "suggested_min"}, {&d.suggMax, "suggested_max"}};
    for (const auto& [value, field] : bounds) {
        // A parameter made without a range has none to show.
        if (value->IsEmpty()) continue;
        PushValue(L, *value);
        lua_setfield(L, -2, field);
    }
    return 1;
}

// host.fcurve(obj, name) -> {extrapolation=, keys={{time=, value=, interpolation=, left={dx, dy},
// right={dx, dy}}, ...}}
int l_fcurve(lua_State* L) {
    const FCurveModel& curve = Curve(L, 1, 2);
    lua_createtable(L, 0, 2);
    // Any extrapolation other than linear is reported as "constant".
    lua_pushstring(L, curve.GetExtrapolation() == FCurveModel::kExtrapolateLinear ? "linear" : "constant");
    lua_setfield(L, -2, "extrapolation");
    lua_createtable(L, int(curve.KeyCount()), 0);
    for (long i = 0; i < curve.KeyCount(); ++i) {
        lua_createtable(L, 0, 5);
        lua_pushnumber(L, curve.KeyX(i));
        lua_setfield(L, -2, "time");
        lua_pushnumber(L, curve.KeyY(i));
        lua_setfield(L, -2, "value");
        lua_pushstring(L, InterpolationWord(curve.KeyInterpolation(i)));
        lua_setfield(L, -2, "interpolation");
        // The handles start at zero; GetKeyTangents fills them by reference.
        double lx = 0, ly = 0, rx = 0, ry = 0;
        curve.GetKeyTangents(i, lx, ly, rx, ry);
        PushPair(L, lx, ly);
        lua_setfield(L, -2, "left");
        PushPair(L, rx, ry);
        lua_setfield(L, -2, "right");
        // Keys are stored 1-based, so curve key 0 becomes keys[1].
        lua_rawseti(L, -2, int(i + 1));
    }
    // The keys array is still on top of the result table here, so it lands in result.keys.
    lua_setfield(L, -2, "keys");
    return 1;
}

// host.set_fcurve(obj, name, keys [, extrapolation]): the keys replace every key of
// the curve, all or none: a bad key leaves the curve as it was.
int l_set_fcurve(lua_State* L) {
    // Everything is built on a copy. Each failure below throws before the assignment at the end,
    // so the scene's curve changes only once every key and the extrapolation have been read.
    FCurveModel& curve = Curve(L, 1, 2);
    CheckTable(L, 3);
    FCurveModel edited = curve;
    edited.RemoveKeys();
    // count is the table's length as lua_objlen gives it. Entries are read by raw index from 1 to
    // count, so a metatable on the keys table is never consulted.
    const int count = int(lua_objlen(L, 3));
    for (int i = 1; i <= count; ++i) {
        lua_rawgeti(L, 3, i);
        const int key = lua_gettop(L);
        if (!lua_istable(L, key)) Raise(L, "key %d: a table {time=, value=...} expected", i);
        const double time = KeyNumber(L, key, "time", i);
        const double value = KeyNumber(L, key, "value", i);
        // A key without an interpolation field takes the model's default code.
        long interpolation = FCurveModel::kDefault;
        RawField(L, key, "interpolation");
        // lua_gettop names the field that RawField just pushed, and InterpolationCode reads it in
        // place.
        if (!lua_isnil(L, -1)) interpolation = InterpolationCode(L, lua_gettop(L), "interpolation");
        lua_pop(L, 1);
        double lx, ly, rx, ry;
        ReadHandle(L, key, "left", i, lx, ly);
        ReadHandle(L, key, "right", i, rx, ry);
        std::string error;
        // AddKey's own reason for refusing a key is reported with the key's 1-based index.
        if (!edited.AddKey(time, value, interpolation, lx, ly, rx, ry, &error))
            Raise(L, "key %d: %s", i, error.c_str());
        // Pops the key table pushed at the top of the loop.
        lua_pop(L, 1);
    }
    if (!lua_isnoneornil(L, 4)) {
        long extrapolation = 0;
        // lua_tostring turns a number argument into its text, so 1 becomes "1" and is refused like
        // any other unknown word.
        const char* word = lua_tostring(L, 4);
        if (word && std::strcmp(word, "constant") == 0) extrapolation = FCurveModel::kExtrapolateConstant;
        else if (word && std::strcmp(word, "linear") == 0) extrapolation = FCurveModel::kExtrapolateLinear;
        else ArgError(L, 4, "\"constant\" or \"linear\" expected");
        edited.PutExtrapolation(extrapolation);
    }
    // Copy-assigns the finished curve back into the model held by the scene's curve node.
    curve = edited;
    return 0;
}

// host.rename(obj, name) -> the name taken ("ball1" when a sibling has "ball")
int l_rename(lua_State* L) {
    Node* n = CheckNode(L, 1);
    const std::wstring wanted = CheckText(L, 2);
    std::wstring given;
    std::string error;
    if (!TheScene().Rename(n->id, wanted, given, error))
        Raise(L, "cannot rename %s: %s", Narrow(TheScene().FullName(n)).c_str(), error.c_str());
    // Returns the name actually taken, which the scene may have changed from the one asked for.
    lua_pushstring(L, Narrow(given).c_str());
    return 1;
}

// host.blob(obj) -> the blob's bytes as a string
int l_blob(lua_State* L) {
    Node* n = CheckNode(L, 1);
    // ArgError throws, so the lines below run only for a node that carries a blob.
    if (!n->blob) ArgError(L, 1, "user-data blob expected");
    const auto& bytes = n->blob->bytes;
    // lua_pushlstring keeps the length, so zero bytes inside the blob survive into the Lua string.
    lua_pushlstring(L, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return 1;
}

// Each constructor adds its verb under the given name to the verbs the host table is built from.
const HostVerb paramInfoVerb("param_info", l_param_info);
const HostVerb fcurveVerb("fcurve", l_fcurve);
const HostVerb setFcurveVerb("set_fcurve", l_set_fcurve);
const HostVerb renameVerb("rename", l_rename);
const HostVerb blobVerb("blob", l_blob);

}  // namespace
}  // namespace kvshell
