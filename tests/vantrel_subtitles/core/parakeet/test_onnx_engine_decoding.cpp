// The engine with the real recogniser library, decoding the synthetic model
// (tools/make_test_model.py; the words it knows are in
// tests/support/synthetic_speech.h).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/synthetic_speech.h"
#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/parakeet/onnx_engine.h"
#include "vantrel_subtitles/core/temporary_directory.h"

namespace vantrel_subtitles::core::parakeet {
namespace {

namespace fs = std::filesystem;
using vantrel_test::Burst;
using vantrel_test::make_speech;
using vantrel_test::read_file;
using vantrel_test::write_file;

// Decodes generated audio and compares the outcome with what was put in: make_speech turns timed
// words into samples, transcribe_pcm decodes them, and tokens_of or text_of takes the result
// apart. The fixture loads the intact synthetic model first, because decoding needs a successful
// ensure_ready. Tests that alter model files do so on copies in a temporary directory, so the
// shared model stays intact for the others. Token times come in whole frames, which makes the
// frame length in seconds, defined here, the usual tolerance for them.
constexpr double FRAME_S = vantrel_test::MODEL_FRAME_MS / 1000.0;

// The model name comes from the directory name, so two differently named directories differ in
// name as well as path, and therefore in load key. With "int8" the engine looks for files such as
// encoder.int8.onnx.
ParakeetLoadOptions options_for(const fs::path& dir) {
    return ParakeetLoadOptions{.model_name = dir.filename().string(),
                               .model_path = dir,
                               .model_type = "nemo_transducer",
                               .quantization = "int8",
                               .num_threads = 1};
}

// One decoded token, with start and duration in seconds.
struct Token {
    std::string text;
    double start;
    double duration;
};

// Joins three parallel lists by index. The tokens list sets the count, so timestamps and durations
// must be at least as long: operator[] on a const Json array does no range check.
std::vector<Token> tokens_of(const Json& engine_result) {
    const Json& adapted = engine_result.at("timestamped_result");
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < adapted.at("tokens").size(); ++i) {
        tokens.push_back({adapted["tokens"][i].get<std::string>(), adapted["timestamps"][i].get<double>(),
                          adapted["durations"][i].get<double>()});
    }
    return tokens;
}

// Reads the "text_result" side, while tokens_of reads "timestamped_result"; a test below holds the
// two equal.
std::string text_of(const Json& engine_result) { return engine_result.at("text_result").at("text").get<std::string>(); }

// Turns an exception into its message so that the wording can be compared. A normal return gives
// "(no error)", which none of the expected messages equals, so a missing exception shows up as a
// failed comparison.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

// GoogleTest builds a new fixture object for each test, so a model loaded or a decode cancelled in
// one test cannot affect the next.
class EngineDecoding : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to decode
    // without a model.
    void SetUp() override { ASSERT_TRUE(engine.ensure_ready(options_for(vantrel_test::synthetic_model_dir()))); }

    ParakeetOnnxEngine engine;
};

