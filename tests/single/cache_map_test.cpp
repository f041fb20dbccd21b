// The cache map: its apply command, its property and page, and its operator
// recording and playing back a four-point weight map in memory and in frame files.
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>

#include "builtin_commands.h"
#include "host_fixture.h"
#include "param_table.h"
#include "page_text.h"
#include "run_program.h"
#include "kqCacheMapOp.h"

namespace {

using namespace XSI;
namespace fs = std::filesystem;
using kvhost::PluginHost;

const std::vector<double> kInput = {0.1, 0.2, 0.3, 0.4};
const std::vector<double> kOther = {0.9, 0.8, 0.7, 0.6};
const wchar_t* const kMapPath = L"ball.polymsh.cls.WeightMapCls.CacheWeightMap";

class CacheMap : public kvtest::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        // Under the system's temporary folder, wherever the build folder is
        // and whatever its name holds.
        home = kvtest::MakeScratchDir("korvane-cache-map");
        ASSERT_FALSE(home.empty());
        Scene().installationPath = home.wstring();
    }
    void TearDown() override {
        fs::remove_all(home);
#ifndef _WIN32
        if (sharedHome) umask(previousMask);
#endif
        HostTest::TearDown();
    }
#ifndef _WIN32

    // A child that gives up its privileges must still reach the cache folder,
    // and the temporary folder may be one that only its owner may enter
    // (TMPDIR set to a folder made by mktemp -d): such a test works in a
    // folder of its own under the system's temporary folder, where every user
    // may enter the folders that it and the plug-in make.
    void UseAHomeEveryUserMayEnter() {
        std::string pattern = std::string(P_tmpdir) + "/korvane-cache-map-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
        fs::remove_all(home);
        home = pattern;
        sharedHome = true;
        previousMask = umask(022);
        fs::permissions(home, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        Scene().installationPath = home.wstring();
    }
    bool sharedHome = false;
    mode_t previousMask = 0;
#endif

    // A four-point grid "ball" under the scene root (or in a model) with the
    // cache map put on it by the apply command.
    void Apply(const wchar_t* object = L"ball", uint32_t parent = 0, int subdiv = 1) {
        CRef grid = Grid(object, subdiv, subdiv, 3.0, parent);
        Scene().selection = {grid};
        ASSERT_EQ(Run(L"Korvane_kqCacheMapApplyCmd").status, CStatus::OK);
        Scene().selection.clear();
        map = Find(SIObject(grid).GetFullName().Std() + L".polymsh.cls.WeightMapCls.CacheWeightMap");
        prop = Find(SIObject(map).GetFullName().Std() + L"_CacheMap");
        ASSERT_TRUE(CustomProperty(prop).IsValid());
        ASSERT_EQ(Scene().Get(map)->stack.size(), 1u);
        op = Scene().Ref(Scene().Get(map)->stack[0]);
        if (subdiv == 1) SetInput(kInput);
    }

    void SetInput(const std::vector<double>& w) {
        ASSERT_EQ(ClusterProperty(map).GetElements().PutArray(CDoubleArray(w)), CStatus::OK);
    }
    void Set(const wchar_t* name, const CValue& value) {
        ASSERT_EQ(CustomProperty(prop).PutParameterValue(name, value), CStatus::OK);
    }
    std::vector<double> At(double frame) {
        kvhost::SetFrame(frame);
        return Weights(map);
    }

    fs::path Root() const { return home / "CacheMap"; }
    std::wstring File(long frame) const {
        wchar_t digits[16];
        std::swprintf(digits, 16, L"%05ld", frame);
        return (Root() / "Scene_Root" / "ball" / (L"WeightMapCls_CacheWeightMap." + std::wstring(digits) + L".wmc"))
            .wstring();
    }
    void WriteFile(long frame, const std::vector<double>& values) {
        fs::create_directories(fs::path(File(frame)).parent_path());
        FILE* f = std::fopen(fs::path(File(frame)).string().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(kqWriteCacheFile(f, values.data(), long(values.size())));
        std::fclose(f);
    }
    static std::string Bytes(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    /// The bytes of a frame file holding `values`.
    static std::string FrameBytes(const std::vector<double>& values) {
        std::string bytes;
        for (int i = 0; i < 4; ++i) bytes += char(uint32_t(values.size()) >> (8 * i));
        for (double v : values) {
            uint64_t bits;
            std::memcpy(&bits, &v, 8);
            for (int i = 0; i < 8; ++i) bytes += char(bits >> (8 * i));
        }
        return bytes;
    }
    /// The names in a folder that end in ".tmp".
    static std::set<std::string> Temporaries(const fs::path& folder) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) names.insert(name);
        }
        return names;
    }

    // The page as text, without the layout's attributes.
    std::wstring Page() const {
        return kvtest::PageText(prop);
    }

    long Lines(const std::wstring& prefix) {
        long n = 0;
        for (const auto& l : Scene().log)
            if (l.text.compare(0, prefix.size(), prefix) == 0) ++n;
        return n;
    }
    long Severity(const std::wstring& text) {
        for (const auto& l : Scene().log)
            if (l.text == text) return l.severity;
        return 0;
    }

    /// A weight map `name` on a new point cluster of the object, named `cluster`.
    CRef MapOn(const CRef& object, const wchar_t* cluster, const wchar_t* name) {
        CValueArray made =
            Run(L"CreateWeightMap", {CValue(L""), CValue(object), CValue(name), CValue(L""), CValue(false)}).value;
        EXPECT_EQ(made.GetCount(), 1);
        const CRef weightMap = made.GetCount() ? CRef(made[0]) : CRef();
        std::wstring given;
        std::string error;
        EXPECT_TRUE(Scene().Rename(SIObject(weightMap).GetParent().Id(), cluster, given, error)) << error;
        return weightMap;
    }
    /// The apply command on one selected weight map.
    CStatus ApplyTo(const CRef& weightMap) {
        Scene().selection = {weightMap};
        const CStatus st = Run(L"Korvane_kqCacheMapApplyCmd").status;
        Scene().selection.clear();
        return st;
    }
    void Put(const CRef& weightMap, const std::vector<double>& w) {
        ASSERT_EQ(ClusterProperty(weightMap).GetElements().PutArray(CDoubleArray(w)), CStatus::OK);
    }
    void Put(const CRef& property, const wchar_t* name, const CValue& value) {
        ASSERT_EQ(CustomProperty(property).PutParameterValue(name, value), CStatus::OK);
    }

    fs::path home;
    CRef map, prop, op;
};

// ---- apply -------------------------------------------------------------------------

TEST_F(CacheMap, ApplyPreparesPropertyAndOperator) {
    Scene().playIn = 5;
    Scene().playOut = 50;
    Apply();
    const CustomProperty p(prop);
    EXPECT_EQ(p.GetName(), CString(L"CacheWeightMap_CacheMap"));
    EXPECT_EQ(p.GetParameterValue(L"RootPath").GetAsText().Std(), Root().wstring());
    EXPECT_EQ(p.GetParameterValue(L"StartFrame"), CValue(5L));
    EXPECT_EQ(p.GetParameterValue(L"EndFrame"), CValue(50L));
    EXPECT_TRUE(fs::is_directory(Root()));
    EXPECT_EQ(Scene().Get(prop)->property->refreshes, 1);  // the page was opened

    const Operator o(op);
    EXPECT_EQ(o.GetPresetName(), CString(L"kqCacheMapOp"));
    EXPECT_EQ(o.GetParameterValue(L"FullPath").GetAsText(), L"Scene_Root." + CString(kMapPath));
    const FCurve fe(o.GetParameterValue(L"FE"));
    ASSERT_EQ(fe.GetNumKeys(), 1);
    EXPECT_EQ(fe.GetKeyTime(0), 1.0);
    EXPECT_EQ(fe.GetKeyValue(0), 1.0);

    const std::vector<std::wstring> expected = {
        L"[KorvanePlugin] >> Apply to: [CacheWeightMap]",
        L"[KorvanePlugin] >> Created CacheMap Directory:",
        L"[KorvanePlugin] >> [" + Root().wstring() + L"]",
    };
    const std::vector<std::wstring> log = LogTexts();
    auto at = std::search(log.begin(), log.end(), expected.begin(), expected.end());
    EXPECT_NE(at, log.end());
}

