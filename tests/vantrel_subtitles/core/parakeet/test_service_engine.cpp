// The recogniser service with the real recogniser library and the synthetic
// model (tests/support/synthetic_speech.h): tone bursts are words at known
// times, so what comes out of a long recording can be checked word by word.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process_environment.h"
#include "support/synthetic_speech.h"
#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/logging.h"
#include "vantrel_subtitles/core/parakeet/service.h"
#include "vantrel_subtitles/core/silence_splitter.h"
#include "vantrel_subtitles/core/temporary_directory.h"

namespace vantrel_subtitles::core::parakeet {
namespace {

namespace fs = std::filesystem;
using vantrel_test::Burst;

constexpr char MODEL_NAME[] = "parakeet-tdt-synthetic";

// A service whose only model is a read-only copy of the synthetic model.
class ServiceWithModel : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_.path() / "bundled");
        fs::copy(vantrel_test::synthetic_model_dir(), root_.path() / "bundled" / MODEL_NAME,
                 fs::copy_options::recursive);
        models_.emplace(root_.path() / "bundled");
        service_ = std::make_unique<ParakeetService>();
    }

    fs::path user_models() const { return root_.path() / "data" / "Vantrel Subtitles" / "parakeet-models"; }

    TemporaryDirectory root_;
    const vantrel_test::ScopedEnv data_home_{"XDG_DATA_HOME", (root_.path() / "data").string()};
    std::optional<vantrel_test::ScopedModelsDir> models_;
    const vantrel_test::CapturedLog log_;
    std::unique_ptr<ParakeetService> service_;
};

std::vector<std::string> texts_of(const Json& list) {
    std::vector<std::string> texts;
    for (const Json& entry : list) texts.push_back(entry.at("text"));
    return texts;
}

std::vector<std::string> keys_of(const Json& mapping) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : mapping.items()) keys.push_back(key);
    return keys;
}

// ---- A 95 s recording ----------------------------------------------------
//
// Low broadband noise throughout (never quiet, never a word), except 600 ms
// of silence centred on 40 s: the silence analysis cuts there. Where there
// is no silence it cuts at the quietest 20 ms hop, so one hop of zeros at
// 21 s, 63 s and 84 s makes those the other seams: commit windows
// [0, 21000) [21000, 40000) [40000, 63000) [63000, 84000) [84000, 95000),
// decoded from 0, 18 s, 37 s, 60 s and 81 s. A decode starting on an odd
// second sees the model's 80 ms frames 40 ms out of step with one starting
// on an even second. At 21 s both neighbours time a word identically (an
// exact duplicate once both keep it); at 63 s and 84 s they differ by 40 ms,
// and a 320 ms burst starting 160 ms before the seam is timed with its
// middle on the seam by the left window and 40 ms before it by the right
// one, so a plain midpoint rule would keep it in neither.

constexpr int TOTAL_MS = 95000;
constexpr int SILENCE_START_MS = 39700;
constexpr int SILENCE_END_MS = 40300;
constexpr int FORCED_SEAMS_MS[] = {21000, 63000, 84000};
constexpr int SEAM_BURST_MS = 320;

std::vector<Burst> bursts_for(int seam_offset_ms) {
    std::vector<Burst> special;
    // A burst across each forced seam, its middle `seam_offset_ms` past it.
    for (const int seam : FORCED_SEAMS_MS) {
        special.push_back({"", seam - SEAM_BURST_MS / 2 + seam_offset_ms, SEAM_BURST_MS});
    }
    // Words just before and just after the silence seam.
    special.push_back({"", SILENCE_START_MS - 370, 320});
    special.push_back({"", SILENCE_END_MS + 50, 320});

    std::vector<Burst> bursts = special;
    for (int t = 1000; t + 320 < TOTAL_MS; t += 1700) {
        const bool clear = std::all_of(special.begin(), special.end(),
                                       [&](const Burst& b) { return std::abs(t - b.start_ms) > 700; }) &&
                           (t + 320 < SILENCE_START_MS - 700 || t > SILENCE_END_MS + 700);
        if (clear) bursts.push_back({"", t, 320});
    }
    std::sort(bursts.begin(), bursts.end(), [](const Burst& a, const Burst& b) { return a.start_ms < b.start_ms; });
    const char* const words[] = {"hello", "world", "good", "morning", "vantrel", "subtitles"};
    for (std::size_t i = 0; i < bursts.size(); ++i) bursts[i].word = words[i % std::size(words)];
    return bursts;
}

