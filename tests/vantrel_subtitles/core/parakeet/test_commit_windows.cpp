// The rules of a windowed decode: commit window planning, keep-and-shift,
// window text, and seam de-duplication and pruning. The loop that applies
// them is tested in test_service.cpp.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/timed_items.h"
#include "vantrel_subtitles/core/parakeet/commit_windows.h"

namespace vantrel_subtitles::core::parakeet {
namespace {

using vantrel_test::timed_item;

using detail::SeamKey;

// Turns a row's name into the std::string that GoogleTest wants from a name generator. The name
// becomes part of the test's name, so it must be unique in its table and hold letters and digits
// only.
std::string row_name(const char* name) { return name; }

// Every table row prints as its name in failure messages.
template <typename Case>
requires requires(const Case& c) { c.name; }
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// case types. The constraint limits it to types with a name member; other types keep their usual
// printing.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// ---- Commit boundaries -------------------------------------------------

struct BoundaryCase {
    const char* name;
    std::int64_t audio_ms;
    // Candidate cut points in milliseconds; rows also pass repeated ones and ones outside the
    // audio.
    std::vector<std::int64_t> splits;
    std::int64_t target_ms;
    // The boundaries include 0 and the audio's end, so n windows give n + 1 numbers; empty or
    // negative audio gives just 0.
    std::vector<std::int64_t> expected;
};

class CommitBoundaries : public ::testing::TestWithParam<BoundaryCase> {};
TEST_P(CommitBoundaries, PreferSplitPointsWithinTheTarget) {
    const auto& c = GetParam();
    EXPECT_EQ(detail::build_commit_boundaries(c.audio_ms, c.splits, c.target_ms), c.expected);
}
// With a target of 24000 and a split at 30000, the first step finds no split within reach and goes
// to 24000. From there 30000 is near enough and is taken, the next step gives 54000, and the
// audio's end closes the list at 60000. A split at 25000 lies just 1000 after the boundary at
// 24000 and is passed over. The last span has no such minimum: 48000 to 48500 is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, CommitBoundaries,
    ::testing::Values(
        BoundaryCase{"NoAudioGivesOnlyZero", 0, {5000}, 24000, {0}},
        BoundaryCase{"NegativeAudioGivesOnlyZero", -5, {}, 24000, {0}},
        BoundaryCase{"ShortAudioIsOneWindow", 20000, {}, 24000, {0, 20000}},
        BoundaryCase{"ExactMultipleOfTarget", 48000, {}, 24000, {0, 24000, 48000}},
        BoundaryCase{"ShortLastSpanIsAllowed", 48500, {}, 24000, {0, 24000, 48000, 48500}},
        BoundaryCase{"StepsOfTheTarget", 50000, {}, 24000, {0, 24000, 48000, 50000}},
        BoundaryCase{"SplitsOutsideTheAudioAreIgnored", 60000, {0, 60000, -3, 70000}, 24000, {0, 24000, 48000, 60000}},
        BoundaryCase{"SplitsWithinTargetAreTaken", 60000, {20000, 40000}, 24000, {0, 20000, 40000, 60000}},
        BoundaryCase{
            "SplitTooCloseToTheLastIsPassedOver", 60000, {20000, 21000, 40000}, 24000, {0, 20000, 40000, 60000}},
        BoundaryCase{"WalkStepsThenTakesTheSplit", 60000, {30000}, 24000, {0, 24000, 30000, 54000, 60000}},
        BoundaryCase{"SplitJustBeyondAStepIsPassedOver", 60000, {25000}, 24000, {0, 24000, 48000, 60000}},
        BoundaryCase{"WalkNeverLooksAheadToASplit", 100000, {50000}, 24000, {0, 24000, 48000, 72000, 96000, 100000}},
        BoundaryCase{"SplitNearTheEndLeavesAShortTail", 60000, {58000}, 24000, {0, 24000, 48000, 58000, 60000}},
        BoundaryCase{"RepeatedSplitsCountOnce", 60000, {30000, 30000, 30000}, 24000, {0, 24000, 30000, 54000, 60000}},
        BoundaryCase{"MinimumCommitIsCappedAtHalfTheTarget", 10000, {2500}, 4000, {0, 2500, 6500, 10000}}),
    [](const auto& info) { return row_name(info.param.name); });

// ---- Decode spans ------------------------------------------------------

struct DecodeCase {
    const char* name;
    // The span whose words the window is to deliver, and the length of the whole recording.
    std::int64_t commit_start, commit_end, audio_ms;
    // The span to decode: the commit span with context added on both sides, within the audio.
    std::int64_t expected_start, expected_end;
};

class DecodeBounds : public ::testing::TestWithParam<DecodeCase> {};
TEST_P(DecodeBounds, AddContextInWholeSecondsUpToTheDecodeLimit) {
    const auto& c = GetParam();
    // 3000 ms of context on the left, the same on the right, and at most 30000 ms in all unless
    // the commit span itself is longer.
    const auto got = detail::rounded_decode_bounds(c.commit_start, c.commit_end, c.audio_ms, 3000, 3000, 30000);
    EXPECT_EQ(got, std::make_pair(c.expected_start, c.expected_end));
}
// For 24500 to 48500 the context reaches 21500 to 51500, whole seconds make that 21000 to 52000,
// and the limit of 30000 cuts the end back to 51000. For 1500 to 31000 a decode from 0 would have
// to stop at 30000, inside the commit span, so the start moves up to 1000 instead. A commit span
// of 35000 exceeds the limit by itself and is decoded as it stands, without context.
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
    // The four numbers of a window are commit start and end, then decode start and end. Commit
    // spans meet without gaps; decode spans overlap.
    std::vector<CommitWindow> expected;
};

