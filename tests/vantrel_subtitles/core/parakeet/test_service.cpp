// The recogniser service's rules: commit window planning, keep-and-shift,
// seam merging, and the window loop driven by a stand-in recogniser that
// records what it was asked to decode. The real model is exercised in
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

#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/logging.h"
#include "vantrel_subtitles/core/parakeet/service.h"
#include "vantrel_subtitles/core/temporary_directory.h"

namespace vantrel_subtitles::core::parakeet {
namespace {

using detail::SeamKey;

std::string row_name(const char* name) { return name; }

// Every table row prints as its name in failure messages.
template <typename Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// ---- Commit boundaries -------------------------------------------------

struct BoundaryCase {
    const char* name;
    std::int64_t audio_ms;
    std::vector<std::int64_t> splits;
    std::int64_t target_ms;
    std::vector<std::int64_t> expected;
};

class CommitBoundaries : public ::testing::TestWithParam<BoundaryCase> {};
TEST_P(CommitBoundaries, PreferSplitPointsWithinTheTarget) {
    const auto& c = GetParam();
    EXPECT_EQ(detail::build_commit_boundaries(c.audio_ms, c.splits, c.target_ms), c.expected);
}
INSTANTIATE_TEST_SUITE_P(
    Table, CommitBoundaries,
    ::testing::Values(
        BoundaryCase{"NoAudioGivesOnlyZero", 0, {5000}, 24000, {0}},
        BoundaryCase{"NegativeAudioGivesOnlyZero", -5, {}, 24000, {0}},
        BoundaryCase{"ShortAudioIsOneWindow", 20000, {}, 24000, {0, 20000}},
        BoundaryCase{"ExactMultipleOfTarget", 48000, {}, 24000, {0, 24000, 48000}},
        BoundaryCase{"ShortLastSpanIsAllowed", 48500, {}, 24000, {0, 24000, 48000, 48500}},
        BoundaryCase{"StepsOfTheTarget", 50000, {}, 24000, {0, 24000, 48000, 50000}},
        BoundaryCase{"SplitsOutsideTheAudioAreIgnored", 60000, {0, 60000, -3, 70000}, 24000,
                     {0, 24000, 48000, 60000}},
        BoundaryCase{"SplitsWithinTargetAreTaken", 60000, {20000, 40000}, 24000, {0, 20000, 40000, 60000}},
        BoundaryCase{"SplitTooCloseToTheLastIsPassedOver", 60000, {20000, 21000, 40000}, 24000,
                     {0, 20000, 40000, 60000}},
        BoundaryCase{"WalkStepsThenTakesTheSplit", 60000, {30000}, 24000, {0, 24000, 30000, 54000, 60000}},
        BoundaryCase{"SplitJustBeyondAStepIsPassedOver", 60000, {25000}, 24000, {0, 24000, 48000, 60000}},
        BoundaryCase{"WalkNeverLooksAheadToASplit", 100000, {50000}, 24000,
                     {0, 24000, 48000, 72000, 96000, 100000}},
        BoundaryCase{"SplitNearTheEndLeavesAShortTail", 60000, {58000}, 24000, {0, 24000, 48000, 58000, 60000}},
        BoundaryCase{"RepeatedSplitsCountOnce", 60000, {30000, 30000, 30000}, 24000,
                     {0, 24000, 30000, 54000, 60000}},
        BoundaryCase{"MinimumCommitIsCappedAtHalfTheTarget", 10000, {2500}, 4000, {0, 2500, 6500, 10000}}),
    [](const auto& info) { return row_name(info.param.name); });

// ---- Decode spans ------------------------------------------------------

struct DecodeCase {
    const char* name;
    std::int64_t commit_start, commit_end, audio_ms;
    std::int64_t expected_start, expected_end;
};

class DecodeBounds : public ::testing::TestWithParam<DecodeCase> {};
TEST_P(DecodeBounds, AddContextInWholeSecondsUpToTheDecodeLimit) {
    const auto& c = GetParam();
    const auto got = detail::rounded_decode_bounds(c.commit_start, c.commit_end, c.audio_ms, 3000, 3000, 30000);
    EXPECT_EQ(got, std::make_pair(c.expected_start, c.expected_end));
}
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeBounds,
    ::testing::Values(DecodeCase{"FirstWindowHasNoLeftContext", 0, 24000, 100000, 0, 27000},
                      DecodeCase{"InteriorWindowGetsBothContexts", 24000, 48000, 100000, 21000, 51000},
                      DecodeCase{"WideningIsTrimmedOnTheRight", 24500, 48500, 100000, 21000, 51000},
                      DecodeCase{"LastWindowStopsAtTheAudioEnd", 48000, 61000, 61000, 45000, 61000},
                      DecodeCase{"CapTrimsTheRightContext", 2500, 27700, 60000, 0, 30000},
                      DecodeCase{"CapKeepsTheWholeCommitSpan", 1500, 31000, 60000, 1000, 31000},
                      DecodeCase{"OverlongCommitIsDecodedWithoutContext", 5000, 40000, 60000, 5000, 40000},
                      DecodeCase{"TinyLastSpan", 48000, 48001, 48001, 45000, 48001}),
    [](const auto& info) { return row_name(info.param.name); });

struct PlanCase {
    const char* name;
    std::int64_t audio_ms;
    std::vector<std::int64_t> splits;
    std::vector<CommitWindow> expected;
};

class WindowPlan : public ::testing::TestWithParam<PlanCase> {};
TEST_P(WindowPlan, CoversTheAudioWithContextAroundEachCommitSpan) {
    const auto& c = GetParam();
    EXPECT_EQ(detail::plan_commit_windows(c.audio_ms, c.splits), c.expected);
}
INSTANTIATE_TEST_SUITE_P(
    Table, WindowPlan,
    ::testing::Values(
        PlanCase{"JustOverTheChunkSize", 30001, {}, {{0, 24000, 0, 27000}, {24000, 30001, 21000, 30001}}},
        PlanCase{"QuietPointInTheMiddle", 30001, {15000}, {{0, 15000, 0, 18000}, {15000, 30001, 12000, 30001}}},
        PlanCase{"ThreeWindows",
                 61000,
                 {},
                 {{0, 24000, 0, 27000}, {24000, 48000, 21000, 51000}, {48000, 61000, 45000, 61000}}},
        PlanCase{"OneMillisecondLastWindow",
                 48001,
                 {},
                 {{0, 24000, 0, 27000}, {24000, 48000, 21000, 48001}, {48000, 48001, 45000, 48001}}}),
    [](const auto& info) { return row_name(info.param.name); });

// ---- Keep and shift ----------------------------------------------------

constexpr CommitWindow kMiddle{24000, 48000, 21000, 51000};
constexpr CommitWindow kLast{48000, 70000, 45000, 70000};
constexpr CommitWindow kFirst{0, 24000, 0, 27000};

Json item(Json text, Json start, Json end) {
    Json j = Json::object();
    j["text"] = std::move(text);
    if (!start.is_null()) j["start"] = std::move(start);
    if (!end.is_null()) j["end"] = std::move(end);
    return j;
}

Json inferred(Json j, Json flag = true) {
    j["is_inferred_end"] = std::move(flag);
    return j;
}

Json kept(const std::string& text, std::int64_t start, std::int64_t end) { return item(text, start, end); }

struct ShiftCase {
    const char* name;
    Json input;
    CommitWindow window;
    std::optional<Json> expected;
};

class KeepAndShift : public ::testing::TestWithParam<ShiftCase> {};
TEST_P(KeepAndShift, KeepsWhatBelongsToTheWindowOnTheRecordingsTimeline) {
    const auto& c = GetParam();
    const Json before = c.input;
    const auto got = detail::shift_committed_timed_item(c.input, c.window, 70000);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? got->dump() : "none");
    if (got) {
        EXPECT_EQ(got->dump(), c.expected->dump());
    }
    EXPECT_EQ(c.input, before) << "the source item is never changed";
}
// The interior seams of the middle window: its keep zone is [23920, 48080).
INSTANTIATE_TEST_SUITE_P(
    Table, KeepAndShift,
    ::testing::Values(
        ShiftCase{"MidpointInsideIsKept", item("a", 2900, 3200), kMiddle, kept("a", 23900, 24200)},
        ShiftCase{"MidpointInTheLeftSeamOverlapIsKept", item("a", 2800, 3150), kMiddle, kept("a", 23800, 24150)},
        ShiftCase{"MidpointAtTheKeepZoneStartIsKept", item("a", 2800, 3040), kMiddle, kept("a", 23800, 24040)},
        ShiftCase{"MidpointBeforeTheKeepZoneIsNotKept", item("a", 2800, 3038), kMiddle, std::nullopt},
        ShiftCase{"LongWordKeepsItsEarlyStart", item("a", 0, 6000), kMiddle, kept("a", 21000, 27000)},
        ShiftCase{"EndOfCommitSpanIsKept", item("a", 26500, 27000), kMiddle, kept("a", 47500, 48000)},
        ShiftCase{"MidpointInTheRightSeamOverlapIsKept", item("a", 26999, 27001), kMiddle,
                  kept("a", 47999, 48001)},
        ShiftCase{"MidpointAtTheKeepZoneEndIsNotKept", item("a", 27079, 27081), kMiddle, std::nullopt},
        ShiftCase{"InferredEndIsKeptByItsStart", inferred(item("a", 26900, 27500)), kMiddle,
                  inferred(kept("a", 47900, 48500))},
        ShiftCase{"InferredEndStartingInTheOverlapIsKept", inferred(item("a", 27079, 27500)), kMiddle,
                  inferred(kept("a", 48079, 48500))},
        ShiftCase{"InferredEndStartingAfterTheZoneIsNotKept", inferred(item("a", 27080, 27100)), kMiddle,
                  std::nullopt},
        ShiftCase{"AnyNonFalseInferredFlagCounts", inferred(item("a", 26900, 27500), "yes"), kMiddle,
                  inferred(kept("a", 47900, 48500), "yes")},
        ShiftCase{"FalseLikeInferredFlagUsesTheMidpoint", inferred(item("a", 27070, 27500), 0), kMiddle,
                  std::nullopt},
        ShiftCase{"LastWindowClampsToTheAudioEnd", item("a", 24500, 25500), kLast, kept("a", 69500, 70000)},
        ShiftCase{"NoOverlapPastTheAudioEnd", item("a", 25200, 25400), kLast, std::nullopt},
        ShiftCase{"MissingTimesBecomeOneMillisecond", item("a", nullptr, nullptr), kFirst, kept("a", 0, 1)},
        ShiftCase{"EndBeforeStartIsWidened", item("a", 5, -3), kFirst, kept("a", 5, 6)},
        ShiftCase{"NumericTextTimesAreRead", item("a", "100.9", "200"), kFirst, kept("a", 100, 200)},
        ShiftCase{"LeadingSpaceIsStripped", item(" hello", 100, 200), kFirst, kept("hello", 100, 200)},
        ShiftCase{"WordStartMarkerStays", item("\u2581he", 100, 200), kFirst, kept("\u2581he", 100, 200)},
        ShiftCase{"BlankTextIsDropped", item(" \t", 100, 200), kFirst, std::nullopt},
        ShiftCase{"NonMappingIsDropped", Json::array({"a", 1, 2}), kFirst, std::nullopt}),
    [](const auto& info) { return row_name(info.param.name); });

