// References, tagged values and the host's array types.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "xsi_string.h"

namespace XSI {

class CValue;
class CValueArray;

/// A handle to a scene object: an id and a generation, so that a handle to a
/// deleted object is no longer valid.
class CRef {
public:
    CRef() = default;
    CRef(uint32_t id, uint32_t generation) : m_id(id), m_gen(generation) {}

    /// Exact class of the object; siUnknownClassID for an invalid handle.
    siClassID GetClassID() const;
    /// True when the object is of the class or one of its subclasses.
    bool IsA(siClassID cls) const;
    /// The object's full name ("" for an invalid handle).
    CString GetAsText() const;
    /// Name of the object's class ("CustomOperator", "X3DObject", ...).
    CString GetClassIDName() const;
    bool IsValid() const;
    /// Points the handle at the object of that full name; fails when none.
    CStatus Set(const CString& fullName);

    uint32_t Id() const { return m_id; }
    uint32_t Generation() const { return m_gen; }
    friend bool operator==(const CRef& a, const CRef& b) { return a.m_id == b.m_id && a.m_gen == b.m_gen; }
    friend bool operator!=(const CRef& a, const CRef& b) { return !(a == b); }

private:
    uint32_t m_id = 0;
    uint32_t m_gen = 0;
};

/// A tagged value: empty, bool, long, unsigned long, float, double, text,
/// reference, array or pointer.
class CValue {
public:
    enum DataType {
        siEmpty = 0,
        siInt4 = 3,
        siFloat = 4,
        siDouble = 5,
        siString = 8,
        siBool = 11,
        siRef = 13,
        siUInt4 = 19,
        siPtr = 26,
        siArray = 8204,
    };

    CValue();
    CValue(bool v);
    CValue(int v);
    CValue(long v);
    CValue(unsigned int v);
    CValue(unsigned long v);
    CValue(float v);
    CValue(double v);
    CValue(const CString& v);
    CValue(const wchar_t* v);
    CValue(const CRef& v);
    CValue(const CValueArray& v);
    CValue(void* v);
    CValue(const CValue&);
    CValue(CValue&&) noexcept;
    CValue& operator=(const CValue&);
    CValue& operator=(CValue&&) noexcept;
    ~CValue();

    DataType GetType() const { return m_t; }
    bool IsEmpty() const { return m_t == siEmpty; }

    operator bool() const;
    operator int() const;
    operator long() const;
    operator unsigned int() const;
    operator unsigned long() const;
    operator float() const;
    operator double() const;
    operator CString() const;
    operator CRef() const;
    operator CValueArray() const;
    operator void*() const;

    /// A long in plain decimal ("-3"); a double in the shortest form that reads
    /// back to the same double, with at least one decimal ("5.0001", "5.0");
    /// a reference as its full name; a bool as "True" or "False".
    CString GetAsText() const;
    /// Converts in place; an impossible conversion leaves the value empty.
    void ChangeType(DataType type);

    /// Numbers compare by value whatever their type; texts, references and
    /// arrays compare by content.
    friend bool operator==(const CValue& a, const CValue& b);
    friend bool operator!=(const CValue& a, const CValue& b) { return !(a == b); }

    /// The data type of the value; public as in the host SDK.
    DataType m_t;

private:
    void Reset();
    union {
        bool m_b;
        long m_l;
        unsigned long m_ul;
        float m_f;
        double m_d;
        void* m_p;
    };
    CString m_s;
    CRef m_r;
    std::shared_ptr<const std::vector<CValue>> m_a;
};

/// Base of the host's plain array types.
template <typename T>
class CArrayOf {
public:
    CArrayOf() = default;
    explicit CArrayOf(LONG count, const T& init = T()) : m_items(count > 0 ? size_t(count) : 0, init) {}
    LONG GetCount() const { return static_cast<LONG>(m_items.size()); }
    T& operator[](LONG i) { return m_items[size_t(i)]; }
    const T& operator[](LONG i) const { return m_items[size_t(i)]; }
    CStatus Add(const T& v) { m_items.push_back(v); return CStatus::OK; }
    CStatus Resize(LONG n) { m_items.resize(n > 0 ? size_t(n) : 0); return CStatus::OK; }
    CStatus Clear() { m_items.clear(); return CStatus::OK; }
    T* GetArray() { return m_items.data(); }
    const T* GetArray() const { return m_items.data(); }
    std::vector<T>& Std() { return m_items; }
    const std::vector<T>& Std() const { return m_items; }
    friend bool operator==(const CArrayOf& a, const CArrayOf& b) { return a.m_items == b.m_items; }

protected:
    std::vector<T> m_items;
};

class CDoubleArray : public CArrayOf<double> {
public:
    using CArrayOf<double>::CArrayOf;
    CDoubleArray(std::vector<double> v) { m_items = std::move(v); }
};

class CLongArray : public CArrayOf<LONG> {
public:
    using CArrayOf<LONG>::CArrayOf;
    CLongArray(std::vector<LONG> v) { m_items = std::move(v); }
};

class CBoolArray : public CArrayOf<char> {
public:
    using CArrayOf<char>::CArrayOf;
    CBoolArray(LONG count, bool init) : CArrayOf<char>(count, init ? 1 : 0) {}
};

class CStringArray : public CArrayOf<CString> {
public:
    using CArrayOf<CString>::CArrayOf;
};

class CValueArray : public CArrayOf<CValue> {
public:
    using CArrayOf<CValue>::CArrayOf;
    CValueArray(std::vector<CValue> v) { m_items = std::move(v); }
};

class CRefArray : public CArrayOf<CRef> {
public:
    using CArrayOf<CRef>::CArrayOf;
    CRef GetItem(LONG i) const { return (*this)[i]; }
    /// The item whose name is `name`, or an empty reference.
    CRef GetItem(const CString& name) const;
};

}  // namespace XSI