class WindowPlan : public ::testing::TestWithParam<PlanCase> {};
TEST_P(WindowPlan, CoversTheAudioWithContextAroundEachCommitSpan) {
    const auto& c = GetParam();
    // No target or context is passed, so the rows also pin the defaults: changing those changes
    // the expected windows.
    EXPECT_EQ(detail::plan_commit_windows(c.audio_ms, c.splits), c.expected);
}
// For 30001 ms without splits the boundaries are 0, 24000 and 30001. The first window decodes up
// to 27000; the second starts at 21000 and stops at the audio's end, 30001, which is not rounded
// up. A split at 15000 replaces the step to 24000, and the remaining 15001 ms fit into one window.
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
// Ends with the 70000 ms recording that the tests below assume, so it has no context on the right.
constexpr CommitWindow kLast{48000, 70000, 45000, 70000};
// Its decode span starts at 0, so times in this window are already times in the recording.
constexpr CommitWindow kFirst{0, 24000, 0, 27000};

// The flag is a Json value so that rows can pass things other than a boolean, such as "yes" or 0.
// It is added as the last key, which matters because dumps are compared.
Json inferred(Json j, Json flag = true) {
    j["is_inferred_end"] = std::move(flag);
    return j;
}

// An expected item, with its times on the recording's timeline; timed_item in the input column
// counts from the window's decode start.
Json kept(const std::string& text, std::int64_t start, std::int64_t end) { return timed_item(text, start, end); }

struct ShiftCase {
    const char* name;
    Json input;
    CommitWindow window;
    // None means that the window does not keep the item.
    std::optional<Json> expected;
};

