// Korvane_kqCacheMapApplyCmd: cache maps on the selected or picked weight maps.
#include "kqCacheMapOp.h"
#include "kqConnexionCommands.h"
#include "kqHelpers.h"
#include "kqPageHelpers.h"

using namespace XSI;

// The cache property keeps its root path, not its operator's.
static const CApplyCommandDesc kqCacheApply = {L"CacheMap", L"CacheWeightMap", nullptr, false};

CString hlpGetPathRoot() {
    CString path = Application().GetInstallationPath(0);
    const CString separator(KQ_PATH_SEPARATOR);
    if (path.IsEmpty() || path[path.Length() - 1] != separator[0]) path += separator;
    path += L"CacheMap";
    if (hlpMkDir(path) == 0) {
        hlpLog(L"Created CacheMap Directory:");
        hlpLog(L"[" + path + L"]");
    }
    return path;
}

CRef hlpApplyCacheMapOp(CustomProperty& property, ClusterProperty weightMap) {
    // The operator splits this at "." and takes the model from its first part,
    // so an object under the scene root gets its model named too.
    CString fullPath = weightMap.GetFullName();
    if (weightMap.GetModel().GetName() == L"Scene_Root") fullPath = L"Scene_Root." + fullPath;
    // Frames already on the disk may be that map's: the new one does not come
    // to share them (the operator would refuse them at each evaluation anyway).
    const CString sharer = kqCacheMapSharingFiles(fullPath, property.GetParameterValue(L"RootPath", DBL_MAX), CRef());
    if (!sharer.IsEmpty()) {
        // A second cache map on one weight map names its own files: the map
        // that holds them is this one's first cache map, not a rival map.
        const CString mapName = weightMap.GetFullName();
        hlpLogError(L"Unable to apply kqCacheMapOp to: " + mapName +
                    (sharer == mapName ? CString(L" (this weight map already has a cache map writing those frame "
                                                 L"files; another RootPath on that cache map lets both exist)")
                                       : L" (its frame files would be those of the cache map on " + sharer + L")"));
        return CRef();
    }

    Cluster cluster(weightMap.GetParent());
    const CRef primitive = cluster.GetParent();
    CustomOperator op(
        hlpApplyOp(L"kqCacheMapOp", weightMap.GetFullName() + L";" + property.GetFullName() + L";" +
                                        primitive.GetAsText()));
    if (!op.IsValid()) return CRef();

    op.PutParameterValue(L"FullPath", CValue(fullPath), DBL_MAX);

    Parameter fe = op.GetParameters().GetItem(L"FE");
    FCurve curve;
    curve.RemoveKeys(CTime(DBL_MAX, 3, 1.0), CTime(DBL_MAX, 3, 1.0), false);
    curve.BeginEdit();
    curve.AddKey(CTime(1.0), CValue(1L), 0, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, false);
    curve.EndEdit();
    fe.AddFCurve(0, curve);
    return op.GetRef();
}

// The property gets its cache root and the play range before the operator
// first reads it.
static CRef ApplyCacheMap(CustomProperty& property, ClusterProperty weightMap) {
    property.PutParameterValue(L"RootPath", CValue(hlpGetPathRoot()), DBL_MAX);
    property.PutParameterValue(L"StartFrame", CValue(kqPlayControlFrame(L"PlayControl.In")), DBL_MAX);
    property.PutParameterValue(L"EndFrame", CValue(kqPlayControlFrame(L"PlayControl.Out")), DBL_MAX);
    return hlpApplyCacheMapOp(property, weightMap);
}

XSIPLUGINCALLBACK CStatus Korvane_kqCacheMapApplyCmd_Init(CRef& in_ctxt) {
    return kqInitApplyCommand(in_ctxt, L"Create a Cache Weightmap.", L"Create an Cache Weightmap.");
}

XSIPLUGINCALLBACK CStatus Korvane_kqCacheMapApplyCmd_Execute(CRef&) {
    return kqExecuteApplyCommand(kqCacheApply, L"Apply CacheMapOp", ApplyCacheMap);
}
