// What a scene's expression text cannot do to the host: end it through an
// error that escapes every protected call, keep an evaluation running past its
// bounds, fill the log with its messages, or write a non-finite weight. Every
// attempt fails the evaluation: the map keeps its values, one error is
// logged, and the next evaluation runs as usual.
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "expression_fixture.h"
#include "kqExpressionMapOp.h"
#include "lua/kqLuaSandbox.h"
#include "scene.h"

namespace {

using namespace XSI;

// Two 16 MiB strings that differ at their last byte: comparing them takes
// milliseconds inside one instruction.
const std::wstring kBigStrings =
    L"local s = 'a' for i = 1, 24 do s = s .. s end big1 = s .. 'b' big2 = s .. 'c'";

// A message of 2^22 bytes, built in a few concatenations: a thousand times
// what reaches the log.
const std::wstring kHugeMessage = L"local m = 'm' for i = 1, 22 do m = m .. m end";

class ExpressionLimits : public kvtest::ExpressionMapTest {
protected:
    // Runs the texts (empty Helpers: none; empty expression: "w") under
    // `limits` (by default, no clock ends them first) and expects the
    // evaluation to fail with one error line holding `message`, the map
    // unchanged; then the host, back on its own limits, evaluates "2 * w" as
    // usual.
    void ExpectFailure(const std::wstring& helpers, const std::wstring& expression, const std::wstring& message,
                       const CkqLuaLimits& limits = kvtest::NoClockLimits()) {
        Fresh(helpers, expression);
        const std::vector<double> before = Weights(map);
        const long writes = MapWrites();

        {
            kvtest::LimitsForTest shortened(limits);
            EXPECT_EQ(UpdateOnce(), CStatus::Fail);
        }
        EXPECT_EQ(MapWrites(), writes);
        EXPECT_EQ(Weights(map), before);
        const std::vector<std::wstring> errors = ErrorLines();
        ASSERT_EQ(errors.size(), 1u) << LogDump();
        EXPECT_NE(errors[0].find(message), std::wstring::npos) << LogDump();

        Set(L"Helpers", CValue(L""));
        Set(L"Expression", CValue(L"2 * w"));
        EXPECT_EQ(UpdateOnce(), CStatus::OK) << LogDump();
        EXPECT_EQ(Weights(map)[1], 2 * before[1]);
    }

    // A new scene whose map runs the texts (empty expression: "w").
    void Fresh(const std::wstring& helpers, const std::wstring& expression) {
        kvhost::ResetScene();
        SetUp();
        Set(L"Helpers", CValue(CString(helpers)));
        Set(L"Expression", CValue(CString(expression.empty() ? L"w" : expression)));
    }

    // Limits whose full budget ends an evaluation after 1,000,000 steps and
    // whose short one after 100,000, with no clock that could end one first.
    static CkqLuaLimits ShortBudgetLimits() {
        CkqLuaLimits limits = kvtest::NoClockLimits();
        limits.lCallSteps = 1000000000LL;
        limits.lEvaluationSteps = 1000000;
        limits.dShortSeconds = limits.dEvaluationSeconds / 10;
        return limits;
    }

