/*
 * Loads one plug-in library at a time and routes the host's events to its callbacks, which are
 * found by name as "<item>_<Event>". Load runs XSILoadPlugin against a PluginRegistrar that only
 * records names. It then creates hidden command and menu nodes, runs each one's _Init through a
 * temporary context node, and reads the .preset files that ApplyOperator uses. Each later event is
 * handled the same way: build a context or UpdateContext, look up the symbol through Symbol (where
 * overrides win and every lookup is counted), call it, read back any attributes, and delete the
 * context. The XSI wrapper classes at the end read and write the same node data that the plug-in
 * sees through those contexts.
 */
#include "plugin_host.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "builtin_commands.h"
#include "shared_library.h"
#include "xsi_application.h"
#include "xsi_operator.h"
#include "xsi_ppg.h"

namespace kvhost {

using namespace XSI;

namespace {
// The callback signatures that looked-up symbols are cast to: load and unload, context events,
// operator init and term, and operator update.
typedef CStatus (*LoadCallback)(PluginRegistrar&);
typedef CStatus (*ContextCallback)(CRef&);
typedef CStatus (*OperatorCallback)(UpdateContext&);
typedef CStatus (*UpdateCallback)(UpdateContext&, OutputPort&);

// Symbol names are built from wide names through this ASCII conversion.
std::string Narrow(const std::wstring& w) { return CString(w).GetAsciiString(); }
}  // namespace

// A function-local static, so every caller shares the one host and its loaded plug-in.
PluginHost& PluginHost::Instance() {
    static PluginHost host;
    return host;
}

// ---- PluginRegistrar -------------------------------------------------------------

}  // namespace kvhost

namespace XSI {

// The registrar owns its record and frees it in the destructor. The host keeps the registrar until
// Unload.
PluginRegistrar::PluginRegistrar() : m_record(new Record()) {}
PluginRegistrar::~PluginRegistrar() { delete m_record; }
CStatus PluginRegistrar::PutName(const CString& v) { m_record->name = v.Std(); return CStatus::OK; }
CStatus PluginRegistrar::PutAuthor(const CString& v) { m_record->author = v.Std(); return CStatus::OK; }
CStatus PluginRegistrar::PutVersion(LONG major, LONG minor) {
    m_record->versionMajor = major;
    m_record->versionMinor = minor;
    return CStatus::OK;
}
CStatus PluginRegistrar::PutURL(const CString& v) { m_record->url = v.Std(); return CStatus::OK; }
CStatus PluginRegistrar::PutEmail(const CString& v) { m_record->email = v.Std(); return CStatus::OK; }
CStatus PluginRegistrar::PutCategories(const CString& v) { m_record->categories = v.Std(); return CStatus::OK; }
CStatus PluginRegistrar::PutHelp(const CString& v) { m_record->help = v.Std(); return CStatus::OK; }
// Each registration only appends to the record. What it stands for is built later by
// PluginHost::Load.
PluginItem PluginRegistrar::RegisterMenu(LONG anchor, const CString& name, bool displayName, bool dynamic) {
    m_record->menus.push_back({anchor, name.Std(), displayName, dynamic});
    return PluginItem(name);
}
PluginItem PluginRegistrar::RegisterProperty(const CString& name) {
    m_record->properties.push_back(name.Std());
    return PluginItem(name);
}
PluginItem PluginRegistrar::RegisterCommand(const CString& name, const CString& scriptName) {
    m_record->commands.emplace_back(name.Std(), scriptName.Std());
    return PluginItem(name);
}
PluginItem PluginRegistrar::RegisterOperator(const CString& name) {
    m_record->operators.push_back(name.Std());
    return PluginItem(name);
}

}  // namespace XSI

