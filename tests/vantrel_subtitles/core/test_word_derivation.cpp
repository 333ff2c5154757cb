/*
 * Pins how timed tokens are folded into words, and how the two helpers classify a token's text.
 * Table rows build their tokens with list and tok, and each row runs as a test of its own that
 * compares the result with the expected value. The split table fixes which pieces carry a word
 * start, and the punctuation cases fix which pieces count as punctuation. The word table shows the
 * effect of both: a marked piece opens a new word, unless it is punctuation and a word is running,
 * in which case it attaches.
 */
#include "vantrel_subtitles/core/word_derivation.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>

#include "support/timed_items.h"

namespace core = vantrel_subtitles::core;
using core::Json;

namespace {

using vantrel_test::timed_ms;

// "\u2581" (SentencePiece) and "\u0120" (byte-level BPE) open a word.
#define WS "\u2581"
// Being macros for string literals, these join with a neighbouring literal at compile time, so a
// marker followed by "Hel" is one string.
#define BPE "\u0120"

// Starts from an explicit array, so list({}) is an empty array and not null, and a single item
// still gives an array of one.
Json list(std::initializer_list<Json> items) {
    Json array = Json::array();
    for (const Json& item : items) {
        array.push_back(item);
    }
    return array;
}

// Builds one token. A null inferred leaves "is_inferred_end" out altogether, while a null text,
// start or end is stored as an explicit null, which is a different input from a missing key.
Json tok(Json text, Json start, Json end, Json inferred = nullptr) {
    Json token = Json::object();
    token["text"] = std::move(text);
    token["start"] = std::move(start);
    token["end"] = std::move(end);
    if (!inferred.is_null()) {
        token["is_inferred_end"] = std::move(inferred);
    }
    return token;
}

// Works on its own copy, taken by value, and returns it. It serves the rows where a key must be
// absent and not merely null.
Json without_key(Json mapping, const char* key) {
    mapping.erase(key);
    return mapping;
}

struct WordCase {
    const char* name;
    Json tokens;
    Json expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WordCase. A failure then shows the row's name in place of a raw dump of the struct.
void PrintTo(const WordCase& c, std::ostream* os) { *os << c.name; }

class WordsFromTokens : public ::testing::TestWithParam<WordCase> {};

TEST_P(WordsFromTokens, FoldTokensIntoTheExpectedWords) {
    const WordCase& c = GetParam();
    const Json input = c.tokens;
    const Json words = core::derive_words_from_tokens(c.tokens);
    // Json equality of ordered mappings is order-sensitive, so this also pins
    // the key order and the absence of a false "is_inferred_end".
    EXPECT_EQ(words, c.expected) << words.dump();
    EXPECT_EQ(c.tokens, input) << "the input list must not change";
}

// In the first row "Hel" carries a marker and opens a word, "lo" has none and extends it to 200,
// and "world" opens the next at 250. A word ends at the latest end among its pieces, and the
// inferred flag goes with that end: after an inferred end of 180, a measured piece ending at 180
// keeps the flag, one ending at 200 clears it, and one ending at 90 changes nothing. Skipped
// tokens leave the word open, but a lone marker or blank closes it, so an unmarked "York" then
// starts a new word.
const WordCase word_cases[] = {
    {"pieces_join_until_the_next_word_start",
     list({tok(WS "Hel", 0, 100), tok("lo", 100, 200), tok(WS "world", 250, 400)}),
     list({timed_ms("Hello", 0, 200), timed_ms("world", 250, 400)})},
    {"byte_level_space_marker_and_leading_blank_open_words_too",
     list({tok(BPE "don", 0, 150), tok("'t", 150, 220), tok(" go", 300, 400)}),
     list({timed_ms("don't", 0, 220), timed_ms("go", 300, 400)})},
    {"comma_attaches_to_the_word_before", list({tok(WS "Hello", 0, 200), tok(",", 200, 210)}),
     list({timed_ms("Hello,", 0, 210)})},
    {"comma_with_marker_still_attaches", list({tok(WS "Hello", 0, 200), tok(WS ",", 200, 210)}),
     list({timed_ms("Hello,", 0, 210)})},
    {"comma_with_leading_blank_still_attaches", list({tok(WS "Hello", 0, 200), tok(" ,", 200, 210)}),
     list({timed_ms("Hello,", 0, 210)})},
    {"apostrophe_piece_with_a_letter_and_a_marker_starts_a_new_word",
     list({tok(WS "don", 0, 150), tok(WS "'t", 150, 220)}), list({timed_ms("don", 0, 150), timed_ms("'t", 150, 220)})},
    {"percent_sign_attaches_to_a_number", list({tok(WS "5", 0, 100), tok("%", 100, 150)}),
     list({timed_ms("5%", 0, 150)})},
    {"percent_sign_with_marker_attaches_to_a_number", list({tok(WS "5", 0, 100), tok(WS "%", 100, 150)}),
     list({timed_ms("5%", 0, 150)})},
    {"punctuation_with_no_word_running_opens_its_own_word", list({tok(",", 0, 50), tok(WS "Hi", 60, 200)}),
     list({timed_ms(",", 0, 50), timed_ms("Hi", 60, 200)})},
    {"token_without_start_is_dropped_and_the_word_stays_open",
     list({tok(WS "Hel", 0, 100), without_key(tok("lo", 0, 150), "start"), tok("p", 200, 300)}),
     list({timed_ms("Help", 0, 300)})},
    {"token_with_boolean_start_is_dropped", list({tok(WS "Hel", 0, 100), tok("lo", true, 150), tok("p", 200, 300)}),
     list({timed_ms("Help", 0, 300)})},
    {"token_without_text_is_ignored_without_closing_the_word",
     list({tok(WS "Hel", 0, 100), without_key(tok("", 100, 150), "text"), tok("lo", 150, 200)}),
     list({timed_ms("Hello", 0, 200)})},
    {"false_like_text_counts_as_empty_and_a_number_as_its_text",
     list({tok(WS "a", 0, 100), tok(false, 100, 150), tok(0, 100, 160), tok(nullptr, 100, 170), tok(5, 100, 200)}),
     list({timed_ms("a5", 0, 200)})},
    {"backward_span_becomes_zero_length", list({tok(WS "x", 500, 400)}), list({timed_ms("x", 500, 500)})},
    {"lone_marker_closes_the_running_word", list({tok(WS "New", 0, 300), tok(WS, 300, 310), tok("York", 320, 500)}),
     list({timed_ms("New", 0, 300), timed_ms("York", 320, 500)})},
    {"blank_token_closes_the_running_word", list({tok(WS "New", 0, 300), tok("  ", 300, 310), tok("York", 320, 500)}),
     list({timed_ms("New", 0, 300), timed_ms("York", 320, 500)})},
    {"only_lone_markers_give_no_words", list({tok(WS, 0, 100), tok(BPE, 100, 200), tok(WS WS, 200, 300)}), list({})},
    {"inferred_end_of_the_last_piece_marks_the_word", list({tok(WS "Hel", 0, 100), tok("lo", 100, 180, true)}),
     list({timed_ms("Hello", 0, 180, true)})},
    {"measured_piece_reaching_the_same_end_keeps_the_flag",
     list({tok(WS "Hel", 0, 100), tok("lo", 100, 180, true), tok("!", 100, 180)}),
     list({timed_ms("Hello!", 0, 180, true)})},
    {"measured_piece_reaching_a_later_end_clears_the_flag",
     list({tok(WS "Hel", 0, 100), tok("lo", 100, 180, true), tok("!", 100, 200)}), list({timed_ms("Hello!", 0, 200)})},
    {"inferred_piece_reaching_the_same_end_sets_the_flag", list({tok(WS "Hel", 0, 180), tok("lo", 100, 180, true)}),
     list({timed_ms("Hello", 0, 180, true)})},
    {"piece_ending_earlier_changes_neither_end_nor_flag",
     list({tok(WS "Hel", 0, 100), tok("lo", 100, 180, true), tok("p", 50, 90)}),
     list({timed_ms("Hellop", 0, 180, true)})},
    {"flag_does_not_leak_into_the_next_word", list({tok(WS "a", 0, 100, true), tok(WS "b", 100, 200)}),
     list({timed_ms("a", 0, 100, true), timed_ms("b", 100, 200)})},
    {"only_boolean_true_counts_as_inferred",
     list({tok(WS "a", 0, 100, 1), tok(WS "b", 100, 200, "true"), tok(WS "c", 200, 300, false)}),
     list({timed_ms("a", 0, 100), timed_ms("b", 100, 200), timed_ms("c", 200, 300)})},
    {"tokens_out_of_time_order_keep_their_order", list({tok(WS "b", 500, 600), tok(WS "a", 100, 200)}),
     list({timed_ms("b", 500, 600), timed_ms("a", 100, 200)})},
    {"times_are_read_as_milliseconds_half_to_even_with_negatives_at_zero",
     list({tok(WS "a", "100.5", 200.5), tok(WS "b", -40, " 1_000 ")}),
     list({timed_ms("a", 100, 200), timed_ms("b", 0, 1000)})},
    {"unusable_times_skip_the_token",
     list({tok(WS "a", "abc", 100), tok(WS "b", 0, "nan"), tok(WS "c", nullptr, 100), tok(WS "d", 10, 20)}),
     list({timed_ms("d", 10, 20)})},
    {"items_that_are_not_mappings_are_skipped", list({tok(WS "a", 0, 100), "b", 42, nullptr, tok("c", 100, 200)}),
     list({timed_ms("ac", 0, 200)})},
    {"empty_list_gives_no_words", list({}), list({})},
};

// The row's name becomes the last part of the test name, so it must be unique within the table and
// consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, WordsFromTokens, ::testing::ValuesIn(word_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The result is an empty array even for null input, so callers can iterate over it without testing
// its type.
TEST(WordDerivation, AnythingButAListGivesNoWords) {
    for (const Json& input : {Json(), Json::object(), Json("x"), Json(3)}) {
        EXPECT_EQ(core::derive_words_from_tokens(input), Json::array()) << input.dump();
    }
}

TEST(WordDerivation, BrokenUtf8InAPieceBecomesReplacementCharacter) {
    // The byte 0xff cannot occur in valid UTF-8, and dump() throws on such text by default. The
    // repair therefore has to happen before the word is stored, or the failure would only surface
    // on serialising.
    const Json words = core::derive_words_from_tokens(list({tok(WS "ab\xff", 0, 100)}));
    // Stops the test here on a wrong count, because indexing a const array past its end is
    // undefined.
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0]["text"], "ab\uFFFD");
    EXPECT_NO_THROW((void)words.dump());
}

