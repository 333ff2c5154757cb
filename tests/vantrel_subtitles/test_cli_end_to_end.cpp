// The command line on real media with the synthetic recogniser model: in
// process with captured streams, and through the vantrel-subtitles-cli
// executable.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/job_fixtures.h"
#include "support/started_process.h"
#include "support/synthetic_speech.h"
#include "vantrel_subtitles/cli.h"
#include "vantrel_subtitles/core/ffmpeg_runtime.h"
#include "vantrel_subtitles/core/subprocess_utils.h"
#include "vantrel_subtitles/core/temporary_directory.h"

namespace vantrel_subtitles::cli {
namespace {

namespace fs = std::filesystem;
using vantrel_test::Burst;
using vantrel_test::folder_entries;
using vantrel_test::read_file;
using vantrel_test::ScopedEnv;

const std::vector<Burst>& kSpeech = vantrel_test::SHORT_SPEECH;
constexpr int kSpeechMs = vantrel_test::SHORT_SPEECH_MS;

const std::string kUnreadable =
    "Could not read audio from 'notes.mp4'. Install ffmpeg or supply a supported audio file "
    "(WAV, FLAC, OGG, MP3) or a video file.";

// What one file of kSpeech prints on standard output: the start line, the
// six progress reports of a decode in one piece (0.05 + 0.1 x 0.95 is a
// hair above 0.145 in binary, so 15%), the result line.
std::string transcribed(const std::string& name, const std::string& written, int cues = 2) {
    std::string text = "Transcribing " + name + "\u2026\n";
    for (const char* percent : {"0", "5", "15", "86", "100", "100"}) text += "\r  " + name + ": " + percent + "%";
    return text + "\r  " + name + ": " + std::to_string(cues) + " cues -> " + written + "\n";
}

struct MainRun {
    int status;
    std::string out;
    std::string err;
};

MainRun run_in_process(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = main(args, out, err);
    return {status, out.str(), err.str()};
}

MainRun run_executable(const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(VANTREL_BUILD_DIR) + "/vantrel-subtitles-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    const core::ProcessResult result = core::run_captured(argv, {.timeout = std::chrono::minutes(5)});
    return {result.returncode, result.stdout_bytes, result.stderr_bytes};
}

class CliJob : public ::testing::Test {
protected:
    fs::path speech(const std::string& name, const std::vector<Burst>& bursts = kSpeech, int total_ms = kSpeechMs) {
        const fs::path path = dir_.path() / name;
        vantrel_test::write_speech_file(path, bursts, total_ms);
        return path;
    }

    core::TemporaryDirectory dir_{"vantrel-cli-test-"};
    const vantrel_test::ScopedModelsDir models_env_;
};

TEST_F(CliJob, OneFileWithoutFormatsGetsSrtAndVttBesideItAndStatusZero) {
    const fs::path clip = speech("clip.wav");

    const MainRun run = run_in_process({clip.string()});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, transcribed("clip.wav", "clip.srt, clip.vtt"));
    EXPECT_EQ(read_file(dir_.path() / "clip.srt"),
              "1\n00:00:00,400 --> 00:00:01,600\nhello world\n\n"
              "2\n00:00:02,400 --> 00:00:03,600\ngood morning.\n");
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"clip.srt", "clip.vtt", "clip.wav"}));
}