TEST_F(EngineDecoding, KnownBurstsGiveTheirTokensWithinOneFrameOfTheirStart) {
    // Each entry is a word, its start and its length in milliseconds. "world" runs from 560 to
    // 800, exactly where "s" begins, so the two must be told apart without silence between them.
    const std::vector<Burst> bursts = {
        {"hello", 160, 320},    {"world", 560, 240},       {"s", 800, 80},
        {"good", 1130, 480},    {"morning", 1777, 160},    {",", 2011, 160},
        {"vantrel", 2400, 640}, {"subtitles", 3333, 1000}, {".", 4500, 200},
    };
    const Json result = engine.transcribe_pcm(make_speech(bursts, 5000));
    const std::vector<Token> tokens = tokens_of(result);
    // This has to be fatal, since the loop below indexes the tokens by burst.
    ASSERT_EQ(tokens.size(), bursts.size()) << result.dump();
    for (std::size_t i = 0; i < bursts.size(); ++i) {
        SCOPED_TRACE(bursts[i].word);
        // A token that begins a word carries a leading space. The ending "s" and the punctuation
        // marks do not, which is how the joined text comes to read "worlds" and "morning,".
        const bool starts_word = bursts[i].word != "s" && bursts[i].word != "." && bursts[i].word != ",";
        EXPECT_EQ(tokens[i].text, (starts_word ? " " : "") + bursts[i].word);
        const double start = bursts[i].start_ms / 1000.0;
        // A start is rounded down to a frame: it is never later than the burst and is less than
        // one frame early. The 1e-6 absorbs floating-point error.
        EXPECT_LE(tokens[i].start, start + 1e-6);
        EXPECT_GT(tokens[i].start, start - FRAME_S);
        // Whole frames, following the burst's length up to eight frames.
        const double length = std::min(bursts[i].duration_ms / 1000.0, 8 * FRAME_S);
        EXPECT_NEAR(tokens[i].duration, length, FRAME_S + 1e-6);
        // The remainder is near zero only for a whole number of frames. Without the added 1e-6, a
        // duration a hair below a multiple would leave a remainder of almost a full frame and
        // fail.
        EXPECT_NEAR(std::fmod(tokens[i].duration + 1e-6, FRAME_S), 0.0, 1e-5);
    }
    // A burst starting on a frame boundary is timed exactly.
    EXPECT_NEAR(tokens[0].start, 0.16, 1e-6);
    EXPECT_NEAR(tokens[0].duration, 0.32, 1e-6);
    // The first token is " hello", yet the full text starts without a space.
    EXPECT_EQ(text_of(result), "hello worlds good morning, vantrel subtitles.");
    EXPECT_EQ(result["text_result"]["language"], "");
    EXPECT_EQ(result["text_result"]["segments"], Json::array());
}

TEST_F(EngineDecoding, EveryWordOfTheSyntheticVocabularyIsHeardAsItsOwnToken) {
    for (const vantrel_test::SyntheticWord& word : vantrel_test::SYNTHETIC_WORDS) {
        const std::vector<Token> tokens =
            tokens_of(engine.transcribe_pcm(make_speech({{std::string(word.text), 400}}, 1000)));
        ASSERT_EQ(tokens.size(), 1u) << word.text;
        // The vocabulary marks the beginning of a word with U+2581, which takes three bytes in
        // UTF-8; the engine's tokens show a plain space there, hence the replacement of three
        // bytes by one.
        std::string expected(word.token);
        if (expected.starts_with("\u2581")) expected.replace(0, 3, " ");
        EXPECT_EQ(tokens[0].text, expected);
    }
}

TEST_F(EngineDecoding, SilenceAndNoiseGiveAnEmptyResult) {
    const Json empty = {
        {"text", ""},     {"tokens", Json::array()},  {"timestamps", Json::array()}, {"durations", Json::array()},
        {"language", ""}, {"segments", Json::array()}};
    // Even the loudest noise must give no token, so a word is not recognised by loudness alone.
    for (const float noise : {0.0f, 0.003f, 0.05f, 0.5f}) {
        const Json result = engine.transcribe_pcm(make_speech({}, 3000, noise));
        EXPECT_EQ(result["text_result"], empty) << noise;
    }
    // Words under low noise are still heard.
    EXPECT_EQ(text_of(engine.transcribe_pcm(make_speech({{"good", 400}, {"morning", 1200}}, 2000, 0.01f))),
              "good morning");
}

TEST_F(EngineDecoding, TheEngineResultHoldsTheSameAdaptedResultUnderBothKeys) {
    const Json result = engine.transcribe_pcm(make_speech({{"hello", 0}}, 600));
    // The sixteen characters compared are the opening brace, the first key and the start of its
    // object, which pins "text_result" as the first key written.
    EXPECT_EQ(result.dump().substr(0, 16), R"({"text_result":{)");
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result["text_result"], result["timestamped_result"]);
    std::vector<std::string> keys;
    // items() walks the keys in stored order, so the vector comparison below checks their order
    // and not just their presence.
    for (const auto& item : result["text_result"].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "tokens", "timestamps", "durations", "language", "segments"}));
}

