// The "&Korvane" menu.
#include "kqCommon.h"

using namespace XSI;

// The host calls this to fill the menu registered as Korvane_Menu; the context's source is that
// menu.
XSIPLUGINCALLBACK CStatus Korvane_Menu_Init(CRef& in_ctxt) {
    Context ctxt(in_ctxt);
    Menu menu(ctxt.GetSource());
    menu.PutName(L"&Korvane");

    // One MenuItem takes each new item in turn; only its value after the submenu is added is read
    // again.
    MenuItem item;
    menu.AddCommandItem(L"Cache Map", L"Korvane_kqCacheMapApplyCmd", item);
    menu.AddCommandItem(L"Clusters Map", L"Korvane_kqClustersMapBuildCmd", item);
    menu.AddCommandItem(L"Expression Map", L"Korvane_kqExpressionMapApplyCmd", item);
    menu.AddCommandItem(L"Mix Map", L"Korvane_kqMixMapApplyCmd", item);
    menu.AddCommandItem(L"Proximity Map", L"Korvane_kqProximityMapApplyCmd", item);
    menu.AddCommandItem(L"Smooth Map", L"Korvane_kqSmoothMapApplyCmd", item);
    menu.AddCommandItem(L"Tension Map", L"Korvane_kqTensionMapApplyCmd", item);
    // Splits the per-map commands above from the gradient ones below.
    menu.AddSeparatorItem();
    menu.AddCommandItem(L"Gradient Map", L"Korvane_kqGradientMapBuildCmd", item);
    menu.AddCommandItem(L"Gradient Curve Map", L"Korvane_kqGradientCurveMapApplyCmd", item);
    // After this call, item refers to the new Gradient Map Tools entry, which is wrapped as a Menu
    // below to take the last two commands.
    menu.AddItem(L"Gradient Map Tools", 2, item);

    Menu tools(item.GetRef());
    tools.AddCommandItem(L"Gradient Hair Comb", L"Korvane_kqGradientMapHairCombApplyCmd", item);
    tools.AddCommandItem(L"UV From Gradient Map", L"Korvane_kqUVFromGradientMapCmd", item);
    return CStatus::OK;
}
