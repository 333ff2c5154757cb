/*
 * Turns the JSON of a speech recogniser into timed subtitle cues and writes them as SRT, WebVTT or
 * plain text. Timed words are cleaned, sorted and grouped into cues in one pass; if they yield no
 * cue, the text of each segment is cut into pieces that share its time by display width. Both
 * paths then run merge_runt_cues and finalize_timing, in that order, because merging changes the
 * number of cues and the timing step numbers them. The writers work from finished cues and skip
 * those with no visible text. The functions share no mutable state, so data passes through
 * arguments and return values alone.
 */
#include "vantrel_subtitles/core/subtitles.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <span>
#include <stdexcept>
#include <tuple>
#include <unordered_set>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "vantrel_subtitles/core/atomic_file.h"
#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/unicode_text.h"

namespace vantrel_subtitles::core {

namespace {

namespace fs = std::filesystem;
using detail::PendingWord;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// Option values are never validated, so time arithmetic with them saturates
// instead of overflowing.
std::int64_t add_sat(std::int64_t a, std::int64_t b) {
    // Addition overflows only when both operands have the same sign, so the sign of b alone tells
    // which limit was passed.
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? kInt64Max : kInt64Min;
    }
    return sum;
}

std::int64_t sub_sat(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        // Taking away a negative b can only pass the upper limit, and taking away a positive b
        // only the lower one, so the test is the reverse of the one in add_sat.
        return b < 0 ? kInt64Max : kInt64Min;
    }
    return difference;
}

// Gives 0 for empty text and U+FFFD when the text starts with ill-formed UTF-8, so callers need no
// error path.
char32_t first_code_point(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    std::size_t offset = 0;
    UChar32 c = 0;
    U8_NEXT_OR_FFFD(text.data(), offset, text.size(), c);
    return static_cast<char32_t>(c);
}

bool attaches_to_previous(std::string_view text) {
    return detail::ATTACH_TO_PREVIOUS.find(first_code_point(text)) != std::u32string_view::npos;
}

std::string join_with(std::span<const std::string> parts, std::string_view separator) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            joined += separator;
        }
        joined += parts[i];
    }
    return joined;
}

// Joins words with single spaces, except that a word starting with a code point from
// ATTACH_TO_PREVIOUS is glued to the part before it. The first word has nothing to attach to and
// stands alone. build_cues predicts the width of this text with the same rule, so the two must
// change together.
std::string join_words_of(std::span<const PendingWord> words) {
    std::vector<std::string> parts;
    for (const PendingWord& word : words) {
        std::string text = strip(word.text);
        if (text.empty()) {
            continue;
        }
        if (!parts.empty() && attaches_to_previous(text)) {
            parts.back() += text;
        } else {
            parts.push_back(std::move(text));
        }
    }
    return join_with(parts, " ");
}

// A cue's lines with a line break counting as one space: the form in which
// merging and timing measure cue text.
std::string line_text(const Cue& cue) { return join_with(cue.lines, " "); }

std::vector<std::int64_t> token_widths(const std::vector<std::string>& tokens) {
    std::vector<std::int64_t> widths;
    widths.reserve(tokens.size());
    for (const std::string& token : tokens) {
        widths.push_back(detail::display_width(token));
    }
    return widths;
}

// Takes the half-open range from begin to end; subspan needs begin <= end <= tokens.size().
std::string join_tokens(const std::vector<std::string>& tokens, std::size_t begin, std::size_t end) {
    return join_with(std::span<const std::string>(tokens).subspan(begin, end - begin), " ");
}

// ---- writers ----------------------------------------------------------

std::string two_digits(std::int64_t value) {
    // Pads but never cuts: 7 gives "07" and 100 gives "100", so times of 100 hours and more keep
    // all their digits. A minus sign would count as a digit, but split_whole_ms passes on no
    // negative part.
    std::string text = std::to_string(value);
    return text.size() < 2 ? "0" + text : text;
}

std::string three_digits(std::int64_t value) {
    std::string text = std::to_string(value);
    return std::string(text.size() < 3 ? 3 - text.size() : 0, '0') + text;
}