namespace kvhost {

// ---- loading ---------------------------------------------------------------------

void PluginHost::SetCallbackOverride(const std::string& name, void* fn) {
    // Passing a null function removes the override, so the library's own symbol is used again.
    if (fn) m_overrides[name] = fn;
    else m_overrides.erase(name);
}

void* PluginHost::Symbol(const std::string& name) {
    Scene& s = TheScene();
    std::wstring wname = CString::FromUtf8(name).Std();
    // Every lookup is counted under the requested name, whether it is overridden, found or
    // missing.
    ++s.callbacksInvoked[wname];
    auto over = m_overrides.find(name);
    if (over != m_overrides.end()) return over->second;
    void* sym = m_handle ? FindSharedSymbol(m_handle, name.c_str()) : nullptr;
    if (!sym) {
        auto& reported = s.missingCallbacksReported;
        // A missing callback is warned about only the first time its name is looked up.
        if (std::find(reported.begin(), reported.end(), wname) == reported.end()) {
            reported.push_back(wname);
            s.Log(L"callback not found: " + wname, siWarningMsg);
        }
    }
    return sym;
}

bool PluginHost::Load(const std::string& libraryPath, const std::string& presetsDir, std::string& error) {
    // Unloading first keeps at most one plug-in loaded at a time.
    Unload();
    std::string why;
    m_handle = OpenSharedLibrary(libraryPath, why);
    if (!m_handle) {
        error = "cannot load plug-in " + libraryPath + ": " + why;
        return false;
    }
    // The lookup goes through Symbol, so an override can stand in for the library's entry point.
    auto load = reinterpret_cast<LoadCallback>(Symbol("XSILoadPlugin"));
    if (!load) {
        error = "plug-in " + libraryPath + " exports no XSILoadPlugin";
        CloseSharedLibrary(m_handle);
        m_handle = nullptr;
        return false;
    }
    // The load callback's status is not checked. Whatever it registered is used.
    m_registrar = new PluginRegistrar();
    load(*m_registrar);

    Scene& s = TheScene();
    const auto& rec = m_registrar->GetRecord();
    // The host asks each command for its description, tooltip, flags and arguments.
    for (const auto& [name, scriptName] : rec.commands) {
        // Commands hang under the hidden node. Their description, flags and arguments are filled
        // in by the plug-in's _Init through Command and ArgumentArray.
        Node* cmd = s.Create(siCommandID, name, s.Hidden(), false);
        cmd->command = std::make_unique<CommandData>();
        cmd->command->scriptName = scriptName;
        uint32_t id = cmd->id;
        m_commands.push_back(id);
        uint32_t ctx = NewContext(id);
        CallWithContext(Narrow(name) + "_Init", ctx);
        s.Delete(ctx);
        // The node is re-read by id after the callback. initRan is set even when no _Init was
        // found.
        if (Node* c = s.Get(id)) c->command->initRan = true;
    }
    for (const auto& menu : rec.menus) {
        Node* m = s.Create(siMenuID, menu.name, s.Hidden(), false);
        m->menu = std::make_unique<MenuData>();
        // Style 2 is the one the Menu wrapper accepts, so the _Init callback can wrap this node as
        // a Menu and add items to it. m_menu keeps the last menu created.
        m->menu->style = 2;
        m_menu = m->id;
        uint32_t ctx = NewContext(m_menu);
        CallWithContext(Narrow(menu.name) + "_Init", ctx);
        s.Delete(ctx);
    }
    // A preset error fails Load, but the library, its commands and its menus stay loaded.
    if (!presetsDir.empty() && !LoadPresets(presetsDir, error)) return false;
    return true;
}

void PluginHost::Unload() {
    if (!m_handle) return;
    // XSIUnloadPlugin is looked up directly, so it is neither counted, overridden nor warned
    // about.
    if (auto unload = reinterpret_cast<LoadCallback>(FindSharedSymbol(m_handle, "XSIUnloadPlugin"))) unload(*m_registrar);
    delete m_registrar;
    m_registrar = nullptr;
    Scene& s = TheScene();
    for (uint32_t c : m_commands) s.Delete(c);
    m_commands.clear();
    if (m_menu) s.Delete(m_menu);
    m_menu = 0;
    // The library stays mapped: scene objects may still hold its user data.
    m_handle = nullptr;
}

const PluginRegistrar::Record& PluginHost::Registration() const {
    static const PluginRegistrar::Record empty;
    // With nothing loaded, callers get an empty record rather than a null reference.
    return m_registrar ? m_registrar->GetRecord() : empty;
}

bool PluginHost::IsRegisteredProperty(const std::wstring& preset) const {
    const auto& props = Registration().properties;
    return std::find(props.begin(), props.end(), preset) != props.end();
}

uint32_t PluginHost::CommandNode(const std::wstring& name) const {
    Scene& s = TheScene();
    for (uint32_t c : m_commands) {
        Node* n = s.Get(c);
        // A command is found by its own name or its script name, taking the first match in
        // registration order.
        if (n && (n->name == name || n->command->scriptName == name)) return c;
    }
    return 0;
}

const Preset* PluginHost::FindPreset(const std::wstring& name) const {
    auto it = m_presets.find(name);
    return it == m_presets.end() ? nullptr : &it->second;
}

// Presets already loaded are not cleared, so a new folder adds to them and replaces same-named
// operators.
bool PluginHost::LoadPresets(const std::string& dir, std::string& error) {
    DIR* d = opendir(dir.c_str());
    if (!d) {
        error = "cannot read the presets folder " + dir;
        return false;
    }
    std::vector<std::string> files;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // A file qualifies only if its name ends in ".preset" with at least one character before
        // that suffix.
        if (name.size() > 7 && name.compare(name.size() - 7, 7, ".preset") == 0) files.push_back(name);
    }
    closedir(d);
    // Sorting fixes the load order. When two files name the same operator, the later one in that
    // order replaces the earlier one.
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
        std::ifstream in(dir + "/" + f);
        std::stringstream text;
        text << in.rdbuf();
        Preset p;
        std::string why;
        // The first bad file stops loading, and presets from earlier files stay registered.
        if (!ParsePreset(text.str(), p, why)) {
            error = dir + "/" + f + ": " + why;
            return false;
        }
        m_presets[p.name] = std::move(p);
    }
    return true;
}

