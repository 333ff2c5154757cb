// The command line on real media with the synthetic recogniser model: in
// process with captured streams, and through the vantrel-subtitles-cli
// executable.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/job_fixtures.h"
#include "support/started_process.h"
#include "support/synthetic_speech.h"
#include "support/terminal.h"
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

std::string cli_executable() { return std::string(VANTREL_BUILD_DIR) + "/vantrel-subtitles-cli"; }

// A long recording: `count` words, one every 4 s from 1,020 ms, cycling
// through the words the synthetic model knows.
std::vector<Burst> word_cycle(int count) {
    static const char* const kCycle[] = {"hello", "world", "good", "morning", "vantrel", "subtitles"};
    std::vector<Burst> bursts;
    for (int k = 0; k < count; ++k) bursts.push_back({kCycle[k % 6], 1020 + k * 4000, 320});
    return bursts;
}

MainRun run_executable(const std::vector<std::string>& args) {
    std::vector<std::string> argv{cli_executable()};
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
    const std::vector<Burst> bursts = word_cycle(23);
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

// ---- interrupts and inherited process state

// Can point the command line at a stand-in ffmpeg.
class CliStandIn : public CliJob {
protected:
    // From now on the decoder is a shell script of `body`, which can call
    // the real one as "$real_ffmpeg", and the temporary folders go into
    // tmp_.
    void use_decoder(const std::string& body) {
        const std::optional<fs::path> ffmpeg = core::detail::which("ffmpeg");
        ASSERT_TRUE(ffmpeg.has_value()) << "ffmpeg must be installed (scripts/setup)";
        const fs::path script = dir_.path() / "bin" / "ffmpeg";
        vantrel_test::write_script(script, "real_ffmpeg='" + fs::absolute(*ffmpeg).string() + "'\n" + body);
        fs::create_directories(tmp_);
        decoder_.emplace("VANTREL_SUBTITLES_FFMPEG_BIN", script.string());
        other_decoder_.emplace("VANTREL_FFMPEG_BIN", std::nullopt);
        decoder_folder_.emplace("VANTREL_SUBTITLES_FFMPEG_DIR", std::nullopt);
        tmpdir_.emplace("TMPDIR", tmp_.string());
    }

    // Writes the process id `id` (a shell expression) into `file` at once.
    static std::string record_pid(const std::string& id, const fs::path& file) {
        return "echo " + id + " > '" + file.string() + ".part'; mv '" + file.string() + ".part' '" + file.string() +
               "'\n";
    }

    vantrel_test::StartedProcess start(const std::vector<std::string>& args) {
        std::vector<std::string> argv{cli_executable()};
        argv.insert(argv.end(), args.begin(), args.end());
        return vantrel_test::StartedProcess(argv, dir_.path() / "streams");
    }

    const fs::path tmp_ = dir_.path() / "tmp";

private:
    std::optional<ScopedEnv> decoder_;
    std::optional<ScopedEnv> other_decoder_;
    std::optional<ScopedEnv> decoder_folder_;
    std::optional<ScopedEnv> tmpdir_;
};

struct InterruptCase {
    const char* name;
    int signal_number;
};
void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class CliInterrupt : public CliStandIn, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(CliInterrupt, EndsTheBatchAtOnceByThatSignalLeavingNoDecoderNorItsChildrenAndNoTemporaryFolder) {
    using namespace std::chrono_literals;
    const InterruptCase& c = GetParam();
    const fs::path clip = speech("clip.wav");
    const fs::path decoder_pid_file = dir_.path() / "decoder.pid";
    const fs::path helper_pid_file = dir_.path() / "helper.pid";
    // A wrapper, as users write them: it decodes for real, then waits for a
    // child of its own instead of handing over to it with exec, its WAV
    // file in the temporary folder.
    use_decoder(
        "\"$real_ffmpeg\" \"$@\" || exit\n"
        "sleep 120 &\n" +
        record_pid("$!", helper_pid_file) + record_pid("$$", decoder_pid_file) + "wait\n");

    vantrel_test::StartedProcess cli = start({clip.string()});
    ASSERT_TRUE(
        vantrel_test::wait_until([&] { return vantrel_test::read_pid_file(decoder_pid_file).has_value(); }, 60s))
        << cli.standard_error();
    const pid_t decoder_pid = *vantrel_test::read_pid_file(decoder_pid_file);
    const pid_t helper_pid = *vantrel_test::read_pid_file(helper_pid_file);
    const std::vector<std::string> during = folder_entries(tmp_);
    ASSERT_EQ(during.size(), 1u);
    EXPECT_TRUE(during[0].starts_with("vantrel-subtitles-")) << during[0];
    EXPECT_EQ(folder_entries(tmp_ / during[0]), std::vector<std::string>{"decoded.wav"});

    cli.send(c.signal_number);
    const std::optional<int> status = cli.wait(30s);
    // Killed by the clean-up; the helper, handed to init, ends a moment
    // later.
    std::vector<pid_t> left;
    for (const pid_t pid : {decoder_pid, helper_pid}) {
        if (vantrel_test::wait_until_gone(pid)) continue;
        left.push_back(pid);
        ::kill(pid, SIGKILL);
    }

    ASSERT_TRUE(status.has_value()) << "still running after the signal";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal_number) << "wait status " << *status;
    EXPECT_TRUE(left.empty()) << "decoder " << decoder_pid << ", its child " << helper_pid << " left running";
    EXPECT_TRUE(folder_entries(tmp_).empty());
    EXPECT_EQ(cli.standard_output(), "Transcribing clip.wav\u2026\n\r  clip.wav: 0%");
    EXPECT_EQ(cli.standard_error(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, CliInterrupt,
                         ::testing::Values(InterruptCase{"CtrlC", SIGINT}, InterruptCase{"Quit", SIGQUIT},
                                           InterruptCase{"Kill", SIGTERM}, InterruptCase{"ClosedTerminal", SIGHUP},
                                           InterruptCase{"BrokenPipe", SIGPIPE}),
                         [](const auto& info) { return std::string(info.param.name); });

// A terminal sends Ctrl-C to its whole foreground group, and so to a decoder
// that shares it; the decoder that ended must not be told as a failed file,
// nor the next file started, before the clean-up ends the program. A race
// by nature, so tried many times.
TEST_F(CliStandIn, ACtrlCAtTheTerminalAsTheSecondFileStartsSaysNothingMoreAndStartsNothing) {
    using namespace std::chrono_literals;
    std::vector<std::string> inputs;
    for (const char* name : {"v1.wav", "v2.wav", "v3.wav"}) inputs.push_back(speech(name).string());
    const fs::path pid_file = dir_.path() / "decoder.pid";
    // The first file decodes for real; the second one's decoder waits.
    use_decoder("case \"$*\" in *v2.wav*)\n  " + record_pid("$$", pid_file) +
                "  exec sleep 120;;\n"
                "esac\n"
                "exec \"$real_ffmpeg\" \"$@\"\n");
    const std::string before_signal =
        transcribed("v1.wav", "v1.srt, v1.vtt") + "Transcribing v2.wav\u2026\n\r  v2.wav: 0%";

    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        fs::remove(pid_file);
        vantrel_test::StartedProcess cli = start(inputs);
        ASSERT_TRUE(vantrel_test::wait_until([&] { return vantrel_test::read_pid_file(pid_file).has_value(); }, 60s))
            << cli.standard_error();
        cli.send_to_group(SIGINT);
        const std::optional<int> status = cli.wait(30s);

        ASSERT_TRUE(status.has_value()) << "still running after the signal";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << "wait status " << *status;
        EXPECT_EQ(cli.standard_output(), before_signal);
        EXPECT_EQ(cli.standard_error(), "");
        EXPECT_TRUE(folder_entries(tmp_).empty());
        EXPECT_FALSE(fs::exists(dir_.path() / "v2.srt"));
        if (HasFailure()) break;
    }
}

// "kill -9 %1": a SIGKILL to the job's process group. Nothing can clean up
// after it, but the decoder and what it started are in that group too.
TEST_F(CliStandIn, ASigkillToTheJobLeavesNoDecoderNorItsChildrenRunning) {
    using namespace std::chrono_literals;
    const fs::path clip = speech("clip.wav");
    const fs::path decoder_pid_file = dir_.path() / "decoder.pid";
    const fs::path helper_pid_file = dir_.path() / "helper.pid";
    use_decoder("sleep 120 &\n" + record_pid("$!", helper_pid_file) + record_pid("$$", decoder_pid_file) + "wait\n");

    vantrel_test::StartedProcess cli = start({clip.string()});
    ASSERT_TRUE(
        vantrel_test::wait_until([&] { return vantrel_test::read_pid_file(decoder_pid_file).has_value(); }, 60s))
        << cli.standard_error();
    cli.send_to_group(SIGKILL);
    const std::optional<int> status = cli.wait(30s);

    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "wait status " << *status;
    for (const fs::path& file : {decoder_pid_file, helper_pid_file}) {
        const pid_t pid = *vantrel_test::read_pid_file(file);
        const bool gone = vantrel_test::wait_until_gone(pid);
        EXPECT_TRUE(gone) << file.filename() << ": process " << pid << " left running";
        if (!gone) ::kill(pid, SIGKILL);
    }
}

// A user at a terminal: an interactive bash runs the command line as its
// foreground job, and Ctrl-Z and Ctrl-\ typed there reach that job as
// signals. The decoder holds on until the test lets it go on, so it is
// certainly at work when the key arrives. It waits in a read from a named
// pipe and starts no process meanwhile: a shell stopped while it starts one
// waits for that one in a state that reads neither as running nor as
// stopped.
class CliAtTerminal : public CliStandIn {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkfifo(go_pipe_.c_str(), 0600), 0);
        use_decoder(record_pid("$$", decoder_pid_file_) + "read go < '" + go_pipe_.string() +
                    "'\n"
                    "exec \"$real_ffmpeg\" \"$@\"\n");
    }

    // Lets the decoder go on, once it is back to reading its pipe.
    void let_the_decoder_go() {
        using namespace std::chrono_literals;
        int fd = -1;
        // Without a reader the pipe cannot be opened for writing.
        ASSERT_TRUE(vantrel_test::wait_until(
            [&] { return (fd = ::open(go_pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 60s));
        EXPECT_EQ(::write(fd, "go\n", 3), 3);
        ::close(fd);
    }

    // Types the command line for `clip` and `then` on one line, and waits
    // for the decoder to start.
    void start_at(vantrel_test::Terminal& terminal, const fs::path& clip, const std::string& then = "") {
        using namespace std::chrono_literals;
        ASSERT_TRUE(terminal.wait_for([](const std::string& s) { return s.find("vt$ ") != std::string::npos; }, 30s))
            << terminal.screen();
        terminal.type(vantrel_test::shell_quote(cli_executable()) + " " + vantrel_test::shell_quote(clip.string()) +
                      then + "\n");
        ASSERT_TRUE(
            vantrel_test::wait_until([&] { return vantrel_test::read_pid_file(decoder_pid_file_).has_value(); }, 60s))
            << terminal.screen();
        decoder_ = *vantrel_test::read_pid_file(decoder_pid_file_);
    }

    const fs::path decoder_pid_file_ = dir_.path() / "decoder.pid";
    const fs::path go_pipe_ = dir_.path() / "go";
    pid_t decoder_ = -1;
};

TEST_F(CliAtTerminal, CtrlZStopsTheDecoderWithTheProgramAndFgResumesBothToTheUsualSubtitles) {
    using namespace std::chrono_literals;
    const fs::path clip = speech("clip.wav");
    vantrel_test::Terminal terminal(dir_.path());
    start_at(terminal, clip);
    const pid_t program = vantrel_test::process_status(decoder_)->parent;

    terminal.type("\x1a");
    ASSERT_TRUE(terminal.wait_for([](const std::string& s) { return s.find("Stopped") != std::string::npos; }, 30s))
        << terminal.screen();
    const auto stopped = [](pid_t pid) {
        const std::optional<vantrel_test::ProcessStatus> status = vantrel_test::process_status(pid);
        return status && status->state == 'T';
    };
    EXPECT_TRUE(stopped(program));
    // The stop reaches every process of the job; each takes it in its turn.
    EXPECT_TRUE(vantrel_test::wait_until([&] { return stopped(decoder_); }, 30s))
        << "decoder state " << vantrel_test::process_status(decoder_)->state;

    terminal.type("fg; echo \"status=$?\"\n");
    let_the_decoder_go();
    EXPECT_EQ(terminal.wait_for_status(120s), 0) << terminal.screen();
    EXPECT_EQ(read_file(dir_.path() / "clip.srt"),
              "1\n00:00:00,400 --> 00:00:01,600\nhello world\n\n"
              "2\n00:00:02,400 --> 00:00:03,600\ngood morning.\n");
    EXPECT_TRUE(folder_entries(tmp_).empty());
}

TEST_F(CliAtTerminal, CtrlBackslashEndsTheDecoderLeavesNoTemporaryFolderAndEndsTheProgramBySigquit) {
    using namespace std::chrono_literals;
    const fs::path clip = speech("clip.wav");
    vantrel_test::Terminal terminal(dir_.path());
    start_at(terminal, clip, "; echo \"status=$?\"");

    terminal.type("\x1c");
    EXPECT_EQ(terminal.wait_for_status(60s), 128 + SIGQUIT) << terminal.screen();
    const bool gone = vantrel_test::wait_until_gone(decoder_);
    EXPECT_TRUE(gone) << "decoder " << decoder_ << " left running";
    if (!gone) ::kill(decoder_, SIGKILL);
    EXPECT_TRUE(folder_entries(tmp_).empty());
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"bin", "clip.wav", "decoder.pid", "go", "tmp"}));
    EXPECT_EQ(terminal.screen().find("failed"), std::string::npos) << terminal.screen();
}

