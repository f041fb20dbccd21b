// hlpAskForParams: the modal options page of the one-shot builders.
#include "kqAskForParams.h"

#include "kqHelpers.h"

using namespace XSI;

// Builds a property with one parameter per option, lays its groups out on one tab, shows it
// through InspectObj and reads that command's result as the cancel flag.
bool hlpAskForParams(const CAskPage& page, std::vector<CAskOption>& options) {
    Application app;
    Model root = app.GetActiveSceneRoot();
    // Every path below reaches the DeleteObj call, so the property added here never outlives the
    // call.
    CustomProperty property(root.AddProperty(L"CustomProperty", false, page.szPageName));

    // Each option's current value becomes its parameter's default, which is what the user sees
    // first.
    for (const CAskOption& option : options)
        property.AddParameter(option.szScriptName, option.eType, 4, CString(), CString(), option.oValue, CValue(),
                              CValue(), CValue(), CValue());

    PPGLayout layout = property.GetPPGLayout();
    if (page.bClearLayout) layout.Clear();
    layout.AddTab(page.szPageName);
    for (const CAskGroup& group : page.oGroups) {
        layout.AddGroup(group.szLabel, true, 0);
        for (const CAskItem& item : group.oItems) layout.AddItem(item.szScriptName, item.szLabel, CString());
        layout.EndGroup();
    }

    CValueArray inspect(5);
    inspect[0] = CValue(property.GetRef());
    inspect[1] = CValue();
    inspect[2] = CValue(CString(page.szTitle));
    inspect[3] = CValue(4L);
    inspect[4] = CValue(false);
    CValue cancelled;
    app.ExecuteCommand(L"InspectObj", inspect, cancelled);

    // Read back whatever the answer: a cancelled page still holds the values it was given.
    for (CAskOption& option : options) option.oValue = property.GetParameterValue(option.szScriptName, DBL_MAX);

    CValueArray remove(1);
    remove[0] = CValue(property.GetRef());
    CValue unused;
    // Deleting comes after the read-back, since the values live on the property.
    app.ExecuteCommand(L"DeleteObj", remove, unused);

    // An empty result counts like false: only a true value reports a cancel.
    if (cancelled.IsEmpty() || !bool(cancelled)) return false;
    hlpLogError(L"Command Canceled by user.");
    hlpLogDone();
    return true;
}
