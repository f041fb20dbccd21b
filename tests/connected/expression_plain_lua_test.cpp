// The expression map's Lua against plain Lua 5.1, in one test process: each
// text of the table runs in a sandbox made as an evaluation makes one (its
// libraries opened and closed by the same routine, the text compiled by the
// sandbox under the evaluation's chunk name, run on the chunk's budget, and a
// global f it defines called once on a call's budget) and in a plain liblua
// state with its standard libraries, under the same chunk name and the same
// locale. Both must give the same values, the same errors with the same
// messages, and print the same bytes: the sandbox may differ from Lua only
// where a text goes past its bounds or reaches what it takes away, and those
// rows belong to the sandbox tests, except the few refusals kept at the end.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "kqExpressionMapOp.h"
#include "lua/kqLuaSandbox.h"

namespace {

// The name an evaluation compiles its text under, so that positions in
// messages and tracebacks read alike on both sides.
const char kChunkName[] = "Expression";

// Appends s as a quoted string of exactly length bytes, so embedded zero bytes are kept. A quote
// or backslash gets a backslash, newline and tab become \n and \t, and other printable ASCII
// stays. Any other byte becomes \x and two hex digits, so a zero byte shows as \x00. The same form
// serves for values and for captured output, so bytes that differ between the two states show up
// as text.
void ShowString(const char* s, size_t length, std::string& out) {
    out += '"';
    for (size_t i = 0; i < length; ++i) {
        // Taken as unsigned so that bytes from 0x80 up compare above 0x7f and print as two hex
        // digits (byte 200 gives \xc8) rather than as a sign-extended value.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c >= 0x20 && c < 0x7f) {
            out += char(c);
        } else {
            char escaped[8];
            // The backslash, the x, two digits and the terminator need five bytes, within the
            // eight given.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    out += '"';
}

// One value as text, read without converting it in place: a number to 17
// digits, a string with every byte outside printable ASCII escaped, a table
// by its elements 1..n (n from a field n where it has one, so that a packed
// list shows its trailing nils), and what has only an address by its type.
void ShowValue(lua_State* L, int index, int depth, std::string& out) {
    // A negative index is made absolute first because this function pushes values of its own (the
    // field n, each element), which would move what -1 points at; with five slots in use, -1
    // becomes 5.
    if (index < 0) index = lua_gettop(L) + index + 1;
    switch (lua_type(L, index)) {
        case LUA_TNIL: out += "nil"; return;
        case LUA_TBOOLEAN: out += lua_toboolean(L, index) ? "true" : "false"; return;
        case LUA_TNUMBER: {
            char number[40];
            // %.17g gives enough digits to tell any two doubles apart, so results differing in
            // their last bit differ in the text; 0.1 shows as 0.10000000000000001.
            std::snprintf(number, sizeof number, "%.17g", double(lua_tonumber(L, index)));
            out += number;
            return;
        }
        case LUA_TSTRING: {
            size_t length = 0;
            // The length is taken from Lua rather than from a terminator, so a string with a zero
            // byte inside is shown whole.
            const char* s = lua_tolstring(L, index, &length);
            ShowString(s, length, out);
            return;
        }
        case LUA_TTABLE: {
            // ShowValues starts at depth 3, so a table and two levels below it show their
            // elements, while a fourth level shows only {...}; this also ends the walk of a table
            // that contains itself.
            if (depth == 0) {
                out += "{...}";
                return;
            }
            // Read with rawget so that no __index metamethod runs during display. A table from
            // pack, {n = 2, 1}, shows as {1, nil}; without n, the length of a table with holes may
            // stop at any border.
            lua_pushliteral(L, "n");
            lua_rawget(L, index);
            // A fractional n is truncated by the int cast; a missing or non-number n falls back to
            // lua_objlen.
            const int n = lua_type(L, -1) == LUA_TNUMBER ? int(lua_tonumber(L, -1)) : int(lua_objlen(L, index));
            lua_pop(L, 1);
            out += '{';
            for (int i = 1; i <= n; ++i) {
                if (i > 1) out += ", ";
                // Each element is pushed, shown through index -1 (which the recursive call makes
                // absolute) and popped, so the stack is as before when the loop ends.
                lua_rawgeti(L, index, i);
                ShowValue(L, -1, depth - 1, out);
                lua_pop(L, 1);
            }
            out += '}';
            return;
        }
        // Functions, threads and userdata show only their type name, since their addresses differ
        // between the two states.
        default: out += lua_typename(L, lua_type(L, index)); return;
    }
}

// Shows stack slots first to last as one comma-separated text. When last is below first the text
// is empty, so a chunk returning nothing reads "chunk returns ".
std::string ShowValues(lua_State* L, int first, int last) {
    std::string out;
    // A table takes a slot for its field n and one for each level of its elements.
    if (!lua_checkstack(L, 8)) return "no stack room to show the results";
    for (int i = first; i <= last; ++i) {
        if (i > first) out += ", ";
        ShowValue(L, i, 3, out);
    }
    return out;
}

// Runs the function at the top of the stack, or reports the loader's
// message there, and then the global f it defined, as an evaluation makes its
// trial call; `sandbox` (null for plain Lua) arms each run's budget and tells
// a run that a bound stopped. Everything printed is part of what a run gives.
void RunLoaded(lua_State* L, int loadStatus, CkqLuaSandbox* sandbox, std::string& out) {
    // A nonzero load status leaves the loader's message on top, and that message is the whole
    // result: nothing is run and f is not looked for.
    if (loadStatus != 0) {
        out = "does not compile: " + ShowValues(L, lua_gettop(L), lua_gettop(L));
        return;
    }
    // Appends what, then returns or raises with the shown values, then any printed bytes and any
    // stop. For a chunk returning 1 and nil this reads: chunk returns 1, nil.
    auto run = [&](const char* what) {
        // base is the slot of the function itself. lua_pcall replaces the function with its
        // results, so these sit at base..top, and with no results top is base - 1. With the
        // function at slot 1 and two results, slots 1 and 2 are shown.
        const int base = lua_gettop(L);
        // stdout is captured around the call, so what print writes is compared as part of the
        // result.
        testing::internal::CaptureStdout();
        // No message handler is given, so an error value comes back as raised, with no traceback
        // added.
        const int status = lua_pcall(L, 0, LUA_MULTRET, 0);
        const std::string printed = testing::internal::GetCapturedStdout();
        out += what;
        // On an error, only the error value on top is shown.
        out += status == 0 ? " returns " + ShowValues(L, base, lua_gettop(L))
                           : " raises " + ShowValues(L, lua_gettop(L), lua_gettop(L));
        // Shown only when something was printed, through ShowString, so a zero byte that print
        // writes appears as \x00.
        if (!printed.empty()) {
            out += "; printed ";
            ShowString(printed.data(), printed.size(), out);
        }
        // Only the sandbox can report a stop; for plain Lua sandbox is null and this part never
        // appears.
        if (sandbox && sandbox->Tripped()) out += "; stopped: " + sandbox->TripMessage();
        // Drops the results or error value, so the lookup of f starts from the stack as it was
        // below the chunk.
        lua_settop(L, base - 1);
    };
    run("chunk");
    // f is looked up only after the chunk ran, because only running the chunk can define it; a row
    // that defines no function f ends after its chunk line.
    lua_getglobal(L, "f");
    // A global f that is not a function, such as a number, counts as none.
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    // The call gets a budget of its own, armed after the chunk's run, as an evaluation arms one
    // for its trial call.
    if (sandbox) sandbox->ArmCall();
    out += "\n";
    // f is called with no arguments, and its result follows the chunk's on a line of its own.
    run("f");
}

// What `text` gives in a sandbox made and opened as the expression map makes
// one, under the default limits whatever a test has set for new sandboxes.
void RunSandboxed(const std::string& text, std::string& out) {
    CkqLuaSandbox sandbox{CkqLuaLimits()};
    lua_State* L = sandbox.State();
    // A sandbox without a state gives "no state" as its whole result.
    if (!L) {
        out = "no state";
        return;
    }
    // When the guard reports true, the trip message is appended to whatever out holds and nothing
    // else runs.
    if (KQ_LUA_GUARD(sandbox)) {
        out += "; escaped: " + sandbox.TripMessage();
        return;
    }
    // Armed before the libraries are opened and again before loading, so the work of opening them
    // does not use up what the text gets.
    sandbox.ArmChunk();
    // OpenSandboxed runs through lua_cpcall with the sandbox as its light userdata argument, so an
    // error while opening comes back as a status instead of propagating; any nonzero status gives
    // "libraries not opened".
    if (lua_cpcall(L, OpenSandboxed, &sandbox) != 0) {
        out = "libraries not opened";
        return;
    }
    sandbox.ArmChunk();
    // Load compiles under kChunkName, as luaL_loadbuffer does on the plain side, and its status
    // decides in RunLoaded whether the text runs.
    RunLoaded(L, sandbox.Load(text.data(), text.size(), kChunkName), &sandbox, out);
}

// What `text` gives in plain Lua with its standard libraries.
void RunPlain(const std::string& text, std::string& out) {
    // A fresh state for each text, so nothing one row defines, such as a global f, reaches the
    // next.
    lua_State* L = luaL_newstate();
    // ASSERT_NE returns from this void function before luaL_openlibs could be given a null state.
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    RunLoaded(L, luaL_loadbuffer(L, text.data(), text.size(), kChunkName), nullptr, out);
    // Closed once RunLoaded has turned every result into text in out.
    lua_close(L);
}

// A row of the table. name appears in the test's name, so it keeps to letters, digits and
// underscores; text is the Lua source run on both sides.
struct PlainLuaRow {
    const char* name;
    std::string text;
};

// A failing row names itself in the test's name; its text is in the source.
void PrintTo(const PlainLuaRow& row, std::ostream* os) { *os << row.name; }

// A Lua table constructor of `count` rows {i, i / 4}: about 17 bytes a row.
std::string DataTableSource(int count) {
    // Each row is "{i, i / 4},". For count 2 the result is "{\n{1, 1 / 4},\n{2, 2 / 4},\n}"; a Lua
    // table constructor allows the trailing comma.
    std::string source = "{\n";
    for (int i = 1; i <= count; ++i) source += "{" + std::to_string(i) + ", " + std::to_string(i) + " / 4},\n";
    return source + "}";
}

// Builds the rows each parameterized test runs; each row runs once for each locale in kLocales.
std::vector<PlainLuaRow> Rows() {
    // Helpers holding a data table of 60 KiB, as a scene's lookup table is written.
    const std::string dataHelpers = "local data = " + DataTableSource(3500) +
                                    "\nlocal sum = 0 for i = 1, #data do sum = sum + data[i][1] * data[i][2] end"
                                    "\nreturn #data, sum";
    // Rows are grouped by what they exercise: first the sandbox's replacements for xpcall, load,
    // collectgarbage and coroutine.wrap together with large runs, then the string, table and math
    // libraries, coroutines, errors and protected calls, compiling, and the base library. Most
    // rows return through a local pack that records the count in a field n, which ShowValue reads
    // so that trailing nils appear. CountInFWithTablesAlive defines a global f, so that the second
    // run is compared too, and PrintWritesWhatLuaWrites compares captured output.
    return {
        // What the sandbox puts in place of xpcall, load, collectgarbage and
        // coroutine.wrap, and what it charges.
        {"XpcallHandlerSeesTheFailingFrames", R"lua(
local function inner() error("boom") end
local function run() inner() end
local ok, tb = xpcall(run, debug.traceback)
local ok2, tb2 = xpcall(inner, function(m) return debug.traceback("handled " .. m, 2) end)
return ok, tb, ok2, tb2)lua"},
        {"ErrorInTheHandlerIsErrorInErrorHandling", R"lua(
local a = {pcall(xpcall, function() error("a") end, function(m) error("b") end)}
local b = {xpcall(error, error)}
local c = {xpcall(function() error("c") end, 42)}
return a, b, c)lua"},
        {"XpcallReturnsAndArguments", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
return pack(xpcall(function() return 1, nil, 3 end, error)),
       pack(xpcall(function() error({code = 7}) end, function(e) return e.code, "dropped" end)),
       pack(xpcall(function() error("e", 0) end, function(m) return "handled: " .. m end)),
       pack(pcall(function() return xpcall(function() end) end)))lua"},
        {"HandlerSeesTheFramesInsideLibraryCallbacks", R"lua(
local function tb(f) return select(2, xpcall(f, debug.traceback)) end
return tb(function() table.sort({3, 2, 1}, function(a, b) error("in cmp") end) end),
       tb(function() return string.gsub("a", "a", function() error("in repl") end) end),
       tb(function() print(setmetatable({}, {__tostring = function() error("in tostring") end})) end),
       tb(function() table.foreachi({1}, function() error("in foreachi") end) end))lua"},
        {"LoadReaderIsCalledOnlyAsFarAsTheCompilerReads", R"lua(
local calls = 0
local f, e = load(function() calls = calls + 1 if calls == 1 then return "x = = 1" end return " " end)
return calls, f, e)lua"},
        {"LoadReaderOfABadFirstByteIsCalledOnce", R"lua(
local calls = 0
local f, e = load(function() calls = calls + 1 if calls == 1 then return "*a = 123" end end)
return calls, f, e)lua"},
        {"LoadReaderPieces", R"lua(
local function reader(parts)
  local i = 0
  return function() i = i + 1 return parts[i] end, function() return i end
end
local r1, n1 = reader({"return ", "1 + ", "2"})
local f1 = load(r1)
local r2, n2 = reader({"return 5", "", "+ 1"})
local f2 = load(r2)
local r3, n3 = reader({"return ", 7})
local f3 = load(r3)
local r4, n4 = reader({"return ", {}})
local f4, e4 = load(r4, "=pieces")
local f5, e5 = load(function() error("reader failed") end)
local f6, e6 = load(function() error({}) end)
return f1(), n1(), f2(), n2(), f3(), n3(), f4, e4, n4(), f5, e5, f6, type(e6))lua"},
        {"CollectgarbageTuningReturnsThePreviousValue", R"lua(
return collectgarbage("setpause", 200), collectgarbage("setpause", 250), collectgarbage("setpause", 200),
       collectgarbage("setstepmul", 200), collectgarbage("setstepmul", 250), collectgarbage("setstepmul", 200))lua"},
        {"CollectgarbageOptions", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
return collectgarbage("stop"), collectgarbage("restart"), collectgarbage("collect"), collectgarbage(),
       type(collectgarbage("count")), type(collectgarbage("step")), pack(pcall(collectgarbage, "bogus")),
       type(gcinfo()))lua"},
        {"WrapErrorCarriesTheCallersPosition", R"lua(
local gen = coroutine.wrap(function() error("x") end)
local ok, e = pcall(function() return gen() end)
local gen2 = coroutine.wrap(function() error("y", 2) end)
local ok2, e2 = pcall(function() local v = gen2() return v end)
local gen3 = coroutine.wrap(function() error({}) end)
local ok3, e3 = pcall(function() return gen3() end)
local gen4 = coroutine.wrap(function() error(42, 0) end)
local ok4, e4 = pcall(function() return gen4() end)
return ok, e, ok2, e2, ok3, type(e3), ok4, e4)lua"},
        {"AHundredThousandGenerators", R"lua(
local sum = 0
for i = 1, 100000 do
  local gen = coroutine.wrap(function() for k = 1, 3 do coroutine.yield(k) end end)
  sum = sum + gen() + gen() + gen()
end
return sum)lua"},
        {"CountAThousandTimesWithTablesAlive", R"lua(
local keep = {}
for i = 1, 200000 do keep[i] = {i} end
local positive = 0
for i = 1, 1000 do if collectgarbage("count") > 0 then positive = positive + 1 end end
return #keep, positive)lua"},
        {"CountInFWithTablesAlive", R"lua(
keep = {}
for i = 1, 200000 do keep[i] = {i} end
function f() return collectgarbage("count") > 0 end)lua"},
        {"HelpersOfA60KiBDataTable", dataHelpers},
        {"TwoDataTablesOf60KiBByLoadstring", R"lua(
local function source(scale)
  local rows = {}
  for i = 1, 3500 do rows[i] = "{" .. i .. ", " .. i * scale .. " / 4}," end
  return "return {\n" .. table.concat(rows, "\n") .. "\n}"
end
local sum, bytes = 0, 0
for scale = 1, 2 do
  local text = source(scale)
  bytes = bytes + #text
  local data = assert(loadstring(text))()
  for i = 1, #data do sum = sum + data[i][1] * data[i][2] end
end
return bytes, sum)lua"},

        // The string library.
        {"StringByteAndChar", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
return pack(string.byte("hello", 1, -1)), pack(("A"):byte()), pack(string.byte("", 1)),
       pack(string.byte("abc", 0)), pack(string.byte("abc", -10, 10)), pack(string.byte("abc", 3, 2)),
       string.char(72, 105, 0, 255), string.char(), pack(pcall(function() return string.char(256) end)),
       pack(pcall(string.char, "x")))lua"},
        {"StringFindPlainAndInit", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
return pack(string.find("hello world", "o w")), pack(("a.b"):find(".", 1, true)),
       pack(string.find("abc", "b", -1)), pack(string.find("abc", "", 10)), pack(string.find("abc", "", 4)),
       pack(string.find("abc", "c", -1)), pack(string.find("aaa", "a", -100)), pack(string.find("a+b", "+", 1, true)),
       pack(string.find("abc", "[b-c]+")), pack(string.find("", "")))lua"},
        {"StringFindAndMatchCaptures", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
return pack(string.find("key = value", "(%w+)%s*=%s*(%w+)")), pack(string.find("abc", "()b()")),
       pack(string.match("2024-01-02", "(%d+)-(%d+)-(%d+)")), pack(string.match("  trim  ", "^%s*(.-)%s*$")),
       pack(string.match("hello", "(h)(e)(l)(l)(o)")), pack(string.match("abc", "((a)(b))")),
       pack(string.match("hello", "()ll()")), pack(string.match("x", "()")))lua"},
        {"StringAnchorsAndQuantifiers", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
return pack(string.match("hello", "^h")), pack(string.match("ahello", "^h")), pack(string.match("hello", "o$")),
       pack(string.match("hel$lo", "l$l")), pack(string.find("aaab", "a-b")), pack(string.match("aaab", "^(a*)")),
       pack(string.match("aaab", "^(a-)")), pack(string.match("ab", "^a?b$")), pack(string.match("b", "^a?b$")),
       pack(string.match("<<a>>", "<(.-)>")), pack(string.match("<<a>>", "<(.*)>")), pack(string.match("x^y", "x^y")))lua"},
        {"StringBackReferencesBalanceAndFrontier", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
return pack(string.match('say "hi" now', "([\"'])(.-)%1")), pack(string.match("abab", "(ab)%1")),
       pack(string.find("xaax", "(a)%1")), pack(string.match("f(a(b)c)d", "%b()")), pack(string.match("[[x]", "%b[]")),
       pack(string.gsub("THE (quick) fox", "%f[%a]%a+", "W")), pack(string.gsub("hello world", "%f[%w]%w+%f[%W]", "<%0>")),
       pack(string.find("abc", "%f[%l]")), pack(string.gsub("aXbXc", "%f[X]", "|")))lua"},
        {"StringCharacterClasses", R"lua(
local s = "Ab1 ,\t\0Z\127\200\233"
local out = {}
for _, class in ipairs({"%a", "%A", "%c", "%d", "%l", "%p", "%s", "%u", "%w", "%x", "%z", "[%a%d]", "[^%s%p]",
                        "[a-c]", "[%]]", "[a-]", "[]]", "[^]]", ".", "\200", "[\128-\255]"}) do
  out[#out + 1] = class .. "=" .. select(2, string.gsub(s, class, ""))
end
return table.concat(out, " "))lua"},
        {"StringPatternEdges", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
return pack(string.find("a\0b", "\0")), pack(string.find("a\0b", "%z")), pack(string.match("a\0b", "\0")),
       pack(pcall(string.match, "a\0b", "[\0]")), pack(string.gsub("abc", "%w", "%1")), pack(string.find("abc", "b", 1.5)),
       pack(string.match("  x", "^%s*()")), pack(string.match("aaa", "a-$")), pack(string.find("a]", "[]]")),
       pack(string.gsub("a-b", "%-", "+")), pack(string.find("abc", "%f[%z]")), pack(string.find("abc", "%f[%a]", 2)),
       pack(pcall(string.find, "aa", "(a)%0")), pack(pcall(string.find, "aa", "(a%1)")), pack(string.gsub("abc", "(b)", "%\178")),
       pack(string.find("a\178", "%\178")), pack(string.match("x.y", "%.")), pack(string.find("abc", "[%w_]+", -2)),
       pack(string.gsub("one two", "(%w+) (%w+)", "%2 %1 %0")), pack(string.match("ab", "(a)(b)()")))lua"},
        {"StringEmptyMatchesAsLua51Has", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
local words = {}
for w in string.gmatch("abc de", "%w*") do words[#words + 1] = "[" .. w .. "]" end
return pack(string.gsub("abc", "%w*", "x")), pack(string.gsub("hello world", "o*", "-")),
       pack(string.gsub("abc", ".-", "-")), pack(string.gsub("", "x*", "y")), table.concat(words),
       pack(string.gsub("abc", "^", ">")), pack(string.gsub("abc", "$", "<")), pack(string.find("abc", "x*", 4)))lua"},
        {"StringGmatch", R"lua(
local t = {}
for k, v in string.gmatch("a=1, b=2, c=3", "(%w+)=(%w+)") do t[#t + 1] = k .. v end
local u = {}
for w in string.gmatch("one two  three", "%a+") do u[#u + 1] = w end
local v = {}
for p in string.gmatch("^a^b", "^.") do v[#v + 1] = p end
local w = {}
for a, b in string.gmatch("abc", "()(.)") do w[#w + 1] = a .. b end
local e = {}
for x in string.gmatch("abc", "") do e[#e + 1] = "[" .. x .. "]" end
return table.concat(t, ";"), table.concat(u, ";"), table.concat(v, ";"), table.concat(w, ";"), table.concat(e))lua"},
        {"StringGsubReplacementStrings", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
return pack(string.gsub("hello world", "(%w+)", "<%1>")), pack(string.gsub("hello", "l+", "%0%0")),
       pack(string.gsub("aaa", "a", "b", 2)), pack(string.gsub("aaa", "^a", "b")), pack(string.gsub("abc", "", "-")),
       pack(string.gsub("abc", "b", "%%")), pack(string.gsub("abc", "b", "%a")), pack(string.gsub("abc", "b", "%")),
       pack(string.gsub("abc", "b", "x", 0)), pack(string.gsub("abc", "b", "x", -1)), pack(string.gsub("a.b", "%.", "%%.")),
       pack(string.gsub("hello world", "(o)", "[%1%1]", 1.9)))lua"},
        {"StringGsubReplacementTablesAndFunctions", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
return pack(string.gsub("$name is $age", "%$(%w+)", {name = "Bob", age = 42})),
       pack(string.gsub("$x $y", "%$(%w+)", {x = false})),
       pack(string.gsub("abc", "%w", function(c) if c == "b" then return false end return c:upper() end)),
       pack(string.gsub("1 2", "%d", function(d) return d * 2 end)),
       pack(string.gsub("k=v", "(%w)=(%w)", function(k, v) return v .. "=" .. k end)),
       pack(string.gsub("abc", "b", {b = 1.5})), pack(string.gsub("abc", "()", function(p) return p end)),
       pack(pcall(string.gsub, "abc", "b", {b = {}})), pack(pcall(string.gsub, "abc", "b", function() return {} end)),
       pack(pcall(string.gsub, "abc", "b", true)))lua"},
        {"StringPatternErrors", R"lua(
local function try(...) local ok, e = pcall(...) return tostring(ok) .. " " .. tostring(e) end
return try(string.find, "a", "[a"), try(string.find, "a", "%"), try(string.match, "a", "(()"),
       try(string.match, "a", "%1"), try(string.gsub, "abc", "b", "%2"), try(string.find, "a", "%b"),
       try(string.find, "a", "%f"), try(string.match, "a", "a)"), try(string.match, "a", "(" .. string.rep("()", 32) .. ")"),
       try(string.gsub, "abc", "(b)", "%9"), try(string.rep), try(string.find, "a", "[%"),
       try(function() return string.find("abc", "[a") end))lua"},
        {"StringFormat", R"lua(
return string.format("%5.2f|%-5d|%05d|%x|%X|%o|%e|%g|%c|%s|%%", 3.14159, 42, 42, 255, 255, 8, 12345.678, 0.0001, 65, "str"),
       string.format("%10s|%-10s|%.2s|%5.1s|", "hi", "hi", "hello", "abc"),
       string.format("%d %i %d", 3.7, -3.7, 2^31), string.format("%s %s %s", 1.5, 10, "x"),
       string.format("%+d % d %#x %#o %.3e %10.4f %-10.2g|", 5, 5, 255, 8, 1234.5, math.pi, 1e-10),
       string.format("%.14g %.17g", 0.1, 0.1), string.format("%5s%%", "a"))lua"},
        {"StringFormatQuoted", R"lua(
return string.format("%q", "a\nb\0c\"\\\r\t\127\200 end"), string.format("%q", 1 / 3), string.format("%q", ""),
       string.format("[%q]", "\0\0"))lua"},
        {"StringFormatErrors", R"lua(
local function try(f) local ok, e = pcall(f) return tostring(ok) .. " " .. tostring(e) end
return try(function() return string.format("%d", "x") end), try(function() return string.format("%y", 1) end),
       try(function() return string.format("%s %s", 1) end), try(function() return string.format("%100d", 1) end),
       try(function() return string.format("%-----5d", 1) end), try(function() return string.format("%q") end),
       try(function() return string.format() end), try(function() return string.format("%", 1) end),
       try(function() return string.format("%s", nil) end), try(function() return string.format("%a", 1) end),
       try(function() return string.format("%c%5c|%.20f", 0, 65, 0.1) end))lua"},
        {"StringRepSubAndCase", R"lua(
local s = "hello"
return string.rep("ab", 3), string.rep("x", 0), string.rep("x", -1), #string.rep("", 1e6), string.rep("ab", 2, ","),
       s:sub(-3), s:sub(2, -2), s:sub(0), s:sub(10), s:sub(-100, 2), s:sub(3, 2), s:sub(-1, -1), s:sub(2.9, 3.9),
       ("MiXeD 1\200"):upper(), ("MiXeD 1\200"):lower(), string.reverse("abc\0d"), string.reverse(""),
       string.len("a\0b"), #"a\0b", string.len(123), ("x"):rep(3), pcall(string.sub))lua"},
        {"StringFunctionsTakeNumbers", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
return pack(string.find(12345, 34)), pack(string.gsub(123, 2, 9)), string.rep(5, 3), string.match(1.5, "%d"),
       string.byte(65), string.format("%d|%s", "10", 2), string.sub(12345, 2, "3"), string.upper(1e100),
       pack(string.gsub("abc", "b", 7)), pack(string.gmatch(10, "%d")()), string.len(0.5), string.char("65"))lua"},
        {"StringComparisons", R"lua(
local function cmp(a, b) return (a < b and "<" or "") .. (a <= b and "<=" or "") .. (a > b and ">" or "") end
local pairs_ = {{"a", "b"}, {"a", "B"}, {"Z", "a"}, {"", "a"}, {"a\0b", "a\0c"}, {"a\0", "a"}, {"\128", "a"},
                {"\195\169", "z"}, {"\195\169", "\195\168"}, {"abc", "abd"}, {"\255", "\254"}, {"a", "a"},
                {"\240\160\128\128", "\239\191\191"}, {"10", "9"}}
local out = {}
for i, p in ipairs(pairs_) do out[i] = cmp(p[1], p[2]) end
local words = {"b", "\195\169", "a", "B", "\128", "Z", "", "\0"}
table.sort(words)
local shown = {}
for i, w in ipairs(words) do shown[i] = string.format("%q", w) end
return table.concat(out, " "), table.concat(shown, " "),
       select(2, pcall(function() return 1 < "2" end)), select(2, pcall(function() return {} < {} end)))lua"},
        {"StringCoercions", R"lua(
return "10" + 5, "3" * "4", 10 .. 20, "0x10" + 0, "1e2" + 0, " 5 " + 0, 1.5 .. "", 2^53 .. "", -0 .. "", 1e100 .. "",
       "10" == 10, -"2", "2" ^ "3", "7" % "4", #("x" .. 1),
       select(2, pcall(function() return "abc" + 1 end)), select(2, pcall(function() return {} .. "" end)),
       select(2, pcall(function() local t = {} return t.x.y end)), select(2, pcall(function() return #5 end)))lua"},

        // The table library.
        {"TableInsertAndRemoveAtTheEdges", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
local t = {1, 2, 3}
table.insert(t, "end")
table.insert(t, 1, "first")
table.insert(t, #t + 1, "after")
table.insert(t, #t, "before last")
local removed = {table.remove(t, 1), table.remove(t), table.remove(t, #t)}
return t, removed, pack(table.remove(t, #t + 1)), pack(table.remove({})), pack(table.remove({}, 1)),
       pack(table.remove(t, 0)), pack(pcall(table.insert, {1}, 1, 2, 3)), pack(pcall(table.insert, {1})),
       pack(pcall(function() table.insert(nil, 1) end)), pack(pcall(function() table.insert({}, 1, 2, 3) end)))lua"},
        {"TableInsertPastTheEnd", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
local t = {1, 2, 3}
local ok, e = pcall(table.insert, t, 10, "x")
local u = {1, 2, 3}
local ok2, e2 = pcall(table.insert, u, 0, "y")
return ok, e, t[10], table.maxn(t), ok2, e2, u[0], pack(unpack(u, 0, 4)))lua"},
        {"TableConcat", R"lua(
local function try(...) local ok, e = pcall(...) return tostring(ok) .. " " .. tostring(e) end
return table.concat({1, 2, 3}, ", ", 2, 3), table.concat({}, "x"), table.concat({1, 2, 3}, "", 3, 1),
       table.concat({1, 2.5, "x"}), table.concat({"a", "b", "c"}, nil, 2), table.concat({"a"}, "-", 1, 1),
       table.concat({[0] = "z", "a"}, "-", 0), try(table.concat, {1, 2}, ",", 1, 3), try(table.concat, {1, {}, 3}),
       try(table.concat, {}, {}), try(function() return table.concat({true}) end))lua"},
        {"TableSortWithAndWithoutComparator", R"lua(
local a = {5, 2, 8, 1, 9, 3, 7, 3, -1, 0.5}
table.sort(a)
local b = {"b", "a", "c", "B", "aa", ""}
table.sort(b)
local c = {5, 2, 8, 1, 9, 3, 7}
local compared = 0
table.sort(c, function(x, y) compared = compared + 1 return x > y end)
local d = {}
for i = 1, 100 do d[i] = (i * 37) % 101 end
local steps = 0
table.sort(d, function(x, y) steps = steps + 1 return x < y end)
local e = {{k = 2, v = "b"}, {k = 1, v = "a"}, {k = 2, v = "c"}, {k = 0, v = "d"}}
table.sort(e, function(x, y) return x.k < y.k end)
local ev = {}
for i, r in ipairs(e) do ev[i] = r.v end
return a, b, c, compared, table.concat(d, ",", 1, 10), steps, table.concat(ev))lua"},
        {"TableSortInvalidOrderFunctions", R"lua(
local function try(t, cmp)
  local calls = 0
  local ok, e = pcall(table.sort, t, cmp and function(a, b) calls = calls + 1 return cmp(a, b) end)
  return tostring(ok) .. " " .. tostring(e) .. " " .. calls .. " " .. table.concat(t, ",")
end
local big = {}
for i = 1, 20 do big[i] = (i * 7) % 11 end
local n = 0
return try({3, 1, 2, 5, 4, 9, 8, 7, 6, 0}, function() return true end),
       try({1, 1, 1, 1, 1, 1, 1, 1}, function(a, b) return a <= b end),
       try(big, function(a, b) n = n + 1 return n % 3 == 0 end),
       try({3, "a", 1}), try({1, 2, 3}, function(a, b) error("cmp failed") end),
       select(2, pcall(function() table.sort({5, 4, 3, 2, 1, 0}, function() return true end) end)),
       select(2, pcall(table.sort, {}, 42)), select(2, pcall(table.sort)))lua"},
        {"TableMaxnGetnSetnForeach", R"lua(
local keys = {}
table.foreach({10, 20, 30}, function(k, v) keys[#keys + 1] = k .. "=" .. v end)
return table.maxn({1, 2, [10] = 3, [2.5] = 4, x = 5}), table.maxn({[-1] = 1}), table.maxn({}),
       table.getn({1, 2, 3}), select(2, pcall(table.setn, {}, 3)), table.concat(keys, " "),
       table.foreachi({"a", "b", "c"}, function(i, v) if i == 2 then return v .. "!" end end),
       table.foreach({x = 1}, function(k, v) return k, v end), #{1, 2, nil, 4})lua"},

        // The math library.
        {"MathRounding", R"lua(
return math.floor(-3.5), math.ceil(-3.5), math.floor(3), math.ceil(3.0000001), math.floor(-0.0), math.ceil(-0.5),
       math.fmod(7, 3), math.fmod(-7, 3), math.fmod(7, -3), math.fmod(5.5, 2), math.mod(7, 3),
       math.modf(3.7), math.modf(-3.7), math.modf(math.huge), math.modf(-math.huge), math.modf(5))lua"},
        {"MathConstantsAndFunctions", R"lua(
return math.huge, -math.huge, math.huge > 1e308, math.pi, math.frexp(8), math.frexp(0), math.frexp(-0.375),
       math.ldexp(0.5, 4), math.ldexp(1, 1024), math.ldexp(1, -1075), math.max(1, 5, 3), math.min(4, 2, 8),
       math.max(-0.0, 0), math.sqrt(2), math.abs(-3), math.pow(2, 0.5), math.log(8) / math.log(2), math.log10(1000),
       math.exp(1), math.sin(1), math.cos(1), math.tan(1), math.asin(1), math.acos(0), math.atan(1),
       math.atan2(1, -1), math.sinh(1), math.cosh(1), math.tanh(1), math.deg(math.pi), math.rad(180))lua"},
        {"MathArithmeticEdges", R"lua(
return -7 % 3, 7 % -3, 5.5 % 2, 1 % 0 ~= 1 % 0, 1 / 0, -1 / 0, 0 / 0 ~= 0 / 0, 2 ^ 0.5, 2 ^ -1, (-8) ^ (1 / 3) ~= (-8) ^ (1 / 3))lua"},
        {"MathRandomWithASeed", R"lua(
math.randomseed(42)
local a, b, c = math.random(), math.random(10), math.random(5, 8)
math.randomseed(42)
local again = math.random()
return a == again, a >= 0 and a < 1, b, c, math.random(1, 1), select(2, pcall(math.random, 2, 1)),
       select(2, pcall(math.random, 1, 2, 3)), select(2, pcall(math.random, 0)))lua"},
        {"MathArgumentErrors", R"lua(
local function try(f) local ok, e = pcall(f) return tostring(ok) .. " " .. tostring(e) end
return try(function() return math.floor("x") end), try(function() return math.max() end),
       try(function() return math.floor("2.5") end), select(2, pcall(math.min)))lua"},

        // Coroutines.
        {"CoroutineResumeYieldStatus", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
local co = coroutine.create(function(a, b)
  local c = coroutine.yield(a + b)
  local d, e = coroutine.yield(c * 2)
  return d + e, "done"
end)
return coroutine.status(co), pack(coroutine.resume(co, 1, 2)), coroutine.status(co), pack(coroutine.resume(co, 10)),
       pack(coroutine.resume(co, 3, 4)), coroutine.status(co), pack(coroutine.resume(co)), pack(coroutine.resume(co)))lua"},
        {"CoroutineRunningAndNesting", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
local outer
local seen = {}
outer = coroutine.create(function()
  seen[#seen + 1] = coroutine.running() == outer
  local inner = coroutine.create(function()
    seen[#seen + 1] = coroutine.status(outer)
    seen[#seen + 1] = select(2, coroutine.resume(outer))
    seen[#seen + 1] = select(2, coroutine.resume(coroutine.running()))
    coroutine.yield("from inner")
  end)
  seen[#seen + 1] = select(2, coroutine.resume(inner))
  seen[#seen + 1] = coroutine.status(inner)
  return "outer done"
end)
return coroutine.running(), pack(coroutine.resume(outer)), seen)lua"},
        {"CoroutineErrors", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
local co = coroutine.create(function() error("inside") end)
local co2 = coroutine.create(function() error({}) end)
local _, e2 = coroutine.resume(co2)
local co3 = coroutine.create(function() local t = nil return t.x end)
return pack(coroutine.resume(co)), coroutine.status(co), pack(coroutine.resume(co)), type(e2),
       pack(coroutine.resume(co3)), pack(pcall(coroutine.yield, 1)),
       pack(coroutine.resume(coroutine.create(function() pcall(coroutine.yield, 1) return "after" end))),
       pack(coroutine.resume(coroutine.create(function() return pcall(coroutine.yield, 1) end))),
       pack(coroutine.resume(coroutine.create(function() return select(2, pcall(error, "e")) end))))lua"},
        {"CoroutineArgumentErrors", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
return pack(pcall(function() return coroutine.resume(42) end)), pack(pcall(coroutine.resume, 42)),
       pack(pcall(function() return coroutine.wrap(42) end)), pack(pcall(function() return coroutine.create(print) end)),
       pack(pcall(function() return coroutine.status(nil) end)), pack(pcall(function() return coroutine.resume() end)))lua"},
        {"CoroutineWrapGenerators", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
local gen = coroutine.wrap(function(a) local b = coroutine.yield(a + 1) local c, d = coroutine.yield(b * 2) return c, d end)
local r = {gen(1), gen(5), pack(gen("x", "y"))}
local ok, e = pcall(gen)
local dead = coroutine.wrap(function() return 1 end)
dead()
local ok2, e2 = pcall(function() return dead() end)
local ok3, e3 = pcall(dead)
return r, ok, e, ok2, e2, ok3, e3)lua"},

        // Errors and protected calls.
        {"ErrorLevelsAndValues", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
local function check(x) if not x then error("bad x", 2) end end
local function user() check(false) end
local function deep() error("three up", 3) end
local function middle() deep() end
local function top() middle() end
return pack(pcall(error, "plain", 0)), pack(pcall(error, "lvl1")), pack(pcall(function() error("located") end)),
       pack(pcall(function() error("one up", 2) end)), pack(pcall(user)), pack(pcall(top)),
       pack(pcall(function() error("x", 1.9) end)), pack(pcall(function() error("x", -1) end)),
       pack(pcall(function() error("x", 50) end)))lua"},
        {"ErrorNonStringValues", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
local mt = setmetatable({}, {__tostring = function() return "custom" end})
local ok, e = pcall(error, mt)
return pack(pcall(error, 42)), pack(pcall(function() error(42) end)), pack(pcall(error)), pack(pcall(error, nil)),
       pack(pcall(error, true)), pack(pcall(function() error({1, 2}) end)), e == mt, tostring(e),
       pack(pcall(function() error(42, 0) end)), pack(pcall(function() error(1.5) end)))lua"},
        {"PcallReturnsAndNesting", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
return pack(pcall(function(...) return ... end, 1, nil, 3)), pack(pcall(function() end)),
       pack(pcall(pcall, error, "x")), pack(pcall(pcall)),
       pack(pcall(function() local ok, e = pcall(error, "inner") error(e .. " outer", 0) end)),
       pack(pcall(function() return pcall(function() return pcall(error, "deepest") end) end)),
       pack(xpcall(function(...) return select('#', ...) end, print, 1, 2)),
       pack(select(2, pcall(function() return pcall() end))))lua"},
        {"AssertMessages", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
return pack(pcall(assert, false)), pack(pcall(assert, nil, "said")), pack(pcall(assert, 1, 2, 3)),
       pack(pcall(function() assert(false, "said") end)), pack(pcall(function() assert(false, 42) end)),
       pack(pcall(function() assert(false, {}) end)), pack(pcall(function() assert() end)),
       pack(pcall(function() return assert(0, "zero is true") end)))lua"},
        {"RuntimeErrorMessages", R"lua(
local function msg(f) return select(2, pcall(f)) end
local t = {}
return msg(function() return nil + 1 end), msg(function() return t.x.y end), msg(function() undefinedfn() end),
       msg(function() t:nomethod() end), msg(function() local s = "x" return s.y.z end), msg(function() return -{} end),
       msg(function() return ("x")() end), msg(function() return #nil end), msg(function() t[nil] = 1 end),
       msg(function() local a = {} a[0 / 0] = 1 end), msg(function() return 1 .. {} end),
       msg(function() for i = 1, "x" do end end), msg(function() setmetatable(1, {}) end),
       msg(function() local function r() return r() + 1 end return r() end))lua"},
        {"TracebacksInsideLibraryCallbacks", R"lua(
local seen = {}
table.sort({2, 1}, function(a, b) seen[#seen + 1] = debug.traceback("cmp") return a < b end)
string.gsub("x", "x", function() seen[#seen + 1] = debug.traceback("repl") end)
local gen = coroutine.wrap(function() seen[#seen + 1] = debug.traceback("gen") coroutine.yield() end)
gen()
xpcall(function() seen[#seen + 1] = debug.traceback("protected") end, print)
return seen)lua"},
        {"TracebacksThroughTailCallsAndDepths", R"lua(
local function leaf() return debug.traceback("t") end
local function mid() return leaf() end
local function deep(n) if n == 0 then return debug.traceback("d") end return (deep(n - 1)) end
local depths = {}
for _, n in ipairs({8, 9, 10, 11, 19, 20, 21, 22}) do depths[#depths + 1] = select(2, deep(n):gsub("\n", "")) .. ":" .. #deep(n) end
return mid(), table.concat(depths, " "))lua"},
        {"TracebackWithALevelThatIsNoNumber", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
return debug.traceback("m", "x"), pack(pcall(debug.traceback, "m", nil)), pack(pcall(debug.traceback, "m", {})))lua"},
        {"TracebacksAsText", R"lua(
local function deep(n) if n == 0 then return debug.traceback("deep", 1) end return (deep(n - 1)) end
local co = coroutine.create(function() coroutine.yield() end)
coroutine.resume(co)
return debug.traceback("message"), debug.traceback("m", 2), deep(30), debug.traceback(co, "in co"),
       debug.traceback(co), type(debug.traceback({})), debug.traceback(12, 2), debug.traceback(), debug.traceback(nil))lua"},

        // Compiling.
        {"LoadstringSyntaxErrors", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
return pack(loadstring("x = ")), pack(loadstring("return 1 +", "=name")), pack(loadstring("x=1\n\n y y")),
       pack(loadstring("return 'unfinished")), pack(loadstring("return [[")), pack(loadstring("\n\n\nreturn @")),
       pack(loadstring("x = 1e")), pack(loadstring("for i = 1 do end")), pack(loadstring("goto x")),
       pack(loadstring(string.rep("(", 300) .. "1" .. string.rep(")", 300))),
       pack(loadstring("syntax error here " .. string.rep("x", 100))), pack(loadstring("return \"a\\300\"")),
       pack(loadstring("local a <const> = 1")), pack(loadstring("x = ...  function f(...) return arg end")))lua"},
        {"LoadstringChunkNamesAndEnvironments", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
local named = loadstring("error('e')", "@file.lua")
local eq = loadstring("error('e')", "=exact")
local long = loadstring("error('e')", "a chunk name that is longer than the sixty characters that Lua keeps of it")
local f = loadstring("return x")
setfenv(f, {x = 5})
y = 9
local env = {y = 3, loadstring = loadstring}
local g = setfenv(function() return loadstring("return y")() end, env)
loadstring("z = 7")()
return pack(pcall(named)), pack(pcall(eq)), pack(pcall(long)), f(), g(), z, loadstring("return ...", "named")(7, 8),
       pack(pcall(loadstring)), pack(loadstring("return 1", nil)()), pack(pcall(function() return loadstring(nil) end)),
       pack(loadstring("return ...")()), pack(loadstring("")()))lua"},

        // Conversions and the base library.
        {"TonumberBasesAndEdgeStrings", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
return tonumber("0x1F"), tonumber("  12  "), tonumber("12a"), tonumber("1e1"), tonumber(""), tonumber(" "),
       tonumber("ff", 16), tonumber("FF", 16), tonumber("zz", 36), tonumber("8", 8), tonumber("777", 8),
       tonumber("1010", 2), tonumber(" 11 ", 2), tonumber("1.5", 10), tonumber("0x"), tonumber(".5"), tonumber("5."),
       tonumber("- 1"), tonumber("-0x10"), tonumber(nil), tonumber(true), tonumber("1e500"), tonumber("\t7\n"),
       pack(pcall(tonumber, "10", 1)), pack(pcall(function() return tonumber("10", 37) end)), pack(pcall(tonumber)))lua"},
        {"TostringOfEachKind", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
return tostring(nil), tostring(true), tostring(1e100), tostring(-0.0), tostring(1 / 0), tostring(2^63),
       tostring(0.1), tostring(1e15), tostring(123456789012), tostring(-1e-7), tostring("s"),
       tostring(setmetatable({}, {__tostring = function() return "obj" end})),
       type(tostring(setmetatable({}, {__tostring = function() return 42 end}))),
       tostring(print):match("^function") ~= nil, tostring({}):match("^table: ") ~= nil,
       pack(pcall(function() return tostring() end)), _VERSION)lua"},
        {"SelectAndUnpackRanges", R"lua(
local function pack(...) return {n = select('#', ...), ...} end
return select('#'), select('#', nil, nil), pack(select(2, "a", "b", "c")), pack(select(-1, "a", "b")),
       pack(select(5, 1, 2)), pack(pcall(select, 0, 1)), pack(pcall(function() return select(-3, 1, 2) end)),
       pack(pcall(function() return select("x") end)), pack(select("2", "a", "b")),
       pack(unpack({1, 2, 3})), pack(unpack({1, 2, 3}, 2)), pack(unpack({1, 2, 3}, 2, 5)), pack(unpack({}, 1, 0)),
       pack(unpack({1, 2, 3}, -1, 1)), pack(unpack({1, 2}, "2")), pack(pcall(unpack, {}, 1, 1e8)),
       pack(unpack({n = 3, "a"})), pack(pcall(function() return unpack(nil) end)))lua"},
        {"StackLimitsOfManyResults", R"lua(
local function count(f, ...) local ok, n = pcall(function(...) return select('#', f(...)) end, ...) return tostring(ok) .. " " .. n end
local s = string.rep("a", 8000)
return count(unpack, {}, 1, 7990), count(unpack, {}, 1, 7997), count(unpack, {}, 1, 7998), count(unpack, {}, 1, 8000),
       count(string.byte, s, 1, 7990), count(string.byte, s, 1, 7997), count(string.byte, s, 1, 7998),
       count(string.byte, s, 1, -1))lua"},
        {"PrintWritesWhatLuaWrites", R"lua(
print("a", 1, nil, true, 1.5)
print(setmetatable({}, {__tostring = function() return "T" end}))
print("before\0after", "next")
print()
local ok, e = pcall(print, setmetatable({}, {__tostring = function() return {} end}))
local plainTostring = tostring
tostring = function(v) return "<" .. type(v) .. ">" end
print(1, "a")
tostring = plainTostring
return ok, e)lua"},
        {"MetatablesAndRawAccess", R"lua(
local log = {}
local mt = {
  __index = function(t, k) return k .. "!" end,
  __newindex = function(t, k, v) rawset(t, k, v * 2) end,
  __call = function(self, a) return "called " .. a end,
  __eq = function() return true end,
  __lt = function() return true end,
  __le = function() return false end,
  __concat = function(a, b) return "cat" end,
  __unm = function() return "neg" end,
  __len = function() return 99 end,
}
local a, b = setmetatable({}, mt), setmetatable({}, mt)
a.x = 4
return a.y, a.x, rawget(a, "y"), a(1), a == b, rawequal(a, b), a < b, a <= b, a .. "s", -a, #a,
       getmetatable("").__index == string, getmetatable(setmetatable({}, {__metatable = "locked"})),
       select(2, pcall(setmetatable, setmetatable({}, {__metatable = 1}), {})),
       select(2, pcall(rawset, 1, 1, 1)), next({}), next({10}), select(2, pcall(next, {}, "nokey")))lua"},
        {"ModulesRequireAndDump", R"lua(
package.preload.preloaded = function(name) return {name = name} end
local req = require("preloaded")
module("sandboxmod", package.seeall)
value = 42
return req.name, require("preloaded") == req, _NAME, _M == sandboxmod, sandboxmod.value,
       package.loaded.sandboxmod == _M, _PACKAGE, type(string.dump(function(a) return a + 1 end)),
       select(2, pcall(string.dump, print)), select(2, pcall(function() return load("return 1") end)))lua"},
        {"IteratorsAndGlobals", R"lua(
local r = {}
for i, v in ipairs({1, 2, nil, 4}) do r[#r + 1] = i .. "=" .. v end
local keys = {}
for k in pairs({a = 1, b = 2, c = 3, 10, 20}) do keys[#keys + 1] = tostring(k) end
table.sort(keys)
local fenv = getfenv(1) == _G
local count = 0
for k, v in pairs(_G) do if k == "_G" then count = count + 1 end end
return table.concat(r, " "), table.concat(keys, " "), fenv, count, type(_G), rawequal(_G._G, _G),
       type(string.gfind), type(module), type(require))lua"},
    };
}

// The locale of the character classes and of string comparison, for both
// states; the spellings are tried in turn, as C libraries name it differently.
struct Locale {
    // Used in the test's name, so it keeps to letters and digits.
    const char* name;
    // Tried in order until one is accepted for both LC_CTYPE and LC_COLLATE.
    std::vector<const char*> spellings;
};

void PrintTo(const Locale& locale, std::ostream* os) { *os << locale.name; }

// "C" is one spelling that the C standard requires; the UTF-8 variant has three spellings, and its
// tests are skipped where none is accepted.
const Locale kLocales[] = {{"C", {"C"}}, {"CUtf8", {"C.UTF-8", "C.utf8", ".UTF-8"}}};

// Parameterized by a row and a locale. SetUp saves the current LC_CTYPE and LC_COLLATE names, then
// sets both to the first spelling that both accept; TearDown puts the saved names back. Since a
// locale belongs to the whole process, both states in one test run under the same locale.
class ExpressionPlainLua : public testing::TestWithParam<std::tuple<PlainLuaRow, Locale>> {
protected:
    void SetUp() override {
        // Copied into strings because the text setlocale returns may be overwritten by the next
        // setlocale call.
        sCtype = std::setlocale(LC_CTYPE, nullptr);
        sCollate = std::setlocale(LC_COLLATE, nullptr);
        for (const char* spelling : std::get<1>(GetParam()).spellings) {
            // A spelling counts only if both categories take it. One that only LC_CTYPE accepts
            // leaves LC_CTYPE changed until a later spelling replaces it or the restore runs.
            if (std::setlocale(LC_CTYPE, spelling) && std::setlocale(LC_COLLATE, spelling)) return;
        }
        // The saved locales are restored before skipping, so a skipped test leaves the process as
        // it found it.
        TearDown();
        GTEST_SKIP() << "this C library has no locale " << std::get<1>(GetParam()).spellings.front();
    }
    // Without this, later tests in the process would run under this test's locale.
    void TearDown() override {
        std::setlocale(LC_CTYPE, sCtype.c_str());
        std::setlocale(LC_COLLATE, sCollate.c_str());
    }

private:
    // Names of the locales in force before SetUp, restored by TearDown.
    std::string sCtype;
    std::string sCollate;
};

// Plain Lua runs first and the sandbox second, in the same process and locale; the failure message
// prints both texts in full so that the first difference can be found.
TEST_P(ExpressionPlainLua, GivesWhatPlainLuaGives) {
    const PlainLuaRow& row = std::get<0>(GetParam());
    std::string plain;
    std::string sandboxed;
    RunPlain(row.text, plain);
    RunSandboxed(row.text, sandboxed);
    EXPECT_EQ(sandboxed, plain) << "row " << row.name << " under the locale " << std::get<1>(GetParam()).name
                                << "\nsandbox:    " << sandboxed << "\nplain Lua:  " << plain;
}

// Every row is paired with every locale, and each test is named row_locale, such as
// StringFormat_CUtf8.
INSTANTIATE_TEST_SUITE_P(Rows, ExpressionPlainLua, testing::Combine(testing::ValuesIn(Rows()), testing::ValuesIn(kLocales)),
                         [](const testing::TestParamInfo<ExpressionPlainLua::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// What differs from plain Lua on purpose, each as it differs.
struct Difference {
    // A text whose results differ on purpose: plain and sandboxed hold the full expected result of
    // each side, in the form RunLoaded writes.
    const char* name;
    const char* text;
    const char* plain;
    const char* sandboxed;
};

// Each side is compared with its own expected text rather than with the other, so a change on
// either side fails; the trace names the difference.
void ExpectDifferences(const std::vector<Difference>& differences) {
    for (const Difference& difference : differences) {
        SCOPED_TRACE(difference.name);
        std::string plain;
        std::string sandboxed;
        RunPlain(difference.text, plain);
        RunSandboxed(difference.text, sandboxed);
        EXPECT_EQ(plain, difference.plain);
        EXPECT_EQ(sandboxed, difference.sandboxed);
    }
}

// Source that the sandbox refuses to compile, past its size cap or
// precompiled: plain Lua compiles it, the sandbox hands back nil and a message
// as a loader does with a syntax error, so that a text's own check runs.
TEST(ExpressionPlainLuaDifferences, RefusedSourceComesBackAsNilAndAMessage) {
    // Each text returns type(f), type(e) and f and f(). Plain Lua compiles all three and gives
    // "function", "nil", 1; the sandbox returns nil and a message, so f and f() is nil. The first
    // text passes 70008 bytes of source at once. The second passes 70000 spaces to load in 70
    // pieces of a thousand, then return 1 as the 71st. The third passes what string.dump produces.
    ExpectDifferences({
        {"loadstring past the size cap",
         "local f, e = loadstring(string.rep(' ', 70000) .. 'return 1') return type(f), type(e), f and f()",
         "chunk returns \"function\", \"nil\", 1", "chunk returns \"nil\", \"string\", nil"},
        {"load past the size cap",
         "local n = 0 local f, e = load(function() n = n + 1 if n <= 70 then return string.rep(' ', 1000) end"
         " if n == 71 then return 'return 1' end end) return type(f), type(e), f and f()",
         "chunk returns \"function\", \"nil\", 1", "chunk returns \"nil\", \"string\", nil"},
        {"precompiled chunk",
         "local f, e = loadstring(string.dump(function() return 1 end)) return type(f), type(e), f and f()",
         "chunk returns \"function\", \"nil\", 1", "chunk returns \"nil\", \"string\", nil"},
    });
}

// Nesting that the sandbox takes C-call levels of its own for: each resume
// runs the coroutine inside the sandbox's tracking call, and an xpcall
// handler is called through the sandbox's gate, which keeps it out of a
// stopped run. Lua ends both at its 200 C calls, so the sandbox gets about
// half as deep, with the same ending.
TEST(ExpressionPlainLuaDifferences, NestingThatTakesTwoCCallsALevelEndsHalfAsDeep) {
    // Both texts count how far they got before the C-call limit stopped them: the handler ran 221
    // times in plain Lua and 110 in the sandbox, and the coroutine depth is 199 against 100. The
    // message each run ends with is the same on both sides.
    ExpectDifferences({
        {"a handler that raises runs again on its own error",
         "local calls = 0"
         " local ok, e = xpcall(function() error('a') end, function(m) calls = calls + 1 error('b') end)"
         " return ok, e, calls",
         "chunk returns false, \"error in error handling\", 221",
         "chunk returns false, \"error in error handling\", 110"},
        {"coroutines resumed one inside another",
         "local depth = 0 local function r() depth = depth + 1"
         " local ok, e = coroutine.resume(coroutine.create(r)) if not ok then error(e, 0) end end"
         " local ok, e = pcall(r) return depth, e",
         "chunk returns 199, \"C stack overflow\"", "chunk returns 100, \"C stack overflow\""},
    });
}

}  // namespace
