// Hostile expression texts against the bounds of the sandbox's library: no
// library call runs unbounded, compiled text is capped and charged, and the
// deepest nesting of C calls a text can build fits a 1 MB stack. Each text
// fails its evaluation cleanly: the map keeps its weights and one error is
// reported.
#include <pthread.h>

#include <algorithm>
#include <string>
#include <vector>

#include "expression_fixture.h"
#include "lua/kqLuaBoundedLib.h"
#include "lua/kqLuaSandbox.h"

namespace {

using namespace XSI;

struct Hostile {
    const char* what;
    std::wstring helpers;     // empty: the default Helpers
    std::wstring expression;  // empty: "w"
    std::wstring message;     // part of the one error line
};

const std::wstring kCallSteps = L"script stopped: it ran for more than " + std::to_wstring(kqLuaCallSteps) + L" steps";
const std::wstring kTooLarge = L"source text too large";

class ExpressionBounds : public kvtest::ExpressionMapTest {
protected:
    CStatus Evaluate(const std::wstring& helpers, const std::wstring& expression) {
        if (!helpers.empty()) Set(L"Helpers", CValue(CString(helpers)));
        Set(L"Expression", CValue(CString(expression.empty() ? L"w" : expression)));
        return UpdateOnce();
    }

    // Runs one hostile text (through `evaluate`, which returns the status)
    // under `limits` and checks that it failed cleanly and that the host still
    // evaluates. Unless a row is about a clock, no clock may end it first.
    template <class Evaluator>
    void ExpectCleanFailure(const Hostile& c, Evaluator evaluate,
                            const CkqLuaLimits& limits = kvtest::NoClockLimits()) {
        SCOPED_TRACE(c.what);
        kvhost::ResetScene();
        SetUp();
        const std::vector<double> before = Weights(map);
        const long writes = Scene().Get(map)->writes;
        {
            kvtest::LimitsForTest rowLimits(limits);
            EXPECT_EQ(evaluate(), CStatus::Fail);
        }
        EXPECT_EQ(Scene().Get(map)->writes, writes);
        EXPECT_EQ(Weights(map), before);
        const std::vector<std::wstring> errors = ErrorLines();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(c.message), std::wstring::npos) << std::string(errors[0].begin(), errors[0].begin() + std::min<size_t>(errors[0].size(), 300));
        // The state of the failed evaluation is gone: a plain text evaluates again.
        EXPECT_EQ(Evaluate(L"function cond(c, a, b) if c then return a end return b end", L"w * 2"), CStatus::OK);
        EXPECT_EQ(Weights(map)[1], 2 * before[1]);
    }

    void ExpectCleanFailure(const Hostile& c, const CkqLuaLimits& limits = kvtest::NoClockLimits()) {
        ExpectCleanFailure(c, [&] { return Evaluate(c.helpers, c.expression); }, limits);
    }
};

