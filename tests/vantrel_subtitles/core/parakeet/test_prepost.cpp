/*
 * Checks how raw recogniser output becomes the payload with text, segments, words and tokens,
 * mostly through tables of input and expected result. Inputs are built as JSON with times in
 * seconds, while expected items come from timed_ms in whole milliseconds, so the conversion and
 * its rounding are part of what the tables compare. The tests climb from single values to token
 * ends, segment lists and text helpers, and finish with the complete payload, whose expected
 * numbers follow from the rules pinned earlier. An audio length of zero or less stands for an
 * unknown length, which switches off clamping. The tests share no mutable state and can run in any
 * order.
 */
#include "vantrel_subtitles/core/parakeet/prepost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/timed_items.h"

namespace core = vantrel_subtitles::core;
namespace parakeet = vantrel_subtitles::core::parakeet;
using core::Json;

namespace {

using vantrel_test::timed_ms;

// A macro and not a constant, because the tables rely on adjacent string literals being joined: WS
// "Hel" becomes one literal with the marker in front.
#define WS "\u2581"

// NaN and infinity enter the tables as real numbers, next to rows that spell them as text, so that
// both the numeric and the text path have to refuse them.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// Pushing the items one at a time yields an array whatever they hold. A braced Json value can turn
// into a mapping when its items are pairs that begin with a string, which would silently change a
// row's input.
Json list(std::initializer_list<Json> items) {
    Json array = Json::array();
    for (const Json& item : items) {
        array.push_back(item);
    }
    return array;
}

// Times are written in ms in the tables and handed over in seconds, as the
// recogniser reports them.
Json secs(std::initializer_list<double> ms) {
    Json array = Json::array();
    for (const double value : ms) {
        // Many quotients, such as 240 / 1000.0, have no exact binary form, so the expected whole
        // milliseconds are reached only if the code under test rounds the product and does not
        // truncate it.
        array.push_back(value / 1000.0);
    }
    return array;
}

// The adapted result of one decode, with every field present.
struct Adapted {
    // The fields are Json and not strings or vectors, so a test can put a number or null where a
    // text belongs. The defaults let a test name just the fields it needs, but designated
    // initialisers must follow the declaration order, so moving a field here can break callers
    // further down.
    Json text = "";
    Json tokens = Json::array();
    Json timestamps = Json::array();
    Json durations = Json::array();
    Json words = Json::array();
    Json language = "";
    Json segments = Json::array();

