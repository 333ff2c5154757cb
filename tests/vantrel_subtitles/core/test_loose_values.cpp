/*
 * Checks the helpers that turn loosely typed Json values and raw text into numbers, integers,
 * millisecond times and text, with the text forms following Python's notation. Most checks are
 * tables: a case struct holds a row, a parameterized test runs the helper on it, and the row's
 * name becomes the test's name. Much of the detail lies in how failure is told: an empty optional,
 * a null, a fallback value or a thrown exception, depending on the helper. The time and integer
 * readers near the end combine the rules for numbers, false-like values and rounding tested before
 * them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantrel_subtitles/core/loose_values.h"

namespace vantrel_subtitles::core {
namespace {

// One row of the number table. The name also becomes part of the test name, so it must be unique
// in the table and made of letters and digits.
struct NumberCase {
    const char* name;
    std::string text;
    std::optional<double> expected;  // none: the reading fails
};
// GoogleTest finds this overload by the argument's type and prints the row's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class NumberReading : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberReading, ReadsTextAsADecimalRealOrFails) {
    const NumberCase& c = GetParam();
    const std::optional<double> got = read_number_text(c.text);
    if (!c.expected) {
        EXPECT_FALSE(got.has_value()) << "read as " << got.value_or(0.0);
        return;
    }
    ASSERT_TRUE(got.has_value());
    // NaN compares unequal even to itself, so it needs its own check.
    if (std::isnan(*c.expected)) {
        EXPECT_TRUE(std::isnan(*got));
    } else {
        EXPECT_EQ(*got, *c.expected);
        // 0.0 == -0.0 holds, so only the sign bit shows that "-0.0" kept its sign.
        EXPECT_EQ(std::signbit(*got), std::signbit(*c.expected));
    }
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Table, NumberReading,
    ::testing::Values(
        NumberCase{"Integer", "42", 42.0}, NumberCase{"Fraction", "12.9", 12.9}, NumberCase{"LeadingPoint", ".5", 0.5},
        NumberCase{"TrailingPoint", "5.", 5.0}, NumberCase{"Exponent", "1e3", 1000.0},
        NumberCase{"ExponentWithSign", "2.5E-3", 0.0025}, NumberCase{"PlusSign", "+7", 7.0},
        NumberCase{"NegativeZero", "-0.0", -0.0}, NumberCase{"UnderscoresBetweenDigits", " 1_000 ", 1000.0},
        NumberCase{"UnderscoreInExponent", "1e1_0", 1e10}, NumberCase{"AsciiBlanksAround", "\t\n 3 \r\f\v", 3.0},
        NumberCase{"NoBreakSpacesAround",
                   "\xC2\xA0"
                   "8\xE3\x80\x80",
                   8.0},
        NumberCase{"ArabicIndicDigits", "\xD9\xA1\xD9\xA2", 12.0}, NumberCase{"Infinity", "Infinity", kInf},
        NumberCase{"NegativeInf", "-iNf", -kInf}, NumberCase{"Nan", "nan", kNan}, NumberCase{"Overflow", "1e400", kInf},
        NumberCase{"NegativeOverflow", "-1e400", -kInf}, NumberCase{"Underflow", "1e-400", 0.0},
        NumberCase{"Empty", "", std::nullopt}, NumberCase{"BlanksOnly", "   ", std::nullopt},
        NumberCase{"Hex", "0x10", std::nullopt}, NumberCase{"ThousandsSeparator", "1,000", std::nullopt},
        NumberCase{"InnerBlank", "1 000", std::nullopt}, NumberCase{"TrailingLetter", "12ms", std::nullopt},
        NumberCase{"LeadingUnderscore", "_1", std::nullopt}, NumberCase{"TrailingUnderscore", "1_", std::nullopt},
        NumberCase{"DoubledUnderscore", "1__0", std::nullopt},
        NumberCase{"UnderscoreBesidePoint", "1_.5", std::nullopt}, NumberCase{"SignOnly", "-", std::nullopt},
        NumberCase{"PointOnly", ".", std::nullopt}, NumberCase{"ExponentWithoutDigits", "1e", std::nullopt},
        NumberCase{"TwoPoints", "1.2.3", std::nullopt},
        // U+001C to U+001F count as white space when text is trimmed, but
        // the number reading does not drop them.
        NumberCase{"FileSeparatorAtStart", "\u001C5", std::nullopt},
        NumberCase{"FileSeparatorAtEnd", "5\x1C", std::nullopt},
        NumberCase{"GroupSeparatorAtStart", "\u001D5", std::nullopt},
        NumberCase{"GroupSeparatorAtEnd", "5\x1D", std::nullopt},
        NumberCase{"RecordSeparatorAtStart", "\u001E5", std::nullopt},
        NumberCase{"RecordSeparatorAtEnd", "5\x1E", std::nullopt},
        NumberCase{"UnitSeparatorAtStart", "\u001F5", std::nullopt},
        NumberCase{"UnitSeparatorAtEnd", "5\x1F", std::nullopt}, NumberCase{"OtherNonAscii", "5\xC3\xA9", std::nullopt},
        NumberCase{"ZeroWidthSpace", "5\xE2\x80\x8B", std::nullopt}, NumberCase{"InfWord", "infinit", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NumberReadingOfValues, BooleansReadAsOneAndZeroAndContainersDoNotRead) {
    EXPECT_EQ(read_number(Json(true)), 1.0);
    EXPECT_EQ(read_number(Json(false)), 0.0);
    // This integer is 2^53 + 1, which a double cannot hold; it lies halfway between two doubles
    // and goes to the even one, 2^53.
    EXPECT_EQ(read_number(Json(9007199254740993LL)), 9007199254740992.0);
    EXPECT_EQ(read_number(Json(2.5)), 2.5);
    EXPECT_EQ(read_number(Json("3")), 3.0);
    EXPECT_FALSE(read_number(Json()).has_value());
    EXPECT_FALSE(read_number(Json::array({1})).has_value());
    EXPECT_FALSE(read_number(Json::object()).has_value());
}

// One row with three possible outcomes: a value, an empty optional for text that is no integer, or
// std::out_of_range when out_of_range is set. In that last case expected is not looked at.
struct IntegerCase {
    const char* name;
    std::string text;
    std::optional<std::int64_t> expected;  // none: not an integer
    bool out_of_range = false;
};

void PrintTo(const IntegerCase& c, std::ostream* os) { *os << c.name; }

class IntegerReading : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerReading, ReadsTextAsADecimalIntegerOrFails) {
    const IntegerCase& c = GetParam();
    if (c.out_of_range) {
        EXPECT_THROW(read_integer_text(c.text), std::out_of_range);
        return;
    }
    EXPECT_EQ(read_integer_text(c.text), c.expected);
}

// Both ends of the 64-bit range are readable, and one step beyond either throws. The fullwidth row
// spells 07, so a leading zero is accepted. In the last row the range error wins over the trailing
// letter: "12ms" gives an empty optional, but twenty nines followed by x throw.
INSTANTIATE_TEST_SUITE_P(
    Table, IntegerReading,
    ::testing::Values(IntegerCase{"Plain", "42", 42}, IntegerCase{"SignsAndBlanks", " -7\t", -7},
                      IntegerCase{"PlusZero", "+0", 0}, IntegerCase{"UnderscoresBetweenDigits", "1_000", 1000},
                      IntegerCase{"NoBreakSpaceAround",
                                  "\xC2\xA0"
                                  "8\xE3\x80\x80",
                                  8},
                      IntegerCase{"ArabicIndicDigits", "\xD9\xA1\xD9\xA2", 12},
                      IntegerCase{"FullwidthDigits", "\xEF\xBC\x90\xEF\xBC\x97", 7},
                      IntegerCase{"Largest", "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                      IntegerCase{"Smallest", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                      IntegerCase{"Empty", "", std::nullopt}, IntegerCase{"BlanksOnly", "  ", std::nullopt},
                      IntegerCase{"SignOnly", "+", std::nullopt}, IntegerCase{"Fraction", "1.5", std::nullopt},
                      IntegerCase{"Exponent", "1e3", std::nullopt}, IntegerCase{"Hex", "0x10", std::nullopt},
                      IntegerCase{"LeadingUnderscore", "_1", std::nullopt},
                      IntegerCase{"TrailingUnderscore", "1_", std::nullopt},
                      IntegerCase{"DoubledUnderscore", "1__0", std::nullopt},
                      IntegerCase{"InnerBlank", "1 000", std::nullopt}, IntegerCase{"Word", "abc", std::nullopt},
                      IntegerCase{"TrailingLetters", "12ms", std::nullopt},
                      IntegerCase{"OneBeyondLargest", "9223372036854775808", std::nullopt, true},
                      IntegerCase{"OneBelowSmallest", "-9223372036854775809", std::nullopt, true},
                      IntegerCase{"TwentyDigits", "99999999999999999999", std::nullopt, true},
                      IntegerCase{"TooManyDigitsThenALetter", "99999999999999999999x", std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Only exact halves are ties: 0.5 and 2.5 go down to 0 and 2, while 1.5 and 3.5 go up to 2 and 4.
// 2.4999 and 2.5001 simply go to the nearest integer.
TEST(Rounding, TiesGoToTheEvenNeighbour) {
    const std::vector<std::pair<double, double>> cases = {{0.5, 0.0},   {1.5, 2.0},   {2.5, 2.0},    {3.5, 4.0},
                                                          {-0.5, -0.0}, {-1.5, -2.0}, {2.4999, 2.0}, {2.5001, 3.0}};
    for (const auto& [in, out] : cases) EXPECT_EQ(round_half_even(in), out) << in;
}

TEST(IntegerConversion, RejectsNonFiniteAndOutOfRange) {
    EXPECT_EQ(to_int64(12.0), 12);
    EXPECT_EQ(to_int64(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
    // This is 2^63, one more than the largest std::int64_t. That largest value itself becomes 2^63
    // when converted to double, so a check of the form "not above the maximum" done in doubles
    // would let this input through. -2^63 is exact and fits.
    EXPECT_FALSE(to_int64(9223372036854775808.0).has_value());
    EXPECT_FALSE(to_int64(kInf).has_value());
    EXPECT_FALSE(to_int64(kNan).has_value());
}

// C++ division cuts toward zero and would give -3 for -7 / 2; here -3.5 goes down to -4. The
// remainder matches that quotient, -7 - (-4 * 2) = 1, and so takes the sign of the divisor.
TEST(FloorDivision, RoundsTowardNegativeInfinity) {
    EXPECT_EQ(floor_div(7, 2), 3);
    EXPECT_EQ(floor_div(-7, 2), -4);
    EXPECT_EQ(floor_div(7, -2), -4);
    EXPECT_EQ(floor_mod(-7, 2), 1);
    EXPECT_EQ(floor_mod(7, -2), -1);
}

TEST(FalseLike, CoversNoneFalseZeroAndEmpties) {
    for (const Json& v :
         {Json(), Json(false), Json(0), Json(0.0), Json(-0.0), Json(""), Json::array(), Json::object()}) {
        EXPECT_TRUE(is_false_like(v)) << v.dump();
    }
    // Only emptiness and zero count, not content: a single blank is non-empty text, [0] is a
    // non-empty list, and NaN is not equal to zero.
    for (const Json& v : {Json(true), Json(1), Json(0.1), Json(" "), Json::array({0}), Json({{"a", 0}}),
                          Json(std::numeric_limits<double>::quiet_NaN())}) {
        EXPECT_FALSE(is_false_like(v)) << v.dump();
    }
}

TEST(FloatText, WritesTheShortestRoundTripForm) {
    // Whole values keep a ".0". The rows mark where the notation changes: 0.0001 is still written
    // out but 0.00001 becomes 1e-05, and 9999999999999998.0, the last double below 1e16, is
    // written out while 1e16 becomes 1e+16. Exponents have a sign and at least two digits.
    const std::vector<std::pair<double, std::string>> cases = {
        {2.0, "2.0"},     {0.0001, "0.0001"},   {-0.0, "-0.0"},      {0.0, "0.0"},
        {1e-05, "1e-05"}, {1e16, "1e+16"},      {1.5e16, "1.5e+16"}, {9999999999999998.0, "9999999999999998.0"},
        {0.1, "0.1"},     {123.456, "123.456"}, {1e100, "1e+100"},   {-2.5e-7, "-2.5e-07"},
        {kInf, "inf"},    {-kInf, "-inf"},      {kNan, "nan"},       {100.0, "100.0"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(float_text(value), text);
}

TEST(TextForm, FollowsTheValueKind) {
    EXPECT_EQ(text_form(Json(true)), "True");
    EXPECT_EQ(text_form(Json(false)), "False");
    EXPECT_EQ(text_form(Json(-3)), "-3");
    EXPECT_EQ(text_form(Json(3.0)), "3.0");
    EXPECT_EQ(text_form(Json()), "None");
    EXPECT_EQ(text_form(Json(" x ")), " x ");
    // Text inside a list is quoted, whereas text on its own, as in the row above, comes back bare.
    EXPECT_EQ(text_form(Json::array({"a", 1, nullptr})), "['a', 1, None]");
}

TEST(TextOrEmpty, GivesEmptyTextForFalseLikeValuesAndValidUtf8Otherwise) {
    // The last row repairs broken UTF-8: the lone byte FF becomes U+FFFD, the bytes EF BF BD.
    const std::vector<std::pair<Json, std::string>> cases = {{Json(), ""},         {Json(false), ""},
                                                             {Json(0), ""},        {Json(""), ""},
                                                             {Json::array(), ""},  {Json(" x "), " x "},
                                                             {Json(true), "True"}, {Json(5), "5"},
                                                             {Json(2.5), "2.5"},   {Json("a\xff"), "a\xef\xbf\xbd"}};
    // If a row fails, its value is dumped with the replace handler, because a plain dump() throws
    // on the row with broken UTF-8.
    for (const auto& [value, text] : cases)
        EXPECT_EQ(text_or_empty(value), text) << value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Single quotes are the default. Double quotes are used when the text holds a single quote but no
// double one; with both present, single quotes stay and the inner one gets a backslash. Printable
// non-ASCII such as é is kept, while control characters, the no-break space and the zero width
// space are written as escapes.
TEST(QuotedNotation, ChoosesQuotesAndEscapes) {
    EXPECT_EQ(quote_text("ffmpeg"), "'ffmpeg'");
    EXPECT_EQ(quote_text("it's"), "\"it's\"");
    EXPECT_EQ(quote_text("it's \"x\""), "'it\\'s \"x\"'");
    EXPECT_EQ(quote_text("C:\\bin"), "'C:\\\\bin'");
    EXPECT_EQ(quote_text("a\tb\nc\x01"), "'a\\tb\\nc\\x01'");
    EXPECT_EQ(quote_text("caf\xC3\xA9"), "'caf\xC3\xA9'");
    EXPECT_EQ(quote_text("\xC2\xA0"), "'\\xa0'");
    EXPECT_EQ(quote_text("\xE2\x80\x8B"), "'\\u200b'");
}

TEST(ListNotation, BracketsQuotedItemsAndNone) {
    EXPECT_EQ(list_repr(std::vector<std::string>{}), "[]");
    EXPECT_EQ(list_repr(std::vector<std::string>{"/a b/ffmpeg", "x"}), "['/a b/ffmpeg', 'x']");
    // A missing item is written as None without quotes, which keeps it apart from the text 'None'.
    EXPECT_EQ(list_repr(std::vector<std::optional<std::string>>{std::nullopt, "y"}), "[None, 'y']");
}

// ---- Readers of mapping entries ----------------------------------------

// A mapping with a text, a null and a nested entry.
Json sample_mapping() { return Json{{"text", "hi"}, {"none", nullptr}, {"inner", {{"deep", 1}}}}; }

// One lookup. A null result covers an absent key, a key that holds null and a container that is no
// mapping, so a caller of field() cannot tell these apart.
struct FieldCase {
    const char* name;
    Json container;
    std::string key;
    Json expected;  // null: reads as missing
};

void PrintTo(const FieldCase& c, std::ostream* out) { *out << c.name; }

class FieldReading : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldReading, GivesTheEntryOrNullWhenThereIsNone) {
    const FieldCase& c = GetParam();
    EXPECT_EQ(field(c.container, c.key), c.expected);
}

// The list rows spell out Json::array because a braced list of pairs that start with text would be
// built as an object, and the lookup would then find "text". The text row shows that a string
// equal to the key is not searched either.
INSTANTIATE_TEST_SUITE_P(
    Table, FieldReading,
    ::testing::Values(FieldCase{"PresentKey", sample_mapping(), "text", "hi"},
                      FieldCase{"NestedMappingComesWhole", sample_mapping(), "inner", Json{{"deep", 1}}},
                      FieldCase{"AbsentKey", sample_mapping(), "absent", nullptr},
                      FieldCase{"KeyHoldingNullReadsAsMissing", sample_mapping(), "none", nullptr},
                      FieldCase{"NestedKeysAreNotSearched", sample_mapping(), "deep", nullptr},
                      FieldCase{"KeysMatchExactly", sample_mapping(), "Text", nullptr},
                      FieldCase{"Null", nullptr, "text", nullptr},
                      FieldCase{"TextIsNoMapping", "text", "text", nullptr},
                      FieldCase{"ListIsNoMapping", Json::array({"text", "hi"}), "text", nullptr},
                      FieldCase{"ListOfPairsIsNoMapping", Json::array({Json::array({"text", "hi"})}), "text", nullptr},
                      FieldCase{"NumberIsNoMapping", 1, "text", nullptr},
                      FieldCase{"BooleanIsNoMapping", true, "text", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct TextFormCase {
    const char* name;
    Json value;
    std::string expected;
};

void PrintTo(const TextFormCase& c, std::ostream* out) { *out << c.name; }

class TextFormOrEmpty : public ::testing::TestWithParam<TextFormCase> {};

TEST_P(TextFormOrEmpty, GivesEmptyTextForFalseLikeValuesAndTheTextFormOtherwise) {
    const TextFormCase& c = GetParam();
    EXPECT_EQ(text_form_or_empty(c.value), c.expected);
}

// The false-like check comes before any formatting: 0.0 gives empty text here, although text_form
// would write a real zero as "0.0". Blanks around text are kept.
INSTANTIATE_TEST_SUITE_P(
    Table, TextFormOrEmpty,
    ::testing::Values(TextFormCase{"Null", nullptr, ""}, TextFormCase{"False", false, ""}, TextFormCase{"Zero", 0, ""},
                      TextFormCase{"RealZero", 0.0, ""}, TextFormCase{"NegativeZero", -0.0, ""},
                      TextFormCase{"EmptyText", "", ""}, TextFormCase{"EmptyList", Json::array(), ""},
                      TextFormCase{"EmptyMapping", Json::object(), ""}, TextFormCase{"TextIsNotStripped", " x ", " x "},
                      TextFormCase{"True", true, "True"}, TextFormCase{"Integer", -5, "-5"},
                      TextFormCase{"Real", 2.5, "2.5"}, TextFormCase{"List", Json::array({"a", 1}), "['a', 1]"},
                      // Unlike text_or_empty, broken UTF-8 is not repaired.
                      TextFormCase{"BrokenUtf8StaysAsItIs", "a\xff", "a\xff"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Integer and time readers ------------------------------------------

enum class Failure { None, Overflow, InvalidArgument };

const char* failure_name(Failure failure) {
    switch (failure) {
        case Failure::Overflow: return "std::overflow_error";
        case Failure::InvalidArgument: return "std::invalid_argument";
        default: return "no error";
    }
}

// Runs `read` and names what it threw, so one table row states the value or
// the failure it expects.
template <typename Read>
Failure failure_of(Read&& read) {
    // The two types are unrelated branches of the standard exceptions, so the order of the
    // handlers does not matter. An exception of another type passes through and fails the test in
    // GoogleTest.
    try {
        read();
    } catch (const std::overflow_error&) {
        return Failure::Overflow;
    } catch (const std::invalid_argument&) {
        return Failure::InvalidArgument;
    }
    return Failure::None;
}

// One row; expected is compared only when failure is None, so failing rows give a placeholder 0.
struct TruncatedCase {
    const char* name;
    Json value;
    std::int64_t expected = 0;
    Failure failure = Failure::None;
};

void PrintTo(const TruncatedCase& c, std::ostream* out) { *out << c.name; }

class TruncatedInteger : public ::testing::TestWithParam<TruncatedCase> {};

TEST_P(TruncatedInteger, TruncatesNumbersAndFailsForAnythingElse) {
    const TruncatedCase& c = GetParam();
    // A fallback that no other row expects: a result of -42 proves that the false-like branch was
    // taken and not that a zero was read and truncated.
    constexpr std::int64_t kIfFalseLike = -42;
    std::int64_t got = 0;
    const Failure failure = failure_of([&] { got = truncated_integer(c.value, kIfFalseLike); });
    // Stops here on a mismatch, since got keeps its initial 0 when the call threw and comparing it
    // would only mislead.
    ASSERT_EQ(failure, c.failure) << failure_name(failure);
    if (c.failure == Failure::None) {
        EXPECT_EQ(got, c.expected);
    }
}

// The false-like check comes first, so even a readable 0 gives the fallback. The largest integer
// must come back unchanged, which rules out a detour through double, where it would become 2^63.
// Infinity and an unsigned integer that is too large overflow, but NaN and a finite real out of
// range, such as 1e19, count as invalid arguments.
INSTANTIATE_TEST_SUITE_P(
    Table, TruncatedInteger,
    ::testing::Values(
        TruncatedCase{"NullGivesTheFalseLikeValue", nullptr, -42}, TruncatedCase{"FalseToo", false, -42},
        TruncatedCase{"ZeroToo", 0, -42}, TruncatedCase{"EmptyTextToo", "", -42},
        TruncatedCase{"EmptyListToo", Json::array(), -42}, TruncatedCase{"TrueIsOne", true, 1},
        TruncatedCase{"Integer", 1234, 1234}, TruncatedCase{"NegativeStays", -7, -7},
        TruncatedCase{"RealIsTruncated", 12.9, 12}, TruncatedCase{"NegativeRealTowardZero", -1.5, -1},
        TruncatedCase{"NumericText", " 100.9 ", 100}, TruncatedCase{"TextWithExponent", "1e3", 1000},
        TruncatedCase{"LargestInteger", std::numeric_limits<std::int64_t>::max(),
                      std::numeric_limits<std::int64_t>::max()},
        TruncatedCase{"UnsignedBeyond64Bits", std::numeric_limits<std::uint64_t>::max(), 0, Failure::Overflow},
        TruncatedCase{"Infinity", std::numeric_limits<double>::infinity(), 0, Failure::Overflow},
        TruncatedCase{"InfinityText", "-inf", 0, Failure::Overflow},
        TruncatedCase{"NotANumber", std::numeric_limits<double>::quiet_NaN(), 0, Failure::InvalidArgument},
        TruncatedCase{"RealBeyond64Bits", 1e19, 0, Failure::InvalidArgument},
        TruncatedCase{"UnreadableText", "soon", 0, Failure::InvalidArgument},
        TruncatedCase{"NonEmptyList", Json::array({1}), 0, Failure::InvalidArgument},
        TruncatedCase{"NonEmptyMapping", Json{{"ms", 1}}, 0, Failure::InvalidArgument}),
    [](const auto& info) { return std::string(info.param.name); });

// One row for two functions. Their results differ only for null, empty text and an empty list,
// which give no time in the first and 0 in the second; unreadable text such as "soon" gives no
// time in both.
struct RoundedTimeCase {
    const char* name;
    Json value;
    std::optional<std::int64_t> expected;          // rounded_time_ms
    std::optional<std::int64_t> expected_or_zero;  // rounded_time_ms_or_zero
    Failure failure = Failure::None;               // both
};

void PrintTo(const RoundedTimeCase& c, std::ostream* out) { *out << c.name; }

class RoundedTime : public ::testing::TestWithParam<RoundedTimeCase> {};

TEST_P(RoundedTime, RoundsHalfToEvenRaisesNegativesToZeroAndRefusesWhatItCannotHold) {
    const RoundedTimeCase& c = GetParam();
    std::optional<std::int64_t> got;
    std::optional<std::int64_t> got_or_zero;
    // Each function runs under its own failure_of, so a throw from the first does not keep the
    // second from being checked.
    const Failure failure = failure_of([&] { got = rounded_time_ms(c.value); });
    const Failure failure_or_zero = failure_of([&] { got_or_zero = rounded_time_ms_or_zero(c.value); });
    ASSERT_EQ(failure, c.failure) << failure_name(failure);
    ASSERT_EQ(failure_or_zero, c.failure) << failure_name(failure_or_zero);
    if (c.failure != Failure::None) return;
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(got_or_zero, c.expected_or_zero);
}

// 2^62, the first value refused: a time must stay below it, and reaching it counts as overflow.
constexpr std::int64_t kTimeLimit = std::int64_t{1} << 62;
const auto kNone = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Table, RoundedTime,
    ::testing::Values(
        RoundedTimeCase{"Integer", 1234, 1234, 1234}, RoundedTimeCase{"NegativeIntegerIsRaised", -5, 0, 0},
        RoundedTimeCase{"HalfGoesToEvenBelow", 2.5, 2, 2}, RoundedTimeCase{"HalfGoesToEvenAbove", 3.5, 4, 4},
        RoundedTimeCase{"NegativeHalfIsZero", -0.5, 0, 0}, RoundedTimeCase{"NegativeRealIsRaised", -7.6, 0, 0},
        RoundedTimeCase{"NumericText", " 1_000.5 ", 1000, 1000}, RoundedTimeCase{"TextWithExponent", "1e3", 1000, 1000},
        RoundedTimeCase{"TrueIsOne", true, 1, 1}, RoundedTimeCase{"FalseIsZero", false, 0, 0},
        RoundedTimeCase{"NullIsNoTimeOrZero", nullptr, kNone, 0},
        RoundedTimeCase{"EmptyTextIsUnreadableOrZero", "", kNone, 0},
        RoundedTimeCase{"EmptyListIsNoTimeOrZero", Json::array(), kNone, 0},
        RoundedTimeCase{"UnreadableText", "soon", kNone, kNone},
        RoundedTimeCase{"NonEmptyList", Json::array({1}), kNone, kNone},
        RoundedTimeCase{"NonEmptyMapping", Json{{"ms", 1}}, kNone, kNone},
        RoundedTimeCase{"NotANumber", std::numeric_limits<double>::quiet_NaN(), kNone, kNone},
        RoundedTimeCase{"NotANumberText", "nan", kNone, kNone},
        RoundedTimeCase{"JustBelowTheLimit", kTimeLimit - 1, kTimeLimit - 1, kTimeLimit - 1},
        RoundedTimeCase{"IntegerAtTheLimit", kTimeLimit, kNone, kNone, Failure::Overflow},
        RoundedTimeCase{"UnsignedBeyond64Bits", std::numeric_limits<std::uint64_t>::max(), kNone, kNone,
                        Failure::Overflow},
        RoundedTimeCase{"RealAtTheLimit", 4611686018427387904.0, kNone, kNone, Failure::Overflow},
        RoundedTimeCase{"Infinity", std::numeric_limits<double>::infinity(), kNone, kNone, Failure::Overflow},
        RoundedTimeCase{"NegativeInfinityText", "-inf", kNone, kNone, Failure::Overflow}),
    [](const auto& info) { return std::string(info.param.name); });

// The same bounds as to_int64, with -2^63 accepted and 2^63 refused, but a value that does not fit
// throws std::overflow_error instead of giving an empty optional. Negative values are kept, not
// raised to zero as in rounded_time_ms.
TEST(WholeMs, TakesAWholeRealAndRefusesWhatAnIntegerCannotHold) {
    EXPECT_EQ(whole_ms(12.0), 12);
    EXPECT_EQ(whole_ms(-3.0), -3);
    EXPECT_EQ(whole_ms(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
    EXPECT_THROW(whole_ms(9223372036854775808.0), std::overflow_error);
    EXPECT_THROW(whole_ms(std::numeric_limits<double>::infinity()), std::overflow_error);
    EXPECT_THROW(whole_ms(-std::numeric_limits<double>::infinity()), std::overflow_error);
}

}  // namespace
}  // namespace vantrel_subtitles::core