TEST_F(EngineDecoding, ProgressIsReportedThreeTimesAndTheResultIsTheSameWithoutCallbacks) {
    const std::vector<float> pcm = make_speech({{"world", 240}}, 1000);
    std::vector<double> progress;
    int checks = 0;
    // The check counts its calls and stays false, because the counter rises from zero and is never
    // negative.
    const Json with = engine.transcribe_pcm(
        pcm, {.on_progress = [&](double f) { progress.push_back(f); }, .abort_check = [&] { return ++checks < 0; }});
    EXPECT_EQ(progress, (std::vector<double>{0.1, 0.85, 1.0}));
    // One abort check precedes each of the three progress reports.
    EXPECT_EQ(checks, 3);
    EXPECT_EQ(with, engine.transcribe_pcm(pcm));
}

TEST_F(EngineDecoding, CancellingAtEachTestPointRaisesJobCancelledAndFreesTheEngine) {
    // The abort check turns true at the given call; progress_seen holds the reports that must have
    // gone out by then.
    struct Case {
        int true_at_call;
        std::vector<double> progress_seen;
    };
    const std::vector<float> pcm = make_speech({{"hello", 0}}, 1000);
    // The first call comes before any report, the second between 0.1 and 0.85, the third after
    // 0.85. A cancelled decode therefore never reports 1.0, even when the cancellation comes at
    // the last check.
    for (const Case& c : std::vector<Case>{{1, {}}, {2, {0.1}}, {3, {0.1, 0.85}}}) {
        SCOPED_TRACE(c.true_at_call);
        std::vector<double> progress;
        int calls = 0;
        EXPECT_THROW(engine.transcribe_pcm(pcm, {.on_progress = [&](double f) { progress.push_back(f); },
                                                 .abort_check = [&] { return ++calls >= c.true_at_call; }}),
                     JobCancelled);
        EXPECT_EQ(progress, c.progress_seen);
        // The engine stops asking once it has been told to abort.
        EXPECT_EQ(calls, c.true_at_call);
        // Another thread can decode at once: the lock was let go.
        auto other = std::async(std::launch::async, [&] { return text_of(engine.transcribe_pcm(pcm)); });
        // The async launch policy matters: a deferred task would make wait_for return deferred
        // instead of ready, and would run the decode on this thread, which proves nothing about
        // the lock.
        ASSERT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(other.get(), "hello");
    }
}

TEST_F(EngineDecoding, OtherSampleTypesReachTheLibraryValueByValueNeverRescaled) {
    // 20 as a 16-bit sample is loud enough to be heard; 20/32768 is not.
    const auto tone = [](auto amplitude, auto zero) {
        // The second argument supplies the sample type as well as the fill value: std::int16_t{0}
        // gives a vector of 16-bit samples.
        std::vector<decltype(zero)> pcm(16000, zero);
        // At 16 kHz there are 16 samples to a millisecond, so the tone covers 5120 samples (320
        // ms) starting at sample 2560 (160 ms) of a one-second clip.
        for (int i = 0; i < 16 * 320; ++i) {
            pcm[static_cast<std::size_t>(16 * 160 + i)] = static_cast<decltype(zero)>(
                std::lround(amplitude * std::sin(2.0 * std::numbers::pi * 500.0 * i / 16000.0)));
        }
        return pcm;
    };
    // Both integer types must arrive as plain values up to 20. If the engine divided them by
    // 32768, these decodes would come out empty like the float one below, whose peak is about
    // 0.0006.
    EXPECT_EQ(text_of(engine.transcribe_pcm(tone(20.0, std::int16_t{0}))), "hello");
    EXPECT_EQ(text_of(engine.transcribe_pcm(tone(20.0, std::int32_t{0}))), "hello");
    std::vector<float> scaled(16000, 0.0f);
    for (int i = 0; i < 16 * 320; ++i) {
        scaled[static_cast<std::size_t>(16 * 160 + i)] =
            static_cast<float>(20.0 / 32768.0 * std::sin(2.0 * std::numbers::pi * 500.0 * i / 16000.0));
    }
    EXPECT_EQ(text_of(engine.transcribe_pcm(scaled)), "");

    const std::vector<float> speech = make_speech({{"morning", 800}}, 1600);
    // Widening a float to double and narrowing it again loses nothing, so the two results must be
    // equal, not merely close.
    const std::vector<double> as_double(speech.begin(), speech.end());
    EXPECT_EQ(engine.transcribe_pcm(as_double), engine.transcribe_pcm(speech));
}