// Negative times count as zero. For 3723004 ms the hours are 1, which leaves 123004; the minutes
// are 2, which leaves 3004; that is 3 s and 4 ms, printed by the SRT writer as 01:02:03,004.
detail::TimestampParts split_whole_ms(std::int64_t ms) {
    const std::int64_t total = std::max<std::int64_t>(ms, 0);
    detail::TimestampParts parts;
    parts.hours = total / 3600000;
    const std::int64_t in_hour = total % 3600000;
    parts.minutes = in_hour / 60000;
    const std::int64_t in_minute = in_hour % 60000;
    parts.seconds = in_minute / 1000;
    parts.milliseconds = in_minute % 1000;
    return parts;
}

std::string timestamp_text(std::int64_t ms, char separator) {
    const detail::TimestampParts parts = split_whole_ms(ms);
    return two_digits(parts.hours) + ":" + two_digits(parts.minutes) + ":" + two_digits(parts.seconds) + separator +
           three_digits(parts.milliseconds);
}

std::string timing_line(const Cue& cue, char separator) {
    return timestamp_text(cue.start_ms, separator) + " --> " + timestamp_text(cue.end_ms, separator);
}

// The lines a cue shows. A line break inside a line would end an SRT or
// WebVTT cue early when it makes an empty line, and a carriage return must
// never reach the file, so lines are split at both and blank pieces dropped.
std::vector<std::string> visible_lines(const Cue& cue) {
    std::vector<std::string> visible;
    for (const std::string& line : cue.lines) {
        std::size_t begin = 0;
        // The comparison includes line.size() because substr accepts that position and gives an
        // empty piece, which is dropped. Without a further break, end becomes line.size() and
        // begin moves one past it, which ends the loop. A "\r\n" pair gives one empty piece
        // between its two characters, dropped as well.
        while (begin <= line.size()) {
            std::size_t end = line.find_first_of("\n\r", begin);
            if (end == std::string::npos) {
                end = line.size();
            }
            const std::string_view piece = std::string_view(line).substr(begin, end - begin);
            if (!strip(piece).empty()) {
                // The piece is kept unstripped: strip only decides whether it is blank, so leading
                // spaces in a line reach the file.
                visible.emplace_back(piece);
            }
            begin = end + 1;
        }
    }
    return visible;
}

// WebVTT reads "<" as the start of a tag and "&" as the start of a character
// reference, so a recognised "<unk>" or "R&D" must be escaped to survive.
std::string escape_vtt(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    // Going byte by byte is enough for UTF-8, since every byte of a multi-byte character is 0x80
    // or above and cannot equal one of these three.
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            // Escaping ">" also breaks up a "-->" in the text, which a WebVTT reader would
            // otherwise take for a timing line.
            case '>': escaped += "&gt;"; break;
            default: escaped += c; break;
        }
    }
    return escaped;
}

// " SRT " becomes "srt". The result is compared with the format names and also serves as the file
// extension in write_subtitles.
std::string normalize_format(std::string_view fmt) { return to_lower(strip(fmt)); }

bool is_supported_format(std::string_view name) {
    return std::find(SUBTITLE_FORMATS.begin(), SUBTITLE_FORMATS.end(), name) != SUBTITLE_FORMATS.end();
}

[[noreturn]] void throw_unsupported_format(std::string_view fmt) {
    throw std::invalid_argument("Unsupported subtitle format: " + quote_text(fmt));
}

// Expects a name that is_supported_format has accepted: whatever is neither SRT nor WebVTT is
// written as plain text, without an error.
std::string render_normalized(const std::vector<Cue>& cues, std::string_view name) {
    if (name == FORMAT_SRT) {
        return format_srt(cues);
    }
    if (name == FORMAT_VTT) {
        return format_vtt(cues);
    }
    return format_txt(cues);
}

// The folder and last component of an output base, read lexically: empty
// and "." components are ignored, so "out/clip/" names "clip" in "out".
std::pair<fs::path, std::string> split_output_base(const fs::path& base) {
    std::vector<std::string> names;
    for (const fs::path& part : base.relative_path()) {
        const std::string& name = part.native();
        if (!name.empty() && name != ".") {
            names.push_back(name);
        }
    }
    if (names.empty()) {
        throw std::invalid_argument("Subtitle output base has no file name: " + quote_text(base.native()));
    }
    // Starting from the root path keeps an absolute base absolute. A relative base with a single
    // name, such as "clip", gives an empty folder, for which write_subtitles creates no directory.
    fs::path folder = base.root_path();
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        folder /= names[i];
    }
    return {folder, names.back()};
}

}  // namespace

