// The gradient hair comb property: the comb's settings and their page.
#include "kqPageHelpers.h"

using namespace XSI;

XSIPLUGINCALLBACK CStatus Korvane_kqGradientMapHairCombProp_Define(CRef& in_ctxt) {
    Context ctxt(in_ctxt);
    CustomProperty property(ctxt.GetSource());

    property.AddParameter(L"Enable", CValue::siBool, 5, L"", L"", CValue(true), CValue(), CValue(), CValue(),
                          CValue());
    property.AddParameter(L"CombHigh", CValue::siDouble, 5, L"", L"", CValue(1.0), CValue(0.0), CValue(1.0),
                          CValue(0.0), CValue(1.0));
    property.AddParameter(L"CombWidth", CValue::siDouble, 5, L"", L"", CValue(1.0), CValue(0.0), CValue(1.0),
                          CValue(0.0), CValue(1.0));

    // The height profile along a guide, sampled over 0..100 percent of its
    // length: it leaves the root flat, rises to a quarter and settles at a tenth.
    Parameter shapeParam;
    property.AddFCurveParameter(L"Shape", shapeParam);
    FCurve shape(shapeParam.GetValue(DBL_MAX));
    shape.RemoveKeys();
    shape.BeginEdit();
    shape.AddKey(CTime(0.0), CValue(0.0), 0, 0.0, -30.0, 0.0, 30.0, DBL_MAX, false);
    shape.AddKey(CTime(40.0), CValue(25.0), 0, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, false);
    shape.AddKey(CTime(100.0), CValue(10.0), 0, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, false);
    shape.EndEdit();
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus Korvane_kqGradientMapHairCombProp_DefineLayout(CRef& in_ctxt) {
    Context ctxt(in_ctxt);
    PPGLayout layout(ctxt.GetSource());
    kqStartPage(layout, CustomProperty(), L"gradienthaircomb.html");
    layout.AddItem(L"Enable");
    layout.AddGroup(L"General", true, 0);
    layout.AddItem(L"CombHigh", L"Comb High");
    layout.AddItem(L"CombWidth", L"Comb Width");
    layout.AddItem(L"Shape", L"Shape");
    layout.EndGroup();
    return CStatus::OK;
}

XSIPLUGINCALLBACK CStatus Korvane_kqGradientMapHairCombProp_PPGEvent(CRef&) { return CStatus::OK; }