// Each call below does, in one library call, more work than a point's whole
// budget, or takes a count or a position that Lua 5.1 does not check; without
// its charge or check the evaluation would succeed, or worse.
TEST_F(ExpressionBounds, LibraryCallsAreBoundedAndCharged) {
    const std::wstring big = L"big = string.rep('x', 2^23) ";                                  // 8 MiB
    const std::wstring elements = L"t = {} for i = 1, 2e5 do t[i] = i end ";                   // 200,000 elements
    const Hostile cases[] = {
        {"an unpack range as wide as int is refused before anything is pushed", L"",
         L"unpack({}, -2^31, 2^31 - 1)", L"too many results to unpack"},
        {"an unpack range beyond int is refused", L"", L"unpack({}, 1, 1e300)", L"too many results to unpack"},
        {"an insert position far below the table charges every element it moves", L"",
         L"table.insert({}, -2147483647, 0)", kCallSteps},
        {"an insert charges every element it moves", elements, L"table.insert(t, 1, 0)", kCallSteps},
        {"a remove charges every element it moves", elements, L"table.remove(t, 1)", kCallSteps},
        {"maxn charges every key", elements, L"table.maxn(t)", kCallSteps},
        {"concat charges every byte", L"t = {} for i = 1, 128 do t[i] = string.rep('x', 2^16) end",
         L"#table.concat(t)", kCallSteps},
        {"sort charges a string comparison by its length",
         L"local s = string.rep('x', 2^26) refs = {} for i = 1, 300 do refs[i] = s end", L"table.sort(refs)",
         kCallSteps},
        {"sort charges every call of its comparator", elements,
         L"table.sort(t, function(a, b) return a > b end)", kCallSteps},
        {"a replacement text is charged at every match", L"rep = string.rep('y', 2^16)",
         L"#string.gsub(string.rep('a', 2000), 'a', rep)", kCallSteps},
        {"upper charges its length", big, L"#string.upper(big)", kCallSteps},
        {"reverse charges its length", big, L"#string.reverse(big)", kCallSteps},
        {"format charges its strings", big, L"#string.format('%q', big)", kCallSteps},
        {"format charges what %q writes: four escaped bytes for each zero byte",
         L"zeros = string.rep('\\0', 2^16)", L"#string.format('%5q', zeros)", kCallSteps},
        {"dump charges what it writes",
         L"local src = {} for i = 1, 5000 do src[i] = 'x = \"' .. i .. '\"' end big = loadstring(table.concat(src, ' '))",
         L"#string.dump(big)", kCallSteps},
        {"sub charges what it copies", big, L"#big:sub(2)", kCallSteps},
        // load hands back nil and the reason, raised here.
        {"a reader that never ends stops at the size cap",
         L"local f, e = load(function() return 'x = 1 ' end) assert(f == nil) error(e, 0)", L"", kTooLarge},
        {"a reader of single spaces stops at the size cap",
         L"local f, e = load(function() return ' ' end) assert(f == nil) error(e, 0)", L"", kTooLarge},
    };
    for (const Hostile& c : cases) ExpectCleanFailure(c);
}

// A coroutine's last instructions, after its count last checked, are never
// counted, and its creation is charged for them: threads that each run about
// one count interval of the main thread, or of their own, still stop at the
// chunk's steps, although their counted instructions alone would fit.
TEST_F(ExpressionBounds, ShortLivedCoroutinesPayForTheirInstructions) {
    CkqLuaLimits limits = kvtest::NoClockLimits();
    limits.lChunkSteps = 2000000;
    const std::wstring stopped = L"script stopped: it ran for more than 2000000 steps";
    // Three times the chunk's steps in all, in threads of n instructions each:
    // a loop of m turns is m + 6 of them.
    for (int n : {10, kqLuaThreadHookInterval - 1, kqLuaHookInterval - 1, 5 * kqLuaHookInterval}) {
        const std::wstring turns = std::to_wstring(n - 6);
        const std::wstring threads = std::to_wstring(3 * limits.lChunkSteps / n);
        const Hostile row = {"threads of a few instructions each",
                             L"for t = 1, " + threads + L" do coroutine.wrap(function() for i = 1, " + turns +
                                 L" do end end)() end",
                             L"", stopped};
        SCOPED_TRACE(n);
        ExpectCleanFailure(row, limits);
    }
}

// A hundred thousand generators of three values each, made in Helpers, run on
// the default steps: their creation is charged what it costs.
TEST_F(ExpressionBounds, GeneratorsRunOnTheDefaultSteps) {
    kvtest::LimitsForTest limits(kvtest::SlowMachineLimits());
    const CStatus status =
        Evaluate(L"total = 0 for g = 1, 100000 do"
                 L" local gen = coroutine.wrap(function() for k = 1, 3 do coroutine.yield(k) end end)"
                 L" total = total + gen() + gen() + gen() end",
                 L"total");
    ASSERT_EQ(status, CStatus::OK) << LogDump();
    for (double w : Weights(map)) EXPECT_EQ(w, 600000.0);
}

