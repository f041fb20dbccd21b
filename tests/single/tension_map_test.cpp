// The tension map: the neighbour measure and the reference blob its reset
// command writes, and the operator comparing the live mesh with that blob.
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>

#include "builtin_commands.h"
#include "host_fixture.h"

namespace {

using namespace XSI;

const wchar_t* const kSizeMessage =
    L"UserDataBlob has not the expected Size, please refresh it by clicking on the Reset Reference Pose button";

class TensionMap : public kvtest::HostTest {
public:
    CRef MeshObject(const wchar_t* name, const std::vector<std::array<double, 3>>& points,
                    const std::vector<std::vector<int>>& polygons) {
        kvhost::MeshData mesh;
        std::string error;
        EXPECT_TRUE(kvhost::MeshFromPoints(points, polygons, mesh, error)) << error;
        kvhost::Node* n = kvhost::AddMeshObject(name, mesh, 0, error);
        EXPECT_NE(n, nullptr) << error;
        return Scene().Ref(n);
    }

    static CRef AddBlob(const CRef& object) {
        return SceneItem(object).AddProperty(L"UserDataBlob", false, L"TensionMapBlob");
    }

    static std::vector<double> BlobValues(const CRef& blob) {
        const unsigned char* bytes = nullptr;
        unsigned int size = 0;
        UserDataBlob(blob).GetValue(bytes, size);
        std::vector<double> values(size / 8);
        if (size) std::memcpy(values.data(), bytes, values.size() * 8);
        EXPECT_EQ(size % 8, 0u);
        return values;
    }

    static void PutBlob(const CRef& blob, const std::vector<double>& values) {
        UserDataBlob(blob).PutValue(reinterpret_cast<const unsigned char*>(values.data()),
                                    static_cast<unsigned int>(values.size() * 8));
    }

    kvtest::CommandResult Reset(const CValue& items) { return Run(L"Korvane_kqTensionMapResetPoseCmd", {items}); }

    // A tension map on `object` over `cluster` (every point when null), with its
    // property, a blob reset on the current pose, and the operator.
    void Build(const CRef& object, const CRef& cluster = CRef()) {
        mesh = object;
        kvtest::CommandResult r = Run(
            L"CreateWeightMap", {CValue(L""), CValue(cluster.IsValid() ? cluster : object), CValue(L"TensionWeightMap")});
        ASSERT_EQ(r.status, CStatus::OK);
        map = CValueArray(r.value)[0];
        prop = SceneItem(SIObject(map).GetParent())
                   .AddProperty(L"Korvane_kqTensionMapProp", false, L"TensionWeightMap_TensionMap");
        ASSERT_TRUE(CustomProperty(prop).IsValid());
        blob = AddBlob(object);
        Set(L"BlobFullPath", CValue(SIObject(blob).GetFullName()));
        ASSERT_EQ(Reset(CValue(blob)).status, CStatus::OK);
        r = Run(L"ApplyOp", {CValue(L"kqTensionMapOp"), CValue(map.GetAsText() + L";" + object.GetAsText() + L";" +
                                                               prop.GetAsText() + L";" + blob.GetAsText())});
        ASSERT_EQ(r.status, CStatus::OK);
        op = CValueArray(r.value)[0];
        ASSERT_TRUE(op.IsValid());
    }

    void Set(const CString& name, const CValue& value) {
        ASSERT_EQ(CustomProperty(prop).PutParameterValue(name, value), CStatus::OK) << name.GetAsciiString();
    }
    CValue Get(const CString& name) { return CustomProperty(prop).GetParameterValue(name); }

    std::vector<double> Points() {
        const MATH::CVector3Array p =
            X3DObject(mesh).GetActivePrimitive().GetGeometry().GetPoints().GetPositionArray();
        std::vector<double> xyz;
        for (long i = 0; i < p.GetCount(); ++i) xyz.insert(xyz.end(), {p[i].GetX(), p[i].GetY(), p[i].GetZ()});
        return xyz;
    }
    void PutPoints(const std::vector<double>& xyz) {
        std::string error;
        ASSERT_TRUE(kvhost::SetPoints(Scene().Get(X3DObject(mesh).GetActivePrimitive().GetRef()), xyz, nullptr, error))
            << error;
    }
    void Scale(double k) {
        std::vector<double> xyz = Points();
        // About a centre off the origin: only the distances may matter.
        for (size_t i = 0; i < xyz.size(); ++i) xyz[i] = (xyz[i] - double(i % 3 + 1)) * k + double(i % 3 + 1);
        PutPoints(xyz);
    }

