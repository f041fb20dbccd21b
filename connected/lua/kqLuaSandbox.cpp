// The sandboxed Lua state of the expression map.
#include "kqLuaSandbox.h"

#include "kqLuaBoundedLib.h"
#include "kqLuaPatterns.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
#endif

namespace {

// What a refused block of `bytes` bytes, a table's hash part past its cap as
// far as the allocator can tell, stands for.
std::string RefusedTableNote(size_t bytes) {
    return "not enough memory: a table holds at most " + std::to_string(kqLuaMaxHashNodes) +
           " keys outside its array part (a string of exactly " + std::to_string(bytes - kqLuaStringBlockBytes) +
           " bytes is refused too)";
}

void LateMessage(char* why, size_t size, bool evaluation, double seconds) {
    if (evaluation)
        std::snprintf(why, size, "script stopped: the evaluation ran for more than %g seconds", seconds);
    else
        std::snprintf(why, size, "script stopped: it ran for more than %g seconds", seconds);
}

void Remove(lua_State* L, const char* name) {
    lua_pushnil(L);
    lua_setfield(L, -2, name);
}

// coroutine.resume, and the functions that coroutine.wrap makes, run their
// coroutine as the sandbox's running thread, so that the watchdog reaches it.
// Upvalue 1 is the library's function; upvalue 2, for wrap, the coroutine.
// The library's function runs in a protected call so that the running thread
// is put back however it ends; what it checks or adds from its caller's frame
// is therefore done here, in the frame the text called.
int TrackedResume(lua_State* L) {
    const bool wrapped = !lua_isnone(L, lua_upvalueindex(2));
    lua_State* thread = lua_tothread(L, wrapped ? lua_upvalueindex(2) : 1);
    if (!wrapped) luaL_argcheck(L, thread, 1, "coroutine expected");
    CkqLuaSandbox* sandbox = CkqLuaSandbox::Of(L);
    lua_State* previous = sandbox->EnterThread(thread);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    const int status = lua_pcall(L, lua_gettop(L) - 1, LUA_MULTRET, 0);
    sandbox->EnterThread(previous);
    sandbox->Charge(L, 0);  // a run stopped inside the coroutine stops here too
    if (status == 0) return lua_gettop(L);
    // A wrapped coroutine's string error carries its caller's position, as
    // Lua's own wrap adds it; inside the protected call that frame was out of reach.
    if (wrapped && lua_isstring(L, -1)) {
        luaL_where(L, 1);
        lua_insert(L, -2);
        lua_concat(L, 2);
    }
    return lua_error(L);
}

int TrackedWrap(lua_State* L) {
    // Checked in the frame the text called, so that the message names 'wrap' as Lua's own does.
    luaL_argcheck(L, lua_isfunction(L, 1) && !lua_iscfunction(L, 1), 1, "Lua function expected");
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    if (!lua_getupvalue(L, -1, 1) || !lua_isthread(L, -1)) return luaL_error(L, "coroutine.wrap made no coroutine");
    lua_pushcclosure(L, TrackedResume, 2);
    return 1;
}

void Track(lua_State* L, const char* name, lua_CFunction tracked) {
    lua_getfield(L, -1, name);
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_pushcclosure(L, tracked, 1);
    lua_setfield(L, -2, name);
}

}  // namespace

#ifdef _WIN32

namespace {

// The switch to a locale of the thread's own in the C library that Lua's
// strcoll comes from (the plug-in's own: both are built by one toolchain).
// For msvcrt.dll the MinGW import library answers by itself that there is
// none, so the DLL is asked; it has none either in the versions seen so far.
using ConfigThreadLocale = int(__cdecl*)(int);
ConfigThreadLocale ThreadLocaleSwitch() {
#ifdef _UCRT
    return &_configthreadlocale;
#else
    HMODULE crt = GetModuleHandleA("msvcrt.dll");
    return crt ? reinterpret_cast<ConfigThreadLocale>(
                     reinterpret_cast<void*>(GetProcAddress(crt, "_configthreadlocale")))
               : nullptr;
#endif
}

const int kPerThreadLocale = 1;  // _ENABLE_PER_THREAD_LOCALE
const int kGlobalLocale = 2;     // _DISABLE_PER_THREAD_LOCALE

bool IsByteCollation(const char* name) { return name && std::strcmp(name, "C") == 0; }

}  // namespace

CkqLuaByteCollation::CkqLuaByteCollation() {
    // A thread that already orders by bytes needs nothing.
    if (IsByteCollation(std::setlocale(LC_COLLATE, nullptr))) {
        bActive = true;
        return;
    }
    const ConfigThreadLocale configure = ThreadLocaleSwitch();
    if (!configure) return;
    const int previousMode = configure(kPerThreadLocale);
    if (previousMode == -1) return;
    bWasGlobal = previousMode == kGlobalLocale;
    const char* collation = std::setlocale(LC_COLLATE, nullptr);
    szPreviousCollation = collation ? collation : "C";
    bActive = bChanged = std::setlocale(LC_COLLATE, "C") != nullptr;
    if (!bChanged && bWasGlobal) configure(kGlobalLocale);
}

