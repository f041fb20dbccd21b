/*
 * Implements the SDK's wide-string helpers and the CValue variant. CString converts between its
 * wide text and UTF-8 bytes, and searches or cuts that text. CValue holds one tagged value (bool,
 * 32-bit integer, float, double, string, reference, array or pointer) and converts it on demand.
 * Every const conversion switches on the tag m_t, so reading a value as another type computes the
 * result and leaves the stored value as it was; ChangeType, Reset and assignment replace it.
 * Strings parse as numbers through ParseDouble, and numbers print through DoubleText as the
 * shortest text that reads back.
 */
#include "xsi_value.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace XSI {

// ---- CString ---------------------------------------------------------------

std::string CString::GetAsciiString() const {
    // Encodes each wide character as one to four UTF-8 bytes: U+00E9 gives 0xC3 0xA9.
    std::string out;
    out.reserve(m_text.size());
    for (size_t i = 0; i < m_text.size(); ++i) {
        uint32_t c = static_cast<uint32_t>(m_text[i]);
        // With 16-bit wide characters (Windows) a character past U+FFFF is a
        // surrogate pair; a lone surrogate stays as it is encoded below.
        if (sizeof(wchar_t) == 2 && c >= 0xD800 && c < 0xDC00 && i + 1 < m_text.size()) {
            const uint32_t low = static_cast<uint32_t>(m_text[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                // Joins a high and a low surrogate into one code point: D83D followed by DE00
                // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is then written as four
                // bytes.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x110000) {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            // This branch is reachable only with 32-bit wchar_t, where a value above U+10FFFF
            // becomes the three bytes of the replacement character U+FFFD.
            out += "\xEF\xBF\xBD";
        }
    }
    return out;
}

// Decodes UTF-8 into wide text. A bad lead byte, a truncated sequence or a bad continuation byte
// becomes one U+FFFD, and decoding resumes at the next byte, so C3 41 yields U+FFFD then 'A'.
CString CString::FromUtf8(const std::string& s) {
    std::wstring out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            // A continuation byte, or any byte from 0xF8 up, cannot start a sequence.
            len = 0;
        }
        bool ok = len > 0 && i + len <= s.size();
        // Folds in six bits per continuation byte: C3 A9 starts at 0x03 and gives (0x03 << 6) |
        // 0x29 = 0xE9.
        for (size_t k = 1; ok && k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok) {
            out += wchar_t(0xFFFD);
            ++i;
            continue;
        }
        // With 16-bit wchar_t, a code point past U+FFFF is stored as a surrogate pair, the reverse
        // of the joining in GetAsciiString.
        if (sizeof(wchar_t) == 2 && cp >= 0x10000) {
            out += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<wchar_t>(cp);
        }
        i += len;
    }
    return CString(std::move(out));
}

// Returns ULONG(-1) when the text does not occur at or after start, which includes a start past
// the end.
ULONG CString::FindString(const CString& what, ULONG start) const {
    size_t pos = m_text.find(what.m_text, start);
    return pos == std::wstring::npos ? ULONG(-1) : ULONG(pos);
}

// A start at or past the end gives an empty string. A count of ULONG(-1) takes the rest of the
// text, and a count running past the end is cut short by substr.
CString CString::GetSubString(ULONG start, ULONG count) const {
    if (start >= m_text.size()) return CString();
    return CString(m_text.substr(start, count == ULONG(-1) ? std::wstring::npos : size_t(count)));
}

// ---- CValue ----------------------------------------------------------------

CValue::CValue() : m_t(siEmpty), m_d(0) {}
// int and long are both stored as siInt4, and the unsigned types as siUInt4.
CValue::CValue(bool v) : m_t(siBool), m_d(0) { m_b = v; }
CValue::CValue(int v) : m_t(siInt4), m_d(0) { m_l = v; }
CValue::CValue(long v) : m_t(siInt4), m_d(0) { m_l = v; }
CValue::CValue(unsigned int v) : m_t(siUInt4), m_d(0) { m_ul = v; }
CValue::CValue(unsigned long v) : m_t(siUInt4), m_d(0) { m_ul = v; }
CValue::CValue(float v) : m_t(siFloat), m_d(0) { m_f = v; }
CValue::CValue(double v) : m_t(siDouble), m_d(v) {}
CValue::CValue(const CString& v) : m_t(siString), m_d(0), m_s(v) {}
CValue::CValue(const wchar_t* v) : m_t(siString), m_d(0), m_s(v) {}
CValue::CValue(const CRef& v) : m_t(siRef), m_d(0), m_r(v) {}
// The elements are copied once into a shared immutable vector, so copies of this CValue share that
// vector instead of copying the elements again.
CValue::CValue(const CValueArray& v)
    : m_t(siArray), m_d(0), m_a(std::make_shared<const std::vector<CValue>>(v.Std())) {}
