/*
 * Divides a recording into consecutive commit windows, each decoded with extra context around it,
 * and puts the decoded pieces back together on the timeline of the whole recording. Planning fixes
 * the boundaries first and then a decode span around each pair of them. The shift functions move
 * decoded items from window time to recording time and keep those that belong to the window. Words
 * near a seam may be kept by both neighbours, so dedupe_chunk_boundary_words drops the repeats and
 * returns their keys, which prune_dropped_words_from_segments uses to take the same words out of
 * the segments.
 */
#include "vantrel_subtitles/core/parakeet/commit_windows.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <tuple>

#include "vantrel_subtitles/core/coercion.h"
#include "vantrel_subtitles/core/unicode_text.h"

namespace vantrel_subtitles::core::parakeet::detail {
namespace {

// Characters that, at the start of a word, glue it to the word before.
constexpr std::u32string_view ATTACH_TO_PREVIOUS = U".,;:!?%)]}\u2026";

bool holds_alphanumeric(std::u32string_view text) {
    return std::any_of(text.begin(), text.end(), [](char32_t c) { return is_alphanumeric(c); });
}

// The stripped text form of an item's "text"; empty when it is missing or
// false-like.
std::string stripped_text(const Json& item) { return strip(text_form_or_empty(field(item, "text"))); }

// Text and parent-timeline span of a word, token or segment: the shared first
// steps of the keep rules. None when the item is unusable.
struct ShiftedSpan {
    std::string text;
    std::int64_t start;
    std::int64_t end;
};

std::optional<ShiftedSpan> shifted_span(const Json& item, const CommitWindow& window, std::int64_t parent_audio_ms) {
    if (!item.is_object()) return std::nullopt;
    std::string text = stripped_text(item);
    if (text.empty()) return std::nullopt;
    const std::int64_t local_start = coerce_nonnegative_int(field(item, "start")).value_or(0);
    std::int64_t local_end = coerce_nonnegative_int(field(item, "end")).value_or(0);
    if (local_end == 0) local_end = local_start;
    // Also covers a missing end, which reads as 0: start 500 with no end becomes 500 to 501.
    if (local_end <= local_start) local_end = local_start + 1;
    std::int64_t start = local_start + window.decode_start_ms;
    std::int64_t end = local_end + window.decode_start_ms;
    const std::int64_t audio = std::max<std::int64_t>(0, parent_audio_ms);
    // A recording length of 0 or less means unknown here and turns clamping off. Clamping can make
    // start and end equal when both lie past the end of the audio; the callers deal with that, one
    // by widening and the other by dropping the item.
    if (audio > 0) {
        start = std::clamp<std::int64_t>(start, 0, audio);
        end = std::clamp<std::int64_t>(end, 0, audio);
    }
    return ShiftedSpan{std::move(text), start, end};
}

Json with_span(const Json& item, const std::string& text, std::int64_t start, std::int64_t end) {
    // Copies the whole item, so keys other than these three come through unchanged.
    Json kept = item;
    kept["text"] = text;
    kept["start"] = start;
    kept["end"] = end;
    return kept;
}

}  // namespace

// Each limit builds on the one before it, so the contexts can never use up the chunk and at least
// 1 ms is left to commit. With a chunk of 10, a left context of 12 and a right one of 5, left
// becomes 9, right 0 and the commit target 1.
WindowGeometry window_geometry() {
    WindowGeometry g{};
    g.chunk_size_ms = std::max<std::int64_t>(1, PARAKEET_CHUNK_SIZE_MS);
    g.left_context_ms = std::min(std::max<std::int64_t>(0, PARAKEET_CONTEXT_LEFT_MS), g.chunk_size_ms - 1);
    g.right_context_ms = std::min(std::max<std::int64_t>(0, PARAKEET_CONTEXT_RIGHT_MS),
                                  std::max<std::int64_t>(0, g.chunk_size_ms - g.left_context_ms - 1));
    g.commit_target_ms = std::max<std::int64_t>(1, g.chunk_size_ms - g.left_context_ms - g.right_context_ms);
    return g;
}

// ---- Planning ----------------------------------------------------------

std::vector<std::int64_t> build_commit_boundaries(std::int64_t audio_ms,
                                                  const std::vector<std::int64_t>& preferred_split_points,
                                                  std::int64_t target_commit_ms) {
    const std::int64_t audio = std::max<std::int64_t>(0, audio_ms);
    const std::int64_t target = std::max<std::int64_t>(1, target_commit_ms);
    if (audio <= 0) return {0};
    // Never larger than the target, so a step of one full target is never refused as too small.
    // The loops below rely on this: a refused step would leave the last boundary where it is and
    // they would not end.
    const std::int64_t min_commit_ms =
        std::min(std::max<std::int64_t>(1, PARAKEET_MIN_COMMIT_WINDOW_MS), std::max<std::int64_t>(1, target / 2));

    std::vector<std::int64_t> boundaries{0};
    // Keeps the boundaries strictly increasing and inside the audio; a point that would make too
    // short a window is silently skipped.
    const auto append_boundary = [&](std::int64_t boundary_ms, bool allow_tiny_tail) {
        boundary_ms = std::clamp<std::int64_t>(boundary_ms, 0, audio);
        if (boundary_ms <= boundaries.back()) return;
        if (!allow_tiny_tail && boundary_ms < audio && boundary_ms - boundaries.back() < min_commit_ms) return;
        boundaries.push_back(boundary_ms);
    };

    std::vector<std::int64_t> preferred;
    for (const std::int64_t point : preferred_split_points) {
        if (point > 0 && point < audio) preferred.push_back(point);
    }
    std::sort(preferred.begin(), preferred.end());
    preferred.erase(std::unique(preferred.begin(), preferred.end()), preferred.end());

    // Long gaps are first filled with full-target steps, then the split point is used if it is far
    // enough from the last boundary. With target 100, minimum 40, audio 250 and split points 130
    // and 150, the result is 0, 100, 150, 250: 130 lies only 30 after 100 and is passed over.
    for (const std::int64_t split_ms : preferred) {
        while (split_ms - boundaries.back() > target) append_boundary(boundaries.back() + target, false);
        if (split_ms - boundaries.back() >= min_commit_ms) append_boundary(split_ms, false);
    }
    while (audio - boundaries.back() > target) append_boundary(boundaries.back() + target, false);
    // The end of the audio is always a boundary, even when the last window is shorter than the
    // minimum.
    append_boundary(audio, true);
    return boundaries;
}

std::pair<std::int64_t, std::int64_t> rounded_decode_bounds(std::int64_t commit_start_ms, std::int64_t commit_end_ms,
                                                            std::int64_t audio_ms, std::int64_t left_context_ms,
                                                            std::int64_t right_context_ms, std::int64_t max_decode_ms) {
    const std::int64_t g = std::max<std::int64_t>(1, PARAKEET_DECODE_BOUNDARY_GRANULARITY_MS);
    const std::int64_t audio = std::max<std::int64_t>(0, audio_ms);
    const std::int64_t commit_start = std::max<std::int64_t>(0, std::min(audio, commit_start_ms));
    const std::int64_t commit_end = std::max(commit_start, std::min(audio, commit_end_ms));
    const std::int64_t max_decode = std::max<std::int64_t>(1, max_decode_ms);

    const std::int64_t raw_start = std::max<std::int64_t>(0, commit_start - std::max<std::int64_t>(0, left_context_ms));
    const std::int64_t raw_end = std::min(audio, commit_end + std::max<std::int64_t>(0, right_context_ms));

    // The start is rounded down and the end up to the grid, so rounding only adds context. The
    // double negation makes floor_div round up: with a step of 100, 5678 becomes 5700.
    std::int64_t decode_start = floor_div(raw_start, g) * g;
    std::int64_t decode_end = -floor_div(-raw_end, g) * g;
    // The end of the audio wins over the grid, so the last decode span may end between two steps.
    decode_end = std::min(audio, std::max(commit_end, decode_end));

    // Right context is given up first, and left context only if the commit end would be cut off.
    // For commit 1000 to 1900, decode 800 to 2100 and a limit of 1000, the end would fall to 1800,
    // so the span becomes 900 to 1900.
    if (decode_end - decode_start > max_decode) {
        decode_end = std::min(decode_end, decode_start + max_decode);
        if (decode_end < commit_end) {
            decode_start = std::max<std::int64_t>(0, commit_end - max_decode);
            decode_end = commit_end;
        }
    }
    // Covering the commit span matters more than the limit: a commit longer than `max_decode`
    // yields a decode span longer than it too.
    if (decode_start > commit_start) decode_start = commit_start;
    if (decode_end < commit_end) decode_end = commit_end;
    // Widens an empty span by 1 ms, except at the very end of the audio, where it stays empty.
    if (decode_end <= decode_start) decode_end = std::min(audio, decode_start + 1);
    return {decode_start, decode_end};
}

// The end is exclusive, so a centre exactly on a boundary belongs to the later window alone.
bool commit_window_contains_center(std::int64_t center_ms, const CommitWindow& window) {
    return window.commit_start_ms <= center_ms && center_ms < window.commit_end_ms;
}

// Widens only the edges that have a neighbour; the start at 0 and the end of the recording stay
// put. The zones of two neighbours overlap, which is why the same word can be kept twice and has
// to be de-duplicated later.
CommitWindow seam_keep_zone(const CommitWindow& window, std::int64_t parent_audio_ms) {
    CommitWindow zone = window;
    if (window.commit_start_ms > 0) zone.commit_start_ms -= PARAKEET_SEAM_KEEP_OVERLAP_MS;
    if (window.commit_end_ms < parent_audio_ms) zone.commit_end_ms += PARAKEET_SEAM_KEEP_OVERLAP_MS;
    return zone;
}

// Each window begins where the one before it ends. Audio of length 0 has the single boundary 0 and
// so gives no windows.
std::vector<CommitWindow> plan_commit_windows(std::int64_t audio_ms, const std::vector<std::int64_t>& split_points) {
    const WindowGeometry g = window_geometry();
    const auto boundaries = build_commit_boundaries(audio_ms, split_points, g.commit_target_ms);
    std::vector<CommitWindow> windows;
    for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
        if (boundaries[i + 1] <= boundaries[i]) continue;
        // The chunk size is the decode limit, so the context shrinks when a window and its
        // rounding would not fit into one chunk.
        const auto [decode_start, decode_end] = rounded_decode_bounds(
            boundaries[i], boundaries[i + 1], audio_ms, g.left_context_ms, g.right_context_ms, g.chunk_size_ms);
        windows.push_back({boundaries[i], boundaries[i + 1], decode_start, decode_end});
    }
    return windows;
}

