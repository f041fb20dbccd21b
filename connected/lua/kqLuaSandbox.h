// A Lua 5.1 state for text that arrives inside scene files: it reaches no file,
// stream, process, native code or host memory, and every run in it is bounded
// in steps, time and memory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

/// All the memory one state may hold: far beyond any expression, far below the machine.
constexpr size_t kqLuaMemoryLimit = size_t(256) << 20;
/// Steps for running the chunk once: room for Helpers to build tables, about a second of looping.
constexpr long long kqLuaChunkSteps = 100000000LL;
/// Steps for one call of f: a thousand times a preset's need, yet a fraction of a millisecond.
constexpr long long kqLuaCallSteps = 100000LL;
/// Instructions between two budget checks: nothing per point, little overshoot when stopping.
constexpr int kqLuaHookInterval = 1000;
/// Instructions between two budget checks of a coroutine: a thread's last instructions, after
/// its last check, are never counted, so a coroutine's creation is charged this many steps for
/// them. Measured, the checks add about 0.1 ns to each instruction a coroutine runs (4%; 2.4%
/// at 250), and nothing to the main thread's.
constexpr int kqLuaThreadHookInterval = 100;
/// Wall-clock bound of the chunk, for library work no instruction count sees (very long strings).
constexpr double kqLuaChunkSeconds = 10.0;
/// Wall-clock bound of one call of f, for the same reason.
constexpr double kqLuaCallSeconds = 1.0;
/// Steps for a whole evaluation, chunk and every call: 4,000 a point at 1M points, ten times a heavy helper.
constexpr long long kqLuaEvaluationSteps = 4000000000LL;
/// Wall-clock bound of a whole evaluation, compiling included: at 1M points still 70 times what the heaviest
/// preset text takes, and twice what the evaluation's steps take in plain Lua, so that those end it first.
constexpr double kqLuaEvaluationSeconds = 15.0;
/// Wall-clock bound of a whole evaluation of a text that a limit stopped before, until the text
/// changes: a value that makes it fast works at once, and a text stopped at every evaluation holds
/// the host about this long each time, whatever its inputs do.
constexpr double kqLuaShortSeconds = 1.0;
/// How often the watchdog looks at the running call: a run ends at most this far past its time.
constexpr double kqLuaWatchdogTick = 0.01;
/// Bytes that print writes in one evaluation, Helpers and every point together: a screenful of
/// diagnostics, not a farm job's disk.
constexpr size_t kqLuaPrintBytes = size_t(64) << 10;
/// Bytes of a Lua message that reach the log: a long traceback, not a scene's worth of text.
constexpr size_t kqLuaMessageBytes = 4096;
/// Nesting of the pattern matcher, one C frame per level: far from the end of any C stack.
constexpr int kqLuaMaxMatchDepth = 200;
/// Bytes of copying, scanning or compiling that count as one step (about one instruction's time).
constexpr size_t kqLuaBytesPerStep = 64;
/// Bytes of source one compilation takes: far beyond any expression and its
/// helpers, while the compiler's worst case (one long chain of and, quadratic
/// in its length) stays under a second: a quarter of one measured here.
constexpr size_t kqLuaMaxSourceBytes = size_t(64) << 10;
/// Time of one step, one plain Lua instruction, as measured on the machines
/// that set these bounds: work that only a clock sees (the compiler's) is
/// charged at this rate.
constexpr double kqLuaStepNanoseconds = 3.65;
/// C stack that library calls calling back into Lua (sort's comparator,
/// gsub's function, load's reader, print's tostring, ...) may take, one inside
/// another, below the frame that made the sandbox. Every such nesting measured
/// takes under 1.3 KB a level and meets liblua's own bound of 200 levels of C
/// calls first, at under 260 KB; this holds the stack, well inside a Windows
/// main thread's 1 MB, should a level ever take more.
constexpr size_t kqLuaMaxCallbackStack = size_t(256) << 10;

/// The limits a sandbox takes when it is created: the constants above, unless
/// a test has changed them.
struct CkqLuaLimits {
    long long lChunkSteps = kqLuaChunkSteps;
    double dChunkSeconds = kqLuaChunkSeconds;
    long long lCallSteps = kqLuaCallSteps;
    double dCallSeconds = kqLuaCallSeconds;
    long long lEvaluationSteps = kqLuaEvaluationSteps;
    double dEvaluationSeconds = kqLuaEvaluationSeconds;
    double dShortSeconds = kqLuaShortSeconds;

    /// The short budget: the whole evaluation within dShortSeconds and the
    /// same share of its steps, no run or call beyond that.
    CkqLuaLimits Shortened() const;
};

/// Strings order by their bytes on the thread that makes this, for as long as
/// it lives; every other part of the thread's locale stays as it was. Lua
/// compares two strings with strcoll inside one instruction, out of reach of
/// hooks and clocks, and a locale's collation can take a microsecond a byte.
/// Made and destroyed on the same thread.
class CkqLuaByteCollation {
public:
    CkqLuaByteCollation();
    ~CkqLuaByteCollation();
    CkqLuaByteCollation(const CkqLuaByteCollation&) = delete;
    CkqLuaByteCollation& operator=(const CkqLuaByteCollation&) = delete;

