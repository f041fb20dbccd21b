// The apply commands of the map kinds; the add-connexion and remove-connexion
// commands of the connected kinds.
#include "kqConnexionCommands.h"

#include <cmath>
#include <cwchar>
#include <string>

#include "kqConnexionPage.h"
#include "kqHelpers.h"

using namespace XSI;

const CConnexionCommandDesc kqProximityCommands = {&kqProximitySlots, Korvane_kqProximityMapProp_RebuildLayout, true};
const CConnexionCommandDesc kqMixCommands = {&kqMixSlots, Korvane_kqMixMapProp_RebuildLayout, true};
const CConnexionCommandDesc kqExpressionCommands = {&kqExpressionSlots, Korvane_kqExpressionMapProp_RebuildLayout,
                                                    true};
// Curve connexions: an item of no connectable class is skipped, not replaced by a pick.
const CConnexionCommandDesc kqGradientCurveCommands = {&kqGradientCurveSlots,
                                                       Korvane_kqGradientCurveMapProp_RebuildLayout, false};

namespace {

Command InitCommand(CRef& context, const CString& description, const CString& tooltip) {
    Command command(Context(context).GetSource());
    command.PutDescription(description);
    command.PutTooltip(tooltip);
    command.SetFlag(8, true);
    command.EnableReturnValue(true);
    return command;
}

CValueArray Arguments(CRef& context) { return Context(context).GetAttribute(L"Arguments"); }

CValue Argument(const CValueArray& args, LONG i) { return i < args.GetCount() ? args[i] : CValue(); }

/// The connexion index a value names: a number, or a text that reads wholly as
/// a decimal whole number, with a sign and surrounding blanks allowed. A
/// fraction, an infinity or a NaN names none (and must not reach a cast to an
/// integer, which is undefined for them); neither does a whole number beyond any
/// count of connexions, nor a bool, a reference or an array.
bool ConnexionIndex(const CValue& value, long& index) {
    const double limit = 2147483648.0;  // 2^31: a bound that any long holds
    switch (value.GetType()) {
        case CValue::siInt4:
        case CValue::siUInt4:
        case CValue::siFloat:
        case CValue::siDouble: {
            const double d = value;
            if (!std::isfinite(d) || d != std::trunc(d) || d < -limit || d >= limit) return false;
            index = long(d);
            return true;
        }
        case CValue::siString: {
            const std::wstring s = value.GetAsText().Std();  // a copy: the text is a temporary
            auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
            size_t at = 0, end = s.size();
            while (at < end && blank(s[at])) ++at;
            while (end > at && blank(s[end - 1])) --end;
            const bool negative = at < end && s[at] == L'-';
            if (at < end && (s[at] == L'-' || s[at] == L'+')) ++at;
            if (at == end) return false;
            double magnitude = 0;
            for (; at < end; ++at) {
                if (s[at] < L'0' || s[at] > L'9') return false;
                // Past the bound the digits no longer matter, only that they are digits.
                if (magnitude <= limit) magnitude = magnitude * 10 + (s[at] - L'0');
            }
            const double d = negative ? -magnitude : magnitude;
            if (d < -limit || d >= limit) return false;
            index = long(d);
            return true;
        }
        default:
            return false;
    }
}

/// A value as the user gave it, for an error line: a text between quotes with
/// its control characters spelled out, an array between brackets.
CString ArgumentText(const CValue& value) {
    if (value.GetType() == CValue::siString) {
        std::wstring out = L"\"";
        const std::wstring text = value.GetAsText().Std();
        for (wchar_t c : text) {
            if (c == L'\n') out += L"\\n";
            else if (c == L'\r') out += L"\\r";
            else if (c == L'\t') out += L"\\t";
            else if (c < 0x20 || c == 0x7f) {
                wchar_t buf[8];
                std::swprintf(buf, 8, L"\\x%02x", unsigned(c));
                out += buf;
            } else if (c == L'"' || c == L'\\') {
                out += L'\\';
                out += c;
            } else {
                out += c;
            }
        }
        return CString(out + L"\"");
    }
    if (value.GetType() == CValue::siArray) {
        const CValueArray items = value;
        CString out = L"[";
        for (LONG i = 0; i < items.GetCount(); ++i) out += (i ? L", " : L"") + ArgumentText(items[i]);
        return out + L"]";
    }
    return value.GetAsText();
}

void RebuildPage(const CConnexionCommandDesc& desc, CustomProperty& property) {
    PPGLayout layout = property.GetPPGLayout();
    if (desc.pfnRebuildLayout) desc.pfnRebuildLayout(property, layout);
    layout.PutAttribute(L"Refresh", CValue(true));
}

}  // namespace

X3DObject kqWeightMapObject(const ClusterProperty& weightMap) {
    Cluster cluster(weightMap.GetParent());
    Primitive primitive(cluster.GetParent());
    return X3DObject(primitive.GetParent());
}

CStatus kqInitApplyCommand(CRef& context, const CString& description, const CString& tooltip) {
    InitCommand(context, description, tooltip);
    return CStatus::OK;
}

CStatus kqInitAddConnexionCommand(CRef& context, const CString& description, const CString& tooltip,
                                  const CString& propertyArg) {
    ArgumentArray args = InitCommand(context, description, tooltip).GetArguments();
    args.AddObjectArgument(propertyArg);
    args.AddWithHandler(L"ObjectsToConnect", L"Collection", CValue(CString()));
    return CStatus::OK;
}