TEST(KeepAndShift, KeptItemKeepsItsOtherKeysInPlace) {
    Json source = Json::object();
    source["confidence"] = 0.5;
    source["end"] = 200;
    source["text"] = " x ";
    source["is_inferred_end"] = true;
    const auto got = detail::shift_committed_timed_item(source, kFirst, 70000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(), R"({"confidence":0.5,"end":200,"text":"x","is_inferred_end":true,"start":0})");
}

TEST(KeepAndShift, FirstWindowHasNoOverlapBeforeZeroAndTheLastNoneAfterTheEnd) {
    EXPECT_EQ(detail::seam_keep_zone(kFirst, 70000), (CommitWindow{0, 24080, 0, 27000}));
    EXPECT_EQ(detail::seam_keep_zone(kMiddle, 70000), (CommitWindow{23920, 48080, 21000, 51000}));
    EXPECT_EQ(detail::seam_keep_zone(kLast, 70000), (CommitWindow{47920, 70000, 45000, 70000}));
}

struct SegmentCase {
    const char* name;
    Json input;
    std::optional<Json> expected;
};

class SegmentClip : public ::testing::TestWithParam<SegmentCase> {};
TEST_P(SegmentClip, ClipsToTheCommitSpanWithoutWordLists) {
    const auto got = detail::shift_committed_segment(GetParam().input, kMiddle, 70000);
    ASSERT_EQ(got.has_value(), GetParam().expected.has_value()) << (got ? got->dump() : "none");
    if (got) {
        EXPECT_EQ(got->dump(), GetParam().expected->dump());
    }
}
INSTANTIATE_TEST_SUITE_P(
    Table, SegmentClip,
    ::testing::Values(
        SegmentCase{"OverlapIsKept",
                    Json::parse(R"({"text":" hi ","start":1000,"end":26000,"word_timestamps":[],)"
                                R"("word_timestamps_count":0,"speaker":"S"})"),
                    Json::parse(R"({"text":"hi","start":24000,"end":47000,"speaker":"S"})")},
        SegmentCase{"SegmentBeforeTheSpanIsDropped", item("x", 100, 2900), std::nullopt},
        SegmentCase{"OneMillisecondOverlapIsKept", item("x", 100, 3001), kept("x", 24000, 24001)},
        SegmentCase{"SegmentAfterTheSpanIsDropped", item("x", 30000, 30000), std::nullopt}),
    [](const auto& info) { return row_name(info.param.name); });