TEST_F(CacheMap, ASecondApplyInAModelKeepsItsFullNameAndLogsNoDirectory) {
    Apply();
    kvhost::Node* model = kvhost::AddModel(L"Rig", 0);
    Scene().log.clear();
    Apply(L"cube", model->id);
    EXPECT_EQ(Operator(op).GetParameterValue(L"FullPath").GetAsText(),
              CString(L"Rig.cube.polymsh.cls.WeightMapCls.CacheWeightMap"));
    EXPECT_EQ(Lines(L"[KorvanePlugin] >> Created CacheMap"), 0);
    EXPECT_EQ(LogCount(L"[KorvanePlugin] >> Apply to: [CacheWeightMap]"), 1);
}

TEST_F(CacheMap, EachSelectedObjectGetsItsOwnPropertyOperatorAndPage) {
    const CRef objects[] = {Grid(L"ball", 1, 1), Grid(L"cube", 1, 1)};
    Scene().selection = {objects[0], objects[1]};
    ASSERT_EQ(Run(L"Korvane_kqCacheMapApplyCmd").status, CStatus::OK);
    for (const CRef& object : objects) {
        const std::wstring mapName = SIObject(object).GetFullName().Std() + L".polymsh.cls.WeightMapCls.CacheWeightMap";
        SCOPED_TRACE(CString(mapName).GetAsciiString());
        const CRef weightMap = Find(mapName);
        const CRef property = Find(mapName + L"_CacheMap");
        ASSERT_TRUE(CustomProperty(property).IsValid());
        EXPECT_EQ(Scene().Get(property)->property->refreshes, 1);
        ASSERT_EQ(Scene().Get(weightMap)->stack.size(), 1u);
        const Operator o(Scene().Ref(Scene().Get(weightMap)->stack[0]));
        EXPECT_EQ(o.GetPresetName(), CString(L"kqCacheMapOp"));
        EXPECT_EQ(o.GetParameterValue(L"FullPath").GetAsText(), L"Scene_Root." + CString(mapName));
    }
    EXPECT_EQ(LogCount(L"[KorvanePlugin] >> Apply to: [CacheWeightMap]"), 2);
    EXPECT_EQ(LogCount(L"[KorvanePlugin] Done --------------------------------------"), 1);
}

TEST_F(CacheMap, PathRootAddsOneSeparatorOnly) {
    for (const std::wstring& install : {home.wstring(), home.wstring() + KQ_PATH_SEPARATOR}) {
        Scene().installationPath = install;
        EXPECT_EQ(hlpGetPathRoot().Std(), (home / "CacheMap").wstring());
    }
}

// ---- property and page ----------------------------------------------------------------

TEST_F(CacheMap, DefineMakesNineParametersAndTheIdentityWarp) {
    Scene().playIn = 5;
    Scene().playOut = 50;
    Apply();
    // The frame range and the root path are compared by their declared defaults: the apply
    // command sets their values afterwards.
    const auto kDefault = kvtest::ParamRow::kDefault;
    const kvtest::ParamRow rows[] = {
        {L"Enable", CValue::siBool, 5, L"Enable", CValue(true), false, 0, 0, 0, 0},
        {L"OpMode", CValue::siInt4, 5, L"Mode", CValue(1L), true, 0, 4, 0, 4},
        {L"StartFrame", CValue::siInt4, 5, L"StartFrame", CValue(5L), true, -10000, 10000, 1, 100, kDefault},
        {L"EndFrame", CValue::siInt4, 5, L"EndFrame", CValue(50L), true, -10000, 10000, 1, 100, kDefault},
        {L"Offset", CValue::siInt4, 5, L"Offset", CValue(0L), true, -10000, 10000, -10, 10},
        {L"RootPath", CValue::siString, 4, L"", CValue(L""), false, 0, 0, 0, 0, kDefault},
        {L"TimingMode", CValue::siInt4, 5, L"TimingMode", CValue(0L), true, 0, 2, 0, 2},
        {L"TimingScale", CValue::siDouble, 5, L"TimingScale", CValue(0.0), true, -DBL_MAX, DBL_MAX, -2, 2},
    };
    const CParameterRefArray params = CustomProperty(prop).GetParameters();
    ASSERT_EQ(params.GetCount(), 9);
    kvtest::ExpectParameterTable(params, rows);
    EXPECT_EQ(params.GetItem(8).GetScriptName(), CString(L"TimingWarp"));
    const FCurve warp(params.GetItem(8).GetValue());
    ASSERT_EQ(warp.GetNumKeys(), 2);
    EXPECT_EQ(warp.GetKeyTime(0), 5.0);
    EXPECT_EQ(warp.GetKeyValue(0), 5.0);
    EXPECT_EQ(warp.GetKeyTime(1), 50.0);
    EXPECT_EQ(warp.GetKeyValue(1), 50.0);
    EXPECT_EQ(warp.GetInterpolation(), 2);
    EXPECT_EQ(warp.GetExtrapolation(), 2);
}

