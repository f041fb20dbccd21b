// Settings at the far ends of their ranges, for each map kind: whatever they
// are, the map's own arithmetic gives every element a finite weight.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "host_fixture.h"
#include "run_program.h"
#include "kqCacheMapOp.h"
#include "kqTensionMapOp.h"

namespace {

using namespace XSI;
namespace fs = std::filesystem;

// A subnormal double: 1.0 / kSliver is about 1e310, past DBL_MAX (about 1.8e308), so any ratio
// with it as divisor overflows while kSliver itself still compares above 0.
const double kSliver = 1e-310;  // above 0, below the smallest normal double

// Fixture that applies one map kind to a floor grid and gives the case tables helpers to wire
// inputs, set parameters and read weights; the using-declarations re-declare these HostTest
// members in the public section so they can be called through a FiniteWeights& from the cases'
// lambdas.
class FiniteWeights : public kvtest::HostTest {
public:
    using HostTest::Grid;
    using HostTest::Find;
    using HostTest::Run;
    using HostTest::Scene;

    void TearDown() override {
        // Only a test that called CacheRoot has a scratch folder, so an empty path means nothing
        // to remove.
        if (!scratch.empty()) fs::remove_all(scratch);
        HostTest::TearDown();
    }

    /// A cache root of the test's own under the system's temporary folder,
    /// wherever the build folder is and whatever its name holds.
    fs::path CacheRoot(const char* name) {
        // Made once per test and shared by every CacheRoot call after it; TearDown removes the
        // whole tree.
        if (scratch.empty()) scratch = kvtest::MakeScratchDir("korvane-finite");
        const fs::path root = scratch / name;
        // Several cases in one test ask for the same root name, so clearing it keeps frame files
        // of an earlier case from being read by a later one.
        fs::remove_all(root);
        return root;
    }
    // Empty until the first CacheRoot call.
    fs::path scratch;