// ---- Window text and matching form --------------------------------------

Json words_of(const std::vector<Json>& texts) {
    Json words = Json::array();
    for (const Json& text : texts) words.push_back(item(text, 0, 1));
    return words;
}

struct JoinCase {
    const char* name;
    std::vector<Json> texts;
    std::string expected;
};

class WindowText : public ::testing::TestWithParam<JoinCase> {};
TEST_P(WindowText, GluesPunctuationToTheWordBefore) {
    EXPECT_EQ(detail::join_word_texts(words_of(GetParam().texts)), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Table, WindowText,
    ::testing::Values(JoinCase{"ClosingPunctuation", {"Hello", ",", "world", "!"}, "Hello, world!"},
                      JoinCase{"Brackets", {"(", "aside", ")"}, "( aside)"},
                      JoinCase{"Percent", {"50", "%"}, "50%"},
                      JoinCase{"HyphenHasNoAlphanumeric", {"well", "-", "known"}, "well- known"},
                      JoinCase{"VulgarFractionIsNumeric", {"x", "\u00bd"}, "x \u00bd"},
                      JoinCase{"LeadingPunctuationStaysItsOwnPart", {"\u2026", "and"}, "\u2026 and"},
                      JoinCase{"WhiteSpaceOnlyIsSkipped", {"a", "  ", "b"}, "a b"},
                      JoinCase{"NumbersAsText", {"take", 5}, "take 5"},
                      JoinCase{"NoWords", {}, ""}),
    [](const auto& info) { return row_name(info.param.name); });

struct NormalizeCase {
    const char* name;
    std::string word;
    std::string expected;
};

class BoundaryWord : public ::testing::TestWithParam<NormalizeCase> {};
TEST_P(BoundaryWord, MatchesIgnoringCaseAndSurroundingPunctuation) {
    EXPECT_EQ(detail::normalize_boundary_word(GetParam().word), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Table, BoundaryWord,
    ::testing::Values(NormalizeCase{"QuotedExclamation", "  \"Wow!\" ", "wow"},
                      NormalizeCase{"EmDash", "wait\u2014", "wait"},
                      NormalizeCase{"GuillemetsStay", "\u00abOui\u00bb", "\u00aboui\u00bb"},
                      NormalizeCase{"UncoveredSpaceStays", "- ,", " "},
                      NormalizeCase{"Parenthesised", "(Yes!)", "yes"},
                      NormalizeCase{"TrailingComma", "Hello,", "hello"},
                      NormalizeCase{"LeadingApostrophe", "'tis", "tis"},
                      NormalizeCase{"InnerApostropheStays", "don't", "don't"},
                      NormalizeCase{"LoneEllipsis", "\u2026", ""},
                      NormalizeCase{"TypographicQuotesStay", "\u201cHi\u201d", "\u201chi\u201d"},
                      NormalizeCase{"FullLowerCase", "\u00c9COLE", "\u00e9cole"}),
    [](const auto& info) { return row_name(info.param.name); });

// ---- Seam de-duplication and pruning ----------------------------------

struct DedupeCase {
    const char* name;
    Json words;
    std::vector<std::string> kept_texts;
    std::vector<SeamKey> dropped;
};

class SeamDedupe : public ::testing::TestWithParam<DedupeCase> {};
TEST_P(SeamDedupe, DropsTheLaterCopyOfOverlappingEqualWords) {
    const auto [kept_words, dropped] = detail::dedupe_chunk_boundary_words(GetParam().words);
    std::vector<std::string> texts;
    for (const Json& w : kept_words) texts.push_back(w["text"]);
    EXPECT_EQ(texts, GetParam().kept_texts);
    EXPECT_EQ(dropped, GetParam().dropped);
}
INSTANTIATE_TEST_SUITE_P(
    Table, SeamDedupe,
    ::testing::Values(
        DedupeCase{"SameWordFromTwoWindows",
                   Json::array({item("The,", 23950, 24150), item("the", 23900, 24080)}),
                   {"the"},
                   {{"the", 23950, 24150}}},
        DedupeCase{"RepetitionWithSeparateRangesStays",
                   Json::array({item("the", 1000, 1200), item("the", 1300, 1500)}),
                   {"the", "the"},
                   {}},
        DedupeCase{"TouchingIsNotOverlapping", Json::array({item("so", 1000, 1200), item("so", 1200, 1400)}),
                   {"so", "so"},
                   {}},
        DedupeCase{"ComparedWithTheLastKeptOnly",
                   Json::array({item("a", 0, 500), item("a", 100, 600), item("a", 550, 700)}),
                   {"a", "a"},
                   {{"a", 100, 600}}},
        DedupeCase{"ExactDuplicateLosesTheLaterCopy",
                   Json::array({item("Same", 10, 20), item("same", 10, 20)}),
                   {"Same"},
                   {{"same", 10, 20}}},
        DedupeCase{"PunctuationOnlyNeverMatches",
                   Json::array({item("...", 0, 500), item("\u2026", 100, 600)}),
                   {"...", "\u2026"},
                   {}}),
    [](const auto& info) { return row_name(info.param.name); });

Json window_segment(const std::vector<Json>& words) {
    Json list = Json::array();
    for (const Json& w : words) list.push_back(w);
    Json segment = Json::object();
    segment["text"] = detail::join_word_texts(list);
    segment["start"] = words.front()["start"];
    segment["end"] = words.back()["end"];
    segment["word_timestamps"] = list;
    segment["word_timestamps_count"] = list.size();
    return segment;
}

TEST(SeamPruning, AnExactDuplicateKeepsOneCopyInSegmentsAndTranscript) {
    // Two windows on the same frame grid time the seam word identically.
    const Json first = window_segment({item("one", 20000, 20300), item("seam", 23900, 24200)});
    const Json second = window_segment({item("seam", 23900, 24200), item("two", 26000, 26300)});
    Json words = Json::array();
    for (const Json& segment : {first, second}) {
        for (const Json& w : segment["word_timestamps"]) words.push_back(w);
    }
    const auto [kept_words, dropped] = detail::dedupe_chunk_boundary_words(words);
    ASSERT_EQ(dropped, (std::vector<SeamKey>{{"seam", 23900, 24200}}));
    const auto [segments, text] = detail::prune_dropped_words_from_segments(Json::array({first, second}), dropped);
    EXPECT_EQ(text, "one seam two");
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0], first) << "the copy the word list kept stays where it was";
    EXPECT_EQ(segments[1].dump(),
              R"({"text":"two","start":26000,"end":26300,"word_timestamps":[{"text":"two","start":26000,)"
              R"("end":26300}],"word_timestamps_count":1})");
    EXPECT_EQ(kept_words.size(), 3u);
}

