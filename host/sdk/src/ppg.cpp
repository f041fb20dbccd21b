// Property page layouts, kept as a flat list of entries that nests through
// Group/EndGroup and Row/EndRow markers, and page event contexts.
#include <sstream>

#include "scene.h"
#include "xsi_ppg.h"

namespace XSI {

using kvhost::LayoutEntry;
using kvhost::Node;
using kvhost::TheScene;

namespace {
// Resolves a layout reference through the scene's generation-checked lookup, so a layout whose
// node was deleted or replaced yields null. Every PPGItem and PPGLayout method starts here and
// then answers with an empty value or Fail.
kvhost::LayoutData* LayoutOf(const CRef& r) {
    Node* n = TheScene().Get(r);
    return n ? n->layout.get() : nullptr;
}

// An item is a layout reference plus an index, not a pointer, so it survives later appends that
// reallocate the vector. Any index outside 0..size-1 yields null; after Clear an old index points
// at nothing, or at whatever entry is appended later at that position.
LayoutEntry* EntryOf(const CRef& layout, LONG index) {
    kvhost::LayoutData* l = LayoutOf(layout);
    if (!l || index < 0 || index >= LONG(l->entries.size())) return nullptr;
    return &l->entries[size_t(index)];
}

// The new entry's index is its position after the push: on an empty layout the first entry gets 0,
// the next 1. A dead layout returns a default PPGItem, which IsValid reports false.
PPGItem Append(const CRef& layout, LayoutEntry entry) {
    kvhost::LayoutData* l = LayoutOf(layout);
    if (!l) return PPGItem();
    l->entries.push_back(std::move(entry));
    return PPGItem(layout, LONG(l->entries.size()) - 1);
}

// Builds an entry of the given type tag. Name and label default to empty; Dump omits an empty name
// and prints a label only when it differs from the name.
LayoutEntry Entry(const wchar_t* type, const CString& name = CString(), const CString& label = CString()) {
    LayoutEntry e;
    e.type = type;
    e.name = name.Std();
    e.label = label.Std();
    return e;
}
}  // namespace

// True only while the layout node lives and the index lies inside its current entries.
bool PPGItem::IsValid() const { return EntryOf(m_layout, m_index) != nullptr; }
CStatus PPGItem::PutAttribute(const CString& name, const CValue& value) {
    LayoutEntry* e = EntryOf(m_layout, m_index);
    if (!e) return CStatus::Fail;
    e->attributes[name.Std()] = value;
    return CStatus::OK;
}
CValue PPGItem::GetAttribute(const CString& name) const {
    LayoutEntry* e = EntryOf(m_layout, m_index);
    if (!e) return CValue();
    auto it = e->attributes.find(name.Std());
    return it == e->attributes.end() ? CValue() : it->second;
}
CStatus PPGItem::PutUIItems(const CValueArray& items) {
    LayoutEntry* e = EntryOf(m_layout, m_index);
    if (!e) return CStatus::Fail;
    e->uiItems = items;
    return CStatus::OK;
}
CValueArray PPGItem::GetUIItems() const {
    LayoutEntry* e = EntryOf(m_layout, m_index);
    return e ? e->uiItems : CValueArray();
}
CString PPGItem::GetName() const { LayoutEntry* e = EntryOf(m_layout, m_index); return e ? CString(e->name) : CString(); }
CString PPGItem::GetLabel() const { LayoutEntry* e = EntryOf(m_layout, m_index); return e ? CString(e->label) : CString(); }
CString PPGItem::GetType() const { LayoutEntry* e = EntryOf(m_layout, m_index); return e ? CString(e->type) : CString(); }
CString PPGItem::GetWidgetType() const {
    LayoutEntry* e = EntryOf(m_layout, m_index);
    return e ? CString(e->control) : CString();
}

// Only a reference to a node that has layout data is kept. Any other reference becomes an empty
// CRef, so every later call on this layout fails or returns empty.
PPGLayout::PPGLayout(const CRef& ref) { m_ref = LayoutOf(ref) ? ref : CRef(); }

// Emptying the entries invalidates every PPGItem obtained before, since their indexes no longer
// fall inside the list.
CStatus PPGLayout::Clear() {
    kvhost::LayoutData* l = LayoutOf(m_ref);
    if (!l) return CStatus::Fail;
    l->entries.clear();
    // Attributes such as the help file stay: a page keeps them across rebuilds.
    return CStatus::OK;
}
// A tab carries its name as both name and label, so Dump shows the name once.
PPGItem PPGLayout::AddTab(const CString& name) { return Append(m_ref, Entry(L"Tab", name, name)); }
PPGItem PPGLayout::AddGroup(const CString& label, bool border, LONG width) {
    LayoutEntry e = Entry(L"Group", CString(), label);
    e.border = border;
    e.width = width;
    return Append(m_ref, std::move(e));
}
// End markers carry no data. They close a Group or Row only as Dump reads the flat list; nothing
// checks that they match.
PPGItem PPGLayout::EndGroup() { return Append(m_ref, Entry(L"EndGroup")); }
PPGItem PPGLayout::AddRow() { return Append(m_ref, Entry(L"Row")); }
PPGItem PPGLayout::EndRow() { return Append(m_ref, Entry(L"EndRow")); }
// AddItem and AddEnumControl both make an "Item" entry. An enum control differs only by its
// uiItems list.
PPGItem PPGLayout::AddItem(const CString& scriptName, const CString& label, const CString& control) {
    LayoutEntry e = Entry(L"Item", scriptName, label);
    e.control = control.Std();
    return Append(m_ref, std::move(e));
}
PPGItem PPGLayout::AddButton(const CString& scriptName, const CString& label) {
    return Append(m_ref, Entry(L"Button", scriptName, label));
}
PPGItem PPGLayout::AddString(const CString& scriptName, const CString& label, bool multiline, LONG height) {
    LayoutEntry e = Entry(L"String", scriptName, label);
    e.multiline = multiline;
    e.height = height;
    return Append(m_ref, std::move(e));
}
// An f-curve entry takes its script name as its label, so Dump prints just the name.
PPGItem PPGLayout::AddFCurve(const CString& scriptName, LONG height) {
    LayoutEntry e = Entry(L"FCurve", scriptName, scriptName);
    e.height = height;
    return Append(m_ref, std::move(e));
}
PPGItem PPGLayout::AddEnumControl(const CString& scriptName, const CValueArray& items, const CString& label,
                                  const CString& control) {
    LayoutEntry e = Entry(L"Item", scriptName, label);
    e.control = control.Std();
    e.uiItems = items;
    return Append(m_ref, std::move(e));
}
// Besides storing the attribute, a true "Refresh" counts one refresh on the owning property. The
// layout node is the property's child, so its parent is the property. A false value or any other
// attribute is only stored.
CStatus PPGLayout::PutAttribute(const CString& name, const CValue& value) {
    kvhost::LayoutData* l = LayoutOf(m_ref);
    if (!l) return CStatus::Fail;
    l->attributes[name.Std()] = value;
    if (name == L"Refresh" && bool(value)) {
        Node* layoutNode = TheScene().Get(m_ref);
        Node* prop = layoutNode ? TheScene().Get(layoutNode->parent) : nullptr;
        if (prop && prop->property) ++prop->property->refreshes;
    }
    return CStatus::OK;
}
CValue PPGLayout::GetAttribute(const CString& name) const {
    kvhost::LayoutData* l = LayoutOf(m_ref);
    if (!l) return CValue();
    auto it = l->attributes.find(name.Std());
    return it == l->attributes.end() ? CValue() : it->second;
}
LONG PPGLayout::GetCount() const {
    kvhost::LayoutData* l = LayoutOf(m_ref);
    return l ? LONG(l->entries.size()) : 0;
}
PPGItem PPGLayout::GetItem(LONG index) const { return PPGItem(m_ref, index); }

// Prints page attributes as "@name=value" lines, then each entry indented two spaces per level of
// nesting. For example, Tab Main, a Group labelled G, Item a and EndGroup print "Tab Main", "
// Group \"G\"" and "    Item a".
CString PPGLayout::Dump() const {
    kvhost::LayoutData* l = LayoutOf(m_ref);
    if (!l) return CString();
    std::wostringstream out;
    for (const auto& [name, value] : l->attributes) out << L"@" << name << L"=" << value.GetAsText().Std() << L"\n";
    int depth = 0;
    for (const LayoutEntry& e : l->entries) {
        if (e.type == L"EndGroup" || e.type == L"EndRow") {
            // An end marker without a matching opener would push the depth below zero; it is
            // ignored instead.
            if (depth > 0) --depth;
            continue;
        }
        // A tab starts over at depth 0, so groups left open in the previous tab do not indent this
        // one.
        if (e.type == L"Tab") depth = 0;
        out << std::wstring(size_t(depth) * 2, L' ') << e.type;
        if (!e.name.empty()) out << L" " << e.name;
        if (!e.label.empty() && e.label != e.name) out << L" \"" << e.label << L"\"";
        if (!e.control.empty()) out << L" [" << e.control << L"]";
        if (e.multiline) out << L" multiline";
        if (e.height) out << L" height=" << e.height;
        for (const auto& [name, value] : e.attributes) out << L" " << name << L"=" << value.GetAsText().Std();
        if (e.uiItems.GetCount()) {
            out << L" {";
            // uiItems are read as label/value pairs. An odd trailing element is skipped by the i +
            // 1 test. For example, {"Low",0,"High",1} prints as {"Low"=0,"High"=1}.
            for (LONG i = 0; i + 1 < e.uiItems.GetCount(); i += 2)
                out << (i ? L"," : L"") << L"\"" << e.uiItems[i].GetAsText().Std() << L"\"=" << e.uiItems[i + 1].GetAsText().Std();
            out << L"}";
        }
        out << L"\n";
        if (e.type == L"Group" || e.type == L"Row" || e.type == L"Tab") ++depth;
    }
    return CString(out.str());
}

namespace {
// The counterpart of LayoutOf for event contexts. A context node that has been deleted or reused
// resolves to null.
kvhost::ContextData* EventOf(const CRef& r) {
    Node* n = TheScene().Get(r);
    return n ? n->context.get() : nullptr;
}
}  // namespace

// A reference to anything but a live context node becomes empty, so the getters below return event
// 0, an empty source and empty attributes.
PPGEventContext::PPGEventContext(const CRef& ref) { m_ref = EventOf(ref) ? ref : CRef(); }
PPGEventContext::PPGEvent PPGEventContext::GetEventID() const {
    kvhost::ContextData* c = EventOf(m_ref);
    return c ? PPGEvent(c->eventId) : PPGEvent(0);
}
CRef PPGEventContext::GetSource() const {
    kvhost::ContextData* c = EventOf(m_ref);
    // The source carries the generation recorded in the context. It resolves only while that node
    // has not been deleted since the event was raised.
    return c ? CRef(c->source, c->sourceGen) : CRef();
}
CValue PPGEventContext::GetAttribute(const CString& name) const {
    kvhost::ContextData* c = EventOf(m_ref);
    if (!c) return CValue();
    auto it = c->attributes.find(name.Std());
    return it == c->attributes.end() ? CValue() : it->second;
}
CStatus PPGEventContext::PutAttribute(const CString& name, const CValue& value) {
    kvhost::ContextData* c = EventOf(m_ref);
    if (!c) return CStatus::Fail;
    c->attributes[name.Std()] = value;
    return CStatus::OK;
}

}  // namespace XSI