    std::vector<double> EvaluateAt(double frame) {
        kvhost::SetFrame(frame);
        return Weights(map);
    }

    long ErrorCount(const std::wstring& text) const {
        long n = 0;
        for (const auto& l : kvhost::TheScene().log)
            if (l.text == text && l.severity == siErrorMsg) ++n;
        return n;
    }

    // A 3 x 3 grid of unit squares: 16 points, 9 quads.
    CRef UnitGrid() { return Grid(L"floor", 3, 3, 3.0); }

    CRef mesh, map, prop, blob, op;
};

void ExpectAll(const std::vector<double>& w, size_t count, double value) {
    ASSERT_EQ(w.size(), count);
    for (size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], value, 1e-12) << "element " << i;
}

// ---- the reference blob ---------------------------------------------------------------

TEST_F(TensionMap, ResetWritesTheMeasureOfEveryVertex) {
    struct Case {
        const char* name;
        std::vector<std::array<double, 3>> points;
        std::vector<std::vector<int>> polygons;
        std::vector<double> expected;
    };
    const double g = 4.0 / 3.0;  // any vertex of a regular grid of unit squares
    const Case cases[] = {
        // Corners with edges a and b give (a^2 + b^2) / 2.
        {"one triangle", {{0, 0, 0}, {3, 0, 0}, {0, 0, 4}}, {{0, 1, 2}}, {12.5, 17.0, 20.5}},
        // Vertex 3 sits on vertex 0: never counted for 0, which counts 2 twice.
        {"a coincident vertex and a shared neighbour",
         {{0, 0, 0}, {3, 0, 0}, {0, 0, 4}, {0, 0, 0}},
         {{0, 1, 2}, {0, 2, 3}},
         {41.0 / 3.0, 17.0, 73.0 / 4.0, 16.0}},
        {"an unused point measures 0", {{0, 0, 0}, {3, 0, 0}, {0, 0, 4}, {9, 9, 9}}, {{0, 1, 2}}, {12.5, 17.0, 20.5, 0}},
        {"a collapsed triangle measures 0", {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, {{0, 1, 2}}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvhost::ResetScene();
        CRef object = MeshObject(L"tri", c.points, c.polygons);
        CRef b = AddBlob(object);
        ASSERT_EQ(Reset(CValue(b)).status, CStatus::OK);
        const std::vector<double> values = BlobValues(b);
        ASSERT_EQ(values.size(), c.expected.size());
        for (size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i], c.expected[i], 1e-12) << "vertex " << i;
    }

    // Interior, border and corner vertices of a grid all measure 4/3 s^2.
    kvhost::ResetScene();
    CRef b = AddBlob(Grid(L"floor", 3, 3, 6.0));
    Reset(CValue(b));
    ExpectAll(BlobValues(b), 16, g * 4.0);
}

TEST_F(TensionMap, ResetTakesBlobsByNameOrReferenceAndPassesOverTheRest) {
    CRef floor = mesh = UnitGrid();
    CRef b = AddBlob(floor);
    CRef lineBlob = AddBlob(Scene().Ref(kvhost::AddCurveObject(L"line", kvhost::NurbsCurveListModel(), 0)));
    PutBlob(lineBlob, {7.0});
    // A blob whose parent is no 3D object is passed over as silently.
    Cluster part;
    ASSERT_EQ(X3DObject(floor).GetActivePrimitive().GetGeometry().AddCluster(L"pnt", L"part",
                                                                             CLongArray(std::vector<LONG>{0}), part),
              CStatus::OK);
    CRef clusterBlob = AddBlob(part.GetRef());
    ASSERT_TRUE(clusterBlob.IsValid());
    PutBlob(clusterBlob, {5.0});

    // By full name, as the page sends it, among items that are no blob.
    ASSERT_EQ(Reset(CValue(L"floor, nothing.here, floor.TensionMapBlob, " + SIObject(clusterBlob).GetFullName()))
                  .status,
              CStatus::OK);
    ExpectAll(BlobValues(b), 16, 4.0 / 3.0);
    EXPECT_EQ(BlobValues(clusterBlob), std::vector<double>{5.0});
    const auto& log = Scene().log;
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].text, L"[KorvanePlugin] [ Reset TensionMap Pose ]");
    EXPECT_EQ(log[2].text, L"Setting TensionMap Reference Pose : UserDataBlob floor.TensionMapBlob");
    EXPECT_EQ(log[2].severity, siInfoMsg);

    // By reference, as the apply step sends it: the values follow the new pose.
    Scene().log.clear();
    PutBlob(b, {1.0});
    Scale(3.0);
    ASSERT_EQ(Reset(CValue(b)).status, CStatus::OK);
    ExpectAll(BlobValues(b), 16, 12.0);

    // A blob on an object that is no polygon mesh keeps what it held.
    Scene().log.clear();
    ASSERT_EQ(Reset(CValue(lineBlob)).status, CStatus::OK);
    EXPECT_EQ(BlobValues(lineBlob), std::vector<double>{7.0});
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[2].text, L"Object line is not a valid PolygonMesh");
    EXPECT_EQ(log[2].severity, siWarningMsg);

    // Nothing to reset: the welcome and closing lines only.
    Scene().log.clear();
    EXPECT_EQ(Reset(CValue(L"")).status, CStatus::OK);
    EXPECT_EQ(log.size(), 3u);
}

