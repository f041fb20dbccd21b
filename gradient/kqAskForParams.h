// The modal options page of the one-shot builders: a temporary property on the
// scene root, shown modally, read back and deleted again.
#pragma once

#include <vector>

#include "kqCommon.h"

/// One option of the page: its parameter, and the value it carries in and out.
struct CAskOption {
    const wchar_t* szScriptName;
    XSI::CValue::DataType eType;
    XSI::CValue oValue;  // in: the argument's value, shown as the default; out: the value the user left
};

/// One labelled item of a group; it names an option's parameter.
struct CAskItem {
    const wchar_t* szScriptName;
    const wchar_t* szLabel;
};

struct CAskGroup {
    const wchar_t* szLabel;
    std::vector<CAskItem> oItems;
};

/// The page: its name (the property's name and the tab's), the dialog's title, its groups.
struct CAskPage {
    const wchar_t* szPageName;
    const wchar_t* szTitle;
    bool bClearLayout;  // some pages clear the fresh property's layout before adding the tab
    std::vector<CAskGroup> oGroups;
};

/// Shows the page modally and replaces each option's value by the one read back.
/// Returns true when the user cancelled; the cancel is then logged as an error
/// line and the done line, and the caller ends its command with status OK.
bool hlpAskForParams(const CAskPage& page, std::vector<CAskOption>& options);
