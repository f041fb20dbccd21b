// Shell verb for UV sets: read the UVs a texture projection holds.
#include <string>

extern "C" {
#include <lauxlib.h>
}

#include "lua_api.h"
#include "scene.h"

namespace kvshell {
namespace {

using kvhost::Node;
using kvhost::TheScene;


// host.uvs(obj [, name]): one {u, v, w} per sample of the UV property `name`
// (default "kqGradientUVs") on the object's "Texture_Coordinates_AUTO" cluster,
// in the cluster's element order; nil when the object has no such property.
int l_uvs(lua_State* L) {
    kvhost::Scene& s = TheScene();
    Node* object = CheckNode(L, 1);
    const std::wstring name = XSI::CString::FromUtf8(OptString(L, 2, "kqGradientUVs")).Std();
    Node* prim = object->object ? s.Get(object->object->activePrimitive) : nullptr;
    Node* cluster = s.FindChild(prim, L"Texture_Coordinates_AUTO");
    Node* uv = s.FindChild(cluster, name);
    if (!uv || !uv->clusterProp || uv->clusterProp->valueSize != 3) {
        lua_pushnil(L);
        return 1;
    }
    const std::vector<double>& values = s.ReadValues(uv);
    const int count = int(values.size() / 3);
    lua_createtable(L, count, 0);
    for (int i = 0; i < count; ++i) {
        lua_createtable(L, 3, 0);
        for (int k = 0; k < 3; ++k) {
            lua_pushnumber(L, values[size_t(i) * 3 + size_t(k)]);
            lua_rawseti(L, -2, k + 1);
        }
        lua_rawseti(L, -2, i + 1);
    }
    return 1;
}

HostVerb uvsVerb("uvs", l_uvs);

}  // namespace
}  // namespace kvshell