// A program started from a script, a service or a supervisor can inherit
// closed standard streams, an ignored SIGCHLD, or an ignored interrupt that
// its starter then sends to the whole process group; none may stop the
// work.
struct InheritedStateCase {
    const char* name;
    // How the command line is started: a shell prefix before "$0" "$@".
    const char* launch;
    // Sent to the program's process group while ffmpeg decodes the first
    // input; 0 for none.
    int signal_to_group = 0;
};
void PrintTo(const InheritedStateCase& c, std::ostream* os) { *os << c.name; }

class CliInheritedState : public CliStandIn, public ::testing::WithParamInterface<InheritedStateCase> {};

// Whether the process is ffmpeg itself with its handler for the signal in
// place: from then on the signal would end its decoding.
bool ffmpeg_catches(pid_t pid, int signal_number) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string status;
    try {
        if (read_file(proc + "/comm") != "ffmpeg\n") return false;
        status = read_file(proc + "/status");
    } catch (const std::runtime_error&) {
        return false;
    }
    const std::size_t at = status.find("SigCgt:");
    if (at == std::string::npos) return false;
    return (std::stoull(status.substr(at + 7), nullptr, 16) >> (signal_number - 1)) & 1;
}

TEST_P(CliInheritedState, TheBatchStillWritesEveryReadableInputAndReportsTheMissingOne) {
    using namespace std::chrono_literals;
    const InheritedStateCase& c = GetParam();
    // Films: without a decoder that works, the sound-file reader would not
    // stand in for it.
    const fs::path a1 = speech("a1.mp4");
    const fs::path a2 = speech("a2.mp4");
    const fs::path missing = dir_.path() / "nonexistent.wav";
    const std::vector<std::string> argv{"/bin/sh",        "-c",        std::string(c.launch),
                                        cli_executable(), a1.string(), missing.string(),
                                        a2.string(),      "--format",  "srt"};

    if (c.signal_to_group == 0) {
        const core::ProcessResult result = core::run_captured(argv, {.timeout = std::chrono::minutes(5)});
        EXPECT_EQ(result.returncode, 1) << result.stderr_bytes;
    } else {
        // The real ffmpeg, reading at the pace of playback, so that the
        // signal certainly comes while it decodes.
        const fs::path pid_file = dir_.path() / "decoder.pid";
        use_decoder(record_pid("$$", pid_file) + "exec \"$real_ffmpeg\" -re \"$@\"\n");
        vantrel_test::StartedProcess cli(argv, dir_.path() / "streams");
        ASSERT_TRUE(vantrel_test::wait_until([&] { return vantrel_test::read_pid_file(pid_file).has_value(); }, 60s))
            << cli.standard_error();
        const pid_t decoder = *vantrel_test::read_pid_file(pid_file);
        ASSERT_TRUE(vantrel_test::wait_until([&] { return ffmpeg_catches(decoder, c.signal_to_group); }, 60s));
        cli.send_to_group(c.signal_to_group);
        const std::optional<int> status = cli.wait(5min);
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
            << "wait status " << *status << ": " << cli.standard_error();
        EXPECT_EQ(cli.standard_error(), "Skipping (not a file): " + missing.string() + "\n");
        fs::remove(pid_file);
    }
    const std::vector<std::string> written = {"a1.mp4", "a1.srt", "a2.mp4", "a2.srt"};
    std::vector<std::string> entries = folder_entries(dir_.path());
    std::erase_if(entries, [](const std::string& name) { return name == "bin" || name == "streams" || name == "tmp"; });
    EXPECT_EQ(entries, written);
    EXPECT_EQ(read_file(dir_.path() / "a2.srt"), read_file(dir_.path() / "a1.srt"));
}

