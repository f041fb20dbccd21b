// The stand-in's own rules for values and command arguments.
#include "host_fixture.h"

namespace {

using namespace XSI;

TEST(CValueText, LongsAndDoublesAsTheHostWritesThem) {
    struct Case {
        CValue value;
        const wchar_t* text;
    };
    const Case cases[] = {
        {CValue(-3L), L"-3"},        {CValue(0L), L"0"},          {CValue(5.0001), L"5.0001"},
        {CValue(5.0), L"5.0"},       {CValue(-0.5), L"-0.5"},     {CValue(0.1), L"0.1"},
        {CValue(1e21), L"1e+21"},    {CValue(true), L"True"},     {CValue(L"text"), L"text"},
        {CValue(), L""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.value.GetAsText(), c.text);
}

// Scripts and file names reach the stand-in as UTF-8; a character past U+FFFF is
// one wide character on Linux and a surrogate pair on Windows.
TEST(CStringText, Utf8RoundTripsThroughTheWideText) {
    const std::string utf8 = "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9D\x84\x9E";
    const CString wide = CString::FromUtf8(utf8);
    const std::wstring expected = sizeof(wchar_t) == 2 ? std::wstring(L"caf\u00e9 \u65e5 \xD834\xDD1E")
                                                       : std::wstring(L"caf\u00e9 \u65e5 ") + wchar_t(0x1D11E);
    EXPECT_EQ(wide.Std(), expected);
    EXPECT_EQ(wide.GetAsciiString(), utf8);
}

TEST(CValueConversion, NumbersCompareAcrossTypesAndDefaultsCoerce) {
    EXPECT_TRUE(CValue(2L) == CValue(2.0));
    EXPECT_FALSE(CValue(2L) == CValue(L"2"));
    CValue b(true);
    b.ChangeType(CValue::siInt4);
    EXPECT_EQ(b.GetType(), CValue::siInt4);
    EXPECT_EQ(long(b), 1);
    CValue l(3L);
    l.ChangeType(CValue::siDouble);
    EXPECT_EQ(l.GetType(), CValue::siDouble);
    EXPECT_EQ(double(l), 3.0);
}

class CommandArguments : public kvtest::HostTest {};

TEST_F(CommandArguments, MissingCallbackIsReportedOnceAndSurvived) {
    // A name no plug-in exports: the host reports it and goes on.
    void* sym = kvhost::PluginHost::Instance().Symbol("Korvane_NoSuchThing_Execute");
    EXPECT_EQ(sym, nullptr);
    kvhost::PluginHost::Instance().Symbol("Korvane_NoSuchThing_Execute");
    EXPECT_EQ(LogCount(L"callback not found: Korvane_NoSuchThing_Execute"), 1);
}

TEST_F(CommandArguments, UnknownCommandFails) {
    auto r = Run(L"NoSuchCommand");
    EXPECT_EQ(r.status, CStatus::Fail);
    EXPECT_TRUE(LogHas(L"Unknown command: NoSuchCommand"));
}

}  // namespace