CkqLuaByteCollation::~CkqLuaByteCollation() {
    if (!bChanged) return;
    if (bWasGlobal)
        ThreadLocaleSwitch()(kGlobalLocale);  // the thread's own locale goes with it
    else
        std::setlocale(LC_COLLATE, szPreviousCollation.c_str());
}

#else

CkqLuaByteCollation::CkqLuaByteCollation() {
    locale_t current = uselocale(locale_t(0));
    locale_t copy = duplocale(current);
    if (copy == locale_t(0)) return;
    locale_t bytes = newlocale(LC_COLLATE_MASK, "C", copy);
    if (bytes == locale_t(0)) {
        freelocale(copy);
        return;
    }
    pLocale = bytes;
    pPrevious = current;
    uselocale(bytes);
    bActive = true;
}

CkqLuaByteCollation::~CkqLuaByteCollation() {
    if (!pLocale) return;
    uselocale(static_cast<locale_t>(pPrevious));
    freelocale(static_cast<locale_t>(pLocale));
}

#endif

CkqLuaLimits CkqLuaLimits::Shortened() const {
    CkqLuaLimits shortened = *this;
    if (dShortSeconds >= dEvaluationSeconds) return shortened;
    shortened.dEvaluationSeconds = dShortSeconds;
    shortened.lEvaluationSteps = (long long)(double(lEvaluationSteps) * (dShortSeconds / dEvaluationSeconds));
    shortened.lChunkSteps = std::min(lChunkSteps, shortened.lEvaluationSteps);
    shortened.lCallSteps = std::min(lCallSteps, shortened.lEvaluationSteps);
    shortened.dChunkSeconds = std::min(dChunkSeconds, dShortSeconds);
    shortened.dCallSeconds = std::min(dCallSeconds, dShortSeconds);
    return shortened;
}

CkqLuaSandbox::CkqLuaSandbox(const CkqLuaLimits& limits)
    : oLimits(limits), pStackBase(static_cast<const char*>(__builtin_frame_address(0))) {
    if (!oCollation.Active()) return;
    L = lua_newstate(Allocate, this);
    if (!L) return;
    lua_atpanic(L, Panic);
    try {
        oWatchdog = std::thread(&CkqLuaSandbox::Watch, this);
    } catch (...) {
        // No clock, no run: the state goes as if it had not fitted.
        lua_close(L);
        L = nullptr;
    }
}

CkqLuaSandbox::~CkqLuaSandbox() {
    if (oWatchdog.joinable()) {
        {
            std::lock_guard<std::mutex> lock(oWatchMutex);
            bQuit = true;
        }
        oWatchWake.notify_all();
        oWatchdog.join();
    }
    bGuarded = false;
    if (!L) return;
    // Closing runs no text (no finaliser can be set), but it is bounded all the same.
    ArmCall();
    lua_close(L);
}

CkqLuaLimits& CkqLuaSandbox::LimitsForNewSandboxes() {
    static CkqLuaLimits limits;
    return limits;
}

lua_State* CkqLuaSandbox::EnterThread(lua_State* thread) {
    std::lock_guard<std::mutex> lock(oWatchMutex);
    lua_State* previous = pThread;
    pThread = thread;
    return previous;
}

// The watchdog's look at the state every tick. A run counts as started when
// the watchdog first sees its number, so it ends at most one tick past its
// time; from then on every thread that runs takes a hook at each instruction
// and at each call, C functions included, until the run ends. lua_sethook is
// the one Lua call made for that purpose from another thread.
void CkqLuaSandbox::Watch() {
    using Clock = std::chrono::steady_clock;
    auto span = [](double seconds) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    const Clock::time_point evaluationEnd = oEvaluationStart + span(oLimits.dEvaluationSeconds);
    const Clock::duration tick = span(kqLuaWatchdogTick);
    unsigned long long seenRun = lRun.load(std::memory_order_acquire);
    Clock::time_point seenAt = Clock::now();
    std::unique_lock<std::mutex> lock(oWatchMutex);
    while (!bQuit) {
        const Clock::time_point now = Clock::now();
        const unsigned long long run = lRun.load(std::memory_order_acquire);
        if (run != seenRun) {
            seenRun = run;
            seenAt = now;
        }
        int expired = kNotExpired;
        if (now >= evaluationEnd)
            expired = kEvaluationExpired;
        else if (now - seenAt >= span(dRunSeconds.load(std::memory_order_relaxed)))
            expired = kRunExpired;
        if (expired != kNotExpired) {
            lExpiredRun.store(seenRun, std::memory_order_relaxed);
            lExpired.store(expired, std::memory_order_release);
            lua_sethook(L, Hook, LUA_MASKCOUNT | LUA_MASKCALL, 1);
            if (pThread) lua_sethook(pThread, Hook, LUA_MASKCOUNT | LUA_MASKCALL, 1);
        }
        Clock::time_point wake = now + tick;
        if (now < evaluationEnd && wake > evaluationEnd) wake = evaluationEnd;
        oWatchWake.wait_until(lock, wake, [this] { return bQuit; });
    }
}