// The pattern matcher pays for every test of a character while it runs: a
// long bracket class is turned into a table once per call and charged by its
// length, the runs of *, +, - and %b are charged as they go. Without that each
// of these texts ran for hours inside one call, unseen by steps and clock.
TEST_F(ExpressionBounds, PatternMatchingIsChargedAsItWorks) {
    // Classes of 1 and 8 MiB that hold no 'a', over 50,000 'a'.
    const std::wstring subjects =
        L"subj = string.rep('a', 50000) c1 = '[' .. string.rep('b', 2^20) c8 = '[' .. string.rep('b', 2^23) ";
    CkqLuaLimits shortChunk;
    shortChunk.dChunkSeconds = 0.05;
    const std::wstring late = L"script stopped: it ran for more than 0.05 seconds";
    struct Row {
        Hostile c;
        CkqLuaLimits limits = kvtest::NoClockLimits();
    };
    const Row rows[] = {
        {{"find: an 8 MiB class under * in f", subjects, L"subj:find(c8 .. 'a]*') and w", kCallSteps}},
        {{"match: an 8 MiB class under + in f", subjects, L"#subj:match(c8 .. 'a]+')", kCallSteps}},
        {{"gsub: a 1 MiB class under * that matches nothing, at every position", subjects,
          L"#subj:gsub(c1 .. ']*', '')", kCallSteps}},
        {{"gmatch: a 1 MiB class compiled at every match", subjects,
          L"(function() for m in subj:gmatch(c1 .. 'a]') do end return w end)()", kCallSteps}},
        {{"find: an 8 MiB class under - in f", subjects, L"subj:find(c8 .. 'a]-$') and w", kCallSteps}},
        {{"%f with an 8 MiB class", subjects, L"subj:find('%f' .. c8 .. 'a]') or w", kCallSteps}},
        {{"%b over 8 MiB of openings", L"opens = string.rep('(', 2^23)", L"opens:find('%b()') or w", kCallSteps}},
        {{"a back-reference of 8 MiB", L"big = string.rep('x', 2^23)", L"#big:match('^(.-)%1$')", kCallSteps}},
        {{"gsub in Helpers: a 1 MiB class at every position of 1 MiB, over and over",
          L"local c, s = '[' .. string.rep('b', 2^20) .. ']*', string.rep('a', 2^20)"
          L" for i = 1, 1000 do s:gsub(c, '') end",
          L"", late},
         shortChunk},
        {{"find in Helpers: a short class under * over 64 MiB, over and over",
          L"local s = string.rep('a', 2^26) for i = 1, 1000 do s:find('[%a%d_%-%.%s]*$') end", L"", late},
         shortChunk},
    };
    for (const Row& row : rows) ExpectCleanFailure(row.c, row.limits);
}

// debug.traceback reads a negative or NaN level as 0 and writes each line
// once: Lua 5.1 wrote a line per negative level, each copying all before it.
// Other library loops are charged or bounded: a module name by its length,
// a table's hash part by a cap that keeps the worst rehash near a second.
TEST_F(ExpressionBounds, TracebackModuleAndTablesAreBounded) {
    // Number keys built from their two 32-bit halves, whose sums differ modulo
    // 2^k - 1 for every smaller table yet are equal modulo 2^17 - 1: they go
    // in cheaply, and a table of 2^17 nodes would hold them all in one chain,
    // walked once for each key its rehash puts back.
    const std::wstring sharingKeys =
        L"local function key(i) local sum = (12345 + i * (2^17 - 1)) % 2^32"
        L" return 2^52 + (sum - 0x43300000) % 2^32 - 1 end ";
    const std::wstring tableCap =
        L"a table holds at most " + std::to_wstring(kqLuaMaxHashNodes) + L" keys outside its array part";
    CkqLuaLimits longCalls = kvtest::NoClockLimits();
    longCalls.lCallSteps = kqLuaChunkSteps;
    struct Row {
        Hostile c;
        CkqLuaLimits limits = kvtest::NoClockLimits();
    };
    const Row rows[] = {
        {{"traceback of an 8 MiB message at level -1e9 is charged by the message", L"big = string.rep('x', 2^23)",
          L"#debug.traceback(big, -1e9)", kCallSteps}},
        {{"module with a name of a million dots", L"", L"module(string.rep('.', 2^20)) or w", kCallSteps}},
        {{"number keys that would share one hash chain past the cap",
          sharingKeys + L"t = {} for i = 0, 2^16 do t[key(i)] = true end", L"", tableCap}},
        {{"the same built in f", sharingKeys,
          L"(function() local t = {} for i = 0, 2^16 do t[key(i)] = true end return w end)()", tableCap},
         longCalls},
        {{"string keys past the cap", L"t = {} for i = 1, 2^16 + 1 do t['k' .. i] = i end", L"", tableCap}},
    };
    for (const Row& row : rows) ExpectCleanFailure(row.c, row.limits);

    // What stays within the bounds works as in plain Lua: the same traceback
    // at level 0; string keys, sparse integer keys and globals up to the cap;
    // any array; strings of every length but those whose block is a large
    // hash part's, refused as memory a text may catch.
    kvtest::LimitsForTest limits(kvtest::NoClockLimits());
    const std::wstring cap = std::to_wstring(kqLuaMaxHashNodes);
    EXPECT_EQ(Evaluate(L"co = coroutine.create(function() coroutine.yield() end) coroutine.resume(co)"
                       L" names = {} for i = 1, " + cap + L" do names['k' .. i] = i end"
                       L" ids = {} for i = 1, 10000 do ids[2 * i] = i end"
                       L" for i = 1, 9000 do _G['g' .. i] = i end"
                       L" arr = {} for i = 1, 2^20 do arr[i] = i end"
                       L" s = string.rep('a', 655335) .. table.concat({string.rep('b', 10000), string.rep('c', 645335)})"
                       L" refused, message = pcall(string.rep, 'a', 5242855)",
                       L"(debug.traceback('m', -20000) == debug.traceback('m', 0) and"
                       L" debug.traceback('m', 0/0) == debug.traceback('m', 0) and"
                       L" debug.traceback(co, 'm', -5) == debug.traceback(co, 'm', 0) and"
                       L" #debug.traceback('', -1e9) < 1000 and names.k" + cap + L" and ids[20000] == 10000 and"
                       L" g9000 == 9000 and #arr == 2^20 and #s == 655335 * 2 and not refused and"
                       L" message == 'not enough memory') and 1 or 0"),
              CStatus::OK)
        << LogDump();
    for (double w : Weights(map)) EXPECT_EQ(w, 1.0);
}