class KeepAndShift : public ::testing::TestWithParam<ShiftCase> {};
TEST_P(KeepAndShift, KeepsWhatBelongsToTheWindowOnTheRecordingsTimeline) {
    const auto& c = GetParam();
    // A copy taken before the call, to show at the end that the input was left alone.
    const Json before = c.input;
    // Times move by the decode start: 2900 to 3200 in the middle window becomes 23900 to 24200,
    // and its midpoint 24050 lies in the keep zone. 2800 to 3040 has its midpoint exactly at 23920
    // and stays; with an end of 3038 it falls to 23919 and goes. An item with an inferred end is
    // judged by its start instead, so 27079 (48079) stays and 27080 (48080) goes.
    const auto got = detail::shift_committed_timed_item(c.input, c.window, 70000);
    // This has to be an ASSERT: if just one side held a value, the code below would read an empty
    // optional.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? got->dump() : "none");
    if (got) {
        // Comparing the dumps pins the order of the keys as well as their values.
        EXPECT_EQ(got->dump(), c.expected->dump());
    }
    EXPECT_EQ(c.input, before) << "the source item is never changed";
}
// The interior seams of the middle window: its keep zone is [23920, 48080).
INSTANTIATE_TEST_SUITE_P(
    Table, KeepAndShift,
    ::testing::Values(
        ShiftCase{"MidpointInsideIsKept", timed_item("a", 2900, 3200), kMiddle, kept("a", 23900, 24200)},
        ShiftCase{"MidpointInTheLeftSeamOverlapIsKept", timed_item("a", 2800, 3150), kMiddle, kept("a", 23800, 24150)},
        ShiftCase{"MidpointAtTheKeepZoneStartIsKept", timed_item("a", 2800, 3040), kMiddle, kept("a", 23800, 24040)},
        ShiftCase{"MidpointBeforeTheKeepZoneIsNotKept", timed_item("a", 2800, 3038), kMiddle, std::nullopt},
        ShiftCase{"LongWordKeepsItsEarlyStart", timed_item("a", 0, 6000), kMiddle, kept("a", 21000, 27000)},
        ShiftCase{"EndOfCommitSpanIsKept", timed_item("a", 26500, 27000), kMiddle, kept("a", 47500, 48000)},
        ShiftCase{"MidpointInTheRightSeamOverlapIsKept", timed_item("a", 26999, 27001), kMiddle,
                  kept("a", 47999, 48001)},
        ShiftCase{"MidpointAtTheKeepZoneEndIsNotKept", timed_item("a", 27079, 27081), kMiddle, std::nullopt},
        ShiftCase{"InferredEndIsKeptByItsStart", inferred(timed_item("a", 26900, 27500)), kMiddle,
                  inferred(kept("a", 47900, 48500))},
        ShiftCase{"InferredEndStartingInTheOverlapIsKept", inferred(timed_item("a", 27079, 27500)), kMiddle,
                  inferred(kept("a", 48079, 48500))},
        ShiftCase{"InferredEndStartingAfterTheZoneIsNotKept", inferred(timed_item("a", 27080, 27100)), kMiddle,
                  std::nullopt},
        ShiftCase{"AnyNonFalseInferredFlagCounts", inferred(timed_item("a", 26900, 27500), "yes"), kMiddle,
                  inferred(kept("a", 47900, 48500), "yes")},
        ShiftCase{"FalseLikeInferredFlagUsesTheMidpoint", inferred(timed_item("a", 27070, 27500), 0), kMiddle,
                  std::nullopt},
        ShiftCase{"LastWindowClampsToTheAudioEnd", timed_item("a", 24500, 25500), kLast, kept("a", 69500, 70000)},
        ShiftCase{"NoOverlapPastTheAudioEnd", timed_item("a", 25200, 25400), kLast, std::nullopt},
        ShiftCase{"MissingTimesBecomeOneMillisecond", timed_item("a", nullptr, nullptr), kFirst, kept("a", 0, 1)},
        ShiftCase{"EndBeforeStartIsWidened", timed_item("a", 5, -3), kFirst, kept("a", 5, 6)},
        ShiftCase{"NumericTextTimesAreRead", timed_item("a", "100.9", "200"), kFirst, kept("a", 100, 200)},
        ShiftCase{"LeadingSpaceIsStripped", timed_item(" hello", 100, 200), kFirst, kept("hello", 100, 200)},
        ShiftCase{"WordStartMarkerStays", timed_item("\u2581he", 100, 200), kFirst, kept("\u2581he", 100, 200)},
        ShiftCase{"BlankTextIsDropped", timed_item(" \t", 100, 200), kFirst, std::nullopt},
        ShiftCase{"NonMappingIsDropped", Json::array({"a", 1, 2}), kFirst, std::nullopt}),
    [](const auto& info) { return row_name(info.param.name); });

