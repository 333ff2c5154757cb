// The engine's rules that need no recogniser library: load keys, provider
// tokens, thread counts, the result adaptation, and the failures that come
// before any model is loaded. Decoding is in test_onnx_engine_decoding.cpp.

#include "vantrel_subtitles/core/parakeet/onnx_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/temporary_directory.h"

namespace vantrel_subtitles::core::parakeet {
namespace {

namespace fs = std::filesystem;

// Checks the engine's helper functions with literal inputs, then drives a ParakeetOnnxEngine that
// never obtains a model. The helpers for keys, provider tokens, thread counts and result
// adaptation are called directly, mostly from tables whose rows name themselves on failure. The
// engine tests go through ensure_ready and transcribe_pcm and look at the exception and at the
// progress values collected before it. Tests share no state, so they can run in any order. The
// options built here are the starting point of the load-key table and leave quantization, thread
// count and providers at their defaults.
ParakeetLoadOptions base_options() {
    return ParakeetLoadOptions{.model_name = "tdt", .model_path = "/models/tdt", .model_type = "nemo_transducer"};
}

TEST(LoadKey, OnlyChangesThatMatterMakeADifferentKey) {
    // One row changes a fresh base_options() in one respect and states whether the key must still
    // compare equal.
    struct Case {
        const char* name;
        std::function<void(ParakeetLoadOptions&)> change;
        bool same_key;
    };
    // Blanks are ignored in the model type and the quantisation, where "  " counts the same as
    // leaving it unset. They do matter in the model name, and the path is taken as spelled:
    // "/models/tdt/" is another key than "/models/tdt".
    const std::vector<Case> cases = {
        {"nothing", [](ParakeetLoadOptions&) {}, true},
        {"model type with blanks", [](ParakeetLoadOptions& o) { o.model_type = " nemo_transducer\t"; }, true},
        {"quantisation with blanks", [](ParakeetLoadOptions& o) { o.quantization = "  "; }, true},
        {"model name with blanks", [](ParakeetLoadOptions& o) { o.model_name = "tdt "; }, false},
        {"model path", [](ParakeetLoadOptions& o) { o.model_path = "/models/tdt/"; }, false},
        {"model type", [](ParakeetLoadOptions& o) { o.model_type = "tdt_ctc"; }, false},
        {"quantisation", [](ParakeetLoadOptions& o) { o.quantization = "int8"; }, false},
        {"thread count", [](ParakeetLoadOptions& o) { o.num_threads = 2; }, false},
        {"0 and -2 threads differ though both mean automatic", [](ParakeetLoadOptions& o) { o.num_threads = -2; },
         false},
        {"provider spelled as its token", [](ParakeetLoadOptions& o) { o.providers = {"cpu"}; }, false},
        {"provider order",
         [](ParakeetLoadOptions& o) {
             o.providers = {"CPUExecutionProvider", "CUDAExecutionProvider"};
         },
         false},
    };
    for (const Case& c : cases) {
        ParakeetLoadOptions changed = base_options();
        c.change(changed);
        EXPECT_EQ(load_key(changed) == load_key(base_options()), c.same_key) << c.name;
    }
    // An empty model type is a valid key value and stays empty; no default is put in its place.
    EXPECT_EQ(load_key(ParakeetLoadOptions{.model_name = "m", .model_path = "p", .model_type = ""}).model_type, "");
}

TEST(ProviderToken, ExecutionProviderNamesBecomeTheLibrarysShortTokens) {
    // The rows fix the steps: blanks are trimmed, case is ignored, the ExecutionProvider ending is
    // cut off, and an entry that leaves no known token is passed over in favour of the next. So
    // "TensorrtExecutionProvider" followed by "CUDAExecutionProvider" gives "cuda", while a list
    // with no usable entry, or an empty one, falls back to "cpu".
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "cpu"},
        {{"CPUExecutionProvider"}, "cpu"},
        {{"CUDAExecutionProvider"}, "cuda"},
        {{"cudaexecutionprovider"}, "cuda"},
        {{"  CoreMLExecutionProvider "}, "coreml"},
        {{"ROCm"}, "rocm"},
        {{"trt"}, "trt"},
        {{"DirectML"}, "directml"},
        {{"TensorrtExecutionProvider"}, "cpu"},  // leaves "tensorrt": not a token
        {{"DmlExecutionProvider"}, "cpu"},       // leaves "dml"
        {{"TensorrtExecutionProvider", "CUDAExecutionProvider"}, "cuda"},
        {{"", "   ", "ExecutionProvider", "CUDAExecutionProvider"}, "cuda"},
        {{"OpenVINOExecutionProvider"}, "cpu"},
    };
    for (const auto& [providers, expected] : cases) {
        // front() on an empty vector is undefined behaviour, so the row without providers needs
        // its own label.
        EXPECT_EQ(provider_token(providers), expected) << (providers.empty() ? "(none)" : providers.front());
    }
}

