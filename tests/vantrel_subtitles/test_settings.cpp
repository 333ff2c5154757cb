/*
 * Checks how a CPU share and the machine's processor count become a thread count, and how per-user
 * folders are found and made. A value table drives num_threads_for directly, with neither stored
 * settings nor the real machine involved. The StoredShare tests then write the share through
 * QSettings and use that same function to compute what resolve_num_threads must return. The folder
 * tests steer get_app_paths through HOME and the XDG variables, so they depend on process-wide
 * state that their fixture sets up before each test body.
 */
#include <gtest/gtest.h>

#include <QSettings>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/isolation.h"
#include "support/process_environment.h"
#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/settings.h"

namespace vantrel_subtitles {
namespace {

struct ThreadCase {
    const char* name;
    // No value means the key is absent and counts as 100 percent; numbers outside 10 to 100 are
    // pulled to the nearer bound.
    std::optional<long long> percent;
    // Both no value and 0 mean the count is unknown, and 4 is assumed: 50 percent then gives 2.
    std::optional<long> processors;
    int expected;
};

// A failing row is named by its case name, not by its bytes.
void PrintTo(const ThreadCase& c, std::ostream* os) { *os << c.name; }

class ThreadCount : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(ThreadCount, IsTheClampedShareOfProcessorsRoundedHalfToEven) {
    EXPECT_EQ(num_threads_for(GetParam().percent, GetParam().processors), GetParam().expected);
}

// Ties go to the even neighbour: 50% of 5 is 2.5 and gives 2, while 70% of 5 is 3.5 and gives 4.
// The result never drops below one thread: 25% of 2 is 0.5, rounds to 0 and is raised to 1.
// GoogleTest needs the case names to be unique within the table.
INSTANTIATE_TEST_SUITE_P(
    Table, ThreadCount,
    ::testing::Values(ThreadCase{"KeyAbsent", std::nullopt, 8, 8}, ThreadCase{"Half", 50, 8, 4},
                      ThreadCase{"BelowMinimumIsTen", 5, 8, 1}, ThreadCase{"AboveMaximumIsHundred", 250, 8, 8},
                      ThreadCase{"NegativeIsTen", -40, 8, 1}, ThreadCase{"TieTwoPointFive", 50, 5, 2},
                      ThreadCase{"TieThreePointFive", 70, 5, 4}, ThreadCase{"TieOnePointFive", 25, 6, 2},
                      ThreadCase{"HalfRoundsToZeroThenOne", 25, 2, 1},
                      ThreadCase{"UnknownProcessors", std::nullopt, std::nullopt, 4},
                      ThreadCase{"UnknownProcessorsHalf", 50, std::nullopt, 2},
                      ThreadCase{"ZeroProcessorsCountAsUnknown", 50, 0, 2}),
    [](const auto& info) { return std::string(info.param.name); });

class StoredShare : public ::testing::Test {
protected:
    // Removes the key after each test, because IsReadAgainAtEveryCall starts by expecting the
    // result for an absent key.
    void TearDown() override {
        QSettings store(APP_AUTHOR, APP_NAME);
        store.remove(CPU_USAGE_PERCENT_KEY);
        store.sync();
    }
    static void store_value(const QVariant& value) {
        QSettings store(APP_AUTHOR, APP_NAME);
        store.setValue(CPU_USAGE_PERCENT_KEY, value);
        store.sync();
    }
};

TEST_F(StoredShare, IsReadAgainAtEveryCall) {
    // The fallback of 4 matches what num_threads_for assumes for an unknown count, so both sides
    // agree even where the count can't be read.
    const long processors = online_processor_count().value_or(4);
    EXPECT_EQ(resolve_num_threads(), num_threads_for(std::nullopt, processors));
    store_value(50);
    EXPECT_EQ(resolve_num_threads(), num_threads_for(50, processors));
    // A number stored as text must count like the integer.
    store_value(QString("10"));
    EXPECT_EQ(resolve_num_threads(), num_threads_for(10, processors));
}

TEST_F(StoredShare, AValueThatIsNoIntegerCountsAsTheWholeMachine) {
    const long processors = online_processor_count().value_or(4);
    store_value(QString("plenty"));
    EXPECT_EQ(resolve_num_threads(), num_threads_for(100, processors));
}

class PerUserDirectories : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(home_); }