TEST(SeamPruning, RemovesDroppedCopiesAndLeavesOutEmptiedSegments) {
    const Json first = window_segment({item("hello", 23700, 24200)});
    const Json second = window_segment({item("Hello,", 23900, 24300)});
    const Json second_more = window_segment({item("Hello,", 23900, 24300), item("there", 24400, 24700)});
    Json plain = item("no word list", 30000, 31000);
    const std::vector<SeamKey> dropped{{"hello", 23900, 24300}};

    auto [alone, alone_text] = detail::prune_dropped_words_from_segments(Json::array({first, second, plain}), dropped);
    EXPECT_EQ(alone, Json::array({first, plain}));
    EXPECT_EQ(alone_text, "hello no word list");

    auto [shared, shared_text] = detail::prune_dropped_words_from_segments(Json::array({first, second_more}), dropped);
    ASSERT_EQ(shared.size(), 2u);
    EXPECT_EQ(shared[1]["text"], "there");
    EXPECT_EQ(shared[1]["start"], 24400);
    EXPECT_EQ(shared[1]["word_timestamps_count"], 1);
    EXPECT_EQ(shared_text, "hello there");
}

TEST(SeamPruning, RebuiltSegmentKeepsItsKeysInPlaceAndAppendsMissingOnes) {
    Json segment = Json::object();
    segment["speaker"] = "S1";
    segment["end"] = 0;
    segment["word_timestamps"] = Json::array({item("a", 10, 20), item("b", 30, 40)});
    const auto [segments, text] =
        detail::prune_dropped_words_from_segments(Json::array({segment}), {{"a", 10, 20}, {"a", 10, 20}});
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].dump(),
              R"({"speaker":"S1","end":40,"word_timestamps":[{"text":"b","start":30,"end":40}],)"
              R"("word_timestamps_count":1,"text":"b","start":30})");
    EXPECT_EQ(text, "b");
}