// Lua calls this for an error that no protected call catches, and ends the
// process when it returns. Under KQ_LUA_GUARD it never returns: it lands at
// the guard with the error noted as what stopped the run.
int CkqLuaSandbox::Panic(lua_State* state) {
    CkqLuaSandbox* self = Of(state);
    if (!self || !self->bGuarded) return 0;
    if (!self->bTripped) {
        self->bTripped = true;
        self->bEscaped = true;
        self->lTripStatus = lua_status(state) == LUA_ERRMEM ? LUA_ERRMEM : LUA_ERRRUN;
        self->szTripMessage = "error outside a protected call: ";
        // Only a string is read: turning anything else into text would allocate.
        size_t length = 0;
        const char* message = lua_type(state, -1) == LUA_TSTRING ? lua_tolstring(state, -1, &length) : nullptr;
        if (message)
            self->szTripMessage.append(message, length < kqLuaMessageBytes ? length : kqLuaMessageBytes);
        else
            self->szTripMessage += lua_typename(state, lua_type(state, -1));
    }
    std::longjmp(self->oGuard, 1);
}

void* CkqLuaSandbox::Allocate(void* owner, void* block, size_t oldSize, size_t newSize) {
    CkqLuaSandbox* self = static_cast<CkqLuaSandbox*>(owner);
    if (newSize == 0) {
        std::free(block);
        self->lUsed -= oldSize;
        return nullptr;
    }
    // Only growth is refused: Lua counts on a smaller block always being
    // given. A refused block is all the allocator does: Lua raises its memory
    // error on the thread that allocates, where it allocates, as its rules say.
    if (newSize > oldSize && self->AllocationPastTime()) return nullptr;
    if (oldSize == 0 && kqLuaIsLargeNodeVector(newSize)) {
        if (self->szRefusalNote.empty()) self->szRefusalNote = RefusedTableNote(newSize);
        return nullptr;
    }
    if (newSize > oldSize && newSize - oldSize > kqLuaMemoryLimit - self->lUsed) {
        self->NoteTrip(LUA_ERRMEM, "not enough memory");
        return nullptr;
    }
    void* grown = std::realloc(block, newSize);
    if (!grown) return nullptr;
    self->lUsed = self->lUsed - oldSize + newSize;
    return grown;
}

void CkqLuaSandbox::NoteTrip(int status, const std::string& message) {
    if (bTripped) return;
    bTripped = true;
    lTripStatus = status;
    szTripMessage = message;
}

// Once the watchdog has found the running call or the evaluation past its
// time, no block grows: a library loop that allocates as it goes, out of the
// count hook's sight, stops within one allocation with Lua's memory error. The
// run is noted as stopped by its time, which is what the log gives, and a text
// that catches the error stops at its next instruction.
bool CkqLuaSandbox::AllocationPastTime() {
    const int expired = lExpired.load(std::memory_order_acquire);
    if (expired == kNotExpired) return false;
    const bool evaluation = expired == kEvaluationExpired;
    if (!evaluation && lExpiredRun.load(std::memory_order_relaxed) != lRun.load(std::memory_order_relaxed))
        return false;
    if (!bTripped) {
        char why[128];
        LateMessage(why, sizeof why, evaluation,
                    evaluation ? oLimits.dEvaluationSeconds : dRunSeconds.load(std::memory_order_relaxed));
        NoteTrip(LUA_ERRRUN, why);
    }
    return true;
}

void CkqLuaSandbox::Hook(lua_State* state, lua_Debug* ar) {
    CkqLuaSandbox* self = Of(state);
    const int interval = lua_gethookcount(state);
    if (ar->event == LUA_HOOKCOUNT) {
        self->lSpent += interval;
        self->lTotal += interval;
    }
    self->CheckLimits(state, 0);
    // A thread left on the watchdog's hook, or on the every-instruction count
    // of an earlier run, goes back to the usual one: a coroutine's is shorter.
    const int usual = state == self->L ? kqLuaHookInterval : kqLuaThreadHookInterval;
    if (interval != usual || lua_gethookmask(state) != LUA_MASKCOUNT) lua_sethook(state, Hook, LUA_MASKCOUNT, usual);
}

