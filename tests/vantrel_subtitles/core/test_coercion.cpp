/*
 * Feeds JSON values through the coercion functions and compares the results with rows of expected
 * ones, then checks how the error types are caught and worded. Each numeric table pairs a case
 * struct with a parameterised fixture, one test body and an instantiation that names the tests
 * after their rows. An empty optional stands for a refused value, which is not the same as zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "vantrel_subtitles/core/coercion.h"
#include "vantrel_subtitles/core/errors.h"

namespace vantrel_subtitles::core {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
// Used only as an input: NaN compares unequal even to itself, so it could not serve as an expected
// result.
const double kNan = std::numeric_limits<double>::quiet_NaN();

struct IntCase {
    const char* name;
    Json value;
    std::optional<std::int64_t> expected;
};

// A failing row is named by its case name, not by its bytes.
void PrintTo(const IntCase& c, std::ostream* os) { *os << c.name; }

class NonnegativeInt : public ::testing::TestWithParam<IntCase> {};
TEST_P(NonnegativeInt, TruncatesOrGivesNoValue) {
    EXPECT_EQ(coerce_nonnegative_int(GetParam().value), GetParam().expected);
}
// The fraction goes before the sign counts: "-0.5" becomes 0 and is kept, while -1.5 becomes -1
// and is refused. Whole numbers are held to double precision too: 9007199254740993 is 2^53 + 1,
// which a double cannot hold, so 9007199254740992 comes back. 1e19 lies above the int64 maximum of
// about 9.22e18.
INSTANTIATE_TEST_SUITE_P(
    Table, NonnegativeInt,
    ::testing::Values(IntCase{"TextFraction", "12.9", 12}, IntCase{"TextWithUnderscores", " 1_000 ", 1000},
                      IntCase{"TextExponent", "1e3", 1000}, IntCase{"TextSmallNegative", "-0.5", 0},
                      IntCase{"Real", 480.7, 480}, IntCase{"MinusOne", -1, std::nullopt},
                      IntCase{"MinusOnePointFive", -1.5, std::nullopt}, IntCase{"True", true, std::nullopt},
                      IntCase{"False", false, std::nullopt}, IntCase{"None", Json(), std::nullopt},
                      IntCase{"TextNan", "nan", std::nullopt}, IntCase{"TextInf", "inf", std::nullopt},
                      IntCase{"RealInfinity", kInf, std::nullopt}, IntCase{"Hex", "0x10", std::nullopt},
                      IntCase{"List", Json::array({1}), std::nullopt},
                      IntCase{"BeyondDoublePrecision", 9007199254740993LL, 9007199254740992LL},
                      IntCase{"BeyondInt64", 1e19, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct FloatCase {
    const char* name;
    Json value;
    std::optional<double> expected;
};

void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.name; }

class NonnegativeFloat : public ::testing::TestWithParam<FloatCase> {};
TEST_P(NonnegativeFloat, KeepsNonNegativeDoubles) {
    const auto got = coerce_nonnegative_float(GetParam().value);
    ASSERT_EQ(got.has_value(), GetParam().expected.has_value());
    if (got) {
        EXPECT_EQ(*got, *GetParam().expected);
        // -0.0 == 0.0 is true, so the comparison above cannot tell them apart; the sign bit can.
        EXPECT_EQ(std::signbit(*got), std::signbit(*GetParam().expected));
    }
}
// Infinity is a value here, though the integer table refuses it, and "1e400" overflows to it.
// Nothing is truncated first, so -0.001 is refused. The escaped bytes are the Arabic-Indic digits
// zero and five around an ASCII point.
INSTANTIATE_TEST_SUITE_P(
    Table, NonnegativeFloat,
    ::testing::Values(FloatCase{"PositiveInfinity", kInf, kInf}, FloatCase{"TextOverflow", "1e400", kInf},
                      FloatCase{"NegativeZero", -0.0, -0.0}, FloatCase{"Nan", kNan, std::nullopt},
                      FloatCase{"SmallNegative", -0.001, std::nullopt}, FloatCase{"False", false, std::nullopt},
                      FloatCase{"ArabicIndicText", "\xD9\xA0.\xD9\xA5", 0.5}, FloatCase{"Text", "0.75", 0.75},
                      FloatCase{"Garbage", "high", std::nullopt}, FloatCase{"Integer", 3, 3.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CoerceText, TrimsTheTextFormAndTurnsNoValueIntoEmptyText) {
    EXPECT_EQ(coerce_text(Json()), "");
    EXPECT_EQ(coerce_text("\xC2\xA0 word\n\xC2\xA0"), "word");
    // U+200B, the zero width space, does not count as white space in Unicode, so it stays, unlike
    // the no-break spaces above.
    EXPECT_EQ(coerce_text("word\xE2\x80\x8B"), "word\xE2\x80\x8B");
    EXPECT_EQ(coerce_text(true), "True");
    EXPECT_EQ(coerce_text(3), "3");
    EXPECT_EQ(coerce_text(2.0), "2.0");
    EXPECT_EQ(coerce_text(1e-5), "1e-05");
}

struct MsCase {
    const char* name;
    Json value;
    std::optional<std::int64_t> expected;
};

void PrintTo(const MsCase& c, std::ostream* os) { *os << c.name; }

class CoerceMs : public ::testing::TestWithParam<MsCase> {};
TEST_P(CoerceMs, RoundsHalfToEvenAndClampsNegatives) { EXPECT_EQ(coerce_ms(GetParam().value), GetParam().expected); }
// A tie goes to the even neighbour: 2.5 gives 2, 3.5 gives 4 and 1500.5 gives 1500. Negatives
// become 0 instead of being refused, even -1e300, which no int64 could hold.
INSTANTIATE_TEST_SUITE_P(Table, CoerceMs,
                         ::testing::Values(MsCase{"TieDown", 2.5, 2}, MsCase{"TieUp", 3.5, 4},
                                           MsCase{"Negative", -7, 0}, MsCase{"NegativeTie", -0.5, 0},
                                           MsCase{"HugeNegative", -1e300, 0}, MsCase{"TinyText", "1e-3", 0},
                                           MsCase{"TextInfinity", "infinity", std::nullopt},
                                           MsCase{"List", Json::array(), std::nullopt},
                                           MsCase{"Boolean", true, std::nullopt}, MsCase{"None", Json(), std::nullopt},
                                           MsCase{"Text", " 1500.5 ", 1500}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorTypes, CancellationIsNotARuntimeErrorButTranscriptionErrorIs) {
    bool caught_as_runtime = false;
    try {
        try {
            // Has to pass the inner handler and reach the outer one: it derives from
            // std::exception but not from std::runtime_error.
            throw JobCancelled();
        } catch (const std::runtime_error&) {
            caught_as_runtime = true;
        }
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "");
    }
    EXPECT_FALSE(caught_as_runtime);

    try {
        throw TranscriptionError("'a.mp4' contains no decodable audio.");
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "'a.mp4' contains no decodable audio.");
    }
}

TEST(ErrorTypes, OperatingSystemErrorsReadLikeTheSystemsOwn) {
    EXPECT_EQ(os_error_message(2, "/x/a.wav"), "[Errno 2] No such file or directory: '/x/a.wav'");
    // A single quote in the path switches the surrounding quotes to double ones.
    EXPECT_EQ(os_error_message(13, "it's"), "[Errno 13] Permission denied: \"it's\"");
    EXPECT_EQ(os_error_message(20), "[Errno 20] Not a directory");
}

}  // namespace
}  // namespace vantrel_subtitles::core