    // Members are initialised in declaration order, so home_ must stay ahead of home_env_, which
    // reads it.
    const std::filesystem::path home_ = vantrel_test::isolated_home() / "dirs-home";
    const vantrel_test::ScopedEnv home_env_{"HOME", home_.string()};
    const vantrel_test::ScopedEnv data_home_{"XDG_DATA_HOME", std::nullopt};
    const vantrel_test::ScopedEnv cache_home_{"XDG_CACHE_HOME", std::nullopt};
    const vantrel_test::ScopedEnv config_home_{"XDG_CONFIG_HOME", std::nullopt};
};

TEST_F(PerUserDirectories, FollowXdgDefaultsUnderTheHomeWithoutAnOrganisation) {
    const AppPaths paths = get_app_paths();
    EXPECT_EQ(paths.data_dir, home_ / ".local/share/Vantrel Subtitles");
    EXPECT_EQ(paths.cache_dir, home_ / ".cache/Vantrel Subtitles");
    EXPECT_EQ(paths.config_dir, home_ / ".config/Vantrel Subtitles");
    // SetUp makes only the home, so get_app_paths itself has to create these folders.
    for (const auto& dir : {paths.data_dir, paths.cache_dir, paths.config_dir}) {
        EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
    }
    // The second call finds the folders already there, which must not be an error.
    EXPECT_EQ(get_app_paths(), paths);
}

TEST_F(PerUserDirectories, VariablesAreTrimmedAndBlankMeansTheDefault) {
    const auto base = vantrel_test::isolated_home() / "srv";
    ::setenv("XDG_DATA_HOME", ("  " + (base / "d").string() + " \t").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", "   ", 1);
    ::setenv("XDG_CONFIG_HOME", "", 1);
    const AppPaths paths = get_app_paths();
    EXPECT_EQ(paths.data_dir, base / "d/Vantrel Subtitles");
    EXPECT_EQ(paths.cache_dir, home_ / ".cache/Vantrel Subtitles");
    EXPECT_EQ(paths.config_dir, home_ / ".config/Vantrel Subtitles");
}

// The bytes C2 A0 in front are a no-break space in UTF-8, so trimming covers more than ASCII
// blanks. The lone F6 must survive, hence the comparison of native strings, which involves no
// conversion.
TEST_F(PerUserDirectories, APathThatIsNoUtf8KeepsItsBytesAndOnlyLosesTheWhiteSpaceAround) {
    // A Latin-1 folder name, as older systems have them: "j\xF6rg".
    const auto base = vantrel_test::isolated_home() / "j\xF6rg";
    ::setenv("XDG_DATA_HOME", ("\xC2\xA0 " + base.string() + "\n").c_str(), 1);
    const AppPaths paths = get_app_paths();
    EXPECT_EQ(paths.data_dir.native(), base.native() + "/Vantrel Subtitles");
    EXPECT_TRUE(std::filesystem::is_directory(base / "Vantrel Subtitles"));
}

TEST_F(PerUserDirectories, AFileWhereTheDataFolderBelongsIsAnError) {
    const auto base = vantrel_test::isolated_home() / "blocked";
    std::filesystem::create_directories(base);
    // The temporary stream closes at the end of this statement, so the file exists before
    // get_app_paths runs.
    std::ofstream(base / "Vantrel Subtitles") << "not a folder";
    ::setenv("XDG_DATA_HOME", base.c_str(), 1);
    try {
        get_app_paths();
        // FAIL records the failure and returns from the test, so a call that doesn't throw can't
        // pass unnoticed.
        FAIL() << "expected an error";
    } catch (const core::OsError& error) {
        EXPECT_EQ(error.error_number(), EEXIST);
        EXPECT_NE(std::string(error.what()).find("File exists"), std::string::npos);
    }
}

}  // namespace
}  // namespace vantrel_subtitles
