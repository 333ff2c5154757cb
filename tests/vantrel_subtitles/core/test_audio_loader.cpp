/*
 * Checks how media files become 16 kHz mono float samples: through the real ffmpeg, through shell
 * scripts put in its place, and through a fallback reader used when ffmpeg fails or is not found.
 * Most tests share a fixture that points environment variables at a private folder. A test writes
 * its media, chooses which ffmpeg will be found, starts capturing the log if it needs to, decodes,
 * and then compares samples, log records, error texts and left-over folders. The last tests call
 * the duration, error-tail and resampling helpers directly and need neither files nor ffmpeg.
 */
#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process_environment.h"
#include "vantrel_subtitles/core/audio_loader.h"
#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/ffmpeg_runtime.h"
#include "vantrel_subtitles/core/subprocess_utils.h"
#include "vantrel_subtitles/core/temporary_directory.h"
#include "vantrel_subtitles/settings.h"

namespace vantrel_subtitles::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantrel_test::CapturedLog;
using vantrel_test::ScopedCwd;
using vantrel_test::ScopedEnv;
using vantrel_test::write_file;
using vantrel_test::write_script;

// The default level of ffmpeg's sine generator: 1/8 of full scale.
constexpr double SINE_RMS = 0.125 / std::numbers::sqrt2;

// The content is WAV by default whatever the extension says, so "talk.mkv" can be a small, valid
// WAV. Samples that do not fill a whole frame at the end are dropped by the division. Clipping is
// switched off, so 16-bit fixtures must stay within full scale; values such as 1.5 need the float
// format.
void write_sound(const fs::path& path, const std::vector<float>& interleaved, int channels, int rate,
                 int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = ::sf_open(path.c_str(), SFM_WRITE, &info);
    // A failed ASSERT leaves this helper but not the test that called it, which goes on without
    // the file.
    ASSERT_NE(file, nullptr) << ::sf_strerror(nullptr);
    ::sf_command(file, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    ::sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
    ::sf_close(file);
}

// Starts at phase zero and peaks at amplitude, so over whole periods its RMS is amplitude /
// sqrt(2).
std::vector<float> sine(std::size_t frames, int rate, double amplitude, double frequency = 440.0) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        // The product is already a double when it reaches the division by rate, so no integer
        // division cuts the phase short.
        out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * i / rate));
    }
    return out;
}

// Sums in double, because adding tens of thousands of small squares in float would lose precision
// the tolerances rely on. Empty input gives 0 instead of a division by zero.
double rms(std::span<const float> samples) {
    double sum = 0;
    for (float s : samples) sum += double(s) * s;
    return samples.empty() ? 0.0 : std::sqrt(sum / samples.size());
}

// Binary mode keeps each byte as it is, which the MP3 cuts and the header patching depend on. A
// file that cannot be opened reads as an empty string, so a script that did not run shows up as a
// failed comparison.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Begins with the quote that closes the file name; callers put "Could not read audio from '" and
// the name in front.
const std::string COULD_NOT_READ_TAIL =
    "'. Install ffmpeg or supply a supported audio file (WAV, FLAC, OGG, MP3) or a video file.";

// Every test gets its own folder for fixtures and its own TMPDIR, so that a
// temporary folder left behind by a decode shows up.
class AudioLoader : public ::testing::Test {
protected:
    // TMPDIR already names tmp() at this point, since the members are built before SetUp runs, but
    // the folder itself must still be made. The real ffmpeg is looked up here, before a test
    // replaces the override or empties PATH. A fatal failure here keeps the test body from
    // running.
    void SetUp() override {
        fs::create_directories(tmp());
        real_ffmpeg_ = detail::which("ffmpeg");
        ASSERT_TRUE(real_ffmpeg_.has_value()) << "ffmpeg must be installed (scripts/setup)";
        // Some tests change the working directory, which would break a path found through a
        // relative PATH entry.
        real_ffmpeg_ = fs::absolute(*real_ffmpeg_);
    }

    fs::path root() const { return dir_.path(); }
    fs::path tmp() const { return dir_.path() / "tmp"; }