    // One evaluation, with what it printed to standard output.
    CStatus UpdatePrinting(std::string& printed) {
        testing::internal::CaptureStdout();
        const CStatus status = UpdateOnce();
        printed = testing::internal::GetCapturedStdout();
        return status;
    }
};

struct Hostile {
    const char* what;
    std::wstring helpers;
    std::wstring expression;
    std::wstring message;
};

// Each of these made Lua raise where no protected call caught it: Lua then
// ends the process.
TEST_F(ExpressionLimits, NoErrorEscapesAProtectedCall) {
    // Helpers that leave memory a few bytes short of the limit, then raise a
    // number: turning it into text would need memory.
    // Helpers that leave memory a few bytes short of the limit, then raise a
    // number: turning it into text would need memory. A string of l bytes
    // takes l + 25; collectgarbage('count') is charged by the heap, so it is
    // asked seldom.
    const std::wstring fillThenRaiseANumber =
        L"collectgarbage('stop')\n"
        L"local keep, n = {}, 0 for i = 1, 64 do keep[i] = false end\n"
        L"local function room() return " + std::to_wstring(kqLuaMemoryLimit) +
        L" - collectgarbage('count') * 1024 end\n"
        L"local src = 'q' for i = 1, 24 do src = src .. src end\n"
        L"local r = room()\n"
        L"while r > 300 do n = n + 1 keep[n] = src:sub(1, math.min(r - 281, 2^24 - n)) r = room() end\n"
        L"n = n + 1 keep[n] = ('r'):rep(r - 33)\n"
        L"if room() < 34 then error(12345.678, 0) end\n";
    const Hostile cases[] = {
        {"the globals' __index raises when f is looked up",
         L"setmetatable(_G, {__newindex = function() end, __index = function() error('no globals here') end})", L"",
         L"no globals here"},
        {"the globals' __index loops", L"setmetatable(_G, {__newindex = function() end, __index = function() while true do end end})",
         L"", L"script stopped: it ran for more than 100000 steps"},
        {"the globals' __index yields", L"setmetatable(_G, {__newindex = function() end, __index = coroutine.yield})",
         L"", L"attempt to yield across metamethod/C-call boundary"},
        {"the thread's globals are swapped for a table that raises",
         L"setfenv(0, setmetatable({}, {__index = function() error('swapped globals') end}))", L"",
         L"swapped globals"},
        {"the thread's globals are swapped for an empty table", L"setfenv(0, {})", L"",
         L"attempt to call a nil value"},
        {"a number raised with memory a few bytes short of the limit", fillThenRaiseANumber, L"",
         L"Lua Error Message : 12345.678"},
    };
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectFailure(c.helpers, c.expression, c.message);
    }
}

// f is looked up once, before the trial call: a text that takes the global
// away, or makes its lookup raise, at some point changes no later point.
TEST_F(ExpressionLimits, FIsLookedUpOnce) {
    Set(L"Expression",
        CValue(L"w > 0.5 and (function() f = nil setmetatable(_G, {__index = function() error('x') end}) return w end)()"
               L" or w"));
    const std::vector<double> before = Weights(map);
    EXPECT_EQ(UpdateOnce(), CStatus::OK) << LogDump();
    EXPECT_EQ(Weights(map), before);
}

// A landing place for errors outside every protected call: Lua's panic comes
// back to it, and the state can still be closed.
TEST(ExpressionLimitsGuard, AnUnprotectedErrorLandsAtTheGuard) {
    volatile bool landed = false;
    {
        CkqLuaSandbox sandbox;
        lua_State* L = sandbox.State();
        ASSERT_NE(L, nullptr);
        if (KQ_LUA_GUARD(sandbox)) {
            landed = true;
        } else {
            lua_pushstring(L, "raised outside");
            lua_error(L);
        }
        EXPECT_TRUE(sandbox.Tripped());
        EXPECT_EQ(sandbox.TripMessage(), "error outside a protected call: raised outside");
    }
    EXPECT_TRUE(landed);
}

// A sandbox as the operator makes one, libraries opened and closed, whose
// chunk has a millisecond: a test's C function runs past that at once.
std::unique_ptr<CkqLuaSandbox> MillisecondChunkSandbox() {
    CkqLuaLimits limits;
    limits.dChunkSeconds = 0.001;
    auto sandbox = std::make_unique<CkqLuaSandbox>(limits);
    if (sandbox->State()) {
        openstdlibs(sandbox->State());
        sandbox->CloseUnsafe();
    }
    return sandbox;
}

