// korvane-host on small scripts: how a failing script ends, the files it writes,
// and the verbs that read operators, parameters and the pick queue.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

namespace fs = std::filesystem;

// Exit code the sanitizers are given for the shell's runs, so that their abort
// is not read as a script's failure (exit code 1).
const int kSanitizerExit = 86;

// Outcome of one shell process. exited tells a normal end from a kill: exitCode is meaningful only
// when exited is true, and signal only when it is false.
struct ShellRun {
    bool exited = false;
    int exitCode = -1;  // when exited
    int signal = 0;     // when killed
    // out and err hold the whole text of the two files the process's standard output and standard
    // error were sent to.
    std::string out, err;
};

/// Why `r` is not a script that stopped on its Lua error (exit code 1 and the
/// shell's message, no sanitizer report); empty when it is one.
std::string NotAScriptError(const ShellRun& r) {
    // The checks run in this order because each later one relies on the earlier ones. A killed run
    // has no exit code worth reading. A sanitizer report in err rules the run out even when the
    // exit code is 1 and the shell's own message is there too.
    if (!r.exited) return "killed by signal " + std::to_string(r.signal);
    // Either marker anywhere in err counts. The undefined-behaviour sanitizer starts its reports
    // with 'runtime error:', and the other sanitizers name themselves with 'Sanitizer'.
    for (const char* mark : {"Sanitizer", "runtime error:"})
        if (r.err.find(mark) != std::string::npos) return "a sanitizer report:\n" + r.err;
    // This case is kept apart from the generic exit-code branch so the reason names the
    // sanitizers. Run gives them kSanitizerExit as their exit code, so 86 here means one of them
    // stopped the shell.
    if (r.exitCode == kSanitizerExit) return "the sanitizers' exit code";
    if (r.exitCode != 1) return "exit code " + std::to_string(r.exitCode);
    // Exit code 1 alone is not enough: a real script error also leaves the shell's prefixed
    // message in err. When that message is missing, the reason quotes whatever err does hold.
    if (r.err.find("korvane-host: ") == std::string::npos) return "no error message: " + r.err;
    return "";
}

// fails(text, verb, ...): the verb called with the arguments raises an error that holds the text.
const char* const kFails = R"(
    local function fails(text, verb, ...)
      local ok, message = pcall(verb, ...)
      assert(not ok, text .. ": the verb did not fail")
      assert(tostring(message):find(text, 1, true), tostring(message))
    end
)";

// Fixture that gives each test its own scratch directory. The directory holds the script, the two
// output files and anything the script writes, and it is passed to the shell as its user path.
class Shell : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty path means no directory could be made. ASSERT in SetUp stops the test before
        // any Run writes into it.
        dir = kvtest::MakeScratchDir("korvane-shell");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of TearDown; a leftover
        // directory does not fail the test.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Returns the whole file as one string. A file that cannot be opened reads as empty text, so a
    // run that wrote nothing shows up as an empty out or err.
    static std::string Read(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    /// Runs `script` with the given script arguments, its output and errors kept apart.
    /// `options` go to the shell before the script.
    ShellRun Run(const std::string& script, const std::vector<std::string>& args = {},
                 std::vector<std::pair<std::string, std::string>> env = {},
                 const std::vector<std::string>& options = {}) {
        // Every Run writes the same script.lua and replaces the last one. That is why the messages
        // the tests match begin with 'script.lua:' followed by the line number.
        const fs::path file = dir / "script.lua";
        // The temporary stream is flushed and closed at the end of this statement, before the
        // shell opens the file.
        std::ofstream(file) << script;
        // The argument order is fixed: the shell's own options, then the caller's options, then
        // the script path, then the script's arguments. The script reads those last ones as
        // arg[1], arg[2] and so on.
        std::vector<std::string> line = {"--quiet", "--user-path", dir.string()};
        line.insert(line.end(), options.begin(), options.end());
        line.push_back(file.string());
        line.insert(line.end(), args.begin(), args.end());
        // The caller's sanitizer settings are kept and the exit code is appended after them. For
        // example, ASAN_OPTIONS set to detect_leaks=1 becomes detect_leaks=1:exitcode=86; unset or
        // empty, it becomes just exitcode=86.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char* given = std::getenv(name);
            const std::string before = given && *given ? std::string(given) + ":" : std::string();
            // env was taken by value, so these additions never reach the caller's vector. They
            // come after any pairs the caller passed.
            env.emplace_back(name, before + "exitcode=" + std::to_string(kSanitizerExit));
        }
        // Standard output and standard error go to two separate files in the scratch directory so
        // the tests can compare them apart.
        const kvtest::ProgramStatus status =
            kvtest::RunProgramStatus(KORVANE_SHELL_PATH, line, dir / "out", dir / "err", env);
        // ADD_FAILURE does not stop the test. Run still returns, with the status fields as given
        // and whatever the two files hold, which is empty text when they were never written.
        if (!status.started) ADD_FAILURE() << "cannot run " << KORVANE_SHELL_PATH;
        ShellRun r;
        r.exited = status.exited;
        r.exitCode = status.exitCode;
        r.signal = status.signal;
        r.out = Read(dir / "out");
        r.err = Read(dir / "err");
        return r;
    }

    // Splits on newlines without keeping them. A final newline adds no empty line, so 'ok\n' gives
    // one line and an empty text gives none.
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Empty fields are skipped, so doubled or trailing separators add nothing; '4 0 1 4 3' split
    // on ' ' gives five numbers. A field that is not a number makes std::stod throw, which ends
    // the test with an error.
    static std::vector<double> Numbers(const std::string& line, char separator) {
        std::vector<double> out;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, separator);)
            if (!field.empty()) out.push_back(std::stod(field));
        return out;
    }

    // Set in SetUp and used by every Run, every Read of its files and every path the tests build.
    fs::path dir;
};