    // Writes the seven keys whether or not a test set them. A test about a missing field therefore
    // has to erase the key from the returned mapping, since an empty list or text is a different
    // input.
    Json json() const {
        Json result = Json::object();
        result["text"] = text;
        result["tokens"] = tokens;
        result["timestamps"] = timestamps;
        result["durations"] = durations;
        result["words"] = words;
        result["language"] = language;
        result["segments"] = segments;
        return result;
    }
};

// Takes times in seconds, unlike timed_ms, which takes milliseconds. The parameters are Json so
// that rows can pass null, a boolean or text as a time.
Json raw_segment(Json text, Json start, Json end) {
    Json segment = Json::object();
    segment["text"] = std::move(text);
    segment["start"] = std::move(start);
    segment["end"] = std::move(end);
    return segment;
}

// Returns the keys in the mapping's own iteration order, so comparing the vector checks the order
// as well as the set of keys. An expectation such as text, start, end is not alphabetical and
// holds only while the mapping keeps insertion order.
std::vector<std::string> keys_of(const Json& mapping) {
    std::vector<std::string> keys;
    for (const auto& item : mapping.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

// ---- seconds_to_ms -------------------------------------------------------

TEST(SecondsToMs, ConvertsSecondsAndRejectsWhatIsNoTime) {
    // Ties go to the even millisecond: 0.0025 s gives 2.5 and becomes 2, while 0.0035 s gives 3.5
    // and becomes 4. Booleans are refused although they could be read as 0 and 1. The sign matters
    // only for a real negative, so -0.001 is refused and -0.0 is 0. The value 1e300 has to be
    // refused before any cast, because converting a double outside the range of int64 is
    // undefined.
    const struct {
        const char* name;
        Json value;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"null", nullptr, std::nullopt},
        {"true", true, std::nullopt},
        {"false", false, std::nullopt},
        {"real", 1.5, 1500},
        {"integer", 3, 3000},
        {"text with blanks", " 2 ", 2000},
        {"text with underscore", "1_000", 1000000},
        {"text that is no number", "abc", std::nullopt},
        {"text nan", "nan", std::nullopt},
        {"text inf", "inf", std::nullopt},
        {"text -inf", "-inf", std::nullopt},
        {"text Infinity", "Infinity", std::nullopt},
        {"real nan", NaN, std::nullopt},
        {"real inf", Inf, std::nullopt},
        {"list", list({1}), std::nullopt},
        {"mapping", Json::object(), std::nullopt},
        {"small negative", -0.001, std::nullopt},
        {"negative zero", -0.0, 0},
        {"half a ms rounds to even zero", 0.0005, 0},
        {"1.5 ms rounds to 2", 0.0015, 2},
        {"2.5 ms rounds to 2", 0.0025, 2},
        {"3.5 ms rounds to 4", 0.0035, 4},
        {"product 1234.5 rounds to even", 1.2345, 1234},
        {"product just below a half rounds up from the double", 12.3456, 12346},
        {"beyond any recording", 1e300, std::nullopt},
    };
    for (const auto& c : cases) {
        // Both sides are optionals, so a refused value and a valid time of 0 ms stay distinct; a
        // plain integer result could not tell "nan" from -0.0.
        EXPECT_EQ(parakeet::seconds_to_ms(c.value), c.expected) << c.name;
    }
}

// ---- Token timing --------------------------------------------------------

struct TokenCase {
    // Doubles as the test's name in GoogleTest, so it must be unique within the table and use only
    // letters, digits and underscores.
    const char* name;
    Json tokens;
    Json timestamps;
    Json durations;  // null: the field is absent
    // Zero means that the length is unknown: token ends are then not cut and no token is refused
    // for starting too late.
    std::int64_t audio_ms;
    Json expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TokenCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

// The table is registered as the suite Table/TokenTiming, which is why the plain TEST(TokenTiming,
// ...) cases below may reuse the name without mixing two fixture classes in one suite.
class TokenTiming : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenTiming, GivesTheExpectedTokenMappings) {
    const TokenCase& c = GetParam();
    Json result = Adapted{.tokens = c.tokens, .timestamps = c.timestamps}.json();
    // A null in the row means that the key is missing, while an empty list is kept as a present
    // but useless field. The rows cover both, because each has to lead to the rule that ends a
    // token at the next start.
    if (c.durations.is_null()) {
        result.erase("durations");
    } else {
        result["durations"] = c.durations;
    }
    const Json tokens = parakeet::extract_token_payloads(result, c.audio_ms);
    EXPECT_EQ(tokens, c.expected) << tokens.dump();
}

// Must stay above token_cases, which copies it during start-up: globals in one file are
// initialised from top to bottom. With starts 0, 240 and 560 its gaps are 240 and 320, whose
// median 280 gives the last token its end of 840 when no durations are usable.
const Json hello_world = list({WS "Hel", "lo", WS "world"});

// With one usable duration per token, an end is start plus duration, the duration capped at 1500
// ms, but no later than the next start; the audio end cuts last. So "world" at 560 with 2400 ms
// reaches 2060 and is cut to 2000. Equal starts at 500 leave no room, and the first token becomes
// 500..501 with the flag that marks a made-up end. Otherwise a token ends at the next start and
// the last one gets the median gap: starts 0, 200, 300 have gaps 200 and 100, so it ends at 300 +
// 150 = 450.
const TokenCase token_cases[] = {
    // Duration rule.
    {"duration_is_capped_at_1500_ms_then_clamped_to_the_audio", hello_world, secs({0, 240, 560}), secs({160, 80, 2400}),
     2000, list({timed_ms(WS "Hel", 0, 160), timed_ms("lo", 240, 320), timed_ms(WS "world", 560, 2000)})},
    {"single_token_duration_inside_the_audio_is_measured", list({"a"}), secs({300}), secs({900}), 1000,
     list({timed_ms("a", 300, 1000)})},
    {"single_token_duration_cap_applies_without_audio_bound", list({"a"}), secs({300}), secs({2000}), 0,
     list({timed_ms("a", 300, 1800)})},
    {"equal_starts_widen_the_first_token_to_1_ms", list({"a", "b"}), secs({500, 500}), secs({100, 100}), 1000,
     list({timed_ms("a", 500, 501, true), timed_ms("b", 500, 600)})},
    {"zero_duration_is_widened_to_1_ms", list({"a", "b"}), secs({500, 600}), secs({0, 100}), 1000,
     list({timed_ms("a", 500, 501, true), timed_ms("b", 600, 700)})},
    {"falling_starts_under_the_duration_rule_keep_token_order", list({"a", "b"}), secs({500, 300}), secs({100, 100}),
     1000, list({timed_ms("a", 500, 501, true), timed_ms("b", 300, 400)})},
    {"token_starting_at_the_audio_end_empties_the_list", list({"a", "b"}), secs({500, 1000}), secs({100, 100}), 1000,
     list({})},
    {"without_audio_bound_no_token_is_lost", list({"a", "b"}), secs({500, 1000}), secs({100, 100}), 0,
     list({timed_ms("a", 500, 600), timed_ms("b", 1000, 1100)})},

    // Next-start rule.
    {"without_durations_a_token_ends_where_the_next_starts", hello_world, secs({0, 240, 560}), list({}), 2000,
     list({timed_ms(WS "Hel", 0, 240), timed_ms("lo", 240, 560), timed_ms(WS "world", 560, 840, true)})},
    {"without_durations_or_audio_bound", hello_world, secs({0, 240, 560}), nullptr, 0,
     list({timed_ms(WS "Hel", 0, 240), timed_ms("lo", 240, 560), timed_ms(WS "world", 560, 840, true)})},
    {"single_token_gets_the_default_250_ms", list({"a"}), secs({300}), nullptr, 0,
     list({timed_ms("a", 300, 550, true)})},
    {"single_token_synthesised_end_is_cut_at_the_audio_end", list({"a"}), secs({300}), nullptr, 400,
     list({timed_ms("a", 300, 400, true)})},
    {"last_ms_of_the_audio_still_holds_a_token", list({"a"}), secs({999}), nullptr, 1000,
     list({timed_ms("a", 999, 1000, true)})},
    {"start_rounding_onto_the_audio_end_empties_the_list", list({"a"}), list({0.9995}), nullptr, 1000, list({})},
    {"equal_starts_drop_the_zero_gap", list({"a", "b"}), secs({500, 500}), nullptr, 1000,
     list({timed_ms("a", 500, 501, true), timed_ms("b", 500, 750, true)})},
    {"negative_duration_rejects_all_durations", list({"a", "b"}), secs({500, 600}), secs({-100, 100}), 1000,
     list({timed_ms("a", 500, 600), timed_ms("b", 600, 700, true)})},
    {"falling_starts_without_durations", list({"a", "b"}), secs({500, 300}), nullptr, 1000,
     list({timed_ms("a", 500, 501, true), timed_ms("b", 300, 550, true)})},
    {"blank_piece_gets_no_mapping_but_its_start_still_counts", list({"a", " ", "b"}), secs({0, 200, 300}), nullptr,
     1000, list({timed_ms("a", 0, 200), timed_ms("b", 300, 450, true)})},
    {"synthesised_end_of_a_skipped_blank_marks_nothing", list({"a", "b", ""}), secs({0, 200, 300}), nullptr, 1000,
     list({timed_ms("a", 0, 200), timed_ms("b", 200, 300)})},
    {"more_durations_than_tokens_select_the_next_start_rule", list({"a", "b"}), secs({0, 100}), secs({50, 50, 50}),
     1000, list({timed_ms("a", 0, 100), timed_ms("b", 100, 200, true)})},
    {"fewer_durations_than_tokens_select_the_next_start_rule", list({"a", "b"}), secs({0, 100}), secs({50}), 1000,
     list({timed_ms("a", 0, 100), timed_ms("b", 100, 200, true)})},
    {"unreadable_duration_selects_the_next_start_rule", list({"a", "b"}), secs({0, 100}), list({0.05, "x"}), 1000,
     list({timed_ms("a", 0, 100), timed_ms("b", 100, 200, true)})},
    {"durations_that_are_no_list_select_the_next_start_rule", list({"a", "b"}), secs({0, 100}), Json::object(), 1000,
     list({timed_ms("a", 0, 100), timed_ms("b", 100, 200, true)})},

    // Texts.
    {"pieces_keep_markers_and_surrounding_white_space", list({WS "a ", " b"}), secs({0, 100}), secs({100, 100}), 0,
     list({timed_ms(WS "a ", 0, 100), timed_ms(" b", 100, 200)})},
    {"lone_marker_is_no_blank_piece", list({WS}), secs({0}), secs({100}), 0, list({timed_ms(WS, 0, 100)})},
    {"piece_that_is_no_text_takes_its_text_form", list({7, nullptr}), secs({0, 100}), secs({100, 100}), 0,
     list({timed_ms("7", 0, 100)})},
    {"only_blank_pieces_give_no_tokens", list({" ", "\u3000", ""}), secs({0, 100, 200}), nullptr, 0, list({})},
    {"start_text_is_read_as_a_number", list({"a"}), list({" 0.5 "}), list({"0.25"}), 0,
     list({timed_ms("a", 500, 750)})},

    // All or nothing.
    {"more_timestamps_than_tokens", list({"a"}), secs({0, 100}), nullptr, 0, list({})},
    {"fewer_timestamps_than_tokens", list({"a", "b"}), secs({0}), nullptr, 0, list({})},
    {"null_start", list({"a", "b"}), list({0.0, nullptr}), nullptr, 0, list({})},
    {"boolean_start", list({"a", "b"}), list({0.0, true}), nullptr, 0, list({})},
    {"negative_start", list({"a", "b"}), list({0.0, -0.1}), nullptr, 0, list({})},
    {"nan_start", list({"a", "b"}), list({0.0, NaN}), nullptr, 0, list({})},
    {"infinite_start", list({"a", "b"}), list({0.0, Inf}), nullptr, 0, list({})},
    {"no_tokens", list({}), list({}), nullptr, 0, list({})},
    {"tokens_not_a_list", Json("a"), secs({0}), nullptr, 0, list({})},
    {"timestamps_not_a_list", list({"a"}), Json(0.0), nullptr, 0, list({})},
    {"blank_token_starting_past_the_audio_empties_the_list", list({"a", " "}), secs({0, 1500}), nullptr, 1000,
     list({})},
};

// The generator takes the row's name for the test's name; without it the rows would be numbered,
// and inserting one would rename those after it.
INSTANTIATE_TEST_SUITE_P(Table, TokenTiming, ::testing::ValuesIn(token_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TokenTiming, ResultThatIsNoMappingGivesNoTokens) {
    for (const Json& result : {Json(), Json("text"), list({"a"})}) {
        EXPECT_EQ(parakeet::extract_token_payloads(result, 1000), Json::array()) << result.dump();
    }
    // Tokens and starts are usable until the key is erased, so the empty result can come only from
    // the missing field and not from bad values.
    Json without_timestamps = Adapted{.tokens = list({"a"}), .timestamps = secs({0})}.json();
    without_timestamps.erase("timestamps");
    EXPECT_EQ(parakeet::extract_token_payloads(without_timestamps, 1000), Json::array());
}

// Each piece holds one malformed sequence, a lone 0xFF and a two-byte character cut after its lead
// byte, and each gives exactly one U+FFFD. The valid "ok" before the second must survive.
TEST(TokenTiming, BrokenUtf8InAPieceBecomesReplacementCharacter) {
    const Json result = Adapted{.tokens = list({"\xff", "ok\xc3"}), .timestamps = secs({0, 100})}.json();
    const Json tokens = parakeet::extract_token_payloads(result, 0);
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0]["text"], "\uFFFD");
    EXPECT_EQ(tokens[1]["text"], "ok\uFFFD");
    // Serialising is where a leftover invalid byte would show, since the JSON library refuses to
    // dump text that is not UTF-8.
    EXPECT_NO_THROW((void)tokens.dump());
}

TEST(TokenTiming, MsListsAreAllOrNothing) {
    // The second argument is the number of values required. Text counts as a number here, so "1"
    // is one second and gives 1000.
    EXPECT_EQ(parakeet::timestamp_ms_values(list({0.0, 0.25, "1"}), 3), (std::vector<std::int64_t>{0, 250, 1000}));
    EXPECT_EQ(parakeet::timestamp_ms_values(list({0.0, 0.25}), 3), std::nullopt);
    // The false in the middle is not read as 0; it discards the two good values with it, as the
    // caller needs one duration for each token or none.
    EXPECT_EQ(parakeet::duration_ms_values(list({0.1, false, 0.2}), 3), std::nullopt);
    // For a count of zero, null and an empty list differ: null is no list and gives no value,
    // while the empty list satisfies the count and gives a present, empty vector.
    EXPECT_EQ(parakeet::duration_ms_values(nullptr, 0), std::nullopt);
    EXPECT_EQ(parakeet::duration_ms_values(list({}), 0), std::vector<std::int64_t>{});
}

// Only rising steps count. Starts 0, 100, 100, 400, 450 have gaps 100, 0, 300 and 50; dropping the
// zero and sorting leaves 50, 100, 300, with median 100. An even number of gaps takes the mean of
// the middle two, with a tie going to the even number, so 2 and 3 give 2.5 and then 2. The result
// is held between 1 and 500, and 250 is the answer when no positive gap exists.
TEST(TokenTiming, FallbackFinalEndGapIsTheMedianPositiveGapWithin1To500) {
    const struct {
        const char* name;
        std::vector<std::int64_t> starts;
        std::int64_t expected;
    } cases[] = {
        {"no starts", {}, 250},
        {"one start", {300}, 250},
        {"equal starts", {300, 300, 300}, 250},
        {"falling starts", {500, 300, 100}, 250},
        {"gaps 1 and 2: 1.5 rounds to even 2", {0, 1, 3}, 2},
        {"gaps 2 and 3: 2.5 rounds to even 2", {0, 2, 5}, 2},
        {"four gaps: mean of the middle two", {0, 100, 300, 600, 1000}, 250},
        {"median above the cap", {0, 900, 1800}, 500},
        {"zero gap dropped, unsorted gaps sorted", {0, 100, 100, 400, 450}, 100},
        {"single gap of 1 ms", {0, 1}, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parakeet::fallback_final_end_gap_ms(c.starts), c.expected) << c.name;
    }
}

// The flag reports a made-up end, not a moved one: cutting 2000 to 1000 or raising a start of -50
// to 0 leaves it false, while widening 100..100 to 100..101 sets it. A start at or past a known
// audio end has no room and gives no span. The last row starts at the largest int64, where start +
// 1 cannot be represented, so no span is possible even without an audio bound.
TEST(TokenTiming, ClampKeepsANonEmptySpanInsideTheAudio) {
    using parakeet::TokenBound;
    const struct {
        std::int64_t start, end, audio;
        bool inferred;
        std::optional<TokenBound> expected;
    } cases[] = {
        {100, 200, 0, false, TokenBound{100, 200, false}},
        {100, 200, 0, true, TokenBound{100, 200, true}},
        {100, 100, 0, false, TokenBound{100, 101, true}},
        {100, 50, 0, false, TokenBound{100, 101, true}},
        {-50, 20, 1000, false, TokenBound{0, 20, false}},
        {100, 2000, 1000, false, TokenBound{100, 1000, false}},
        {999, 999, 1000, false, TokenBound{999, 1000, true}},
        {1000, 1200, 1000, false, std::nullopt},
        {1200, 1300, 1000, false, std::nullopt},
        {std::numeric_limits<std::int64_t>::max(), 0, 0, false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parakeet::clamp_token_bounds(c.start, c.end, c.audio, c.inferred), c.expected)
            << c.start << ".." << c.end << " audio " << c.audio;
    }
}

// ---- Segment extraction --------------------------------------------------

struct SegmentCase {
    // Serves as the GoogleTest name as well, under the same limits as in TokenCase.
    const char* name;
    Json segments;
    std::int64_t audio_ms;
    Json expected;
};

// A separate overload is needed because the lookup goes by the exact row type.
void PrintTo(const SegmentCase& c, std::ostream* os) { *os << c.name; }

class SegmentExtraction : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentExtraction, GivesTheExpectedSegmentMappings) {
    const SegmentCase& c = GetParam();
    // Only the segments are filled in; tokens and timestamps stay empty, so the result cannot
    // depend on them.
    const Json segments = parakeet::extract_segments(Adapted{.segments = c.segments}.json(), c.audio_ms);
    EXPECT_EQ(segments, c.expected) << segments.dump();
}

