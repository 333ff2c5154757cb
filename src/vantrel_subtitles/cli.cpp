/*
 * Turns the words of a command line into one batch of transcriptions and an exit status.
 * parse_arguments sorts the words with classify and converts option values, throwing UsageError
 * through reject; the main overload that takes streams turns that error into the usage text and a
 * status. It then creates a single Transcriber and takes the inputs in order. A failing input is
 * reported and counted while the batch goes on, so the status is known only after the last one.
 */
#include "vantrel_subtitles/cli.h"

#include <array>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "vantrel_subtitles/core/interrupt_cleanup.h"
#include "vantrel_subtitles/core/loose_values.h"
#include "vantrel_subtitles/core/paths.h"
#include "vantrel_subtitles/core/subtitles.h"
#include "vantrel_subtitles/core/transcriber.h"
#include "vantrel_subtitles/core/unicode_text.h"

namespace vantrel_subtitles::cli {
namespace {

enum class Option { Help, OutputDir, Format, CharsPerLine, MaxLines, MaxSeconds };

struct OptionSpec {
    Option option;
    std::string_view name;
};

// Declaration order: the order of the usage, the help and ambiguity messages.
constexpr std::array<OptionSpec, 6> OPTIONS{{
    {Option::Help, "--help"},
    {Option::OutputDir, "--output-dir"},
    {Option::Format, "--format"},
    {Option::CharsPerLine, "--chars-per-line"},
    {Option::MaxLines, "--max-lines"},
    {Option::MaxSeconds, "--max-seconds"},
}};

std::string display_name(const OptionSpec& spec) {
    return spec.option == Option::Help ? "-h/--help" : std::string(spec.name);
}

// Being noreturn, it lets format_value end in a call to it without a return statement.
[[noreturn]] void reject(const std::string& message) { throw UsageError(message); }

// "-5" and "-.5" read as values, not as options: no option of ours looks
// like a negative number.
bool looks_like_negative_number(std::string_view arg) {
    if (arg.size() < 2 || arg[0] != '-') return false;
    // Digits are judged by code point, so the indexes below count characters, not bytes.
    const std::u32string points = core::to_code_points(arg.substr(1));
    std::size_t i = 0;
    std::size_t whole = 0;
    while (i < points.size() && core::is_decimal_digit(points[i])) ++i, ++whole;
    if (i == points.size()) return whole > 0;
    // "-1e5" ends here: the scan stops at the "e", which is neither a digit nor the point.
    if (points[i] != U'.') return false;
    ++i;
    std::size_t fraction = 0;
    while (i < points.size() && core::is_decimal_digit(points[i])) ++i, ++fraction;
    // Digits are needed after the point but not before it: "-.5" has one and passes, "-5." has
    // none and fails.
    return i == points.size() && fraction > 0;
}

// Wrapped in an optional, this gives three answers: none for a plain value, a null spec for an
// unknown option, a set spec for a known one. The spec points into OPTIONS, which lives as long as
// the program, so a match can be copied freely.
struct OptionMatch {
    const OptionSpec* spec = nullptr;
    std::optional<std::string> joined_value;  // from "--opt=value"
};

// What an argument that begins with "-" names: one of our options (exact
// name or unambiguous prefix, with or without "=value"), or nothing when it
// counts as a plain value. Unknown option-like words are returned with no
// spec and reported at the end.
std::optional<OptionMatch> classify(std::string_view arg) {
    if (arg.size() < 2 || arg[0] != '-') return std::nullopt;
    // Relies on help being the first entry of OPTIONS; reordering the table would make "-h" mean
    // something else.
    if (arg == "-h") return OptionMatch{&OPTIONS[0], std::nullopt};
    if (arg.starts_with("--")) {
        const std::size_t equals = arg.find('=');
        const std::string_view name = arg.substr(0, equals);
        std::optional<std::string> joined;
        // Only the first "=" splits: "--output-dir=a=b" gives the value "a=b". "--output-dir="
        // gives an empty value, which differs from no value, so the next word is not consumed.
        if (equals != std::string_view::npos) joined = std::string(arg.substr(equals + 1));
        // Exact names go first, so that a full name could never be ambiguous with a longer one
        // that begins with it.
        for (const OptionSpec& spec : OPTIONS) {
            if (spec.name == name) return OptionMatch{&spec, joined};
        }
        std::vector<const OptionSpec*> matches;
        for (const OptionSpec& spec : OPTIONS) {
            // The length test keeps the bare dashes of "--=x" from matching every option.
            // "--max-l" finds one entry, while "--max" finds both --max-lines and --max-seconds
            // and is rejected.
            if (name.size() > 2 && spec.name.starts_with(name)) matches.push_back(&spec);
        }
        if (matches.size() > 1) {
            std::string names;
            for (const OptionSpec* spec : matches) {
                names += (names.empty() ? "" : ", ") + std::string(spec->name);
            }
            reject("ambiguous option: " + std::string(arg) + " could match " + names);
        }
        if (matches.size() == 1) return OptionMatch{matches[0], joined};
    }
    if (looks_like_negative_number(arg)) return std::nullopt;
    // Tested after the option names, so "--output-dir=my folder" is still an option, while "-my
    // talk.wav" becomes an input.
    if (arg.find(' ') != std::string_view::npos) return std::nullopt;
    return OptionMatch{};
}

// Text that is no integer and an integer that is too large get different messages. Zero and
// negative numbers within the limit pass; no lower bound is applied here.
std::int64_t integer_value(const OptionSpec& spec, const std::string& text, std::int64_t limit) {
    std::optional<std::int64_t> value;
    bool out_of_range = false;
    try {
        value = core::read_integer_text(text);
    } catch (const std::out_of_range&) {
        out_of_range = true;
    }
    // The limit works in both directions. For --max-seconds it is 9223372036854775, so
    // 9223372036854776 is refused here, before the multiplication by 1000 could overflow.
    if (out_of_range || (value && (*value > limit || *value < -limit))) {
        reject("argument " + display_name(spec) + ": value out of range: " + core::quote_text(text));
    }
    if (!value) reject("argument " + display_name(spec) + ": invalid int value: " + core::quote_text(text));
    return *value;
}

// The match is exact and case-sensitive; the text is returned unchanged.
std::string format_value(const OptionSpec& spec, const std::string& text) {
    for (std::string_view choice : core::SUBTITLE_FORMATS) {
        if (text == choice) return text;
    }
    std::string choices;
    for (std::string_view choice : core::SUBTITLE_FORMATS) {
        choices += (choices.empty() ? "" : ", ") + core::quote_text(choice);
    }
    reject("argument " + display_name(spec) + ": invalid choice: " + core::quote_text(text) + " (choose from " +
           choices + ")");
}

// "{srt,vtt,txt}": the format choices as the usage and the help show them.
std::string format_choices_text() {
    std::string text;
    for (std::string_view choice : core::SUBTITLE_FORMATS) text += (text.empty() ? "{" : ",") + std::string(choice);
    return text + "}";
}

// 1000 x max_seconds must stay inside the 64-bit range of the cue duration.
constexpr std::int64_t MAX_SECONDS_LIMIT = std::numeric_limits<std::int64_t>::max() / 1000;
// Its negative is one above the type's minimum, so negating it cannot overflow.
constexpr std::int64_t INTEGER_LIMIT = std::numeric_limits<std::int64_t>::max();

// Every line of the batch goes out through here. After a Ctrl-C nothing more
// is said: what failed then failed because the clean-up ended it, and the
// process ends by the signal in a moment.
void report(std::ostream& stream, const std::string& text) {
    core::halt_if_interrupted();
    stream << text << std::flush;
}

}  // namespace

// A single pass from left to right. A bad option value throws at once, help returns as soon as it
// is met without reading the later words, and missing inputs or unknown options are reported only
// after the loop. So "--bogus --help" still shows the help.
std::optional<Arguments> parse_arguments(const std::vector<std::string>& args) {
    Arguments parsed;
    std::vector<std::string> unrecognised;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_ended) {
            // After "--" even a word such as "--help" is an input.
            parsed.inputs.push_back(core::lexical_path(arg));
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        const std::optional<OptionMatch> match = classify(arg);
        if (!match) {
            parsed.inputs.push_back(core::lexical_path(arg));
            continue;
        }
        if (!match->spec) {
            // The word after an unknown option is judged on its own: in "--bogus a.wav" the file
            // still counts as an input.
            unrecognised.push_back(arg);
            continue;
        }
        const OptionSpec& spec = *match->spec;
        if (spec.option == Option::Help) {
            if (match->joined_value) {
                reject("argument " + display_name(spec) + ": ignored explicit argument " +
                       core::quote_text(*match->joined_value));
            }
            return std::nullopt;
        }
        std::string value;
        if (match->joined_value) {
            value = *match->joined_value;
        } else {
            // The next word must not look like an option, known or not: "--format --bogus" fails
            // here, while "--max-lines -5" takes "-5" as its value. An ambiguous prefix in that
            // place throws from within classify instead.
            if (i + 1 >= args.size() || args[i + 1] == "--" || classify(args[i + 1])) {
                reject("argument " + display_name(spec) + ": expected one argument");
            }
            // Advancing the index consumes the value, so the loop does not read it again as an
            // input.
            value = args[++i];
        }
        // A repeated option overwrites its earlier value, except --format, which collects.
        switch (spec.option) {
            case Option::OutputDir: parsed.output_dir = core::lexical_path(value); break;
            case Option::Format: parsed.formats.push_back(format_value(spec, value)); break;
            case Option::CharsPerLine: parsed.chars_per_line = integer_value(spec, value, INTEGER_LIMIT); break;
            case Option::MaxLines: parsed.max_lines = integer_value(spec, value, INTEGER_LIMIT); break;
            case Option::MaxSeconds: parsed.max_seconds = integer_value(spec, value, MAX_SECONDS_LIMIT); break;
            case Option::Help: break;
        }
    }
    // Checked before the unknown words, so "--bogus" alone is reported as missing inputs.
    if (parsed.inputs.empty()) reject("the following arguments are required: inputs");
    if (!unrecognised.empty()) {
        std::string words;
        for (const std::string& word : unrecognised) words += (words.empty() ? "" : " ") + word;
        reject("unrecognized arguments: " + words);
    }
    return parsed;
}