// ---- options and cues -------------------------------------------------------

std::int64_t SubtitleOptions::max_chars_per_cue() const {
    // The result is at least 1 for whatever options, so a cue always has some room. 42 by 2 gives
    // 84 and 0 by 2 gives 1. A product too large for 64 bits becomes the largest value, or 1 when
    // the signs differ.
    std::int64_t product = 0;
    if (__builtin_mul_overflow(max_chars_per_line, max_lines, &product)) {
        const bool negative = (max_chars_per_line < 0) != (max_lines < 0);
        return negative ? 1 : kInt64Max;
    }
    return std::max<std::int64_t>(product, 1);
}

std::string Cue::text() const { return join_with(lines, "\n"); }

// ---- text layout -----------------------------------------------------------

namespace detail {

// Counts terminal-like cells: a combining mark takes none, a wide or full-width East Asian
// character two, everything else one. "e" followed by U+0301 is 1 wide, and two Chinese characters
// are 4. Each code point is counted by itself, so the width of joined text is the sum of its
// parts' widths; the wrapping and grouping code adds up widths on that basis instead of measuring
// again.
std::int64_t display_width(std::string_view text) {
    std::int64_t width = 0;
    std::size_t offset = 0;
    while (offset < text.size()) {
        UChar32 c = 0;
        U8_NEXT_OR_FFFD(text.data(), offset, text.size(), c);
        if (c < 0x80) {
            width += 1;
            continue;
        }
        // This must come before the width lookup, which would count the mark as at least one cell.
        if (u_getCombiningClass(c) != 0) {
            continue;
        }
        const int east_asian_width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
        width += (east_asian_width == U_EA_WIDE || east_asian_width == U_EA_FULLWIDTH) ? 2 : 1;
    }
    return width;
}

std::string join_words(const std::vector<PendingWord>& words) { return join_words_of(words); }

// Closing quotes and brackets are taken off the end first, so in text ending with a full stop, a
// quote and a bracket it is the full stop that is looked up. Text made up of closing marks alone
// ends no sentence.
bool ends_sentence(std::string_view text) {
    static constexpr std::u32string_view closing = U"\"')]}";
    std::u32string code_points = to_code_points(text);
    while (!code_points.empty() && closing.find(code_points.back()) != std::u32string_view::npos) {
        code_points.pop_back();
    }
    return !code_points.empty() && SENTENCE_ENDINGS.find(code_points.back()) != std::u32string_view::npos;
}

std::vector<std::string> wrap_text(std::string_view text, std::int64_t max_chars, std::int64_t max_lines) {
    std::string stripped = strip(text);
    if (stripped.empty()) {
        return {};
    }
    // Text that fits is returned with its inner spacing untouched; only text that is split into
    // tokens below gets single spaces. A max_lines of 1 or less, negative values included, gives
    // one line however wide it is.
    if (display_width(stripped) <= max_chars || max_lines <= 1) {
        return {std::move(stripped)};
    }
    const std::vector<std::string> tokens = split_white_space(stripped);
    if (max_lines == 2) {
        return balance_two_lines(tokens, max_chars);
    }
    return greedy_wrap(tokens, max_chars, max_lines);
}

std::vector<std::string> balance_two_lines(const std::vector<std::string>& tokens, std::int64_t max_chars) {
    const std::size_t n = tokens.size();
    if (n == 1) {
        return {tokens.front()};
    }
    // Widths are additive, so a line's width is its tokens' widths plus one
    // cell per joining space.
    const std::vector<std::int64_t> widths = token_widths(tokens);
    std::int64_t total = 0;
    for (const std::int64_t width : widths) {
        total += width;
    }
    // Tries every split and keeps the one whose two lines differ least in width. With token widths
    // 4, 3 and 5 and a limit of 10, splitting after the first gives 4 and 3+1+5=9, a difference of
    // 5; splitting after the second gives 4+1+3=8 and 5, a difference of 3, so the second split
    // wins.
    std::optional<std::size_t> best_split;
    std::int64_t best_diff = 0;
    std::int64_t first = 0;
    for (std::size_t split = 1; split < n; ++split) {
        first += widths[split - 1];
        const std::int64_t w1 = first + static_cast<std::int64_t>(split - 1);
        const std::int64_t w2 = (total - first) + static_cast<std::int64_t>(n - split - 1);
        if (w1 > max_chars || w2 > max_chars) {
            continue;
        }
        const std::int64_t diff = w1 > w2 ? w1 - w2 : w2 - w1;
        // Strictly less: on a tie the earlier split, with the narrower first
        // line, stays.
        if (!best_split || diff < best_diff) {
            best_split = split;
            best_diff = diff;
        }
    }
    if (best_split) {
        return {join_tokens(tokens, 0, *best_split), join_tokens(tokens, *best_split, n)};
    }
    // No split keeps both lines within the budget: fill the first line and
    // let the second take the rest, however wide.
    std::int64_t line1_width = 0;
    // With widths 6, 5 and 12 and a limit of 10, the second token would need 6+1+5=12 cells, so
    // the lines become 6 and 5+1+12=18 wide. The index > 0 test puts the first token on the first
    // line even when it is too wide by itself, so that line is never empty.
    for (std::size_t index = 0; index < n; ++index) {
        if (index > 0 && line1_width + 1 + widths[index] > max_chars) {
            return {join_tokens(tokens, 0, index), join_tokens(tokens, index, n)};
        }
        line1_width += (index > 0 ? 1 : 0) + widths[index];
    }
    return {join_tokens(tokens, 0, n)};
}

std::vector<std::string> greedy_wrap(const std::vector<std::string>& tokens, std::int64_t max_chars,
                                     std::int64_t max_lines) {
    // Fills each line as far as it goes before starting the next. A token wider than max_chars is
    // not cut but gets a line that exceeds the limit.
    std::vector<std::string> lines;
    std::vector<std::string> current;
    std::int64_t current_width = 0;
    for (const std::string& token : tokens) {
        const std::int64_t width = display_width(token);
        if (!current.empty() && current_width + 1 + width > max_chars) {
            lines.push_back(join_with(current, " "));
            current.clear();
            current_width = 0;
        }
        current_width += (current.empty() ? 0 : 1) + width;
        current.push_back(token);
    }
    if (!current.empty()) {
        lines.push_back(join_with(current, " "));
    }
    // No text is dropped to meet the line limit: with five lines and a max_lines of 3, the first
    // two stay and the other three are joined into the last, which may then be wider than
    // max_chars. A max_lines below 1 sets no limit here.
    if (max_lines >= 1 && static_cast<std::int64_t>(lines.size()) > max_lines) {
        const std::size_t head = static_cast<std::size_t>(max_lines - 1);
        std::string tail = join_with(std::span<const std::string>(lines).subspan(head), " ");
        lines.resize(head);
        lines.push_back(std::move(tail));
    }
    return lines;
}

// ---- grouping ---------------------------------------------------------------

std::vector<PendingWord> clean_words(const Json& words) {
    // Bad input costs single words, not the whole run: an entry that is no object, has no text or
    // has no usable start is skipped.
    std::vector<PendingWord> cleaned;
    if (!words.is_array()) {
        return cleaned;
    }
    for (const Json& entry : words) {
        if (!entry.is_object()) {
            continue;
        }
        std::string text = strip(text_form_or_empty(field(entry, "text")));
        if (text.empty()) {
            continue;
        }
        const std::optional<std::int64_t> start = rounded_time_ms_or_zero(field(entry, "start"));
        if (!start) {
            continue;
        }
        const std::int64_t start_ms = *start;
        std::int64_t end_ms = start_ms;
        const Json& end = field(entry, "end");
        if (!end.is_null()) {
            // A word with an unusable end is kept, unlike one with an unusable start: it falls
            // back to its start and the check below then makes it 1 ms long.
            end_ms = rounded_time_ms(end).value_or(start_ms);
        }
        if (end_ms <= start_ms) {
            end_ms = start_ms + 1;
        }
        cleaned.push_back(PendingWord{std::move(text), start_ms, end_ms});
    }
    // build_cues measures gaps and durations between neighbours, so it needs the words in time
    // order. The stable sort keeps words with equal start and end in the order they were given.
    std::stable_sort(cleaned.begin(), cleaned.end(), [](const PendingWord& a, const PendingWord& b) {
        return std::tie(a.start_ms, a.end_ms) < std::tie(b.start_ms, b.end_ms);
    });
    return cleaned;
}

// ---- runt merging and final timing ------------------------------------------

std::vector<Cue> merge_runt_cues(std::vector<Cue> cues, const SubtitleOptions& options) {
    // Uses its own copy of the cues as working storage, so a run of short cues collapses from
    // front to back: A joins B, and the result is then tested against C. Index 0 is a placeholder
    // until finalize_timing numbers the cues.
    if (cues.size() < 2) {
        return cues;
    }
    std::vector<Cue> merged;
    std::size_t index = 0;
    while (index < cues.size()) {
        Cue& cue = cues[index];
        if (index + 1 < cues.size()) {
            const Cue& next = cues[index + 1];
            // The slot runs to the start of the next cue, not to this cue's end, because
            // finalize_timing will cut the cue off there. A cue from 0 to 900 whose successor
            // starts at 100 has a slot of 100 only.
            const std::int64_t slot = sub_sat(next.start_ms, cue.start_ms);
            if (slot < MIN_VISIBLE_MS) {
                std::string combined = strip(line_text(cue) + " " + line_text(next));
                // The limits are those of a whole cue, so merging cannot undo the grouping rules
                // for length. If either fails, the short cue stays as it is.
                const bool fits_text = display_width(combined) <= options.max_chars_per_cue();
                const bool fits_span = sub_sat(next.end_ms, cue.start_ms) <= options.max_cue_duration_ms;
                if (fits_text && fits_span) {
                    // The merged cue takes the successor's place, so it can
                    // absorb its own successor in turn.
                    Cue joined{0, cue.start_ms, std::max(cue.end_ms, next.end_ms),
                               wrap_text(combined, options.max_chars_per_line, options.max_lines)};
                    cues[index + 1] = std::move(joined);
                    ++index;
                    continue;
                }
            }
        }
        merged.push_back(std::move(cue));
        ++index;
    }
    return merged;
}

void finalize_timing(std::vector<Cue>& cues, const SubtitleOptions& options) {
    // A negative gap would let cues overlap, so it counts as zero.
    const std::int64_t gap = std::max<std::int64_t>(0, options.min_gap_between_cues_ms);
    // A cue that starts with or before its predecessor could only overlap
    // it; starting it 1 ms after its predecessor lets both have a positive
    // duration with no overlap. Ordered input is left as it is.
    for (std::size_t position = 1; position < cues.size(); ++position) {
        // Each start is compared with its predecessor's already corrected one, so the shift
        // carries on: 500, 500, 500 becomes 500, 501, 502.
        if (cues[position].start_ms <= cues[position - 1].start_ms) {
            cues[position].start_ms = add_sat(cues[position - 1].start_ms, 1);
        }
    }
    const std::size_t count = cues.size();
    for (std::size_t position = 0; position < count; ++position) {
        Cue& cue = cues[position];
        if (cue.end_ms <= cue.start_ms) {
            cue.end_ms = add_sat(cue.start_ms, 1);
        }
        const std::int64_t width = display_width(line_text(cue));
        std::int64_t reading_min_ms = 0;
        // A reading speed of zero or less turns this minimum off and also avoids a division by
        // zero.
        if (options.max_chars_per_second > 0) {
            reading_min_ms =
                whole_ms(round_half_even(static_cast<double>(width) / options.max_chars_per_second * 1000.0));
        }
        const std::int64_t desired_min = std::max(options.min_cue_duration_ms, reading_min_ms);
        const std::int64_t target_end = add_sat(cue.start_ms, desired_min);
        // The minimum only lengthens a cue. It is applied before the limit set by the next cue, so
        // where the two conflict, avoiding an overlap wins over reading time.
        if (target_end > cue.end_ms) {
            cue.end_ms = target_end;
        }
        if (position + 1 < count) {
            // For a cue at 1000 that is to last 2000 ms, with the next at 2500 and a gap of 80,
            // the end moves from 3000 back to 2420. With the next at 1050 the limit would be 970,
            // before the cue starts, so it ends at 1001: the gap is given up, but a positive
            // duration is kept.
            const std::int64_t latest_end = sub_sat(cues[position + 1].start_ms, gap);
            if (cue.end_ms > latest_end) {
                cue.end_ms = std::max(add_sat(cue.start_ms, 1), latest_end);
            }
        }
    }
    for (std::size_t position = 0; position < count; ++position) {
        cues[position].index = static_cast<std::int64_t>(position) + 1;
    }
}

// ---- segment fallback -------------------------------------------------------

std::vector<Cue> split_segment_text(std::string_view text, std::int64_t start_ms, std::int64_t end_ms,
                                    const SubtitleOptions& options) {
    // Packs words into chunks of at most one cue's width, then gives each chunk a part of the
    // segment's time in proportion to its width. A word wider than a cue gets a chunk of its own.
    const std::vector<std::string> words = split_white_space(text);
    if (words.empty()) {
        return {};
    }
    struct Chunk {
        std::string text;
        std::int64_t width = 0;
    };
    const std::int64_t max_cells = options.max_chars_per_cue();
    std::vector<Chunk> chunks;
    std::vector<std::string> current;
    std::int64_t current_width = 0;
    for (const std::string& word : words) {
        const std::int64_t width = display_width(word);
        if (!current.empty() && current_width + 1 + width > max_cells) {
            chunks.push_back(Chunk{join_with(current, " "), current_width});
            current.clear();
            current_width = 0;
        }
        current_width += (current.empty() ? 0 : 1) + width;
        current.push_back(word);
    }
    // The last chunk is still open when the loop ends. It cannot be empty, as there is at least
    // one word and each word is added after any flush.
    chunks.push_back(Chunk{join_with(current, " "), current_width});

    std::int64_t total = 0;
    for (const Chunk& chunk : chunks) {
        total += chunk.width;
    }
    // Chunks made only of combining marks have no width; a total of 1 avoids dividing by zero and
    // leaves each with the 1 ms minimum.
    if (total == 0) {
        total = 1;
    }
    const std::int64_t span = std::max<std::int64_t>(1, sub_sat(end_ms, start_ms));
    std::int64_t cursor = start_ms;
    std::vector<Cue> cues;
    for (const Chunk& chunk : chunks) {
        // Widths of 80 and 40 in a segment of 3000 ms give shares of two thirds and one third, so
        // 2000 and 1000 ms.
        const double share = static_cast<double>(chunk.width) / static_cast<double>(total);
        const std::int64_t chunk_ms =
            std::max<std::int64_t>(1, whole_ms(round_half_even(static_cast<double>(span) * share)));
        // Rounding up several shares could carry the last chunk past the segment, so the end is
        // capped at end_ms. The next line lets the 1 ms minimum override that cap.
        const std::int64_t chunk_end = std::min(end_ms, add_sat(cursor, chunk_ms));
        const std::int64_t cue_end = std::max(add_sat(cursor, 1), chunk_end);
        cues.push_back(Cue{0, cursor, cue_end, wrap_text(chunk.text, options.max_chars_per_line, options.max_lines)});
        // Once the segment's time is used up each chunk gets 1 ms of its
        // own after the last, never the same millisecond.
        cursor = cue_end;
    }
    return cues;
}

std::vector<Cue> cues_from_segments(const Json& segments, const SubtitleOptions& options) {
    std::vector<Cue> cues;
    if (segments.is_array()) {
        for (const Json& item : segments) {
            if (!item.is_object()) {
                continue;
            }
            const std::string text = strip(text_form_or_empty(field(item, "text")));
            if (text.empty()) {
                continue;
            }
            const std::optional<std::int64_t> start = rounded_time_ms_or_zero(field(item, "start"));
            if (!start) {
                continue;
            }
            // Stricter than clean_words: a segment without a usable end is dropped, since its text
            // can only be spread over a known time span. Segments are not sorted either; they keep
            // the order of the input, and finalize_timing moves a start that does not come after
            // its predecessor's.
            const std::optional<std::int64_t> end = rounded_time_ms_or_zero(field(item, "end"));
            if (!end) {
                continue;
            }
            const std::int64_t start_ms = *start;
            const std::int64_t end_ms = std::max(*end, start_ms + 1);
            std::vector<Cue> pieces = split_segment_text(text, start_ms, end_ms, options);
            std::move(pieces.begin(), pieces.end(), std::back_inserter(cues));
        }
    }
    std::vector<Cue> merged = merge_runt_cues(std::move(cues), options);
    finalize_timing(merged, options);
    return merged;
}

TimestampParts split_timestamp(double ms) {
    // NaN must be caught first: it compares false with everything, so the test for negative times
    // below would let it through.
    if (std::isnan(ms)) {
        throw std::invalid_argument("cannot convert float NaN to integer");
    }
    // Rounding comes before the split so that it can carry into the larger units: 59999.6 becomes
    // 60000 and prints as one minute, not as 59 seconds and 1000 milliseconds.
    const double rounded = round_half_even(ms);
    // Any negative time prints as zero, however far below 64 bits it lies;
    // only negative infinity is refused.
    if (rounded < 0 && !std::isinf(rounded)) {
        return split_whole_ms(0);
    }
    return split_whole_ms(whole_ms(rounded));
}

}  // namespace detail

