/*
 * Checks which ffmpeg the search returns by pointing environment variables at a temporary tree and
 * comparing the path that comes back. The search tries the two BIN variables, then the DIR
 * variable, then the copies installed beside the program, and PATH last. Later tests call the
 * helpers in detail directly, for home directory expansion, removal of duplicates, the runnable
 * check and the install locations of each platform. The environment and the working directory
 * belong to the whole process, so tests change them through scoped objects, created before the
 * call they are meant to affect.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process_environment.h"
#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/ffmpeg_runtime.h"
#include "vantrel_subtitles/core/temporary_directory.h"

namespace vantrel_subtitles::core {
namespace {

namespace fs = std::filesystem;
using vantrel_test::CapturedLog;
using vantrel_test::ScopedCwd;
using vantrel_test::ScopedEnv;
using vantrel_test::write_file;
using vantrel_test::write_script;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the pattern is
    // not replaced again: "a" to "aa" in "a" continues at position 2 and ends. The pattern must
    // not be empty, because an empty one matches at every position.
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

// A small tree of stand-ins: executables in bin/, other/ and path/, a
// non-executable "ffmpeg" in plain/, an empty directory, and a directory
// named ffmpeg in dir_named/.
class FfmpegTree : public ::testing::Test {
protected:
    void SetUp() override {
        write_script(root() / "bin/ffmpeg", "exit 0\n");
        write_script(root() / "other/ffmpeg", "exit 0\n");
        write_script(root() / "path/ffmpeg", "exit 0\n");
        write_script(root() / "l\xF6/ffmpeg", "exit 0\n");  // a Latin-1 folder name
        // Has the text of a working script but is written as plain data, so the missing execute
        // permission is what rules it out.
        write_file(root() / "plain/ffmpeg", "#!/bin/sh\nexit 0\n");
        fs::create_directories(root() / "empty");
        // Directories normally carry execute bits as well, so a check of name and permission alone
        // would accept this one.
        fs::create_directories(root() / "dir_named/ffmpeg");
    }

    const fs::path& root() const { return dir_.path(); }
    // The table rows are built before any fixture has its temporary folder, so they spell it
    // {root} and each test fills in the real path.
    std::string expand(const std::string& text) const { return replace_all(text, "{root}", root().string()); }

    // Declared first and therefore destroyed last, after the environment settings below.
    TemporaryDirectory dir_;
    ScopedEnv bin_{"VANTREL_SUBTITLES_FFMPEG_BIN", std::nullopt};
    ScopedEnv alt_bin_{"VANTREL_FFMPEG_BIN", std::nullopt};
    ScopedEnv dir_var_{"VANTREL_SUBTITLES_FFMPEG_DIR", std::nullopt};
    // Empty rather than unset: without a PATH the search falls back to the system's default
    // folders and could find an ffmpeg installed on the machine.
    ScopedEnv path_{"PATH", std::string()};
};

// In the three variables an empty optional means unset; in the expected result it means that
// nothing is found. PATH is a plain string, so a row can make it empty but not unset.
struct SearchCase {
    const char* name;
    std::optional<std::string> subtitles_bin;
    std::optional<std::string> ffmpeg_bin;
    std::optional<std::string> ffmpeg_dir;
    std::string path;
    std::optional<std::string> expected;
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

// FfmpegTree already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SearchOrder : public FfmpegTree, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(SearchOrder, PicksTheFirstRunnableCandidateInPrecedenceOrder) {
    const SearchCase& c = GetParam();
    // Keeps an unset variable unset instead of turning it into an empty string.
    const auto value = [&](const std::optional<std::string>& text) {
        return text ? std::optional<std::string>(expand(*text)) : std::nullopt;
    };
    ScopedEnv bin("VANTREL_SUBTITLES_FFMPEG_BIN", value(c.subtitles_bin));
    ScopedEnv alt_bin("VANTREL_FFMPEG_BIN", value(c.ffmpeg_bin));
    ScopedEnv dir("VANTREL_SUBTITLES_FFMPEG_DIR", value(c.ffmpeg_dir));
    ScopedEnv path("PATH", expand(c.path));

    const std::optional<fs::path> found = resolve_ffmpeg_executable();
    if (c.expected) {
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->string(), expand(*c.expected));
    } else {
        // The streamed text is evaluated only when the check fails, which is when found holds a
        // path, so the dereference never meets an empty optional.
        EXPECT_FALSE(found.has_value()) << found->string();
    }
}

const std::optional<std::string> unset;

// A BIN value may name the executable or a folder that holds it, while the DIR value gets the file
// name appended in either case: {root}/bin/ffmpeg turns into {root}/bin/ffmpeg/ffmpeg, which does
// not exist, and PATH decides. An unusable candidate is passed over without ending the search.
// White space around a value includes U+3000 and U+00A0, and the lone byte F6, which is not valid
// UTF-8, must survive the trimming.
INSTANTIATE_TEST_SUITE_P(
    Table, SearchOrder,
    ::testing::Values(
        SearchCase{"SearchPathWhenNothingIsSet", unset, unset, unset, "{root}/path", "{root}/path/ffmpeg"},
        SearchCase{"SearchPathEntryWithTrailingSlash", unset, unset, unset, "{root}/path/", "{root}/path/ffmpeg"},
        SearchCase{"BinNamingADirectoryHoldingFfmpeg", "{root}/bin", unset, unset, "{root}/path", "{root}/bin/ffmpeg"},
        SearchCase{"BinNamingTheExecutable", "{root}/bin/ffmpeg", unset, unset, "{root}/path", "{root}/bin/ffmpeg"},
        SearchCase{"BinNamingADirectoryWithoutFfmpegFallsThrough", "{root}/empty", unset, unset, "{root}/path",
                   "{root}/path/ffmpeg"},
        SearchCase{"SubtitlesBinBeatsFfmpegBin", "{root}/bin", "{root}/other", unset, "{root}/path",
                   "{root}/bin/ffmpeg"},
        SearchCase{"FfmpegBinBeatsDir", unset, "{root}/other", "{root}/bin", "{root}/path", "{root}/other/ffmpeg"},
        SearchCase{"DirAfterUnusableBins", "{root}/empty", "{root}/plain/ffmpeg", "{root}/bin", "{root}/path",
                   "{root}/bin/ffmpeg"},
        SearchCase{"DirNamingTheExecutableGetsTheNameTwiceAndFails", unset, unset, "{root}/bin/ffmpeg", "{root}/path",
                   "{root}/path/ffmpeg"},
        SearchCase{"OverridesBeatTheSearchPath", unset, unset, "{root}/other", "{root}/path", "{root}/other/ffmpeg"},
        SearchCase{"BlankValueCountsAsUnset", " \t\n", unset, unset, "{root}/path", "{root}/path/ffmpeg"},
        SearchCase{"WhiteSpaceAroundAValueIsRemoved", "  {root}/bin/ffmpeg\t\n", unset, unset, "{root}/path",
                   "{root}/bin/ffmpeg"},
        SearchCase{"UnicodeWhiteSpaceAroundAValueIsRemoved", "\u3000{root}/bin\u00a0", unset, unset, "{root}/path",
                   "{root}/bin/ffmpeg"},
        SearchCase{"AValueThatIsNoUtf8KeepsItsBytesAndLosesTheWhiteSpaceAround", "\u00a0{root}/l\xF6\t", unset, unset,
                   "{root}/path", "{root}/l\xF6/ffmpeg"},
        SearchCase{"OverrideWithoutExecutePermissionIsPassedOver", "{root}/plain/ffmpeg", unset, unset, "{root}/path",
                   "{root}/path/ffmpeg"},
        SearchCase{"DirectoryNamedFfmpegOnThePathIsSkipped", unset, unset, unset, "{root}/dir_named:{root}/path",
                   "{root}/path/ffmpeg"},
        SearchCase{"NonExecutableFileOnThePathIsSkipped", unset, unset, unset, "{root}/plain:{root}/path",
                   "{root}/path/ffmpeg"},
        SearchCase{"EmptyPathFindsNothing", unset, unset, unset, "", unset},
        SearchCase{"OnlyUnusableCandidatesFindNothing", "{root}/plain/ffmpeg", "{root}/empty", "{root}/empty",
                   "{root}/empty", unset}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FfmpegTree, ASymbolicLinkOnThePathIsReturnedAsTheLinkItself) {
    fs::create_directories(root() / "links");
    fs::create_symlink(root() / "bin/ffmpeg", root() / "links/ffmpeg");
    ScopedEnv path("PATH", (root() / "links").string());
    EXPECT_EQ(resolve_ffmpeg_executable(), root() / "links/ffmpeg");
}

TEST_F(FfmpegTree, AnEmptyPathEntryStandsForTheWorkingDirectory) {
    ScopedCwd cwd(root() / "bin");
    // The leading colon makes the first entry empty. The working directory is bin/, so its ffmpeg
    // wins over path/ffmpeg and comes back as a bare relative name.
    ScopedEnv path("PATH", ":" + (root() / "path").string());
    EXPECT_EQ(resolve_ffmpeg_executable(), fs::path("ffmpeg"));
}

TEST_F(FfmpegTree, ARelativeOverrideIsTestedAgainstTheWorkingDirectoryAndReturnedRelative) {
    ScopedCwd cwd(root());
    ScopedEnv path("PATH", (root() / "path").string());
    {
        ScopedEnv bin("VANTREL_SUBTITLES_FFMPEG_BIN", "bin/ffmpeg");
        EXPECT_EQ(resolve_ffmpeg_executable(), fs::path("bin/ffmpeg"));
    }
    {
        ScopedEnv bin("VANTREL_SUBTITLES_FFMPEG_BIN", "./other");
        // Paths compare element by element, so this also requires that the leading "./" is
        // dropped.
        EXPECT_EQ(resolve_ffmpeg_executable(), fs::path("other/ffmpeg"));
    }
    {
        // A bare name is a file in the working directory, not a search.
        ScopedEnv bin("VANTREL_SUBTITLES_FFMPEG_BIN", "ffmpeg");
        // The root folder holds no file called ffmpeg, so the override fails and PATH supplies the
        // result.
        EXPECT_EQ(resolve_ffmpeg_executable(), root() / "path/ffmpeg");
    }
}

TEST_F(FfmpegTree, ALeadingTildeIsTheHomeDirectory) {
    // The trailing slash is deliberate: a path that kept it would have an extra empty element and
    // differ from root() in the check of "~" below.
    ScopedEnv home("HOME", root().string() + "/");
    ScopedEnv bin("VANTREL_SUBTITLES_FFMPEG_BIN", "~/bin");
    EXPECT_EQ(resolve_ffmpeg_executable(), root() / "bin/ffmpeg");
    EXPECT_EQ(detail::expand_user("~"), root());
    // A name after the tilde selects that user's home directory, here root's, and HOME plays no
    // part. In the next two checks the tilde is not the first character and stays as it is.
    EXPECT_EQ(detail::expand_user("~root/x"), fs::path("/root/x"));
    EXPECT_EQ(detail::expand_user("a/~/b"), fs::path("a/~/b"));
    EXPECT_EQ(detail::expand_user("/~/b"), fs::path("/~/b"));
}

TEST_F(FfmpegTree, AnUnknownUserAfterTheTildeEndsTheLocationEvenWithAUsableEarlierOverride) {
    ScopedEnv bin("VANTREL_SUBTITLES_FFMPEG_BIN", (root() / "bin/ffmpeg").string());
    // The variable checked last is the broken one, so the error shows that it is expanded before
    // the usable first override can be returned.
    ScopedEnv dir("VANTREL_SUBTITLES_FFMPEG_DIR", "~no_such_vantrel_user/tools");
    try {
        resolve_ffmpeg_executable();
        FAIL() << "expected an error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Could not determine home directory.");
    }
}

TEST_F(FfmpegTree, AnOperatingSystemErrorOtherThanMissingPassesThrough) {
    // A name longer than the file system allows is no "missing file".
    ScopedEnv bin("VANTREL_SUBTITLES_FFMPEG_BIN", (root() / std::string(300, 'x')).string());
    // Linux file systems commonly limit a name to 255 bytes, so the 300 characters give an error
    // of their own kind. A file that is merely missing would let the search go on.
    EXPECT_THROW(resolve_ffmpeg_executable(), OsError);
}

TEST_F(FfmpegTree, TheSameExecutableNamedTwiceIsOneCandidate) {
    ScopedEnv bin("VANTREL_SUBTITLES_FFMPEG_BIN", (root() / "bin").string() + "/");
    ScopedEnv alt_bin("VANTREL_FFMPEG_BIN", (root() / "bin/ffmpeg").string());
    ScopedEnv dir("VANTREL_SUBTITLES_FFMPEG_DIR", root().string() + "//bin/.");
    // All three spellings, with a trailing slash, with the file name, and with a double slash and
    // a dot, reduce to the same path before duplicates are removed.
    EXPECT_EQ(detail::env_path_candidates(), std::vector<fs::path>{root() / "bin/ffmpeg"});
}

// Guards against caching: the second call must read the variable again instead of repeating the
// first answer.
TEST_F(FfmpegTree, AChangedVariableCountsAtTheNextCall) {
    ScopedEnv path("PATH", (root() / "path").string());
    {
        ScopedEnv bin("VANTREL_SUBTITLES_FFMPEG_BIN", (root() / "bin").string());
        EXPECT_EQ(resolve_ffmpeg_executable(), root() / "bin/ffmpeg");
    }
    {
        ScopedEnv bin("VANTREL_SUBTITLES_FFMPEG_BIN", (root() / "other").string());
        EXPECT_EQ(resolve_ffmpeg_executable(), root() / "other/ffmpeg");
    }
}

TEST_F(FfmpegTree, FindingNothingWritesOneErrorRecordNamingOnlyTheInstallLocations) {
    ScopedEnv bin("VANTREL_SUBTITLES_FFMPEG_BIN", (root() / "plain/ffmpeg").string());
    CapturedLog log;
    EXPECT_FALSE(resolve_ffmpeg_executable().has_value());

    // In a native build the package directory is "vantrel_subtitles" beside
    // the executable, so both install-location candidates are one path.
    const fs::path copy = fs::read_symlink("/proc/self/exe").parent_path() / "vantrel_subtitles" / "native" / "tools" /
                          detail::platform_tag() / "ffmpeg";
    const std::string item = "'" + copy.string() + "'";
    // The rejected override does not appear in the record. The two equal install locations are
    // both listed, since duplicates are removed only among the overrides.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR vantrel_subtitles.core.ffmpeg_runtime "
                                                    "event=ffmpeg_resolve_failed bundled_candidates=[" +
                                                    item + ", " + item + "] which=None"});
}

TEST_F(FfmpegTree, FindingAnExecutableWritesNoRecord) {
    ScopedEnv path("PATH", (root() / "path").string());
    CapturedLog log;
    EXPECT_TRUE(resolve_ffmpeg_executable().has_value());
    EXPECT_TRUE(log.lines().empty());
}

TEST(FfmpegRuntime, AnUnsetPathSearchesTheSystemDefault) {
    ScopedEnv bin("VANTREL_SUBTITLES_FFMPEG_BIN", std::nullopt);
    ScopedEnv alt_bin("VANTREL_FFMPEG_BIN", std::nullopt);
    ScopedEnv dir("VANTREL_SUBTITLES_FFMPEG_DIR", std::nullopt);
    ScopedEnv path("PATH", std::nullopt);
    const std::optional<fs::path> found = detail::which("ffmpeg");
    // Comes after the call, so the search with no PATH still runs on machines that have no ffmpeg
    // to find.
    if (!fs::exists("/usr/bin/ffmpeg") && !fs::exists("/bin/ffmpeg")) GTEST_SKIP() << "no system ffmpeg";
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(*found == "/bin/ffmpeg" || *found == "/usr/bin/ffmpeg") << *found;
}

TEST_F(FfmpegTree, RunnableMeansAnExecutableRegularFileWithLinksFollowed) {
    fs::create_symlink(root() / "bin/ffmpeg", root() / "good_link");
    // The target is never created, so following the link ends at nothing and the answer must be
    // false.
    fs::create_symlink(root() / "missing", root() / "dangling_link");
    const struct {
        const char* path;
        bool runnable;
    } cases[] = {
        {"bin/ffmpeg", true},     {"good_link", true},          {"plain/ffmpeg", false},
        {"empty", false},         {"dir_named/ffmpeg", false},  {"missing", false},
        {"dangling_link", false}, {"bin/ffmpeg/ffmpeg", false},  // a file used as a directory
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::is_runnable(root() / c.path), c.runnable) << c.path;
    }
}

TEST(FfmpegRuntime, InstallLocationsFollowThePlatform) {
    const fs::path exe = "/opt/app/vantrel-subtitles";
    const fs::path copy = "/opt/app/vantrel_subtitles/native/tools/linux-x86_64/ffmpeg";
    // The executable, system and tag are passed in, so the layouts of other platforms can be
    // checked on any machine. Linux yields the same path twice.
    EXPECT_EQ(detail::bundled_path_candidates_for(exe, "Linux", "linux-x86_64"), (std::vector<fs::path>{copy, copy}));

    // macOS adds a third place, the Resources folder next to the MacOS folder inside the
    // application bundle.
    EXPECT_EQ(
        detail::bundled_path_candidates_for("/Apps/V.app/Contents/MacOS/vantrel", "Darwin", "darwin-arm64"),
        (std::vector<fs::path>{"/Apps/V.app/Contents/MacOS/vantrel_subtitles/native/tools/darwin-arm64/ffmpeg",
                               "/Apps/V.app/Contents/MacOS/vantrel_subtitles/native/tools/darwin-arm64/ffmpeg",
                               "/Apps/V.app/Contents/Resources/vantrel_subtitles/native/tools/darwin-arm64/ffmpeg"}));

    const auto windows = detail::bundled_path_candidates_for("/c/app/v.exe", "Windows", "windows-amd64");
    // Stops the test on a wrong count, before the first element is read.
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].filename(), "ffmpeg.exe");
}

TEST(FfmpegRuntime, ThePlatformTagIsTheLowerCasedSystemAndMachine) {
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    std::string expected = std::string(names.sysname) + "-" + names.machine;
    // std::tolower is undefined for negative values other than EOF, and a plain char may be
    // negative, hence the cast to unsigned char.
    for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(detail::platform_tag(), expected);
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(detail::platform_tag(), "linux-x86_64");
#endif
    EXPECT_EQ(detail::ffmpeg_filename(), "ffmpeg");
}

}  // namespace
}  // namespace vantrel_subtitles::core