// Each case must end as a plain script error by NotAScriptError's rules and must carry its own
// text in err. The run after the loop is the control: a script that does not fail.
TEST_F(Shell, AFailingScriptExitsNonZeroWithItsLuaMessage) {
    struct Case {
        const char* what;
        const char* script;
        const char* message;
    };
    const Case cases[] = {
        {"an error raised by the script", "host.grid('floor', 2, 2, 2, 2)\nerror('boom')\n", "script.lua:2: boom"},
        {"a verb given a name that is not there", "host.weights('nosuch')\n", "no object named 'nosuch'"},
        {"a verb given the wrong kind of object", "local g = host.grid('floor', 2, 2, 1, 1)\nhost.weights(g)\n",
         "weight map expected"},
        {"a syntax error", "local = 1\n", "script.lua:1:"},
    };
    for (const Case& c : cases) {
        // Labels any failure inside this iteration with the case's description.
        SCOPED_TRACE(c.what);
        ShellRun r = Run(c.script);
        // An empty reason means the run ended as a script error and as nothing else.
        EXPECT_EQ(NotAScriptError(r), "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    ShellRun fine = Run("print('ok')\n");
    EXPECT_EQ(fine.exitCode, 0) << fine.err;
    EXPECT_EQ(fine.out, "ok\n");
}

TEST_F(Shell, AWeightMapWritesAsCsvAndPlyThatParse) {
    // A 3 x 3 point grid; weights (i - 2) / 4 run from -0.5 to 1.5 so that the
    // files must keep values outside 0..1 as they are.
    const char* script = R"(
        local g = host.grid("floor", 2, 2, 2, 2)
        local status, made = host.run("CreateWeightMap", "", g, "Weights", "", false)
        assert(status == 0, "CreateWeightMap failed")
        local map = made[1]
        local w = {}
        for i = 1, 9 do w[i] = (i - 3) / 4 end
        host.set_weights(map, w)
        host.write_csv(map, arg[1])
        host.write_ply(map, arg[2])
    )";
    const fs::path csv = dir / "weights.csv", ply = dir / "weights.ply";
    ShellRun r = Run(script, {csv.string(), ply.string()});
    // ASSERT stops here, so a failed script does not go on to have two files it never wrote read
    // back.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Index i runs from 0 here while the script's Lua index runs from 1, so (i - 2) / 4 equals the
    // script's (i - 3) / 4. Index 0 gives -0.5, index 4 gives 0.5 and index 8 gives 1.5.
    auto weight = [](int i) { return (i - 2) / 4.0; };
    // Grid points, row by row with x fastest, from (-1, 0, -1) to (1, 0, 1).
    auto x = [](int i) { return double(i % 3) - 1.0; };
    auto z = [](int i) { return double(i / 3) - 1.0; };

    std::vector<std::string> rows = Lines(Read(csv));
    // One header row and one row for each of the 9 points.
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[0], "element,point,weight,x,y,z");
    for (int i = 0; i < 9; ++i) {
        // Row 0 is the header, which std::stod could not read, so the data rows start at 1.
        std::vector<double> f = Numbers(rows[size_t(i) + 1], ',');
        // ASSERT inside the loop stops the whole test at the first malformed row and prints that
        // row.
        ASSERT_EQ(f.size(), 6u) << rows[size_t(i) + 1];
        EXPECT_EQ(f[0], i);
        EXPECT_EQ(f[1], i) << "element v is vertex v";
        // The CSV is compared exactly, because quarters are held exactly by a double. The PLY
        // stores float columns, so it uses EXPECT_FLOAT_EQ below.
        EXPECT_EQ(f[2], weight(i));
        EXPECT_EQ(f[3], x(i));
        EXPECT_EQ(f[4], 0.0);
        EXPECT_EQ(f[5], z(i));
    }

    std::vector<std::string> lines = Lines(Read(ply));
    const std::vector<std::string> header = {
        "ply",
        "format ascii 1.0",
        "comment weight map floor.polymsh.cls.WeightMapCls.Weights",
        "element vertex 9",
        "property float x",
        "property float y",
        "property float z",
        "property uchar red",
        "property uchar green",
        "property uchar blue",
        "property float weight",
        "element face 4",
        "property list uchar int vertex_indices",
        "end_header",
    };
    // The header, then one line per point, then one line per cell of the 2 by 2 grid.
    ASSERT_EQ(lines.size(), header.size() + 9 + 4);
    for (size_t i = 0; i < header.size(); ++i) EXPECT_EQ(lines[i], header[i]);
    for (int i = 0; i < 9; ++i) {
        // Vertex lines follow the header directly. Their seven columns are x, y, z, red, green,
        // blue and weight, in the order the header declares them.
        std::vector<double> f = Numbers(lines[header.size() + size_t(i)], ' ');
        ASSERT_EQ(f.size(), 7u);
        EXPECT_FLOAT_EQ(f[0], x(i));
        EXPECT_FLOAT_EQ(f[2], z(i));
        EXPECT_FLOAT_EQ(f[6], weight(i)) << "the weight column keeps the value";
        // The colour columns are uchar properties, so they must stay within 0 to 255 whatever the
        // weight.
        for (int k = 3; k < 6; ++k) EXPECT_TRUE(f[size_t(k)] >= 0 && f[size_t(k)] <= 255);
    }
    // Point 0 has the lowest weight, -0.5, and column 5 is blue. Point 8 has the highest, 1.5, and
    // column 3 is red. Only the colours are held to 0..1; column 6 kept the values as they are.
    EXPECT_EQ(Numbers(lines[header.size()], ' ')[5], 255) << "below 0 shows as 0: blue";
    EXPECT_EQ(Numbers(lines[header.size() + 8], ' ')[3], 255) << "above 1 shows as 1: red";
    // Each face line is the count 4 followed by four vertex indices, each one within the 9 points.
    for (size_t i = header.size() + 9; i < lines.size(); ++i) {
        std::vector<double> f = Numbers(lines[i], ' ');
        ASSERT_EQ(f.size(), 5u) << lines[i];
        EXPECT_EQ(f[0], 4);
        for (size_t k = 1; k < 5; ++k) EXPECT_TRUE(f[k] >= 0 && f[k] < 9) << lines[i];
    }
}