    // Runs the real ffmpeg to make a fixture.
    void make_media(const std::vector<std::string>& args, const fs::path& out) const {
        // "-y" lets ffmpeg overwrite an existing file instead of asking. The caller's args hold
        // inputs first and codec options after them, because ffmpeg applies options to the next
        // file named, here the output.
        std::vector<std::string> argv = {real_ffmpeg_->string(), "-hide_banner", "-loglevel", "error", "-y"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(out.string());
        // The limit of 60 seconds turns a stuck encoder into a failure instead of a hanging test
        // run.
        const ProcessResult result = run_captured(argv, RunOptions{60s, Json::object()});
        ASSERT_EQ(result.returncode, 0) << result.stderr_bytes;
    }

    void use_real_ffmpeg() { ffmpeg_.emplace("VANTREL_SUBTITLES_FFMPEG_BIN", real_ffmpeg_->string()); }
    // The script receives the same arguments as ffmpeg would. The decoded file is expected at the
    // path given last, so scripts that produce output first loop to the last argument.
    void use_stand_in(const std::string& script_body) {
        write_script(root() / "stand-in/ffmpeg", script_body);
        ffmpeg_.emplace("VANTREL_SUBTITLES_FFMPEG_BIN", (root() / "stand-in/ffmpeg").string());
    }
    // An override naming nothing and an empty search path.
    void make_ffmpeg_unavailable() {
        ffmpeg_.emplace("VANTREL_SUBTITLES_FFMPEG_BIN", (root() / "no-ffmpeg-here").string());
        path_.emplace("PATH", "");
    }

    // The message takes the first entry of the folder, which exists when the check fails; gtest
    // evaluates the streamed part on failure alone, so the iterator of an empty folder is not
    // dereferenced.
    void expect_no_temporary_folder_left() const {
        EXPECT_TRUE(fs::is_empty(tmp())) << fs::directory_iterator(tmp())->path();
    }

    // Must stay the first member: tmpdir_ is initialised from its path, and members are destroyed
    // in reverse order, so the folder outlives the scoped variables that refer to it.
    TemporaryDirectory dir_;
    ScopedEnv tmpdir_{"TMPDIR", (dir_.path() / "tmp").string()};
    // This and the next variable are given no value, so that a setting on the developer's machine
    // does not decide which ffmpeg a test runs.
    ScopedEnv alt_bin_{"VANTREL_FFMPEG_BIN", std::nullopt};
    ScopedEnv dir_var_{"VANTREL_SUBTITLES_FFMPEG_DIR", std::nullopt};
    // Empty until a test chooses an ffmpeg. Calling emplace again ends the earlier setting before
    // making the new one.
    std::optional<ScopedEnv> ffmpeg_;
    std::optional<ScopedEnv> path_;
    std::optional<fs::path> real_ffmpeg_;
};

// ---------------------------------------------------------------- formats

struct FormatCase {
    const char* name;
    const char* file;
    std::vector<std::string> args;
    // Encoders add or trim a little at the edges.
    std::int64_t tolerance_ms;
};
// gtest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// The source rate differs from 16 kHz on purpose, so each decode has to resample: 88,200 frames
// must come out as 32,000.
const std::vector<std::string> TWO_SECONDS_SINE = {"-f", "lavfi", "-i",
                                                   "sine=frequency=440:sample_rate=44100:duration=2"};
// Both channels alike, so that any sensible down-mix keeps the level.
const std::vector<std::string> TWO_SECONDS_STEREO_SINE = {
    "-f", "lavfi", "-i", "aevalsrc=0.125*sin(2*PI*440*t)|0.125*sin(2*PI*440*t):s=44100:d=2"};
// Takes base by value, so the shared constants are copied and stay unchanged.
std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}
// Two inputs, a picture and a tone of two seconds each. The codec options come after both and
// therefore apply to the output file.
std::vector<std::string> with_video(const std::vector<std::string>& codecs) {
    return with({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-f", "lavfi", "-i",
                 "sine=frequency=440:sample_rate=44100:duration=2"},
                codecs);
}

class Formats : public AudioLoader, public ::testing::WithParamInterface<FormatCase> {};

// The fixture is made by the real ffmpeg and then decoded by it, so a codec missing from the
// installed build fails in make_media, before the loader is involved.
TEST_P(Formats, DecodeToSixteenKilohertzMonoOfTheRightLengthAndLevel) {
    const FormatCase& c = GetParam();
    const fs::path media = root() / c.file;
    make_media(c.args, media);
    use_real_ffmpeg();

    const LoadedAudio audio = load_audio_pcm(media);

    EXPECT_NEAR(audio.duration_ms, 2000, c.tolerance_ms);
    EXPECT_EQ(audio.duration_ms, detail::duration_ms_for(audio.pcm.size()));
    // Guards the next line: the size is unsigned, and subtracting 8000 from a smaller one would
    // wrap round to a huge span.
    ASSERT_GT(audio.pcm.size(), 16000u);
    // Leaves out 4000 samples, a quarter of a second, at each end, where lossy encoders pad or
    // fade the signal and would pull the level down.
    const std::span<const float> middle(audio.pcm.data() + 4000, audio.pcm.size() - 8000);
    EXPECT_NEAR(rms(middle), SINE_RMS, SINE_RMS * 0.05);
    // ffmpeg's output is 16-bit: every sample lies on that grid, within
    // -1 .. 32767/32768.
    for (float sample : audio.pcm) {
        ASSERT_GE(sample, -1.0f);
        ASSERT_LE(sample, 32767.0f / 32768.0f);
        // Multiplying by 32768, a power of two, is exact in float, so a sample that came from a
        // 16-bit integer gives a whole number again. Another scale factor or a later resampling
        // step would miss the grid.
        ASSERT_EQ(sample * 32768.0f, std::nearbyint(sample * 32768.0f));
    }
    expect_no_temporary_folder_left();
}