// ---- The window loop, with a stand-in recogniser ----------------------

// Deterministic broadband noise, never quiet.
std::vector<float> noise(std::int64_t ms) {
    std::vector<float> pcm(static_cast<std::size_t>(ms) * 16);
    std::uint32_t state = 12345;
    for (float& sample : pcm) {
        state = state * 1664525u + 1013904223u;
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
    StandInRecogniser(std::span<const float> recording, std::vector<SpokenWord> script)
        : recording_(recording), script_(std::move(script)) {}

    std::vector<std::int64_t> timing_offsets;  // by call; 0 when absent
    std::vector<std::string> languages;        // by call; "" when absent
    std::vector<int> wordless_calls;           // calls that report segments only
    std::optional<std::size_t> cancel_inside_call;

    struct Call {
        std::int64_t start_ms;
        std::int64_t end_ms;
        bool got_progress;
        bool got_abort_check;
    };
    std::vector<Call> calls;

    detail::SliceDecoder decoder() {
        return [this](std::span<const float> samples, const ParakeetAbortCheck& abort_check,
                      const ParakeetProgressCallback& on_progress) {
            return decode(samples, abort_check, on_progress);
        };
    }

private:
    Json decode(std::span<const float> samples, const ParakeetAbortCheck& abort_check,
                const ParakeetProgressCallback& on_progress) {
        const std::size_t index = calls.size();
        const auto start_ms = static_cast<std::int64_t>(samples.data() - recording_.data()) / 16;
        const auto length_ms = static_cast<std::int64_t>(samples.size()) / 16;
        calls.push_back({start_ms, start_ms + length_ms, static_cast<bool>(on_progress),
                         static_cast<bool>(abort_check)});
        if (cancel_inside_call == index) throw JobCancelled();
        const std::int64_t offset = index < timing_offsets.size() ? timing_offsets[index] : 0;

        Json words = Json::array();
        std::vector<std::string> texts;
        for (const SpokenWord& w : script_) {
            if (w.start < start_ms || w.start >= start_ms + length_ms) continue;
            const std::int64_t local_start = std::max<std::int64_t>(0, w.start - start_ms + offset);
            words.push_back(item(w.text, local_start, local_start + (w.end - w.start)));
            texts.push_back(w.text);
        }
        std::string text;
        for (const auto& t : texts) text += (text.empty() ? "" : " ") + t;
        Json payload = Json::object();
        payload["text"] = text;
        payload["segments"] = Json::array();
        if (!text.empty()) payload["segments"].push_back(item(text, 0, length_ms));
        payload["duration_ms"] = length_ms;
        payload["language"] = index < languages.size() ? languages[index] : "";
        const bool wordless = std::find(wordless_calls.begin(), wordless_calls.end(), static_cast<int>(index)) !=
                              wordless_calls.end();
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

class CapturedLog : public LogHandler {
public:
    void write_record(const LogRecord& record) override { records.push_back(record); }
    std::vector<LogRecord> records;
};

class WindowLoop : public ::testing::Test {
protected:
    void SetUp() override {
        reset_logging_for_tests();
        log_ = std::make_shared<CapturedLog>();
        add_root_log_handler(log_);
        set_root_log_level(LogLevel::Info);
    }
    void TearDown() override { reset_logging_for_tests(); }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : log_->records) out.push_back(r.message);
        return out;
    }

    std::shared_ptr<CapturedLog> log_;
};

std::vector<std::string> texts_of(const Json& list) {
    std::vector<std::string> texts;
    for (const Json& entry : list) texts.push_back(entry["text"]);
    return texts;
}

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
    EXPECT_EQ(payload.dump(),
              R"({"text":"","segments":[],"duration_ms":61000,"language":"","stats":{"audioMs":61000,)"
              R"("subChunks":3,"commitWindowTargetMs":24000,"decodeContextLeftMs":3000,)"
              R"("decodeContextRightMs":3000}})");
}