CValue::CValue(void* v) : m_t(siPtr), m_d(0) { m_p = v; }
CValue::CValue(const CValue& o) : m_t(o.m_t), m_d(o.m_d), m_s(o.m_s), m_r(o.m_r), m_a(o.m_a) {}
CValue::CValue(CValue&& o) noexcept
    : m_t(o.m_t), m_d(o.m_d), m_s(std::move(o.m_s)), m_r(o.m_r), m_a(std::move(o.m_a)) {}
CValue& CValue::operator=(const CValue& o) {
    if (this != &o) {
        m_t = o.m_t;
        m_d = o.m_d;
        m_s = o.m_s;
        m_r = o.m_r;
        m_a = o.m_a;
    }
    return *this;
}
CValue& CValue::operator=(CValue&& o) noexcept {
    m_t = o.m_t;
    m_d = o.m_d;
    m_s = std::move(o.m_s);
    m_r = o.m_r;
    m_a = std::move(o.m_a);
    return *this;
}
CValue::~CValue() = default;

// Clears every member, not only the tag, so a later value of another type finds no leftover
// string, reference or array.
void CValue::Reset() {
    m_t = siEmpty;
    m_d = 0;
    m_s.Clear();
    m_r = CRef();
    m_a.reset();
}

namespace {
bool ParseDouble(const CString& s, double& out) {
    std::string a = s.GetAsciiString();
    const char* begin = a.c_str();
    while (*begin == ' ' || *begin == '\t') ++begin;
    if (!*begin) return false;
    char* end = nullptr;
    out = std::strtod(begin, &end);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    return end && *end == '\0';
}
}  // namespace

// True reads as 1.0. References, arrays, pointers and empty values read as 0.0.
CValue::operator double() const {
    switch (m_t) {
        case siBool: return m_b ? 1.0 : 0.0;
        case siInt4: return double(m_l);
        case siUInt4: return double(m_ul);
        case siFloat: return double(m_f);
        case siDouble: return m_d;
        case siString: {
            double d = 0;
            return ParseDouble(m_s, d) ? d : 0.0;
        }
        default: return 0.0;
    }
}

CValue::operator float() const { return float(double(*this)); }

CValue::operator long() const {
    switch (m_t) {
        case siBool: return m_b ? 1 : 0;
        case siInt4: return m_l;
        case siUInt4: return long(m_ul);
        case siFloat:
        case siDouble:
        case siString: {
            double d = double(*this);
            if (std::isnan(d)) return 0;
            // The host truncates toward zero, as a C cast does.
            if (d >= 9.2e18) return long(9.2e18);
            if (d <= -9.2e18) return long(-9.2e18);
            return long(d);
        }
        default: return 0;
    }
}

CValue::operator int() const { return int(long(*this)); }
// A siUInt4 is returned as stored; any other type goes through long first, so -1 becomes the
// largest unsigned long.
CValue::operator unsigned long() const { return m_t == siUInt4 ? m_ul : (unsigned long)(long(*this)); }
CValue::operator unsigned int() const { return (unsigned int)(unsigned long)(*this); }

// A string is true for "true", "True" or "TRUE", or for text that parses to a nonzero number. So
// "2" is true, while "false", "yes" and "0" are false.
CValue::operator bool() const {
    switch (m_t) {
        case siBool: return m_b;
        case siInt4: return m_l != 0;
        case siUInt4: return m_ul != 0;
        case siFloat: return m_f != 0.0f;
        case siDouble: return m_d != 0.0;
        case siString: {
            const std::wstring& s = m_s.Std();
            if (s == L"true" || s == L"True" || s == L"TRUE") return true;
            double d = 0;
            return ParseDouble(m_s, d) && d != 0.0;
        }
        case siRef: return m_r.IsValid();
        case siPtr: return m_p != nullptr;
        default: return false;
    }
}

