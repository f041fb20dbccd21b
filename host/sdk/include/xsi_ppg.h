// Property pages: layouts, their items and page events.
#pragma once

#include "xsi_scene.h"

namespace XSI {

class PPGLayout;

/// One entry of a layout: item, button, string, fcurve editor, group, row or tab.
class PPGItem {
public:
    PPGItem() = default;
    PPGItem(const CRef& layout, LONG index) : m_layout(layout), m_index(index) {}
    bool IsValid() const;
    CStatus PutAttribute(const CString& name, const CValue& value);
    CValue GetAttribute(const CString& name) const;
    /// Combo entries: label, value, label, value...
    CStatus PutUIItems(const CValueArray& items);
    CValueArray GetUIItems() const;
    CString GetName() const;
    CString GetLabel() const;
    /// "Item", "Button", "String", "FCurve", "Group", "Row" or "Tab".
    CString GetType() const;
    CString GetWidgetType() const;

private:
    CRef m_layout;
    LONG m_index = -1;
};

class PPGLayout : public CBase {
public:
    PPGLayout() = default;
    PPGLayout(const CRef& ref);
    CStatus Clear();
    PPGItem AddTab(const CString& name);
    PPGItem AddGroup(const CString& label = CString(), bool border = true, LONG width = 0);
    PPGItem EndGroup();
    PPGItem AddRow();
    PPGItem EndRow();
    /// An item showing the parameter of that script name (the name may match none).
    PPGItem AddItem(const CString& scriptName, const CString& label = CString(), const CString& control = CString());
    PPGItem AddButton(const CString& scriptName, const CString& label = CString());
    PPGItem AddString(const CString& scriptName, const CString& label = CString(), bool multiline = false,
                      LONG height = 0);
    PPGItem AddFCurve(const CString& scriptName, LONG height = 150);
    PPGItem AddEnumControl(const CString& scriptName, const CValueArray& items, const CString& label = CString(),
                           const CString& control = CString(L"Combo"));
    CStatus PutAttribute(const CString& name, const CValue& value);
    CValue GetAttribute(const CString& name) const;
    LONG GetCount() const;
    PPGItem GetItem(LONG index) const;
    /// The layout as indented text, one entry a line.
    CString Dump() const;
};

/// The context of a page event: 1 opened, 3 parameter changed, 4 button pressed.
class PPGEventContext : public CBase {
public:
    enum PPGEvent { siOnInit = 1, siOnClosed = 2, siParameterChange = 3, siButtonClicked = 4, siTabChange = 5 };
    PPGEventContext() = default;
    PPGEventContext(const CRef& ref);
    PPGEvent GetEventID() const;
    /// The property (events 1 and 4) or the changed Parameter (event 3).
    CRef GetSource() const;
    CValue GetAttribute(const CString& name) const;
    CStatus PutAttribute(const CString& name, const CValue& value);
};

}  // namespace XSI