// ---- Keep and shift ----------------------------------------------------

std::optional<Json> shift_committed_timed_item(const Json& item, const CommitWindow& window,
                                               std::int64_t parent_audio_ms) {
    auto span = shifted_span(item, window, parent_audio_ms);
    if (!span) return std::nullopt;
    // Clamping may have left an empty span; it gets 1 ms back, even if that reaches past the end
    // of the audio.
    if (span->end <= span->start) span->end = span->start + 1;
    const CommitWindow zone = seam_keep_zone(window, parent_audio_ms);
    bool keep = false;
    if (!is_false_like(field(item, "is_inferred_end"))) {
        // A made-up end says nothing about where the word lies; its start does.
        keep = zone.commit_start_ms <= span->start && span->start < zone.commit_end_ms;
    } else {
        // Judged by the centre: 1000 to 1301 has its centre at 1150. The word is then kept with
        // its full span, not cut at the window edge.
        keep = commit_window_contains_center(floor_div(span->start + span->end, 2), zone);
    }
    if (!keep) return std::nullopt;
    return with_span(item, span->text, span->start, span->end);
}

std::optional<Json> shift_committed_segment(const Json& segment, const CommitWindow& window,
                                            std::int64_t parent_audio_ms) {
    const auto span = shifted_span(segment, window, parent_audio_ms);
    if (!span) return std::nullopt;
    // Uses the exact window, not the widened zone, so pieces from neighbouring windows do not
    // overlap. A segment from 900 to 1400 in a window from 1000 to 2000 becomes 1000 to 1400, with
    // its text left whole.
    const std::int64_t overlap_start = std::max(span->start, window.commit_start_ms);
    const std::int64_t overlap_end = std::min(span->end, window.commit_end_ms);
    if (overlap_end <= overlap_start) return std::nullopt;
    Json clipped = with_span(segment, span->text, overlap_start, overlap_end);
    // The nested words were neither shifted nor clipped, so they would no longer agree with the
    // new span.
    clipped.erase("word_timestamps");
    clipped.erase("word_timestamps_count");
    return clipped;
}