// Unlike tokens, segments are judged one by one: a bad item is skipped and its neighbours stay.
// The audio bound also changes how an empty or backward span ends up. With 1000 ms of audio,
// 0.5..0.4 s widens to 500..501, but a segment at 1.2 s is pulled back to 1000..1000 and stays
// empty. Without a bound nothing is widened, and 2.0..1.0 s collapses to 2000..2000. Text times
// allow blanks and underscores, so "1_0" is 10 s.
const SegmentCase segment_cases[] = {
    {"text_is_trimmed_and_seconds_become_ms", list({raw_segment("  Hello there.  ", 0.5, 1.25)}), 0,
     list({timed_ms("Hello there.", 500, 1250)})},
    {"unusable_items_are_skipped_and_the_rest_kept",
     list({raw_segment(" \u00a0", 0.1, 0.2), raw_segment("no end", 0.1, nullptr), raw_segment("negative", -0.1, 0.2),
           raw_segment("nan", NaN, 0.2), raw_segment("inf", 0.1, "inf"), raw_segment("boolean", true, 0.2),
           raw_segment(nullptr, 0.1, 0.2), "not a mapping", raw_segment("kept", 0.1, 0.2)}),
     0, list({timed_ms("kept", 100, 200)})},
    {"end_past_the_audio_is_clamped", list({raw_segment("a", 0.9, 1.5)}), 1000, list({timed_ms("a", 900, 1000)})},
    {"segment_starting_at_the_audio_end_stays_empty", list({raw_segment("a", 1.2, 1.5)}), 1000,
     list({timed_ms("a", 1000, 1000)})},
    {"backward_span_is_widened_to_1_ms", list({raw_segment("a", 0.5, 0.4)}), 1000, list({timed_ms("a", 500, 501)})},
    {"empty_span_is_widened_to_1_ms", list({raw_segment("a", 0.5, 0.5)}), 1000, list({timed_ms("a", 500, 501)})},
    {"without_audio_bound_an_empty_span_stays", list({raw_segment("a", 0.5, 0.5)}), 0, list({timed_ms("a", 500, 500)})},
    {"without_audio_bound_a_backward_span_collapses", list({raw_segment("a", 2.0, 1.0)}), 0,
     list({timed_ms("a", 2000, 2000)})},
    {"without_audio_bound_nothing_is_clamped", list({raw_segment("a", 3.0, 99.0)}), 0,
     list({timed_ms("a", 3000, 99000)})},
    {"segments_are_sorted_by_start_then_end",
     list({raw_segment("c", 2.0, 3.0), raw_segment("b", 1.0, 2.5), raw_segment("a", 1.0, 1.5)}), 0,
     list({timed_ms("a", 1000, 1500), timed_ms("b", 1000, 2500), timed_ms("c", 2000, 3000)})},
    {"equal_segments_keep_their_order",
     list({raw_segment("later", 2.0, 3.0), raw_segment("first", 1.0, 2.0), raw_segment("second", 1.0, 2.0)}), 0,
     list({timed_ms("first", 1000, 2000), timed_ms("second", 1000, 2000), timed_ms("later", 2000, 3000)})},
    {"overlapping_segments_stay_as_cut", list({raw_segment("a", 0.0, 2.0), raw_segment("b", 1.0, 3.0)}), 0,
     list({timed_ms("a", 0, 2000), timed_ms("b", 1000, 3000)})},
    {"text_that_is_no_text_takes_its_text_form", list({raw_segment(42, 0.0, 1.0)}), 0, list({timed_ms("42", 0, 1000)})},
    {"times_as_text_are_read_as_numbers", list({raw_segment("a", " 0.5", "1_0")}), 0,
     list({timed_ms("a", 500, 10000)})},
    {"segments_that_are_no_list_give_none", Json::object(), 0, list({})},
};