INSTANTIATE_TEST_SUITE_P(
    Starts, CliInheritedState,
    ::testing::Values(InheritedStateCase{"InputAndOutputClosed", "exec \"$0\" \"$@\" <&- >&-"},
                      InheritedStateCase{"InputAndErrorClosed", "exec \"$0\" \"$@\" <&- 2>&-"},
                      InheritedStateCase{"AllThreeClosed", "exec \"$0\" \"$@\" <&- >&- 2>&-"},
                      InheritedStateCase{"SigchldIgnored", "exec env --ignore-signal=CHLD \"$0\" \"$@\""},
                      InheritedStateCase{"SigintIgnoredThenSentToTheGroup", "trap '' INT; exec \"$0\" \"$@\"", SIGINT},
                      InheritedStateCase{"SigtermIgnoredThenSentToTheGroup", "trap '' TERM; exec \"$0\" \"$@\"",
                                         SIGTERM}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- staging a read-only model

const std::string kStagingWarning = "Failed to stage Parakeet model into user data dir; using bundled path.\n";

// The names of the folders made directly inside a folder from now on,
// however briefly each of them lived.
class FolderCreations {
public:
    explicit FolderCreations(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_ONLYDIR) < 0) {
            throw std::runtime_error("cannot watch " + folder.string());
        }
    }
    ~FolderCreations() { ::close(fd_); }
    FolderCreations(const FolderCreations&) = delete;
    FolderCreations& operator=(const FolderCreations&) = delete;

    // Those made since the last call.
    std::vector<std::string> take() {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[64 * 1024];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (const char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->mask & IN_Q_OVERFLOW) names.emplace_back("(more than could be told)");
                if ((event->mask & IN_ISDIR) && event->len > 0) names.emplace_back(event->name);
                at += sizeof(inotify_event) + event->len;
            }
        }
        return names;
    }