TEST_F(Shell, VerbsReadParametersClustersOperatorsAndThePickQueue) {
    // The checks live in the script's asserts: a failing one raises, the shell exits non-zero and
    // the message goes to err, which the expectations below print. The script applies a proximity
    // operator and connects and disconnects an object on it. It then stacks a cache operator and
    // reads that operator's two parameters, queues a pick and its end marker, and deletes the
    // first operator. Last, it checks that the first operator's Term ran once and the cache
    // operator stayed.
    const char* script = R"(
        local g = host.grid("ball", 4, 4, 2, 2)
        local other = host.grid("other", 4, 4, 2, 2)
        local _, made = host.run("CreateWeightMap", "", g, "Weights", "", false)
        local map = made[1]
        local clusters = host.clusters(g)
        assert(#clusters == 1 and clusters[1]:type() == "pnt", "one point cluster")

        local prop = host.add_property(map:parent(), "CustomProperty", "Settings")
        local set = map:fullname() .. ";ball;" .. prop:fullname()
        local _, ops = host.run("ApplyOp", "kqProximityMapOp", set, "", 0, nil, "")
        local op = ops[1]
        local stack = host.operators(map)
        assert(#stack == 1 and stack[1] == op, "the map's stack")
        local info = host.operator_info(op)
        assert(info.preset == "kqProximityMapOp" and info.init and info.output == map, "operator info")
        assert(info.groups[4] == 0, "the connexion group starts empty")
        assert(host.calls("kqProximityMapOp_Init") == 1, "Init once")

        assert(host.connect(op, 3, other) == 0, "an object connects")
        assert(host.connect(op, 3, map) ~= 0, "a weight map does not")
        local found = false
        for _, p in ipairs(host.ports(op)) do
          if p.group == 3 and p.index == 0 then found = p.target == other:primitive() and p.instance == 0 end
        end
        assert(found, "connexion port reads the primitive")
        assert(host.disconnect(op, 3, 0) == 0 and host.operator_info(op).groups[4] == 0, "disconnected")

        set = map:fullname() .. ";" .. prop:fullname() .. ";ball.polymsh"
        local _, cached = host.run("ApplyOp", "kqCacheMapOp", set, "", 0, nil, "")
        host.set(cached[1], "FullPath", "root/Weights")
        local params = host.parameters(cached[1])
        assert(#params == 2, "two parameters")
        assert(params[1].name == "FullPath" and params[1].type == "string", "path first")
        assert(params[1].value == "root/Weights", "path value")
        assert(params[2].name == "FE" and params[2].type == "fcurve" and params[2].value:class() == 1006, "curve")
        assert(#host.operators(map) == 2, "stacked")

        host.pick(g, 2, 4)
        host.pick_end()
        local queued = host.picks()
        assert(#queued == 2 and queued[1].element == g and queued[1].button == 2 and queued[1].modifier == 4)
        assert(queued[2].element == nil and queued[2].button == 0)
        host.clear_picks()
        assert(#host.picks() == 0)

        host.delete(op)
        assert(host.calls("kqProximityMapOp_Term") == 1, "Term on deletion")
        assert(#host.operators(map) == 1 and host.operators(map)[1] == cached[1], "the other stays")
        print("done")
    )";
    ShellRun r = Run(script);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Only the script's final print may reach standard output.
    EXPECT_EQ(r.out, "done\n");
}

// A strip of four triangles rewired in place: the smooth map on it then gives what
// it gives on a mesh built with the new triangles from the start.
TEST_F(Shell, SetPolygonsRewiresAMeshInPlace) {
    // The strip has six points and four triangles; flipped rewires the first square along its
    // other diagonal and keeps the second square. The smooth map is applied and weighted on the
    // strip, then the mesh is rewired and evaluated. The new weights must equal those of a mesh
    // built with flipped from the start, and at least one must differ from before. The cluster
    // keeps polygon 1 while four polygons remain, and loses it once a single quad replaces them.
    const char* script = R"(
        local points = {{0,0,0}, {1,0,0}, {2,0,0}, {0,0,1}, {1,0,1}, {2,0,1}}
        local flipped = {{0,3,1}, {3,4,1}, {1,4,5}, {1,5,2}}
        local function smoothed(obj)
          host.select(obj)
          host.run("Korvane_kqSmoothMapApplyCmd")
          local map = host.find(obj:name() .. ".polymsh.cls.WeightMapCls.SmoothWeightMap")
          host.set_weights(map, {1, 2, 4, 8, 16, 32})
          host.evaluate()
          return map
        end
        local q = host.mesh("strip", points, {{0,3,4}, {0,4,1}, {1,4,5}, {1,5,2}})
        local second = host.cluster(q, "poly", "Second", {1})
        local map = smoothed(q)
        local before = host.weights(map)

        host.set_polygons(q, flipped)
        host.evaluate()
        local after = host.weights(map)
        local fresh = host.weights(smoothed(host.mesh("fresh", points, flipped)))
        local moved = false
        for i = 1, 6 do
          assert(after[i] == fresh[i], "point " .. (i - 1) .. ": " .. after[i] .. " against " .. fresh[i])
          moved = moved or after[i] ~= before[i]
        end
        assert(moved, "the rewiring moves some weights")
        assert(host.find("strip") == q and #host.operators(map) == 1, "the object and its operator stay")
        assert(#host.elements(second) == 1, "polygon 1 is still there")
        host.set_polygons(q, {{0,3,4,1}})
        assert(#host.elements(second) == 0, "polygon 1 is gone")

        local ok, message = pcall(host.set_polygons, q, {{0,1,9}})
        assert(not ok and message:find("vertex index 9 is out of range", 1, true), tostring(message))
        print(#host.points(q))
    )";
    ShellRun r = Run(script);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // set_polygons does not touch the points, neither in the one-quad rewiring nor in the refused
    // call, so six points remain.
    EXPECT_EQ(r.out, "6\n");
}

// Covers each branch of NotAScriptError: three real runs and two results built by hand.
TEST_F(Shell, AScriptErrorIsToldFromASignalOrASanitizerAbort) {
    ShellRun error = Run("error('boom')\n");
    EXPECT_EQ(NotAScriptError(error), "");

#ifndef _WIN32
    // os.execute runs a shell whose parent is the korvane-host process, so $PPID names the host.
    // The host dies by SIGKILL before the next line prints. The block is left out on Windows.
    ShellRun killed = Run("os.execute('kill -KILL $PPID')\nprint('not reached')\n");
    EXPECT_FALSE(killed.exited);
    EXPECT_EQ(killed.signal, SIGKILL);
    EXPECT_EQ(NotAScriptError(killed), "killed by signal " + std::to_string(SIGKILL));
#endif
    // A script that exits on its own with code 3 falls to the generic exit-code branch.
    EXPECT_EQ(NotAScriptError(Run("os.exit(3)\n")), "exit code 3");

    // What a sanitizer leaves behind when it stops the shell.
    ShellRun aborted;
    // Built by hand rather than run; only the fields NotAScriptError reads are set. Exit code 86
    // alone is enough, whatever err holds.
    aborted.exited = true;
    aborted.exitCode = kSanitizerExit;
    EXPECT_EQ(NotAScriptError(aborted), "the sanitizers' exit code");
    ShellRun reported;
    reported.exited = true;
    reported.exitCode = 1;
    // Exit code 1 and the shell's own message are both present here, so only the report in err
    // marks this as not a plain script error.
    reported.err = "scene.cpp:12:5: runtime error: signed integer overflow\nkorvane-host: script.lua:1: boom\n";
    EXPECT_NE(NotAScriptError(reported), "");
}

TEST_F(Shell, AFailingVerbInsidePcallLeavesNothingBehind) {
    // Each verb fails after it made C++ objects of its own; under the leak checker
    // a verb that raised past them would end the run with a report.
    const char* script = R"(
        local g = host.grid("floor", 2, 2, 2, 2)
        local _, made = host.run("CreateWeightMap", "", g, "Weights", "", false)
        local map = made[1]
        local prop = host.add_property(map:parent(), "CustomProperty", "Settings")
        fails("no object named", host.weights, "an.object.name.too.long.for.any.small.string.buffer")
        fails("entry 3 is not a number", host.mesh, "tri", {{0,0,0},{1,0,0},{0,0,1}}, {{0, 2, "x"}})
        fails("cluster element", host.cluster, g, "pnt", "Cls", {0, 1e300})
        fails("has no parameter", host.set, prop, "AParameterNameLongerThanAnySmallStringBuffer", 1)
        local _, ops = host.run("ApplyOp", "kqCacheMapOp", map:fullname() .. ";" .. prop:fullname() .. ";floor.polymsh",
                                "", 0, nil, "")
        fails("key 2: FCurve key", host.set_fcurve, ops[1], "FE", {{time = 0, value = 0}, {time = 1, value = 0 / 0}})
        fails("is not an fcurve parameter", host.fcurve, ops[1], "FullPath")
        fails("needs 3 numbers", host.transform, g, {t = {1, 2}})
        fails("cannot rename", host.rename, g, "a.name.with.dots.longer.than.a.small.buffer")
        fails("cannot write", host.write_csv, map, "/nonexistent-korvane-dir/deeper/weights.csv")
        fails("weight map expected", host.write_ply, g, "never.ply")
        fails("user-data blob expected", host.blob, g)
        print("ok")
    )";
    // kFails is put in front so the script can call fails as a local. Its lines shift the line
    // numbers in any message the script raises.
    ShellRun r = Run(kFails + std::string(script));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Printing ok shows that every fails call returned, so each verb raised with the expected
    // text.
    EXPECT_EQ(r.out, "ok\n") << r.err;
}

TEST_F(Shell, VerbsReachCurvesParameterDetailsNamesBlobsAndTheProgressBar) {
    // The falloff curve is read, rewritten with three keys of different interpolations, and read
    // back. A key with a NaN value or an unknown interpolation is refused and leaves the three
    // keys in place. A flat falloff with a connected target gives every point 0.5. The tension
    // blob of a 2 by 2 grid holds 9 vertices at 8 bytes each, 72 bytes, and its path parameter
    // follows the object's new name. A second object renamed to a taken name gets 'body1'.
    // progress_cancel_after(0) stops the first gradient build only.
    const char* script = R"(
        local floor = host.grid("floor", 4, 4, 4, 4)
        host.select(floor)
        assert(host.run("Korvane_kqProximityMapApplyCmd") == 0)
        host.clear_selection()
        local cls = "floor.polymsh.cls.WeightMapCls."
        local prop = host.find(cls .. "ProximityWeightMap_ProximityMap")
        local map = host.find(cls .. "ProximityWeightMap")

        -- The falloff made by the property: (0, 0) to (100, 1).
        local c = host.fcurve(prop, "Falloff")
        assert(c.extrapolation == "constant" and #c.keys == 2, "two keys")
        assert(c.keys[1].time == 0 and c.keys[1].value == 0 and c.keys[2].time == 100 and c.keys[2].value == 1)
        assert(c.keys[1].interpolation == "cubic" and #c.keys[1].right == 2)

        -- Written keys read back as written; a bad key leaves the curve whole.
        local keys = {
          {time = 0, value = 0, interpolation = "linear"},
          {time = 50, value = 0.25, interpolation = "cubic", left = {-10, -0.1}, right = {10, 0.2}},
          {time = 100, value = 1, interpolation = "constant"},
        }
        host.set_fcurve(prop, "Falloff", keys, "linear")
        c = host.fcurve(prop, "Falloff")
        assert(c.extrapolation == "linear" and #c.keys == 3)
        local k = c.keys[2]
        assert(k.time == 50 and k.value == 0.25 and k.interpolation == "cubic")
        assert(k.left[1] == -10 and k.left[2] == -0.1 and k.right[1] == 10 and k.right[2] == 0.2)
        assert(c.keys[1].interpolation == "linear" and c.keys[3].interpolation == "constant")
        assert(not pcall(host.set_fcurve, prop, "Falloff", {{time = 0, value = 0}, {time = 1, value = 0 / 0}}))
        assert(not pcall(host.set_fcurve, prop, "Falloff", {{time = 0, value = 0, interpolation = "smooth"}}))
        assert(#host.fcurve(prop, "Falloff").keys == 3, "the curve is as it was")
        assert(not pcall(host.fcurve, prop, "Far"), "not a curve")

        -- A flat falloff at 0.5 puts every candidate halfway: each point weighs 1 - 2 / 4.
        host.set_fcurve(prop, "Falloff", {{time = 0, value = 0.5}})
        host.set(prop, "Near", 0)
        host.set(prop, "Far", 4)
        assert(host.connect(host.operators(map)[1], 3, host.grid("ball", 1, 1, 1, 1)) == 0)
        host.evaluate()
        for i, w in ipairs(host.weights(map)) do assert(w == 0.5, "point " .. i .. ": " .. w) end

        local far = host.param_info(prop, "Far")
        assert(far.name == "Far" and far.label == "Far" and far.type == "double" and far.capabilities == 5)
        assert(far.default == 10 and far.value == 4 and far.min == -1000 and far.max == 1000)
        assert(far.suggested_min == 0 and far.suggested_max == 20 and far.description == "")

        -- The cache operator's own curve.
        local sheet = host.grid("sheet", 2, 2, 2, 2)
        host.select(sheet)
        assert(host.run("Korvane_kqCacheMapApplyCmd") == 0)
        host.clear_selection()
        local fe = host.fcurve(host.operators(host.find("sheet.polymsh.cls.WeightMapCls.CacheWeightMap"))[1], "FE")
        assert(#fe.keys == 1 and fe.keys[1].time == 1 and fe.keys[1].value == 1, "FE")

        -- The tension blob: 8 bytes a vertex, and its full name follows the object's.
        local skin = host.grid("skin", 2, 2, 2, 2)
        host.select(skin)
        assert(host.run("Korvane_kqTensionMapApplyCmd") == 0)
        host.clear_selection()
        assert(#host.blob("skin.TensionMapBlob") == 8 * 9, "blob size")
        local tension = host.find("skin.polymsh.cls.WeightMapCls.TensionWeightMap_TensionMap")
        assert(host.rename(skin, "body") == "body")
        assert(host.rename(host.grid("other", 1, 1, 1, 1), "body") == "body1", "a taken name")
        host.evaluate()
        assert(host.get(tension, "BlobFullPath") == "body.TensionMapBlob", host.get(tension, "BlobFullPath"))

        -- A cancel armed for one gradient build leaves the next one alone.
        local root = host.cluster(sheet, "pnt", "Root", {0})
        host.progress_cancel_after(0)
        local _, cancelled = host.run("Korvane_kqGradientMapBuildCmd", sheet, root, false, false, false, false)
        local _, built = host.run("Korvane_kqGradientMapBuildCmd", sheet, root, false, false, false, false)
        assert(cancelled == nil and type(built) == "number", "one cancel, then a build")
        print("done")
    )";
    ShellRun r = Run(script);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "done\n") << r.err;
}

// A name with '.', '/', '\', a control character, or none at all, is refused by
// every verb that names an item, before anything is made: the scene and the log
// stay as they were. The names reach the verbs as Lua strings, a "\0" within too.
TEST_F(Shell, EveryVerbThatNamesAnItemRefusesANameNoHostTakes) {
    // Each maker is called with each refused name under pcall. The node count, found by walking
    // children from Scene_Root, and the log count must not move, and ball must keep its name.
    // CreateWeightMap is then run with every refused name but the empty one, which that command
    // takes as its default, and must fail with exactly one new error line. package.config starts
    // with the directory separator, so a backslash there means Windows.
    const char* script = R"(
        local obj = arg[1] .. "/tri.obj"
        local f = assert(io.open(obj, "w"))
        f:write("v 0 0 0\nv 1 0 0\nv 0 0 1\nf 1 2 3\n")
        f:close()
        local ball = host.grid("ball", 2, 2, 1, 1)
        local function count(item)
          local n = 1
          for _, c in ipairs(host.children(item)) do n = n + count(c) end
          return n
        end
        local makers = {
          {"grid", function(n) return host.grid(n, 1, 1, 1, 1) end},
          {"cube", function(n) return host.cube(n, 1) end},
          {"sphere", function(n) return host.sphere(n, 1, 4, 4) end},
          {"cylinder", function(n) return host.cylinder(n, 1, 1, 4, 1) end},
          {"mesh", function(n) return host.mesh(n, {{0,0,0},{1,0,0},{0,0,1}}, {{0,2,1}}) end},
          {"import_obj", function(n) return host.import_obj(n, obj) end},
          {"model", function(n) return host.model(n) end},
          {"a grid in a new model", function(n) return host.grid("inner", 1, 1, 1, 1, host.model(n)) end},
          {"null", function(n) return host.null(n) end},
          {"curve", function(n) return host.curve(n, {degree = 1, points = {{0,0,0},{1,0,0}}}) end},
          {"circle", function(n) return host.circle(n, 0, 0, 0, 1) end},
          {"nurbs_plane", function(n) return host.nurbs_plane(n, 1, 1) end},
          {"nurbs_sphere", function(n) return host.nurbs_sphere(n, 1) end},
          {"cluster", function(n) return host.cluster(ball, "pnt", n, {0}) end},
          {"add_property", function(n) return host.add_property(ball, "CustomProperty", n) end},
          {"a plug-in property", function(n) return host.add_property(ball, "Korvane_kqMixMapProp", n) end},
          {"a blob", function(n) return host.add_property(ball, "UserDataBlob", n) end},
          {"hair", function(n) return host.hair(n, ball, 2) end},
          {"rename", function(n) return host.rename(ball, n) end},
        }
        local refused = {
          {"", [[invalid name "": a name is not empty]]},
          {"b/x", [[invalid name "b/x": it holds '/' (U+002F)]]},
          {"a\\b", [[invalid name "a\\b": it holds '\' (U+005C)]]},
          {"A.B", [[invalid name "A.B": it holds '.' (U+002E)]]},
          {"a\nb", [[invalid name "a\nb": it holds the control character U+000A]]},
          {"\t", [[invalid name "\t": it holds the control character U+0009]]},
          {"x\0y", [[invalid name "x\x00y": it holds the control character U+0000]]},
          {"a\127", [[invalid name "a\x7F": it holds the control character U+007F]]},
          {"next\194\133line", [[invalid name "next\x85line": it holds the control character U+0085]]},
          {"Scene_Root", [[invalid name "Scene_Root": it is the scene root's name]]},
          {"a\237\160\128b", [[invalid name "a\u{D800}b": it holds the lone surrogate U+D800]]},
          {"\237\191\191", [[invalid name "\u{DFFF}": it holds the lone surrogate U+DFFF]]},
        }
        -- Where wchar_t is UTF-16 (Windows) a surrogate pair is a character, and a
        -- value past U+10FFFF reads as two lone surrogates.
        if package.config:sub(1, 1) == "\\" then
          table.insert(refused, {"x\244\144\128\128", [[invalid name "x\u{DC00}\u{DC00}": it holds the lone surrogate U+DC00]]})
        else
          table.insert(refused, {"x\244\144\128\128", [[invalid name "x\u{110000}": it holds U+110000, past the last character U+10FFFF]]})
          table.insert(refused, {"\237\160\189\237\184\128", [[invalid name "\u{D83D}\u{DE00}": it holds the lone surrogate U+D83D]]})
        end
        for _, m in ipairs(makers) do
          for _, r in ipairs(refused) do
            local nodes, lines = count("Scene_Root"), host.log_count()
            local ok, message = pcall(m[2], r[1])
            local where = m[1] .. " " .. r[2]
            assert(not ok, where .. ": made")
            assert(message:find(r[2], 1, true), where .. ": " .. message)
            assert(count("Scene_Root") == nodes, where .. ": the scene changed")
            assert(host.log_count() == lines, where .. ": the log changed")
            assert(ball:name() == "ball", where .. ": renamed")
          end
        end
        -- The host's own command answers a failure status and one error line (an
        -- empty name is its default one there).
        for i = 2, #refused do
          local r = refused[i]
          local nodes, lines = count("Scene_Root"), host.log_count()
          assert(host.run("CreateWeightMap", "", ball, r[1]) ~= 0, r[2])
          assert(count("Scene_Root") == nodes and host.log_count() == lines + 1, r[2])
          local line = host.log(lines + 1)[1]
          assert(line.severity == 2 and line.text:find("CreateWeightMap: " .. r[2], 1, true) == 1, line.text)
        end
        -- A full name is read whole too: "ball\0x" is no object, not "ball".
        assert(host.find("ball\0x") == nil and host.find("ball") == ball)
        local ok, message = pcall(host.children, "ball\0x")
        assert(not ok and message:find("no object named 'ball\\0x'", 1, true), message)
        -- An object is made under a 3D object or a model only: under a primitive an
        -- object "cls" would be named "ball.polymsh.cls", where its clusters are.
        -- And no item but a cluster takes "cls" there.
        local tip = host.cluster(ball, "pnt", "Tip", {0})
        local nodes, lines = count("Scene_Root"), host.log_count()
        local parented = {
          {"grid", function(p) return host.grid("cls", 1, 1, 1, 1, p) end, 6},
          {"cube", function(p) return host.cube("cls", 1, p) end, 3},
          {"sphere", function(p) return host.sphere("cls", 1, 4, 4, p) end, 5},
          {"cylinder", function(p) return host.cylinder("cls", 1, 1, 4, 1, p) end, 6},
          {"mesh", function(p) return host.mesh("cls", {{0,0,0},{1,0,0},{0,0,1}}, {{0,2,1}}, p) end, 4},
          {"import_obj", function(p) return host.import_obj("cls", obj, p) end, 3},
          {"model", function(p) return host.model("cls", p) end, 2},
          {"null", function(p) return host.null("cls", p) end, 2},
          {"curve", function(p) return host.curve("cls", {degree = 1, points = {{0,0,0},{1,0,0}}}, p) end, 3},
          {"circle", function(p) return host.circle("cls", 0, 0, 0, 1, p) end, 6},
          {"nurbs_plane", function(p) return host.nurbs_plane("cls", 1, 1, p) end, 4},
          {"nurbs_sphere", function(p) return host.nurbs_sphere("cls", 1, p) end, 3},
        }
        for _, m in ipairs(parented) do
          for _, p in ipairs({"ball.polymsh", tip}) do
            local ok, message = pcall(m[2], p)
            local said = "bad argument #" .. m[3] .. " to '" .. m[1] .. "' (3D object or model expected as the parent"
            assert(not ok and message:find(said, 1, true), m[1] .. " under " .. tostring(p) .. ": " .. tostring(message))
          end
        end
        local ok, message = pcall(host.add_property, "ball.polymsh", "CustomProperty", "cls")
        assert(not ok and message:find([[(invalid name "cls": under a primitive it starts the full names of the clusters]], 1, true), tostring(message))
        assert(count("Scene_Root") == nodes and host.log_count() == lines, "something was made or logged")
        -- Spaces and any printable character past U+009F stay names, those past
        -- U+FFFF too.
        for _, m in ipairs(makers) do
          for _, n in ipairs({"two words", "b\195\164llchen", "\229\144\141", "\240\159\152\128"}) do
            local made = m[2](n)
            local name = type(made) == "string" and made or made:name()
            if m[1] ~= "a grid in a new model" then
              assert(name:sub(1, #n) == n, m[1] .. ": " .. name)
            end
          end
        end
        print("ok")
    )";
    // The scratch directory goes in as arg[1]; the script writes there the tri.obj that import_obj
    // reads.
    ShellRun r = Run(script, {dir.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n") << r.err;
}

// Vertex indices, element indices and counts are whole numbers: a fraction is
// not taken as the number below it, nor NaN, an infinity or a number past a long
// as anything; the verb raises, naming where the number stood and the number,
// and changes nothing. A text that reads as a whole number is that number, as
// Lua's own arithmetic reads it.
TEST_F(Shell, IndicesAndCountsThatAreNotWholeNumbersAreRefused) {
    // Each bad value is tried in every slot that takes a whole number: vertex indices, cluster
    // elements, subdivisions, port and pick numbers, and a __long table. After each round, the
    // node and log counts, the cluster, the empty pick queue and the connection made before the
    // loop must all be unchanged. A message may take either form: the place and the number, or
    // 'whole number expected'. At the end, the strings '0' and '2' and the float 1.0 are accepted
    // as indices, and '3' and 0.0 as port numbers.
    const char* script = R"(
        local function count(item)
          local n = 1
          for _, c in ipairs(host.children(item)) do n = n + count(c) end
          return n
        end
        local pts = {{0,0,0}, {1,0,0}, {0,0,1}, {1,0,1}}
        local q = host.mesh("quad", pts, {{0,2,1}, {1,2,3}})
        local second = host.cluster(q, "poly", "Second", {1})
        host.select(q)
        assert(host.run("Korvane_kqProximityMapApplyCmd") == 0)
        host.clear_selection()
        local prop = host.find("quad.polymsh.cls.WeightMapCls.ProximityWeightMap_ProximityMap")
        local op = host.operators(host.find("quad.polymsh.cls.WeightMapCls.ProximityWeightMap"))[1]
        assert(host.connect(op, 3, host.grid("target", 1, 1, 1, 1)) == 0)
        local bad = {
          {0.5, "0.5"}, {-0.5, "-0.5"}, {2.0000001, "2.0000001"}, {1 / 0, "inf"}, {-1 / 0, "-inf"},
          {0 / 0, "nan"}, {2 ^ 31, "2147483648.0"}, {-2 ^ 31 - 1, "-2147483649.0"}, {1e300, "1e+300"},
          {"0.5", "0.5"},
        }
        for _, b in ipairs(bad) do
          local v, text = b[1], b[2]
          local nodes, lines = count("Scene_Root"), host.log_count()
          local function refused(what, verb, ...)
            local ok, message = pcall(verb, ...)
            assert(not ok, what .. " " .. text .. ": taken")
            assert(message:find(what .. " " .. text .. " is not a whole number", 1, true) or
                   message:find("whole number expected, got " .. text, 1, true), message)
          end
          refused("polygon 1, corner 1: vertex index", host.mesh, "m", pts, {{0,2,1}, {1, v, 3}})
          refused("polygon 1, corner 1: vertex index", host.set_polygons, q, {{0,2,1}, {1, v, 3}})
          refused("polygon 0, corner 2: vertex index", host.set_polygons, q, {{0,2,v}})
          refused("cluster element", host.cluster, q, "pnt", "C", {0, v})
          refused("polygon", host.hair, "h", q, 2, {polygons = {v}})
          refused("interpolation", host.set_fcurve, prop, "Falloff", {{time = 0, value = 0, interpolation = v}})
          refused("", host.grid, "g", 1, 1, v, 1)
          refused("", host.sphere, "s", 1, 4, v)
          refused("", host.cylinder, "c", 1, 1, v, 1)
          refused("", host.curve, "c", {degree = v, points = {{0,0,0},{1,0,0}}})
          refused("", host.hair, "h", q, v)
          refused("", host.pick, q, v)
          refused("", host.progress_cancel_after, v)
          refused("", host.connect, op, v, "target")
          refused("", host.disconnect, op, 3, v)
          refused("", host.long, v)
          refused("", host.log, v)
          assert(not pcall(host.run, "Korvane_kqGradientMapBuildCmd", {__long = v}), text)
          assert(count("Scene_Root") == nodes and host.log_count() == lines, text .. ": something changed")
          assert(#host.elements(second) == 1 and #host.picks() == 0, text)
          assert(host.operator_info(op).groups[4] == 1, text .. ": the connexion went")
        end
        -- A text that reads as a whole number, and a whole number written with a fraction part.
        local s = host.mesh("s", pts, {{"0", "2", 1.0}})
        assert(#host.points(s) == 4)
        assert(host.disconnect(op, "3", 0.0) == 0 and host.operator_info(op).groups[4] == 0)
        print("ok")
    )";
    ShellRun r = Run(script);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n") << r.err;
}

// Every maker checks the counts of what it would make against what a mesh may
// hold (what an int index reaches, or less with --max-mesh-count) before it
// computes any index or asks for any memory, and raises an error naming the
// count: each row below overflowed an int before. At the limit itself a maker
// still makes its mesh.
TEST_F(Shell, MakersRefuseCountsPastWhatAMeshHolds) {
    // A grid has (subdivX + 1) times (subdivZ + 1) vertices and four samples per quad. With limit
    // 20, subdivX 1 and subdivZ 5 give 12 vertices and 20 samples, so the grid is made. subdivZ 6
    // gives 24 samples and is refused, and subdivX 10 with subdivZ 1 gives 22 vertices and is
    // refused. At the int limit, 46340 by 46340 gives 46341 squared, 2147488281 vertices. The rows
    // are kept per limit, and arg[1] picks the set.
    const char* script = R"lua(
        local limit = tonumber(arg[1])
        local function count(item)
          local n = 1
          for _, c in ipairs(host.children(item)) do n = n + count(c) end
          return n
        end
        local ball = host.grid("ball", 1, 1, 1, 1)
        local function triangles(n)
          local t = {}
          for i = 1, n do t[i] = {0, 1, 2} end
          return t
        end
        local function points(n)
          local t = {}
          for i = 1, n do t[i] = {i, 0, i % 2} end
          return t
        end
        local function obj(name, text)
          local path = arg[2] .. "/" .. name
          local f = assert(io.open(path, "w"))
          f:write(text)
          f:close()
          return path
        end
        local function at(n) return ("; a mesh holds at most %d"):format(n) end
        local rows = {}
        rows[2147483647] = {
          {"grid", function() return host.grid("g", 1, 1, 2147483647, 1) end,
           "too many vertices: subdivX 2147483647 and subdivZ 1 make 4294967296"},
          {"grid", function() return host.grid("g", 1, 1, 2147483647, 2147483647) end,
           "too many vertices: subdivX 2147483647 and subdivZ 2147483647 make 4611686018427387904"},
          {"grid", function() return host.grid("g", 1, 1, 46340, 46340) end,
           "too many vertices: subdivX 46340 and subdivZ 46340 make 2147488281"},
          {"grid", function() return host.grid("g", 1, 1, 30000, 30000) end,
           "too many samples (polygon corners): subdivX 30000 and subdivZ 30000 make 3600000000"},
          {"sphere", function() return host.sphere("s", 1, 2147483647, 2) end,
           "too many vertices: subdivU 2147483647 and subdivV 2 make 2147483649"},
          {"sphere", function() return host.sphere("s", 1, 3, 2147483647) end,
           "too many vertices: subdivU 3 and subdivV 2147483647 make 6442450940"},
          {"sphere", function() return host.sphere("s", 1, 30000, 30000) end,
           "too many samples (polygon corners): subdivU 30000 and subdivV 30000 make 3599940000"},
          {"cylinder", function() return host.cylinder("c", 1, 1, 2147483647, 1) end,
           "too many vertices: subdivU 2147483647 and subdivV 1 make 4294967294"},
          {"cylinder", function() return host.cylinder("c", 1, 1, 3, 2147483647) end,
           "too many vertices: subdivU 3 and subdivV 2147483647 make 6442450944"},
          {"cylinder", function() return host.cylinder("c", 1, 1, 30000, 30000) end,
           "too many samples (polygon corners): subdivU 30000 and subdivV 30000 make 3600060000"},
          {"hair", function() return host.hair("h", ball, 2147483647) end,
           "too many points: 2147483647 guides of 14 points make 30064771058; a hair object holds at most 2147483647"},
          {"hair", function() return host.hair("h", ball, 153391690) end,
           "too many points: 153391690 guides of 14 points make 2147483660"},
          -- A long thin grid has more edges than its neighbour lists number, well
          -- before its samples do.
          {"grid", function() return host.grid("g", 1, 1, 1, 357913941) end,
           "too many edges: subdivX 1 and subdivZ 357913941 make 1073741824" .. at(1073741823)},
        }
        -- Every maker at and just past a small limit; nil: made.
        rows[20] = {
          {"grid", function() return host.grid("g", 1, 1, 1, 5) end},
          {"grid", function() return host.grid("g", 1, 1, 1, 6) end,
           "too many samples (polygon corners): subdivX 1 and subdivZ 6 make 24" .. at(20)},
          {"grid", function() return host.grid("g", 1, 1, 10, 1) end,
           "too many vertices: subdivX 10 and subdivZ 1 make 22" .. at(20)},
          {"sphere", function() return host.sphere("s", 1, 3, 2) end},
          {"sphere", function() return host.sphere("s", 1, 3, 7) end,
           "too many polygons: subdivU 3 and subdivV 7 make 21" .. at(20)},
          {"sphere", function() return host.sphere("s", 1, 4, 2) end,
           "too many samples (polygon corners): subdivU 4 and subdivV 2 make 24" .. at(20)},
          {"cylinder", function() return host.cylinder("c", 1, 1, 3, 1) end},
          {"cylinder", function() return host.cylinder("c", 1, 1, 4, 1) end,
           "too many samples (polygon corners): subdivU 4 and subdivV 1 make 24" .. at(20)},
          {"cube", function() return host.cube("b", 1) end,
           "too many samples (polygon corners): the mesh has 24" .. at(20)},
          {"mesh", function() return host.mesh("m", points(20), {{0, 1, 2}}) end},
          {"mesh", function() return host.mesh("m", points(21), {{0, 1, 2}}) end,
           "too many vertices: the point list holds 21" .. at(20)},
          {"mesh", function() return host.mesh("m", points(3), triangles(21)) end,
           "too many polygons: the polygon list holds 21" .. at(20)},
          {"mesh", function() return host.mesh("m", points(3), triangles(7)) end,
           "too many samples (polygon corners): the polygons hold 21" .. at(20)},
          {"set_polygons", function() return host.set_polygons(ball, {{0, 1, 3, 2}, {0, 1, 3}, {0, 1, 3}, {0, 1, 3}, {0, 1, 3}, {0, 1, 3}, {0, 1, 3}}) end,
           "too many samples (polygon corners): the polygons hold 22" .. at(20)},
          {"import_obj", function() return host.import_obj("o", obj("20.obj", ("v 0 0 0\n"):rep(20) .. "f 1 2 3\n")) end},
          {"import_obj", function() return host.import_obj("o", obj("21.obj", ("v 0 0 0\n"):rep(21) .. "f 1 2 3\n")) end,
           "21.obj, line 21: too many vertices: the file has at least 21" .. at(20)},
          {"import_obj", function() return host.import_obj("o", obj("f.obj", "v 0 0 0\nv 1 0 0\nv 0 0 1\n" .. ("f 1 2 3\n"):rep(7))) end,
           "f.obj, line 10: too many samples (polygon corners): the file has at least 21" .. at(20)},
          {"curve", function() return host.curve("c", {degree = 1, points = points(20)}) end},
          {"curve", function() return host.curve("c", {degree = 1, points = points(21)}) end,
           "too many control points: the curves up to curve 0 hold 21; a curve object holds at most 20"},
          {"curve", function() return host.curve("c", {points = points(11)}, {points = points(11)}, ball) end,
           "too many control points: the curves up to curve 1 hold 22; a curve object holds at most 20"},
          {"nurbs_sphere", function() return host.nurbs_sphere("n", 1) end,
           "too many control points: the surface has 45; a surface object holds at most 20"},
          {"hair", function() return host.hair("h", ball, 1) end},
          {"hair", function() return host.hair("h", ball, 2) end,
           "too many points: 2 guides of 14 points make 28; a hair object holds at most 20"},
          {"hair", function() return host.hair("h", ball) end,
           "too many points: 4 guides of 14 points make 56; a hair object holds at most 20"},
          {"hair", function() local g = {} for i = 1, 84 do g[i] = 0 end return host.hair("h", ball, g) end,
           "too many points: the guides hold 28; a hair object holds at most 20"},
        }
        assert(rows[limit], "no rows for the limit " .. limit)
        for i, r in ipairs(rows[limit]) do
          local where = r[1] .. " (row " .. i .. ")"
          local nodes, lines = count("Scene_Root"), host.log_count()
          local ok, message = pcall(r[2])
          if r[3] then
            assert(not ok, where .. ": made")
            assert(message:find(r[3], 1, true), where .. ": " .. message)
            assert(count("Scene_Root") == nodes, where .. ": the scene changed")
            assert(host.log_count() == lines, where .. ": the log changed")
          else
            assert(ok, where .. ": " .. tostring(message))
          end
        end
        assert(#host.points(ball) == 4, "the ball changed")
        print("ok")
    )lua";
    // The default is what an int index reaches, as the largest limit one may set.
    for (const char* limit : {"2147483647", "default", "20"}) {
        // Three runs: the limit given explicitly as the int maximum, no option at all, and 20.
        SCOPED_TRACE(limit);
        std::vector<std::string> options = {"--max-mesh-count", limit};
        // With no option the script is still told 2147483647, so it checks the same rows as the
        // explicit run: the default must behave as the largest limit one may set.
        if (std::string(limit) == "default") {
            options.clear();
            limit = "2147483647";
        }
        // arg[1] is the limit the script picks its rows by, and arg[2] is where it writes the OBJ
        // files.
        ShellRun r = Run(script, {limit, dir.string()}, {}, options);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "ok\n") << r.err;
    }
    // Zero, a negative number, one past the int maximum, a number with trailing text and an empty
    // value must each be refused before the script runs.
    for (const char* refused : {"0", "-1", "2147483648", "20x", ""}) {
        SCOPED_TRACE(refused);
        ShellRun r = Run("print('ran')\n", {}, {}, {"--max-mesh-count", refused});
        // Exit code 2 sets a refused option apart from a script error's 1. The empty out shows the
        // script never printed.
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("--max-mesh-count takes a whole number from 1 to 2147483647"), std::string::npos) << r.err;
    }
}

// Depths 33, 100 and 100000 are all past the 32-level limit, and each is refused by run, set and
// dialog alike. A table that holds itself directly, through a second table, or one level further
// down must be refused too. A table that shares one part at every level would unfold into 2^30
// values and is refused by count. The same table placed twice side by side holds no cycle, and
// exactly 32 levels are still read.
TEST_F(Shell, TablesNestedTooDeepOrHoldingThemselvesAreRefusedWithoutHarm) {
    // Nested 100 deep, a table once made every verb push past the Lua stack.
    const char* script = R"(
        local function nested(depth)
          local t = {1}
          for _ = 2, depth do t = {t, "x"} end
          return t
        end
        host.select(host.grid("floor", 2, 2, 2, 2))
        assert(host.run("Korvane_kqSmoothMapApplyCmd") == 0)
        local prop = host.find("floor.polymsh.cls.WeightMapCls.SmoothWeightMap_SmoothMap")
        local deep = "tables nested deeper than 32 levels"
        for _, depth in ipairs({100, 33, 100000}) do
          fails(deep, host.run, "NoSuchCommand", nested(depth))
          fails(deep, host.set, prop, "Radius", nested(depth))
          fails(deep, host.dialog, {value = nested(depth)})
        end
        local itself = {1, 2}
        itself[3] = itself
        local a, b = {}, {}
        a[1], b[1] = b, a
        for _, t in ipairs({itself, a, {{1, a}}}) do
          fails("a table that holds itself", host.run, "NoSuchCommand", t)
          fails("a table that holds itself", host.set, prop, "Radius", t)
        end
        -- Parts shared at every level unfold into 2^30 values: refused, not read.
        local wide = {1}
        for _ = 1, 30 do wide = {wide, wide} end
        fails("more than 100000 values", host.run, "NoSuchCommand", wide)
        -- A table met twice side by side holds no cycle; 32 levels are read.
        local shared = {1, 2}
        assert(host.run("NoSuchCommand", {shared, shared}, nested(32)) ~= 0)
        print("ok")
    )";
    // The fails helper comes from kFails, placed before the script.
    ShellRun r = Run(kFails + std::string(script));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n") << r.err;
}

// Under the C locale, which encodes nothing past ASCII, a map of an object
// named beyond ASCII is still cached under its UTF-8 name.
TEST_F(Shell, ACacheMapOfANonAsciiObjectWritesAndReadsItsFrameWithoutALocale) {
    // The weights are set and frame 1 is evaluated, then the weights are zeroed and frame 1 is
    // evaluated again. The printed weights are therefore the ones read back from the frame file.
    // Log lines that name the operator or contain 'Unable' are printed as well, so they appear in
    // out and are compared below.
    const char* script = u8R"(
        local g = host.grid("bällchen", 2, 2, 1, 1)
        host.select(g)
        assert(host.run("Korvane_kqCacheMapApplyCmd") == 0)
        host.clear_selection()
        local map = host.find("bällchen.polymsh.cls.WeightMapCls.CacheWeightMap")
        local prop = host.find("bällchen.polymsh.cls.WeightMapCls.CacheWeightMap_CacheMap")
        host.set_weights(map, {0.25, 0.5, 0.75, 1})
        host.set(prop, "OpMode", 4)
        host.frame(1)
        host.set(prop, "OpMode", 3)
        host.set_weights(map, {0, 0, 0, 0})
        host.frame(1)
        print(table.concat(host.weights(map), " "))
        for _, l in ipairs(host.log()) do
          if l.text:find("kqCacheMapOp", 1, true) or l.text:find("Unable", 1, true) then print(l.text) end
        end
    )";
    // Both variables are set to C, so the shell runs without a UTF-8 locale.
    ShellRun r = Run(script, {}, {{"LC_ALL", "C"}, {"LANG", "C"}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The frame file lies under the user path, in a folder for the object under its UTF-8 name.
    // fs::u8path builds that part from UTF-8 whatever the locale.
    const fs::path frame =
        dir / "CacheMap" / "Scene_Root" / fs::u8path(u8"b\u00e4llchen") / "WeightMapCls_CacheWeightMap.00001.wmc";
    // For the grid's four points the file holds 8 bytes each plus 4 more, 36 in all.
    EXPECT_EQ(fs::file_size(frame), 4u + 4 * 8);
#ifdef _WIN32
    const std::string separator = "\\";
#else
    const std::string separator = "/";
#endif
    // u8string gives the directory part as UTF-8 text. The last two parts are joined by hand with
    // the platform's separator to match the log line as text.
    const std::string shown = (dir / "CacheMap" / "Scene_Root").u8string() + separator + u8"b\u00e4llchen" +
                              separator + "WeightMapCls_CacheWeightMap.00001.wmc";
    const std::vector<std::string> lines = Lines(r.out);
    const std::vector<std::string> expected = {"0.25 0.5 0.75 1", "[kqCacheMapOp] > Write to: " + shown,
                                               "[kqCacheMapOp] > Read from: " + shown};
    std::vector<std::string> seen;
    // Lines containing 'Created : ' are left out of the comparison. What remains must be the
    // weights line, then the write line, then the read line.
    for (const std::string& line : lines)
        if (line.find("Created : ") == std::string::npos) seen.push_back(line);
    EXPECT_EQ(seen, expected) << r.out;
}

// The shell reads characters as its environment's locale has them, as a host
// does: an expression map's text holding "é" runs under a UTF-8 locale, and
// under "C", which cannot encode it, is refused with the line that says so.
TEST_F(Shell, AnExpressionBeyondAsciiRunsUnderAUtf8LocaleAndIsRefusedUnderC) {
    const char* script = u8R"(
        local g = host.grid("floor", 2, 2, 1, 1)
        local _, made = host.run("CreateWeightMap", "", g, "Accent")
        host.select(made[1])
        assert(host.run("Korvane_kqExpressionMapApplyCmd") == 0)
        local prop = host.find(made[1]:parent():fullname() .. ".Accent_ExpressionMap")
        host.set(prop, "Helpers", "-- café\naccent = #'é'")
        host.set(prop, "Expression", "accent / 4 + 0.5")
        host.evaluate()
        print(table.concat(host.weights(made[1]), " "))
        for _, l in ipairs(host.log()) do
          if l.text:find("Invalid character", 1, true) then print(l.text) end
        end
    )";
    struct Case {
        const char* locale;
        std::string out;
    };
#ifdef _WIN32
    // Windows reads the first 256 characters as single bytes in "C" and in the
    // ANSI code page alike: "é" is one byte under either.
    const Case cases[] = {{"C.UTF-8", "0.75 0.75 0.75 0.75\n"}, {"C", "0.75 0.75 0.75 0.75\n"}};
#else
    // The # in the helpers gives the encoded length of 'é', and the expression makes it n / 4 +
    // 0.5. Under a UTF-8 locale 'é' is two bytes, giving 2 / 4 + 0.5 = 1 at every point. Under C
    // the expression is refused: the weights stay 0 and the printed log line says why.
    const Case cases[] = {
        {"C.UTF-8", "1 1 1 1\n"},
        {"C", "0 0 0 0\nInvalid character in expression : U+00E9 on line 1 cannot be converted in the current locale\n"},
    };
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        // LC_ALL outranks the other locale variables, so this one setting picks the locale for the
        // run.
        ShellRun r = Run(script, {}, {{"LC_ALL", c.locale}});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << r.err;
    }
}

}  // namespace
