// Strings compare by their bytes while an expression runs, whatever collation
// the host's locale has: one comparison is one instruction that no hook or
// clock interrupts, and a locale's collation can take a microsecond a byte.
// The host's collation is back once the evaluation is over.
#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "expression_fixture.h"
#include "run_program.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <locale.h>
#endif
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace XSI;
namespace fs = std::filesystem;

#ifndef _WIN32
// A program found on PATH, or an empty path.
fs::path OnPath(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        std::error_code ignored;
        if (end > start && fs::is_regular_file(candidate, ignored)) return candidate;
        start = end + 1;
    }
    return {};
}
#endif

// The calling thread collating as en_US.UTF-8 does (slow, and "a" before
// "B") while this lives; made with localedef into a private folder where the
// machine has no such locale.
class SlowCollation {
public:
    SlowCollation() {
#ifdef _WIN32
        const char* before = std::setlocale(LC_COLLATE, nullptr);
        szBefore = before ? before : "C";
        for (const char* name : {"English_United States.1252", "en-US", "English"})
            if (std::setlocale(LC_COLLATE, name)) {
                bSet = true;
                return;
            }
        szWhyNot = "this C library knows no English collation";
#else
        oLocale = newlocale(LC_COLLATE_MASK | LC_CTYPE_MASK, "en_US.UTF-8", locale_t(0));
        if (oLocale == locale_t(0)) MakeLocale();
        if (oLocale == locale_t(0)) return;
        oBefore = uselocale(oLocale);
        bSet = true;
#endif
    }
    ~SlowCollation() {
#ifdef _WIN32
        if (bSet) std::setlocale(LC_COLLATE, szBefore.c_str());
#else
        if (bSet) uselocale(oBefore);
        if (oLocale != locale_t(0)) freelocale(oLocale);
        std::error_code ignored;
        if (!oDir.empty()) fs::remove_all(oDir, ignored);
#endif
    }
    bool Set() const { return bSet; }
    const std::string& WhyNot() const { return szWhyNot; }

    // True when the thread still collates as this set it.
    bool Current() const {
#ifdef _WIN32
        return std::strcoll("a", "B") < 0;
#else
        return uselocale(locale_t(0)) == oLocale && std::strcoll("a", "B") < 0;
#endif
    }

private:
#ifndef _WIN32
    void MakeLocale() {
        const fs::path localedef = OnPath("localedef");
        if (localedef.empty()) {
            szWhyNot = "en_US.UTF-8 is not installed and localedef is missing";
            return;
        }
        oDir = kvtest::MakeScratchDir("korvane-locale");
        const kvtest::ProgramStatus made =
            kvtest::RunProgramStatus(localedef, {"-i", "en_US", "-f", "UTF-8", (oDir / "en_US.UTF-8").string()},
                                     oDir / "localedef.out");
        if (!made.started || !made.exited || !fs::exists(oDir / "en_US.UTF-8" / "LC_COLLATE")) {
            szWhyNot = "localedef could not make en_US.UTF-8 (is the locales package installed?)";
            return;
        }
        const char* given = std::getenv("LOCPATH");
        const std::string before = given ? given : "";
        setenv("LOCPATH", oDir.c_str(), 1);
#ifdef __SANITIZE_ADDRESS__
        __lsan_disable();  // glibc never frees the search path it makes of LOCPATH
#endif
        oLocale = newlocale(LC_COLLATE_MASK | LC_CTYPE_MASK, "en_US.UTF-8", locale_t(0));
#ifdef __SANITIZE_ADDRESS__
        __lsan_enable();
#endif
        if (given)
            setenv("LOCPATH", before.c_str(), 1);
        else
            unsetenv("LOCPATH");
        if (oLocale == locale_t(0)) szWhyNot = "the en_US.UTF-8 made by localedef does not load";
    }

    locale_t oLocale = locale_t(0);
    locale_t oBefore = locale_t(0);
    fs::path oDir;
#else
    std::string szBefore;
#endif
    bool bSet = false;
    std::string szWhyNot;
};

// What plain Lua answers for `expression` on this thread, as a number.
double PlainLua(const std::string& expression) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    const std::string code = "return " + expression;
    double result = -1.0;
    if (luaL_loadstring(L, code.c_str()) == 0 && lua_pcall(L, 0, 1, 0) == 0) result = lua_tonumber(L, -1);
    lua_close(L);
    return result;
}

#ifdef _WIN32
// Whether the C library that Lua links can give one thread a locale of its own.
bool ThreadLocalesAvailable() {
    HMODULE crt = GetModuleHandleA("msvcrt.dll");
    return crt && GetProcAddress(crt, "_configthreadlocale");
}
#endif

using ExpressionCollation = kvtest::ExpressionMapTest;

// Each expression gives 1 when strings order by their bytes and 0 in the
// slow locale, as plain Lua shows on the same thread.
TEST_F(ExpressionCollation, StringsOrderByTheirBytesAndTheHostsCollationComesBack) {
    SlowCollation slow;
    if (!slow.Set()) GTEST_SKIP() << slow.WhyNot();
    const char* expressions[] = {
        "(\"B\" < \"a\") and 1 or 0",
        "(\"a\" <= \"B\") and 0 or 1",
        "(function() local t = {\"a\", \"B\"} table.sort(t) return t[1] == \"B\" and 1 or 0 end)()",
    };
    for (const char* expression : expressions) {
        SCOPED_TRACE(expression);
        ASSERT_EQ(PlainLua(expression), 0.0) << "the locale does not collate \"a\" before \"B\"";
        Set(L"Expression", CValue(CString::FromUtf8(expression)));
#ifdef _WIN32
        if (!ThreadLocalesAvailable()) {
            // No byte order on this thread alone: the map refuses to run rather than compare unbounded.
            EXPECT_EQ(UpdateOnce(), CStatus::Fail);
            EXPECT_TRUE(LogContains(L"cannot give this thread a byte order of strings")) << LogDump();
            EXPECT_TRUE(slow.Current());
            continue;
        }
#endif
        ASSERT_EQ(UpdateOnce(), CStatus::OK) << LogDump();
        for (double w : Weights(map)) EXPECT_EQ(w, 1.0);
        EXPECT_TRUE(slow.Current());
    }
}

// 4 MiB of U+20000 compared with itself: in the slow locale strcoll takes
// seconds over it, past the call's clock, inside one instruction. By bytes it
// takes no time worth a clock, at every point.
TEST_F(ExpressionCollation, AHugeComparisonStaysWithinTheCallsClock) {
    SlowCollation slow;
    if (!slow.Set()) GTEST_SKIP() << slow.WhyNot();
#ifdef _WIN32
    if (!ThreadLocalesAvailable()) GTEST_SKIP() << "this C library has no locale of a thread's own";
#endif
    CkqLuaLimits limits = kvtest::SlowMachineLimits();
    limits.dCallSeconds = 0.25;
    kvtest::LimitsForTest clocks(limits);
    Set(L"Helpers", CValue(L"S = string.rep('\\240\\160\\128\\128', 2^20)"));
    Set(L"Expression", CValue(L"(S < S) and 0.25 or 0.75"));
    ASSERT_EQ(UpdateOnce(), CStatus::OK) << LogDump();
    for (double w : Weights(map)) EXPECT_EQ(w, 0.75);
    EXPECT_TRUE(ErrorLines().empty()) << LogDump();
    EXPECT_TRUE(slow.Current());
}

}  // namespace
