// The expression map operator.
#include "kqExpressionMapOp.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "kqConnexions.h"
#include "kqLiveMapOp.h"
#include "lua/kqLuaSandbox.h"
#include "kqWeightPostProcess.h"

using namespace XSI;

namespace {

const luaL_Reg lualibs[] = {
    {"base", luaopen_base},     {"table", luaopen_table}, {"io", luaopen_io},         {"string", luaopen_string},
    {"math", luaopen_math},     {"debug", luaopen_debug}, {"package", luaopen_package}, {nullptr, nullptr},
};

const double kDegreesToRadians = 0.017453292519943295;

// Lua's lines go to the host log as they are, without the plug-in's tag.
void LuaLog(const CString& text) { Application().LogMessage(text, siInfoMsg); }

CString LongText(long value) { return CValue(value).GetAsText(); }

// What stands after a text cut for the log: its whole length, in `unit`.
std::wstring CutNote(size_t length, const wchar_t* unit) {
    return L" ... (" + std::to_wstring(length) + L" " + unit + L", the first " + std::to_wstring(kqLuaMessageBytes) +
           L" shown)";
}

// Lua's message at the top of the stack in wide text, its first
// kqLuaMessageBytes bytes only, with the whole length noted when it is longer.
// Bytes that the locale cannot read become U+FFFD rather than ending the
// message. A number is written here, since Lua would allocate to turn it into
// text; any other error object that is not a string is named by its type, as
// the stand-alone interpreter does.
CString LuaMessage(lua_State* L) {
    if (lua_type(L, -1) == LUA_TNUMBER) {
        char number[64];
        std::snprintf(number, sizeof number, LUA_NUMBER_FMT, double(lua_tonumber(L, -1)));
        return CString::FromUtf8(number);
    }
    size_t length = 0;
    const char* message = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &length) : nullptr;
    if (!message) return CString(L"(error object is a ") + CString::FromUtf8(luaL_typename(L, -1)) + L" value)";
    const size_t kept = std::min(length, kqLuaMessageBytes);
    std::wstring text;
    std::mbstate_t state{};
    const char* p = message;
    const char* end = message + kept;
    while (p < end && *p) {
        wchar_t c = 0;
        const size_t used = std::mbrtowc(&c, p, size_t(end - p), &state);
        if (used == size_t(-2) && kept < length) break;  // a character cut in two by the bound
        if (used == size_t(-1) || used == size_t(-2)) {
            text += L'\xFFFD';
            state = std::mbstate_t{};
            ++p;
        } else {
            text += c;
            p += used;
        }
    }
    if (kept < length) text += CutNote(length, L"bytes");
    return CString(std::move(text));
}

// The "Expression : " line: the chunk as it was built, its first
// kqLuaMessageBytes characters only, with the whole length noted when it is
// longer, so that a scene's huge Helpers text is not kept by the log at every
// evaluation.
void LogChunk(const CString& chunk) {
    if (chunk.Length() <= kqLuaMessageBytes) {
        LuaLog(L"Expression : " + chunk);
        return;
    }
    LuaLog(L"Expression : " + chunk.GetSubString(0, ULONG(kqLuaMessageBytes)) +
           CString(CutNote(chunk.Length(), L"characters")));
}

// The three lines of a run that the sandbox stopped, whatever the text did
// with the error afterwards.
void LogStopped(const CkqLuaSandbox& sandbox) {
    LuaLog(L"Error in executing expression : ");
    LuaLog(sandbox.TripStatus() == LUA_ERRMEM ? L"Script Memory Error" : L"Script Runtime Error");
    LuaLog(L"Lua Error Message : " + CString::FromUtf8(sandbox.TripMessage().c_str()));
}

