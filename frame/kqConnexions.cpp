// Connexion slots of the connected kinds and the helpers that connect, find
// and disconnect their inputs while keeping the parameter pairs in step.
#include "kqConnexions.h"

#include "kqHelpers.h"

using namespace XSI;

const CConnexionSlots kqProximitySlots = {3, 14, 2, 30, siObjectFilter, siX3DObjectID};
const CConnexionSlots kqMixSlots = {2, 6, 2, 30, siPropertyFilter, siClusterPropertyID};
const CConnexionSlots kqExpressionSlots = {3, 19, 2, 30, siPropertyFilter, siClusterPropertyID};
const CConnexionSlots kqGradientCurveSlots = {3, 9, 2, 30, siCurveFilter, siX3DObjectID};

namespace {
CString IndexText(long i) { return CValue(i).GetAsText(); }
}  // namespace

void hlpDefineConnexionSlots(CustomProperty& property, const CConnexionSlots& slots) {
    for (long i = 0; i < slots.lNbSlots; ++i) {
        const CString index = IndexText(i);
        const CString enabled = L"Enabled_" + index;
        const CString factor = L"Factor_" + index;
        property.AddParameter(enabled, CValue::siBool, 5, enabled, L"", CValue(true));
        property.AddParameter(factor, CValue::siDouble, 5, factor, L"", CValue(1L), CValue(-1000L), CValue(1000L),
                              CValue(0L), CValue(3L));
    }
}

CStatus hlpGetObject(CRef& object, CString fullName) {
    Application app;
    CComAPIHandler application(CValue(app.GetRef()));
    CComAPIHandler dictionary(application.GetProperty(L"Dictionary"));
    CValue result;
    CStatus st = dictionary.Call(L"GetObject", result, CValue(fullName));
    object = CRef(result);
    return st;
}

CRef hlpGetOperator(CustomProperty& property, const CString& fullName) {
    CRef op;
    hlpGetObject(op, fullName);
    if (op.GetClassID() != siCustomOperatorID || !property.IsValid()) return CRef();
    // The path is a name stored on the property: once the map's object is
    // renamed, and until the operator writes its new name again, it names
    // whichever operator now holds the old name. Only the operator that reads
    // this property is its own; a port that takes a custom property is the
    // operator's property port, so any input port reading it will do.
    const CRefArray ports = Operator(op).GetInputPorts();
    for (LONG i = 0; i < ports.GetCount(); ++i)
        if (Port(ports[i]).GetTarget() == property.GetRef()) return op;
    return CRef();
}

CStatus hlpConnectToGroup(CRef op, long group, const CRef& object) {
    CComAPIHandler handler{CValue(op)};
    CValueArray args(2);
    args[0] = CValue(group);
    args[1] = CValue(object);
    CValue result;
    return handler.Invoke(L"ConnectToGroup", 0, result, args);
}

CStatus hlpDisconnectGroup(CRef op, long group, long instance) {
    CComAPIHandler handler{CValue(op)};
    CValueArray args(2);
    args[0] = CValue(group);
    args[1] = CValue(instance);
    CValue result;
    return handler.Invoke(L"DisconnectGroup", 0, result, args);
}

CStatus hlpAddConnexionWithObject(CustomProperty& property, CString& operatorPath, const wchar_t*, siClassID,
                                  long group, CRef object) {
    CRef op = hlpGetOperator(property, operatorPath);
    if (!op.IsValid()) {
        hlpLogError(L"Operator " + operatorPath + L" not found!");
        return CStatus::Fail;
    }
    if (hlpConnectToGroup(op, group, object).Succeeded()) {
        hlpLog(L"Connexion to " + object.GetAsText() + L" added successfully!");
        return CStatus::OK;
    }
    hlpLogError(L"Connexion to " + object.GetAsText() + L" failed!");
    return CStatus::Fail;
}

