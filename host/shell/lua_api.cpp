/*
 * Exposes the host to Lua as the global table host, filled by OpenHostApi. Its verbs build scene
 * objects, read and write parameters, points and weights, queue scripted picks and dialogs, and
 * export weight maps. Arguments come in through the Check/Opt readers and ToValue, which convert
 * Lua values to CValue and throw VerbError on bad input; results go out through PushValue and
 * PushRef. Objects travel as full userdata holding an id and a generation, resolved against
 * TheScene on each use. Every verb runs inside GuardedVerb, which turns C++ exceptions into Lua
 * errors; verbs registered through HostVerb must exist before OpenHostApi runs.
 */
#include "lua_api.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include "builtin_commands.h"
#include "mesh_topology.h"
#include "plugin_host.h"
#include "scene.h"
#include "scene_build.h"
#include "xsi_application.h"
#include "xsi_geometry.h"
#include "xsi_operator.h"
#include "xsi_ppg.h"

namespace kvshell {

using namespace XSI;
using kvhost::Node;
using kvhost::TheScene;

namespace {

// Registry name of the metatable that marks a userdata as a Ref. ToLuaRef accepts a userdata only
// when its metatable is this very table.
const char* kRefMeta = "korvane.Ref";
// Multiplies degrees into radians: 90 becomes about 1.5708.
const double kDegrees = 3.14159265358979323846 / 180.0;

// The payload of a Ref userdata: the id and generation of a CRef, enough to rebuild the CRef each
// time the ref is used.
struct LuaRef {
    uint32_t id;
    uint32_t gen;
};

// Convert between the UTF-8 that Lua strings hold and the host's wide strings; undecodable bytes
// become U+FFFD.
std::wstring W(const std::string& s) { return CString::FromUtf8(s).Std(); }
std::string U(const std::wstring& s) { return CString(s).GetAsciiString(); }

// The script's position, as luaL_where gives it for the Lua function calling the verb.
// Where the script called the verb, or nothing when the stack has no slot left to say it in.
std::string Where(lua_State* L) {
    if (!lua_checkstack(L, 1)) return "";
    luaL_where(L, 1);
    std::string where = lua_tostring(L, -1);
    lua_pop(L, 1);
    return where;
}

// Raises "<expected> expected, got <Lua type>", for example "number expected, got table", through
// ArgError, which never returns.
[[noreturn]] int TypeError(lua_State* L, int idx, const char* expected) {
    const std::string message = std::string(expected) + " expected, got " + luaL_typename(L, idx);
    ArgError(L, idx, message.c_str());
}

}  // namespace

// ---- errors and argument readers ------------------------------------------------------

int Raise(lua_State* L, const char* format, ...) {
    // Formats in two passes. The first pass measures the text and the second writes it into a
    // string of exactly that length; va_copy keeps a second argument list because the first pass
    // consumes its own.
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? size_t(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    // Never returns. The VerbError unwinds to GuardedVerb, which raises it as a Lua error; the int
    // return type only lets verbs write return Raise(...).
    throw VerbError{Where(L) + text};
}

// Builds Lua's usual "bad argument" message, naming the verb as the caller invoked it. When no
// stack level is available, the message carries only the index.
int ArgError(lua_State* L, int idx, const char* message) {
    lua_Debug ar;
    if (!lua_getstack(L, 0, &ar)) Raise(L, "bad argument #%d (%s)", idx, message);
    lua_getinfo(L, "n", &ar);
    // Called as obj:verb(...), self sits in stack slot 1 but is not an argument in the caller's
    // eyes, so indices shift down by one. A bad slot 2 is reported as argument #1, and a bad slot
    // 1 as a bad self.
    if (ar.namewhat && std::strcmp(ar.namewhat, "method") == 0) {
        --idx;
        if (idx == 0) Raise(L, "calling '%s' on bad self (%s)", ar.name ? ar.name : "?", message);
    }
    Raise(L, "bad argument #%d to '%s' (%s)", idx, ar.name ? ar.name : "?", message);
}

// lua_tostring also accepts numbers, converting them to text in place. The returned text stops at
// the first zero byte, unlike CheckText.
const char* CheckString(lua_State* L, int idx) {
    const char* s = lua_tostring(L, idx);
    if (!s) TypeError(L, idx, "string");
    return s;
}
// The Opt readers treat an absent argument and nil alike and return the fallback; any other value
// must pass the matching Check reader.
const char* OptString(lua_State* L, int idx, const char* fallback) {
    return lua_isnoneornil(L, idx) ? fallback : CheckString(L, idx);
}
// lua_isnumber also accepts strings that read as numbers, such as "3".
double CheckNumber(lua_State* L, int idx) {
    if (!lua_isnumber(L, idx)) TypeError(L, idx, "number");
    return lua_tonumber(L, idx);
}
double OptNumber(lua_State* L, int idx, double fallback) {
    return lua_isnoneornil(L, idx) ? fallback : CheckNumber(L, idx);
}
namespace {

// A count or an index is a whole number a long holds: a fraction taken as the
// whole number below it, or NaN, an infinity or a number past a long taken as
// anything at all, would name another element than the script meant.
// NaN and the infinities are refused before any ordered comparison, which would
// raise the invalid-operation exception for NaN.
bool IsWhole(double d) { return std::isfinite(d) && d > -2147483649.0 && d < 2147483648.0 && std::floor(d) == d; }

// A number as the host writes it: the shortest text that reads back ("0.5", "nan", "1e+30").
std::string NumberText(double d) { return CValue(d).GetAsText().GetAsciiString(); }

}  // namespace

// Rejects 2.5 with "whole number expected, got 2.5". Only values that IsWhole accepts reach the
// cast, so the cast to long cannot overflow.
long CheckInteger(lua_State* L, int idx) {
    const double d = CheckNumber(L, idx);
    if (!IsWhole(d)) ArgError(L, idx, ("whole number expected, got " + NumberText(d)).c_str());
    return long(d);
}
long OptInteger(lua_State* L, int idx, long fallback) {
    return lua_isnoneornil(L, idx) ? fallback : CheckInteger(L, idx);
}
// what is a printf format that names the value, cut to 255 characters. For example, "cluster
// element" with 1.5 raises "cluster element 1.5 is not a whole number".
long WholeNumber(lua_State* L, double d, const char* what, ...) {
    if (IsWhole(d)) return long(d);
    va_list args;
    va_start(args, what);
    char named[256];
    std::vsnprintf(named, sizeof named, what, args);
    va_end(args);
    Raise(L, "%s %s is not a whole number", named, NumberText(d).c_str());
}
// Reads the whole string by its length, embedded zeros included, and decodes it from UTF-8.
// Numbers are accepted as their text.
std::wstring CheckText(lua_State* L, int idx) {
    size_t length = 0;
    const char* s = lua_isstring(L, idx) ? lua_tolstring(L, idx, &length) : nullptr;
    if (!s) TypeError(L, idx, "string");
    return CString::FromUtf8(std::string(s, length)).Std();
}
// The rules a name must meet, and the error text, come from kvhost::CheckItemName.
std::wstring CheckName(lua_State* L, int idx) {
    std::wstring name = CheckText(L, idx);
    std::string error;
    if (!kvhost::CheckItemName(name, error)) ArgError(L, idx, error.c_str());
    return name;
}
namespace {

// A verb pushes only after asking for the room: a C function is given 20 free
// slots, and a push past them writes beyond the Lua stack.
void RoomFor(lua_State* L, int slots) {
    if (!lua_checkstack(L, slots)) Raise(L, "the Lua stack has no room left for the value");
}

}  // namespace

void CheckTable(lua_State* L, int idx) {
    if (!lua_istable(L, idx)) TypeError(L, idx, "table");
}
// A relative index is made absolute first, because pushing the key moves the top and -1 would then
// point at the key; pseudo-indices such as the registry are left alone. For example, -1 with 4
// values on the stack becomes 4. The field (nil when absent) is left on top, read without any
// __index metamethod, for the caller to pop.
void RawField(lua_State* L, int table, const char* key) {
    if (table < 0 && table > LUA_REGISTRYINDEX) table = lua_gettop(L) + table + 1;
    RoomFor(L, 1);
    lua_pushstring(L, key);
    lua_rawget(L, table);
}

namespace {

// An invalid reference pushes nil, so a script can test a result with a plain if.
void PushRef(lua_State* L, const CRef& r) {
    if (!r.IsValid()) {
        lua_pushnil(L);
        return;
    }
    auto* u = static_cast<LuaRef*>(lua_newuserdata(L, sizeof(LuaRef)));
    u->id = r.Id();
    u->gen = r.Generation();
    luaL_getmetatable(L, kRefMeta);
    lua_setmetatable(L, -2);
}

}  // namespace

void PushNode(lua_State* L, const Node* n) { PushRef(L, TheScene().Ref(n)); }

namespace {

// Returns null for anything that is not a full userdata carrying the Ref metatable, and leaves the
// stack as it found it.
LuaRef* ToLuaRef(lua_State* L, int idx) {
    void* p = lua_touserdata(L, idx);
    if (!p || !lua_getmetatable(L, idx)) return nullptr;
    luaL_getmetatable(L, kRefMeta);
    bool same = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return same ? static_cast<LuaRef*>(p) : nullptr;
}

}  // namespace

// An object argument: a Ref or a full name.
Node* CheckNode(lua_State* L, int idx) {
    // A Ref whose object is gone fails here as an argument error rather than passing on a null
    // node.
    if (LuaRef* r = ToLuaRef(L, idx)) {
        Node* n = TheScene().Get(CRef(r->id, r->gen));
        if (!n) ArgError(L, idx, "the object was deleted");
        return n;
    }
    if (lua_type(L, idx) == LUA_TSTRING) {
        // Read whole: "ball\0x" names no object, not "ball".
        const std::wstring name = CheckText(L, idx);
        Node* n = TheScene().FindByFullName(name);
        if (!n) {
            std::string shown;
            // Zero bytes in the name are shown as \0, so the message shows the full text that was
            // looked up.
            for (char c : U(name)) shown += c ? std::string(1, c) : std::string("\\0");
            Raise(L, "no object named '%s'", shown.c_str());
        }
        return n;
    }
    ArgError(L, idx, "object or full name expected");
    return nullptr;
}

namespace {

// Returns 0 when no parent is given. A given parent must pass CanParentObjects, or the call fails
// before anything is built.
uint32_t OptParent(lua_State* L, int idx) {
    if (lua_isnoneornil(L, idx)) return 0;
    const uint32_t parent = CheckNode(L, idx)->id;
    if (!TheScene().CanParentObjects(parent)) ArgError(L, idx, "3D object or model expected as the parent");
    return parent;
}

// Tables nested deeper than this are refused: no value a command or a parameter
// takes comes near it, and each level holds a slot of the Lua stack.
const size_t kMaxTableDepth = 32;

// Values read from one argument, tables and what they hold, beyond which it
// is refused: tables that share their parts at every level would otherwise
// unfold into billions of values within the depth above.
const size_t kMaxTableValues = 100000;

// The tables being read, outermost first (one met again holds itself), and
// how many values the argument has given so far.
struct TablePath {
    std::vector<const void*> tables;
    size_t values = 0;
};

CValue TableToValue(lua_State* L, int idx, TablePath& path);
CValue ReadValue(lua_State* L, int idx, TablePath& path);

}  // namespace

// Each argument starts a new TablePath, so the depth and value limits apply per argument, not per
// call.
CValue ToValue(lua_State* L, int idx) {
    TablePath path;
    return ReadValue(L, idx, path);
}

namespace {

CValue ReadValue(lua_State* L, int idx, TablePath& path) {
    // Every value counts toward the budget, scalars and tables alike: reading {1, 2, {3}} counts
    // five values.
    if (++path.values > kMaxTableValues)
        Raise(L, "tables holding more than %d values in all have no value", int(kMaxTableValues));
    switch (lua_type(L, idx)) {
        case LUA_TNIL:
        case LUA_TNONE: return CValue();
        case LUA_TBOOLEAN: return CValue(bool(lua_toboolean(L, idx)));
        case LUA_TNUMBER: {
            double d = lua_tonumber(L, idx);
            // A whole number within 32 bits becomes a long, and anything else a double. So 3.0
            // gives long 3, while 3.5 and 2^31 give doubles; NaN fails the floor test and stays a
            // double.
            if (std::floor(d) == d && std::fabs(d) < 2147483648.0) return CValue(long(d));
            return CValue(d);
        }
        case LUA_TSTRING: return CValue(CString(CheckText(L, idx)));  // whole, a "\0" within too
        case LUA_TTABLE: return TableToValue(L, idx, path);
        case LUA_TUSERDATA:
            // Userdata that is not a Ref, and functions or threads, read as an empty value.
            if (LuaRef* r = ToLuaRef(L, idx)) return CValue(CRef(r->id, r->gen));
            return CValue();
        default: return CValue();
    }
}

}  // namespace

// Stack room is requested again at each nesting level of an array, because each level keeps its
// table on the stack while its elements are pushed.
void PushValue(lua_State* L, const CValue& v) {
    RoomFor(L, 1);
    switch (v.GetType()) {
        case CValue::siBool: lua_pushboolean(L, bool(v)); break;
        case CValue::siInt4:
        case CValue::siUInt4:
        case CValue::siFloat:
        // Every numeric type reaches Lua as a plain number, so long and double look alike on the
        // way back.
        case CValue::siDouble: lua_pushnumber(L, double(v)); break;
        case CValue::siString: lua_pushstring(L, U(v.GetAsText().Std()).c_str()); break;
        case CValue::siRef: PushRef(L, CRef(v)); break;
        case CValue::siArray: {
            CValueArray a = v;
            lua_createtable(L, int(a.GetCount()), 0);
            for (LONG i = 0; i < a.GetCount(); ++i) {
                PushValue(L, a[i]);
                lua_rawseti(L, -2, int(i + 1));
            }
            break;
        }
        case CValue::siPtr: lua_pushlightuserdata(L, static_cast<void*>(v)); break;
        default: lua_pushnil(L); break;
    }
}

// An fcurve parameter reports "fcurve" whatever its stored type. Types with no word here, arrays
// and pointers among them, report "empty".
const char* TypeWord(CValue::DataType t, bool fcurve) {
    if (fcurve) return "fcurve";
    switch (t) {
        case CValue::siBool: return "bool";
        case CValue::siInt4: return "long";
        case CValue::siUInt4: return "ulong";
        case CValue::siFloat: return "float";
        case CValue::siDouble: return "double";
        case CValue::siString: return "string";
        case CValue::siRef: return "ref";
        default: return "empty";
    }
}

namespace {

CValue TableToValue(lua_State* L, int idx, TablePath& path) {
    // Made absolute because RawField and lua_rawgeti push above the table, which would shift a
    // negative index.
    idx = idx < 0 ? lua_gettop(L) + idx + 1 : idx;
    const void* table = lua_topointer(L, idx);
    // Only the tables between the argument and this one count. The same table may therefore appear
    // twice as siblings, as in {t, t}, but a table inside itself is refused.
    for (const void* outer : path.tables)
        if (outer == table) Raise(L, "a table that holds itself has no value");
    if (path.tables.size() >= kMaxTableDepth) Raise(L, "tables nested deeper than %d levels have no value", int(kMaxTableDepth));
    // A table made by host.double or host.long is a marker, not an array: {__double = 3} reads as
    // the double 3.0, where a plain 3 would become a long.
    RawField(L, idx, "__double");
    if (!lua_isnil(L, -1)) {
        double d = lua_tonumber(L, -1);
        lua_pop(L, 1);
        return CValue(d);
    }
    lua_pop(L, 1);
    RawField(L, idx, "__long");
    if (!lua_isnil(L, -1)) {
        const double d = lua_tonumber(L, -1);
        lua_pop(L, 1);
        // host.long() made it whole and in range; a table made by hand may hold anything.
        if (!IsWhole(d)) Raise(L, "__long holds no long: %s", NumberText(d).c_str());
        return CValue(long(d));
    }
    lua_pop(L, 1);
    // Only the sequence 1..lua_objlen is read and string keys are ignored, so {x = 1} reads as an
    // empty array.
    CValueArray arr;
    size_t n = lua_objlen(L, idx);
    path.tables.push_back(table);
    for (size_t i = 1; i <= n; ++i) {
        RoomFor(L, 1);
        lua_rawgeti(L, idx, int(i));
        arr.Add(ReadValue(L, -1, path));
        lua_pop(L, 1);
    }
    // Popped after the children, so the next sibling sees only this table's ancestors on the path.
    path.tables.pop_back();
    return CValue(arr);
}



// Raises with the 1-based entry number at the first entry that is not a number. Numeric strings
// pass lua_isnumber and are read as numbers.
std::vector<double> NumberList(lua_State* L, int idx) {
    CheckTable(L, idx);
    std::vector<double> out;
    size_t n = lua_objlen(L, idx);
    out.reserve(n);
    for (size_t i = 1; i <= n; ++i) {
        lua_rawgeti(L, idx, int(i));
        if (!lua_isnumber(L, -1)) Raise(L, "entry %d is not a number", int(i));
        out.push_back(lua_tonumber(L, -1));
        lua_pop(L, 1);
    }
    return out;
}

// {{x,y,z}, ...} or {x,y,z, x,y,z, ...}
std::vector<double> PointList(lua_State* L, int idx) {
    // The first entry decides the form: a table means nested triples, and anything else a flat
    // list, so an empty table yields no points. {1,2,3, 4,5,6} and {{1,2,3},{4,5,6}} both give the
    // same six numbers.
    CheckTable(L, idx);
    lua_rawgeti(L, idx, 1);
    bool nested = lua_istable(L, -1);
    lua_pop(L, 1);
    if (!nested) {
        auto flat = NumberList(L, idx);
        if (flat.size() % 3) Raise(L, "a flat point list needs 3 numbers per point");
        return flat;
    }
    std::vector<double> out;
    size_t n = lua_objlen(L, idx);
    for (size_t i = 1; i <= n; ++i) {
        lua_rawgeti(L, idx, int(i));
        // lua_gettop gives the just-pushed entry an absolute index, which NumberList needs because
        // it pushes entries of its own.
        auto p = NumberList(L, lua_gettop(L));
        if (p.size() != 3) Raise(L, "point %d needs 3 numbers", int(i));
        out.insert(out.end(), p.begin(), p.end());
        lua_pop(L, 1);
    }
    return out;
}

// What a maker made, or its error raised.
Node* Made(lua_State* L, Node* n, const std::string& error) {
    if (!n) Raise(L, "%s", error.c_str());
    return n;
}

Node* FinishMesh(lua_State* L, const std::wstring& name, kvhost::MeshData mesh, uint32_t parent) {
    std::string error;
    return Made(L, kvhost::AddMeshObject(name, std::move(mesh), parent, error), error);
}

// An object stands for its active primitive, a primitive for itself, and any other node for the
// primitive that PrimitiveOf finds. The result must carry geometry.
Node* PrimitiveOfArg(lua_State* L, int idx) {
    Node* n = CheckNode(L, idx);
    kvhost::Scene& s = TheScene();
    if (n->object) n = s.Get(n->object->activePrimitive);
    else if (n->cls != siPrimitiveID) n = s.Get(s.PrimitiveOf(n->id));
    if (!n || !n->geometry) ArgError(L, idx, "object with geometry expected");
    return n;
}

Node* PropertyArg(lua_State* L, int idx) {
    Node* n = CheckNode(L, idx);
    if (!n->property) ArgError(L, idx, "custom property expected");
    return n;
}

Node* MapArg(lua_State* L, int idx) {
    Node* n = CheckNode(L, idx);
    if (!n->clusterProp) ArgError(L, idx, "weight map expected");
    return n;
}

// ---- verbs ------------------------------------------------------------------------

int l_grid(lua_State* L) {
    // The name is checked first, so a bad name is reported before any mesh is generated. The four
    // numbers after it default to 8, and argument 6 is the parent.
    const std::wstring name = CheckName(L, 1);
    auto mesh = kvhost::MakeGrid(OptNumber(L, 2, 8), OptNumber(L, 3, 8), int(OptInteger(L, 4, 8)),
                                 int(OptInteger(L, 5, 8)));
    PushNode(L, FinishMesh(L, name, std::move(mesh), OptParent(L, 6)));
    return 1;
}
int l_cube(lua_State* L) {
    const std::wstring name = CheckName(L, 1);
    PushNode(L, FinishMesh(L, name, kvhost::MakeCube(OptNumber(L, 2, 8)), OptParent(L, 3)));
    return 1;
}
int l_sphere(lua_State* L) {
    const std::wstring name = CheckName(L, 1);
    auto mesh = kvhost::MakeSphere(OptNumber(L, 2, 4), int(OptInteger(L, 3, 8)), int(OptInteger(L, 4, 8)));
    PushNode(L, FinishMesh(L, name, std::move(mesh), OptParent(L, 5)));
    return 1;
}
int l_cylinder(lua_State* L) {
    const std::wstring name = CheckName(L, 1);
    auto mesh = kvhost::MakeCylinder(OptNumber(L, 2, 1), OptNumber(L, 3, 4), int(OptInteger(L, 4, 8)),
                                     int(OptInteger(L, 5, 1)));
    PushNode(L, FinishMesh(L, name, std::move(mesh), OptParent(L, 6)));
    return 1;
}
// {{0, 1, 2}, {0, 2, 3}, ...}: polygon loops of 0-based point indices.
std::vector<std::vector<int>> PolygonList(lua_State* L, int idx) {
    CheckTable(L, idx);
    std::vector<std::vector<int>> polygons;
    size_t n = lua_objlen(L, idx);
    for (size_t i = 1; i <= n; ++i) {
        lua_rawgeti(L, idx, int(i));
        std::vector<int> loop;
        const std::vector<double> corners = NumberList(L, lua_gettop(L));
        for (size_t c = 0; c < corners.size(); ++c)
            loop.push_back(int(WholeNumber(L, corners[c], "polygon %d, corner %d: vertex index", int(i - 1), int(c))));
        polygons.push_back(loop);
        lua_pop(L, 1);
    }
    return polygons;
}

int l_mesh(lua_State* L) {
    const std::wstring name = CheckName(L, 1);
    std::vector<double> xyz = PointList(L, 2);
    std::vector<std::array<double, 3>> points;
    // PointList has already ensured a multiple of three numbers, so every triple here is complete.
    for (size_t i = 0; i + 2 < xyz.size(); i += 3) points.push_back({xyz[i], xyz[i + 1], xyz[i + 2]});
    const std::vector<std::vector<int>> polygons = PolygonList(L, 3);
    kvhost::MeshData mesh;
    std::string error;
    // MeshFromPoints decides whether the loops fit the points, and its reason is raised unchanged.
    if (!kvhost::MeshFromPoints(points, polygons, mesh, error)) return Raise(L, "%s", error.c_str());
    PushNode(L, FinishMesh(L, name, std::move(mesh), OptParent(L, 4)));
    return 1;
}
int l_import_obj(lua_State* L) {
    const std::wstring name = CheckName(L, 1);
    kvhost::MeshData mesh;
    std::string error;
    // The file path is passed as given, read only up to a zero byte.
    if (!kvhost::ReadObj(CheckString(L, 2), mesh, error)) return Raise(L, "%s", error.c_str());
    PushNode(L, FinishMesh(L, name, std::move(mesh), OptParent(L, 3)));
    return 1;
}
int l_model(lua_State* L) {
    const std::wstring name = CheckName(L, 1);
    std::string error;
    PushNode(L, Made(L, kvhost::AddModel(name, OptParent(L, 2), &error), error));
    return 1;
}
int l_null(lua_State* L) {
    const std::wstring name = CheckName(L, 1);
    std::string error;
    PushNode(L, Made(L, kvhost::AddNullObject(name, OptParent(L, 2), &error), error));
    return 1;
}

kvhost::Vec3 Vec(const std::vector<double>& v, size_t at = 0) { return {v[at], v[at + 1], v[at + 2]}; }

// host.curve(name, {degree=3, points={{x,y,z}...}}, ...) : one or more curves.
int l_curve(lua_State* L) {
    const std::wstring name = CheckName(L, 1);
    kvhost::NurbsCurveListModel list;
    // A last argument that is not a table is taken as the parent, so host.curve("c", {points =
    // ...}, obj) builds one curve under obj. Every argument from 2 up to last must be a curve
    // table.
    int top = lua_gettop(L);
    int last = top;
    uint32_t parent = 0;
    if (top >= 2 && !lua_istable(L, top)) {
        parent = OptParent(L, top);
        last = top - 1;
    }
    long long points = 0;
    for (int i = 2; i <= last; ++i) {
        CheckTable(L, i);
        RawField(L, i, "degree");
        // The degree defaults to 3 and must be a whole number. Messages number the curves from 0.
        int degree = 3;
        if (!lua_isnil(L, -1)) {
            if (!lua_isnumber(L, -1)) Raise(L, "curve %d: the degree is not a number", i - 2);
            degree = int(WholeNumber(L, lua_tonumber(L, -1), "curve %d: degree", i - 2));
        }
        lua_pop(L, 1);
        RawField(L, i, "points");
        std::vector<double> flat = PointList(L, lua_gettop(L));
        lua_pop(L, 1);
        std::vector<kvhost::Vec3> pts;
        // Checked before the curve is built: it keeps samples of every span.
        std::string error;
        // The point total runs across all curves so far, so CountFits limits the whole object, not
        // each curve alone.
        points += static_cast<long long>(flat.size() / 3);
        if (!kvhost::CountFits(points, "control points", "the curves up to curve " + std::to_string(i - 2) + " hold",
                               error, kvhost::kMaxObjectPoints, "a curve object"))
            return Raise(L, "%s", error.c_str());
        for (size_t k = 0; k + 2 < flat.size(); k += 3) pts.push_back(Vec(flat, k));
        kvhost::NurbsCurveModel c;
        if (!c.SetUniform(degree, pts, &error)) return Raise(L, "%s", error.c_str());
        list.AddCurve(c);
    }
    std::string error;
    PushNode(L, Made(L, kvhost::AddCurveObject(name, list, parent, &error), error));
    return 1;
}
int l_circle(lua_State* L) {
    const std::wstring name = CheckName(L, 1);
    kvhost::NurbsCurveModel c;
    std::string error;
    kvhost::Vec3 centre{OptNumber(L, 2, 0), OptNumber(L, 3, 0), OptNumber(L, 4, 0)};
    // The centre comes from arguments 2 to 4 and defaults to the origin. Argument 5 defaults to 1,
    // and the vector passed after it is fixed at (0, 1, 0).
    if (!c.SetCircle(centre, OptNumber(L, 5, 1), kvhost::Vec3{0, 1, 0}, &error))
        return Raise(L, "%s", error.c_str());
    kvhost::NurbsCurveListModel list;
    list.AddCurve(c);
    PushNode(L, Made(L, kvhost::AddCurveObject(name, list, OptParent(L, 6), &error), error));
    return 1;
}
int l_nurbs_plane(lua_State* L) {
    const std::wstring name = CheckName(L, 1);
    kvhost::NurbsSurfaceModel s;
    std::string error;
    double sx = OptNumber(L, 2, 8), sz = OptNumber(L, 3, 8);
    // The patch is centred on the origin in the XZ plane: sizes 8 and 8 give a corner at (-4, 0,
    // -4) and edges of 8 along X and Z.
    if (!s.SetPlanePatch({-sx / 2, 0, -sz / 2}, {sx, 0, 0}, {0, 0, sz}, &error))
        return Raise(L, "%s", error.c_str());
    PushNode(L, Made(L, kvhost::AddSurfaceObject(name, s, OptParent(L, 4), &error), error));
    return 1;
}
int l_nurbs_sphere(lua_State* L) {
    const std::wstring name = CheckName(L, 1);
    kvhost::NurbsSurfaceModel s;
    std::string error;
    if (!s.SetSphere({0, 0, 0}, OptNumber(L, 2, 1), &error)) return Raise(L, "%s", error.c_str());
    PushNode(L, Made(L, kvhost::AddSurfaceObject(name, s, OptParent(L, 3), &error), error));
    return 1;
}

// host.transform(obj, {t={x,y,z}, r={degrees}, s={x,y,z}} [, frame])
int l_transform(lua_State* L) {
    Node* obj = CheckNode(L, 1);
    // Only a 3D object is accepted; a primitive or a property is refused here.
    if (!obj->object) return ArgError(L, 1, "3D object expected");
    CheckTable(L, 2);
    kvhost::Srt srt;
    // A key that is present must hold exactly three numbers, scaled as they are stored. An absent
    // key leaves that part of srt as it was constructed.
    auto read = [&](const char* key, double* out, double scale) {
        RawField(L, 2, key);
        if (!lua_isnil(L, -1)) {
            auto v = NumberList(L, lua_gettop(L));
            if (v.size() != 3) Raise(L, "%s needs 3 numbers", key);
            for (int k = 0; k < 3; ++k) out[k] = v[size_t(k)] * scale;
        }
        lua_pop(L, 1);
    };
    read("s", srt.s, 1.0);
    // Rotations are given in degrees and stored in radians.
    read("r", srt.r, kDegrees);
    read("t", srt.t, 1.0);
    double frame = 0;
    bool atFrame = !lua_isnoneornil(L, 3);
    if (atFrame) frame = CheckNumber(L, 3);
    // A null frame pointer is passed when no frame argument is given.
    kvhost::SetTransform(obj, srt, atFrame ? &frame : nullptr);
    return 0;
}

int l_points(lua_State* L) {
    Node* prim = PrimitiveOfArg(L, 1);
    // Points come from a snapshot at the current frame and are returned as {{x, y, z}, ...},
    // 1-based in Lua, read from the flat 0-based xyz array.
    auto snap = TheScene().Snapshot(prim->id, TheScene().frame);
    lua_createtable(L, snap->PointCount(), 0);
    for (int i = 0; i < snap->PointCount(); ++i) {
        lua_createtable(L, 3, 0);
        for (int k = 0; k < 3; ++k) {
            lua_pushnumber(L, snap->xyz[size_t(i) * 3 + size_t(k)]);
            lua_rawseti(L, -2, k + 1);
        }
        lua_rawseti(L, -2, i + 1);
    }
    return 1;
}

int l_set_points(lua_State* L) {
    Node* prim = PrimitiveOfArg(L, 1);
    std::vector<double> xyz = PointList(L, 2);
    double frame = 0;
    bool atFrame = !lua_isnoneornil(L, 3);
    if (atFrame) frame = CheckNumber(L, 3);
    std::string error;
    // Accepts both forms that PointList reads. With no frame argument, SetPoints gets a null frame
    // pointer.
    if (!kvhost::SetPoints(prim, xyz, atFrame ? &frame : nullptr, error)) return Raise(L, "%s", error.c_str());
    return 0;
}

int l_set_polygons(lua_State* L) {
    Node* prim = PrimitiveOfArg(L, 1);
    const std::vector<std::vector<int>> polygons = PolygonList(L, 2);
    std::string error;
    if (!kvhost::SetPolygons(prim, polygons, error)) return Raise(L, "%s", error.c_str());
    return 0;
}

int l_find(lua_State* L) {
    // Takes only a full name, read whole by CheckText, not a Ref.
    PushNode(L, TheScene().FindByFullName(CheckText(L, 1)));
    return 1;
}

int l_delete(lua_State* L) {
    TheScene().Delete(CheckNode(L, 1)->id);
    return 0;
}

int l_children(lua_State* L) {
    Node* n = CheckNode(L, 1);
    lua_newtable(L);
    int k = 1;
    for (uint32_t c : n->children) {
        Node* ch = TheScene().Get(c);
        // Children absent from the scene or hidden in full names are skipped, and the list stays
        // dense from 1.
        if (!ch || ch->hiddenInFullName) continue;
        PushNode(L, ch);
        lua_rawseti(L, -2, k++);
    }
    return 1;
}

int l_select(lua_State* L) {
    auto& sel = TheScene().selection;
    // Appends without clearing or removing duplicates. Each argument is checked as it is added, so
    // a bad argument leaves the ones before it already selected.
    for (int i = 1; i <= lua_gettop(L); ++i) sel.push_back(TheScene().Ref(CheckNode(L, i)));
    return 0;
}
int l_clear_selection(lua_State*) {
    TheScene().selection.clear();
    return 0;
}
int l_selection(lua_State* L) {
    auto& sel = TheScene().selection;
    lua_createtable(L, int(sel.size()), 0);
    for (size_t i = 0; i < sel.size(); ++i) {
        PushRef(L, sel[i]);
        lua_rawseti(L, -2, int(i + 1));
    }
    return 1;
}

// host.pick(obj [, button=1, modifier=0]) queues one click; host.pick_end() queues the end of picking.
int l_pick(lua_State* L) {
    kvhost::ScriptedPick p;
    p.element = TheScene().Ref(CheckNode(L, 1));
    p.button = long(OptInteger(L, 2, 1));
    p.modifier = long(OptInteger(L, 3, 0));
    TheScene().picks.push_back(p);
    return 0;
}
int l_pick_end(lua_State*) {
    // An invalid element with button and modifier 0 marks the end of picking in the queue.
    TheScene().picks.push_back(kvhost::ScriptedPick{CRef(), 0, 0});
    return 0;
}

// host.dialog({name=value, ...}) answers the next modal page with OK; host.dialog_cancel() with Cancel.
int l_dialog(lua_State* L) {
    kvhost::ScriptedDialog d;
    d.cancel = false;
    // A non-table argument queues an OK with no values. Only string keys are kept, in lua_next
    // order, which Lua leaves unspecified.
    if (lua_istable(L, 1)) {
        lua_pushnil(L);
        while (lua_next(L, 1)) {
            if (lua_type(L, -2) == LUA_TSTRING) d.values.emplace_back(W(lua_tostring(L, -2)), ToValue(L, -1));
            lua_pop(L, 1);
        }
    }
    TheScene().dialogs.push_back(d);
    return 0;
}
int l_dialog_cancel(lua_State*) {
    kvhost::ScriptedDialog d;
    d.cancel = true;
    TheScene().dialogs.push_back(d);
    return 0;
}
int l_progress_cancel_after(lua_State* L) {
    TheScene().progressCancelAfter = long(CheckInteger(L, 1));
    return 0;
}

// host.run(name, args...) -> status, return value
int l_run(lua_State* L) {
    CString name = W(CheckString(L, 1));
    CValueArray args;
    // Each argument after the name goes through ToValue with its own limits.
    for (int i = 2; i <= lua_gettop(L); ++i) args.Add(ToValue(L, i));
    CValue ret;
    CStatus st = Application().ExecuteCommand(name, args, ret);
    // The status code goes out as an unsigned 32-bit number, so a code with the high bit set stays
    // positive.
    lua_pushnumber(L, double(uint32_t(st.GetCode())));
    PushValue(L, ret);
    return 2;
}

int l_log(lua_State* L) {
    const auto& log = TheScene().log;
    // from is a 1-based entry number, and 0 reads like 1. A start past the end gives an empty
    // table, and so does a negative start, which wraps to a huge size_t.
    size_t from = size_t(OptInteger(L, 1, 1));
    lua_newtable(L);
    int k = 1;
    for (size_t i = from ? from - 1 : 0; i < log.size(); ++i) {
        lua_createtable(L, 0, 2);
        lua_pushstring(L, U(log[i].text).c_str());
        lua_setfield(L, -2, "text");
        lua_pushnumber(L, double(log[i].severity));
        lua_setfield(L, -2, "severity");
        lua_rawseti(L, -2, k++);
    }
    return 1;
}
int l_log_count(lua_State* L) {
    lua_pushnumber(L, double(TheScene().log.size()));
    return 1;
}

Node* ParamNode(lua_State* L, Node* owner, const char* name) {
    Node* p = TheScene().FindParameter(owner, W(name));
    // The error names the owner by its full name.
    if (!p) Raise(L, "%s has no parameter '%s'", U(TheScene().FullName(owner)).c_str(), name);
    return p;
}

// host.get(obj, name) or host.get("full.name.of.param")
int l_get(lua_State* L) {
    // With one argument, that argument must itself be a parameter, given by full name or as a Ref.
    // With two, the second names a parameter under the first.
    Node* p = lua_isnoneornil(L, 2) ? CheckNode(L, 1) : ParamNode(L, CheckNode(L, 1), CheckString(L, 2));
    if (!p->param) return ArgError(L, 1, "parameter expected");
    PushValue(L, TheScene().ParamValue(p));
    return 1;
}

// host.set(obj, name, value): as a script does, without page events.
int l_set(lua_State* L) {
    Node* p = ParamNode(L, CheckNode(L, 1), CheckString(L, 2));
    // The name is read again only to build the message.
    if (!TheScene().PutParamValue(p, ToValue(L, 3))) return Raise(L, "cannot set '%s'", CheckString(L, 2));
    return 0;
}

// host.edit(property, name, value): as a user does on the open page (event 3 when the page is open).
int l_edit(lua_State* L) {
    Node* prop = PropertyArg(L, 1);
    uint32_t propId = prop->id;
    Node* p = ParamNode(L, prop, CheckString(L, 2));
    if (!TheScene().PutParamValue(p, ToValue(L, 3))) return Raise(L, "cannot set '%s'", CheckString(L, 2));
    // The property is fetched again by its id after the write, not through prop.
    if (TheScene().Get(propId)->property->pageOpen)
        kvhost::PluginHost::Instance().PageEvent(propId, 3, p->id, L"");
    return 0;
}

int l_params(lua_State* L) {
    Node* n = CheckNode(L, 1);
    lua_newtable(L);
    int k = 1;
    for (uint32_t c : n->children) {
        Node* p = TheScene().Get(c);
        if (!p || !p->param) continue;
        lua_pushstring(L, U(p->name).c_str());
        lua_rawseti(L, -2, k++);
    }
    return 1;
}

int l_open_page(lua_State* L) {
    kvhost::OpenPage(PropertyArg(L, 1)->id);
    return 0;
}
int l_press(lua_State* L) {
    Node* prop = PropertyArg(L, 1);
    // Event 4 names the property itself as the item and passes the button's name as text.
    kvhost::PluginHost::Instance().PageEvent(prop->id, 4, prop->id, W(CheckString(L, 2)));
    return 0;
}
int l_layout(lua_State* L) {
    Node* prop = PropertyArg(L, 1);
    lua_pushstring(L, PPGLayout(TheScene().Ref(prop->property->layout)).Dump().GetAsciiString().c_str());
    return 1;
}
int l_refreshes(lua_State* L) {
    lua_pushnumber(L, double(PropertyArg(L, 1)->property->refreshes));
    return 1;
}

int l_frame(lua_State* L) {
    // With an argument, the frame is set first, so the value returned is the new frame.
    if (!lua_isnoneornil(L, 1)) kvhost::SetFrame(CheckNumber(L, 1));
    lua_pushnumber(L, TheScene().frame);
    return 1;
}
int l_evaluate(lua_State*) {
    TheScene().Evaluate();
    return 0;
}
int l_play_range(lua_State* L) {
    TheScene().playIn = CheckNumber(L, 1);
    TheScene().playOut = CheckNumber(L, 2);
    return 0;
}

int l_weights(lua_State* L) {
    Node* map = MapArg(L, 1);
    const auto& v = TheScene().ReadValues(map);
    lua_createtable(L, int(v.size()), 0);
    for (size_t i = 0; i < v.size(); ++i) {
        lua_pushnumber(L, v[i]);
        lua_rawseti(L, -2, int(i + 1));
    }
    return 1;
}
int l_set_weights(lua_State* L) {
    Node* map = MapArg(L, 1);
    std::vector<double> v = NumberList(L, 2);
    // The count must equal the map's current number of values: a map of 10 values takes exactly 10
    // numbers.
    if (v.size() != map->clusterProp->values.size())
        return Raise(L, "expected %d values, got %d", int(map->clusterProp->values.size()), int(v.size()));
    TheScene().WriteValues(map, v);
    return 0;
}
int l_elements(lua_State* L) {
    Node* n = CheckNode(L, 1);
    // A weight map stands for its parent cluster, whose element indices are returned.
    if (n->clusterProp) n = TheScene().Get(n->parent);
    if (!n || !n->cluster) return ArgError(L, 1, "cluster or weight map expected");
    lua_createtable(L, int(n->cluster->elements.size()), 0);
    for (size_t i = 0; i < n->cluster->elements.size(); ++i) {
        lua_pushnumber(L, double(n->cluster->elements[i]));
        lua_rawseti(L, -2, int(i + 1));
    }
    return 1;
}
int l_cluster(lua_State* L) {
    Node* prim = PrimitiveOfArg(L, 1);
    std::wstring type = W(CheckString(L, 2));
    const std::wstring name = CheckName(L, 3);
    std::vector<double> e = NumberList(L, 4);
    Geometry g = Primitive(TheScene().Ref(prim)).GetGeometry();
    CLongArray elements;
    // Elements must be whole numbers. Whether they fit the geometry is left to AddCluster, whose
    // failure raises one general message.
    for (double d : e) elements.Add(LONG(WholeNumber(L, d, "cluster element")));
    Cluster out;
    if (g.AddCluster(type, name, elements, out) != CStatus::OK) return Raise(L, "invalid cluster elements");
    PushRef(L, out.GetRef());
    return 1;
}

// host.parameters(obj) -> {{name=, value=, type=, default=, min=, max=}, ...} in parameter order
int l_parameters(lua_State* L) {
    Node* n = CheckNode(L, 1);
    kvhost::Scene& s = TheScene();
    lua_newtable(L);
    int k = 1;
    for (uint32_t c : n->children) {
        Node* p = s.Get(c);
        if (!p || !p->param) continue;
        const kvhost::ParamData& d = *p->param;
        lua_createtable(L, 0, 6);
        lua_pushstring(L, U(p->name).c_str());
        lua_setfield(L, -2, "name");
        // value is what ParamValue reports now, and default is the declared default.
        PushValue(L, s.ParamValue(p));
        lua_setfield(L, -2, "value");
        lua_pushstring(L, TypeWord(d.type, d.isFCurve));
        lua_setfield(L, -2, "type");
        PushValue(L, d.def);
        lua_setfield(L, -2, "default");
        // min and max are set only for parameters with a range, so a script can test them for nil.
        if (d.hasRange) {
            PushValue(L, d.min);
            lua_setfield(L, -2, "min");
            PushValue(L, d.max);
            lua_setfield(L, -2, "max");
        }
        lua_rawseti(L, -2, k++);
    }
    return 1;
}

// host.add_property(owner, preset [, name]) -> the property: a plug-in preset (its Define runs),
// "CustomProperty" (empty) or "UserDataBlob"
int l_add_property(lua_State* L) {
    Node* owner = CheckNode(L, 1);
    std::wstring preset = W(CheckString(L, 2));
    // Left out, the property takes its preset's name; given, the name is checked.
    const std::wstring name = lua_isnoneornil(L, 3) ? std::wstring() : CheckName(L, 3);
    std::string error;
    // A given name must also be free under the owner; otherwise it is refused as argument 3 before
    // the property is made.
    if (!name.empty() && !TheScene().CheckNameUnder(owner->id, name, error)) ArgError(L, 3, error.c_str());
    CRef made = SceneItem(TheScene().Ref(owner)).AddProperty(preset, false, name);
    if (!made.IsValid()) return Raise(L, "cannot add a property from the preset '%s'", CheckString(L, 2));
    PushRef(L, made);
    return 1;
}

// host.clusters(obj) -> the clusters of an object's active primitive (or of a primitive), in creation order
int l_clusters(lua_State* L) {
    Node* prim = PrimitiveOfArg(L, 1);
    lua_newtable(L);
    int k = 1;
    for (uint32_t c : prim->children) {
        Node* n = TheScene().Get(c);
        if (!n || !n->cluster) continue;
        PushNode(L, n);
        lua_rawseti(L, -2, k++);
    }
    return 1;
}

// host.operators(map_or_primitive) -> the operators stacked on it, in applied order (the order they run)
int l_operators(lua_State* L) {
    Node* n = CheckNode(L, 1);
    // An object stands for its active primitive, and any other node lists its own stack. A node
    // that cannot be found gives an empty table.
    if (n->object) n = TheScene().Get(n->object->activePrimitive);
    lua_newtable(L);
    int k = 1;
    if (n)
        for (uint32_t id : n->stack) {
            PushNode(L, TheScene().Get(id));
            lua_rawseti(L, -2, k++);
        }
    return 1;
}

Node* OperatorArg(lua_State* L, int idx) {
    Node* n = CheckNode(L, idx);
    if (!n->op) ArgError(L, idx, "operator expected");
    return n;
}

// host.operator_info(op) -> {preset=, init=, updates=, writes=, output=, groups={instances per group}}
int l_operator_info(lua_State* L) {
    Node* op = OperatorArg(L, 1);
    kvhost::Scene& s = TheScene();
    const kvhost::OperatorData& d = *op->op;
    lua_createtable(L, 0, 6);
    lua_pushstring(L, U(d.preset).c_str());
    lua_setfield(L, -2, "preset");
    lua_pushboolean(L, d.initCalled);
    lua_setfield(L, -2, "init");
    lua_pushnumber(L, double(d.updates));
    lua_setfield(L, -2, "updates");
    lua_pushnumber(L, double(op->writes));
    lua_setfield(L, -2, "writes");
    PushNode(L, s.Get(d.outputTarget));
    lua_setfield(L, -2, "output");
    lua_createtable(L, int(d.groups.size()), 0);
    for (size_t g = 0; g < d.groups.size(); ++g) {
        lua_pushnumber(L, double(d.groups[g].size()));
        lua_rawseti(L, -2, int(g + 1));
    }
    lua_setfield(L, -2, "groups");
    return 1;
}

// host.ports(op) -> {{index=, group=, instance=, name=, target=}, ...}: every input port, then the output
int l_ports(lua_State* L) {
    Node* op = OperatorArg(L, 1);
    const kvhost::OperatorData& d = *op->op;
    lua_newtable(L);
    int k = 1;
    // Ports absent from the scene are skipped. Inputs come group by group and instance by
    // instance, before the one output.
    auto push = [&](uint32_t portId, bool output) {
        Node* port = TheScene().Get(portId);
        if (!port || !port->port) return;
        lua_createtable(L, 0, 6);
        lua_pushnumber(L, port->port->index);
        lua_setfield(L, -2, "index");
        lua_pushnumber(L, port->port->group);
        lua_setfield(L, -2, "group");
        lua_pushnumber(L, port->port->instance);
        lua_setfield(L, -2, "instance");
        lua_pushstring(L, U(port->name).c_str());
        lua_setfield(L, -2, "name");
        PushRef(L, Port(TheScene().Ref(port)).GetTarget());
        lua_setfield(L, -2, "target");
        lua_pushboolean(L, output);
        lua_setfield(L, -2, "output");
        lua_rawseti(L, -2, k++);
    };
    for (const auto& group : d.groups)
        for (const auto& instance : group)
            for (uint32_t portId : instance) push(portId, false);
    push(d.outputPort, true);
    return 1;
}

// host.connect(op, group, item) / host.disconnect(op, group, instance) -> status, as the plug-in asks
int InvokeOnOperator(lua_State* L, const wchar_t* member, bool instance) {
    Node* op = OperatorArg(L, 1);
    CValueArray args;
    // connect passes argument 3 as any value through ToValue; disconnect requires a whole instance
    // number.
    args.Add(CValue(long(CheckInteger(L, 2))));
    args.Add(instance ? CValue(long(CheckInteger(L, 3))) : ToValue(L, 3));
    CComAPIHandler handler{CValue(TheScene().Ref(op))};
    CValue unused;
    CStatus st = handler.Invoke(member, 0, unused, args);
    // Returns only the status code, as an unsigned number; the invoked member's return value is
    // dropped.
    lua_pushnumber(L, double(uint32_t(st.GetCode())));
    return 1;
}
int l_connect(lua_State* L) { return InvokeOnOperator(L, L"ConnectToGroup", false); }
int l_disconnect(lua_State* L) { return InvokeOnOperator(L, L"DisconnectGroup", true); }

// host.picks() -> the clicks still queued, {{element=, button=, modifier=}, ...}
int l_picks(lua_State* L) {
    const auto& picks = TheScene().picks;
    lua_createtable(L, int(picks.size()), 0);
    for (size_t i = 0; i < picks.size(); ++i) {
        lua_createtable(L, 0, 3);
        PushRef(L, picks[i].element);
        lua_setfield(L, -2, "element");
        lua_pushnumber(L, double(picks[i].button));
        lua_setfield(L, -2, "button");
        lua_pushnumber(L, double(picks[i].modifier));
        lua_setfield(L, -2, "modifier");
        lua_rawseti(L, -2, int(i + 1));
    }
    return 1;
}
int l_clear_picks(lua_State*) {
    TheScene().picks.clear();
    return 0;
}

// host.calls(name) -> how many times the host invoked that callback, found in the plug-in or not
int l_calls(lua_State* L) {
    const auto& calls = TheScene().callbacksInvoked;
    auto it = calls.find(W(CheckString(L, 1)));
    // A callback that was never invoked reads as 0.
    lua_pushnumber(L, it == calls.end() ? 0.0 : double(it->second));
    return 1;
}

int l_writes(lua_State* L) {
    lua_pushnumber(L, double(CheckNode(L, 1)->writes));
    return 1;
}
int l_user_path(lua_State* L) {
    TheScene().installationPath = W(CheckString(L, 1));
    return 0;
}
int l_write_csv(lua_State* L) {
    std::string error;
    if (!WriteWeightsCsv(MapArg(L, 1)->id, CheckString(L, 2), error)) return Raise(L, "%s", error.c_str());
    return 0;
}
int l_write_ply(lua_State* L) {
    std::string error;
    if (!WriteWeightsPly(MapArg(L, 1)->id, CheckString(L, 2), error)) return Raise(L, "%s", error.c_str());
    return 0;
}
int l_double(lua_State* L) {
    lua_createtable(L, 0, 1);
    // Wraps the number in a marker table that TableToValue reads back as a double, so 3 reaches a
    // command as 3.0 rather than as a long.
    lua_pushnumber(L, CheckNumber(L, 1));
    lua_setfield(L, -2, "__double");
    return 1;
}
int l_long(lua_State* L) {
    lua_createtable(L, 0, 1);
    // The value is checked here to be whole and in range, so TableToValue's own check matters only
    // for marker tables built by hand.
    lua_pushnumber(L, double(CheckInteger(L, 1)));
    lua_setfield(L, -2, "__long");
    return 1;
}

// ---- Ref methods --------------------------------------------------------------------

LuaRef* CheckRef(lua_State* L) {
    // self is at index 1, whether the method is called as ref:name() or through a metamethod.
    // Anything else raises an error naming the metatable as the expected type.
    LuaRef* r = ToLuaRef(L, 1);
    if (!r) TypeError(L, 1, kRefMeta);
    return r;
}
int r_tostring(lua_State* L) {
    LuaRef* r = CheckRef(L);
    lua_pushstring(L, CRef(r->id, r->gen).GetAsText().GetAsciiString().c_str());
    return 1;
}
int r_eq(lua_State* L) {
    LuaRef* a = ToLuaRef(L, 1);
    LuaRef* b = ToLuaRef(L, 2);
    // Two distinct userdata for the same object compare equal, because only id and generation are
    // compared.
    lua_pushboolean(L, a && b && a->id == b->id && a->gen == b->gen);
    return 1;
}
int r_name(lua_State* L) {
    LuaRef* r = CheckRef(L);
    lua_pushstring(L, SIObject(CRef(r->id, r->gen)).GetName().GetAsciiString().c_str());
    return 1;
}
int r_class(lua_State* L) {
    LuaRef* r = CheckRef(L);
    lua_pushnumber(L, double(CRef(r->id, r->gen).GetClassID()));
    return 1;
}
int r_type(lua_State* L) {
    LuaRef* r = CheckRef(L);
    lua_pushstring(L, SIObject(CRef(r->id, r->gen)).GetType().GetAsciiString().c_str());
    return 1;
}
int r_parent(lua_State* L) {
    LuaRef* r = CheckRef(L);
    PushRef(L, SIObject(CRef(r->id, r->gen)).GetParent());
    return 1;
}
int r_valid(lua_State* L) {
    LuaRef* r = CheckRef(L);
    // Reports whether the stored id and generation still resolve. The ref itself stays usable as a
    // value after its object is deleted.
    lua_pushboolean(L, CRef(r->id, r->gen).IsValid());
    return 1;
}
int r_primitive(lua_State* L) {
    PushNode(L, PrimitiveOfArg(L, 1));
    return 1;
}

}  // namespace

namespace {
// Built on first use, so HostVerb objects constructed during static initialization of other files
// find the list ready, whatever the order of initialization.
std::vector<std::pair<const char*, lua_CFunction>>& ExtraVerbs() {
    static std::vector<std::pair<const char*, lua_CFunction>> verbs;
    return verbs;
}
}  // namespace

namespace {

// Every verb runs behind this guard: a VerbError (or any C++ exception) thrown
// inside the verb has unwound its frames, and so destroyed its objects, by the
// time the Lua error is raised here. What the verb left on the stack goes
// first: it may have used every slot there was (a table nested as deep as
// the stack allows), and the message needs room of its own.
int GuardedVerb(lua_State* L) {
    // The real verb is the closure's first upvalue, a full userdata holding the function pointer.
    const lua_CFunction verb = *static_cast<lua_CFunction*>(lua_touserdata(L, lua_upvalueindex(1)));
    {
        // Gone before the error is raised: lua_error does not return, and
        // would skip its destructor.
        std::string message;
        bool located = true;
        try {
            // A normal return hands the verb's results straight to Lua.
            return verb(L);
        } catch (const VerbError& e) {
            // Raise has already put the script position in a VerbError, so only other exceptions
            // get it added below.
            message = e.message;
        } catch (const std::exception& e) {
            message = e.what();
            located = false;
        } catch (...) {
            message = "unexpected failure";
            located = false;
        }
        // Drops everything the verb pushed, so that Where and the message have slots to use.
        lua_settop(L, 0);
        if (!located) message = Where(L) + message;
        lua_pushlstring(L, message.data(), message.size());
    }
    return lua_error(L);
}

// Pushes `fn` behind the guard.
void PushGuarded(lua_State* L, lua_CFunction fn) {
    *static_cast<lua_CFunction*>(lua_newuserdata(L, sizeof(lua_CFunction))) = fn;
    lua_pushcclosure(L, GuardedVerb, 1);
}

// Sets each function of `list` in the table on top of the stack, behind the guard.
void SetGuarded(lua_State* L, const luaL_Reg* list) {
    for (; list->name; ++list) {
        PushGuarded(L, list->func);
        lua_setfield(L, -2, list->name);
    }
}

}  // namespace

void OpenHostApi(lua_State* L) {
    // Builds the Ref metatable. __tostring and __eq are guarded like the verbs, and __index points
    // at a method table, so ref:name() finds name there.
    luaL_newmetatable(L, kRefMeta);
    PushGuarded(L, r_tostring);
    lua_setfield(L, -2, "__tostring");
    PushGuarded(L, r_eq);
    lua_setfield(L, -2, "__eq");
    // fullname is the same function as __tostring.
    static const luaL_Reg methods[] = {{"name", r_name},     {"fullname", r_tostring}, {"class", r_class},
                                       {"type", r_type},     {"parent", r_parent},     {"valid", r_valid},
                                       {"primitive", r_primitive}, {nullptr, nullptr}};
    lua_newtable(L);
    SetGuarded(L, methods);
    lua_setfield(L, -2, "__index");
    // Pops the metatable; it stays reachable in the registry under kRefMeta.
    lua_pop(L, 1);

    static const luaL_Reg api[] = {
        {"grid", l_grid},
        {"cube", l_cube},
        {"sphere", l_sphere},
        {"cylinder", l_cylinder},
        {"mesh", l_mesh},
        {"import_obj", l_import_obj},
        {"model", l_model},
        {"null", l_null},
        {"curve", l_curve},
        {"circle", l_circle},
        {"nurbs_plane", l_nurbs_plane},
        {"nurbs_sphere", l_nurbs_sphere},
        {"transform", l_transform},
        {"points", l_points},
        {"set_points", l_set_points},
        {"set_polygons", l_set_polygons},
        {"find", l_find},
        {"delete", l_delete},
        {"children", l_children},
        {"select", l_select},
        {"clear_selection", l_clear_selection},
        {"selection", l_selection},
        {"pick", l_pick},
        {"pick_end", l_pick_end},
        {"dialog", l_dialog},
        {"dialog_cancel", l_dialog_cancel},
        {"progress_cancel_after", l_progress_cancel_after},
        {"run", l_run},
        {"log", l_log},
        {"log_count", l_log_count},
        {"get", l_get},
        {"set", l_set},
        {"edit", l_edit},
        {"params", l_params},
        {"open_page", l_open_page},
        {"press", l_press},
        {"layout", l_layout},
        {"refreshes", l_refreshes},
        {"frame", l_frame},
        {"evaluate", l_evaluate},
        {"play_range", l_play_range},
        {"weights", l_weights},
        {"set_weights", l_set_weights},
        {"elements", l_elements},
        {"cluster", l_cluster},
        {"writes", l_writes},
        {"parameters", l_parameters},
        {"clusters", l_clusters},
        {"add_property", l_add_property},
        {"operators", l_operators},
        {"operator_info", l_operator_info},
        {"ports", l_ports},
        {"connect", l_connect},
        {"disconnect", l_disconnect},
        {"picks", l_picks},
        {"clear_picks", l_clear_picks},
        {"calls", l_calls},
        {"user_path", l_user_path},
        {"write_csv", l_write_csv},
        {"write_ply", l_write_ply},
        {"double", l_double},
        {"long", l_long},
        {nullptr, nullptr},
    };
    lua_newtable(L);
    SetGuarded(L, api);
    // Registered verbs are set after the built-ins, so one with a built-in's name replaces it.
    for (const auto& [name, fn] : ExtraVerbs()) {
        PushGuarded(L, fn);
        lua_setfield(L, -2, name);
    }
    lua_setglobal(L, "host");
}

// Stores the name pointer, which must stay valid until OpenHostApi runs. A verb registered after
// that call is not in the host table it built.
HostVerb::HostVerb(const char* name, lua_CFunction fn) { ExtraVerbs().emplace_back(name, fn); }

// ---- export -------------------------------------------------------------------------

namespace {
// A weight map, its parent cluster, and a snapshot of the cluster's primitive at the current
// frame.
struct MapView {
    const Node* map = nullptr;
    const Node* cluster = nullptr;
    std::shared_ptr<const kvhost::GeometrySnapshot> snap;
};

// Fails unless id names a weight map under a cluster and that cluster's primitive has a snapshot.
// On failure, the view may be left partly filled.
bool View(unsigned id, MapView& v, std::string& error) {
    kvhost::Scene& s = TheScene();
    v.map = s.Get(id);
    v.cluster = v.map ? s.Get(v.map->parent) : nullptr;
    if (!v.map || !v.map->clusterProp || !v.cluster || !v.cluster->cluster) {
        error = "not a weight map";
        return false;
    }
    uint32_t prim = s.PrimitiveOf(v.cluster->id);
    v.snap = s.Snapshot(prim, s.frame);
    if (!v.snap) {
        error = "the weight map has no geometry";
        return false;
    }
    return true;
}
}  // namespace

bool WriteWeightsCsv(unsigned id, const std::string& path, std::string& error) {
    MapView v;
    if (!View(id, v, error)) return false;
    std::ofstream out(path, std::ios::binary);  // the same bytes on every platform
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    const auto& w = TheScene().ReadValues(v.map);
    const auto& e = v.cluster->cluster->elements;
    out << "element,point,weight,x,y,z\n";
    char line[256];
    // Rows stop at the shorter of elements and weights. A point index outside the snapshot writes
    // zero coordinates instead of reading from xyz.
    for (size_t i = 0; i < e.size() && i < w.size(); ++i) {
        LONG p = e[i];
        double x = 0, y = 0, z = 0;
        if (p >= 0 && p < v.snap->PointCount()) {
            x = v.snap->xyz[size_t(p) * 3];
            y = v.snap->xyz[size_t(p) * 3 + 1];
            z = v.snap->xyz[size_t(p) * 3 + 2];
        }
        // %.17g keeps every double exact: element 0 on point 5, with weight 0.5 at (1, 0, 2),
        // writes "0,5,0.5,1,0,2".
        std::snprintf(line, sizeof line, "%zu,%ld,%.17g,%.17g,%.17g,%.17g\n", i, long(p), w[i], x, y, z);
        out << line;
    }
    // Any write that failed after the file was opened leaves the stream false, and that is the
    // result.
    return bool(out);
}

bool WriteWeightsPly(unsigned id, const std::string& path, std::string& error) {
    MapView v;
    if (!View(id, v, error)) return false;
    // The PLY file lists faces, so only a snapshot with polygon topology can be written.
    if (!v.snap->topology) {
        error = "the weight map is not on a polygon mesh";
        return false;
    }
    const auto& topo = *v.snap->topology;
    const auto& w = TheScene().ReadValues(v.map);
    const auto& e = v.cluster->cluster->elements;
    // Points outside the cluster show grey; weights map from blue (0) to red (1),
    // clamped for the colour only: the weight column keeps the value.
    std::vector<double> weight(size_t(v.snap->PointCount()), 0.0);
    std::vector<char> inCluster(size_t(v.snap->PointCount()), 0);
    // A point listed twice in the cluster keeps the weight of its later entry.
    for (size_t i = 0; i < e.size() && i < w.size(); ++i)
        if (e[i] >= 0 && e[i] < v.snap->PointCount()) {
            weight[size_t(e[i])] = w[i];
            inCluster[size_t(e[i])] = 1;
        }
    std::ofstream out(path, std::ios::binary);  // the same bytes on every platform
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    out << "ply\nformat ascii 1.0\ncomment weight map " << U(TheScene().FullName(v.map)) << "\n";
    out << "element vertex " << v.snap->PointCount() << "\n";
    out << "property float x\nproperty float y\nproperty float z\n";
    out << "property uchar red\nproperty uchar green\nproperty uchar blue\nproperty float weight\n";
    out << "element face " << topo.PolygonCount() << "\nproperty list uchar int vertex_indices\nend_header\n";
    char line[256];
    for (int p = 0; p < v.snap->PointCount(); ++p) {
        double wt = weight[size_t(p)];
        int r = 128, g = 128, b = 128;
        if (inCluster[size_t(p)]) {
            // NaN and negative weights give t = 0, and values above 1 give 1. So t = 0 gives (0,
            // 0, 255), t = 0.5 gives (128, 255, 128), and t = 1 gives (255, 0, 0).
            double t = !(wt > 0) ? 0 : wt > 1 ? 1 : wt;
            r = int(255 * t + 0.5);
            g = int(255 * (1 - std::fabs(2 * t - 1)) + 0.5);
            b = int(255 * (1 - t) + 0.5);
        }
        // %.9g gives enough digits for the float properties the header declares. The last column
        // writes wt as stored, not t.
        std::snprintf(line, sizeof line, "%.9g %.9g %.9g %d %d %d %.9g\n", v.snap->xyz[size_t(p) * 3],
                      v.snap->xyz[size_t(p) * 3 + 1], v.snap->xyz[size_t(p) * 3 + 2], r, g, b, wt);
        out << line;
    }
    for (int f = 0; f < topo.PolygonCount(); ++f) {
        auto loop = topo.PolygonVertices(f);
        // Each face is written as its corner count followed by its point indices.
        out << loop.size();
        for (int vtx : loop) out << ' ' << vtx;
        out << '\n';
    }
    return bool(out);
}

}  // namespace kvshell
