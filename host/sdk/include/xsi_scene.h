// The scene's object model: objects, clusters, weight maps, properties,
// parameters, fcurves and blobs. Every class is a light view over a CRef and
// is valid only when the object is of its class.
#pragma once

#include <cfloat>

#include "xsi_decl.h"
#include "xsi_math.h"
#include "xsi_value.h"

namespace XSI {

class CParameterRefArray;
class Parameter;
class PPGLayout;
class Model;
class Primitive;
class Geometry;
class KinematicState;
class CustomProperty;

/// Frame time. The stand-in counts time in frames.
class CTime {
public:
    CTime() = default;
    CTime(double frame) : m_frame(frame) {}
    /// The host's long form; the unit and rate arguments are accepted and ignored.
    CTime(double frame, long /*unit*/, double /*rate*/) : m_frame(frame) {}
    double GetTime() const { return m_frame; }
    operator double() const { return m_frame; }

private:
    double m_frame = 0.0;
};

/// Base of every object view.
class CBase {
public:
    CBase() = default;
    virtual ~CBase() = default;
    CRef GetRef() const { return m_ref; }
    /// True when the object exists and is of this view's class.
    bool IsValid() const { return m_ref.IsValid(); }
    siClassID GetClassID() const { return m_ref.GetClassID(); }
    bool IsA(siClassID cls) const { return m_ref.IsA(cls); }
    operator CRef() const { return m_ref; }

protected:
    /// Keeps the reference only when it is of class `cls`.
    void Bind(const CRef& ref, siClassID cls);
    CRef m_ref;
};

class SIObject : public CBase {
public:
    SIObject() = default;
    SIObject(const CRef& ref);
    CString GetName() const;
    CStatus PutName(const CString& name);
    CString GetFullName() const;
    CString GetType() const;
    CRef GetParent() const;
};

class ProjectItem : public SIObject {
public:
    ProjectItem() = default;
    ProjectItem(const CRef& ref);
    CParameterRefArray GetParameters() const;
    /// An invalid Parameter when the name is missing.
    Parameter GetParameter(const CString& scriptName) const;
    CValue GetParameterValue(const CString& scriptName, double time = DBL_MAX) const;
    /// Fails and changes nothing when the name is missing.
    CStatus PutParameterValue(const CString& scriptName, const CValue& value, double time = DBL_MAX);
    PPGLayout GetPPGLayout() const;
    Model GetModel() const;
};

class SceneItem : public ProjectItem {
public:
    SceneItem() = default;
    SceneItem(const CRef& ref);
    /// Adds a property from a preset: a registered plug-in property (its Define
    /// runs before this returns), "CustomProperty" or "UserDataBlob".
    CRef AddProperty(const CString& preset, bool branch = false, const CString& name = CString());
    CRefArray GetProperties() const;
};

class X3DObject : public SceneItem {
public:
    X3DObject() = default;
    X3DObject(const CRef& ref);
    Primitive GetActivePrimitive() const;
    KinematicState GetKinematics() const;
    CRefArray GetChildren() const;
};

class Model : public X3DObject {
public:
    Model() = default;
    Model(const CRef& ref);
};

class Primitive : public ProjectItem {
public:
    Primitive() = default;
    Primitive(const CRef& ref);
    /// The geometry at the current time (or at `frame`).
    Geometry GetGeometry(double frame = DBL_MAX) const;
};

class KinematicState : public ProjectItem {
public:
    KinematicState() = default;
    KinematicState(const CRef& ref);
    /// The object's global transformation at the current time (or at `frame`).
    MATH::CTransformation GetTransform(double frame = DBL_MAX) const;
};

class CClusterElementArray {
public:
    CClusterElementArray() = default;
    explicit CClusterElementArray(const CRef& cluster) : m_cluster(cluster) {}
    /// Element j is the point, polygon, edge or sample index of element j.
    CLongArray GetArray() const;
    LONG GetCount() const;

private:
    CRef m_cluster;
};

class Cluster : public SceneItem {
public:
    Cluster() = default;
    Cluster(const CRef& ref);
    CClusterElementArray GetElements() const;
};

class CClusterPropertyElementArray {
public:
    CClusterPropertyElementArray() = default;
    explicit CClusterPropertyElementArray(const CRef& property) : m_property(property) {}
    /// Values, GetValueSize() per element.
    CDoubleArray GetArray() const;
    CStatus PutArray(const CDoubleArray& values);
    LONG GetCount() const;
    LONG GetValueSize() const;

private:
    CRef m_property;
};

/// A weight map (type "wtmap", one double per element) or a UV property.
class ClusterProperty : public ProjectItem {
public:
    ClusterProperty() = default;
    ClusterProperty(const CRef& ref);
    CClusterPropertyElementArray GetElements() const;
};

class Property : public ProjectItem {
public:
    Property() = default;
    Property(const CRef& ref);
};

class CustomProperty : public Property {
public:
    CustomProperty() = default;
    CustomProperty(const CRef& ref);
    CustomProperty(const CValue& value) : CustomProperty(CRef(value)) {}