// "end" and "text" are rewritten where they stand, while the missing "start" is read as 0 and
// added at the end.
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
    // The zone widens the commit span by 80 ms on each inner side, 24000 to 24080 here, and leaves
    // the decode span as it was. At 0 and at the audio's end there is no neighbour to overlap
    // with, so those edges stay.
    EXPECT_EQ(detail::seam_keep_zone(kFirst, 70000), (CommitWindow{0, 24080, 0, 27000}));
    EXPECT_EQ(detail::seam_keep_zone(kMiddle, 70000), (CommitWindow{23920, 48080, 21000, 51000}));
    EXPECT_EQ(detail::seam_keep_zone(kLast, 70000), (CommitWindow{47920, 70000, 45000, 70000}));
}

struct SegmentCase {
    const char* name;
    Json input;
    // None when the segment has no part inside the commit span.
    std::optional<Json> expected;
};

class SegmentClip : public ::testing::TestWithParam<SegmentCase> {};
TEST_P(SegmentClip, ClipsToTheCommitSpanWithoutWordLists) {
    // Segments are clipped to the commit span itself, not to the wider keep zone that single words
    // use: 1000 to 26000 becomes 22000 to 47000 and is cut to start at 24000, not 23920.
    const auto got = detail::shift_committed_segment(GetParam().input, kMiddle, 70000);
    ASSERT_EQ(got.has_value(), GetParam().expected.has_value()) << (got ? got->dump() : "none");
    if (got) {
        EXPECT_EQ(got->dump(), GetParam().expected->dump());
    }
}
// In the first row the word list and its count disappear while "speaker" stays. One millisecond
// inside the span is enough to keep a segment: 100 to 3001 becomes 21100 to 24001, which leaves
// 24000 to 24001.
INSTANTIATE_TEST_SUITE_P(
    Table, SegmentClip,
    ::testing::Values(SegmentCase{"OverlapIsKept",
                                  Json::parse(R"({"text":" hi ","start":1000,"end":26000,"word_timestamps":[],)"
                                              R"("word_timestamps_count":0,"speaker":"S"})"),
                                  Json::parse(R"({"text":"hi","start":24000,"end":47000,"speaker":"S"})")},
                      SegmentCase{"SegmentBeforeTheSpanIsDropped", timed_item("x", 100, 2900), std::nullopt},
                      SegmentCase{"OneMillisecondOverlapIsKept", timed_item("x", 100, 3001), kept("x", 24000, 24001)},
                      SegmentCase{"SegmentAfterTheSpanIsDropped", timed_item("x", 30000, 30000), std::nullopt}),
    [](const auto& info) { return row_name(info.param.name); });

// ---- Window text and matching form --------------------------------------

Json words_of(const std::vector<Json>& texts) {
    // The texts are what the rows vary, so all words share the same range.
    Json words = Json::array();
    for (const Json& text : texts) words.push_back(timed_item(text, 0, 1));
    return words;
}

struct JoinCase {
    const char* name;
    // Json rather than std::string, so that a row can hold a number as a word's text.
    std::vector<Json> texts;
    std::string expected;
};

class WindowText : public ::testing::TestWithParam<JoinCase> {};
TEST_P(WindowText, GluesPunctuationToTheWordBefore) {
    EXPECT_EQ(detail::join_word_texts(words_of(GetParam().texts)), GetParam().expected);
}
// A part without a letter or digit is glued to the part before it, but the part after it still
// gets a blank: "well", "-", "known" gives "well- known". With nothing before it, such a part
// stands alone, as in "( aside)". The fraction counts as numeric and so keeps its blank.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowText,
    ::testing::Values(JoinCase{"ClosingPunctuation", {"Hello", ",", "world", "!"}, "Hello, world!"},
                      JoinCase{"Brackets", {"(", "aside", ")"}, "( aside)"}, JoinCase{"Percent", {"50", "%"}, "50%"},
                      JoinCase{"HyphenHasNoAlphanumeric", {"well", "-", "known"}, "well- known"},
                      JoinCase{"VulgarFractionIsNumeric", {"x", "\u00bd"}, "x \u00bd"},
                      JoinCase{"LeadingPunctuationStaysItsOwnPart", {"\u2026", "and"}, "\u2026 and"},
                      JoinCase{"WhiteSpaceOnlyIsSkipped", {"a", "  ", "b"}, "a b"},
                      JoinCase{"NumbersAsText", {"take", 5}, "take 5"}, JoinCase{"NoWords", {}, ""}),
    [](const auto& info) { return row_name(info.param.name); });