TEST_F(EngineDecoding, SamplesAtAnotherRateAreResampledByTheLibrary) {
    const std::vector<float> at_16k = make_speech({{"vantrel", 400}, {"subtitles", 1200}}, 2000);
    std::vector<float> at_8k;
    // Keeping every second sample halves the rate but not the time: 32000 samples at 16 kHz become
    // 16000 at 8 kHz, still two seconds.
    for (std::size_t i = 0; i < at_16k.size(); i += 2) at_8k.push_back(at_16k[i]);
    const std::vector<Token> tokens = tokens_of(engine.transcribe_pcm(at_8k, {.sample_rate = 8000}));
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[1].text, " subtitles");
    // Times remain seconds of the clip. If the rate were ignored, the samples would pass for one
    // second and this token would start near 0.6.
    EXPECT_NEAR(tokens[1].start, 1.2, FRAME_S);
}

TEST_F(EngineDecoding, AClipTooShortForOneFeatureFrameIsNotDecodedAndGivesAnEmptyResult) {
    // The largest count, 159, is one sample below the 160 (10 ms at 16 kHz) used in the check
    // after the loop.
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{159}}) {
        std::vector<double> progress;
        const std::vector<float> pcm(count, 0.25f);
        const Json result = engine.transcribe_pcm(pcm, {.on_progress = [&](double f) { progress.push_back(f); }});
        EXPECT_EQ(result["text_result"]["text"], "") << count;
        EXPECT_EQ(result["text_result"]["tokens"], Json::array()) << count;
        // Progress still runs to 1.0 although nothing is decoded, so a caller waiting for the
        // final report is not left hanging.
        EXPECT_EQ(progress, (std::vector<double>{0.1, 0.85, 1.0})) << count;
    }
    EXPECT_NO_THROW(engine.transcribe_pcm(std::vector<float>(160, 0.0f)));
    // The recogniser library would end the process on a rate that is not positive.
    EXPECT_THROW(engine.transcribe_pcm(std::vector<float>(16000, 0.0f), {.sample_rate = 0}), std::invalid_argument);
}