void CkqLuaSandbox::CheckLimits(lua_State* state, int level) {
    char why[128];
    if (bTripped) Stop(state, level, nullptr);
    if (lSpent > lBudget) {
        std::snprintf(why, sizeof why, "script stopped: it ran for more than %lld steps", lBudget);
        Stop(state, level, why);
    }
    if (lTotal > oLimits.lEvaluationSteps) {
        std::snprintf(why, sizeof why, "script stopped: the evaluation ran for more than %lld steps",
                      oLimits.lEvaluationSteps);
        Stop(state, level, why);
    }
    int expired = lExpired.load(std::memory_order_acquire);
    if (expired == kEvaluationExpired) {
        LateMessage(why, sizeof why, true, oLimits.dEvaluationSeconds);
        Stop(state, level, why);
    }
    if (expired == kRunExpired) {
        if (lExpiredRun.load(std::memory_order_relaxed) == lRun.load(std::memory_order_relaxed)) {
            LateMessage(why, sizeof why, false, dRunSeconds.load(std::memory_order_relaxed));
            Stop(state, level, why);
        }
        // A run that ended in time: the watchdog marks the running one again if it is late too.
        lExpired.compare_exchange_strong(expired, kNotExpired, std::memory_order_relaxed);
    }
}

void CkqLuaSandbox::Stop(lua_State* state, int level, const char* why) {
    if (!bTripped) {
        bTripped = true;
        lTripStatus = LUA_ERRRUN;
        // Where the run stood, as luaL_where gives it but without asking Lua
        // for memory, which may be what ran out.
        szTripMessage.clear();
        lua_Debug ar;
        if (lua_getstack(state, level, &ar) && lua_getinfo(state, "Sl", &ar) && ar.currentline > 0) {
            char where[LUA_IDSIZE + 32];
            std::snprintf(where, sizeof where, "%s:%d: ", ar.short_src, ar.currentline);
            szTripMessage = where;
        }
        szTripMessage += why;
    }
    lua_sethook(state, Hook, LUA_MASKCOUNT, 1);
    lua_pushlstring(state, szTripMessage.data(), szTripMessage.size());
    lua_error(state);
    std::abort();  // lua_error does not return
}

void CkqLuaSandbox::CloseUnsafe() {
    if (!L) return;
    // Files and streams: the whole io library, also out of the loaded table
    // that require and package.loaded hand back.
    lua_pushnil(L);
    lua_setfield(L, LUA_GLOBALSINDEX, "io");

    lua_pushvalue(L, LUA_GLOBALSINDEX);
    Remove(L, "dofile");
    Remove(L, "loadfile");
    // A proxy's finaliser would run with hooks off, beyond any budget.
    Remove(L, "newproxy");
    lua_pop(L, 1);

    lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
    if (lua_istable(L, -1)) Remove(L, "io");
    lua_pop(L, 1);

    lua_getfield(L, LUA_GLOBALSINDEX, "package");
    if (lua_istable(L, -1)) {
        Remove(L, "loadlib");
        // require finds only what is preloaded: the file and native searchers go.
        lua_getfield(L, -1, "loaders");
        if (lua_istable(L, -1)) {
            for (int i = int(lua_objlen(L, -1)); i > 1; --i) {
                lua_pushnil(L);
                lua_rawseti(L, -2, i);
            }
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);

    // debug keeps only traceback: the rest reaches the registry, upvalues,
    // metatables, hooks and locals of other frames, and getinfo hands back the
    // functions of running frames, among them the unwrapped library calls.
    lua_getfield(L, LUA_GLOBALSINDEX, "debug");
    if (lua_istable(L, -1)) {
        lua_pushnil(L);
        while (lua_next(L, -2)) {
            lua_pop(L, 1);
            const char* key = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
            if (std::strcmp(key, "traceback") != 0) {
                lua_pushvalue(L, -1);
                lua_pushnil(L);
                lua_rawset(L, -4);  // clearing a field during lua_next is allowed
            }
        }
    }
    lua_pop(L, 1);

    lua_getfield(L, LUA_GLOBALSINDEX, "string");
    if (lua_istable(L, -1)) {
        kqOpenBoundedPatterns(L);
    }
    lua_pop(L, 1);

    kqOpenBoundedLib(L);

    // Over the bounded calls: the tracked ones call the function they replace
    // through Lua, the bounded ones call Lua's own in their frame.
    lua_getfield(L, LUA_GLOBALSINDEX, "coroutine");
    if (lua_istable(L, -1)) {
        Track(L, "resume", TrackedResume);
        Track(L, "wrap", TrackedWrap);
    }
    lua_settop(L, 0);
}

int CkqLuaSandbox::Load(const char* text, size_t length, const char* name) {
    return kqLuaCompile(L, text, length, 0, name);
}