// ---- entries ------------------------------------------------------------------

std::vector<Cue> build_cues(const Json& words, SubtitleOptions options) {
    const std::vector<PendingWord> cleaned = detail::clean_words(words);
    if (cleaned.empty()) {
        return {};
    }
    const std::int64_t max_cells = options.max_chars_per_cue();
    std::vector<Cue> cues;
    // Takes the half-open range from begin to end, which must hold at least one word because
    // front() and back() are read.
    const auto close_group = [&](std::size_t begin, std::size_t end) {
        const auto group = std::span<const PendingWord>(cleaned).subspan(begin, end - begin);
        cues.push_back(Cue{0, group.front().start_ms, group.back().end_ms,
                           detail::wrap_text(join_words_of(group), options.max_chars_per_line, options.max_lines)});
    };

    std::size_t group_begin = 0;
    // Display width of the group's joined text, kept as words are added:
    // widths are additive, and a word either glues on or adds one space.
    std::int64_t group_width = detail::display_width(cleaned.front().text);
    for (std::size_t i = 1; i < cleaned.size(); ++i) {
        const PendingWord& word = cleaned[i];
        const PendingWord& previous = cleaned[i - 1];
        const std::int64_t cue_start = cleaned[group_begin].start_ms;
        const std::int64_t word_width = detail::display_width(word.text);
        const std::int64_t joined_width = group_width + (attaches_to_previous(word.text) ? 0 : 1) + word_width;

        // With a budget of 84 and a group of 80, a word of width 4 makes 80+1+4=85 and starts a
        // new cue, while a mark of width 1 that attaches makes 81 and stays.
        const bool overflow = joined_width > max_cells;
        // Measured from the group's first word to the end of the new one, so the cue is closed
        // before it grows too long, not after.
        const bool too_long = word.end_ms - cue_start > options.max_cue_duration_ms;
        const bool big_gap = word.start_ms - previous.end_ms >= options.max_gap_ms;
        // A sentence end closes a cue only once the cue fills a line, so
        // short sentences share a cue.
        const bool sentence_break = detail::ends_sentence(previous.text) && group_width >= options.max_chars_per_line;

        // The word that triggers the break opens the next group and is not tested against the
        // limits by itself, so a single word that is too wide or too long still becomes a cue.
        if (overflow || too_long || big_gap || sentence_break) {
            close_group(group_begin, i);
            group_begin = i;
            group_width = word_width;
        } else {
            group_width = joined_width;
        }
    }
    // The loop closes a group only when a later word arrives, so the last one is closed here.
    close_group(group_begin, cleaned.size());

    std::vector<Cue> merged = detail::merge_runt_cues(std::move(cues), options);
    detail::finalize_timing(merged, options);
    return merged;
}