TEST_F(EngineDecoding, AnUnchangedLoadKeyKeepsTheRecogniserAndAChangedOneLoadsAnother) {
    const TemporaryDirectory dir;
    const fs::path model = dir.path() / "tdt";
    fs::copy(vantrel_test::synthetic_model_dir(), model);
    // A second model that names the 500 Hz word differently.
    const fs::path renamed = dir.path() / "tdt-renamed";
    fs::copy(vantrel_test::synthetic_model_dir(), renamed);
    std::string tokens = read_file(renamed / "tokens.txt");
    // The model in this copy answers the same tone with another word, so the decoded text shows
    // which recogniser is in use. Only the word is replaced; any marker before it and the number
    // after it stay.
    tokens.replace(tokens.find("hello"), 5, "bonjour");
    write_file(renamed / "tokens.txt", tokens);
    const std::vector<float> pcm = make_speech({{"hello", 80}}, 800);

    ParakeetOnnxEngine fresh;
    ASSERT_TRUE(fresh.ensure_ready(options_for(model)));
    // With its directory renamed, a real load from the old path would fail, so success below
    // proves that none was tried.
    fs::rename(model, dir.path() / "moved");
    // Same key, files gone: nothing is loaded, so nothing fails.
    EXPECT_TRUE(fresh.ensure_ready(options_for(model)));
    ParakeetLoadOptions blank_type = options_for(model);
    blank_type.model_type = "  nemo_transducer ";
    EXPECT_TRUE(fresh.ensure_ready(blank_type));
    EXPECT_EQ(text_of(fresh.transcribe_pcm(pcm)), "hello");

    // Another thread count is another key: a load is tried, fails, and the
    // previous recogniser stays in use under the previous key.
    ParakeetLoadOptions more_threads = options_for(model);
    more_threads.num_threads = 2;
    EXPECT_EQ(error_of([&] { fresh.ensure_ready(more_threads); }),
              "Parakeet model file missing: encoder.int8.onnx not found in " + model.string());
    EXPECT_EQ(text_of(fresh.transcribe_pcm(pcm)), "hello");
    // The failed attempt must not have stored its own key: the old options still match, although
    // their files are gone.
    EXPECT_TRUE(fresh.ensure_ready(options_for(model)));

    ASSERT_TRUE(fresh.ensure_ready(options_for(renamed)));
    EXPECT_EQ(text_of(fresh.transcribe_pcm(pcm)), "bonjour");
    // The files are those of the first model, but name and path differ, so this is a new key and a
    // real load, and the text changes back from "bonjour".
    ASSERT_TRUE(fresh.ensure_ready(options_for(dir.path() / "moved")));
    EXPECT_EQ(text_of(fresh.transcribe_pcm(pcm)), "hello");
}

TEST_F(EngineDecoding, AMissingModelFileIsNamedWithItsDirectory) {
    const TemporaryDirectory dir;
    const fs::path model = dir.path() / "tdt";
    fs::copy(vantrel_test::synthetic_model_dir(), model);
    // The other files stay, so the message must single out the one that is absent.
    fs::remove(model / "joiner.int8.onnx");
    EXPECT_EQ(error_of([&] { engine.ensure_ready(options_for(model)); }),
              "Parakeet model file missing: joiner.int8.onnx not found in " + model.string());
    const fs::path empty = dir.path() / "empty";
    fs::create_directories(empty);
    // When every file is absent, the message names one of them, the encoder.
    EXPECT_EQ(error_of([&] { engine.ensure_ready(options_for(empty)); }),
              "Parakeet model file missing: encoder.int8.onnx not found in " + empty.string());
}

