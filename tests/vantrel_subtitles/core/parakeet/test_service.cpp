// The recogniser service: the window loop driven by a stand-in recogniser
// that records what it was asked to decode, and model resolution without a
// recogniser. The rules the loop applies are tested in
// test_commit_windows.cpp; the real model is exercised in
// test_service_engine.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process_environment.h"
#include "support/timed_items.h"
#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/logging.h"
#include "vantrel_subtitles/core/parakeet/service.h"
#include "vantrel_subtitles/core/temporary_directory.h"

namespace vantrel_subtitles::core::parakeet {
namespace {

using vantrel_test::timed_item;

std::string row_name(const char* name) { return name; }

// Every table row prints as its name in failure messages.
template <typename Case>
requires requires(const Case& c) { c.name; }
// The constraint limits this overload to types with a name member, so other types keep
// GoogleTest's own printing.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// ---- The window loop, with a stand-in recogniser ----------------------

// Deterministic broadband noise, never quiet.
std::vector<float> noise(std::int64_t ms) {
    // There are 16 samples per millisecond, that is 16 kHz, a factor that the rest of the file
    // also uses to turn sample positions into times.
    std::vector<float> pcm(static_cast<std::size_t>(ms) * 16);
    std::uint32_t state = 12345;
    for (float& sample : pcm) {
        // The unsigned arithmetic wraps modulo 2^32 by definition, and the fixed seed makes each
        // run produce the same samples.
        state = state * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^24 gives 0 up to
        // but not including 1, and the rest maps that to the range from -0.2 to 0.2.
        sample = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.4f;
    }
    return pcm;
}

// 61 s of noise with 200 ms of silence centred on 24 s and on 48 s: the
// silence analysis cuts there, so the windows are commit [0, 24000),
// [24000, 48000), [48000, 61000).
std::vector<float> recording_61s() {
    std::vector<float> pcm = noise(61000);
    for (const std::int64_t centre : {24000, 48000}) {
        // For the centre at 24000 this clears samples 382400 up to 385600, which is 3200 samples
        // or 200 ms.
        std::fill(pcm.begin() + (centre - 100) * 16, pcm.begin() + (centre + 100) * 16, 0.0f);
    }
    return pcm;
}

struct SpokenWord {
    std::string text;
    std::int64_t start;  // ms on the recording's timeline
    std::int64_t end;
};

// Recognises a fixed script: every word whose start lies in the decoded
// span, timed relative to the span's start plus a per-call offset (two
// windows' frame grids rarely agree), and one recogniser segment over the
// whole span holding all of them, as a real recogniser reports it.
class StandInRecogniser {
public:
    // Only a view of the recording is kept, so the caller's buffer must outlive this object. The
    // loop must also pass slices of that very buffer, because decode works out its position from
    // the address.
    StandInRecogniser(std::span<const float> recording, std::vector<SpokenWord> script)
        : recording_(recording), script_(std::move(script)) {}

    std::vector<std::int64_t> timing_offsets;  // by call; 0 when absent
    std::vector<std::string> languages;        // by call; "" when absent
    std::vector<int> wordless_calls;           // calls that report segments only
    // Counts from zero, so 1 cancels inside the second decode.
    std::optional<std::size_t> cancel_inside_call;

    struct Call {
        std::int64_t start_ms;
        std::int64_t end_ms;
        bool got_progress;
        bool got_abort_check;
    };
    // Its size before a decode is also that decode's index into the per-call settings above.
    std::vector<Call> calls;

