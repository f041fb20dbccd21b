// korvane-host on small scripts: how a failing script ends, the files it writes,
// and the verbs that read operators, parameters and the pick queue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

namespace fs = std::filesystem;

struct ShellRun {
    int exitCode = -1;
    std::string out, err;
};

class Shell : public ::testing::Test {
protected:
    void SetUp() override {
        dir = kvtest::MakeScratchDir("korvane-shell");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    static std::string Read(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    /// Runs `script` with the given script arguments.
    ShellRun Run(const std::string& script, const std::vector<std::string>& args = {}) {
        const fs::path file = dir / "script.lua";
        std::ofstream(file) << script;
        std::vector<std::string> line = {"--quiet", "--user-path", dir.string(), file.string()};
        line.insert(line.end(), args.begin(), args.end());
        ShellRun r;
        r.exitCode = kvtest::RunProgram(KORVANE_SHELL_PATH, line, dir / "out", dir / "err");
        r.out = Read(dir / "out");
        r.err = Read(dir / "err");
        return r;
    }

    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    static std::vector<double> Numbers(const std::string& line, char separator) {
        std::vector<double> out;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, separator);)
            if (!field.empty()) out.push_back(std::stod(field));
        return out;
    }

    fs::path dir;
};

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
        SCOPED_TRACE(c.what);
        ShellRun r = Run(c.script);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find("korvane-host: "), std::string::npos) << r.err;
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
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto weight = [](int i) { return (i - 2) / 4.0; };
    // Grid points, row by row with x fastest, from (-1, 0, -1) to (1, 0, 1).
    auto x = [](int i) { return double(i % 3) - 1.0; };
    auto z = [](int i) { return double(i / 3) - 1.0; };

    std::vector<std::string> rows = Lines(Read(csv));
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[0], "element,point,weight,x,y,z");
    for (int i = 0; i < 9; ++i) {
        std::vector<double> f = Numbers(rows[size_t(i) + 1], ',');
        ASSERT_EQ(f.size(), 6u) << rows[size_t(i) + 1];
        EXPECT_EQ(f[0], i);
        EXPECT_EQ(f[1], i) << "element v is vertex v";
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
    ASSERT_EQ(lines.size(), header.size() + 9 + 4);
    for (size_t i = 0; i < header.size(); ++i) EXPECT_EQ(lines[i], header[i]);
    for (int i = 0; i < 9; ++i) {
        std::vector<double> f = Numbers(lines[header.size() + size_t(i)], ' ');
        ASSERT_EQ(f.size(), 7u);
        EXPECT_FLOAT_EQ(f[0], x(i));
        EXPECT_FLOAT_EQ(f[2], z(i));
        EXPECT_FLOAT_EQ(f[6], weight(i)) << "the weight column keeps the value";
        for (int k = 3; k < 6; ++k) EXPECT_TRUE(f[size_t(k)] >= 0 && f[size_t(k)] <= 255);
    }
    EXPECT_EQ(Numbers(lines[header.size()], ' ')[5], 255) << "below 0 shows as 0: blue";
    EXPECT_EQ(Numbers(lines[header.size() + 8], ' ')[3], 255) << "above 1 shows as 1: red";
    for (size_t i = header.size() + 9; i < lines.size(); ++i) {
        std::vector<double> f = Numbers(lines[i], ' ');
        ASSERT_EQ(f.size(), 5u) << lines[i];
        EXPECT_EQ(f[0], 4);
        for (size_t k = 1; k < 5; ++k) EXPECT_TRUE(f[k] >= 0 && f[k] < 9) << lines[i];
    }
}

TEST_F(Shell, VerbsReadParametersClustersOperatorsAndThePickQueue) {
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
    EXPECT_EQ(r.out, "done\n");
}

}  // namespace