TEST_F(WindowLoop, AudioUpToTheChunkSizeIsOneDecodeWithTheCallersCallbacks) {
    for (const std::int64_t ms : {20001, 30000}) {
        const auto pcm = noise(ms);
        StandInRecogniser recogniser(pcm, {{"hi", 1000, 1300}});
        int partials = 0;
        const Json payload = detail::transcribe_in_commit_windows(
            pcm, recogniser.decoder(),
            {.on_progress = [](double) {}, .abort_check = [] { return false; },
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
    const std::vector<float> eight(8, 0.1f);
    StandInRecogniser recogniser(eight, {});
    for (std::span<const float> pcm : {std::span<const float>(), std::span<const float>(eight)}) {
        Json payload = detail::transcribe_in_commit_windows(pcm, recogniser.decoder(), {});
        EXPECT_EQ(payload.dump(), R"({"text":"","segments":[],"duration_ms":0,"language":"","stats":{"audioMs":0}})");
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
    const std::vector<SpokenWord> script{
        {"alpha", 10000, 10300},  {"bravo", 23700, 24100}, {"charlie", 23860, 24160},
        {"delta", 47760, 48000},  {"echo", 47880, 48080},  {"foxtrot", 55000, 55300}};
    for (const std::int64_t shift : {-40, 0, 40}) {
        SCOPED_TRACE("second window timed " + std::to_string(shift) + " ms apart");
        StandInRecogniser recogniser(pcm, script);
        recogniser.timing_offsets = {0, shift, 0};
        const Json payload = detail::transcribe_in_commit_windows(pcm, recogniser.decoder(), {});
        const std::vector<std::string> all{"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};
        EXPECT_EQ(texts_of(payload["words"]), all);
        EXPECT_EQ(payload["text"], "alpha bravo charlie delta echo foxtrot");
        std::vector<std::string> in_segments;
        for (const Json& segment : payload["segments"]) {
            for (const auto& t : texts_of(segment["word_timestamps"])) in_segments.push_back(t);
        }
        EXPECT_EQ(in_segments, all);
        EXPECT_EQ(texts_of(payload["tokens"]), all);
        for (std::size_t i = 0; i < script.size(); ++i) {
            EXPECT_NEAR(payload["words"][i]["start"].get<double>(), script[i].start, 40) << script[i].text;
        }
    }
}

TEST_F(WindowLoop, SeamDuplicatesAreLoggedOnceWithTheirCount) {
    const auto pcm = recording_61s();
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
    EXPECT_EQ(partial_texts, (std::vector<std::string>{"context", "context", "context"}));
}

TEST_F(WindowLoop, AWindowWithoutWordsFallsBackToItsClippedSegments) {
    const auto pcm = recording_61s();
    StandInRecogniser recogniser(pcm, {{"first", 5000, 5300}, {"second", 30000, 30300}});
    recogniser.wordless_calls = {1};
    const Json payload = detail::transcribe_in_commit_windows(pcm, recogniser.decoder(), {});
    ASSERT_EQ(payload["segments"].size(), 2u);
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
    EXPECT_EQ(segment_counts, (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_EQ(transcripts, (std::vector<std::string>{"one", "one two", "one two three"}));
}

TEST_F(WindowLoop, FirstReportedLanguageWins) {
    const auto pcm = recording_61s();
    StandInRecogniser recogniser(pcm, {});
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
    EXPECT_THROW(detail::transcribe_in_commit_windows(pcm, recogniser.decoder(), {}), JobCancelled);
}

TEST_F(WindowLoop, ThrowingCallbacksAreLoggedOrIgnoredAndDecodingGoesOn) {
    const auto pcm = recording_61s();
    StandInRecogniser recogniser(pcm, {{"one", 5000, 5300}, {"two", 30000, 30300}, {"three", 50000, 50300}});
    const Json payload = detail::transcribe_in_commit_windows(
        pcm, recogniser.decoder(),
        {.on_progress = [](double) { throw std::runtime_error("display gone"); },
         .on_partial_transcript = [](const std::string&) { throw std::runtime_error("boom"); },
         .on_partial_segments = [](const Json&) { throw JobCancelled(); }});
    EXPECT_EQ(payload["text"], "one two three");
    ASSERT_EQ(log_->records.size(), 6u);
    for (std::size_t i = 0; i < 6; i += 2) {
        EXPECT_EQ(log_->records[i].message, "on_partial_segments callback failed");
        EXPECT_EQ(log_->records[i + 1].message, "on_partial_transcript callback failed");
        EXPECT_EQ(log_->records[i + 1].level, LogLevel::Error);
        EXPECT_NE(log_->records[i + 1].trace.find("boom"), std::string::npos);
    }
}

// ---- The service without a recogniser ---------------------------------

// Each test gets its own per-user data folder and its own read-only models
// folder (through the environment variable), so no model from elsewhere is
// seen.
class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (root_.path() / "data").c_str(), 1);
        std::filesystem::create_directories(bundled_);
        ::setenv("VANTREL_SUBTITLES_PARAKEET_MODELS_DIR", bundled_.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("VANTREL_SUBTITLES_PARAKEET_MODELS_DIR"); }

    void add_bundled_model(const std::string& name) {
        std::filesystem::create_directories(bundled_ / name);
        std::ofstream(bundled_ / name / "tokens.txt") << "<blk> 0\n";
    }
    std::filesystem::path user_models() const {
        return root_.path() / "data" / "Vantrel Subtitles" / "parakeet-models";
    }

    TemporaryDirectory root_;
    std::filesystem::path bundled_ = root_.path() / "bundled";
};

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
    EXPECT_EQ(ParakeetService().resolve_model(GetParam().metadata), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveModel,
    ::testing::Values(MetadataCase{"NoMetadata", nullptr, "first-model"},
                      MetadataCase{"EmptyMapping", Json::object(), "first-model"},
                      MetadataCase{"FalseLikeNonMapping", "", "first-model"},
                      MetadataCase{"StrippedName", Json{{"parakeet_model", "  mine "}}, "mine"},
                      MetadataCase{"EmptyFallsThroughToLocal",
                                   Json{{"parakeet_model", ""}, {"local_model", "local"}}, "local"},
                      MetadataCase{"ZeroCountsAsEmpty", Json{{"parakeet_model", 0}}, "first-model"},
                      MetadataCase{"NumberInTextForm", Json{{"local_model", 7}}, "7"}),
    [](const auto& info) { return row_name(info.param.name); });

TEST_F(ServiceFixture, ResolveModelWithoutModelsOrMetadataIsEmptyAndRejectsNonMappings) {
    ParakeetService service;
    EXPECT_EQ(service.resolve_model(), "");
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
    std::filesystem::create_symlink(loop, loop);
    for (const std::string& ignored : {std::string(), std::string("/nonexistent/vantrel-models"), loop.string(),
                                      (loop / "models").string()}) {
        ::setenv("VANTREL_SUBTITLES_PARAKEET_MODELS_DIR", ignored.c_str(), 1);
        EXPECT_EQ(detail::resolve_bundled_parakeet_models_dir(fallback), fallback) << ignored;
    }
    EXPECT_EQ(ParakeetService().model_manager.bundled_dir(), user_models()) << "no candidate: the user folder";
}

TEST(ReadOnlyModelCandidates, FollowTheEnvironmentTheExecutableAndTheInstallLocation) {
    using std::filesystem::path;
    EXPECT_EQ(detail::bundled_models_dir_candidates("rel/models", "/proj/build/src", "/proj/build", "/proj"),
              (std::vector<path>{"rel/models", "/proj/build/src/models/parakeet", "/proj/models/parakeet"}));
    EXPECT_EQ(detail::bundled_models_dir_candidates("", "/opt/vantrel/bin", "/proj/build", "/proj"),
              (std::vector<path>{"/opt/vantrel/bin/models/parakeet",
                                 "/opt/vantrel/share/vantrel-subtitles/models/parakeet"}));
    EXPECT_EQ(detail::bundled_models_dir_candidates(std::nullopt, "/proj/buildx", "/proj/build", "/proj"),
              (std::vector<path>{"/proj/buildx/models/parakeet", "/proj/share/vantrel-subtitles/models/parakeet"}))
        << "a sibling folder of the same prefix is not the build folder";
}

}  // namespace
}  // namespace vantrel_subtitles::core::parakeet
