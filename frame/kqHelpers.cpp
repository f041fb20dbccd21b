// Log, picking, selection, weight-map, property and operator helpers.
#include "kqHelpers.h"

using namespace XSI;

// ---- log ---------------------------------------------------------------------

void hlpLogWelcome(const CString& title) {
    Application app;
    app.LogMessage(szPluginName + L" Version " + lPluginVersion.GetAsText() + L" -------------------------------",
                   siInfoMsg);
    app.LogMessage(szPluginName + L" [ " + title + L" ]", siInfoMsg);
}

void hlpLog(CString text) { Application().LogMessage(szPluginName + L" >> " + text, siInfoMsg); }

void hlpLogWarning(CString text) { Application().LogMessage(szPluginName + L" >> " + text, siWarningMsg); }

void hlpLogError(CString text) { Application().LogMessage(szPluginName + L" >> " + text, siErrorMsg); }

void hlpLogDone() {
    Application().LogMessage(szPluginName + L" Done --------------------------------------", siInfoMsg);
}

// ---- picking and selection -------------------------------------------------------

CStatus hlpPickElement(const CString& filter, const CString& prompt, const CString& prompt2, long mode,
                       CValue& picked, long& button, long& modifier) {
    // The handler is first made on the application object and then replaced by its Application
    // property. PickElement is then called on that object through the scripting model.
    CComAPIHandler xsi;
    xsi.CreateInstance(L"XSI.Application");
    xsi = CComAPIHandler(xsi.GetProperty(L"Application"));

    // Seven arguments. Entries 3, 4 and 6 stay empty; entry 5 carries the mode.
    CValueArray args(7);
    args[0] = filter;
    args[1] = prompt;
    args[2] = prompt2;
    args[5] = CValue(mode);
    CValue result;
    xsi.Call(L"PickElement", result, args);

    // The result is read through its Value method by output name. The same one-entry array is
    // reused for each of the three names.
    CComAPIHandler pick(result);
    args.Resize(1);
    CValue value;
    args[0] = CValue(L"PickedElement");
    pick.Invoke(L"Value", 1, value, args);
    picked = value;
    args[0] = CValue(L"ButtonPressed");
    pick.Invoke(L"Value", 1, value, args);
    button = long(value);
    args[0] = CValue(L"ModifierPressed");
    pick.Invoke(L"Value", 1, value, args);
    modifier = long(value);
    // The status of Call and of Invoke is not looked at, so the result is OK whatever the pick
    // did.
    return CStatus::OK;
}

void hlpPickTargets(CValueArray& arguments, const wchar_t* filter) {
    // Entry 0 is copied out, extended and written back at the end, so the picks made before are
    // kept after it.
    CValueArray list = arguments[0];
    long button = -1;
    long modifier = 0;
    hlpLog(L"Pick Target(s)...");
    while (true) {
        CValue picked;
        hlpPickElement(filter, L"Pick Target", L"", 0, picked, button, modifier);
        // Button 0 ends the loop; any other button adds the pick. For example, picking two objects
        // and then ending adds two entries.
        if (button == 0) break;
        CRef ref = picked;
        hlpLog(L"Picked : " + ref.GetAsText());
        // The user sees what was taken.
        Application().GetSelection().Add(ref, 0);
        list.Add(picked);
    }
    arguments[0] = CValue(list);
}

void hlpGetSelection(CValueArray& arguments) {
    CValueArray list = arguments[0];
    Selection selection = Application().GetSelection();
    // The selected items are appended in selection order after whatever entry 0 already held.
    for (LONG i = 0; i < selection.GetCount(); ++i) list.Add(CValue(selection.GetItem(i)));
    arguments[0] = CValue(list);
}

void hlpGetWeightMapTargets(CValueArray& arguments, CString name) {
    // Picking with the object filter runs only when nothing is selected. Otherwise every selected
    // item is taken whatever its class, and hlpCreateWeightMap drops the classes it cannot use.
    if (Application().GetSelection().GetCount() == 0)
        hlpPickTargets(arguments, siObjectFilter);
    else
        hlpGetSelection(arguments);
    hlpCreateWeightMap(arguments, name);
}

