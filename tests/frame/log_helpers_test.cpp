// The plug-in's tagged log lines, byte for byte, with their severities.
#include "host_fixture.h"
#include "kqHelpers.h"

namespace {

using kvhost::LogLine;

class LogHelpers : public kvtest::HostTest {
protected:
    // Returns a copy of the fixture's scene log, so a later clear does not change lines already
    // taken.
    std::vector<LogLine> Lines() const { return kvhost::TheScene().log; }
};

TEST_F(LogHelpers, WelcomeIsTwoInformationLines) {
    hlpLogWelcome(L"Apply MixMapOp");
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, L"[KorvanePlugin] Version 1.0a1 -------------------------------");
    EXPECT_EQ(lines[1].text, L"[KorvanePlugin] [ Apply MixMapOp ]");
    // 8 is the severity the log gives plain information lines.
    EXPECT_EQ(lines[0].severity, 8);
    EXPECT_EQ(lines[1].severity, 8);
}

TEST_F(LogHelpers, MessagesAndDone) {
    struct Case {
        const char* what;
        void (*log)();
        const wchar_t* text;
        long severity;
    };
    // Every line starts with the plug-in tag. hlpLog, the warning and the error all add " >> "
    // before the text, so only the severity, 8, 4 or 2, tells them apart.
    const Case cases[] = {
        {"empty text keeps the trailing space", [] { hlpLog(L""); }, L"[KorvanePlugin] >> ", 8},
        {"a text starting with the marker shows it twice", [] { hlpLog(L" >> Pick A object"); },
         L"[KorvanePlugin] >>  >> Pick A object", 8},
        {"warning", [] { hlpLogWarning(L"same"); }, L"[KorvanePlugin] >> same", 4},
        {"error has the same wording", [] { hlpLogError(L"same"); }, L"[KorvanePlugin] >> same", 2},
        {"done", [] { hlpLogDone(); }, L"[KorvanePlugin] Done --------------------------------------", 8},
    };
    for (const Case& c : cases) {
        // The log is cleared for each row, so the size check counts only this row's line.
        kvhost::TheScene().log.clear();
        c.log();
        auto lines = Lines();
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_EQ(lines[0].text, c.text) << c.what;
        EXPECT_EQ(lines[0].severity, c.severity) << c.what;
    }
}

}  // namespace
