// What a scene's expression text can and cannot do: every way out of the Lua
// state is closed, every run is bounded in steps, time and memory, and the
// bounded pattern functions answer as Lua's own do.
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "expression_fixture.h"
#include "kqExpressionMapOp.h"
#include "lua/kqLuaSandbox.h"

namespace {

using namespace XSI;
namespace fs = std::filesystem;

// A directory that hostile texts aim at: it holds a file they would change and
// a Lua file that would create a file if anything ran it.
class Target {
public:
    // The directory name joins std::rand() with this object's address, so two Targets alive in one
    // process get different directories under the temporary path.
    Target() {
        dir = fs::temp_directory_path() / ("korvane_sandbox_" + std::to_string(std::rand()) + "_" +
                                           std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::create_directories(dir);
        // keep.txt holds "unchanged"; Keep() reads it back after every row, so any text that wrote
        // to it through a redirected stream would show up there.
        std::ofstream(dir / "keep.txt") << "unchanged";
        // evil.lua opens a file named pwned inside the same directory for writing. If any row ran
        // it, Names() would gain "pwned" and the two-name check after that row would fail. The
        // path goes in a [==[ ]==] long string, so backslashes and quotes in it need no escaping.
        std::ofstream(dir / "evil.lua") << "local f = assert(io.open([==[" << (dir / "pwned").string()
                                        << "]==], 'w')) f:write('x') f:close() return {}";
    }
    // remove_all takes an error_code here, so a failure to delete during teardown is dropped
    // instead of thrown from the destructor.
    ~Target() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    // Lists only the direct entries, by file name. The test compares this set with exactly
    // {"evil.lua", "keep.txt"}, so any extra file created by a row is caught.
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
        return names;
    }
    std::string Keep() const {
        // Reads the whole file through istreambuf_iterator; a missing file yields an empty string,
        // which fails the "unchanged" check.
        std::ifstream in(dir / "keep.txt");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The path as a Lua long string.
    std::wstring Lua(const char* name) const {
        // Each byte of the narrow path becomes one wchar_t of the same value, then the result is
        // wrapped in a level-two long string so the expression text can hold it as a literal.
        const std::string path = (dir / name).string();
        return L"[==[" + std::wstring(path.begin(), path.end()) + L"]==]";
    }
    std::wstring LuaDir() const {
        // Same as Lua() but for the directory itself. The require row builds package.path from it
        // as dir .. '/?.lua'.
        const std::string path = dir.string();
        return L"[==[" + std::wstring(path.begin(), path.end()) + L"]==]";
    }

    fs::path dir;
};

using ExpressionSandbox = kvtest::ExpressionMapTest;

// Each text is placed in Helpers (with the expression "w") or in the
// expression. A row either fails the evaluation with its message, leaving the
// map as it was, or evaluates to `result` at every point.
TEST_F(ExpressionSandbox, HostileTextsEndInAFailureOrAHarmlessResult) {
    // One Target serves every row, so a file left by an early row also fails the checks of every
    // later row.
    Target target;
    struct Case {
        const char* what;
        // An empty string here means the fixture's own default Helpers stay in place, since the
        // Set call is skipped.
        std::wstring helpers;     // empty: the default Helpers
        std::wstring expression;  // empty: "w"
        std::wstring message;     // part of a log line; empty when the evaluation succeeds
        // nullptr skips the two checks for the executing-error prefix and kind. The compile-time
        // refusal row uses it, because its log line starts with "Invalid Syntax of expression"
        // instead.
        const wchar_t* kind = L"Script Runtime Error";
        // Only used by rows whose message is empty; most of those expressions end in "and 1 or 0",
        // so 1.0 means every condition held.
        double result = 1.0;
        // No clock ends a row before the bound it expects, but for the row about a call's clock.
        CkqLuaLimits limits = kvtest::NoClockLimits();
    };
    // io is removed from the state, so every text that touches io.* fails on the first index with
    // this message, whatever it was trying to open.
    const std::wstring noIo = L"attempt to index global 'io' (a nil value)";
    // Rows append the bound they expect: 100000000 steps where the loop runs in Helpers, 100000
    // steps where it runs in the expression.
    const std::wstring steps = L"script stopped: it ran for more than ";
    // Worked example: the collector row's expected result is 10000 + 10 + 100 + 0 + 0.1 = 10110.1,
    // each held value divided by its own power of ten.
    const Case cases[] = {
        {"io.open writes no file", L"io.open(" + target.Lua("written") + L", 'w'):write('x')", L"", noIo},
        {"io.output redirects nothing", L"io.output(" + target.Lua("keep.txt") + L")", L"", noIo},
        {"io.open reads no system file", L"", L"#io.open('/etc/passwd'):read('*a')", noIo},
        {"the host's own memory cannot be opened", L"io.open('/proc/self/mem', 'r+b'):seek('set', 0)", L"", noIo},
        {"io.read reads no standard input", L"", L"io.read('*n')", noIo},
        {"dofile runs no file", L"dofile(" + target.Lua("evil.lua") + L")", L"",
         L"attempt to call global 'dofile' (a nil value)"},
        {"loadfile loads no file", L"loadfile(" + target.Lua("evil.lua") + L")()", L"",
         L"attempt to call global 'loadfile' (a nil value)"},
        {"require finds no file on any path",
         L"package.path = " + target.LuaDir() + L" .. '/?.lua'; package.cpath = package.path; require('evil')", L"",
         L"module 'evil' not found"},
        {"require finds no removed library", L"require('io')", L"", L"module 'io' not found"},
        {"the registry is out of reach", L"local lib = debug.getregistry()._LOADED", L"",
         L"attempt to call field 'getregistry' (a nil value)"},
        {"the budget hook cannot be lifted", L"debug.sethook() while true do end", L"",
         L"attempt to call field 'sethook' (a nil value)"},
        {"upvalues of library calls are out of reach", L"", L"debug.getupvalue(string.find, 1)",
         L"attempt to call field 'getupvalue' (a nil value)"},
        {"no finaliser can be set", L"local p = newproxy(true) getmetatable(p).__gc = function() while true do end end",
         L"", L"attempt to call global 'newproxy' (a nil value)"},
        // Refused as text that does not compile is: nil and the reason, raised here.
        {"a precompiled chunk is refused by loadstring",
         L"local b = string.dump(function() return 1 end) b = b:sub(1, 20) .. '\\255\\255' .. b:sub(23)"
         L" local f, e = loadstring(b) assert(f == nil) error(e, 0)",
         L"", L"precompiled chunks are not accepted"},
        {"a precompiled chunk is refused by load",
         L"local b, done = string.dump(function() return 1 end)"
         L" local f, e = load(function() if not done then done = true return b end end) assert(f == nil) error(e, 0)",
         L"", L"precompiled chunks are not accepted"},
        {"Helpers that are themselves precompiled are refused", L"\x1bLuaQ", L"",
         L"Invalid Syntax of expression : precompiled chunks are not accepted", nullptr},
        {"a pattern of two million items does not overflow the C stack",
         L"string.gsub(string.rep('a', 1000), string.rep('a?', 2e6), '')", L"", L"pattern too complex"},
        {"the same with find as a method", L"", L"(('a'):rep(1000)):find(('a?'):rep(1000))", L"pattern too complex"},
        {"a backtracking pattern is stopped by the budget",
         L"string.find(string.rep('a', 40), string.rep('a*', 20) .. 'b')", L"", steps + L"100000000 steps"},
        {"an endless loop in Helpers", L"while true do end", L"", steps + L"100000000 steps"},
        {"an endless loop in the expression", L"", L"(function() while true do end end)()", steps + L"100000 steps"},
        {"an endless loop inside a coroutine", L"coroutine.wrap(function() while true do end end)()", L"",
         steps + L"100000000 steps"},
        {"coroutines created without end", L"while true do coroutine.wrap(function() for i = 1, 900 do end end)() end",
         L"", steps + L"100000000 steps"},
        {"coroutines nested without end", L"local function r() coroutine.wrap(r)() end r()", L"",
         L"C stack overflow"},
        {"pcall cannot swallow the budget",
         L"while true do pcall(function() while true do end end) end", L"", steps + L"100000000 steps"},
        {"pcall cannot swallow the budget in the expression", L"",
         L"(function() while true do pcall(function() while true do end end) end end)()", steps + L"100000 steps"},
        {"an error handler cannot loop",
         L"xpcall(function() error('x') end, function() while true do end end) while true do end", L"",
         steps + L"100000000 steps"},
        {"an error handler cannot recurse without end",
         L"xpcall(function() error('x') end, function(m) local function r() return r() end return r() end)", L"",
         steps + L"100000000 steps"},
        {"a table of large strings stops at the memory limit",
         L"local t, s = {}, string.rep('x', 1e6) while true do t[#t + 1] = s .. #t end", L"", L"not enough memory",
         L"Script Memory Error"},
        {"pcall cannot swallow the memory limit",
         L"local t, s = {}, string.rep('x', 1e6) while true do pcall(function() t[#t + 1] = s .. #t end) end", L"",
         L"not enough memory", L"Script Memory Error"},
        {"a huge repetition is refused", L"", L"#('x'):rep(1e9)", L"resulting string too large"},
        {"concatenating a huge table stops at the memory limit",
         L"local t, s = {}, string.rep('x', 2^20) for i = 1, 300 do t[i] = s end big = table.concat(t)", L"",
         L"not enough memory", L"Script Memory Error"},
        {"library work counts against the budget",
         L"big = {} for i = 1, 2e4 do big[i] = i end", L"(function() while true do table.sort(big) end end)()",
         steps + L"100000 steps"},
        {"comparing very long strings stops on the clock",
         L"big1 = string.rep('a', 2^24) .. 'b' big2 = string.rep('a', 2^24) .. 'c'",
         L"(function() while big1 < big2 do end end)()", L"script stopped: it ran for more than 1 seconds",
         L"Script Runtime Error", 1.0, kvtest::SlowMachineLimits()},
        {"deep recursion in Helpers ends with a stack overflow", L"local function r() return 1 + r() end r()", L"",
         L"stack overflow"},
        {"deep recursion in the expression ends with a stack overflow", L"",
         L"(function() local function r() return 1 + r() end return r() end)()", L"stack overflow"},
        {"an error without a message is named", L"", L"error()", L"(error object is a nil value)"},
        // 0 and negative multipliers mean "no limit" to Lua: a whole cycle inside one instruction.
        {"the collector's tuning is held to its range",
         L"collectgarbage('setstepmul', 0) local a = collectgarbage('setstepmul', -5)"
         L" local b = collectgarbage('setstepmul', 1e12) local c = collectgarbage('setstepmul', 200)"
         L" collectgarbage('setpause', -1) local d = collectgarbage('setpause', 1e9)"
         L" local e = collectgarbage('setpause', 200) held = {a, b, c, d, e}",
         L"held[1] + held[2] / 10 + held[3] / 100 + held[4] / 1000 + held[5] / 10000", L"",
         L"Script Runtime Error", 10000 + 100 / 10 + 10000 / 100 + 0 + 1000 / 10000.0},
        {"a whole collection is charged by the heap it walks",
         L"keep = {} for i = 1, 200000 do keep[i] = {} end", L"collectgarbage() or 1", steps + L"100000 steps"},
        // Harmless results.
        {"the heap's size is read at no cost",
         L"keep = {} for i = 1, 200000 do keep[i] = {} end for i = 1, 1000 do collectgarbage('count') end",
         L"collectgarbage('count') > 0 and 1 or 0", L""},
        {"the collector can still be run and stopped", L"collectgarbage() collectgarbage('step') collectgarbage('stop')",
         L"collectgarbage('count') > 0 and 1 or 0", L""},
        {"repeating an empty string ends at once", L"", L"#(''):rep(1e15) + 1", L""},
        {"what an expression may use is there",
         L"", L"(table.sort and string.format and math.sin and print and pcall and coroutine.wrap and"
              L" loadstring('return 1')() == 1 and debug.traceback and cond(true, 1, 0) == 1) and 1 or 0",
         L""},
        {"what reaches outside the state is gone", L"",
         L"(io == nil and os == nil and dofile == nil and loadfile == nil and newproxy == nil and"
         L" package.loadlib == nil and #package.loaders == 1 and package.loaded.io == nil and"
         L" debug.getregistry == nil and debug.getupvalue == nil and debug.setupvalue == nil and"
         L" debug.getmetatable == nil and debug.setmetatable == nil and debug.sethook == nil and"
         L" debug.gethook == nil and debug.getlocal == nil and debug.setlocal == nil and"
         L" debug.getfenv == nil and debug.setfenv == nil and debug.debug == nil and debug.getinfo == nil)"
         L" and 1 or 0",
         L""},
        {"the string methods are the bounded ones", L"",
         L"(getmetatable('').__index.find == string.find and string.gfind == string.gmatch) and 1 or 0", L""},
    };
    // Each row runs against a freshly reset scene and fixture. Globals that Helpers leave behind
    // (big, keep, held) therefore never reach the next row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew each iteration from the row's limits; every row but the clock one passes
        // NoClockLimits.
        kvtest::LimitsForTest limits(c.limits);
        kvhost::ResetScene();
        // SetUp runs again after ResetScene, so the map and fixture state are rebuilt for this row
        // rather than carried over.
        SetUp();
        if (!c.helpers.empty()) Set(L"Helpers", CValue(CString(c.helpers)));
        // An empty expression becomes "w", so a text placed only in Helpers still gets a full
        // evaluation that runs the Helpers first.
        Set(L"Expression", CValue(CString(c.expression.empty() ? L"w" : c.expression)));
        // The weights and the write count are taken before the update, so a failing row can prove
        // it left the map untouched.
        const std::vector<double> before = Weights(map);
        const long writes = MapWrites();

        const CStatus status = UpdateOnce();
        if (c.message.empty()) {
            EXPECT_EQ(status, CStatus::OK) << LogDump();
            // Compared with EXPECT_EQ, not NEAR: the expected value must come out bit for bit. The
            // collector row's sum is built so that this holds.
            for (double w : Weights(map)) EXPECT_EQ(w, c.result);
        } else {
            EXPECT_EQ(status, CStatus::Fail);
            // No write may have reached the map at all; equal weights alone would not show that a
            // failed run wrote the old values back.
            EXPECT_EQ(MapWrites(), writes);
            EXPECT_EQ(Weights(map), before);
            // The message need only appear somewhere in the log; LogDump prints the whole log when
            // it does not.
            EXPECT_TRUE(LogContains(c.message)) << LogDump();
            // Runtime and memory failures both carry the executing prefix, and the kind tells them
            // apart: "Script Runtime Error" or "Script Memory Error".
            if (c.kind) {
                EXPECT_TRUE(LogContains(L"Error in executing expression : ")) << LogDump();
                EXPECT_TRUE(LogContains(c.kind)) << LogDump();
            }
        }
        // Checked after every row, failing or not, so a harmless-looking result that also wrote a
        // file is still caught.
        EXPECT_EQ(target.Names(), (std::set<std::string>{"evil.lua", "keep.txt"}));
        EXPECT_EQ(target.Keep(), "unchanged");
    }
}

// NaN is no weight: its point takes 0 exactly as a point whose call fails, so
// one NaN cannot spoil the range of the others.
TEST_F(ExpressionSandbox, NaNCountsAsAFailedElement) {
    // The comparison is repeated under each of the three PostProcessing values, since every mode
    // must treat the two expressions alike.
    for (long postProcessing : {0L, 1L, 2L}) {
        SCOPED_TRACE(postProcessing);
        // Index 0 holds the results of the NaN expression, index 1 those of the erroring one.
        std::vector<double> results[2];
        // In Lua 0/0 is a number, so it is truthy. The and/or chain therefore returns NaN for
        // points strictly between 0.5 and 1, and w elsewhere. The second text raises an error on
        // those same points instead.
        const wchar_t* expressions[2] = {L"w > 0.5 and w < 1 and 0/0 or w",
                                        L"w > 0.5 and w < 1 and error('x') or w"};
        for (int k = 0; k < 2; ++k) {
            kvhost::ResetScene();
            SetUp();
            Set(L"PostProcessing", CValue(postProcessing));
            Set(L"Expression", CValue(expressions[k]));
            EXPECT_EQ(UpdateOnce(), CStatus::OK);
            results[k] = Weights(map);
        }
        // Vector equality compares with ==, and NaN is never equal to itself. Passing here
        // together with the isnan check below shows the NaN points became real numbers equal to
        // the failed points' values.
        EXPECT_EQ(results[0], results[1]);
        for (double w : results[0]) EXPECT_FALSE(std::isnan(w));
    }
    // With change range, the range runs from the 0 of the failed points to the largest kept weight.
    std::vector<double> out = Weights(map);
    // A point whose ramp value is above 0.5 counts as failed and takes 0, and the largest kept
    // value scales the rest. For example, with a largest kept value of 0.4, a point at 0.2 expects
    // 0.5 and a failed point expects 0.
    for (int p = 0; p < 16; ++p) {
        const double raw = Ramp(p) > 0.5 ? 0.0 : Ramp(p);
        double largest = 0.0;
        for (int q = 0; q < 16; ++q)
            if (Ramp(q) <= 0.5) largest = std::max(largest, Ramp(q));
        EXPECT_NEAR(out[size_t(p)], raw / largest, 1e-12) << p;
    }
}

// A budget is per call of f: a text that needs most of it at every point
// runs on every point, and the budget of one point does not run into the next.
TEST_F(ExpressionSandbox, TheBudgetIsPerCall) {
    // One call runs a loop of 20000 iterations. That fits within the 100000-step expression budget
    // seen in the hostile rows only if each call starts fresh; a budget shared across points would
    // run out after a few of them.
    Set(L"Expression", CValue(L"(function() local s = 0 for i = 1, 20000 do s = s + 1 end return s end)()"));
    EXPECT_EQ(UpdateOnce(), CStatus::OK) << LogDump();
    // Every point must reach the full count; a budget carried over between points would stop some
    // point early and fail this check or the OK status.
    for (double w : Weights(map)) EXPECT_EQ(w, 20000.0);
}

// Lua's own string library in a plain state against the sandbox's: the same
// snippets give the same answers and the same errors.
TEST(ExpressionSandboxPatterns, AnswerAsLuaDoes) {
    // Each snippet's return values become the arguments of show(...), so a snippet may be any
    // expression list, including pcall results that carry error text.
    const char* snippets[] = {
        "string.find('hello world', 'o w')",
        "string.find('hello world', 'o', 6)",
        "string.find('hello world', 'l', -3)",
        "string.find('hello world', 'l', 100)",
        "string.find('hello world', 'xyz')",
        "string.find('a.b', '.', 1, true)",
        "string.find('a+b', '+', 1, true)",
        "string.find('abc', '')",
        "string.find('abc', '', 10)",
        "string.find('hello', '(l)(l)')",
        "string.find('hello', '()ll()')",
        "string.find('  x', '^%s*')",
        "string.find('x  ', '%s*$')",
        "string.match('key = value', '(%w+)%s*=%s*(%w+)')",
        "string.match('2024-01-15', '(%d+)-(%d+)-(%d+)')",
        "string.match('abc', '^(a)')",
        "string.match('abc', '^b')",
        "string.match('f(a(b)c)d', '%b()')",
        "string.match('THE (quick) fox', '%f[%a]%a+')",
        "string.match('hello', '.-l')",
        "string.match('hello', '.*l')",
        "string.match('hello', 'l+')",
        "string.match('hello', 'x?h')",
        "string.match('abcabc', '(abc)%1')",
        "string.find('aaa', '()%1')",
        "string.match('aaa', '()a%1')",
        "string.gsub('abc', '()%1', 'x')",
        "string.match('[x]', '[%[]')",
        "string.match('a-b', '[a%-]+')",
        "string.match('A1b2', '[^%d]+')",
        "string.match('xyz', '[x-z]+$')",
        "string.match(' \\t', '%S')",
        "string.match('a\\0b', 'a%zb')",
        "string.match('x', '()')",
        "string.gsub('hello world', 'o', '0')",
        "string.gsub('hello world', 'o', '0', 1)",
        "string.gsub('hello', '', '-')",
        "string.gsub('hello world', '(%w+)', '<%1>')",
        "string.gsub('hello', 'l', '%0%0')",
        "string.gsub('hello', 'l', '%%')",
        "string.gsub('abc', '%w', {a = 'A', b = true and 'B'})",
        "string.gsub('abc', '%w', function(c) if c == 'b' then return nil end return c:upper() end)",
        "string.gsub('abc', '(%w)(%w)', function(a, b) return b .. a end)",
        "string.gsub('abc', '^%w', 'X')",
        "string.gsub('abc', 'b', 5)",
        "string.gsub('abc', '%w$', 'Z')",
        "select('#', string.gsub('', 'x', 'y'))",
        "(function() local t = {} for k, v in string.gmatch('a=1, b=2', '(%w+)=(%w+)') do t[#t + 1] = k .. v end"
        " return table.concat(t, ',') end)()",
        "(function() local t = {} for w in string.gmatch('one two  three', '%a+') do t[#t + 1] = w end"
        " return table.concat(t, ',') end)()",
        "(function() local n = 0 for w in string.gmatch('abc', '') do n = n + 1 end return n end)()",
        "(function() local t = {} for p in string.gmatch('abc', '()') do t[#t + 1] = p end"
        " return table.concat(t, ',') end)()",
        "string.rep('ab', 3)",
        "string.rep('ab', 0)",
        "string.rep('ab', -1)",
        "('x'):rep(2) .. ('y'):find('y')",
        "pcall(string.find, 'abc', '%')",
        "pcall(string.find, 'abc', '[a')",
        "pcall(string.find, 'abc', '(a')",
        "pcall(string.find, 'abc', 'a)')",
        "pcall(string.find, 'abc', '%1')",
        "pcall(string.find, 'abc', '%b')",
        "pcall(string.find, 'abc', '%fa')",
        "pcall(string.gsub, 'abc', 'a', '%2')",
        "pcall(string.gsub, 'abc', 'a', {a = {}})",
        "pcall(string.gsub, 'abc', 'a', true)",
        "pcall(string.rep)",
        "pcall(string.match, 'abc', string.rep('(a)', 33))",
        // A capture is named by '0'..'9' alone; any other byte after '%' is itself.
        "pcall(string.find, 'abc', '%0')",
        "pcall(string.find, 'abcb', '(b)c%2')",
        "pcall(string.gsub, 'abc', '(b)', '%9')",
        "pcall(string.gsub, 'abc', '(b)', '%2')",
        "string.gsub('abc', 'b', '<%1>')",
        "string.find('a\\178b', '%\\178')",
        "string.byte((string.gsub('abc', '(b)', '%x%\\178%')), 1, -1)",
        // Classes longer than 32 bytes are matched through a table: the same sets as item by item.
        "string.find(string.rep('x', 40) .. 'abc', '[' .. string.rep('y', 40) .. 'b-c]+')",
        "string.gsub('a]b-c^d%e', '[' .. string.rep('z', 40) .. '%]%-^%%]', '.')",
        "string.match('hello world 42!', '[^' .. string.rep('q', 40) .. '%a ]+')",
        "string.match('x]y', '[]' .. string.rep('w', 40) .. ']+')",
        "string.find('a-z', '[' .. string.rep('-', 40) .. ']')",
        "string.gsub('THE (quick) fox', '%f[' .. string.rep('%a', 20) .. ']%a+', 'W')",
        "string.gsub('one two', '[' .. string.rep('%s', 20) .. 'o]-e', '<%0>')",
        "string.match(string.rep('ab', 30), '^([' .. string.rep('ba', 20) .. ']*)$')",
        "pcall(string.find, 'abc', '[' .. string.rep('y', 40))",
        // Failed matches leave nothing behind: deep but legal patterns still run after many of them.
        "(function() for i = 1, 300 do pcall(string.find, 'a', '%') pcall(string.find, 'a', '(') end"
        " return string.find(string.rep('a', 150), string.rep('a?', 150)) end)()",
        // The bounded base, table, string and debug calls.
        "unpack({1, 2, 3})",
        "unpack({1, 2, 3}, 2)",
        "unpack({1, 2, 3}, -1, 1)",
        "unpack({1, 2, 3}, 3, 2)",
        "pcall(unpack, {}, 1, 1e6)",
        "(function() local t = {1, 2, 3} table.insert(t, 'x') table.insert(t, 1, 'y') table.insert(t, 6, 'z')"
        " return table.concat(t, ',') end)()",
        "pcall(table.insert, {1}, 1, 2, 3)",
        "(function() local t = {1, 2, 3} return table.remove(t, 1), table.remove(t), table.remove(t, 5), #t end)()",
        "table.remove({})",
        "table.maxn({1, 2, [10] = 3, [2.5] = 4, x = 5})",
        "table.concat({1, 2, 'c'}, '-', 2)",
        "table.concat({1, 2, 3}, '-', 3, 2)",
        "pcall(table.concat, {1, {}, 3})",
        "(function() local t = {5, 2, 8, 1, 9, 3, 7} table.sort(t) return table.concat(t, ',') end)()",
        "(function() local t = {'b', 'a', 'c'} table.sort(t, function(a, b) return a > b end)"
        " return table.concat(t) end)()",
        "pcall(table.sort, {3, 'a', 1})",
        "(function() local n = 0 table.foreach({a = 1, b = 2}, function() n = n + 1 end) return n end)()",
        "table.foreachi({'a', 'b'}, function(i, v) if i == 2 then return v end end)",
        "string.byte('hello', 2, 4)",
        "string.byte('hello', -2, 100)",
        "string.byte('hello', -2^31, 2^31 - 1)",
        "string.byte('')",
        "string.sub('hello', 2)",
        "string.sub('hello', -3, -2)",
        "string.sub('hello', 4, 2)",
        "string.upper('aBc') .. string.lower('aBc') .. string.reverse('abc') .. string.char(104, 105)",
        "string.format('%5.1f|%d|%s|%q', 3.14159, 42, 'x', 'a\nb')",
        "select('#', 1, 2, 3), select(2, 'a', 'b', 'c'), select(-1, 'a', 'b')",
        "math.max(1, 5, 3), math.min(4, 2, 8)",
        "tonumber('0x10'), tonumber('z', 36), tonumber('12', 10)",
        "pcall(error, 'plain', 0)",
        "type(select(2, pcall(error, {})))",
        "pcall(function() error('located') end)",
        "pcall(function() error('one up', 2) end)",
        "pcall(function() assert(false, 'said') end)",
        "debug.traceback('message')",
        "(function() local function deep(n) if n == 0 then return debug.traceback('deep', 1) end"
        " return (deep(n - 1)) end return deep(40) end)()",
        "type(debug.traceback({}))",
        "debug.traceback('m', 0) == debug.traceback('m', 0)",
        "(function() local co = coroutine.create(function() coroutine.yield() end) coroutine.resume(co)"
        " return debug.traceback(co, 'in co', 1), debug.traceback(co) end)()",
        "debug.traceback(12, 2)",
        "loadstring('return 1 +')",
        "loadstring('return ...', 'named')(7)",
        "(function() local parts = {'return ', '4', '2'} local i = 0"
        " return load(function() i = i + 1 return parts[i] end)() end)()",
        "load(function() return nil end)",
        "pcall(load, function() return {} end)",
        "load(function() error('reader failed') end)",
        // A wrapped coroutine's error carries the position of its caller.
        "pcall(function() return coroutine.wrap(function() error('x') end)() end)",
        "pcall(function() local g = coroutine.wrap(function() end) g() return g() end)",
        "pcall(function() return coroutine.wrap(function() error('level 0', 0) end)() end)",
        "pcall(function() return coroutine.wrap(function() error(42) end)() end)",
        "select(2, pcall(function() return coroutine.wrap(function() error('x') end)() end)) =="
        " select(2, pcall(function() return coroutine.wrap(function() error('x') end)() end))",
        "pcall(function() return coroutine.wrap(function() return debug.traceback('in co') end)() end)",
        "pcall(coroutine.wrap(function() error('called by pcall') end))",
        "coroutine.resume(coroutine.create(function() error('resumed') end))",
        // The collector's tuning answers with the value it replaces.
        "collectgarbage('setpause', 150), collectgarbage('setpause', 200)",
        "collectgarbage('setstepmul', 300), collectgarbage('setstepmul', 200)",
        "type(collectgarbage('count')), collectgarbage('step', 0) ~= nil, collectgarbage()",
    };
    // Every result of the snippet, each as type and text, so that two states can be compared.
    const char* wrap =
        "local function show(...) local out = {select('#', ...)} for i = 1, select('#', ...) do"
        " local v = select(i, ...) out[#out + 1] = type(v) .. ':' .. (type(v) == 'function' and 'fn' or tostring(v)) end"
        " return table.concat(out, '|') end return show(";

    // A plain state with every standard library open serves as the reference for what Lua itself
    // answers.
    lua_State* plain = luaL_newstate();
    luaL_openlibs(plain);
    CkqLuaSandbox sandbox;
    lua_State* boxed = sandbox.State();
    ASSERT_NE(boxed, nullptr);
    // The libraries are opened before CloseUnsafe, so whatever CloseUnsafe removes or replaces is
    // already present in the state.
    openstdlibs(boxed);
    sandbox.CloseUnsafe();
    // Returns the single string that show produces. A compile or runtime error instead gives
    // "error: " plus its message, so both kinds compare as text across the two states.
    auto run = [&](lua_State* L, const std::string& code) {
        // Loading and running share one error branch; a snippet that fails to compile in one state
        // and runs in the other still shows up as a mismatch.
        if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
            std::string error = lua_tostring(L, -1);
            lua_pop(L, 1);
            return "error: " + error;
        }
        std::string text = lua_tostring(L, -1);
        lua_pop(L, 1);
        return text;
    };
    for (const char* snippet : snippets) {
        SCOPED_TRACE(snippet);
        // Closes the show( call opened by wrap. The same code string goes to both states.
        const std::string code = std::string(wrap) + snippet + ")";
        // Called once per snippet, before either state runs it.
        sandbox.ArmChunk();
        const std::string expected = run(plain, code);
        const std::string got = run(boxed, code);
        // Lua names the library function it reports against; a wrapped one may be named '?'.
        if (expected.find("bad argument") != std::string::npos && got.find("bad argument") != std::string::npos)
            continue;
        EXPECT_EQ(got, expected);
        // No snippet here may leave the sandbox tripped, not even the deep pattern ones.
        EXPECT_FALSE(sandbox.Tripped());
    }
    // Only the plain state is closed here; the boxed one was obtained from sandbox.State().
    lua_close(plain);
}

