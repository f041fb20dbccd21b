// Settings at the far ends of their ranges, for each map kind: whatever they
// are, the map's own arithmetic gives every element a finite weight.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "host_fixture.h"
#include "kqCacheMapOp.h"
#include "kqTensionMapOp.h"

namespace {

using namespace XSI;
namespace fs = std::filesystem;

const double kSliver = 1e-310;  // above 0, below the smallest normal double

class FiniteWeights : public kvtest::HostTest {
public:
    using HostTest::Grid;
    using HostTest::Find;
    using HostTest::Run;
    using HostTest::Scene;

    /// The kind applied to a selected 2 x 2 grid "floor", 20 units wide.
    void Apply(const std::wstring& kind, const std::wstring& mapName) {
        this->kind = kind;
        CRef floor = Grid(L"floor", 2, 2, 20.0);
        Scene().selection = {floor};
        ASSERT_EQ(Run((L"Korvane_kq" + kind + L"ApplyCmd").c_str()).status, CStatus::OK);
        Scene().selection.clear();
        const std::wstring cluster = L"floor.polymsh.cls.WeightMapCls.";
        map = Find(cluster + mapName);
        prop = Find(cluster + mapName + L"_" + kind);
        ASSERT_TRUE(map.IsValid());
        ASSERT_TRUE(CustomProperty(prop).IsValid());
    }
    void Set(const wchar_t* name, const CValue& value) {
        ASSERT_EQ(CustomProperty(prop).PutParameterValue(name, value), CStatus::OK);
    }
    void Connect(const CRef& item) {
        ASSERT_EQ(Run((L"Korvane_kq" + kind + L"AddConnexionCmd").c_str(),
                      {CValue(CustomProperty(prop).GetFullName()), CValue(item.GetAsText())})
                      .status,
                  CStatus::OK);
    }
    /// A weight map on a new grid of the floor's topology, its weights rising from `low`.
    CRef SourceMap(const wchar_t* name, double low, double step) {
        CRef grid = Grid(name, 2, 2, 20.0);
        CValueArray made = Run(L"CreateWeightMap", {CValue(L""), CValue(grid.GetAsText()), CValue(L"Weights"),
                                                    CValue(L""), CValue(false)})
                               .value;
        CRef source = made[0];
        std::vector<double> w(9);
        for (size_t i = 0; i < w.size(); ++i) w[i] = low + step * double(i);
        EXPECT_EQ(ClusterProperty(source).GetElements().PutArray(CDoubleArray(w)), CStatus::OK);
        return source;
    }
    CRef Null(const wchar_t* name) { return Scene().Ref(kvhost::AddNullObject(name, 0)); }
    /// Far a sliver above 0 under a falloff flat at 0: every ratio to Far overflows.
    void SliverFarFlatFalloff() {
        Set(L"Near", CValue(-1000.0));
        Set(L"Far", CValue(kSliver));
        FCurve falloff(CustomProperty(prop).GetParameterValue(L"Falloff"));
        falloff.RemoveKeys();
        falloff.AddKey(CTime(0.0), CValue(0.0));
        falloff.AddKey(CTime(100.0), CValue(0.0));
    }
    void ChangeRange(const wchar_t* minName, const wchar_t* maxName) {
        Set(L"OpWeightPostProcess", CValue(2L));
        Set(minName, CValue(-1000.0));
        Set(maxName, CValue(1000.0));
    }

    std::vector<double> At(double frame) {
        kvhost::SetFrame(frame);
        return Weights(map);
    }