std::vector<float> recording(const std::vector<Burst>& bursts) {
    std::vector<float> pcm = vantrel_test::make_speech(bursts, TOTAL_MS, 0.03f);
    const auto zero = [&](int from_ms, int to_ms) {
        std::fill(pcm.begin() + from_ms * 16, pcm.begin() + to_ms * 16, 0.0f);
    };
    zero(SILENCE_START_MS, SILENCE_END_MS);
    for (const int seam : FORCED_SEAMS_MS) zero(seam, seam + 20);
    return pcm;
}

class LongRecording : public ServiceWithModel, public ::testing::WithParamInterface<int> {};

TEST_P(LongRecording, EveryWordComesOutOnceInOrderWithinAFrameOfItsTime) {
    const std::vector<Burst> bursts = bursts_for(GetParam());
    const std::vector<float> pcm = recording(bursts);

    // The fixture does what it says: these are the windows the service uses.
    const std::vector<CommitWindow> expected_windows{{0, 21000, 0, 24000},
                                                     {21000, 40000, 18000, 43000},
                                                     {40000, 63000, 37000, 66000},
                                                     {63000, 84000, 60000, 87000},
                                                     {84000, 95000, 81000, 95000}};
    ASSERT_EQ(detail::plan_commit_windows(TOTAL_MS, find_silence_splits_in_span(pcm, 0, TOTAL_MS, 24000)),
              expected_windows);

    std::vector<double> progress;
    const Json payload = service_->transcribe_pcm(pcm, {}, {.on_progress = [&](double f) { progress.push_back(f); }});

    std::vector<std::string> expected_words;
    for (const Burst& b : bursts) expected_words.push_back(b.word);
    ASSERT_EQ(texts_of(payload.at("words")), expected_words);
    for (std::size_t i = 0; i < bursts.size(); ++i) {
        const auto start = payload["words"][i].at("start").get<std::int64_t>();
        EXPECT_LT(std::abs(start - bursts[i].start_ms), vantrel_test::MODEL_FRAME_MS)
            << bursts[i].word << " at " << bursts[i].start_ms;
    }

    std::string transcript;
    for (const auto& w : expected_words) transcript += (transcript.empty() ? "" : " ") + w;
    EXPECT_EQ(payload.at("text"), transcript);
    std::vector<std::string> in_segments;
    for (const Json& segment : payload.at("segments")) {
        for (const auto& t : texts_of(segment.at("word_timestamps"))) in_segments.push_back(t);
    }
    EXPECT_EQ(in_segments, expected_words);
    EXPECT_EQ(payload.at("tokens").size(), bursts.size());

    EXPECT_EQ(payload.at("stats").dump(),
              R"({"audioMs":95000,"subChunks":5,"commitWindowTargetMs":24000,"decodeContextLeftMs":3000,)"
              R"("decodeContextRightMs":3000})");
    EXPECT_EQ(progress, (std::vector<double>{21000.0 / 95000, 40000.0 / 95000, 63000.0 / 95000, 84000.0 / 95000, 1.0}));
}
INSTANTIATE_TEST_SUITE_P(SeamOffsets, LongRecording, ::testing::Values(-120, -80, -40, 0, 40, 80, 120),
                         [](const auto& info) {
                             const std::string sign = info.param < 0 ? "Minus" : "Plus";
                             return sign + std::to_string(std::abs(info.param)) + "ms";
                         });

// ---- Decodes in one piece ------------------------------------------------

TEST_F(ServiceWithModel, AShortClipIsOneDecodeWithStatsLast) {
    const std::vector<float> pcm = vantrel_test::make_speech({{"hello", 800, 320}, {"world", 1600, 320}}, 5000);
    std::vector<double> progress;
    int partials = 0;
    const Json payload = service_->transcribe_pcm(pcm, {},
                                                  {.on_progress = [&](double f) { progress.push_back(f); },
                                                   .on_partial_transcript = [&](const std::string&) { ++partials; },
                                                   .on_partial_segments = [&](const Json&) { ++partials; }});
    EXPECT_EQ(keys_of(payload),
              (std::vector<std::string>{"text", "segments", "duration_ms", "language", "words", "tokens", "stats"}));
    EXPECT_EQ(payload.at("text"), "hello world");
    EXPECT_EQ(payload.at("words")[1].at("start"), 1600);
    EXPECT_EQ(payload.at("stats").dump(), R"({"audioMs":5000})");
    EXPECT_EQ(payload.at("duration_ms"), 5000);
    EXPECT_EQ(progress, (std::vector<double>{0.1, 0.85, 1.0})) << "the engine's own reports";
    EXPECT_EQ(partials, 0);
}