private:
    int fd_;
};

// A read-only models folder holding a copy of the synthetic model, which a
// test fills further, and a user data folder of the test's own.
class CliStaging : public CliStandIn {
protected:
    CliStaging() {
        fs::create_directories(model_);
        fs::copy(vantrel_test::synthetic_model_dir(), model_, fs::copy_options::recursive);
    }

    // The folder a program staging the model with this data folder copies it to.
    fs::path staged_model(const fs::path& data) const {
        return data / "Vantrel Subtitles" / "parakeet-models" / model_.filename();
    }

    const fs::path model_ = dir_.path() / "read-only" / vantrel_test::synthetic_model_dir().filename();
    const vantrel_test::ScopedModelsDir read_only_models_{model_.parent_path()};
};

TEST_F(CliStaging, FourProgramsStartedAtOnceOnANewModelAllUseOneCopyIdenticalToTheReadOnlyModel) {
    using namespace std::chrono_literals;
    // A large file and many small ones make every copy take a while.
    vantrel_test::write_file(model_ / "large.bin", std::string(std::size_t{30} << 20, 'v'));
    for (int i = 0; i < 300; ++i) {
        vantrel_test::write_file(model_ / "extras" / ("part-" + std::to_string(i) + ".txt"), std::to_string(i));
    }
    const auto expected = vantrel_test::folder_tree(model_);
    const fs::path clip = speech("clip.wav");
    constexpr int kPrograms = 4;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path round_dir = dir_.path() / ("round-" + std::to_string(round));
        const ScopedEnv data("XDG_DATA_HOME", (round_dir / "data").string());
        std::vector<std::unique_ptr<vantrel_test::StartedProcess>> programs;
        for (int i = 0; i < kPrograms; ++i) {
            const std::string n = std::to_string(i);
            programs.push_back(std::make_unique<vantrel_test::StartedProcess>(
                std::vector<std::string>{cli_executable(), clip.string(), "--format", "txt", "--output-dir",
                                         (round_dir / ("out-" + n)).string()},
                round_dir / ("streams-" + n)));
        }
        for (int i = 0; i < kPrograms; ++i) {
            const std::optional<int> status = programs[i]->wait(5min);
            ASSERT_TRUE(status.has_value()) << "program " << i << " still running";
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "program " << i << ": " << *status;
            // None was disturbed into the read-only folder: each waited for
            // the copy under way and used it.
            EXPECT_EQ(programs[i]->standard_error(), "") << "program " << i;
            EXPECT_EQ(read_file(round_dir / ("out-" + std::to_string(i)) / "clip.txt"), "hello world\ngood morning.\n");
        }
        const fs::path copy = staged_model(round_dir / "data");
        ASSERT_TRUE(fs::exists(copy / "tokens.txt"));
        EXPECT_TRUE(vantrel_test::folder_tree(copy) == expected) << "the copy differs from the read-only model";
        fs::remove_all(round_dir);
    }
}

