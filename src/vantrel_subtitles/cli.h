#pragma once

// The headless batch front end: transcribes each named media file with one
// Transcriber and writes subtitle files next to each source or into one
// folder. Sets up no log file; warnings of the core reach standard error.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel_subtitles/core/subtitles.h"

namespace vantrel_subtitles::cli {

inline constexpr char PROGRAM_NAME[] = "vantrel-subtitles-cli";
// The command named by the no-model message; run from the project folder.
inline constexpr char MODEL_DOWNLOAD_COMMAND[] = "scripts/download_models";

// Exit statuses.
inline constexpr int EXIT_ALL_WRITTEN = 0;
inline constexpr int EXIT_SOME_FAILED = 1;
inline constexpr int EXIT_USAGE_OR_NO_MODEL = 2;

struct Arguments {
    std::vector<std::filesystem::path> inputs;        // in normal form
    std::optional<std::filesystem::path> output_dir;  // in normal form
    std::vector<std::string> formats;                 // as given, repeats kept
    // Unset options keep the cue builder's defaults.
    std::int64_t chars_per_line = core::SubtitleOptions{}.max_chars_per_line;
    std::int64_t max_lines = core::SubtitleOptions{}.max_lines;
    std::int64_t max_seconds = core::SubtitleOptions{}.max_cue_duration_ms / 1000;
};

// The arguments were rejected; the message names the offending argument.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. Returns none when help was
// asked for. Throws UsageError for anything it cannot accept.
std::optional<Arguments> parse_arguments(const std::vector<std::string>& args);

// "usage: vantrel-subtitles-cli ..." with a final line feed.
std::string usage_text();
// The usage, the description and every argument with its help text.
std::string help_text();

// "\r  name: 42%" for a pipeline fraction, limited to 0..1 and rounded half
// to even.
std::string progress_text(std::string_view name, double fraction);

// Runs the command line on the arguments after the program name and returns
// the exit status. Errors while the Transcriber is created or asked for a
// model leave this function.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int main(const std::vector<std::string>& args);

}  // namespace vantrel_subtitles::cli
