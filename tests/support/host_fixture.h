// Drives the real plug-in through the host stand-in, as a host would: load it
// once, start every test on an empty scene, run commands, read scene and log.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh_builders.h"
#include "plugin_host.h"
#include "scene.h"
#include "scene_build.h"
#include "xsi_application.h"
#include "xsi_geometry.h"
#include "xsi_operator.h"
#include "xsi_ppg.h"

namespace kvtest {

/// Loads the plug-in once for the whole test program.
inline void EnsurePluginLoaded() {
    static bool loaded = [] {
        std::string error;
        bool ok = kvhost::PluginHost::Instance().Load(KORVANE_PLUGIN_PATH, KORVANE_PRESETS_DIR, error);
        if (!ok) ADD_FAILURE() << error;
        return ok;
    }();
    ASSERT_TRUE(loaded);
}

struct CommandResult {
    XSI::CStatus status;
    XSI::CValue value;
};

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsurePluginLoaded();
        kvhost::ResetScene();
    }
    void TearDown() override { kvhost::ResetScene(); }

    kvhost::Scene& Scene() { return kvhost::TheScene(); }

    CommandResult Run(const wchar_t* name, std::vector<XSI::CValue> args = {}) {
        XSI::CValueArray a(args);
        CommandResult r;
        r.status = XSI::Application().ExecuteCommand(name, a, r.value);
        return r;
    }

    /// The log's texts, in order.
    std::vector<std::wstring> LogTexts() const {
        std::vector<std::wstring> out;
        for (const auto& l : kvhost::TheScene().log) out.push_back(l.text);
        return out;
    }
    bool LogHas(const std::wstring& text) const {
        for (const auto& l : kvhost::TheScene().log)
            if (l.text == text) return true;
        return false;
    }
    long LogCount(const std::wstring& text) const {
        long n = 0;
        for (const auto& l : kvhost::TheScene().log)
            if (l.text == text) ++n;
        return n;
    }

    /// A grid object of (subdiv+1)^2 points.
    XSI::CRef Grid(const wchar_t* name, int subdivX = 3, int subdivZ = 3, double size = 3.0, uint32_t parent = 0) {
        std::string error;
        kvhost::Node* n = kvhost::AddMeshObject(name, kvhost::MakeGrid(size, size, subdivX, subdivZ), parent, error);
        EXPECT_NE(n, nullptr) << error;
        return Scene().Ref(n);
    }

    /// The scene item at a full name ("grid.polymsh.cls..."); invalid when there is none.
    XSI::CRef Find(const std::wstring& fullName) const {
        XSI::CRef r;
        r.Set(XSI::CString(fullName));
        return r;
    }

    void Select(const XSI::CRef& r) { Scene().selection.push_back(r); }
    void Pick(const XSI::CRef& r, long button = 1) { Scene().picks.push_back({r, button, 0}); }
    void PickEnd() { Scene().picks.push_back({XSI::CRef(), 0, 0}); }

    std::vector<double> Weights(const XSI::CRef& map) {
        return XSI::ClusterProperty(map).GetElements().GetArray().Std();
    }
};

}  // namespace kvtest