TEST_F(CliJob, AMixedBatchReportsEachInputGoesOnAfterFailuresAndEndsWithStatusOne) {
    const fs::path first = speech("first.wav");
    const fs::path film = speech("my film \u00e9t\u00e9.mp4");
    const fs::path notes = dir_.path() / "notes.mp4";
    vantrel_test::write_file(notes, "not a film\n");
    const fs::path missing = dir_.path() / "missing.wav";
    const fs::path folder = dir_.path() / "a folder";
    fs::create_directory(folder);
    const fs::path out = dir_.path() / "new" / "subs";

    const MainRun run = run_in_process({first.string(), missing.string(), notes.string(), folder.string() + "/",
                                        film.string(), "--output-dir", out.string(), "--format", "txt"});

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, transcribed("first.wav", "first.txt") + "Transcribing notes.mp4\u2026\n\r  notes.mp4: 0%" +
                           transcribed("my film \u00e9t\u00e9.mp4", "my film \u00e9t\u00e9.txt"));
    EXPECT_EQ(run.err, "Skipping (not a file): " + missing.string() + "\n" + "\r  notes.mp4: failed: " + kUnreadable +
                           "\n" + "Skipping (not a file): " + folder.string() + "\n");
    EXPECT_EQ(folder_entries(out), (std::vector<std::string>{"first.txt", "my film \u00e9t\u00e9.txt"}));
    EXPECT_EQ(read_file(out / "first.txt"), "hello world\ngood morning.\n");
    EXPECT_EQ(read_file(out / "my film \u00e9t\u00e9.txt"), "hello world\ngood morning.\n");
}

TEST_F(CliJob, ASkippedInputAloneMakesTheStatusOneWhileTheOthersAreWritten) {
    const fs::path clip = speech("clip.wav");
    // A link counts by what it points to.
    const fs::path link = dir_.path() / "link.wav";
    fs::create_symlink(clip, link);
    const fs::path dangling = dir_.path() / "dangling.wav";
    fs::create_symlink(dir_.path() / "gone.wav", dangling);

    const MainRun run = run_in_process({dir_.path().string(), link.string(), dangling.string(), "--format", "txt"});

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Skipping (not a file): " + dir_.path().string() + "\n" +
                           "Skipping (not a file): " + dangling.string() + "\n");
    EXPECT_EQ(run.out, transcribed("link.wav", "link.txt"));
    EXPECT_EQ(folder_entries(dir_.path()),
              (std::vector<std::string>{"clip.wav", "dangling.wav", "link.txt", "link.wav"}));
}

TEST_F(CliJob, FormatsAreWrittenAndListedInTheOrderGivenAndCueRulesReachTheBuilder) {
    const fs::path clip = speech("clip.wav");

    const MainRun ordered = run_in_process({clip.string(), "--format", "vtt", "--format", "srt", "--format", "srt"});
    EXPECT_EQ(ordered.status, 0);
    EXPECT_EQ(ordered.out, transcribed("clip.wav", "clip.vtt, clip.srt"));

    // One short line a cue: every word stands alone.
    const MainRun narrow = run_in_process({clip.string(), "--chars-per-line=8", "--max-lines=1", "--format=txt"});
    EXPECT_EQ(narrow.status, 0);
    EXPECT_EQ(read_file(dir_.path() / "clip.txt"), "hello\nworld\ngood\nmorning.\n");
    EXPECT_EQ(narrow.out, transcribed("clip.wav", "clip.txt", 4));
}

TEST_F(CliJob, WithoutAModelOnlyTheNoModelLineIsPrintedAndTheStatusIsTwo) {
    const core::TemporaryDirectory empty_models("vantrel-no-models-");
    const core::TemporaryDirectory empty_data("vantrel-no-data-");
    const vantrel_test::ScopedModelsDir models(empty_models.path());
    const ScopedEnv data("XDG_DATA_HOME", empty_data.path().string());
    const fs::path clip = speech("clip.wav");

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{clip.string()}, std::vector<std::string>{"missing.wav", "also-missing.mkv"}}) {
        const MainRun run = run_in_process(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "No transcription model installed. Run scripts/download_models first.\n");
    }
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"clip.wav"}));
}

TEST_F(CliJob, TheExecutableReportsAModelTheRecogniserCannotUseForEveryInputAndEndsWithStatusOne) {
    // The recogniser library ends the whole process on this model's tokens
    // file; the batch must instead report each input and go on.
    const core::TemporaryDirectory empty_data("vantrel-no-data-");
    const ScopedEnv data("XDG_DATA_HOME", empty_data.path().string());
    const vantrel_test::ScopedModelsDir models(vantrel_test::broken_models_dir() / "duplicate-blank");
    const fs::path first = speech("first.wav");
    const fs::path second = speech("second.wav");

    const MainRun run = run_executable({first.string(), second.string(), "--format", "txt"});

    EXPECT_EQ(run.status, 1) << run.err;
    const std::string failed =
        ": failed: Unable to initialise sherpa-onnx Parakeet recogniser: tokens.txt line 8 numbers '<blk>' 7, but it "
        "must be the last token, 10 (2 lines name '<blk>', and the first counts)\n";
    EXPECT_EQ(run.err, "\r  first.wav" + failed + "\r  second.wav" + failed);
    EXPECT_NE(run.out.find("Transcribing second.wav"), std::string::npos) << run.out;
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"first.wav", "second.wav"}));
}