    // The returned function holds a pointer to this object, so it must not outlive it. The
    // settings are read at decode time, which is why tests may fill them in after construction.
    detail::SliceDecoder decoder() {
        return
            [this](std::span<const float> samples, const ParakeetAbortCheck& abort_check,
                   const ParakeetProgressCallback& on_progress) { return decode(samples, abort_check, on_progress); };
    }

private:
    Json decode(std::span<const float> samples, const ParakeetAbortCheck& abort_check,
                const ParakeetProgressCallback& on_progress) {
        const std::size_t index = calls.size();
        // The distance between the two pointers is the slice's offset in samples. A slice that
        // begins at sample 336000 starts at 21000 ms.
        const auto start_ms = static_cast<std::int64_t>(samples.data() - recording_.data()) / 16;
        const auto length_ms = static_cast<std::int64_t>(samples.size()) / 16;
        calls.push_back(
            {start_ms, start_ms + length_ms, static_cast<bool>(on_progress), static_cast<bool>(abort_check)});
        // The call is recorded first, so a cancelled decode still shows up in calls. An empty
        // optional equals no index, so by default nothing is thrown.
        if (cancel_inside_call == index) throw JobCancelled();
        const std::int64_t offset = index < timing_offsets.size() ? timing_offsets[index] : 0;

        Json words = Json::array();
        std::vector<std::string> texts;
        for (const SpokenWord& w : script_) {
            // Only the start decides, so a word that runs past the end of the slice is still
            // reported in full, and a word in the overlap of two slices is reported by both.
            if (w.start < start_ms || w.start >= start_ms + length_ms) continue;
            // The clamp keeps a negative offset from pushing a word near the slice's start below
            // zero. The length is kept: a word at 23700 in a slice from 21000 with an offset of
            // -40 is reported from 2660.
            const std::int64_t local_start = std::max<std::int64_t>(0, w.start - start_ms + offset);
            words.push_back(timed_item(w.text, local_start, local_start + (w.end - w.start)));
            texts.push_back(w.text);
        }
        std::string text;
        for (const auto& t : texts) text += (text.empty() ? "" : " ") + t;
        Json payload = Json::object();
        payload["text"] = text;
        payload["segments"] = Json::array();
        // The segment covers the context on both sides as well, so the loop cannot use its times
        // unchanged without overlapping the neighbouring windows.
        if (!text.empty()) payload["segments"].push_back(timed_item(text, 0, length_ms));
        payload["duration_ms"] = length_ms;
        payload["language"] = index < languages.size() ? languages[index] : "";
        const bool wordless =
            std::find(wordless_calls.begin(), wordless_calls.end(), static_cast<int>(index)) != wordless_calls.end();
        // A wordless call still has its text and segment, which leaves the loop nothing but the
        // segment to work with.
        if (!words.empty() && !wordless) {
            payload["words"] = words;
            payload["tokens"] = words;
        }
        payload["stats"] = Json{{"audioMs", length_ms}};
        return payload;
    }

    std::span<const float> recording_;
    std::vector<SpokenWord> script_;
};

class WindowLoop : public ::testing::Test {
protected:
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : log_.records()) out.push_back(r.message);
        return out;
    }

    // Created with the fixture before the test body runs, so it sees what the loop logs from the
    // first window on.
    const vantrel_test::CapturedLog log_;
};

std::vector<std::string> texts_of(const Json& list) {
    std::vector<std::string> texts;
    for (const Json& entry : list) texts.push_back(entry["text"]);
    return texts;
}

// Each decode covers its commit window plus 3000 ms on either side, limited to the recording:
// 24000..48000 becomes 21000..51000, and the last window stops at 61000. Progress counts the
// committed end and not the decoded one, hence 24000 / 61000 after the first window.
TEST_F(WindowLoop, DecodesEachWindowsSpanAndReportsProgressAfterEach) {
    const auto pcm = recording_61s();
    StandInRecogniser recogniser(pcm, {});
    std::vector<double> progress;
    const Json payload = detail::transcribe_in_commit_windows(
        pcm, recogniser.decoder(),
        {.on_progress = [&](double f) { progress.push_back(f); }, .abort_check = [] { return false; }});

    ASSERT_EQ(recogniser.calls.size(), 3u);
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected{{0, 27000}, {21000, 51000}, {45000, 61000}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(std::make_pair(recogniser.calls[i].start_ms, recogniser.calls[i].end_ms), expected[i]);
        EXPECT_FALSE(recogniser.calls[i].got_progress) << "windows report progress themselves";
        EXPECT_TRUE(recogniser.calls[i].got_abort_check);
    }
    EXPECT_EQ(progress, (std::vector<double>{24000.0 / 61000, 48000.0 / 61000, 1.0}));
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(payload.dump(), R"({"text":"","segments":[],"duration_ms":61000,"language":"","stats":{"audioMs":61000,)"
                              R"("subChunks":3,"commitWindowTargetMs":24000,"decodeContextLeftMs":3000,)"
                              R"("decodeContextRightMs":3000}})");
}

