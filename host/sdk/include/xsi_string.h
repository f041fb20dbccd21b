// Wide text, status codes and the class ids of the host's object model.
#pragma once

#include <cstdint>
#include <string>

namespace XSI {

typedef long LONG;
typedef unsigned long ULONG;

/// Wide-character text, the host's string type.
class CString {
public:
    CString() = default;
    CString(const wchar_t* text) : m_text(text ? text : L"") {}
    CString(const std::wstring& text) : m_text(text) {}
    CString(std::wstring&& text) : m_text(std::move(text)) {}

    /// The text as a zero-terminated wide buffer; valid while the string lives unchanged.
    const wchar_t* GetWideString() const { return m_text.c_str(); }
    /// The text as UTF-8, for host-side printing.
    std::string GetAsciiString() const;
    /// Builds a string from UTF-8; malformed bytes become U+FFFD.
    static CString FromUtf8(const std::string& utf8);

    ULONG Length() const { return static_cast<ULONG>(m_text.size()); }
    bool IsEmpty() const { return m_text.empty(); }
    void Clear() { m_text.clear(); }
    wchar_t operator[](ULONG i) const { return i < m_text.size() ? m_text[i] : L'\0'; }
    /// Position of `what` at or after `start`, or ULONG(-1) when absent.
    ULONG FindString(const CString& what, ULONG start = 0) const;
    CString GetSubString(ULONG start, ULONG count = ULONG(-1)) const;

    CString& operator+=(const CString& other) { m_text += other.m_text; return *this; }
    CString& operator+=(wchar_t c) { m_text += c; return *this; }
    friend CString operator+(const CString& a, const CString& b) { return CString(a.m_text + b.m_text); }
    friend bool operator==(const CString& a, const CString& b) { return a.m_text == b.m_text; }
    friend bool operator!=(const CString& a, const CString& b) { return a.m_text != b.m_text; }
    friend bool operator<(const CString& a, const CString& b) { return a.m_text < b.m_text; }

    const std::wstring& Std() const { return m_text; }

private:
    std::wstring m_text;
};

/// A call's result: OK or a failure code.
class CStatus {
public:
    enum Code : uint32_t {
        OK = 0,
        False = 1,
        NotImpl = 0x80004001,
        Fail = 0x80004005,
        AccessDenied = 0x80070005,
        InvalidArgument = 0x80070057,
        Unexpected = 0x8000FFFF,
    };
    CStatus(Code code = OK) : m_code(code) {}
    explicit CStatus(uint32_t code) : m_code(static_cast<Code>(code)) {}
    Code GetCode() const { return m_code; }
    bool Succeeded() const { return (m_code & 0x80000000u) == 0; }
    friend bool operator==(const CStatus& a, const CStatus& b) { return a.m_code == b.m_code; }
    friend bool operator!=(const CStatus& a, const CStatus& b) { return a.m_code != b.m_code; }
    friend bool operator==(const CStatus& a, Code b) { return a.m_code == b; }
    friend bool operator!=(const CStatus& a, Code b) { return a.m_code != b; }

private:
    Code m_code;
};

/// Exact class of a scene object. Numbers are the host's; classes that no caller
/// tests by number get numbers of the stand-in's own.
enum siClassID : long {
    siUnknownClassID = 0,
    siNurbsSurfaceMeshID = 23,
    siNurbsCurveListID = 24,
    siPolygonMeshID = 25,
    siOperatorID = 53,
    siPrimitiveID = 55,
    siClusterPropertyID = 58,
    siClusterID = 67,
    siX3DObjectID = 72,
    siUserDataBlobID = 117,
    siCustomOperatorID = 128,
    // Stand-in numbers.
    siModelID = 1001,
    siPropertyID = 1002,
    siCustomPropertyID = 1003,
    siParameterID = 1004,
    siKinematicStateID = 1005,
    siFCurveID = 1006,
    siPortID = 1007,
    siMenuID = 1008,
    siMenuItemID = 1009,
    siCommandID = 1010,
    siGeometryID = 1011,
    siPPGLayoutID = 1012,
    siHairGeometryID = 1013,
    siUIObjectID = 1014,
};

enum siSeverityType : long { siFatalMsg = 1, siErrorMsg = 2, siWarningMsg = 4, siInfoMsg = 8, siVerboseMsg = 16 };

enum siOperationMode : long { siImmediateOperation = 0, siPersistentOperation = 1 };

}  // namespace XSI
