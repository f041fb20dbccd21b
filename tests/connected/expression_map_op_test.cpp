// The expression map operator on a 16-point grid: what the expression sees,
// what each failure logs and leaves, and the connexions. What an expression
// from a scene file can reach is in expression_sandbox_test.cpp.
#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

#include "host_fixture.h"
#include "kqExpressionMapOp.h"

namespace {

using namespace XSI;
using kvtest::CommandResult;

// Default Helpers text of the property, as the chunk holds it when Helpers is not set. Expected
// log lines are built from it verbatim, \r\n endings included. It also defines the cond function
// that many expressions below use to return nil on purpose.
const std::wstring kDefaultHelpers =
    L"-----------------------------------------------------------\r\n"
    L"-- This Function returns b if a is true, c if a is false --\r\n"
    L"-----------------------------------------------------------\r\n"
    L"function cond (a,b,c)\r\n"
    L"    if a then return b\r\n"
    L"    else return c\r\n"
    L"    end\r\n"
    L"end\r\n"
    L"\r\n";

// 0.2 .. 0.6 over the 16 points.
double Ramp(int p) { return 0.2 + 0.4 * p / 15.0; }

// x of grid point p: a 3 x 3 subdivision of a 3-unit grid, x along a row.
double GridX(int p) { return -1.5 + (p % 4); }
// z of grid point p: one row of four points per z step, so p = 6 gives -1.5 + 1 = -0.5.
double GridZ(int p) { return -1.5 + (p / 4); }

// Ramp values for points 0 .. count-1; with count 16 the map starts at 0.2 and ends at 0.6.
std::vector<double> RampWeights(int count) {
    std::vector<double> w;
    for (int p = 0; p < count; ++p) w.push_back(Ramp(p));
    return w;
}

// A parameter name with the value to put, so that a case can list several parameters and apply
// them in order.
struct Setting {
    const wchar_t* name;
    CValue value;
};

// Each test starts with a 16-point grid, a weight map on it holding the ramp, the expression
// property on the map's parent, and the operator applied to map, property and grid. Tests then
// change parameters through Set and run the operator either by a whole scene evaluation or by one
// host callback.
class ExpressionMapOp : public kvtest::HostTest {
protected:
    // The property must exist before ApplyOp, because its reference is part of the connection
    // text. The operator's reference is the first element of the command's result array.
    void SetUp() override {
        HostTest::SetUp();
        grid = Grid(L"grid");
        map = NewMap(grid, L"ExpressionWeightMap", RampWeights(16));
        prop = SceneItem(SIObject(map).GetParent())
                   .AddProperty(L"Korvane_kqExpressionMapProp", false, L"ExpressionWeightMap_ExpressionMap");
        ASSERT_TRUE(CustomProperty(prop).IsValid());
        // The three references are joined by ';' in the order map, property, grid.
        CommandResult r = Run(L"ApplyOp", {CValue(L"kqExpressionMapOp"),
                                           CValue(map.GetAsText() + L";" + prop.GetAsText() + L";" + grid.GetAsText())});
        ASSERT_EQ(r.status, CStatus::OK);
        op = CValueArray(r.value)[0];
        ASSERT_TRUE(op.IsValid());
    }

    // Creates a weight map on target and overwrites its elements with weights. It uses EXPECT
    // rather than ASSERT because googletest's fatal assertions only compile in functions returning
    // void.
    CRef NewMap(const CRef& target, const wchar_t* name, const std::vector<double>& weights) {
        CommandResult r = Run(L"CreateWeightMap", {CValue(L""), CValue(target), CValue(name)});
        EXPECT_EQ(r.status, CStatus::OK);
        CRef created = CValueArray(r.value)[0];
        EXPECT_EQ(ClusterProperty(created).GetElements().PutArray(CDoubleArray(weights)), CStatus::OK);
        return created;
    }

    // Adds one instance to the operator's group 3 for the given map. The same map may be connected
    // more than once, and each call counts as a further connexion; ManyConnexionsEvaluate counts
    // connexions by GetNumInstancesInGroup(3).
    void Connect(const CRef& connected) {
        CValueArray args;
        args.Add(CValue(3L));
        args.Add(CValue(connected));
        CValue result;
        ASSERT_EQ(CComAPIHandler(CValue(op)).Invoke(L"ConnectToGroup", 0, result, args), CStatus::OK);
    }