struct SegmentTextCase {
    const char* name;
    // A whole Json array, so that rows can leave "text" out or set it to null.
    Json segments;
    std::string expected;
};

class WindowTextFromSegments : public ::testing::TestWithParam<SegmentTextCase> {};
TEST_P(WindowTextFromSegments, JoinsStrippedTextsWithoutThePunctuationRule) {
    EXPECT_EQ(detail::join_segment_texts(GetParam().segments), GetParam().expected);
}
// Unlike words, a lone comma keeps its blank here. A text of 0 counts as empty and is left out,
// while 5 appears as "5"; a no-break space is stripped like any other white space.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowTextFromSegments,
    ::testing::Values(
        SegmentTextCase{"PunctuationIsNotGlued", Json::array({timed_item("Hello", 0, 1), timed_item(",", 1, 2)}),
                        "Hello ,"},
        SegmentTextCase{"TextsAreStripped", Json::array({timed_item(" a ", 0, 1), timed_item("\u00a0b\n", 1, 2)}),
                        "a b"},
        SegmentTextCase{
            "EmptyAndFalseLikeTextsAreLeftOut",
            Json::array({timed_item("", 0, 1), timed_item(0, 1, 2), timed_item(nullptr, 2, 3), timed_item("c", 3, 4)}),
            "c"},
        SegmentTextCase{"MissingTextIsLeftOut", Json::array({Json{{"start", 0}}, timed_item("d", 1, 2)}), "d"},
        SegmentTextCase{"NumbersInTextForm", Json::array({timed_item("take", 0, 1), timed_item(5, 1, 2)}), "take 5"},
        SegmentTextCase{"NoSegments", Json::array(), ""}),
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
// Outer white space goes first, then punctuation at both ends, and white space is not stripped
// again: "- ," ends as a single blank. Guillemets and typographic quotes are not among the
// stripped marks. An ellipsis alone leaves an empty form, and lower case reaches beyond ASCII.
INSTANTIATE_TEST_SUITE_P(Table, BoundaryWord,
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
    // The words of all windows in one list, not necessarily in order of time.
    Json words;
    // The original texts, not the normalised ones, in the order the function returns them.
    std::vector<std::string> kept_texts;
    // A key holds the normalised text with the start and end of the copy that was removed, which
    // is what pruning later needs to find it in the segments.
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
// The copy that starts later is dropped, wherever it stands in the list: "the" at 23900 stays
// although "The," at 23950 comes first. With equal times the first in the list stays. Each word is
// compared with the last one kept, so in the row of three the word at 550 is measured against 0 to
// 500, not against the dropped 100 to 600, and stays.
INSTANTIATE_TEST_SUITE_P(
    Table, SeamDedupe,
    ::testing::Values(DedupeCase{"SameWordFromTwoWindows",
                                 Json::array({timed_item("The,", 23950, 24150), timed_item("the", 23900, 24080)}),
                                 {"the"},
                                 {{"the", 23950, 24150}}},
                      DedupeCase{"RepetitionWithSeparateRangesStays",
                                 Json::array({timed_item("the", 1000, 1200), timed_item("the", 1300, 1500)}),
                                 {"the", "the"},
                                 {}},
                      DedupeCase{"TouchingIsNotOverlapping",
                                 Json::array({timed_item("so", 1000, 1200), timed_item("so", 1200, 1400)}),
                                 {"so", "so"},
                                 {}},
                      DedupeCase{
                          "ComparedWithTheLastKeptOnly",
                          Json::array({timed_item("a", 0, 500), timed_item("a", 100, 600), timed_item("a", 550, 700)}),
                          {"a", "a"},
                          {{"a", 100, 600}}},
                      DedupeCase{"ExactDuplicateLosesTheLaterCopy",
                                 Json::array({timed_item("Same", 10, 20), timed_item("same", 10, 20)}),
                                 {"Same"},
                                 {{"same", 10, 20}}},
                      DedupeCase{"PunctuationOnlyNeverMatches",
                                 Json::array({timed_item("...", 0, 500), timed_item("\u2026", 100, 600)}),
                                 {"...", "\u2026"},
                                 {}}),
    [](const auto& info) { return row_name(info.param.name); });

// Builds a segment as a window would deliver it, with text, range and count taken from its words.
// The list must not be empty, since front() and back() are read, and must be in order of time for
// the range to be right.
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
    const Json first = window_segment({timed_item("one", 20000, 20300), timed_item("seam", 23900, 24200)});
    const Json second = window_segment({timed_item("seam", 23900, 24200), timed_item("two", 26000, 26300)});
    Json words = Json::array();
    // Joins the words of both segments into one list, as de-duplication expects; "seam" is now in
    // it twice.
    for (const Json& segment : {first, second}) {
        for (const Json& w : segment["word_timestamps"]) words.push_back(w);
    }
    const auto [kept_words, dropped] = detail::dedupe_chunk_boundary_words(words);
    ASSERT_EQ(dropped, (std::vector<SeamKey>{{"seam", 23900, 24200}}));
    // The key fits both copies, since their times are equal. One key takes away one copy, and it
    // has to be the one in the second segment, to agree with the word list.
    const auto [segments, text] = detail::prune_dropped_words_from_segments(Json::array({first, second}), dropped);
    EXPECT_EQ(text, "one seam two");
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0], first) << "the copy the word list kept stays where it was";
    // The second segment is rebuilt around the word it has left: its start moves from 23900 to
    // 26000 and its count falls from 2 to 1.
    EXPECT_EQ(segments[1].dump(),
              R"({"text":"two","start":26000,"end":26300,"word_timestamps":[{"text":"two","start":26000,)"
              R"("end":26300}],"word_timestamps_count":1})");
    // Four words went in and one copy was dropped.
    EXPECT_EQ(kept_words.size(), 3u);
}