TEST_F(CliStaging, AnInterruptAtAnyMomentOfTheFirstCopyLeavesTheModelAbsentOrWhole) {
    using namespace std::chrono_literals;
    // Many small files make the copy take a moment, so that the interrupt can
    // land at many points of it.
    constexpr std::size_t kFiles = 20000;
    for (std::size_t i = 0; i < kFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "part-%05zu.txt", i);
        vantrel_test::write_file(model_ / name, "x");
    }
    const auto expected = vantrel_test::folder_tree(model_);
    const fs::path clip = speech("clip.wav");
    const fs::path held = speech("held.wav");
    // The first file decodes for real and stages the model; the second never
    // finishes decoding, so the program is still there for the interrupt
    // however early the copy is done.
    use_decoder(
        "case \"$*\" in *held.wav*) exec sleep 120;; esac\n"
        "exec \"$real_ffmpeg\" \"$@\"\n");

    // How many entries the staging folder holds when the interrupt comes;
    // the last: once the model's own folder is there.
    const std::vector<std::size_t> thresholds = {1,
                                                 2500,
                                                 5000,
                                                 7500,
                                                 10000,
                                                 12500,
                                                 15000,
                                                 17500,
                                                 19000,
                                                 19900,
                                                 19990,
                                                 20002,
                                                 std::numeric_limits<std::size_t>::max()};
    const std::string staging_prefix = ".vantrel-staging-" + model_.filename().string() + "-";
    for (const std::size_t threshold : thresholds) {
        SCOPED_TRACE("interrupted at " + std::to_string(threshold) + " entries");
        const fs::path attempt = dir_.path() / ("attempt-" + std::to_string(threshold));
        const fs::path data = attempt / "data";
        const ScopedEnv data_env("XDG_DATA_HOME", data.string());
        const fs::path destination = staged_model(data);
        const fs::path user_models = destination.parent_path();

        vantrel_test::StartedProcess cli({cli_executable(), clip.string(), held.string(), "--format", "txt"},
                                         attempt / "streams");
        const auto reached = [&] {
            std::error_code ec;
            if (fs::exists(destination, ec)) return true;
            for (fs::directory_iterator it(user_models, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (!name.starts_with(staging_prefix) || !it->is_directory(ec)) continue;
                std::size_t held_entries = 0;
                for (fs::directory_iterator in(it->path(), ec); !ec && in != end; in.increment(ec)) ++held_entries;
                if (held_entries >= threshold) return true;
            }
            return false;
        };
        ASSERT_TRUE(vantrel_test::wait_until(reached, 120s)) << cli.standard_error();
        cli.send(SIGINT);
        const std::optional<int> status = cli.wait(60s);
        ASSERT_TRUE(status.has_value()) << "still running after the interrupt";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << "wait status " << *status;
        if (fs::exists(destination)) {
            const auto staged = vantrel_test::folder_tree(destination);
            EXPECT_TRUE(staged == expected)
                << "the model folder holds " << staged.size() << " of " << expected.size() << " entries";
        }
        fs::remove_all(attempt);
    }
}