TEST_F(CacheMap, PageShowsWhatTheModeUses) {
    Apply();
    Set(L"StartFrame", CValue(1L));
    Set(L"EndFrame", CValue(100L));
    kvhost::OpenPage(prop.Id());
    const std::wstring base =
        L"Group \"Execution State\"\n"
        L"  Item Enable\n"
        L"Group \"Mode\"\n"
        L"  Item OpMode \"Mode\" [Combo] NoLabel=True {\" Hold \"=0,\" Cache To RAM \"=1,"
        L"\" Read From File - Cache To RAM \"=2,\" Read From File \"=3,\" Write To File \"=4}\n"
        L"  Item StartFrame \"Start Frame\"\n"
        L"  Item EndFrame \"End Frame\"\n";
    const std::wstring time =
        L"Group \"Time\"\n"
        L"  Item Offset [Number]\n"
        L"  Group \"Processing\"\n"
        L"    Item TimingMode \"Mode\" [Combo] NoLabel=True {\" None \"=0,\" Scaling \"=1,\" Warping \"=2}\n";
    const std::wstring scale = L"    Item TimingScale \"Scale\" [Number]\n";
    const std::wstring warp =
        L"    Group \"Warp\"\n"
        L"      FCurve TimingWarp height=150 ViewMaxX=110 ViewMaxY=120 ViewMinX=-9 ViewMinY=-19\n";
    EXPECT_EQ(Page(), base);
    EXPECT_NE(CustomProperty(prop).GetPPGLayout().GetAttribute(siUIHelpFile).GetAsText().Std().find(L"cachemap.html"),
              std::wstring::npos);

    struct Step {
        const wchar_t* param;
        CValue value;
        std::wstring page;
        bool refreshed;
    };
    const Step steps[] = {
        {L"OpMode", CValue(3L), base + time, true},
        {L"TimingMode", CValue(1L), base + time + scale, true},
        {L"TimingMode", CValue(2L), base + time + warp, true},
        {L"Offset", CValue(4L), base + time + warp, false},
        {L"OpMode", CValue(2L), base + time + warp, true},
        {L"OpMode", CValue(4L), base, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(CString(s.param).GetAsciiString() + " = " + s.value.GetAsText().GetAsciiString());
        const long before = kvtest::PageRefreshes(prop);
        kvtest::EditOnPage(prop, s.param, s.value);
        EXPECT_EQ(Page(), s.page);
        EXPECT_EQ(kvtest::PageRefreshes(prop) - before, s.refreshed ? 1 : 0);
    }
}

// ---- memory modes ---------------------------------------------------------------------

TEST_F(CacheMap, MemoryModesPassRecordAndForget) {
    Apply();
    // Hold passes the input, whatever it becomes.
    Set(L"OpMode", CValue(0L));
    EXPECT_EQ(At(10), kInput);
    SetInput(kOther);
    EXPECT_EQ(At(10), kOther);

    // Cache To RAM records a frame the first time and replays it afterwards.
    Set(L"OpMode", CValue(1L));
    EXPECT_EQ(At(10), kOther);
    SetInput(kInput);
    EXPECT_EQ(At(10), kOther);
    EXPECT_EQ(At(11), kInput);

    // Leaving the mode forgets every frame; so does a disabled evaluation.
    Set(L"OpMode", CValue(0L));
    At(10);
    Set(L"OpMode", CValue(1L));
    EXPECT_EQ(At(10), kInput);
    SetInput(kOther);
    Set(L"Enable", CValue(false));
    EXPECT_EQ(At(10), kInput);  // a disabled operator leaves its output as it was
    Set(L"Enable", CValue(true));
    EXPECT_EQ(At(10), kOther);

    // The store lives as long as the range keeps its length: shifted, its slots
    // answer for the shifted frames; resized, it starts empty.
    SetInput(kInput);
    Set(L"StartFrame", CValue(2L));
    Set(L"EndFrame", CValue(101L));
    EXPECT_EQ(At(11), kOther);  // the slot that frame 10 filled
    Set(L"EndFrame", CValue(102L));
    EXPECT_EQ(At(11), kInput);
    SetInput(kOther);

    // A range that ends before it starts has no slot: the input passes.
    Set(L"StartFrame", CValue(10L));
    Set(L"EndFrame", CValue(5L));
    EXPECT_EQ(At(7), kOther);
    SetInput(kInput);
    EXPECT_EQ(At(7), kInput);

    // The operator's state goes with it.
    Scene().Delete(op.Id());
    EXPECT_EQ(At(7), kInput);
}

TEST_F(CacheMap, OnlyTheOutWeightMapPortIsEvaluated) {
    Apply();
    Set(L"OpMode", CValue(4L));
    const long writes = Scene().Get(map)->writes;
    CkqCacheMapOp state;
    UpdateContext ctxt(op, 1.0);
    OutputPort input(Operator(op).GetPortAt(0, 0, 0).GetRef());
    ASSERT_NE(input.GetName(), CString(L"OutWeightMap"));
    EXPECT_EQ(state.Update(ctxt, input), CStatus::OK);
    EXPECT_EQ(Scene().Get(map)->writes, writes);
    EXPECT_EQ(state.lLastMode, -1);
    EXPECT_FALSE(fs::exists(Root() / "Scene_Root"));
}

// ---- frame files ------------------------------------------------------------------------

TEST_F(CacheMap, WriteToFileWritesTheCountThenTheDoublesLittleEndian) {
    Apply();
    Set(L"OpMode", CValue(4L));
    EXPECT_EQ(At(1), kInput);
    EXPECT_EQ(Severity(L"[kqCacheMapOp] > Write to: " + File(1)), siInfoMsg);

    std::string expected = {4, 0, 0, 0};
    for (double v : kInput) {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        for (int i = 0; i < 8; ++i) expected += char(bits >> (8 * i));
    }
    EXPECT_EQ(Bytes(File(1)), expected);
    EXPECT_EQ(FrameBytes(kInput), expected);
    EXPECT_EQ(Bytes(File(1)).size(), 36u);

    // The directories are made once; the line says which.
    const std::wstring created = L"[kqCacheMapOp] > Created : " + (Root() / "Scene_Root" / "ball").wstring();
    At(2);
    EXPECT_EQ(LogCount(created), 1);
    EXPECT_EQ(Severity(created), siInfoMsg);

    // A file that cannot be created is logged and the input passes.
    const fs::path blocker = home / "blocker";
    std::ofstream(blocker) << "a file, not a directory";
    Set(L"RootPath", CValue(CString(blocker.wstring())));
    Scene().log.clear();
    SetInput(kOther);
    EXPECT_EQ(At(3), kOther);
    const std::wstring unable = L"[KorvanePlugin] >> Unable to Create: " +
                                (blocker / "Scene_Root" / "ball" / "WeightMapCls_CacheWeightMap.00003.wmc").wstring();
    EXPECT_EQ(LogTexts(), std::vector<std::wstring>{unable});
    EXPECT_EQ(Severity(unable), siErrorMsg);
}

#ifndef _WIN32  // limits and rights are set in a forked child
// A frame that cannot be written whole leaves the file of the last good write
// in place, readable, and says so in one error line; no partial file is left.
TEST_F(CacheMap, AFailedWriteKeepsTheGoodFrameFile) {
    struct Case {
        const char* name;
        int subdiv;
        std::wstring (*error)(const std::wstring& file);
        // Runs in a child process, whose limits and rights end with it.
        bool (*confine)(const fs::path& folder);
    };
    const Case cases[] = {
        {"the disk takes 8 KB only", 40,
         [](const std::wstring& f) { return L"[KorvanePlugin] >> Unable to Write: " + f + L" (the file there is kept)"; },
         [](const fs::path&) {
             std::signal(SIGXFSZ, SIG_IGN);
             const rlimit limit = {8192, 8192};
             return setrlimit(RLIMIT_FSIZE, &limit) == 0;
         }},
        {"the folder cannot be written", 1,
         [](const std::wstring& f) { return L"[KorvanePlugin] >> Unable to Create: " + f; },
         [](const fs::path& folder) {
             fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
             // Rights do not bind the super-user: the child gives them up.
             return geteuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0);
         }},
    };
    UseAHomeEveryUserMayEnter();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvhost::ResetScene();
        fs::remove_all(Root());
        Apply(L"ball", 0, c.subdiv);
        const size_t n = Weights(map).size();
        std::vector<double> good(n), next(n);
        for (size_t i = 0; i < n; ++i) good[i] = double(i) / double(n), next[i] = 1.0 - good[i];
        SetInput(good);
        Set(L"OpMode", CValue(4L));
        At(1);
        const std::string written = Bytes(File(1));
        ASSERT_EQ(written.size(), 4 + 8 * n);
        if (c.subdiv == 40) {
            ASSERT_EQ(written.size(), 13452u);
        }

        SetInput(next);
        Scene().log.clear();
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            // No gtest assertion here: the exit code tells the parent what failed.
            if (!c.confine(fs::path(File(1)).parent_path())) _exit(10);
            if (At(1) != next) _exit(11);
            const std::wstring error = c.error(File(1));
            long errors = 0;
            for (const auto& l : Scene().log) errors += l.severity == siErrorMsg ? 1 : 0;
            if (errors != 1 || Severity(error) != siErrorMsg) _exit(12);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        fs::permissions(fs::path(File(1)).parent_path(), fs::perms::owner_all, fs::perm_options::add);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);

        const std::string after = Bytes(File(1));
        EXPECT_TRUE(after == written) << after.size() << " bytes in place of " << written.size();
        EXPECT_TRUE(Temporaries(fs::path(File(1)).parent_path()).empty());
        Set(L"OpMode", CValue(3L));
        SetInput(next);
        EXPECT_EQ(At(1), good);
    }
}