// ---- Window text -------------------------------------------------------

std::string join_with_blanks(const std::vector<std::string>& parts) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += parts[i];
    }
    return joined;
}

std::string join_word_texts(const Json& words) {
    std::vector<std::string> parts;
    if (!words.is_array()) return {};
    for (const Json& word : words) {
        std::string text = stripped_text(word);
        if (text.empty()) continue;
        // The text is not empty at this point, so taking its first code point is valid.
        const std::u32string code_points = to_code_points(text);
        const bool attaches = ATTACH_TO_PREVIOUS.find(code_points.front()) != std::u32string_view::npos;
        // Punctuation and anything without a letter or digit joins the word before it: "Hello",
        // ",", "world", "!" gives "Hello, world!". The first text always starts a part of its own.
        if (!parts.empty() && (attaches || !holds_alphanumeric(code_points))) {
            parts.back() += text;
        } else {
            parts.push_back(std::move(text));
        }
    }
    return join_with_blanks(parts);
}

std::string join_segment_texts(const Json& segments) {
    std::vector<std::string> texts;
    if (segments.is_array()) {
        for (const Json& segment : segments) {
            std::string text = stripped_text(segment);
            if (!text.empty()) texts.push_back(std::move(text));
        }
    }
    return strip(join_with_blanks(texts));
}