// At 30000 ms the audio still goes through in one piece. The decoder then gets the caller's
// progress callback itself, the partial callbacks stay silent, and the stats carry none of the
// window fields.
TEST_F(WindowLoop, AudioUpToTheChunkSizeIsOneDecodeWithTheCallersCallbacks) {
    for (const std::int64_t ms : {20001, 30000}) {
        const auto pcm = noise(ms);
        StandInRecogniser recogniser(pcm, {{"hi", 1000, 1300}});
        int partials = 0;
        const Json payload =
            detail::transcribe_in_commit_windows(pcm, recogniser.decoder(),
                                                 {.on_progress = [](double) {},
                                                  .abort_check = [] { return false; },
                                                  .on_partial_transcript = [&](const std::string&) { ++partials; },
                                                  .on_partial_segments = [&](const Json&) { ++partials; }});
        ASSERT_EQ(recogniser.calls.size(), 1u) << ms;
        EXPECT_EQ(recogniser.calls[0].end_ms, ms);
        EXPECT_TRUE(recogniser.calls[0].got_progress);
        EXPECT_EQ(partials, 0);
        EXPECT_EQ(payload["stats"].dump(), R"({"audioMs":)" + std::to_string(ms) + "}");
        EXPECT_EQ(payload["words"][0]["start"], 1000);
    }
}

TEST_F(WindowLoop, NoSamplesGiveTheEmptyPayloadWithoutADecode) {
    // Eight samples are half a millisecond and round down to a length of 0 ms, so they must be
    // treated like no samples at all.
    const std::vector<float> eight(8, 0.1f);
    StandInRecogniser recogniser(eight, {});
    for (std::span<const float> pcm : {std::span<const float>(), std::span<const float>(eight)}) {
        Json payload = detail::transcribe_in_commit_windows(pcm, recogniser.decoder(), {});
        EXPECT_EQ(payload.dump(), R"({"text":"","segments":[],"duration_ms":0,"language":"","stats":{"audioMs":0}})");
        // Changes the returned payload on purpose. If it shared storage with a common empty value,
        // the next round of the loop or the check after it would see the 5 or the extra segment.
        payload["stats"]["audioMs"] = 5;
        payload["segments"].push_back(1);
    }
    EXPECT_EQ(empty_payload()["stats"]["audioMs"], 0) << "a changed empty payload never leaks into the next";
    EXPECT_TRUE(recogniser.calls.empty());
}