    /// The kind applied to a selected grid "floor" of subdiv x subdiv squares, 20 units wide.
    void Apply(const std::wstring& kind, const std::wstring& mapName, int subdiv = 2) {
        // Kept so Connect can build the matching AddConnexion command name.
        this->kind = kind;
        // subdiv x subdiv squares give (subdiv+1)^2 points: 2 gives the 9 weights the first test
        // checks, 3 gives 16.
        CRef floor = Grid(L"floor", subdiv, subdiv, 20.0);
        Scene().selection = {floor};
        // The apply command acts on the selection, e.g. kind MixMap runs Korvane_kqMixMapApplyCmd
        // on the floor.
        ASSERT_EQ(Run((L"Korvane_kq" + kind + L"ApplyCmd").c_str()).status, CStatus::OK);
        Scene().selection.clear();
        // The map and its property are then found by name: for MixMap with MixWeightMap,
        // floor.polymsh.cls.WeightMapCls.MixWeightMap and ...MixWeightMap_MixMap.
        const std::wstring cluster = L"floor.polymsh.cls.WeightMapCls.";
        map = Find(cluster + mapName);
        prop = Find(cluster + mapName + L"_" + kind);
        ASSERT_TRUE(map.IsValid());
        ASSERT_TRUE(CustomProperty(prop).IsValid());
    }
    void Set(const wchar_t* name, const CValue& value) {
        // A failed ASSERT in a helper returns only from the helper, so the caller goes on and the
        // failure is still recorded.
        ASSERT_EQ(CustomProperty(prop).PutParameterValue(name, value), CStatus::OK);
    }
    void Connect(const CRef& item) {
        // The command takes the property's full name and the item's text, so it needs Apply to
        // have run first.
        ASSERT_EQ(Run((L"Korvane_kq" + kind + L"AddConnexionCmd").c_str(),
                      {CValue(CustomProperty(prop).GetFullName()), CValue(item.GetAsText())})
                      .status,
                  CStatus::OK);
    }
    /// A weight map on a new grid of the floor's topology, its weights rising from `low`.
    CRef SourceMap(const wchar_t* name, double low, double step) {
        // Same 2 x 2 grid of 20 units as the floor, so its 9 weights line up one to one with the
        // floor's.
        CRef grid = Grid(name, 2, 2, 20.0);
        CValueArray made = Run(L"CreateWeightMap", {CValue(L""), CValue(grid.GetAsText()), CValue(L"Weights"),
                                                    CValue(L""), CValue(false)})
                               .value;
        // The first value the command returns is the new weight map.
        CRef source = made[0];
        std::vector<double> w(9);
        // E.g. low 0.0 and step 0.1 give 0, 0.1, ..., 0.8; step 0 gives a constant map.
        for (size_t i = 0; i < w.size(); ++i) w[i] = low + step * double(i);
        // EXPECT rather than ASSERT, since an ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(ClusterProperty(source).GetElements().PutArray(CDoubleArray(w)), CStatus::OK);
        return source;
    }
    CRef Null(const wchar_t* name) { return Scene().Ref(kvhost::AddNullObject(name, 0)); }
    /// A curve object: a line across the floor, one unit above it.
    CRef Line(const wchar_t* name) {
        kvhost::NurbsCurveListModel list;
        kvhost::NurbsCurveModel line;
        // Runs from x = -10 to x = 10 at a height of 1.
        EXPECT_TRUE(line.SetLineSegment({-10, 1, 0}, {10, 1, 0}));
        list.AddCurve(line);
        return Scene().Ref(kvhost::AddCurveObject(name, list, 0));
    }
    /// A source map of weights in turn +1e308 and -1e308, connected.
    void ConnectHugeSource(const wchar_t* name) {
        // Weights start at 0 and are all overwritten just below, before the map is connected.
        CRef source = SourceMap(name, 0.0, 0.0);
        PutAlternating(source, 1e308);
        Connect(source);
    }
    /// Far a sliver above 0 under a falloff flat at 0: every ratio to Far overflows.
    void SliverFarFlatFalloff() {
        Set(L"Near", CValue(-1000.0));
        Set(L"Far", CValue(kSliver));
        // The keys are removed first, so only the two keys at 0 shape the curve.
        FCurve falloff(CustomProperty(prop).GetParameterValue(L"Falloff"));
        falloff.RemoveKeys();
        falloff.AddKey(CTime(0.0), CValue(0.0));
        falloff.AddKey(CTime(100.0), CValue(0.0));
    }
    void ChangeRange(const wchar_t* minName, const wchar_t* maxName) {
        // The cases that call this and check kSpansTheRange expect weights from exactly -1000 to
        // 1000.
        Set(L"OpWeightPostProcess", CValue(2L));
        Set(minName, CValue(-1000.0));
        Set(maxName, CValue(1000.0));
    }
    /// One weight of a map.
    static void PutAt(const CRef& map, size_t index, double value) {
        // The whole array is read, one entry changed and the whole array written back.
        std::vector<double> w = ClusterProperty(map).GetElements().GetArray().Std();
        // Guards the write below against an index past the map's element count.
        ASSERT_LT(index, w.size());
        w[index] = value;
        ASSERT_EQ(ClusterProperty(map).GetElements().PutArray(CDoubleArray(w)), CStatus::OK);
    }
    /// Two maps connected and mixed in `mode`, the first holding `bad` at element 4
    /// and at the last one, element 8: the map's values are read two at a time,
    /// and the ninth on its own.
    void MixWithTwoValues(long mode, double bad) {
        // Map a rises 0, 0.1, ..., 0.8 and map b is 0.5 everywhere; the bad values go in after
        // connecting, so in the twin run with 0 only elements 4 and 8 differ.
        CRef a = SourceMap(L"a", 0.0, 0.1);
        Connect(a);
        Connect(SourceMap(L"b", 0.5, 0.0));
        Set(L"OpMode", CValue(mode));
        PutAt(a, 4, bad);
        PutAt(a, 8, bad);
    }
    /// The map's OpMode, and `bad` as its own input weight at element 4.
    void ModeAndInput(long mode, double bad) {
        Set(L"OpMode", CValue(mode));
        // Element 4 is the centre point of the 3 x 3 floor.
        PutAt(map, 4, bad);
    }
    /// An evaluation with the map disabled: the next one in Hold is a capture.
    void EvaluateDisabled() {
        Set(L"Enable", CValue(false));
        // Evaluated at frame 1, so the later read at frame 2 is a separate evaluation.
        At(1.0);
        Set(L"Enable", CValue(true));
    }
    /// Every weight of a map, in turn +huge and -huge.
    static void PutAlternating(const CRef& map, double huge) {
        std::vector<double> w(ClusterProperty(map).GetElements().GetCount());
        // Even indices get +huge and odd ones -huge: of 9 elements, five are +huge and four -huge.
        for (size_t i = 0; i < w.size(); ++i) w[i] = i % 2 ? -huge : huge;
        ASSERT_EQ(ClusterProperty(map).GetElements().PutArray(CDoubleArray(w)), CStatus::OK);
    }
    /// Scales an object's points about the origin.
    void ScalePoints(const wchar_t* object, double k) {
        Primitive primitive = X3DObject(Find(object)).GetActivePrimitive();
        const MATH::CVector3Array p = primitive.GetGeometry().GetPoints().GetPositionArray();
        std::vector<double> xyz;
        // Every coordinate is multiplied by k: a coordinate of 10 scaled by 1e154 becomes 1e155,
        // and its square, 1e310, is past DBL_MAX.
        for (LONG i = 0; i < p.GetCount(); ++i) xyz.insert(xyz.end(), {p[i].GetX() * k, p[i].GetY() * k, p[i].GetZ() * k});
        std::string error;
        ASSERT_TRUE(kvhost::SetPoints(Scene().Get(primitive.GetRef()), xyz, nullptr, error)) << error;
    }
    /// The tension map's reference pose taken on the floor scaled by k; the live floor is then scaled by `live`.
    void TensionPose(double k, double live) {
        ScalePoints(L"floor", k);
        // The reset command reads the pose the floor has now, scaled by k.
        ASSERT_EQ(Run(L"Korvane_kqTensionMapResetPoseCmd", {CustomProperty(prop).GetParameterValue(L"BlobFullPath")})
                      .status,
                  CStatus::OK);
        // Dividing by k undoes the first scaling, so the live floor ends up at its first size
        // times `live`: k 1e-154 and live 1.0 scale it back by 1e154.
        ScalePoints(L"floor", live / k);
    }
    void Delete(const CRef& item) { ASSERT_EQ(Run(L"DeleteObj", {CValue(item)}).status, CStatus::OK); }
    /// Three connexions whose factors cancel but for a sliver, the first one deleted.
    template <class MakeInput>
    void CancellingFactorsOneDeleted(MakeInput make) {
        // The first input is made and connected first, so Factor_0 belongs to it.
        CRef first = make(L"a");
        for (CRef input : {first, make(L"b"), make(L"c")}) Connect(input);
        Set(L"Factor_0", CValue(1000.0));
        Set(L"Factor_1", CValue(-1000.0));
        // Before the deletion the factors sum to 1e-320, so dividing 1000 by that sum would give
        // 1e323, past DBL_MAX.
        Set(L"Factor_2", CValue(1e-320));
        Delete(first);
    }
    /// Two frame files of the cache map, frames 1 and 2, all of their values `a` and `b`;
    /// frame 2 of the scene then reads the time 1.3 and blends them.
    void CacheFiles(double a, double b) {
        const fs::path root = CacheRoot("finite-weights-test");
        // Files sit under the root in Scene_Root/floor, the folder the map reads for the floor.
        const fs::path folder = root / "Scene_Root" / "floor";
        fs::create_directories(folder);
        for (int frame : {1, 2}) {
            // Frame 1's file holds `a` at all 9 elements and frame 2's holds `b`.
            const std::vector<double> w(9, frame == 1 ? a : b);
            // Frames 1 and 2 give the names WeightMapCls_CacheWeightMap.00001.wmc and .00002.wmc.
            FILE* f = std::fopen((folder / ("WeightMapCls_CacheWeightMap.0000" + std::to_string(frame) + ".wmc"))
                                     .string()
                                     .c_str(),
                                 "wb");
            ASSERT_NE(f, nullptr);
            EXPECT_TRUE(kqWriteCacheFile(f, w.data(), long(w.size())));
            // Closed before the map reads it, so the values are flushed to disk.
            std::fclose(f);
        }
        // The cache settings are set only after both files are written.
        Set(L"RootPath", CValue(CString(root.wstring())));
        Set(L"OpMode", CValue(3L));
        Set(L"StartFrame", CValue(1L));
        Set(L"TimingMode", CValue(1L));
        Set(L"TimingScale", CValue(0.3));
    }