// A write killed half-way leaves its temporary file; the next write of that
// frame removes it.
TEST_F(CacheMap, TheNextWriteRemovesWhatAKilledWriteLeft) {
    Apply(L"ball", 0, 40);
    const size_t n = Weights(map).size();
    std::vector<double> good(n, 0.25), next(n, 0.75);
    SetInput(good);
    Set(L"OpMode", CValue(4L));
    At(1);
    const fs::path folder = fs::path(File(1)).parent_path();

    SetInput(next);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The file-size limit kills the writer at its first write past 8 KB.
        std::signal(SIGXFSZ, SIG_DFL);
        const rlimit limit = {8192, 8192};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
        At(1);
        _exit(11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
    ASSERT_EQ(Temporaries(folder).size(), 1u);
    EXPECT_EQ(Bytes(File(1)), FrameBytes(good));

    At(1);
    EXPECT_TRUE(Temporaries(folder).empty());
    EXPECT_EQ(Bytes(File(1)), FrameBytes(next));
}

// A frame file that is a link, into a shared store say, stays a link: the file
// it leads to gets the frame, and no temporary file is left on either side.
TEST_F(CacheMap, AFrameFileThatIsALinkIsWrittenThrough) {
    struct Case {
        const char* name;
        bool chain;      // a link to a link to the store
        bool relative;   // the links name their targets from their own folder
        bool dangling;   // the store has no file yet
    };
    const Case cases[] = {
        {"an absolute link", false, false, false},
        {"a relative link", false, true, false},
        {"a link to a link", true, false, false},
        {"a link to a file not made yet", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvhost::ResetScene();
        fs::remove_all(home / "store");
        fs::remove_all(Root());
        fs::create_directories(home / "store" / "hop");
        Apply();
        Set(L"OpMode", CValue(4L));
        At(1);  // makes the folders
        const fs::path frame = File(1);
        const fs::path stored = home / "store" / "ball.00001.wmc";
        const fs::path hop = home / "store" / "hop" / "link.wmc";
        fs::remove(frame);
        if (!c.dangling) std::ofstream(stored) << "the stored frame";
        const fs::path first = c.chain ? hop : stored;
        fs::create_symlink(c.relative ? fs::relative(first, frame.parent_path()) : first, frame);
        if (c.chain) fs::create_symlink(fs::path("..") / stored.filename(), hop);

        SetInput(kOther);
        Scene().log.clear();
        EXPECT_EQ(At(1), kOther);
        EXPECT_EQ(Severity(L"[kqCacheMapOp] > Write to: " + frame.wstring()), siInfoMsg);
        EXPECT_TRUE(fs::is_symlink(frame));
        if (c.chain) {
            EXPECT_TRUE(fs::is_symlink(hop));
        }
        EXPECT_EQ(Bytes(stored), FrameBytes(kOther));
        EXPECT_TRUE(Temporaries(frame.parent_path()).empty());
        EXPECT_TRUE(Temporaries(home / "store").empty());
        EXPECT_TRUE(Temporaries(home / "store" / "hop").empty());
    }
}

// Beside a link's target, in what may be anyone's shared store, only the names
// the writer draws for its own temporary files are leftovers; beside the frame
// itself the single name earlier versions used goes too.
TEST_F(CacheMap, BesideALinksTargetOnlyTheWritersOwnLeftoversAreRemoved) {
    Apply();
    Set(L"OpMode", CValue(4L));
    At(1);
    const fs::path frame = File(1), store = home / "store", stored = store / "shared.wmc";
    fs::create_directories(store);
    fs::remove(frame);
    std::ofstream(stored) << "the stored frame";
    fs::create_symlink(stored, frame);

    const fs::path userFiles[] = {stored.string() + ".tmp", stored.string() + ".abc.tmp",
                                  stored.string() + ".0123456789ABCDEF.tmp"};
    for (const auto& name : userFiles) std::ofstream(name) << "someone's";
    const fs::path leftovers[] = {stored.string() + ".0123456789abcdef.tmp", frame.string() + ".tmp",
                                  frame.string() + ".fedcba9876543210.tmp"};
    for (const auto& name : leftovers) std::ofstream(name) << "cut short";

    SetInput(kOther);
    EXPECT_EQ(At(1), kOther);
    EXPECT_TRUE(fs::is_symlink(frame));
    EXPECT_EQ(Bytes(stored), FrameBytes(kOther));
    for (const auto& name : userFiles) EXPECT_EQ(Bytes(name), "someone's") << name;
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(name))) << name;
}

