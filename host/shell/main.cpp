// korvane-host: loads the plug-in as the host does and runs scene scripts.
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "lua_api.h"
#include "mesh_builders.h"
#include "plugin_host.h"
#include "scene.h"
#include "xsi_application.h"

namespace {

// Names a log line's severity for the printed prefix: the codes 1, 2, 4 and 8 have names, and
// every other code, 0 included, prints as "verbose".
const char* SeverityName(long severity) {
    switch (severity) {
        case 1: return "fatal";
        case 2: return "error";
        case 4: return "warning";
        case 8: return "info";
        default: return "verbose";
    }
}

// Converts wide text from the scene and the plug-in with GetAsciiString for printing.
std::string U(const std::wstring& w) { return XSI::CString(w).GetAsciiString(); }

// Printed to stderr both for --help, which exits with 0, and for a bad command line, which exits
// with 2.
void Usage() {
    std::fprintf(stderr,
                 "usage: korvane-host [options] --info\n"
                 "       korvane-host [options] SCRIPT.lua [script arguments]\n"
                 "options:\n"
                 "  --plugin PATH     plug-in library (default: the one built with this shell)\n"
                 "  --presets DIR     operator presets folder\n"
                 "  --user-path DIR   the user's installation folder (cache maps go under it)\n"
                 "  --quiet           do not print the log while the script runs\n"
                 "  --max-mesh-count N\n"
                 "                    the most vertices, polygons and samples a mesh may hold, and\n"
                 "                    points a hair, curve or surface (1 to 2147483647; by default\n"
                 "                    what their int indices reach)\n");
}

// Reports what the plug-in registered: its description, its properties, its commands with their
// arguments and defaults, then its menus. It reads the plug-in host and scene singletons, so it is
// called only after Load has succeeded.
void PrintInfo() {
    kvhost::PluginHost& host = kvhost::PluginHost::Instance();
    kvhost::Scene& s = kvhost::TheScene();
    const auto& r = host.Registration();
    std::printf("name: %s\n", U(r.name).c_str());
    std::printf("author: %s\n", U(r.author).c_str());
    std::printf("version: %ld.%ld\n", r.versionMajor, r.versionMinor);
    std::printf("url: %s\n", U(r.url).c_str());
    std::printf("email: %s\n", U(r.email).c_str());
    std::printf("category: %s\n", U(r.categories).c_str());
    std::printf("help: %s\n", U(r.help).c_str());
    std::printf("properties (%zu):\n", r.properties.size());
    for (const auto& p : r.properties) std::printf("  %s\n", U(p).c_str());
    std::printf("commands (%zu):\n", r.commands.size());
    // Command details come from the scene nodes the host made for the commands, not from the
    // registration list whose count is printed above.
    for (uint32_t id : host.CommandNodes()) {
        const kvhost::Node* n = s.Get(id);
        const auto& c = *n->command;
        std::printf("  %s\n", U(n->name).c_str());
        std::printf("    script name: %s\n", U(c.scriptName).c_str());
        std::printf("    description: %s\n", U(c.description).c_str());
        std::printf("    tooltip: %s\n", U(c.tooltip).c_str());
        for (const auto& a : c.args) {
            const char* kind = a.kind == kvhost::CommandArg::Object       ? "object"
                               : a.kind == kvhost::CommandArg::Collection ? "collection"
                                                                         : "value";
            std::printf("    argument %s (%s, default \"%s\")\n", U(a.name).c_str(), kind,
                        a.defaultValue.GetAsText().GetAsciiString().c_str());
        }
    }
    for (const auto& m : r.menus) std::printf("menu %s (anchor %ld):\n", U(m.name).c_str(), m.anchor);
    // Prints a menu's items depth-first. Style 1 is a separator line, style 2 a submenu whose
    // items follow one level deeper, and any other style an item with the command it runs.
    // Children without menu data are skipped.
    struct Walk {
        static void Items(const kvhost::Scene& s, uint32_t id, int depth) {
            const kvhost::Node* n = s.Get(id);
            if (!n) return;
            for (uint32_t c : n->children) {
                const kvhost::Node* item = s.Get(c);
                if (!item || !item->menu) continue;
                // Two spaces per level: called with depth 2, items sit four spaces in, under the
                // menu name printed with two.
                std::string pad(size_t(depth) * 2, ' ');
                if (item->menu->style == 1) std::printf("%s----\n", pad.c_str());
                else if (item->menu->style == 2) {
                    std::printf("%s%s >\n", pad.c_str(), U(item->name).c_str());
                    Items(s, c, depth + 1);
                } else
                    std::printf("%s%s -> %s\n", pad.c_str(), U(item->name).c_str(), U(item->menu->command).c_str());
            }
        }
    };
    if (const kvhost::Node* menu = s.Get(host.MenuNode())) {
        std::printf("  %s\n", U(menu->name).c_str());
        Walk::Items(s, menu->id, 2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Characters as the user's environment reads them, as a host application
    // has them: the plug-in converts text to and from the locale's multibyte
    // form. Numbers, collation and the rest stay in "C", so that a '.' is the
    // decimal point whatever the user's language.
    std::setlocale(LC_CTYPE, "");
    // Defaults come from the build, and the environment variables replace them. The options below
    // are read afterwards, so they replace both.
    std::string plugin = KORVANE_DEFAULT_PLUGIN;
    std::string presets = KORVANE_DEFAULT_PRESETS;
    if (const char* env = std::getenv("KORVANE_PLUGIN")) plugin = env;
    if (const char* env = std::getenv("KORVANE_PRESETS")) presets = env;
    std::string userPath;
    bool info = false;
    bool quiet = false;
    int scriptArg = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after an option as its value and moves i past it. An option at the
        // end of the command line ends the program with exit code 2.
        auto value = [&](const char* what) -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "korvane-host: %s needs a value\n", what);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--plugin") plugin = value("--plugin");
        else if (a == "--presets") presets = value("--presets");
        else if (a == "--user-path") userPath = value("--user-path");
        else if (a == "--max-mesh-count") {
            const std::string text = value("--max-mesh-count");
            char* end = nullptr;
            errno = 0;
            // The whole text must be a base-10 number. "12abc" leaves end on 'a', an out-of-range
            // value sets errno, and "0" or anything above INT_MAX fails the bounds; each is
            // rejected with exit code 2.
            const long long limit = std::strtoll(text.c_str(), &end, 10);
            if (text.empty() || *end || errno || limit < 1 || limit > INT_MAX) {
                std::fprintf(stderr, "korvane-host: --max-mesh-count takes a whole number from 1 to %d, not %s\n",
                             INT_MAX, text.c_str());
                return 2;
            }
            kvhost::SetMeshCountLimit(limit);
        } else if (a == "--quiet") quiet = true;
        else if (a == "--info") info = true;
        else if (a == "--help" || a == "-h") {
            Usage();
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "korvane-host: unknown option %s\n", a.c_str());
            Usage();
            return 2;
        } else {
            // The first non-option argument is the script. Parsing stops there, so later
            // arguments, even those starting with '-', go to the script untouched.
            scriptArg = i;
            break;
        }
    }
    // With --info, a script named on the command line is not run.
    if (!info && !scriptArg) {
        Usage();
        return 2;
    }

