// The command line's argument rules, help and usage errors, and progress
// text. Nothing here loads a model: the transcription runs are in
// test_cli_end_to_end.cpp.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vantrel_subtitles/cli.h"

namespace vantrel_subtitles::cli {
namespace {

using Args = std::vector<std::string>;

// Compares argument parsing, the in-process entry point and the progress line with literal
// expectations. Two tables of rows drive the parser: one pairs argument lists with the Arguments
// they must yield, the other with the exact text of the UsageError they must raise. Help is the
// third outcome, an empty optional, and has its own test. The entry point is then run against
// string streams, so that exit status, standard output and standard error can be checked
// separately. No state is shared between tests, so they can run in any order.
struct ParseCase {
    // Becomes the last part of the test's name, so GoogleTest needs it to be unique within the
    // table and made of letters, digits or underscores.
    const char* name;
    // Holds no program name: the first element is already a real argument.
    Args args;
    Arguments expected;
};

// A failing row is named by its case name, not by its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ArgumentsAccepted : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ArgumentsAccepted, GiveTheExpectedInputsFormatsAndNumbers) {
    const ParseCase& c = GetParam();
    const std::optional<Arguments> got = parse_arguments(c.args);
    // Has to be an ASSERT: the lines below dereference the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(got.has_value()) << "help was reported instead";
    // Fields are compared one by one so that a failure shows which of them differs.
    EXPECT_EQ(got->inputs, c.expected.inputs);
    EXPECT_EQ(got->output_dir, c.expected.output_dir);
    // Vector equality makes order and repeats count: vtt, srt, srt must come back as given, since
    // the parser does not fold duplicates.
    EXPECT_EQ(got->formats, c.expected.formats);
    EXPECT_EQ(got->chars_per_line, c.expected.chars_per_line);
    EXPECT_EQ(got->max_lines, c.expected.max_lines);
    EXPECT_EQ(got->max_seconds, c.expected.max_seconds);
}

// Leaves the other fields as Arguments itself initialises them, so these rows show that the parser
// leaves the defaults alone but not what they are. The rows built with make() pin the numbers: 42
// characters, 2 lines, 6 seconds.
Arguments with_inputs(std::vector<std::filesystem::path> inputs) {
    Arguments a;
    a.inputs = std::move(inputs);
    return a;
}

// An empty `formats` stands for no --format at all; the parser reports it as empty rather than
// filling in srt and vtt.
Arguments make(std::vector<std::filesystem::path> inputs, std::optional<std::filesystem::path> output_dir,
               std::vector<std::string> formats, std::int64_t chars, std::int64_t lines, std::int64_t seconds) {
    // Initialises by position, so the order must follow the members of Arguments. The last three
    // share one type, and the compiler would not notice two of them swapped.
    return Arguments{std::move(inputs), std::move(output_dir), std::move(formats), chars, lines, seconds};
}

INSTANTIATE_TEST_SUITE_P(
    Cli, ArgumentsAccepted,
    ::testing::Values(
        ParseCase{"InputsAloneTakeEveryDefault", {"a.mp4", "b.wav"}, with_inputs({"a.mp4", "b.wav"})},
        ParseCase{"OptionsBeforeBetweenAndAfterInputs",
                  {"--format", "vtt", "a.mp4", "--max-lines", "1", "b.wav", "--output-dir", "out"},
                  make({"a.mp4", "b.wav"}, "out", {"vtt"}, 42, 1, 6)},
        ParseCase{"ValuesJoinedWithAnEqualsSign",
                  {"--output-dir=subs", "--format=txt", "--chars-per-line=30", "--max-seconds=3", "a.mp4"},
                  make({"a.mp4"}, "subs", {"txt"}, 30, 2, 3)},
        ParseCase{"UnambiguousPrefixesOfLongOptions",
                  {"--out", "o", "--fo", "srt", "--c=30", "--max-l", "1", "--max-s", "9", "a.mp4"},
                  make({"a.mp4"}, "o", {"srt"}, 30, 1, 9)},
        ParseCase{"FormatRepeatsKeepOrderAndDuplicates",
                  {"a.mp4", "--format", "vtt", "--format", "srt", "--format", "srt"},
                  make({"a.mp4"}, std::nullopt, {"vtt", "srt", "srt"}, 42, 2, 6)},
        ParseCase{"AnOptionGivenTwiceKeepsTheLastValue",
                  {"a.mp4", "--max-lines", "3", "--max-lines", "4", "--output-dir", "x", "--output-dir", "y"},
                  make({"a.mp4"}, "y", {}, 42, 4, 6)},
        ParseCase{"IntegersWithBlanksSignsUnderscoresAndOtherScripts",
                  {"a", "--chars-per-line", " 1_000 ", "--max-lines", "+\u0663", "--max-seconds", "\uff10\uff17"},
                  make({"a"}, std::nullopt, {}, 1000, 3, 7)},
        ParseCase{"NegativeAndZeroIntegersAreValuesNotOptions",
                  {"a", "--max-lines", "-5", "--chars-per-line", "0", "--max-seconds=-1"},
                  make({"a"}, std::nullopt, {}, 0, -5, -1)},
        ParseCase{"TheWidestMaxSecondsStillFitsInMilliseconds",
                  {"a", "--max-seconds", "9223372036854775"},
                  make({"a"}, std::nullopt, {}, 42, 2, 9223372036854775)},
        ParseCase{"PathsTakeTheirNormalForm",
                  {"./clip.mp4", "a//b/./c/", "../up/x.wav", "/abs//f", "--output-dir", "out//sub/./"},
                  make({"clip.mp4", "a/b/c", "../up/x.wav", "/abs/f"}, "out/sub", {}, 42, 2, 6)},
        ParseCase{"AnEmptyPathIsTheCurrentFolder", {"", "--output-dir="}, make({"."}, ".", {}, 42, 2, 6)},
        ParseCase{"ExactlyTwoLeadingSeparatorsStayAsTheDecoderKeepsThem",
                  {"//host/clip.mp4", "--output-dir", "//out//sub/"},
                  make({"//host/clip.mp4"}, "//out/sub", {}, 42, 2, 6)},
        ParseCase{"AfterADoubleDashEverythingIsAnInput",
                  {"--", "--format", "-x.mp4", "-"},
                  with_inputs({"--format", "-x.mp4", "-"})},
        ParseCase{"ASingleDashAndBlankContainingWordsAreInputs",
                  {"-", "-my clip.mp4", "na\u00efve \u00e9t\u00e9.mkv"},
                  with_inputs({"-", "-my clip.mp4", "na\u00efve \u00e9t\u00e9.mkv"})}),
    [](const auto& info) { return std::string(info.param.name); });

struct RejectCase {
    const char* name;
    Args args;
    // The whole text of the exception, without the usage or the program name, which main() puts
    // before it.
    std::string message;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class ArgumentsRejected : public ::testing::TestWithParam<RejectCase> {};

TEST_P(ArgumentsRejected, WithAMessageNamingTheProblem) {
    const RejectCase& c = GetParam();
    try {
        // The result is dropped because only the exception matters. An exception of another type
        // is not caught here, and GoogleTest reports it as a failure.
        parse_arguments(c.args);
        FAIL() << "accepted";
    } catch (const UsageError& error) {
        EXPECT_EQ(std::string(error.what()), c.message);
    }
}

// Two kinds of number error are kept apart: text that is no integer is an "invalid int value", a
// well-formed one that is too large is "out of range". 9223372036854776 fits in 64 bits itself,
// but its milliseconds, 9223372036854776000, do not.
INSTANTIATE_TEST_SUITE_P(
    Cli, ArgumentsRejected,
    ::testing::Values(
        RejectCase{"NoArgumentsAtAll", {}, "the following arguments are required: inputs"},
        RejectCase{"OptionsButNoInput", {"--format", "srt"}, "the following arguments are required: inputs"},
        RejectCase{
            "AmbiguousPrefix", {"a", "--max", "3"}, "ambiguous option: --max could match --max-lines, --max-seconds"},
        RejectCase{"AmbiguousPrefixWithJoinedValue",
                   {"a", "--max=3"},
                   "ambiguous option: --max=3 could match --max-lines, --max-seconds"},
        RejectCase{"UnknownOption", {"a", "--bogus", "-q"}, "unrecognized arguments: --bogus -q"},
        RejectCase{"OptionWithoutValueAtTheEnd", {"a", "--format"}, "argument --format: expected one argument"},
        RejectCase{"OptionFollowedByAnotherOption",
                   {"a", "--output-dir", "--format", "srt"},
                   "argument --output-dir: expected one argument"},
        RejectCase{"FormatOutsideTheChoices",
                   {"a", "--format", "doc"},
                   "argument --format: invalid choice: 'doc' (choose from 'srt', 'vtt', 'txt')"},
        RejectCase{"FormatInCapitals",
                   {"a", "--format=SRT"},
                   "argument --format: invalid choice: 'SRT' (choose from 'srt', 'vtt', 'txt')"},
        RejectCase{"IntegerThatIsAWord",
                   {"a", "--chars-per-line", "abc"},
                   "argument --chars-per-line: invalid int value: 'abc'"},
        RejectCase{
            "IntegerWithAFraction", {"a", "--max-lines", "1.5"}, "argument --max-lines: invalid int value: '1.5'"},
        RejectCase{"IntegerWithDoubleUnderscore",
                   {"a", "--max-lines", "1__0"},
                   "argument --max-lines: invalid int value: '1__0'"},
        RejectCase{
            "IntegerWithLeadingUnderscore", {"a", "--max-lines=_1"}, "argument --max-lines: invalid int value: '_1'"},
        RejectCase{
            "IntegerWithTrailingUnderscore", {"a", "--max-lines=1_"}, "argument --max-lines: invalid int value: '1_'"},
        RejectCase{"EmptyInteger", {"a", "--max-seconds="}, "argument --max-seconds: invalid int value: ''"},
        RejectCase{"SignAlone", {"a", "--max-seconds=+"}, "argument --max-seconds: invalid int value: '+'"},
        RejectCase{
            "HexadecimalInteger", {"a", "--max-seconds=0x10"}, "argument --max-seconds: invalid int value: '0x10'"},
        RejectCase{"IntegerBeyond64Bits",
                   {"a", "--chars-per-line", "99999999999999999999"},
                   "argument --chars-per-line: value out of range: '99999999999999999999'"},
        RejectCase{"SecondsWhoseMillisecondsOverflow",
                   {"a", "--max-seconds", "9223372036854776"},
                   "argument --max-seconds: value out of range: '9223372036854776'"},
        RejectCase{"HelpWithAValue", {"a", "--help=yes"}, "argument -h/--help: ignored explicit argument 'yes'"}),
    [](const auto& info) { return std::string(info.param.name); });

// The last row puts help between an input and an unknown option: help must win before --bogus is
// reported.
TEST(CliHelp, IsReportedForEverySpellingEvenWithoutInputs) {
    for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"--he"}, Args{"a.mp4", "--help", "--bogus"}}) {
        EXPECT_FALSE(parse_arguments(args).has_value()) << args.front();
    }
}