// A C loop that allocates as it goes runs no instruction and charges nothing:
// once the watchdog has found its run late, its next block is refused, so that
// Lua raises its memory error there; the run is noted as stopped by its time.
TEST(ExpressionLimitsGuard, ALateRunAllocatesNothing) {
    const std::unique_ptr<CkqLuaSandbox> owned = MillisecondChunkSandbox();
    CkqLuaSandbox& sandbox = *owned;
    lua_State* L = sandbox.State();
    ASSERT_NE(L, nullptr);
    lua_CFunction allocateForever = [](lua_State* state) -> int {
        for (;;) {
            lua_newtable(state);
            lua_pop(state, 1);
        }
    };
    lua_pushcfunction(L, allocateForever);
    sandbox.ArmChunk();
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRMEM);
    EXPECT_STREQ(lua_tostring(L, -1), "not enough memory");
    EXPECT_TRUE(sandbox.StoppedByLimit());
    EXPECT_EQ(sandbox.TripMessage(), "script stopped: it ran for more than 0.001 seconds");
    lua_pop(L, 1);
    // A new run allocates again.
    sandbox.ArmChunk();
    EXPECT_EQ(luaL_dostring(L, "t = {} for i = 1, 100 do t[i] = {} end"), 0);
    EXPECT_FALSE(sandbox.Tripped());
}

// A coroutine that resumes one of its ancestors runs the resume's checks while
// the ancestor is the thread the watchdog tracks. A late stop that lands then
// raises on the coroutine that allocates, which ends with Lua's memory error,
// never on the ancestor; each thread above it stops at its next instruction.
TEST(ExpressionLimitsGuard, ALateStopInACoroutineResumingItsAncestor) {
    const std::unique_ptr<CkqLuaSandbox> owned = MillisecondChunkSandbox();
    CkqLuaSandbox& sandbox = *owned;
    lua_State* L = sandbox.State();
    ASSERT_NE(L, nullptr);
    // What coroutine.resume does for the ancestor, once the watchdog has found
    // the run late: track it, and build the message that refuses it.
    lua_CFunction resumeAncestor = [](lua_State* resuming) -> int {
        lua_State* ancestor = lua_tothread(resuming, 1);
        lua_pushthread(resuming);
        lua_setglobal(resuming, "resuming");
        CkqLuaSandbox::Of(resuming)->EnterThread(ancestor);
        while (!(lua_gethookmask(ancestor) & LUA_MASKCALL)) std::this_thread::yield();
        lua_pushfstring(resuming, "cannot resume %s coroutine %p", "normal", static_cast<void*>(ancestor));
        return 1;
    };
    lua_pushcfunction(L, resumeAncestor);
    lua_setglobal(L, "resumeAncestor");
    sandbox.ArmChunk();
    ASSERT_EQ(luaL_loadstring(L, "local a a = coroutine.create(function()"
                                 " return coroutine.resume(coroutine.create(function() return resumeAncestor(a) end))"
                                 " end) return coroutine.resume(a)"),
              0);
    // Past its time, the run ends with a memory error wherever a block is
    // refused to it, and the stop is what the sandbox noted.
    EXPECT_NE(lua_pcall(L, 0, 0, 0), 0);
    EXPECT_TRUE(sandbox.StoppedByLimit());
    EXPECT_EQ(sandbox.TripMessage(), "script stopped: it ran for more than 0.001 seconds");
    lua_getglobal(L, "resuming");
    lua_State* resuming = lua_tothread(L, -1);
    ASSERT_NE(resuming, nullptr);
    EXPECT_EQ(lua_status(resuming), LUA_ERRMEM);
    lua_settop(L, 0);
}

