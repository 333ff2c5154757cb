// The job facade end to end: real ffmpeg, the synthetic recogniser model and
// generated speech, from a media file to subtitle files on disk.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/job_fixtures.h"
#include "support/synthetic_speech.h"
#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/logging.h"
#include "vantrel_subtitles/core/temporary_directory.h"
#include "vantrel_subtitles/core/transcriber.h"

namespace vantrel_subtitles::core {
namespace {

namespace fs = std::filesystem;
using vantrel_test::Burst;
using vantrel_test::folder_entries;
using vantrel_test::read_file;
using vantrel_test::ScopedEnv;
using vantrel_test::SrtCue;

const double kNan = std::numeric_limits<double>::quiet_NaN();

const std::vector<Burst>& kShortSpeech = vantrel_test::SHORT_SPEECH;
constexpr int kShortMs = vantrel_test::SHORT_SPEECH_MS;

// 95 s: one word every 4 s, so every word is a cue of its own and several
// fall near the seams of the 24 s windows.
struct TimedWord {
    std::string word;
    int start_ms;
};

std::vector<TimedWord> long_words() {
    static const char* const kCycle[] = {"hello", "world", "good", "morning", "vantrel", "subtitles"};
    std::vector<TimedWord> words;
    // The starts run from 1020 to 89020 ms, inside the 95 s recording. The six words repeat, so a
    // cue is matched by its position and time as well as its text. The odd 20 ms keeps the starts
    // off the 80 ms frame grid, which makes the rounding to frames visible.
    for (int k = 0; k < 23; ++k) words.push_back({kCycle[k % 6], 1020 + k * 4000});
    return words;
}

std::vector<Burst> bursts_of(const std::vector<TimedWord>& words) {
    std::vector<Burst> bursts;
    for (const TimedWord& w : words) bursts.push_back({w.word, w.start_ms, 320});
    return bursts;
}
constexpr int kLongMs = 95000;

// Gives a test its own folder, models setting and log capture. Members are destroyed in reverse
// order, so the folder goes last, after the capture and the models setting have ended.
class TranscriberJob : public ::testing::Test {
protected:
    fs::path media(const std::string& name, const std::vector<Burst>& bursts, int total_ms) {
        const fs::path path = dir_.path() / name;
        vantrel_test::write_speech_file(path, bursts, total_ms);
        return path;
    }

    // Keeps the messages of one logger in the order they came, so records from other parts of the
    // program cannot upset the exact comparisons in the tests.
    std::vector<std::string> transcriber_messages() const {
        std::vector<std::string> messages;
        for (const LogRecord& r : log_.records()) {
            if (r.logger == "vantrel_subtitles.core.transcriber") messages.push_back(r.message);
        }
        return messages;
    }

