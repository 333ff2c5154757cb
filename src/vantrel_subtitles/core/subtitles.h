#pragma once

// The subtitle builder: timed words (or, failing those, timed segments) of a
// recogniser payload become numbered cues within line-width, duration and
// reading-speed limits, and cues become SRT, WebVTT and plain-text files.
//
// Widths are measured in display cells: an East Asian wide or fullwidth
// character takes two, a character with a non-zero canonical combining class
// none, anything else one. Text is handled per code point, never per
// grapheme cluster.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel_subtitles/core/loose_values.h"

namespace vantrel_subtitles::core {

// The format names the writers know (a requested name is trimmed and
// lower-cased first), in the order the front ends offer them.
inline constexpr std::string_view FORMAT_SRT = "srt";
inline constexpr std::string_view FORMAT_VTT = "vtt";
inline constexpr std::string_view FORMAT_TXT = "txt";
inline constexpr std::array<std::string_view, 3> SUBTITLE_FORMATS{FORMAT_SRT, FORMAT_VTT, FORMAT_TXT};

// The cue rules. Nothing validates them: odd values (zero, negative) take
// the effect the rule reading them gives.
struct SubtitleOptions {
    std::int64_t max_chars_per_line = 42;       // display cells per line
    std::int64_t max_lines = 2;                 // lines per cue
    std::int64_t max_cue_duration_ms = 6000;    // first word start to last word end
    std::int64_t min_cue_duration_ms = 1200;    // shortest time on screen
    std::int64_t max_gap_ms = 700;              // a pause this long starts a new cue
    double max_chars_per_second = 20.0;         // reading speed; <= 0 turns it off
    std::int64_t min_gap_between_cues_ms = 40;  // kept before the next cue; < 0 counts as 0

    // Cell budget of a whole cue: line budget times lines, at least 1.
    std::int64_t max_chars_per_cue() const;
};

// One cue. `index` is 0 while cues are built and 1..n once timed.
struct Cue {
    std::int64_t index = 0;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::vector<std::string> lines;  // top to bottom

    // The lines joined by line feeds.
    std::string text() const;

    bool operator==(const Cue&) const = default;
};

// Cleans and groups word mappings ({"text", "start", "end"}, times in ms) into
// merged, timed cues numbered from 1. Entries that are not mappings, blank or
// without a readable start are skipped; anything but a list gives no cues.
// Throws std::overflow_error for an infinite or out-of-range time.
std::vector<Cue> build_cues(const Json& words, SubtitleOptions options = {});

// The cues of a recogniser payload: from its "words" when they give any cue,
// else from its "segments" (each segment's text cut into chunks that fit a
// cue, the segment's time shared by their widths). Throws
// std::invalid_argument when `result` is not a mapping and
// std::overflow_error for an infinite or out-of-range time.
std::vector<Cue> cues_from_result(const Json& result, SubtitleOptions options = {});

// "HH:MM:SS,mmm" / "HH:MM:SS.mmm"; hours grow past two digits, negative times
// print as zero, fractions round half to even. Throws std::invalid_argument
// for not-a-number and std::overflow_error for an infinite time.
std::string format_timestamp_srt(double ms);
std::string format_timestamp_vtt(double ms);

// Whole documents, line feeds only. A cue's lines are split at any line break
// inside them and blank lines are left out, so a cue line is never empty;
// a cue without visible text is left out. WebVTT text escapes "&", "<", ">".
std::string format_srt(const std::vector<Cue>& cues);
std::string format_vtt(const std::vector<Cue>& cues);
std::string format_txt(const std::vector<Cue>& cues);

// The document for a format name (one of SUBTITLE_FORMATS; trimmed and
// lower-cased first). Throws std::invalid_argument "Unsupported subtitle
// format: '<name as given>'" for any other name.
std::string render(const std::vector<Cue>& cues, std::string_view fmt);

// Writes one file per distinct requested format and returns the paths in the
// order first requested. The file name is the base's last component, a full
// stop and the format name ("clip.mp4" -> "clip.mp4.srt"; "out/clip/" ->
// "out/clip.srt"); missing folders are created. Each file is written beside
// its target under a temporary name and renamed over it, so a failed write
// leaves any earlier file in place. Blank and repeated names are skipped; an
// unsupported name throws std::invalid_argument when reached (files of
// earlier formats stay); a base without a last component throws
// std::invalid_argument; file-system failures throw OsError; text that is not
// valid UTF-8 throws std::invalid_argument.
std::vector<std::filesystem::path> write_subtitles(const std::vector<Cue>& cues,
                                                   const std::filesystem::path& output_base,
                                                   const std::vector<std::string>& formats);

// Building blocks of the above, exposed for their tests.
namespace detail {

inline constexpr std::u32string_view SENTENCE_ENDINGS = U".!?\u2026";
inline constexpr std::u32string_view ATTACH_TO_PREVIOUS = U".,;:!?%)]}\u2026";
// A cue whose successor starts sooner than this after it could only flash by.
inline constexpr std::int64_t MIN_VISIBLE_MS = 500;

// A cleaned word: stripped, non-empty text; 0 <= start_ms < end_ms.
struct PendingWord {
    std::string text;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;

    bool operator==(const PendingWord&) const = default;
};

std::int64_t display_width(std::string_view text);

// Word texts joined by single spaces; a word starting with a character of
// ATTACH_TO_PREVIOUS is glued to the text before it.
std::string join_words(const std::vector<PendingWord>& words);

// True when the text, less any trailing run of " ' ) ] }, ends with a
// character of SENTENCE_ENDINGS.
bool ends_sentence(std::string_view text);

// Lines of at most `max_chars` cells (a single wider token stays whole):
// one line when the text fits or `max_lines` <= 1, two balanced lines when
// `max_lines` is 2, a greedy fill otherwise. No lines for a blank text.
std::vector<std::string> wrap_text(std::string_view text, std::int64_t max_chars, std::int64_t max_lines);
std::vector<std::string> balance_two_lines(const std::vector<std::string>& tokens, std::int64_t max_chars);
std::vector<std::string> greedy_wrap(const std::vector<std::string>& tokens, std::int64_t max_chars,
                                     std::int64_t max_lines);

// Sorted by (start, end), stable.
std::vector<PendingWord> clean_words(const Json& words);

// Folds each cue whose successor starts less than MIN_VISIBLE_MS later into
// that successor when the joined text and span still fit a cue.
std::vector<Cue> merge_runt_cues(std::vector<Cue> cues, const SubtitleOptions& options);

// Extends each end towards the minimum and reading time, clips it before the
// next start, and numbers the cues 1..n. Starts are first made strictly
// increasing, so no two cues overlap.
void finalize_timing(std::vector<Cue>& cues, const SubtitleOptions& options);

std::vector<Cue> cues_from_segments(const Json& segments, const SubtitleOptions& options);
std::vector<Cue> split_segment_text(std::string_view text, std::int64_t start_ms, std::int64_t end_ms,
                                    const SubtitleOptions& options);

struct TimestampParts {
    std::int64_t hours = 0;
    std::int64_t minutes = 0;
    std::int64_t seconds = 0;
    std::int64_t milliseconds = 0;

    bool operator==(const TimestampParts&) const = default;
};
TimestampParts split_timestamp(double ms);

}  // namespace detail

}  // namespace vantrel_subtitles::core
