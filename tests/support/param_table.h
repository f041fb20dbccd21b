// Checks a property's parameters against a table of what Define must have made:
// script name, type, capabilities, label, default and ranges, one row each.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "scene.h"
#include "xsi_scene.h"
#include "xsi_string.h"
#include "xsi_value.h"

namespace kvtest {

struct ParamRow {
    // Which value the row's default is compared with: the current value, or the
    // declared default where Define or the scene changes the value afterwards.
    enum Compare { kValue, kDefault };

    const wchar_t* name;
    XSI::CValue::DataType type;
    long caps;  // negative: only the name is checked (an fcurve, checked on its own)
    const wchar_t* label;
    XSI::CValue def;
    bool hasRange;
    double min, max, suggMin, suggMax;
    Compare compare = kValue;
};

/// Checks one parameter against its row.
inline void ExpectParameter(const XSI::Parameter& p, const ParamRow& row) {
    SCOPED_TRACE(XSI::CString(row.name).GetAsciiString());
    EXPECT_EQ(p.GetScriptName(), XSI::CString(row.name));
    if (row.caps < 0) return;
    const kvhost::ParamData& data = *kvhost::TheScene().Get(p.GetRef())->param;
    EXPECT_EQ(p.GetValueType(), row.type);
    EXPECT_EQ(p.GetCapabilities(), row.caps);
    EXPECT_EQ(data.label, row.label);
    EXPECT_TRUE(p.GetDescription().IsEmpty());
    const XSI::CValue value = row.compare == ParamRow::kValue ? p.GetValue() : p.GetDefault();
    EXPECT_EQ(value, row.def);
    EXPECT_EQ(value.GetType(), row.type);
    EXPECT_EQ(data.hasRange, row.hasRange);
    if (row.hasRange) {
        EXPECT_EQ(double(p.GetMin()), row.min);
        EXPECT_EQ(double(p.GetMax()), row.max);
        EXPECT_EQ(double(p.GetSuggestedMin()), row.suggMin);
        EXPECT_EQ(double(p.GetSuggestedMax()), row.suggMax);
    }
}

/// Checks the first N parameters, in order, against the rows.
template <size_t N>
void ExpectParameterTable(const XSI::CParameterRefArray& params, const ParamRow (&rows)[N]) {
    ASSERT_GE(params.GetCount(), XSI::LONG(N));
    for (size_t i = 0; i < N; ++i) ExpectParameter(params.GetItem(XSI::LONG(i)), rows[i]);
}

}  // namespace kvtest
