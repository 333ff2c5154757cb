#pragma once

// The rules of a windowed decode: where a long recording is cut into commit
// windows, what each window keeps of its own payload and how that is moved
// onto the recording's timeline, and how the words two neighbouring windows
// both kept at a seam are merged. The loop that decodes window by window and
// applies these rules belongs to the recogniser service (service.h).
//
// A recording is cut into consecutive, non-overlapping commit spans of at
// most the commit target, ending preferably at quiet points. Each span is
// decoded with context on either side (its decode span), and only the words
// and tokens whose midpoint lies in the span (or whose start does, for a
// made-up end) stay. Two kept words with the same normalised text whose time
// ranges overlap are the same speech seen twice, and the later copy goes; a
// real repetition has separate ranges and stays.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel_subtitles/core/loose_values.h"

namespace vantrel_subtitles::core::parakeet {

// Tuning constants, all in milliseconds.

// The longest stretch the recogniser is given in one decode (its context
// limit); audio up to this length is never windowed.
inline constexpr std::int64_t PARAKEET_CHUNK_SIZE_MS = 30000;
// Context decoded before and after each commit span, so that speech next to
// a window edge is recognised with its surroundings.
inline constexpr std::int64_t PARAKEET_CONTEXT_LEFT_MS = 3000;
inline constexpr std::int64_t PARAKEET_CONTEXT_RIGHT_MS = 3000;
// Shortest commit span an interior boundary may close (capped at half the
// commit target); only the last span may be shorter.
inline constexpr std::int64_t PARAKEET_MIN_COMMIT_WINDOW_MS = 3000;
// Decode spans are widened outward to whole multiples of this.
inline constexpr std::int64_t PARAKEET_DECODE_BOUNDARY_GRANULARITY_MS = 1000;
// Neighbouring windows decode on frame grids that differ by up to one
// encoder frame, so the same word near a seam can be timed on opposite sides
// of it by the two windows. The keep zones overlap by this much at every
// interior seam; the seam de-duplication then removes the double.
inline constexpr std::int64_t PARAKEET_SEAM_KEEP_OVERLAP_MS = 80;

// Stripped from both ends of a word before seam duplicates are compared.
inline constexpr char32_t BOUNDARY_DUPLICATE_PUNCTUATION[] = U",.;:!?\"'()[]{}\u2026\u2014-";

// One window of a windowed decode, in ms on the recording's timeline.
// Commit span [commit_start_ms, commit_end_ms): what this window keeps.
// Decode span [decode_start_ms, decode_end_ms): the samples decoded; times in
// the window's payload count from decode_start_ms.
struct CommitWindow {
    std::int64_t commit_start_ms = 0;
    std::int64_t commit_end_ms = 0;
    std::int64_t decode_start_ms = 0;
    std::int64_t decode_end_ms = 0;

    bool operator==(const CommitWindow&) const = default;
};

// The building blocks have a namespace of their own: one of them shares its
// name with a different rule of the recogniser payload (prepost.h's
// join_word_texts, which has no punctuation rule).
namespace detail {

// The lengths a windowed decode works with, derived from the tuning
// constants: 30000, 3000, 3000 and 24000 as shipped.
struct WindowGeometry {
    std::int64_t chunk_size_ms;
    std::int64_t left_context_ms;
    std::int64_t right_context_ms;
    std::int64_t commit_target_ms;
};
WindowGeometry window_geometry();

// ---- Planning ----------------------------------------------------------

// Ascending boundaries from 0 to the audio length: spans of at most
// `target_commit_ms`, ending preferably at a split point, never shorter
// than the minimum commit length except the last. [0] for no audio.
std::vector<std::int64_t> build_commit_boundaries(std::int64_t audio_ms,
                                                  const std::vector<std::int64_t>& preferred_split_points,
                                                  std::int64_t target_commit_ms);

// The decode span of a commit span: the context added, widened outward to
// whole seconds, kept inside the audio and at most `max_decode_ms` long
// (the right context is trimmed first), always holding the commit span.
std::pair<std::int64_t, std::int64_t> rounded_decode_bounds(std::int64_t commit_start_ms, std::int64_t commit_end_ms,
                                                            std::int64_t audio_ms, std::int64_t left_context_ms,
                                                            std::int64_t right_context_ms, std::int64_t max_decode_ms);

// The windows a recording of `audio_ms` is decoded in, given the quiet
// points found in it.
std::vector<CommitWindow> plan_commit_windows(std::int64_t audio_ms, const std::vector<std::int64_t>& split_points);

// ---- Keep and shift ----------------------------------------------------

// commit_start_ms <= center_ms < commit_end_ms.
bool commit_window_contains_center(std::int64_t center_ms, const CommitWindow& window);

// The span a window keeps items in: its commit span widened by
// PARAKEET_SEAM_KEEP_OVERLAP_MS at each interior seam (not at 0, not at
// `parent_audio_ms`).
CommitWindow seam_keep_zone(const CommitWindow& window, std::int64_t parent_audio_ms);

// A word or token moved onto the recording's timeline when this window keeps
// it (its midpoint in the keep zone, or its start for an inferred end); none
// otherwise or when it has no text.
std::optional<Json> shift_committed_timed_item(const Json& item, const CommitWindow& window,
                                               std::int64_t parent_audio_ms);

// A segment moved onto the recording's timeline and clipped to the commit
// span, without word lists; none when it has no text or misses the span.
std::optional<Json> shift_committed_segment(const Json& segment, const CommitWindow& window,
                                            std::int64_t parent_audio_ms);

// ---- Window text -------------------------------------------------------

// Texts joined with single blanks.
std::string join_with_blanks(const std::vector<std::string>& parts);

// Word texts joined with blanks, closing punctuation and words without any
// letter or digit glued to the word before ("Hello, world!", "50%").
std::string join_word_texts(const Json& words);

// The text of a window that kept no word: its segments' stripped texts,
// empty ones left out, joined with blanks; no punctuation rule.
std::string join_segment_texts(const Json& segments);

// ---- Seam merging ------------------------------------------------------

// Identifies one word for seam duplicate removal: (normalised text, start,
// end).
struct SeamKey {
    std::string text;
    std::int64_t start = 0;
    std::int64_t end = 0;

    auto operator<=>(const SeamKey&) const = default;
};

// Stripped, surrounding BOUNDARY_DUPLICATE_PUNCTUATION removed, lower-cased.
std::string normalize_boundary_word(const std::string& word);

// The seam key of a word or token mapping.
SeamKey seam_key(const Json& word);

// Sorts by (start, end), stably, and drops every entry whose normalised text
// equals that of the last kept entry and which starts before that entry
// ends. Returns the kept entries and the keys of the dropped ones.
std::pair<Json, std::vector<SeamKey>> dedupe_chunk_boundary_words(const Json& words);

// Removes the dropped words from the segments' word lists, one occurrence
// per dropped key (the later ones, as the de-duplication dropped the later
// copies), rebuilds changed segments and leaves out emptied ones. Returns the
// segments and the transcript rebuilt from them.
std::pair<Json, std::string> prune_dropped_words_from_segments(const Json& segments,
                                                               const std::vector<SeamKey>& dropped_keys);

}  // namespace detail

}  // namespace vantrel_subtitles::core::parakeet
