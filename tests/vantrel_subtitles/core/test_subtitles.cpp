/*
 * Exercises the path from recognised words or segments to subtitle files, stage by stage and then
 * as a whole. Words are cleaned and sorted, grouped into cues, short cues are merged, and a last
 * timing pass numbers the cues and settles their ends; segments take over when the words yield
 * nothing. The finished list is rendered as SRT, WebVTT or plain text and written to disk. Tables
 * call the stages with small literal inputs, so a failure points at one rule, while the closing
 * tests compare whole files with stored ones and let ffmpeg read them back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <QProcess>
#include <QString>
#include <QStringList>

#include "support/files.h"
#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/subtitles.h"
#include "vantrel_subtitles/core/temporary_directory.h"

namespace vantrel_subtitles::core {

// Readable failure messages for the records under test.
void PrintTo(const Cue& cue, std::ostream* os) {
    *os << "Cue{" << cue.index << ", " << cue.start_ms << ", " << cue.end_ms << ", "
        << ::testing::PrintToString(cue.lines) << "}";
}

namespace detail {
// GoogleTest finds printers by argument-dependent lookup, so this one has to live in detail beside
// PendingWord; in the enclosing namespace it would not be picked up.
void PrintTo(const PendingWord& word, std::ostream* os) {
    *os << "PendingWord{" << ::testing::PrintToString(word.text) << ", " << word.start_ms << ", " << word.end_ms << "}";
}
}  // namespace detail

namespace {

// Table rows print as their names.
template <typename Row>
requires requires(const Row& row) { row.name; }
// The constraint limits the template to types with a name member, which the case rows have. Cue
// and PendingWord have none and keep their own printers above.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

namespace fs = std::filesystem;
using detail::PendingWord;
using vantrel_test::FileSizeLimit;
using Lines = std::vector<std::string>;

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Times are taken as Json rather than numbers, so that a row can put null, text, a truth value or
// a list where a time belongs.
Json word(const std::string& text, Json start, Json end) {
    return Json{{"text", text}, {"start", std::move(start)}, {"end", std::move(end)}};
}

// Word i runs from 200 * i to 200 * i + 100. The times merely complete the record: the joining
// test compares text alone.
std::vector<PendingWord> pending(const std::vector<std::string>& texts) {
    std::vector<PendingWord> words;
    std::int64_t start = 0;
    for (const std::string& text : texts) {
        words.push_back(PendingWord{text, start, start + 100});
        start += 200;
    }
    return words;
}

// Index 0 stands for a cue that has no number yet. The merge and split stages are expected to
// leave it so; finalize_timing then numbers from 1.
Cue cue(std::int64_t start_ms, std::int64_t end_ms, Lines lines) { return Cue{0, start_ms, end_ms, std::move(lines)}; }

// Counts pieces, not bytes or cells: repeat("語", 21) is 63 bytes of UTF-8 but 42 cells wide. A
// count of zero gives an empty string.
std::string repeat(std::string_view piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an empty
// string, so a test that expects an empty file learns nothing here about whether the file exists.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Directory order is unspecified, hence the sort before a comparison with a literal list.
// Subfolders are listed but not entered, and a missing folder throws.
std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Every cue has a positive duration, starts after its predecessor and ends no
// later than its successor starts.
void expect_no_overlap(const std::vector<Cue>& cues) {
    for (std::size_t i = 0; i < cues.size(); ++i) {
        EXPECT_LT(cues[i].start_ms, cues[i].end_ms) << "cue " << i;
        if (i + 1 < cues.size()) {
            EXPECT_LT(cues[i].start_ms, cues[i + 1].start_ms) << "cue " << i;
            EXPECT_LE(cues[i].end_ms, cues[i + 1].start_ms) << "cue " << i;
        }
    }
}

// ---- options and cues ------------------------------------------------------

TEST(SubtitleOptions, DefaultsAreFortyTwoCellsTwoLinesSixSecondsAndTheTimingRules) {
    // The tables further down rest on these defaults: 42 * 2 = 84 cells to a cue, 6000 ms to a
    // span, a pause of 700 ms and a gap of 40 ms. A changed default moves their boundary rows as
    // well.
    const SubtitleOptions options;
    EXPECT_EQ(options.max_chars_per_line, 42);
    EXPECT_EQ(options.max_lines, 2);
    EXPECT_EQ(options.max_cue_duration_ms, 6000);
    EXPECT_EQ(options.min_cue_duration_ms, 1200);
    EXPECT_EQ(options.max_gap_ms, 700);
    EXPECT_EQ(options.max_chars_per_second, 20.0);
    EXPECT_EQ(options.min_gap_between_cues_ms, 40);
    EXPECT_EQ(options.max_chars_per_cue(), 84);
}

TEST(SubtitleOptions, CueBudgetIsLinesTimesLineBudgetButNeverBelowOne) {
    struct Case {
        std::int64_t chars;
        std::int64_t lines;
        std::int64_t expected;
    };
    // The result is the plain product raised to at least 1, so 42 * 0 gives 1 while -5 * -2 gives
    // 10. Products beyond 64 bits must not wrap: the largest value times 2 stays at the largest
    // value, and times -2 ends at 1.
    for (const Case& c :
         std::vector<Case>{{42, 2, 84},
                           {42, 1, 42},
                           {42, 3, 126},
                           {42, 0, 1},
                           {0, 2, 1},
                           {-5, 2, 1},
                           {-5, -2, 10},
                           {std::numeric_limits<std::int64_t>::max(), 2, std::numeric_limits<std::int64_t>::max()},
                           {std::numeric_limits<std::int64_t>::max(), -2, 1}}) {
        SubtitleOptions options;
        options.max_chars_per_line = c.chars;
        options.max_lines = c.lines;
        EXPECT_EQ(options.max_chars_per_cue(), c.expected) << c.chars << " x " << c.lines;
    }
    SubtitleOptions options;
    options.max_lines = 3;
    EXPECT_EQ(options.max_chars_per_cue(), 126) << "read from the current fields";
}

TEST(CueText, IsTheLinesJoinedByLineFeedsWithNothingAround) {
    EXPECT_EQ(cue(0, 1, {}).text(), "");
    EXPECT_EQ(cue(0, 1, {"one"}).text(), "one");
    EXPECT_EQ(cue(0, 1, {"one", "two"}).text(), "one\ntwo");
}

// ---- display width ---------------------------------------------------------

struct WidthCase {
    const char* name;
    std::string text;
    std::int64_t cells;
};

class DisplayWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(DisplayWidth, CountsWideAndFullwidthAsTwoAndCombiningMarksAsNone) {
    EXPECT_EQ(detail::display_width(GetParam().text), GetParam().cells);
}

// Width is added up code point by code point, not by visible glyph: man, joiner and woman give 2 +
// 1 + 2 = 5, and the thumb with its skin tone 2 + 2 = 4. Zero goes to marks with a non-zero
// combining class, even a wide one such as U+3099. The vowel sign U+0941 and the variation
// selector have class zero and so count one. "Tokyo 東京" is 5 + 1 + 4 = 10.
INSTANTIATE_TEST_SUITE_P(
    Table, DisplayWidth,
    ::testing::Values(
        WidthCase{"Empty", "", 0}, WidthCase{"Latin", "abc", 3}, WidthCase{"CjkIdeographs", "日本語", 6},
        WidthCase{"FullwidthLetter", "Ａ", 2}, WidthCase{"HalfwidthKatakana", "ｱｲｳｴ", 4},
        WidthCase{"IdeographicSpace", "\u3000", 2}, WidthCase{"LetterWithCombiningAcute", "e\u0301", 1},
        WidthCase{"AmbiguousPlusMinus", "±", 1}, WidthCase{"TabAndLineFeed", "\t\n", 2},
        WidthCase{"ClassZeroVowelSign", "\u0941", 1}, WidthCase{"CombiningKanaMarkThoughWide", "\u3099", 0},
        WidthCase{"ZeroWidthSpaceCountsOne", "\u200B", 1}, WidthCase{"ManZwjWoman", "\U0001F468\u200D\U0001F469", 5},
        WidthCase{"ThumbsUpWithSkinTone", "\U0001F44D\U0001F3FD", 4},
        WidthCase{"HeartWithVariationSelector", "\u2764\uFE0F", 2},
        WidthCase{"FlagOfRegionalIndicators", "\U0001F1EF\U0001F1F5", 2}, WidthCase{"MixedScripts", "Tokyo 東京", 10}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- joining and sentence ends ---------------------------------------------

TEST(JoinWords, GluesClosingPunctuationToTheWordBeforeAndSpacesEverythingElse) {
    struct Case {
        std::vector<std::string> words;
        std::string expected;
    };
    // Gluing depends on a fixed set of ASCII marks and the ellipsis. An opening bracket and a
    // straight quote get spaces on both sides, since the joiner cannot tell an opening quote from
    // a closing one, and the ideographic full stop is spaced like a word. Blank words drop out
    // before spacing, so "a", "  ", "b" gives one space and not three. White space inside a word,
    // as in "a\tb", is kept.
    const std::vector<Case> cases = {
        {{"Hello", ",", "world", "!"}, "Hello, world!"},
        {{"50", "%"}, "50%"},
        {{"Wait", ".", ".", "."}, "Wait..."},
        {{"Wait", "…"}, "Wait…"},
        {{"(", "aside", ")"}, "( aside)"},
        {{"x", ";", ":", "]", "}"}, "x;:]}"},
        {{",", "so"}, ", so"},
        {{"a", "  ", "\u00A0", "b"}, "a b"},
        {{}, ""},
        {{" ", "\u3000"}, ""},
        {{"He", "said", "\"", "hi", "\""}, "He said \" hi \""},
        {{"日本", "語"}, "日本 語"},
        {{"日本", "。"}, "日本 。"},
        {{"a\tb", "c"}, "a\tb c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::join_words(pending(c.words)), c.expected) << testing::PrintToString(c.words);
    }
}

TEST(EndsSentence, LooksAtTheLastCharacterAfterStraightQuotesAndClosingBrackets) {
    struct Case {
        std::string text;
        bool expected;
    };
    // Closers are peeled off first and the character left at the end decides. "Stop!\")]}'" loses
    // five characters and ends in "!", so it counts; "\")]}" loses everything and does not. A
    // trailing space is not peeled, nor are curly quotes or guillemets, and the ideographic full
    // stop is no sentence end.
    const std::vector<Case> cases = {
        {"done.", true},       {"Really?'", true},     {"(see 3.)", true}, {"wait…", true},     {"done.\"", true},
        {"Stop!\")]}'", true}, {"Wait...", true},      {"done", false},    {"", false},         {"\")]}", false},
        {"done. ", false},     {"done.\u201D", false}, {"done.»", false},  {"終わり。", false}, {"3.5%", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::ends_sentence(c.text), c.expected) << c.text;
    }
}

// ---- wrapping ----------------------------------------------------------------

struct WrapCase {
    const char* name;
    std::string text;
    std::int64_t max_chars;
    std::int64_t max_lines;
    Lines expected;
};

class WrapText : public ::testing::TestWithParam<WrapCase> {};

// max_chars is a budget in display cells. It bends where a word is wider than the budget or the
// lines run out, since words are not cut and no text is dropped.
TEST_P(WrapText, BreaksOnlyAtWhiteSpaceWithinTheCellBudget) {
    const WrapCase& c = GetParam();
    EXPECT_EQ(detail::wrap_text(c.text, c.max_chars, c.max_lines), c.expected);
}

// With two lines the fitting split with the smallest width difference wins: "a b c dddddd" at 10
// could split 1/10, 3/8 or 5/6, and 5/6 is closest. "ab cd ef" at 5 gives 2/5 or 5/2, a tie that
// goes to the earlier split. If no split fits, the first line is filled and the rest overflows
// into the second. With three or more lines the words are filled greedily and the last line takes
// the remainder. The fit test sees the original spacing, so "ab  cd" is 6 cells and splits at 5,
// while the greedy path re-spaces it to 5.
INSTANTIATE_TEST_SUITE_P(
    Table, WrapText,
    ::testing::Values(
        WrapCase{"EmptyTextHasNoLines", "", 42, 2, {}},
        WrapCase{"WhiteSpaceOfEveryKindHasNoLines", " \t\u00A0\u3000\u0085\u2028 ", 42, 2, {}},
        WrapCase{"ExactlyTheBudgetIsOneLine", "abcde fghij", 11, 2, {"abcde fghij"}},
        WrapCase{"OneCellOverIsTwoLines", "abcde fghij", 10, 2, {"abcde", "fghij"}},
        WrapCase{"OneLineLimitKeepsInnerWhiteSpace", "aaa  bbb\tccc", 2, 1, {"aaa  bbb\tccc"}},
        WrapCase{"ZeroLineLimitIsOneLine", "aaa bbb", 2, 0, {"aaa bbb"}},
        WrapCase{"NegativeLineLimitIsOneLine", "aaa bbb", 2, -1, {"aaa bbb"}},
        WrapCase{"BalancesByWidthDifference", "one two three four", 10, 2, {"one two", "three four"}},
        WrapCase{"LaterSplitWinsWhenCloser", "a b c dddddd", 10, 2, {"a b c", "dddddd"}},
        WrapCase{"TieGoesToTheEarlierSplit", "ab cd ef", 5, 2, {"ab", "cd ef"}},
        WrapCase{"TieOfFourCellsGoesToTheEarlierSplit", "aaaa bbb cc d", 8, 2, {"aaaa", "bbb cc d"}},
        WrapCase{"NoFittingSplitFillsTheFirstLine", "aa bb cc dddddddddddd", 10, 2, {"aa bb cc", "dddddddddddd"}},
        WrapCase{"NoFittingSplitLeavesAWideSecondLine",
                 "aaaaaaaaa bbbbbbbbb ccccccccc",
                 10,
                 2,
                 {"aaaaaaaaa", "bbbbbbbbb ccccccccc"}},
        WrapCase{"ASingleWideWordIsNeverSplit", "supercalifragilistic", 5, 3, {"supercalifragilistic"}},
        WrapCase{"CjkWithoutSpacesStaysOneLine", repeat("語", 30), 42, 2, {repeat("語", 30)}},
        WrapCase{"CjkBalancesByCells", "日本語 テスト", 10, 2, {"日本語", "テスト"}},
        WrapCase{"IdeographicSpaceSeparatesTokens", "ab\u3000cd", 4, 2, {"ab", "cd"}},
        WrapCase{"NoBreakSpaceSeparatesTokens", "abc\u00A0def", 5, 2, {"abc", "def"}},
        WrapCase{"NextLineSeparatesTokens", "abc\u0085def", 5, 2, {"abc", "def"}},
        WrapCase{"ZeroWidthSpaceDoesNotSeparate", "ab\u200Bcd", 3, 2, {"ab\u200Bcd"}},
        WrapCase{"BudgetBelowEveryWordTwoLines", "aa bb cc", 1, 2, {"aa", "bb cc"}},
        WrapCase{"BudgetBelowEveryWordThreeLines", "a b c d e", 0, 3, {"a", "b", "c d e"}},
        WrapCase{"GreedyRunsOutOfLines", "aa bb cc dd ee ff gg", 5, 3, {"aa bb", "cc dd", "ee ff gg"}},
        WrapCase{"GreedyWithRoomToSpare", "aa bb cc dd ee ff gg", 5, 5, {"aa bb", "cc dd", "ee ff", "gg"}},
        WrapCase{"GreedyPutsAWideWordOnItsOwnLine", "aa bbbbbbb cc", 5, 3, {"aa", "bbbbbbb", "cc"}},
        WrapCase{"DoubleSpaceCountsInTheFitTest", "ab  cd", 5, 2, {"ab", "cd"}},
        WrapCase{"GreedyReSpacesBeforeFitting", "ab  cd", 5, 3, {"ab cd"}},
        WrapCase{"LineFeedKeptWhenTheTextFits", "ab\ncd", 42, 2, {"ab\ncd"}},
        WrapCase{"LineFeedBecomesABreakWhenItDoesNot", "abc\ndef", 5, 2, {"abc", "def"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- word cleaning -------------------------------------------------------------

struct CleanCase {
    const char* name;
    Json entry;
    std::optional<PendingWord> expected;  // none: the entry is skipped
};

class CleanWords : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanWords, RepairsOrSkipsEachEntry) {
    const CleanCase& c = GetParam();
    // One entry to a list, so a skipped entry shows as an empty result.
    const std::vector<PendingWord> cleaned = detail::clean_words(Json::array({c.entry}));
    if (!c.expected) {
        EXPECT_TRUE(cleaned.empty()) << c.entry.dump();
        return;
    }
    // An assertion that ends the test is needed here, because front() on an empty vector is
    // undefined.
    ASSERT_EQ(cleaned.size(), 1u) << c.entry.dump();
    EXPECT_EQ(cleaned.front(), *c.expected) << c.entry.dump();
}

// The two times fail differently. A start that cannot be read drops the word, since there is
// nowhere to place it; an end that cannot be read, or does not lie after the start, becomes start
// + 1, so 70 to 20 turns into 70 to 71. Missing, null, false and empty starts count as 0. Halves
// go to the even neighbour: 12.5 becomes 12 and 13.5 becomes 14. Number text may carry spaces, an
// underscore or an exponent, as " 1_000 " and "2e3" do.
INSTANTIATE_TEST_SUITE_P(
    Table, CleanWords,
    ::testing::Values(
        CleanCase{"PlainWord", word("hi", 100, 200), PendingWord{"hi", 100, 200}},
        CleanCase{"TextStrippedOfUnicodeWhiteSpace", word("\u00A0hi\u0085\u3000", 1, 2), PendingWord{"hi", 1, 2}},
        CleanCase{"NumberTextInItsTextForm", Json{{"text", 1.5}, {"start", 1}, {"end", 2}}, PendingWord{"1.5", 1, 2}},
        CleanCase{"TrueTextInItsTextForm", Json{{"text", true}, {"start", 1}, {"end", 2}}, PendingWord{"True", 1, 2}},
        CleanCase{"ZeroTextIsBlank", Json{{"text", 0}, {"start", 1}, {"end", 2}}, std::nullopt},
        CleanCase{"BlankTextSkipped", word(" \t", 1, 2), std::nullopt},
        CleanCase{"MissingTextSkipped", Json{{"start", 1}, {"end", 2}}, std::nullopt},
        CleanCase{"NotAMappingSkipped", Json("hello"), std::nullopt},
        CleanCase{"ListEntrySkipped", Json::array({"hello", 1, 2}), std::nullopt},
        CleanCase{"MissingStartIsZero", Json{{"text", "a"}, {"end", 50}}, PendingWord{"a", 0, 50}},
        CleanCase{"NullStartIsZero", word("a", nullptr, 50), PendingWord{"a", 0, 50}},
        CleanCase{"EmptyTextStartIsZero", word("a", "", 50), PendingWord{"a", 0, 50}},
        CleanCase{"FalseStartIsZero", word("a", false, 50), PendingWord{"a", 0, 50}},
        CleanCase{"TrueStartIsOne", word("a", true, 50), PendingWord{"a", 1, 50}},
        CleanCase{"NegativeStartIsZero", word("a", -40, 50), PendingWord{"a", 0, 50}},
        CleanCase{"HalfRoundsToEvenDown", word("a", 12.5, 50), PendingWord{"a", 12, 50}},
        CleanCase{"HalfRoundsToEvenUp", word("a", 13.5, 50), PendingWord{"a", 14, 50}},
        CleanCase{"StartAsNumberText", word("a", " 1_000 ", "2e3"), PendingWord{"a", 1000, 2000}},
        CleanCase{"StartTextThatIsNoNumberSkipped", word("a", "soon", 50), std::nullopt},
        CleanCase{"StartNotANumberSkipped", word("a", "nan", 50), std::nullopt},
        CleanCase{"StartRealNotANumberSkipped", word("a", kNan, 50), std::nullopt},
        CleanCase{"StartListSkipped", word("a", Json::array({1}), 50), std::nullopt},
        CleanCase{"MissingEndIsOneAfterStart", Json{{"text", "a"}, {"start", 70}}, PendingWord{"a", 70, 71}},
        CleanCase{"NullEndIsOneAfterStart", word("a", 70, nullptr), PendingWord{"a", 70, 71}},
        CleanCase{"UnparsableEndIsOneAfterStart", word("a", 70, "later"), PendingWord{"a", 70, 71}},
        CleanCase{"EmptyTextEndIsOneAfterStart", word("a", 70, ""), PendingWord{"a", 70, 71}},
        CleanCase{"ListEndIsOneAfterStart", word("a", 70, Json::array()), PendingWord{"a", 70, 71}},
        CleanCase{"EndEqualToStartIsOneAfter", word("a", 70, 70), PendingWord{"a", 70, 71}},
        CleanCase{"EndBeforeStartIsOneAfter", word("a", 70, 20), PendingWord{"a", 70, 71}},
        CleanCase{"ZeroEndAtZeroStartIsOne", word("a", 0, 0), PendingWord{"a", 0, 1}},
        CleanCase{"RealEndRoundsHalfToEven", word("a", 0, 2.5), PendingWord{"a", 0, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CleanWords, SortsByStartThenEndKeepingInputOrderForEqualTimes) {
    // "b1" and "x" share 100 to 200 and must keep their input order, which needs a stable sort or
    // an equivalent tie-break. "b2" starts with them but ends at 250, so it follows both. The bare
    // string is dropped without disturbing its neighbours.
    const Json words = Json::array({word("c", 300, 400), word("b2", 100, 250), word("b1", 100, 200),
                                    word("x", 100, 200), "junk", word("a", 0, 50)});
    const std::vector<PendingWord> cleaned = detail::clean_words(words);
    std::vector<std::string> order;
    for (const PendingWord& w : cleaned) order.push_back(w.text);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b1", "x", "b2", "c"}));
}

TEST(CleanWords, AnInfiniteOrHugeTimeEndsTheCallWithAnOverflowError) {
    // Infinity is treated apart from text that is no number: "soon" skips a word and "later" falls
    // back to start + 1, but an infinite time, or one too large for 64 bits, ends the whole call.
    // The text forms "inf" and "-Infinity" count the same as the real values, in the start and in
    // the end.
    for (const Json& bad : {Json(kInf), Json(-kInf), Json("inf"), Json("-Infinity"), Json(1e300)}) {
        EXPECT_THROW(detail::clean_words(Json::array({word("a", bad, 10)})), std::overflow_error) << bad.dump();
        EXPECT_THROW(detail::clean_words(Json::array({word("a", 0, bad)})), std::overflow_error) << bad.dump();
        EXPECT_THROW(build_cues(Json::array({word("a", bad, 10)})), std::overflow_error) << bad.dump();
    }
    // -1e300 fits no 64-bit integer, so it has to be raised to 0 before it is converted. Negative
    // infinity, in the loop above, is refused instead.
    EXPECT_EQ(detail::clean_words(Json::array({word("a", -1e300, 10)})).front().start_ms, 0)
        << "a huge negative time is simply raised to 0";
}

// ---- grouping ------------------------------------------------------------------

struct GroupCase {
    const char* name;
    Json words;
    std::vector<std::int64_t> starts;  // of the finished cues
    std::vector<std::string> texts;
};

class CueGrouping : public ::testing::TestWithParam<GroupCase> {};

// Grouping is seen through build_cues, so merging and final timing have already run. Ends are left
// out of the comparison because the timing pass moves them. A second cue has to start at least 500
// ms after the first, or not fit with it, or the merge would undo the cut that the row wants to
// show.
TEST_P(CueGrouping, CutsAtTheFirstWordThatBreaksARule) {
    const GroupCase& c = GetParam();
    const std::vector<Cue> cues = build_cues(c.words);
    std::vector<std::int64_t> starts;
    std::vector<std::string> texts;
    for (const Cue& each : cues) {
        starts.push_back(each.start_ms);
        texts.push_back(each.text());
    }
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(texts, c.texts);
}

// Rows come in pairs on either side of a limit. The pause runs from one end to the next start: 999
// - 300 = 699 joins and 1000 - 300 = 700 splits. Joined width includes the space, so 41 + 1 + 42 =
// 84 fits and 41 + 1 + 43 = 85 does not; a comma after 83 cells is glued on and makes 84, while a
// letter needs a space and makes 85. A sentence end closes a cue once its text is 42 cells wide:
// 38 + 1 + 3 does, 37 + 1 + 3 does not.
INSTANTIATE_TEST_SUITE_P(
    Table, CueGrouping,
    ::testing::Values(
        GroupCase{"PauseOf699Joins", Json::array({word("a", 0, 300), word("b", 999, 1300)}), {0}, {"a b"}},
        GroupCase{"PauseOf700Splits", Json::array({word("a", 0, 300), word("b", 1000, 1300)}), {0, 1000}, {"a", "b"}},
        GroupCase{"SpanOf6000Joins", Json::array({word("a", 0, 500), word("b", 600, 6000)}), {0}, {"a b"}},
        GroupCase{"SpanOf6001Splits", Json::array({word("a", 0, 500), word("b", 600, 6001)}), {0, 600}, {"a", "b"}},
        GroupCase{"Width84Joins",
                  Json::array({word(repeat("a", 41), 0, 200), word(repeat("b", 42), 600, 800)}),
                  {0},
                  {repeat("a", 41) + "\n" + repeat("b", 42)}},
        GroupCase{"Width85Splits",
                  Json::array({word(repeat("a", 41), 0, 200), word(repeat("b", 43), 600, 800)}),
                  {0, 600},
                  {repeat("a", 41), repeat("b", 43)}},
        GroupCase{"CommaAfter83CellsJoins",
                  Json::array({word(repeat("a", 83), 0, 200), word(",", 600, 800)}),
                  {0},
                  {repeat("a", 83) + ","}},
        GroupCase{"LetterAfter83CellsSplits",
                  Json::array({word(repeat("a", 83), 0, 200), word("b", 600, 800)}),
                  {0, 600},
                  {repeat("a", 83), "b"}},
        GroupCase{"WideCharactersCountTwo",
                  Json::array({word(repeat("語", 21), 0, 200), word(repeat("語", 21), 600, 800)}),
                  {0, 600},
                  {repeat("語", 21), repeat("語", 21)}},
        GroupCase{"SentenceEndAt42CellsSplits",
                  Json::array({word(repeat("a", 38), 0, 100), word("xy.", 150, 300), word("next", 600, 800)}),
                  {0, 600},
                  {repeat("a", 38) + " xy.", "next"}},
        GroupCase{"SentenceEndAt41CellsJoins",
                  Json::array({word(repeat("a", 37), 0, 100), word("xy.", 150, 300), word("next", 600, 800)}),
                  {0},
                  {repeat("a", 37) + "\nxy. next"}},
        GroupCase{"ShortSentencesShareACue",
                  Json::array({word("Hi.", 0, 200), word("Yes.", 300, 500), word("Go.", 600, 800)}),
                  {0},
                  {"Hi. Yes. Go."}},
        GroupCase{"AWordWiderThanACueStandsAlone",
                  Json::array({word("hello", 0, 100), word(repeat("x", 100), 600, 700), word("bye", 1200, 1300)}),
                  {0, 600, 1200},
                  {"hello", repeat("x", 100), "bye"}},
        GroupCase{"AWordLongerThanACueStandsAlone",
                  Json::array({word("a", 0, 100), word("long", 200, 7000), word("c", 7100, 7200)}),
                  {0, 200, 7100},
                  {"a", "long", "c"}},
        GroupCase{"OutOfOrderWordsAreGroupedByTime",
                  Json::array({word("world", 400, 600), word("hello", 0, 300)}),
                  {0},
                  {"hello world"}},
        GroupCase{"NothingUsableGivesNoCues", Json::array({word(" ", 0, 10), "x", word("a", "later", 5)}), {}, {}},
        GroupCase{"NotAListGivesNoCues", Json{{"text", "a"}}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CueGrouping, OverlappingWordsNeverCountAsAPauseAndTheLastWordSetsTheEnd) {
    SubtitleOptions options;
    // Both extensions are switched off. With the default minimum the end would become 1200, and
    // the 800 that shows which word sets it could not be seen.
    options.min_cue_duration_ms = 0;
    options.max_chars_per_second = 0;
    const std::vector<Cue> cues = build_cues(Json::array({word("long", 0, 1000), word("short", 500, 800)}), options);
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0].end_ms, 800) << "the end of the word that comes last, not the latest end";
}

TEST(CueGrouping, ANegativePauseLimitSplitsEvenOverlappingWords) {
    SubtitleOptions options;
    options.max_gap_ms = -300;
    // Both gaps (-400 and +400 ms) reach -300, so every word opens a cue; the
    // first two start 200 ms apart and merge again as a runt.
    const std::vector<Cue> cues =
        build_cues(Json::array({word("a", 0, 300), word("b", 200, 600), word("c", 1000, 1400)}), options);
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].text(), "a b");
    EXPECT_EQ(cues[1].text(), "c");
}

TEST(CueGrouping, CuesAreNumberedFromOneAndWrappedWithTheOptions) {
    SubtitleOptions options;
    options.max_chars_per_line = 10;
    // The cue budget is now 10 * 2 = 20 cells, so the first four words, 18 cells when joined,
    // share a cue. "five" starts 1300 ms after "four" ends, beyond the 700 ms pause.
    const Json words = Json::array({word("one", 0, 100), word("two", 150, 300), word("three", 350, 500),
                                    word("four", 550, 700), word("five", 2000, 2300)});
    const std::vector<Cue> cues = build_cues(words, options);
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].index, 1);
    EXPECT_EQ(cues[1].index, 2);
    EXPECT_EQ(cues[0].lines, (Lines{"one two", "three four"}));
}

// ---- runt merging ----------------------------------------------------------------

struct MergeCase {
    const char* name;
    std::vector<Cue> input;
    std::vector<Cue> expected;
};

class RuntMerging : public ::testing::TestWithParam<MergeCase> {};

TEST_P(RuntMerging, FoldsACueThatWouldFlashByIntoItsSuccessorWhenItFits) {
    // Merging takes whole cues and rewraps the joined text with the default options. It neither
    // renumbers nor extends ends, so the expected cues show the joined times as they stand.
    EXPECT_EQ(detail::merge_runt_cues(GetParam().input, SubtitleOptions{}), GetParam().expected);
}

// The lengths are picked for the 84-cell limit: 41 + 1 + 42 is exactly 84 and merges, 42 + 1 + 42
// is 85 and does not.
const std::string k40 = repeat("a", 40);
const std::string k41 = repeat("b", 41);
const std::string k42 = repeat("c", 42);

// A cue's slot is the distance from its start to the next start, however long the cue itself
// lasts: 499 merges, 500 stays. After a merge the slot is still counted from the first start, so
// "c" at 450 joins the chain from 0, but "c" at 500 stays apart although "b" began just 200 ms
// before it. The merged cue keeps the first start and the later end, and its span may not exceed
// 6000 ms. The texts are joined with a plain space, so a comma is not glued as in join_words.
INSTANTIATE_TEST_SUITE_P(
    Table, RuntMerging,
    ::testing::Values(
        MergeCase{"EmptyList", {}, {}}, MergeCase{"SingleCue", {cue(0, 10, {"a"})}, {cue(0, 10, {"a"})}},
        MergeCase{"SlotOf499Merges", {cue(0, 300, {"a"}), cue(499, 900, {"b"})}, {cue(0, 900, {"a b"})}},
        MergeCase{
            "SlotOf500Stays", {cue(0, 300, {"a"}), cue(500, 900, {"b"})}, {cue(0, 300, {"a"}), cue(500, 900, {"b"})}},
        MergeCase{"JoinedWidth84Merges", {cue(0, 300, {k41}), cue(100, 900, {k42})}, {cue(0, 900, {k41, k42})}},
        MergeCase{"JoinedWidth85Stays",
                  {cue(0, 300, {k42}), cue(100, 900, {k42})},
                  {cue(0, 300, {k42}), cue(100, 900, {k42})}},
        MergeCase{"SpanOf6000Merges", {cue(0, 300, {"a"}), cue(0, 6000, {"b"})}, {cue(0, 6000, {"a b"})}},
        MergeCase{"SpanOf6001StaysEvenAtSlotZero",
                  {cue(0, 300, {"a"}), cue(0, 6001, {"b"})},
                  {cue(0, 300, {"a"}), cue(0, 6001, {"b"})}},
        MergeCase{"ChainMeasuredFromItsFirstStart",
                  {cue(0, 100, {"a"}), cue(300, 400, {"b"}), cue(450, 600, {"c"})},
                  {cue(0, 600, {"a b c"})}},
        MergeCase{"ChainEndsAt500FromItsFirstStart",
                  {cue(0, 100, {"a"}), cue(300, 400, {"b"}), cue(500, 600, {"c"})},
                  {cue(0, 400, {"a b"}), cue(500, 600, {"c"})}},
        MergeCase{"TheLaterEndWins", {cue(0, 3000, {"a"}), cue(100, 1000, {"b"})}, {cue(0, 3000, {"a b"})}},
        MergeCase{"AnEarlierSuccessorIsARuntAndTheFirstStartStays",
                  {cue(5000, 6000, {"a"}), cue(4000, 4500, {"b"})},
                  {cue(5000, 6000, {"a b"})}},
        MergeCase{"JoinedWithAPlainSpaceAndRewrapped",
                  {cue(0, 100, {"Hello", "there"}), cue(200, 300, {","})},
                  {cue(0, 300, {"Hello there ,"})}},
        MergeCase{"RewrappedIntoBalancedLines",
                  {cue(0, 100, {k40}), cue(200, 300, {"end of it"})},
                  {cue(0, 300, {k40, "end of it"})}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- final timing ------------------------------------------------------------------

struct TimingCase {
    const char* name;
    SubtitleOptions options;
    std::vector<Cue> input;
    std::vector<std::pair<std::int64_t, std::int64_t>> expected;  // start, end
};

class FinalTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(FinalTiming, ExtendsEndsTowardsTheMinimumButNeverIntoTheNextCue) {
    const TimingCase& c = GetParam();
    // finalize_timing changes the cues in place, so it gets a copy; the input is needed afterwards
    // to show that the lines were left alone.
    std::vector<Cue> cues = c.input;
    detail::finalize_timing(cues, c.options);
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        got.emplace_back(cues[i].start_ms, cues[i].end_ms);
        EXPECT_EQ(cues[i].index, static_cast<std::int64_t>(i) + 1);
        EXPECT_EQ(cues[i].lines, c.input[i].lines);
    }
    EXPECT_EQ(got, c.expected);
    expect_no_overlap(cues);
}

// A minimum of 0 lets the reading time show by itself; a speed of 0 or less switches the reading
// time off and leaves the minimum.
SubtitleOptions with_reading_speed(double cps, std::int64_t min_ms) {
    SubtitleOptions options;
    options.max_chars_per_second = cps;
    options.min_cue_duration_ms = min_ms;
    return options;
}

SubtitleOptions with_gap(std::int64_t gap) {
    SubtitleOptions options;
    options.min_gap_between_cues_ms = gap;
    return options;
}

// 84 cells at 20 per second take 4200 ms, well above the minimum of 1200, while 10 cells take 500
// and fall under it.
const std::string k10 = repeat("x", 10);
const std::string k84 = repeat("y", 84);

// The wanted length is the larger of the minimum and the reading time: 24 cells give 1200 ms, 25
// give 25 / 20 s = 1250, and two lines of 41 count 83 with the space between them, so 4150. The
// next start minus the gap then caps it: 3000 - 40 = 2960. If the cap falls before the cue's
// start, as with 10 - 40, one millisecond is left. At 16 cells per second one cell takes 62.5 ms
// and rounds to 62, three take 187.5 and round to 188.
INSTANTIATE_TEST_SUITE_P(
    Table, FinalTiming,
    ::testing::Values(
        TimingCase{"EmptyList", {}, {}, {}},
        TimingCase{"ShortCueGetsTheMinimum", {}, {cue(1000, 1300, {k10})}, {{1000, 2200}}},
        TimingCase{"TwentyFourCellsStillTheMinimum", {}, {cue(0, 100, {repeat("x", 24)})}, {{0, 1200}}},
        TimingCase{"TwentyFiveCellsWantReadingTime", {}, {cue(0, 100, {repeat("x", 25)})}, {{0, 1250}}},
        TimingCase{"LinesCountWithTheSpaceBetween", {}, {cue(0, 100, {k41, k41})}, {{0, 4150}}},
        TimingCase{"A84CellCueWants4200", {}, {cue(0, 100, {k84})}, {{0, 4200}}},
        TimingCase{"ALongerEndStays", {}, {cue(0, 9000, {"a"})}, {{0, 9000}}},
        TimingCase{
            "TheLastCueIsNeverClipped", {}, {cue(0, 100, {"a"}), cue(5000, 5100, {k84})}, {{0, 1200}, {5000, 9200}}},
        TimingCase{"ReadingTimeYieldsToTheNextCue",
                   {},
                   {cue(0, 100, {k84}), cue(3000, 3100, {"a"})},
                   {{0, 2960}, {3000, 4200}}},
        TimingCase{"ClipWinsOverTheMinimum", {}, {cue(0, 50, {"a"}), cue(100, 200, {"b"})}, {{0, 60}, {100, 1300}}},
        TimingCase{
            "OverlappingInputIsCutBack", {}, {cue(0, 5000, {"a"}), cue(3000, 4000, {"b"})}, {{0, 2960}, {3000, 4200}}},
        TimingCase{"NoRoomLeavesOneMillisecond", {}, {cue(0, 5000, {"a"}), cue(10, 4000, {"b"})}, {{0, 1}, {10, 4000}}},
        TimingCase{
            "NextOneMillisecondLaterEndsExactlyThere", {}, {cue(0, 5, {"a"}), cue(1, 5, {"b"})}, {{0, 1}, {1, 1201}}},
        TimingCase{"EndNotAfterStartStartsFromOneMillisecond", {}, {cue(700, 300, {"a"})}, {{700, 1900}}},
        TimingCase{"ReadingSpeedZeroLeavesTheMinimum", with_reading_speed(0, 1200), {cue(0, 1, {k84})}, {{0, 1200}}},
        TimingCase{
            "NegativeReadingSpeedLeavesTheMinimum", with_reading_speed(-5, 1200), {cue(0, 1, {k84})}, {{0, 1200}}},
        TimingCase{"ReadingTimeRoundsHalfToEvenDown", with_reading_speed(16, 0), {cue(0, 1, {"a"})}, {{0, 62}}},
        TimingCase{"ReadingTimeRoundsHalfToEvenUp", with_reading_speed(16, 0), {cue(0, 1, {"abc"})}, {{0, 188}}},
        TimingCase{"NegativeGapCountsAsZero",
                   with_gap(-10),
                   {cue(0, 5000, {"a"}), cue(3000, 4000, {"b"})},
                   {{0, 3000}, {3000, 4200}}},
        TimingCase{
            "LargerGap", with_gap(250), {cue(0, 5000, {"a"}), cue(3000, 4000, {"b"})}, {{0, 2750}, {3000, 4200}}},
        // Cues that start together or out of order could only overlap with
        // anchored starts; the later one starts 1 ms after its predecessor.
        TimingCase{"EqualStartsDoNotOverlap",
                   {},
                   {cue(1000, 2000, {k84}), cue(1000, 1500, {k84})},
                   {{1000, 1001}, {1001, 5201}}},
        TimingCase{"AnEarlierStartDoesNotOverlap",
                   {},
                   {cue(5000, 6000, {k84}), cue(4000, 4500, {k84})},
                   {{5000, 5001}, {5001, 9201}}}),
    [](const auto& info) { return std::string(info.param.name); });

// One cell divided by 1e-320 is beyond the range of a double and becomes infinite. Converting that
// to an integer would be undefined, so it has to surface as an error first.
TEST(FinalTiming, AnAbsurdReadingSpeedEndsWithAnOverflowError) {
    std::vector<Cue> cues = {cue(0, 1, {"a"})};
    EXPECT_THROW(detail::finalize_timing(cues, with_reading_speed(1e-320, 0)), std::overflow_error);
}

// ---- payloads and the segment fallback ---------------------------------------------

TEST(CuesFromResult, WordsThatGiveCuesWinAndTheSegmentsAreNeverRead) {
    // The segments hold a plain string where a list belongs, so a result proves that the words
    // were enough. The word's end of 500 grows to 1200 by the minimum duration.
    const Json payload = {
        {"text", "hello"}, {"segments", "not even a list"}, {"words", Json::array({word("hello", 0, 500)})}};
    const std::vector<Cue> cues = cues_from_result(payload);
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0], (Cue{1, 0, 1200, {"hello"}}));
}

TEST(CuesFromResult, FallsBackToSegmentsOnlyWhenTheWordsGiveNothing) {
    const Json segments = Json::array({Json{{"text", "from segment"}, {"start", 0}, {"end", 2000}}});
    // Five ways for words to yield nothing: blank entries, no key, an empty list, a mapping and a
    // text. A wrong type is treated like a missing value and not as an error.
    for (const Json& words : {Json::array({word(" ", 0, 10), word("", 20, 30)}), Json(nullptr), Json::array(),
                              Json{{"text", "a mapping"}}, Json("text")}) {
        Json payload = {{"segments", segments}};
        // Null stands for leaving the key out altogether, so that case tests an absent entry, not
        // a null one.
        if (!words.is_null()) payload["words"] = words;
        const std::vector<Cue> cues = cues_from_result(payload);
        ASSERT_EQ(cues.size(), 1u) << words.dump();
        EXPECT_EQ(cues[0], (Cue{1, 0, 2000, {"from segment"}})) << words.dump();
    }
}

TEST(CuesFromResult, NoUsableWordsOrSegmentsGiveNoCues) {
    // Wrong types below the top level count as empty, down to single entries in the list. The
    // payload itself is stricter: the next test expects an error when it is no mapping.
    for (const Json& payload :
         {Json::object(), Json{{"segments", Json::array()}}, Json{{"segments", "x"}},
          Json{{"segments", Json{{"text", "a"}}}}, Json{{"segments", Json::array({1, "x", Json{{"text", " "}}})}}}) {
        EXPECT_TRUE(cues_from_result(payload).empty()) << payload.dump();
    }
}

TEST(CuesFromResult, APayloadThatIsNotAMappingIsAnError) {
    EXPECT_THROW(cues_from_result(Json::array()), std::invalid_argument);
    EXPECT_THROW(cues_from_result(Json("text")), std::invalid_argument);
}

TEST(CuesFromResult, TheSegmentPathCutsChunksByTheCueBudgetOfTheOptions) {
    SubtitleOptions options;
    // Five cells and one line make a cue budget of 5. "aaa bbb" needs 7, so the words become three
    // chunks with 3 of 9 cells each, a third of 3000 ms. Final timing then cuts the first two ends
    // to 1000 - 40 = 960 and 2000 - 40 = 1960, and extends the last to 2000 + 1200 = 3200.
    options.max_chars_per_line = 5;
    options.max_lines = 1;
    const Json payload = {{"segments", Json::array({Json{{"text", "aaa bbb ccc"}, {"start", 0}, {"end", 3000}}})}};
    const std::vector<Cue> cues = cues_from_result(payload, options);
    const std::vector<Cue> expected = {Cue{1, 0, 960, {"aaa"}}, Cue{2, 1000, 1960, {"bbb"}},
                                       Cue{3, 2000, 3200, {"ccc"}}};
    EXPECT_EQ(cues, expected);
}

struct SplitCase {
    const char* name;
    std::string text;
    std::int64_t start_ms;
    std::int64_t end_ms;
    std::vector<Cue> expected;
};

class SegmentSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SegmentSplit, SharesTheSegmentTimeByChunkWidth) {
    const SplitCase& c = GetParam();
    // The split runs before final timing: its chunks touch end to start without the 40 ms gap and
    // carry index 0.
    EXPECT_EQ(detail::split_segment_text(c.text, c.start_ms, c.end_ms, SubtitleOptions{}), c.expected);
}

// 80 + 1 + 20 is 101 cells, too wide for one cue, so that text falls into two chunks. 84 fills a
// cue exactly, so two such words cannot share one, and 100 is wider than a cue.
const std::string k80 = repeat("a", 80);
const std::string k20 = repeat("b", 20);
const std::string k84a = repeat("a", 84);
const std::string k84b = repeat("b", 84);
const std::string k84c = repeat("c", 84);
const std::string k100 = repeat("x", 100);

// A chunk's share is its width over the summed chunk widths, without the spaces between chunks: 80
// of 100 cells get 800 of 1000 ms. Shares become whole milliseconds and the loss is not made up at
// the end: three shares of 333.3 end at 999. In the wide-word row the widths are 2 + 100 + 2 =
// 104, so 1040 ms split into 20, 1000 and 20. A chunk whose share comes to nothing still gets one
// millisecond, which may carry the last cues past the segment's end.
INSTANTIATE_TEST_SUITE_P(
    Table, SegmentSplit,
    ::testing::Values(
        SplitCase{"BlankTextNoCues", " \u3000 ", 0, 1000, {}},
        SplitCase{"FitsOneCue", "Hello  there\tfriend", 0, 2000, {cue(0, 2000, {"Hello there friend"})}},
        SplitCase{"EightyAndTwentyCells", k80 + " " + k20, 0, 1000, {cue(0, 800, {k80}), cue(800, 1000, {k20})}},
        SplitCase{"ThreeEqualChunksEndOneMillisecondEarly",
                  k84a + " " + k84b + " " + k84c,
                  0,
                  1000,
                  {cue(0, 333, {k84a}), cue(333, 666, {k84b}), cue(666, 999, {k84c})}},
        SplitCase{
            "TwoEqualChunksOverFiveMilliseconds", k84a + " " + k84b, 0, 5, {cue(0, 2, {k84a}), cue(2, 4, {k84b})}},
        SplitCase{"AWideWordIsAChunkOfItsOwn",
                  "aa " + k100 + " bb",
                  0,
                  1040,
                  {cue(0, 20, {"aa"}), cue(20, 1020, {k100}), cue(1020, 1040, {"bb"})}},
        SplitCase{"OneMillisecondSpanTwoChunks",
                  k84a + " " + k84b,
                  5000,
                  5001,
                  {cue(5000, 5001, {k84a}), cue(5001, 5002, {k84b})}},
        // Once the segment's time is used up each further chunk takes the
        // next millisecond: no two cues share a start.
        SplitCase{"OneMillisecondSpanThreeChunks",
                  k84a + " " + k84b + " " + k84c,
                  5000,
                  5001,
                  {cue(5000, 5001, {k84a}), cue(5001, 5002, {k84b}), cue(5002, 5003, {k84c})}},
        SplitCase{"ZeroWidthTextGetsOneMillisecond", "\u0301", 0, 1000, {cue(0, 1, {"\u0301"})}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SegmentFallback, ReadsEachSegmentLooselyAndSkipsOnlyTheMalformedOnes) {
    // With the minimum, the reading speed and the gap at 0, final timing has nothing to add, and
    // the times below are those read from the segments.
    SubtitleOptions options;
    options.min_cue_duration_ms = 0;
    options.max_chars_per_second = 0;
    options.min_gap_between_cues_ms = 0;
    // Text in a segment's time fields is read as a number, so "13.5e2" is 1350, and the number 7
    // as text becomes "7". A missing end gives start + 1, but an end of the wrong type skips the
    // segment, whereas a word with such an end is kept.
    const Json segments = Json::array({
        Json{{"text", "half down"}, {"start", 12.5}, {"end", 400}},
        "not a mapping",
        Json{{"text", "   "}, {"start", 1000}, {"end", 2000}},
        Json{{"text", "bad start"}, {"start", "soon"}, {"end", 2000}},
        Json{{"text", "bad end"}, {"start", 2000}, {"end", Json::array({1})}},
        Json{{"text", "half up"}, {"start", "13.5e2"}, {"end", 1400}},
        Json{{"text", "missing end"}, {"start", 3000}},
        Json{{"text", 7}, {"start", 4000}, {"end", "4600"}},
    });
    const std::vector<Cue> cues = detail::cues_from_segments(segments, options);
    std::vector<Cue> expected = {Cue{1, 12, 400, {"half down"}}, Cue{2, 1350, 1400, {"half up"}},
                                 Cue{3, 3000, 3001, {"missing end"}}, Cue{4, 4000, 4600, {"7"}}};
    EXPECT_EQ(cues, expected);
}

// The second segment is first repaired to 5000 to 5001; the minimum of 1200 ms then moves its end
// to 6200.
TEST(SegmentFallback, ANegativeStartIsZeroAndAnEndBeforeTheStartIsOneAfterIt) {
    const std::vector<Cue> cues =
        detail::cues_from_segments(Json::array({Json{{"text", "a"}, {"start", -500}, {"end", 800}},
                                                Json{{"text", "b"}, {"start", 5000}, {"end", 3000}}}),
                                   SubtitleOptions{});
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].start_ms, 0);
    EXPECT_EQ(cues[1].start_ms, 5000);
    EXPECT_EQ(cues[1].end_ms, 6200);
}

// As with words, infinity is not a malformed entry to pass over: it stops the call, whether it
// comes as text in the start or as a real value in the end.
TEST(SegmentFallback, AnInfiniteTimeIsAnOverflowErrorNotASkip) {
    EXPECT_THROW(cues_from_result({{"segments", Json::array({Json{{"text", "a"}, {"start", "inf"}}})}}),
                 std::overflow_error);
    EXPECT_THROW(cues_from_result({{"segments", Json::array({Json{{"text", "a"}, {"start", 0}, {"end", kInf}}})}}),
                 std::overflow_error);
}

TEST(NoOverlap, HoldsForEveryOutputOfTheBuilder) {
    // At 90 cells the text is wider than a cue, so it can neither share a cue nor be merged back
    // as a runt. The rows therefore keep cues that start together or out of order, and the timing
    // pass has to pull them apart.
    const std::string wide = repeat("w", 90);
    const std::vector<std::pair<const char*, Json>> payloads = {
        {"WordsCutAtTheSameMillisecond",
         {{"words", Json::array({word(wide, 1000, 1200), word(wide, 1000, 1300), word("x", 1000, 1400)})}}},
        {"ChunksBeyondTheSegmentEnd",
         {{"segments", Json::array({Json{{"text", repeat(wide + " ", 6)}, {"start", 2000}, {"end", 2002}}})}}},
        {"DuplicateSegments",
         {{"segments", Json::array({Json{{"text", wide}, {"start", 0}, {"end", 900}},
                                    Json{{"text", wide}, {"start", 0}, {"end", 900}}})}}},
        {"SegmentsOutOfOrder",
         {{"segments", Json::array({Json{{"text", wide}, {"start", 9000}, {"end", 9900}},
                                    Json{{"text", wide}, {"start", 3000}, {"end", 8000}},
                                    Json{{"text", "tail"}, {"start", 9400}, {"end", 9500}}})}}},
    };
    for (const auto& [name, payload] : payloads) {
        SCOPED_TRACE(name);
        const std::vector<Cue> cues = cues_from_result(payload);
        // With fewer than two cues the check on neighbours below would pass without comparing
        // anything.
        EXPECT_GE(cues.size(), 2u);
        expect_no_overlap(cues);
    }
}

// ---- time stamps --------------------------------------------------------------------

TEST(TimeStamps, SplitIntoHoursMinutesSecondsAndMillisecondsWithTiesToEven) {
    struct Case {
        double ms;
        std::string srt;
        std::string vtt;
    };
    // Rounding comes before the split into fields, so 59999.6 becomes 60000 and carries into the
    // minutes instead of showing 60 seconds. Ties go to the even number: 1000.5 gives 1000 and
    // 1001.5 gives 1002. Negative times show as zero. Hours have at least two digits and grow as
    // needed, as 360000000 ms = 100 hours shows. 3723004 is 3600000 + 2 * 60000 + 3 * 1000 + 4.
    const std::vector<Case> cases = {
        {0, "00:00:00,000", "00:00:00.000"},
        {3723004, "01:02:03,004", "01:02:03.004"},
        {359999999, "99:59:59,999", "99:59:59.999"},
        {360000000, "100:00:00,000", "100:00:00.000"},
        {3600000000000.0, "1000000:00:00,000", "1000000:00:00.000"},
        {-5, "00:00:00,000", "00:00:00.000"},
        {-0.4, "00:00:00,000", "00:00:00.000"},
        {-1e300, "00:00:00,000", "00:00:00.000"},  // far below any 64-bit count
        {0.5, "00:00:00,000", "00:00:00.000"},
        {1000.5, "00:00:01,000", "00:00:01.000"},
        {1001.5, "00:00:01,002", "00:00:01.002"},
        {59999.6, "00:01:00,000", "00:01:00.000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_timestamp_srt(c.ms), c.srt) << c.ms;
        EXPECT_EQ(format_timestamp_vtt(c.ms), c.vtt) << c.ms;
    }
    EXPECT_EQ(detail::split_timestamp(3723004), (detail::TimestampParts{1, 2, 3, 4}));
}

// The exception types differ: not-a-number is an invalid argument, infinity an overflow. Negative
// infinity is refused too, although a finite time as low as -1e300 is shown as zero.
TEST(TimeStamps, ATimeThatIsNotFiniteIsAnError) {
    EXPECT_THROW(format_timestamp_srt(kNan), std::invalid_argument);
    EXPECT_THROW(format_timestamp_vtt(kInf), std::overflow_error);
    EXPECT_THROW(format_timestamp_srt(-kInf), std::overflow_error);
}

// ---- documents -----------------------------------------------------------------------

TEST(Documents, AnEmptyCueListIsEmptyExceptForTheWebVttHeader) {
    EXPECT_EQ(format_srt({}), "");
    // The header stands even without cues, because a WebVTT file has to begin with it; an empty
    // file would not be valid.
    EXPECT_EQ(format_vtt({}), "WEBVTT\n");
    EXPECT_EQ(format_txt({}), "");
}

// The index fields 0, 0 and 7 come out as 1, 2 and 3, so a list that was filtered or put together
// by hand still gives a proper sequence. A blank line parts the blocks, and the last one ends with
// a single line feed.
TEST(Documents, SrtNumbersComeFromListPositionNotFromTheIndexField) {
    const std::vector<Cue> cues = {Cue{0, 0, 1000, {"a"}}, Cue{0, 2000, 3000, {"b"}}, Cue{7, 4000, 5000, {"c"}}};
    EXPECT_EQ(format_srt(cues),
              "1\n00:00:00,000 --> 00:00:01,000\na\n\n"
              "2\n00:00:02,000 --> 00:00:03,000\nb\n\n"
              "3\n00:00:04,000 --> 00:00:05,000\nc\n");
}

// In WebVTT "<" opens a tag and "&" a character reference, so both must be escaped, and escaping
// ">" keeps an arrow in the text from reading as a timing line. The ampersand has to be replaced
// first or in the same pass, or "&lt;" would turn into "&amp;lt;". Plain text joins the lines of a
// cue with a space.
TEST(Documents, WebVttEscapesMarkupCharactersAndSrtAndTextKeepThem) {
    const std::vector<Cue> cues = {Cue{1, 0, 1000, {"<unk> R&D", "a -> b"}}};
    EXPECT_EQ(format_vtt(cues), "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\n&lt;unk&gt; R&amp;D\na -&gt; b\n");
    EXPECT_EQ(format_srt(cues), "1\n00:00:00,000 --> 00:00:01,000\n<unk> R&D\na -> b\n");
    EXPECT_EQ(format_txt(cues), "<unk> R&D a -> b\n");
}

TEST(Documents, ACueLineIsNeverEmptyInAnyFormat) {
    // A blank line ends a block in SRT and WebVTT, so one inside a cue would cut its text short
    // and leave the rest as a broken block. Empty lines are therefore dropped, and a cue with
    // nothing left is dropped whole. Numbers are given after that: the sixth cue comes out as 4.
    const std::vector<Cue> cues = {
        Cue{1, 0, 1000, {"a\n\nb"}},           // a blank line inside a word's text
        Cue{2, 1000, 2000, {"", "c"}},         // an empty line
        Cue{3, 2000, 3000, {"d\r\ne", "  "}},  // a carriage return and a blank line
        Cue{4, 3000, 4000, {}},                // nothing to show at all
        Cue{5, 4000, 5000, {" \n "}},          // only white space
        Cue{6, 5000, 6000, {"f"}},
    };
    EXPECT_EQ(format_srt(cues),
              "1\n00:00:00,000 --> 00:00:01,000\na\nb\n\n"
              "2\n00:00:01,000 --> 00:00:02,000\nc\n\n"
              "3\n00:00:02,000 --> 00:00:03,000\nd\ne\n\n"
              "4\n00:00:05,000 --> 00:00:06,000\nf\n");
    EXPECT_EQ(format_vtt(cues),
              "WEBVTT\n\n"
              "00:00:00.000 --> 00:00:01.000\na\nb\n\n"
              "00:00:01.000 --> 00:00:02.000\nc\n\n"
              "00:00:02.000 --> 00:00:03.000\nd\ne\n\n"
              "00:00:05.000 --> 00:00:06.000\nf\n");
    EXPECT_EQ(format_txt(cues), "a b\nc\nd e\nf\n");
}

TEST(Render, NormalisesTheFormatNameAndQuotesAnUnsupportedOneAsGiven) {
    const std::vector<Cue> cues = {Cue{1, 0, 1000, {"a", "b"}}};
    EXPECT_EQ(render(cues, "SRT"), format_srt(cues));
    // The trailing character is an ideographic space, so trimming has to know Unicode white space
    // and not just the ASCII kind.
    EXPECT_EQ(render(cues, " vtt\u3000"), format_vtt(cues));
    EXPECT_EQ(render(cues, "Txt"), "a b\n");
    struct Case {
        std::string name;
        std::string message;
    };
    // The message shows the name as the caller gave it, before trimming and lower-casing, so stray
    // spaces stay visible. Quoting switches to double quotes when the name holds an apostrophe,
    // and a tab is shown as an escape.
    for (const Case& c : std::vector<Case>{{"ass", "Unsupported subtitle format: 'ass'"},
                                           {" ASS ", "Unsupported subtitle format: ' ASS '"},
                                           {"it's", "Unsupported subtitle format: \"it's\""},
                                           {"", "Unsupported subtitle format: ''"},
                                           {"s\trt", "Unsupported subtitle format: 's\\trt'"}}) {
        try {
            render(cues, c.name);
            ADD_FAILURE() << "accepted " << c.name;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

// ---- files ------------------------------------------------------------------------------

class WriteSubtitles : public ::testing::Test {
protected:
    // Must stay above root_: members are initialised in the order of declaration, and root_ is
    // read from temp_.
    TemporaryDirectory temp_{"vantrel-subtitles-"};
    const fs::path root_ = temp_.path();
    // The first cue has two lines, which tells the formats apart: SRT and WebVTT keep the break,
    // plain text turns it into a space.
    const std::vector<Cue> cues_ = {Cue{1, 0, 1250, {"Hello,", "world."}}, Cue{2, 2000, 3000, {"Bye."}}};
};

TEST_F(WriteSubtitles, AppendsTheFormatNameToTheWholeBaseName) {
    struct Case {
        std::string base;  // relative to the temporary folder
        std::string expected;
    };
    // The format name is added to the base and does not replace an extension; otherwise
    // "interview.2024" would lose its year and "clip.mp4" its origin. A trailing slash does not
    // make the base a folder: "out/clip/" still writes clip.srt inside out. Missing folders are
    // made on the way.
    for (const Case& c : std::vector<Case>{{"clip.mp4", "clip.mp4.srt"},
                                           {"interview.2024", "interview.2024.srt"},
                                           {"out/clip/", "out/clip.srt"},
                                           {"out//./clip", "out/clip.srt"},
                                           {"./deep/er/clip", "deep/er/clip.srt"}}) {
        const std::vector<fs::path> written = write_subtitles(cues_, root_.string() + "/" + c.base, {"srt"});
        ASSERT_EQ(written.size(), 1u) << c.base;
        EXPECT_EQ(written[0], root_ / c.expected) << c.base;
        EXPECT_EQ(read_bytes(root_ / c.expected), format_srt(cues_)) << c.base;
    }
}

TEST_F(WriteSubtitles, WritesEachDistinctFormatOnceInTheOrderFirstAsked) {
    const std::vector<fs::path> written =
        write_subtitles(cues_, root_ / "clip", {" SRT", "srt", "", "  ", "vtt", "VTT", "txt"});
    EXPECT_EQ(written, (std::vector<fs::path>{root_ / "clip.srt", root_ / "clip.vtt", root_ / "clip.txt"}));
    EXPECT_EQ(read_bytes(root_ / "clip.vtt"), format_vtt(cues_));
    EXPECT_EQ(read_bytes(root_ / "clip.txt"), "Hello, world.\nBye.\n");
    EXPECT_EQ(folder_entries(root_), (std::vector<std::string>{"clip.srt", "clip.txt", "clip.vtt"}))
        << "no temporary file is left behind";
}

TEST_F(WriteSubtitles, EmptyCuesStillGiveEveryRequestedFile) {
    // An empty list is no reason to skip a file. A caller can count on one path for a requested
    // format even when nothing was spoken.
    const std::vector<fs::path> written = write_subtitles({}, root_ / "silent", {"srt", "vtt", "txt"});
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(read_bytes(written[0]), "");
    EXPECT_EQ(read_bytes(written[1]), "WEBVTT\n");
    EXPECT_EQ(read_bytes(written[2]), "");
}

TEST_F(WriteSubtitles, AnUnsupportedFormatFailsWhenReachedAndEarlierFilesStay) {
    // Names are checked one at a time as they come up, not in advance: srt is already on disk when
    // "ass" throws, and vtt is not reached.
    EXPECT_THROW(write_subtitles(cues_, root_ / "a" / "clip", {"srt", "ass", "vtt"}), std::invalid_argument);
    EXPECT_EQ(folder_entries(root_ / "a"), (std::vector<std::string>{"clip.srt"}));

    // With the bad name in front the throw comes before the folder is made, so the check of a name
    // has to precede any work on the disk for it.
    EXPECT_THROW(write_subtitles(cues_, root_ / "b" / "clip", {"ass", "srt"}), std::invalid_argument);
    EXPECT_FALSE(fs::exists(root_ / "b")) << "nothing is created before the bad name";
}

TEST_F(WriteSubtitles, NoFormatsWriteNothingAndCreateNoFolder) {
    EXPECT_TRUE(write_subtitles(cues_, root_ / "none" / "clip", {}).empty());
    // Blank names leave the same empty list of formats as {} does, and the folder is made for a
    // format that is really written.
    EXPECT_TRUE(write_subtitles(cues_, root_ / "none" / "clip", {" ", "\t"}).empty());
    EXPECT_FALSE(fs::exists(root_ / "none"));
}

TEST_F(WriteSubtitles, CreatesMissingFoldersAndReplacesAnExistingFileKeepingItsMode) {
    const fs::path target = root_ / "x" / "y" / "z" / "clip.srt";
    write_subtitles({}, root_ / "x" / "y" / "z" / "clip", {"srt"});
    write_bytes(target, "an older and much longer document than the new one\n");
    // The document is replaced as a whole, and a new file would come with a mode of its own, so
    // the old one has to be carried over. The longer old text would also show if its tail were
    // left behind.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);

    write_subtitles(cues_, root_ / "x" / "y" / "z" / "clip", {"srt"});
    EXPECT_EQ(read_bytes(target), format_srt(cues_));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask removes the file type bits, which st_mode holds beside the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(WriteSubtitles, ABaseWithoutAFileNameIsAnErrorBeforeAnythingIsWritten) {
    // In none of these does a final name remain to which ".srt" could be added; without the check
    // "." would lead to a file named "..srt".
    for (const fs::path& base : {fs::path(""), fs::path("."), fs::path("/"), fs::path("./")}) {
        EXPECT_THROW(write_subtitles(cues_, base, {"srt"}), std::invalid_argument) << base;
    }
    // With no format requested the base is not looked at, so even an empty one is accepted.
    EXPECT_TRUE(write_subtitles(cues_, "", {}).empty());
}

TEST_F(WriteSubtitles, AFileWhereAFolderBelongsIsAnOsError) {
    // A regular file takes the place of the parent folder, so the folder cannot be made. That is a
    // failure of the system, reported as OsError and not as a bad argument.
    write_bytes(root_ / "blocker", "x");
    EXPECT_THROW(write_subtitles(cues_, root_ / "blocker" / "clip", {"srt"}), OsError);
}

TEST_F(WriteSubtitles, TextThatIsNotUtf8IsAnErrorAndNoFileAppears) {
    // "\xE9" is é in Latin-1; as UTF-8 it opens a sequence that does not follow. The text must be
    // checked before anything touches the disk, or a partial file would remain in the folder.
    const std::vector<Cue> bad = {Cue{1, 0, 1000, {"caf\xE9"}}};
    EXPECT_THROW(write_subtitles(bad, root_ / "clip", {"srt"}), std::invalid_argument);
    EXPECT_TRUE(folder_entries(root_).empty());
}

TEST_F(WriteSubtitles, AWriteThatFailsHalfwayLeavesTheEarlierFileWhole) {
    const std::string earlier = "1\n00:00:00,000 --> 00:00:01,000\nthe good earlier file\n";
    write_bytes(root_ / "clip.srt", earlier);
    std::vector<Cue> many;
    // One block takes at least 40 bytes, so 200 cues make 8000 or more, far past the limit of 512
    // set below.
    for (int i = 0; i < 200; ++i) many.push_back(Cue{0, i * 1000, i * 1000 + 900, {"line " + std::to_string(i)}});
    {
        // The inner braces end the limit before the checks, so it covers the write alone and not
        // what the test program itself writes afterwards.
        const FileSizeLimit limit(512);
        EXPECT_THROW(write_subtitles(many, root_ / "clip", {"srt"}), OsError);
    }
    // The old document can survive only if the new one is written elsewhere first and takes its
    // place once complete. Writing into the target directly would have emptied it before the
    // failure.
    EXPECT_EQ(read_bytes(root_ / "clip.srt"), earlier);
    EXPECT_EQ(folder_entries(root_), (std::vector<std::string>{"clip.srt"})) << "the partial file is removed";
}

// ---- a worked example, end to end -----------------------------------------------------------

const fs::path kData = fs::path(VANTREL_TEST_DATA_DIR) / "subtitles";

Json load_json(const fs::path& path) {
    std::ifstream in(path);
    return Json::parse(in);
}

TEST(WorkedExample, PayloadToFilesMatchesTheGoldenFilesByteForByte) {
    const TemporaryDirectory temp("vantrel-golden-");
    const Json payload = load_json(kData / "worked_example.json");
    const std::vector<Cue> cues = cues_from_result(payload);
    // The base has the same name as the stored files, so the loop can find the match for a written
    // file by its file name alone. A change in the output means that the stored files have to
    // change as well.
    const std::vector<fs::path> written = write_subtitles(cues, temp.path() / "worked_example", {"srt", "vtt", "txt"});
    ASSERT_EQ(written.size(), 3u);
    for (const fs::path& path : written) {
        const std::string bytes = read_bytes(path);
        EXPECT_EQ(bytes, read_bytes(kData / path.filename())) << path.filename();
        EXPECT_NE(bytes.substr(0, 3), "\xEF\xBB\xBF") << "no byte-order mark";
        EXPECT_EQ(bytes.find('\r'), std::string::npos) << "line feeds only";
    }
}

// ---- a real client reads the files ----------------------------------------------------------

struct Probe {
    // -1 covers a tool that did not start, ran out of time or crashed, so comparing with 0 is
    // enough for a caller; err gives the reason where there is one.
    int exit_code = -1;
    std::string out;
    std::string err;
};

Probe run_tool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    Probe probe;
    // This is where a tool that is not installed ends up. The probe goes back with its code still
    // at -1, and the caller's check prints the message.
    if (!process.waitForStarted(30000)) {
        probe.err = "cannot start " + program.toStdString();
        return probe;
    }
    // Closing the input gives the tool an end of file at once, so one that reads from it cannot
    // hang until the time limit.
    process.closeWriteChannel();
    if (!process.waitForFinished(120000)) {
        process.kill();
        // Killing is just a request; waiting lets the process end and be collected before the
        // QProcess object is destroyed.
        process.waitForFinished();
        probe.err = program.toStdString() + " timed out";
        return probe;
    }
    // After a crash exitCode() has no useful value, so it is read for a normal exit alone.
    probe.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    probe.out = process.readAllStandardOutput().toStdString();
    probe.err = process.readAllStandardError().toStdString();
    return probe;
}

std::int64_t seconds_text_to_ms(const std::string& seconds) {
    // The product of a decimal fraction and 1000 may land just below the whole number it stands
    // for, and a plain cast would then lose a millisecond. Rounding to the nearest restores it.
    return static_cast<std::int64_t>(std::llround(std::stod(seconds) * 1000.0));
}

// What ffmpeg's subtitle demuxer finds in a file: start and end of each cue.
std::vector<std::pair<std::int64_t, std::int64_t>> demuxed_times(const fs::path& file) {
    // ffprobe lists packets, one for a cue, with start and duration as text in seconds. The quiet
    // log level keeps notices out of the error text that a failure prints.
    const Probe probe = run_tool(
        "ffprobe", {"-v", "error", "-of", "json", "-show_packets", "-i", QString::fromStdString(file.string())});
    EXPECT_EQ(probe.exit_code, 0) << probe.err;
    std::vector<std::pair<std::int64_t, std::int64_t>> times;
    // The check above records a failure but goes on, and parsing the empty output of a failed run
    // would throw.
    if (probe.exit_code != 0) return times;
    // A file without cues may have no "packets" entry; an empty array then gives an empty list. A
    // packet without times is not excused: at() throws.
    for (const Json& packet : Json::parse(probe.out).value("packets", Json::array())) {
        const std::int64_t start = seconds_text_to_ms(packet.at("pts_time").get<std::string>());
        // The end is rebuilt as start plus duration, both rounded on their own, which is exact
        // here because cue times are whole milliseconds.
        times.emplace_back(start, start + seconds_text_to_ms(packet.at("duration_time").get<std::string>()));
    }
    return times;
}

// The cue texts ffmpeg decodes from a file, as it writes them out again as SRT.
std::vector<std::string> decoded_texts(const fs::path& file) {
    // Writing SRT again brings the text of both formats into one shape: the escapes of WebVTT are
    // decoded, and the blocks can be parsed by the same loop.
    const Probe probe =
        run_tool("ffmpeg", {"-v", "error", "-nostdin", "-i", QString::fromStdString(file.string()), "-f", "srt", "-"});
    EXPECT_EQ(probe.exit_code, 0) << probe.err;
    std::vector<std::string> texts;
    std::istringstream in(probe.out);
    std::string line;
    std::vector<std::string> block;
    const auto flush = [&] {
        // The first two lines of a block are the number and the times, so text begins at index 2.
        // A shorter block, such as the empty one after a doubled blank line, adds nothing.
        if (block.size() > 2) {
            std::string text;
            for (std::size_t i = 2; i < block.size(); ++i) text += (i > 2 ? "\n" : "") + block[i];
            texts.push_back(text);
        }
        block.clear();
    };
    while (std::getline(in, line)) {
        // ffmpeg may end lines with a carriage return and a line feed. getline removes the line
        // feed alone, and a leftover return would keep a blank line from being seen as blank.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            flush();
        } else {
            block.push_back(line);
        }
    }
    // Output that does not end in a blank line leaves its last block open; without this call the
    // last cue would be lost.
    flush();
    return texts;
}

TEST(RealClient, FfmpegReadsTheSameCuesAndTimesFromTheSrtAndWebVttFiles) {
    const TemporaryDirectory temp("vantrel-ffmpeg-");
    std::vector<Cue> cues = cues_from_result(load_json(kData / "worked_example.json"));
    // Markup characters, a blank line inside a word, a time past 99 hours.
    cues.push_back(Cue{0, 4000000, 4001500, {"<unk> R&D", "a\n\nb"}});
    // 360000250 ms is 100:00:00.250, so the hours need three digits and a reader must not stop at
    // two.
    cues.push_back(Cue{0, 360000250, 360001999, {"Tom & Jerry > cats"}});
    const std::vector<fs::path> written = write_subtitles(cues, temp.path() / "client", {"srt", "vtt"});
    ASSERT_EQ(written.size(), 2u);

    std::vector<std::pair<std::int64_t, std::int64_t>> expected;
    std::vector<std::string> expected_texts;
    for (const Cue& c : cues) {
        expected.emplace_back(c.start_ms, c.end_ms);
        std::string text;
        for (char ch : c.text()) {
            // Repeats the writer's rule that blank lines are dropped: "a\n\nb" is expected back as
            // "a\nb". A line feed is skipped when the text so far already ends in one.
            if (!(ch == '\n' && !text.empty() && text.back() == '\n')) text += ch;
        }
        expected_texts.push_back(text);
    }
    for (const fs::path& file : written) {
        SCOPED_TRACE(file.filename().string());
        // Both formats must give the times of the cues themselves, to the millisecond, so neither
        // the writing nor ffmpeg's reading may shift them.
        EXPECT_EQ(demuxed_times(file), expected);
    }
    // WebVTT has escapes, so every character must come back. SubRip has none:
    // its readers take "<unk>" for a tag, so its text is not compared.
    EXPECT_EQ(decoded_texts(written[1]), expected_texts);
}

}  // namespace
}  // namespace vantrel_subtitles::core