    /// False when the thread's collation could not be set: strings may then
    /// compare by a collation far slower than their bytes.
    bool Active() const { return bActive; }

private:
    bool bActive = false;
#ifdef _WIN32
    bool bChanged = false;    // the thread's collation was set here
    bool bWasGlobal = false;  // the thread had the process's locale, not one of its own
    std::string szPreviousCollation;
#else
    void* pLocale = nullptr;    // the thread's locale with byte collation (a locale_t)
    void* pPrevious = nullptr;  // the one it replaces
#endif
};

/// True when a Lua error raised outside every protected call of the sandbox's
/// state has landed here instead of ending the process. Use it as the
/// condition of an if, in the function that goes on to call into the state:
/// the state may only be closed afterwards.
#define KQ_LUA_GUARD(sandbox) (setjmp((sandbox).ArmGuard()) != 0)

class CkqLuaSandbox {
public:
    /// Creates the state with its own capped allocator and panic function, and
    /// starts the evaluation's clock and its watchdog, under `limits`.
    /// State() is null when even that did not fit.
    explicit CkqLuaSandbox(const CkqLuaLimits& limits = LimitsForNewSandboxes());
    /// Stops the watchdog, then closes the state under a fresh call budget.
    ~CkqLuaSandbox();
    CkqLuaSandbox(const CkqLuaSandbox&) = delete;
    CkqLuaSandbox& operator=(const CkqLuaSandbox&) = delete;

    lua_State* State() const { return L; }
    /// False when the thread's strings could not be made to order by their
    /// bytes: no state is made then, since one comparison could run unbounded.
    bool CollatesByBytes() const { return oCollation.Active(); }

    /// After the standard libraries are open: takes away every way out of the
    /// state (files, streams, processes, native code, the registry, hooks,
    /// finalisers, precompiled chunks) and puts bounded versions in place of
    /// the library calls whose work no instruction count sees.
    void CloseUnsafe();

