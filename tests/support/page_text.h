// A property page as the user sees it, and edits made the way the user makes
// them on an open page.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>

#include "plugin_host.h"
#include "scene.h"
#include "xsi_ppg.h"
#include "xsi_scene.h"
#include "xsi_string.h"
#include "xsi_value.h"

namespace kvtest {

/// The property's page as text, without the layout's attribute lines.
inline std::wstring PageText(const XSI::CRef& prop) {
    std::wistringstream in(XSI::CustomProperty(prop).GetPPGLayout().Dump().Std());
    std::wstring line, page;
    while (std::getline(in, line))
        if (line.empty() || line[0] != L'@') page += line + L"\n";
    return page;
}

/// Sets the parameter, then sends the page the change event the host sends.
inline void EditOnPage(const XSI::CRef& prop, const wchar_t* name, const XSI::CValue& value) {
    kvhost::Scene& scene = kvhost::TheScene();
    kvhost::Node* param = scene.FindParameter(scene.Get(prop), name);
    ASSERT_NE(param, nullptr);
    ASSERT_TRUE(scene.PutParamValue(param, value));
    kvhost::PluginHost::Instance().PageEvent(prop.Id(), 3, param->id, L"");
}

/// How many times the property's page has been rebuilt.
inline long PageRefreshes(const XSI::CRef& prop) { return kvhost::TheScene().Get(prop)->property->refreshes; }

/// One edit on the open page: whether the page must then show the caching
/// items, and whether the edit must rebuild the page (once) or leave it.
struct PageStep {
    const wchar_t* param;
    XSI::CValue value;
    bool caching;
    bool refreshed;
};

/// kOnRebuild: an edit that does not rebuild leaves the page as the last
/// rebuild made it, so the page is compared only after a rebuild.
enum class PageCheck { kEveryStep, kOnRebuild };

/// Makes the edits in order; after each compares `actual()` with
/// `expected(step.caching)` and counts the rebuilds.
template <size_t N, class Actual, class Expected>
void ExpectPageSteps(const XSI::CRef& prop, const PageStep (&steps)[N], Actual actual, Expected expected,
                     PageCheck when = PageCheck::kEveryStep) {
    for (const PageStep& s : steps) {
        SCOPED_TRACE(XSI::CString(s.param).GetAsciiString() + " = " + s.value.GetAsText().GetAsciiString());
        const long before = PageRefreshes(prop);
        EditOnPage(prop, s.param, s.value);
        if (when == PageCheck::kEveryStep || s.refreshed) {
            EXPECT_EQ(actual(), expected(s.caching));
        }
        EXPECT_EQ(PageRefreshes(prop) - before, s.refreshed ? 1 : 0);
    }
}

}  // namespace kvtest
