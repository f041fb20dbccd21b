// The host refuses a connexion that would make operators read each other's
// output in a cycle, and the plug-in's connexion path reports the refusal.
#include <string>
#include <vector>

#include "host_fixture.h"
#include "kqHelpers.h"

namespace {

using namespace XSI;

struct Kind {
    const wchar_t* kind;     // "MixMap"
    const wchar_t* mapName;  // the weight map the apply command makes
    long group;              // the connexion port group
};
const Kind kMix = {L"MixMap", L"MixWeightMap", 2};
const Kind kExpression = {L"ExpressionMap", L"ExpressionWeightMap", 3};

struct Applied {
    const Kind* kind = nullptr;
    CustomProperty prop;
    CRef map;
    CRef op;
};

class OperatorCycles : public kvtest::HostTest {
protected:
    /// The kind applied by its command on a new grid `object`.
    Applied Apply(const Kind& k, const std::wstring& object) {
        CRef grid = Grid(object.c_str(), 2, 2);
        Scene().selection = {grid};
        EXPECT_EQ(Run((L"Korvane_kq" + std::wstring(k.kind) + L"ApplyCmd").c_str()).status, CStatus::OK);
        Scene().selection.clear();
        Applied a;
        a.kind = &k;
        const std::wstring cluster = object + L".polymsh.cls.WeightMapCls.";
        a.map = Find(cluster + k.mapName);
        a.prop = CustomProperty(Find(cluster + k.mapName + L"_" + k.kind));
        a.op = Find(a.prop.GetParameterValue(L"OperatorFullPath").GetAsText().Std());
        EXPECT_TRUE(a.op.IsValid());
        return a;
    }
    CStatus Connect(const Applied& reader, const Applied& read) {
        return hlpConnectToGroup(reader.op, reader.kind->group, read.map);
    }
    long Instances(const Applied& a) { return Operator(a.op).GetNumInstancesInGroup(a.kind->group); }
    bool LogHasCycleLine(const Applied& reader, const Applied& read) const {
        const std::wstring line = L"ConnectToGroup: " + read.map.GetAsText().Std() + L" cannot be connected to " +
                                  reader.op.GetAsText().Std() +
                                  L": the operators would read each other's output in a cycle";
        for (const auto& l : kvhost::TheScene().log)
            if (l.text == line) return l.severity == siErrorMsg;
        return false;
    }
};

TEST_F(OperatorCycles, AConnexionClosingACycleIsRefusedAndReported) {
    struct Case {
        const char* what;
        std::vector<const Kind*> maps;                  // a, b, c...
        std::vector<std::pair<int, int>> accepted;      // reader, read
        std::pair<int, int> refused;
    };
    const Case cases[] = {
        {"a map connected to itself", {&kMix}, {}, {0, 0}},
        {"two mix maps reading each other", {&kMix, &kMix}, {{0, 1}}, {1, 0}},
        {"three maps through an expression map", {&kMix, &kExpression, &kMix}, {{0, 1}, {1, 2}}, {2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvhost::ResetScene();
        std::vector<Applied> maps;
        for (size_t i = 0; i < c.maps.size(); ++i) maps.push_back(Apply(*c.maps[i], L"g" + std::to_wstring(i)));
        for (const auto& [reader, read] : c.accepted)
            EXPECT_EQ(Connect(maps[size_t(reader)], maps[size_t(read)]), CStatus::OK);

        Applied& reader = maps[size_t(c.refused.first)];
        const Applied& read = maps[size_t(c.refused.second)];
        const long before = Instances(reader);
        Scene().log.clear();
        EXPECT_EQ(Connect(reader, read), CStatus::Fail);
        EXPECT_TRUE(LogHasCycleLine(reader, read));
        EXPECT_EQ(Instances(reader), before);

        // The plug-in's path: the helper fails with E_FAIL and its line; the command still succeeds.
        CString path = reader.prop.GetParameterValue(L"OperatorFullPath").GetAsText();
        EXPECT_EQ(hlpAddConnexionWithObject(reader.prop, path, siPropertyFilter, siClusterPropertyID,
                                            reader.kind->group, read.map),
                  CStatus::Fail);
        Scene().log.clear();
        const std::wstring add = L"Korvane_kq" + std::wstring(reader.kind->kind) + L"AddConnexionCmd";
        EXPECT_EQ(Run(add.c_str(), {CValue(reader.prop.GetFullName()), CValue(read.map.GetAsText())}).status,
                  CStatus::OK);
        EXPECT_TRUE(LogHas(L"[KorvanePlugin] >> Connexion to " + read.map.GetAsText().Std() + L" failed!"));
        EXPECT_TRUE(LogHasCycleLine(reader, read));
        EXPECT_EQ(Instances(reader), before);

        // Without the cycle nothing drifts: the frames give the weights of the first.
        std::vector<std::vector<double>> first;
        kvhost::SetFrame(1.0);
        for (const Applied& a : maps) first.push_back(Weights(a.map));
        for (double f : {2.0, 3.0, 4.0}) {
            kvhost::SetFrame(f);
            for (size_t i = 0; i < maps.size(); ++i) EXPECT_EQ(Weights(maps[i].map), first[i]) << "frame " << f;
        }
    }
}

TEST_F(OperatorCycles, AChainWithoutACycleConnects) {
    // a reads b and c, b reads c: every map is read once the ones it reads are done.
    Applied a = Apply(kMix, L"a"), b = Apply(kExpression, L"b"), c = Apply(kMix, L"c");
    EXPECT_EQ(Connect(b, c), CStatus::OK);
    EXPECT_EQ(Connect(a, b), CStatus::OK);
    EXPECT_EQ(Connect(a, c), CStatus::OK);
    EXPECT_EQ(Connect(a, c), CStatus::OK) << "the same map twice is no cycle";
    EXPECT_EQ(Instances(a), 3);
    EXPECT_EQ(Instances(b), 1);
}

}  // namespace