// Time is kept by a clock that does not wait for the instruction count, and
// the whole evaluation has a bound of its own in steps and in time. The limits
// are shortened so that each row trips in a fraction of a second.
TEST_F(ExpressionLimits, RunsAndEvaluationsStopAtTheirLimits) {
    struct Row {
        const char* what;
        CkqLuaLimits limits;
        std::wstring helpers;
        std::wstring expression;
        std::wstring message;
    };
    CkqLuaLimits shortCall;
    shortCall.dCallSeconds = 0.02;
    CkqLuaLimits shortChunk;
    shortChunk.dChunkSeconds = 0.02;
    CkqLuaLimits shortEvaluation;
    shortEvaluation.dEvaluationSeconds = 0.05;
    CkqLuaLimits fewEvaluationSteps = kvtest::NoClockLimits();
    fewEvaluationSteps.lEvaluationSteps = 500000;
    const std::wstring compareOften = L"(function() for i = 1, 200 do local _ = big1 < big2 end return w end)()";
    const Row rows[] = {
        {"a call of few instructions, each a long comparison", shortCall, kBigStrings, compareOften,
         L"script stopped: it ran for more than 0.02 seconds"},
        {"the same inside a coroutine", shortCall, kBigStrings,
         L"coroutine.wrap(function() for i = 1, 200 do local _ = big1 < big2 end return w end)()",
         L"script stopped: it ran for more than 0.02 seconds"},
        {"the same inside a coroutine resumed by hand", shortCall, kBigStrings,
         L"select(2, assert(coroutine.resume(coroutine.create(function() for i = 1, 200 do local _ = big1 < big2 end"
         L" return w end))))",
         L"script stopped: it ran for more than 0.02 seconds"},
        {"long comparisons in the chunk", shortChunk, kBigStrings + L" for i = 1, 200 do local _ = big1 < big2 end",
         L"", L"script stopped: it ran for more than 0.02 seconds"},
        {"every call within its own limits, the evaluation past its time", shortEvaluation, kBigStrings,
         L"(function() for i = 1, 8 do local _ = big1 < big2 end return w end)()",
         L"script stopped: the evaluation ran for more than 0.05 seconds"},
        {"every call within its own steps, the evaluation past its steps", fewEvaluationSteps, L"",
         L"(function() for i = 1, 40000 do end return w end)()",
         L"script stopped: the evaluation ran for more than 500000 steps"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ExpectFailure(row.helpers, row.expression, row.message, row.limits);
    }
}

// However long the message, the log gets its first kqLuaMessageBytes bytes
// and its length; nothing grows from one evaluation to the next.
TEST_F(ExpressionLimits, LongMessagesReachTheLogCut) {
    struct Row {
        const char* what;
        std::wstring helpers;
        std::wstring expression;
        size_t length;  // of the message, when it is cut
    };
    const Row rows[] = {
        {"a 4 MiB message from the chunk", kHugeMessage + L" error(m, 0)", L"", size_t(1) << 22},
        {"a 4 MiB message from the expression", kHugeMessage + L" big = m", L"error(big, 0)", size_t(1) << 22},
        {"a message one byte over the bound", L"error(string.rep('m', 4097), 0)", L"", 4097},
        {"a message of exactly the bound is whole", L"error(string.rep('m', 4096), 0)", L"", 0},
    };
    const std::wstring prefix = L"Lua Error Message : ";
    const std::wstring kept(kqLuaMessageBytes, L'm');
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ExpectFailure(row.helpers, row.expression, prefix + kept);
        const std::vector<std::wstring> errors = ErrorLines();
        ASSERT_EQ(errors.size(), 1u);
        const std::wstring& line = errors[0];
        ASSERT_GE(line.size(), prefix.size() + kept.size());
        if (row.length)
            EXPECT_EQ(line.substr(prefix.size() + kept.size()),
                      L" ... (" + std::to_wstring(row.length) + L" bytes, the first 4096 shown)");
        else
            EXPECT_EQ(line, prefix + kept);
        for (const auto& l : kvhost::TheScene().log) EXPECT_LE(l.text.size(), 2 * kqLuaMessageBytes);
    }
    // The same message at every frame: each evaluation logs the same few bytes.
    kvhost::ResetScene();
    SetUp();
    Set(L"Helpers", CValue(CString(kHugeMessage + L" error(m, 0)")));
    size_t logged = 0;
    for (int frame = 0; frame < 3; ++frame) {
        EXPECT_EQ(UpdateOnce(), CStatus::Fail);
        size_t total = 0;
        for (const auto& l : kvhost::TheScene().log) total += l.text.size();
        if (frame > 0) {
            EXPECT_EQ(total - logged, logged / frame);
        }
        logged = total;
    }
}

// The line that ends an evaluation whose printed output went past its bound.
std::wstring DroppedLine(unsigned long long bytes, unsigned long long calls) {
    return L"Printed output of expression cut : 65536 bytes written, " + std::to_wstring(bytes) + L" bytes from " +
           std::to_wstring(calls) + (calls == 1 ? L" print call" : L" print calls") + L" dropped";
}

