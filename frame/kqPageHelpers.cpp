#include "kqPageHelpers.h"

using namespace XSI;

CValueArray kqComboItems(std::initializer_list<const wchar_t*> labels) {
    CValueArray items;
    long value = 0;
    for (const wchar_t* label : labels) {
        items.Add(CValue(label));
        items.Add(CValue(value++));
    }
    return items;
}

long kqPlayControlFrame(const wchar_t* name) {
    CValueArray args;
    args.Add(CValue(name));
    args.Add(CValue(DBL_MAX));
    CValue frame;
    Application().ExecuteCommand(L"GetValue", args, frame);
    return long(frame);
}
