// The host's own commands, run by name through Application::ExecuteCommand.
#pragma once

#include <cstdint>

#include "xsi_value.h"

namespace kvhost {

/// Runs a built-in command; returns false when `name` is not one.
bool RunBuiltinCommand(const XSI::CString& name, const XSI::CValueArray& args, XSI::CValue& returnValue,
                       XSI::CStatus& status);

XSI::CStatus ApplyOperator(const XSI::CValueArray& args, XSI::CValue& returnValue);
XSI::CStatus ConnectToGroup(uint32_t op, long group, const XSI::CRef& item);
XSI::CStatus DisconnectGroup(uint32_t op, long group, long instance);
/// Opens a property's page as "InspectObj" does without a dialog: DefineLayout the
/// first time, then the page's open event.
void OpenPage(uint32_t property);

}  // namespace kvhost
