// Loads the plug-in as a host does (dlopen, XSILoadPlugin, callbacks by name)
// and calls its callbacks on behalf of the scene, the commands and the pages.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "scene.h"
#include "xsi_application.h"
#include "xsi_operator.h"

namespace XSI {
struct PluginRegistrar::Record {
    std::wstring name, author, url, email, categories, help;
    long versionMajor = 0, versionMinor = 0;
    struct MenuEntry {
        long anchor;
        std::wstring name;
        bool displayName;
        bool dynamic;
    };
    std::vector<MenuEntry> menus;
    std::vector<std::wstring> properties;
    std::vector<std::pair<std::wstring, std::wstring>> commands;  // name, script name
    std::vector<std::wstring> operators;
};
}  // namespace XSI

namespace kvhost {

/// A port as an operator preset declares it.
struct PresetPort {
    int index = 0;
    std::wstring name;
    std::wstring reads;  // self, cluster, primitive, kinematics
};

/// A port group: what it accepts and the ports each instance has.
struct PresetGroup {
    std::wstring accepts;  // map, object, property, blob, cluster, geometry, hair, any
    bool dynamic = false;   // takes connexion instances; starts with none
    bool optional = false;  // may be left unconnected by an empty connection item
    std::vector<PresetPort> ports;
};

struct PresetParam {
    std::wstring name;
    std::wstring type;  // string, fcurve, double, long, bool
};

/// An operator preset as read from presets/<name>.preset.
struct Preset {
    std::wstring name;
    std::vector<PresetGroup> groups;
    int outputGroup = 0;
    std::wstring outputName;
    std::wstring outputReads = L"self";
    std::vector<PresetParam> params;
};

/// Reads a preset file; on failure returns false with a message naming the line.
bool ParsePreset(const std::string& text, Preset& out, std::string& error);

/// A command's arguments as its Execute reads them: each given value converted as
/// declared ("Collection": an array of references; object: a reference), and the
/// declared default in place of a missing or empty one.
XSI::CValueArray ConvertCommandArguments(const std::vector<CommandArg>& declared, const XSI::CValueArray& given);

class PluginHost {
public:
    static PluginHost& Instance();

    /// Loads the plug-in library and registers it. Presets are read from `presetsDir`.
    bool Load(const std::string& libraryPath, const std::string& presetsDir, std::string& error);
    void Unload();
    bool IsLoaded() const { return m_handle != nullptr; }
    bool LoadPresets(const std::string& dir, std::string& error);

    const XSI::PluginRegistrar::Record& Registration() const;
    bool IsRegisteredProperty(const std::wstring& preset) const;
    /// The node of a registered command, or 0.
    uint32_t CommandNode(const std::wstring& name) const;
    const std::vector<uint32_t>& CommandNodes() const { return m_commands; }
    uint32_t MenuNode() const { return m_menu; }
    const Preset* FindPreset(const std::wstring& name) const;

    /// A callback symbol; a missing one is reported once in the log by name. Every
    /// request counts as an invocation in the scene's `callbacksInvoked`.
    void* Symbol(const std::string& name);
    /// Answers `name` with `fn` in place of the plug-in's symbol (null removes it):
    /// tests stand in their own operators to pin the evaluator's rules.
    void SetCallbackOverride(const std::string& name, void* fn);
    void ClearCallbackOverrides() { m_overrides.clear(); }

    /// Runs a plug-in command: arguments are converted as declared, defaults fill the missing ones.
    XSI::CStatus RunCommand(uint32_t commandNode, const XSI::CValueArray& args, XSI::CValue& returnValue);
    void DefineProperty(uint32_t property);
    void DefineLayout(uint32_t property);
    /// Page event: 1 opened, 3 parameter changed (source: the parameter), 4 button pressed.
    void PageEvent(uint32_t property, long eventId, uint32_t source, const std::wstring& button);
    XSI::CStatus OperatorInit(uint32_t op);
    XSI::CStatus OperatorUpdate(uint32_t op);
    XSI::CStatus OperatorTerm(uint32_t op);

private:
    /// A short-lived context node for one callback.
    uint32_t NewContext(uint32_t source);
    XSI::CStatus CallWithContext(const std::string& symbol, uint32_t context);

    void* m_handle = nullptr;
    XSI::PluginRegistrar* m_registrar = nullptr;
    std::vector<uint32_t> m_commands;
    uint32_t m_menu = 0;
    std::map<std::wstring, Preset> m_presets;
    std::map<std::string, void*> m_overrides;
};

}  // namespace kvhost