// ---- callbacks -------------------------------------------------------------------

uint32_t PluginHost::NewContext(uint32_t source) {
    Scene& s = TheScene();
    // Each context is a hidden node. Callers delete it once the callback returns.
    Node* ctx = s.Create(siUnknownClassID, L"Context", s.Hidden(), false);
    ctx->context = std::make_unique<ContextData>();
    ctx->context->source = source;
    // The source's generation is recorded, so Context::GetSource yields a reference that goes
    // stale if the source is deleted.
    ctx->context->sourceGen = s.Ref(source).Generation();
    return ctx->id;
}

CStatus PluginHost::CallWithContext(const std::string& symbol, uint32_t context) {
    auto fn = reinterpret_cast<ContextCallback>(Symbol(symbol));
    // A missing callback reports NotImpl rather than failure, and the lookup has already warned
    // about it.
    if (!fn) return CStatus::NotImpl;
    CRef ref = TheScene().Ref(context);
    return fn(ref);
}

namespace {
CValue ToRef(const CValue& v) {
    if (v.GetType() == CValue::siRef) return v;
    // A string is taken as an object name. Anything other than a reference or a string becomes
    // empty.
    if (v.GetType() == CValue::siString) {
        CRef r;
        r.Set(v.GetAsText());
        return CValue(r);
    }
    return CValue();
}

// The "Collection" handler: "", a full name, names separated by commas, a
// reference or an array become an array of references; unknown names drop out.
CValue ToCollection(const CValue& v) {
    CValueArray out;
    auto addName = [&](const std::wstring& name) {
        // Spaces and tabs around each name are trimmed, and a blank name adds nothing.
        size_t b = name.find_first_not_of(L" \t");
        if (b == std::wstring::npos) return;
        size_t e = name.find_last_not_of(L" \t");
        CRef r;
        if (r.Set(CString(name.substr(b, e - b + 1))) == CStatus::OK) out.Add(CValue(r));
    };
    if (v.GetType() == CValue::siString) {
        const std::wstring s = v.GetAsText().Std();  // a copy: the text is a temporary
        size_t start = 0;
        // The loop also runs once when start reaches the end. For "a,", that gives "a" and then an
        // empty name, which is skipped.
        while (start <= s.size()) {
            size_t comma = s.find(L',', start);
            addName(s.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start));
            if (comma == std::wstring::npos) break;
            start = comma + 1;
        }
    } else if (v.GetType() == CValue::siRef) {
        // An invalid reference is dropped rather than kept.
        if (CRef(v).IsValid()) out.Add(v);
    } else if (v.GetType() == CValue::siArray) {
        CValueArray items = v;
        // Array items pass through ToRef, so strings in the array are looked up by name.
        for (LONG i = 0; i < items.GetCount(); ++i) {
            CValue r = ToRef(items[i]);
            if (!r.IsEmpty() && CRef(r).IsValid()) out.Add(r);
        }
    }
    return CValue(out);
}
}  // namespace

