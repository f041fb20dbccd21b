// A connected kind's scene without its property callbacks: a weight map on a
// grid, a plain custom property laid out as the kind's (filler parameters up to
// the first pair, OperatorFullPath and CleanCacheIdx among them, then the
// pairs), and the kind's operator applied from its preset.
#pragma once

#include <string>
#include <vector>

#include "host_fixture.h"
#include "kqConnexions.h"
#include "kqHelpers.h"

namespace kvtest {

struct ConnexionKind {
    const char* name;
    const CConnexionSlots* slots;
    const wchar_t* preset;
    bool inputsAreMaps;  // the port group takes weight maps (else objects)
};

inline const std::vector<ConnexionKind>& ConnexionKinds() {
    static const std::vector<ConnexionKind> kinds = {
        {"proximity", &kqProximitySlots, L"kqProximityMapOp", false},
        {"mix", &kqMixSlots, L"kqMixMapOp", true},
        {"expression", &kqExpressionSlots, L"kqExpressionMapOp", true},
        {"gradient curve", &kqGradientCurveSlots, L"kqGradientCurveMapOp", false},
    };
    return kinds;
}

class ConnexionTest : public HostTest {
public:
    // Public, so that the tables' case functions can drive the fixture.
    using HostTest::Grid;
    using HostTest::Pick;
    using HostTest::PickEnd;
    using HostTest::Run;
    using HostTest::Scene;

    /// A new weight map "Weights" on a new grid (given back in `object` when asked).
    XSI::CRef MapOn(const wchar_t* name, XSI::CRef* object = nullptr) {
        XSI::CRef obj = Grid(name, 2, 2);
        if (object) *object = obj;
        CommandResult r = Run(L"CreateWeightMap", {XSI::CValue(XSI::CString()), XSI::CValue(obj.GetAsText()),
                                                   XSI::CValue(L"Weights"), XSI::CValue(XSI::CString()),
                                                   XSI::CValue(false)});
        XSI::CValueArray made = r.value;
        EXPECT_EQ(made.GetCount(), 1);
        return made.GetCount() ? XSI::CRef(made[0]) : XSI::CRef();
    }

    /// Filler k holds 100 + k, so that a stray write shows.
    static double FillerValue(long k) { return 100.0 + double(k); }

    /// The scene of one kind: `host` grid, its map, the property "Props" and the operator.
    void SetUpKind(const ConnexionKind& kind) {
        this->kind = &kind;
        map = MapOn(L"host", &hostObject);
        XSI::SceneItem cluster(XSI::SIObject(map).GetParent());
        property = XSI::CustomProperty(cluster.AddProperty(L"CustomProperty", false, L"Props"));
        ASSERT_TRUE(property.IsValid());
        for (long k = 0; k < kind.slots->lFirstParamIdx; ++k) {
            if (k == 1) {
                property.AddParameter(L"OperatorFullPath", XSI::CValue::siString, 4, L"", L"",
                                      XSI::CValue(XSI::CString()));
            } else if (k == 2) {
                property.AddParameter(L"CleanCacheIdx", XSI::CValue::siInt4, 5, L"CleanCacheIdx", L"",
                                      XSI::CValue(false));
            } else {
                std::wstring name = L"Filler" + std::to_wstring(k);
                property.AddParameter(name.c_str(), XSI::CValue::siDouble, 5, name.c_str(), L"",
                                      XSI::CValue(FillerValue(k)));
            }
        }
        hlpDefineConnexionSlots(property, *kind.slots);

        const kvhost::Preset* preset = kvhost::PluginHost::Instance().FindPreset(kind.preset);
        ASSERT_NE(preset, nullptr);
        std::wstring connection;
        for (size_t g = 0; g < preset->groups.size(); ++g) {
            if (preset->groups[g].dynamic) continue;
            const std::wstring& accepts = preset->groups[g].accepts;
            if (!connection.empty()) connection += L";";
            connection += accepts == L"map"      ? map.GetAsText().Std()
                          : accepts == L"object" ? hostObject.GetAsText().Std()
                                                 : property.GetFullName().Std();
        }
        CommandResult r = Run(L"ApplyOp", {XSI::CValue(kind.preset), XSI::CValue(connection), XSI::CValue(L""),
                                           XSI::CValue(0L), XSI::CValue(XSI::CRef()), XSI::CValue(L"")});
        XSI::CValueArray made = r.value;
        ASSERT_EQ(made.GetCount(), 1);
        op = XSI::Operator(XSI::CRef(made[0]));
        operatorPath = map.GetAsText() + L"." + kind.preset;
        ASSERT_EQ(op.GetFullName(), operatorPath);
        property.PutParameterValue(L"OperatorFullPath", XSI::CValue(operatorPath));
    }

    /// A new item the kind's port group takes: a grid, or a weight map on a new grid.
    XSI::CRef NewInput(const std::wstring& name) {
        return kind->inputsAreMaps ? MapOn(name.c_str()) : Grid(name.c_str(), 1, 1);
    }

    /// Connects `n` new inputs named in0, in1...
    std::vector<XSI::CRef> ConnectInputs(long n) {
        std::vector<XSI::CRef> inputs;
        for (long i = 0; i < n; ++i) {
            inputs.push_back(NewInput(L"in" + std::to_wstring(i)));
            EXPECT_EQ(hlpConnectToGroup(op.GetRef(), kind->slots->lPortGroup, inputs.back()), XSI::CStatus::OK);
        }
        return inputs;
    }

    long Instances() const { return op.GetNumInstancesInGroup(kind->slots->lPortGroup); }

    /// What instance i of the port group reads, as text.
    std::wstring InstanceTarget(long i) const {
        return op.GetPortAt(0, kind->slots->lPortGroup, i).GetTarget().GetAsText().Std();
    }

    XSI::Parameter Pair(long slot, long j) const {
        return property.GetParameters().GetItem(kind->slots->lFirstParamIdx + 2 * slot + j);
    }
    void SetPair(long slot, bool enabled, double factor) {
        Pair(slot, 0).PutValue(XSI::CValue(enabled));
        Pair(slot, 1).PutValue(XSI::CValue(factor));
    }
    bool Enabled(long slot) const { return bool(Pair(slot, 0).GetValue()); }
    double Factor(long slot) const { return double(Pair(slot, 1).GetValue()); }

    /// Every parameter's value as text, in index order.
    std::vector<std::wstring> ParameterTexts() const {
        std::vector<std::wstring> out;
        XSI::CParameterRefArray params = property.GetParameters();
        for (XSI::LONG i = 0; i < params.GetCount(); ++i) out.push_back(params.GetItem(i).GetValue().GetAsText().Std());
        return out;
    }

    const ConnexionKind* kind = nullptr;
    XSI::CRef map;
    XSI::CRef hostObject;
    XSI::CustomProperty property;
    XSI::Operator op;
    XSI::CString operatorPath;
};

}  // namespace kvtest
