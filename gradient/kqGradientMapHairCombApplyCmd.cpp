// Korvane_kqGradientMapHairCombApplyCmd: combs a hair object along a gradient weight map.
#include "kqConnexionCommands.h"
#include "kqHelpers.h"

using namespace XSI;

namespace {

// The same message answers an empty argument list and a list that lacks either the hair or the
// weight map.
const wchar_t* const kMissingArguments = L"Please select a hair object and a weightmap (or use it at command argument)!";

// The operator reads the hair, the property, the map with its cluster, the
// emitter (the map's primitive) and the generator's polygon cluster.
CRef hlpApplyGradientMapHairCombOp(CustomProperty& property, const CRef& hair, const ClusterProperty& weightMap,
                                   const CRef& generatorCluster, const CRef& combCluster) {
    // The map's parent is its cluster, and the cluster's parent is the primitive that carries it;
    // that primitive is wired in as the emitter.
    Primitive emitter(Cluster(weightMap.GetParent()).GetParent());
    // The operator's Update reads these inputs by port group in this order: hair in group 0,
    // property in 1, map in 2, emitter in 3 and generator cluster in 4. Changing the order here
    // would feed it the wrong objects.
    return hlpApplyOp(L"kqGradientMapHairCombOp", hair.GetAsText() + L";" + property.GetFullName() + L";" +
                                               weightMap.GetFullName() + L";" + emitter.GetFullName() + L";" +
                                               generatorCluster.GetAsText() + L";" + combCluster.GetAsText());
}

// The polygon cluster the hair generator grows the guides from; an empty
// reference when there is none to find.
CRef FindGeneratorCluster(const Primitive& primitive) {
    // The construction history is reached through the COM wrapper and searched for an operator of
    // type "hairGenOp"; whatever Find returns is then read as a reference.
    CComAPIHandler hairPrimitive(CValue(primitive.GetRef()));
    CValue history;
    hairPrimitive.Invoke(L"ConstructionHistory", 1, history);
    CValue found;
    CComAPIHandler(history).Call(L"Find", found, CValue(L"hairGenOp"));

    const CRef generatorRef(found);
    // An empty or non-operator result means no generator. The operator then places guides only
    // when their count equals the emitter's vertex count.
    if (generatorRef.GetClassID() != siOperatorID) {
        hlpLogWarning(generatorRef.GetAsText() + L" - " + generatorRef.GetClassIDName());
        hlpLogWarning(L"No Hair Generator found on the hair: cannot find if there is a Input cluster, sorry!");
        return CRef();
    }
    Operator generator(generatorRef);
    // Group 1 of the generator holds its cluster input; a count below one means nothing is
    // connected there.
    const LONG connected = generator.GetNumInstancesInGroup(1);
    hlpLog(L"Nb Connected clusters: " + CValue(long(connected)).GetAsText());
    if (connected < 1) {
        hlpLog(L"No Cluster found on the Hair Generator.");
        return CRef();
    }
    // Only the first instance of group 1 is used, so any further connected cluster is ignored.
    const CRef cluster = generator.GetPortAt(0, 1, 0).GetTarget();
    hlpLog(L"Cluster found on the Hair Generator: " + cluster.GetAsText());
    return cluster;
}

}  // namespace

XSIPLUGINCALLBACK CStatus Korvane_kqGradientMapHairCombApplyCmd_Init(CRef& in_ctxt) {
    kqInitApplyCommand(in_ctxt, L"Comb the guides of a hair object along a gradient weightmap.",
                       L"Comb Hair along a Gradient Weightmap");
    Command(Context(in_ctxt).GetSource()).GetArguments().AddWithHandler(L"ObjectsToConnect", L"Collection",
                                                                         CValue(CString()));
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus Korvane_kqGradientMapHairCombApplyCmd_Execute(CRef& in_ctxt) {
    hlpLogWelcome(L"Apply GradientMapHairComb");
    const CValueArray args = Context(in_ctxt).GetAttribute(L"Arguments");
    // Items are matched by type rather than by position, so the hair and the map may come in
    // either order. When several share a type, the last one wins.
    const CValueArray items = args.GetCount() > 0 ? CValueArray(args[0]) : CValueArray();
    if (items.GetCount() == 0) {
        hlpLogError(kMissingArguments);
        return CStatus::InvalidArgument;
    }

    CRef hair;
    CRef map;
    for (LONG i = 0; i < items.GetCount(); ++i) {
        const CRef item(items[i]);
        const CString type = SIObject(item).GetType();
        hlpLog(L"Object Argument " + CValue(long(i)).GetAsText() + L" : " + type);
        if (type == L"hair") hair = item;
        else if (type == L"wtmap") map = item;
    }
    if (!hair.IsValid() || !map.IsValid()) {
        hlpLogError(kMissingArguments);
        return CStatus::InvalidArgument;
    }

    hlpLog(L"Apply to: [" + hair.GetAsText() + L"]");
    CRef object;
    Primitive primitive;
    // A hair object gives its active primitive. Any other reference is taken as the primitive
    // itself, and its parent receives the property.
    if (hair.GetClassID() == siX3DObjectID) {
        object = hair;
        primitive = X3DObject(hair).GetActivePrimitive();
    } else {
        primitive = Primitive(hair);
        object = primitive.GetParent();
    }

    // The property and the empty "HairCombCls" vertex cluster must exist before the operator is
    // applied, because both are connected as its inputs.
    CustomProperty property = hlpAddCustomPropOnObject(object, L"GradientMapHairComb");
    const CRef generatorCluster = FindGeneratorCluster(primitive);

    Cluster combCluster;
    primitive.GetGeometry().AddCluster(siVertexCluster, L"HairCombCls", CLongArray(), combCluster);

    if (!hlpApplyGradientMapHairCombOp(property, hair, ClusterProperty(map), generatorCluster, combCluster.GetRef())
             .IsValid()) {
        // The host made no operator and said why: what this run added for it goes.
        hlpDeleteObj(combCluster.GetRef());
        hlpDeleteObj(property.GetRef());
        return CStatus::Fail;
    }

    // The property page opens only once the operator exists.
    kqInspectProperty(property);
    hlpLogDone();
    return CStatus::OK;
}