// ---- Seam merging ------------------------------------------------------

std::string normalize_boundary_word(const std::string& word) {
    // Only the two ends are trimmed, so the same characters inside a word still count in the
    // comparison.
    std::u32string text = to_code_points(strip(word));
    const std::u32string_view punctuation = BOUNDARY_DUPLICATE_PUNCTUATION;
    const auto first = text.find_first_not_of(punctuation);
    // A word made up of punctuation alone has an empty key text, which the de-duplication never
    // treats as a repeat.
    if (first == std::u32string::npos) return {};
    const auto last = text.find_last_not_of(punctuation);
    return to_lower(to_utf8(std::u32string_view(text).substr(first, last - first + 1)));
}

// The de-duplication and the pruning must both build keys here, or the dropped keys would not
// match the words in the segments. A start or end that cannot be read as a number makes
// truncated_integer throw.
SeamKey seam_key(const Json& word) {
    SeamKey key;
    key.text = normalize_boundary_word(text_form_or_empty(field(word, "text")));
    key.start = truncated_integer(field(word, "start"), 0);
    // An end that is missing or 0 counts as 1 ms after the start.
    key.end = truncated_integer(field(word, "end"), key.start + 1);
    return key;
}

std::pair<Json, std::vector<SeamKey>> dedupe_chunk_boundary_words(const Json& words) {
    struct Entry {
        std::int64_t start;
        std::int64_t end;
        const Json* word;
    };
    std::vector<Entry> entries;
    if (words.is_array()) {
        for (const Json& word : words) {
            entries.push_back(
                {truncated_integer(field(word, "start"), 0), truncated_integer(field(word, "end"), 0), &word});
        }
    }
    // Stable, so among words with equal spans the one that came first in the input is kept.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.start, a.end) < std::tie(b.start, b.end);
    });

    Json deduped = Json::array();
    std::vector<SeamKey> dropped_keys;
    for (const Entry& entry : entries) {
        SeamKey key = seam_key(*entry.word);
        if (!deduped.empty() && !key.text.empty()) {
            const Json& last = deduped.back();
            const std::string last_text = normalize_boundary_word(text_form_or_empty(field(last, "text")));
            const std::int64_t last_end = truncated_integer(field(last, "end"), 0);
            // Compared only with the last word kept. After "hello" at 900 to 1100, a "Hello"
            // starting at 1050 is dropped, while one starting at 1100 stays as a real repetition.
            if (key.text == last_text && key.start < last_end) {
                dropped_keys.push_back(std::move(key));
                continue;
            }
        }
        deduped.push_back(*entry.word);
    }
    return {std::move(deduped), std::move(dropped_keys)};
}