// The result always has exactly one value per declared argument, in declaration order. Extra
// arguments are dropped. For an argument declared with default -1 and called with none, the result
// holds -1.
CValueArray ConvertCommandArguments(const std::vector<CommandArg>& decl, const CValueArray& args) {
    CValueArray converted;
    for (size_t i = 0; i < decl.size(); ++i) {
        // An empty value stands for an argument left out, as a script's missing
        // optional argument does: a long default such as -1 must not become 0.
        CValue v = LONG(i) < args.GetCount() && !args[LONG(i)].IsEmpty() ? args[LONG(i)] : decl[i].defaultValue;
        switch (decl[i].kind) {
            case CommandArg::Object: v = ToRef(v); break;
            case CommandArg::Collection: v = ToCollection(v); break;
            case CommandArg::Plain: break;
        }
        converted.Add(v);
    }
    return converted;
}

CStatus PluginHost::RunCommand(uint32_t commandNode, const CValueArray& args, CValue& returnValue) {
    Scene& s = TheScene();
    Node* cmd = s.Get(commandNode);
    if (!cmd || !cmd->command) return CStatus::Fail;
    CValueArray converted = ConvertCommandArguments(cmd->command->args, args);
    std::string name = Narrow(cmd->name);
    uint32_t ctx = NewContext(commandNode);
    // The plug-in reads its converted arguments from the context's "Arguments" attribute.
    s.Get(ctx)->context->attributes[L"Arguments"] = CValue(converted);
    CStatus st = CallWithContext(name + "_Execute", ctx);
    // The context is re-read by id after the callback. If the plug-in set no "ReturnValue"
    // attribute, the return value is empty.
    if (Node* c = s.Get(ctx)) {
        auto it = c->context->attributes.find(L"ReturnValue");
        returnValue = it == c->context->attributes.end() ? CValue() : it->second;
    }
    s.Delete(ctx);
    return st;
}

void PluginHost::DefineProperty(uint32_t property) {
    Scene& s = TheScene();
    Node* p = s.Get(property);
    if (!p || !p->property) return;
    std::string preset = Narrow(p->property->preset);
    uint32_t ctx = NewContext(property);
    // _Define is called whether or not the preset was registered as a property.
    CallWithContext(preset + "_Define", ctx);
    s.Delete(ctx);
}

void PluginHost::DefineLayout(uint32_t property) {
    Scene& s = TheScene();
    Node* p = s.Get(property);
    if (!p || !p->property) return;
    // The layout counters are updated before the registration check, so they move even for
    // unregistered presets.
    p->property->layoutDefined = true;
    ++p->property->layoutDefines;
    if (!IsRegisteredProperty(p->property->preset)) return;
    std::string preset = Narrow(p->property->preset);
    // The layout callback's context points at the layout node, not the property.
    uint32_t ctx = NewContext(p->property->layout);
    CallWithContext(preset + "_DefineLayout", ctx);
    s.Delete(ctx);
}

void PluginHost::PageEvent(uint32_t property, long eventId, uint32_t source, const std::wstring& button) {
    Scene& s = TheScene();
    Node* p = s.Get(property);
    if (!p || !p->property || !IsRegisteredProperty(p->property->preset)) return;
    std::string preset = Narrow(p->property->preset);
    uint32_t ctx = NewContext(source);
    Node* c = s.Get(ctx);
    c->context->eventId = eventId;
    // Only a button-click event carries the "Button" attribute.
    if (eventId == PPGEventContext::siButtonClicked) c->context->attributes[L"Button"] = CValue(CString(button));
    CallWithContext(preset + "_PPGEvent", ctx);
    if ((c = s.Get(ctx))) {
        auto it = c->context->attributes.find(L"Refresh");
        // A true "Refresh" attribute set by the callback counts one refresh on the property.
        if (it != c->context->attributes.end() && bool(it->second))
            if (Node* prop = s.Get(property)) ++prop->property->refreshes;
    }
    s.Delete(ctx);
}