    TemporaryDirectory dir_{"vantrel-transcriber-test-"};
    const vantrel_test::ScopedModelsDir models_env_;
    const vantrel_test::CapturedLog log_;
};

TEST_F(TranscriberJob, AShortClipBecomesSubtitleFilesNextToTheSourceWithProgressAndOneLogRecord) {
    const fs::path source = media("clip.wav", kShortSpeech, kShortMs);
    std::vector<double> progress;
    GenerateSubtitlesOptions options;
    options.formats = {"srt", "vtt", "txt"};
    options.on_progress = [&progress](double f) { progress.push_back(f); };

    Transcriber transcriber;
    // Without a model the job would throw, so the test stops here with a clearer failure.
    ASSERT_TRUE(transcriber.has_model());
    const SubtitleResult result = transcriber.generate_subtitles(source, options);

    EXPECT_EQ(result.source, source);
    EXPECT_EQ(result.outputs,
              (std::vector<fs::path>{dir_.path() / "clip.srt", dir_.path() / "clip.vtt", dir_.path() / "clip.txt"}));
    EXPECT_EQ(result.cue_count, 2);
    EXPECT_EQ(result.duration_ms, kShortMs);
    // The transcript joins the cues with a space, while the txt file puts each cue on a line of
    // its own.
    EXPECT_EQ(result.transcript, "hello world good morning.");
    EXPECT_EQ(result.language, "");

    // The times fall on the recogniser's 80 ms frames: 400 ms is frame 5, 1600 is frame 20, 2400
    // is frame 30 and 3600 is frame 45.
    EXPECT_EQ(read_file(dir_.path() / "clip.srt"),
              "1\n00:00:00,400 --> 00:00:01,600\nhello world\n\n"
              "2\n00:00:02,400 --> 00:00:03,600\ngood morning.\n");
    EXPECT_EQ(read_file(dir_.path() / "clip.vtt"),
              "WEBVTT\n\n00:00:00.400 --> 00:00:01.600\nhello world\n\n"
              "00:00:02.400 --> 00:00:03.600\ngood morning.\n");
    EXPECT_EQ(read_file(dir_.path() / "clip.txt"), "hello world\ngood morning.\n");

    // One piece: the engine's 0.1, 0.85 and 1.0 scaled into 0.05..1, then
    // the facade's own closing 1.0.
    EXPECT_EQ(progress, (std::vector<double>{0.0, 0.05, 0.05 + 0.1 * 0.95, 0.05 + 0.85 * 0.95, 1.0, 1.0}));
    // The record holds bare file names without their folder, so the expected text does not depend
    // on the name of the temporary folder.
    EXPECT_EQ(transcriber_messages(),
              (std::vector<std::string>{
                  "event=subtitles_written source=clip.wav cues=2 outputs=['clip.srt', 'clip.vtt', 'clip.txt']"}));
}

TEST_F(TranscriberJob, ALongRecordingInACompressedFileIsDecodedInWindowsWithEveryWordOnceNearItsTime) {
    const std::vector<TimedWord> words = long_words();
    const fs::path source = media("talk.m4a", bursts_of(words), kLongMs);
    std::vector<double> progress;
    GenerateSubtitlesOptions options;
    options.formats = {"srt", "txt"};
    options.on_progress = [&progress](double f) { progress.push_back(f); };

    Transcriber transcriber;
    const SubtitleResult result = transcriber.generate_subtitles(source, options);

    const std::vector<SrtCue> cues = vantrel_test::parse_srt(read_file(dir_.path() / "talk.srt"));
    // Equal counts rule out a word lost or doubled where two windows meet. The loop indexes both
    // lists together, so a mismatch has to end the test here.
    ASSERT_EQ(cues.size(), words.size()) << read_file(dir_.path() / "talk.srt");
    for (std::size_t i = 0; i < words.size(); ++i) {
        SCOPED_TRACE(words[i].word + " at " + std::to_string(words[i].start_ms));
        EXPECT_EQ(cues[i].text, words[i].word);
        // The model places a word on the start of the 80 ms frame its sound
        // begins in; each window's frames begin on a whole second.
        EXPECT_GE(cues[i].start_ms, words[i].start_ms - 80);
        // A cue may be early by less than a frame but not late. The word at 1020 ms lies in the
        // frame from 960 to 1040 when its window begins on an even second, so it is reported 60 ms
        // early; on an odd second the frame starts at 1000 and it is 20 ms early.
        EXPECT_LE(cues[i].start_ms, words[i].start_ms);
    }
    EXPECT_EQ(result.cue_count, static_cast<std::int64_t>(words.size()));
    // AAC pads the sound to whole frames of 64 ms.
    EXPECT_NEAR(static_cast<double>(result.duration_ms), kLongMs, 100.0);
    EXPECT_EQ(vantrel_test::words_of(read_file(dir_.path() / "talk.txt")).size(), words.size());

    // 0.0 and 0.05, one report per window (at least four for 95 s, the
    // last one 1.0), and the closing 1.0.
    ASSERT_GE(progress.size(), 7u);
    EXPECT_EQ(progress[0], 0.0);
    EXPECT_EQ(progress[1], 0.05);
    EXPECT_EQ(progress[progress.size() - 2], 1.0);
    EXPECT_EQ(progress.back(), 1.0);
    // Equal neighbours are allowed, since the last window and the closing report both give 1.0.
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1], progress[i]) << i;
}