CValue::operator CString() const { return GetAsText(); }

// A string is turned into a reference by CRef::Set from its text. Every other type that is not a
// reference gives a default CRef.
CValue::operator CRef() const {
    if (m_t == siRef) return m_r;
    if (m_t == siString) {
        CRef r;
        r.Set(m_s);
        return r;
    }
    return CRef();
}

CValue::operator CValueArray() const {
    if (m_t == siArray && m_a) return CValueArray(*m_a);
    return CValueArray();
}

CValue::operator void*() const { return m_t == siPtr ? m_p : nullptr; }

namespace {
std::wstring Widen(const char* s) {
    std::wstring out;
    for (; *s; ++s) out += wchar_t(static_cast<unsigned char>(*s));
    return out;
}

// Tries precisions 1 to 17 and keeps the first text that reads back as the same double: 0.1 stops
// at "0.1". Seventeen significant digits always suffice for a double.
std::wstring DoubleText(double d) {
    if (std::isnan(d)) return L"nan";
    if (std::isinf(d)) return d > 0 ? L"inf" : L"-inf";
    char buf[64];
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, d);
        if (std::strtod(buf, nullptr) == d) break;
    }
    // A double always shows a decimal part, so that 5 reads "5.0".
    if (!std::strpbrk(buf, ".eEn")) std::strncat(buf, ".0", sizeof buf - std::strlen(buf) - 1);
    return Widen(buf);
}
}  // namespace

// An array prints its elements' texts joined by commas, with no brackets. So {1, {2, 3}} prints
// "1,2,3", and an empty array prints "".
CString CValue::GetAsText() const {
    switch (m_t) {
        case siBool: return m_b ? L"True" : L"False";
        case siInt4: return CString(std::to_wstring(m_l));
        case siUInt4: return CString(std::to_wstring(m_ul));
        // A float is widened first, so its text carries the digits needed by that double rather
        // than by the float.
        case siFloat: return CString(DoubleText(double(m_f)));
        case siDouble: return CString(DoubleText(m_d));
        case siString: return m_s;
        case siRef: return m_r.GetAsText();
        case siArray: {
            CString out;
            if (m_a) {
                for (size_t i = 0; i < m_a->size(); ++i) {
                    if (i) out += L",";
                    out += (*m_a)[i].GetAsText();
                }
            }
            return out;
        }
        default: return CString();
    }
}

// Converting to the current type does nothing. A target with no case below, siArray or siPtr among
// them, leaves the value empty. The result is assigned only after the conversion is finished,
// because every conversion reads this value.
void CValue::ChangeType(DataType type) {
    if (type == m_t) return;
    CValue converted;
    switch (type) {
        case siEmpty: break;
        case siBool: converted = CValue(bool(*this)); break;
        case siInt4: converted = CValue(long(*this)); break;
        case siUInt4: converted = CValue((unsigned long)(*this)); break;
        case siFloat: converted = CValue(float(*this)); break;
        case siDouble: converted = CValue(double(*this)); break;
        case siString: converted = CValue(GetAsText()); break;
        case siRef: converted = CValue(CRef(*this)); break;
        default: break;
    }
    *this = converted;
}

namespace {
bool IsNumber(CValue::DataType t) {
    return t == CValue::siBool || t == CValue::siInt4 || t == CValue::siUInt4 || t == CValue::siFloat ||
           t == CValue::siDouble;
}
}  // namespace

// Any two numeric types compare by their double values, so CValue(true) == CValue(1) and CValue(1)
// == CValue(1.0). A number never equals a string, not even "1".
bool operator==(const CValue& a, const CValue& b) {
    if (IsNumber(a.m_t) && IsNumber(b.m_t)) return double(a) == double(b);
    if (a.m_t != b.m_t) return false;
    switch (a.m_t) {
        case CValue::siEmpty: return true;
        case CValue::siString: return a.m_s == b.m_s;
        case CValue::siRef: return a.m_r == b.m_r;
        case CValue::siPtr: return a.m_p == b.m_p;
        case CValue::siArray: {
            // A value whose array pointer is null compares like one holding no elements.
            static const std::vector<CValue> empty;
            const auto& x = a.m_a ? *a.m_a : empty;
            const auto& y = b.m_a ? *b.m_a : empty;
            return x == y;
        }
        default: return false;
    }
}

}  // namespace XSI