INSTANTIATE_TEST_SUITE_P(Table, SegmentExtraction, ::testing::ValuesIn(segment_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SegmentExtraction, OtherKeysOfAnItemAreDropped) {
    Json item = raw_segment("a", 0.0, 1.0);
    // The extra keys hold well-formed values, so their absence from the result shows that the
    // output item is built from text, start and end alone and is not a copy of the input.
    item["word_timestamps"] = list({timed_ms("a", 0, 1000)});
    item["speaker"] = "S1";
    const Json segments = parakeet::extract_segments(Adapted{.segments = list({item})}.json(), 0);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(keys_of(segments[0]), (std::vector<std::string>{"text", "start", "end"}));
}

TEST(SegmentExtraction, ManyEqualSegmentsKeepTheirInputOrder) {
    // Enough items that an unstable sort would reorder them.
    Json raw = Json::array();
    Json expected = Json::array();
    for (int i = 0; i < 40; ++i) {
        const std::string text = "s" + std::to_string(i);
        raw.push_back(raw_segment(text, i % 2 == 0 ? 1.0 : 0.5, 2.0));
    }
    // Odd items start at 0.5 s and even ones at 1.0 s, and all end at 2.0 s, so the sort sees just
    // two distinct keys. The expected list is s1, s3 and so on up to s39, then s0, s2 up to s38,
    // each group in input order.
    for (int i = 1; i < 40; i += 2) {
        expected.push_back(timed_ms("s" + std::to_string(i), 500, 2000));
    }
    for (int i = 0; i < 40; i += 2) {
        expected.push_back(timed_ms("s" + std::to_string(i), 1000, 2000));
    }
    EXPECT_EQ(parakeet::extract_segments(Adapted{.segments = raw}.json(), 0), expected);
}

TEST(SegmentExtraction, ResultWithoutSegmentsGivesNone) {
    Json without = Adapted{}.json();
    without.erase("segments");
    // Null, a bare text and a mapping without the key all have to give an empty array, so callers
    // can loop over the result without checking its type first.
    for (const Json& result : {Json(), Json("text"), without}) {
        EXPECT_EQ(parakeet::extract_segments(result, 1000), Json::array()) << result.dump();
    }
}

// ---- Text helpers --------------------------------------------------------

TEST(NormalizeTextResult, TakesAPlainTextOrTheResultsTextField) {
    // The no-break space U+00A0 is trimmed along with the ASCII blanks, so a trim limited to ASCII
    // would fail here.
    EXPECT_EQ(parakeet::normalize_text_result(" \u00a0Hi there\n"), "Hi there");
    EXPECT_EQ(parakeet::normalize_text_result(Adapted{.text = "  Hello "}.json()), "Hello");
    // A number as text gives an empty string here and not "5". Token pieces and segment texts
    // behave differently, as they accept a number's text form.
    for (const Json& value :
         {Json(), Json(5), list({"x"}), Adapted{.text = 5}.json(), Adapted{.text = nullptr}.json()}) {
        EXPECT_EQ(parakeet::normalize_text_result(value), "") << value.dump();
    }
}

// The joined text is trimmed at both ends, but blanks inside it are not collapsed: the third row
// keeps two between a and b. A comma that arrives as its own word keeps the blank before it, and a
// word mapping without a text counts as an empty one.
TEST(JoinWordTexts, JoinsWithSingleBlanksAndNoPunctuationRule) {
    const struct {
        Json words;
        std::string expected;
    } cases[] = {
        {list({timed_ms("Hello,", 0, 1), timed_ms("world", 1, 2)}), "Hello, world"},
        {list({timed_ms("Hello", 0, 1), timed_ms(",", 1, 2)}), "Hello ,"},
        {list({timed_ms(" a ", 0, 1), timed_ms("", 1, 2), timed_ms("b", 2, 3)}), "a  b"},
        {list({timed_ms("", 0, 1), timed_ms("b", 1, 2)}), "b"},
        {list({Json::object(), timed_ms("b", 1, 2)}), "b"},
        {list({}), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parakeet::join_word_texts(c.words), c.expected) << c.words.dump();
    }
}

// ---- normalize_parakeet_output -------------------------------------------

TEST(NormalizeParakeetOutput, BuildsTheFullPayloadInKeyOrder) {
    const Json result =
        Adapted{
            .text = " Hello world ",
            .tokens = list({WS "Hel", "lo", WS "world"}),
            .timestamps = secs({0, 240, 560}),
            .language = " EN ",
            .segments = list({raw_segment("Hello world", 0.0, 0.9)}),
        }
            .json();
    // The first argument is asked for the text and the second supplies the timed data. One result
    // serves as both here, which matches a recogniser that reports everything in a single decode.
    const Json payload = parakeet::normalize_parakeet_output(result, result, 2000);

    Json expected = Json::object();
    expected["text"] = "Hello world";
    expected["segments"] = list({timed_ms("Hello world", 0, 900)});
    expected["duration_ms"] = 2000;
    expected["language"] = "en";
    // The marker opens a new word, so "Hel" and "lo" merge and the word runs from the first start
    // to the last end, 0..560. The second word takes over the made-up end of its only token, 560 +
    // 280 = 840, together with the flag.
    expected["words"] = list({timed_ms("Hello", 0, 560), timed_ms("world", 560, 840, true)});
    expected["tokens"] =
        list({timed_ms(WS "Hel", 0, 240), timed_ms("lo", 240, 560), timed_ms(WS "world", 560, 840, true)});
    EXPECT_EQ(payload, expected) << payload.dump();
}

// The comma has no marker and joins the word before it, which therefore ends at 400 + 50 = 450.
// The text is then put together from the words. With no segments reported, the fallback segment
// covers the whole 1500 ms of audio and not just the span of the words, which ends at 800.
TEST(NormalizeParakeetOutput, WithoutTextTheWordsGiveTheTextAndTheFallbackSegment) {
    const Json result =
        Adapted{
            .tokens = list({WS "Hello", ",", WS "world"}),
            .timestamps = secs({0, 400, 500}),
            .durations = secs({400, 50, 300}),
        }
            .json();
    const Json payload = parakeet::normalize_parakeet_output(result, result, 1500);
    EXPECT_EQ(payload["text"], "Hello, world");
    EXPECT_EQ(payload["segments"], list({timed_ms("Hello, world", 0, 1500)}));
    EXPECT_EQ(payload["words"], list({timed_ms("Hello,", 0, 450), timed_ms("world", 500, 800)}));

    // Reported segments replace the fallback one and keep their own times, while the text still
    // comes out as before.
    Json with_segments = result;
    with_segments["segments"] = list({raw_segment("Hello,", 0.0, 0.45), raw_segment("world", 0.5, 0.8)});
    const Json segmented = parakeet::normalize_parakeet_output(with_segments, with_segments, 1500);
    EXPECT_EQ(segmented["text"], "Hello, world");
    EXPECT_EQ(segmented["segments"], list({timed_ms("Hello,", 0, 450), timed_ms("world", 500, 800)}));
}

// The segments arrive in the wrong order, and the text follows their sorted order. Joining them
// before sorting would give "Thanks. Good morning." instead.
TEST(NormalizeParakeetOutput, WithoutTextOrTokensTheSegmentsGiveTheText) {
    const Json result =
        Adapted{.segments = list({raw_segment("Thanks.", 2.0, 3.0), raw_segment(" Good morning. ", 0.0, 1.5)})}.json();
    const Json payload = parakeet::normalize_parakeet_output(result, result, 4000);
    EXPECT_EQ(payload["text"], "Good morning. Thanks.");
    // Without usable tokens the words and tokens keys are left out entirely, so a reader has to
    // test for the key and not for an empty list.
    EXPECT_EQ(keys_of(payload), (std::vector<std::string>{"text", "segments", "duration_ms", "language"}));
}

// A negative length is treated as zero for both the segment's end and the reported duration, so
// -300 cannot produce a span that ends before it starts.
TEST(NormalizeParakeetOutput, TextAloneBecomesOneSegmentOverTheAudio) {
    const struct {
        std::int64_t audio_ms;
        std::int64_t segment_end;
        std::int64_t duration_ms;
    } cases[] = {{1500, 1500, 1500}, {0, 0, 0}, {-300, 0, 0}};
    for (const auto& c : cases) {
        const Json payload = parakeet::normalize_parakeet_output("Hi", nullptr, c.audio_ms);
        EXPECT_EQ(payload["segments"], list({timed_ms("Hi", 0, c.segment_end)})) << c.audio_ms;
        EXPECT_EQ(payload["duration_ms"], c.duration_ms) << c.audio_ms;
    }
}

// A null result and a mapping full of empty fields must be indistinguishable afterwards. With no
// text there is no fallback segment either, even though the audio lasts 2000 ms.
TEST(NormalizeParakeetOutput, NothingRecognisedGivesExactlyTheFourKeys) {
    for (const Json& result : {Json(), Adapted{}.json()}) {
        const Json payload = parakeet::normalize_parakeet_output(result, result, 2000);
        Json expected = Json::object();
        expected["text"] = "";
        expected["segments"] = Json::array();
        expected["duration_ms"] = 2000;
        expected["language"] = "";
        EXPECT_EQ(payload, expected) << payload.dump();
    }
}

// The duration is the latest end and not the end of the last segment: "b" starts later but ends at
// 800, so 1200 from "a" is expected. A positive audio length takes precedence, as the 700 row
// shows.
TEST(NormalizeParakeetOutput, WithoutAudioLengthTheDurationComesFromTheSegments) {
    const Json result = Adapted{.segments = list({raw_segment("a", 0.0, 1.2), raw_segment("b", 0.5, 0.8)})}.json();
    const struct {
        Json result;
        std::int64_t audio_ms;
        std::int64_t expected;
    } cases[] = {{result, 0, 1200}, {result, -5, 1200}, {Adapted{}.json(), 0, 0}, {result, 700, 700}};
    for (const auto& c : cases) {
        EXPECT_EQ(parakeet::normalize_parakeet_output(c.result, c.result, c.audio_ms)["duration_ms"], c.expected)
            << c.audio_ms;
    }
}

// Taken literally, a bound of -1 would put every start past the end of the audio and drop the
// token. It must act like zero, which leaves 5000..5100 untouched and takes the duration from the
// segment's end.
TEST(NormalizeParakeetOutput, NegativeAudioLengthMeansNoAudioBound) {
    const Json result = Adapted{.tokens = list({"a"}),
                                .timestamps = secs({5000}),
                                .durations = secs({100}),
                                .segments = list({raw_segment("a", 5.0, 5.1)})}
                            .json();
    const Json payload = parakeet::normalize_parakeet_output(result, result, -1);
    EXPECT_EQ(payload["tokens"], list({timed_ms("a", 5000, 5100)}));
    EXPECT_EQ(payload["segments"], list({timed_ms("a", 5000, 5100)}));
    EXPECT_EQ(payload["duration_ms"], 5100);
}

// The last row needs lower-casing beyond ASCII, as it holds an accented Latin and a Greek capital.
// Null gives an empty text, not the word "null".
TEST(NormalizeParakeetOutput, LanguageIsTrimmedAndLowerCased) {
    const struct {
        Json language;
        std::string expected;
    } cases[] = {{" EN ", "en"}, {"pt-BR", "pt-br"}, {nullptr, ""}, {"", ""}, {"\u00c9\u039b", "\u00e9\u03bb"}};
    for (const auto& c : cases) {
        const Json result = Adapted{.language = c.language}.json();
        EXPECT_EQ(parakeet::normalize_parakeet_output(result, result, 100)["language"], c.expected)
            << c.language.dump();
    }
    // A missing key takes a different path from a null value, so it is checked separately.
    Json without = Adapted{}.json();
    without.erase("language");
    EXPECT_EQ(parakeet::normalize_parakeet_output(without, without, 100)["language"], "");
}

// A lone marker is not a blank piece, so both tokens survive with their times, but nothing remains
// of them once the markers are taken off, and the words key is left out.
TEST(NormalizeParakeetOutput, MarkerOnlyTokensGiveTokensWithoutWords) {
    const Json result = Adapted{.text = "x", .tokens = list({WS, WS}), .timestamps = secs({0, 100})}.json();
    const Json payload = parakeet::normalize_parakeet_output(result, result, 1000);
    EXPECT_TRUE(payload.contains("tokens"));
    EXPECT_FALSE(payload.contains("words"));
    EXPECT_EQ(keys_of(payload), (std::vector<std::string>{"text", "segments", "duration_ms", "language", "tokens"}));
}

TEST(NormalizeParakeetOutput, UnusableTokenTimesLeaveNeitherTokensNorWords) {
    // The second token starts past the audio: every token goes, and the
    // transcript falls back on the segments.
    const Json result = Adapted{.tokens = list({WS "a", WS "b"}),
                                .timestamps = secs({0, 1200}),
                                .segments = list({raw_segment("a b", 0.0, 0.9)})}
                            .json();
    const Json payload = parakeet::normalize_parakeet_output(result, result, 1000);
    EXPECT_FALSE(payload.contains("tokens"));
    EXPECT_FALSE(payload.contains("words"));
    EXPECT_EQ(payload["text"], "a b");
    EXPECT_EQ(payload["segments"], list({timed_ms("a b", 0, 900)}));
}

// The first argument wins only if text remains after trimming, so " \n " hands over to the
// timestamped result. The number 12 also counts as no text and is not turned into "12".
TEST(NormalizeParakeetOutput, TextResultWinsAndTheTimestampedTextIsOnlyAFallback) {
    const Json timestamped = Adapted{.text = "from timestamps"}.json();
    const struct {
        const char* name;
        Json text_result;
        std::string expected;
    } cases[] = {
        {"adapted result", Adapted{.text = " from text "}.json(), "from text"},
        {"plain text", "  plain  ", "plain"},
        {"blank text", " \n ", "from timestamps"},
        {"null", nullptr, "from timestamps"},
        {"number", 12, "from timestamps"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parakeet::normalize_parakeet_output(c.text_result, timestamped, 1000)["text"], c.expected) << c.name;
    }
}

TEST(NormalizeParakeetOutput, BrokenUtf8NeverBreaksThePayload) {
    const Json result = Adapted{.text = "caf\xc3",
                                .tokens = list({WS "caf\xc3"}),
                                .timestamps = secs({0}),
                                .language = "e\xffn",
                                .segments = list({raw_segment("caf\xc3", 0.0, 0.5)})}
                            .json();
    const Json payload = parakeet::normalize_parakeet_output(result, result, 1000);
    std::string serialised;
    // Dumping the whole payload covers the token texts too, which have no check of their own
    // below.
    ASSERT_NO_THROW(serialised = payload.dump());
    EXPECT_EQ(payload["text"], "caf\uFFFD");
    EXPECT_EQ(payload["segments"][0]["text"], "caf\uFFFD");
    EXPECT_EQ(payload["words"][0]["text"], "caf\uFFFD");
    // Only the bad byte is replaced; the letters on either side stay, so cleaning must not cut the
    // text at the first error.
    EXPECT_EQ(payload["language"], "e\uFFFDn");
}

}  // namespace