TEST_F(TranscriberJob, AFilmWritesIntoAnOutputFolderThatDoesNotExistYet) {
    const fs::path source = media("movie.final.mp4", kShortSpeech, kShortMs);
    const fs::path out = dir_.path() / "subs" / "nested";
    GenerateSubtitlesOptions options;
    // Neither "subs" nor "nested" exists, so the job has to create both levels.
    options.output_dir = out;

    const SubtitleResult result = Transcriber().generate_subtitles(source, options);

    EXPECT_EQ(result.outputs, (std::vector<fs::path>{out / "movie.final.srt", out / "movie.final.vtt"}));
    EXPECT_EQ(vantrel_test::parse_srt(read_file(out / "movie.final.srt")).size(), 2u);
    // The listing also shows that no subtitle file was left beside the source when an output
    // folder was given.
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"movie.final.mp4", "subs"}));
}

TEST_F(TranscriberJob, ABareFileNameWritesIntoTheCurrentFolder) {
    media("clip.wav", kShortSpeech, kShortMs);
    // This local is destroyed before the fixture's members, so its hold on the working folder ends
    // before that folder is removed.
    const vantrel_test::ScopedCwd cwd(dir_.path());

    const SubtitleResult result = Transcriber().generate_subtitles("clip.wav");

    EXPECT_EQ(result.source, fs::path("clip.wav"));
    // A relative source gives relative outputs with no "./" in front. The options are left at
    // their defaults, hence srt and vtt.
    EXPECT_EQ(result.outputs, (std::vector<fs::path>{"clip.srt", "clip.vtt"}));
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"clip.srt", "clip.vtt", "clip.wav"}));
}

TEST_F(TranscriberJob, TheFormatListIsHandedToTheWriterAsGiven) {
    const fs::path source = media("clip.wav", kShortSpeech, kShortMs);
    Transcriber transcriber;

    GenerateSubtitlesOptions none;
    // The list has to be emptied by hand because fresh options already hold the default formats.
    // Recognition still runs and counts its cues; only the writing has nothing to do.
    none.formats = {};
    const SubtitleResult nothing = transcriber.generate_subtitles(source, none);
    EXPECT_TRUE(nothing.outputs.empty());
    EXPECT_EQ(nothing.cue_count, 2);
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"clip.wav"}));

    GenerateSubtitlesOptions repeated;
    // The three entries become the same format once case and surrounding spaces are ignored, and
    // it is written and listed once.
    repeated.formats = {"srt", "SRT", " srt "};
    EXPECT_EQ(transcriber.generate_subtitles(source, repeated).outputs,
              (std::vector<fs::path>{dir_.path() / "clip.srt"}));

    GenerateSubtitlesOptions unsupported;
    // The bad entry stands in the middle to show that formats are handled one after another and
    // not checked as a whole beforehand.
    unsupported.formats = {"vtt", "doc", "txt"};
    try {
        transcriber.generate_subtitles(source, unsupported);
        FAIL() << "an unsupported format was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), "Unsupported subtitle format: 'doc'");
    }
    // The format before the bad one is written, the one after it is not.
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"clip.srt", "clip.vtt", "clip.wav"}));

    // Three runs leave two records: the run that failed on "doc" logs nothing, although it had
    // already written its vtt file.
    EXPECT_EQ(transcriber_messages(),
              (std::vector<std::string>{"event=subtitles_written source=clip.wav cues=2 outputs=[]",
                                        "event=subtitles_written source=clip.wav cues=2 outputs=['clip.srt']"}));
}

TEST_F(TranscriberJob, MediaWithoutSpeechOrTooShortForAMillisecondStillGetsEmptySubtitleFiles) {
    struct Case {
        const char* name;
        std::vector<float> pcm;
        std::int64_t duration_ms;
    };
    const Case cases[] = {
        {"silence.wav", std::vector<float>(2 * 16000, 0.0f), 2000},
        {"tick.wav", std::vector<float>(5, 0.1f), 0},  // 5 samples: 0.3 ms
    };
    Transcriber transcriber;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = dir_.path() / c.name;
        vantrel_test::write_wav(source, c.pcm);
        const SubtitleResult result = transcriber.generate_subtitles(source);
        EXPECT_EQ(result.cue_count, 0);
        // Durations are whole milliseconds at 16000 samples a second: 32000 samples give 2000 ms,
        // and 5 samples give 0.3125 ms, which becomes 0. A duration of 0 is still a finished job,
        // unlike a file with no samples at all.
        EXPECT_EQ(result.duration_ms, c.duration_ms);
        EXPECT_EQ(result.transcript, "");
        ASSERT_EQ(result.outputs.size(), 2u);
        // An SRT file has no header, so without cues it is empty, while a VTT file keeps its
        // header line.
        EXPECT_EQ(read_file(result.outputs[0]), "");
        EXPECT_EQ(read_file(result.outputs[1]), "WEBVTT\n");
    }
}

