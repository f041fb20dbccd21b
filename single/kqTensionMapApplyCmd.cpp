// Korvane_kqTensionMapApplyCmd: tension maps on the selected or picked targets.
#include "kqConnexionCommands.h"
#include "kqHelpers.h"
#include "kqTensionMapOp.h"

using namespace XSI;

void hlpApplyTensionMapOp(CustomProperty& property, ClusterProperty weightMap) {
    Cluster cluster(weightMap.GetParent());
    Primitive primitive(cluster.GetParent());
    X3DObject object(primitive.GetParent());

    UserDataBlob blob(object.AddProperty(L"UserDataBlob", false, L"TensionMapBlob"));
    property.PutParameterValue(L"BlobFullPath", CValue(blob.GetFullName()), DBL_MAX);

    // The reference is the object's pose at the frame of the apply.
    CValueArray resetArgs;
    resetArgs.Add(CValue(blob.GetRef()));
    CValue unused;
    Application().ExecuteCommand(L"Korvane_kqTensionMapResetPoseCmd", resetArgs, unused);

    hlpApplyOp(L"kqTensionMapOp", weightMap.GetFullName() + L";" + object.GetFullName() + L";" +
                                      property.GetFullName() + L";" + blob.GetFullName());
}

XSIPLUGINCALLBACK CStatus Korvane_kqTensionMapApplyCmd_Init(CRef& in_ctxt) {
    return kqInitApplyCommand(in_ctxt, L"Create a Tension Weightmap.", L"Create a Tension Weightmap.");
}

XSIPLUGINCALLBACK CStatus Korvane_kqTensionMapApplyCmd_Execute(CRef&) {
    hlpLogWelcome(L"Apply TensionMapOp");
    CValueArray args(6);
    args[0] = CValue(CValueArray());
    args[1] = CValue(CValueArray());
    hlpGetWeightMapTargets(args, L"TensionWeightMap");

    const CValueArray maps = args[1];
    Application app;
    for (LONG i = 0; i < maps.GetCount(); ++i) {
        CValue map = maps[i];
        ClusterProperty weightMap{CRef(map)};
        hlpLog(L"Apply to: [" + weightMap.GetName() + L"]");
        CustomProperty property = hlpAddCustomProp(map, L"TensionMap");
        hlpApplyTensionMapOp(property, weightMap);

        CValueArray inspect(5);
        inspect[0] = CValue(property.GetFullName());
        inspect[1] = CValue(CString());
        inspect[2] = CValue(CString());
        inspect[3] = CValue(L"1");
        inspect[4] = CValue(true);
        CValue opened;
        app.ExecuteCommand(L"InspectObj", inspect, opened);
    }
    hlpLogDone();
    return CStatus::OK;
}