    std::wstring kind;
    CRef map, prop;
};

struct Case {
    const char* name;
    const wchar_t* kind;
    const wchar_t* mapName;
    std::function<void(FiniteWeights&)> setup;
    enum { kFinite, kAll, kSpansTheRange } check = kFinite;
    double all = 0.0;  // kAll: the weight of every element
};

TEST_F(FiniteWeights, ExtremeSettingsGiveFiniteWeights) {
    const Case cases[] = {
        {"proximity: Near -5, Far 0", L"ProximityMap", L"ProximityWeightMap",
         [](FiniteWeights& t) {
             t.Connect(t.Null(L"probe"));
             t.Set(L"Near", CValue(-5.0));
             t.Set(L"Far", CValue(0.0));
         },
         Case::kAll, 0.0},
        {"proximity: Far pushed to 0 by the guard", L"ProximityMap", L"ProximityWeightMap",
         [](FiniteWeights& t) {
             t.Connect(t.Null(L"probe"));
             t.Set(L"Near", CValue(-0.0001));
             t.Set(L"Far", CValue(-5.0));
         },
         Case::kAll, 0.0},
        {"proximity: Far a sliver above 0 under a flat falloff", L"ProximityMap", L"ProximityWeightMap",
         [](FiniteWeights& t) {
             t.Connect(t.Null(L"probe"));
             t.SliverFarFlatFalloff();
         }},
        {"proximity: Far a sliver above 0 under a flat falloff, a mesh connected", L"ProximityMap",
         L"ProximityWeightMap",
         [](FiniteWeights& t) {
             t.Connect(t.Grid(L"probe", 2, 2, 20.0));
             t.SliverFarFlatFalloff();
         }},
        {"proximity: a sliver of a factor, range changed", L"ProximityMap", L"ProximityWeightMap",
         [](FiniteWeights& t) {
             t.Connect(t.Null(L"probe"));
             t.Set(L"Factor_0", CValue(kSliver));
             t.ChangeRange(L"Min", L"Max");
         },
         Case::kSpansTheRange},
        {"mix: average of factors that cancel but for a sliver", L"MixMap", L"MixWeightMap",
         [](FiniteWeights& t) {
             t.Connect(t.SourceMap(L"a", 0.5, 0.0));
             t.Connect(t.SourceMap(L"b", 0.5, 0.0));
             t.Connect(t.SourceMap(L"c", 0.5, 0.0));
             t.Set(L"OpMode", CValue(1L));
             t.Set(L"Factor_0", CValue(1000.0));
             t.Set(L"Factor_1", CValue(-1000.0));
             t.Set(L"Factor_2", CValue(kSliver));
             // As with factors summing to 0, the input passes.
             ASSERT_EQ(ClusterProperty(t.map).GetElements().PutArray(CDoubleArray(std::vector<double>(9, 0.25))),
                       CStatus::OK);
         },
         Case::kAll, 0.25},
        {"mix: a sliver of a factor, range changed", L"MixMap", L"MixWeightMap",
         [](FiniteWeights& t) {
             t.Connect(t.SourceMap(L"a", 0.0, 0.1));
             t.Set(L"OpMode", CValue(2L));
             t.Set(L"Factor_0", CValue(kSliver));
             t.ChangeRange(L"RangeMin", L"RangeMax");
         },
         Case::kSpansTheRange},
        {"smooth: weights a sliver apart, widest radius, most passes, range changed", L"SmoothMap", L"SmoothWeightMap",
         [](FiniteWeights& t) {
             std::vector<double> w(9);
             for (size_t i = 0; i < w.size(); ++i) w[i] = kSliver * double(i % 2);
             ASSERT_EQ(ClusterProperty(t.map).GetElements().PutArray(CDoubleArray(w)), CStatus::OK);
             t.Set(L"Radius", CValue(10L));
             t.Set(L"Repeat", CValue(10L));
             t.ChangeRange(L"Min", L"Max");
         }},
        {"tension: a sliver of a factor, range changed", L"TensionMap", L"TensionWeightMap",
         [](FiniteWeights& t) {
             // One corner pulled out: the stretch differs from point to point.
             CRef floor = t.Find(L"floor");
             Primitive primitive = X3DObject(floor).GetActivePrimitive();
             const MATH::CVector3Array p = primitive.GetGeometry().GetPoints().GetPositionArray();
             std::vector<double> xyz;
             for (LONG i = 0; i < p.GetCount(); ++i) xyz.insert(xyz.end(), {p[i].GetX(), p[i].GetY(), p[i].GetZ()});
             xyz[0] -= 7.0;
             std::string error;
             ASSERT_TRUE(kvhost::SetPoints(t.Scene().Get(primitive.GetRef()), xyz, nullptr, error)) << error;
             t.Set(L"Factor", CValue(kSliver));
             t.ChangeRange(L"Min", L"Max");
         },
         Case::kSpansTheRange},
        {"gradient curve: a sliver of a factor, range changed", L"GradientCurveMap", L"GradientCurveWeightMap",
         [](FiniteWeights& t) {
             kvhost::NurbsCurveListModel list;
             kvhost::NurbsCurveModel line;
             ASSERT_TRUE(line.SetLineSegment({-10, 1, 0}, {10, 1, 0}));
             list.AddCurve(line);
             t.Connect(t.Scene().Ref(kvhost::AddCurveObject(L"line", list, 0)));
             t.Set(L"Factor_0", CValue(kSliver));
             t.ChangeRange(L"Min", L"Max");
         }},
        {"cache: the largest timing scale between two frame files", L"CacheMap", L"CacheWeightMap",
         [](FiniteWeights& t) {
             const fs::path root = fs::path(KORVANE_PLUGIN_PATH).parent_path() / "finite-weights-test";
             fs::remove_all(root);
             const fs::path folder = root / "Scene_Root" / "floor";
             fs::create_directories(folder);
             // A scale this large carries every time past the last frame a file can name.
             for (const char* frame : {"2147483647", "2147483648"}) {
                 const std::vector<double> w(9, 0.5);
                 FILE* f = std::fopen((folder / (std::string("WeightMapCls_CacheWeightMap.") + frame + ".wmc")).string().c_str(),
                                      "wb");
                 ASSERT_NE(f, nullptr);
                 EXPECT_TRUE(kqWriteCacheFile(f, w.data(), long(w.size())));
                 std::fclose(f);
             }
             t.Set(L"RootPath", CValue(CString(root.wstring())));
             t.Set(L"OpMode", CValue(3L));
             t.Set(L"TimingMode", CValue(1L));
             t.Set(L"TimingScale", CValue(DBL_MAX));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvhost::ResetScene();
        Apply(c.kind, c.mapName);
        c.setup(*this);
        const std::vector<double> w = At(2.0);
        ASSERT_EQ(w.size(), 9u);
        for (size_t i = 0; i < w.size(); ++i) {
            EXPECT_TRUE(std::isfinite(w[i])) << "element " << i << ": " << w[i];
            if (c.check == Case::kAll) {
                EXPECT_EQ(w[i], c.all) << "element " << i;
            }
        }
        if (c.check == Case::kSpansTheRange) {
            // Values a sliver apart still spread over the whole of Min..Max.
            EXPECT_EQ(*std::min_element(w.begin(), w.end()), -1000.0);
            EXPECT_EQ(*std::max_element(w.begin(), w.end()), 1000.0);
        }
    }
}

// A reference so small that the stretch overflows gives no tension, as a
// reference of 0 does, whatever the factor (0 included).
TEST_F(FiniteWeights, TensionAgainstATinyReferenceIsNone) {
    for (double factor : {0.0, 1.0, -1000.0}) {
        EXPECT_EQ(kqTensionOf(2.0, 5e-324, factor), 0.0) << factor;
        EXPECT_EQ(kqTensionOf(2.0, 0.0, factor), 0.0) << factor;
    }
    EXPECT_EQ(kqTensionOf(2.0, 1.0, 3.0), 3.0);
}

}  // namespace