CStatus PluginHost::OperatorInit(uint32_t opId) {
    Scene& s = TheScene();
    Node* op = s.Get(opId);
    if (!op || !op->op) return CStatus::Fail;
    auto fn = reinterpret_cast<OperatorCallback>(Symbol(Narrow(op->op->preset) + "_Init"));
    // Marked before the lookup, so initCalled is true even when the plug-in has no _Init.
    op->op->initCalled = true;
    if (!fn) return CStatus::NotImpl;
    UpdateContext ctx(s.Ref(opId), s.frame);
    return fn(ctx);
}

CStatus PluginHost::OperatorUpdate(uint32_t opId) {
    Scene& s = TheScene();
    Node* op = s.Get(opId);
    if (!op || !op->op) return CStatus::Fail;
    auto fn = reinterpret_cast<UpdateCallback>(Symbol(Narrow(op->op->preset) + "_Update"));
    if (!fn) return CStatus::NotImpl;
    // Counted only when an _Update exists and is about to run.
    ++op->op->updates;
    UpdateContext ctx(s.Ref(opId), s.frame);
    OutputPort out(s.Ref(op->op->outputPort));
    return fn(ctx, out);
}

CStatus PluginHost::OperatorTerm(uint32_t opId) {
    Scene& s = TheScene();
    Node* op = s.Get(opId);
    if (!op || !op->op) return CStatus::Fail;
    auto fn = reinterpret_cast<OperatorCallback>(Symbol(Narrow(op->op->preset) + "_Term"));
    if (!fn) return CStatus::NotImpl;
    UpdateContext ctx(s.Ref(opId), s.frame);
    CStatus st = fn(ctx);
    // User data is cleared after _Term returns, so the callback can still read it. The operator is
    // re-read by id first.
    if ((op = s.Get(opId))) op->op->userData = CValue();
    return st;
}

}  // namespace kvhost

// ---- menus, commands and contexts ----------------------------------------------------

