// Checks what a command's Init declared: description, tooltip, the flag that
// makes it return a value, and its arguments with their kinds and defaults.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "plugin_host.h"
#include "scene.h"
#include "xsi_string.h"
#include "xsi_value.h"

namespace kvtest {

struct CommandArgRow {
    const wchar_t* name;
    kvhost::CommandArg::Kind kind;
    XSI::CValue def;
};

struct CommandRow {
    const wchar_t* command;
    const wchar_t* description;
    const wchar_t* tooltip;
    std::vector<CommandArgRow> args;
};

/// Checks the registered command against its row.
inline void ExpectCommandInit(const CommandRow& c) {
    SCOPED_TRACE(XSI::CString(c.command).GetAsciiString());
    const uint32_t id = kvhost::PluginHost::Instance().CommandNode(c.command);
    ASSERT_NE(id, 0u);
    const kvhost::CommandData& d = *kvhost::TheScene().Get(id)->command;
    EXPECT_EQ(d.description, c.description);
    EXPECT_EQ(d.tooltip, c.tooltip);
    EXPECT_TRUE(d.flags.count(8) && d.flags.at(8));
    EXPECT_TRUE(d.returnValue);
    ASSERT_EQ(d.args.size(), c.args.size());
    for (size_t i = 0; i < c.args.size(); ++i) {
        EXPECT_EQ(d.args[i].name, c.args[i].name);
        EXPECT_EQ(d.args[i].kind, c.args[i].kind);
        EXPECT_EQ(d.args[i].defaultValue.GetType(), c.args[i].def.GetType());
        EXPECT_EQ(d.args[i].defaultValue, c.args[i].def);
    }
}

}  // namespace kvtest
