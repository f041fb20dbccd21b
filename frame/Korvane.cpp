// The plug-in's door to the host: identity, menu, properties and commands.
#include "kqCommon.h"

using namespace XSI;

#ifndef KORVANE_AUTHOR
// Each of these three defaults applies only when the build has not already defined the macro; all
// three are narrow UTF-8 strings, turned into the host's CString by CString::FromUtf8 when the
// plug-in registers.
#define KORVANE_AUTHOR "Korvane developers"
#endif
#ifndef KORVANE_URL
#define KORVANE_URL "https://korvane.example.org"
#endif
#ifndef KORVANE_EMAIL
#define KORVANE_EMAIL "support@korvane.example.org"
#endif

namespace {
// XSILoadPlugin registers every name listed here, one RegisterProperty call each; a property left
// out of this list never reaches the host.
const wchar_t* const kProperties[] = {
    L"Korvane_kqExpressionMapProp", L"Korvane_kqProximityMapProp",    L"Korvane_kqTensionMapProp",
    L"Korvane_kqSmoothMapProp",     L"Korvane_kqGradientCurveMapProp", L"Korvane_kqMixMapProp",
    L"Korvane_kqCacheMapProp",      L"Korvane_kqGradientMapHairCombProp",
};

// Each command is registered under this one string as both its name and its scripting name, so
// menu items must use exactly these strings to reach it.
const wchar_t* const kCommands[] = {
    L"Korvane_kqExpressionMapApplyCmd",
    L"Korvane_kqExpressionMapAddConnexionCmd",
    L"Korvane_kqExpressionMapRemoveConnexionCmd",
    L"Korvane_kqProximityMapApplyCmd",
    L"Korvane_kqProximityMapAddConnexionCmd",
    L"Korvane_kqProximityMapRemoveConnexionCmd",
    L"Korvane_kqTensionMapApplyCmd",
    L"Korvane_kqTensionMapResetPoseCmd",
    L"Korvane_kqSmoothMapApplyCmd",
    L"Korvane_kqGradientCurveMapApplyCmd",
    L"Korvane_kqGradientCurveMapAddConnexionCmd",
    L"Korvane_kqGradientCurveMapRemoveConnexionCmd",
    L"Korvane_kqMixMapApplyCmd",
    L"Korvane_kqMixMapAddConnexionCmd",
    L"Korvane_kqMixMapRemoveConnexionCmd",
    L"Korvane_kqCacheMapApplyCmd",
    L"Korvane_kqClustersMapBuildCmd",
    L"Korvane_kqGradientMapBuildCmd",
    L"Korvane_kqUVFromGradientMapCmd",
    L"Korvane_kqGradientMapHairCombApplyCmd",
};
}  // namespace

XSIPLUGINCALLBACK CStatus XSILoadPlugin(PluginRegistrar& in_reg) {
    // Statuses are not tested: one failed registration must not stop the others.
    in_reg.PutName(L"Korvane Plug-in");
    in_reg.PutAuthor(CString::FromUtf8(KORVANE_AUTHOR));
    in_reg.PutVersion(1, 0);
    in_reg.PutURL(CString::FromUtf8(KORVANE_URL));
    in_reg.PutEmail(CString::FromUtf8(KORVANE_EMAIL));
    in_reg.PutCategories(L"Miscellaneous Tools");
    // Unlike the three identity macros above, KORVANE_HELP_LOCATION has no fallback in this file.
    in_reg.PutHelp(CString::FromUtf8(KORVANE_HELP_LOCATION));
    // The name Korvane_Menu ties this registration to the Korvane_Menu_Init callback, which fills
    // the menu.
    in_reg.RegisterMenu(23, L"Korvane_Menu", true, false);
    for (const wchar_t* name : kProperties) in_reg.RegisterProperty(name);
    for (const wchar_t* name : kCommands) in_reg.RegisterCommand(name, name);
    return CStatus::OK;
}

// Returns success without work: loading keeps no state of its own to release.
XSIPLUGINCALLBACK CStatus XSIUnloadPlugin(const PluginRegistrar&) { return CStatus::OK; }