TEST(ThreadCount, AutomaticMeansOnePerProcessorAndFourWhenUnknown) {
    // A positive request wins over the processor count: 3 stays 3 on 16 processors. Zero and
    // negative requests take the processor count, and a count of zero is treated like an unknown
    // one, so the engine is not handed zero threads.
    EXPECT_EQ(effective_num_threads(3, 16L), 3);
    EXPECT_EQ(effective_num_threads(0, 16L), 16);
    EXPECT_EQ(effective_num_threads(-2, 6L), 6);
    EXPECT_EQ(effective_num_threads(0, std::nullopt), 4);
    EXPECT_EQ(effective_num_threads(0, 0L), 4);
}

// --- result adaptation ------------------------------------------------------------

TEST(AdaptSherpaResult, MissingAndEmptyFieldsTakeTheirDefaults) {
    // The keys stand in the order the adapter must write them, because the dumped text is compared
    // as well. The input calls the language "lang"; the output calls it "language".
    const Json expected_empty = {
        {"text", ""},     {"tokens", Json::array()},  {"timestamps", Json::array()}, {"durations", Json::array()},
        {"language", ""}, {"segments", Json::array()}};
    // Four ways of having nothing: no keys, a null result, null fields, and false-like values of
    // the wrong type, such as 0 for a list. Each must still yield all six keys, so a reader of the
    // result need not test for them.
    for (const Json& result :
         {Json::object(), Json(nullptr), Json{{"text", nullptr}, {"lang", nullptr}, {"tokens", nullptr}},
          Json{{"text", false}, {"tokens", Json::array()}, {"durations", 0}}}) {
        const Json adapted = adapt_sherpa_result(result);
        EXPECT_EQ(adapted, expected_empty) << result.dump();
        EXPECT_EQ(adapted.dump(), expected_empty.dump());  // key order too
    }
}

TEST(AdaptSherpaResult, TextAndLanguageKeepBlanksAndCaseAndListsAreCopies) {
    Json result = {{"text", "  Hello World "},
                   {"tokens", {" Hello", " World"}},
                   {"timestamps", {0.08, 0.4}},
                   {"durations", {0.24, 0.32}},
                   {"lang", " EN "},
                   {"segment_texts", Json::array()}};
    // The full text and the language pass through untrimmed, unlike segment texts, where " Hello "
    // becomes "Hello".
    const Json adapted = adapt_sherpa_result(result);
    EXPECT_EQ(adapted["text"], "  Hello World ");
    EXPECT_EQ(adapted["language"], " EN ");
    EXPECT_EQ(adapted["tokens"], (Json{" Hello", " World"}));
    EXPECT_EQ(adapted["timestamps"], (Json{0.08, 0.4}));
    EXPECT_EQ(adapted["durations"], (Json{0.24, 0.32}));

    // The source is changed after adapting. If the adapted result shared its lists, it would now
    // show three tokens and a first timestamp of 9.0.
    result["tokens"].push_back(" again");
    result["timestamps"][0] = 9.0;
    EXPECT_EQ(adapted["tokens"].size(), 2u);
    EXPECT_EQ(adapted["timestamps"][0], 0.08);

    // Scalars are converted, not refused: a number becomes its text, and a single string where a
    // list belongs becomes a list of one.
    EXPECT_EQ(adapt_sherpa_result(Json{{"text", 42}})["text"], "42");
    EXPECT_EQ(adapt_sherpa_result(Json{{"tokens", "solo"}})["tokens"], Json::array({"solo"}));
}