CStatus kqInitRemoveConnexionCommand(CRef& context, const CString& description, const CString& tooltip,
                                     const CString& propertyArg) {
    ArgumentArray args = InitCommand(context, description, tooltip).GetArguments();
    args.AddObjectArgument(propertyArg);
    args.Add(L"IndiceToDisconnect", CValue(-1L));
    return CStatus::OK;
}

CStatus kqExecuteApplyCommand(const CApplyCommandDesc& desc, const CString& title, CApplyMapOpFn applyOp) {
    hlpLogWelcome(title);
    CValueArray args(6);
    args[0] = CValue(CValueArray());
    args[1] = CValue(CValueArray());
    hlpGetWeightMapTargets(args, desc.szWeightMapName);

    const CValueArray maps = args[1];
    CStatus st = CStatus::OK;
    for (LONG i = 0; i < maps.GetCount(); ++i) {
        CValue map = maps[i];
        ClusterProperty weightMap{CRef(map)};
        hlpLog(L"Apply to: [" + (desc.bFullNameInLog ? CRef(map).GetAsText() : weightMap.GetName()) + L"]");
        CustomProperty property = hlpAddCustomProp(map, desc.szKind);
        // The name the operator is about to get, so that the page and the
        // connexion commands find it again.
        if (desc.szOperatorSuffix)
            property.PutParameterValue(L"OperatorFullPath",
                                       CValue(weightMap.GetFullName() + desc.szOperatorSuffix), DBL_MAX);
        const CRef op = applyOp(property, weightMap);
        if (!op.IsValid()) {
            // The host made no operator (and said why): a property that drives
            // nothing would only mislead, so it goes; the other maps still get theirs.
            hlpDeleteObj(property.GetRef());
            st = CStatus::Fail;
            continue;
        }
        // The host may have named it otherwise (a second operator of the kind on one
        // map gets a numbered name): the page and the connexion commands must reach
        // this one, not the first.
        if (desc.szOperatorSuffix)
            property.PutParameterValue(L"OperatorFullPath", CValue(SIObject(op).GetFullName()), DBL_MAX);
        kqInspectProperty(property);
    }
    hlpLogDone();
    return st;
}

CStatus kqExecuteAddConnexionCommand(CRef& context, const CConnexionCommandDesc& desc, const CString& title,
                                     const CString& notAPropertyMessage, const CString& noOperatorMessage) {
    hlpLogWelcome(title);
    const CValueArray args = Arguments(context);
    CustomProperty property(Argument(args, 0));
    if (!property.IsValid()) {
        Application().LogMessage(notAPropertyMessage, siErrorMsg);
        return CStatus::InvalidArgument;
    }
    CString path = property.GetParameterValue(L"OperatorFullPath", DBL_MAX);
    if (path.IsEmpty()) {
        Application().LogMessage(noOperatorMessage, siErrorMsg);
        return CStatus::InvalidArgument;
    }

    const CConnexionSlots& slots = *desc.pSlots;
    auto pick = [&] { hlpAddConnexion(property, path, slots.szPickFilter, slots.lClassID, slots.lPortGroup); };
    auto connect = [&](const CRef& item) {
        hlpAddConnexionWithObject(property, path, slots.szPickFilter, slots.lClassID, slots.lPortGroup, item);
    };

    const CValueArray items = Argument(args, 1);
    if (items.GetCount() == 0) {
        pick();
    } else if (slots.lClassID == siX3DObjectID) {
        // A map cannot read its own object: the user picks another one in its place.
        Primitive mapPrimitive(Cluster(property.GetParent()).GetParent());
        const CString mapObject = mapPrimitive.GetParent().GetAsText();
        const CString mapGeometry = mapPrimitive.GetFullName();
        for (LONG i = 0; i < items.GetCount(); ++i) {
            CRef item = items[i];
            if (item.IsA(siX3DObjectID)) {
                if (item.GetAsText() == mapObject) pick();
                else connect(item);
            } else if (item.IsA(siPrimitiveID)) {
                if (item.GetAsText() == mapGeometry) pick();
                else connect(item);
            } else if (desc.bPickForOtherItems) {
                pick();
            }
        }
    } else {
        for (LONG i = 0; i < items.GetCount(); ++i) {
            CRef item = items[i];
            if (item.IsA(slots.lClassID)) connect(item);
            else if (desc.bPickForOtherItems) pick();
        }
    }

    RebuildPage(desc, property);
    hlpLogDone();
    return CStatus::OK;
}

CStatus kqExecuteRemoveConnexionCommand(CRef& context, const CConnexionCommandDesc& desc, const CString& title,
                                        const CString& notAPropertyMessage) {
    hlpLogWelcome(title);
    const CValueArray args = Arguments(context);
    CustomProperty property(Argument(args, 0));
    if (!property.IsValid()) {
        hlpLogError(notAPropertyMessage);
        return CStatus::InvalidArgument;
    }
    // The host fills a missing index with its default; -1 stands for it here too.
    const CValue indexArg = args.GetCount() > 1 && !args[1].IsEmpty() ? args[1] : CValue(-1L);
    long index = -1;
    CStatus st;
    if (ConnexionIndex(indexArg, index)) {
        const CConnexionSlots& slots = *desc.pSlots;
        st = hlpRemoveConnexionFromOp(property, index, slots.lFirstParamIdx, slots.lParamsPerConnexion,
                                      slots.lPortGroup);
    } else {
        hlpLogError(L"Connexion " + ArgumentText(indexArg) + L" not found!");
        st = CStatus::InvalidArgument;
    }
    // The page follows the connexions even when the removal failed.
    RebuildPage(desc, property);
    hlpLogDone();
    return st;
}