// ---- the operator ------------------------------------------------------------------------

struct PoseCase {
    const char* name;
    std::function<void(TensionMap&)> setup;
    double expected;  // at every element
};

TEST_F(TensionMap, TensionAgainstTheReferencePose) {
    const PoseCase cases[] = {
        {"the reset pose gives 0", [](TensionMap& t) { t.Set(L"OpWeightPostProcess", CValue(0L)); }, 0.0},
        {"twice the size under the defaults clamps to 1", [](TensionMap& t) { t.Scale(2.0); }, 1.0},
        {"twice the size gives 3 x Factor",
         [](TensionMap& t) {
             t.Scale(2.0);
             t.Set(L"OpWeightPostProcess", CValue(0L));
             t.Set(L"Factor", CValue(0.5));
         },
         1.5},
        {"half the size gives -0.75 x Factor",
         [](TensionMap& t) {
             t.Scale(0.5);
             t.Set(L"OpWeightPostProcess", CValue(0L));
             t.Set(L"Factor", CValue(2.0));
         },
         -1.5},
        {"modes 3 and 4 compute as mode 1",
         [](TensionMap& t) {
             t.Scale(0.5);
             t.Set(L"OpMode", CValue(4L));
         },
         -0.75},
        {"Clamp with Min not below Max gives Min",
         [](TensionMap& t) {
             t.Scale(2.0);
             t.Set(L"Min", CValue(0.25));
             t.Set(L"Max", CValue(0.25));
         },
         0.25},
    };
    for (const PoseCase& c : cases) {
        SCOPED_TRACE(c.name);
        kvhost::ResetScene();
        Build(UnitGrid());
        c.setup(*this);
        ExpectAll(EvaluateAt(1), 16, c.expected);
        EXPECT_EQ(ErrorCount(kSizeMessage), 0);
    }
}

// The range is tracked over the whole mesh, not over the cluster's elements.
TEST_F(TensionMap, ChangeRangeUsesTheExtremesOfTheWholeMesh) {
    CRef floor = UnitGrid();
    Cluster part;
    ASSERT_EQ(X3DObject(floor).GetActivePrimitive().GetGeometry().AddCluster(L"pnt", L"part", CLongArray(std::vector<LONG>{0, 15}),
                                                                             part),
              CStatus::OK);
    Build(floor, part.GetRef());
    std::vector<double> xyz = Points();
    xyz[3 * 5 + 1] = 1.0;  // lift an interior point: its neighbours stretch
    PutPoints(xyz);
    Set(L"OpWeightPostProcess", CValue(2L));
    Set(L"Min", CValue(0.0));
    Set(L"Max", CValue(1.0));

    // Point 5 measures 7/3 against 4/3, tension 0.75, the mesh's maximum; the
    // unmoved points give the minimum, 0. Point 0 shares a quad with it and
    // measures 5/3: 0.25, remapped to 1/3. Tracking the two elements alone
    // would have remapped it to 1.
    const std::vector<double> w = EvaluateAt(1);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_NEAR(w[0], 1.0 / 3.0, 1e-12);
    EXPECT_NEAR(w[1], 0.0, 1e-12);
}