TEST_F(TranscriberJob, MediaThatCannotBeUsedFailsWithTheUsersMessageAndWritesNothing) {
    const fs::path garbage = dir_.path() / "garbage.mp4";
    vantrel_test::write_file(garbage, "this is not a film\n");
    const fs::path empty = dir_.path() / "empty.wav";
    // A WAV file with no samples reaches a different error from the text posing as a film: the
    // first has nothing to decode, the second cannot be read as audio.
    vantrel_test::write_wav(empty, {});
    const fs::path missing = dir_.path() / "missing.wav";

    struct Case {
        fs::path source;
        std::string message;
        std::vector<double> progress;
    };
    const Case cases[] = {
        {missing, "File not found: " + missing.string(), {0.0}},
        {garbage,
         "Could not read audio from 'garbage.mp4'. Install ffmpeg or supply a supported audio file "
         "(WAV, FLAC, OGG, MP3) or a video file.",
         {0.0}},
        {empty, "'empty.wav' contains no decodable audio.", {0.0}},
    };
    // One object serves all the cases, so a failed job must leave it fit for the next.
    Transcriber transcriber;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.string());
        std::vector<double> progress;
        GenerateSubtitlesOptions options;
        options.on_progress = [&progress](double f) { progress.push_back(f); };
        try {
            transcriber.generate_subtitles(c.source, options);
            FAIL() << "no error";
        } catch (const TranscriptionError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        // Only the opening 0.0 is reported. The 0.05 that follows in a successful job is not
        // reached when the source yields no audio.
        EXPECT_EQ(progress, c.progress);
    }
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"empty.wav", "garbage.mp4"}));
    EXPECT_TRUE(transcriber_messages().empty());
}

TEST_F(TranscriberJob, AnAbortCheckThatSaysStopEndsTheJobBeforeAnyFileIsWritten) {
    const fs::path short_clip = media("short.wav", kShortSpeech, kShortMs);
    const fs::path long_clip = media("long.wav", bursts_of(long_words()), kLongMs);
    GenerateSubtitlesOptions options;
    int asked = 0;
    options.abort_check = [&asked] {
        ++asked;
        return true;
    };
    Transcriber transcriber;

    // The callback says stop on its first call, so the job ends at whichever point asks first.
    EXPECT_THROW(transcriber.generate_subtitles(short_clip, options), JobCancelled);
    EXPECT_GT(asked, 0);
    // The long recording is decoded in windows, and its cancellation is checked by message through
    // the runtime_error base instead of by type.
    try {
        transcriber.generate_subtitles(long_clip, options);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Parakeet transcription cancelled");
    }
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"long.wav", "short.wav"}));
}

TEST_F(TranscriberJob, AProgressCallbackThatThrowsEndsTheJobWithItsErrorAndWritesNothing) {
    const fs::path source = media("clip.wav", kShortSpeech, kShortMs);
    GenerateSubtitlesOptions options;
    // The first 1.0 comes from the recogniser's last report, ahead of the closing one, as the
    // short clip's progress list shows. Throwing there ends the job before any subtitle file is
    // written. A job that wrote its files before that report would fail the folder check below.
    options.on_progress = [](double f) {
        if (f >= 1.0) throw std::runtime_error("display gone");
    };
    try {
        Transcriber().generate_subtitles(source, options);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "display gone");
    }
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"clip.wav"}));
}