TEST_F(CliStaging, ALongRecordingFromAModelThatCannotBeCopiedIsSubtitledFromTheReadOnlyFolderWithoutACopy) {
    // A lasting fault: every window asks for the model again.
    fs::create_symlink(dir_.path() / "lost-vocabulary", model_ / "vocab.bin");
    const fs::path data = dir_.path() / "data";
    const ScopedEnv data_env("XDG_DATA_HOME", data.string());
    fs::create_directories(staged_model(data).parent_path());
    FolderCreations made(staged_model(data).parent_path());
    const std::vector<Burst> bursts = word_cycle(17);
    const fs::path talk = speech("long talk.wav", bursts, 70000);

    const MainRun run = run_executable({talk.string(), "--format", "srt"});

    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<vantrel_test::SrtCue> cues = vantrel_test::parse_srt(read_file(dir_.path() / "long talk.srt"));
    ASSERT_EQ(cues.size(), bursts.size());
    for (std::size_t i = 0; i < cues.size(); ++i) EXPECT_EQ(cues[i].text, bursts[i].word) << i;
    // Refused at every window, and not once was a copy begun.
    std::size_t warnings = 0;
    for (std::size_t at = 0; (at = run.err.find(kStagingWarning, at)) != std::string::npos;
         at += kStagingWarning.size()) {
        ++warnings;
    }
    EXPECT_GE(warnings, 3u) << run.err;
    EXPECT_EQ(made.take(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(staged_model(data)));
}

TEST_F(CliStaging, AReadOnlyModelWithABrokenEncoderFailsFromTheReadOnlyFolderUncopiedAndIsStagedOnceMended) {
    // A staged copy is never refreshed: copied now, the broken encoder would
    // outlive the administrator's mend.
    const fs::path encoder = model_ / "encoder.int8.onnx";
    fs::copy_file(vantrel_test::broken_models_dir() / "encoder-extra-input" / "encoder.int8.onnx", encoder,
                  fs::copy_options::overwrite_existing);
    const fs::path data = dir_.path() / "data";
    const ScopedEnv data_env("XDG_DATA_HOME", data.string());
    const fs::path user_models = staged_model(data).parent_path();
    fs::create_directories(user_models);
    FolderCreations made(user_models);
    const fs::path clip = speech("clip.wav");

    const MainRun failed = run_executable({clip.string(), "--format", "txt"});

    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_EQ(failed.err,
              "\r  clip.wav: failed: Unable to initialise sherpa-onnx Parakeet recogniser: encoder.int8.onnx has 3 "
              "inputs and 2 outputs, but a transducer encoder has 2 inputs and 2 outputs\n");
    EXPECT_EQ(made.take(), std::vector<std::string>{});
    for (const std::string& name : folder_entries(user_models)) {
        EXPECT_EQ(name, ".vantrel-staging-" + model_.filename().string() + ".lock");
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "clip.txt"));

    fs::copy_file(vantrel_test::synthetic_model_dir() / "encoder.int8.onnx", encoder,
                  fs::copy_options::overwrite_existing);
    const MainRun mended = run_executable({clip.string(), "--format", "txt"});

    EXPECT_EQ(mended.status, 0) << mended.err;
    EXPECT_EQ(mended.err, "");
    EXPECT_EQ(read_file(dir_.path() / "clip.txt"), "hello world\ngood morning.\n");
    ASSERT_TRUE(fs::exists(staged_model(data) / "tokens.txt"));
    EXPECT_TRUE(vantrel_test::folder_tree(staged_model(data)) == vantrel_test::folder_tree(model_));
}

}  // namespace
}  // namespace vantrel_subtitles::cli