// What print writes in one evaluation, Helpers and every point together, is
// bounded: what goes past is dropped, a print that crosses the bound writes
// what fits, and one line after the evaluation says how much was dropped. The
// bytes are those of Lua's print: each argument through tostring, up to its
// first zero byte, tabs between, a newline.
TEST_F(ExpressionLimits, PrintedOutputIsBounded) {
    const size_t bound = kqLuaPrintBytes;
    ASSERT_EQ(bound, size_t(65536));
    const unsigned long long calls = 17;  // the trial call and 16 points
    // 20,000 lines of the number, a tab and "ab" (what precedes the zero byte).
    std::string lines;
    unsigned long long cutLines = 0;
    for (int i = 1; i <= 20000; ++i) {
        lines += std::to_string(i) + "\tab\n";
        if (lines.size() > bound) ++cutLines;
    }
    struct Row {
        const char* what;
        std::wstring helpers;
        std::wstring expression;  // empty: "w"
        std::string printed;      // what reaches standard output
        std::vector<std::wstring> log;
    };
    const Row rows[] = {
        {"a 64 MiB string printed 90 times by Helpers", L"local s = 'x' for i = 1, 26 do s = s .. s end for i = 1, 90 do print(s) end",
         L"", std::string(bound, 'x'), {DroppedLine(90ULL * ((1ULL << 26) + 1) - bound, 90)}},
        {"64 KiB printed 90 times at every point, after a line from Helpers",
         L"s = string.rep('x', 2^16) print(('y'):rep(1000))",
         L"(function() for i = 1, 90 do print(s) end return w end)()",
         std::string(1000, 'y') + "\n" + std::string(bound - 1001, 'x'),
         {DroppedLine(calls * 90 * (65536 + 1) - (bound - 1001), calls * 90)}},
        {"short lines with tabs across the bound", L"for i = 1, 20000 do print(i, 'ab\\0cd') end", L"",
         lines.substr(0, bound), {DroppedLine(lines.size() - bound, cutLines)}},
        {"output within the bound is written whole, with no line", L"print('x', 1, nil, true, 'ab\\0cd')", L"",
         "x\t1\tnil\ttrue\tab\n", {}},
    };
    // Building and scanning the big strings is no test of the clock.
    kvtest::LimitsForTest limits(kvtest::SlowMachineLimits());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Fresh(row.helpers, row.expression);
        const long writes = MapWrites();
        std::string printed;
        EXPECT_EQ(UpdatePrinting(printed), CStatus::OK) << LogDump();
        EXPECT_EQ(MapWrites(), writes + 1);
        EXPECT_EQ(printed.size(), row.printed.size());
        EXPECT_TRUE(printed == row.printed) << printed.substr(0, 200);
        EXPECT_EQ(LogTexts(), row.log) << LogDump();
        for (const auto& l : kvhost::TheScene().log) EXPECT_EQ(l.severity, 8);
    }
}