// Text is compiled only up to a size cap and each compilation is charged by
// its size, Helpers and expression as much as loadstring.
TEST_F(ExpressionBounds, CompiledTextIsCappedAndCharged) {
    std::wstring hugeHelpers;
    while (hugeHelpers.size() <= 6u << 20) hugeHelpers += L"x = 1\n";
    const Hostile cases[] = {
        {"Helpers of 6 MB are refused before compiling", hugeHelpers, L"", kTooLarge},
        {"an expression past the cap is refused", L"", std::wstring(kqLuaMaxSourceBytes, L'1'), kTooLarge},
        {"loadstring of a 2 MB chain of elseif is refused",
         L"local f, e = loadstring('if a then ' .. string.rep('elseif a then ', 150000) .. 'end')"
         L" assert(f == nil) error(e, 0)",
         L"", kTooLarge},
        // Compiling a chain of and takes time that grows with the square of its
        // length: some 10 ms for 12 KB, thirty points' budget.
        {"loadstring charges what compiling takes",
         L"src = 'return x' .. string.rep(' and x', 2000)", L"loadstring(src) and 1", kCallSteps},
    };
    for (const Hostile& c : cases) ExpectCleanFailure(c);

    // The chunk's own compilation is charged to the chunk as it goes: Helpers
    // whose whole compilation takes a quarter of a second stop a chunk of 2
    // million steps, some 7 ms of it, at the compiler's next piece; thirty
    // times over, so that a faster machine stops it too.
    std::wstring chain = L"x = x";
    while (chain.size() < (60u << 10)) chain += L" and x";
    CkqLuaLimits twoMillion = kvtest::NoClockLimits();
    twoMillion.lChunkSteps = 2000000;
    ExpectCleanFailure(
        {"Helpers that take long to compile", chain, L"", L"script stopped: it ran for more than 2000000 steps"},
        twoMillion);

    // Helpers just under the cap still compile and run.
    std::wstring largeHelpers;
    while (largeHelpers.size() + 8 < kqLuaMaxSourceBytes - 200) largeHelpers += L"k = 1\n";
    EXPECT_EQ(Evaluate(largeHelpers, L"k + 1"), CStatus::OK);
    for (double w : Weights(map)) EXPECT_EQ(w, 2.0);
}

// A refused text is named in the log by its head only: a scene's 6 MB of
// Helpers is not kept whole by the log at every failed evaluation.
TEST_F(ExpressionBounds, TheLogKeepsTheHeadOfARefusedChunk) {
    std::wstring hugeHelpers;
    while (hugeHelpers.size() <= 6u << 20) hugeHelpers += L"x = 1\n";
    for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(Evaluate(hugeHelpers, L""), CStatus::Fail);
    size_t chunkLines = 0;
    for (const auto& l : kvhost::TheScene().log) {
        EXPECT_LE(l.text.size(), kqLuaMessageBytes + 100);
        if (l.text.rfind(L"Expression : x = 1\n", 0) != 0) continue;
        ++chunkLines;
        EXPECT_NE(l.text.find(L" characters, the first 4096 shown)"), std::wstring::npos);
    }
    EXPECT_EQ(chunkLines, 3u);
}