TEST_F(TensionMap, ABlobOfTheWrongSizeGivesZerosUntilReset) {
    Build(UnitGrid());
    Scale(2.0);
    PutBlob(blob, std::vector<double>(15, 1.0));  // written for another mesh
    Set(L"OpMode", CValue(2L));
    ExpectAll(EvaluateAt(1), 16, 0.0);
    ExpectAll(EvaluateAt(2), 16, 0.0);
    EXPECT_EQ(ErrorCount(kSizeMessage), 2);
    EXPECT_FALSE(LogHas(L"[KorvanePlugin] >> " + std::wstring(kSizeMessage)));

    // A new reference: frames already cached keep their zeros, a new frame computes.
    Reset(CValue(blob));
    Scale(2.0);
    ExpectAll(EvaluateAt(1), 16, 0.0);
    ExpectAll(EvaluateAt(3), 16, 1.0);
    EXPECT_EQ(ErrorCount(kSizeMessage), 2);

    // Rebuilding the cache computes frame 1 again.
    Set(L"CleanCacheIdx", CValue(long(Get(L"CleanCacheIdx")) + 1));
    ExpectAll(EvaluateAt(1), 16, 1.0);

    // An empty blob, never written, does not match either.
    PutBlob(blob, {});
    Set(L"OpMode", CValue(1L));
    ExpectAll(EvaluateAt(1), 16, 0.0);
    EXPECT_EQ(ErrorCount(kSizeMessage), 3);
}

// A zero reference must not be divided by: the vertex shows no tension. A live
// collapse against a good reference is full compression.
TEST_F(TensionMap, DegenerateMeasuresGiveNumbers) {
    const std::vector<std::array<double, 3>> collapsed = {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
    Build(MeshObject(L"tri", collapsed, {{0, 1, 2}}));
    Set(L"OpWeightPostProcess", CValue(0L));
    PutPoints({0, 0, 0, 3, 0, 0, 0, 0, 4});
    ExpectAll(EvaluateAt(1), 3, 0.0);

    Reset(CValue(blob));
    PutPoints({1, 1, 1, 1, 1, 1, 1, 1, 1});
    ExpectAll(EvaluateAt(2), 3, -1.0);

    // Under Change Range the same values stay finite.
    Set(L"OpWeightPostProcess", CValue(2L));
    for (double w : EvaluateAt(3)) EXPECT_TRUE(std::isfinite(w));
}

// Only a zero or missing reference is passed over; any other value divides.
TEST_F(TensionMap, ReferencesTheResetNeverWrites) {
    struct Case {
        const char* name;
        double reference;
        double expected;  // every vertex of the unit grid measures 4/3
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"the measure itself", 4.0 / 3.0, 0.0},
        {"half the measure", 2.0 / 3.0, 1.0},
        {"a negative reference", -4.0 / 3.0, -2.0},
        {"an infinite reference", inf, -1.0},
        {"zero", 0.0, 0.0},
        {"not a number", std::nan(""), 0.0},
    };
    Build(UnitGrid());
    Set(L"OpWeightPostProcess", CValue(0L));
    std::vector<double> forged(16, 4.0 / 3.0);
    for (size_t i = 0; i < std::size(cases); ++i) forged[i] = cases[i].reference;
    PutBlob(blob, forged);
    const std::vector<double> w = EvaluateAt(1);
    ASSERT_EQ(w.size(), 16u);
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_NEAR(w[i], cases[i].expected, 1e-12) << cases[i].name;
}

// Disabling leaves the last weights whatever the mesh does; the next Hold
// captures the map's input afresh, not what was held before.
TEST_F(TensionMap, DisablingKeepsTheWeightsAndHoldCapturesAfresh) {
    Build(UnitGrid());
    Scale(2.0);
    ExpectAll(EvaluateAt(1), 16, 1.0);
    Set(L"Enable", CValue(false));
    Scale(0.5);
    ExpectAll(EvaluateAt(2), 16, 1.0);

    auto input = [&](double w) {
        ClusterProperty(map).GetElements().PutArray(CDoubleArray(std::vector<double>(16, w)));
    };
    Set(L"Enable", CValue(true));
    Set(L"OpMode", CValue(0L));
    input(0.25);
    ExpectAll(EvaluateAt(3), 16, 0.25);
    Set(L"Enable", CValue(false));
    input(0.5);
    ExpectAll(EvaluateAt(4), 16, 0.25);
    Set(L"Enable", CValue(true));
    ExpectAll(EvaluateAt(5), 16, 0.5);
}

TEST_F(TensionMap, BlobFullPathFollowsARenaming) {
    Build(UnitGrid());
    EXPECT_EQ(Get(L"BlobFullPath").GetAsText(), L"floor.TensionMapBlob");
    ASSERT_EQ(X3DObject(mesh).PutName(L"ground"), CStatus::OK);
    Set(L"OpMode", CValue(0L));  // Hold reads no geometry, yet still follows the name
    EvaluateAt(2);
    EXPECT_EQ(Get(L"BlobFullPath").GetAsText(), L"ground.TensionMapBlob");
}

}  // namespace