// Lossless formats are allowed no deviation: 32,000 samples are exactly 2000 ms. The strings
// returned by the lambda become part of the test names, so they must be unique and hold letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Formats,
    ::testing::Values(
        FormatCase{"Wav44kStereo", "a.wav", TWO_SECONDS_STEREO_SINE, 0},
        FormatCase{"Flac", "a.flac", TWO_SECONDS_SINE, 0},
        FormatCase{"OggVorbis", "a.ogg", with(TWO_SECONDS_SINE, {"-c:a", "libvorbis"}), 30},
        FormatCase{"Mp3", "a.mp3", with(TWO_SECONDS_STEREO_SINE, {"-c:a", "libmp3lame"}), 60},
        FormatCase{"MkvWithVideo", "a.mkv", with_video({"-c:v", "mpeg4", "-c:a", "libvorbis", "-shortest"}), 120},
        FormatCase{"Mp4WithVideo", "a.mp4", with_video({"-c:v", "mpeg4", "-c:a", "aac", "-shortest"}), 120}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- names

TEST_F(AudioLoader, NamesWithSpacesLettersDashesAndColonsAreReadAsLocalFiles) {
    // One second at 44.1 kHz; a decode by another file or protocol would
    // give another length, and the fallback reader (which would resample)
    // would leave samples off the 16-bit grid.
    make_media({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1"}, root() / "one.wav");
    // Twice as long as one.wav, so that it gives itself away: were "concat:x.wav" or "file:x.wav"
    // taken as a protocol plus a name, the result would have 32,000 samples, not 16,000.
    make_media({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2"}, root() / "x.wav");
    use_real_ffmpeg();
    // The names must be relative to have an effect: "-i" and "-y.wav" look like options and "-"
    // like standard input only without a folder in front.
    const ScopedCwd cwd(root());
    const char* names[] = {"with space.wav",   "Ünïcødé ça 語.wav", "-y.wav",     "-i",
                           "a:b.wav",          "concat:x.wav",      "file:x.wav", "-",
                           "sub dir/./ x .wav"};
    for (const char* name : names) {
        // A bare name has an empty parent path, which create_directories cannot make, so "."
        // stands in for it.
        fs::create_directories(fs::path(name).parent_path().empty() ? "." : fs::path(name).parent_path());
        fs::copy_file(root() / "one.wav", name, fs::copy_options::overwrite_existing);
        const LoadedAudio audio = load_audio_pcm(name);
        EXPECT_EQ(audio.pcm.size(), 16000u) << name;
        EXPECT_TRUE(std::all_of(audio.pcm.begin(), audio.pcm.end(),
                                [](float s) { return s * 32768.0f == std::nearbyint(s * 32768.0f); }))
            << name << " did not come through ffmpeg";
    }
    expect_no_temporary_folder_left();
}

// ---------------------------------------------------------------- bad input

TEST_F(AudioLoader, AMissingFileFailsBeforeFfmpegIsLookedFor) {
    // The script leaves a marker file when it is started, so its absence below proves that the
    // check for the source came first.
    use_stand_in("touch " + (root() / "ran").string() + "\nexit 1\n");
    CapturedLog log;
    try {
        // The doubled slash and the "." test that the message shows the normalised path.
        load_audio_pcm(root().string() + "//missing/./talk.wav");
        FAIL() << "no error";
    } catch (const TranscriptionError& error) {
        EXPECT_EQ(std::string(error.what()), "File not found: " + (root() / "missing/talk.wav").string());
    }
    EXPECT_FALSE(fs::exists(root() / "ran"));
    EXPECT_TRUE(log.lines().empty());
}

// The name has 304 characters, more than the 255 bytes that common Linux file systems allow. The
// existence test then fails with an error of its own, which has to reach the caller as OsError
// instead of turning into "File not found".
TEST_F(AudioLoader, AnOperatingSystemErrorOfTheExistenceTestOtherThanMissingPassesThrough) {
    // A name longer than the file system allows is no "missing file".
    EXPECT_THROW(load_audio_pcm(root() / (std::string(300, 'x') + ".wav")), OsError);
    expect_no_temporary_folder_left();
}

TEST_F(AudioLoader, UnreadableInputGivesTheInstallFfmpegMessageAndLeavesNothingBehind) {
    // A fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string noise(8000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    write_file(root() / "noise.wav", noise);
    write_file(root() / "noise.bin", noise);
    write_file(root() / "empty.wav", "");
    fs::create_directories(root() / "folder");
    // Folders exist and so pass the check for missing files; they have to be turned down later,
    // with and without a video extension.
    fs::create_directories(root() / "folder.mkv");
    // A valid film without an audio stream: ffmpeg can open it but has nothing to decode into the
    // output.
    make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v", "mpeg4"},
               root() / "silent film.mp4");
    make_media({"-f", "lavfi", "-i", "sine=duration=2", "-c:a", "libmp3lame"}, root() / "whole.mp3");
    const std::string whole = read_text(root() / "whole.mp3");
    // A real MP3 cut to 300 bytes, unlike the half file in the next test, which still has to give
    // samples.
    write_file(root() / "stub.mp3", whole.substr(0, 300));
    use_real_ffmpeg();

    for (const char* name :
         {"noise.wav", "noise.bin", "empty.wav", "folder", "folder.mkv", "silent film.mp4", "stub.mp3"}) {
        try {
            load_audio_pcm(root() / name);
            ADD_FAILURE() << name << " gave samples";
        } catch (const TranscriptionError& error) {
            // The message holds the file name alone, not the folder it lies in.
            EXPECT_EQ(std::string(error.what()),
                      "Could not read audio from '" + std::string(name) + COULD_NOT_READ_TAIL)
                << name;
        }
        expect_no_temporary_folder_left();
    }
}

// Half the bytes of a two-second file hold about one second. The bounds of 700 and 1300 ms leave
// room for headers and for the frame broken by the cut.
TEST_F(AudioLoader, ATruncatedMp3GivesTheAudioThatIsThere) {
    make_media({"-f", "lavfi", "-i", "sine=duration=2", "-c:a", "libmp3lame"}, root() / "whole.mp3");
    const std::string whole = read_text(root() / "whole.mp3");
    write_file(root() / "cut.mp3", whole.substr(0, whole.size() / 2));
    use_real_ffmpeg();
    const LoadedAudio audio = load_audio_pcm(root() / "cut.mp3");
    EXPECT_GT(audio.duration_ms, 700);
    EXPECT_LT(audio.duration_ms, 1300);
    expect_no_temporary_folder_left();
}

// The file has a valid header and no frames. Callers must therefore be ready for empty pcm with a
// duration of 0 and cannot take success to mean that there is sound.
TEST_F(AudioLoader, AFileWithoutSamplesGivesAnEmptyResultNotAnError) {
    write_sound(root() / "nothing.wav", {}, 1, 16000);
    use_real_ffmpeg();
    const LoadedAudio audio = load_audio_pcm(root() / "nothing.wav");
    EXPECT_TRUE(audio.pcm.empty());
    EXPECT_EQ(audio.duration_ms, 0);
}

// ---------------------------------------------------------------- the ffmpeg run

TEST_F(AudioLoader, FfmpegGetsTheFixedArgumentsAnAbsoluteSourceAndAPrivateOutputFolder) {
    // The two lengths tell the files apart: 8000 samples can only come from the output the script
    // wrote, since the source has 100.
    write_sound(root() / "prepared.wav", sine(8000, 16000, 0.25), 1, 16000);
    write_sound(root() / "talk.mkv", sine(100, 16000, 0.25), 1, 16000);
    // Writes its arguments one to a line, finds the last one, lists the folder that holds it while
    // the folder still exists, and copies the prepared sound to the output path.
    use_stand_in("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (root() / "args").string() +
                 "'\n"
                 "for last in \"$@\"; do :; done\n"
                 "ls -ld \"$(dirname \"$last\")\" > '" +
                 (root() / "folder").string() +
                 "'\n"
                 "cp '" +
                 (root() / "prepared.wav").string() + "' \"$last\"\n");
    // The source is passed as "./talk.mkv", yet the recorded argument must be the absolute,
    // normalised path; an absolute path also cannot be mistaken for an option.
    const ScopedCwd cwd(root());

    const LoadedAudio audio = load_audio_pcm("./talk.mkv");

    EXPECT_EQ(audio.pcm.size(), 8000u);
    EXPECT_EQ(audio.duration_ms, 500);
    std::vector<std::string> args;
    std::istringstream lines(read_text(root() / "args"));
    for (std::string line; std::getline(lines, line);) args.push_back(line);
    // Fifteen fixed arguments and the output path. It has to be an ASSERT, because args.back()
    // below needs a non-empty list.
    ASSERT_EQ(args.size(), 16u);
    const fs::path output = args.back();
    EXPECT_EQ(output.filename(), "decoded.wav");
    EXPECT_EQ(output.parent_path().parent_path(), tmp());
    EXPECT_EQ(output.parent_path().filename().string().rfind("vantrel-subtitles-", 0), 0u);
    // The first ten characters of "ls -ld" are the type and the permissions: nobody but the owner
    // may enter the folder.
    EXPECT_EQ(read_text(root() / "folder").substr(0, 10), "drwx------");
    // The output path differs from run to run, so it is taken off before the fixed arguments are
    // compared.
    args.pop_back();
    EXPECT_EQ(args, (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-y", "-i",
                                              (root() / "talk.mkv").string(), "-vn", "-sn", "-dn", "-ar", "16000",
                                              "-ac", "1", "-sample_fmt", "s16"}));
    expect_no_temporary_folder_left();
}

TEST_F(AudioLoader, ATemporaryFolderThatTmpdirCannotHoldIsMadeInTheSystemsOwnPlace) {
    // /proc is an existing directory in which nobody, root included, can
    // create anything: an unusable TMPDIR must not stop every decode.
    const ScopedEnv unusable("TMPDIR", "/proc");
    write_sound(root() / "prepared.wav", sine(16000, 16000, 0.25), 1, 16000);
    write_sound(root() / "talk.mkv", sine(100, 16000, 0.25), 1, 16000);
    // Records the output path, because the folder is gone when the decode returns and tmp() is not
    // where it was made.
    use_stand_in(
        "for last in \"$@\"; do :; done\n"
        "printf '%s' \"$last\" > '" +
        (root() / "output").string() +
        "'\n"
        "cp '" +
        (root() / "prepared.wav").string() + "' \"$last\"\n");

    const LoadedAudio audio = load_audio_pcm(root() / "talk.mkv");

    EXPECT_EQ(audio.pcm.size(), 16000u);
    const fs::path output = read_text(root() / "output");
    EXPECT_EQ(output.parent_path().parent_path(), "/tmp");
    EXPECT_EQ(output.parent_path().filename().string().rfind("vantrel-subtitles-", 0), 0u) << output;
    // Checks this one folder by name; /tmp is shared with other programs, so it cannot be expected
    // to be empty.
    EXPECT_FALSE(fs::exists(output.parent_path())) << output;
}

TEST_F(AudioLoader, FfmpegNeverReadsTheCallersStandardInput) {
    // ffmpeg takes a key press ("q") on its input as an order to stop early:
    // a decode inside `ls | while read f` would end truncated yet succeed.
    write_sound(root() / "prepared.wav", sine(16000, 16000, 0.25), 1, 16000);
    write_sound(root() / "talk.mkv", sine(100, 16000, 0.25), 1, 16000);
    // "cat" reads its input to the end, so a single inherited byte makes the script exit with 1.
    // The source is named .mkv, which the fallback reader skips, so that failure could not be
    // hidden.
    use_stand_in(
        "if [ -n \"$(cat)\" ]; then exit 1; fi\n"
        "for last in \"$@\"; do :; done\n"
        "cp '" +
        (root() / "prepared.wav").string() + "' \"$last\"\n");
    // A pipe plays the caller's input. Its write end is closed once "q" and a line feed are in it,
    // so a reader meets the end of the data instead of waiting for more.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "q\n", 2), 2);
    ::close(fds[1]);
    // Keeps the test program's own input so that it can be put back after the decode.
    const int saved = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);

    std::optional<LoadedAudio> audio;
    // An exception must not leave the test here, or later tests would run with the pipe as their
    // standard input. For the same reason the assertions wait until the descriptors are restored.
    try {
        audio = load_audio_pcm(root() / "talk.mkv");
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    char left[8] = {};
    // The two bytes must still be in the pipe. Had someone taken them, this would return 0 and not
    // block, because the write end is closed.
    const ssize_t unread = ::read(fds[0], left, sizeof left);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    ::close(fds[0]);

    ASSERT_TRUE(audio.has_value());
    EXPECT_EQ(audio->pcm.size(), 16000u);
    // A failed read returns -1, which must not be converted to a huge length.
    EXPECT_EQ(std::string(left, unread > 0 ? static_cast<std::size_t>(unread) : 0), "q\n");
}

struct FailureCase {
    const char* name;
    std::string script;
    std::string record;  // after "WARNING vantrel_subtitles.core.audio_loader "
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FfmpegFailure : public AudioLoader, public ::testing::WithParamInterface<FailureCase> {};

// The source is a good 16 kHz WAV, so the fallback reader can deliver it without resampling and
// the level can be checked closely. The whole log is compared: one warning, and nothing from the
// fallback.
TEST_P(FfmpegFailure, IsLoggedAndTheFallbackReaderTakesOver) {
    // The error output: 1600 'a', then exactly 500 characters: a byte that
    // is no UTF-8, 497 'z' and two line feeds.
    write_file(root() / "stderr.txt", std::string(1600, 'a') + "\xff" + std::string(497, 'z') + "\n\n");
    write_sound(root() / "talk.wav", sine(16000, 16000, 0.25), 1, 16000);
    use_stand_in(GetParam().script);
    // Hands the path of the prepared error text to the scripts, which read it as $STDERR_FILE.
    ScopedEnv data("STDERR_FILE", (root() / "stderr.txt").string());
    CapturedLog log;

    const LoadedAudio audio = load_audio_pcm(root() / "talk.wav");

    EXPECT_EQ(audio.pcm.size(), 16000u);
    EXPECT_NEAR(rms(audio.pcm), 0.25 / std::numbers::sqrt2, 1e-3);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARNING vantrel_subtitles.core.audio_loader " + GetParam().record});
    expect_no_temporary_folder_left();
}

// The bad byte, 497 'z' and two line feeds fill the 500 characters, so none of the 'a' remain.
// Trimming removes the line feeds, and the bad byte appears as U+FFFD, the bytes ef bf bd. The
// endless case writes 20 million characters first, so the error output must be taken in to its
// end. Death by signal 9 is reported as rc=-9.
INSTANTIATE_TEST_SUITE_P(
    Table, FfmpegFailure,
    ::testing::Values(FailureCase{"ExitZeroWithoutOutput", "exit 0\n", "event=ffmpeg_decode_failed rc=0 stderr="},
                      FailureCase{"ErrorOutputIsCutToItsLast500CharactersThenTrimmed",
                                  "cat \"$STDERR_FILE\" >&2\nexit 3\n",
                                  "event=ffmpeg_decode_failed rc=3 stderr=\xef\xbf\xbd" + std::string(497, 'z')},
                      FailureCase{"AnEndlessErrorOutputStillEndsInItsLast500Characters",
                                  "head -c 20000000 /dev/zero | tr '\\0' y >&2\ncat \"$STDERR_FILE\" >&2\nexit 3\n",
                                  "event=ffmpeg_decode_failed rc=3 stderr=\xef\xbf\xbd" + std::string(497, 'z')},
                      FailureCase{"KilledBySignal", "printf ' Killed \\n' >&2\nkill -9 $$\n",
                                  "event=ffmpeg_decode_failed rc=-9 stderr=Killed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioLoader, AnFfmpegThatCannotStartIsLoggedAndTheFallbackReaderTakesOver) {
    write_sound(root() / "talk.wav", sine(1600, 16000, 0.25), 1, 16000);
    // Executable, so the failure comes when it is started: the kernel knows the format neither as
    // a program nor as a script and answers with errno 8. The literal is in two parts because "E"
    // is a hex digit and would otherwise be read as part of the \x7f escape.
    write_file(root() / "broken/ffmpeg",
               "\x7f"
               "ELF but not really",
               fs::perms::owner_all);
    ffmpeg_.emplace("VANTREL_SUBTITLES_FFMPEG_BIN", (root() / "broken/ffmpeg").string());
    CapturedLog log;
    EXPECT_EQ(load_audio_pcm(root() / "talk.wav").pcm.size(), 1600u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARNING vantrel_subtitles.core.audio_loader "
                                                    "event=ffmpeg_spawn_failed error=[Errno 8] Exec format error: '" +
                                                    (root() / "broken/ffmpeg").string() + "'"});
}

TEST_F(AudioLoader, AHangingFfmpegIsKilledAtTheTimeLimit) {
    write_sound(root() / "talk.mkv", sine(1600, 16000, 0.25), 1, 16000);
    // With exec, sleep takes the place of the shell, so the process that gets killed is the one
    // that hangs and no child outlives it.
    use_stand_in("exec sleep 60\n");
    CapturedLog log;
    // Calls the decoding step directly, because that is where a short limit can be passed. A
    // timeout gives an empty optional, not an exception.
    EXPECT_FALSE(detail::decode_with_ffmpeg(root() / "talk.mkv", 300ms).has_value());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARNING vantrel_subtitles.core.audio_loader "
                                                    "event=ffmpeg_decode_timeout source=" +
                                                    (root() / "talk.mkv").string()});
    expect_no_temporary_folder_left();
}

TEST_F(AudioLoader, AnUnreadableOutputOfASuccessfulFfmpegIsAnErrorWithoutFallback) {
    // The source itself is a good WAV that the fallback reader could read.
    write_sound(root() / "talk.wav", sine(1600, 16000, 0.25), 1, 16000);
    // Exits with 0 and leaves a file that is not a sound, so the fault lies in ffmpeg's output and
    // not in the source.
    use_stand_in("for last in \"$@\"; do :; done\nprintf 'not a wav file' > \"$last\"\n");
    CapturedLog log;
    try {
        load_audio_pcm(root() / "talk.wav");
        FAIL() << "no error";
    } catch (const TranscriptionError& error) {
        FAIL() << "a TranscriptionError: " << error.what();
    } catch (const SoundFileError& error) {
        // Searches for the end of the message, since the folder in front of "decoded.wav" has a
        // new name on each run.
        EXPECT_NE(std::string(error.what()).find("decoded.wav': Format not recognised."), std::string::npos)
            << error.what();
    }
    EXPECT_TRUE(log.lines().empty());
    expect_no_temporary_folder_left();
}

// ---------------------------------------------------------------- fallback reader

TEST_F(AudioLoader, WithoutFfmpegAWavFileIsMixedToMonoResampledAndClipped) {
    make_ffmpeg_unavailable();
    std::vector<float> stereo;
    // Sound on the left and silence on the right, so the average of the two channels is exactly
    // half the left one.
    for (float s : sine(16000, 16000, 0.5)) {
        stereo.push_back(s);
        stereo.push_back(0.0f);
    }
    // Stored as float and already at 16 kHz, so neither rounding to 16 bits nor resampling touches
    // the values and they can be compared for equality.
    write_sound(root() / "stereo.wav", stereo, 2, 16000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    write_sound(root() / "cd.wav", sine(44100, 44100, 0.5), 1, 44100);
    // One frame more than a second: 48001 / 3 is 16000.33, which is rounded up to 16001 samples.
    write_sound(root() / "dat.wav", sine(48001, 48000, 0.5), 1, 48000);
    // Float format again, as 16-bit samples could not hold 1.5. Values beyond full scale are cut
    // to 1 and -1, those within it stay as they are.
    write_sound(root() / "hot.wav", {1.5f, -1.5f, 0.5f, 1.0f}, 1, 16000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    CapturedLog log;

    const LoadedAudio stereo_audio = load_audio_pcm(root() / "stereo.wav");
    ASSERT_EQ(stereo_audio.pcm.size(), 16000u);
    for (std::size_t i = 0; i < stereo.size() / 2; ++i) ASSERT_EQ(stereo_audio.pcm[i], stereo[2 * i] / 2.0f) << i;

    const LoadedAudio cd = load_audio_pcm(root() / "cd.wav");
    EXPECT_EQ(cd.pcm.size(), 16000u);
    EXPECT_EQ(cd.duration_ms, 1000);
    // Leaves out 2000 samples at each end, where the resampling filter reaches past the signal.
    EXPECT_NEAR(rms(std::span<const float>(cd.pcm).subspan(2000, 12000)), 0.5 / std::numbers::sqrt2, 2e-3);
    EXPECT_EQ(load_audio_pcm(root() / "dat.wav").pcm.size(), 16001u);
    EXPECT_EQ(load_audio_pcm(root() / "hot.wav").pcm, (std::vector<float>{1.0f, -1.0f, 0.5f, 1.0f}));

    // Each decode records only that ffmpeg was not found.
    const auto lines = log.lines();
    EXPECT_EQ(lines.size(), 4u);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("ERROR vantrel_subtitles.core.ffmpeg_runtime event=ffmpeg_resolve_failed", 0), 0u);
    }
    expect_no_temporary_folder_left();
}

TEST_F(AudioLoader, WithoutFfmpegTheFallbackReaderSkipsOnlyTheVideoAndStreamingExtensions) {
    make_ffmpeg_unavailable();
    const std::vector<float> samples = sine(1600, 16000, 0.25);
    // Each file holds the same valid WAV, so the name alone decides. Case does not matter, and the
    // last extension counts: "talk.mp4.wav" is read. ".mp4" is a name without an extension by the
    // rules of std::filesystem, and the extension of a folder has no effect.
    const struct {
        const char* name;
        bool readable;
    } cases[] = {
        {"talk.mkv", false}, {"Talk.MP4", false}, {"talk.webm", false}, {"talk.Opus", false},   {"talk.mp4.wav", true},
        {".mp4", true},      {"talk", true},      {"talk.", true},      {"talk.mkv.d/x", true},
    };
    for (const auto& c : cases) {
        fs::create_directories((root() / c.name).parent_path());
        write_sound(root() / c.name, samples, 1, 16000);
        CapturedLog log;
        // Both outcomes are tied to the table: samples require readable to be true, the exception
        // requires it to be false.
        try {
            EXPECT_EQ(load_audio_pcm(root() / c.name).pcm.size(), 1600u) << c.name;
            EXPECT_TRUE(c.readable) << c.name;
        } catch (const TranscriptionError& error) {
            EXPECT_FALSE(c.readable) << c.name;
            EXPECT_EQ(std::string(error.what()),
                      "Could not read audio from '" + fs::path(c.name).filename().string() + COULD_NOT_READ_TAIL);
            // Only the locator's record: the fallback reader did not try.
            EXPECT_EQ(log.lines().size(), 1u) << c.name;
        }
    }
}

TEST_F(AudioLoader, WithoutFfmpegAnUnreadableFileIsLoggedByTheFallbackReader) {
    make_ffmpeg_unavailable();
    write_file(root() / "notes.txt", "not audio");
    CapturedLog log;
    EXPECT_THROW(load_audio_pcm(root() / "notes.txt"), TranscriptionError);
    const auto lines = log.lines();
    // The first record is the locator's, about ffmpeg, the second the fallback reader's. The
    // ASSERT protects the index into lines[1].
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              "WARNING vantrel_subtitles.core.audio_loader event=soundfile_decode_failed error=Error opening '" +
                  (root() / "notes.txt").string() + "': Format not recognised.");
}

// A header can claim any rate; only a filter of reasonable size is built.
TEST_F(AudioLoader, AFileWhoseRateCannotBeResampledWithinReasonIsRefusedByName) {
    // A filter has 20 x max(up, down) + 1 taps after the ratio is reduced. 1,600,000,000 Hz
    // against 16,000 reduces to 1 / 100,000, about 2 million taps, and is the last rate accepted.
    // 1,000,003 shares no factor with 16,000 and would need about 20 million. 44,056 reduces to
    // 2000 / 5507, some 110,000 taps.
    const struct {
        const char* name;
        int rate;
        bool refused;
    } cases[] = {
        {"overflowing.wav", 300'000'007, true},  // 10 x max(up, down) beyond 32 bits
        {"prime.wav", 1'000'003, true},          // 20 million taps
        {"largest.wav", 1'600'000'000, false},   // 1 / 100,000
        {"beyond.wav", 1'600'016'000, true},     // 1 / 100,001
        {"odd.wav", 44'056, false},
        {"drifted.wav", 47'952, false},
    };
    make_ffmpeg_unavailable();
    for (const auto& c : cases) {
        const fs::path path = root() / c.name;
        // Written with an ordinary rate and changed afterwards, so the samples are the same in
        // each case and only the claim in the header differs.
        write_sound(path, sine(2000, 16000, 0.25), 1, 16000);
        // The rate and byte-rate fields of the canonical 44-byte header.
        std::string bytes = read_text(path);
        // WAV headers are little-endian, so the lowest byte goes first.
        const auto put = [&](std::size_t at, std::uint32_t value) {
            for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
        };
        put(24, static_cast<std::uint32_t>(c.rate));
        // Bytes per second is the rate times 2, for one channel of 16 bits; the cast to unsigned
        // comes first because twice 1,600,000,000 does not fit in an int.
        put(28, static_cast<std::uint32_t>(c.rate) * 2);
        write_file(path, bytes);
        try {
            const LoadedAudio audio = load_audio_pcm(path);
            EXPECT_FALSE(c.refused) << c.name;
            // 2000 frames converted to 16 kHz and rounded up. At 44,056 Hz that is 726.35, so 727
            // samples; at 1,600,000,000 Hz it is 0.02, so a single one.
            const std::uint64_t expected = (2000ull * 16000 + static_cast<std::uint64_t>(c.rate) - 1) / c.rate;
            EXPECT_EQ(audio.pcm.size(), expected) << c.name;
        } catch (const SoundFileError& error) {
            EXPECT_TRUE(c.refused) << c.name << ": " << error.what();
            EXPECT_EQ(std::string(error.what()), "Error reading '" + path.string() + "': cannot resample from " +
                                                     std::to_string(c.rate) + " Hz to 16000 Hz");
        }
    }
}

// ---------------------------------------------------------------- rules

TEST(AudioDuration, IsTheSampleCountInMillisecondsRoundedHalfToEven) {
    // Sixteen samples make a millisecond. 8 samples are 0.5 ms and give 0, 24 are 1.5 and give 2,
    // 40 are 2.5 and give 2 again. The last case is an hour of audio.
    const struct {
        std::size_t samples;
        std::int64_t ms;
    } cases[] = {{0, 0}, {8, 0}, {24, 2}, {40, 2}, {16000, 1000}, {8024, 501}, {32008, 2001}, {57'600'000, 3'600'000}};
    for (const auto& c : cases) EXPECT_EQ(detail::duration_ms_for(c.samples), c.ms) << c.samples;
}

TEST(AudioErrorOutput, KeepsTheTrimmedLast500Characters) {
    EXPECT_EQ(detail::error_output_tail(""), "");
    EXPECT_EQ(detail::error_output_tail("  Invalid data\n"), "Invalid data");
    // The cut comes first: the trailing line feed is one of the 500.
    const std::string text = "x" + std::string(498, 'y') + "z\n";
    // The text has 501 characters, so the cut drops "x" and the trim then drops the line feed,
    // leaving 499. Trimming first would have kept the "x".
    EXPECT_EQ(detail::error_output_tail(text), std::string(498, 'y') + "z");
    // Characters, not bytes: 600 two-byte letters keep 500 letters.
    std::string letters;
    for (int i = 0; i < 600; ++i) letters += "\xc3\xa9";
    // 500 letters of two bytes each; a cut by bytes would have left 500.
    EXPECT_EQ(detail::error_output_tail(letters).size(), 1000u);
}

TEST(Resampler, GivesTheRightLengthAndFilterForEveryCommonRate) {
    // up / down is 16000 / rate in lowest terms, and the filter has 20 x max(up, down) + 1 taps.
    // For 44,100 Hz that is 160 / 441 and 20 x 441 + 1 = 8821.
    const struct {
        int rate;
        int up;
        int down;
        std::size_t taps;
    } cases[] = {{8000, 2, 1, 41},        {11025, 640, 441, 12801}, {22050, 320, 441, 8821}, {32000, 1, 2, 41},
                 {44100, 160, 441, 8821}, {48000, 1, 3, 61},        {96000, 1, 6, 121}};
    for (const auto& c : cases) {
        EXPECT_EQ(detail::resample_filter(c.up, c.down).size(), c.taps) << c.rate;
        // One second of input at each rate, so the output has 16,000 samples whatever the ratio.
        const std::vector<float> second = sine(static_cast<std::size_t>(c.rate), c.rate, 0.5, 300.0);
        const std::vector<float> out = detail::resample_to_sample_rate(second, c.rate);
        ASSERT_EQ(out.size(), 16000u) << c.rate;
        // The level of a tone well inside the band is kept.
        EXPECT_NEAR(rms(std::span<const float>(out).subspan(2000, 12000)), 0.5 / std::numbers::sqrt2, 2e-3) << c.rate;
    }
    EXPECT_EQ(detail::resample_to_sample_rate(std::vector<float>(48001, 0.0f), 48000).size(), 16001u);
    // The shortest input: 160 / 441 of a sample is rounded up, so one sample in still gives one
    // out.
    EXPECT_EQ(detail::resample_to_sample_rate(std::vector<float>(1, 0.0f), 44100).size(), 1u);
}

TEST(Resampler, RemovesTonesAboveTheNewNyquistFrequency) {
    // 10 kHz cannot exist at 16 kHz; without the windowed low-pass it would
    // fold back to 6 kHz at little less than its level.
    for (const int rate : {22050, 44100, 48000, 96000}) {
        const std::vector<float> tone = sine(static_cast<std::size_t>(rate), rate, 0.5, 10000.0);
        const std::vector<float> out = detail::resample_to_sample_rate(tone, rate);
        // At most one hundredth of the tone's level may remain, a reduction of 40 dB. The ends are
        // left out because the abrupt start and stop of the tone spread into the band that is
        // kept.
        EXPECT_LT(rms(std::span<const float>(out).subspan(2000, 12000)), 0.5 / std::numbers::sqrt2 * 0.01) << rate;
    }
}

TEST(Resampler, MatchesTheDirectConvolutionOfTheZeroStuffedInput) {
    // The seed is fixed, so the same input is compared on each run.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> input(157);
    for (float& v : input) v = value(random);
    // Covers plain upsampling, plain downsampling and ratios with both numbers above 1, with the
    // larger one on either side.
    const std::pair<int, int> ratios[] = {{2, 1}, {1, 3}, {160, 441}, {640, 441}, {3, 2}};
    for (const auto& [up, down] : ratios) {
        const std::vector<float> h = detail::resample_filter(up, down);
        // The index of the middle tap. Adding it to the position below cancels the delay of the
        // filter, so output 0 lines up with input 0.
        const std::int64_t half = 10 * std::max(up, down);
        const std::int64_t n = static_cast<std::int64_t>(input.size());
        const std::vector<float> got = detail::resample_poly(input, up, down);
        // n x up / down rounded up: 157 x 160 / 441 is 56.96, so 57 samples.
        const std::int64_t expected_size = (n * up + down - 1) / down;
        ASSERT_EQ(static_cast<std::int64_t>(got.size()), expected_size) << up << "/" << down;
        for (std::int64_t j = 0; j < expected_size; ++j) {
            double sum = 0;
            for (std::int64_t k = 0; k < static_cast<std::int64_t>(h.size()); ++k) {
                // p is a position in the input after up - 1 zeros have been put behind each
                // sample, so only multiples of up carry a value, and positions outside the input
                // count as silence. With up 2, down 1 and half 20, output 1 takes input[0] through
                // h[21] and input[1] through h[19].
                const std::int64_t p = j * down + half - k;
                if (p >= 0 && p % up == 0 && p / up < n) sum += double(h[k]) * input[p / up];
            }
            ASSERT_NEAR(got[j], sum, 1e-5) << up << "/" << down << " at " << j;
        }
    }
}

TEST(Resampler, KeepsAConstantSignalAtItsLevelAwayFromTheEdges) {
    // The ratio is 320 / 441, and each output sample uses one of 320 interleaved subsets of the
    // taps. A constant comes out level only if each subset adds up to 1, so uneven scaling shows
    // as ripple.
    const std::vector<float> out = detail::resample_to_sample_rate(std::vector<float>(22050, 0.25f), 22050);
    ASSERT_EQ(out.size(), 16000u);
    // Half the filter spans 4410 positions, or 10 output samples, so the margin of 1000 lies well
    // clear of the places where it meets the silence outside the input.
    for (std::size_t i = 1000; i < 15000; ++i) ASSERT_NEAR(out[i], 0.25f, 2e-4) << i;
}

}  // namespace
}  // namespace vantrel_subtitles::core
