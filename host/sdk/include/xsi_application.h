// The host application: log, commands, selection, UI toolkit, the scripting
// bridge, plug-in registration, menus and callback contexts.
#pragma once

#include "xsi_scene.h"

namespace XSI {

class Selection {
public:
    LONG GetCount() const;
    CRef GetItem(LONG i) const;
    CRef operator[](LONG i) const { return GetItem(i); }
    CStatus Add(const CRef& item, long mode = 0);
    CStatus Clear();
};

class ProgressBar {
public:
    ProgressBar() = default;
    CStatus PutMaximum(LONG maximum);
    LONG GetMaximum() const;
    CStatus PutMinimum(LONG minimum);
    CStatus PutStep(LONG step);
    CStatus PutVisible(bool visible);
    CStatus PutCaption(const CString& caption);
    CStatus PutStatusText(const CString& text);
    /// Advances by `steps`, or by the step when `steps` is 0 or omitted.
    LONG Increment(LONG steps = 0);
    LONG GetValue() const;
    bool IsCancelPressed() const;
};

class UIToolkit {
public:
    ProgressBar GetProgressBar() const { return ProgressBar(); }
};

class Application : public SIObject {
public:
    Application();
    /// Records a line of the host log.
    CStatus LogMessage(const CString& text, long severity = siInfoMsg) const;
    /// Runs a built-in or plug-in command by name.
    CStatus ExecuteCommand(const CString& name, const CValueArray& arguments, CValue& returnValue) const;
    Selection GetSelection() const { return Selection(); }
    Model GetActiveSceneRoot() const;
    /// A writable folder (kind 0: the user's installation).
    CString GetInstallationPath(long kind) const;
    UIToolkit GetUIToolkit() const { return UIToolkit(); }
};

/// The bridge to the host's scripting object model.
class CComAPIHandler {
public:
    CComAPIHandler() = default;
    CComAPIHandler(const CValue& object);
    CStatus CreateInstance(const CString& className);
    CValue GetProperty(const CString& name) const;
    CStatus PutProperty(const CString& name, const CValue& value);
    CStatus Call(const CString& method, CValue& result, const CValueArray& arguments);
    CStatus Call(const CString& method, CValue& result, const CValue& argument);
    CStatus Call(const CString& method, CValue& result);
    /// flags: 0 a method, 1 a property read.
    CStatus Invoke(const CString& member, long flags, CValue& result, const CValueArray& arguments = CValueArray());
    CValue GetRef() const { return m_object; }

private:
    CValue m_object;
};

/// Returned by the registrar; the plug-in does not use it.
class PluginItem {
public:
    PluginItem() = default;
    explicit PluginItem(const CString& name) : m_name(name) {}
    CString GetName() const { return m_name; }

private:
    CString m_name;
};

/// What the plug-in tells the host at load time.
class PluginRegistrar {
public:
    PluginRegistrar();
    ~PluginRegistrar();
    PluginRegistrar(const PluginRegistrar&) = delete;
    PluginRegistrar& operator=(const PluginRegistrar&) = delete;

    CStatus PutName(const CString& name);
    CStatus PutAuthor(const CString& author);
    CStatus PutVersion(LONG major, LONG minor);
    CStatus PutURL(const CString& url);
    CStatus PutEmail(const CString& email);
    CStatus PutCategories(const CString& categories);
    CStatus PutHelp(const CString& help);
    PluginItem RegisterMenu(LONG anchor, const CString& name, bool displayName = true, bool dynamic = false);
    PluginItem RegisterProperty(const CString& name);
    PluginItem RegisterCommand(const CString& name, const CString& scriptName);
    PluginItem RegisterOperator(const CString& name);

    struct Record;
    const Record& GetRecord() const { return *m_record; }

private:
    Record* m_record;
};

class MenuItem : public SIObject {
public:
    MenuItem() = default;
    MenuItem(const CRef& ref);
    CString GetCommand() const;
    long GetStyle() const;
};

class Menu : public MenuItem {
public:
    Menu() = default;
    Menu(const CRef& ref);
    CStatus AddCommandItem(const CString& label, const CString& command, MenuItem& item);
    CStatus AddSeparatorItem();
    /// Style 2 makes the item a submenu: a Menu built on it receives items.
    CStatus AddItem(const CString& label, long style, MenuItem& item);
    CRefArray GetItems() const;
};

class ArgumentArray {
public:
    ArgumentArray() = default;
    explicit ArgumentArray(const CRef& command) : m_command(command) {}
    CStatus Add(const CString& name, const CValue& defaultValue = CValue());
    /// An argument given as an object or its full name.
    CStatus AddObjectArgument(const CString& name);
    /// An argument converted by a handler ("Collection": references from text, a reference or an array).
    CStatus AddWithHandler(const CString& name, const CString& handler, const CValue& defaultValue = CValue());
    LONG GetCount() const;

private:
    CRef m_command;
};

class Command : public SIObject {
public:
    Command() = default;
    Command(const CRef& ref);
    CStatus PutDescription(const CString& text);
    CString GetDescription() const;
    CStatus PutTooltip(const CString& text);
    CString GetTooltip() const;
    CStatus SetFlag(long flag, bool value);
    bool GetFlag(long flag) const;
    CStatus EnableReturnValue(bool enable);
    bool IsReturnValueEnabled() const;
    ArgumentArray GetArguments() const { return ArgumentArray(m_ref); }
    CString GetScriptName() const;
};

/// The context of a command, property or menu callback.
class Context : public CBase {
public:
    Context() = default;
    Context(const CRef& ref);
    /// The menu, command, property or layout the callback is about.
    CRef GetSource() const;
    CValue GetAttribute(const CString& name) const;
    CStatus PutAttribute(const CString& name, const CValue& value);
};

}  // namespace XSI