// Words straddling the forced seams at 24000 and 48000 at several offsets,
// and the neighbours' timings differing by one grid step in either
// direction: under a plain midpoint rule some of these are kept by neither
// window or by both.
TEST_F(WindowLoop, EveryWordAtASeamAppearsExactlyOnce) {
    const auto pcm = recording_61s();
    const std::vector<SpokenWord> script{{"alpha", 10000, 10300}, {"bravo", 23700, 24100}, {"charlie", 23860, 24160},
                                         {"delta", 47760, 48000}, {"echo", 47880, 48080},  {"foxtrot", 55000, 55300}};
    for (const std::int64_t shift : {-40, 0, 40}) {
        SCOPED_TRACE("second window timed " + std::to_string(shift) + " ms apart");
        StandInRecogniser recogniser(pcm, script);
        // Shifting only the middle window makes it disagree with both neighbours. "charlie" has
        // its midpoint at 24010, so the first window leaves it to the second; timed 40 ms early,
        // the second sees 23970 and would leave it to the first, and a plain midpoint rule would
        // lose the word.
        recogniser.timing_offsets = {0, shift, 0};
        const Json payload = detail::transcribe_in_commit_windows(pcm, recogniser.decoder(), {});
        const std::vector<std::string> all{"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};
        EXPECT_EQ(texts_of(payload["words"]), all);
        EXPECT_EQ(payload["text"], "alpha bravo charlie delta echo foxtrot");
        // The words inside the segments are collected separately, since a word could be right in
        // the top-level list and still be missing or doubled here.
        std::vector<std::string> in_segments;
        for (const Json& segment : payload["segments"]) {
            for (const auto& t : texts_of(segment["word_timestamps"])) in_segments.push_back(t);
        }
        EXPECT_EQ(in_segments, all);
        EXPECT_EQ(texts_of(payload["tokens"]), all);
        for (std::size_t i = 0; i < script.size(); ++i) {
            // The tolerance equals the largest shift, because either window's timing of a seam
            // word is acceptable.
            EXPECT_NEAR(payload["words"][i]["start"].get<double>(), script[i].start, 40) << script[i].text;
        }
    }
}

TEST_F(WindowLoop, SeamDuplicatesAreLoggedOnceWithTheirCount) {
    const auto pcm = recording_61s();
    // Each word starts before a seam and ends after it, inside the overlap of two decodes, so both
    // windows report it. That makes one surplus copy per seam, and the log gives the total of two
    // in a single line instead of one line per seam.
    StandInRecogniser recogniser(pcm, {{"bravo", 23900, 24160}, {"delta", 47950, 48100}});
    const Json payload = detail::transcribe_in_commit_windows(pcm, recogniser.decoder(), {});
    EXPECT_EQ(payload["text"], "bravo delta");
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"event=parakeet_boundary_dedup dropped_words=2 remaining_words=2"}));
}

TEST_F(WindowLoop, AWindowThatKeepsNoWordAddsNoText) {
    // The only speech lies in the first window's commit span, which is also
    // the second window's left context; the second window's recogniser
    // segment covers it.
    const auto pcm = recording_61s();
    StandInRecogniser recogniser(pcm, {{"context", 22000, 22400}});
    std::vector<std::string> partial_texts;
    const Json payload = detail::transcribe_in_commit_windows(
        pcm, recogniser.decoder(),
        {.on_partial_transcript = [&](const std::string& text) { partial_texts.push_back(text); }});
    EXPECT_EQ(payload["text"], "context");
    ASSERT_EQ(payload["segments"].size(), 1u);
    EXPECT_EQ(payload["segments"][0]["word_timestamps_count"], 1);
    // The callback still runs after each window, and the unchanged text shows that the two later
    // windows contributed nothing, not even through their segments.
    EXPECT_EQ(partial_texts, (std::vector<std::string>{"context", "context", "context"}));
}

TEST_F(WindowLoop, AWindowWithoutWordsFallsBackToItsClippedSegments) {
    const auto pcm = recording_61s();
    StandInRecogniser recogniser(pcm, {{"first", 5000, 5300}, {"second", 30000, 30300}});
    recogniser.wordless_calls = {1};
    const Json payload = detail::transcribe_in_commit_windows(pcm, recogniser.decoder(), {});
    ASSERT_EQ(payload["segments"].size(), 2u);
    // The middle decode reports one segment over its slice, 21000..51000, which is cut to the
    // commit window 24000..48000. It has no word_timestamps, as there are no words to attach.
    EXPECT_EQ(payload["segments"][1].dump(), R"({"text":"second","start":24000,"end":48000})");
    EXPECT_EQ(payload["text"], "first second");
}