    void Set(const wchar_t* name, const CValue& value) {
        // The streamed parameter name tells which Set failed.
        ASSERT_EQ(CustomProperty(prop).PutParameterValue(name, value), CStatus::OK) << CString(name).GetAsciiString();
    }
    void Set(const std::vector<Setting>& settings) {
        for (const Setting& s : settings) Set(s.name, s.value);
    }

    // Runs the operator through a normal scene evaluation and returns what the map then holds.
    // UpdateOnce, by contrast, gives the callback's status without reading the map.
    std::vector<double> Evaluate() {
        Scene().Evaluate();
        return Weights(map);
    }

    // One evaluation through the host's callback, for its status.
    CStatus UpdateOnce() { return kvhost::PluginHost::Instance().OperatorUpdate(op.Id()); }

    // Number of writes the host recorded on the map node. Comparing it before and after shows that
    // a failed or disabled update wrote nothing, even when the weights would be unchanged anyway.
    long MapWrites() { return Scene().Get(map)->writes; }

    CRef grid, map, prop, op;
};

// Every case must write all 16 points within 1e-12 of its expected values and log nothing.
TEST_F(ExpressionMapOp, EvaluationsThatWrite) {
    struct Case {
        const char* what;
        const wchar_t* expression;
        std::vector<Setting> settings;
        std::function<double(int)> expected;  // by point
        // A non-empty input replaces the ramp before evaluation.
        std::vector<double> input = {};       // empty: the ramp
    };
    // A 5000-character comment line sits between the default helpers and thrice. If the text were
    // cut at 2048 bytes, thrice would be undefined and the expression would fail.
    const std::wstring longHelpers =
        kDefaultHelpers + L"-- " + std::wstring(5000, L'h') + L"\nfunction thrice(w) return 3 * w end\n";
    // w followed by a thousand " + 0" terms: about 4000 characters with the same value as w.
    std::wstring longExpression = L"w";
    for (int i = 0; i < 1000; ++i) longExpression += L" + 0";
    // Cases without PostProcessing keep its default, which rescales the results' range onto [0,
    // 1]: the ramp 0.2 .. 0.6 gives (Ramp(p) - 0.2) / 0.4 = p / 15. For w + 20000, every result is
    // above 10000, so the minimum tracked down from 10000 stays 10000 while the maximum reaches
    // 20000.6. Rotating 90 degrees about Y turns x into z = -x. The per-point error and 1/x cases
    // pass the trial call because it uses w = 1 and x = 0, and Lua's 1/0 is a number. In the "a
    // and b" case only a is set, so b keeps its default, which the expected 3w + 2 takes as 2.
    const Case cases[] = {
        {"default w rescales its own range onto [0, 1]", L"w", {}, [](int p) { return p / 15.0; }},
        {"all-equal weights are left as computed", L"w", {}, [](int) { return 0.3; }, std::vector<double>(16, 0.3)},
        {"clamp with Min above Max gives Min", L"w",
         {{L"PostProcessing", CValue(1L)}, {L"PostProcMin", CValue(0.8)}, {L"PostProcMax", CValue(0.2)}},
         [](int) { return 0.8; }},
        {"nil for some points writes 0", L"cond(w > 0.5, w, nil)", {{L"PostProcessing", CValue(0L)}},
         [](int p) { return Ramp(p) > 0.5 ? Ramp(p) : 0.0; }},
        {"a per-point error writes 0", L"w > 0.5 and w or error('low')", {{L"PostProcessing", CValue(0L)}},
         [](int p) { return Ramp(p) > 0.5 ? Ramp(p) : 0.0; }},
        {"1/x passes the trial call at x = 0", L"1/x", {{L"PostProcessing", CValue(0L)}},
         [](int p) { return 1.0 / GridX(p); }},
        {"a numeric string counts as a number", L"'0.25'", {{L"PostProcessing", CValue(0L)}},
         [](int) { return 0.25; }},
        {"a and b", L"a*w + b", {{L"PostProcessing", CValue(0L)}, {L"Variable_a", CValue(3.0)}},
         [](int p) { return 3.0 * Ramp(p) + 2.0; }},
        {"x follows Translation_X", L"x", {{L"PostProcessing", CValue(0L)}, {L"Translation_X", CValue(1.0)}},
         [](int p) { return GridX(p) + 1.0; }},
        {"rotation is in degrees", L"z", {{L"PostProcessing", CValue(0L)}, {L"Rotation_Y", CValue(90.0)}},
         [](int p) { return -GridX(p); }},
        {"scaling before translation", L"x",
         {{L"PostProcessing", CValue(0L)}, {L"Scale_X", CValue(2.0)}, {L"Translation_X", CValue(1.0)}},
         [](int p) { return 2.0 * GridX(p) + 1.0; }},
        {"w ignores the transformation", L"w",
         {{L"PostProcessing", CValue(0L)}, {L"Translation_X", CValue(5.0)}, {L"Scale_X", CValue(0.0)}},
         [](int p) { return Ramp(p); }},
        {"position uses the point of each element", L"z", {{L"PostProcessing", CValue(0L)}},
         [](int p) { return GridZ(p); }},
        {"Helpers longer than 2048 bytes load whole", L"thrice(w)",
         {{L"PostProcessing", CValue(0L)}, {L"Helpers", CValue(CString(longHelpers))}},
         [](int p) { return 3.0 * Ramp(p); }},
        {"an expression longer than 2048 bytes loads whole", longExpression.c_str(), {{L"PostProcessing", CValue(0L)}},
         [](int p) { return Ramp(p); }},
        // The range is tracked from -10000 up and from 10000 down, not from the first result.
        {"results above 10000 keep 10000 as the minimum", L"w + 20000", {},
         [](int p) { return (20000.0 + Ramp(p) - 10000.0) / (20000.0 + Ramp(15) - 10000.0); }},
        {"results below -10000 keep -10000 as the maximum", L"w - 20000", {},
         [](int p) { return (Ramp(p) - Ramp(0)) / (-10000.0 - (Ramp(0) - 20000.0)); }},
    };
    // The fixture's SetUp has already run once before the body. Each case resets the scene and
    // builds grid, map, property and operator afresh, so no case sees parameters left by an
    // earlier one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvhost::ResetScene();
        SetUp();
        if (!c.input.empty()) ClusterProperty(map).GetElements().PutArray(CDoubleArray(c.input));
        Set(L"Expression", CValue(c.expression));
        Set(c.settings);
        std::vector<double> out = Evaluate();
        ASSERT_EQ(out.size(), 16u);
        for (int p = 0; p < 16; ++p) EXPECT_NEAR(out[size_t(p)], c.expected(p), 1e-12) << "point " << p;
        // googletest builds the streamed message only when the expectation fails, so front() is
        // read only on a non-empty log.
        EXPECT_TRUE(Scene().log.empty()) << CString(Scene().log.front().text).GetAsciiString();
    }
}

