// Small pieces that several property pages and Define callbacks share.
#pragma once

#include <initializer_list>

#include "kqCommon.h"

/// Combo entries for consecutive values: label 0, 0, label 1, 1...
XSI::CValueArray kqComboItems(std::initializer_list<const wchar_t*> labels);

/// A play control value ("PlayControl.In", "PlayControl.Out") read as a script
/// reads it, as a frame number: the cache range defaults of the cached kinds.
long kqPlayControlFrame(const wchar_t* name);