TEST_F(WindowLoop, PartialCallbacksReceiveEverythingSoFar) {
    const auto pcm = recording_61s();
    StandInRecogniser recogniser(pcm, {{"one", 5000, 5300}, {"two", 30000, 30300}, {"three", 50000, 50300}});
    std::vector<std::size_t> segment_counts;
    std::vector<std::string> transcripts;
    detail::transcribe_in_commit_windows(
        pcm, recogniser.decoder(),
        {.on_partial_transcript = [&](const std::string& t) { transcripts.push_back(t); },
         .on_partial_segments = [&](const Json& s) { segment_counts.push_back(s.size()); }});
    // Each call receives the whole list so far and not just the new part, so a receiver has to
    // replace what it holds and not append to it.
    EXPECT_EQ(segment_counts, (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_EQ(transcripts, (std::vector<std::string>{"one", "one two", "one two three"}));
}

TEST_F(WindowLoop, FirstReportedLanguageWins) {
    const auto pcm = recording_61s();
    StandInRecogniser recogniser(pcm, {});
    // The blank from the first window does not count as a language, so the second window's answer
    // is taken and the third's is ignored.
    recogniser.languages = {" ", "en", "de"};
    EXPECT_EQ(detail::transcribe_in_commit_windows(pcm, recogniser.decoder(), {})["language"], "en");
}

TEST_F(WindowLoop, UnsortedWordsKeepTheirOrderWhenNothingIsDropped) {
    const auto pcm = recording_61s();
    StandInRecogniser recogniser(pcm, {{"late", 9000, 9300}, {"early", 2000, 2300}});
    const Json payload = detail::transcribe_in_commit_windows(pcm, recogniser.decoder(), {});
    EXPECT_EQ(texts_of(payload["words"]), (std::vector<std::string>{"late", "early"}));
    EXPECT_EQ(texts_of(payload["tokens"]), (std::vector<std::string>{"early", "late"}));
}

TEST_F(WindowLoop, CancellingBetweenWindowsStopsBeforeTheNextDecode) {
    const auto pcm = recording_61s();
    StandInRecogniser recogniser(pcm, {});
    int checks = 0;
    std::vector<double> progress;
    try {
        detail::transcribe_in_commit_windows(
            pcm, recogniser.decoder(),
            {.on_progress = [&](double f) { progress.push_back(f); }, .abort_check = [&] { return ++checks == 3; }});
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Parakeet transcription cancelled");
    }
    EXPECT_EQ(recogniser.calls.size(), 2u);
    EXPECT_EQ(progress.size(), 2u);
}

TEST_F(WindowLoop, CancellationInsideADecodePassesUnchanged) {
    const auto pcm = recording_61s();
    StandInRecogniser recogniser(pcm, {});
    recogniser.cancel_inside_call = 1;
    // A cancellation raised by the decoder must arrive with its own type; wrapping it would keep
    // callers from telling it apart from a failed decode.
    EXPECT_THROW(detail::transcribe_in_commit_windows(pcm, recogniser.decoder(), {}), JobCancelled);
}

TEST_F(WindowLoop, ThrowingCallbacksAreLoggedOrIgnoredAndDecodingGoesOn) {
    const auto pcm = recording_61s();
    StandInRecogniser recogniser(pcm, {{"one", 5000, 5300}, {"two", 30000, 30300}, {"three", 50000, 50300}});
    // Each of the three windows logs a failure from the segment callback and then one from the
    // transcript callback, which makes the six records. The progress callback throws too but
    // leaves no record. Even JobCancelled has no effect from a callback: to stop the loop, a
    // caller has to use the abort check or throw inside the decode.
    const Json payload = detail::transcribe_in_commit_windows(
        pcm, recogniser.decoder(),
        {.on_progress = [](double) { throw std::runtime_error("display gone"); },
         .on_partial_transcript = [](const std::string&) { throw std::runtime_error("boom"); },
         .on_partial_segments = [](const Json&) { throw JobCancelled(); }});
    EXPECT_EQ(payload["text"], "one two three");
    const std::vector<LogRecord> records = log_.records();
    ASSERT_EQ(records.size(), 6u);
    for (std::size_t i = 0; i < 6; i += 2) {
        EXPECT_EQ(records[i].message, "on_partial_segments callback failed");
        EXPECT_EQ(records[i + 1].message, "on_partial_transcript callback failed");
        EXPECT_EQ(records[i + 1].level, LogLevel::Error);
        EXPECT_NE(records[i + 1].trace.find("boom"), std::string::npos);
    }
}

// ---- The service without a recogniser ---------------------------------

// Each test gets its own per-user data folder and its own read-only models
// folder (through the environment variable), so no model from elsewhere is
// seen.
class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(bundled_);
        // Set only after the folder exists, which is why models_ is an optional and not built
        // together with the other members.
        models_.emplace(bundled_);
    }

    // A folder with just this small token list is enough to be listed as a model; these tests
    // never load one.
    void add_bundled_model(const std::string& name) {
        std::filesystem::create_directories(bundled_ / name);
        std::ofstream(bundled_ / name / "tokens.txt") << "<blk> 0\n";
    }
    std::filesystem::path user_models() const {
        return root_.path() / "data" / "Vantrel Subtitles" / "parakeet-models";
    }

    // Must stay the first member: the paths below are built from it, and members are destroyed in
    // reverse order, so the environment helpers go before the folder they point into.
    TemporaryDirectory root_;
    std::filesystem::path bundled_ = root_.path() / "bundled";
    const vantrel_test::ScopedEnv data_home_{"XDG_DATA_HOME", (root_.path() / "data").string()};
    std::optional<vantrel_test::ScopedModelsDir> models_;
};