TEST_F(ServiceWithModel, BelowHalfAMillisecondIsTheEmptyPayloadAboveIsADecode) {
    const std::vector<float> nine(9, 0.0f);
    const Json empty = service_->transcribe_pcm(std::span<const float>(nine).first(8), {});
    EXPECT_EQ(empty.dump(), R"({"text":"","segments":[],"duration_ms":0,"language":"","stats":{"audioMs":0}})");
    const Json decoded = service_->transcribe_pcm(nine, {});
    EXPECT_EQ(decoded.at("duration_ms"), 1);
    EXPECT_EQ(decoded.at("stats").dump(), R"({"audioMs":1})");
}

TEST_F(ServiceWithModel, AnUnknownPreferredModelFallsBackToTheFirstOne) {
    const std::vector<float> pcm = vantrel_test::make_speech({{"good", 400, 320}}, 2000);
    const Json payload = service_->transcribe_pcm(pcm, {.preferred_model = "no-such-model", .model_type = "  "});
    EXPECT_EQ(payload.at("text"), "good");
    EXPECT_TRUE(fs::exists(user_models() / MODEL_NAME / "tokens.txt")) << "the read-only model was staged";
}

TEST_F(ServiceWithModel, AReadOnlyModelWithoutItsJoinerIsNamedInPlaceAndWorksOnceCompleted) {
    const fs::path bundled = root_.path() / "bundled" / MODEL_NAME;
    fs::rename(bundled / "joiner.int8.onnx", root_.path() / "joiner.int8.onnx");
    const std::vector<float> pcm = vantrel_test::make_speech({{"good", 400, 320}}, 2000);
    for (int run = 0; run < 2; ++run) {
        service_ = std::make_unique<ParakeetService>();
        try {
            service_->transcribe_pcm(pcm, {});
            ADD_FAILURE() << "decoded without a joiner";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Parakeet model file missing: joiner.int8.onnx not found in " + bundled.string());
        }
    }
    EXPECT_FALSE(fs::exists(user_models() / MODEL_NAME)) << "an incomplete model was staged";

    fs::rename(root_.path() / "joiner.int8.onnx", bundled / "joiner.int8.onnx");
    service_ = std::make_unique<ParakeetService>();
    EXPECT_EQ(service_->transcribe_pcm(pcm, {}).at("text"), "good");
    EXPECT_TRUE(fs::exists(user_models() / MODEL_NAME / "joiner.int8.onnx"));
}

TEST_F(ServiceWithModel, CancellingInsideADecodeRaisesJobCancelled) {
    const std::vector<float> pcm = vantrel_test::make_speech({{"good", 400, 320}}, 2000);
    EXPECT_THROW(service_->transcribe_pcm(pcm, {}, {.abort_check = [] { return true; }}), JobCancelled);
}

TEST_F(ServiceWithModel, PrewarmLoadsTheModelAndReportsTheLoadTime) {
    const Json result = service_->prewarm_model();
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"model", "model_type", "quantization", "duration_ms"}));
    EXPECT_EQ(result.at("model"), MODEL_NAME);
    EXPECT_EQ(result.at("model_type"), "nemo_transducer");
    EXPECT_EQ(result.at("quantization"), "int8");
    ASSERT_GE(result.at("duration_ms").get<std::int64_t>(), 0);
    const std::vector<LogRecord> records = log_.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].logger, "vantrel_subtitles.core.parakeet.service");
    EXPECT_EQ(records[0].message, "event=parakeet_runtime_prewarmed model=parakeet-tdt-synthetic duration_ms=" +
                                      std::to_string(result["duration_ms"].get<std::int64_t>()));
    EXPECT_EQ(service_->prewarm_model(std::nullopt, " custom_type ").at("model_type"), "custom_type");
}

}  // namespace
}  // namespace vantrel_subtitles::core::parakeet