    /// Adds a parameter with a range.
    CStatus AddParameter(const CString& scriptName, CValue::DataType type, long capabilities,
                         const CString& name, const CString& description, const CValue& defaultValue,
                         const CValue& minValue, const CValue& maxValue, const CValue& suggestedMin,
                         const CValue& suggestedMax, Parameter& out);
    CStatus AddParameter(const CString& scriptName, CValue::DataType type, long capabilities,
                         const CString& name, const CString& description, const CValue& defaultValue,
                         const CValue& minValue, const CValue& maxValue, const CValue& suggestedMin,
                         const CValue& suggestedMax);
    /// Adds a parameter without a range.
    CStatus AddParameter(const CString& scriptName, CValue::DataType type, long capabilities,
                         const CString& name, const CString& description, const CValue& defaultValue,
                         Parameter& out);
    CStatus AddParameter(const CString& scriptName, CValue::DataType type, long capabilities,
                         const CString& name, const CString& description, const CValue& defaultValue);
    /// Adds a parameter whose value is a reference to a new, empty FCurve.
    CStatus AddFCurveParameter(const CString& scriptName, Parameter& out);
    CStatus AddFCurveParameter(const CString& scriptName);
};

class FCurve;

class Parameter : public ProjectItem {
public:
    Parameter() = default;
    Parameter(const CRef& ref);
    CValue GetValue(double time = DBL_MAX) const;
    /// Converts to the parameter's type and clamps to its range.
    CStatus PutValue(const CValue& value, double time = DBL_MAX);
    CValue GetDefault() const;
    CValue GetMin() const;
    CValue GetMax() const;
    CValue GetSuggestedMin() const;
    CValue GetSuggestedMax() const;
    CValue::DataType GetValueType() const;
    long GetCapabilities() const;
    CString GetScriptName() const;
    CString GetDescription() const;
    /// Binds a curve to the parameter: the parameter's value becomes the curve.
    CStatus AddFCurve(long type, FCurve& curve);
};

class CParameterRefArray : public CRefArray {
public:
    CParameterRefArray() = default;
    /// The parameter at that position; an invalid one past the end.
    Parameter GetItem(LONG i) const { return i >= 0 && i < GetCount() ? Parameter((*this)[i]) : Parameter(); }
    Parameter GetItem(const CString& scriptName) const;
    CValue GetValue(const CString& scriptName, double time = DBL_MAX) const;
};

/// An animation curve. A default-constructed FCurve is unbound: it keeps its keys
/// until Parameter::AddFCurve binds it to a parameter.
class FCurve : public CBase {
public:
    FCurve();
    FCurve(const CRef& ref);
    FCurve(const CValue& value) : FCurve(CRef(value)) {}
    FCurve(const FCurve& other);
    FCurve& operator=(const FCurve& other);
    ~FCurve() override;

    CStatus BeginEdit();
    CStatus EndEdit();
    /// Removes the keys in [start, end]; DBL_MAX for both removes every key.
    CStatus RemoveKeys(CTime start = CTime(DBL_MAX), CTime end = CTime(DBL_MAX), bool overrideLocked = false);
    /// Adds a key. Tangents are (dx, dy) handles; DBL_MAX leaves a handle automatic.
    CStatus AddKey(CTime time, const CValue& value, long interpolation = 0, double leftTanX = DBL_MAX,
                   double leftTanY = DBL_MAX, double rightTanX = DBL_MAX, double rightTanY = DBL_MAX,
                   double tolerance = DBL_MAX, bool overrideLocked = false);
    CValue Eval(CTime time) const;
    /// 1 constant, 2 linear, 3 cubic; 0 is the default (cubic).
    CStatus PutInterpolation(long interpolation);
    long GetInterpolation() const;
    /// 1 constant (the default), 2 linear.
    CStatus PutExtrapolation(long extrapolation);
    long GetExtrapolation() const;
    LONG GetNumKeys() const;
    double GetKeyTime(LONG index) const;
    double GetKeyValue(LONG index) const;
    /// The tangent handles of a key, as (dx, dy) offsets, after automatic ones are resolved.
    void GetKeyTangents(LONG index, double& leftX, double& leftY, double& rightX, double& rightY) const;

private:
    friend class Parameter;
    void* m_local = nullptr;  // keys of an unbound curve
};

/// Raw bytes stored under an object.
class UserDataBlob : public Property {
public:
    UserDataBlob() = default;
    UserDataBlob(const CRef& ref);
    /// A pointer to the bytes and their count; the pointer is valid until the next PutValue.
    CStatus GetValue(const unsigned char*& buffer, unsigned int& size) const;
    CStatus PutValue(const unsigned char* buffer, unsigned int size);
};

}  // namespace XSI
