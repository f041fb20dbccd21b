// The connexion tab shared by the connected kinds' pages, and its buttons.
#include "kqConnexionPage.h"

#include <climits>

#include "kqHelpers.h"
#include "kqPageHelpers.h"

using namespace XSI;

// Builds the "Connexions" tab that the connected kinds' pages share and answers its buttons, with
// one descriptor per kind choosing the slots, the labels, the commands and the optional items.
// kqBuildConnexionSection reads OperatorFullPath, resolves it through hlpGetOperator and adds one
// group per instance in the kind's port group, creating any missing Enabled_<i> or Factor_<i>
// parameter. kqHandleConnexionButton turns a pressed button into a run of the kind's add-connexion
// or remove-connexion command, with the property's full name as argument 0, and then asks the page
// to refresh.
const CConnexionPageDesc kqProximityPage = {
    &kqProximitySlots, true, L"Operator kqProximityMap not found!", L"Korvane_kqProximityMapAddConnexionCmd",
    L"Korvane_kqProximityMapRemoveConnexionCmd", L"Enabled", L"Factor", false, true};
const CConnexionPageDesc kqMixPage = {
    &kqMixSlots, false, L"Operator kqWeightMapMixer not found!", L"Korvane_kqMixMapAddConnexionCmd",
    L"Korvane_kqMixMapRemoveConnexionCmd", L"Enabled", L"Factor", false, true};
// The expression page names each connexion after the variables its chunk sees.
const CConnexionPageDesc kqExpressionPage = {
    &kqExpressionSlots, false, L"Operator kqWeightMapExpressioner not found!",
    L"Korvane_kqExpressionMapAddConnexionCmd", L"Korvane_kqExpressionMapRemoveConnexionCmd", L"Enable w", L"v", true,
    false};
const CConnexionPageDesc kqGradientCurvePage = {
    &kqGradientCurveSlots, true, L"Operator kqGradientCurveMap not found!",
    L"Korvane_kqGradientCurveMapAddConnexionCmd", L"Korvane_kqGradientCurveMapRemoveConnexionCmd", L"Enabled",
    L"Factor", false, true};

namespace {

// The same decimal text ends both the parameter names and the "Remove_<i>" button names, so
// ParseRemoveButton reads back the index that the section wrote.
CString IndexText(long i) { return CValue(i).GetAsText(); }

// "Remove_" followed by one or more decimal digits, and nothing else; an index
// too large for a long names no connexion.
bool ParseRemoveButton(const CString& button, long& index) {
    static const std::wstring prefix = L"Remove_";
    const std::wstring& name = button.Std();
    // The `<=` turns away a bare "Remove_" with no digits after it.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    long value = 0;
    for (size_t k = prefix.size(); k < name.size(); ++k) {
        const wchar_t c = name[k];
        if (c < L'0' || c > L'9') return false;
        const long digit = long(c - L'0');
        // The check runs before the multiply, so the value never overflows. With a 32-bit long,
        // 214748364 followed by 8 fails because (2147483647 - 8) / 10 = 214748363, while a 7 still
        // passes and gives 2147483647.
        if (value > (LONG_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    index = value;
    return true;
}

// The arguments follow the order the commands' init declares: the property by full name, then the
// objects or the index. The command's return value is dropped, and only its status comes back.
CStatus RunCommand(const wchar_t* command, const CustomProperty& property, const CValue& second) {
    CValueArray args(2);
    args[0] = CValue(property.GetFullName());
    args[1] = second;
    CValue result;
    return Application().ExecuteCommand(command, args, result);
}

}  // namespace

CStatus kqBuildConnexionSection(PPGLayout& layout, CustomProperty& property, const CConnexionPageDesc& desc) {
    const CConnexionSlots& slots = *desc.pSlots;
    layout.AddTab(L"Connexions");
    layout.AddRow();
    layout.AddButton(L"Connect", L"Add Connexion");
    layout.AddButton(L"RemoveAll", L"Remove All Connexion");
    layout.EndRow();
    if (desc.bAddModeItem) layout.AddItem(L"AddMode", L"Additive Mode");

    CString path = property.GetParameterValue(L"OperatorFullPath", DBL_MAX);
    // hlpGetOperator gives an empty reference unless the operator at that path reads this very
    // property, so a stale path after a rename counts as not found.
    Operator op(hlpGetOperator(property, path));
    if (!op.IsValid()) {
        hlpLogError(desc.szNotFoundMessage);
        // The tab and the button row are already in the layout, so Connect and RemoveAll stay on
        // the page even with no operator.
        return CStatus::OK;
    }

    const long n = op.GetNumInstancesInGroup(slots.lPortGroup);
    for (long i = 0; i < n; ++i) {
        const CString index = IndexText(i);
        const CString enabled = L"Enabled_" + index;
        const CString factor = L"Factor_" + index;
        // The group is titled with the text of the object on port 0 of instance i, which is the
        // input of that connexion.
        layout.AddGroup(op.GetPortAt(0, slots.lPortGroup, i).GetTarget().GetAsText(), true, 0);
        // Connexions beyond the pairs made by Define get theirs here, at the end of the
        // parameters, with a factor that leaves them without effect until it is set.
        if (!property.GetParameter(enabled).IsValid())
            property.AddParameter(enabled, CValue::siBool, 5, enabled, L"", CValue(true));
        if (!property.GetParameter(factor).IsValid())
            property.AddParameter(factor, CValue::siDouble, 5, factor, L"", CValue(0L), CValue(0L), CValue(4L),
                                  CValue(0L), CValue(4L));
        // Only the expression page numbers its labels, which turns instance 2 into "Enable w2" and
        // "v2".
        const CString suffix = desc.bNumberedLabels ? index : CString();
        layout.AddRow();
        layout.AddItem(enabled, desc.szEnabledLabel + suffix);
        layout.AddButton(L"Remove_" + index, L"Remove");
        layout.EndRow();
        if (desc.bWeightMapItem) layout.AddItem(L"WeightMap_" + index, L"WeightMap");
        layout.AddItem(factor, desc.szFactorLabel + suffix);
        layout.EndGroup();
    }
    return CStatus::OK;
}

void kqHandleConnexionButton(PPGEventContext& ctxt, CustomProperty& property, const CString& button,
                             const CConnexionPageDesc& desc) {
    long index = 0;
    if (button == L"Connect") {
        // An empty list makes the command let the user pick the input.
        RunCommand(desc.szAddConnexionCmd, property, CValue(CString()));
        ctxt.PutAttribute(L"Refresh", CValue(true));
    } else if (button == L"CleanCache") {
        kqCleanCache(property);
    } else if (ParseRemoveButton(button, index)) {
        // The index is not checked against the connexion count here. The remove command rejects
        // any index below -1 or at or past the count.
        RunCommand(desc.szRemoveConnexionCmd, property, CValue(index));
        ctxt.PutAttribute(L"Refresh", CValue(true));
    } else if (button == L"RemoveAll") {
        RunCommand(desc.szRemoveConnexionCmd, property, CValue(-1L));
        ctxt.PutAttribute(L"Refresh", CValue(true));
    }
}
