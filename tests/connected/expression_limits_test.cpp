// What a scene's expression text cannot do to the host: end it through an
// error that escapes every protected call, keep an evaluation running past its
// bounds, fill the log with its messages, or write a non-finite weight. Every
// attempt fails the evaluation: the map keeps its values, one error is
// logged, and the next evaluation runs as usual.
#include <cmath>
#include <string>
#include <vector>

#include "expression_fixture.h"
#include "kqExpressionMapOp.h"
#include "kqLuaSandbox.h"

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
    // `limits` and expects the evaluation to fail with one error line holding
    // `message`, the map unchanged; then the host, back on its own limits,
    // evaluates "2 * w" as usual.
    void ExpectFailure(const std::wstring& helpers, const std::wstring& expression, const std::wstring& message,
                       const CkqLuaLimits& limits = CkqLuaLimits()) {
        kvhost::ResetScene();
        SetUp();
        Set(L"Helpers", CValue(CString(helpers)));
        Set(L"Expression", CValue(CString(expression.empty() ? L"w" : expression)));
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
    // Filling 256 MiB takes a while on a loaded machine: the clock is not what is tried here.
    CkqLuaLimits slowMachine;
    slowMachine.dChunkSeconds = slowMachine.dEvaluationSeconds = 600.0;
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectFailure(c.helpers, c.expression, c.message, slowMachine);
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

// A C loop that allocates as it goes runs no instruction and charges nothing:
// once the watchdog has found its run late, its next allocation raises the
// run's time message, as a pcall of it hands back.
TEST(ExpressionLimitsGuard, ALateRunAllocatesNothing) {
    CkqLuaLimits& limits = CkqLuaSandbox::LimitsForNewSandboxes();
    const CkqLuaLimits saved = limits;
    limits.dChunkSeconds = 0.001;
    CkqLuaSandbox sandbox;
    limits = saved;
    lua_State* L = sandbox.State();
    ASSERT_NE(L, nullptr);
    openstdlibs(L);
    sandbox.CloseUnsafe();
    lua_CFunction allocateForever = [](lua_State* state) -> int {
        for (;;) {
            lua_newtable(state);
            lua_pop(state, 1);
        }
    };
    lua_pushcfunction(L, allocateForever);
    sandbox.ArmChunk();
    ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
    EXPECT_STREQ(lua_tostring(L, -1), "script stopped: it ran for more than 0.001 seconds");
    EXPECT_TRUE(sandbox.Tripped());
    EXPECT_EQ(sandbox.TripMessage(), "script stopped: it ran for more than 0.001 seconds");
    lua_pop(L, 1);
    // A new run allocates again.
    sandbox.ArmChunk();
    EXPECT_EQ(luaL_dostring(L, "t = {} for i = 1, 100 do t[i] = {} end"), 0);
    EXPECT_FALSE(sandbox.Tripped());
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
    CkqLuaLimits fewEvaluationSteps;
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
