// The plug-in's common header: the host SDK, the plug-in's tag and version text,
// and the export marker of the callbacks the host finds by name.
#pragma once

#include <cfloat>

#include <xsi_application.h>
#include <xsi_decl.h>
#include <xsi_geometry.h>
#include <xsi_math.h>
#include <xsi_operator.h>
#include <xsi_ppg.h>
#include <xsi_scene.h>
#include <xsi_string.h>
#include <xsi_value.h>

/// Exported with C linkage so that the host finds the callback by its name.
#ifdef _WIN32
#define XSIPLUGINCALLBACK extern "C" __declspec(dllexport)
#else
#define XSIPLUGINCALLBACK extern "C" __attribute__((visibility("default")))
#endif

/// The tag that opens every line of the plug-in's log helpers.
static const XSI::CString szPluginName(L"[KorvanePlugin]");
/// The version text of the welcome line, independent of the registered version.
static const XSI::CValue lPluginVersion(L"1.0a1");
/// An empty reference, for optional reference arguments.
static const XSI::CRef oNullRef;

/// The time given to every parameter read and write: the current time.
static const double kqCurrentTime = DBL_MAX;

/// Help pages live under this location, one page per property.
#ifndef KORVANE_HELP_LOCATION
#define KORVANE_HELP_LOCATION "https://korvane.example.org/help/"
#endif