// A code page may call a byte past ASCII a digit (the superscripts of 1252 on
// Windows): after '%' such a byte is itself, in a pattern and in a
// replacement, as in the C locale; read as a capture's index it would fall
// before the captures.
TEST(ExpressionSandboxPatterns, OnlyAsciiDigitsNameCaptures) {
#ifndef _WIN32
    // Outside Windows the test has nothing to check, so it is skipped.
    GTEST_SKIP() << "this C library calls no byte past ASCII a digit";
#else
    // Copied into a std::string, because the pointer setlocale returns can be overwritten by the
    // next setlocale call.
    const std::string before = std::setlocale(LC_CTYPE, nullptr);
    // The test needs both the code page and 0xB2 classed as a digit. If either is missing, the
    // saved locale is restored before skipping so later tests are unaffected.
    if (!std::setlocale(LC_CTYPE, ".1252") || !std::isdigit(0xB2)) {
        std::setlocale(LC_CTYPE, before.c_str());
        GTEST_SKIP() << "no code page here calls 0xB2 a digit";
    }
    CkqLuaSandbox sandbox;
    lua_State* L = sandbox.State();
    ASSERT_NE(L, nullptr);
    openstdlibs(L);
    sandbox.CloseUnsafe();  // the pattern calls take the classes of the code page now
    // Restored at once so the rest of the process runs under the saved locale. Per the note above,
    // the sandbox's pattern calls took the code page's classes at CloseUnsafe, so the rows still
    // exercise them.
    std::setlocale(LC_CTYPE, before.c_str());
    // Each row pairs a chunk with the exact bytes its one return value must have.
    const struct {
        const char* code;
        const char* result;
    } rows[] = {
        {"return (string.gsub('abc', '(b)', '%\\178'))", "a\xB2" "c"},
        {"return (string.gsub('abc', 'b', '<%\\178>'))", "a<\xB2>c"},
        {"return tostring(string.find('a\\178', '%\\178'))", "2"},
        {"return tostring(string.find('a\\178', '(a)%\\178'))", "1"},
    };
    // In every row, '%' followed by 0xB2 stands for that byte. A replacement keeps it as a
    // literal, and a pattern matches it literally: (a) followed by 0xB2 finds position 1 instead
    // of raising an invalid capture index.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        sandbox.ArmChunk();
        // A compile failure stops the test here; a runtime failure is reported with its message by
        // the next assertion.
        ASSERT_EQ(luaL_loadstring(L, row.code), 0);
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
        EXPECT_STREQ(lua_tostring(L, -1), row.result);
        // The result is popped so the stack stays at its starting height for the next row.
        lua_pop(L, 1);
    }
#endif
}

}  // namespace