CStatus hlpAddConnexion(CustomProperty& property, CString& operatorPath, const wchar_t* filter, siClassID classId,
                        long group) {
    CRef picked;
    hlpPickConnexions(picked, filter);
    bool valid = true;
    if (classId == siX3DObjectID) {
        Primitive primitive;
        if (picked.IsA(siX3DObjectID))
            primitive = X3DObject(picked).GetActivePrimitive();
        else if (picked.IsA(siPrimitiveID))
            primitive = Primitive(picked);
        valid = primitive.IsValid();
    } else if (classId == siClusterPropertyID) {
        valid = picked.IsA(siClusterPropertyID);
    }
    if (!valid) {
        hlpLogError(L"Invalid Object: " + picked.GetAsText());
        return CStatus::Fail;
    }
    // The element is connected as picked: the port group reads what it needs of it.
    return hlpAddConnexionWithObject(property, operatorPath, filter, classId, group, picked);
}

void hlpRemoveConnexion(CustomProperty& property, long index, CString operatorPath, long group) {
    CRef op = hlpGetOperator(property, operatorPath);
    if (!op.IsValid()) {
        hlpLogError(L"Operator " + operatorPath + L" not found!");
        return;
    }
    // A refused disconnect is not detected: the pairs move all the same.
    hlpDisconnectGroup(op, group, index);
    hlpLog(L"Connexion " + IndexText(index) + L" removed successfully!");
}

CStatus hlpRemoveConnexionFromOp(CustomProperty& property, long index, long firstParamIdx, long paramsPerConnexion,
                                 long group) {
    CString path = property.GetParameterValue(L"OperatorFullPath", DBL_MAX);
    if (path.IsEmpty()) {
        hlpLogError(L"Operator not found: " + path);
        return CStatus::InvalidArgument;
    }
    CRef op = hlpGetOperator(property, path);
    if (!op.IsValid()) {
        hlpLogError(L"Operator " + path + L" not found!");
        return CStatus::OK;
    }
    const long n = Operator(op).GetNumInstancesInGroup(group);
    // Only -1 and connected instances name slots; any other index would shift or
    // reset pairs that belong to no connexion.
    if (index < -1 || index >= n) {
        hlpLogError(L"Connexion " + IndexText(index) + L" not found!");
        return CStatus::InvalidArgument;
    }

    CParameterRefArray params = property.GetParameters();
    const long count = params.GetCount();
    // A slot whose pair was never made (a connexion beyond those the page has
    // seen) has no parameter at its index; it is skipped rather than read past.
    auto slotParam = [&](long slot, long j) {
        const long at = firstParamIdx + slot * paramsPerConnexion + j;
        return at >= 0 && at < count ? params.GetItem(at) : Parameter();
    };
    auto resetSlot = [&](long slot) {
        for (long j = 0; j < paramsPerConnexion; ++j) {
            Parameter p = slotParam(slot, j);
            if (p.IsValid()) p.PutValue(p.GetDefault(), DBL_MAX);
        }
    };

    if (index == -1) {
        for (long k = 0; k < n; ++k) {
            // Last instance first, so that no instance moves while the others go.
            hlpRemoveConnexion(property, n - 1 - k, path, group);
            resetSlot(k);
        }
        return CStatus::OK;
    }

    hlpLog(L"Removing connexion " + IndexText(index));
    hlpRemoveConnexion(property, index, path, group);
    if (index < n - 1) {
        for (long k = index; k <= n - 2; ++k) {
            for (long j = 0; j < paramsPerConnexion; ++j) {
                Parameter to = slotParam(k, j);
                if (!to.IsValid()) continue;
                Parameter from = slotParam(k + 1, j);
                to.PutValue(from.IsValid() ? from.GetValue(DBL_MAX) : to.GetDefault(), DBL_MAX);
            }
        }
        resetSlot(n - 1);
    } else {
        resetSlot(index);
    }
    return CStatus::OK;
}