std::vector<Cue> cues_from_result(const Json& result, SubtitleOptions options) {
    if (!result.is_object()) {
        throw std::invalid_argument("Recogniser payload must be a mapping");
    }
    const auto words = result.find("words");
    if (words != result.end() && words->is_array() && !words->empty()) {
        std::vector<Cue> cues = build_cues(*words, options);
        // A word list can be present and still give nothing, for example when every text is blank;
        // the segments are then tried as if there were no words.
        if (!cues.empty()) {
            return cues;
        }
    }
    const auto segments = result.find("segments");
    if (segments == result.end() || !segments->is_array() || segments->empty()) {
        return {};
    }
    return detail::cues_from_segments(*segments, options);
}

// ---- writers ----------------------------------------------------------------

std::string format_timestamp_srt(double ms) {
    const detail::TimestampParts parts = detail::split_timestamp(ms);
    return two_digits(parts.hours) + ":" + two_digits(parts.minutes) + ":" + two_digits(parts.seconds) + "," +
           three_digits(parts.milliseconds);
}

std::string format_timestamp_vtt(double ms) {
    const detail::TimestampParts parts = detail::split_timestamp(ms);
    return two_digits(parts.hours) + ":" + two_digits(parts.minutes) + ":" + two_digits(parts.seconds) + "." +
           three_digits(parts.milliseconds);
}