    kvhost::Scene& scene = kvhost::TheScene();
    // Set before Load, so the plug-in finds the user's folder when it starts.
    if (!userPath.empty()) scene.installationPath = XSI::CString::FromUtf8(userPath).Std();
    // The log goes to stdout as it happens only while a script runs. --info instead prints the
    // lines collected in scene.log after its report.
    if (!quiet && !info)
        scene.onLog = [](const kvhost::LogLine& line) {
            std::printf("[%s] %s\n", SeverityName(line.severity), U(line.text).c_str());
            // Flushed on every line, so each log line appears at once even when stdout is a pipe.
            std::fflush(stdout);
        };

    std::string error;
    if (!kvhost::PluginHost::Instance().Load(plugin, presets, error)) {
        std::fprintf(stderr, "korvane-host: %s\n", error.c_str());
        return 1;
    }
    if (info) {
        PrintInfo();
        for (const auto& line : scene.log)
            std::printf("log [%s] %s\n", SeverityName(line.severity), U(line.text).c_str());
        kvhost::PluginHost::Instance().Unload();
        return 0;
    }

    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    kvshell::OpenHostApi(L);
    // The script sees arg as the standalone Lua interpreter gives it: "korvane-host s.lua a b"
    // gives arg[0]="s.lua", arg[1]="a" and arg[2]="b".
    lua_newtable(L);
    for (int i = scriptArg; i < argc; ++i) {
        lua_pushstring(L, argv[i]);
        lua_rawseti(L, -2, i - scriptArg);
    }
    lua_setglobal(L, "arg");
    int rc = 0;
    // A load error and a run error both leave their message on top of the stack. lua_tostring
    // gives null for a non-string error value, hence the fallback text.
    if (luaL_loadfile(L, argv[scriptArg]) || lua_pcall(L, 0, 0, 0)) {
        const char* msg = lua_tostring(L, -1);
        std::fprintf(stderr, "korvane-host: %s\n", msg ? msg : "script failed");
        rc = 1;
    }
    // The Lua state closes first, then the scene is reset while the plug-in is still loaded; the
    // plug-in is unloaded last.
    lua_close(L);
    kvhost::ResetScene();
    kvhost::PluginHost::Instance().Unload();
    return rc;
}
