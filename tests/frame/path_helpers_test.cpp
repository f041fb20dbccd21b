// Making directories and opening files through the host's path resolution.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "host_fixture.h"
#include "kqHelpers.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;

class PathHelpers : public kvtest::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        // Under the system's temporary folder, wherever the build folder is
        // and whatever its name holds.
        root = kvtest::MakeScratchDir("korvane-path-helpers");
        ASSERT_FALSE(root.empty());
    }
    void TearDown() override {
        fs::remove_all(root);
        HostTest::TearDown();
    }

    static XSI::CString W(const fs::path& p) { return XSI::CString(p.wstring()); }
    /// Everything under the root, to show that a refused call made nothing.
    std::set<fs::path> Tree() const {
        std::set<fs::path> out;
        for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(e.path());
        return out;
    }
    /// A path under the root of exactly `bytes` bytes, its last name starting with
    /// `lastPrefix`; its parent directories are made.
    fs::path PathOfLength(size_t bytes, const std::string& lastPrefix = "") {
        fs::path dir = root;
        // Names stay far below the file system's limit of 255 bytes.
        while (bytes - dir.native().size() - 1 > 200) {
            dir /= std::string(150, 'd');
            fs::create_directories(dir);
        }
        const size_t last = bytes - dir.native().size() - 1;
        return dir / (lastPrefix + std::string(last - lastPrefix.size(), 'x'));
    }

    fs::path root;
};

TEST_F(PathHelpers, MkDirMakesOneLevel) {
    EXPECT_EQ(hlpResolvePath(L"/some/where"), XSI::CString(L"/some/where"));

    const fs::path made = root / "cache";
    EXPECT_EQ(hlpMkDir(W(made)), 0);
    EXPECT_EQ(Tree(), (std::set<fs::path>{made})) << "exactly the named directory";

    ASSERT_TRUE(std::ofstream(made / "kept").good());
    EXPECT_EQ(hlpMkDir(W(made)), -1) << "an existing directory";
    EXPECT_TRUE(fs::exists(made / "kept")) << "is left untouched";

    EXPECT_EQ(hlpMkDir(W(root / "missing" / "child")), -1) << "a missing parent";
    EXPECT_FALSE(fs::exists(root / "missing"));
    EXPECT_EQ(hlpMkDir(L""), -1);
}

TEST_F(PathHelpers, FOpenReadsAndWrites) {
    EXPECT_EQ(hlpFOpen(W(root / "missing.bin"), L"rb"), nullptr);

    std::FILE* out = hlpFOpen(W(root / "frame.bin"), L"wb");
    ASSERT_NE(out, nullptr);
    std::fputs("kq", out);
    std::fclose(out);
    std::FILE* in = hlpFOpen(W(root / "frame.bin"), L"rb");
    ASSERT_NE(in, nullptr);
    char text[3] = {};
    EXPECT_EQ(std::fread(text, 1, 2, in), 2u);
    std::fclose(in);
    EXPECT_STREQ(text, "kq");
}