// The three lines of a call or a chunk that failed to run: those of its stop
// when the sandbox stopped it, whatever error Lua handed back (a block refused
// to a late run is a memory error); a memory error that stands for a refused
// table says so.
void LogRunFailure(lua_State* L, int status) {
    const CkqLuaSandbox* sandbox = CkqLuaSandbox::Of(L);
    if (sandbox && sandbox->Tripped()) {
        LogStopped(*sandbox);
        return;
    }
    LuaLog(L"Error in executing expression : ");
    switch (status) {
        case LUA_ERRRUN: LuaLog(L"Script Runtime Error"); break;
        case LUA_ERRMEM: LuaLog(L"Script Memory Error"); break;
        case LUA_ERRERR: LuaLog(L"Script Error Handling Error"); break;
        default: break;
    }
    if (status == LUA_ERRMEM && sandbox && !sandbox->RefusalNote().empty())
        LuaLog(L"Lua Error Message : " + CString::FromUtf8(sandbox->RefusalNote().c_str()));
    else
        LuaLog(L"Lua Error Message : " + LuaMessage(L));
}

std::wstring Seconds(double seconds) {
    wchar_t text[32];
    std::swprintf(text, 32, L"%g", seconds);
    return text;
}

// The line after the stop of a text that ran on the short budget.
void LogShortBudget(const CkqLuaLimits& shortened, const CkqLuaLimits& full) {
    LuaLog(CString(L"Expression ran on a short budget (" + Seconds(shortened.dEvaluationSeconds) + L" seconds, " +
                   std::to_wstring(shortened.lEvaluationSteps) +
                   L" steps) since a limit stopped an earlier evaluation of it : a change of the Expression, the "
                   L"Helpers, the point count or the connexion count gives back the full budget (" +
                   Seconds(full.dEvaluationSeconds) + L" seconds, " + std::to_wstring(full.lEvaluationSteps) +
                   L" steps)"));
}

// The registry key under which the lookup of f hands it to the trial call.
char kFunctionKey;

// Pushes f, as the trial call left it at the top of the stack, and its 7 + 2n
// arguments. The caller has made room for them; nothing here allocates or
// raises.
void PushCall(lua_State* L, double w, double a, double b, double r, double x, double y, double z, int n,
              const CDoubleArray& factors, const CDoubleArray& weights) {
    lua_pushvalue(L, -1);
    lua_pushnumber(L, w);
    lua_pushnumber(L, a);
    lua_pushnumber(L, b);
    lua_pushnumber(L, r);
    lua_pushnumber(L, x);
    lua_pushnumber(L, y);
    lua_pushnumber(L, z);
    const double* factor = factors.GetArray();
    const double* weight = weights.GetArray();
    for (int i = 0; i < n; ++i) {
        lua_pushnumber(L, factor[i]);
        lua_pushnumber(L, weight[i]);
    }
}

// The chunk in the locale's multibyte form, sized to the text so that no chunk
// is ever cut. False when a character has no multibyte form: the chunk is then
// not handed to Lua, and the line logged names the character and its line.
bool ToMultibyte(const CString& chunk, std::vector<char>& bytes) {
    const wchar_t* text = chunk.GetWideString();
    const size_t needed = std::wcstombs(nullptr, text, 0);
    if (needed != size_t(-1)) {
        bytes.resize(needed + 1);
        std::wcstombs(bytes.data(), text, needed + 1);
        bytes.resize(needed);
        return true;
    }
    std::mbstate_t state{};
    char scratch[MB_LEN_MAX];
    long line = 1;
    for (const wchar_t* c = text; *c; ++c) {
        if (std::wcrtomb(scratch, *c, &state) == size_t(-1)) {
            wchar_t code[16];
            std::swprintf(code, 16, L"U+%04lX", static_cast<unsigned long>(*c));
            LogChunk(chunk);
            LuaLog(L"Invalid character in expression : " + CString(code) + L" on line " + LongText(line) +
                   L" cannot be converted in the current locale");
            return false;
        }
        if (*c == L'\n') ++line;
    }
    // Every character converted one by one, yet not as a whole: still refuse.
    LogChunk(chunk);
    LuaLog(L"Invalid character in expression : the text cannot be converted in the current locale");
    return false;
}

