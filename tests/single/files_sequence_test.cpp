// File sequence naming: the frame's padded text and the five joined parts, and
// the filter lists' edits.
#include <gtest/gtest.h>

#include "CFilesSequence.h"

namespace {

using namespace XSI;

// The separator is pinned here rather than taken from the code under test.
#ifdef _WIN32
std::wstring Sep() { return L"\\"; }
#else
std::wstring Sep() { return L"/"; }
#endif

// The frame's text, minus sign included, is left-padded with zeros to the pad length: -3 becomes
// "000-3". Longer text is kept whole, and a pad length of 0 or below adds nothing.
TEST(FilesSequence, FormatJoinsThePartsAndPadsTheFrameText) {
    struct Case {
        const char* name;
        long padLength;
        long frame;
        std::wstring tail;  // after "..._Weights."
    };
    const Case cases[] = {
        {"a short frame is padded", 5, 7, L"00007.wmc"},
        {"frame 0 is all zeros", 5, 0, L"00000.wmc"},
        {"the zeros go in front of the minus sign", 5, -3, L"000-3.wmc"},
        {"a longer frame is never cut", 5, 123456, L"123456.wmc"},
        {"pad length 0 adds nothing", 0, 7, L"7.wmc"},
        {"a negative pad length adds nothing", -4, 7, L"7.wmc"},
    };
    CFilesSequence files;
    CString root(L"D:\\cache"), model(L"Scene_Root"), object(L"ball"), cluster(L"Point"), map(L"Weights");
    // Format joins root, model and object with the separator, then adds cluster "_" map "." frame
    // "." extension.
    ASSERT_TRUE(files.SetPath(root, model, object, cluster, map));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(files.Format(L"wmc", c.padLength, c.frame).Std(),
                  L"D:\\cache" + Sep() + L"Scene_Root" + Sep() + L"ball" + Sep() + L"Point_Weights." + c.tail);
    }
}

TEST(FilesSequence, FormatOnANewInstanceJoinsEmptyParts) {
    const CFilesSequence files;
    // With all five parts empty, the result is three separators, then "_", then frame 1 padded to
    // "001".
    EXPECT_EQ(files.Format(L"ext", 3, 1).Std(), Sep() + Sep() + Sep() + L"_.001.ext");
}

TEST(FilesSequence, RemovingAFilterKeepsTheOthersInOrder) {
    CFilesSequence files;
    CString x(L"x"), y(L"y"), z(L"z"), absent(L"w");
    // Each list gets x, y, x, z; the pad list gets 4, 5, 4, 6.
    for (CString* s : {&x, &y, &x, &z}) {
        files.AddExtensionFilter(*s);
        files.AddFileNameFilter(*s);
    }
    for (long pad : {4L, 5L, 4L, 6L}) files.AddPadLengthFilter(pad);

    EXPECT_TRUE(files.RemExtensionFilters(x));
    // Removing a name the list lacks still returns true and leaves the list unchanged. Removing x
    // or 4 drops every occurrence and keeps the rest in order.
    EXPECT_TRUE(files.RemFileNameFilters(absent));
    EXPECT_TRUE(files.RemPadLengthFilters(4));
    EXPECT_EQ(files.GetExtensionFilters().Std(), (std::vector<CString>{y, z}));
    EXPECT_EQ(files.GetFileNameFilters().Std(), (std::vector<CString>{x, y, x, z}));
    EXPECT_EQ(files.GetPadLengthFilters().Std(), (std::vector<CValue>{CValue(5L), CValue(6L)}));

    CString part(L"p");
    // Setting the path empties all three filter lists.
    files.SetPath(part, part, part, part, part);
    EXPECT_EQ(files.GetExtensionFilters().GetCount(), 0);
    EXPECT_EQ(files.GetFileNameFilters().GetCount(), 0);
    EXPECT_EQ(files.GetPadLengthFilters().GetCount(), 0);
}

}  // namespace
