// Live-map state, the per-frame cache and the evaluation skeleton of the cached kinds.
#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>

#include "host_fixture.h"
#include "kqLiveMapOp.h"

namespace {

using XSI::CDoubleArray;
using XSI::CValue;

// ---- the cache on its own ------------------------------------------------------------

TEST(FrameCache, OperationsHonourTheRange) {
    CFrameCache cache;
    cache.lStartFrame = 3;
    cache.lEndFrame = 5;
    cache.lNbElements = 2;
    // CreateNewCache sizes both vectors from the range, end - start + 1 slots (5 - 3 + 1 = 3
    // here), and every slot starts invalid.
    cache.CreateNewCache();
    ASSERT_EQ(cache.pCacheSlots.size(), 3u);
    ASSERT_EQ(cache.pCacheValid.size(), 3u);
    for (long f = 3; f <= 5; ++f) EXPECT_FALSE(cache.IsCacheValidAtFrame(f)) << f;

    CDoubleArray stored(std::vector<double>{1.0, 2.0});
    // PutCacheValue, SetCacheIsValidNow, IsCacheValidNow and GetCacheValue all act on
    // lCurrentFrame, so it is set before the store.
    cache.lCurrentFrame = 5;
    cache.PutCacheValue(stored);
    cache.SetCacheIsValidNow();
    stored[0] = 99.0;  // the slot holds a copy
    EXPECT_TRUE(cache.IsCacheValidNow());
    // Both reads, by the current frame and by number, give the values as stored, not the later
    // change to stored[0].
    EXPECT_EQ(cache.GetCacheValue().Std(), (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(cache.GetCacheValueAtFrame(5).Std(), (std::vector<double>{1.0, 2.0}));
    EXPECT_FALSE(cache.IsCacheValidAtFrame(4));
    EXPECT_TRUE(cache.GetCacheValueAtFrame(4).Std().empty()) << "a slot never stored is empty";

    // Just outside either end: never valid, stores dropped, reads give zeros.
    for (long f : {2L, 6L}) {
        // Frames 2 and 6 are one step past each end of the range 3..5.
        cache.lCurrentFrame = f;
        cache.PutCacheValue(CDoubleArray(std::vector<double>{7.0, 7.0}));
        cache.SetCacheIsValidNow();
        EXPECT_FALSE(cache.IsCacheValidNow()) << f;
        // The zeros come lNbElements wide, here two.
        EXPECT_EQ(cache.GetCacheValue().Std(), (std::vector<double>{0.0, 0.0})) << f;
    }
    // The dropped stores did not reach the slot of any frame in range.
    EXPECT_EQ(cache.GetCacheValueAtFrame(5).Std(), (std::vector<double>{1.0, 2.0}));

    cache.CreateNewCache();
    EXPECT_FALSE(cache.IsCacheValidAtFrame(5)) << "a rebuild forgets every frame";

    cache.ClearCache();
    EXPECT_FALSE(cache.HasCache());
    EXPECT_EQ(cache.pCacheSlots.capacity(), 0u) << "a cleared cache gives its memory back";
    // Without slots a frame in range behaves as one out of range.
    cache.lCurrentFrame = 4;
    cache.PutCacheValue(stored);
    cache.SetCacheIsValidNow();
    EXPECT_FALSE(cache.IsCacheValidNow());
    // The zeros are still two wide, so ClearCache leaves lNbElements as it was.
    EXPECT_EQ(cache.GetCacheValue().Std(), (std::vector<double>{0.0, 0.0}));

    cache.lStartFrame = 10;
    cache.lEndFrame = 5;
    cache.CreateNewCache();
    // 5 - 10 + 1 would be -4 slots, yet the size comes out as 1.
    EXPECT_EQ(cache.pCacheSlots.size(), 1u) << "an end before the start still gets one slot";
}

TEST(FrameCache, RoundsFramesInSinglePrecisionHalfAwayFromZero) {
    // Each row pairs a frame with the slot number it rounds to. 2.4999 stays below the half and
    // gives 2. NaN, like the values past the int range, ends at INT_MIN.
    const struct {
        double frame;
        long expected;
    } cases[] = {
        {2.5, 3},
        {-2.5, -3},
        {2.4999, 2},
        {2.4999999, 3},    // 2.5 once in single precision
        {0.49999997, 1},   // the sum with 0.5 rounds up in single precision
        {-0.9, -1},
        {-0.4, 0},
        {0.0, 0},
        {1e12, INT_MAX},   // saturates instead of overflowing
        {-1e12, INT_MIN},
        {std::nan(""), INT_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(kqRoundFrame(c.frame), c.expected) << c.frame;
}

TEST(FrameCache, PrepareCacheRebuildsKeepsOrClears) {
    // The state before every row: caching over 1..100, frame 50 stored, index 0.
    const auto filled = [](CLiveMapOp& state, CFrameCache& cache) {
        // lLastMode 2 is the caching mode that the rows' opMode 2 matches.
        state.lLastMode = 2;
        cache.lStartFrame = 1;
        cache.lEndFrame = 100;
        cache.lCleanCacheIdx = 0;
        cache.CreateNewCache();
        cache.lCurrentFrame = 50;
        cache.PutCacheValue(CDoubleArray(std::vector<double>{0.5}));
        cache.SetCacheIsValidNow();
    };
    // kKept means frame 50's slot survives, kRebuilt means fresh slots sized from the row's range
    // with none valid, kCleared means no slots at all.
    enum Outcome { kKept, kRebuilt, kCleared };
    // A differing start, end or clean index, or a last mode other than 2, forces a rebuild. An
    // opMode of 0, 1, 3 or 4 drops the cache whatever the last mode was.
    const struct {
        const char* what;
        long lastMode, opMode, start, end, clean;
        double frame;
        Outcome outcome;
        bool valid;
    } cases[] = {
        {"same settings reuse the frame", 2, 2, 1, 100, 0, 50.0, kKept, true},
        {"another frame is not valid yet", 2, 2, 1, 100, 0, 51.0, kKept, false},
        {"a frame out of range is never valid", 2, 2, 1, 100, 0, 0.0, kKept, false},
        {"StartFrame changed", 2, 2, 2, 100, 0, 50.0, kRebuilt, false},
        {"EndFrame changed", 2, 2, 1, 99, 0, 50.0, kRebuilt, false},
        {"CleanCacheIdx changed", 2, 2, 1, 100, 1, 50.0, kRebuilt, false},
        {"previous evaluation live", 1, 2, 1, 100, 0, 50.0, kRebuilt, false},
        {"disabled in between", -1, 2, 1, 100, 0, 50.0, kRebuilt, false},
        {"entering Hold", 2, 0, 1, 100, 0, 50.0, kCleared, false},
        {"live", 2, 1, 1, 100, 0, 50.0, kCleared, false},
        {"mode 3 behaves as live", 2, 3, 1, 100, 0, 50.0, kCleared, false},
        {"mode 4 behaves as live", 2, 4, 5, 6, 0, 50.0, kCleared, false},
    };
    for (const auto& c : cases) {
        CLiveMapOp state;
        CFrameCache cache;
        filled(state, cache);
        // Overriding after filled lets a row pretend the previous evaluation ran in another mode
        // while the cache itself stays as caching mode left it.
        state.lLastMode = c.lastMode;
        // The result tells whether the rounded frame already has a valid slot after any rebuild,
        // so a rebuilt or cleared cache always answers false.
        const bool valid = PrepareCache(state, cache, c.frame, c.opMode, c.start, c.end, c.clean);
        EXPECT_EQ(valid, c.valid) << c.what;
        EXPECT_EQ(state.lLastMode, c.lastMode) << c.what << ": the skeleton, not PrepareCache, owns lLastMode";
        EXPECT_EQ(cache.lStartFrame, c.start) << c.what;
        EXPECT_EQ(cache.lEndFrame, c.end) << c.what;
        EXPECT_EQ(cache.lCurrentFrame, kqRoundFrame(c.frame)) << c.what;
        switch (c.outcome) {
        case kKept:
            EXPECT_TRUE(cache.IsCacheValidAtFrame(50)) << c.what;
            break;
        case kRebuilt:
            ASSERT_TRUE(cache.HasCache()) << c.what;
            // With StartFrame 2 and EndFrame 100 this is 99 slots.
            EXPECT_EQ(long(cache.pCacheSlots.size()), c.end - c.start + 1) << c.what;
            EXPECT_FALSE(cache.IsCacheValidAtFrame(50)) << c.what;
            EXPECT_EQ(cache.lCleanCacheIdx, c.clean) << c.what;
            break;
        case kCleared:
            EXPECT_FALSE(cache.HasCache()) << c.what;
            EXPECT_EQ(cache.lCleanCacheIdx, 0) << c.what << ": only caching mode takes the index";
            break;
        }
    }
}

// Only NaN and the infinities, of either sign, read as 0; every finite value,
// the extremes, the subnormals and -0 included, stays as it is.
TEST(FiniteWeightsRead, NonFiniteValuesReadAs0AndNothingElseChanges) {
    // DBL_MIN is the smallest normal value, 5e-324 is the smallest subnormal, and -0.0 is the only
    // value whose sign alone could be lost.
    const double finite[] = {0.0, -0.0, 1.0, -1.0, DBL_MAX, -DBL_MAX, DBL_MIN, 5e-324, -5e-324, 0.5};
    XSI::CDoubleArray same(std::vector<double>(std::begin(finite), std::end(finite)));
    EXPECT_EQ(kqZeroNonFinite(same), 0);
    for (size_t i = 0; i < std::size(finite); ++i) {
        EXPECT_EQ(same[XSI::LONG(i)], finite[i]) << i;
        // -0.0 == 0.0 holds, so only the sign check shows that -0.0 was not rewritten as +0.0.
        EXPECT_EQ(std::signbit(same[XSI::LONG(i)]), std::signbit(finite[i])) << i;
    }

    const double bad[] = {std::nan(""), -std::nan(""), HUGE_VAL, -HUGE_VAL,
                          std::numeric_limits<double>::signaling_NaN()};
    for (double b : bad) {
        // At the first and a middle place, the last one the scan reads eight at a
        // time and the last one of all.
        for (size_t at : {size_t(0), size_t(17), size_t(31), size_t(36)}) {
            // With 37 values, indices 0 to 31 fill four groups of eight and 32 to 36 are left
            // over.
            std::vector<double> w(37, 0.25);
            w[at] = b;
            XSI::CDoubleArray a(w);
            // The return value counts the values replaced, one here.
            EXPECT_EQ(kqZeroNonFinite(a), 1) << b << " at " << at;
            w[at] = 0.0;
            // Only the bad position turns to 0, and all the 0.25 values stay as they were.
            EXPECT_EQ(a.Std(), w) << b << " at " << at;
        }
    }
    XSI::CDoubleArray several(std::vector<double>{HUGE_VAL, 1.0, std::nan(""), -HUGE_VAL});
    // -HUGE_VAL counts like HUGE_VAL, and the finite 1.0 between them is kept.
    EXPECT_EQ(kqZeroNonFinite(several), 3);
    EXPECT_EQ(several.Std(), (std::vector<double>{0.0, 1.0, 0.0, 0.0}));
    XSI::CDoubleArray empty;
    EXPECT_EQ(kqZeroNonFinite(empty), 0);
}

TEST(FrameCache, ParameterByPositionStaysInsideTheProperty) {
    XSI::CParameterRefArray none;
    // An empty array has no position 0, and -1 is before every position, so both read as an empty
    // value instead of reaching outside the array.
    EXPECT_TRUE(kqParamValue(none, 0).IsEmpty());
    EXPECT_TRUE(kqParamValue(none, -1).IsEmpty());
    EXPECT_FALSE(bool(kqParamValue(none, 0))) << "a property without Enable reads as disabled";
}

// ---- the skeleton on a real operator ---------------------------------------------------------

// A cached kind whose weights say which computation made them: computation n
// writes n + element index / 1000, so a replayed frame shows an older n.
struct CountingKind : CLiveMapOp, CFrameCache {
    // reads counts ReadParameters calls, so a test can tell whether the skeleton got past the
    // Enable check.
    int reads = 0;
    int computes = 0;
    void ReadParameters(CLiveEvaluation&) { ++reads; }
    void Compute(CLiveEvaluation& eval, CDoubleArray& result) {
        ++computes;
        // The skeleton must size result to the input weight and element counts before calling
        // Compute.
        EXPECT_EQ(eval.inputWeights.GetCount(), result.GetCount());
        EXPECT_EQ(eval.elements.GetCount(), result.GetCount());
        for (XSI::LONG i = 0; i < result.GetCount(); ++i) result[i] = computes + eval.elements[i] / 1000.0;
    }
};

const CCachedKindDesc kDesc = {2, 1, 5, 6, 7};

class CachedUpdate : public kvtest::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        XSI::CRef grid = Grid(L"grid", 1, 1);  // 4 points
        // The fifth argument, false, and the empty texts are passed as the host fixture takes
        // them. The map comes back as the first entry of the returned array.
        auto made = Run(L"CreateWeightMap", {CValue(L""), CValue(grid), CValue(L"Map"), CValue(L""), CValue(false)});
        ASSERT_TRUE(made.status.Succeeded());
        map = XSI::CValueArray(made.value)[0];
        XSI::Cluster cluster(XSI::SIObject(map).GetParent());
        // The property sits on the map's cluster, beside the map.
        prop = XSI::CustomProperty(XSI::SceneItem(cluster).AddProperty(L"CustomProperty", false, L"Props"));
        ASSERT_TRUE(prop.IsValid());
        // The positions the cached kinds read.
        prop.AddParameter(L"Enable", CValue::siBool, 5, L"Enable", L"", CValue(true));
        prop.AddParameter(L"OpMode", CValue::siInt4, 5, L"OpMode", L"", CValue(1L));
        prop.AddParameter(L"OpWeightPostProcess", CValue::siInt4, 5, L"", L"", CValue(0L));
        prop.AddParameter(L"Min", CValue::siDouble, 5, L"", L"", CValue(0.0));
        prop.AddParameter(L"Max", CValue::siDouble, 5, L"", L"", CValue(1.0));
        prop.AddParameter(L"StartFrame", CValue::siInt4, 5, L"", L"", CValue(1L));
        prop.AddParameter(L"EndFrame", CValue::siInt4, 5, L"", L"", CValue(100L));
        prop.AddParameter(L"CleanCacheIdx", CValue::siInt4, 5, L"", L"", CValue(0L));
        // The second argument joins the map, the grid and the property with ';' as the operator's
        // connections.
        auto applied = Run(L"ApplyOp", {CValue(L"kqSmoothMapOp"),
                                        CValue(map.GetAsText() + L";grid;" + prop.GetFullName()), CValue(L""),
                                        CValue(0L), CValue(XSI::CRef()), CValue(L"")});
        ASSERT_TRUE(applied.status.Succeeded());
        op = XSI::CValueArray(applied.value)[0];
        ASSERT_TRUE(XSI::Operator(op).IsValid());
        // The map starts at zero, so a test that never sets input sees zeros as its input.
        Input({0.0, 0.0, 0.0, 0.0});
    }

    void Set(const wchar_t* name, const CValue& value) {
        ASSERT_TRUE(prop.PutParameterValue(name, value).Succeeded()) << name;
    }
    void Input(std::vector<double> weights) {
        XSI::ClusterProperty(map).GetElements().PutArray(CDoubleArray(std::move(weights)));
    }
    XSI::OutputPort OutPort() { return XSI::OutputPort(Scene().Ref(Scene().Get(op)->op->outputPort)); }
    XSI::CStatus Evaluate(CountingKind& kind, double frame, XSI::OutputPort out) {
        // The scene frame is set before the context is built, so the context carries this frame.
        Scene().frame = frame;
        XSI::UpdateContext ctxt(op, Scene().frame);
        return kqCachedUpdate(kind, kDesc, ctxt, out);
    }
    XSI::CStatus Evaluate(CountingKind& kind, double frame) { return Evaluate(kind, frame, OutPort()); }
    std::vector<double> Out() { return Weights(map); }
    // Counts the fixture's writes to the map, so a test can show that an evaluation wrote nothing.
    long Writes() { return Scene().Get(map)->writes; }
    // What computation n writes on the four points.
    static std::vector<double> Computed(int n) { return {n + 0.0, n + 0.001, n + 0.002, n + 0.003}; }

    XSI::CRef map;
    XSI::CRef op;
    XSI::CustomProperty prop;
};

TEST_F(CachedUpdate, HoldCapturesOncePerStay) {
    CountingKind kind;
    Set(L"OpMode", CValue(0L));
    Input({1, 2, 3, 4});
    // In Hold the input is copied to the output and Compute is never called.
    ASSERT_TRUE(Evaluate(kind, 1).Succeeded());
    EXPECT_EQ(Out(), (std::vector<double>{1, 2, 3, 4})) << "a new operator in Hold captures its input";
    EXPECT_EQ(kind.lLastMode, 0);

    Input({9, 9, 9, 9});
    Evaluate(kind, 2);
    EXPECT_EQ(Out(), (std::vector<double>{1, 2, 3, 4})) << "a second evaluation keeps the held weights";

    Set(L"Enable", CValue(false));
    Input({5, 6, 7, 8});
    // The count is taken just before the disabled evaluation, so any write it made would show as a
    // difference.
    const long writes = Writes();
    ASSERT_TRUE(Evaluate(kind, 3).Succeeded());
    EXPECT_EQ(Writes(), writes) << "a disabled operator writes nothing";
    // lLastMode -1 records the disabled evaluation, and it makes the next Hold evaluation capture
    // afresh.
    EXPECT_EQ(kind.lLastMode, -1);

    Set(L"Enable", CValue(true));
    Evaluate(kind, 4);
    EXPECT_EQ(Out(), (std::vector<double>{5, 6, 7, 8})) << "after a disabled evaluation Hold captures afresh";
    // None of the four evaluations computed: Hold only copies, and disabled does nothing.
    EXPECT_EQ(kind.computes, 0);
}

TEST_F(CachedUpdate, CachingComputesOnceThenReplays) {
    // On the heap so that the sanitizer build sees the state and its 100 slots go.
    auto kind = std::make_unique<CountingKind>();
    Set(L"OpMode", CValue(2L));
    // The first pass stores each frame once: 100 frames in range 1..100 give 100 computations.
    for (int f = 1; f <= 100; ++f) Evaluate(*kind, f);
    EXPECT_EQ(kind->computes, 100);
    for (int f = 1; f <= 100; ++f) {
        Evaluate(*kind, f);
        // Frame f was the f-th computation of the first pass, so frame 37, for example, must show
        // 37, 37.001, 37.002 and 37.003.
        ASSERT_EQ(Out(), Computed(f)) << "frame " << f << " replays what its first evaluation wrote";
    }
    EXPECT_EQ(kind->computes, 100);
    // lNbElements was taken from the four-point map.
    EXPECT_EQ(kind->lNbElements, 4);
    EXPECT_EQ(kind->lLastMode, 2);
    kind.reset();
}

TEST_F(CachedUpdate, EveryRebuildTriggerEmptiesTheCache) {
    const struct {
        const char* what;
        std::function<void(CountingKind&)> change;
        bool emptied;
    } cases[] = {
        {"a parameter the cache ignores", [this](CountingKind&) { Set(L"Max", CValue(0.5)); }, false},
        {"StartFrame", [this](CountingKind&) { Set(L"StartFrame", CValue(0L)); }, true},
        {"EndFrame", [this](CountingKind&) { Set(L"EndFrame", CValue(99L)); }, true},
        {"CleanCacheIdx", [this](CountingKind&) { Set(L"CleanCacheIdx", CValue(1L)); }, true},
        {"one live evaluation",
         [this](CountingKind& k) {
             Set(L"OpMode", CValue(1L));
             Evaluate(k, 50);
             Set(L"OpMode", CValue(2L));
         },
         true},
        {"one evaluation in Hold",
         [this](CountingKind& k) {
             Set(L"OpMode", CValue(0L));
             Evaluate(k, 50);
             Set(L"OpMode", CValue(2L));
         },
         true},
        {"one disabled evaluation",
         [this](CountingKind& k) {
             Set(L"Enable", CValue(false));
             Evaluate(k, 50);
             Set(L"Enable", CValue(true));
         },
         true},
    };
    for (const auto& c : cases) {
        CountingKind kind;
        // The property outlives each row, so each rebuild trigger is set back here. Max stays at
        // 0.5 after the first row, which the cache ignores.
        Set(L"Enable", CValue(true));
        Set(L"OpMode", CValue(2L));
        Set(L"StartFrame", CValue(1L));
        Set(L"EndFrame", CValue(100L));
        // Frames 1, 50 and 99 each compute once and are stored before the change.
        for (int f : {1, 50, 99}) Evaluate(kind, f);
        c.change(kind);
        const int before = kind.computes;
        for (int f : {1, 50, 99}) Evaluate(kind, f);
        // An emptied cache recomputes all three frames, and a kept one replays them all.
        EXPECT_EQ(kind.computes - before, c.emptied ? 3 : 0) << c.what;
    }
}

TEST_F(CachedUpdate, WhichFramesAreStored) {
    const struct {
        const char* what;
        long start, end;
        std::vector<double> frames;  // evaluated in this order, twice
        int computes;
    } cases[] = {
        {"a frame before the range is computed every time", 1, 100, {0}, 2},
        {"a frame after the range is computed every time", 1, 100, {101}, 2},
        {"an end before the start caches nothing", 10, 5, {5, 7, 10}, 6},
        {"fractional frames share their rounded frame's slot", 1, 100, {3, 2.5, 3.4999}, 1},
        {"2.4999 is frame 2, not 3", 1, 100, {3, 2.4999}, 2},
        {"-2.5 is frame -3", -10, 10, {-3, -2.5}, 1},
        {"both ends of the range are stored", 1, 100, {1, 100}, 2},
    };
    // With 3, 2.5 and 3.4999 all rounding to 3, one computation serves both passes. With 10..5 the
    // single slot stores nothing, so 3 frames twice give 6.
    for (const auto& c : cases) {
        CountingKind kind;
        Set(L"OpMode", CValue(2L));
        Set(L"StartFrame", CValue(c.start));
        Set(L"EndFrame", CValue(c.end));
        for (int pass = 0; pass < 2; ++pass)
            for (double f : c.frames) Evaluate(kind, f);
        EXPECT_EQ(kind.computes, c.computes) << c.what;
        // Even a range that ends before it starts leaves one slot.
        EXPECT_GE(kind.pCacheSlots.size(), 1u) << c.what;
    }
}

TEST_F(CachedUpdate, LiveModesComputeEveryTimeWithoutCache) {
    for (long mode : {1L, 3L, 4L}) {
        CountingKind kind;
        Set(L"OpMode", CValue(mode));
        Evaluate(kind, 7);
        Evaluate(kind, 7);
        EXPECT_EQ(kind.computes, 2) << mode;
        // Output from the second computation shows that nothing was replayed from a first one.
        EXPECT_EQ(Out(), Computed(2)) << mode;
        EXPECT_FALSE(kind.HasCache()) << mode;
        EXPECT_EQ(kind.lLastMode, mode);
    }
}

TEST_F(CachedUpdate, OtherPortsAndDisabledOperatorsWriteNothing) {
    CountingKind kind;
    Set(L"OpMode", CValue(2L));
    Evaluate(kind, 5);
    ASSERT_EQ(kind.computes, 1);
    const long writes = Writes();

    // Port 0 of group 0 is an input port, and evaluating through it must still succeed.
    XSI::OutputPort other(XSI::Operator(op).GetPortAt(0, 0, 0).GetRef());  // "InWeightMap"
    ASSERT_TRUE(Evaluate(kind, 6, other).Succeeded());
    // reads is still 1 from the evaluation at frame 5, so ReadParameters never ran for this port.
    EXPECT_EQ(kind.reads, 1) << "a port other than OutWeightMap is not evaluated at all";
    EXPECT_EQ(kind.lLastMode, 2);

    Set(L"Enable", CValue(false));
    ASSERT_TRUE(Evaluate(kind, 6).Succeeded());
    // The Enable check runs before ReadParameters, so a disabled operator leaves reads at 1.
    EXPECT_EQ(kind.reads, 1) << "a disabled operator reads no further parameter";
    EXPECT_EQ(kind.lLastMode, -1);
    // The slot stored at frame 5 is still valid after lLastMode turns to -1, because only the next
    // enabled caching evaluation rebuilds.
    EXPECT_TRUE(kind.IsCacheValidAtFrame(5)) << "a disabled evaluation leaves the cache as it is";
    EXPECT_EQ(Writes(), writes);
    EXPECT_EQ(kind.computes, 1);
}

}  // namespace