// Each failure must make the callback return Fail, leave the map's weights and write count as they
// were, and log exactly the listed lines, all with severity 8.
TEST_F(ExpressionMapOp, FailuresLogTheirLinesAndLeaveTheMap) {
    // The logged chunk is the Helpers text, a newline, a function f of the seven fixed parameters,
    // then "return (", the expression, and ")\nend\n".
    const std::wstring chunkHead = kDefaultHelpers + L"\nfunction f (w, a, b, r, x, y, z)\n\treturn (";
    struct Case {
        const char* what;
        const wchar_t* expression;
        const wchar_t* helpers;                // null: the default
        std::vector<std::wstring> lines;       // exact, in order
        // When this is non-empty, one more line is expected after lines; it is compared only by
        // prefix because the rest is Lua's own message.
        std::wstring lastLinePrefix = {};      // the last line starts with this (Lua message)
    };
    // string.rep('x', 3000) raised with level 0 carries no position prefix, so the logged message
    // is exactly these 3000 characters.
    const std::wstring bigMessage(3000, L'x');
    // Position :12 is the return line. The default Helpers take nine lines, since Lua counts \r\n
    // as one break; the chunk's added \n gives an empty tenth; function f is the eleventh. The
    // trial-call case returns nil only when w is 1 and r, x, y and z are all 0, so its failure
    // proves those are the trial values.
    const Case cases[] = {
        {"syntax error logs the whole chunk", L"w +", nullptr, {L"Expression : " + chunkHead + L"w +)\nend\n"},
         L"Invalid Syntax of expression : [string \"Expression\"]:"},
        {"nil fails the trial call", L"nil", nullptr, {L"Expression must return a number!"}, L""},
        {"a table fails the trial call", L"{}", nullptr, {L"Expression must return a number!"}, L""},
        {"the trial call sees w = 1 and r = x = y = z = 0",
         L"cond(w == 1 and r == 0 and x == 0 and y == 0 and z == 0, nil, 1)", nullptr,
         {L"Expression must return a number!"}, L""},
        {"a runtime error in the trial call", L"error('boom')", nullptr,
         {L"Error in executing expression : ", L"Script Runtime Error",
          L"Lua Error Message : [string \"Expression\"]:12: boom"},
         L""},
        {"Helpers that fail to run", L"w", L"error('bad helpers')",
         {L"Error in executing expression : ", L"Script Runtime Error",
          L"Lua Error Message : [string \"Expression\"]:1: bad helpers"},
         L""},
        {"a message longer than 1024 characters is kept whole", L"error(string.rep('x', 3000), 0)", nullptr,
         {L"Error in executing expression : ", L"Script Runtime Error", L"Lua Error Message : " + bigMessage}, L""},
        {"a non-string error object is named", L"error({})", nullptr,
         {L"Error in executing expression : ", L"Script Runtime Error",
          L"Lua Error Message : (error object is a table value)"},
         L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvhost::ResetScene();
        SetUp();
        Set(L"Expression", CValue(c.expression));
        if (c.helpers) Set(L"Helpers", CValue(c.helpers));
        // Snapshots taken before the update, so that a failure leaving the map untouched can be
        // told from one that rewrites the same values.
        const std::vector<double> before = Weights(map);
        const long writes = MapWrites();

        EXPECT_EQ(UpdateOnce(), CStatus::Fail);
        EXPECT_EQ(MapWrites(), writes);
        EXPECT_EQ(Weights(map), before);
        const auto& log = Scene().log;
        const size_t expectedCount = c.lines.size() + (c.lastLinePrefix.empty() ? 0 : 1);
        ASSERT_EQ(log.size(), expectedCount);
        for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(log[i].text, c.lines[i]) << "line " << i;
        if (!c.lastLinePrefix.empty()) {
            // A compare result of 0 over the prefix's length means the line starts with the
            // prefix.
            EXPECT_EQ(log.back().text.compare(0, c.lastLinePrefix.size(), c.lastLinePrefix), 0)
                << CString(log.back().text).GetAsciiString();
        }
        for (const auto& line : log) EXPECT_EQ(line.severity, 8);
    }
}

// With Enable off, the callback reports OK, writes nothing and logs nothing, even though this
// expression would fail to compile.
TEST_F(ExpressionMapOp, DisabledLeavesTheMapWithoutALine) {
    Set(L"Enable", CValue(false));
    Set(L"Expression", CValue(L"w +"));
    const long writes = MapWrites();
    EXPECT_EQ(UpdateOnce(), CStatus::OK);
    EXPECT_EQ(MapWrites(), writes);
    EXPECT_TRUE(Scene().log.empty());
}

// The euro sign on the second Helpers line cannot be converted in the C locale. The operator must
// then log the chunk and a line naming the code point and its line, instead of a Lua error.
TEST_F(ExpressionMapOp, UnconvertibleCharacterIsALoadFailureNotLua) {
    // The plain C locale has no multibyte form for the euro sign (on Windows it
    // passes the first 256 characters through, on Linux only ASCII).
    const std::string previous = std::setlocale(LC_CTYPE, nullptr);
    std::setlocale(LC_CTYPE, "C");
    const std::wstring helpers = L"-- ok\n-- 5 \u20ac\n";
    // With a null destination, wcstombs returns the converted length, or size_t(-1) when some
    // character has no multibyte form in the current locale.
    if (std::wcstombs(nullptr, L"\u20ac", 0) != size_t(-1)) {
        std::setlocale(LC_CTYPE, previous.c_str());
        // Wine's C library puts a substitute in place of the character.
        GTEST_SKIP() << "this C library converts what the C locale cannot encode";
    }
    Set(L"Helpers", CValue(CString(helpers)));
    const long writes = MapWrites();
    const CStatus status = UpdateOnce();
    // Restored before the checks, so that the ASSERT below cannot return early and leave the C
    // locale to later tests.
    std::setlocale(LC_CTYPE, previous.c_str());

    EXPECT_EQ(status, CStatus::Fail);
    EXPECT_EQ(MapWrites(), writes);
    const auto& log = Scene().log;
    ASSERT_EQ(log.size(), 2u);
    // Expression is left at its default, which this chunk shows as w.
    EXPECT_EQ(log[0].text, L"Expression : " + helpers + L"\nfunction f (w, a, b, r, x, y, z)\n\treturn (w)\nend\n");
    EXPECT_EQ(log[1].text, L"Invalid character in expression : U+20AC on line 2 cannot be converted in the current locale");
}

// The chunk is built from the property's texts at every evaluation: a broken
// text fails every time until it is fixed, and an edited Helpers text counts at once.
TEST_F(ExpressionMapOp, TextsAreReadAtEveryEvaluation) {
    // A syntax error that must fail on each of two successive updates.
    Set({{L"Expression", CValue(L"w +")}, {L"PostProcessing", CValue(0L)}});
    const std::vector<double> before = Weights(map);
    const long writes = MapWrites();
    for (int evaluation = 0; evaluation < 2; ++evaluation) {
        // Clearing the log first makes LogCount show that the second update logs the chunk again.
        Scene().log.clear();
        EXPECT_EQ(UpdateOnce(), CStatus::Fail) << evaluation;
        EXPECT_EQ(LogCount(L"Expression : " + kDefaultHelpers + L"\nfunction f (w, a, b, r, x, y, z)\n\treturn (w +)\nend\n"),
                  1)
            << evaluation;
    }
    EXPECT_EQ(MapWrites(), writes);
    EXPECT_EQ(Weights(map), before);

    Set({{L"Helpers", CValue(L"function g(w) return 2 * w end")}, {L"Expression", CValue(L"g(w)")}});
    std::vector<double> out = Evaluate();
    for (int p = 0; p < 16; ++p) EXPECT_DOUBLE_EQ(out[size_t(p)], 2.0 * Ramp(p)) << p;

    // Only Helpers changes here. The unchanged g(w) now gives w + 1 instead of 2w, so the new
    // Helpers text is used on the next evaluation.
    Set(L"Helpers", CValue(L"function g(w) return w + 1 end"));
    out = Evaluate();
    for (int p = 0; p < 16; ++p) EXPECT_DOUBLE_EQ(out[size_t(p)], Ramp(p) + 1.0) << p;
}

// The trial call passes 0 for every connexion weight, whatever the connected map holds.
TEST_F(ExpressionMapOp, TrialCallSeesZeroConnexionWeights) {
    // The connected map holds 0.7 everywhere. The expression returns nil only when w0 is 0, so the
    // failure shows the trial call ignores the map's values.
    Connect(NewMap(Grid(L"other"), L"Other", std::vector<double>(16, 0.7)));
    Set({{L"Expression", CValue(L"cond(w0 == 0, nil, w0)")}, {L"PostProcessing", CValue(0L)}});
    const long writes = MapWrites();
    EXPECT_EQ(UpdateOnce(), CStatus::Fail);
    EXPECT_EQ(MapWrites(), writes);
    EXPECT_EQ(LogTexts(), std::vector<std::wstring>{L"Expression must return a number!"});
}

// Random_Seed 7 must give the same weights on every evaluation.
TEST_F(ExpressionMapOp, RandomRepeatsWithItsSeedOneDrawPerElement) {
    Set({{L"Expression", CValue(L"r*a")}, {L"PostProcessing", CValue(0L)}, {L"Random_Seed", CValue(7L)}});
    const std::vector<double> first = Evaluate();
    EXPECT_EQ(Evaluate(), first);

    // The draws are divided by the C library's largest value, which differs by platform.
#ifdef _WIN32
    const double largest = 32767.0;
#else
    // The values of RAND_MAX in the Microsoft and GNU C libraries.
    const double largest = 2147483647.0;
#endif
    // The trial call passes r = 0. The sixteen points match the first sixteen draws after
    // srand(7), taken in point order, and each expected value is half of its draw divided by the
    // largest value.
    srand(7);
    for (int p = 0; p < 16; ++p) EXPECT_DOUBLE_EQ(first[size_t(p)], 0.5 * double(rand()) / largest) << p;

    Set(L"Random_Seed", CValue(8L));
    EXPECT_NE(Evaluate(), first);
}

// Connecting the same map twice gives two connexions. Their variables are appended in pairs after
// the seven fixed parameters, and the unmatched ")" forces a syntax error so that the chunk is
// logged.
TEST_F(ExpressionMapOp, ChunkListsTwoVariablesPerConnexion) {
    CRef other = NewMap(Grid(L"other"), L"Other", std::vector<double>(16, 0.0));
    Connect(other);
    Connect(other);
    Set(L"Expression", CValue(L")"));
    EXPECT_EQ(UpdateOnce(), CStatus::Fail);
    ASSERT_FALSE(Scene().log.empty());
    EXPECT_EQ(Scene().log[0].text,
              L"Expression : " + kDefaultHelpers + L"\nfunction f (w, a, b, r, x, y, z, v0, w0, v1, w1)\n\treturn ())\nend\n");
}

// v0 carries Factor_0 and w0 the connected weight: 10 * 2.5 + 0.01p. With Enabled_0 off, w0
// becomes 0 but v0 still passes 2.5, leaving 25.
TEST_F(ExpressionMapOp, DisabledConnexionPassesItsFactorWithZeroWeights) {
    std::vector<double> otherWeights;
    for (int p = 0; p < 16; ++p) otherWeights.push_back(0.01 * p);
    Connect(NewMap(Grid(L"other"), L"Other", otherWeights));
    Set({{L"Expression", CValue(L"10*v0 + w0")}, {L"PostProcessing", CValue(0L)}, {L"Factor_0", CValue(2.5)}});

    std::vector<double> out = Evaluate();
    for (int p = 0; p < 16; ++p) EXPECT_NEAR(out[size_t(p)], 25.0 + 0.01 * p, 1e-12) << p;

    Set(L"Enabled_0", CValue(false));
    out = Evaluate();
    for (int p = 0; p < 16; ++p) EXPECT_DOUBLE_EQ(out[size_t(p)], 25.0) << p;
}

// Lua guarantees room for six connexions only; past the thirty pairs that the
// property defines, a connexion has no parameters and reads as disabled with factor 0.
TEST_F(ExpressionMapOp, ManyConnexionsEvaluate) {
    std::vector<double> otherWeights;
    for (int p = 0; p < 16; ++p) otherWeights.push_back(0.01 * p);
    CRef other = NewMap(Grid(L"other"), L"Other", otherWeights);
    for (int n : {8, 40}) {
        SCOPED_TRACE(n);
        while (Operator(op).GetNumInstancesInGroup(3) < n) Connect(other);
        std::wstring expression = L"0";
        for (int i = 0; i < n; ++i) expression += L" + v" + std::to_wstring(i) + L" + w" + std::to_wstring(i);
        Set({{L"Expression", CValue(CString(expression))}, {L"PostProcessing", CValue(0L)}});
        // Factor parameters exist only for indices 0 .. 29.
        for (int i = 0; i < std::min(n, 30); ++i) Set((L"Factor_" + std::to_wstring(i)).c_str(), CValue(double(i + 1)));
        const int paired = std::min(n, 30);
        const double factorSum = paired * (paired + 1) / 2.0;

        std::vector<double> out = Evaluate();
        for (int p = 0; p < 16; ++p) EXPECT_NEAR(out[size_t(p)], factorSum + paired * 0.01 * p, 1e-9) << p;
        EXPECT_TRUE(Scene().log.empty());
        EXPECT_EQ(CustomProperty(prop).GetParameters().GetCount(), 19 + 60) << "no parameter made by the operator";
    }
}

// A map of a larger object names points this grid does not have.
TEST_F(ExpressionMapOp, ConnectedPointsOutsideTheGeometryAreSkipped) {
    // The large map indexes 49 points, but this grid has 16: w0 at point p is 0.01p, and the map's
    // elements 16 .. 48 are passed over without an error.
    CRef big = Grid(L"big", 6, 6);  // 49 points
    std::vector<double> bigWeights;
    for (int p = 0; p < 49; ++p) bigWeights.push_back(0.01 * p);
    Connect(NewMap(big, L"Big", bigWeights));
    Set({{L"Expression", CValue(L"w0")}, {L"PostProcessing", CValue(0L)}});
    std::vector<double> out = Evaluate();
    ASSERT_EQ(out.size(), 16u);
    for (int p = 0; p < 16; ++p) EXPECT_DOUBLE_EQ(out[size_t(p)], 0.01 * p) << p;
}

// A cluster of points 9, 2 and 14, in that order, with its own map of three weights. The second
// operator computes only those elements, reading each element's position from the grid point it
// names. For example, element 0 gives 10 * 0.1 + GridX(9) = 1 - 0.5 = 0.5.
TEST_F(ExpressionMapOp, PartialClusterComputesItsOwnElementsOnly) {
    kvhost::Node* prim = Scene().Get(X3DObject(grid).GetActivePrimitive().GetRef());
    kvhost::Node* cluster = Scene().CreateCluster(prim, L"pnt", L"Part", {9, 2, 14});
    CRef part = Scene().Ref(Scene().CreateClusterProperty(cluster, L"wtmap", L"PartMap", 1));
    ClusterProperty(part).GetElements().PutArray(CDoubleArray(std::vector<double>{0.1, 0.2, 0.3}));
    // The fixture's map and property are replaced, so that Set and Evaluate act on the partial
    // cluster.
    map = part;
    prop = SceneItem(Scene().Ref(cluster)).AddProperty(L"Korvane_kqExpressionMapProp", false, L"PartMap_ExpressionMap");
    CommandResult r = Run(L"ApplyOp", {CValue(L"kqExpressionMapOp"),
                                       CValue(part.GetAsText() + L";" + prop.GetAsText() + L";" + grid.GetAsText())});
    ASSERT_EQ(r.status, CStatus::OK);
    op = CValueArray(r.value)[0];

    Set({{L"Expression", CValue(L"10*w + x")}, {L"PostProcessing", CValue(0L)}});
    std::vector<double> out = Evaluate();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_DOUBLE_EQ(out[0], 1.0 + GridX(9));
    EXPECT_DOUBLE_EQ(out[1], 2.0 + GridX(2));
    EXPECT_DOUBLE_EQ(out[2], 3.0 + GridX(14));
}

// 7990 nils leave too little room for f's 27 arguments: 7 fixed plus 2 for each of the 10
// connexions. f_errors must fail, log two lines and pop nothing, leaving the top at 7990.
TEST(ExpressionLua, TrialCallReportsAStackThatCannotGrow) {
    kvtest::EnsurePluginLoaded();
    kvhost::ResetScene();
    lua_State* L = luaL_newstate();
    openstdlibs(L);
    luaL_dostring(L, "function f (w) return w end");
    // Fill the stack close to the most a C function may hold.
    ASSERT_TRUE(lua_checkstack(L, 7990));
    for (int i = 0; i < 7990; ++i) lua_pushnil(L);
    // One factor and one weight per connexion, matching the count of 10 passed below.
    CDoubleArray factors(10, 1.0), weights(10, 0.0);
    double w = 1.0;
    EXPECT_EQ(f_errors(L, w, 0, 0, 0, 0, 0, 0, 10, factors, weights), CStatus::Fail);
    EXPECT_EQ(lua_gettop(L), 7990);
    const auto& log = kvhost::TheScene().log;
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].text, L"Error in executing expression : ");
    EXPECT_EQ(log[1].text, L"Lua Error Message : the Lua stack cannot hold the 27 arguments of f for 10 connexions");
    lua_close(L);
}