struct SplitCase {
    const char* name;
    const char* token_text;
    // The piece's remaining text, then whether it starts a new word.
    core::TokenPiece expected;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitTokenPiece : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTokenPiece, SplitsOffWordStartMarkersAndBlanks) {
    EXPECT_EQ(core::split_token_piece(GetParam().token_text), GetParam().expected);
}

// Leading blanks go first, then one run of markers, then the blanks around what is left. A marker
// that comes later is ordinary text, so marker, blank, marker, "x" keeps its second marker. Empty
// input and a lone marker both leave no text, and the flag tells them apart: false for the first,
// true for the second.
const SplitCase split_cases[] = {
    {"empty", "", {"", false}},
    {"plain_piece_continues_a_word", "lo", {"lo", false}},
    {"sentencepiece_marker", WS "Hel", {"Hel", true}},
    {"byte_level_marker", BPE "Hel", {"Hel", true}},
    {"leading_blank", " Hel", {"Hel", true}},
    {"leading_no_break_space", "\u00a0Hel", {"Hel", true}},
    {"zero_width_space_is_not_white_space", "\u200bHel", {"\u200bHel", false}},
    {"run_of_markers", WS BPE WS "x", {"x", true}},
    {"blank_then_marker", "  " WS "x", {"x", true}},
    {"marker_then_blank_is_stripped", WS "  x ", {"x", true}},
    {"marker_after_a_letter_is_kept", "a" WS, {"a" WS, false}},
    {"marker_after_blank_after_marker_is_kept", WS " " WS "x", {WS "x", true}},
    {"lone_marker", WS, {"", true}},
    {"blank_only", " \t", {"", true}},
    {"trailing_blank_is_stripped", "lo  ", {"lo", false}},
};

INSTANTIATE_TEST_SUITE_P(Table, SplitTokenPiece, ::testing::ValuesIn(split_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The empty string is the exception to the rule in the name: it has no letter or number, yet it
// must give false. A combining accent alone counts as punctuation, while a fraction sign, a
// non-Latin digit and a modifier letter do not. One letter is enough to decide, so "x," gives
// false, as does "'t", which is why a marked "'t" opens its own word in the table above.
TEST(PunctuationPiece, IsTrueExactlyWhenNoCharacterIsALetterOrNumber) {
    const struct {
        const char* text;
        bool expected;
    } cases[] = {
        {"", false},       {",", true},       {"...", true},     {"\u2026", true}, {"%", true},       {"\u2014", true},
        {"\u0301", true},  {"?!", true},      {"'t", false},     {"5", false},     {"\u00bd", false}, {"\u0663", false},
        {"\u00e9", false}, {"\u4e2d", false}, {"\u02b0", false}, {"x,", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core::is_punctuation_piece(c.text), c.expected) << c.text;
    }
}

}  // namespace