std::string format_srt(const std::vector<Cue>& cues) {
    std::string document;
    std::int64_t number = 0;
    for (const Cue& cue : cues) {
        const std::vector<std::string> lines = visible_lines(cue);
        if (lines.empty()) {
            continue;
        }
        // The blank line goes before each cue except the first, so the file does not end with one.
        if (number > 0) {
            document += '\n';
        }
        // Counts the cues written instead of using cue.index, which would leave a hole in the
        // numbering after a skipped cue.
        ++number;
        document += std::to_string(number) + "\n" + timing_line(cue, ',') + "\n" + join_with(lines, "\n") + "\n";
    }
    return document;
}

std::string format_vtt(const std::vector<Cue>& cues) {
    std::string document = "WEBVTT\n";
    for (const Cue& cue : cues) {
        const std::vector<std::string> lines = visible_lines(cue);
        if (lines.empty()) {
            continue;
        }
        // The leading line break makes the blank line WebVTT needs after the header and between
        // cues. Only the text is escaped, as the arrow in the timing line must stay as it is.
        document += "\n" + timing_line(cue, '.') + "\n" + escape_vtt(join_with(lines, "\n")) + "\n";
    }
    return document;
}

std::string format_txt(const std::vector<Cue>& cues) {
    std::string document;
    for (const Cue& cue : cues) {
        const std::vector<std::string> lines = visible_lines(cue);
        if (lines.empty()) {
            continue;
        }
        document += join_with(lines, " ") + "\n";
    }
    return document;
}

