// Lua's pattern calls of the expression sandbox.
#include "kqLuaPatterns.h"

#include <cctype>
#include <cstring>

#include "kqLuaBoundedLib.h"
#include "kqLuaSandbox.h"

// The rare paths of the matcher, kept out of the hot loops it would otherwise swell.
#if defined(__GNUC__)
#define KQ_COLD __attribute__((noinline, cold))
#else
#define KQ_COLD
#endif

namespace {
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

// What the C library says of each character, asked once when the calls are
// put in place, so that a test of a class is a lookup rather than a call into
// the library: its lower-case form and its classes.
enum : unsigned short {
    kAlpha = 1 << 0,
    kCntrl = 1 << 1,
    kDigit = 1 << 2,
    kLower = 1 << 3,
    kPunct = 1 << 4,
    kSpace = 1 << 5,
    kUpper = 1 << 6,
    kAlnum = 1 << 7,
    kXdigit = 1 << 8,
};

struct CharClasses {
    unsigned char lower[256];
    unsigned short flags[256];
};

void FillCharClasses(CharClasses& classes) {
    for (int c = 0; c < 256; ++c) {
        classes.lower[c] = static_cast<unsigned char>(std::tolower(c));
        unsigned short flags = 0;
        if (std::isalpha(c)) flags |= kAlpha;
        if (std::iscntrl(c)) flags |= kCntrl;
        if (std::isdigit(c)) flags |= kDigit;
        if (std::islower(c)) flags |= kLower;
        if (std::ispunct(c)) flags |= kPunct;
        if (std::isspace(c)) flags |= kSpace;
        if (std::isupper(c)) flags |= kUpper;
        if (std::isalnum(c)) flags |= kAlnum;
        if (std::isxdigit(c)) flags |= kXdigit;
        classes.flags[c] = flags;
    }
}

struct MatchState {
    const char* srcInit;
    const char* srcEnd;
    lua_State* L;
    CkqLuaSandbox* sandbox;
    const CharClasses* classes;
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

// A back-reference or a replacement names a capture by an ASCII digit alone:
// a locale may call other bytes digits (superscripts in some code pages), and
// the index read from one would fall outside the captures.
inline bool IsCaptureDigit(char c) { return c >= '0' && c <= '9'; }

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

bool MatchClass(const CharClasses* classes, int c, int cl) {
    unsigned short want;
    switch (classes->lower[cl]) {
        case 'a': want = kAlpha; break;
        case 'c': want = kCntrl; break;
        case 'd': want = kDigit; break;
        case 'l': want = kLower; break;
        case 'p': want = kPunct; break;
        case 's': want = kSpace; break;
        case 'u': want = kUpper; break;
        case 'w': want = kAlnum; break;
        case 'x': want = kXdigit; break;
        case 'z': want = 0; break;
        default: return cl == c;
    }
    const bool res = want ? (classes->flags[c] & want) != 0 : c == 0;
    return (classes->flags[cl] & kLower) ? res : !res;
}

bool MatchBracketClass(const CharClasses* classes, int c, const char* p, const char* ec) {
    bool sig = true;
    if (*(p + 1) == '^') {
        sig = false;
        p++;
    }
    while (++p < ec) {
        if (*p == kEscape) {
            p++;
            if (MatchClass(classes, c, Uchar(*p))) return sig;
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
                if (MatchClass(ms->classes, c, cl)) add(c);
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
    if (ec - p <= kShortClass) return MatchBracketClass(ms->classes, c, p, ec);
    return (LongClassTable(ms, p, ec)[c >> 3] >> (c & 7)) & 1;
}

inline bool SingleMatch(MatchState* ms, int c, const char* p, const char* ep) {
    switch (*p) {
        case '.': return true;
        case kEscape: return MatchClass(ms->classes, c, Uchar(*(p + 1)));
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
                    if (IsCaptureDigit(*(p + 1))) {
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

// `classes` is the stack index of the character classes, an upvalue of the call.
void InitMatch(MatchState& ms, lua_State* L, const char* s, size_t len, int classes) {
    ms.L = L;
    ms.sandbox = CkqLuaSandbox::Of(L);
    ms.classes = static_cast<const CharClasses*>(lua_touserdata(L, classes));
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
    InitMatch(ms, L, s, l1, lua_upvalueindex(1));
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
    InitMatch(ms, L, s, ls, lua_upvalueindex(4));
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
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushcclosure(L, GmatchAux, 4);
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
            if (!IsCaptureDigit(news[i])) {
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
    InitMatch(ms, L, src, srcl, lua_upvalueindex(1));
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

}  // namespace

void kqOpenBoundedPatterns(lua_State* L) {
    // The classes as the C library has them now; the calls share them as their upvalue.
    FillCharClasses(*static_cast<CharClasses*>(lua_newuserdata(L, sizeof(CharClasses))));
    const struct {
        const char* name;
        lua_CFunction fn;
    } rows[] = {{"find", StrFind}, {"match", StrMatch}, {"gmatch", StrGmatch}, {"gsub", StrGsub}};
    for (const auto& row : rows) {
        lua_pushvalue(L, -1);
        lua_pushcclosure(L, row.fn, 1);
        lua_setfield(L, -3, row.name);
    }
    lua_pop(L, 1);
    // The old name stays the same function as the new one.
    lua_getfield(L, -1, "gfind");
    const bool hasGfind = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (hasGfind) {
        lua_getfield(L, -1, "gmatch");
        lua_setfield(L, -2, "gfind");
    }
}