// The dump logs one line per slot from the bottom, numbered from 1, between begin and end markers,
// all with severity 8. Strings show their text, booleans 1 or 0, numbers their value; nil, table
// and function slots show only their type.
TEST(ExpressionLua, StackDumpNamesEachSlot) {
    kvtest::EnsurePluginLoaded();
    kvhost::ResetScene();
    lua_State* L = luaL_newstate();
    lua_pushstring(L, "text");
    lua_pushboolean(L, 1);
    lua_pushnumber(L, 2.5);
    lua_pushnil(L);
    lua_newtable(L);
    lua_pushcfunction(L, luaopen_base);
    stackDump(L);
    lua_close(L);
    std::vector<std::wstring> lines;
    for (const auto& l : kvhost::TheScene().log) {
        lines.push_back(l.text);
        EXPECT_EQ(l.severity, 8);
    }
    // The boolean pushed as 1 is shown as 1, and the C function slot as Function.
    const std::vector<std::wstring> expected = {L"### Begin Lua Dump ###", L"1 String : text", L"2 Boolean : 1",
                                                L"3 Number : 2.5",         L"4 Nil",           L"5 Table",
                                                L"6 Function",             L"### End Lua Dump ###"};
    EXPECT_EQ(lines, expected);
}

}  // namespace