std::string usage_text() {
    // Lines the continuation up under the first bracket: 7 characters of "usage: ", 21 of the
    // program name and a space make 29.
    const std::string indent(std::string_view("usage: ").size() + std::string_view(PROGRAM_NAME).size() + 1, ' ');
    return std::string("usage: ") + PROGRAM_NAME + " [-h] [--output-dir OUTPUT_DIR]\n" + indent + "[--format " +
           format_choices_text() + "]\n" + indent + "[--chars-per-line CHARS_PER_LINE]\n" + indent +
           "[--max-lines MAX_LINES] [--max-seconds MAX_SECONDS]\n" + indent + "inputs [inputs ...]\n";
}

// Apart from the format choices this is fixed text: a change to OPTIONS or to the default formats
// has to be repeated here, and an option change in usage_text too.
std::string help_text() {
    return usage_text() +
           "\n"
           "Transcribe video or audio files into subtitle files, offline.\n"
           "\n"
           "positional arguments:\n"
           "  inputs                Media files to subtitle.\n"
           "\n"
           "options:\n"
           "  -h, --help            show this help message and exit\n"
           "  --output-dir OUTPUT_DIR\n"
           "                        Folder for the subtitle files (default: next to each\n"
           "                        source).\n"
           "  --format " +
           format_choices_text() + "\n" +
           "                        Subtitle format to write (repeatable). Default: srt\n"
           "                        and vtt.\n"
           "  --chars-per-line CHARS_PER_LINE\n"
           "                        Maximum characters per line.\n"
           "  --max-lines MAX_LINES\n"
           "                        Maximum lines per cue.\n"
           "  --max-seconds MAX_SECONDS\n"
           "                        Maximum seconds a cue stays up.\n";
}

