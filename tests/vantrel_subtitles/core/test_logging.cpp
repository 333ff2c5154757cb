/*
 * Checks how log records are formatted, filtered, stored and reported. A record that passes the
 * root level goes to the handlers attached to the root, or to standard error when there are none.
 * Level and handlers are shared by all loggers, so the fixture resets them around each test. Tests
 * that write to a file first attach a rotating handler and lower the level to Info, or let
 * configure_logging do both.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/isolation.h"
#include "vantrel_subtitles/core/logging.h"
#include "vantrel_subtitles/core/temporary_directory.h"
#include "vantrel_subtitles/settings.h"

namespace vantrel_subtitles::core {
namespace {

using vantrel_test::read_file;

class Logging : public ::testing::Test {
protected:
    // Each test starts with no handlers and the level at Warning; a handler left over from an
    // earlier test would change the handler counts and receive foreign lines.
    void SetUp() override { reset_logging_for_tests(); }
    void TearDown() override { reset_logging_for_tests(); }
};

TEST_F(Logging, ALineHoldsTimeLevelLoggerAndMessage) {
    std::tm when{};
    when.tm_year = 2025 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 14;
    when.tm_hour = 9;
    when.tm_min = 26;
    when.tm_sec = 53;
    // A negative value lets mktime decide whether daylight saving time applies, so the expected
    // local time does not depend on the machine's time zone.
    when.tm_isdst = -1;
    const auto base = std::chrono::system_clock::from_time_t(std::mktime(&when));
    // The 589999 microseconds must print as 589: the milliseconds are cut off, not rounded up to
    // 590.
    LogRecord record{"vantrel_subtitles.app", LogLevel::Info, "event=app_start version=0.1.0", "",
                     base + std::chrono::microseconds(589999)};
    EXPECT_EQ(format_log_record(record),
              "2025-03-14 09:26:53,589 INFO vantrel_subtitles.app event=app_start version=0.1.0");
    record.level = LogLevel::Error;
    record.trace = "Traceback (most recent call last):\nstd::runtime_error: boom";
    EXPECT_EQ(format_log_record(record),
              "2025-03-14 09:26:53,589 ERROR vantrel_subtitles.app event=app_start version=0.1.0\n"
              "Traceback (most recent call last):\nstd::runtime_error: boom");
}

TEST_F(Logging, RotationKeepsThreeGenerationsNewestFirst) {
    TemporaryDirectory dir;
    const auto path = dir.path() / "x.log";
    // The limit of 100 holds one 59-character line but not two (118), so each write after the
    // first rotates. Five writes leave line5_ in x.log and line4_ to line2_ in .1 to .3; line1_ is
    // dropped.
    auto handler = std::make_shared<RotatingFileHandler>(path, 100, 3);
    add_root_log_handler(handler);
    set_root_log_level(LogLevel::Info);
    const Logger log("vantrel_subtitles.test");
    // Each line is 23 + 1 + 4 + 1 + 22 + 1 + 6 + 1 = 59 characters: one per file.
    for (int i = 1; i <= 5; ++i) log.info("line" + std::to_string(i) + "_");
    EXPECT_NE(read_file(path).find("line5_"), std::string::npos);
    EXPECT_NE(read_file(path.string() + ".1").find("line4_"), std::string::npos);
    EXPECT_NE(read_file(path.string() + ".2").find("line3_"), std::string::npos);
    EXPECT_NE(read_file(path.string() + ".3").find("line2_"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".4"));
}

TEST_F(Logging, RotationCountsCharactersAndRotatesAtTheLimitExactly) {
    TemporaryDirectory dir;
    const auto path = dir.path() / "x.log";
    // A record of "é" is 23+1+4+1+1+1+2 = 33 characters but 34 bytes.
    const std::string probe =
        format_log_record({"n", LogLevel::Info, "\xC3\xA9", "", std::chrono::system_clock::now()});
    ASSERT_EQ(probe.size(), 33u);
    // The 34 bytes already in the file plus the 33 characters of the next record meet the limit of
    // 67 exactly. Counting characters on both sides would give 66 and no rotation, as would
    // rotating only above the limit.
    auto handler = std::make_shared<RotatingFileHandler>(path, 34 + 33, 3);
    add_root_log_handler(handler);
    set_root_log_level(LogLevel::Info);
    const Logger log("n");
    log.info("\xC3\xA9");  // file: 34 bytes
    log.info("\xC3\xA9");  // 34 + 33 characters reaches the limit: rotates first
    EXPECT_EQ(std::filesystem::file_size(path), 34u);
    EXPECT_EQ(std::filesystem::file_size(path.string() + ".1"), 34u);
}

TEST_F(Logging, ConfigureLoggingAttachesOneFileOnceAtInfo) {
    const auto first = configure_logging();
    const auto second = configure_logging();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.filename(), "vantrel-subtitles.log");
    EXPECT_EQ(first.parent_path().filename(), "logs");
    EXPECT_EQ(root_log_handlers().size(), 1u);
    EXPECT_EQ(root_log_level(), LogLevel::Info);

    Logger("vantrel_subtitles.app").info("event=app_start version=0.1.0");
    Logger("vantrel_subtitles.x").debug("dropped");
    const std::string text = read_file(first);
    // regex_match has to cover the whole file, so an extra line, such as the debug record, fails
    // the test too.
    const std::regex line(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} INFO vantrel_subtitles\.app event=app_start version=0\.1\.0\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(Logging, AnotherRotatingHandlerAlreadyAttachedMeansNothingIsAdded) {
    TemporaryDirectory dir;
    add_root_log_handler(std::make_shared<RotatingFileHandler>(dir.path() / "other.log", 1000, 1));
    const auto path = configure_logging();
    EXPECT_EQ(root_log_handlers().size(), 1u);
    // When a rotating handler is already there, configure_logging leaves the level alone as well:
    // it stays at Warning, not Info.
    EXPECT_EQ(root_log_level(), LogLevel::Warning);
    (void)path;
}

TEST_F(Logging, WithoutConfigurationWarningsReachStandardErrorAsTheBareMessage) {
    const Logger log("vantrel_subtitles.core.audio_loader");
    ::testing::internal::CaptureStderr();
    log.info("event=dropped");
    log.warning("event=ffmpeg_decode_failed code=1");
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        // Called inside the catch block because the type and text in the trace come from the
        // exception being handled.
        log.exception("on_partial_segments callback failed");
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "event=ffmpeg_decode_failed code=1\n"
              "on_partial_segments callback failed\nTraceback (most recent call last):\nstd::runtime_error: boom\n");
}

TEST_F(Logging, RecordsFromManyThreadsNeverInterleave) {
    TemporaryDirectory dir;
    const auto path = dir.path() / "t.log";
    add_root_log_handler(std::make_shared<RotatingFileHandler>(path, 1'000'000'000, 3));
    set_root_log_level(LogLevel::Info);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            const Logger log("vantrel_subtitles.thread" + std::to_string(t));
            for (int i = 0; i < 200; ++i) log.info(std::string(50, static_cast<char>('a' + t)));
        });
    }
    for (auto& thread : threads) thread.join();
    std::istringstream lines(read_file(path));
    std::string line;
    int count = 0;
    // One letter plus 49 repeats makes the 50-character message, so a line mixing two threads'
    // letters does not match. Lost or broken lines also upset the count of 8 * 200 = 1600.
    const std::regex shape(R"(.* INFO vantrel_subtitles\.thread(\d) ([a-h])\2{49})");
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
    }
    EXPECT_EQ(count, 1600);
}

TEST_F(Logging, AFailingHandlerIsReportedAndTheCallerCarriesOn) {
    struct Failing : LogHandler {
        void write_record(const LogRecord&) override { throw std::runtime_error("disk full"); }
    };
    add_root_log_handler(std::make_shared<Failing>());
    set_root_log_level(LogLevel::Info);
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(Logger("n").info("m"));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("disk full"), std::string::npos);
}

}  // namespace
}  // namespace vantrel_subtitles::core