    std::vector<double> At(double frame) {
        // Setting the frame makes the map evaluate there; the weights read after it are that
        // frame's output.
        kvhost::SetFrame(frame);
        return Weights(map);
    }

    // Set by Apply and read by Connect.
    std::wstring kind;
    // The applied map and its custom property, found by Apply.
    CRef map, prop;
};

struct Case {
    const char* name;
    const wchar_t* kind;
    const wchar_t* mapName;
    std::function<void(FiniteWeights&)> setup;
    // kFinite only checks that each weight is finite; kAll also compares each one exactly to
    // `all`; kSpansTheRange also checks that the lowest weight is -1000 and the highest 1000.
    enum { kFinite, kAll, kSpansTheRange } check = kFinite;
    double all = 0.0;  // kAll: the weight of every element
};

TEST_F(FiniteWeights, ExtremeSettingsGiveFiniteWeights) {
    const Case cases[] = {
        {"proximity: Near -5, Far 0", L"ProximityMap", L"ProximityWeightMap",
         [](FiniteWeights& t) {
             // A null as the only connexion, so the weights depend on its distance from each
             // point.
             t.Connect(t.Null(L"probe"));
             t.Set(L"Near", CValue(-5.0));
             // Far 0 lies between Near and any positive distance; every weight must come out
             // exactly 0.
             t.Set(L"Far", CValue(0.0));
         },
         Case::kAll, 0.0},
        {"proximity: Far pushed to 0 by the guard", L"ProximityMap", L"ProximityWeightMap",
         [](FiniteWeights& t) {
             t.Connect(t.Null(L"probe"));
             t.Set(L"Near", CValue(-0.0001));
             // Far below Near, with every weight expected to be 0.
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
             // A mesh probe in place of a null, with the same sliver Far and flat falloff.
             t.Connect(t.Grid(L"probe", 2, 2, 20.0));
             t.SliverFarFlatFalloff();
         }},
        {"proximity: a sliver of a factor, range changed", L"ProximityMap", L"ProximityWeightMap",
         [](FiniteWeights& t) {
             t.Connect(t.Null(L"probe"));
             // A sliver factor leaves weights a sliver apart; the range change must still stretch
             // them to -1000 and 1000.
             t.Set(L"Factor_0", CValue(kSliver));
             t.ChangeRange(L"Min", L"Max");
         },
         Case::kSpansTheRange},
        {"mix: average of factors that cancel but for a sliver", L"MixMap", L"MixWeightMap",
         [](FiniteWeights& t) {
             t.Connect(t.SourceMap(L"a", 0.5, 0.0));
             t.Connect(t.SourceMap(L"b", 0.5, 0.0));
             t.Connect(t.SourceMap(L"c", 0.5, 0.0));
             // OpMode 1 is the mode the later cases call average.
             t.Set(L"OpMode", CValue(1L));
             t.Set(L"Factor_0", CValue(1000.0));
             t.Set(L"Factor_1", CValue(-1000.0));
             // The three factors sum to kSliver, so any division by their sum overflows.
             t.Set(L"Factor_2", CValue(kSliver));
             // As with factors summing to 0, the input passes.
             ASSERT_EQ(ClusterProperty(t.map).GetElements().PutArray(CDoubleArray(std::vector<double>(9, 0.25))),
                       CStatus::OK);
         },
         Case::kAll, 0.25},
        {"mix: a sliver of a factor, range changed", L"MixMap", L"MixWeightMap",
         [](FiniteWeights& t) {
             // Inputs of 0 to 0.8 times a factor of kSliver differ by about 1e-311, still
             // subnormal but above 0.
             t.Connect(t.SourceMap(L"a", 0.0, 0.1));
             t.Set(L"OpMode", CValue(2L));
             t.Set(L"Factor_0", CValue(kSliver));
             t.ChangeRange(L"RangeMin", L"RangeMax");
         },
         Case::kSpansTheRange},
        {"smooth: weights a sliver apart, widest radius, most passes, range changed", L"SmoothMap", L"SmoothWeightMap",
         [](FiniteWeights& t) {
             std::vector<double> w(9);
             // Even elements get 0 and odd ones kSliver.
             for (size_t i = 0; i < w.size(); ++i) w[i] = kSliver * double(i % 2);
             ASSERT_EQ(ClusterProperty(t.map).GetElements().PutArray(CDoubleArray(w)), CStatus::OK);
             // Radius 10 and Repeat 10 are the case's widest radius and most passes.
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
             // xyz[0] is the x of the first point: moving it by -7 stretches only the edges that
             // meet that point.
             xyz[0] -= 7.0;
             std::string error;
             ASSERT_TRUE(kvhost::SetPoints(t.Scene().Get(primitive.GetRef()), xyz, nullptr, error)) << error;
             t.Set(L"Factor", CValue(kSliver));
             t.ChangeRange(L"Min", L"Max");
         },
         Case::kSpansTheRange},
        {"gradient curve: a sliver of a factor, range changed", L"GradientCurveMap", L"GradientCurveWeightMap",
         [](FiniteWeights& t) {
             // One curve connexion, with only finiteness checked after the range change.
             t.Connect(t.Line(L"line"));
             t.Set(L"Factor_0", CValue(kSliver));
             t.ChangeRange(L"Min", L"Max");
         }},
        {"cache: the largest timing scale between two frame files", L"CacheMap", L"CacheWeightMap",
         [](FiniteWeights& t) {
             const fs::path root = t.CacheRoot("finite-weights-test");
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
             // A timing scale of DBL_MAX turns any frame above 1 into a time past DBL_MAX.
             t.Set(L"TimingScale", CValue(DBL_MAX));
         }},

        // Extremes of every setting and input, for each live kind: factors of
        // +-1e308 (the parameter keeps them at its bound) and +-1e-320, Near and
        // Far at their bounds, poses squeezed and stretched by 1e+-154, weights of
        // +-1e308, factors that cancel, deleted inputs.
        {"proximity: average of cancelling factors, one object deleted", L"ProximityMap", L"ProximityWeightMap",
         [](FiniteWeights& t) {
             // AddMode false is the average these two cases' titles name.
             t.Set(L"AddMode", CValue(false));
             t.CancellingFactorsOneDeleted([&](const wchar_t* name) { return t.Null(name); });
         }},
        {"proximity: average of cancelling factors, one mesh deleted, range changed", L"ProximityMap",
         L"ProximityWeightMap",
         [](FiniteWeights& t) {
             t.Set(L"AddMode", CValue(false));
             t.CancellingFactorsOneDeleted([&](const wchar_t* name) { return t.Grid(name, 2, 2, 20.0); });
             t.ChangeRange(L"Min", L"Max");
         }},
        {"proximity: huge factors, Near and Far at their bounds, floor stretched", L"ProximityMap",
         L"ProximityWeightMap",
         [](FiniteWeights& t) {
             t.Connect(t.Grid(L"probe", 2, 2, 20.0));
             t.Connect(t.Null(L"centre"));
             // Factors of +-1e308 times a distance above 1 overflow; the floor scaled by 1e154
             // gives distances near 1e155.
             t.Set(L"Factor_0", CValue(1e308));
             t.Set(L"Factor_1", CValue(-1e308));
             t.Set(L"Near", CValue(-1e308));
             t.Set(L"Far", CValue(1e308));
             t.ScalePoints(L"floor", 1e154);
             t.ChangeRange(L"Min", L"Max");
         }},
        {"proximity: a sliver of a factor, floor squeezed, Far a sliver", L"ProximityMap", L"ProximityWeightMap",
         [](FiniteWeights& t) {
             t.Connect(t.Grid(L"probe", 2, 2, 20.0));
             // Squeezed by 1e-154, the floor's distances fall near 1e-153, far above a Far of
             // 1e-320.
             t.Set(L"Factor_0", CValue(-1e-320));
             t.Set(L"Near", CValue(0.0));
             t.Set(L"Far", CValue(1e-320));
             t.ScalePoints(L"floor", 1e-154);
         }},
        {"proximity: huge input weights passed through, range changed", L"ProximityMap", L"ProximityWeightMap",
         [](FiniteWeights& t) {
             t.Connect(t.Null(L"probe"));
             // A factor of 0 lets the input through, so the alternating +-1e308 input reaches the
             // range change, where max minus min would be 2e308.
             t.Set(L"Factor_0", CValue(0.0));
             PutAlternating(t.map, 1e308);
             t.ChangeRange(L"Min", L"Max");
         }},
        {"mix: additive, huge weights, huge factors", L"MixMap", L"MixWeightMap",
         [](FiniteWeights& t) {
             t.ConnectHugeSource(L"a");
             t.ConnectHugeSource(L"b");
             // OpMode 2, additive: 1e308 weights times 1e308 factors give 1e616 before any sum.
             t.Set(L"OpMode", CValue(2L));
             t.Set(L"Factor_0", CValue(1e308));
             t.Set(L"Factor_1", CValue(1e308));
         }},
        {"mix: additive, huge weights, range changed", L"MixMap", L"MixWeightMap",
         [](FiniteWeights& t) {
             t.ConnectHugeSource(L"a");
             t.Set(L"OpMode", CValue(2L));
             t.ChangeRange(L"RangeMin", L"RangeMax");
         }},
        {"mix: maximum, huge weights, a huge negative factor", L"MixMap", L"MixWeightMap",
         [](FiniteWeights& t) {
             t.ConnectHugeSource(L"a");
             // OpMode 3, maximum: -1e308 times -1e308 is 1e616.
             t.Set(L"OpMode", CValue(3L));
             t.Set(L"Factor_0", CValue(-1e308));
         }},
        {"mix: average of cancelling factors, one map deleted", L"MixMap", L"MixWeightMap",
         [](FiniteWeights& t) {
             t.Set(L"OpMode", CValue(1L));
             t.CancellingFactorsOneDeleted([&](const wchar_t* name) { return t.SourceMap(name, 0.5, 0.0); });
         }},
        {"expression: huge input weights, range changed", L"ExpressionMap", L"ExpressionWeightMap",
         [](FiniteWeights& t) { PutAlternating(t.map, 1e308); }},
        {"expression: a text that overflows", L"ExpressionMap", L"ExpressionWeightMap",
         [](FiniteWeights& t) {
             // With w at 10, w * 1e308 is already 1e309, past DBL_MAX.
             t.Set(L"Expression", CValue(L"w * 1e308 * b"));
             ASSERT_EQ(ClusterProperty(t.map).GetElements().PutArray(CDoubleArray(std::vector<double>(9, 10.0))),
                       CStatus::OK);
         }},
        {"expression: a cancelling connexion deleted", L"ExpressionMap", L"ExpressionWeightMap",
         [](FiniteWeights& t) {
             t.Set(L"Expression", CValue(L"w + v0 * w0 + v1 * w1 + v2 * w2"));
             // Each source holds 1e308 at every element, so any term that survives the cancelling
             // factors is huge.
             t.CancellingFactorsOneDeleted([&](const wchar_t* name) { return t.SourceMap(name, 1e308, 0.0); });
         }},
        {"tension: squeezed reference, huge factor", L"TensionMap", L"TensionWeightMap",
         [](FiniteWeights& t) {
             // No post-processing here, so the tension values themselves reach the output.
             t.Set(L"OpWeightPostProcess", CValue(0L));
             t.Set(L"Factor", CValue(1e308));
             // The reference pose is the floor squeezed by 1e-154 and the live pose its first
             // size, so stretch ratios near 1e154 meet a 1e308 factor.
             t.TensionPose(1e-154, 1.0);
         }},
        {"tension: squeezed reference, huge negative factor, range changed", L"TensionMap", L"TensionWeightMap",
         [](FiniteWeights& t) {
             t.Set(L"Factor", CValue(-1e308));
             t.TensionPose(1e-154, 1.0);
             t.ChangeRange(L"Min", L"Max");
         }},
        {"tension: stretched live pose", L"TensionMap", L"TensionWeightMap",
         [](FiniteWeights& t) {
             t.Set(L"OpWeightPostProcess", CValue(0L));
             // Reference at its first size and live floor 1e154 times larger.
             t.TensionPose(1.0, 1e154);
         }},
        {"tension: stretched reference and live pose, a sliver of a factor", L"TensionMap", L"TensionWeightMap",
         [](FiniteWeights& t) {
             t.Set(L"Factor", CValue(1e-320));
             // live / k is 1, so the live floor stays at the stretched reference size: the stretch
             // meets a factor of 1e-320.
             t.TensionPose(1e154, 1e154);
             t.ChangeRange(L"Min", L"Max");
         }},
        {"smooth: huge weights, their mean", L"SmoothMap", L"SmoothWeightMap",
         [](FiniteWeights& t) {
             // Nine weights of 1e308 sum to 9e308, so a mean taken by summing first would
             // overflow; each weight must stay exactly 1e308.
             ASSERT_EQ(ClusterProperty(t.map).GetElements().PutArray(CDoubleArray(std::vector<double>(9, 1e308))),
                       CStatus::OK);
             t.Set(L"Radius", CValue(10L));
             t.Set(L"Repeat", CValue(10L));
         },
         Case::kAll, 1e308},
        {"smooth: huge weights of both signs, range changed", L"SmoothMap", L"SmoothWeightMap",
         [](FiniteWeights& t) {
             PutAlternating(t.map, 1e308);
             t.ChangeRange(L"Min", L"Max");
         }},
        {"cache: the largest weights blended", L"CacheMap", L"CacheWeightMap",
         [](FiniteWeights& t) { t.CacheFiles(DBL_MAX, DBL_MAX); }},
        {"cache: weights of both signs blended", L"CacheMap", L"CacheWeightMap",
         [](FiniteWeights& t) { t.CacheFiles(-DBL_MAX, DBL_MAX); }},
        {"gradient curve: huge factors, floor stretched, range changed", L"GradientCurveMap",
         L"GradientCurveWeightMap",
         [](FiniteWeights& t) {
             t.Connect(t.Line(L"line"));
             t.Connect(t.Line(L"line2"));
             t.Set(L"Factor_0", CValue(1e308));
             t.Set(L"Factor_1", CValue(-1e308));
             // Scaling brings distances near 1e155 that meet factors of +-1e308.
             t.ScalePoints(L"floor", 1e154);
             t.ChangeRange(L"Min", L"Max");
         }},
        {"gradient curve: a curve deleted, floor squeezed", L"GradientCurveMap", L"GradientCurveWeightMap",
         [](FiniteWeights& t) {
             CRef curve = t.Line(L"line");
             t.Connect(curve);
             t.Set(L"Factor_0", CValue(-1e-320));
             t.ScalePoints(L"floor", 1e-154);
             // The curve is deleted after setting up, so the map evaluates with its only connexion
             // gone.
             t.Delete(curve);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty scene, so no object or setting carries over from the one
        // before.
        kvhost::ResetScene();
        Apply(c.kind, c.mapName);
        // A failed ASSERT inside setup returns only from the lambda; the case is still evaluated
        // and checked.
        c.setup(*this);
        // Frame 2 is also the frame CacheFiles' timing reads as 1.3.
        const std::vector<double> w = At(2.0);
        // An ASSERT here ends the whole test, not just this case.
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
        // 5e-324 is the smallest positive double; the result must match the one for a reference of
        // 0, for each factor.
        EXPECT_EQ(kqTensionOf(2.0, 5e-324, factor), 0.0) << factor;
        EXPECT_EQ(kqTensionOf(2.0, 0.0, factor), 0.0) << factor;
    }
    // Nor does a ratio that the factor carries past the largest double, nor a
    // measure that overflowed.
    for (double factor : {1000.0, -1000.0}) EXPECT_EQ(kqTensionOf(1.0, 1e-308, factor), 0.0) << factor;
    // A measure of HUGE_VAL stands for one that overflowed.
    EXPECT_EQ(kqTensionOf(HUGE_VAL, 1.0, 2.0), 0.0);
    EXPECT_EQ(kqTensionOf(HUGE_VAL, HUGE_VAL, 2.0), 0.0);
    // A finite case with a nonzero result, so the zeros above do not come from a function that
    // always returns 0.
    EXPECT_EQ(kqTensionOf(2.0, 1.0, 3.0), 3.0);
}

// A weight that is no number comes in with the scene, a host array or a map
// upstream. A map reading it as an input or a connected weight takes it as 0:
// nothing that is not finite reaches its output, and the output is the one of
// an input of 0 there.
struct InputCase {
    const char* name;
    const wchar_t* kind;
    const wchar_t* mapName;
    /// Builds the row's scene and puts `bad` where the row reads it.
    std::function<void(FiniteWeights&, double bad)> setup;
    // The floor's subdivision: 2 gives 9 points, 3 gives 16.
    int subdiv = 2;
    // By default each row runs with NaN, +inf and -inf.
    std::vector<double> bad = {std::nan(""), HUGE_VAL, -HUGE_VAL};
};

// For each row and bad value, the output with the bad value must be finite and equal, element by
// element, to the output with 0 there.
TEST_F(FiniteWeights, NonFiniteInputWeightsReadAs0) {
    const InputCase cases[] = {
        {"smooth: neighbouring +inf and -inf", L"SmoothMap", L"SmoothWeightMap",
         [](FiniteWeights& t, double bad) {
             PutAt(t.map, 3, bad);
             // In the run with 0.0, -bad is -0.0, which compares equal to 0.0.
             PutAt(t.map, 4, -bad);
         },
         2, {HUGE_VAL}},
        {"smooth: one value on a 4 x 4 grid", L"SmoothMap", L"SmoothWeightMap",
         [](FiniteWeights& t, double bad) {
             std::vector<double> w(16);
             // Weights 0, 0.1, ..., 1.5 on the 16 points, with element 5 replaced below.
             for (size_t i = 0; i < w.size(); ++i) w[i] = 0.1 * double(i);
             ASSERT_EQ(ClusterProperty(t.map).GetElements().PutArray(CDoubleArray(w)), CStatus::OK);
             PutAt(t.map, 5, bad);
         },
         3},
        {"smooth: one value, three passes, range changed", L"SmoothMap", L"SmoothWeightMap",
         [](FiniteWeights& t, double bad) {
             PutAt(t.map, 1, 0.5);
             PutAt(t.map, 4, bad);
             t.Set(L"Repeat", CValue(3L));
             t.ChangeRange(L"Min", L"Max");
         }},
        {"tension: Hold captures the input", L"TensionMap", L"TensionWeightMap",
         [](FiniteWeights& t, double bad) { t.ModeAndInput(0, bad); }},
        {"proximity: factors summing to 0 pass the input", L"ProximityMap", L"ProximityWeightMap",
         [](FiniteWeights& t, double bad) {
             t.Connect(t.Null(L"probe"));
             t.Set(L"Factor_0", CValue(0.0));
             PutAt(t.map, 4, bad);
         }},
        {"mix: average, two values in a connected map", L"MixMap", L"MixWeightMap",
         [](FiniteWeights& t, double bad) { t.MixWithTwoValues(1, bad); }},
        {"mix: additive, two values in a connected map", L"MixMap", L"MixWeightMap",
         [](FiniteWeights& t, double bad) { t.MixWithTwoValues(2, bad); }},
        {"mix: maximum, two values in a connected map, range changed", L"MixMap", L"MixWeightMap",
         [](FiniteWeights& t, double bad) {
             t.MixWithTwoValues(3, bad);
             t.ChangeRange(L"RangeMin", L"RangeMax");
         }},
        {"mix: a connected map on some of the points, spread through its cluster", L"MixMap", L"MixWeightMap",
         [](FiniteWeights& t, double bad) {
             PolygonMesh floor(X3DObject(t.Find(L"floor")).GetActivePrimitive().GetGeometry());
             Cluster some;
             // A cluster holding only points 8, 4 and 2, so the connected map has three weights of
             // its own.
             ASSERT_EQ(floor.AddCluster(L"pnt", L"Some", CLongArray(std::vector<LONG>{8, 4, 2}), some), CStatus::OK);
             CValueArray made = t.Run(L"CreateWeightMap", {CValue(L""), CValue(some.GetRef()), CValue(L"Some"),
                                                           CValue(L""), CValue(false)})
                                    .value;
             ASSERT_EQ(made.GetCount(), 1);
             const CRef part = made[0];
             // The bad value is the second of the three weights.
             ASSERT_EQ(ClusterProperty(part).GetElements().PutArray(CDoubleArray(std::vector<double>{0.25, bad, 0.75})),
                       CStatus::OK);
             t.Connect(part);
             // OpMode 2 is the additive mode of the earlier rows.
             t.Set(L"OpMode", CValue(2L));
         }},
        {"mix: factors summing to 0 pass the input", L"MixMap", L"MixWeightMap",
         [](FiniteWeights& t, double bad) {
             t.Connect(t.SourceMap(L"a", 0.5, 0.0));
             t.Set(L"OpMode", CValue(2L));
             // Factor 0 is the sum the row's title names, so the input passes.
             t.Set(L"Factor_0", CValue(0.0));
             PutAt(t.map, 4, bad);
         }},
        {"mix: Hold captures the input", L"MixMap", L"MixWeightMap",
         [](FiniteWeights& t, double bad) {
             // Runs before ModeAndInput, so the frame-2 evaluation is the one that captures the
             // input.
             t.EvaluateDisabled();
             t.ModeAndInput(0, bad);
         }},
        {"expression: the input w", L"ExpressionMap", L"ExpressionWeightMap",
         [](FiniteWeights& t, double bad) {
             // No post-processing: a point whose call fails reads 0, which a
             // changed range could not tell from the lowest result.
             t.Set(L"PostProcessing", CValue(0L));
             t.Set(L"Expression", CValue(L"w + 1"));
             PutAt(t.map, 4, bad);
         }},
        {"expression: a connected map's w0", L"ExpressionMap", L"ExpressionWeightMap",
         [](FiniteWeights& t, double bad) {
             CRef a = t.SourceMap(L"a", 0.5, 0.0);
             t.Connect(a);
             t.Set(L"PostProcessing", CValue(0L));
             t.Set(L"Expression", CValue(L"w0 + 1"));
             // The bad value goes into the connected map, not the mix map's own input.
             PutAt(a, 4, bad);
         }},
        {"cache: Hold passes the input", L"CacheMap", L"CacheWeightMap",
         [](FiniteWeights& t, double bad) { t.ModeAndInput(0, bad); }},
        {"cache: the input recorded in memory", L"CacheMap", L"CacheWeightMap",
         [](FiniteWeights& t, double bad) {
             // Frame 2, read below, lies between StartFrame 1 and EndFrame 5.
             t.Set(L"StartFrame", CValue(1L));
             t.Set(L"EndFrame", CValue(5L));
             t.ModeAndInput(1, bad);
         }},
    };
    for (const InputCase& c : cases) {
        for (double bad : c.bad) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(bad));
            std::vector<double> w[2];
            for (int run = 0; run < 2; ++run) {
                kvhost::ResetScene();
                Apply(c.kind, c.mapName, c.subdiv);
                // Only the first run gets the bad value; the second puts 0.0 in the same place.
                c.setup(*this, run == 0 ? bad : 0.0);
                w[run] = At(2.0);
            }
            // E.g. subdiv 3 gives 4 x 4 = 16 points.
            const size_t points = size_t((c.subdiv + 1) * (c.subdiv + 1));
            ASSERT_EQ(w[0].size(), points);
            ASSERT_EQ(w[1].size(), points);
            for (size_t i = 0; i < points; ++i) {
                EXPECT_TRUE(std::isfinite(w[0][i])) << "element " << i << ": " << w[0][i];
                // Exact equality: a bad value must act just as a 0 would, not merely stay finite.
                EXPECT_EQ(w[0][i], w[1][i]) << "element " << i;
            }
        }
    }
}

// What the cache map writes to a frame file is what it outputs: a weight that
// is no number is written as 0, so that no frame file carries it.
TEST_F(FiniteWeights, CacheMapWritesANonFiniteInputAs0) {
    Apply(L"CacheMap", L"CacheWeightMap");
    const fs::path root = CacheRoot("finite-inputs-test");
    fs::create_directories(root);
    Set(L"RootPath", CValue(CString(root.wstring())));
    // OpMode 4 is the mode that makes the frame-1 evaluation below write a frame file.
    Set(L"OpMode", CValue(4L));
    std::vector<double> input(9);
    // Weights 0, 0.1, ..., 0.8, then elements 2, 4 and 6 replaced with NaN, +inf and -inf.
    for (size_t i = 0; i < input.size(); ++i) input[i] = 0.1 * double(i);
    input[2] = std::nan("");
    input[4] = HUGE_VAL;
    input[6] = -HUGE_VAL;
    ASSERT_EQ(ClusterProperty(map).GetElements().PutArray(CDoubleArray(input)), CStatus::OK);
    // Reading frame 1 evaluates the map, which writes the file and gives the output compared
    // below.
    const std::vector<double> out = At(1.0);

    std::vector<fs::path> files;
    // The file is looked for anywhere under the root, so the test does not depend on the folder
    // layout the map uses.
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
        if (e.path().extension() == ".wmc") files.push_back(e.path());
    // Exactly one frame file, since only one frame was evaluated.
    ASSERT_EQ(files.size(), 1u);
    FILE* f = std::fopen(files[0].string().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    long count = 0;
    std::vector<double> written;
    // The count is read first; the values are read only if it succeeds, and as many as it says.
    const bool read = kqReadCacheCount(f, count) && kqReadCacheValues(f, count, written);
    // The file is closed and the root removed before the ASSERT, so a failed read leaves neither
    // behind.
    std::fclose(f);
    fs::remove_all(root);
    ASSERT_TRUE(read);
    std::vector<double> expected = input;
    // Only the three bad elements become 0; the rest are the very values put in.
    expected[2] = expected[4] = expected[6] = 0.0;
    EXPECT_EQ(written, expected);
    // The same expected array for both, so the file holds exactly what the map output.
    EXPECT_EQ(out, expected);
}

}  // namespace