TEST_F(EngineDecoding, ABrokenModelIsAnInitialisationErrorAndNeverEndsTheProcess) {
    const TemporaryDirectory dir;
    std::vector<std::pair<std::string, fs::path>> models;
    for (const auto& entry : fs::directory_iterator(vantrel_test::broken_models_dir())) {
        if (entry.is_directory()) models.emplace_back(entry.path().filename().string(), entry.path());
    }
    // Pins the number of prepared models. A missing or half-built folder would otherwise let the
    // loop below pass with little or nothing tested.
    ASSERT_EQ(models.size(), 27u);
    // Copies the intact model, overwrites one file and adds the copy to the list, so each of these
    // cases has a single defect.
    const auto variant = [&](const std::string& name, const char* file, const std::string& content) {
        const fs::path model = dir.path() / name;
        fs::copy(vantrel_test::synthetic_model_dir(), model);
        write_file(model / file, content);
        models.emplace_back(name, model);
    };
    std::string tokens = read_file(vantrel_test::synthetic_model_dir() / "tokens.txt");
    variant("tokens without blank", "tokens.txt", tokens.replace(tokens.find("<blk>"), 5, "<pad>"));
    variant("text as encoder", "encoder.int8.onnx", "not a network");
    variant("empty decoder", "decoder.int8.onnx", "");
    // Built by hand because variant can only write files. The name tokens.txt exists but is a
    // directory, and the outcome must be the initialisation error, not the one for a missing file.
    const fs::path folder_tokens = dir.path() / "tokens as a folder";
    fs::copy(vantrel_test::synthetic_model_dir(), folder_tokens);
    fs::remove(folder_tokens / "tokens.txt");
    fs::create_directory(folder_tokens / "tokens.txt");
    models.emplace_back("tokens as a folder", folder_tokens);

    for (const auto& [name, model] : models) {
        SCOPED_TRACE(name);
        // A new engine for each model, so the check after the failure cannot be satisfied by an
        // earlier recogniser.
        ParakeetOnnxEngine fresh;
        try {
            fresh.ensure_ready(options_for(model));
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            EXPECT_TRUE(message.starts_with("Unable to initialise sherpa-onnx Parakeet recogniser: ")) << message;
            // The fixed opening is 54 characters long, so more than 60 means that at least seven
            // characters of cause follow it.
            EXPECT_GT(message.size(), 60u) << message;  // with its cause
        }
        EXPECT_EQ(error_of([&] { fresh.transcribe_pcm(std::vector<float>(1600, 0.0f)); }),
                  "Parakeet model is not loaded");
    }

    // A failed load after a good one keeps the good recogniser.
    EXPECT_THROW(engine.ensure_ready(options_for(vantrel_test::broken_models_dir() / "missing-vocab-size")),
                 std::runtime_error);
    EXPECT_EQ(text_of(engine.transcribe_pcm(make_speech({{"good", 0}}, 600))), "good");
}

TEST_F(EngineDecoding, ATokensLineHoldingOnlyANumberIsTheSpaceTokenAndTheModelLoads) {
    const TemporaryDirectory dir;
    const fs::path model = dir.path() / "tdt";
    fs::copy(vantrel_test::synthetic_model_dir(), model);
    std::string tokens = read_file(model / "tokens.txt");
    // The symbol is replaced by blanks, leaving a line on which only the number can be read. The
    // number itself stays 0 and the other lines are untouched, so "world" must still decode as
    // before.
    tokens.replace(tokens.find("<unk> 0"), 7, "  0");
    write_file(model / "tokens.txt", tokens);
    ParakeetOnnxEngine fresh;
    ASSERT_TRUE(fresh.ensure_ready(options_for(model)));
    EXPECT_EQ(text_of(fresh.transcribe_pcm(make_speech({{"world", 160}}, 800))), "world");
}

TEST_F(EngineDecoding, ConcurrentDecodesOnOneEngineEachGetTheirOwnResult) {
    const std::vector<float> first = make_speech({{"hello", 160}, {"world", 800}}, 1600);
    const std::vector<float> second = make_speech({{"good", 160}, {"morning", 800}}, 1600);
    // Runs on both threads against the one fixture engine. Ten rounds each give the decodes many
    // chances to overlap.
    const auto run = [&](const std::vector<float>& pcm) {
        std::vector<std::string> texts;
        for (int i = 0; i < 10; ++i) texts.push_back(text_of(engine.transcribe_pcm(pcm)));
        return texts;
    };
    // std::async copies its arguments, so std::cref is used to pass the clips by reference. They
    // outlive both tasks, since get() waits for the results before the test ends.
    auto a = std::async(std::launch::async, run, std::cref(first));
    auto b = std::async(std::launch::async, run, std::cref(second));
    // The two clips have no word in common, so a result handed to the wrong caller, or mixed from
    // both, would show in the text.
    EXPECT_EQ(a.get(), std::vector<std::string>(10, "hello world"));
    EXPECT_EQ(b.get(), std::vector<std::string>(10, "good morning"));
}

}  // namespace
}  // namespace vantrel_subtitles::core::parakeet