// Point of a cluster element, or -1 when the element names no point of the
// geometry (a cluster of another, larger object, or more elements than indices).
inline LONG PointOf(const CLongArray& indices, LONG element, LONG pointCount) {
    if (element >= indices.GetCount()) return -1;
    const LONG p = indices[element];
    return p >= 0 && p < pointCount ? p : -1;
}

// Looks the global f up, as a protected call: the globals' metatable, or a
// thread whose globals were swapped, may raise, loop or yield. Keeps f in the
// registry and grows the stack by the room that the calls need.
int FetchFunction(lua_State* L) {
    const int room = *static_cast<const int*>(lua_touserdata(L, 1));
    // Grown here, the stack needs no growing where the calls are pushed.
    luaL_checkstack(L, room + LUA_MINSTACK, "no room for the arguments of f");
    lua_pushlightuserdata(L, &kFunctionKey);
    lua_getfield(L, LUA_GLOBALSINDEX, "f");
    lua_rawset(L, LUA_REGISTRYINDEX);
    return 0;
}

}  // namespace

int OpenSandboxed(lua_State* L) {
    CkqLuaSandbox* sandbox = static_cast<CkqLuaSandbox*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    openstdlibs(L);
    sandbox->CloseUnsafe();
    return 0;
}

// Kept over the part of an evaluation that runs Lua and left on every path of
// it: when a limit stopped the run (which then fails the evaluation), notes
// what ran, for the evaluations that follow, and says so when the run was on
// the short budget already; ends with the line on printed output dropped past
// its bound.
class CkqExpressionMapOp::CRunRecord {
public:
    CRunRecord(CkqExpressionMapOp& op, const CkqLuaSandbox& sandbox, const CString& expression,
               const CString& helpers, LONG connexions, LONG points, const CkqLuaLimits* full)
        : oOp(op), oSandbox(sandbox), oExpression(expression), oHelpers(helpers), lConnexions(connexions),
          lPoints(points), pFullLimits(full) {}
    ~CRunRecord() {
        if (oSandbox.StoppedByLimit()) {
            if (pFullLimits) LogShortBudget(oSandbox.Limits(), *pFullLimits);
            oOp.bStopped = true;
            oOp.szStoppedExpression = oExpression;
            oOp.szStoppedHelpers = oHelpers;
            oOp.lStoppedConnexions = lConnexions;
            oOp.lStoppedPoints = lPoints;
        }
        const unsigned long long dropped = oSandbox.DroppedOutputBytes();
        if (dropped > 0) {
            const unsigned long long calls = oSandbox.CutPrints();
            LuaLog(CString(L"Printed output of expression cut : " + std::to_wstring(kqLuaPrintBytes) +
                           L" bytes written, " + std::to_wstring(dropped) + L" bytes from " +
                           std::to_wstring(calls) + (calls == 1 ? L" print call" : L" print calls") + L" dropped"));
        }
    }
    CRunRecord(const CRunRecord&) = delete;
    CRunRecord& operator=(const CRunRecord&) = delete;

private:
    CkqExpressionMapOp& oOp;
    const CkqLuaSandbox& oSandbox;
    const CString& oExpression;
    const CString& oHelpers;
    const LONG lConnexions;
    const LONG lPoints;
    const CkqLuaLimits* const pFullLimits;  // null unless the run was on the short budget
};

void openstdlibs(lua_State* L) {
    for (const luaL_Reg* lib = lualibs; lib->func; ++lib) {
        lua_pushcfunction(L, lib->func);
        lua_pushstring(L, lib->name);
        lua_call(L, 1, 0);
        lua_settop(L, 0);
    }
}