    /// A fresh budget for running the chunk.
    void ArmChunk() { Arm(oLimits.lChunkSteps, oLimits.dChunkSeconds); }
    /// A fresh budget for one call of f, the count hook set anew.
    void ArmCall() { Arm(oLimits.lCallSteps, oLimits.dCallSeconds); }
    /// A fresh budget for the next call of f after a call that did not trip:
    /// the hook stays as it is, so this costs a few stores per point. The
    /// instructions since the hook last counted go to this call, which errs on
    /// the safe side by less than one hook interval.
    void NextCall() {
        lSpent = 0;
        lRun.store(lRun.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    /// The limits the sandbox was created with.
    const CkqLuaLimits& Limits() const { return oLimits; }

    /// True once the current run went past its steps, its time or the memory
    /// limit, even when the text caught the error itself.
    bool Tripped() const { return bTripped; }
    /// LUA_ERRMEM when the memory limit stopped the run, LUA_ERRRUN otherwise.
    int TripStatus() const { return lTripStatus; }
    /// The message of what stopped the run.
    const std::string& TripMessage() const { return szTripMessage; }
    /// What a memory error of the current run stands for when it came from a
    /// block of a table's hash part past kqLuaMaxHashNodes, which the
    /// allocator refuses; empty otherwise. Such a refusal stops nothing: the
    /// text may catch the error and go on.
    const std::string& RefusalNote() const { return szRefusalNote; }
    /// Steps counted so far in the whole evaluation.
    long long EvaluationSteps() const { return lTotal; }
    /// True when a limit stopped the run (its steps, its time, the
    /// evaluation's, or the memory cap), not an error that escaped every
    /// protected call.
    bool StoppedByLimit() const { return bTripped && !bEscaped; }

    /// How many of `bytes` more bytes of printed output fit in the
    /// evaluation's bound; the rest are counted as dropped.
    size_t TakeOutput(size_t bytes) {
        const size_t kept = bytes < kqLuaPrintBytes - lPrinted ? bytes : kqLuaPrintBytes - lPrinted;
        lPrinted += kept;
        lDroppedBytes += bytes - kept;
        return kept;
    }
    /// Counts a print call that dropped some of its output.
    void CountCutPrint() { ++lCutPrints; }
    /// Bytes of printed output dropped so far, and the print calls they came from.
    unsigned long long DroppedOutputBytes() const { return lDroppedBytes; }
    unsigned long long CutPrints() const { return lCutPrints; }

    /// Adds work done outside the interpreter to the current run; stops the
    /// run with a Lua error (raised on `state`) when it goes past its steps or
    /// the watchdog has found it past its time.
    void Charge(lua_State* state, long long steps) {
        lSpent += steps;
        lTotal += steps;
        if (bTripped || lSpent > lBudget || lTotal > oLimits.lEvaluationSteps ||
            lExpired.load(std::memory_order_relaxed) != kNotExpired)
            CheckLimits(state, 1);
    }

    /// The landing place of KQ_LUA_GUARD, armed for the panic function.
    std::jmp_buf& ArmGuard() {
        bGuarded = true;
        return oGuard;
    }

    /// Limits that every sandbox created afterwards takes; a test shortens
    /// them and puts the constants back when it is done.
    static CkqLuaLimits& LimitsForNewSandboxes();

    /// lua_call for library calls that call back into Lua; raises a "C stack
    /// overflow" error on `state` instead when the callbacks under way have
    /// taken kqLuaMaxCallbackStack of the C stack. An error raised inside
    /// unwinds through this call as through Lua's own, so that an xpcall
    /// handler sees the whole stack where it was raised.
    void CallBack(lua_State* state, int nargs, int nresults) {
        const char* here = static_cast<const char*>(__builtin_frame_address(0));
        if (here < pStackBase && size_t(pStackBase - here) > kqLuaMaxCallbackStack)
            luaL_error(state, "C stack overflow");
        lua_call(state, nargs, nresults);
    }

    /// Compiles source text into a function pushed on the stack and returns 0;
    /// on failure pushes the message and returns the loader's status, as
    /// kqLuaCompile does. A compilation that goes past the run's budget fails,
    /// with the run stopped. Raises nothing but a memory error for the chunk's
    /// name, which KQ_LUA_GUARD catches.
    int Load(const char* text, size_t length, const char* name);

    /// Steps that work already done adds to the current run, without stopping
    /// it: the next count or charge does, where raising an error is safe.
    void Count(long long steps) {
        lSpent += steps;
        lTotal += steps;
    }

    /// The sandbox that owns a state, from inside a hook or a library call;
    /// null for a state that no sandbox made.
    static CkqLuaSandbox* Of(lua_State* state) {
        void* owner = nullptr;
        return lua_getallocf(state, &owner) == &Allocate ? static_cast<CkqLuaSandbox*>(owner) : nullptr;
    }

    /// Gives a coroutine just made the count hook of coroutines, in place of
    /// the one it took from the thread that made it.
    void HookNewThread(lua_State* thread) { lua_sethook(thread, Hook, LUA_MASKCOUNT, kqLuaThreadHookInterval); }

    /// The coroutine that runs now, so that the watchdog reaches it too; null
    /// when the main thread runs. Returns the one it replaces.
    lua_State* EnterThread(lua_State* thread);

private:
    enum { kNotExpired, kRunExpired, kEvaluationExpired };

    void Arm(long long steps, double seconds) {
        lSpent = 0;
        lBudget = steps;
        dRunSeconds.store(seconds, std::memory_order_relaxed);
        lRun.store(lRun.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        bTripped = false;
        bEscaped = false;
        szRefusalNote.clear();
        lua_sethook(L, Hook, LUA_MASKCOUNT, kqLuaHookInterval);
    }

    static void* Allocate(void* owner, void* block, size_t oldSize, size_t newSize);
    // Once the watchdog has found the run late: notes it as stopped by its
    // time and returns true, for Lua's memory error. False while the run is in time.
    bool AllocationPastTime();
    // The first limit that stops a run names what stopped it; later ones change nothing.
    void NoteTrip(int status, const std::string& message);
    static void Hook(lua_State* state, lua_Debug* ar);
    static int Panic(lua_State* state);
    // Stops the run when it is past one of its limits; returns otherwise.
    void CheckLimits(lua_State* state, int level);
    // Raises the error that ends the run and makes every later instruction of
    // the run raise it again, so that a pcall in the text cannot carry on.
    [[noreturn]] void Stop(lua_State* state, int level, const char* why);
    // The watchdog's loop: a run or the evaluation past its time gets the
    // every-instruction hook, with calls hooked too, on every thread that runs.
    void Watch();

    // First, so that it is set before the state exists and put back after the state is closed.
    CkqLuaByteCollation oCollation;
    lua_State* L = nullptr;
    const CkqLuaLimits oLimits;
    size_t lUsed = 0;
    long long lSpent = 0;
    long long lBudget = kqLuaChunkSteps;
    long long lTotal = 0;
    bool bTripped = false;
    bool bEscaped = false;
    int lTripStatus = 0;
    // The frame that made the sandbox, where the C stack that callbacks take is counted from.
    const char* pStackBase = nullptr;
    std::string szTripMessage;
    std::string szRefusalNote;
    size_t lPrinted = 0;
    unsigned long long lDroppedBytes = 0;
    unsigned long long lCutPrints = 0;
    bool bGuarded = false;
    std::jmp_buf oGuard;

    // Shared with the watchdog.
    std::chrono::steady_clock::time_point oEvaluationStart = std::chrono::steady_clock::now();
    std::atomic<unsigned long long> lRun{0};  // changes at every new run or call
    std::atomic<double> dRunSeconds{kqLuaChunkSeconds};
    std::atomic<int> lExpired{kNotExpired};
    std::atomic<unsigned long long> lExpiredRun{0};
    std::mutex oWatchMutex;  // guards pThread and bQuit, and the watchdog's hooks
    std::condition_variable oWatchWake;
    lua_State* pThread = nullptr;
    bool bQuit = false;
    std::thread oWatchdog;
};