// After a limit stopped an evaluation, later ones run the same text again on
// the short budget, and say so when it stops them too, until the Expression,
// the Helpers, the connexion count or the point count changes; then the full
// budget is back. The limits are those of the test, so that the bound each
// evaluation ran under shows in its message, never a clock.
TEST_F(ExpressionLimits, AStoppedTextRunsOnAShortBudgetUntilItChanges) {
    kvtest::LimitsForTest limits(ShortBudgetLimits());
    const std::wstring helpers = L"print('helpers ran') function heavy(n) for i = 1, n do end return 0 end";
    // Slow for a > 0.5 only: each call then takes 200,000 steps.
    const std::wstring expression = L"0.25 + a * 0.25 + 0 * heavy(a > 0.5 and 200000 or 10)";
    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    const Change changes[] = {
        {"the Expression changes", [&] { Set(L"Expression", CValue(CString(expression + L" + 0"))); }},
        {"the Helpers change", [&] { Set(L"Helpers", CValue(CString(helpers + L" -- edited"))); }},
        {"the point count changes",
         [&] {
             kvhost::Node* primitive = Scene().Get(X3DObject(grid).GetActivePrimitive().GetRef());
             ASSERT_NE(primitive, nullptr);
             primitive->geometry->xyz.insert(primitive->geometry->xyz.end(), {9.0, 0.0, 9.0});
             ++primitive->geometry->version;
         }},
        {"a connexion is added",
         [&] {
             kvtest::CommandResult r =
                 Run(L"CreateWeightMap", {CValue(L""), CValue(Grid(L"other")), CValue(L"Other")});
             ASSERT_EQ(r.status, CStatus::OK);
             CValueArray args;
             args.Add(CValue(3L));
             args.Add(CValue(CValueArray(r.value)[0]));
             CValue result;
             ASSERT_EQ(CComAPIHandler(CValue(op)).Invoke(L"ConnectToGroup", 0, result, args), CStatus::OK);
         }},
    };
    // One evaluation at a given Variable_a: its status, what it printed and what it logged.
    struct Outcome {
        CStatus status;
        std::string printed;
        std::vector<std::wstring> log;
    };
    auto evaluate = [&](double a) {
        Set(L"Variable_a", CValue(a));
        kvhost::TheScene().log.clear();
        Outcome outcome;
        outcome.status = UpdatePrinting(outcome.printed);
        outcome.log = LogTexts();
        return outcome;
    };
    const std::wstring prefix = L"Lua Error Message : [string \"Expression\"]:1: script stopped: the evaluation ";
    const std::vector<std::wstring> fullStop = {
        L"Error in executing expression : ", L"Script Runtime Error",
        prefix + L"ran for more than 1000000 steps"};
    const std::vector<std::wstring> shortStop = {
        L"Error in executing expression : ", L"Script Runtime Error", prefix + L"ran for more than 100000 steps",
        L"Expression ran on a short budget (60 seconds, 100000 steps) since a limit stopped an earlier evaluation of "
        L"it : a change of the Expression, the Helpers, the point count or the connexion count gives back the full "
        L"budget (600 seconds, 1000000 steps)"};

    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        Fresh(helpers, expression);
        const std::vector<double> before = Weights(map);
        const long writes = MapWrites();
        Outcome stopped = evaluate(1.0);
        EXPECT_EQ(stopped.status, CStatus::Fail);
        EXPECT_EQ(stopped.printed, "helpers ran\n");
        EXPECT_EQ(stopped.log, fullStop) << LogDump();

        // Slow at every evaluation, whatever the value: each runs the text on the short budget.
        for (double a : {1.0, 0.6, 0.7}) {
            SCOPED_TRACE(a);
            const Outcome again = evaluate(a);
            EXPECT_EQ(again.status, CStatus::Fail);
            EXPECT_EQ(again.printed, "helpers ran\n");
            EXPECT_EQ(again.log, shortStop) << LogDump();
        }
        EXPECT_EQ(MapWrites(), writes);
        EXPECT_EQ(Weights(map), before);

        // A value that makes the text fast works at the next evaluation.
        const Outcome fast = evaluate(0.4);
        EXPECT_EQ(fast.status, CStatus::OK) << LogDump();
        EXPECT_TRUE(fast.log.empty()) << LogDump();
        EXPECT_EQ(MapWrites(), writes + 1);
        for (double w : Weights(map)) EXPECT_DOUBLE_EQ(w, 0.35);

        // Disabled and enabled again, the map keeps the short budget.
        Set(L"Enable", CValue(false));
        const Outcome disabled = evaluate(1.0);
        EXPECT_EQ(disabled.status, CStatus::OK);
        EXPECT_TRUE(disabled.log.empty());
        Set(L"Enable", CValue(true));
        EXPECT_EQ(evaluate(1.0).log, shortStop) << LogDump();

        // A change gives the full budget back.
        change.apply();
        const Outcome changed = evaluate(1.0);
        EXPECT_EQ(changed.status, CStatus::Fail);
        EXPECT_EQ(changed.printed, "helpers ran\n");
        EXPECT_EQ(changed.log, fullStop) << LogDump();
    }
}