std::pair<Json, std::string> prune_dropped_words_from_segments(const Json& segments,
                                                               const std::vector<SeamKey>& dropped_keys) {
    // A count and not a set, since the same key may have been dropped more than once.
    std::map<SeamKey, std::int64_t> drops;
    for (const SeamKey& key : dropped_keys) ++drops[key];

    // Gives null for a segment without a usable word list, so both passes below treat the same
    // segments as having no words.
    const auto word_list = [](const Json& segment) -> const Json* {
        const Json& words = field(segment, "word_timestamps");
        return words.is_array() && !words.empty() ? &words : nullptr;
    };

    // The de-duplication dropped the later copies of each key, and segments
    // hold the words in the same order, so the first occurrences stay. An
    // exact duplicate (same text, start and end) therefore loses only its
    // second copy, never both.
    std::map<SeamKey, std::int64_t> keep_budget;
    if (segments.is_array()) {
        for (const Json& segment : segments) {
            if (const Json* words = word_list(segment)) {
                for (const Json& word : *words) {
                    SeamKey key = seam_key(word);
                    if (drops.contains(key)) ++keep_budget[std::move(key)];
                }
            }
        }
    }
    // What remains is how many copies of the key may stay: two occurrences with one drop leave 1,
    // while a single occurrence leaves 0 and goes. Every key here is also in `drops`, so the
    // lookup adds nothing.
    for (auto& [key, budget] : keep_budget) budget = std::max<std::int64_t>(0, budget - drops[key]);

    Json output = Json::array();
    std::vector<std::string> pieces;
    if (!segments.is_array()) return {std::move(output), std::string()};
    for (const Json& segment : segments) {
        const Json* words = word_list(segment);
        if (words == nullptr) {
            output.push_back(segment);
            std::string text = stripped_text(segment);
            if (!text.empty()) pieces.push_back(std::move(text));
            continue;
        }
        Json kept = Json::array();
        for (const Json& word : *words) {
            const SeamKey key = seam_key(word);
            const auto budget = keep_budget.find(key);
            // Keys that were never dropped have no budget and are always kept.
            if (budget != keep_budget.end()) {
                if (budget->second == 0) continue;
                --budget->second;
            }
            kept.push_back(word);
        }
        // A segment that lost all its words disappears together with its text.
        if (kept.empty()) continue;
        // Nothing was removed, so the segment keeps its own text instead of one rebuilt from its
        // words.
        if (kept.size() == words->size()) {
            output.push_back(segment);
            std::string text = stripped_text(segment);
            if (!text.empty()) pieces.push_back(std::move(text));
            continue;
        }
        Json rebuilt = segment;
        // Count, text and span are all read before `kept` is moved into the segment below;
        // afterwards it no longer holds the words.
        const std::size_t count = kept.size();
        std::string text = join_word_texts(kept);
        const std::int64_t start = truncated_integer(field(kept.front(), "start"), 0);
        const std::int64_t end = truncated_integer(field(kept.back(), "end"), 0);
        // Keys the segment already had keep their places; missing ones are
        // appended in this order.
        rebuilt["word_timestamps"] = std::move(kept);
        rebuilt["word_timestamps_count"] = count;
        rebuilt["text"] = text;
        rebuilt["start"] = start;
        rebuilt["end"] = end;
        output.push_back(std::move(rebuilt));
        if (!text.empty()) pieces.push_back(std::move(text));
    }
    return {std::move(output), strip(join_with_blanks(pieces))};
}

}  // namespace vantrel_subtitles::core::parakeet::detail