TEST(AdaptSherpaResult, SegmentsAreBuiltFromTheThreeParallelLists) {
    // The lists are matched by index and the texts decide how many segments there can be; surplus
    // times are ignored.
    struct Case {
        const char* name;
        Json texts;
        Json starts;
        Json durations;
        Json expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In the first row, start 0.5 plus duration 1.25 gives end 1.75. In the second, "b" has a
    // start but no duration and so ends where it starts, at 2.0, while "c" has neither and sits at
    // 0.0. An end therefore never falls before its start in these rows, even for a duration of
    // -0.5.
    const std::vector<Case> cases = {
        {"blank texts are skipped",
         {" Hello ", "", "  "},
         {0.5, 1.0, 2.0},
         {1.25, 0.5, 0.25},
         Json::array({{{"text", "Hello"}, {"start", 0.5}, {"end", 1.75}}})},
        {"missing times count as zero",
         {"a", "b", "c"},
         {1.0, 2.0},
         {0.5},
         Json::array({{{"text", "a"}, {"start", 1.0}, {"end", 1.5}},
                      {{"text", "b"}, {"start", 2.0}, {"end", 2.0}},
                      {{"text", "c"}, {"start", 0.0}, {"end", 0.0}}})},
        {"negative and not-a-number durations add nothing",
         {"a", "b"},
         {1.0, 2.0},
         {-0.5, nan},
         Json::array({{{"text", "a"}, {"start", 1.0}, {"end", 1.0}}, {{"text", "b"}, {"start", 2.0}, {"end", 2.0}}})},
        {"unreadable starts are zero, text numbers are read",
         {"a", "b", "c"},
         {"abc", nullptr, "2.5"},
         {1.0, 1.0, "0.5"},
         Json::array({{{"text", "a"}, {"start", 0.0}, {"end", 1.0}},
                      {{"text", "b"}, {"start", 0.0}, {"end", 1.0}},
                      {{"text", "c"}, {"start", 2.5}, {"end", 3.0}}})},
        {"booleans read as one and zero",
         {"a"},
         {true},
         {false},
         Json::array({{{"text", "a"}, {"start", 1.0}, {"end", 1.0}}})},
        {"no texts, no segments", Json::array(), {1.0, 2.0}, {1.0, 1.0}, Json::array()},
        {"order of the texts, not of the times",
         {"late", "early"},
         {5.0, 1.0},
         {1.0, 1.0},
         Json::array(
             {{{"text", "late"}, {"start", 5.0}, {"end", 6.0}}, {{"text", "early"}, {"start", 1.0}, {"end", 2.0}}})},
        {"other values become text, false-like ones are blank",
         {7, false, 0, Json::array()},
         {1.0, 2.0, 3.0, 4.0},
         Json::array(),
         Json::array({{{"text", "7"}, {"start", 1.0}, {"end", 1.0}}})},
    };
    for (const Case& c : cases) {
        const Json result = {
            {"segment_texts", c.texts}, {"segment_timestamps", c.starts}, {"segment_durations", c.durations}};
        const Json segments = adapt_sherpa_result(result)["segments"];
        // Comparing the dumped text is stricter than comparing values: it also covers key order
        // and number form, since 1 and 1.0 are equal as values but print differently.
        EXPECT_EQ(segments.dump(), c.expected.dump()) << c.name;
        // The same row goes straight to build_segments, so a failure in the check above alone
        // points at how the adapter picks its input keys.
        EXPECT_EQ(build_segments(c.texts, c.starts, c.durations).dump(), c.expected.dump()) << c.name;
    }
}

// --- failures before any model is loaded ------------------------------------------------

TEST(OnnxEngine, DecodingBeforeAnyLoadFailsAfterTheFirstProgressReport) {
    ParakeetOnnxEngine engine;
    std::vector<double> progress;
    const std::vector<float> pcm(16000, 0.0f);
    try {
        engine.transcribe_pcm(pcm, {.on_progress = [&](double f) { progress.push_back(f); }});
        // FAIL() records the failure and returns from the test, so it does not end up in the catch
        // below.
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Parakeet model is not loaded");
    }
    // The report of 0.1 goes out before the missing model is noticed, so a caller may see progress
    // move and then get the error.
    EXPECT_EQ(progress, std::vector<double>{0.1});
}

TEST(OnnxEngine, AnAbortCheckTrueFromTheStartCancelsBeforeAnyProgress) {
    ParakeetOnnxEngine engine;
    std::vector<double> progress;
    const std::vector<std::int16_t> pcm(160, 0);
    // No model is loaded here either, yet the outcome is JobCancelled: the first abort check comes
    // ahead of the loaded-model test.
    EXPECT_THROW(engine.transcribe_pcm(pcm, {.on_progress = [&](double f) { progress.push_back(f); },
                                             .abort_check = [] { return true; }}),
                 JobCancelled);
    EXPECT_TRUE(progress.empty());
}

TEST(OnnxEngine, ASampleRateThatIsNotPositiveIsRefused) {
    ParakeetOnnxEngine engine;
    const std::vector<float> pcm(160, 0.0f);
    for (const int rate : {0, -16000}) {
        // std::invalid_argument is not a std::runtime_error, so this also shows that the rate is
        // checked before the missing model is reported.
        EXPECT_THROW(engine.transcribe_pcm(pcm, {.sample_rate = rate}), std::invalid_argument) << rate;
    }
}

TEST(OnnxEngine, WithoutTheRecogniserLibraryTheLoadFailsWithTheFixedMessageAndItsCause) {
    const TemporaryDirectory empty;
    const TemporaryDirectory fake;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before an engine looks for it.
    std::ofstream(fake.path() / SHERPA_LIBRARY_FILE) << "not a shared library";
    // The search lists cover a directory without the library, a file of the right name that cannot
    // be loaded, and no directories at all.
    for (const std::vector<fs::path>& dirs :
         {std::vector<fs::path>{empty.path()}, std::vector<fs::path>{empty.path(), fake.path()},
          std::vector<fs::path>{}}) {
        ParakeetOnnxEngine engine(dirs);
        // The model's files are missing too: the library is reported first.
        const ParakeetLoadOptions options{.model_name = "m", .model_path = empty.path() / "m", .model_type = ""};
        try {
            engine.ensure_ready(options);
            FAIL() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Parakeet runtime dependency is missing. Install 'sherpa-onnx'.");
            try {
                // This call does nothing when the error carries no nested exception, so reaching
                // the next line means the cause was lost.
                std::rethrow_if_nested(error);
                ADD_FAILURE() << "no cause attached";
            } catch (const std::runtime_error& cause) {
                EXPECT_NE(std::string(cause.what()).find("libsherpa-onnx-c-api.so"), std::string::npos) << cause.what();
            }
        }
        const std::vector<float> pcm(16000, 0.0f);
        EXPECT_THROW(engine.transcribe_pcm(pcm), std::runtime_error);  // still nothing loaded
    }
}

}  // namespace
}  // namespace vantrel_subtitles::core::parakeet