TEST_F(CliJob, TheExecutableFailsAnInputWhoseInstalledModelHasANamedPipeForItsTokensFile) {
    // Opening the pipe to read it would wait for a writer for ever.
    const core::TemporaryDirectory empty_models("vantrel-no-models-");
    const core::TemporaryDirectory data_home("vantrel-data-");
    const vantrel_test::ScopedModelsDir models(empty_models.path());
    const ScopedEnv data("XDG_DATA_HOME", data_home.path().string());
    const fs::path installed = data_home.path() / "Vantrel Subtitles" / "parakeet-models" / "piped";
    fs::create_directories(installed.parent_path());
    fs::copy(vantrel_test::synthetic_model_dir(), installed);
    fs::remove(installed / "tokens.txt");
    ASSERT_EQ(::mkfifo((installed / "tokens.txt").c_str(), 0600), 0);
    const fs::path clip = speech("clip.wav");

    MainRun run{};
    try {
        run = run_executable({clip.string(), "--format", "txt"});
    } catch (const core::ProcessTimeout&) {
        FAIL() << "the program had not ended after minutes";
    }

    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err,
              "\r  clip.wav: failed: Unable to initialise sherpa-onnx Parakeet recogniser: tokens.txt is a named pipe, "
              "not a file\n");
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"clip.wav"}));
}

TEST_F(CliJob, TheExecutableSubtitlesALongRecordingWithEveryWordAtItsTime) {
    static const char* const kCycle[] = {"hello", "world", "good", "morning", "vantrel", "subtitles"};
    std::vector<Burst> bursts;
    for (int k = 0; k < 23; ++k) bursts.push_back({kCycle[k % 6], 1020 + k * 4000, 320});
    const fs::path talk = speech("long talk.mkv", bursts, 95000);

    const MainRun run = run_executable({talk.string(), "--format", "srt"});

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.starts_with("Transcribing long talk.mkv\u2026\n\r  long talk.mkv: 0%\r  long talk.mkv: 5%"))
        << run.out;
    EXPECT_TRUE(run.out.ends_with("\r  long talk.mkv: 100%\r  long talk.mkv: 23 cues -> long talk.srt\n")) << run.out;
    const std::vector<vantrel_test::SrtCue> cues = vantrel_test::parse_srt(read_file(dir_.path() / "long talk.srt"));
    ASSERT_EQ(cues.size(), bursts.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
        EXPECT_EQ(cues[i].text, bursts[i].word) << i;
        EXPECT_GE(cues[i].start_ms, bursts[i].start_ms - 80) << i;
        EXPECT_LE(cues[i].start_ms, bursts[i].start_ms) << i;
    }
}

TEST_F(CliJob, TheExecutableAnswersHelpAndUsageErrorsBeforeAnyWork) {
    const fs::path clip = speech("clip.wav");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_start;
        std::string err_end;
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: vantrel-subtitles-cli", ""},
        {{}, 2, "", "vantrel-subtitles-cli: error: the following arguments are required: inputs\n"},
        {{clip.string(), "--max", "3"},
         2,
         "",
         "vantrel-subtitles-cli: error: ambiguous option: --max could match --max-lines, --max-seconds\n"},
        {{clip.string(), "--max-lines", "two"},
         2,
         "",
         "vantrel-subtitles-cli: error: argument --max-lines: invalid int value: 'two'\n"},
        {{clip.string(), "--format", "ass"},
         2,
         "",
         "vantrel-subtitles-cli: error: argument --format: invalid choice: 'ass' (choose from 'srt', 'vtt', 'txt')\n"},
    };
    for (const Case& c : cases) {
        const MainRun run = run_executable(c.args);
        SCOPED_TRACE(run.err);
        EXPECT_EQ(run.status, c.status);
        EXPECT_TRUE(run.out.starts_with(c.out_start)) << run.out;
        if (c.status == 2) {
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(run.err.starts_with("usage: vantrel-subtitles-cli"));
            EXPECT_TRUE(run.err.ends_with(c.err_end));
        } else {
            EXPECT_EQ(run.err, "");
        }
    }
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"clip.wav"}));
}