// Runs `body` on a new thread whose whole stack is `bytes`, as a host thread with a small stack would.
template <class Body>
void OnStackOf(size_t bytes, Body body) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t thread;
    auto run = [](void* arg) -> void* {
        (*static_cast<Body*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

const size_t kWindowsMainStack = size_t(1) << 20;

// Every way a text has of nesting C calls that call back into Lua, each
// without end, on a stack no larger than a Windows main thread's. A catching
// call (pcall, xpcall, resume, load) raises what it caught again so that the
// whole chain fails.
TEST_F(ExpressionBounds, TheDeepestNestingFitsOneMegabyteOfStack) {
    const std::wstring overflow = L"stack overflow";
    const Hostile cases[] = {
        {"gsub with a function", L"local function r() string.gsub('a', 'a', r) end r()", L"", overflow},
        {"gsub with a table whose lookups call back",
         L"local t = setmetatable({}, {}) getmetatable(t).__index = function() string.gsub('a', 'a', t) end"
         L" string.gsub('a', 'a', t)",
         L"", overflow},
        {"sort comparators", L"local function r() table.sort({1, 2}, function() r() return false end) end r()", L"",
         overflow},
        {"foreach callbacks", L"local function r() table.foreach({1}, r) end r()", L"", overflow},
        {"__index metamethods",
         L"local t = setmetatable({}, {}) getmetatable(t).__index = function(_, k) return t[k] end local _ = t.x",
         L"", overflow},
        {"__tostring through tostring",
         L"local t = setmetatable({}, {__tostring = function(t) return tostring(t) end}) tostring(t)", L"",
         overflow},
        {"pcall", L"local function r() local _, e = pcall(r) error(e, 0) end r()", L"", overflow},
        {"xpcall", L"local function r() local _, e = xpcall(r, function(m) return m end) error(e, 0) end r()", L"",
         overflow},
        {"coroutine.wrap", L"local function r() local _, e = pcall(coroutine.wrap(r)) error(e, 0) end r()", L"",
         overflow},
        {"coroutine.resume",
         L"local function r() local _, e = coroutine.resume(coroutine.create(r)) error(e, 0) end r()", L"",
         overflow},
        {"load readers", L"local function r() local _, e = load(r) error(e, 0) end r()", L"", overflow},
        {"load readers called while the compiler is inside a nested expression",
         L"local function r() local n = 0 local _, e = load(function() n = n + 1 if n == 1 then"
         L" return 'local x = ' .. ('('):rep(20) end r() end) error(e, 0) end r()",
         L"", L"chunk has too many syntax levels"},
        {"xpcall handlers that fail, inside callbacks",
         L"local function r() table.sort({1, 2}, function()"
         L" local _, e = xpcall(r, function(m) error(m, 0) end) error(e, 0) end) end r()",
         L"", L"error in error handling"},
        {"every kind in turn, a deep parse at each level",
         L"local kinds, r = {} r = function(d) d = d + 1 loadstring('return ' .. ('('):rep(50) .. '1' .."
         L" (')'):rep(50)) return kinds[d % #kinds + 1](d) end"
         L" kinds[1] = function(d) string.gsub('a', 'a', function() r(d) end) end"
         L" kinds[2] = function(d) table.sort({1, 2}, function() r(d) return false end) end"
         L" kinds[3] = function(d) local ok, e = pcall(r, d) if not ok then error(e, 0) end end"
         L" kinds[4] = function(d) local ok, e = pcall(coroutine.wrap(r), d) if not ok then error(e, 0) end end"
         L" kinds[5] = function(d) return setmetatable({}, {__index = function() return r(d) end}).x end"
         L" r(0)",
         L"", overflow},
    };
    for (const Hostile& c : cases) {
        CStatus status = CStatus::OK;
        ExpectCleanFailure(c, [&] {
            OnStackOf(kWindowsMainStack, [&] { status = Evaluate(c.helpers, c.expression); });
            return status;
        });
    }
}

}  // namespace
