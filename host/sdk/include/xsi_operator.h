// Operators, their ports and the context of an evaluation.
#pragma once

#include "xsi_scene.h"

namespace XSI {

class Port : public SIObject {
public:
    Port() = default;
    Port(const CRef& ref);
    /// The object connected to the port's group, as the port reads it: the weight
    /// map, its cluster, a primitive, a kinematic state...
    CRef GetTarget() const;
    bool IsConnected() const;
};

class InputPort : public Port {
public:
    InputPort() = default;
    InputPort(const CRef& ref);
    /// The object delivered at this port for the current evaluation.
    CValue GetValue() const;
};

class OutputPort : public Port {
public:
    OutputPort() = default;
    OutputPort(const CRef& ref);
    /// The object this port writes (a weight map or a primitive).
    CValue GetValue() const;
};

class Operator : public ProjectItem {
public:
    Operator() = default;
    Operator(const CRef& ref);
    Operator(const CValue& value) : Operator(CRef(value)) {}
    LONG GetNumInstancesInGroup(LONG group) const;
    /// The port of that index in instance `instance` of group `group`.
    Port GetPortAt(LONG index, LONG group, LONG instance) const;
    InputPort GetInputPortAt(LONG index, LONG group, LONG instance) const { return InputPort(GetPortAt(index, group, instance).GetRef()); }
    /// Every input port, group by group, each group's instances in order.
    CRefArray GetInputPorts() const;
    CString GetPresetName() const;
};

class CustomOperator : public Operator {
public:
    CustomOperator() = default;
    CustomOperator(const CRef& ref);
    CustomOperator(const CValue& value) : CustomOperator(CRef(value)) {}
};

/// Given to an operator's Init, Update and Term callbacks.
class UpdateContext {
public:
    UpdateContext(const CRef& op, double frame) : m_op(op), m_frame(frame) {}
    Operator GetOperator() const { return Operator(m_op); }
    /// The operator's user data: a CValue holding a pointer, kept by the host.
    CValue GetUserData() const;
    CStatus PutUserData(const CValue& data);
    /// The scene's current frame; may be fractional or negative.
    double GetCurrentFrame() const { return m_frame; }
    CTime GetTime() const { return CTime(m_frame); }

private:
    CRef m_op;
    double m_frame;
};

}  // namespace XSI
