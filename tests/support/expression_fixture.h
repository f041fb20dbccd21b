// One expression map over the 16 points of a grid, its weights a ramp from
// 0.2 to 0.6, its post-processing off: the scene of the sandbox tests.
#pragma once

#include <string>
#include <vector>

#include "host_fixture.h"
#include "lua/kqLuaSandbox.h"

namespace kvtest {

// Other limits for the plug-in's sandboxes, for one test: shorter ones so
// that a time limit trips at once, or a longer clock where a loaded machine
// would otherwise stop a text on time before the limit under test.
class LimitsForTest {
public:
    explicit LimitsForTest(const CkqLuaLimits& limits) { Put(&limits); }
    ~LimitsForTest() { Put(nullptr); }

private:
    static void Put(const CkqLuaLimits* limits) {
        using SetLimits = void (*)(const CkqLuaLimits*);
        auto set = reinterpret_cast<SetLimits>(
            kvhost::PluginHost::Instance().Symbol("kqExpressionMapOp_SetLuaLimitsForTest"));
        ASSERT_NE(set, nullptr);
        set(limits);
    }
};

// Limits whose chunk and evaluation clocks wait for the slowest machine, for
// tests of anything but the clock.
inline CkqLuaLimits SlowMachineLimits() {
    CkqLuaLimits limits;
    limits.dChunkSeconds = limits.dEvaluationSeconds = 600.0;
    return limits;
}

// Limits under which no clock, the call's included, ends a text before the
// slowest machine has reached the bound a test expects: its steps, its memory
// or a library call's own check.
inline CkqLuaLimits NoClockLimits() {
    CkqLuaLimits limits = SlowMachineLimits();
    limits.dCallSeconds = 600.0;
    return limits;
}

class ExpressionMapTest : public HostTest {
protected:
    static double Ramp(int p) { return 0.2 + 0.4 * p / 15.0; }

    void SetUp() override {
        HostTest::SetUp();
        grid = Grid(L"grid");
        CommandResult r =
            Run(L"CreateWeightMap", {XSI::CValue(L""), XSI::CValue(grid), XSI::CValue(L"ExpressionWeightMap")});
        ASSERT_EQ(r.status, XSI::CStatus::OK);
        map = XSI::CValueArray(r.value)[0];
        std::vector<double> ramp;
        for (int p = 0; p < 16; ++p) ramp.push_back(Ramp(p));
        ASSERT_EQ(XSI::ClusterProperty(map).GetElements().PutArray(XSI::CDoubleArray(ramp)), XSI::CStatus::OK);
        prop = XSI::SceneItem(XSI::SIObject(map).GetParent())
                   .AddProperty(L"Korvane_kqExpressionMapProp", false, L"ExpressionWeightMap_ExpressionMap");
        r = Run(L"ApplyOp", {XSI::CValue(L"kqExpressionMapOp"),
                             XSI::CValue(map.GetAsText() + L";" + prop.GetAsText() + L";" + grid.GetAsText())});
        ASSERT_EQ(r.status, XSI::CStatus::OK);
        op = XSI::CValueArray(r.value)[0];
        Set(L"PostProcessing", XSI::CValue(0L));
    }

    void Set(const wchar_t* name, const XSI::CValue& value) {
        ASSERT_EQ(XSI::CustomProperty(prop).PutParameterValue(name, value), XSI::CStatus::OK);
    }

    XSI::CStatus UpdateOnce() { return kvhost::PluginHost::Instance().OperatorUpdate(op.Id()); }
    long MapWrites() { return Scene().Get(map)->writes; }

    bool LogContains(const std::wstring& part) const {
        for (const auto& l : kvhost::TheScene().log)
            if (l.text.find(part) != std::wstring::npos) return true;
        return false;
    }
    // The lines that carry Lua's message, one per failed evaluation.
    std::vector<std::wstring> ErrorLines() const {
        std::vector<std::wstring> lines;
        for (const auto& l : kvhost::TheScene().log)
            if (l.text.rfind(L"Lua Error Message : ", 0) == 0 || l.text.rfind(L"Invalid Syntax of expression : ", 0) == 0)
                lines.push_back(l.text);
        return lines;
    }
    std::string LogDump() const {
        std::string out;
        for (const auto& l : kvhost::TheScene().log)
            out += XSI::CString(l.text.substr(0, 300)).GetAsciiString() + "\n";
        return out;
    }

    XSI::CRef grid, map, prop, op;
};

}  // namespace kvtest