TEST_F(PathHelpers, MkDirMakesTheResolvedPathWhileFOpenUsesTheGivenOne) {
    // A host that keeps the plug-in's directories under "resolved".
    fs::create_directory(root / "resolved");
    Scene().resolvePath = [this](const XSI::CValueArray& args, XSI::CValue& ret) -> XSI::CStatus {
        ret = XSI::CValue(W(root / "resolved" / fs::path(args[0].GetAsText().Std()).filename()));
        return XSI::CStatus::OK;
    };

    EXPECT_EQ(hlpResolvePath(W(root / "asked")), W(root / "resolved" / "asked"));
    EXPECT_EQ(hlpMkDir(W(root / "asked")), 0);
    EXPECT_TRUE(fs::is_directory(root / "resolved" / "asked"));
    EXPECT_FALSE(fs::exists(root / "asked"));

    // File paths are built from an already resolved root: resolving again would move them.
    std::FILE* f = hlpFOpen(W(root / "frame.bin"), L"wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_TRUE(fs::exists(root / "frame.bin"));
    EXPECT_FALSE(fs::exists(root / "resolved" / "frame.bin"));
}

TEST_F(PathHelpers, AResolutionWithoutATextMakesNothing) {
    using Resolver = std::function<XSI::CStatus(const XSI::CValueArray&, XSI::CValue&)>;
    const struct {
        const char* what;
        Resolver resolve;
    } cases[] = {
        {"the command fails", [](const XSI::CValueArray&, XSI::CValue&) -> XSI::CStatus { return XSI::CStatus::Fail; }},
        {"it answers nothing",
         [](const XSI::CValueArray&, XSI::CValue& ret) -> XSI::CStatus {
             ret = XSI::CValue();
             return XSI::CStatus::OK;
         }},
        {"it answers an empty text",
         [](const XSI::CValueArray&, XSI::CValue& ret) -> XSI::CStatus {
             ret = XSI::CValue(L"");
             return XSI::CStatus::OK;
         }},
    };
    const fs::path asked = root / "cache";
    for (const auto& c : cases) {
        Scene().resolvePath = c.resolve;
        EXPECT_EQ(hlpResolvePath(W(asked)), XSI::CString()) << c.what;
        EXPECT_EQ(hlpMkDir(W(asked)), -1) << c.what;
        EXPECT_TRUE(Tree().empty()) << c.what << ": the asked path is not used in place of the resolved one";
    }
}

TEST_F(PathHelpers, AZeroInsideTheTextNamesNothing) {
    const XSI::CString cut = W(root) + XSI::CString(std::wstring(L"/cut\0tail", 9));
    EXPECT_EQ(hlpMkDir(cut), -1);
    std::FILE* f = hlpFOpen(cut, L"wb");
    EXPECT_EQ(f, nullptr);
    if (f) std::fclose(f);
    EXPECT_TRUE(Tree().empty()) << "nothing made under the text before the zero";
}

#ifdef _WIN32
// Windows hands the wide text to the C library as it is: no locale, no byte limit
// of a conversion, backslashes between the parts.
TEST_F(PathHelpers, WidePathsReachTheFileSystemUnchanged) {
    const std::wstring names[] = {L"caf\u00e9", L"\u65e5\u672c", L"clef \U0001D11E"};
    for (const std::wstring& name : names) {
        const std::wstring dir = root.wstring() + L"\\" + name;
        ASSERT_EQ(dir.find(L'/'), std::wstring::npos);
        EXPECT_EQ(hlpMkDir(dir.c_str()), 0);
        EXPECT_TRUE(fs::is_directory(root / name));
        EXPECT_EQ(hlpMkDir(dir.c_str()), -1) << "exists already";

        const std::wstring file = dir + L"\\" + name + L".wmc";
        std::FILE* out = hlpFOpen(file.c_str(), L"wb");
        ASSERT_NE(out, nullptr);
        std::fputs("kq", out);
        std::fclose(out);
        EXPECT_EQ(fs::file_size(root / name / (name + L".wmc")), 2u);
        std::FILE* in = hlpFOpen(file.c_str(), L"rb");
        ASSERT_NE(in, nullptr);
        std::fclose(in);
    }
    EXPECT_EQ(hlpMkDir((root.wstring() + L"\\caf\u00e9\\missing\\child").c_str()), -1) << "a missing parent";
}
#else
TEST_F(PathHelpers, PathsThatDoNotConvertFailWithoutCutting) {
    // 2047 bytes and the terminating zero fill the conversion buffer exactly.
    const fs::path longest = PathOfLength(2047);
    const fs::path tooLong = longest.native() + "x";  // cut to fit, it would name `longest`

    const struct {
        const char* what;
        XSI::CString path;
    } cases[] = {
        {"one byte too long", W(tooLong)},
        {"an unpaired surrogate", W(root) + XSI::CString(std::wstring(L"/bad") + wchar_t(0xD800))},
        {"a value past the last character", W(root) + XSI::CString(std::wstring(L"/bad") + wchar_t(0x110000))},
    };
    const auto before = Tree();
    for (const auto& c : cases) {
        EXPECT_EQ(hlpMkDir(c.path), -1) << c.what;
        std::FILE* f = hlpFOpen(c.path, L"wb");
        EXPECT_EQ(f, nullptr) << c.what;
        if (f) std::fclose(f);
        EXPECT_EQ(Tree(), before) << c.what << ": nothing made under another name";
    }

    EXPECT_EQ(hlpMkDir(W(longest)), 0) << "the longest path that fits is used whole";
}

TEST_F(PathHelpers, ModesOfMoreThanThreeCharactersFail) {
    const fs::path file = root / "frame.bin";
    EXPECT_EQ(hlpFOpen(W(file), L"wb+x"), nullptr);
    EXPECT_FALSE(fs::exists(file)) << "the mode is not cut to \"wb+\"";

    std::FILE* f = hlpFOpen(W(file), L"wb+");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_TRUE(fs::exists(file));
}

// Paths reach the system as UTF-8 whatever the locale: this program sets none,
// so the C library's conversion would refuse every character past ASCII.
TEST_F(PathHelpers, PathsAreUtf8AndTheLimitCountsItsBytes) {
    const struct {
        const wchar_t* name;
        const char* utf8;
    } names[] = {{L"b\u00e4llchen", "b\xc3\xa4llchen"},
                 {L"\u65e5\u672c", "\xe6\x97\xa5\xe6\x9c\xac"},
                 {L"clef \U0001D11E", "clef \xf0\x9d\x84\x9e"}};
    for (const auto& n : names) {
        SCOPED_TRACE(n.utf8);
        const std::string dir = root.string() + "/" + n.utf8;
        EXPECT_EQ(hlpMkDir(W(root) + L"/" + n.name), 0);
        EXPECT_TRUE(fs::is_directory(dir));
        std::FILE* out = hlpFOpen(W(root) + L"/" + n.name + L"/" + n.name, L"wb");
        ASSERT_NE(out, nullptr);
        std::fputs("kq", out);
        std::fclose(out);
        EXPECT_EQ(fs::file_size(dir + "/" + n.utf8), 2u);
        bool notAFile = true;
        std::FILE* in = hlpFOpenPlainFile(W(root) + L"/" + n.name + L"/" + n.name, notAFile);
        ASSERT_NE(in, nullptr);
        std::fclose(in);
        EXPECT_FALSE(notAFile);
    }

    // With "é" in place of "e": 2047 characters but 2048 bytes; with a four-byte
    // character in place of the last four, 2044 characters and 2047 bytes.
    const fs::path ascii = PathOfLength(2047, "e");
    std::wstring wide = ascii.wstring();
    wide[ascii.parent_path().wstring().size() + 1] = L'\u00e9';
    const auto before = Tree();
    EXPECT_EQ(hlpMkDir(XSI::CString(wide)), -1);
    EXPECT_EQ(Tree(), before);
    std::wstring nonBmp = ascii.wstring();
    nonBmp.resize(nonBmp.size() - 4);
    EXPECT_EQ(hlpMkDir(XSI::CString(nonBmp + L"\U0001D11E" + L"x")), -1);
    EXPECT_EQ(Tree(), before);
    EXPECT_EQ(hlpMkDir(XSI::CString(nonBmp + L"\U0001D11E")), 0);
    wide.pop_back();  // 2047 bytes
    EXPECT_EQ(hlpMkDir(XSI::CString(wide)), 0);
}
#endif

// Opening for a read never waits on what the path names, and tells a missing
// file from one that is there but is no plain file.
TEST_F(PathHelpers, FOpenPlainFileRefusesWhatIsNoFileWithoutWaiting) {
    std::ofstream(root / "plain") << "kq";
    bool notAFile = true;
    std::FILE* plain = hlpFOpenPlainFile(W(root / "plain"), notAFile);
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(notAFile);
    char text[3] = {};
    EXPECT_EQ(std::fread(text, 1, 2, plain), 2u);
    std::fclose(plain);
    EXPECT_STREQ(text, "kq");
    EXPECT_EQ(hlpFOpenPlainFile(W(root / "missing"), notAFile), nullptr);
    EXPECT_FALSE(notAFile);
    EXPECT_EQ(hlpFOpenPlainFile(L"", notAFile), nullptr);
    EXPECT_FALSE(notAFile);

    fs::create_directory(root / "folder");
    std::vector<std::pair<const char*, XSI::CString>> kinds = {{"a folder", W(root / "folder")}};
#ifdef _WIN32
    // Windows has no FIFO: a named pipe that no one writes stands for one.
    const std::wstring pipeName = L"\\\\.\\pipe\\korvane-path-helpers-" + std::to_wstring(GetCurrentProcessId());
    const HANDLE pipe = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 64, 64,
                                         0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    kinds.push_back({"a named pipe", XSI::CString(pipeName)});
    kinds.push_back({"a device", XSI::CString(L"\\\\.\\NUL")});
#else
    ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0666), 0);
    fs::create_symlink(root / "fifo", root / "fifo-link");
    kinds.push_back({"a FIFO with no writer", W(root / "fifo")});
    kinds.push_back({"a link to a FIFO", W(root / "fifo-link")});
    kinds.push_back({"a character device", L"/dev/null"});
    const int server = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (root / "socket").string();
    if (server >= 0 && socketPath.size() < sizeof address.sun_path) {
        std::strcpy(address.sun_path, socketPath.c_str());
        if (bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            kinds.push_back({"a socket", W(root / "socket")});
    }
#endif
    for (const auto& [what, path] : kinds) {
        notAFile = false;
        std::FILE* f = hlpFOpenPlainFile(path, notAFile);
        EXPECT_EQ(f, nullptr) << what;
        if (f) std::fclose(f);
        EXPECT_TRUE(notAFile) << what;
    }
#ifdef _WIN32
    CloseHandle(pipe);
#else
    if (server >= 0) close(server);
#endif
}

}  // namespace