// Empty audio fails as well, so the check for a model has to come before the shortcut that returns
// an empty payload. The 31000 ms buffer covers the case of audio longer than a single decode.
TEST_F(ServiceFixture, WithoutAnyModelEveryDecodeFailsEvenForEmptyAudio) {
    ParakeetService service;
    EXPECT_FALSE(service.has_model());
    const auto pcm = noise(31000);
    for (std::span<const float> samples : {std::span<const float>(), std::span<const float>(pcm)}) {
        try {
            service.transcribe_pcm(samples, {});
            FAIL() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "No Parakeet models available");
        }
    }
    EXPECT_THROW(service.transcribe_pcm_slice({}, {}), std::runtime_error);
    EXPECT_THROW(service.prewarm_model(), std::runtime_error);
}

TEST_F(ServiceFixture, AReadOnlyModelCountsAndIsNotCopiedByListing) {
    add_bundled_model("parakeet-b");
    ParakeetService service;
    EXPECT_TRUE(service.has_model());
    EXPECT_EQ(service.resolve_model(), "parakeet-b");
    // is_empty throws for a path that does not exist, so this also requires that the user folder
    // has been created by now.
    EXPECT_TRUE(std::filesystem::is_empty(user_models()));
}

struct MetadataCase {
    const char* name;
    Json metadata;
    std::string expected;
};

class ResolveModel : public ServiceFixture, public ::testing::WithParamInterface<MetadataCase> {};
TEST_P(ResolveModel, PrefersTheMetadataThenTheFirstModel) {
    add_bundled_model("first-model");
    add_bundled_model("second-model");
    // The name from the metadata is returned without being looked up: "mine" and "local" have no
    // folder here and still win over the two installed models.
    EXPECT_EQ(ParakeetService().resolve_model(GetParam().metadata), GetParam().expected);
}
// The order is parakeet_model, then local_model, then the first installed model. An empty text or
// a zero counts as unset and passes on to the next, while the number 7 is used in its text form.
// An empty text in place of the whole mapping is accepted as no metadata.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveModel,
    ::testing::Values(MetadataCase{"NoMetadata", nullptr, "first-model"},
                      MetadataCase{"EmptyMapping", Json::object(), "first-model"},
                      MetadataCase{"FalseLikeNonMapping", "", "first-model"},
                      MetadataCase{"StrippedName", Json{{"parakeet_model", "  mine "}}, "mine"},
                      MetadataCase{"EmptyFallsThroughToLocal", Json{{"parakeet_model", ""}, {"local_model", "local"}},
                                   "local"},
                      MetadataCase{"ZeroCountsAsEmpty", Json{{"parakeet_model", 0}}, "first-model"},
                      MetadataCase{"NumberInTextForm", Json{{"local_model", 7}}, "7"}),
    [](const auto& info) { return row_name(info.param.name); });

