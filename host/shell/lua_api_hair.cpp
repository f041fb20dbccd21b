// Shell verbs for hair: grow a hair object on an emitter and read its guides.
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
}

#include "lua_api.h"
#include "scene.h"
#include "scene_build.h"

namespace kvshell {
namespace {

using kvhost::Node;
using kvhost::TheScene;

double Number(lua_State* L, int table, int i) {
    lua_rawgeti(L, table, i);
    if (!lua_isnumber(L, -1)) Raise(L, "number expected at entry %d", i);
    double v = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return v;
}

// Guide points as a flat list of numbers or a list of {x, y, z}.
std::vector<double> Points(lua_State* L, int idx) {
    std::vector<double> xyz;
    const int n = int(lua_objlen(L, idx));
    for (int i = 1; i <= n; ++i) {
        lua_rawgeti(L, idx, i);
        if (lua_istable(L, -1)) {
            const int point = lua_gettop(L);
            for (int c = 1; c <= 3; ++c) xyz.push_back(Number(L, point, c));
            lua_pop(L, 1);
        } else {
            lua_pop(L, 1);
            xyz.push_back(Number(L, idx, i));
        }
    }
    return xyz;
}

kvhost::HairOptions Options(lua_State* L, int idx) {
    kvhost::HairOptions options;
    if (lua_isnoneornil(L, idx)) return options;
    CheckTable(L, idx);
    RawField(L, idx, "length");
    if (!lua_isnil(L, -1)) options.length = CheckNumber(L, -1);
    lua_pop(L, 1);
    RawField(L, idx, "generator");
    if (!lua_isnil(L, -1)) options.generator = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    RawField(L, idx, "polygons");
    if (!lua_isnil(L, -1)) {
        CheckTable(L, -1);
        const int list = lua_gettop(L);
        for (int i = 1; i <= int(lua_objlen(L, list)); ++i)
            options.polygons.push_back(XSI::LONG(WholeNumber(L, Number(L, list, i), "polygon")));
    }
    lua_pop(L, 1);
    return options;
}

// host.hair(name, emitter [, guides [, options]]): guides is a count (nil: one
// per emitter vertex) or the guides' points.
int l_hair(lua_State* L) {
    const std::wstring name = CheckName(L, 1);
    Node* emitter = CheckNode(L, 2);
    const kvhost::HairOptions options = Options(L, 4);
    std::string error;
    Node* hair = nullptr;
    if (lua_istable(L, 3)) hair = kvhost::AddHairObject(name, emitter, Points(L, 3), error, options);
    else hair = kvhost::AddHairObject(name, emitter, long(OptInteger(L, 3, -1)), error, options);
    if (!hair) return Raise(L, "%s", error.c_str());
    PushNode(L, hair);
    return 1;
}

// host.hair_points(hair): the guides as the scene shows them now, each a list of
// 14 {x, y, z}, root first.
int l_hair_points(lua_State* L) {
    Node* n = CheckNode(L, 1);
    kvhost::Scene& s = TheScene();
    if (n->object) n = s.Get(n->object->activePrimitive);
    if (!n || n->type != L"hair" || !n->geometry) return ArgError(L, 1, "hair object expected");
    auto snap = s.Snapshot(n->id, s.frame);
    const int guides = snap->PointCount() / kvhost::kHairGuidePoints;
    lua_createtable(L, guides, 0);
    for (int g = 0; g < guides; ++g) {
        lua_createtable(L, kvhost::kHairGuidePoints, 0);
        for (int k = 0; k < kvhost::kHairGuidePoints; ++k) {
            lua_createtable(L, 3, 0);
            for (int c = 0; c < 3; ++c) {
                lua_pushnumber(L, snap->xyz[(size_t(g) * kvhost::kHairGuidePoints + size_t(k)) * 3 + size_t(c)]);
                lua_rawseti(L, -2, c + 1);
            }
            lua_rawseti(L, -2, k + 1);
        }
        lua_rawseti(L, -2, g + 1);
    }
    return 1;
}

const HostVerb hairVerb("hair", l_hair);
const HostVerb hairPointsVerb("hair_points", l_hair_points);

}  // namespace
}  // namespace kvshell