// ---- interrupts

struct InterruptCase {
    const char* name;
    int signal_number;
};
void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class CliInterrupt : public CliJob, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(CliInterrupt, EndsTheBatchAtOnceByThatSignalLeavingNoDecoderAndNoTemporaryFolder) {
    using namespace std::chrono_literals;
    const InterruptCase& c = GetParam();
    const fs::path clip = speech("clip.wav");
    const fs::path tmp = dir_.path() / "tmp";
    fs::create_directory(tmp);
    const fs::path pid_file = dir_.path() / "decoder.pid";
    const std::optional<fs::path> ffmpeg = core::detail::which("ffmpeg");
    ASSERT_TRUE(ffmpeg.has_value()) << "ffmpeg must be installed (scripts/setup)";
    // Decodes for real, then stays as a long decode would, with its WAV file
    // in the temporary folder; the shell becomes the waiting process.
    vantrel_test::write_script(dir_.path() / "bin" / "ffmpeg", "'" + fs::absolute(*ffmpeg).string() +
                                                                   "' \"$@\" || exit\n"
                                                                   "echo $$ > '" +
                                                                   pid_file.string() +
                                                                   ".part'\n"
                                                                   "mv '" +
                                                                   pid_file.string() + ".part' '" + pid_file.string() +
                                                                   "'\n"
                                                                   "exec sleep 120\n");
    const ScopedEnv decoder("VANTREL_SUBTITLES_FFMPEG_BIN", (dir_.path() / "bin" / "ffmpeg").string());
    const ScopedEnv other_decoder("VANTREL_FFMPEG_BIN", std::nullopt);
    const ScopedEnv decoder_folder("VANTREL_SUBTITLES_FFMPEG_DIR", std::nullopt);
    const ScopedEnv tmpdir("TMPDIR", tmp.string());

    vantrel_test::StartedProcess cli({std::string(VANTREL_BUILD_DIR) + "/vantrel-subtitles-cli", clip.string()},
                                     dir_.path() / "streams");
    ASSERT_TRUE(vantrel_test::wait_until([&] { return vantrel_test::read_pid_file(pid_file).has_value(); }, 60s))
        << cli.standard_error();
    const pid_t decoder_pid = *vantrel_test::read_pid_file(pid_file);
    const std::vector<std::string> during = folder_entries(tmp);
    ASSERT_EQ(during.size(), 1u);
    EXPECT_TRUE(during[0].starts_with("vantrel-subtitles-")) << during[0];
    EXPECT_EQ(folder_entries(tmp / during[0]), std::vector<std::string>{"decoded.wav"});

    cli.send(c.signal_number);
    const std::optional<int> status = cli.wait(30s);
    const bool decoder_left = vantrel_test::process_running(decoder_pid);
    if (decoder_left) ::kill(decoder_pid, SIGKILL);

    ASSERT_TRUE(status.has_value()) << "still running after the signal";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal_number) << "wait status " << *status;
    EXPECT_FALSE(decoder_left);
    EXPECT_TRUE(folder_entries(tmp).empty());
    EXPECT_EQ(cli.standard_output(), "Transcribing clip.wav\u2026\n\r  clip.wav: 0%");
    EXPECT_EQ(cli.standard_error(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, CliInterrupt,
                         ::testing::Values(InterruptCase{"CtrlC", SIGINT}, InterruptCase{"Kill", SIGTERM},
                                           InterruptCase{"ClosedTerminal", SIGHUP},
                                           InterruptCase{"BrokenPipe", SIGPIPE}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel_subtitles::cli