TEST_F(ServiceFixture, ResolveModelWithoutModelsOrMetadataIsEmptyAndRejectsNonMappings) {
    ParakeetService service;
    EXPECT_EQ(service.resolve_model(), "");
    // A non-empty value that is no mapping is an error, in contrast to null and the empty text,
    // which mean that there is no metadata.
    EXPECT_THROW(service.resolve_model(Json::array({1})), std::invalid_argument);
}

TEST_F(ServiceFixture, ReadOnlyModelsDirectoryComesFromTheEnvironmentWhenItIsADirectory) {
    const auto fallback = root_.path() / "fallback";
    EXPECT_EQ(detail::resolve_bundled_parakeet_models_dir(fallback), bundled_);

    std::ofstream(root_.path() / "a-file") << "x";
    ::setenv("VANTREL_SUBTITLES_PARAKEET_MODELS_DIR", (root_.path() / "a-file").c_str(), 1);
    EXPECT_EQ(detail::resolve_bundled_parakeet_models_dir(fallback), fallback) << "a file holds no models";

    // A link that points at itself leads nowhere, like a missing path.
    const auto loop = root_.path() / "loop";
    // Looking up such a link ends in an error and not in a plain "not found", which the throwing
    // std::filesystem calls would raise as an exception. Both the link and a path below it must
    // lead quietly to the fallback.
    std::filesystem::create_symlink(loop, loop);
    for (const std::string& ignored :
         {std::string(), std::string("/nonexistent/vantrel-models"), loop.string(), (loop / "models").string()}) {
        ::setenv("VANTREL_SUBTITLES_PARAKEET_MODELS_DIR", ignored.c_str(), 1);
        EXPECT_EQ(detail::resolve_bundled_parakeet_models_dir(fallback), fallback) << ignored;
    }
    // The variable still holds the last value of the loop above, the path below the looping link,
    // so the environment offers no usable folder here.
    EXPECT_EQ(ParakeetService().model_manager.bundled_dir(), user_models()) << "no candidate: the user folder";
}

TEST(ReadOnlyModelCandidates, FollowTheEnvironmentTheExecutableAndTheInstallLocation) {
    using std::filesystem::path;
    // A set variable comes first and is kept as written, even when relative. An executable inside
    // the build folder looks in the source tree, while any other looks in the share folder beside
    // its own, as the next case shows. An empty variable adds no candidate.
    EXPECT_EQ(detail::bundled_models_dir_candidates("rel/models", "/proj/build/src", "/proj/build", "/proj"),
              (std::vector<path>{"rel/models", "/proj/build/src/models/parakeet", "/proj/models/parakeet"}));
    EXPECT_EQ(detail::bundled_models_dir_candidates("", "/opt/vantrel/bin", "/proj/build", "/proj"),
              (std::vector<path>{"/opt/vantrel/bin/models/parakeet",
                                 "/opt/vantrel/share/vantrel-subtitles/models/parakeet"}));
    // The folders have to be compared part by part: /proj/buildx begins with the characters of
    // /proj/build but does not lie inside it, so the install layout applies.
    EXPECT_EQ(detail::bundled_models_dir_candidates(std::nullopt, "/proj/buildx", "/proj/build", "/proj"),
              (std::vector<path>{"/proj/buildx/models/parakeet", "/proj/share/vantrel-subtitles/models/parakeet"}))
        << "a sibling folder of the same prefix is not the build folder";
}

}  // namespace
}  // namespace vantrel_subtitles::core::parakeet