struct MainRun {
    int status;
    std::string out;
    std::string err;
};

MainRun run_main(const Args& args) {
    std::ostringstream out;
    std::ostringstream err;
    // Inside this namespace the name finds the library's main, which takes its streams as
    // parameters, not the program's entry point.
    const int status = main(args, out, err);
    return {status, out.str(), err.str()};
}

TEST(CliMain, HelpGoesToStandardOutputWithStatusZero) {
    const MainRun run = run_main({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.starts_with("usage: vantrel-subtitles-cli [-h]")) << run.out;
    // The texts with a line break also pin where the help wraps and its indent of 24 spaces.
    for (const char* text :
         {"Transcribe video or audio files into subtitle files, offline.", "Media files to subtitle.",
          "Folder for the subtitle files (default: next to each\n                        source).",
          "Subtitle format to write (repeatable). Default: srt\n                        and vtt.",
          "Maximum characters per line.", "Maximum lines per cue.", "Maximum seconds a cue stays up."}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
}

TEST(CliMain, UsageErrorsGoToStandardErrorWithStatusTwoBeforeAnyWork) {
    // A missing input next to a bad option: the option is reported, the file
    // never examined.
    const MainRun run = run_main({"no-such-file.mp4", "--chars-per-line", "many"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // The usage comes from the library, so this pins its place before the error line, not its
    // wording.
    EXPECT_EQ(run.err,
              usage_text() + "vantrel-subtitles-cli: error: argument --chars-per-line: invalid int value: 'many'\n");
}

struct ProgressCase {
    double fraction;
    const char* expected;
};

// Ties show the rounding: 0.125 is 12.5 percent and goes down to the even 12, 0.375 is 37.5 and
// goes up to 38. Both fractions are exact in binary, so they are true ties. Values outside 0 to 1
// are limited first: 1.5 shows 100% and -0.2 shows 0%.
TEST(CliProgress, ShowsTheLimitedFractionAsAPercentRoundedHalfToEven) {
    // Each text starts with a carriage return and has no newline, so on a terminal one report
    // overwrites the last.
    const ProgressCase cases[] = {
        {0.0, "\r  clip.mp4: 0%"},    {0.05, "\r  clip.mp4: 5%"},   {0.125, "\r  clip.mp4: 12%"},
        {0.375, "\r  clip.mp4: 38%"}, {0.145, "\r  clip.mp4: 14%"}, {0.8575, "\r  clip.mp4: 86%"},
        {1.0, "\r  clip.mp4: 100%"},  {1.5, "\r  clip.mp4: 100%"},  {-0.2, "\r  clip.mp4: 0%"},
    };
    for (const ProgressCase& c : cases) {
        EXPECT_EQ(progress_text("clip.mp4", c.fraction), c.expected) << c.fraction;
    }
}

}  // namespace
}  // namespace vantrel_subtitles::cli