TEST_F(TranscriberJob, TranscribeFileReturnsThePayloadAndPrewarmLoadsTheModelAhead) {
    const fs::path source = media("clip.wav", kShortSpeech, kShortMs);
    Transcriber transcriber;
    transcriber.prewarm();
    // This call returns the recognised text as JSON and writes no subtitles, which the folder
    // listing at the end confirms.
    const Json payload = transcriber.transcribe_file(source);
    EXPECT_EQ(payload.at("text"), "hello world good morning.");
    EXPECT_EQ(payload.at("duration_ms"), kShortMs);
    // Looking up a missing key with at() would throw, so its presence is asserted first.
    ASSERT_TRUE(payload.contains("words"));
    EXPECT_EQ(payload.at("words").size(), 4u);
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"clip.wav"}));
}

TEST_F(TranscriberJob, WithoutAnyModelTheJobFailsWithTheServicesMessage) {
    const TemporaryDirectory empty_models("vantrel-no-models-");
    const TemporaryDirectory empty_data("vantrel-no-data-");
    // Both places have to be empty: a model under the data folder could otherwise be found even
    // with an empty models folder. These locals are destroyed before the fixture's own models
    // setting, so the nested overrides unwind in order.
    const vantrel_test::ScopedModelsDir models(empty_models.path());
    const ScopedEnv data("XDG_DATA_HOME", empty_data.path().string());
    const fs::path source = media("clip.wav", kShortSpeech, kShortMs);

    Transcriber transcriber;
    // Building a Transcriber without a model does not throw. The lack shows in has_model(), and as
    // an error once a job or prewarm() needs the model.
    EXPECT_FALSE(transcriber.has_model());
    try {
        transcriber.generate_subtitles(source);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "No Parakeet models available");
    }
    EXPECT_THROW(transcriber.prewarm(), std::runtime_error);
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"clip.wav"}));
}

TEST(TranscriberProgress, TheRecognisersFractionIsLimitedAndScaledIntoTheJobsRange) {
    struct Case {
        double fraction;
        double expected;
    };
    const Case cases[] = {
        {0.0, 0.05}, {0.1, 0.05 + 0.1 * 0.95}, {0.5, 0.05 + 0.5 * 0.95}, {1.0, 1.0}, {1.5, 1.0}, {-0.2, 0.05},
        {kNan, 1.0},
    };
    // The comparison is exact, so the function has to compute 0.05 + fraction * 0.95 in a way that
    // rounds the same; 0.1 gives about 0.145. Fractions are first limited to 0..1, so 1.5 ends at
    // 1.0 and -0.2 at 0.05. NaN compares false with every number, so the way the limits are
    // written decides its result, and the table fixes it at 1.0.
    for (const Case& c : cases) EXPECT_EQ(scaled_recognition_progress(c.fraction), c.expected) << c.fraction;
}

TEST(TranscriberOutputNames, TheBaseIsTheFolderAndTheNameLessItsLastExtension) {
    struct Case {
        const char* source;
        const char* output_dir;
        const char* base;
    };
    // An empty output folder means beside the source. A leading dot does not start an extension,
    // so ".hidden" stays whole, and "..mp4" loses only ".mp4" and becomes ".". A lone final dot is
    // kept as well: "take." stays "take.", whereas std::filesystem's stem() would give "take", so
    // the base cannot come from stem() alone.
    const Case cases[] = {
        {"/media/clip.mp4", "", "/media/clip"},
        {"/media/interview.2024.mp4", "", "/media/interview.2024"},
        {"/media/.hidden", "", "/media/.hidden"},
        {"/media/take.", "", "/media/take."},
        {"/media/noextension", "", "/media/noextension"},
        {"/media/..mp4", "", "/media/."},
        {"clip.mp4", "", "clip"},
        {"/media/clip.mp4", "out", "out/clip"},
        {"/media/my clip \u00e9t\u00e9.MKV", "/srv/subs", "/srv/subs/my clip \u00e9t\u00e9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(subtitle_output_base(c.source, c.output_dir), fs::path(c.base)) << c.source;
    }
}

TEST(TranscriberDefaults, TheDefaultFormatsAreSrtThenVtt) {
    // The order is part of the contract, because outputs are listed in the order of the formats
    // and the test of silent media reads outputs[0] as srt and outputs[1] as vtt.
    EXPECT_EQ(default_formats(), (std::vector<std::string>{"srt", "vtt"}));
    EXPECT_EQ(GenerateSubtitlesOptions{}.formats, default_formats());
}

}  // namespace
}  // namespace vantrel_subtitles::core