std::string render(const std::vector<Cue>& cues, std::string_view fmt) {
    const std::string name = normalize_format(fmt);
    if (!is_supported_format(name)) {
        throw_unsupported_format(fmt);
    }
    return render_normalized(cues, name);
}

std::vector<fs::path> write_subtitles(const std::vector<Cue>& cues, const fs::path& output_base,
                                      const std::vector<std::string>& formats) {
    // Formats are written one after another, so an exception for a later one leaves the files
    // already written in place. Blank names are skipped, and "SRT" and " srt " give one file.
    std::vector<fs::path> written;
    std::unordered_set<std::string> seen;
    for (const std::string& fmt : formats) {
        const std::string name = normalize_format(fmt);
        if (name.empty() || seen.contains(name)) {
            continue;
        }
        if (!is_supported_format(name)) {
            throw_unsupported_format(fmt);
        }
        seen.insert(name);
        const auto [folder, base_name] = split_output_base(output_base);
        // The extension is appended, not substituted, so the base "talk.v2" gives "talk.v2.srt"
        // and keeps its own dot.
        const fs::path target = folder / (base_name + "." + name);
        if (!folder.empty()) {
            make_dirs(folder);
        }
        const std::string document = render_normalized(cues, name);
        // Text that sanitising would change is refused before replace_file runs, so an existing
        // file at the target is not replaced by broken text.
        if (sanitize_utf8(document) != document) {
            throw std::invalid_argument("Subtitle text is not valid UTF-8: " + quote_text(target.native()));
        }
        replace_file(target, document);
        written.push_back(target);
    }
    return written;
}

}  // namespace vantrel_subtitles::core