CStatus f_errors(lua_State* L, double& w, double a, double b, double r, double x, double y, double z, int n,
                 const CDoubleArray& factors, const CDoubleArray& weights) {
    // Lua guarantees only LUA_MINSTACK free slots; the call needs f, its 7 + 2n
    // arguments, and the room stays for the per-point calls that follow. The
    // stack is grown inside a protected call, where running out of memory is an
    // error like any other; the check here then only reserves what is there.
    // The kept f takes one slot more.
    // The protected call itself takes two slots, which a caller that filled
    // the stack has not left.
    bool fits = n >= 0 && n <= (LUAI_MAXCSTACK - 9) / 2;
    int room = fits ? 9 + 2 * n : 0;
    if (lua_checkstack(L, 2)) {
        const int fetchStatus = lua_cpcall(L, FetchFunction, &room);
        if (fetchStatus != 0) {
            LogRunFailure(L, fetchStatus);
            lua_pop(L, 1);
            return CStatus::Fail;
        }
    } else {
        fits = false;
    }
    if (!fits || !lua_checkstack(L, 9 + 2 * n)) {
        LuaLog(L"Error in executing expression : ");
        LuaLog(L"Lua Error Message : the Lua stack cannot hold the " + LongText(7L + 2L * n) +
               L" arguments of f for " + LongText(n) + L" connexions");
        return CStatus::Fail;
    }
    lua_pushlightuserdata(L, &kFunctionKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    PushCall(L, w, a, b, r, x, y, z, n, factors, weights);
    const int status = lua_pcall(L, 7 + 2 * n, 1, 0);
    if (status != 0) {
        LogRunFailure(L, status);
        lua_pop(L, 2);
        return CStatus::Fail;
    }
    if (!lua_isnumber(L, -1)) {
        LuaLog(L"Expression must return a number!");
        lua_pop(L, 2);
        return CStatus::Fail;
    }
    w = lua_tonumber(L, -1);
    lua_pop(L, 1);  // f stays at the top for the per-point calls
    return CStatus::OK;
}

void f(lua_State* L, double& w, double a, double b, double r, double x, double y, double z, int n,
       const CDoubleArray& factors, const CDoubleArray& weights) {
    PushCall(L, w, a, b, r, x, y, z, n, factors, weights);
    lua_pcall(L, 7 + 2 * n, 1, 0);
    // An error message or a non-numeric result reads as 0.
    w = lua_tonumber(L, -1);
    lua_pop(L, 1);
}

void stackDump(lua_State* L) {
    LuaLog(L"### Begin Lua Dump ###");
    const int top = lua_gettop(L);
    for (int i = 1; i <= top; ++i) {
        CString line = LongText(i);
        switch (lua_type(L, i)) {
            case LUA_TSTRING: line += L" String : " + CString::FromUtf8(lua_tostring(L, i)); break;
            case LUA_TBOOLEAN: line += L" Boolean : " + LongText(lua_toboolean(L, i) ? 1 : 0); break;
            case LUA_TNUMBER: line += L" Number : " + CValue(double(lua_tonumber(L, i))).GetAsText(); break;
            case LUA_TFUNCTION: line += L" Function"; break;
            case LUA_TNIL: line += L" Nil"; break;
            case LUA_TLIGHTUSERDATA: line += L" Light UserData"; break;
            case LUA_TTABLE: line += L" Table"; break;
            case LUA_TUSERDATA: line += L" UserData"; break;
            case LUA_TTHREAD: line += L" Thread"; break;
            default: line += L" Other : " + CString::FromUtf8(luaL_typename(L, i)); break;
        }
        LuaLog(line);
    }
    LuaLog(L"### End Lua Dump ###");
}

CStatus CkqExpressionMapOp::Update(UpdateContext& ctxt, OutputPort& out) {
    if (out.GetName() != L"OutWeightMap") return CStatus::OK;

    Operator op = ctxt.GetOperator();
    CustomProperty prop(op.GetInputPortAt(0, 1, 0).GetValue());
    const long seed = prop.GetParameterValue(L"Random_Seed", kqCurrentTime);
    const long postProcessing = prop.GetParameterValue(L"PostProcessing", kqCurrentTime);
    const bool enable = prop.GetParameterValue(L"Enable", kqCurrentTime);
    if (!enable) return CStatus::OK;
    // The page and the connexion commands find the operator by this name, which
    // a rename of its object changes.
    prop.PutParameterValue(L"OperatorFullPath", CValue(op.GetFullName()), kqCurrentTime);

    ClusterProperty weightMap(op.GetInputPortAt(0, 0, 0).GetValue());
    CClusterPropertyElementArray elements = weightMap.GetElements();
    CDoubleArray values = elements.GetArray();
    kqZeroNonFinite(values);
    const LONG E = values.GetCount();
    const CString expression = prop.GetParameterValue(L"Expression", kqCurrentTime);
    const CString helpers = prop.GetParameterValue(L"Helpers", kqCurrentTime);
    // Characters anywhere in the text select the inputs, not Lua names: the x of
    // max and the r of floor count too.
    const std::wstring& exprText = expression.Std();
    const bool usesPosition = exprText.find_first_of(L"xyz") != std::wstring::npos;
    const bool usesRandom = exprText.find(L'r') != std::wstring::npos;

    Cluster cluster(op.GetInputPortAt(1, 0, 0).GetValue());
    Primitive primitive(op.GetInputPortAt(0, 2, 0).GetValue());
    CPointRefArray points = primitive.GetGeometry().GetPoints();
    const LONG P = points.GetCount();
    const LONG n = op.GetNumInstancesInGroup(kqExpressionSlots.lPortGroup);
    // A text that a limit stopped runs on the short budget until it changes:
    // on the full one, it would hold the host as long again at every evaluation.
    if (bStopped && !(expression == szStoppedExpression && helpers == szStoppedHelpers &&
                      n == lStoppedConnexions && P == lStoppedPoints))
        bStopped = false;
    MATH::CVector3Array positions;
    if (usesPosition) positions = points.GetPositionArray();
    const CLongArray indices = cluster.GetElements().GetArray();
    std::vector<double> pointValues(size_t(P), 0.0);
    for (LONG j = 0; j < E; ++j) {
        const LONG p = PointOf(indices, j, P);
        if (p >= 0) pointValues[size_t(p)] = values[j];
    }

    // Connexion weights are laid out point by point, so that one element reads
    // its n weights side by side.
    CString parameterList;
    CDoubleArray factors(n, 0.0);
    CDoubleArray currentWeights(n, 0.0);
    std::vector<double> connexionWeights(size_t(n) * size_t(P), 0.0);
    const CParameterRefArray params = prop.GetParameters();
    const LONG paramCount = params.GetCount();
    for (LONG i = 0; i < n; ++i) {
        const CString number = LongText(i);
        parameterList += L", v" + number + L", w" + number;
        // A connexion beyond the property's pairs (none made for it yet) reads as
        // disabled with factor 0.
        const LONG enabledIdx = kqExpressionSlots.lFirstParamIdx + i * kqExpressionSlots.lParamsPerConnexion;
        const LONG factorIdx = enabledIdx + 1;
        if (factorIdx >= paramCount) continue;
        const bool enabled = params.GetItem(enabledIdx).GetValue(kqCurrentTime);
        factors[i] = params.GetItem(factorIdx).GetValue(kqCurrentTime);
        if (!enabled) continue;
        ClusterProperty map(op.GetInputPortAt(0, kqExpressionSlots.lPortGroup, i).GetValue());
        if (!map.IsValid()) continue;
        Cluster mapCluster(op.GetInputPortAt(1, kqExpressionSlots.lPortGroup, i).GetValue());
        CDoubleArray mapValues = map.GetElements().GetArray();
        kqZeroNonFinite(mapValues);
        const CLongArray mapIndices = mapCluster.GetElements().GetArray();
        for (LONG k = 0; k < mapValues.GetCount(); ++k) {
            const LONG p = PointOf(mapIndices, k, P);
            if (p >= 0) connexionWeights[size_t(p) * size_t(n) + size_t(i)] = mapValues[k];
        }
    }

    const CString chunk = helpers + L"\n" + L"function f (w, a, b, r, x, y, z" + parameterList + L")\n" +
                          L"\treturn (" + expression + L")\n" + L"end\n";
    std::vector<char> chunkBytes;
    if (!ToMultibyte(chunk, chunkBytes)) return CStatus::Fail;

    const double a = prop.GetParameterValue(L"Variable_a", kqCurrentTime);
    const double b = prop.GetParameterValue(L"Variable_b", kqCurrentTime);
    MATH::CTransformation transformation;
    if (usesPosition) {
        auto value = [&](const wchar_t* name) { return double(prop.GetParameterValue(name, kqCurrentTime)); };
        transformation.SetTranslationFromValues(value(L"Translation_X"), value(L"Translation_Y"),
                                                value(L"Translation_Z"));
        transformation.SetRotationFromXYZAnglesValues(value(L"Rotation_X") * kDegreesToRadians,
                                                      value(L"Rotation_Y") * kDegreesToRadians,
                                                      value(L"Rotation_Z") * kDegreesToRadians);
        transformation.SetScalingFromValues(value(L"Scale_X"), value(L"Scale_Y"), value(L"Scale_Z"));
    }
    const double postProcMin = prop.GetParameterValue(L"PostProcMin", kqCurrentTime);
    const double postProcMax = prop.GetParameterValue(L"PostProcMax", kqCurrentTime);

    // Text from a scene file runs in a sandbox: no way out of the state, and
    // every run bounded in steps, time and memory.
    const CkqLuaLimits& fullLimits = CkqLuaSandbox::LimitsForNewSandboxes();
    CkqLuaSandbox sandbox(bStopped ? fullLimits.Shortened() : fullLimits);
    CRunRecord record(*this, sandbox, expression, helpers, n, P, bStopped ? &fullLimits : nullptr);
    lua_State* L = sandbox.State();
    if (!L) {
        LuaLog(L"Error in executing expression : ");
        if (sandbox.CollatesByBytes()) {
            LuaLog(L"Script Memory Error");
        } else {
            LuaLog(L"Script Runtime Error");
            LuaLog(L"Lua Error Message : the C library cannot give this thread a byte order of strings of its own "
                   L"(the host's collation is not \"C\"), and comparing strings in the host's collation is unbounded");
        }
        return CStatus::Fail;
    }
    // Every call below into the state is protected or cannot raise; should one
    // raise all the same, it lands here instead of ending the host.
    if (KQ_LUA_GUARD(sandbox)) {
        LogStopped(sandbox);
        return CStatus::Fail;
    }
    sandbox.ArmChunk();
    const int openStatus = lua_cpcall(L, OpenSandboxed, &sandbox);
    if (openStatus != 0) {
        LogRunFailure(L, openStatus);
        return CStatus::Fail;
    }

    sandbox.ArmChunk();
    if (sandbox.Load(chunkBytes.data(), chunkBytes.size(), "Expression") != 0) {
        if (sandbox.Tripped()) {
            LogStopped(sandbox);  // compiled past its time
            return CStatus::Fail;
        }
        LogChunk(chunk);
        LuaLog(L"Invalid Syntax of expression : " + LuaMessage(L));
        return CStatus::Fail;
    }
    // A run that the sandbox stopped fails even when the text caught the error.
    const int runStatus = lua_pcall(L, 0, 0, 0);
    if (runStatus != 0 || sandbox.Tripped()) {
        LogRunFailure(L, runStatus);
        return CStatus::Fail;
    }

    double trial = 1.0;
    sandbox.ArmCall();
    const CStatus trialStatus = f_errors(L, trial, a, b, 0.0, 0.0, 0.0, 0.0, int(n), factors, currentWeights);
    if (sandbox.Tripped()) {
        // f_errors has logged the run failure already unless the text caught it.
        if (trialStatus == CStatus::OK) LogStopped(sandbox);
        return CStatus::Fail;
    }
    if (trialStatus != CStatus::OK) return CStatus::Fail;

    // Re-seeding at every evaluation gives element j the same draw for a given seed.
    srand(static_cast<unsigned int>(seed));
    CWeightPostProcess postProcess(postProcessing, postProcMin, postProcMax);

    double* connexionRow = connexionWeights.data();
    double* current = currentWeights.GetArray();
    for (LONG j = 0; j < E; ++j) {
        const LONG p = PointOf(indices, j, P);
        if (p < 0) continue;
        double w = pointValues[size_t(p)];
        double r = 0.0, x = 0.0, y = 0.0, z = 0.0;
        if (usesRandom) r = double(rand()) / double(RAND_MAX);
        if (usesPosition) {
            MATH::CVector3 position;
            position.MulByTransformation(positions[p], transformation);
            x = position.GetX();
            y = position.GetY();
            z = position.GetZ();
        }
        if (n > 0) std::memcpy(current, connexionRow + size_t(p) * size_t(n), size_t(n) * sizeof(double));
        sandbox.NextCall();
        f(L, w, a, b, r, x, y, z, int(n), factors, currentWeights);
        // A run stopped by the sandbox fails the evaluation: its 0 would be no answer.
        if (sandbox.Tripped()) {
            LogStopped(sandbox);
            return CStatus::Fail;
        }
        // NaN and the infinities are no weight and would spoil the range of
        // every other point: the point fails as a failed call does.
        if (!std::isfinite(w)) w = 0.0;
        pointValues[size_t(p)] = postProcess.ProcessValue(w);
    }

    // The input array becomes the output; an element that names no point keeps its input value.
    for (LONG j = 0; j < E; ++j) {
        const LONG p = PointOf(indices, j, P);
        if (p >= 0) values[j] = pointValues[size_t(p)];
    }
    postProcess.ChangeRange(values);

    elements.PutArray(values);
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus kqExpressionMapOp_Init(UpdateContext& ctxt) {
    ctxt.PutUserData(CValue(static_cast<void*>(new CkqExpressionMapOp())));
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus kqExpressionMapOp_Update(UpdateContext& ctxt, OutputPort& out) {
    CkqExpressionMapOp* op = static_cast<CkqExpressionMapOp*>(static_cast<void*>(ctxt.GetUserData()));
    // An operator whose Init never ran makes its state here, for Term to
    // release: a state made for one evaluation only would forget a text that a
    // limit stopped, and run it to the limit again at the next.
    if (!op) {
        op = new CkqExpressionMapOp();
        if (ctxt.PutUserData(CValue(static_cast<void*>(op))) != CStatus::OK) {
            // Nowhere to keep it: the output keeps what it holds, as with the other live maps.
            delete op;
            return CStatus::OK;
        }
    }
    return op->Update(ctxt, out);
}

XSIPLUGINCALLBACK CStatus kqExpressionMapOp_Term(UpdateContext& ctxt) {
    CkqExpressionMapOp* op = static_cast<CkqExpressionMapOp*>(static_cast<void*>(ctxt.GetUserData()));
    if (op) {
        delete op;
        ctxt.PutUserData(CValue());
    }
    return CStatus::OK;
}

// For tests: the limits of every sandbox created afterwards, so that a time
// limit trips in a fraction of a second; null puts the constants back.
XSIPLUGINCALLBACK void kqExpressionMapOp_SetLuaLimitsForTest(const CkqLuaLimits* limits) {
    CkqLuaSandbox::LimitsForNewSandboxes() = limits ? *limits : CkqLuaLimits();
}
