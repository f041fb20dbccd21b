// The sandboxed Lua state of the expression map.
#include "kqLuaSandbox.h"

#include "kqLuaBoundedLib.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The rare paths of the matcher, kept out of the hot loops it would otherwise swell.
#if defined(__GNUC__)
#define KQ_COLD __attribute__((noinline, cold))
#else
#define KQ_COLD
#endif

namespace {

// ---------------------------------------------------------------------------
// Pattern matching with a bounded depth and a step count. Lua's own matcher
// recurses once per pattern item and may backtrack without end; this one
// follows the same rules, charges every attempt to the run's budget and
// refuses nesting deeper than kqLuaMaxMatchDepth.

const char kEscape = '%';
const char kSpecials[] = "^$*+?.([%-";
const int kMaxCaptures = 32;
const ptrdiff_t kCapUnfinished = -1;
const ptrdiff_t kCapPosition = -2;
// A bracket class longer than this is turned into a table of the 256
// characters, once per call, so that testing a character costs one lookup; a
// shorter one is tested item by item and charged by its length.
const ptrdiff_t kShortClass = 32;
// Long classes one call keeps: more in one pattern are scanned and compiled
// again, and charged again.
const int kLongClasses = 4;
// Bytes of work between two charges of one loop over the subject.
const ptrdiff_t kMatchChunk = 4096;

// A long class as one call has seen it: where it ends, and, once a character
// was tested against it, the set of the characters it holds.
struct LongClass {
    const char* p;  // the class's '[', null while the slot is empty
    const char* end;
    bool compiled;
    unsigned char bits[32];
};

struct MatchState {
    const char* srcInit;
    const char* srcEnd;
    lua_State* L;
    CkqLuaSandbox* sandbox;
    int depth;
    int level;
    int nextLong;
    LongClass longs[kLongClasses];
    struct {
        const char* init;
        ptrdiff_t len;
    } capture[kMaxCaptures];
};

inline int Uchar(char c) { return static_cast<unsigned char>(c); }

int CheckCapture(MatchState* ms, int l) {
    l -= '1';
    if (l < 0 || l >= ms->level || ms->capture[l].len == kCapUnfinished)
        return luaL_error(ms->L, "invalid capture index");
    return l;
}

int CaptureToClose(MatchState* ms) {
    int level = ms->level;
    for (level--; level >= 0; level--)
        if (ms->capture[level].len == kCapUnfinished) return level;
    return luaL_error(ms->L, "invalid pattern capture");
}

// The end of a class found longer than kShortClass at `p`: kept once per
// call, the rest of the scan paid as it goes.
KQ_COLD const char* LongClassEnd(MatchState* ms, const char* open, const char* p) {
    for (const LongClass& seen : ms->longs)
        if (seen.p == open) return seen.end;
    ptrdiff_t scanned = p - open;
    while (*p != ']') {
        if (*p == '\0') luaL_error(ms->L, "malformed pattern (missing ']')");
        if (*(p++) == kEscape && *p != '\0') p++;
        if ((++scanned % kMatchChunk) == 0) ms->sandbox->Charge(ms->L, kMatchChunk / ptrdiff_t(kqLuaBytesPerStep));
    }
    ms->sandbox->Charge(ms->L, 1 + (scanned % kMatchChunk) / ptrdiff_t(kqLuaBytesPerStep));
    LongClass& kept = ms->longs[ms->nextLong];
    ms->nextLong = (ms->nextLong + 1) % kLongClasses;
    kept.p = open;
    kept.end = p + 1;
    kept.compiled = false;
    return p + 1;
}

const char* ClassEnd(MatchState* ms, const char* p) {
    switch (*p++) {
        case kEscape:
            if (*p == '\0') luaL_error(ms->L, "malformed pattern (ends with '%%')");
            return p + 1;
        case '[': {
            const char* open = p - 1;
            const char* longFrom = open + kShortClass;
            if (*p == '^') p++;
            do {
                if (*p == '\0') luaL_error(ms->L, "malformed pattern (missing ']')");
                if (*(p++) == kEscape && *p != '\0') p++;
                if (p > longFrom) return LongClassEnd(ms, open, p);
            } while (*p != ']');
            return p + 1;
        }
        default: return p;
    }
}

bool MatchClass(int c, int cl) {
    bool res;
    switch (std::tolower(cl)) {
        case 'a': res = std::isalpha(c); break;
        case 'c': res = std::iscntrl(c); break;
        case 'd': res = std::isdigit(c); break;
        case 'l': res = std::islower(c); break;
        case 'p': res = std::ispunct(c); break;
        case 's': res = std::isspace(c); break;
        case 'u': res = std::isupper(c); break;
        case 'w': res = std::isalnum(c); break;
        case 'x': res = std::isxdigit(c); break;
        case 'z': res = (c == 0); break;
        default: return cl == c;
    }
    return std::islower(cl) ? res : !res;
}

bool MatchBracketClass(int c, const char* p, const char* ec) {
    bool sig = true;
    if (*(p + 1) == '^') {
        sig = false;
        p++;
    }
    while (++p < ec) {
        if (*p == kEscape) {
            p++;
            if (MatchClass(c, Uchar(*p))) return sig;
        } else if (*(p + 1) == '-' && p + 2 < ec) {
            p += 2;
            if (Uchar(*(p - 2)) <= c && c <= Uchar(*p)) return sig;
        } else if (Uchar(*p) == c) {
            return sig;
        }
    }
    return !sig;
}

// The class from `p` (its '[') to `ec` (its ']') as a set of characters; the
// work, one unit per item and per character an item adds, is charged as it goes.
void CompileBracketClass(MatchState* ms, const char* p, const char* ec, unsigned char* bits) {
    std::memset(bits, 0, 32);
    auto add = [bits](int c) { bits[c >> 3] = static_cast<unsigned char>(bits[c >> 3] | (1 << (c & 7))); };
    unsigned char classesDone[32] = {};  // the letters of %a, %d, ... already added
    bool sig = true;
    if (*(p + 1) == '^') {
        sig = false;
        p++;
    }
    ptrdiff_t work = 0;
    while (++p < ec) {
        if (work >= kMatchChunk) {
            ms->sandbox->Charge(ms->L, work / ptrdiff_t(kqLuaBytesPerStep));
            work = 0;
        }
        ++work;
        if (*p == kEscape) {
            p++;
            const int cl = Uchar(*p);
            if (classesDone[cl >> 3] & (1 << (cl & 7))) continue;
            classesDone[cl >> 3] = static_cast<unsigned char>(classesDone[cl >> 3] | (1 << (cl & 7)));
            for (int c = 0; c < 256; ++c)
                if (MatchClass(c, cl)) add(c);
            work += 256;
        } else if (*(p + 1) == '-' && p + 2 < ec) {
            p += 2;
            for (int c = Uchar(*(p - 2)); c <= Uchar(*p); ++c) add(c);
            work += Uchar(*p) - Uchar(*(p - 2)) + 1;
        } else {
            add(Uchar(*p));
        }
    }
    ms->sandbox->Charge(ms->L, 1 + work / ptrdiff_t(kqLuaBytesPerStep));
    if (!sig)
        for (int i = 0; i < 32; ++i) bits[i] = static_cast<unsigned char>(~bits[i]);
}

// The table of the long bracket class from `p` to `ec`, compiled once per call
// in the slot where its end was kept (or in a new one, when that was reused).
KQ_COLD const unsigned char* LongClassTable(MatchState* ms, const char* p, const char* ec) {
    LongClass* slot = nullptr;
    for (LongClass& seen : ms->longs)
        if (seen.p == p) slot = &seen;
    if (!slot) {
        slot = &ms->longs[ms->nextLong];
        ms->nextLong = (ms->nextLong + 1) % kLongClasses;
        slot->p = p;
        slot->end = ec + 1;
        slot->compiled = false;
    }
    if (!slot->compiled) {
        CompileBracketClass(ms, p, ec, slot->bits);
        slot->compiled = true;  // left false if the charge stops the run halfway
    }
    return slot->bits;
}

// Whether c is in the bracket class from `p` to `ec`: a long class through its table.
inline bool MatchBracket(MatchState* ms, int c, const char* p, const char* ec) {
    if (ec - p <= kShortClass) return MatchBracketClass(c, p, ec);
    return (LongClassTable(ms, p, ec)[c >> 3] >> (c & 7)) & 1;
}

inline bool SingleMatch(MatchState* ms, int c, const char* p, const char* ep) {
    switch (*p) {
        case '.': return true;
        case kEscape: return MatchClass(c, Uchar(*(p + 1)));
        case '[': return MatchBracket(ms, c, p, ep - 1);
        default: return Uchar(*p) == c;
    }
}

// Bytes of work one test of a character against the item from `p` to `ep` takes.
ptrdiff_t TestCost(const char* p, const char* ep) {
    return (*p == '[' && ep - p <= kShortClass + 1) ? ep - p : 1;
}

const char* Match(MatchState* ms, const char* s, const char* p);

const char* MatchBalance(MatchState* ms, const char* s, const char* p) {
    if (*p == '\0' || *(p + 1) == '\0') luaL_error(ms->L, "unbalanced pattern");
    if (s >= ms->srcEnd || *s != *p) return nullptr;
    const int b = *p;
    const int e = *(p + 1);
    int open = 1;
    const char* start = s;
    const char* found = nullptr;
    while (++s < ms->srcEnd) {
        if (((s - start) % kMatchChunk) == 0) ms->sandbox->Charge(ms->L, kMatchChunk / ptrdiff_t(kqLuaBytesPerStep));
        if (*s == e) {
            if (--open == 0) {
                found = s + 1;
                break;
            }
        } else if (*s == b) {
            open++;
        }
    }
    ms->sandbox->Charge(ms->L, 1 + ((s - start) % kMatchChunk) / ptrdiff_t(kqLuaBytesPerStep));
    return found;
}

const char* MaxExpand(MatchState* ms, const char* s, const char* p, const char* ep) {
    // The longest run, paid a chunk at a time so that no long subject or
    // class runs unseen between two charges.
    const ptrdiff_t cost = TestCost(p, ep);
    const ptrdiff_t chunk = cost == 1 ? kMatchChunk : std::max<ptrdiff_t>(1, kMatchChunk / cost);
    const ptrdiff_t available = ms->srcEnd - s;
    ptrdiff_t i = 0;
    for (;;) {
        const ptrdiff_t from = i;
        const ptrdiff_t stop = std::min(available, i + chunk);
        while (i < stop && SingleMatch(ms, Uchar(*(s + i)), p, ep)) i++;
        if (i < stop || stop == available) {
            ms->sandbox->Charge(ms->L, 1 + (i - from) * cost / ptrdiff_t(kqLuaBytesPerStep));
            break;
        }
        ms->sandbox->Charge(ms->L, (i - from) * cost / ptrdiff_t(kqLuaBytesPerStep));
    }
    // Tries the longest run first, then one shorter at a time.
    while (i >= 0) {
        const char* res = Match(ms, s + i, ep + 1);
        if (res) return res;
        i--;
    }
    return nullptr;
}

const char* MinExpand(MatchState* ms, const char* s, const char* p, const char* ep) {
    for (;;) {
        const char* res = Match(ms, s, ep + 1);
        if (res) return res;
        if (s < ms->srcEnd && SingleMatch(ms, Uchar(*s), p, ep))
            s++;
        else
            return nullptr;
    }
}

const char* StartCapture(MatchState* ms, const char* s, const char* p, ptrdiff_t what) {
    const int level = ms->level;
    if (level >= kMaxCaptures) luaL_error(ms->L, "too many captures");
    ms->capture[level].init = s;
    ms->capture[level].len = what;
    ms->level = level + 1;
    const char* res = Match(ms, s, p);
    if (!res) ms->level--;
    return res;
}

const char* EndCapture(MatchState* ms, const char* s, const char* p) {
    const int l = CaptureToClose(ms);
    ms->capture[l].len = s - ms->capture[l].init;
    const char* res = Match(ms, s, p);
    if (!res) ms->capture[l].len = kCapUnfinished;
    return res;
}

const char* MatchCapture(MatchState* ms, const char* s, int l) {
    l = CheckCapture(ms, l);
    // A position capture holds no text: it matches nothing, as in Lua's matcher.
    if (ms->capture[l].len == kCapPosition) return nullptr;
    const size_t len = size_t(ms->capture[l].len);
    ms->sandbox->Charge(ms->L, 1 + ptrdiff_t(len / kqLuaBytesPerStep));
    if (size_t(ms->srcEnd - s) >= len && std::memcmp(ms->capture[l].init, s, len) == 0) return s + len;
    return nullptr;
}

const char* DoMatch(MatchState* ms, const char* s, const char* p) {
init:
    ms->sandbox->Charge(ms->L, 1);
    switch (*p) {
        case '(':
            if (*(p + 1) == ')') return StartCapture(ms, s, p + 2, kCapPosition);
            return StartCapture(ms, s, p + 1, kCapUnfinished);
        case ')': return EndCapture(ms, s, p + 1);
        case kEscape:
            switch (*(p + 1)) {
                case 'b':
                    s = MatchBalance(ms, s, p + 2);
                    if (!s) return nullptr;
                    p += 4;
                    goto init;
                case 'f': {
                    p += 2;
                    if (*p != '[') luaL_error(ms->L, "missing '[' after '%%f' in pattern");
                    const char* ep = ClassEnd(ms, p);
                    const char previous = (s == ms->srcInit) ? '\0' : *(s - 1);
                    // At the end of the subject *s is the terminating zero of the Lua string.
                    if (MatchBracket(ms, Uchar(previous), p, ep - 1) || !MatchBracket(ms, Uchar(*s), p, ep - 1))
                        return nullptr;
                    p = ep;
                    goto init;
                }
                default:
                    if (std::isdigit(Uchar(*(p + 1)))) {
                        s = MatchCapture(ms, s, Uchar(*(p + 1)));
                        if (!s) return nullptr;
                        p += 2;
                        goto init;
                    }
                    goto single;
            }
        case '\0': return s;
        case '$':
            if (*(p + 1) == '\0') return (s == ms->srcEnd) ? s : nullptr;
            goto single;
        default:
        single: {
            const char* ep = ClassEnd(ms, p);
            const bool m = s < ms->srcEnd && SingleMatch(ms, Uchar(*s), p, ep);
            switch (*ep) {
                case '?': {
                    const char* res;
                    if (m && (res = Match(ms, s + 1, ep + 1)) != nullptr) return res;
                    p = ep + 1;
                    goto init;
                }
                case '*': return MaxExpand(ms, s, p, ep);
                case '+': return m ? MaxExpand(ms, s + 1, p, ep) : nullptr;
                case '-': return MinExpand(ms, s, p, ep);
                default:
                    if (!m) return nullptr;
                    s++;
                    p = ep;
                    goto init;
            }
        }
    }
}

// Every nested attempt is one C frame. No Lua code runs while a match
// recurses (replacement functions run between matches), so one match's depth
// is all the C stack it takes.
const char* Match(MatchState* ms, const char* s, const char* p) {
    if (++ms->depth > kqLuaMaxMatchDepth) luaL_error(ms->L, "pattern too complex");
    const char* res = DoMatch(ms, s, p);
    --ms->depth;
    return res;
}

// Charges copying a capture or a match of `length` bytes; one of at most a
// step's bytes is paid by the match or the replacement that makes it.
inline void ChargeCopy(MatchState* ms, ptrdiff_t length) {
    if (length > ptrdiff_t(kqLuaBytesPerStep)) ms->sandbox->Charge(ms->L, length / ptrdiff_t(kqLuaBytesPerStep));
}

void PushOneCapture(MatchState* ms, int i, const char* s, const char* e) {
    if (i >= ms->level) {
        if (i == 0) {
            ms->sandbox->Charge(ms->L, 1 + (e - s) / ptrdiff_t(kqLuaBytesPerStep));
            lua_pushlstring(ms->L, s, size_t(e - s));
        }
        else
            luaL_error(ms->L, "invalid capture index");
    } else {
        const ptrdiff_t l = ms->capture[i].len;
        if (l == kCapUnfinished) luaL_error(ms->L, "unfinished capture");
        if (l == kCapPosition) {
            lua_pushinteger(ms->L, ms->capture[i].init - ms->srcInit + 1);
        } else {
            // Every push is paid, however short: finding a string may walk a
            // long chain of the string table when texts were built to collide.
            ms->sandbox->Charge(ms->L, 1 + l / ptrdiff_t(kqLuaBytesPerStep));
            lua_pushlstring(ms->L, ms->capture[i].init, size_t(l));
        }
    }
}

int PushCaptures(MatchState* ms, const char* s, const char* e) {
    const int levels = (ms->level == 0 && s) ? 1 : ms->level;
    luaL_checkstack(ms->L, levels, "too many captures");
    for (int i = 0; i < levels; i++) PushOneCapture(ms, i, s, e);
    return levels;
}

void InitMatch(MatchState& ms, lua_State* L, const char* s, size_t len) {
    ms.L = L;
    ms.sandbox = CkqLuaSandbox::Of(L);
    ms.srcInit = s;
    ms.srcEnd = s + len;
    ms.depth = 0;
    ms.level = 0;
    ms.nextLong = 0;
    for (LongClass& seen : ms.longs) seen.p = nullptr;
}

// A plain search, its comparisons charged so that a long needle over a long
// haystack cannot run unseen.
const char* FindPlain(MatchState& ms, const char* s1, size_t l1, const char* s2, size_t l2) {
    if (l2 == 0) return s1;
    if (l2 > l1) return nullptr;
    const char* init;
    l2--;
    l1 -= l2;
    const long long perCandidate = 1 + (long long)(l2 / kqLuaBytesPerStep);
    while (l1 > 0 && (init = static_cast<const char*>(std::memchr(s1, *s2, l1))) != nullptr) {
        ms.sandbox->Charge(ms.L, perCandidate + (init - s1) / ptrdiff_t(kqLuaBytesPerStep));
        init++;
        if (std::memcmp(init, s2 + 1, l2) == 0) return init - 1;
        l1 -= size_t(init - s1);
        s1 = init;
    }
    return nullptr;
}

int FindAux(lua_State* L, bool find) {
    size_t l1, l2;
    const char* s = luaL_checklstring(L, 1, &l1);
    const char* p = luaL_checklstring(L, 2, &l2);
    ptrdiff_t init = kqLuaRelativePosition(luaL_optinteger(L, 3, 1), l1) - 1;
    if (init < 0)
        init = 0;
    else if (size_t(init) > l1)
        init = ptrdiff_t(l1);
    MatchState ms;
    InitMatch(ms, L, s, l1);
    if (find && (lua_toboolean(L, 4) || std::strpbrk(p, kSpecials) == nullptr)) {
        const char* s2 = FindPlain(ms, s + init, l1 - size_t(init), p, l2);
        if (s2) {
            lua_pushinteger(L, s2 - s + 1);
            lua_pushinteger(L, lua_Integer(s2 - s + ptrdiff_t(l2)));
            return 2;
        }
    } else {
        const bool anchor = (*p == '^');
        if (anchor) p++;
        const char* s1 = s + init;
        do {
            ms.level = 0;
            const char* res = Match(&ms, s1, p);
            if (res) {
                if (find) {
                    lua_pushinteger(L, s1 - s + 1);
                    lua_pushinteger(L, res - s);
                    return PushCaptures(&ms, nullptr, nullptr) + 2;
                }
                return PushCaptures(&ms, s1, res);
            }
        } while (s1++ < ms.srcEnd && !anchor);
    }
    lua_pushnil(L);
    return 1;
}

int StrFind(lua_State* L) { return FindAux(L, true); }
int StrMatch(lua_State* L) { return FindAux(L, false); }

int GmatchAux(lua_State* L) {
    size_t ls;
    const char* s = lua_tolstring(L, lua_upvalueindex(1), &ls);
    const char* p = lua_tostring(L, lua_upvalueindex(2));
    MatchState ms;
    InitMatch(ms, L, s, ls);
    for (const char* src = s + size_t(lua_tointeger(L, lua_upvalueindex(3))); src <= ms.srcEnd; src++) {
        ms.level = 0;
        const char* e = Match(&ms, src, p);
        if (e) {
            lua_Integer next = e - s;
            if (e == src) next++;  // an empty match moves on by one
            lua_pushinteger(L, next);
            lua_replace(L, lua_upvalueindex(3));
            return PushCaptures(&ms, src, e);
        }
    }
    return 0;
}

int StrGmatch(lua_State* L) {
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    lua_settop(L, 2);
    lua_pushinteger(L, 0);
    lua_pushcclosure(L, GmatchAux, 3);
    return 1;
}

void AddString(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
    size_t l;
    const char* news = lua_tolstring(ms->L, 3, &l);
    ms->sandbox->Charge(ms->L, 1 + (long long)(l / kqLuaBytesPerStep));
    for (size_t i = 0; i < l; i++) {
        if (news[i] != kEscape) {
            luaL_addchar(b, news[i]);
        } else {
            i++;  // the character after the escape; the string's zero when it ends the text
            if (!std::isdigit(Uchar(news[i]))) {
                luaL_addchar(b, news[i]);
            } else if (news[i] == '0') {
                ChargeCopy(ms, e - s);
                luaL_addlstring(b, s, size_t(e - s));
            } else {
                PushOneCapture(ms, news[i] - '1', s, e);
                luaL_addvalue(b);
            }
        }
    }
}

void AddValue(MatchState* ms, luaL_Buffer* b, const char* s, const char* e) {
    lua_State* L = ms->L;
    switch (lua_type(L, 3)) {
        case LUA_TNUMBER:
        case LUA_TSTRING: AddString(ms, b, s, e); return;
        case LUA_TFUNCTION: {
            lua_pushvalue(L, 3);
            const int n = PushCaptures(ms, s, e);
            ms->sandbox->CallBack(L, n, 1);
            break;
        }
        case LUA_TTABLE:
            PushOneCapture(ms, 0, s, e);
            lua_gettable(L, 3);
            break;
    }
    if (!lua_toboolean(L, -1)) {
        lua_pop(L, 1);
        ChargeCopy(ms, e - s);
        lua_pushlstring(L, s, size_t(e - s));  // keeps the matched text
    } else if (!lua_isstring(L, -1)) {
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    }
    luaL_addvalue(b);
}

int StrGsub(lua_State* L) {
    size_t srcl;
    const char* src = luaL_checklstring(L, 1, &srcl);
    const char* p = luaL_checkstring(L, 2);
    const int tr = lua_type(L, 3);
    const lua_Integer maxS = luaL_optinteger(L, 4, lua_Integer(srcl) + 1);
    const bool anchor = (*p == '^');
    if (anchor) p++;
    luaL_argcheck(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                  "string/function/table expected");
    // The buffer lives in Lua's memory, not in this frame: a replacement
    // function may call gsub again, and Lua's buffer is BUFSIZ bytes.
    luaL_Buffer& b = *static_cast<luaL_Buffer*>(lua_newuserdata(L, sizeof(luaL_Buffer)));
    luaL_buffinit(L, &b);
    MatchState ms;
    InitMatch(ms, L, src, srcl);
    lua_Integer n = 0;
    while (n < maxS) {
        ms.level = 0;
        const char* e = Match(&ms, src, p);
        if (e) {
            n++;
            AddValue(&ms, &b, src, e);
        }
        if (e && e > src)
            src = e;
        else if (src < ms.srcEnd)
            luaL_addchar(&b, *src++);
        else
            break;
        if (anchor) break;
    }
    luaL_addlstring(&b, src, size_t(ms.srcEnd - src));
    luaL_pushresult(&b);
    lua_pushinteger(L, n);
    return 2;
}

// ---------------------------------------------------------------------------
// The messages of a refused allocation, kept in the registry so that the
// allocator can raise one without allocating: a run stopped by its time (the
// chunk's, a call's, the evaluation's) and a table past its size.

const char kLateMessageKeys[3] = {};
const char kTableMessageKey = 0;

std::string TableMessage() {
    return "not enough memory: a table holds at most " + std::to_string(kqLuaMaxHashNodes) +
           " keys outside its array part";
}

// Raises the kept message under `key` on the thread that allocates; a refused
// block raises here what Lua would raise as a memory error right after. A
// thread that is not running (a coroutine about to be resumed, or just
// finished) is left alone: Lua then raises its memory error where it is.
void RaiseKept(lua_State* running, const char* key) {
    lua_Debug ar;
    if (lua_status(running) != 0 || !lua_getstack(running, 0, &ar)) return;
    lua_pushlightuserdata(running, const_cast<char*>(key));
    lua_rawget(running, LUA_REGISTRYINDEX);
    lua_error(running);
}

void LateMessage(char* why, size_t size, bool evaluation, double seconds) {
    if (evaluation)
        std::snprintf(why, size, "script stopped: the evaluation ran for more than %g seconds", seconds);
    else
        std::snprintf(why, size, "script stopped: it ran for more than %g seconds", seconds);
}

// ---------------------------------------------------------------------------
// Other library calls whose work grows with their data.

int StrRep(lua_State* L) {
    size_t l;
    const char* s = luaL_checklstring(L, 1, &l);
    const lua_Integer n = luaL_checkinteger(L, 2);
    if (n <= 0 || l == 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    if (size_t(n) > kqLuaMemoryLimit / l) return luaL_error(L, "resulting string too large");
    CkqLuaSandbox::Of(L)->Charge(L, n + (long long)(size_t(n) * l / kqLuaBytesPerStep));
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (lua_Integer i = 0; i < n; i++) luaL_addlstring(&b, s, l);
    luaL_pushresult(&b);
    return 1;
}

// xpcall with its handler run after the call has unwound. Lua runs a handler
// where the error was raised, and an error raised by the budget comes from
// inside the count hook, where hooks are off: a handler that loops would never
// be stopped. Run afterwards, the handler is an ordinary, bounded call.
int XpcallChecked(lua_State* L) {
    luaL_checkany(L, 2);
    lua_settop(L, 2);
    lua_pushvalue(L, 1);
    CkqLuaSandbox* sandbox = CkqLuaSandbox::Of(L);
    if (sandbox->CallBackProtected(L, 0, LUA_MULTRET) == 0) {
        lua_pushboolean(L, 1);
        lua_replace(L, 2);
        return lua_gettop(L) - 1;
    }
    lua_pushvalue(L, 2);
    lua_insert(L, -2);
    sandbox->CallBack(L, 1, 1);
    lua_pushboolean(L, 0);
    lua_insert(L, -2);
    return 2;
}

void Remove(lua_State* L, const char* name) {
    lua_pushnil(L);
    lua_setfield(L, -2, name);
}

// coroutine.resume, and the functions that coroutine.wrap makes, run their
// coroutine as the sandbox's running thread, so that the watchdog reaches it.
// Upvalue 1 is the library's function; upvalue 2, for wrap, the coroutine.
int TrackedResume(lua_State* L) {
    lua_State* thread = lua_tothread(L, lua_isnone(L, lua_upvalueindex(2)) ? 1 : lua_upvalueindex(2));
    CkqLuaSandbox* sandbox = CkqLuaSandbox::Of(L);
    lua_State* previous = thread ? sandbox->EnterThread(thread) : nullptr;
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    const int status = lua_pcall(L, lua_gettop(L) - 1, LUA_MULTRET, 0);
    if (thread) sandbox->EnterThread(previous);
    sandbox->Charge(L, 0);  // a run stopped inside the coroutine stops here too
    if (status != 0) return lua_error(L);
    return lua_gettop(L);
}

int TrackedWrap(lua_State* L) {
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

CkqLuaSandbox::CkqLuaSandbox() {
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
    // Only growth is refused: Lua counts on a smaller block always being given.
    if (newSize > oldSize && self->AllocationPastTime()) return nullptr;
    if (oldSize == 0 && kqLuaIsLargeNodeVector(newSize)) {
        self->NoteTrip(LUA_ERRMEM, TableMessage());
        if (self->bMessagesKept) RaiseKept(self->pThread ? self->pThread : self->L, &kTableMessageKey);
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
// count hook's sight, stops within one allocation. The running thread gets the
// time message as its error, read from the registry (which neither allocates
// nor collects) where CloseUnsafe put it; where it has none, Lua raises its
// memory error, the run noted as stopped by its time all the same.
bool CkqLuaSandbox::AllocationPastTime() {
    const int expired = lExpired.load(std::memory_order_acquire);
    if (expired == kNotExpired) return false;
    const bool evaluation = expired == kEvaluationExpired;
    if (!evaluation && lExpiredRun.load(std::memory_order_relaxed) != lRun.load(std::memory_order_relaxed))
        return false;
    const double seconds = evaluation ? oLimits.dEvaluationSeconds : dRunSeconds.load(std::memory_order_relaxed);
    const char* key = evaluation                            ? &kLateMessageKeys[2]
                      : seconds == oLimits.dCallSeconds  ? &kLateMessageKeys[1]
                      : seconds == oLimits.dChunkSeconds ? &kLateMessageKeys[0]
                                                         : nullptr;
    if (!bTripped) {
        char why[128];
        LateMessage(why, sizeof why, evaluation, seconds);
        NoteTrip(LUA_ERRRUN, why);
    }
    if (key && bMessagesKept) RaiseKept(pThread ? pThread : L, key);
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
    // of an earlier run, goes back to the usual one.
    if (interval != kqLuaHookInterval || lua_gethookmask(state) != LUA_MASKCOUNT)
        lua_sethook(state, Hook, LUA_MASKCOUNT, kqLuaHookInterval);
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
    kqLuaSetFunction(L, "xpcall", XpcallChecked);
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
        kqLuaSetFunction(L, "find", StrFind);
        kqLuaSetFunction(L, "match", StrMatch);
        kqLuaSetFunction(L, "gmatch", StrGmatch);
        kqLuaSetFunction(L, "gsub", StrGsub);
        // The old name stays the same function as the new one.
        lua_getfield(L, -1, "gfind");
        const bool hasGfind = !lua_isnil(L, -1);
        lua_pop(L, 1);
        if (hasGfind) {
            lua_getfield(L, -1, "gmatch");
            lua_setfield(L, -2, "gfind");
        }
        kqLuaSetFunction(L, "rep", StrRep);
    }
    lua_pop(L, 1);

    kqOpenBoundedLib(L);

    const double lateSeconds[3] = {oLimits.dChunkSeconds, oLimits.dCallSeconds, oLimits.dEvaluationSeconds};
    for (int i = 0; i < 3; ++i) {
        char why[128];
        LateMessage(why, sizeof why, i == 2, lateSeconds[i]);
        lua_pushlightuserdata(L, const_cast<char*>(&kLateMessageKeys[i]));
        lua_pushstring(L, why);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }
    lua_pushlightuserdata(L, const_cast<char*>(&kTableMessageKey));
    lua_pushstring(L, TableMessage().c_str());
    lua_rawset(L, LUA_REGISTRYINDEX);
    bMessagesKept = true;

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
    if (!kqLuaCheckSource(L, text, length)) return LUA_ERRSYNTAX;
    // Charged without raising: nothing protects this call, and the text is
    // compiled under a fresh budget that holds any text within the cap.
    const long long steps = kqLuaCompileSteps(length);
    lSpent += steps;
    lTotal += steps;
    return luaL_loadbuffer(L, text, length, name);
}