namespace XSI {

using kvhost::Node;
using kvhost::TheScene;

MenuItem::MenuItem(const CRef& ref) {
    Node* n = TheScene().Get(ref);
    // A reference to a node without menu data becomes empty.
    m_ref = n && n->menu ? ref : CRef();
}
CString MenuItem::GetCommand() const {
    Node* n = TheScene().Get(m_ref);
    return n && n->menu ? CString(n->menu->command) : CString();
}
long MenuItem::GetStyle() const {
    Node* n = TheScene().Get(m_ref);
    return n && n->menu ? n->menu->style : 0;
}

Menu::Menu(const CRef& ref) {
    Node* n = TheScene().Get(ref);
    // A menu, or a menu item of the submenu style.
    m_ref = n && n->menu && n->menu->style == 2 ? ref : CRef();
}

namespace {
// Creates the entry as a child of the menu node. The callers use style 0 for command items and 1
// for separators.
Node* AddMenuEntry(const CRef& menu, const CString& label, const CString& command, long style) {
    kvhost::Scene& s = TheScene();
    Node* m = s.Get(menu);
    if (!m) return nullptr;
    Node* item = s.Create(siMenuItemID, label.Std(), m->id, false);
    item->menu = std::make_unique<kvhost::MenuData>();
    item->menu->command = command.Std();
    item->menu->style = style;
    return item;
}
}  // namespace

CStatus Menu::AddCommandItem(const CString& label, const CString& command, MenuItem& item) {
    Node* n = AddMenuEntry(m_ref, label, command, 0);
    item = MenuItem(TheScene().Ref(n));
    return n ? CStatus::OK : CStatus::Fail;
}
CStatus Menu::AddSeparatorItem() { return AddMenuEntry(m_ref, L"", L"", 1) ? CStatus::OK : CStatus::Fail; }
CStatus Menu::AddItem(const CString& label, long style, MenuItem& item) {
    Node* n = AddMenuEntry(m_ref, label, L"", style);
    item = MenuItem(TheScene().Ref(n));
    return n ? CStatus::OK : CStatus::Fail;
}
// Items are the menu node's children, in child order. A menu that cannot be found yields an empty
// array.
CRefArray Menu::GetItems() const {
    CRefArray out;
    Node* n = TheScene().Get(m_ref);
    if (n)
        for (uint32_t c : n->children) out.Add(TheScene().Ref(c));
    return out;
}

namespace {
kvhost::CommandData* Cmd(const CRef& r) {
    Node* n = TheScene().Get(r);
    return n ? n->command.get() : nullptr;
}
}  // namespace

Command::Command(const CRef& ref) { m_ref = Cmd(ref) ? ref : CRef(); }
CStatus Command::PutDescription(const CString& t) {
    if (auto* c = Cmd(m_ref)) { c->description = t.Std(); return CStatus::OK; }
    return CStatus::Fail;
}
CString Command::GetDescription() const { auto* c = Cmd(m_ref); return c ? CString(c->description) : CString(); }
CStatus Command::PutTooltip(const CString& t) {
    if (auto* c = Cmd(m_ref)) { c->tooltip = t.Std(); return CStatus::OK; }
    return CStatus::Fail;
}
CString Command::GetTooltip() const { auto* c = Cmd(m_ref); return c ? CString(c->tooltip) : CString(); }
CStatus Command::SetFlag(long flag, bool value) {
    // Flags are stored per number, and GetFlag reads any flag never set as false.
    if (auto* c = Cmd(m_ref)) { c->flags[flag] = value; return CStatus::OK; }
    return CStatus::Fail;
}
bool Command::GetFlag(long flag) const {
    auto* c = Cmd(m_ref);
    if (!c) return false;
    auto it = c->flags.find(flag);
    return it != c->flags.end() && it->second;
}
CStatus Command::EnableReturnValue(bool enable) {
    if (auto* c = Cmd(m_ref)) { c->returnValue = enable; return CStatus::OK; }
    return CStatus::Fail;
}
bool Command::IsReturnValueEnabled() const { auto* c = Cmd(m_ref); return c && c->returnValue; }
CString Command::GetScriptName() const { auto* c = Cmd(m_ref); return c ? CString(c->scriptName) : CString(); }

namespace {
// An unnamed argument is refused. Arguments keep their order of addition, which is the position
// ConvertCommandArguments maps them by.
CStatus AddArg(const CRef& cmd, const CString& name, const CValue& def, kvhost::CommandArg::Kind kind) {
    auto* c = Cmd(cmd);
    if (!c || name.IsEmpty()) return CStatus::Fail;
    c->args.push_back({name.Std(), def, kind});
    return CStatus::OK;
}
}  // namespace

CStatus ArgumentArray::Add(const CString& name, const CValue& def) {
    return AddArg(m_command, name, def, kvhost::CommandArg::Plain);
}
CStatus ArgumentArray::AddObjectArgument(const CString& name) {
    // Object arguments default to empty, so a missing one converts to an empty value.
    return AddArg(m_command, name, CValue(), kvhost::CommandArg::Object);
}
CStatus ArgumentArray::AddWithHandler(const CString& name, const CString& handler, const CValue& def) {
    // "Collection" is the one handler the host knows; any other keeps the value as given.
    return AddArg(m_command, name, def,
                  handler == L"Collection" ? kvhost::CommandArg::Collection : kvhost::CommandArg::Plain);
}
LONG ArgumentArray::GetCount() const { auto* c = Cmd(m_command); return c ? LONG(c->args.size()) : 0; }

namespace {
kvhost::ContextData* Ctx(const CRef& r) {
    Node* n = TheScene().Get(r);
    return n ? n->context.get() : nullptr;
}
}  // namespace

Context::Context(const CRef& ref) { m_ref = Ctx(ref) ? ref : CRef(); }
CRef Context::GetSource() const {
    auto* c = Ctx(m_ref);
    // The reference keeps the generation recorded when the context was made.
    return c ? CRef(c->source, c->sourceGen) : CRef();
}
CValue Context::GetAttribute(const CString& name) const {
    auto* c = Ctx(m_ref);
    if (!c) return CValue();
    auto it = c->attributes.find(name.Std());
    return it == c->attributes.end() ? CValue() : it->second;
}
CStatus Context::PutAttribute(const CString& name, const CValue& value) {
    auto* c = Ctx(m_ref);
    if (!c) return CStatus::Fail;
    // Writing an existing attribute name replaces its value.
    c->attributes[name.Std()] = value;
    return CStatus::OK;
}

}  // namespace XSI