std::string progress_text(std::string_view name, double fraction) {
    // Not-a-number counts as done, as the facade's own limiting does.
    const double limited = std::isnan(fraction) ? 1.0 : std::min(1.0, std::max(0.0, fraction));
    // A tie goes to the even number: 0.125 becomes 12.5 and shows 12%, 0.375 becomes 37.5 and
    // shows 38%.
    const auto percent = static_cast<long long>(core::round_half_even(limited * 100.0));
    // The carriage return without a line feed makes each report draw over the previous one.
    return "\r  " + std::string(name) + ": " + std::to_string(percent) + "%";
}

// Usage errors and help are settled before the Transcriber is created, so neither needs an
// installed model.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::optional<Arguments> arguments;
    try {
        arguments = parse_arguments(args);
    } catch (const UsageError& error) {
        err << usage_text() << PROGRAM_NAME << ": error: " << error.what() << "\n" << std::flush;
        return EXIT_USAGE_OR_NO_MODEL;
    }
    if (!arguments) {
        out << help_text() << std::flush;
        return EXIT_ALL_WRITTEN;
    }

    std::vector<std::string> formats = arguments->formats;
    if (formats.empty()) formats = core::default_formats();

    core::SubtitleOptions subtitle_options;
    subtitle_options.max_chars_per_line = arguments->chars_per_line;
    subtitle_options.max_lines = arguments->max_lines;
    // Cannot overflow for parsed arguments, since integer_value held the seconds to
    // MAX_SECONDS_LIMIT.
    subtitle_options.max_cue_duration_ms = arguments->max_seconds * 1000;

    core::Transcriber transcriber;
    if (!transcriber.has_model()) {
        err << "No transcription model installed. Run " << MODEL_DOWNLOAD_COMMAND << " first.\n" << std::flush;
        return EXIT_USAGE_OR_NO_MODEL;
    }

    int failures = 0;
    for (const std::filesystem::path& path : arguments->inputs) {
        // With an error code the check does not throw: a path that cannot be examined counts as
        // not a file, and the batch continues.
        std::error_code ignored;
        if (!std::filesystem::is_regular_file(path, ignored)) {
            report(err, "Skipping (not a file): " + path.string() + "\n");
            ++failures;
            continue;
        }
        const std::string name = path.filename().string();
        report(out, "Transcribing " + name + "\u2026\n");

        core::GenerateSubtitlesOptions options;
        options.output_dir = arguments->output_dir.value_or(std::filesystem::path{});
        options.formats = formats;
        options.subtitle_options = subtitle_options;
        // Captures the stream and the name by reference; the name lives for one loop pass, so the
        // callback must not be called after that.
        options.on_progress = [&out, &name](double fraction) { report(out, progress_text(name, fraction)); };

        core::SubtitleResult result;
        try {
            result = transcriber.generate_subtitles(path, options);
        } catch (const std::exception& error) {
            report(err, "\r  " + name + ": failed: " + error.what() + "\n");
            ++failures;
            continue;
        } catch (...) {
            // Something thrown that is not a std::exception carries no message to print, but it
            // still costs only this input.
            report(err, "\r  " + name + ": failed: \n");
            ++failures;
            continue;
        }
        std::string written;
        for (const std::filesystem::path& output : result.outputs) {
            written += (written.empty() ? "" : ", ") + output.filename().string();
        }
        report(out, "\r  " + name + ": " + std::to_string(result.cue_count) + " cues -> " + written + "\n");
    }
    // One failed or skipped input is enough for EXIT_SOME_FAILED, even when the others were
    // written.
    return failures > 0 ? EXIT_SOME_FAILED : EXIT_ALL_WRITTEN;
}

int main(const std::vector<std::string>& args) { return main(args, std::cout, std::cerr); }

}  // namespace vantrel_subtitles::cli