TEST(SeamPruning, RemovesDroppedCopiesAndLeavesOutEmptiedSegments) {
    const Json first = window_segment({timed_item("hello", 23700, 24200)});
    const Json second = window_segment({timed_item("Hello,", 23900, 24300)});
    const Json second_more = window_segment({timed_item("Hello,", 23900, 24300), timed_item("there", 24400, 24700)});
    // A segment without a word list has nothing to prune and must come through unchanged.
    Json plain = timed_item("no word list", 30000, 31000);
    // The key has the normalised form and the times of "Hello,". The "hello" at 23700 differs in
    // its times and is not touched.
    const std::vector<SeamKey> dropped{{"hello", 23900, 24300}};

    // "Hello," was the only word of the second segment, so the whole segment goes, and its text is
    // missing from the transcript too.
    auto [alone, alone_text] = detail::prune_dropped_words_from_segments(Json::array({first, second, plain}), dropped);
    EXPECT_EQ(alone, Json::array({first, plain}));
    EXPECT_EQ(alone_text, "hello no word list");

    // Here "there" is left, so the segment stays and starts at that word, 24400 instead of 23900.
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
    // Does not match the words on purpose of the check: the rebuilt segment must take 40 from its
    // last word.
    segment["end"] = 0;
    segment["word_timestamps"] = Json::array({timed_item("a", 10, 20), timed_item("b", 30, 40)});
    // The same key is given twice but there is one such word; the spare key must not remove
    // anything else.
    const auto [segments, text] =
        detail::prune_dropped_words_from_segments(Json::array({segment}), {{"a", 10, 20}, {"a", 10, 20}});
    ASSERT_EQ(segments.size(), 1u);
    // "speaker", "end" and "word_timestamps" keep their places, and the keys the source lacked
    // follow in the order count, text, start.
    EXPECT_EQ(segments[0].dump(), R"({"speaker":"S1","end":40,"word_timestamps":[{"text":"b","start":30,"end":40}],)"
                                  R"("word_timestamps_count":1,"text":"b","start":30})");
    EXPECT_EQ(text, "b");
}

}  // namespace
}  // namespace vantrel_subtitles::core::parakeet