// Failures that are no limit are not remembered: each evaluation runs the
// text again (its Helpers print each time) and logs its lines again.
TEST_F(ExpressionLimits, OtherFailuresRunAgainAtEveryEvaluation) {
    const Hostile cases[] = {
        {"a syntax error", L"print('ran')", L"w +", L"Invalid Syntax of expression : "},
        {"a runtime error", L"print('ran')", L"error('boom')", L"boom"},
        {"f missing", L"print('ran') setmetatable(_G, {__newindex = function() end})", L"",
         L"attempt to call a nil value"},
        {"a result that is no number", L"print('ran')", L"nil", L""},
        {"calls nested past their bound", L"print('ran')",
         L"(function() local function r() local _, e = pcall(r) error(e, 0) end r() end)()", L"stack overflow"},
    };
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh(c.helpers, c.expression);
        // A syntax error runs nothing, Helpers included.
        const std::string printed = c.expression == L"w +" ? "" : "ran\n";
        std::vector<std::wstring> first;
        for (int evaluation = 0; evaluation < 3; ++evaluation) {
            SCOPED_TRACE(evaluation);
            kvhost::TheScene().log.clear();
            std::string got;
            EXPECT_EQ(UpdatePrinting(got), CStatus::Fail);
            EXPECT_EQ(got, printed);
            const std::vector<std::wstring> log = LogTexts();
            ASSERT_FALSE(log.empty());
            EXPECT_NE(log.back().find(c.message), std::wstring::npos) << LogDump();
            if (evaluation == 0) first = log;
            EXPECT_EQ(log, first);
        }
    }
}

// An operator without the state of its Init (here: after its Term) makes one
// at its next evaluation, and keeps it: the rule above holds for it too.
TEST_F(ExpressionLimits, AnOperatorWithoutItsStateMakesOne) {
    Set(L"Helpers", CValue(L"print('helpers ran')"));
    Set(L"Expression", CValue(L"(function() for i = 1, 2000000 do end return w end)()"));
    ASSERT_EQ(kvhost::PluginHost::Instance().OperatorTerm(op.Id()), CStatus::OK);
    ASSERT_TRUE(Scene().Get(op)->op->userData.IsEmpty());
    kvtest::LimitsForTest limits(ShortBudgetLimits());
    std::string printed;
    EXPECT_EQ(UpdatePrinting(printed), CStatus::Fail);
    EXPECT_FALSE(Scene().Get(op)->op->userData.IsEmpty());
    EXPECT_FALSE(LogContains(L"short budget")) << LogDump();
    EXPECT_EQ(UpdatePrinting(printed), CStatus::Fail);
    EXPECT_TRUE(LogContains(L"Expression ran on a short budget (60 seconds, 100000 steps)")) << LogDump();
}

// An infinity is no weight, as NaN is not: its point fails as a failed call
// does, and the other points keep their range.
TEST_F(ExpressionLimits, NonFiniteResultsFailThePoint) {
    const wchar_t* failing = L"w > 0.5 and w < 1 and error('x') or w";
    const wchar_t* nonFinite[] = {L"w > 0.5 and w < 1 and 1/0 or w", L"w > 0.5 and w < 1 and -1/0 or w",
                                  L"w > 0.5 and w < 1 and math.huge or w", L"w > 0.5 and w < 1 and 0/0 or w"};
    for (long postProcessing : {0L, 1L, 2L}) {
        auto evaluate = [&](const wchar_t* expression) {
            kvhost::ResetScene();
            SetUp();
            Set(L"PostProcessing", CValue(postProcessing));
            Set(L"Expression", CValue(expression));
            EXPECT_EQ(UpdateOnce(), CStatus::OK);
            return Weights(map);
        };
        const std::vector<double> expected = evaluate(failing);
        for (const wchar_t* expression : nonFinite) {
            SCOPED_TRACE(CString(expression).GetAsciiString() + std::string(" / ") + std::to_string(postProcessing));
            const std::vector<double> got = evaluate(expression);
            EXPECT_EQ(got, expected);
            for (double w : got) EXPECT_TRUE(std::isfinite(w));
        }
    }
}

}  // namespace