void hlpPickConnexions(CRef& picked, const wchar_t* filter) {
    // The filter text itself is put into the log line and the prompt.
    hlpLog(CString(L" >> Pick A ") + filter);
    CValue element;
    long button = 0;
    long modifier = 0;
    hlpPickElement(filter, CString(L"Pick A ") + filter, L"", 0, element, button, modifier);
    // The button is not looked at: a cancelled pick fails the caller's class test.
    picked = element;
}

// ---- weight maps, properties and operators ----------------------------------------

CRef ApplyOp2(const CString& preset, const CString& connectionSet, const CValue& connectType, siOperationMode mode,
              const CRef& outputObjects, const CValue& constructionMode) {
    CValueArray args(6);
    args[0] = preset;
    args[1] = connectionSet;
    args[2] = connectType;
    args[3] = CValue(long(mode));
    args[4] = CValue(outputObjects);
    args[5] = constructionMode;
    CValue result;
    const CStatus st = Application().ExecuteCommand(L"ApplyOp", args, result);
    // The command's result is a list; its first entry is taken as the new operator.
    const CValueArray created = result;
    const CRef op = created.GetCount() > 0 ? CRef(created[0]) : CRef();
    // The host logs why it refused (an item a port cannot read, a cycle); the
    // line here says that nothing was applied.
    if (st != CStatus::OK || !op.IsValid()) {
        hlpLogError(L"Unable to apply " + preset + L" to: " + connectionSet);
        return CRef();
    }
    return op;
}

void hlpDeleteObj(const CRef& item) {
    // An empty reference runs no command.
    if (!item.IsValid()) return;
    CValueArray args(1);
    args[0] = CValue(item);
    CValue unused;
    Application().ExecuteCommand(L"DeleteObj", args, unused);
}

CRef hlpApplyOp(const CString& preset, const CString& connectionSet) {
    // Defaults for the remaining arguments: an empty connect type, immediate mode, no output
    // objects and an empty construction mode.
    return ApplyOp2(preset, connectionSet, CValue(CString()), siImmediateOperation, CRef(), CValue(CString()));
}

CustomProperty hlpAddCustomProp(CValue& weightMap, CString kind) {
    // weightMap must refer to a cluster property, because the new property goes on its parent
    // cluster. For example, map "Weight_Map" with kind "Mix" gives a property named
    // "Weight_Map_Mix".
    ClusterProperty map{CRef(weightMap)};
    Cluster cluster(map.GetParent());
    CString name = map.GetName() + L"_" + kind;
    return CustomProperty(cluster.AddProperty(L"Korvane_kq" + kind + L"Prop", false, name));
}

CustomProperty hlpAddCustomPropOnObject(CRef& target, CString kind) {
    SceneItem item(target);
    // Here the property's name is the kind alone, with no map name in front.
    return CustomProperty(item.AddProperty(L"Korvane_kq" + kind + L"Prop", false, kind));
}

void hlpCreateWeightMap(CValueArray& arguments, CString name) {
    // Entry 1 is extended, not replaced, so maps from an earlier call stay.
    CValueArray out = arguments[1];
    CValueArray in = arguments[0];
    const LONG count = in.GetCount();
    Application app;
    for (LONG i = 0; i < count; ++i) {
        CRef target = in[i];
        siClassID cls = target.GetClassID();
        // Cluster properties pass through unchanged. Clusters and objects get a new map named
        // `name`. Any other class is dropped without a log line.
        if (cls == siClusterPropertyID) {
            out.Add(in[i]);
        } else if (cls == siClusterID || cls == siX3DObjectID) {
            CValueArray args(5);
            args[0] = CValue(CString());
            args[1] = CValue(SIObject(target).GetFullName());
            args[2] = name;
            args[3] = CValue(CString());
            args[4] = CValue(false);
            CValue result;
            app.ExecuteCommand(L"CreateWeightMap", args, result);
            CValueArray created = result;
            // Only the first created item is kept. When the command made nothing, the target adds
            // nothing.
            if (created.GetCount() > 0) out.Add(CValue(ClusterProperty(CRef(created[0])).GetRef()));
        }
    }
    // Both entries are copies of the caller's arrays, so both must be written back. Entry 0 ends
    // empty to show that its targets were used up.
    in.Clear();
    arguments[0] = CValue(in);
    arguments[1] = CValue(out);
}