// What a frame file's rights allow, as the super-user and as a user without
// privileges: a file that may not be written in place is not replaced either,
// and a replaced file keeps its owner and rights.
TEST_F(CacheMap, TheRightsOfAFrameFileAreHonouredAndKept) {
    using P = fs::perms;
    struct Case {
        const char* name;
        P rights;
        bool othersFile;  // owned by the other account of the run: the user's for root, root's for the user
        bool refusedAsRoot, refusedAsUser;
    };
    const Case cases[] = {
        {"marked read-only", P::owner_read | P::group_read | P::others_read, false, true, true},
        {"only its owner may read or write it", P::owner_read | P::owner_write, false, false, false},
        {"another account's, writable by its owner only",
         P::owner_read | P::owner_write | P::group_read | P::others_read, true, false, true},
    };
    const bool root = geteuid() == 0;
    const uid_t nobody = 65534;
    UseAHomeEveryUserMayEnter();
    for (const Case& c : cases) {
        for (const bool asUser : {false, true}) {
            // Without privileges the run is the user's run, and it cannot hand
            // a file to another account.
            if (!root && (!asUser || c.othersFile)) continue;
            SCOPED_TRACE(std::string(c.name) + (asUser ? ", as a user" : ", as the super-user"));
            kvhost::ResetScene();
            fs::remove_all(Root());
            Apply();
            Set(L"OpMode", CValue(4L));
            At(1);
            const fs::path frame = File(1), folder = frame.parent_path();
            const std::string before = Bytes(frame);
            if (root) {
                const uid_t user = asUser ? nobody : 0;
                const uid_t owner = c.othersFile ? (asUser ? 0 : nobody) : user;
                ASSERT_EQ(chown(folder.c_str(), user, user), 0);
                ASSERT_EQ(chown(frame.c_str(), owner, owner), 0);
            }
            fs::permissions(frame, c.rights);
            struct stat old;
            ASSERT_EQ(stat(frame.c_str(), &old), 0);
            const bool refused = asUser ? c.refusedAsUser : c.refusedAsRoot;

            SetInput(kOther);
            Scene().log.clear();
            const pid_t child = fork();
            ASSERT_NE(child, -1);
            if (child == 0) {
                if (root && asUser && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(10);
                if (At(1) != kOther) _exit(11);
                const std::wstring unable = L"[KorvanePlugin] >> Unable to Create: " + frame.wstring();
                long errors = 0;
                for (const auto& l : Scene().log) errors += l.severity == siErrorMsg ? 1 : 0;
                if (errors != (refused ? 1 : 0) || (refused && Severity(unable) != siErrorMsg)) _exit(12);
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0);

            EXPECT_EQ(Bytes(frame), refused ? before : FrameBytes(kOther));
            struct stat now;
            ASSERT_EQ(stat(frame.c_str(), &now), 0);
            EXPECT_EQ(now.st_mode & 07777, old.st_mode & 07777);
            EXPECT_EQ(now.st_uid, old.st_uid);
            EXPECT_EQ(now.st_gid, old.st_gid);
            EXPECT_TRUE(Temporaries(folder).empty());
            fs::permissions(frame, P::owner_all, fs::perm_options::add);
        }
    }
}
#endif

// Temporary files of earlier writes of a frame are removed, links among them
// without following them; no other name in the folder is taken for one.
TEST_F(CacheMap, LeftoverTemporariesOfTheFrameAreRemovedAndNothingElse) {
    Apply();
    Set(L"OpMode", CValue(4L));
    At(1);
    const std::wstring frame = File(1);
    const fs::path victim = home / "victim";
    std::ofstream(victim) << "not a frame";

    std::vector<std::wstring> removed = {frame + L".fedcba9876543210.tmp"};
#ifdef _WIN32
    removed.push_back(frame + L".tmp");
#endif
    for (const auto& name : removed) std::ofstream(fs::path(name)) << "cut short";
#ifndef _WIN32
    // Links planted under a frame's temporary names, one under the name earlier
    // writers used for every write.
    for (const std::wstring& name : {frame + L".tmp", frame + L".0123456789abcdef.tmp"}) {
        fs::create_symlink(victim, name);
        removed.push_back(name);
    }
#endif
    const std::vector<std::wstring> kept = {
        File(2) + L".0123456789abcdef.tmp",  // another frame's
        frame + L".0123456789ABCDEF.tmp",    // upper-case digits: not a name the writer draws
        frame + L".0123456789abcdef0.tmp",   // 17 digits
        frame + L".12345.tmp",
        frame + L".tmp.keep",
    };
    for (const auto& name : kept) std::ofstream(fs::path(name)) << "someone's";

    SetInput(kOther);
    EXPECT_EQ(At(1), kOther);
    EXPECT_EQ(Bytes(frame), FrameBytes(kOther));
    EXPECT_EQ(Bytes(victim), "not a frame");
    for (const auto& name : removed) EXPECT_FALSE(fs::exists(fs::symlink_status(name))) << fs::path(name).string();
    for (const auto& name : kept) EXPECT_EQ(Bytes(name), "someone's") << fs::path(name).string();

    // A frame marked read-only is not replaced, whoever writes.
    fs::permissions(frame, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const std::wstring unable = L"[KorvanePlugin] >> Unable to Create: " + frame;
    SetInput(kInput);
    Scene().log.clear();
    EXPECT_EQ(At(1), kInput);
    EXPECT_EQ(LogTexts(), std::vector<std::wstring>{unable});
    EXPECT_EQ(Severity(unable), siErrorMsg);
    EXPECT_EQ(Bytes(frame), FrameBytes(kOther));
    fs::permissions(frame, fs::perms::owner_write, fs::perm_options::add);
}

// Without a root the names would start at the top of the file system: each file
// mode refuses in one error line, passes its input and makes or reads nothing.
TEST_F(CacheMap, EmptyRootIsRefusedInEveryFileMode) {
    const std::wstring error = L"[KorvanePlugin] >> The cache map's RootPath is empty: no cache file is read or written!";
    const struct {
        const char* name;
        const wchar_t* root;
    } roots[] = {{"empty", L""}, {"resolved to nothing", L"$NOWHERE"}};
    for (const auto& r : roots) {
        for (long mode : {2L, 3L, 4L}) {
            SCOPED_TRACE(std::string(r.name) + ", mode " + std::to_string(mode));
            kvhost::ResetScene();
            Scene().resolvePath = [](const CValueArray& args, CValue& ret) {
                const CString path = args.GetCount() > 0 ? args[0].GetAsText() : CString();
                ret = CValue(path == L"$NOWHERE" ? CString() : path);
                return CStatus::OK;
            };
            Apply(L"emptyRootBall");
            Set(L"RootPath", CValue(r.root));
            Set(L"OpMode", CValue(mode));
            Scene().log.clear();
            EXPECT_EQ(At(1), kInput);
            EXPECT_EQ(LogTexts(), std::vector<std::wstring>{error});
            EXPECT_EQ(Severity(error), siErrorMsg);
            EXPECT_FALSE(fs::exists("/Scene_Root/emptyRootBall"));
            EXPECT_FALSE(fs::exists(fs::current_path() / "Scene_Root"));
        }
    }
}

TEST_F(CacheMap, FileFrameFollowsOffsetRetimingAndFullPath) {
    Apply();
    struct Case {
        const char* name;
        long mode;
        double frame;
        long offset, timingMode;
        double scale;
        const wchar_t* fullPath;  // null: as applied
        std::wstring expected;    // the whole log line
    };
    const std::wstring notFound = L"[kqCacheMapOp] > Not found: ";
    const std::wstring writeTo = L"[kqCacheMapOp] > Write to: ";
    const Case cases[] = {
        {"write: the offset is subtracted", 4, 10, 5, 0, 0, nullptr, writeTo + File(5)},
        {"write: past the end the last frame", 4, 150, 0, 0, 0, nullptr, writeTo + File(100)},
        {"write: a fractional time writes its truncated frame", 4, 20.5, 0, 0, 0, nullptr, writeTo + File(20)},
        {"read: the current frame", 3, 10, 0, 0, 0, nullptr, notFound + File(10)},
        {"read: the default warp at the In frame", 3, 1, 0, 2, 0, nullptr, notFound + File(1)},
        {"read: the default warp at the Out frame", 3, 100, 0, 2, 0, nullptr, notFound + File(100)},
        {"read: scale 0 reads the start frame", 3, 42, 0, 1, 0.0, nullptr, notFound + File(1)},
        {"read: a short FullPath names empty parts", 3, 10, 0, 0, 0, L"solo",
         notFound + (Root() / "solo").wstring() + KQ_PATH_SEPARATOR + KQ_PATH_SEPARATOR + L"_.00010.wmc"},
        // Map, cluster and object count from the end; the models before the
        // object make one folder.
        {"write: under the scene root", 4, 10, 0, 0, 0, L"Scene_Root.ball.polymsh.cls.Pt.W",
         writeTo + (Root() / "Scene_Root" / "ball" / "Pt_W.00010.wmc").wstring()},
        {"write: in a model", 4, 10, 0, 0, 0, L"Rig.ball.polymsh.cls.Pt.W",
         writeTo + (Root() / "Rig" / "ball" / "Pt_W.00010.wmc").wstring()},
        {"write: in a model in a model", 4, 10, 0, 0, 0, L"A.B.ball.polymsh.cls.Pt.W",
         writeTo + (Root() / "A.B" / "ball" / "Pt_W.00010.wmc").wstring()},
        {"write: three models deep", 4, 10, 0, 0, 0, L"A.B.C.ball.polymsh.cls.Pt.W",
         writeTo + (Root() / "A.B.C" / "ball" / "Pt_W.00010.wmc").wstring()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Set(L"OpMode", CValue(c.mode));
        Set(L"Offset", CValue(c.offset));
        Set(L"TimingMode", CValue(c.timingMode));
        Set(L"TimingScale", CValue(c.scale));
        Operator(op).PutParameterValue(L"FullPath", CValue(c.fullPath ? CString(c.fullPath)
                                                                       : L"Scene_Root." + CString(kMapPath)));
        fs::remove_all(Root() / "Scene_Root");
        Scene().log.clear();
        EXPECT_EQ(At(c.frame), kInput);
        EXPECT_EQ(LogTexts().back(), c.expected);
        // Reading modes make the directories too.
        if (!c.fullPath) {
            EXPECT_TRUE(fs::is_directory(Root() / "Scene_Root" / "ball"));
        }
    }
}

// Two objects of one nested model keep their frames apart.
TEST_F(CacheMap, MapsInNestedModelsWriteTheirOwnFiles) {
    kvhost::Node* outer = kvhost::AddModel(L"A", 0);
    kvhost::Node* inner = kvhost::AddModel(L"B", outer->id);
    Apply(L"x", inner->id);
    const CRef xMap = map, xProp = prop;
    Apply(L"y", inner->id);
    ASSERT_EQ(Operator(op).GetParameterValue(L"FullPath").GetAsText(),
              CString(L"A.B.y.polymsh.cls.WeightMapCls.CacheWeightMap"));
    const struct {
        CRef map, prop;
        std::vector<double> written;
    } maps[] = {{xMap, xProp, kInput}, {map, prop, kOther}};

    for (const auto& m : maps) {
        ASSERT_EQ(ClusterProperty(m.map).GetElements().PutArray(CDoubleArray(m.written)), CStatus::OK);
        ASSERT_EQ(CustomProperty(m.prop).PutParameterValue(L"OpMode", CValue(4L)), CStatus::OK);
    }
    kvhost::SetFrame(1);
    for (const auto& m : maps) {
        ASSERT_EQ(ClusterProperty(m.map).GetElements().PutArray(CDoubleArray({0, 0, 0, 0})), CStatus::OK);
        ASSERT_EQ(CustomProperty(m.prop).PutParameterValue(L"OpMode", CValue(3L)), CStatus::OK);
    }
    kvhost::SetFrame(1);
    for (const auto& m : maps) EXPECT_EQ(Weights(m.map), m.written);
    for (const char* object : {"x", "y"})
        EXPECT_TRUE(fs::is_regular_file(Root() / "A.B" / object / "WeightMapCls_CacheWeightMap.00001.wmc")) << object;
}

// Names beyond ASCII reach the disk as UTF-8, whatever the locale (none is set
// here), and read back.
TEST_F(CacheMap, ObjectsWithNonAsciiNamesWriteAndReadUtf8Paths) {
    const struct {
        const wchar_t* object;
        const char* utf8;
    } names[] = {{L"b\u00e4llchen", "b\xc3\xa4llchen"}, {L"clef\U0001D11E", "clef\xf0\x9d\x84\x9e"}};
    for (const auto& n : names) {
        SCOPED_TRACE(n.utf8);
        kvhost::ResetScene();
        Apply(n.object);
        Set(L"OpMode", CValue(4L));
        Scene().log.clear();
        EXPECT_EQ(At(1), kInput);
        const fs::path file = Root() / "Scene_Root" / fs::u8path(n.utf8) / "WeightMapCls_CacheWeightMap.00001.wmc";
        const std::wstring written = Root().wstring() + KQ_PATH_SEPARATOR + L"Scene_Root" + KQ_PATH_SEPARATOR +
                                     n.object + KQ_PATH_SEPARATOR + L"WeightMapCls_CacheWeightMap.00001.wmc";
        EXPECT_EQ(LogTexts().back(), L"[kqCacheMapOp] > Write to: " + written);
        EXPECT_EQ(Lines(L"[kqCacheMapOp] > Created : "), 1);
        EXPECT_EQ(Bytes(file), FrameBytes(kInput));

        SetInput(kOther);
        Set(L"OpMode", CValue(3L));
        Scene().log.clear();
        EXPECT_EQ(At(1), kInput);
        EXPECT_EQ(LogTexts(), std::vector<std::wstring>{L"[kqCacheMapOp] > Read from: " + written});
    }
}

// ---- frame files that two maps would share ------------------------------------------

// Two cache maps whose names give the same frame files: clusters and maps
// joined by "_" ("A_B" "_" "W" and "A" "_" "B_W"), a renamed object whose map
// keeps the name it was applied under beside a new object of that name, one
// root spelled two ways. Each would read the other's frames and write over
// them. The second apply is refused; when the two come to share later (here a
// RootPath changed to the first's), neither reads or writes a frame, each
// naming the other, and the frames on the disk stay as they were.
TEST_F(CacheMap, TwoMapsNeverShareAFrameFile) {
    enum How { Names, Renamed, TrailingSeparator, Link };
    const struct {
        const char* what;
        How how;
    } cases[] = {
        {"A_B with W and A with B_W", Names},
        {"a renamed object and a new object of its old name", Renamed},
        {"the first root with a separator at its end", TrailingSeparator},
#ifndef _WIN32
        {"the first root through a link", Link},
#endif
    };
    const std::vector<double> firstFrame = {1, 2, 3, 4}, secondInput = {100, 200, 300, 400};
    const std::vector<double> zeros(4, 0.0);
    const std::wstring sep = KQ_PATH_SEPARATOR;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kvhost::ResetScene();
        fs::remove_all(home);
        fs::create_directories(home);
        Scene().installationPath = home.wstring();

        const CRef firstMap = MapOn(Grid(L"ball", 1, 1), c.how == Renamed ? L"Pt" : L"A_B", L"W");
        const std::wstring stem = c.how == Renamed ? L"Pt_W" : L"A_B_W";
        ASSERT_EQ(ApplyTo(firstMap), CStatus::OK);
        const CRef firstProp = Find(CRef(firstMap).GetAsText().Std() + L"_CacheMap");
        std::wstring firstRoot = Root().wstring();
        if (c.how == TrailingSeparator) firstRoot += sep;
        if (c.how == Link) {
            fs::create_directories(Root());
            fs::create_directory_symlink(Root(), home / "link");
            firstRoot = (home / "link").wstring();
        }
        ASSERT_EQ(CustomProperty(firstProp).PutParameterValue(L"RootPath", CValue(firstRoot)), CStatus::OK);
        Put(firstMap, firstFrame);
        Put(firstProp, L"OpMode", CValue(4L));
        kvhost::SetFrame(1);
        const fs::path file = Root() / "Scene_Root" / "ball" / (stem + L".00001.wmc");
        ASSERT_EQ(Bytes(file), FrameBytes(firstFrame));

        if (c.how == Renamed) {
            std::wstring given;
            std::string error;
            ASSERT_TRUE(Scene().Rename(Find(L"ball").Id(), L"rock", given, error)) << error;
        }
        const CRef secondMap = c.how == Renamed ? MapOn(Grid(L"ball", 1, 1), L"Pt", L"W")
                                                : MapOn(Find(L"ball"), L"A", L"B_W");
        const std::wstring first = CRef(firstMap).GetAsText().Std(), second = CRef(secondMap).GetAsText().Std();

        // Applied second: refused, and nothing of it stays.
        Scene().log.clear();
        EXPECT_EQ(ApplyTo(secondMap), CStatus::Fail);
        EXPECT_TRUE(LogHas(L"[KorvanePlugin] >> Unable to apply kqCacheMapOp to: " + second +
                           L" (its frame files would be those of the cache map on " + first + L")"));
        EXPECT_FALSE(Find(second + L"_CacheMap").IsValid());
        EXPECT_TRUE(Scene().Get(secondMap)->stack.empty());

        // Applied under another root, then given the first's.
        fs::create_directories(home / "elsewhere");
        Scene().installationPath = (home / "elsewhere").wstring();
        ASSERT_EQ(ApplyTo(secondMap), CStatus::OK);
        const CRef secondProp = Find(second + L"_CacheMap");
        ASSERT_EQ(CustomProperty(secondProp).PutParameterValue(L"RootPath", CValue(Root().wstring())), CStatus::OK);
        Put(secondMap, secondInput);
        Put(secondProp, L"OpMode", CValue(4L));
        Put(firstMap, zeros);
        Put(firstProp, L"OpMode", CValue(3L));
        Scene().log.clear();
        kvhost::SetFrame(1);
        EXPECT_EQ(Weights(firstMap), zeros) << "the first map reads nothing";
        EXPECT_EQ(Bytes(file), FrameBytes(firstFrame)) << "the second map writes nothing";
        const std::wstring refused = L"[kqCacheMapOp] > Refused: ";
        const std::wstring firstLine = refused + firstRoot + sep + L"Scene_Root" + sep + L"ball" + sep + stem +
                                       L".00001.wmc is also a frame file of the cache map on " + second +
                                       L"; no cache file is read or written!";
        const std::wstring secondLine = refused + file.wstring() + L" is also a frame file of the cache map on " +
                                        first + L"; no cache file is read or written!";
        EXPECT_EQ(Severity(firstLine), siErrorMsg);
        EXPECT_EQ(Severity(secondLine), siErrorMsg);
        EXPECT_EQ(Lines(L"[kqCacheMapOp] > Write to: "), 0);
        EXPECT_EQ(Lines(L"[kqCacheMapOp] > Read from: "), 0);

        // Once the second map is gone, the first has its frames back.
        Scene().Delete(Scene().Get(secondMap)->stack[0]);
        kvhost::SetFrame(1);
        EXPECT_EQ(Weights(firstMap), firstFrame);
    }
}

// A second cache map on one weight map would write the first one's frames: it
// is refused, the line saying that this map has its cache map already, until
// that one has another RootPath.
TEST_F(CacheMap, ASecondCacheMapOnOneWeightMapIsRefusedUntilTheFirstHasAnotherRoot) {
    for (const bool inAModel : {false, true}) {
        SCOPED_TRACE(inAModel ? "in a model" : "under the scene root");
        kvhost::ResetScene();
        Apply(L"ball", inAModel ? kvhost::AddModel(L"Rig", 0)->id : 0);
        const std::wstring name = CRef(map).GetAsText().Std();
        Scene().log.clear();
        EXPECT_EQ(ApplyTo(map), CStatus::Fail);
        EXPECT_EQ(Severity(L"[KorvanePlugin] >> Unable to apply kqCacheMapOp to: " + name +
                           L" (this weight map already has a cache map writing those frame files; another RootPath "
                           L"on that cache map lets both exist)"),
                  siErrorMsg);
        EXPECT_EQ(Scene().Get(map)->stack.size(), 1u);

        Set(L"RootPath", CValue((home / "elsewhere").wstring()));
        EXPECT_EQ(ApplyTo(map), CStatus::OK);
        EXPECT_EQ(Scene().Get(map)->stack.size(), 2u);
    }
}

// Names that differ only in letter case name one file where the file system
// ignores case (Windows; on Linux a cache root on an SMB share, a vfat or exFAT
// drive, an ext4 folder with casefold), two files elsewhere. Linux asks the
// disk: here links spelled in the other case stand for a file system that
// ignores case, each spelling reaching the one folder. A file name differing
// in case is one file where the folder of the map, its model and object names
// spelled in the other case, is the same folder.
TEST_F(CacheMap, NamesDifferingInCaseShareFilesOnlyWhereCaseIsIgnored) {
#ifdef _WIN32
    const bool caseIgnored = true;
#else
    const bool caseIgnored = false;
#endif
    const struct {
        const char* what;
        const wchar_t *firstObject, *firstCluster, *secondObject, *secondCluster;
        std::vector<std::pair<fs::path, fs::path>> links;  // a link under the cache root, and its target
        bool shared;
    } cases[] = {
        {"clusters A_B and a_b", L"ball", L"A_B", L"ball", L"a_b", {}, caseIgnored},
        {"objects ball and Ball", L"ball", L"Pt", L"Ball", L"Pt", {}, caseIgnored},
#ifndef _WIN32
        {"clusters A_B and a_b where case is ignored", L"ball", L"A_B", L"ball", L"a_b",
         {{"sCENE_rOOT", "Scene_Root"}, {"Scene_Root/BALL", "ball"}}, true},
        {"objects ball and Ball where case is ignored", L"ball", L"Pt", L"Ball", L"Pt",
         {{"Scene_Root/Ball", "ball"}}, true},
        {"clusters A_B and a_b where only the object folder is reached in the other case", L"ball", L"A_B", L"ball",
         L"a_b", {{"Scene_Root/BALL", "ball"}}, false},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kvhost::ResetScene();
        fs::remove_all(Root());
        const CRef first = MapOn(Grid(c.firstObject, 1, 1), c.firstCluster, L"W");
        ASSERT_EQ(ApplyTo(first), CStatus::OK);
        const CRef firstProp = Find(CRef(first).GetAsText().Std() + L"_CacheMap");
        Put(first, kInput);
        Put(firstProp, L"OpMode", CValue(4L));
        kvhost::SetFrame(1);  // makes the first map's folders
        for (const auto& [link, target] : c.links) fs::create_directory_symlink(target, Root() / link);

        const CRef object = Find(c.secondObject);
        const CRef second = MapOn(object.IsValid() ? object : Grid(c.secondObject, 1, 1), c.secondCluster, L"W");
        Scene().log.clear();
        if (c.shared) {
            EXPECT_EQ(ApplyTo(second), CStatus::Fail);
            EXPECT_TRUE(LogHas(L"[KorvanePlugin] >> Unable to apply kqCacheMapOp to: " +
                               CRef(second).GetAsText().Std() + L" (its frame files would be those of the cache map on " +
                               CRef(first).GetAsText().Std() + L")"));
            continue;
        }
        ASSERT_EQ(ApplyTo(second), CStatus::OK);
        Put(second, kOther);
        Put(Find(CRef(second).GetAsText().Std() + L"_CacheMap"), L"OpMode", CValue(4L));
        kvhost::SetFrame(1);
        EXPECT_EQ(Bytes(Root() / "Scene_Root" / c.firstObject / (std::wstring(c.firstCluster) + L"_W.00001.wmc")),
                  FrameBytes(kInput));
        EXPECT_EQ(Bytes(Root() / "Scene_Root" / c.secondObject / (std::wstring(c.secondCluster) + L"_W.00001.wmc")),
                  FrameBytes(kOther));
    }
}

// A map seen once is not read again at every evaluation of the others: a
// FullPath that a script changes afterwards is seen at that map's next
// evaluation in a file mode, which refuses it, and from then on the other map
// refuses too. The first map's frames are never written by the second.
TEST_F(CacheMap, AFullPathChangedByAScriptIsSeenAtItsMapsNextFileEvaluation) {
    Apply(L"ball");
    const CRef ballMap = map;
    Set(L"OpMode", CValue(4L));
    Apply(L"cube");
    SetInput(kOther);
    Set(L"OpMode", CValue(4L));
    kvhost::SetFrame(1);  // each writes its own frame
    ASSERT_EQ(Bytes(File(1)), FrameBytes(kInput));

    const CString ballPath = L"Scene_Root." + CString(kMapPath);
    ASSERT_EQ(Operator(op).PutParameterValue(L"FullPath", CValue(ballPath)), CStatus::OK);
    Scene().log.clear();
    kvhost::SetFrame(1);
    kvhost::SetFrame(1);
    EXPECT_EQ(Bytes(File(1)), FrameBytes(kInput));
    const std::wstring tail = L"; no cache file is read or written!";
    EXPECT_TRUE(LogHas(L"[kqCacheMapOp] > Refused: " + File(1) + L" is also a frame file of the cache map on " +
                       CRef(ballMap).GetAsText().Std() + tail));
    EXPECT_TRUE(LogHas(L"[kqCacheMapOp] > Refused: " + File(1) + L" is also a frame file of the cache map on " +
                       CRef(map).GetAsText().Std() + tail));
}

TEST_F(CacheMap, ReadFromFileBlendsBetweenFrames) {
    Apply();
    WriteFile(10, {0.0, 1.0, 2.0, 3.0});
    WriteFile(11, {1.0, 1.0, 4.0, -3.0});
    Set(L"OpMode", CValue(3L));

    EXPECT_EQ(At(10), (std::vector<double>{0.0, 1.0, 2.0, 3.0}));
    EXPECT_EQ(At(10.5), (std::vector<double>{0.5, 1.0, 3.0, 0.0}));
    EXPECT_EQ(LogCount(L"[kqCacheMapOp] > Read from: " + File(10)), 2);
    EXPECT_EQ(Severity(L"[kqCacheMapOp] > Read from: " + File(10)), siInfoMsg);
    EXPECT_EQ(Lines(L"[kqCacheMapOp] > Read from: " + File(11)), 0);

    // On a whole frame the next frame's file is not opened: its absence does not matter.
    fs::remove(File(11));
    EXPECT_EQ(At(10), (std::vector<double>{0.0, 1.0, 2.0, 3.0}));

    // A missing next file names the current one and passes the input.
    Scene().log.clear();
    EXPECT_EQ(At(10.5), kInput);
    EXPECT_EQ(LogTexts(), std::vector<std::wstring>{L"[kqCacheMapOp] > Not found: " + File(10)});
    EXPECT_EQ(Severity(L"[kqCacheMapOp] > Not found: " + File(10)), siWarningMsg);
}

TEST_F(CacheMap, ReadFromFileCacheToRamReadsEachFrameOnce) {
    Apply();
    Set(L"OpMode", CValue(2L));
    // A frame whose file is missing is tried again at its next evaluation.
    EXPECT_EQ(At(10), kInput);
    WriteFile(10, kOther);
    EXPECT_EQ(At(10), kOther);
    fs::remove(File(10));
    Scene().log.clear();
    SetInput({0, 0, 0, 0});
    EXPECT_EQ(At(10), kOther);
    EXPECT_TRUE(LogTexts().empty());
}

// A FIFO with no writer, a device or a folder under a frame's name, as the
// current or as the next file of a blend: refused at once with an error line,
// the output is the input and nothing is kept, as for a missing file.
TEST_F(CacheMap, AFrameThatIsNoPlainFileIsRefusedWithoutWaiting) {
    Apply();
    struct Kind {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    std::vector<Kind> kinds = {{"a folder", [](const fs::path& p) { fs::create_directory(p); }}};
#ifndef _WIN32
    const fs::path fifo = home / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    kinds.push_back({"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }});
    kinds.push_back({"a link to a FIFO", [&](const fs::path& p) { fs::create_symlink(fifo, p); }});
    kinds.push_back({"a link to a character device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }});
    kinds.push_back({"a link to a folder", [&](const fs::path& p) { fs::create_symlink(home, p); }});
#endif
    // Mode 2 keeps what it reads; a Hold evaluation in between forgets it.
    auto forget = [this] {
        Set(L"OpMode", CValue(0L));
        At(1);
        Set(L"OpMode", CValue(2L));
    };
    for (const Kind& kind : kinds) {
        for (bool asNext : {false, true}) {
            SCOPED_TRACE(std::string(kind.name) + (asNext ? " as the next file" : " as the current file"));
            const long bad = asNext ? 11 : 10;
            const double frame = asNext ? 10.5 : 10;
            WriteFile(10, {1, 2, 3, 4});
            WriteFile(11, {1, 2, 3, 4});
            fs::remove(File(bad));
            kind.make(File(bad));
            forget();
            Scene().log.clear();
#ifndef _WIN32
            // A read that waits shows as a child that does not end; the checks
            // below run once it is known that the read comes back.
            const pid_t child = fork();
            ASSERT_NE(child, -1);
            if (child == 0) {
                alarm(20);
                At(frame);
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status)) << "the read waited on the file";
#endif
            EXPECT_EQ(At(frame), kInput);
            const std::wstring line = L"[kqCacheMapOp] > Invalid cache file: " + File(bad) + L" (not a plain file)";
            EXPECT_EQ(LogTexts(), std::vector<std::wstring>{line});
            EXPECT_EQ(Severity(line), siErrorMsg);

            // Nothing was kept: a good file is read at the next evaluation.
            fs::remove(File(bad));
            WriteFile(bad, {1, 2, 3, 4});
            EXPECT_EQ(At(frame), (std::vector<double>{1, 2, 3, 4}));
        }
    }
}

// Each malformed file, as the current or as the next file of a blend: the output
// stays the input, one error line names the file, and the frame is tried again.
TEST_F(CacheMap, MalformedFilesGiveAClearErrorAndTheInput) {
    Apply();
    const fs::path fixtures = fs::path(KORVANE_SOURCE_DIR) / "tests" / "data" / "cache";
    const char* files[] = {"empty.wmc",          "no_count.wmc",          "negative_count.wmc",
                           "short_values.wmc",   "too_few_values_for_map.wmc", "huge_count.wmc",
                           "nan_value.wmc",      "positive_infinity.wmc", "negative_infinity.wmc"};
    // Mode 2 keeps what it reads; a Hold evaluation in between forgets it.
    auto forget = [this] {
        Set(L"OpMode", CValue(0L));
        At(1);
        Set(L"OpMode", CValue(2L));
    };
    for (const char* name : files) {
        for (bool asNext : {false, true}) {
            SCOPED_TRACE(std::string(name) + (asNext ? " as the next file" : " as the current file"));
            const double frame = asNext ? 10.5 : 10;
            WriteFile(10, {1, 2, 3, 4});
            WriteFile(11, {1, 2, 3, 4});
            // Removed first: MinGW's copy_file refuses to overwrite an existing file.
            fs::remove(File(asNext ? 11 : 10));
            fs::copy_file(fixtures / name, File(asNext ? 11 : 10));
            forget();
            Scene().log.clear();
            // A blend takes the current file's count of values from the next
            // file whatever that file's own count says: these values are there.
            if (asNext && std::string(name) == "negative_count.wmc") {
                EXPECT_EQ(At(frame), (std::vector<double>{1, 2, 3, 4}));
                continue;
            }
            EXPECT_EQ(At(frame), kInput);
            EXPECT_EQ(Lines(L"[kqCacheMapOp] > Invalid cache file: " + File(asNext ? 11 : 10)), 1);
            EXPECT_EQ(Severity(LogTexts().back()), siErrorMsg);
            // A value that is not finite is refused like a wrong size, with its reason.
            const std::string file = name;
            if (file == "nan_value.wmc" || file.find("infinity") != std::string::npos) {
                EXPECT_EQ(LogTexts().back(), L"[kqCacheMapOp] > Invalid cache file: " + File(asNext ? 11 : 10) +
                                                 L" (holds a value that is not a finite number)");
            }

            // Nothing was kept: a good file is read at the next evaluation.
            WriteFile(asNext ? 11 : 10, {1, 2, 3, 4});
            EXPECT_EQ(At(frame), (std::vector<double>{1, 2, 3, 4}));
        }
    }
}

TEST(CacheFile, ReaderTakesOnlyWhatTheWriterWrote) {
    const std::vector<double> values = {0.5, -1e300, 3.25};
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(kqWriteCacheFile(f, values.data(), 3));
    std::rewind(f);
    long count = 0;
    std::vector<double> read = {7.0};
    ASSERT_TRUE(kqReadCacheCount(f, count));
    EXPECT_EQ(count, 3);
    ASSERT_TRUE(kqReadCacheValues(f, count, read));
    EXPECT_EQ(read, values);
    // Past the end there is nothing more to read, and nothing is made up.
    EXPECT_FALSE(kqReadCacheValues(f, 1, read));
    EXPECT_TRUE(read.empty());
    EXPECT_FALSE(kqReadCacheCount(f, count));
    std::rewind(f);
    EXPECT_FALSE(kqReadCacheValues(f, -1, read));
    std::fclose(f);
}

}  // namespace
